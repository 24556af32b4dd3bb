// The kernel's locks in their one order: card lock, list locks, then the
// kernel-segment lock as a leaf. Built twice: as the libraries of a build with
// tests (a take against the order aborts with both lock names) and as shipped
// (the take is refused and the call answers 0x10000009).
#include <gtest/gtest.h>

#include <semaphore.h>
#include <sys/mman.h>

#include <string>

#include "CTQMutex.h"
#include "KernelTestRoot.h"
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
        sem_unlink(name);
        shm_unlink((std::string(name) + TQ_MUTEX_OWNER_SUFFIX).c_str());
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
    EXPECT_EQ(TokenKernelShmApi_ReadEncPinBySlot(0, out, &len, 1), TQ_ERROR_LOCK_ORDER);
    ktest::FakeDevice device("attribute");
    EXPECT_EQ(TokenKernelShmApi_WriteSessionKey(&device, out, 8), TQ_ERROR_LOCK_ORDER);
    EXPECT_EQ(TokenKernelShmApi_GetSlotIDByATTR(&device), TQ_SHM_INDEX_LOCK_REFUSED);
    EXPECT_EQ(TQToken_WinLock(), TQ_ERROR_LOCK_ORDER);
    LockOrder_Released(TQ_LOCK_SLOT_TABLE);
    EXPECT_EQ(TokenKernelShmApi_GetSlotIDByATTR(&device), -1L);
}
#endif
}  // namespace
