// For tests: start simulator processes and talk to them over their sockets.
#ifndef KEYSIM_CLIENT_H
#define KEYSIM_CLIENT_H

#include <string>
#include <sys/types.h>
#include <vector>

#include "Bytes.h"

namespace keysim
{
// One line of the key's APDU log as the control channel shows it.
struct LogLine
{
    std::string source;   // api, apdu, usb, vpcd
    std::string mode;     // plain, or sm for the command inside secure messaging
    std::string command;  // hex
    std::string answer;   // hex
    bool injected = false;
};

// One connection to a running simulator.
class KeysimClient
{
public:
    KeysimClient() = default;
    ~KeysimClient();
    KeysimClient(const KeysimClient&) = delete;
    KeysimClient& operator=(const KeysimClient&) = delete;

    // Retries until the simulator listens or the time is up.
    bool Connect(const std::string& socketPath, int timeoutMs = 5000);
    void Close();
    bool Connected() const { return m_fd >= 0; }

    // The card's answer; false when the key is unplugged or the socket failed.
    bool Apdu(const Bytes& command, Bytes& answer);
    // The reply text; its first line is "ok" or "error: ...".
    std::string Control(const std::string& line);
    std::string Info();
    // One value of the info lines ("" when absent).
    std::string InfoValue(const std::string& key);
    // The APDU log (command "log"), oldest first.
    std::vector<LogLine> Log();

private:
    bool Call(uint8_t type, const Bytes& payload, uint8_t& replyType, Bytes& reply);
    int m_fd = -1;
};

// A keysim process of the build, stopped when the object goes, and ended by
// the system when the thread that started it ends (so start it on a thread
// that outlives it, such as the test's main thread).
class SimProcess
{
public:
    SimProcess() = default;
    ~SimProcess() { Stop(); }
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    // Starts `keysim --socket PATH ARGS...` and waits until it listens.
    bool Start(const std::string& socketPath, const std::vector<std::string>& args = {},
               int timeoutMs = 5000);
    // SIGTERM, then the exit status (-1 when it was not running).
    int Stop();
    pid_t Pid() const { return m_pid; }
    const std::string& SocketPath() const { return m_socket; }

private:
    pid_t m_pid = -1;
    std::string m_socket;
};
}  // namespace keysim

#endif
