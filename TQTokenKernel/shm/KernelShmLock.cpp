// The kernel-segment lock (CSP name + "TKSHMLOCK"), around every access to
// either segment.
#include <new>

#include "CTQMutex.h"
#include "ShmNames.h"
#include "TQLockOrder.h"
#include "TQLog.h"
#include "TQResultCodes.h"
#include "shm/ShmInternal.h"

using namespace tqshm;

// Manages the one process-wide lock object, g_pTokenShmLock, which must be created before it can
// be taken. Taking it passes the lock-order check first, then locks, records the hold and moves to
// replaced segments; releasing undoes the hold. With no lock object, both taking and releasing
// return an error.
unsigned long TokenKernelShm_CreateWinProcLock()
{
    if (g_pTokenShmLock != nullptr)
        return 0;
    char name[TQ_SHM_NAME_BUFFER] = {0};
    unsigned long rc = GetTokenShmLockName(name);
    if (rc != 0)
        return rc;
    g_pTokenShmLock = new (std::nothrow) CTQMutex(name);
    return g_pTokenShmLock != nullptr ? 0 : TQ_ERROR_INVALID_ARG;
}

unsigned long TokenKernelShm_WinProcLock()
{
    if (g_pTokenShmLock == nullptr)
        return TQ_ERROR_INVALID_ARG;
    // Asked before Lock, so that a take in the wrong order is refused instead of waiting, perhaps
    // in a deadlock.
    if (!LockOrder_MayTake(TQ_LOCK_KERNEL_SHM))
        return TQ_ERROR_LOCK_ORDER;
    if (g_pTokenShmLock->Lock() != 0)
        return TQ_ERROR_INVALID_ARG;
    LockOrder_Taken(TQ_LOCK_KERNEL_SHM);
    // Segments a new key daemon made anew are the ones to work on.
    FollowReplacedSegments();
    return 0;
}

unsigned long TokenKernelShm_WinProcUnLock()
{
    if (g_pTokenShmLock == nullptr || g_pTokenShmLock->Unlock() != 0)
        return TQ_ERROR_INVALID_ARG;
    LockOrder_Released(TQ_LOCK_KERNEL_SHM);
    return 0;
}

unsigned long TokenKernelShm_DestroyWinProcLock()
{
    delete g_pTokenShmLock;
    g_pTokenShmLock = nullptr;
    return 0;
}

bool TokenKernelShm_HasLock()
{
    return g_pTokenShmLock != nullptr;
}
