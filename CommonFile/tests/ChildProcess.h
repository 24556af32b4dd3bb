// A forked helper process for the inter-process tests, with one pipe each way
// for single-byte messages. The child runs a plain function (no gtest inside)
// and ends with _exit, so it never runs the parent's test machinery.
#ifndef TQ_TEST_CHILD_PROCESS_H
#define TQ_TEST_CHILD_PROCESS_H

#include <functional>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tqtest
{
class Pipe
{
public:
    Pipe(int readFd, int writeFd) : m_read(readFd), m_write(writeFd) {}
    bool send(char c) const { return write(m_write, &c, 1) == 1; }
    // The next byte, or 0 when none arrives within the time (or the peer is gone).
    char receive(int timeoutMs) const
    {
        struct pollfd p = {m_read, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) != 1)
            return 0;
        char c = 0;
        return read(m_read, &c, 1) == 1 ? c : 0;
    }

private:
    int m_read;
    int m_write;
};

class ChildProcess
{
public:
    explicit ChildProcess(const std::function<int(const Pipe&)>& body)
    {
        int down[2], up[2];
        if (::pipe(down) != 0 || ::pipe(up) != 0)
            return;
        m_pid = fork();
        if (m_pid == 0)
        {
            close(down[1]);
            close(up[0]);
            _exit(body(Pipe(down[0], up[1])));
        }
        close(down[0]);
        close(up[1]);
        m_pipe = Pipe(up[0], down[1]);
        m_fds[0] = up[0];
        m_fds[1] = down[1];
    }
    ~ChildProcess()
    {
        if (m_pid > 0 && !m_reaped)
        {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        for (int fd : m_fds)
            if (fd >= 0)
                close(fd);
    }
    bool started() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }
    const Pipe& pipe() const { return m_pipe; }
    void kill9() { kill(m_pid, SIGKILL); }
    // The exit code, or -1 when it did not end normally.
    int wait()
    {
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_reaped = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t m_pid = -1;
    bool m_reaped = false;
    Pipe m_pipe{-1, -1};
    int m_fds[2] = {-1, -1};
};
}  // namespace tqtest

#endif
