// kfbhost as a browser runs it: a child process with its standard input,
// output and error on pipes; frames written, replies read back by their
// length words with a time-out, and its exit status. An optional wrapper
// (a command and its arguments) runs in front of it.
#ifndef TQ_HOST_PIPES_H
#define TQ_HOST_PIPES_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace tqtest
{
inline long HostNowMs()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000L + t.tv_nsec / 1000000L;
}

inline std::string Frame(const std::string& text)
{
    uint32_t n = static_cast<uint32_t>(text.size());
    return std::string(reinterpret_cast<const char*>(&n), sizeof n) + text;
}

class HostPipes
{
public:
    explicit HostPipes(const std::vector<std::string>& argv)
    {
        // A host that is gone must fail a write, not end the test.
        signal(SIGPIPE, SIG_IGN);
        int in[2], out[2], err[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
            return;
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        m_pid = fork();
        if (m_pid == 0)
        {
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(err[1], 2);
            execvp(args[0], args.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        close(err[1]);
        m_in = in[1];
        m_out = out[0];
        m_err = err[0];
        fcntl(m_err, F_SETFL, O_NONBLOCK);
    }
    ~HostPipes()
    {
        CloseInput();
        if (m_pid > 0 && !m_reaped)
        {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        for (int fd : {m_out, m_err})
            if (fd >= 0)
                close(fd);
    }
    bool Started() const { return m_pid > 0; }

    bool Write(const std::string& bytes)
    {
        size_t done = 0;
        while (done < bytes.size())
        {
            ssize_t w = write(m_in, bytes.data() + done, bytes.size() - done);
            if (w <= 0)
                return false;
            done += static_cast<size_t>(w);
        }
        return true;
    }
    void CloseInput()
    {
        if (m_in >= 0)
            close(m_in);
        m_in = -1;
    }
    void CloseOutput()
    {
        if (m_out >= 0)
            close(m_out);
        m_out = -1;
    }
    // The next reply's text; false when none comes within timeoutMs or the
    // output ends. *raw, when given, receives the length word and text.
    bool Reply(std::string* text, long timeoutMs = 10000)
    {
        uint32_t n = 0;
        std::string head;
        if (!ReadExactly(4, &head, timeoutMs))
            return false;
        memcpy(&n, head.data(), 4);
        if (n > (1u << 20))
            return false;
        return ReadExactly(n, text, timeoutMs);
    }
    // The rest of standard output until it ends (the host exits).
    std::string Rest(long timeoutMs = 10000)
    {
        std::string all;
        char buf[4096];
        long deadline = HostNowMs() + timeoutMs;
        for (;;)
        {
            pollfd p = {m_out, POLLIN, 0};
            long left = deadline - HostNowMs();
            if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0)
                break;
            ssize_t r = read(m_out, buf, sizeof buf);
            if (r <= 0)
                break;
            all.append(buf, static_cast<size_t>(r));
        }
        return all;
    }
    std::string Errors()
    {
        char buf[4096];
        for (ssize_t r; (r = read(m_err, buf, sizeof buf)) > 0;)
            m_errors.append(buf, static_cast<size_t>(r));
        return m_errors;
    }
    // The exit status, or -1 when it is still running after timeoutMs
    // (then killed) or ended by a signal.
    int Wait(long timeoutMs = 10000)
    {
        long deadline = HostNowMs() + timeoutMs;
        int status = 0;
        while (HostNowMs() < deadline)
        {
            Errors();
            if (waitpid(m_pid, &status, WNOHANG) == m_pid)
            {
                m_reaped = true;
                Errors();
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            usleep(10000);
        }
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
        m_reaped = true;
        return -1;
    }
    pid_t Pid() const { return m_pid; }

private:
    bool ReadExactly(size_t n, std::string* out, long timeoutMs)
    {
        out->clear();
        long deadline = HostNowMs() + timeoutMs;
        char buf[65536];
        while (out->size() < n)
        {
            pollfd p = {m_out, POLLIN, 0};
            long left = deadline - HostNowMs();
            if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0)
                return false;
            size_t want = n - out->size();
            ssize_t r = read(m_out, buf, want < sizeof buf ? want : sizeof buf);
            if (r <= 0)
                return false;
            out->append(buf, static_cast<size_t>(r));
        }
        return true;
    }

    pid_t m_pid = -1;
    bool m_reaped = false;
    int m_in = -1, m_out = -1, m_err = -1;
    std::string m_errors;
};
}  // namespace tqtest

#endif
