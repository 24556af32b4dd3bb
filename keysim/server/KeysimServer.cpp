#include "KeysimServer.h"

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/stat.h>
#include <vector>

#include "KeysimProtocol.h"

namespace keysim
{
namespace
{
int g_signalPipe[2] = {-1, -1};

void OnSignal(int)
{
    char c = 1;
    ssize_t r = write(g_signalPipe[1], &c, 1);
    (void)r;
}

const long kIoDeadlineMs = 2000;

void PutResult(Bytes& out, int32_t r)
{
    proto::PutBe32(out, static_cast<uint32_t>(r));
}
}  // namespace

KeysimServer::~KeysimServer()
{
    for (Client& c : m_clients)
        close(c.fd);
    VpcdClose();
    if (m_listen >= 0)
    {
        close(m_listen);
        unlink(m_path.c_str());
    }
}

bool KeysimServer::Listen(const std::string& path, std::string& error)
{
    sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(addr.sun_path))
    {
        error = "socket path must be 1 to " + std::to_string(sizeof(addr.sun_path) - 1) +
                " characters: " + path;
        return false;
    }
    memcpy(addr.sun_path, path.c_str(), path.size());
    struct stat st;
    if (lstat(path.c_str(), &st) == 0)
    {
        if (!S_ISSOCK(st.st_mode))
        {
            error = path + " exists and is not a socket";
            return false;
        }
        int probe = proto::Connect(path);
        if (probe >= 0)
        {
            close(probe);
            error = "another simulator serves " + path;
            return false;
        }
        unlink(path.c_str());
    }
    m_listen = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (m_listen < 0 || bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        listen(m_listen, 16) != 0)
    {
        error = "cannot listen on " + path + ": " + strerror(errno);
        if (m_listen >= 0)
            close(m_listen);
        m_listen = -1;
        return false;
    }
    m_path = path;
    return true;
}

bool KeysimServer::SetVpcd(const std::string& hostPort, std::string& error)
{
    size_t colon = hostPort.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == hostPort.size())
    {
        error = "--vpcd wants HOST:PORT";
        return false;
    }
    m_vpcdHost = hostPort.substr(0, colon);
    m_vpcdPort = hostPort.substr(colon + 1);
    return true;
}

int KeysimServer::Run()
{
    if (pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return 1;
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = OnSignal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    while (!m_quit)
    {
        if (m_vpcd < 0 && !m_vpcdHost.empty() && m_key.Plugged() && proto::NowMs() >= m_vpcdNextTry)
            VpcdConnect();
        if (m_vpcd >= 0 && !m_key.Plugged())
            VpcdClose();

        std::vector<pollfd> fds;
        fds.push_back({g_signalPipe[0], POLLIN, 0});
        fds.push_back({m_listen, POLLIN, 0});
        fds.push_back({m_vpcd, POLLIN, 0});
        for (Client& c : m_clients)
            fds.push_back({c.fd, static_cast<short>(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
        int r = poll(fds.data(), fds.size(), 100);
        if (r < 0 && errno != EINTR)
            return 1;
        if (r <= 0)
            continue;
        if (fds[0].revents)
            break;
        if (fds[1].revents & POLLIN)
            Accept();
        if (m_vpcd >= 0 && fds[2].revents)
            VpcdRead();
        size_t i = 3;
        for (auto it = m_clients.begin(); it != m_clients.end() && i < fds.size(); ++i)
        {
            Client& c = *it;
            bool keep = true;
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR))
                keep = ReadClient(c);
            // Answers go out at once; only what the socket does not take waits for POLLOUT.
            if (keep && !c.out.empty())
            {
                ssize_t w = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
                if (w > 0)
                    c.out.erase(c.out.begin(), c.out.begin() + w);
                else if (w < 0 && errno != EAGAIN && errno != EINTR)
                    keep = false;
            }
            if (!keep)
            {
                if (m_claimOwner == &c)
                    m_claimOwner = nullptr;
                close(c.fd);
                it = m_clients.erase(it);
            }
            else
            {
                ++it;
            }
        }
    }
    return 0;
}

void KeysimServer::Accept()
{
    for (;;)
    {
        int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            return;
        Client c;
        c.fd = fd;
        m_clients.push_back(std::move(c));
    }
}

bool KeysimServer::ReadClient(Client& c)
{
    uint8_t buf[65536];
    ssize_t r = recv(c.fd, buf, sizeof(buf), 0);
    if (r < 0)
        return errno == EAGAIN || errno == EINTR;
    if (r == 0)
        return false;
    c.in.insert(c.in.end(), buf, buf + r);
    while (c.in.size() >= 5)
    {
        uint32_t n = proto::GetBe32(c.in.data() + 1);
        if (n > proto::kMaxPayload)
            return false;
        if (c.in.size() < 5 + static_cast<size_t>(n))
            break;
        uint8_t type = c.in[0];
        Bytes payload(c.in.begin() + 5, c.in.begin() + 5 + n);
        c.in.erase(c.in.begin(), c.in.begin() + 5 + n);
        HandleFrame(c, type, payload);
    }
    return true;
}

void KeysimServer::HandleFrame(Client& c, uint8_t type, const Bytes& payload)
{
    Bytes reply;
    uint8_t replyType = type;
    switch (type)
    {
        case proto::kInfo:
        {
            std::string info = m_key.Info();
            reply.assign(info.begin(), info.end());
            break;
        }
        case proto::kApdu:
            if (!m_key.Plugged())
            {
                replyType = proto::kError;
                static const char msg[] = "unplugged";
                reply.assign(msg, msg + sizeof(msg) - 1);
            }
            else
            {
                reply = m_key.GetCard().Transmit(payload, "apdu");
            }
            break;
        case proto::kControl:
        {
            std::string text = m_key.Control(std::string(payload.begin(), payload.end()), m_quit);
            reply.assign(text.begin(), text.end());
            if (!m_key.Plugged())
                m_claimOwner = nullptr;
            break;
        }
        case proto::kUsb:
            reply = HandleUsb(c, payload);
            break;
        default:
        {
            replyType = proto::kError;
            static const char msg[] = "unknown frame type";
            reply.assign(msg, msg + sizeof(msg) - 1);
            break;
        }
    }
    Bytes frame = proto::Frame(replyType, reply.data(), reply.size());
    c.out.insert(c.out.end(), frame.begin(), frame.end());
}

Bytes KeysimServer::HandleUsb(Client& c, const Bytes& p)
{
    Bytes out;
    if (p.empty())
    {
        PutResult(out, USB_ERROR_INVALID_PARAM);
        return out;
    }
    const uint8_t op = p[0];
    const bool live = m_key.Plugged();
    if (op == proto::kUsbOpen)
    {
        if (p.size() != 9 || !live || proto::GetBe64(p.data() + 1) != m_key.PlugId())
        {
            PutResult(out, USB_ERROR_NO_DEVICE);
            return out;
        }
        c.usbPlug = m_key.PlugId();
        PutResult(out, USB_OK);
        return out;
    }
    // Handles opened before an unplug stay dead after the key comes back.
    if (!live || c.usbPlug == 0 || c.usbPlug != m_key.PlugId())
    {
        PutResult(out, USB_ERROR_NO_DEVICE);
        return out;
    }
    if (m_claimOwner && m_claimOwner->usbPlug != m_key.PlugId())
        m_claimOwner = nullptr;
    const bool otherOwns = m_claimOwner && m_claimOwner != &c;
    switch (op)
    {
        case proto::kUsbClaim:
        case proto::kUsbRelease:
            if (p.size() != 2 || p[1] != 0)
                PutResult(out, USB_ERROR_NOT_FOUND);
            else if (op == proto::kUsbClaim && otherOwns)
                PutResult(out, USB_ERROR_BUSY);
            else if (op == proto::kUsbRelease && m_claimOwner != &c)
                PutResult(out, USB_ERROR_NOT_FOUND);
            else
            {
                m_claimOwner = op == proto::kUsbClaim ? &c : nullptr;
                PutResult(out, USB_OK);
            }
            return out;
        case proto::kUsbBulkOut:
        {
            size_t transferred = 0;
            int r = USB_ERROR_INVALID_PARAM;
            if (p.size() >= 2)
                r = otherOwns ? USB_ERROR_BUSY
                              : m_key.Usb().BulkOut(p[1], p.data() + 2, p.size() - 2, transferred);
            PutResult(out, r);
            proto::PutBe32(out, static_cast<uint32_t>(transferred));
            return out;
        }
        case proto::kUsbBulkIn:
        {
            Bytes data;
            int r = USB_ERROR_INVALID_PARAM;
            if (p.size() == 6)
            {
                uint32_t want = proto::GetBe32(p.data() + 2);
                if (want > (1u << 20))
                    want = 1u << 20;
                r = otherOwns ? USB_ERROR_BUSY : m_key.Usb().BulkIn(p[1], want, data);
            }
            PutResult(out, r);
            out.insert(out.end(), data.begin(), data.end());
            return out;
        }
        case proto::kUsbClearHalt:
            PutResult(out, p.size() == 2 ? m_key.Usb().ClearHalt(p[1]) : USB_ERROR_INVALID_PARAM);
            return out;
        case proto::kUsbReset:
            m_key.Usb().Reset();
            PutResult(out, USB_OK);
            return out;
        default:
            PutResult(out, USB_ERROR_INVALID_PARAM);
            return out;
    }
}

void KeysimServer::VpcdConnect()
{
    m_vpcdNextTry = proto::NowMs() + 200;
    addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(m_vpcdHost.c_str(), m_vpcdPort.c_str(), &hints, &res) != 0)
        return;
    for (addrinfo* a = res; a; a = a->ai_next)
    {
        int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0)
            continue;
        if (connect(fd, a->ai_addr, a->ai_addrlen) == 0)
        {
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            m_vpcd = fd;
            break;
        }
        close(fd);
    }
    freeaddrinfo(res);
    m_vpcdIn.clear();
}

void KeysimServer::VpcdClose()
{
    if (m_vpcd >= 0)
        close(m_vpcd);
    m_vpcd = -1;
    m_vpcdIn.clear();
}

// vpcd frames: 2-byte big-endian length, then either one control byte (0 off,
// 1 on, 2 reset, 4 ATR request) or a command APDU; the ATR request and the
// APDU are answered in the same framing.
void KeysimServer::VpcdRead()
{
    uint8_t buf[4096];
    ssize_t r = recv(m_vpcd, buf, sizeof(buf), 0);
    if (r <= 0)
    {
        if (r == 0 || (errno != EAGAIN && errno != EINTR))
            VpcdClose();
        return;
    }
    m_vpcdIn.insert(m_vpcdIn.end(), buf, buf + r);
    while (m_vpcdIn.size() >= 2)
    {
        size_t n = static_cast<size_t>(m_vpcdIn[0] << 8 | m_vpcdIn[1]);
        if (m_vpcdIn.size() < 2 + n)
            return;
        Bytes msg(m_vpcdIn.begin() + 2, m_vpcdIn.begin() + 2 + static_cast<long>(n));
        m_vpcdIn.erase(m_vpcdIn.begin(), m_vpcdIn.begin() + 2 + static_cast<long>(n));
        Bytes answer;
        if (n == 1)
        {
            if (msg[0] == 4)
                answer = m_key.GetCard().AttributeRecord();
            else if (msg[0] <= 2)
                m_key.GetCard().WarmReset();
            if (answer.empty())
                continue;
        }
        else
        {
            answer = m_key.GetCard().Transmit(msg, "vpcd");
        }
        Bytes frame;
        frame.push_back(static_cast<uint8_t>(answer.size() >> 8));
        frame.push_back(static_cast<uint8_t>(answer.size()));
        frame.insert(frame.end(), answer.begin(), answer.end());
        if (!proto::WriteAll(m_vpcd, frame.data(), frame.size(), proto::NowMs() + kIoDeadlineMs))
        {
            VpcdClose();
            return;
        }
    }
}
}  // namespace keysim
