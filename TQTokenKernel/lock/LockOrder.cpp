/*
 * Keeps a per-thread count of the locks held at each level, which callers raise and lower around
 * their takes, and judges a new take by it.
 */
#include "lock/LockOrder.h"

namespace
{
thread_local unsigned int t_held[TQ_LOCK_LEVELS] = {0, 0, 0, 0};
}

bool LockOrder_MayTake(TQLockLevel level)
{
    if (t_held[level] > 0)
        return true;
    // While level 3 is held, a first take of level 2 is refused.
    for (int higher = level + 1; higher < TQ_LOCK_LEVELS; ++higher)
        if (t_held[higher] > 0)
            return false;
    return true;
}

void LockOrder_Taken(TQLockLevel level)
{
    ++t_held[level];
}

void LockOrder_Released(TQLockLevel level)
{
    if (t_held[level] > 0)
        --t_held[level];
}

unsigned int LockOrder_Depth(TQLockLevel level)
{
    return t_held[level];
}
