// Processes named by pid, start and owner, and held by a handle: a process
// that ended, a zombie and a later process given the same pid are never taken
// for the one named, and a signal sent through the handle reaches only it.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "OtherUser.h"
#include "PidPlacement.h"
#include "ProcessIdentity.h"
#include "ProcessStart.h"

namespace
{
// A child that waits for a signal, ended and reaped with the object.
struct Sleeper
{
    pid_t pid = -1;
    explicit Sleeper(uid_t becomeUser = static_cast<uid_t>(-1))
    {
        int ready[2];
        if (pipe(ready) != 0)
            return;
        fflush(nullptr);
        pid = fork();
        if (pid == 0)
        {
            close(ready[0]);
            if (becomeUser != static_cast<uid_t>(-1) && !tqtest::BecomeUser(becomeUser))
                _exit(3);
            char c = 1;
            if (write(ready[1], &c, 1) != 1)
                _exit(4);
            for (;;)
                pause();
        }
        close(ready[1]);
        char c = 0;
        if (read(ready[0], &c, 1) != 1)
        {
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
        close(ready[0]);
    }
    // Ended; reaped when asked (else a zombie).
    void End(bool reap = true)
    {
        if (pid <= 0)
            return;
        kill(pid, SIGKILL);
        if (reap)
        {
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
        else
        {
            siginfo_t info;
            waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
        }
    }
    ~Sleeper()
    {
        if (pid > 0)
        {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};
}  // namespace

TEST(ProcessIdentity, NamesTheCallerAndItsChildrenWithStartAndOwner)
{
    TQProcessId self;
    ASSERT_TRUE(NameProcess(getpid(), &self));
    unsigned long long start = 0;
    bool gone = true;
    ASSERT_TRUE(ReadProcessStart(getpid(), &start, &gone));
    EXPECT_EQ(self.pid, getpid());
    EXPECT_EQ(self.start, start);
    EXPECT_EQ(self.uid, getuid());
    EXPECT_EQ(self.euid, geteuid());
    EXPECT_TRUE(IsSameProcess(self));

    Sleeper child;
    ASSERT_GT(child.pid, 0);
    TQProcessId named;
    ASSERT_TRUE(NameProcess(child.pid, &named));
    EXPECT_EQ(named.pid, child.pid);
    EXPECT_GE(named.start, self.start);
    EXPECT_TRUE(IsSameProcess(named));

    TQProcessId other = named;
    other.start += 1;
    EXPECT_FALSE(IsSameProcess(other)) << "another start is another process";
    for (pid_t bad : {0, -1, -child.pid})
        EXPECT_FALSE(NameProcess(bad, &other)) << bad;

    // Ended: as a zombie, and reaped.
    child.End(false);
    EXPECT_FALSE(IsSameProcess(named)) << "a zombie";
    EXPECT_FALSE(NameProcess(named.pid, &other)) << "a zombie";
    child.End(true);
    EXPECT_FALSE(IsSameProcess(named));
    EXPECT_FALSE(NameProcess(named.pid, &other));
}

TEST(ProcessIdentity, TheOwnerOfAnotherUsersProcess)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "only root starts a process of another user";
    const uid_t other = tqtest::OtherUserId();
    Sleeper child(other);
    ASSERT_GT(child.pid, 0);
    TQProcessId named;
    ASSERT_TRUE(NameProcess(child.pid, &named));
    EXPECT_EQ(named.uid, other);
    EXPECT_EQ(named.euid, other);
}

namespace
{
std::atomic<int> g_signals(0);
std::atomic<long> g_from(0);
std::atomic<int> g_code(0);
const char kValue[] = "value";
std::atomic<const void*> g_value(nullptr);

void onSignal(int, siginfo_t* info, void*)
{
    g_from.store(info->si_pid);
    g_code.store(info->si_code);
    g_value.store(info->si_value.sival_ptr);
    ++g_signals;
}
}  // namespace

TEST(ProcessIdentity, AHandleSignalsItsProcessUntilItEnds)
{
    struct sigaction sa, old;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = onSignal;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR2, &sa, &old), 0);
    {
        TQProcessHandle self;
        ASSERT_TRUE(self.Open(getpid()));
        EXPECT_TRUE(self.Alive());
        EXPECT_EQ(self.Id().pid, getpid());
        ASSERT_TRUE(self.Queue(SIGUSR2, const_cast<char*>(kValue)));
        for (int i = 0; i < 100 && g_signals.load() == 0; ++i)
            usleep(10000);
        EXPECT_EQ(g_signals.load(), 1);
        EXPECT_EQ(g_from.load(), static_cast<long>(getpid()));
        EXPECT_EQ(g_code.load(), SI_QUEUE) << "sent as sigqueue sends";
        EXPECT_EQ(g_value.load(), kValue);
    }
    sigaction(SIGUSR2, &old, nullptr);

    Sleeper child;
    ASSERT_GT(child.pid, 0);
    TQProcessHandle h;
    ASSERT_TRUE(h.Open(child.pid));
    EXPECT_TRUE(h.Alive());
    if (h.EndFd() >= 0)
    {
        pollfd p = {h.EndFd(), POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 0), 0);
    }
    child.End(false);
    EXPECT_FALSE(h.Alive()) << "a zombie";
    child.End(true);
    EXPECT_FALSE(h.Alive());
    EXPECT_FALSE(h.Queue(SIGUSR2, nullptr));
    if (h.EndFd() >= 0)
    {
        pollfd p = {h.EndFd(), POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 0), 1) << "readable once it ended";
    }
    TQProcessHandle none;
    EXPECT_FALSE(none.Open(0));
    EXPECT_FALSE(none.Alive());
    EXPECT_FALSE(none.Queue(SIGUSR2, nullptr));
}

// A process that ended and a later one given its pid, in a process namespace
// of the test's own: neither the name nor the handle takes the later one for
// it, and no signal reaches it (SIGUSR1 would end it).
TEST(ProcessIdentity, ALaterProcessWithTheSamePidIsAnother)
{
    const int rc = tqtest::InPidNamespaceOfItsOwn(
        []
        {
            pid_t first = fork();
            if (first == 0)
            {
                for (;;)
                    pause();
            }
            TQProcessId named;
            TQProcessHandle h;
            if (first < 0 || !NameProcess(first, &named) || !h.Open(first))
                return 10;
            kill(first, SIGKILL);
            waitpid(first, nullptr, 0);
            // A start is counted in clock ticks, and outside such a namespace
            // a pid comes back only after the whole pid range went round:
            // the later process starts a few ticks after the first ended.
            usleep(static_cast<useconds_t>(3 * 1000000 / sysconf(_SC_CLK_TCK)));
            const pid_t later = tqtest::ForkAtPid(first,
                                                  []
                                                  {
                                                      signal(SIGUSR1, SIG_DFL);
                                                      for (;;)
                                                          pause();
                                                      return 0;
                                                  });
            if (later != first)
                return 11;
            int fails = 0;
            TQProcessId again;
            if (!NameProcess(later, &again) || again.start == named.start)
                fails |= 1;
            if (IsSameProcess(named) || h.Alive())
                fails |= 2;
            if (h.Queue(SIGUSR1, nullptr))
                fails |= 4;
            usleep(200000);
            int status = 0;
            if (waitpid(later, &status, WNOHANG) != 0)
                fails |= 8;
            kill(later, SIGKILL);
            waitpid(later, nullptr, 0);
            return 32 + fails;
        });
    if (rc == -1)
        GTEST_SKIP() << "no process namespace of the test's own can be made here";
    ASSERT_NE(rc, 10) << "the first child could not be named";
    ASSERT_NE(rc, 11) << "its pid could not be given to a later process";
    EXPECT_EQ(rc, 32) << "1: the later one named alike, 2: taken for the first, 4: signalled, "
                         "8: it ended";
}
