// The daemon's enumerations against a scripted kernel, over a real slot table
// of the test's own: which records are written, which events are posted, in
// which order, what a failed enumeration or a key that does not answer
// leaves, the slot numbers the table has no room for, and the threads of
// many USB events.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <dirent.h>

#include "ScriptedKernel.h"
#include "SlotSync.h"
#include "SlotTableFixture.h"

namespace
{
using dtest::Kernel;
using dtest::Step;
typedef std::vector<std::string> Lines;

const unsigned long kFailed = TQ_ERROR_GENERAL;

long long nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

size_t threadsOfThisProcess()
{
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/task"))
    {
        while (dirent* e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

class SlotSync : public tqtest::SlotTableTest
{
protected:
    void SetUp() override
    {
        tqtest::SlotTableTest::SetUp();
        ASSERT_EQ(SlotManagerRegisterProcess(), 1);
        kernel().Reset();
        kernel().Install();
        slotsync::ResetForTests();
        kernel().Begin();
    }
    void TearDown() override
    {
        g_nThreadExit.store(0);
        EXPECT_EQ(kernel().misuses, 0) << "a handle used after its close or DestroyEnum";
        slotsync::ResetForTests();
        kernel().Reset();
        tqtest::SlotTableTest::TearDown();
    }
    static Kernel& kernel() { return Kernel::Get(); }

    // A new table with the test's process registered, nothing pending; the
    // kernel's keys kept, its journal and steps emptied.
    void fresh()
    {
        ASSERT_EQ(InitSharedMemory(), 0u);
        ASSERT_EQ(SlotManagerRegisterProcess(), 1);
        slotsync::ResetForTests();
        kernel().steps.clear();
        kernel().Begin();
    }

    size_t key(const std::string& name, long slot)
    {
        dtest::Key k;
        k.name = name;
        k.slot = slot;
        kernel().keys.push_back(k);
        return kernel().keys.size() - 1;
    }
    void script(const std::vector<Step>& steps)
    {
        kernel().steps.assign(steps.begin(), steps.end());
    }
    void run(int kind, unsigned long events = 1)
    {
        slotsync::threadEnumDevice(kind, events);
        kernel().Look();
    }
    // The keys published at start, the journal cleared.
    void started(const std::vector<size_t>& keys)
    {
        Step s;
        s.keys = keys;
        for (size_t k : keys)
            s.added.push_back(kernel().keys[k].slot);
        script({s});
        run(g_nPostions_init);
        kernel().journal.clear();
    }
    std::string record(int slot) const { return bytes(slotAt(slot), 13144); }
    std::string table() const { return bytes(0, TQ_SLOT_TABLE_SIZE); }
    Lines events() const { return kernel().Entries({"event"}); }

    // The record of a published key, field by field.
    void expectPublished(size_t k)
    {
        const dtest::Key& key = kernel().keys[k];
        const size_t at = slotAt(static_cast<int>(key.slot));
        SCOPED_TRACE(key.name);
        EXPECT_EQ(le(at, 8), static_cast<uint64_t>(key.slot));
        EXPECT_EQ(bytes(at + 8, key.name.size() + 1), key.name + '\0');
        EXPECT_NE(le(at + 264, 4), 0u) << "the handle's low 32 bits";
        EXPECT_EQ(raw()[at + 268], 1);
        EXPECT_EQ(le(at + 272 + 96, 8), 3u) << "removable, token present";
        std::vector<unsigned char> info = key.Info();
        EXPECT_EQ(bytes(at + 384, 160), std::string(info.begin(), info.end()));
        EXPECT_EQ(bytes(at + 544, 48), std::string(48, '\0'));
        std::vector<unsigned char> label = key.Label();
        label.resize(64, 0);
        EXPECT_EQ(bytes(at + 12888, 64), std::string(label.begin(), label.end()));
    }
};

Step listing(const std::vector<size_t>& keys, const std::vector<long>& added = {},
             const std::vector<long>& removed = {})
{
    Step s;
    s.keys = keys;
    s.added = added;
    s.removed = removed;
    return s;
}

Step failing()
{
    Step s;
    s.result = kFailed;
    return s;
}
}  // namespace

TEST_F(SlotSync, TheStartPublishesEveryKeyWithItsRecordAndAnEvent)
{
    size_t a = key("Reader A 00 00", 0), b = key("Reader B 01 00", 1);
    script({listing({a, b}, {0, 1})});
    run(g_nPostions_init);

    EXPECT_EQ(kernel().Entries({"record", "event"}),
              (Lines{"record 0 Reader A 00 00", "event 0 added", "record 1 Reader B 01 00",
                     "event 1 added"}));
    expectPublished(a);
    expectPublished(b);
    EXPECT_EQ(raw()[0], 2) << "slot count";
    EXPECT_EQ(raw()[slotAt(2) + 268], 0);
    EXPECT_EQ(kernel().Count("Open"), 2u);
    EXPECT_EQ(kernel().Count("Close"), 2u);
    EXPECT_EQ(kernel().Count("DestroyEnum"), 1u);
    EXPECT_EQ(kernel().Count("EnumDevice"), 1u) << "nothing left pending";
    EXPECT_EQ(g_dwDevCount, 0u) << "the start leaves the count as counted";
    EXPECT_EQ(slotsync::PendingSlots(), 0u);
}

TEST_F(SlotSync, AFailedEnumerationPostsNothingAndIsTriedAgain)
{
    size_t a = key("Reader A", 0), b = key("Reader B", 1);
    struct Case
    {
        const char* what;
        int kind;
        Step good;
        Lines events;
    };
    const Case cases[] = {
        {"start", g_nPostions_init, listing({a, b}, {1}), {"event 1 added"}},
        {"arrival", g_nPostions_add, listing({a, b}, {1}), {"event 1 added"}},
        {"removal", g_nPostions_del, listing({}, {}, {0}), {"event 0 removed"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        fresh();
        started({a});
        script({failing(), failing(), c.good, listing(c.good.keys)});
        run(c.kind);
        // The failed attempts are followed by the next attempt at once: the
        // kernel's lists, still those of the enumeration before, are not read.
        EXPECT_EQ(kernel().Entries({"EnumDevice", "GetDeviceChange"}),
                  (Lines{"EnumDevice", "EnumDevice", "EnumDevice", "GetDeviceChange 3",
                         "GetDeviceChange 2"}));
        EXPECT_EQ(events(), c.events);
    }

    // Failing throughout: nothing posted, nothing written, after 20 attempts.
    fresh();
    started({a, b});
    const std::string before = table();
    script({failing()});
    const long long t0 = nowMs();
    run(g_nPostions_del);
    EXPECT_GE(nowMs() - t0, 500 + 19 * 200);
    EXPECT_EQ(kernel().Count("EnumDevice"), 20u);
    EXPECT_EQ(kernel().Count("GetDeviceChange"), 0u);
    EXPECT_EQ(kernel().Count("ClearMemInfo"), 0u);
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(table() == before) << "the table's bytes changed";
}

TEST_F(SlotSync, ASlotTheTableHasNoRoomForIsNeitherPublishedNorRemoved)
{
    std::vector<size_t> all;
    for (long s = 0; s < 5; ++s)
        all.push_back(key("Reader " + std::to_string(s), s));
    script({listing(all, {0, 1, 2, 3, 4})});
    run(g_nPostions_init);
    EXPECT_EQ(events(),
              (Lines{"event 0 added", "event 1 added", "event 2 added", "event 3 added"}));
    EXPECT_EQ(kernel().Count("Open Reader 4"), 0u) << "the fifth key is not even opened";
    for (size_t k = 0; k < 4; ++k)
        expectPublished(all[k]);

    const std::string before = table();
    kernel().journal.clear();
    script({listing({all[0], all[1], all[2], all[3]}, {}, {4})});
    run(g_nPostions_del);
    EXPECT_EQ(kernel().Count("ClearMemInfo"), 0u);
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(table() == before) << "the table's bytes changed";
}

TEST_F(SlotSync, ANumberPassingToAnotherKeyIsRemovedThenWrittenThenAdded)
{
    size_t a = key("Reader A", 0), b = key("Reader B", 1), c = key("Reader C", 0);
    started({a, b});
    const std::string recordB = record(1);
    // Key A left and key C came before the removal's enumeration: C takes 0.
    script({listing({c, b}, {0}, {0})});
    run(g_nPostions_del);
    EXPECT_EQ(kernel().Entries({"GetDeviceChange", "event", "ClearMemInfo", "record", "Open",
                                "TokenInfo", "Label", "Close", "DestroyEnum"}),
              (Lines{"GetDeviceChange 3", "event 0 removed", "ClearMemInfo 0 1",
                     "GetDeviceChange 2", "Open Reader C", "TokenInfo Reader C", "Label Reader C",
                     "record 0 Reader C", "event 0 added", "Close Reader C", "DestroyEnum"}));
    expectPublished(c);
    EXPECT_TRUE(record(1) == recordB) << "the key that stayed is not written again";
    EXPECT_EQ(kernel().Count("Open Reader B"), 0u);
}

TEST_F(SlotSync, AKeyThatDoesNotAnswerStaysPendingUntilItsRecordIsWritten)
{
    struct Case
    {
        const char* what;
        int dtest::Key::*failures;
        const char* failingCall;
    };
    const Case cases[] = {
        {"open", &dtest::Key::openFailures, "Open Reader B"},
        {"empty name", &dtest::Key::nameFailures, "Attr 0 Reader B"},
        {"token information", &dtest::Key::infoFailures, "TokenInfo Reader B"},
        {"label", &dtest::Key::labelFailures, "Label Reader B"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        kernel().keys.clear();
        fresh();
        size_t a = key("Reader A", 0), b = key("Reader B", 1);
        started({a});
        const std::string recordA = record(0), recordB = record(1);
        kernel().keys[b].*c.failures = 3;
        // The kernel reports the addition once; the daemon remembers it.
        script({listing({a, b}, {1}), listing({a, b})});
        run(g_nPostions_add);
        EXPECT_EQ(kernel().Count("EnumDevice"), 4u);
        EXPECT_EQ(kernel().Count(c.failingCall), 4u);
        EXPECT_EQ(events(), (Lines{"event 1 added"}));
        expectPublished(b);
        EXPECT_TRUE(record(0) == recordA) << "the other slot's bytes changed";
        EXPECT_EQ(kernel().Count("Open Reader A"), 0u);
        EXPECT_EQ(
            kernel().Count("Open Reader B"),
            kernel().Count("Close Reader B") + (c.failures == &dtest::Key::openFailures ? 3u : 0u))
            << "every opened handle is closed";
        EXPECT_EQ(slotsync::PendingSlots(), 0u);

        // One that keeps failing past the arrival's attempts keeps its record
        // as it was, and the next enumeration tries it again.
        size_t d = key("Reader D", 2);
        kernel().keys[d].*c.failures = 25;
        const std::string recordD = record(2);
        kernel().journal.clear();
        script({listing({a, b, d}, {2}), listing({a, b, d})});
        run(g_nPostions_add);
        EXPECT_EQ(kernel().Count("EnumDevice"), 20u);
        EXPECT_TRUE(events().empty());
        EXPECT_TRUE(record(2) == recordD);
        EXPECT_EQ(slotsync::PendingSlots(), 1u << 2);
        kernel().keys[d].*c.failures = 0;
        kernel().journal.clear();
        run(g_nPostions_del);
        EXPECT_EQ(events(), (Lines{"event 2 added"}));
        expectPublished(d);
        EXPECT_EQ(slotsync::PendingSlots(), 0u);
    }
}

TEST_F(SlotSync, AnArrivalEndsOnceItsKeysAreAnnouncedWhateverTheCount)
{
    size_t a = key("Reader A", 0), b = key("Reader B", 1), c = key("Reader C", 2);
    // Two joined arrivals, the second key listed an attempt later.
    script({listing({a}, {0}), listing({a}), listing({a, b}, {1}), listing({a, b})});
    run(g_nPostions_add, 2);
    EXPECT_EQ(kernel().Count("EnumDevice"), 3u);
    EXPECT_EQ(events(), (Lines{"event 0 added", "event 1 added"}));
    EXPECT_EQ(g_dwDevCount, 2u);

    // A device of the key's ids that the kernel does not list (another
    // maker's prefix) keeps the count above the keys: the new key is
    // announced at its first attempt all the same.
    slotsync::SetExpectedCount(4);
    kernel().journal.clear();
    script({listing({a, b, c}, {2})});
    run(g_nPostions_add);
    EXPECT_EQ(kernel().Count("EnumDevice"), 1u);
    EXPECT_EQ(events(), (Lines{"event 2 added"}));
    EXPECT_EQ(g_dwDevCount, 5u);

    // An arrival the kernel never sees ends after 20 attempts, 200 ms apart.
    kernel().journal.clear();
    script({listing({a, b, c})});
    const long long t0 = nowMs();
    run(g_nPostions_add);
    EXPECT_GE(nowMs() - t0, 20 * 200);
    EXPECT_EQ(kernel().Count("EnumDevice"), 20u);
    EXPECT_TRUE(events().empty());
}

TEST_F(SlotSync, EventsThatComeWhileTheirKindWaitsJoinItsThread)
{
    size_t a = key("Reader A", 0), b = key("Reader B", 1), c = key("Reader C", 2);
    struct Case
    {
        const char* what;
        int kind;
        int events;
        Step step;
        Lines posted;
        uint64_t count;  // expected afterwards
    };
    const Case cases[] = {
        {"three arrivals",
         g_nPostions_add,
         3,
         listing({a, b, c}, {0, 1, 2}),
         {"event 0 added", "event 1 added", "event 2 added"},
         3},
        {"forty removals",
         g_nPostions_del,
         40,
         listing({}, {}, {0, 1, 2}),
         {"event 0 removed", "event 1 removed", "event 2 removed"},
         0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        kernel().journal.clear();
        script({c.step, listing(c.step.keys)});
        const size_t before = threadsOfThisProcess();
        {
            std::lock_guard<std::mutex> held(slotsync::EnumerationMutex());
            for (int i = 0; i < c.events; ++i)
                EXPECT_TRUE(slotsync::runThreadEnumDevice(c.kind));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_EQ(slotsync::RunningThreads(), 1u);
            EXPECT_EQ(threadsOfThisProcess(), before + 1);
        }
        for (long long end = nowMs() + 10000; slotsync::RunningThreads() > 0 && nowMs() < end;)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(slotsync::RunningThreads(), 0u);
        kernel().Look();
        EXPECT_EQ(kernel().Count("EnumDevice"), 1u) << "one enumeration served them all";
        EXPECT_EQ(events(), c.posted);
        EXPECT_EQ(g_dwDevCount, c.count) << "moved once per event, never below 0";
    }
}

// The times of the kernel's enumerations while it lives, as the daemon's
// threads ask for them.
class EnumerationTimes
{
public:
    explicit EnumerationTimes(Kernel& kernel) : m_kernel(kernel)
    {
        kernel.onCall = [this](const std::string& call)
        {
            if (call != "EnumDevice")
                return;
            std::lock_guard<std::mutex> guard(m_lock);
            m_at.push_back(nowMs());
        };
    }
    ~EnumerationTimes() { m_kernel.onCall = nullptr; }
    size_t Count()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_at.size();
    }
    // The enumerations after the first n, in ms after t.
    std::vector<long long> Since(size_t n, long long t)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        std::vector<long long> after;
        for (size_t i = n; i < m_at.size(); ++i)
            after.push_back(m_at[i] - t);
        return after;
    }

private:
    Kernel& m_kernel;
    std::mutex m_lock;
    std::vector<long long> m_at;
};

std::string shown(const std::vector<long long>& ms)
{
    std::string at;
    for (long long m : ms)
        at += " " + std::to_string(m);
    return at;
}

// The timer's attempts after an enumeration's end: n of them, the first
// after 1 s, each next one twice as long after the one before.
void expectBackOff(const std::vector<long long>& retries, size_t n)
{
    ASSERT_EQ(retries.size(), n) << "attempts after the end at" << shown(retries);
    EXPECT_GE(retries[0], 900) << shown(retries);
    for (size_t i = 1; i < retries.size(); ++i)
        EXPECT_GE(retries[i] - retries[i - 1], 1900 * static_cast<long long>(1 << (i - 1)))
            << shown(retries);
}

// A key that does not answer past the arrival's attempts is tried again on
// a timer, with no other event: published at the first retry it answers;
// tried at growing intervals while it does not; no more once it left.
TEST_F(SlotSync, APendingKeyIsTriedAgainOnATimerUntilItAnswersOrLeaves)
{
    size_t a = key("Reader A", 0);
    started({a});
    EnumerationTimes times(kernel());
    auto settled = [](long ms)
    {
        for (long long end = nowMs() + ms; nowMs() < end;)
        {
            if (slotsync::PendingSlots() == 0 && slotsync::RunningThreads() == 0)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    };

    size_t d = key("Reader D", 2);
    kernel().keys[d].infoFailures = 21;  // the arrival's 20 attempts and one more
    script({listing({a, d}, {2}), listing({a, d})});
    run(g_nPostions_add);
    EXPECT_TRUE(events().empty());
    ASSERT_EQ(slotsync::PendingSlots(), 1u << 2);
    const long long arrivalEnd = nowMs();
    const size_t arrival = times.Count();
    ASSERT_TRUE(settled(5000)) << "no retry published the key";
    kernel().Look();
    EXPECT_EQ(events(), (Lines{"event 2 added"}));
    expectPublished(d);
    // One that failed, one that published.
    expectBackOff(times.Since(arrival, arrivalEnd), 2);

    // One that never answers: tried at 1 s and 3 s, until its removal.
    size_t e = key("Reader E", 3);
    kernel().keys[e].infoFailures = 1000;
    kernel().journal.clear();
    script({listing({a, d, e}, {3}), listing({a, d, e})});
    run(g_nPostions_add);
    const long long pendingSince = nowMs();
    const size_t pending = times.Count();
    std::this_thread::sleep_for(std::chrono::milliseconds(3600));
    expectBackOff(times.Since(pending, pendingSince), 2);
    script({listing({a, d}, {}, {3})});
    run(g_nPostions_del);
    EXPECT_EQ(slotsync::PendingSlots(), 0u);
    const size_t left = times.Count();
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));
    EXPECT_EQ(times.Count(), left) << "tried again after it left";
}

// An enumeration whose every attempt the kernel refuses is tried again on
// the pending slots' timer (after 1 s, then twice as long each time) until
// one works: a key present at the start is published, a key pulled meanwhile
// gets its removal, with no USB event to start them.
TEST_F(SlotSync, AnEnumerationRefusedThroughoutIsTriedAgainOnTheTimerUntilItWorks)
{
    EnumerationTimes times(kernel());
    auto eventCame = [&](long ms)
    {
        for (long long end = nowMs() + ms; nowMs() < end;)
        {
            kernel().Look();
            if (!events().empty())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    };
    const struct
    {
        const char* what;
        int kind;
        int refusedRetries;  // the timer's attempts refused too
        Lines event;
    } cases[] = {
        {"a key present at the start", g_nPostions_init, 0, {"event 0 added"}},
        {"a key pulled", g_nPostions_del, 1, {"event 0 removed"}},
    };
    size_t a = key("Reader A", 0);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        fresh();
        if (c.kind == g_nPostions_del)
            started({a});
        std::vector<Step> steps(TQ_DAEMON_ENUM_ATTEMPTS + c.refusedRetries, failing());
        steps.push_back(c.kind == g_nPostions_del ? listing({}, {}, {0}) : listing({a}, {0}));
        script(steps);
        const size_t before = times.Count();
        run(c.kind);
        const long long end = nowMs();
        const size_t attempts = times.Count();
        ASSERT_EQ(attempts - before, static_cast<size_t>(TQ_DAEMON_ENUM_ATTEMPTS));
        EXPECT_TRUE(events().empty());
        ASSERT_TRUE(eventCame(1000 * (1 << (c.refusedRetries + 1)) + 3000))
            << "nothing tried again; attempts after the end at"
            << shown(times.Since(attempts, end));
        EXPECT_EQ(events(), c.event);
        if (c.kind == g_nPostions_init)
            expectPublished(a);
        expectBackOff(times.Since(attempts, end), static_cast<size_t>(c.refusedRetries + 1));
        // Once it worked, nothing more is tried.
        const size_t settled = times.Count();
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        EXPECT_EQ(times.Count(), settled) << shown(times.Since(settled, end));
    }
}

TEST_F(SlotSync, TheStopFlagEndsAnEnumerationAtItsNextStep)
{
    size_t a = key("Reader A", 0);
    script({listing({}), listing({a}, {0})});
    kernel().onCall = [](const std::string& call)
    {
        if (call == "EnumDevice")
            g_nThreadExit.store(1);
    };
    long long t0 = nowMs();
    run(g_nPostions_add);
    EXPECT_LT(nowMs() - t0, 500);
    EXPECT_EQ(kernel().Count("EnumDevice"), 1u);
    EXPECT_TRUE(events().empty());

    // A removal's wait ends too.
    t0 = nowMs();
    run(g_nPostions_del);
    EXPECT_LT(nowMs() - t0, 100);
    EXPECT_EQ(kernel().Count("EnumDevice"), 1u);
}
