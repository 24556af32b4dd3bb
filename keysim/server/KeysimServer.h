// The simulator process's event loop: the Unix socket with its clients, the
// optional link to a vpcd reader driver, and the stop signals. One thread
// serves everything, so the key sees one command at a time as a real one does.
#ifndef KEYSIM_SERVER_H
#define KEYSIM_SERVER_H

#include <list>
#include <string>

#include "SimKey.h"

namespace keysim
{
class KeysimServer
{
public:
    explicit KeysimServer(SimKey& key) : m_key(key) {}
    ~KeysimServer();

    // Binds the socket; a stale socket file is replaced, a live one refused.
    bool Listen(const std::string& path, std::string& error);
    // Also acts as the virtual card of a vpcd driver listening at host:port.
    bool SetVpcd(const std::string& hostPort, std::string& error);
    // Serves until a stop signal or the quit command; 0 then.
    int Run();

private:
    struct Client
    {
        int fd = -1;
        Bytes in;
        Bytes out;
        uint64_t usbPlug = 0;
    };

    void Accept();
    bool ReadClient(Client& c);
    void HandleFrame(Client& c, uint8_t type, const Bytes& payload);
    Bytes HandleUsb(Client& c, const Bytes& payload);
    void VpcdConnect();
    void VpcdRead();
    void VpcdClose();

    SimKey& m_key;
    std::string m_path;
    int m_listen = -1;
    std::list<Client> m_clients;
    const Client* m_claimOwner = nullptr;
    bool m_quit = false;

    std::string m_vpcdHost;
    std::string m_vpcdPort;
    int m_vpcd = -1;
    long m_vpcdNextTry = 0;
    Bytes m_vpcdIn;
};
}  // namespace keysim

#endif
