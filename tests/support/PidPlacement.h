// A process given a pid the test chooses (the pid of a process that has
// ended), as the kernel hands pids out again: the next pid of the process
// namespace is set through /proc/sys/kernel/ns_last_pid, which needs
// CAP_SYS_ADMIN over that namespace (root, or a namespace of the test's own).
#ifndef TQ_TEST_PID_PLACEMENT_H
#define TQ_TEST_PID_PLACEMENT_H

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

namespace tqtest
{
// Forks a child at pid want that runs body and ends with its result; the
// child's pid, or -1 when the pid cannot be placed (no right to, or other
// processes keep taking it first).
inline pid_t ForkAtPid(pid_t want, const std::function<int()>& body)
{
    for (int attempt = 0; attempt < 50; ++attempt)
    {
        const int fd = open("/proc/sys/kernel/ns_last_pid", O_RDWR | O_CLOEXEC);
        if (fd < 0)
            return -1;
        const std::string last = std::to_string(want - 1);
        const bool set = write(fd, last.data(), last.size()) == static_cast<ssize_t>(last.size());
        fflush(nullptr);
        const pid_t pid = set ? fork() : -1;
        if (pid == 0)
        {
            if (getpid() != want)
                _exit(0);
            _exit(body());
        }
        close(fd);
        if (!set || pid < 0)
            return -1;
        if (pid == want)
            return pid;
        waitpid(pid, nullptr, 0);
    }
    return -1;
}

// Runs body in a child inside user, mount and process namespaces of its own
// (only mount and process ones for root), with its own /proc, where it may
// place pids; the child's exit status (0 for a body that returned 0), -1
// when the namespaces cannot be made.
inline int InPidNamespaceOfItsOwn(const std::function<int()>& body)
{
    fflush(nullptr);
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    const pid_t outer = fork();
    if (outer < 0)
        return -1;
    if (outer == 0)
    {
        int flags = CLONE_NEWNS | CLONE_NEWPID;
        if (uid != 0)
            flags |= CLONE_NEWUSER;
        if (unshare(flags) != 0)
            _exit(120);
        if (uid != 0)
        {
            auto put = [](const char* path, const std::string& text)
            {
                const int fd = open(path, O_WRONLY | O_CLOEXEC);
                const bool ok =
                    fd >= 0 && write(fd, text.data(), text.size()) == (ssize_t)text.size();
                if (fd >= 0)
                    close(fd);
                return ok;
            };
            if (!put("/proc/self/setgroups", "deny") ||
                !put("/proc/self/uid_map",
                     std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
                !put("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
                _exit(121);
        }
        // The first child is the namespace's first process; its /proc is
        // the namespace's.
        const pid_t inner = fork();
        if (inner == 0)
        {
            if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
                _exit(122);
            _exit(body());
        }
        int status = 0;
        if (inner < 0 || waitpid(inner, &status, 0) != inner)
            _exit(123);
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 124);
    }
    int status = 0;
    if (waitpid(outer, &status, 0) != outer || !WIFEXITED(status))
        return -1;
    const int rc = WEXITSTATUS(status);
    return rc >= 120 && rc <= 124 ? -1 : rc;
}
}  // namespace tqtest

#endif
