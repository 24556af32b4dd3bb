/*
 * Joins one process-wide CTQMutex to the lock-order counts and turns exceptions into result codes.
 * CreateWinProcLock has to succeed before the first take. A take asks the lock order, locks the
 * mutex, counts the hold and then follows a replaced table, so that this last step runs under the
 * lock.
 */
#include "WinProcLock.h"

#include "CTQMutex.h"
#include "SharedMemory.h"
#include "ShmNames.h"
#include "TQLockOrder.h"
#include "TQResultCodes.h"

CTQMutex* g_pSharedMemoryLock = nullptr;

unsigned long CreateWinProcLock()
{
    try
    {
        char name[TQ_SHM_NAME_BUFFER] = {0};
        unsigned long result = GetP11ShmLockName(name);
        if (result != 0)
            return result;
        if (g_pSharedMemoryLock == nullptr)
            g_pSharedMemoryLock = new CTQMutex(name);
        return 0;
    }
    catch (...)
    {
        return TQ_ERROR_INVALID_ARG;
    }
}

unsigned long WinProcLock()
{
    try
    {
        if (g_pSharedMemoryLock == nullptr)
            return TQ_ERROR_INVALID_ARG;
        if (!LockOrder_MayTake(TQ_LOCK_SLOT_TABLE))
            return TQ_ERROR_LOCK_ORDER;
        if (g_pSharedMemoryLock->Lock() != 0)
            return TQ_ERROR_INVALID_ARG;
        // Counted only after Lock() has succeeded: a failed take must leave no count, or later
        // takes in this thread would be judged against a lock it does not hold.
        LockOrder_Taken(TQ_LOCK_SLOT_TABLE);
        // A table the key daemon made anew is the one to work on.
        FollowReplacedSharedMemory();
        return 0;
    }
    catch (...)
    {
        return TQ_ERROR_INVALID_ARG;
    }
}

unsigned long WinProcUnLock()
{
    try
    {
        if (g_pSharedMemoryLock == nullptr || g_pSharedMemoryLock->Unlock() != 0)
            return TQ_ERROR_INVALID_ARG;
        LockOrder_Released(TQ_LOCK_SLOT_TABLE);
        return 0;
    }
    catch (...)
    {
        return TQ_ERROR_INVALID_ARG;
    }
}

unsigned long DestroyWinProcLock()
{
    delete g_pSharedMemoryLock;
    g_pSharedMemoryLock = nullptr;
    return 0;
}
