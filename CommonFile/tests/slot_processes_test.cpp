#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "SlotTableFixture.h"
#include "TQResultCodes.h"
#include "WinProcLock.h"

using tqtest::SlotTableTest;

namespace
{
const int kAnswerMs = 5000;

long msSince(std::chrono::steady_clock::time_point start)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count());
}

// The environment entry that lets a preloaded library come before the
// address sanitizer's runtime, which would otherwise refuse to start ("" in
// other builds).
std::string sanitizerPreloadEntry()
{
#ifdef __SANITIZE_ADDRESS__
    std::string entry = "ASAN_OPTIONS=verify_asan_link_order=0";
    if (const char* options = getenv("ASAN_OPTIONS"))
        entry += std::string(":") + options;
    return entry;
#else
    return "";
#endif
}

// One probe process: commands down its standard input, answers ("= ...")
// up its standard output.
class Probe
{
public:
    // env: "NAME=value" entries set in the probe's environment.
    explicit Probe(const std::string& cspName, const std::vector<std::string>& env = {})
    {
        int down[2], up[2];
        if (pipe2(down, O_CLOEXEC) != 0 || pipe2(up, O_CLOEXEC) != 0)
            return;
        // Made before the fork: the child only sets it.
        std::string sanitizer = sanitizerPreloadEntry();
        m_pid = fork();
        if (m_pid == 0)
        {
            dup2(down[0], 0);
            dup2(up[1], 1);
            for (const std::string& e : env)
                putenv(const_cast<char*>(e.c_str()));
            if (!sanitizer.empty())
                putenv(&sanitizer[0]);
            execl(SLOT_PROBE, SLOT_PROBE, cspName.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(down[0]);
        close(up[1]);
        m_in = down[1];
        m_out = up[0];
    }
    ~Probe()
    {
        if (m_pid > 0 && !m_reaped)
        {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_in >= 0)
            close(m_in);
        if (m_out >= 0)
            close(m_out);
    }
    pid_t pid() const { return m_pid; }
    void send(const std::string& command)
    {
        std::string line = command + "\n";
        ASSERT_EQ(write(m_in, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }
    // The next answer without its "= ", or "" when none comes in time.
    std::string answer(int timeoutMs = kAnswerMs)
    {
        auto start = std::chrono::steady_clock::now();
        for (;;)
        {
            size_t eol;
            while ((eol = m_buffer.find('\n')) != std::string::npos)
            {
                std::string line = m_buffer.substr(0, eol);
                m_buffer.erase(0, eol + 1);
                if (line.compare(0, 2, "= ") == 0)
                    return line.substr(2);
            }
            long left = timeoutMs - msSince(start);
            struct pollfd p = {m_out, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1)
                return "";
            char chunk[512];
            ssize_t n = read(m_out, chunk, sizeof chunk);
            if (n <= 0)
                return "";
            m_buffer.append(chunk, static_cast<size_t>(n));
        }
    }
    std::string ask(const std::string& command)
    {
        send(command);
        return answer();
    }
    // "reg 1 <index>": the index, or -1 when the answer is another.
    int registerIndex()
    {
        std::istringstream in(ask("register"));
        std::string tag;
        int result = -1, index = -1;
        in >> tag >> result >> index;
        return tag == "reg" && result == 1 ? index : -1;
    }
    void kill9() { kill(m_pid, SIGKILL); }
    // Ended, but left a zombie until reaped.
    void waitEnded()
    {
        siginfo_t info;
        waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOWAIT);
    }
    void reap()
    {
        waitpid(m_pid, nullptr, 0);
        m_reaped = true;
    }

private:
    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    bool m_reaped = false;
    std::string m_buffer;
};

class SlotProcesses : public SlotTableTest
{
protected:
    std::unique_ptr<Probe> start(const std::vector<std::string>& env = {})
    {
        auto probe = std::make_unique<Probe>(tqtest::cspNameStandIn(), env);
        EXPECT_EQ(probe->answer(), "ready 0");
        return probe;
    }
    void addSlot(int n, const char* name)
    {
        unsigned char info[208] = {0}, label[64] = {0};
        ASSERT_EQ(SlotManagerAddSlotInfo(n, name, info, nullptr, label), 0u);
    }
};

struct Event
{
    unsigned long rc = 0, kind = 0, slot = 0;
    long ms = -1;
};

Event parseEvent(const std::string& answer)
{
    Event e;
    std::istringstream in(answer);
    std::string tag;
    in >> tag >> std::hex >> e.rc >> std::dec >> e.kind >> e.slot >> e.ms;
    if (tag != "event")
        e.ms = -1;
    return e;
}
}  // namespace

TEST_F(SlotProcesses, HundredRecordsDeadOwnersAndRepeats)
{
    std::vector<std::unique_ptr<Probe>> probes;
    std::vector<bool> seen(100, false);
    for (int i = 0; i < 100; ++i)
    {
        probes.push_back(start());
        int index = probes.back()->registerIndex();
        ASSERT_GE(index, 0) << "probe " << i;
        EXPECT_FALSE(seen[index]) << "index " << index << " given twice";
        seen[index] = true;
        EXPECT_EQ(le(procAt(index) + 4, 4), static_cast<uint64_t>(probes.back()->pid()));
    }
    // The 101st finds every record held by a living process.
    auto extra = start();
    EXPECT_EQ(extra->ask("register"), "reg 0 -1");

    // A repeat registration keeps the record (and its pending event).
    setWord(37, 2);
    int index37 = -1;
    for (auto& p : probes)
        if (static_cast<pid_t>(le(procAt(37) + 4, 4)) == p->pid())
            index37 = p->registerIndex();
    EXPECT_EQ(index37, 37);
    EXPECT_EQ(word(37), 2);

    // An event reaches every record; the ten killed ones keep theirs pending.
    addSlot(1, "Reader 1");
    ASSERT_EQ(SlotManagerSetSlotChanged(2, 1), 0u);
    std::vector<int> killed;
    for (int k = 0; k < 10; ++k)
    {
        Probe& p = *probes[k * 9 + 3];
        int index = -1;
        for (int i = 0; i < 100; ++i)
            if (static_cast<pid_t>(le(procAt(i) + 4, 4)) == p.pid())
                index = i;
        ASSERT_GE(index, 0);
        EXPECT_EQ(word(index), index == 37 ? 2 : 1);
        killed.push_back(index);
        p.kill9();
        if (k % 2 == 0)
            p.reap();
        else
            p.waitEnded();  // a zombie until the end
    }
    std::sort(killed.begin(), killed.end());

    // Ten new processes take exactly those records, with no pending event.
    std::vector<int> taken;
    std::vector<std::unique_ptr<Probe>> fresh;
    for (int k = 0; k < 10; ++k)
    {
        fresh.push_back(start());
        int index = fresh.back()->registerIndex();
        ASSERT_GE(index, 0);
        taken.push_back(index);
        EXPECT_EQ(word(index), -1) << "record " << index;
        EXPECT_EQ(le(procAt(index) + 4, 4), static_cast<uint64_t>(fresh.back()->pid()));
    }
    EXPECT_EQ(taken, killed);
    EXPECT_EQ(extra->ask("register"), "reg 0 -1");
}

TEST_F(SlotProcesses, EventsToWaitingProcesses)
{
    addSlot(1, "Reader 1");
    addSlot(2, "Reader 2");
    auto a = start();
    auto b = start();
    int ia = a->registerIndex(), ib = b->registerIndex();
    ASSERT_GE(ia, 0);
    ASSERT_GE(ib, 0);

    // Two waiting processes each get one event per posting.
    for (unsigned long kind : {2ul, 3ul, 2ul})
    {
        SCOPED_TRACE(kind);
        a->send("wait");
        b->send("wait");
        usleep(200 * 1000);
        ASSERT_EQ(SlotManagerSetSlotChanged(kind, 1), 0u);
        for (Probe* p : {a.get(), b.get()})
        {
            Event e = parseEvent(p->answer(3000));
            EXPECT_EQ(e.rc, 0u);
            EXPECT_EQ(e.kind, kind);
            EXPECT_EQ(e.slot, 1u);
        }
        EXPECT_EQ(word(ia), -1);
        EXPECT_EQ(word(ib), -1);
    }

    // An event meeting a pending one is lost for that process only: b has not
    // taken slot 1's when slot 2 is added; a is waiting and gets both.
    a->send("wait");
    ASSERT_EQ(SlotManagerSetSlotChanged(3, 1), 0u);
    Event e = parseEvent(a->answer(3000));
    EXPECT_EQ(e.slot, 1u);
    EXPECT_EQ(e.kind, 3u);
    a->send("wait");
    usleep(200 * 1000);
    ASSERT_EQ(SlotManagerSetSlotChanged(2, 2), 0u);
    e = parseEvent(a->answer(3000));
    EXPECT_EQ(e.slot, 2u);
    EXPECT_EQ(e.kind, 2u);
    EXPECT_EQ(word(ib), 1);
    b->send("wait");
    e = parseEvent(b->answer(3000));
    EXPECT_EQ(e.slot, 1u);
    EXPECT_EQ(e.kind, 3u);
    EXPECT_EQ(word(ib), -1);  // nothing for slot 2

    // A slot added and removed before the take: kind 3.
    ASSERT_EQ(SlotManagerSetSlotChanged(2, 1), 0u);
    ASSERT_EQ(SlotManagerSetSlotChanged(3, 1), 0u);
    e = parseEvent(b->ask("wait"));
    EXPECT_EQ(e.rc, 0u);
    EXPECT_EQ(e.slot, 1u);
    EXPECT_EQ(e.kind, 3u);

    // The stop flag ends a wait within a second, outputs unchanged.
    b->send("wait");
    usleep(300 * 1000);
    auto signalled = std::chrono::steady_clock::now();
    kill(b->pid(), SIGUSR1);
    e = parseEvent(b->answer(3000));
    long ms = msSince(signalled);
    EXPECT_EQ(e.rc, TQ_ERROR_FAILED);
    EXPECT_EQ(e.kind, 99u);
    EXPECT_EQ(e.slot, 99u);
    EXPECT_LT(ms, 1000);
    printf("stop flag to the end of the wait: %ld ms\n", ms);
}

// A process whose wall clock is set ahead of the first one's (or behind it)
// takes a record of its own: the first one lives, and an event reaches both.
TEST_F(SlotProcesses, AProcessWhoseClockIsSetApartTakesNoLivingOwnersRecord)
{
    addSlot(1, "Reader 1");
    std::vector<std::unique_ptr<Probe>> probes;
    probes.push_back(start());
    std::vector<int> indexes = {probes.back()->registerIndex()};
    ASSERT_GE(indexes.back(), 0);
    for (const char* ahead : {"4", "10", "-10"})
    {
        SCOPED_TRACE(ahead);
        probes.push_back(
            start({"LD_PRELOAD=" CLOCK_AHEAD_LIB, std::string("TQ_TEST_CLOCK_AHEAD=") + ahead}));
        const int index = probes.back()->registerIndex();
        ASSERT_GE(index, 0);
        EXPECT_EQ(std::count(indexes.begin(), indexes.end(), index), 0)
            << "record " << index << " taken from its living owner";
        indexes.push_back(index);
    }
    for (auto& p : probes)
        p->send("wait");
    usleep(200 * 1000);
    ASSERT_EQ(SlotManagerSetSlotChanged(2, 1), 0u);
    for (auto& p : probes)
    {
        Event e = parseEvent(p->answer(3000));
        EXPECT_EQ(e.rc, 0u);
        EXPECT_EQ(e.kind, 2u);
        EXPECT_EQ(e.slot, 1u);
    }
}

// A new daemon makes the table anew: a process that mapped the old one
// follows it, keeps its record and takes the new table's events and slots;
// one whose record the new table lacks writes it back.
TEST_F(SlotProcesses, ATableMadeAnewIsFollowedWithTheRecordKept)
{
    auto a = start();
    const int ia = a->registerIndex();
    ASSERT_GE(ia, 0);
    a->send("wait");
    usleep(200 * 1000);
    ASSERT_EQ(SlotManagerInitialize(), 0u);
    EXPECT_EQ(raw()[procAt(ia)], 1) << "the living process keeps its record";
    addSlot(2, "Reader 2");
    ASSERT_EQ(SlotManagerSetSlotChanged(2, 2), 0u);
    Event e = parseEvent(a->answer(3000));
    EXPECT_EQ(e.rc, 0u);
    EXPECT_EQ(e.kind, 2u);
    EXPECT_EQ(e.slot, 2u);
    EXPECT_EQ(a->ask("name 2"), "name 0 Reader 2");

    // A table made without the old records: the process's next access puts
    // its record back where it was.
    ASSERT_EQ(CreateSharedMemory(), 0u);
    ASSERT_EQ(AttachToSharedMemeory(), 0u);
    ASSERT_EQ(InitSharedMemory(), 0u);
    EXPECT_EQ(raw()[procAt(ia)], 0);
    addSlot(3, "Reader 3");
    EXPECT_EQ(a->ask("name 3"), "name 0 Reader 3");
    EXPECT_EQ(raw()[procAt(ia)], 1);
    EXPECT_EQ(le(procAt(ia) + 4, 4), static_cast<uint64_t>(a->pid()));
    a->send("wait");
    usleep(200 * 1000);
    ASSERT_EQ(SlotManagerSetSlotChanged(3, 3), 0u);
    e = parseEvent(a->answer(3000));
    EXPECT_EQ(e.kind, 3u);
    EXPECT_EQ(e.slot, 3u);
}

TEST_F(SlotProcesses, UnregisteringTwiceLeavesTheNextOwnersRecord)
{
    auto a = start();
    ASSERT_EQ(a->registerIndex(), 0);
    EXPECT_EQ(a->ask("unregister"), "unreg 0 -1");
    auto b = start();
    ASSERT_EQ(b->registerIndex(), 0);
    setWord(0, 3);
    std::string before = bytes(52672, 40);
    EXPECT_EQ(a->ask("unregister"), "unreg 0x10000007 -1");
    EXPECT_EQ(a->ask("wait"), "event 0x10000007 99 99 0");
    EXPECT_EQ(bytes(52672, 40), before);
}

TEST_F(SlotProcesses, AHolderKilledWithTheLock)
{
    auto holder = start();
    ASSERT_EQ(holder->ask("lock"), "locked 0");
    // While it holds the lock, another process's operation waits.
    std::atomic<bool> done(false);
    std::atomic<long> rc(-1);
    auto begin = std::chrono::steady_clock::now();
    std::thread other(
        [&]
        {
            char name[256];
            rc = static_cast<long>(SlotManagerGetSlotName(0, name));
            done = true;
        });
    usleep(500 * 1000);
    EXPECT_FALSE(done.load());
    auto killedAt = std::chrono::steady_clock::now();
    holder->kill9();
    holder->reap();
    other.join();
    long afterKill = msSince(killedAt);
    EXPECT_EQ(rc.load(), static_cast<long>(TQ_ERROR_SLOT_NOT_PRESENT));
    EXPECT_LT(afterKill, 2000);
    printf("operation done %ld ms after the holder was killed (%ld ms in all)\n", afterKill,
           msSince(begin));

    // The next process works with the table at once.
    auto next = start();
    auto t = std::chrono::steady_clock::now();
    EXPECT_EQ(next->ask("name 0"), "name 0x1004 ");
    EXPECT_LT(msSince(t), 2000);
}

TEST_F(SlotProcesses, AShortObjectUnderTheName)
{
    // An object of 4096 bytes in place of the table: a process refuses it
    // instead of faulting at the process records.
    ASSERT_EQ(DestroySharedMemory(), 0);
    int fd = shm_open((simpleName + "P11X86").c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 4096), 0);
    close(fd);
    auto probe = std::make_unique<Probe>(tqtest::cspNameStandIn());
    EXPECT_EQ(probe->answer(), "ready 0x10000003");
}
