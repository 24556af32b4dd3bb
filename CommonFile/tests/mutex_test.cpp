#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "CTQMutex.h"
#include "ChildProcess.h"
#include "LoadTQUtil.h"
#include "OtherUser.h"
#include "ShmNames.h"
#include "TestFiles.h"
#include "WinProcLock.h"
#include "tq_paths.h"

using tqtest::ChildProcess;
using tqtest::Pipe;

// Every post of a semaphore in this program passes here first: while a test
// watches an owner record, the record's value at the moment of each post is
// kept, so that the order of "clear the record" and "post" is seen exactly.
namespace
{
std::atomic<std::atomic<uint64_t>*> g_watchedOwner(nullptr);
std::vector<uint64_t> g_ownerAtPost;
}  // namespace

extern "C" int sem_post(sem_t* sem)
{
    static int (*real)(sem_t*) = reinterpret_cast<int (*)(sem_t*)>(dlsym(RTLD_NEXT, "sem_post"));
    std::atomic<uint64_t>* owner = g_watchedOwner.load();
    if (owner != nullptr)
        g_ownerAtPost.push_back(owner->load());
    return real(sem);
}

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
    sem_unlink(name.c_str());
    shm_unlink((name + TQ_MUTEX_OWNER_SUFFIX).c_str());
}

int semaphoreValue(const std::string& name)
{
    sem_t* s = sem_open(name.c_str(), 0);
    if (s == SEM_FAILED)
        return -100;
    int v = -100;
    sem_getvalue(s, &v);
    sem_close(s);
    return v;
}

mode_t fileMode(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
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

// A child that takes the semaphore with a plain wait, as something that is
// no CTQMutex does (its owner word stays 0), as the given user (-1: this
// one); reports 'L', waits for 'U', posts and reports 'R'.
int waitPlainlyUntilTold(const std::string& name, uid_t user, const Pipe& p)
{
    if (user != static_cast<uid_t>(-1) && !tqtest::BecomeUser(user))
        return 3;
    sem_t* sem = sem_open(name.c_str(), 0);
    if (sem == SEM_FAILED || sem_wait(sem) != 0)
        return 1;
    p.send('L');
    if (p.receive(kWaitMs) != 'U')
        return 2;
    sem_post(sem);
    p.send('R');
    return 0;
}

// Runs take() on a thread while the child holds the semaphore plainly: the
// answer and the milliseconds it took, or "still waiting" when none came
// within waitMs. The child then lets go, and take()'s thread is joined.
struct TimedTake
{
    std::string answer;
    long ms = -1;
};

TimedTake takeWhileHeldPlainly(const std::string& name, uid_t user, long waitMs,
                               const std::function<std::string()>& take)
{
    TimedTake t;
    ChildProcess holder([&](const Pipe& p) { return waitPlainlyUntilTold(name, user, p); });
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
            t.ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - start)
                                         .count());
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
    void SetUp() override { name = uniqueName("m"); }
    void TearDown() override { removeNamed(name); }
    std::string name;
};
}  // namespace

TEST_F(NamedMutex, CreatesTheSemaphoreFreeAndOpenToEveryUser)
{
    mode_t old = umask(022);
    {
        CTQMutex m(name.c_str());
        ASSERT_TRUE(m.IsOpen());
        EXPECT_STREQ(m.Name(), name.c_str());
    }
    umask(old);
    // The destructor removed nothing: the semaphore exists, free, mode 0777.
    EXPECT_EQ(semaphoreValue(name), 1);
    EXPECT_EQ(fileMode(TQ_SEM_FILE_PREFIX + name), 0777u);
    EXPECT_EQ(fileMode("/dev/shm/" + name + TQ_MUTEX_OWNER_SUFFIX), 0777u);
}

TEST_F(NamedMutex, OpeningNeverResetsATakenSemaphore)
{
    CTQMutex first(name.c_str());
    ASSERT_EQ(first.Lock(), 0);
    CTQMutex second(name.c_str());
    EXPECT_EQ(semaphoreValue(name), 0);
    // Same semaphore: another thread cannot take it through the second object.
    int got = 99;
    std::thread([&] { got = second.Lock(1); }).join();
    EXPECT_EQ(got, -1);
    EXPECT_EQ(first.Unlock(), 0);
    std::thread(
        [&]
        {
            got = second.Lock(1);
            second.Unlock();
        })
        .join();
    EXPECT_EQ(got, 0);
}

TEST_F(NamedMutex, AnotherProcessWaitsWhileOneHoldsIt)
{
    ChildProcess child([&](const Pipe& p) { return holdUntilTold(name, p); });
    ASSERT_TRUE(child.started());
    ASSERT_EQ(child.pipe().receive(kWaitMs), 'L');

    CTQMutex m(name.c_str());
    EXPECT_EQ(m.Lock(1), -1);
    std::atomic<bool> locked(false);
    std::atomic<bool> release(false);
    std::thread waiter(
        [&]
        {
            if (m.Lock() != 0)
                return;
            locked = true;
            while (!release)
                usleep(1000);
            m.Unlock();
        });
    // Longer than the dead-holder check: a live holder keeps the lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * CTQMutex::kRecoveryIntervalMs));
    EXPECT_FALSE(locked.load());
    child.pipe().send('U');
    EXPECT_EQ(child.pipe().receive(kWaitMs), 'R');
    EXPECT_EQ(child.wait(), 0);
    for (int i = 0; i < kWaitMs && !locked; ++i)
        usleep(1000);
    EXPECT_TRUE(locked.load());
    // The waiting thread holds it now; another process cannot take it.
    ChildProcess probe(
        [&](const Pipe&)
        {
            CTQMutex other(name.c_str());
            return other.Lock(1) == -1 ? 0 : 1;
        });
    EXPECT_EQ(probe.wait(), 0);
    release = true;
    waiter.join();
    EXPECT_EQ(semaphoreValue(name), 1);
}

// A holder that left no owner word, of this user or another: it is not
// known, so it is never recovered, and a Lock gives up after the wait limit.
TEST_F(NamedMutex, AnUnknownHolderIsWaitedForOnlyUpToTheLimit)
{
    const unsigned limit = 800;
    const unsigned before = CTQMutex::WaitLimit();
    CTQMutex::SetWaitLimit(limit);
    struct
    {
        const char* what;
        uid_t user;
    } cases[] = {{"this user's plain wait", static_cast<uid_t>(-1)},
                 {"another user's plain wait", tqtest::OtherUserId()}};
    for (const auto& k : cases)
    {
        SCOPED_TRACE(k.what);
        if (k.user != static_cast<uid_t>(-1) && geteuid() != 0)
            continue;  // acting as two users needs root
        CTQMutex m(name.c_str());
        ASSERT_TRUE(m.IsOpen());
        TimedTake t = takeWhileHeldPlainly(name, k.user, limit + 3000,
                                           [&] { return std::to_string(m.Lock()); });
        EXPECT_EQ(t.answer, "-1");
        EXPECT_GE(t.ms, static_cast<long>(limit) - 50);
        EXPECT_LT(t.ms, static_cast<long>(limit) + 2000);
        // Nothing was posted for it: the holder's post leaves it free once.
        EXPECT_EQ(semaphoreValue(name), 1);
        EXPECT_EQ(m.Lock(), 0);
        EXPECT_EQ(m.Unlock(), 0);
    }
    CTQMutex::SetWaitLimit(before);
}

TEST_F(NamedMutex, ReentryByTheHolderIsCounted)
{
    CTQMutex m(name.c_str());
    ASSERT_EQ(m.Lock(), 0);
    ASSERT_EQ(m.Lock(), 0);  // would hang if it waited for itself
    EXPECT_EQ(m.Lock(1), 0);
    EXPECT_EQ(semaphoreValue(name), 0);

    auto otherProcessCanTake = [&]
    {
        ChildProcess probe(
            [&](const Pipe&)
            {
                CTQMutex other(name.c_str());
                if (other.Lock(1) != 0)
                    return 1;
                other.Unlock();
                return 0;
            });
        return probe.wait() == 0;
    };
    EXPECT_EQ(m.Unlock(), 0);
    EXPECT_FALSE(otherProcessCanTake());
    EXPECT_EQ(m.Unlock(), 0);
    EXPECT_FALSE(otherProcessCanTake());
    EXPECT_EQ(m.Unlock(), 0);
    EXPECT_TRUE(otherProcessCanTake());
    EXPECT_EQ(semaphoreValue(name), 1);
    EXPECT_EQ(m.Unlock(), -1);  // not held: nothing is posted
    EXPECT_EQ(semaphoreValue(name), 1);
}

TEST_F(NamedMutex, OnlyTheHolderReleases)
{
    CTQMutex m(name.c_str());
    ASSERT_EQ(m.Lock(), 0);
    int result = 0;
    std::thread([&] { result = m.Unlock(); }).join();
    EXPECT_EQ(result, -1);
    EXPECT_EQ(semaphoreValue(name), 0);
    EXPECT_EQ(m.Unlock(), 0);
    EXPECT_EQ(semaphoreValue(name), 1);
}

TEST_F(NamedMutex, AKilledHolderIsRecovered)
{
    for (bool reap : {false, true})
    {
        SCOPED_TRACE(reap ? "holder reaped" : "holder still a zombie");
        ChildProcess child(
            [&](const Pipe& p)
            {
                CTQMutex m(name.c_str());
                if (m.Lock() != 0)
                    return 1;
                p.send('L');
                pause();
                return 0;
            });
        ASSERT_EQ(child.pipe().receive(kWaitMs), 'L');
        child.kill9();
        if (reap)
            child.wait();
        else
            usleep(100 * 1000);  // the kill lands; the child stays unreaped

        CTQMutex m(name.c_str());
        auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(m.Lock(), 0);
        auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_LT(waited, std::chrono::milliseconds(25 * CTQMutex::kRecoveryIntervalMs));
        // Recovered once, not twice: the lock still excludes.
        ChildProcess probe(
            [&](const Pipe&)
            {
                CTQMutex other(name.c_str());
                return other.Lock(1) == -1 ? 0 : 1;
            });
        EXPECT_EQ(probe.wait(), 0);
        EXPECT_EQ(m.Unlock(), 0);
        EXPECT_EQ(semaphoreValue(name), 1);
    }
}

// A waiter that finds the semaphore free must never see the previous holder
// in the record: the release and the recovery both clear it before the post.
TEST_F(NamedMutex, TheOwnerRecordIsClearedBeforeThePost)
{
    CTQMutex m(name.c_str());
    ASSERT_EQ(m.Lock(), 0);
    int fd = shm_open((name + TQ_MUTEX_OWNER_SUFFIX).c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    void* map = mmap(nullptr, 64, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    ASSERT_NE(map, MAP_FAILED);
    auto* owner = static_cast<std::atomic<uint64_t>*>(map);
    EXPECT_EQ(owner->load() & 0xFFFFFFFFu, static_cast<uint64_t>(getpid()));

    g_ownerAtPost.clear();
    g_watchedOwner.store(owner);
    ASSERT_EQ(m.Unlock(), 0);
    g_watchedOwner.store(nullptr);
    ASSERT_EQ(g_ownerAtPost.size(), 1u);
    EXPECT_EQ(g_ownerAtPost[0], 0u) << "the release posted before clearing the record";

    // The recovery of a killed holder posts once, after clearing the record.
    ChildProcess child(
        [&](const Pipe& p)
        {
            CTQMutex held(name.c_str());
            if (held.Lock() != 0)
                return 1;
            p.send('L');
            pause();
            return 0;
        });
    ASSERT_EQ(child.pipe().receive(kWaitMs), 'L');
    child.kill9();
    child.wait();
    EXPECT_NE(owner->load(), 0u);  // the dead holder is still recorded
    g_ownerAtPost.clear();
    g_watchedOwner.store(owner);
    ASSERT_EQ(m.Lock(), 0);
    g_watchedOwner.store(nullptr);
    ASSERT_EQ(g_ownerAtPost.size(), 1u);
    EXPECT_EQ(g_ownerAtPost[0], 0u) << "the recovery posted before clearing the record";
    EXPECT_EQ(owner->load() & 0xFFFFFFFFu, static_cast<uint64_t>(getpid()));
    EXPECT_EQ(m.Unlock(), 0);
    munmap(map, 64);
}

TEST_F(NamedMutex, SeveralWaitersRecoverAKilledHolderOnce)
{
    ChildProcess holder(
        [&](const Pipe& p)
        {
            CTQMutex m(name.c_str());
            m.Lock();
            p.send('L');
            pause();
            return 0;
        });
    ASSERT_EQ(holder.pipe().receive(kWaitMs), 'L');
    // Three waiters in other processes; each counts how often it was inside
    // while another one was.
    std::string counterName = name + "_COUNT";
    int fd = shm_open(counterName.c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 64), 0);
    auto* shared = static_cast<std::atomic<int>*>(
        mmap(nullptr, 64, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    close(fd);
    shm_unlink(counterName.c_str());
    ASSERT_NE(shared, MAP_FAILED);
    shared[0] = 0;  // inside now
    shared[1] = 0;  // overlaps seen
    auto body = [&](const Pipe& p)
    {
        CTQMutex m(name.c_str());
        p.send('W');
        for (int i = 0; i < 20; ++i)
        {
            if (m.Lock() != 0)
                return 1;
            if (shared[0].fetch_add(1) != 0)
                shared[1].fetch_add(1);
            usleep(2000);
            shared[0].fetch_sub(1);
            m.Unlock();
        }
        return 0;
    };
    ChildProcess a(body), b(body), c(body);
    for (ChildProcess* w : {&a, &b, &c})
        ASSERT_EQ(w->pipe().receive(kWaitMs), 'W');
    holder.kill9();
    holder.wait();
    for (ChildProcess* w : {&a, &b, &c})
        EXPECT_EQ(w->wait(), 0);
    EXPECT_EQ(shared[1].load(), 0);
    EXPECT_EQ(semaphoreValue(name), 1);
    munmap(shared, 64);
}

TEST_F(NamedMutex, AttemptedLock)
{
    CTQMutex m(name.c_str());
    EXPECT_EQ(m.Lock(0), -1);
    EXPECT_EQ(m.Lock(2), 0);
    EXPECT_EQ(m.Unlock(), 0);
    ChildProcess child([&](const Pipe& p) { return holdUntilTold(name, p); });
    ASSERT_EQ(child.pipe().receive(kWaitMs), 'L');
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(m.Lock(2), -1);
    // One pause of a second between the two attempts.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    child.pipe().send('U');
    EXPECT_EQ(child.wait(), 0);
}

TEST_F(NamedMutex, ASemaphoreThatCannotBeOpenedIsNoLock)
{
    // A link planted in the semaphore's place is not followed, and its target
    // keeps its mode.
    const std::string target = std::string(TQ_SYSROOT) + "/tmp/planted_sem_target";
    tqtest::writeFile(target, std::string(32, '\0'));
    chmod(target.c_str(), 0600);
    const std::string link = TQ_SEM_FILE_PREFIX + name;
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    {
        CTQMutex m(name.c_str());
        EXPECT_FALSE(m.IsOpen());
        EXPECT_EQ(m.Lock(), -1);
        EXPECT_EQ(m.Lock(3), -1);
        EXPECT_EQ(m.Unlock(), -1);
    }
    EXPECT_EQ(fileMode(target), 0600u);
    unlink(link.c_str());
    unlink(target.c_str());

    CTQMutex bad("TQRTTEST/with/slashes");
    EXPECT_FALSE(bad.IsOpen());
    EXPECT_EQ(bad.Lock(), -1);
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
    EXPECT_EQ(semaphoreValue(lockName), -100);  // nothing was created
}

// Another user holds the slot table's semaphore: the lock call ends with its
// error after the wait limit.
TEST_F(SlotTableLock, AnotherUsersHoldEndsTheWaitWithTheLockError)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "acting as two users needs root";
    const unsigned limit = 800;
    const unsigned before = CTQMutex::WaitLimit();
    CTQMutex::SetWaitLimit(limit);
    ASSERT_EQ(CreateWinProcLock(), 0u);
    TimedTake t = takeWhileHeldPlainly(lockName, tqtest::OtherUserId(), limit + 3000,
                                       [] { return std::to_string(WinProcLock()); });
    EXPECT_EQ(t.answer, std::to_string(0x10000007));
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
    EXPECT_EQ(child.pipe().receive(3 * CTQMutex::kRecoveryIntervalMs), 0);  // still waiting
    EXPECT_EQ(WinProcUnLock(), 0u);
    EXPECT_EQ(child.pipe().receive(kWaitMs), 'L');
    EXPECT_EQ(child.wait(), 0);

    EXPECT_EQ(DestroyWinProcLock(), 0u);
    EXPECT_EQ(g_pSharedMemoryLock, nullptr);
    EXPECT_EQ(semaphoreValue(lockName), 1);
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
