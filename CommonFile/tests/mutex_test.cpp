#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "CTQMutex.h"
#include "ChildProcess.h"
#include "LoadTQUtil.h"
#include "OtherUser.h"
#include "ShmNames.h"
#include "TQCallDeadline.h"
#include "TQLockFile.h"
#include "TestFiles.h"
#include "WinProcLock.h"
#include "tq_paths.h"

using tqtest::ChildProcess;
using tqtest::Pipe;

namespace
{
const int kWaitMs = 5000;

std::string uniqueName(const char* what)
{
    static int counter = 0;
    return "TQRTTEST" + std::to_string(getpid()) + "_" + what + std::to_string(++counter);
}

void removeNamed(const std::string& name)
{
    unlink(TQNamedLockPath(name).c_str());
}

long msSince(std::chrono::steady_clock::time_point start)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count());
}

// A child that takes the lock, reports 'L', waits for 'U', releases and reports 'R'.
int holdUntilTold(const std::string& name, const Pipe& p)
{
    CTQMutex m(name.c_str());
    if (m.Lock() != 0)
        return 1;
    p.send('L');
    if (p.receive(kWaitMs) != 'U')
        return 2;
    m.Unlock();
    p.send('R');
    return 0;
}

// A child that holds the lock file as any local user can, through a
// read-only descriptor, as the given user (-1: this one); reports 'L', waits
// for 'U', lets go and reports 'R'.
int holdFileUntilTold(const std::string& path, uid_t user, const Pipe& p)
{
    if (user != static_cast<uid_t>(-1) && !tqtest::BecomeUser(user))
        return 3;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || flock(fd, LOCK_EX) != 0)
        return 1;
    p.send('L');
    if (p.receive(kWaitMs) != 'U')
        return 2;
    close(fd);
    p.send('R');
    return 0;
}

// Runs take() on a thread while a child of the user holds the lock file:
// the answer and the milliseconds it took, or "still waiting" when none came
// within waitMs. The child then lets go, and take()'s thread is joined.
struct TimedTake
{
    std::string answer;
    long ms = -1;
};

TimedTake takeWhileFileHeld(const std::string& path, uid_t user, long waitMs,
                            const std::function<std::string()>& take)
{
    TimedTake t;
    ChildProcess holder([&](const Pipe& p) { return holdFileUntilTold(path, user, p); });
    if (holder.pipe().receive(kWaitMs) != 'L')
    {
        t.answer = "no holder";
        return t;
    }
    std::atomic<bool> done(false);
    std::string answer;
    auto start = std::chrono::steady_clock::now();
    std::thread taker(
        [&]
        {
            answer = take();
            t.ms = msSince(start);
            done = true;
        });
    for (long i = 0; i < waitMs && !done; ++i)
        usleep(1000);
    t.answer = done ? answer : "still waiting";
    holder.pipe().send('U');
    holder.pipe().receive(kWaitMs);
    holder.wait();
    taker.join();
    return t;
}

class NamedMutex : public ::testing::Test
{
protected:
    void SetUp() override
    {
        name = uniqueName("m");
        path = TQNamedLockPath(name);
    }
    void TearDown() override
    {
        removeNamed(name);
        // And whatever a case moved aside beside it (a folder, with its files).
        const std::string prefix = "lock." + name + ".";
        if (DIR* dir = opendir(TQ_PATH_SHM_DIR))
        {
            while (struct dirent* e = readdir(dir))
            {
                if (strncmp(e->d_name, prefix.c_str(), prefix.size()) != 0)
                    continue;
                const std::string left = std::string(TQ_PATH_SHM_DIR) + e->d_name;
                unlink((left + "/kept").c_str());
                if (rmdir(left.c_str()) != 0)
                    unlink(left.c_str());
            }
            closedir(dir);
        }
    }
    std::string name, path;
};
}  // namespace

TEST_F(NamedMutex, MakesALockFileOthersMayOnlyRead)
{
    // Past a umask that would close it to the others, who must take it too.
    mode_t old = umask(077);
    {
        CTQMutex m(name.c_str());
        ASSERT_TRUE(m.IsOpen());
        EXPECT_STREQ(m.Name(), name.c_str());
        EXPECT_EQ(m.Path(), path);
    }
    umask(old);
    // The destructor removed nothing.
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_size, 0);
    // An own file that others could write is closed to them.
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    CTQMutex again(name.c_str());
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(NamedMutex, AnotherProcessWaitsWhileOneHoldsIt)
{
    CTQMutex m(name.c_str());
    ChildProcess holder([&](const Pipe& p) { return holdUntilTold(name, p); });
    ASSERT_EQ(holder.pipe().receive(kWaitMs), 'L');
    std::atomic<bool> taken(false);
    std::thread waiter(
        [&]
        {
            if (m.Lock() == 0)
                taken = true;
        });
    usleep(300 * 1000);
    EXPECT_FALSE(taken.load());
    holder.pipe().send('U');
    EXPECT_EQ(holder.pipe().receive(kWaitMs), 'R');
    waiter.join();
    EXPECT_TRUE(taken.load());
    // The waiting thread holds it now; another process cannot take it.
    ChildProcess other(
        [&](const Pipe&)
        {
            CTQMutex n(name.c_str());
            return n.Lock(1) == 0 ? 1 : 0;
        });
    EXPECT_EQ(other.wait(), 0);
    EXPECT_EQ(holder.wait(), 0);
}

TEST_F(NamedMutex, ReentryByTheHolderIsCountedAndItsThreadsExcludeEachOther)
{
    CTQMutex m(name.c_str());
    ASSERT_EQ(m.Lock(), 0);
    ASSERT_EQ(m.Lock(), 0);
    ChildProcess probe(
        [&](const Pipe&)
        {
            CTQMutex n(name.c_str());
            return n.Lock(1) == 0 ? 1 : 0;
        });
    EXPECT_EQ(probe.wait(), 0);
    std::atomic<int> otherThread(-2);
    std::thread t([&] { otherThread = m.Lock(1); });
    t.join();
    EXPECT_EQ(otherThread.load(), -1) << "another thread took it through the same object";
    EXPECT_EQ(m.Unlock(), 0);
    ChildProcess stillHeld(
        [&](const Pipe&)
        {
            CTQMutex n(name.c_str());
            return n.Lock(1) == 0 ? 1 : 0;
        });
    EXPECT_EQ(stillHeld.wait(), 0);
    EXPECT_EQ(m.Unlock(), 0);
    ChildProcess free(
        [&](const Pipe&)
        {
            CTQMutex n(name.c_str());
            return n.Lock(1) == 0 ? 0 : 1;
        });
    EXPECT_EQ(free.wait(), 0);
    // Two objects of the name in one process exclude each other.
    CTQMutex second(name.c_str());
    ASSERT_EQ(m.Lock(), 0);
    EXPECT_EQ(second.Lock(1), -1);
    EXPECT_EQ(m.Unlock(), 0);
    EXPECT_EQ(second.Lock(1), 0);
    EXPECT_EQ(second.Unlock(), 0);
}

TEST_F(NamedMutex, OnlyTheHolderReleases)
{
    CTQMutex m(name.c_str());
    EXPECT_EQ(m.Unlock(), -1);
    ASSERT_EQ(m.Lock(), 0);
    int fromOther = 0;
    std::thread t([&] { fromOther = m.Unlock(); });
    t.join();
    EXPECT_EQ(fromOther, -1);
    EXPECT_EQ(m.Unlock(), 0);
}

TEST_F(NamedMutex, AKilledHolderLeavesNothingLocked)
{
    CTQMutex m(name.c_str());
    ChildProcess holder([&](const Pipe& p) { return holdUntilTold(name, p); });
    ASSERT_EQ(holder.pipe().receive(kWaitMs), 'L');
    EXPECT_EQ(m.Lock(1), -1);
    holder.kill9();
    holder.wait();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(m.Lock(), 0);
    EXPECT_LT(msSince(start), 1000);
    EXPECT_EQ(m.Unlock(), 0);
}

// A holder of any user, through a read-only descriptor: a Lock gives up
// after the wait limit, or at the deadline of its call when that is sooner,
// and every take of one call shares that deadline.
TEST_F(NamedMutex, AHolderIsWaitedForOnlyUpToTheLimitOrTheCallsDeadline)
{
    const uid_t other = geteuid() == 0 ? tqtest::OtherUserId() : static_cast<uid_t>(-1);
    CTQMutex m(name.c_str());
    const std::string second = uniqueName("second");
    CTQMutex n(second.c_str());
    ASSERT_TRUE(m.IsOpen() && n.IsOpen());
    const struct
    {
        const char* what;
        unsigned limitMs;
        long callMs;    // 0: no call
        long narrowMs;  // 0: the call's deadline as it began, else TQCallNoLaterThan
        long atLeastMs;
        long below;
    } cases[] = {
        {"the wait limit", 400, 0, 0, 380, 1500},
        {"the call's deadline first", 3000, 400, 0, 380, 1500},
        {"two takes in one call", 3000, 600, 0, 580, 1600},
        {"a deadline the call brought nearer", 3000, 60000, 400, 380, 1500},
        {"a deadline never put off", 3000, 400, 60000, 380, 1500},
        {"no call to bring nearer", 400, 0, 100, 380, 1500},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        const unsigned before = CTQMutex::WaitLimit();
        CTQMutex::SetWaitLimit(c.limitMs);
        const bool two = strncmp(c.what, "two", 3) == 0;
        TimedTake t =
            takeWhileFileHeld(path, other, 6000,
                              [&]
                              {
                                  if (c.callMs == 0)
                                  {
                                      if (c.narrowMs != 0)
                                          TQCallNoLaterThan(static_cast<unsigned long>(c.narrowMs));
                                      return std::to_string(m.Lock());
                                  }
                                  TQCallScope call(static_cast<unsigned long>(c.callMs));
                                  if (c.narrowMs != 0)
                                      TQCallNoLaterThan(static_cast<unsigned long>(c.narrowMs));
                                  std::string answer = std::to_string(m.Lock());
                                  if (two)
                                  {
                                      // The second, on a free lock held
                                      // elsewhere too, after the first.
                                      answer += " " + std::to_string(m.Lock());
                                  }
                                  return answer;
                              });
        CTQMutex::SetWaitLimit(before);
        EXPECT_EQ(t.answer, two ? "-1 -1" : "-1");
        EXPECT_GE(t.ms, c.atLeastMs);
        EXPECT_LT(t.ms, c.below);
    }
    // Once let go, it is taken as before, and a call's deadline that has
    // passed still lets a free lock be taken.
    TQCallScope call(0);
    EXPECT_EQ(m.Lock(), 0);
    EXPECT_EQ(m.Unlock(), 0);
    removeNamed(second);
}

TEST_F(NamedMutex, AttemptedLock)
{
    CTQMutex m(name.c_str());
    EXPECT_EQ(m.Lock(3), 0);
    EXPECT_EQ(m.Unlock(), 0);
    ChildProcess holder([&](const Pipe& p) { return holdUntilTold(name, p); });
    ASSERT_EQ(holder.pipe().receive(kWaitMs), 'L');
    // One pause of a second between the two attempts.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(m.Lock(2), -1);
    EXPECT_GE(msSince(start), 950);
    holder.pipe().send('U');
    EXPECT_EQ(holder.wait(), 0);
}

// Whatever stands at the lock file's path that is no lock file of root or
// the caller is never followed or waited on: a link, a folder or a pipe of
// the caller's own is replaced by a lock file; one of another user who is
// not root is refused, and so is a regular file of that user's. Root
// instead removes what another user put there and makes its own.
TEST_F(NamedMutex, WhatIsNoLockFileOfRootOrTheCallerIsRefused)
{
    const std::string target = std::string(TQ_SYSROOT) + "/tmp/lock-target-" + name;
    tqtest::writeFile(target, "kept\n");
    ASSERT_EQ(chmod(target.c_str(), 0644), 0);
    const uid_t other = tqtest::OtherUserId();
    const uid_t third = other == 65533 ? 65532 : 65533;
    const struct
    {
        const char* what;
        std::function<void()> make;
    } planted[] = {
        {"a link", [&] { ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0); }},
        {"a folder", [&] { ASSERT_EQ(mkdir(path.c_str(), 0777), 0); }},
        {"a folder holding a file",
         [&]
         {
             ASSERT_EQ(mkdir(path.c_str(), 0777), 0);
             tqtest::writeFile(path + "/kept", "");
         }},
        {"a pipe", [&] { ASSERT_EQ(mkfifo(path.c_str(), 0666), 0); }},
        {"a file", [&] { tqtest::writeFile(path, ""); }},
    };
    for (const bool others : {false, true})
    {
        if (others && geteuid() != 0)
            break;  // another user's needs root to make
        for (const auto& c : planted)
        {
            SCOPED_TRACE(std::string(c.what) + (others ? " of another user" : " of its own"));
            if (!others && strcmp(c.what, "a file") == 0)
                continue;  // an own file is the lock file
            c.make();
            if (others)
            {
                ASSERT_EQ(lchown(path.c_str(), other, static_cast<gid_t>(-1)), 0);
                // A third user who is not root refuses it at once.
                ChildProcess refused(
                    [&](const Pipe&)
                    {
                        if (!tqtest::BecomeUser(third))
                            return 3;
                        auto start = std::chrono::steady_clock::now();
                        CTQMutex m(name.c_str());
                        const bool none = !m.IsOpen() && m.Lock() == -1;
                        return none && msSince(start) < 1000 ? 0 : 1;
                    });
                EXPECT_EQ(refused.wait(), 0);
            }
            // The caller's own, or another's for root: replaced by a lock file.
            auto start = std::chrono::steady_clock::now();
            {
                CTQMutex m(name.c_str());
                EXPECT_TRUE(m.IsOpen());
                EXPECT_EQ(m.Lock(), 0);
                EXPECT_EQ(m.Unlock(), 0);
            }
            EXPECT_LT(msSince(start), 1000) << "waited on what stood there";
            struct stat st;
            ASSERT_EQ(lstat(path.c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_uid, geteuid());
            EXPECT_EQ(st.st_mode & 07777, 0644u);
            ASSERT_EQ(unlink(path.c_str()), 0);
        }
    }
    EXPECT_EQ(tqtest::readFile(target), "kept\n");
    unlink(target.c_str());
    if (geteuid() != 0)
        return;

    // Another user who may write a file of root's (a segment) puts one more
    // name of it at the path: root's lock takes neither its mode nor its lock.
    const std::string shared = TQ_PATH_SHM_DIR + std::string("lock-linked-") + name;
    tqtest::writeFile(shared, "");
    ASSERT_EQ(chmod(shared.c_str(), 0666), 0);
    ChildProcess linker(
        [&](const Pipe&)
        {
            if (!tqtest::BecomeUser(other))
                return 3;
            return link(shared.c_str(), path.c_str()) == 0 ? 0 : 1;
        });
    if (linker.wait() != 0)
        std::cout << "no hard link of another user's to root's file (fs.protected_hardlinks)\n";
    else
    {
        CTQMutex linked(name.c_str());
        EXPECT_TRUE(linked.IsOpen());
        struct stat st;
        ASSERT_EQ(stat(shared.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0666u) << "the linked file's mode changed";
        EXPECT_EQ(st.st_nlink, 1u) << "the link was kept";
    }
    unlink(shared.c_str());

    // Root's lock file is one its owner's programs and the others use too.
    CTQMutex m(name.c_str());
    ASSERT_TRUE(m.IsOpen());
    ChildProcess owner(
        [&](const Pipe&)
        {
            if (!tqtest::BecomeUser(other))
                return 3;
            CTQMutex n(name.c_str());
            return n.IsOpen() && n.Lock(1) == 0 ? 0 : 1;
        });
    EXPECT_EQ(owner.wait(), 0);
}

// A child forked while its parent holds the lock shares the parent's open
// file, whose flock is the parent's: the child's object opens the file anew,
// so that it neither gets the lock while the parent holds it nor frees the
// parent's with its own unlock.
TEST_F(NamedMutex, AForkedChildNeitherSharesNorFreesItsParentsLock)
{
    CTQMutex m(name.c_str());
    ASSERT_EQ(m.Lock(), 0);
    ChildProcess child(
        [&](const Pipe&)
        {
            if (!m.IsOpen())
                return 3;
            if (m.Lock(1) == 0)
                return 1;  // the parent's lock, taken again
            m.Unlock();
            CTQMutex other(name.c_str());
            return other.Lock(1) == 0 ? 2 : 0;  // freed by the child's unlock
        });
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(m.Unlock(), 0);
    ChildProcess after(
        [&](const Pipe&)
        {
            if (m.Lock(1) != 0)
                return 1;
            return m.Unlock() == 0 ? 0 : 2;
        });
    EXPECT_EQ(after.wait(), 0) << "the child's object takes the lock once it is free";
}

// The lock counts only on the file at its path: a file its owner (or root)
// removed or replaced is left for the one now there.
TEST_F(NamedMutex, ATakeFollowsTheFileAtItsPath)
{
    CTQMutex m(name.c_str());
    ASSERT_TRUE(m.IsOpen());
    ChildProcess holder([&](const Pipe& p) { return holdUntilTold(name, p); });
    ASSERT_EQ(holder.pipe().receive(kWaitMs), 'L');
    ASSERT_EQ(unlink(path.c_str()), 0);
    CTQMutex newer(name.c_str());
    ASSERT_EQ(newer.Lock(), 0);
    // The old object takes the file at the path now, held by the newer one.
    EXPECT_EQ(m.Lock(1), -1);
    EXPECT_EQ(newer.Unlock(), 0);
    EXPECT_EQ(m.Lock(1), 0);
    EXPECT_EQ(m.Unlock(), 0);
    holder.pipe().send('U');
    EXPECT_EQ(holder.wait(), 0);
}

// Where root made no lock file, a user who is not root made it, and root's
// first program replaces it with its own. A program of that user may be
// inside its hold then: root waits for the hold to end (up to the wait
// limit, or the call's deadline) before it puts its own file in its place,
// so that the two never hold the lock at once, and that user's programs take
// root's file from then on. A holder that keeps it longer (an attacker) has
// it replaced at that deadline.
TEST_F(NamedMutex, RootReplacesAnotherUsersFileOnceItsHoldEnds)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "acting as two users needs root";
    const uid_t other = tqtest::OtherUserId();
    auto plant = [&]
    {
        unlink(path.c_str());
        tqtest::writeFile(path, "");
        ASSERT_EQ(chmod(path.c_str(), 0644), 0);
        ASSERT_EQ(chown(path.c_str(), other, static_cast<gid_t>(-1)), 0);
    };
    // callMs: the deadline of the call root's take runs in (0: none).
    auto take = [&](unsigned long callMs)
    {
        return [&, callMs]
        {
            std::unique_ptr<TQCallScope> call(callMs ? new TQCallScope(callMs) : nullptr);
            CTQMutex m(name.c_str());
            const int rc = m.Lock();
            if (rc == 0)
                m.Unlock();
            return std::string(rc == 0 ? "taken" : "not taken");
        };
    };
    plant();
    TimedTake t = takeWhileFileHeld(path, other, 1500, take(0));
    EXPECT_EQ(t.answer, "still waiting") << "taken beside the other user's holder";
    EXPECT_GE(t.ms, 1500);
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ChildProcess follows(
        [&](const Pipe&)
        {
            if (!tqtest::BecomeUser(other))
                return 3;
            CTQMutex n(name.c_str());
            return n.IsOpen() && n.Lock(1) == 0 ? 0 : 1;
        });
    EXPECT_EQ(follows.wait(), 0) << "the other user's program does not take root's file";

    plant();
    t = takeWhileFileHeld(path, other, 4000, take(1000));
    EXPECT_EQ(t.answer, "taken") << "a hold past the call's deadline kept root out";
    EXPECT_GE(t.ms, 900);
    EXPECT_LT(t.ms, 3000);
}

// Another local user makes and removes a file at the lock's path in a loop
// (its maker may, in the sticky folder), so that one stands there and is
// gone by turns, while root's programs make their lock there for the first
// time: every one of them gets the lock, on a file of root's. The rounds go
// on until the other user has made files among them (a busy machine may
// leave it no turn for a while).
TEST_F(NamedMutex, AnotherUsersLoopAtItsFirstMakingKeepsNoRootProgramOut)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "acting as two users needs root";
    void* shared = mmap(nullptr, sizeof(std::atomic<long>), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    std::atomic<long>* made = new (shared) std::atomic<long>(0);
    ChildProcess racer(
        [&](const Pipe& p)
        {
            if (!tqtest::BecomeUser(tqtest::OtherUserId()))
                return 3;
            p.send('R');
            while (p.receive(0) != 'S')
            {
                const int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                if (fd >= 0)
                {
                    made->fetch_add(1);
                    close(fd);
                    unlink(path.c_str());
                }
            }
            return 0;
        });
    ASSERT_EQ(racer.pipe().receive(kWaitMs), 'R');
    int got = 0;
    int rounds = 0;
    std::string first;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (; rounds < 50 || (made->load() < 50 && std::chrono::steady_clock::now() < until); ++rounds)
    {
        // The first making: root's file from the round before goes.
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 && st.st_uid == 0)
            unlink(path.c_str());
        CTQMutex m(name.c_str());
        const bool taken = m.IsOpen() && m.Lock() == 0;
        const bool roots = lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 &&
                           st.st_nlink == 1;
        if (taken)
            m.Unlock();
        got += taken && roots;
        if (!(taken && roots) && first.empty())
            first =
                "round " + std::to_string(rounds) + (taken ? ": not root's file" : ": not taken");
    }
    racer.pipe().send('S');
    EXPECT_EQ(racer.wait(), 0);
    EXPECT_GE(made->load(), 50) << "the other user made too few files in " << rounds << " rounds";
    EXPECT_EQ(got, rounds) << first;
    munmap(shared, sizeof(std::atomic<long>));
}

// Another local user cannot spoil the lock: the file is closed to its
// writes, so that it is neither shrunk nor overwritten, and it holds nothing
// that could be posted; its hold ends with its descriptor.
TEST_F(NamedMutex, AnotherUserCanNeitherWriteNorShrinkIt)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "acting as two users needs root";
    CTQMutex m(name.c_str());
    ASSERT_EQ(m.Lock(), 0);
    ChildProcess other(
        [&](const Pipe&)
        {
            if (!tqtest::BecomeUser(tqtest::OtherUserId()))
                return 3;
            int result = 0;
            if (open(path.c_str(), O_RDWR | O_CLOEXEC) >= 0)
                result |= 1;
            if (truncate(path.c_str(), 0) == 0)
                result |= 2;
            if (unlink(path.c_str()) == 0)
                result |= 4;
            // Holding it read-only is all it can: not while root holds it.
            const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0)
                result |= 8;
            return result;
        });
    EXPECT_EQ(other.wait(), 0) << "bits: 1 opened for writing, 2 shrunk, 4 removed, 8 taken";
    EXPECT_EQ(m.Unlock(), 0);
}

// The slot-table lock: its name comes from Config.ini through the utility
// library, here a stand-in that answers a CSP name of this process.
namespace
{
unsigned long g_fakeResult = 0;
std::string g_fakeCspName;

unsigned long fakeGetIniString(const char* section, const char* key, const char*, char* buffer,
                               unsigned long* length, const char*)
{
    if (g_fakeResult != 0)
        return g_fakeResult;
    if (strcmp(section, "TQTokenInfo") != 0 || strcmp(key, "CSPName") != 0 ||
        *length <= g_fakeCspName.size())
        return 0x10000007;
    strcpy(buffer, g_fakeCspName.c_str());
    *length = g_fakeCspName.size();
    return 0;
}

class SlotTableLock : public ::testing::Test
{
protected:
    void SetUp() override
    {
        TQUtil_GetIniStringA = fakeGetIniString;
        g_fakeResult = 0;
        g_fakeCspName = "tq lock.test " + std::to_string(getpid());
        lockName = "TQLOCKTEST" + std::to_string(getpid()) + "P11SHMLOCK";
    }
    void TearDown() override
    {
        DestroyWinProcLock();
        removeNamed(lockName);
        TQUtil_GetIniStringA = nullptr;
    }
    std::string lockName;
};
}  // namespace

TEST_F(SlotTableLock, NamedFromTheCspName)
{
    char name[TQ_SHM_NAME_BUFFER] = {0};
    ASSERT_EQ(GetP11ShmLockName(name), 0u);
    EXPECT_EQ(std::string(name), lockName);
    ASSERT_EQ(CreateWinProcLock(), 0u);
    ASSERT_NE(g_pSharedMemoryLock, nullptr);
    EXPECT_STREQ(g_pSharedMemoryLock->Name(), lockName.c_str());
    CTQMutex* first = g_pSharedMemoryLock;
    EXPECT_EQ(CreateWinProcLock(), 0u);
    EXPECT_EQ(g_pSharedMemoryLock, first);
}

TEST_F(SlotTableLock, NameReadFailureMakesNoLock)
{
    g_fakeResult = 0x8001;
    EXPECT_EQ(CreateWinProcLock(), 0x8001u);
    EXPECT_EQ(g_pSharedMemoryLock, nullptr);
    EXPECT_EQ(WinProcLock(), 0x10000007u);
    EXPECT_EQ(WinProcUnLock(), 0x10000007u);
    EXPECT_FALSE(tqtest::exists(TQNamedLockPath(lockName)));  // nothing was made
}

// Another user holds the slot table's lock file: the lock call ends with its
// error after the wait limit.
TEST_F(SlotTableLock, AnotherUsersHoldEndsTheWaitWithTheLockError)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "acting as two users needs root";
    const unsigned limit = 800;
    const unsigned before = CTQMutex::WaitLimit();
    CTQMutex::SetWaitLimit(limit);
    ASSERT_EQ(CreateWinProcLock(), 0u);
    TimedTake t = takeWhileFileHeld(TQNamedLockPath(lockName), tqtest::OtherUserId(), limit + 3000,
                                    [] { return std::to_string(WinProcLock()); });
    EXPECT_EQ(t.answer, std::to_string(0x10000007));
    EXPECT_GE(t.ms, static_cast<long>(limit) - 20);
    EXPECT_LT(t.ms, static_cast<long>(limit) + 2000);
    EXPECT_EQ(WinProcLock(), 0u);
    EXPECT_EQ(WinProcUnLock(), 0u);
    CTQMutex::SetWaitLimit(before);
}

TEST_F(SlotTableLock, ExcludesOtherProcessesAndOutlivesItsObject)
{
    ASSERT_EQ(CreateWinProcLock(), 0u);
    ASSERT_EQ(WinProcLock(), 0u);
    ChildProcess child(
        [&](const Pipe& p)
        {
            // The child has its own copy of the runtime's globals.
            DestroyWinProcLock();
            if (CreateWinProcLock() != 0)
                return 1;
            p.send('S');
            if (WinProcLock() != 0)
                return 2;
            p.send('L');
            WinProcUnLock();
            DestroyWinProcLock();
            return 0;
        });
    ASSERT_EQ(child.pipe().receive(kWaitMs), 'S');
    EXPECT_EQ(child.pipe().receive(600), 0);  // still waiting
    EXPECT_EQ(WinProcUnLock(), 0u);
    EXPECT_EQ(child.pipe().receive(kWaitMs), 'L');
    EXPECT_EQ(child.wait(), 0);

    EXPECT_EQ(DestroyWinProcLock(), 0u);
    EXPECT_EQ(g_pSharedMemoryLock, nullptr);
    EXPECT_TRUE(tqtest::exists(TQNamedLockPath(lockName)));
    ChildProcess again(
        [&](const Pipe&)
        {
            DestroyWinProcLock();
            if (CreateWinProcLock() != 0 || WinProcLock() != 0)
                return 1;
            return WinProcUnLock() == 0 ? 0 : 2;
        });
    EXPECT_EQ(again.wait(), 0);
}
