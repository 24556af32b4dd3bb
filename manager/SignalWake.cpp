#include "SignalWake.h"

#include <atomic>
#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <unistd.h>

#include <QMetaObject>
#include <QSocketNotifier>

namespace
{
int g_wakePipe[2] = {-1, -1};

// SIGTERM, SIGHUP and SIGINT end the program as SIGUSR1 does, through the
// window's end, which releases the PINs the program cached.
const int kSignals[] = {SIGUSR1, SIGUSR2, SIGXFSZ, SIGWINCH, SIGTERM, SIGHUP, SIGINT};

// The signals whose default ends the program (with a core dump or not) and
// that the program answers no other way; SIGKILL cannot be caught.
const int kFatalSignals[] = {SIGQUIT, SIGILL,  SIGTRAP, SIGABRT,   SIGBUS,  SIGFPE,
                             SIGSEGV, SIGPIPE, SIGALRM, SIGSTKFLT, SIGXCPU, SIGVTALRM,
                             SIGPROF, SIGIO,   SIGPWR,  SIGSYS};

std::atomic<void (*)(void)> g_clearAtEnd{nullptr};
static_assert(std::atomic<void (*)(void)>::is_always_lock_free, "read in a signal handler");

// Room for the handler when a crash is a stack overflow (main thread).
alignas(16) unsigned char g_altStack[64 * 1024];

void endAtOnce(int signum)
{
    void (*clear)(void) = g_clearAtEnd.load();
    if (clear != nullptr)
        clear();
    // SA_RESETHAND gave the signal its default action back and SA_NODEFER
    // lets it through at once: the program ends by it as it would have, its
    // exit status the signal's.
    raise(signum);
}

// A signal whose action is still the default gets the handler; one that a
// library ignores or handles keeps what it has.
bool installFatal(int s)
{
    struct sigaction old = {};
    if (sigaction(s, nullptr, &old) != 0)
        return false;
    if (old.sa_handler != SIG_DFL)
        return true;
    struct sigaction sa = {};
    sa.sa_handler = endAtOnce;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND | SA_NODEFER | SA_ONSTACK;
    return sigaction(s, &sa, nullptr) == 0;
}

void receSignal(int signum)
{
    // Async-signal-safe: one write of one byte, errno kept. A full pipe drops
    // the byte (the GUI thread has that many waiting already).
    const int saved = errno;
    const unsigned char b = static_cast<unsigned char>(signum);
    ssize_t ignored = write(g_wakePipe[1], &b, 1);
    (void)ignored;
    errno = saved;
}
}  // namespace

bool SignalWake::install()
{
    if (g_wakePipe[0] < 0 && pipe2(g_wakePipe, O_NONBLOCK | O_CLOEXEC) != 0)
        return false;
    stack_t alt = {};
    alt.ss_sp = g_altStack;
    alt.ss_size = sizeof g_altStack;
    if (sigaltstack(&alt, nullptr) != 0)
        return false;
    sigset_t set;
    sigemptyset(&set);
    for (int s : kFatalSignals)
        if (!installFatal(s))
            return false;
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s)
        if (!installFatal(s))
            return false;
    for (int s : kSignals)
    {
        struct sigaction sa = {};
        sa.sa_handler = receSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        if (sigaction(s, &sa, nullptr) != 0)
            return false;
        sigaddset(&set, s);
    }
    return sigprocmask(SIG_UNBLOCK, &set, nullptr) == 0;
}

void SignalWake::clearAtFatalSignals(void (*clear)(void))
{
    g_clearAtEnd.store(clear);
}

SignalWake::SignalWake(QObject* parent) : QObject(parent) {}

SignalWake::~SignalWake() = default;

void SignalWake::start()
{
    if (m_notifier != nullptr || g_wakePipe[0] < 0)
        return;
    m_notifier = new QSocketNotifier(g_wakePipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &SignalWake::drain);
    // Signals that came during the start-up, once the event loop runs: an
    // exit asked for before it begins would be lost.
    QMetaObject::invokeMethod(this, &SignalWake::drain, Qt::QueuedConnection);
}

void SignalWake::drain()
{
    unsigned char buffer[64];
    for (;;)
    {
        const ssize_t n = read(g_wakePipe[0], buffer, sizeof buffer);
        if (n <= 0)
            return;
        for (ssize_t i = 0; i < n; ++i)
            Q_EMIT arrived(buffer[i]);
    }
}
