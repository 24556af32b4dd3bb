// C_Finalize from another thread against a C_WaitForSlotEvent that enters
// at random moments around it, through the function list in process (a unit
// test, so the sanitizer build runs it): every wait ends with
// CKR_CRYPTOKI_NOT_INITIALIZED, the finalisation succeeds, and the process's
// record is free again after each round.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "P11InProcess.h"

TEST(WaitRace, FinalizeEndsWaitsThatEnterAtRandomMoments)
{
    p11test::InProcessModule module("race");
    ASSERT_TRUE(module.Ready());
    CK_FUNCTION_LIST_PTR f = module.List();
    TQ_SLOT_TABLE* table = static_cast<TQ_SLOT_TABLE*>(g_pSharedMemory);
    std::mt19937 rng(4321);
    for (int round = 0; round < 200; ++round)
    {
        if (round > 0)
        {
            ASSERT_TRUE(module.Initialise()) << round;
        }
        const uint16_t record = g_pAnchor->procIndex;
        std::atomic<CK_RV> rv{0xFFFFFFFF};
        std::thread waiter(
            [&]
            {
                CK_SLOT_ID slot = 99;
                rv = f->C_WaitForSlotEvent(0, &slot, nullptr);
            });
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
        ASSERT_EQ(CKR_OK, f->C_Finalize(nullptr)) << round;
        waiter.join();
        ASSERT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, rv.load()) << round;
        EXPECT_EQ(0, table->processes[record].inUse) << round;
        EXPECT_EQ(TQ_SLOT_EVENT_NONE, table->processes[record].slotmap) << round;
    }
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, f->C_Finalize(nullptr));
}
