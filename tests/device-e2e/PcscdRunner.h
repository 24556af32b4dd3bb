// Starts the platform's pcscd as the tests and the benchmark need it: handed a
// listening socket the way socket activation does, with a reader
// configuration folder of the caller's, in a mount namespace where /run is
// private, so that nothing outside the build folder is touched. (The
// platform's driver folder stays visible: a test daemon may load vpcd.)
#ifndef TQ_PCSCD_RUNNER_H
#define TQ_PCSCD_RUNNER_H

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "PrivateNamespace.h"
#include "UnixSocket.h"

namespace tqtest
{
inline long NowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

inline void SleepMs(long ms)
{
    timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

// Orphaned descendants (a daemon started through a launcher) become this
// process's children, so that it can end and reap them.
inline void BecomeSubreaper()
{
    prctl(PR_SET_CHILD_SUBREAPER, 1);
}

inline bool SocketAnswers(const std::string& path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

inline bool ProcessAlive(pid_t pid)
{
    if (pid <= 0)
        return false;
    int status = 0;
    // Reaps it when it is our child and has ended.
    if (waitpid(pid, &status, WNOHANG) == pid)
        return false;
    if (kill(pid, 0) != 0)
        return false;
    // A zombie that is not ours to reap counts as gone, unless other threads
    // of it still run (a multithreaded daemon whose main thread has ended
    // still serves its socket).
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE* f = fopen(path, "r");
    if (f == nullptr)
        return false;
    char state = '?';
    int ignored = fscanf(f, "%*d %*s %c", &state);
    (void)ignored;
    fclose(f);
    if (state != 'Z')
        return true;
    snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(pid));
    int tasks = 0;
    if (DIR* d = opendir(path))
    {
        while (dirent* e = readdir(d))
            tasks += e->d_name[0] != '.';
        closedir(d);
    }
    return tasks > 1;
}

// SIGTERM, then SIGKILL after the grace time; true when it is gone.
inline bool EndProcess(pid_t pid, long graceMs = 5000)
{
    if (!ProcessAlive(pid))
        return true;
    kill(pid, SIGTERM);
    long deadline = NowMs() + graceMs;
    while (NowMs() < deadline)
    {
        if (!ProcessAlive(pid))
            return true;
        SleepMs(10);
    }
    kill(pid, SIGKILL);
    deadline = NowMs() + 2000;
    while (NowMs() < deadline)
    {
        if (!ProcessAlive(pid))
            return true;
        SleepMs(10);
    }
    return false;
}

class PcscdRunner
{
public:
    ~PcscdRunner() { Stop(); }

    // extraArgs: more switches for pcscd ("-d" for debug output on stderr).
    bool Start(const std::string& socketPath, const std::string& confDir,
               const std::string& extraArg = "")
    {
        Stop();
        unlink(socketPath.c_str());
        int fd = BindUnixSocket(socketPath);
        if (fd < 0)
            return false;
        if (chmod(socketPath.c_str(), 0666) != 0 || listen(fd, SOMAXCONN) != 0)
        {
            close(fd);
            return false;
        }
        fflush(nullptr);
        pid_t pid = fork();
        if (pid < 0)
        {
            close(fd);
            return false;
        }
        if (pid == 0)
        {
            if (!Isolate())
                _exit(90);
            if (fd != 3)
            {
                dup2(fd, 3);
                close(fd);
            }
            fcntl(3, F_SETFD, 0);
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            // The daemon logs to standard output in the foreground.
            dup2(extraArg.empty() ? null : 2, 1);
            if (extraArg.empty())
                dup2(null, 2);
            char pidText[32];
            snprintf(pidText, sizeof pidText, "%d", static_cast<int>(getpid()));
            setenv("LISTEN_FDS", "1", 1);
            setenv("LISTEN_PID", pidText, 1);
            if (extraArg.empty())
                execl("/usr/sbin/pcscd", "pcscd", "-f", "-c", confDir.c_str(),
                      static_cast<char*>(nullptr));
            else
                execl("/usr/sbin/pcscd", "pcscd", "-f", extraArg.c_str(), "-c", confDir.c_str(),
                      static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fd);
        m_pid = pid;
        m_socket = socketPath;
        return true;
    }

    // Ends the daemon and removes the socket it was given.
    bool Stop()
    {
        bool ok = EndProcess(m_pid);
        if (m_pid > 0 && ok && !m_socket.empty())
            unlink(m_socket.c_str());
        m_pid = -1;
        return ok;
    }

    pid_t Pid() const { return m_pid; }

private:
    // As the launcher does: in a user namespace when not root.
    static bool Isolate() { return tqns::EnterPrivateMountNamespace(); }

    pid_t m_pid = -1;
    std::string m_socket;
};
}  // namespace tqtest

#endif
