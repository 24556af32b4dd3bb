// Root's launcher ending the private daemon of another user whose socket it
// has just replaced: the processes of that user that listen under the
// socket's name. They are found by what the kernel says only: the process's
// user ids (all four that user's), the sockets among its descriptors, and
// its network namespace's record of the listening sockets and the names
// they were bound to. Nothing the user can write (a pid file, a command
// line) chooses whom root signals. Each process is signalled through a pidfd
// taken before it was looked at, so that a pid used again meanwhile is never
// signalled.
#ifndef TQ_FOREIGN_LISTENERS_H
#define TQ_FOREIGN_LISTENERS_H

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tqforeign
{
// Through the system calls themselves: the C library's header of them does
// not declare them for C++.
inline int PidfdOpen(pid_t pid)
{
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

inline bool PidfdSignal(int pidfd, int sig)
{
    return syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0;
}

// The four user ids of a process (real, effective, saved, file system) are
// all uid.
inline bool AllIdsAre(pid_t pid, uid_t uid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
    {
        if (line.rfind("Uid:", 0) != 0)
            continue;
        std::istringstream ids(line.substr(4));
        unsigned long id = 0;
        int n = 0;
        while (ids >> id)
        {
            if (id != uid)
                return false;
            ++n;
        }
        return n == 4;
    }
    return false;
}

// The inodes of the sockets among a process's descriptors.
inline std::set<unsigned long> SocketsOf(pid_t pid)
{
    std::set<unsigned long> inodes;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr)
        return inodes;
    while (struct dirent* e = readdir(d))
    {
        if (e->d_name[0] == '.')
            continue;
        char target[64];
        const ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
        if (n <= 0)
            continue;
        target[n] = '\0';
        unsigned long inode = 0;
        if (sscanf(target, "socket:[%lu]", &inode) == 1)
            inodes.insert(inode);
    }
    closedir(d);
    return inodes;
}

// The listening sockets bound to path in the network namespace of a process
// (its /proc/PID/net/unix: "Num RefCount Protocol Flags Type St Inode Path",
// flags 00010000 for a listening socket).
inline std::set<unsigned long> ListenersNamed(pid_t pid, const std::string& path)
{
    std::set<unsigned long> inodes;
    std::ifstream table("/proc/" + std::to_string(pid) + "/net/unix");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line))
    {
        char num[32];
        unsigned long ref = 0, proto = 0, flags = 0, type = 0, state = 0, inode = 0;
        int used = 0;
        if (sscanf(line.c_str(), "%31s %lx %lx %lx %lx %lx %lu %n", num, &ref, &proto, &flags,
                   &type, &state, &inode, &used) < 7 ||
            used <= 0)
            continue;
        if (flags == 0x10000 &&
            line.compare(static_cast<size_t>(used), std::string::npos, path) == 0)
            inodes.insert(inode);
    }
    return inodes;
}

// A process of uid holding a socket that listens under path, as a pidfd
// (-1 when it is none or has ended).
inline int ListenerOf(pid_t pid, uid_t uid, const std::string& path,
                      std::map<std::string, std::set<unsigned long>>& byNamespace)
{
    const int pidfd = PidfdOpen(pid);
    if (pidfd < 0)
        return -1;
    bool listens = false;
    if (AllIdsAre(pid, uid))
    {
        const std::set<unsigned long> own = SocketsOf(pid);
        char ns[64] = {0};
        if (!own.empty() &&
            readlink(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), ns, sizeof ns - 1) > 0)
        {
            auto at = byNamespace.find(ns);
            if (at == byNamespace.end())
                at = byNamespace.emplace(ns, ListenersNamed(pid, path)).first;
            for (unsigned long inode : own)
                listens = listens || at->second.count(inode) != 0;
        }
    }
    // What was read above was of this process only while it still lives.
    if (!listens || !PidfdSignal(pidfd, 0))
    {
        close(pidfd);
        return -1;
    }
    return pidfd;
}

inline long NowMs()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Waits until every process of the pidfds has ended or the time is up; the
// pidfds of those that still live are kept.
inline void WaitForEnd(std::vector<int>& pidfds, long ms)
{
    const long deadline = NowMs() + ms;
    while (!pidfds.empty())
    {
        std::vector<struct pollfd> p;
        for (int fd : pidfds)
            p.push_back({fd, POLLIN, 0});
        const long left = deadline - NowMs();
        if (left <= 0)
            return;
        if (poll(p.data(), p.size(), static_cast<int>(left)) < 0 && errno != EINTR)
            return;
        std::vector<int> living;
        for (const struct pollfd& q : p)
        {
            if ((q.revents & (POLLIN | POLLHUP | POLLERR)) != 0)
                close(q.fd);
            else
                living.push_back(q.fd);
        }
        pidfds.swap(living);
    }
}

// Ends every process of uid (not root) that listens under path: SIGTERM,
// then SIGKILL for one that has not ended within termMs; until a look finds
// none (a daemon that forked meanwhile is found at the next look), for at
// most limitMs in all. The number of processes signalled.
inline int EndListeners(uid_t uid, const std::string& path, long termMs = 3000, long limitMs = 6000)
{
    if (uid == 0)
        return 0;
    int signalled = 0;
    const long deadline = NowMs() + limitMs;
    while (NowMs() < deadline)
    {
        std::vector<int> pidfds;
        std::map<std::string, std::set<unsigned long>> byNamespace;
        DIR* proc = opendir("/proc");
        if (proc == nullptr)
            return signalled;
        while (struct dirent* e = readdir(proc))
        {
            char* end = nullptr;
            const long pid = strtol(e->d_name, &end, 10);
            if (pid <= 0 || *end != '\0' || pid == getpid())
                continue;
            const int fd = ListenerOf(static_cast<pid_t>(pid), uid, path, byNamespace);
            if (fd >= 0)
                pidfds.push_back(fd);
        }
        closedir(proc);
        if (pidfds.empty())
            return signalled;
        for (int fd : pidfds)
            signalled += PidfdSignal(fd, SIGTERM);
        WaitForEnd(pidfds, std::min(termMs, deadline - NowMs()));
        for (int fd : pidfds)
            PidfdSignal(fd, SIGKILL);
        WaitForEnd(pidfds, 1000);
        for (int fd : pidfds)
            close(fd);
    }
    return signalled;
}
}  // namespace tqforeign

#endif
