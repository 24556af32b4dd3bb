// A pid handed out again, on purpose: root sets the last pid its process
// namespace handed out (the test's own namespace, where it runs in one), so
// that the next fork's child gets the pid of a process that has ended.
#ifndef TQ_TEST_NEXT_PID_H
#define TQ_TEST_NEXT_PID_H

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace tqtest
{
// Once set, the next process made in the namespace gets the pid (when
// nothing else forks in between: the caller checks). Set() is false where
// the caller may not set it.
class NextPid
{
public:
    explicit NextPid(pid_t pid) : m_pid(pid) {}
    ~NextPid()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    NextPid(const NextPid&) = delete;
    NextPid& operator=(const NextPid&) = delete;
    bool Set()
    {
        if (m_fd < 0)
            m_fd = open("/proc/sys/kernel/ns_last_pid", O_RDWR | O_CLOEXEC);
        if (m_fd < 0 || m_pid <= 1)
            return false;
        const std::string last = std::to_string(m_pid - 1);
        return pwrite(m_fd, last.data(), last.size(), 0) == static_cast<ssize_t>(last.size());
    }

private:
    pid_t m_pid;
    int m_fd = -1;
};

// A process of the caller's user under that pid (a child that waits to be
// killed), or -1 when it could not be had.
inline pid_t ChildAtPid(pid_t pid)
{
    for (int attempt = 0; attempt < 20; ++attempt)
    {
        pid_t child = -1;
        {
            NextPid next(pid);
            if (!next.Set())
                return -1;
            child = fork();
            if (child == 0)
            {
                for (;;)
                    pause();
            }
        }
        if (child == pid)
            return child;
        if (child > 0)
        {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
    }
    return -1;
}
}  // namespace tqtest

#endif
