// Another local user's own PC/SC client at the private daemon's socket
// (tests/device-e2e/pcsc_intruder.cpp), left running: it holds what its mode
// takes (a transaction, an exclusive connection, every context the daemon
// gives) until it is ended. The target defines PCSC_INTRUDER.
#ifndef TQ_PCSC_INTRUDER_H
#define TQ_PCSC_INTRUDER_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "OtherUser.h"
#include "RunTool.h"
#include "tq_paths.h"

namespace tqtest
{
class IntruderHold
{
public:
    IntruderHold(uid_t uid, const std::string& mode, long ms)
    {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            return;
        m_pid = fork();
        if (m_pid == 0)
        {
            dup2(out[1], 1);
            if (!BecomeUser(uid))
                _exit(126);
            setenv("PCSCLITE_CSOCK_NAME", TQ_PATH_PCSC_SOCKET, 1);
            const std::string n = std::to_string(ms);
            execl(PCSC_INTRUDER, PCSC_INTRUDER, mode.c_str(), n.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        m_out = out[0];
    }
    ~IntruderHold()
    {
        // Told to end, it lets go first; killed at once, it would have the
        // daemon reset the card.
        if (m_pid > 0)
        {
            kill(m_pid, SIGTERM);
            for (long deadline = NowMs() + 5000; NowMs() < deadline;)
            {
                if (waitpid(m_pid, nullptr, WNOHANG) == m_pid)
                {
                    m_pid = -1;
                    break;
                }
                usleep(10 * 1000);
            }
        }
        if (m_pid > 0)
        {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_out >= 0)
            close(m_out);
    }
    // What it printed once it holds what it takes (or gave up), within ms.
    std::string Held(long ms)
    {
        std::string text;
        for (long deadline = NowMs() + ms; NowMs() < deadline;)
        {
            struct pollfd p = {m_out, POLLIN, 0};
            if (poll(&p, 1, 100) != 1)
                continue;
            char buf[256];
            const ssize_t n = read(m_out, buf, sizeof buf);
            if (n <= 0)
                break;
            text.append(buf, static_cast<size_t>(n));
            const size_t held = text.find("held");
            if ((held != std::string::npos && text.find('\n', held) != std::string::npos) ||
                text.find("begin ") != std::string::npos ||
                text.find("connect -") != std::string::npos)
                break;
        }
        return text;
    }

private:
    IntruderHold(const IntruderHold&) = delete;
    IntruderHold& operator=(const IntruderHold&) = delete;

    pid_t m_pid = -1;
    int m_out = -1;
};
}  // namespace tqtest

#endif
