// A window manager on the test program's X server (openbox, with its own
// settings as installed), and what the server says about windows (xprop and
// xdotool): the active window, a window's WM_STATE, the visible windows of a
// process; and the main() of a test program on such a server.
#ifndef TQ_MANAGER_WINDOW_MANAGER_H
#define TQ_MANAGER_WINDOW_MANAGER_H

#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <QProcess>
#include <QRegularExpression>
#include <QStringList>

#include "ManagerTestSupport.h"
#include "XvfbSupport.h"

namespace mtest
{
// The output of a program (its standard output), empty when it failed.
inline QString runTool(const char* program, const QStringList& args, int* exitCode = nullptr)
{
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(15000))
    {
        p.kill();
        p.waitForFinished(2000);
        if (exitCode)
            *exitCode = -1;
        return QString();
    }
    if (exitCode)
        *exitCode = p.exitCode();
    return QString::fromUtf8(p.readAllStandardOutput());
}

// The window id that "xprop" prints after '#' (0 when none).
inline unsigned long windowIdIn(const QString& text)
{
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("#\\s*(0x[0-9a-fA-F]+)")).match(text);
    return m.hasMatch() ? m.captured(1).toULong(nullptr, 16) : 0;
}

inline unsigned long activeWindow()
{
    return windowIdIn(runTool(TQ_XPROP, {"-root", "_NET_ACTIVE_WINDOW"}));
}

// "Normal", "Iconic", "Withdrawn", or empty when the window has none.
inline QString wmState(unsigned long window)
{
    const QString text = runTool(TQ_XPROP, {"-id", QString::number(window), "WM_STATE"});
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("window state:\\s*(\\w+)")).match(text);
    return m.hasMatch() ? m.captured(1) : QString();
}

// The first visible top-level window of the process (0 when none).
inline unsigned long visibleWindowOf(pid_t pid)
{
    int rc = 0;
    const QString text =
        runTool(TQ_XDOTOOL, {"search", "--onlyvisible", "--pid", QString::number(pid)}, &rc);
    const QStringList ids = text.split('\n', Qt::SkipEmptyParts);
    return rc == 0 && !ids.isEmpty() ? ids.first().toULong() : 0;
}

inline bool waitFor(const std::function<bool()>& done, long ms)
{
    const long end = nowMs() + ms;
    while (!done())
    {
        if (nowMs() > end)
            return false;
        usleep(20 * 1000);
    }
    return true;
}

// openbox on the server of DISPLAY, ended with the test program.
class WindowManager
{
public:
    bool start(const std::string& home)
    {
        tqtest::mkdirs(home);
        fflush(nullptr);
        m_pid = fork();
        if (m_pid == 0)
        {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            // The installed settings, not a user's.
            setenv("HOME", home.c_str(), 1);
            setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
            execlp(TQ_OPENBOX, TQ_OPENBOX, "--sm-disable", static_cast<char*>(nullptr));
            _exit(127);
        }
        return m_pid > 0 &&
               waitFor(
                   [] {
                       return windowIdIn(
                                  runTool(TQ_XPROP, {"-root", "_NET_SUPPORTING_WM_CHECK"})) != 0;
                   },
                   10000);
    }
    ~WindowManager()
    {
        if (m_pid > 0)
        {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }

private:
    pid_t m_pid = -1;
};

// main() of a test program on an Xvfb of its own (1920 x 1080) with openbox,
// whose home is the folder given.
inline int runOnXvfbWithOpenbox(int argc, char** argv, const std::string& openboxHome)
{
    tqtest::XvfbServer server;
    if (!server.start(TQ_XVFB, "1920x1080x24"))
    {
        fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    WindowManager openbox;
    if (!openbox.start(openboxHome))
    {
        fprintf(stderr, "openbox did not start\n");
        return 1;
    }
    return tqtest::runInQApplication(argc, argv);
}
}  // namespace mtest

#endif
