// The staged libTQPKCS11 in processes of its own, over the staged kernel's
// segments (a worker bound as the key daemon, module 1) and a slot table
// that the test makes and writes as the key daemon would: initialisation
// with and without them, registration among living and dead processes, the
// slot list and slot information, slot events and their cancellation by
// C_Finalize, and the debug log.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "KernelTestRoot.h"
#include "KernelWorker.h"
#include "LoadTQToken.h"
#include "P11StandInTable.h"
#include "TQPkcs11.h"
#include "TQSlotTable.h"
#include "tq_paths.h"

namespace
{
// ---- the provider's worker: the staged module, one process per test ----
CK_FUNCTION_LIST_PTR g_p11 = nullptr;
std::thread g_waiter;
std::atomic<CK_RV> g_waitRv{0xFFFFFFFF};
CK_SLOT_ID g_waitSlot = 999;

CK_FUNCTION_LIST_PTR P11()
{
    if (g_p11 == nullptr)
    {
        void* lib = dlopen(TQ_PATH_LIB_TQPKCS11, RTLD_NOW);
        auto get = lib != nullptr
                       ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList"))
                       : nullptr;
        if (get != nullptr)
            get(&g_p11);
    }
    return g_p11;
}

std::string Hex(CK_RV rv)
{
    char t[32];
    snprintf(t, sizeof t, "0x%lx", static_cast<unsigned long>(rv));
    return t;
}

std::string Blank(const CK_UTF8CHAR* p, size_t n)
{
    return std::string(reinterpret_cast<const char*>(p), n);
}

std::string ProviderWork(const std::string& line)
{
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    CK_FUNCTION_LIST_PTR f = P11();
    if (f == nullptr)
        return "nolib";
    if (cmd == "init")
        return Hex(f->C_Initialize(nullptr));
    if (cmd == "initargs")
    {
        // initargs <callbacks given, bits 0-3> <flags> <pReserved set>
        unsigned mask = 0, reserved = 0;
        CK_FLAGS flags = 0;
        in >> mask >> flags >> reserved;
        CK_CREATEMUTEX create = [](CK_VOID_PTR_PTR) -> CK_RV { return CKR_GENERAL_ERROR; };
        CK_DESTROYMUTEX other = [](CK_VOID_PTR) -> CK_RV { return CKR_GENERAL_ERROR; };
        CK_C_INITIALIZE_ARGS args = {};
        args.CreateMutex = (mask & 1) ? create : nullptr;
        args.DestroyMutex = (mask & 2) ? other : nullptr;
        args.LockMutex = (mask & 4) ? other : nullptr;
        args.UnlockMutex = (mask & 8) ? other : nullptr;
        args.flags = flags;
        args.pReserved = reserved ? &args : nullptr;
        return Hex(f->C_Initialize(&args));
    }
    if (cmd == "fin")
    {
        auto t0 = std::chrono::steady_clock::now();
        CK_RV rv = f->C_Finalize(nullptr);
        long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - t0)
                      .count();
        return Hex(rv) + " " + std::to_string(ms);
    }
    if (cmd == "slotlist")
    {
        int present = 0;
        CK_ULONG room = 4;
        in >> present >> room;
        CK_SLOT_ID ids[4] = {9, 9, 9, 9};
        CK_ULONG n = room;
        CK_RV rv = f->C_GetSlotList(present ? CK_TRUE : CK_FALSE, room ? ids : nullptr, &n);
        std::string out = Hex(rv) + " " + std::to_string(n);
        for (CK_ULONG i = 0; i < 4 && room; ++i)
            out += " " + std::to_string(ids[i]);
        return out;
    }
    if (cmd == "slotinfo")
    {
        CK_SLOT_ID slot = 0;
        in >> slot;
        CK_SLOT_INFO si;
        CK_RV rv = f->C_GetSlotInfo(slot, &si);
        if (rv != CKR_OK)
            return Hex(rv);
        return Hex(rv) + " " + std::to_string(si.flags) + " [" + Blank(si.slotDescription, 64) +
               "][" + Blank(si.manufacturerID, 32) + "] " +
               std::to_string(si.hardwareVersion.major);
    }
    if (cmd == "tokeninfo")
    {
        CK_SLOT_ID slot = 0;
        in >> slot;
        CK_TOKEN_INFO ti;
        return Hex(f->C_GetTokenInfo(slot, &ti));
    }
    if (cmd == "wait")
    {
        CK_FLAGS flags = 0;
        in >> flags;
        CK_SLOT_ID slot = 999;
        CK_RV rv = f->C_WaitForSlotEvent(flags, &slot, nullptr);
        return Hex(rv) + " " + std::to_string(slot);
    }
    if (cmd == "waitbg")
    {
        g_waitRv = 0xFFFFFFFF;
        g_waiter = std::thread(
            [f]
            {
                CK_SLOT_ID slot = 999;
                CK_RV rv = f->C_WaitForSlotEvent(0, &slot, nullptr);
                g_waitSlot = slot;
                g_waitRv = rv;
            });
        return "ok";
    }
    if (cmd == "waitpending")
        return g_waitRv == 0xFFFFFFFF ? "yes" : "no";
    if (cmd == "waitresult")
    {
        if (g_waiter.joinable())
            g_waiter.join();
        return Hex(g_waitRv) + " " + std::to_string(g_waitSlot);
    }
    if (cmd == "badargs")
    {
        CK_SLOT_ID slot;
        int dummy;
        return Hex(f->C_WaitForSlotEvent(0, nullptr, nullptr)) + " " +
               Hex(f->C_WaitForSlotEvent(0, &slot, &dummy)) + " " +
               Hex(f->C_GetTokenInfo(0, nullptr)) + " " + Hex(f->C_GetTokenInfo(4, nullptr));
    }
    if (cmd == "rounds")
    {
        // A blocked wait ended by C_Finalize from another thread, the wait
        // entering at random moments around it.
        int n = 0;
        in >> n;
        std::mt19937 rng(12345);
        int ended = 0, cancelled = 0;
        for (int i = 0; i < n; ++i)
        {
            if (f->C_Initialize(nullptr) != CKR_OK)
                return "init failed at " + std::to_string(i);
            CK_RV rv = 0xFFFFFFFF;
            std::thread t(
                [&]
                {
                    CK_SLOT_ID slot;
                    rv = f->C_WaitForSlotEvent(0, &slot, nullptr);
                });
            usleep(rng() % 3000);
            if (f->C_Finalize(nullptr) != CKR_OK)
                return "finalize failed at " + std::to_string(i);
            t.join();
            if (rv != CKR_CRYPTOKI_NOT_INITIALIZED)
                return "wait answered " + Hex(rv) + " at " + std::to_string(i);
            ++ended;
            (void)cancelled;
        }
        return "ok " + std::to_string(ended);
    }
    return "?";
}

// ---- the key daemon's part: the kernel's segments ----
std::string DaemonWork(const std::string& line)
{
    if (line == "bind")
        return std::to_string(LoadTQTokenLib(1));
    if (line == "unbind")
        return std::to_string(FreeTQTokenLib(1));
    return "?";
}

using p11test::P11LockName;
using p11test::P11ShmName;

// The slot table as the key daemon makes it, with the record lookups and
// event posts the tests use.
class SlotTable : public p11test::SlotTable
{
public:
    // The record of the process, or -1.
    int RecordOf(pid_t pid)
    {
        for (int i = 0; i < TQ_SLOT_PROCESS_COUNT; ++i)
            if ((*this)->processes[i].inUse && (*this)->processes[i].pid == pid)
                return i;
        return -1;
    }
    void Post(int index, int32_t word)
    {
        __atomic_store_n(&(*this)->processes[index].slotmap, word, __ATOMIC_RELEASE);
    }
};

// Process ids that name no process: children that have been reaped.
std::vector<pid_t> DeadPids(int n)
{
    std::vector<pid_t> pids;
    for (int i = 0; i < n; ++i)
    {
        pid_t p = fork();
        if (p == 0)
            _exit(0);
        waitpid(p, nullptr, 0);
        pids.push_back(p);
    }
    return pids;
}

class ProviderStage : public ::testing::Test
{
protected:
    void SetUp() override { ktest::removeNames(); }
    void TearDown() override
    {
        m_provider.reset();
        if (m_daemon)
            m_daemon->Ask("unbind");
        m_daemon.reset();
        m_table.reset();
        ktest::removeNames();
    }
    void KeyDaemon(bool slotTable = true)
    {
        if (slotTable)
        {
            m_table.reset(new SlotTable());
            ASSERT_TRUE(m_table->Ok());
        }
        m_daemon.reset(new ktest::Worker(DaemonWork));
        ASSERT_EQ("1", m_daemon->Ask("bind"));
    }
    ktest::Worker& Provider()
    {
        m_provider.reset(new ktest::Worker(ProviderWork));
        return *m_provider;
    }
    std::unique_ptr<SlotTable> m_table;
    std::unique_ptr<ktest::Worker> m_daemon, m_provider;
};
}  // namespace

TEST_F(ProviderStage, WithoutTheDaemonInitialisationFails)
{
    ktest::Worker& p = Provider();
    EXPECT_EQ("0x6", p.Ask("init"));
    EXPECT_EQ("0x190", p.Ask("slotlist 0 0").substr(0, 5));
    // The kernel's segments alone: no slot table to map.
    KeyDaemon(false);
    EXPECT_EQ("0x2", p.Ask("init"));
    EXPECT_EQ("0x190", p.Ask("wait 1").substr(0, 5));
}

TEST_F(ProviderStage, RegistersKeepsOthersEventsAndLeavesItsRecordFree)
{
    KeyDaemon();
    // A registered process with an event pending, as the key manager would be.
    auto& other = (*m_table)->processes[0];
    other.inUse = 1;
    other.pid = getpid();
    other.slotmap = 2;
    ktest::Worker& p = Provider();
    ASSERT_EQ("0x0", p.Ask("init"));
    EXPECT_EQ("0x191", p.Ask("init"));
    int rec = m_table->RecordOf(p.Pid());
    ASSERT_EQ(1, rec);
    EXPECT_EQ(2, other.slotmap);
    EXPECT_EQ(-1, (*m_table)->processes[rec].slotmap);
    EXPECT_NE(0, (*m_table)->processes[rec].registerTime);
    EXPECT_EQ("0x0", p.Ask("fin").substr(0, 3));
    EXPECT_EQ(0, (*m_table)->processes[rec].inUse);
    EXPECT_EQ(0, (*m_table)->processes[rec].pid);
    EXPECT_EQ(-1, (*m_table)->processes[rec].slotmap);
    EXPECT_EQ("0x190", p.Ask("fin").substr(0, 5));
    // Again after the finalisation: the first free record.
    ASSERT_EQ("0x0", p.Ask("init"));
    EXPECT_EQ(1, m_table->RecordOf(p.Pid()));
    EXPECT_EQ("0x0", p.Ask("fin").substr(0, 3));
}

TEST_F(ProviderStage, InitialisationArgumentsAndTheHostsCallbacksNeverCalled)
{
    KeyDaemon();
    ktest::Worker& p = Provider();
    const struct
    {
        const char* args;
        const char* want;
    } cases[] = {
        {"15 0 0", "0xa"},  // all four callbacks, no CKF_OS_LOCKING_OK: CKR_CANT_LOCK
        {"1 2 0", "0x7"},   // only CreateMutex
        {"7 2 0", "0x7"},   // three of four
        {"0 0 1", "0x7"},   // pReserved set
        {"0 3 0", "0x0"},   // no callbacks, any flags
        {"15 2 0", "0x0"},  // the callbacks (which fail) are never called
    };
    for (const auto& c : cases)
    {
        std::string rv = p.Ask(std::string("initargs ") + c.args);
        EXPECT_EQ(c.want, rv) << c.args;
        if (rv == "0x0")
        {
            EXPECT_EQ("0x0 4", p.Ask("slotlist 0 0"));
            EXPECT_EQ("0x0", p.Ask("fin").substr(0, 3));
        }
        else
            EXPECT_EQ("0x190", p.Ask("slotlist 0 0").substr(0, 5)) << c.args;
    }
}

TEST_F(ProviderStage, AStaleWaitingByteOfItsOwnPidDoesNotHoldUpFinalize)
{
    KeyDaemon();
    ktest::Worker& p = Provider();
    // As a process of the same pid that died waiting would leave it.
    auto& stale = (*m_table)->processes[5];
    stale.inUse = 1;
    stale.pid = p.Pid();
    stale.waiting = 1;
    stale.cancel = 3;
    stale.slotmap = 1;
    ASSERT_EQ("0x0", p.Ask("init"));
    EXPECT_EQ(5, m_table->RecordOf(p.Pid()));
    EXPECT_EQ(0, stale.waiting);
    EXPECT_EQ(0, stale.cancel);
    EXPECT_EQ(-1, stale.slotmap);
    // A byte written again while initialised: another thread's wait is this
    // process's own count, not the shared byte.
    stale.waiting = 1;
    EXPECT_EQ("0x8 999", p.Ask("wait 1"));
    std::string fin = p.Ask("fin");
    EXPECT_EQ("0x0", fin.substr(0, 3));
    EXPECT_LT(std::stol(fin.substr(4)), 2000);
}

TEST_F(ProviderStage, DeadProcessesRecordsAreFreeLivingOnesAreNot)
{
    KeyDaemon();
    std::vector<pid_t> dead = DeadPids(TQ_SLOT_PROCESS_COUNT);
    for (int i = 0; i < TQ_SLOT_PROCESS_COUNT; ++i)
    {
        (*m_table)->processes[i].inUse = 1;
        (*m_table)->processes[i].pid = dead[i];
        (*m_table)->processes[i].slotmap = 1;
    }
    ktest::Worker& p = Provider();
    ASSERT_EQ("0x0", p.Ask("init"));
    EXPECT_EQ(0, m_table->RecordOf(p.Pid()));
    EXPECT_EQ(-1, (*m_table)->processes[0].slotmap);
    EXPECT_EQ(1, (*m_table)->processes[1].slotmap);  // the others' words untouched
    EXPECT_EQ("0x0", p.Ask("fin").substr(0, 3));

    // All held by a living process (this one).
    for (auto& rec : (*m_table)->processes)
    {
        rec.inUse = 1;
        rec.pid = getpid();
    }
    EXPECT_EQ("0x6", p.Ask("init"));
    EXPECT_EQ("0x190", p.Ask("slotlist 0 0").substr(0, 5));
}

TEST_F(ProviderStage, SlotListAndSlotInformation)
{
    KeyDaemon();
    m_table->Present(1, "Reader One 00 00");
    m_table->Present(3, "Reader Three 00 00");
    ktest::Worker& p = Provider();
    ASSERT_EQ("0x0", p.Ask("init"));
    EXPECT_EQ("0x0 4", p.Ask("slotlist 0 0"));
    EXPECT_EQ("0x0 4 0 1 2 3", p.Ask("slotlist 0 4"));
    EXPECT_EQ("0x0 2 1 3 9 9", p.Ask("slotlist 1 4"));
    EXPECT_EQ("0x150 4 9 9 9 9", p.Ask("slotlist 0 2"));
    EXPECT_EQ("0x150 2 9 9 9 9", p.Ask("slotlist 1 1"));
    // Texts blank-padded: the NUL after each becomes a blank.
    std::string desc = "The Cryptographic Device" + std::string(40, ' ');
    std::string maker = "Korvel Co.,Ltd." + std::string(17, ' ');
    EXPECT_EQ("0x0 3 [" + desc + "][" + maker + "] 1", p.Ask("slotinfo 1"));
    EXPECT_EQ("0x0 2 [" + desc + "][" + maker + "] 0", p.Ask("slotinfo 0"));
    EXPECT_EQ("0x3", p.Ask("slotinfo 4"));
    // A slot without a key, or whose name does not end in its field, cannot
    // be read: CKR_FUNCTION_FAILED.
    EXPECT_EQ("0x6", p.Ask("tokeninfo 0"));
    memset((*m_table)->slots[2].deviceName, 'A', TQ_SLOT_DEVNAME_LEN);
    (*m_table)->slots[2].present = 1;
    EXPECT_EQ("0x6", p.Ask("tokeninfo 2"));
    EXPECT_EQ("0x3", p.Ask("tokeninfo 4"));
    EXPECT_EQ("0x7 0x7 0x7 0x3", p.Ask("badargs"));
    EXPECT_EQ("0x0", p.Ask("fin").substr(0, 3));
}

TEST_F(ProviderStage, SlotEventsWakeTheWaitAndBadWordsAreDropped)
{
    KeyDaemon();
    ktest::Worker& p = Provider();
    ASSERT_EQ("0x0", p.Ask("init"));
    int rec = m_table->RecordOf(p.Pid());
    ASSERT_GE(rec, 0);
    EXPECT_EQ("0x8 999", p.Ask("wait 1"));
    m_table->Post(rec, 2);
    EXPECT_EQ("0x0 2", p.Ask("wait 1"));
    EXPECT_EQ(-1, (*m_table)->processes[rec].slotmap);
    // Words that name no slot: set back, never delivered.
    for (int32_t bad : {4, 7, 255, 0x103, -2, 0x7FFFFFFF})
    {
        m_table->Post(rec, bad);
        EXPECT_EQ("0x8 999", p.Ask("wait 1")) << bad;
        EXPECT_EQ(-1, (*m_table)->processes[rec].slotmap) << bad;
    }
    // A blocked wait: woken by the event; a second one meanwhile refused.
    ASSERT_EQ("ok", p.Ask("waitbg"));
    usleep(300000);
    EXPECT_EQ(1, (*m_table)->processes[rec].waiting);
    EXPECT_EQ("0x6 999", p.Ask("wait 0"));
    EXPECT_EQ("yes", p.Ask("waitpending"));
    m_table->Post(rec, 3);
    EXPECT_EQ("0x0 3", p.Ask("waitresult"));
    EXPECT_EQ(0, (*m_table)->processes[rec].waiting);
    // A cancel byte from elsewhere ends a wait with CKR_GENERAL_ERROR.
    ASSERT_EQ("ok", p.Ask("waitbg"));
    usleep(300000);
    (*m_table)->processes[rec].cancel = 1;
    EXPECT_EQ("0x5 999", p.Ask("waitresult"));
    // C_Finalize ends a blocked wait at once.
    ASSERT_EQ("ok", p.Ask("waitbg"));
    usleep(300000);
    std::string fin = p.Ask("fin");
    EXPECT_EQ("0x0", fin.substr(0, 3));
    EXPECT_LT(std::stol(fin.substr(4)), 1500);
    EXPECT_EQ("0x190 999", p.Ask("waitresult"));
}

TEST_F(ProviderStage, FinalizeEndsWaitsThatEnterAtRandomMoments)
{
    KeyDaemon();
    ktest::Worker& p = Provider();
    EXPECT_EQ("ok 200", p.Ask("rounds 200", 240000));
    EXPECT_EQ(-1, m_table->RecordOf(p.Pid()));
}

TEST_F(ProviderStage, DebugLogOnlyWhileItsFolderExistsAndNoLinkFollowed)
{
    KeyDaemon();
    // The folder as a debugging user may have left it.
    unlink(TQ_PATH_P11_LOG_FILE);
    unlink((std::string(TQ_PATH_P11_LOG_DIR) + "/target").c_str());
    rmdir(TQ_PATH_P11_LOG_DIR);
    {
        ktest::Worker& p = Provider();
        ASSERT_EQ("0x0", p.Ask("init"));
        EXPECT_EQ("0x0", p.Ask("fin").substr(0, 3));
    }
    struct stat st;
    EXPECT_NE(0, stat(TQ_PATH_P11_LOG_DIR, &st));

    ASSERT_EQ(0, mkdir(TQ_PATH_P11_LOG_DIR, 0700));
    {
        ktest::Worker& p = Provider();
        ASSERT_EQ("0x0", p.Ask("init"));
        EXPECT_EQ("0x8 999", p.Ask("wait 1"));
        EXPECT_EQ("0x0", p.Ask("fin").substr(0, 3));
    }
    std::string log = tqtest::readFile(TQ_PATH_P11_LOG_FILE);
    EXPECT_NE(std::string::npos, log.find(" TQPKCS11 : Process("));
    EXPECT_NE(std::string::npos, log.find("C_Initialize:  rc = 0x00000000"));
    EXPECT_NE(std::string::npos, log.find("C_WaitForSlotEvent:  rc = 0x00000008"));
    EXPECT_NE(std::string::npos, log.find("[GenAPI_RegisterProcess]"));

    // A planted link is not followed.
    std::string target = std::string(TQ_PATH_P11_LOG_DIR) + "/target";
    unlink(TQ_PATH_P11_LOG_FILE);
    ASSERT_EQ(0, symlink(target.c_str(), TQ_PATH_P11_LOG_FILE));
    {
        ktest::Worker& p = Provider();
        ASSERT_EQ("0x0", p.Ask("init"));
        EXPECT_EQ("0x0", p.Ask("fin").substr(0, 3));
    }
    EXPECT_NE(0, stat(target.c_str(), &st));
    unlink(TQ_PATH_P11_LOG_FILE);
    rmdir(TQ_PATH_P11_LOG_DIR);
}
