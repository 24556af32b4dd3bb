/*
 * Counts, per thread, how often each lock kind is held, and turns down a take that goes against
 * the fixed levels. The counts guard nothing by themselves: a caller asks LockOrder_MayTake first,
 * takes its lock, then calls LockOrder_Taken, and calls LockOrder_Released after letting go.
 */
#include "TQLockOrder.h"

#include <cstdio>
#include <cstdlib>

#include "TQLog.h"

namespace
{
thread_local unsigned int t_held[TQ_LOCK_KINDS] = {0, 0, 0, 0, 0};

// The leaves share the last level: neither may be taken inside the other.
const int kLevel[TQ_LOCK_KINDS] = {0, 1, 2, 3, 3};
const char* const kName[TQ_LOCK_KINDS] = {"card lock", "GLOBAL_VECTOR_LOCK",
                                          "GLOBAL_CONTAINER_LOCK", "kernel-segment lock",
                                          "slot-table lock"};
}  // namespace

const char* LockOrder_Name(TQLockKind kind)
{
    return kind >= 0 && kind < TQ_LOCK_KINDS ? kName[kind] : "unknown lock";
}

bool LockOrder_MayTake(TQLockKind kind)
{
    if (t_held[kind] > 0)
        return true;
    for (int held = 0; held < TQ_LOCK_KINDS; ++held)
    {
        // A held lock bars the take when its level is equal or higher: with the container list (2)
        // held the card lock (0) is refused, as is the slot table (3) under the kernel segment
        // (3).
        if (held == kind || t_held[held] == 0 || kLevel[held] < kLevel[kind])
            continue;
#ifdef TQ_LOCK_ORDER_ABORT
        fprintf(stderr, "lock order: %s taken while %s is held\n", kName[kind], kName[held]);
        fflush(stderr);
        abort();
#else
        TQ_LOG(0x4000, "lock order: %s refused while %s is held", kName[kind], kName[held]);
        return false;
#endif
    }
    return true;
}

void LockOrder_Taken(TQLockKind kind)
{
    ++t_held[kind];
}

void LockOrder_Released(TQLockKind kind)
{
    if (t_held[kind] > 0)
        --t_held[kind];
}

unsigned int LockOrder_Depth(TQLockKind kind)
{
    return t_held[kind];
}
