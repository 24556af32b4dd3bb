// Socket files for tests: a bound socket at a path, as a daemon makes one.
#ifndef TQ_TEST_UNIX_SOCKET_H
#define TQ_TEST_UNIX_SOCKET_H

#include <cstdio>
#include <cstring>
#include <string>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace tqtest
{
// A socket bound at the path (not yet listening); -1 when that fails.
inline int BindUnixSocket(const std::string& path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    {
        close(fd);
        return -1;
    }
    return fd;
}

// A socket file nobody answers at, as a daemon that could not clean up leaves.
inline bool MakeStaleSocket(const std::string& path)
{
    int fd = BindUnixSocket(path);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}
}  // namespace tqtest

#endif
