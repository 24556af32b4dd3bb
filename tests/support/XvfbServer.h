// An X server of a test program's own, for the tests of windows on a real
// X server (Qt and GTK alike).
#ifndef TQ_TEST_XVFB_SERVER_H
#define TQ_TEST_XVFB_SERVER_H

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <string>

namespace tqtest
{
// An X server for this program alone: Xvfb picks a free display and writes
// its number to a pipe (-displayfd), so parallel tests never meet.
class XvfbServer
{
public:
    bool start(const char* xvfb, const char* geometry)
    {
        int fds[2];
        if (pipe(fds) != 0)
            return false;
        m_pid = fork();
        if (m_pid == 0)
        {
            close(fds[0]);
            // The server ends with this program, however it ends.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            const std::string fd = std::to_string(fds[1]);
            int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, 2);
            execlp(xvfb, xvfb, "-displayfd", fd.c_str(), "-screen", "0", geometry, "-nolisten",
                   "tcp", "-noreset", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        // The server writes the number and the line feed apart, and gives up
        // when the second write finds the pipe closed: read the whole line.
        std::string number;
        char c = 0;
        while (read(fds[0], &c, 1) == 1 && c != '\n')
            number += c;
        close(fds[0]);
        if (m_pid < 0 || number.empty() || c != '\n')
            return false;
        m_display = ":" + number;
        setenv("DISPLAY", m_display.c_str(), 1);
        return true;
    }
    ~XvfbServer()
    {
        if (m_pid > 0)
        {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }
    const std::string& display() const { return m_display; }

private:
    pid_t m_pid = -1;
    std::string m_display;
};

// The first window id that a search prints (a line of digits), asked again
// every 200 ms until one comes or ms pass; "" then. xdotool ends at once on
// the X error of a window that goes while it searches, and such errors may
// come on the same stream.
inline std::string FirstWindowId(const std::function<std::string()>& search, long ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;)
    {
        std::istringstream lines(search());
        for (std::string l; std::getline(lines, l);)
            if (!l.empty() && l.find_first_not_of("0123456789") == std::string::npos)
                return l;
        if (std::chrono::steady_clock::now() >= end)
            return std::string();
        usleep(200 * 1000);
    }
}
}  // namespace tqtest

#endif
