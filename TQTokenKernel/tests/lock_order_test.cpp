// The kernel's locks in their one order: card lock, list locks, then the
// kernel-segment lock as a leaf. Built twice: as the libraries of a build with
// tests (a take against the order aborts with both lock names) and as shipped
// (the take is refused and the call answers 0x10000009).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>

#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "TQLockPath.h"
#include "CTQMutex.h"
#include "KernelTestRoot.h"
#include "KernelWorker.h"
#include "TQLockOrder.h"
#include "TQResultCodes.h"
#include "TQTokenKernelApi.h"
#include "lock/CriticalSection.h"
#include "lock/TokenLogicLock.h"
#include "shm/TokenKernelShm.h"

namespace
{
// The list locks have fixed machine-wide names: the test removes them again
// (CTest runs it under a resource lock).
void removeListLocks()
{
    for (const char* name : {TQ_DEVICE_LIST_LOCK_NAME, TQ_CONTAINER_LIST_LOCK_NAME})
    {
        unlink(TQNamedLockPath(name).c_str());
    }
}

class KernelLockOrder : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ::testing::FLAGS_gtest_death_test_style = "threadsafe";
        ktest::writeConfig("");
        ASSERT_EQ(InitTQToken(TQ_MODULE_DAEMON), 0u);
        ASSERT_EQ(InitializeCriticalSection(TQ_DEVICE_LIST_LOCK_NAME, &m_devices), 0u);
        ASSERT_EQ(InitializeCriticalSection(TQ_CONTAINER_LIST_LOCK_NAME, &m_containers), 0u);
    }
    void TearDown() override
    {
        DeleteCriticalSection(m_devices);
        DeleteCriticalSection(m_containers);
        FreeTQToken(TQ_MODULE_DAEMON);
        ktest::removeNames();
        removeListLocks();
    }

    CTQMutex* m_devices = nullptr;
    CTQMutex* m_containers = nullptr;
};

TEST_F(KernelLockOrder, CardLockThenListLocksThenTheSegmentLock)
{
    EXPECT_EQ(TokenLogicLock_Lock(nullptr, nullptr), 0u);
    EXPECT_EQ(EnterCriticalSection(m_devices), 0u);
    EXPECT_EQ(EnterCriticalSection(m_containers), 0u);
    EXPECT_EQ(TokenKernelShm_WinProcLock(), 0u);
    // Re-entries are no new takes, wherever they happen.
    EXPECT_EQ(TokenKernelShm_WinProcLock(), 0u);
    EXPECT_EQ(TokenLogicLock_Lock(nullptr, nullptr), 0u);
    EXPECT_EQ(EnterCriticalSection(m_devices), 0u);
    EXPECT_EQ(LeaveCriticalSection(m_devices), 0u);
    EXPECT_EQ(TokenLogicLock_UnLock(nullptr), 0u);
    EXPECT_EQ(TokenKernelShm_WinProcUnLock(), 0u);
    EXPECT_EQ(TokenKernelShm_WinProcUnLock(), 0u);
    EXPECT_EQ(LeaveCriticalSection(m_containers), 0u);
    EXPECT_EQ(LeaveCriticalSection(m_devices), 0u);
    EXPECT_EQ(TokenLogicLock_UnLock(nullptr), 0u);
    // A segment access under the card lock and a list lock, as the calls make them.
    CardLockGuard card(nullptr);
    ASSERT_EQ(card.Result(), 0u);
    ASSERT_EQ(EnterCriticalSection(m_containers), 0u);
    unsigned char out[2046];
    unsigned long len = sizeof out;
    EXPECT_EQ(TokenKernelShmApi_ReadCert(0, 1, out, &len), TQ_ERROR_FAILED);  // empty entry
    EXPECT_EQ(LeaveCriticalSection(m_containers), 0u);
    for (int k = 0; k < TQ_LOCK_KINDS; ++k)
        EXPECT_EQ(LockOrder_Depth(static_cast<TQLockKind>(k)), k == TQ_LOCK_CARD ? 1u : 0u);
}

// Another user holds the device list's lock file: a take waits out the
// limit and goes on, and the process's own threads still exclude each other
// on the list.
TEST_F(KernelLockOrder, AListLockAnotherUserHoldsDelaysButDoesNotStopTheProcess)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "acting as two users needs root";
    const unsigned before = CTQMutex::WaitLimit();
    CTQMutex::SetWaitLimit(300);
    ktest::Worker other(
        [](const std::string& line)
        {
            static int held = -1;
            if (line == "hold")
            {
                held = tqtest::HoldLockFile(TQNamedLockPath(TQ_DEVICE_LIST_LOCK_NAME));
                return std::string(held >= 0 ? "done" : "failed");
            }
            close(held);
            held = -1;
            return std::string("done");
        },
        tqtest::OtherUserId());
    // The lock's file is the machine's: it is let go on every way out.
    struct Release
    {
        ktest::Worker& worker;
        bool held;
        ~Release()
        {
            if (held)
                worker.Ask("post");
        }
    } release{other, false};
    ASSERT_EQ(other.Ask("hold"), "done");
    release.held = true;

    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(EnterCriticalSection(m_devices), 0u);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
    std::atomic<bool> taken(false);
    std::thread second(
        [&]
        {
            if (EnterCriticalSection(m_devices) == 0)
            {
                taken = true;
                LeaveCriticalSection(m_devices);
            }
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    EXPECT_FALSE(taken.load()) << "another thread of the process got into the list";
    EXPECT_EQ(LeaveCriticalSection(m_devices), 0u);
    second.join();
    EXPECT_TRUE(taken.load());
    EXPECT_EQ(LockOrder_Depth(TQ_LOCK_DEVICE_LIST), 0u);

    // Once it lets go, the lock file is taken as before.
    release.held = false;
    ASSERT_EQ(other.Ask("post"), "done");
    EXPECT_EQ(EnterCriticalSection(m_devices), 0u);
    const int fd = open(TQNamedLockPath(TQ_DEVICE_LIST_LOCK_NAME).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_NE(flock(fd, LOCK_EX | LOCK_NB), 0) << "held by this process";
    close(fd);
    EXPECT_EQ(LeaveCriticalSection(m_devices), 0u);
    CTQMutex::SetWaitLimit(before);
}

#ifdef TQ_LOCK_ORDER_ABORT
TEST_F(KernelLockOrder, AListLockThenTheCardLockAbortsWithBothNames)
{
    EXPECT_DEATH(
        {
            EnterCriticalSection(m_devices);
            TokenLogicLock_Lock(nullptr, nullptr);
        },
        "lock order: card lock taken while GLOBAL_VECTOR_LOCK is held");
    EXPECT_DEATH(
        {
            EnterCriticalSection(m_containers);
            EnterCriticalSection(m_devices);
        },
        "lock order: GLOBAL_VECTOR_LOCK taken while GLOBAL_CONTAINER_LOCK is held");
}

TEST_F(KernelLockOrder, NothingIsTakenInsideTheSegmentLock)
{
    EXPECT_DEATH(
        {
            TokenKernelShm_WinProcLock();
            TokenLogicLock_Lock(nullptr, nullptr);
        },
        "lock order: card lock taken while kernel-segment lock is held");
    EXPECT_DEATH(
        {
            TokenKernelShm_WinProcLock();
            EnterCriticalSection(m_containers);
        },
        "lock order: GLOBAL_CONTAINER_LOCK taken while kernel-segment lock is held");
}
#else
TEST_F(KernelLockOrder, ATakeAgainstTheOrderFailsWithItsOwnCode)
{
    ASSERT_EQ(EnterCriticalSection(m_devices), 0u);
    EXPECT_EQ(TokenLogicLock_Lock(nullptr, nullptr), TQ_ERROR_LOCK_ORDER);
    ASSERT_EQ(EnterCriticalSection(m_containers), 0u);
    EXPECT_EQ(LeaveCriticalSection(m_devices), 0u);
    EXPECT_EQ(EnterCriticalSection(m_devices), TQ_ERROR_LOCK_ORDER);
    EXPECT_EQ(LeaveCriticalSection(m_containers), 0u);
    EXPECT_EQ(LockOrder_Depth(TQ_LOCK_CARD), 0u);

    ASSERT_EQ(TokenKernelShm_WinProcLock(), 0u);
    EXPECT_EQ(TokenLogicLock_Lock(nullptr, nullptr), TQ_ERROR_LOCK_ORDER);
    EXPECT_EQ(EnterCriticalSection(m_devices), TQ_ERROR_LOCK_ORDER);
    EXPECT_EQ(TokenKernelShm_WinProcUnLock(), 0u);
}

TEST_F(KernelLockOrder, SegmentAccessesInsideTheOtherLeafAnswerTheCodeNotAnother)
{
    // The slot-table lock held (as a provider holds it): the segment lock is refused.
    LockOrder_Taken(TQ_LOCK_SLOT_TABLE);
    unsigned char out[2046];
    unsigned long len = sizeof out;
    EXPECT_EQ(TokenKernelShmApi_ReadCert(0, 1, out, &len), TQ_ERROR_LOCK_ORDER);
    len = 260;
    ktest::FakeDevice device("attribute");
    EXPECT_EQ(TokenKernelShmApi_ReadEncPinBySlot(0, device.m_bAttr, out, &len, 1),
              TQ_ERROR_LOCK_ORDER);
    EXPECT_EQ(TokenKernelShmApi_WriteSessionKey(&device, out, 8), TQ_ERROR_LOCK_ORDER);
    EXPECT_EQ(TokenKernelShmApi_GetSlotIDByATTR(&device), TQ_SHM_INDEX_LOCK_REFUSED);
    EXPECT_EQ(TQToken_WinLock(), TQ_ERROR_LOCK_ORDER);
    LockOrder_Released(TQ_LOCK_SLOT_TABLE);
    EXPECT_EQ(TokenKernelShmApi_GetSlotIDByATTR(&device), -1L);
}
#endif
}  // namespace
