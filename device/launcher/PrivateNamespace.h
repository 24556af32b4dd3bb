// A mount namespace of the calling process's own, made as the private PC/SC
// daemon needs one: by itself when the process may, else inside a user
// namespace that maps the caller's own ids, so that any user can have one.
// Mounts made there (a fresh /run, a driver folder) touch nothing outside.
#ifndef TQ_PRIVATE_NAMESPACE_H
#define TQ_PRIVATE_NAMESPACE_H

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace tqns
{
inline bool WriteIdMap(const char* file, const char* text)
{
    int fd = open(file, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const ssize_t len = static_cast<ssize_t>(strlen(text));
    bool ok = write(fd, text, static_cast<size_t>(len)) == len;
    close(fd);
    return ok;
}

// Enters a new mount namespace whose mounts do not propagate back, and mounts
// a fresh tmpfs on /run there. False (errno set) when neither form works.
inline bool EnterPrivateMountNamespace()
{
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWNS) != 0)
    {
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return false;
        char map[64];
        snprintf(map, sizeof map, "%u %u 1\n", static_cast<unsigned>(uid),
                 static_cast<unsigned>(uid));
        if (!WriteIdMap("/proc/self/setgroups", "deny") || !WriteIdMap("/proc/self/uid_map", map))
            return false;
        snprintf(map, sizeof map, "%u %u 1\n", static_cast<unsigned>(gid),
                 static_cast<unsigned>(gid));
        if (!WriteIdMap("/proc/self/gid_map", map))
            return false;
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    return mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755,size=1m") == 0;
}
}  // namespace tqns

#endif
