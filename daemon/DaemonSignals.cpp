#include "DaemonSignals.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "SlotManager.h"

namespace daemonsignals
{
namespace
{
const int kTerminationSignals[] = {SIGINT, SIGQUIT, SIGABRT, SIGSYS};

int g_pipe[2] = {-1, -1};
std::atomic<int> g_lastSignal(0);
static_assert(std::atomic<int>::is_always_lock_free, "set from signal handlers");

void dropSignal(int) {}

// Async-signal-safe only: an atomic store and a write.
void receSignal(int signum)
{
    g_lastSignal.store(signum);
    g_nThreadExit.store(1);
    Wake(signum);
}
}  // namespace

void Wake(int signum)
{
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signum);
    ssize_t ignored = write(g_pipe[1], &byte, 1);
    (void)ignored;
    errno = saved;
}

bool InstallHandlers()
{
    if (g_pipe[0] < 0 && pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    struct sigaction sa;
    sa.sa_handler = receSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int s : kTerminationSignals)
        if (sigaction(s, &sa, nullptr) != 0)
            return false;
    // Caught, not ignored: an ignored signal would stay ignored in the
    // programs the daemon's libraries start.
    sa.sa_handler = dropSignal;
    return sigaction(SIGUSR2, &sa, nullptr) == 0;
}

bool ReleasePipeSignals()
{
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGUSR1);
    sigaddset(&pipe, SIGUSR2);
    return sigprocmask(SIG_UNBLOCK, &pipe, nullptr) == 0;
}

int WaitForTermination(unsigned stepMs, void (*onRequest)())
{
    for (;;)
    {
        pollfd p = {g_pipe[0], POLLIN, 0};
        // A signal may end the poll itself (EINTR): the pipe is read all the same.
        poll(&p, 1, static_cast<int>(stepMs));
        unsigned char byte = 0;
        bool request = false;
        while (read(g_pipe[0], &byte, 1) == 1)
        {
            // Merged requests: one serving takes every frame in the pipe.
            if (byte == SIGUSR1)
            {
                request = true;
                continue;
            }
            printf("+DEBUG: main receSignal(). signum = %d\n", byte);
            fflush(stdout);
        }
        if (request && onRequest != nullptr && g_nThreadExit.load() == 0)
            onRequest();
        if (g_nThreadExit.load() != 0)
            return g_lastSignal.load();
    }
}

int LastSignal()
{
    return g_lastSignal.load();
}
}  // namespace daemonsignals
