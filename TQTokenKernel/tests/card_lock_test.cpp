// The machine-wide card lock between processes: exclusion, re-entry, a
// killed holder's lock let go, a race-free first creation, refusal of
// planted files.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sched.h>
#include <sys/mman.h>

#include <atomic>
#include <memory>
#include <thread>

#include "KernelTestRoot.h"
#include "KernelWorker.h"
#include "TQResultCodes.h"
#include "lock/TokenLogicLock.h"

using ktest::hexCode;
using ktest::Worker;

namespace
{
const std::string kTmp = TQ_TEST_ROOT "/tmp/";

// A counter in a file of its own, incremented without atomics under the lock.
volatile long* mapCounter()
{
    std::string path = kTmp + "counter";
    int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
    if (fd < 0 || ftruncate(fd, 4096) != 0)
        return nullptr;
    void* p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    return p == MAP_FAILED ? nullptr : static_cast<volatile long*>(p);
}

std::string handle(const std::string& line)
{
    std::vector<std::string> w = ktest::words(line);
    const std::string& c = w.at(0);
    if (c == "map")
        return hexCode(createMutex(w.at(1).c_str(), &g_pCardLock));
    if (c == "lock")
        return hexCode(TokenLogicLock_Lock(nullptr, nullptr));
    if (c == "unlock")
        return hexCode(TokenLogicLock_UnLock(nullptr));
    if (c == "count")
    {
        volatile long* counter = mapCounter();
        if (counter == nullptr)
            return "no counter";
        long n = std::stol(w.at(1));
        for (long i = 0; i < n; ++i)
        {
            if (TokenLogicLock_Lock(nullptr, nullptr) != 0)
                return "lock failed";
            long v = *counter;
            sched_yield();
            *counter = v + 1;
            TokenLogicLock_UnLock(nullptr);
        }
        return "done";
    }
    if (c == "threads")
    {
        // Another thread of the same process waits while this one holds it.
        if (TokenLogicLock_Lock(nullptr, nullptr) != 0)
            return "lock failed";
        std::atomic<bool> taken(false);
        std::thread other(
            [&]
            {
                if (TokenLogicLock_Lock(nullptr, nullptr) == 0)
                {
                    taken = true;
                    TokenLogicLock_UnLock(nullptr);
                }
            });
        usleep(200000);
        bool early = taken;
        TokenLogicLock_UnLock(nullptr);
        other.join();
        return early ? "not excluded" : (taken ? "excluded" : "never taken");
    }
    return "unknown";
}

class CardLock : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ktest::removeNames();
        ktest::writeConfig("");
        unlink((kTmp + "GDALL").c_str());
        unlink((kTmp + "GDTEST").c_str());
    }
    void TearDown() override
    {
        m_workers.clear();
        ktest::removeNames();
    }
    Worker& mapped(const char* name = "GDTEST")
    {
        m_workers.emplace_back(new Worker(handle));
        EXPECT_EQ(m_workers.back()->Ask(std::string("map ") + name), "0");
        return *m_workers.back();
    }
    std::vector<std::unique_ptr<Worker>> m_workers;
};
}  // namespace

TEST_F(CardLock, WithoutAMappingNothingIsTaken)
{
    Worker fresh(handle);
    EXPECT_EQ(fresh.Ask("lock"), hexCode(TQ_ERROR_INVALID_ARG));
    EXPECT_EQ(fresh.Ask("unlock"), hexCode(TQ_ERROR_INVALID_ARG));
}

TEST_F(CardLock, TheFileIsMadeForEveryUserToReadOnly)
{
    mapped();
    struct stat st;
    ASSERT_EQ(lstat((kTmp + "GDTEST").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(st.st_uid, geteuid());
}

TEST_F(CardLock, ExcludesOtherProcessesAndIsReentrant)
{
    Worker& a = mapped();
    Worker& b = mapped();
    ASSERT_EQ(a.Ask("lock"), "0");
    ASSERT_EQ(a.Ask("lock"), "0");  // nested take by the holder
    ASSERT_TRUE(b.Send("lock"));
    EXPECT_EQ(b.Receive(300), "<timeout>");
    ASSERT_EQ(a.Ask("unlock"), "0");
    EXPECT_EQ(b.Receive(300), "<timeout>");  // still held once
    ASSERT_EQ(a.Ask("unlock"), "0");
    EXPECT_EQ(b.Receive(5000), "0");
    EXPECT_EQ(a.Ask("unlock"), hexCode(TQ_ERROR_INVALID_ARG));  // not the holder
    EXPECT_EQ(b.Ask("unlock"), "0");
    EXPECT_EQ(a.Ask("threads"), "excluded");
}

TEST_F(CardLock, AKilledHolderDoesNotLeaveTheMachineLocked)
{
    Worker& waiter = mapped();
    for (int depth : {1, 3})
    {
        SCOPED_TRACE("held " + std::to_string(depth) + " times");
        Worker holder(handle);
        ASSERT_EQ(holder.Ask("map GDTEST"), "0");
        for (int i = 0; i < depth; ++i)
            ASSERT_EQ(holder.Ask("lock"), "0");
        ASSERT_TRUE(waiter.Send("lock"));
        EXPECT_EQ(waiter.Receive(300), "<timeout>");
        holder.Kill();
        EXPECT_EQ(waiter.Receive(5000), "0");
        EXPECT_EQ(waiter.Ask("unlock"), "0");
        // Afterwards it works as before, for everyone.
        Worker next(handle);
        ASSERT_EQ(next.Ask("map GDTEST"), "0");
        EXPECT_EQ(next.Ask("lock"), "0");
        EXPECT_EQ(next.Ask("unlock"), "0");
    }
}

TEST_F(CardLock, FirstProcessesRacingToCreateItShareOneLock)
{
    const int kWorkers = 6;
    const long kRounds = 1500;
    for (int round = 0; round < 3; ++round)
    {
        unlink((kTmp + "GDRACE").c_str());
        unlink((kTmp + "counter").c_str());
        std::vector<std::unique_ptr<Worker>> workers;
        for (int i = 0; i < kWorkers; ++i)
            workers.emplace_back(new Worker(handle));
        for (auto& w : workers)
            ASSERT_TRUE(w->Send("map GDRACE"));
        for (auto& w : workers)
            ASSERT_EQ(w->Receive(), "0");
        for (auto& w : workers)
            ASSERT_TRUE(w->Send("count " + std::to_string(kRounds)));
        for (auto& w : workers)
            ASSERT_EQ(w->Receive(60000), "done");
        volatile long* counter = mapCounter();
        ASSERT_NE(counter, nullptr);
        EXPECT_EQ(*counter, kWorkers * kRounds);
        munmap(const_cast<long*>(counter), 4096);
    }
    // The private names the file was built under are gone.
    DIR* dir = opendir(kTmp.c_str());
    ASSERT_NE(dir, nullptr);
    int leftovers = 0;
    while (struct dirent* e = readdir(dir))
        if (strncmp(e->d_name, "GDRACE.", 7) == 0)
            ++leftovers;
    closedir(dir);
    EXPECT_EQ(leftovers, 0);
}

// A link, a folder or a pipe at a card lock's path is never followed or
// waited on: what stands there is the caller's own, and so it is replaced by
// a lock file (another user's is refused, or replaced by root: mutex_test).
TEST_F(CardLock, PlantedFilesAreReplacedAndNeverFollowed)
{
    const std::string target = kTmp + "lock-target";
    tqtest::writeFile(target, std::string(2000, 'k'));
    const std::string link = kTmp + "GDLINK";
    unlink(link.c_str());
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    const std::string folder = kTmp + "GDDIR";
    mkdir(folder.c_str(), 0700);
    const std::string pipe = kTmp + "GDPIPE";
    unlink(pipe.c_str());
    ASSERT_EQ(mkfifo(pipe.c_str(), 0666), 0);

    for (const char* name : {"GDLINK", "GDDIR", "GDPIPE"})
    {
        Worker w(handle);
        EXPECT_EQ(w.Ask(std::string("map ") + name), "0") << name;
        EXPECT_EQ(w.Ask("lock"), "0") << name;
        EXPECT_EQ(w.Ask("unlock"), "0") << name;
        struct stat st;
        ASSERT_EQ(lstat((kTmp + name).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
    }
    EXPECT_EQ(tqtest::readFile(target), std::string(2000, 'k'));
    for (const char* name : {"GDLINK", "GDDIR", "GDPIPE"})
        unlink((kTmp + name).c_str());
    // A regular file of its own or of root is a lock file whatever it holds:
    // nothing in it is read or written.
    const std::string small = kTmp + "GDSMALL";
    tqtest::writeFile(small, "0123456789");
    Worker v(handle);
    EXPECT_EQ(v.Ask("map GDSMALL"), "0");
    EXPECT_EQ(v.Ask("lock"), "0");
    EXPECT_EQ(v.Ask("unlock"), "0");
    EXPECT_EQ(tqtest::readFile(small), "0123456789");
}
