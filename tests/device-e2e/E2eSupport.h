// What the end-to-end tests of the device transport share: the environment
// that makes the private daemon's reader driver find the simulated keys, the
// private daemon's control, and running outside PC/SC tools with a time-out.
#ifndef TQ_DEVICE_E2E_SUPPORT_H
#define TQ_DEVICE_E2E_SUPPORT_H

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/stat.h>

#include "KeysimClient.h"
#include "PcscdRunner.h"
#include "RunTool.h"
#include "UnixSocket.h"
#include "keysim_paths.h"
#include "tq_paths.h"

namespace tqtest
{
// Where the simulators' sockets are: the libusb stand-in makes each one a key.
inline std::string SimDir()
{
    return DEVICE_E2E_WORK "/sims";
}

inline std::string SimSocket(const std::string& unit)
{
    return SimDir() + "/" + unit + ".sock";
}

// Inherited by every daemon the test starts (through the launcher too).
inline void PrepareEnvironment()
{
    BecomeSubreaper();
    mkdir(DEVICE_E2E_WORK, 0755);
    mkdir(SimDir().c_str(), 0755);
    setenv("LD_LIBRARY_PATH", KEYSIM_LIBUSB_DIR, 1);
    setenv("KEYSIM_USB_DIR", SimDir().c_str(), 1);
    setenv("KEYSIM_USB_POLL_MS", "20", 1);
    unsetenv("PCSCLITE_CSOCK_NAME");
}

inline pid_t PrivateDaemonPid()
{
    std::ifstream f(TQ_PATH_PCSC_PIDFILE);
    long pid = 0;
    if (!(f >> pid))
        return -1;
    return static_cast<pid_t>(pid);
}

inline bool PrivateDaemonAnswers()
{
    return SocketAnswers(TQ_PATH_PCSC_SOCKET);
}

inline std::string ProcessImage(pid_t pid)
{
    char exe[4096];
    ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1);
    return n > 0 ? std::string(exe, static_cast<size_t>(n)) : "";
}

inline pid_t ParentOf(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(f, line);
    size_t close = line.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    long ppid = -1;
    rest >> state >> ppid;
    return static_cast<pid_t>(ppid);
}

// Is the pid this build's private daemon? It is the platform's pcscd whose
// parent is this build's launcher (its supervisor), or, just after a start,
// the launcher's child that has not yet become it. (Only such a process is
// ended.)
inline bool IsPrivateDaemon(pid_t pid)
{
    if (!ProcessAlive(pid))
        return false;
    const std::string image = ProcessImage(pid);
    if (image == TQ_PATH_PCSCD_BN)
        return true;
    return image == "/usr/sbin/pcscd" && ProcessImage(ParentOf(pid)) == TQ_PATH_PCSCD_BN;
}

// Ends the private daemon and waits until its socket is closed and its
// supervisor has removed it.
inline bool StopPrivateDaemon()
{
    pid_t pid = PrivateDaemonPid();
    if (IsPrivateDaemon(pid) && !EndProcess(pid))
        return false;
    long deadline = NowMs() + 5000;
    while (PrivateDaemonAnswers())
    {
        if (NowMs() > deadline)
            return false;
        SleepMs(10);
    }
    // The supervisor removes the socket once the daemon is gone; one that
    // nobody removes (a daemon started without the launcher) goes too.
    struct stat st;
    for (deadline = NowMs() + 2000; NowMs() < deadline && lstat(TQ_PATH_PCSC_SOCKET, &st) == 0;)
        SleepMs(10);
    if (lstat(TQ_PATH_PCSC_SOCKET, &st) == 0 && S_ISSOCK(st.st_mode))
        unlink(TQ_PATH_PCSC_SOCKET);
    return true;
}

inline std::string PrivateSocketEnv()
{
    return std::string("PCSCLITE_CSOCK_NAME=") + TQ_PATH_PCSC_SOCKET;
}

// Runs the installed launcher as the device library does.
inline int RunLauncher(const std::vector<std::string>& args = {"-x"})
{
    std::vector<std::string> argv = {TQ_PATH_PCSCD_BN};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunTool(argv, {}, "", 20000).status;
}

// The readers of the private daemon that hold a key, as pcsc_scan sees them.
inline std::vector<std::string> ReadersWithKeys(std::string* seen = nullptr)
{
    ToolResult r = RunTool({"pcsc_scan", "-c", "-n"}, {PrivateSocketEnv()}, "", 5000);
    if (seen != nullptr)
        *seen = "status " + std::to_string(r.status) + ":\n" + r.out;
    std::vector<std::string> found;
    std::istringstream lines(r.out);
    std::string reader;
    for (std::string l; std::getline(lines, l);)
    {
        size_t at = l.find("Reader ");
        size_t colon = l.find(": ", at == std::string::npos ? 0 : at);
        if (at != std::string::npos && colon != std::string::npos &&
            l.find("Card state") == std::string::npos)
            reader = l.substr(colon + 2);
        else if (l.find("Card state: Card inserted") != std::string::npos && !reader.empty())
            found.push_back(reader);
    }
    return found;
}

// Waits until the private daemon has the number of readers with a key.
inline bool WaitForKeys(size_t count, long timeoutMs = 30000)
{
    long deadline = NowMs() + timeoutMs;
    std::string seen;
    while (NowMs() < deadline)
    {
        if (ReadersWithKeys(&seen).size() == count)
            return true;
        SleepMs(100);
    }
    fprintf(stderr, "no %zu readers with a key; pcsc_scan last printed %s\n", count, seen.c_str());
    return false;
}

// A simulator whose socket lies in the folder the libusb stand-in watches.
inline std::unique_ptr<keysim::SimProcess> StartSim(const std::string& unit,
                                                    const std::vector<std::string>& args = {})
{
    std::unique_ptr<keysim::SimProcess> sim(new keysim::SimProcess());
    if (!sim->Start(SimSocket(unit), args))
        return nullptr;
    return sim;
}
}  // namespace tqtest

#endif
