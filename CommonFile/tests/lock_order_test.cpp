// The lock order on every pair of locks. Built twice: with TQ_LOCK_ORDER_ABORT
// (as every library of a build with tests) a take against the order aborts
// with both names; without it (as shipped) the take is refused and logged.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include <unistd.h>

#include "TQLockOrder.h"
#include "TestFiles.h"
#include "tq_paths.h"

namespace
{
const TQLockKind kKinds[] = {TQ_LOCK_CARD, TQ_LOCK_DEVICE_LIST, TQ_LOCK_CONTAINER_LIST,
                             TQ_LOCK_KERNEL_SHM, TQ_LOCK_SLOT_TABLE};

// allowed[held][taking]: card, device list, container list, kernel segment,
// slot table. A held lock may always be taken again; the two leaves admit
// nothing after them.
const bool kAllowed[5][5] = {
    {true, true, true, true, true},      // card lock held
    {false, true, true, true, true},     // device list held
    {false, false, true, true, true},    // container list held
    {false, false, false, true, false},  // kernel segment held
    {false, false, false, false, true},  // slot table held
};

void releaseAll()
{
    for (TQLockKind k : kKinds)
        while (LockOrder_Depth(k) > 0)
            LockOrder_Released(k);
}

std::string violation(TQLockKind taking, TQLockKind held)
{
    return std::string("lock order: ") + LockOrder_Name(taking) +
#ifdef TQ_LOCK_ORDER_ABORT
           " taken while " +
#else
           " refused while " +
#endif
           LockOrder_Name(held) + " is held";
}

TEST(LockOrder, NamesOfTheLocks)
{
    EXPECT_STREQ(LockOrder_Name(TQ_LOCK_CARD), "card lock");
    EXPECT_STREQ(LockOrder_Name(TQ_LOCK_DEVICE_LIST), "GLOBAL_VECTOR_LOCK");
    EXPECT_STREQ(LockOrder_Name(TQ_LOCK_CONTAINER_LIST), "GLOBAL_CONTAINER_LOCK");
    EXPECT_STREQ(LockOrder_Name(TQ_LOCK_KERNEL_SHM), "kernel-segment lock");
    EXPECT_STREQ(LockOrder_Name(TQ_LOCK_SLOT_TABLE), "slot-table lock");
}

TEST(LockOrder, TheWholeOrderInOneThread)
{
    // The slot-table lock is the other leaf: a chain ends in one of the two.
    for (TQLockKind k :
         {TQ_LOCK_CARD, TQ_LOCK_DEVICE_LIST, TQ_LOCK_CONTAINER_LIST, TQ_LOCK_KERNEL_SHM})
    {
        ASSERT_TRUE(LockOrder_MayTake(k)) << LockOrder_Name(k);
        LockOrder_Taken(k);
    }
    EXPECT_EQ(LockOrder_Depth(TQ_LOCK_KERNEL_SHM), 1u);
    // Re-entry of every held lock, the earliest ones included.
    for (TQLockKind k : {TQ_LOCK_CARD, TQ_LOCK_DEVICE_LIST, TQ_LOCK_KERNEL_SHM})
    {
        EXPECT_TRUE(LockOrder_MayTake(k)) << LockOrder_Name(k);
        LockOrder_Taken(k);
    }
    EXPECT_EQ(LockOrder_Depth(TQ_LOCK_CARD), 2u);
    releaseAll();
    for (TQLockKind k : kKinds)
        EXPECT_EQ(LockOrder_Depth(k), 0u);
}

TEST(LockOrder, EveryPair)
{
    for (int held = 0; held < 5; ++held)
    {
        for (int taking = 0; taking < 5; ++taking)
        {
            const TQLockKind h = kKinds[held], t = kKinds[taking];
            if (kAllowed[held][taking])
            {
                LockOrder_Taken(h);
                EXPECT_TRUE(LockOrder_MayTake(t)) << LockOrder_Name(h) << ", " << LockOrder_Name(t);
                releaseAll();
                continue;
            }
#ifdef TQ_LOCK_ORDER_ABORT
            EXPECT_DEATH(
                {
                    LockOrder_Taken(h);
                    LockOrder_MayTake(t);
                },
                violation(t, h));
#else
            LockOrder_Taken(h);
            EXPECT_FALSE(LockOrder_MayTake(t)) << LockOrder_Name(h) << ", " << LockOrder_Name(t);
            EXPECT_EQ(LockOrder_Depth(t), 0u);
            releaseAll();
#endif
        }
    }
}

TEST(LockOrder, EachThreadCountsItsOwn)
{
    LockOrder_Taken(TQ_LOCK_KERNEL_SHM);
    bool other = false;
    std::thread([&] { other = LockOrder_MayTake(TQ_LOCK_CARD); }).join();
    EXPECT_TRUE(other);
    releaseAll();
}

#ifndef TQ_LOCK_ORDER_ABORT
TEST(LockOrder, ARefusalIsLogged)
{
    tqtest::mkdirs(TQ_PATH_LOG_DIR);
    unlink(TQ_PATH_LOG_FILE);
    LockOrder_Taken(TQ_LOCK_DEVICE_LIST);
    EXPECT_FALSE(LockOrder_MayTake(TQ_LOCK_CARD));
    releaseAll();
    std::string log = tqtest::readFile(TQ_PATH_LOG_FILE);
    unlink(TQ_PATH_LOG_FILE);
    rmdir(TQ_PATH_LOG_DIR);
    EXPECT_NE(log.find(violation(TQ_LOCK_CARD, TQ_LOCK_DEVICE_LIST)), std::string::npos) << log;
}
#endif
}  // namespace
