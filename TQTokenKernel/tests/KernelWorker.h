// A forked process that binds the kernel of its own and runs one command per
// line from the test, answering one line each: the inter-process tests drive
// several of them step by step. The parent never binds the kernel itself, so
// every worker starts from a process in which nothing of it is bound.
#ifndef TQ_KERNEL_WORKER_H
#define TQ_KERNEL_WORKER_H

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "OtherUser.h"

namespace ktest
{
class Worker
{
public:
    // handler: one command line in, one answer line out (without newlines).
    // With a user id the worker runs as that user (the test runs as root).
    explicit Worker(const std::function<std::string(const std::string&)>& handler,
                    uid_t asUser = static_cast<uid_t>(-1))
    {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
            return;
        m_pid = fork();
        if (m_pid == 0)
        {
            close(fds[0]);
            if (asUser != static_cast<uid_t>(-1) && !tqtest::BecomeUser(asUser))
                _exit(126);
            FILE* in = fdopen(fds[1], "r+");
            char line[8192];
            while (fgets(line, sizeof line, in) != nullptr)
            {
                std::string cmd(line);
                while (!cmd.empty() && (cmd.back() == '\n' || cmd.back() == '\r'))
                    cmd.pop_back();
                if (cmd == "exit")
                    break;
                std::string answer = handler(cmd) + "\n";
                if (write(fds[1], answer.data(), answer.size()) < 0)
                    break;
            }
            _exit(0);
        }
        close(fds[1]);
        m_fd = fds[0];
    }
    ~Worker()
    {
        if (m_fd >= 0)
        {
            if (!m_reaped)
                Send("exit");
            close(m_fd);
        }
        if (m_pid > 0 && !m_reaped)
        {
            // A worker gets a moment to unbind; one that hangs is killed.
            for (int i = 0; i < 100; ++i)
            {
                if (waitpid(m_pid, nullptr, WNOHANG) == m_pid)
                    return;
                usleep(20000);
            }
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    pid_t Pid() const { return m_pid; }

    bool Send(const std::string& cmd)
    {
        std::string line = cmd + "\n";
        // A worker that is gone must not end the test with SIGPIPE.
        return send(m_fd, line.data(), line.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(line.size());
    }
    // The next answer line, or "<timeout>" when none comes in time.
    std::string Receive(int timeoutMs = 10000)
    {
        for (;;)
        {
            size_t nl = m_buffer.find('\n');
            if (nl != std::string::npos)
            {
                std::string line = m_buffer.substr(0, nl);
                m_buffer.erase(0, nl + 1);
                return line;
            }
            struct pollfd p = {m_fd, POLLIN, 0};
            if (poll(&p, 1, timeoutMs) != 1)
                return "<timeout>";
            char buf[4096];
            ssize_t n = read(m_fd, buf, sizeof buf);
            if (n <= 0)
                return "<gone>";
            m_buffer.append(buf, static_cast<size_t>(n));
        }
    }
    // 30 s by default: an open of a key by another process took over 10 s
    // beside other tests on a loaded machine.
    std::string Ask(const std::string& cmd, int timeoutMs = 30000)
    {
        if (!Send(cmd))
            return "<gone>";
        return Receive(timeoutMs);
    }
    void Kill()
    {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
        m_reaped = true;
    }

private:
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    pid_t m_pid = -1;
    int m_fd = -1;
    bool m_reaped = false;
    std::string m_buffer;
};

inline std::string hexCode(unsigned long rc)
{
    char text[32];
    snprintf(text, sizeof text, "%lx", rc);
    return text;
}

inline std::vector<std::string> words(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> w;
    std::string s;
    while (in >> s)
        w.push_back(s);
    return w;
}
}  // namespace ktest

#endif
