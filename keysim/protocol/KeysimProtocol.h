// The wire between a simulator process and its clients (the libusb stand-in,
// test programs, device stand-ins): frames of one type byte, a 4-byte
// big-endian length and the payload, answered by one frame each.
#ifndef KEYSIM_PROTOCOL_H
#define KEYSIM_PROTOCOL_H

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

namespace keysim
{
namespace proto
{
// Frame types.
enum : uint8_t
{
    kInfo = 'I',     // -> "key=value" lines (plug state, USB ids and strings, identity)
    kApdu = 'A',     // command -> answer; kError when the key is unplugged
    kControl = 'C',  // text command -> text reply ("ok" or "error: ..." first)
    kUsb = 'U',      // one USB operation (below) -> int32 result, then data
    kError = 'E',
};

// USB operations: the first payload byte, then their arguments (big-endian).
enum : uint8_t
{
    kUsbOpen = 'o',       // plug id (8)              -> 0 or NO_DEVICE
    kUsbClaim = 'c',      // interface (1)            -> 0, BUSY or NOT_FOUND
    kUsbRelease = 'r',    // interface (1)
    kUsbBulkOut = 'w',    // endpoint (1), data       -> result, transferred (4)
    kUsbBulkIn = 'R',     // endpoint (1), length (4) -> result, data
    kUsbClearHalt = 'h',  // endpoint (1)
    kUsbReset = 'x',      // bulk-only reset recovery
};

const uint32_t kMaxPayload = 8u << 20;

inline void PutBe32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int i = 3; i >= 0; --i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

inline uint32_t GetBe32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

inline uint64_t GetBe64(const uint8_t* p)
{
    return static_cast<uint64_t>(GetBe32(p)) << 32 | GetBe32(p + 4);
}

inline void PutBe64(std::vector<uint8_t>& out, uint64_t v)
{
    PutBe32(out, static_cast<uint32_t>(v >> 32));
    PutBe32(out, static_cast<uint32_t>(v));
}

inline long NowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// Blocking I/O with a deadline; false on end of stream, error or time-out.
inline bool WaitFd(int fd, short events, long deadline)
{
    for (;;)
    {
        long left = deadline - NowMs();
        if (left <= 0)
            return false;
        pollfd p = {fd, events, 0};
        int r = poll(&p, 1, static_cast<int>(left));
        if (r > 0)
            return true;
        if (r < 0 && errno != EINTR)
            return false;
    }
}

inline bool WriteAll(int fd, const uint8_t* data, size_t n, long deadline)
{
    while (n > 0)
    {
        if (!WaitFd(fd, POLLOUT, deadline))
            return false;
        ssize_t w = send(fd, data, n, MSG_NOSIGNAL);
        if (w < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (w <= 0)
            return false;
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

inline bool ReadAll(int fd, uint8_t* data, size_t n, long deadline)
{
    while (n > 0)
    {
        if (!WaitFd(fd, POLLIN, deadline))
            return false;
        ssize_t r = recv(fd, data, n, 0);
        if (r < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (r <= 0)
            return false;
        data += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

inline std::vector<uint8_t> Frame(uint8_t type, const uint8_t* payload, size_t n)
{
    std::vector<uint8_t> f;
    f.reserve(5 + n);
    f.push_back(type);
    PutBe32(f, static_cast<uint32_t>(n));
    f.insert(f.end(), payload, payload + n);
    return f;
}

inline bool SendFrame(int fd, uint8_t type, const std::vector<uint8_t>& payload, long deadline)
{
    std::vector<uint8_t> f = Frame(type, payload.data(), payload.size());
    return WriteAll(fd, f.data(), f.size(), deadline);
}

inline bool RecvFrame(int fd, uint8_t& type, std::vector<uint8_t>& payload, long deadline)
{
    uint8_t head[5];
    if (!ReadAll(fd, head, 5, deadline))
        return false;
    uint32_t n = GetBe32(head + 1);
    if (n > kMaxPayload)
        return false;
    type = head[0];
    payload.resize(n);
    return n == 0 || ReadAll(fd, payload.data(), n, deadline);
}

// A stream connection to a simulator's socket; -1 when nobody listens there.
inline int Connect(const std::string& path)
{
    sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path))
        return -1;
    memcpy(addr.sun_path, path.c_str(), path.size());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
    {
        close(fd);
        return -1;
    }
    return fd;
}
}  // namespace proto
}  // namespace keysim

#endif
