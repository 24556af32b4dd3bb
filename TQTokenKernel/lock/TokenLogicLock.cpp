/*
 * Makes lock-file mutexes under the staging root's tmp directory and runs the takes and releases
 * of the card lock. A take passes the lock-order check, then a bounded wait, and is counted for
 * the thread only once it is got. A process hold is built from an ordinary take, so it meets the
 * same refusals.
 */
#include "lock/TokenLogicLock.h"

#include <cstdio>

#include "CTQMutex.h"
#include "TQLockOrder.h"
#include "TQLog.h"
#include "TQResultCodes.h"
#include "core/KernelConfig.h"
#include "tq_paths.h"

CTQMutex* g_pCardLock = nullptr;
CTQMutex* g_pCardLockApl = nullptr;

unsigned long createMutex(const char* name, CTQMutex** mapping)
{
    if (name == nullptr || mapping == nullptr)
        return TQ_ERROR_LIBRARY_MISSING;
    *mapping = nullptr;
    char path[MAX_PATH];
    if (snprintf(path, sizeof path, "%s/tmp/%s", TQ_SYSROOT, name) >= static_cast<int>(sizeof path))
        return TQ_ERROR_LIBRARY_MISSING;
    CTQMutex* lock = CTQMutex::AtPath(path);
    if (lock == nullptr || !lock->IsOpen())
    {
        TQ_LOG(0x4000, "createMutex: %s cannot be used as the lock file", path);
        delete lock;
        return TQ_ERROR_LIBRARY_MISSING;
    }
    *mapping = lock;
    return 0;
}

unsigned long TokenLogicLock_Lock(void* /*device*/, void* /*holder*/)
{
    if (g_pCardLock == nullptr)
        return TQ_ERROR_INVALID_ARG;
    // Asked before the wait, since a take against the order must not block at all.
    if (!LockOrder_MayTake(TQ_LOCK_CARD))
        return TQ_ERROR_LOCK_ORDER;
    // Every user's processes can take the lock: nobody waits for it longer
    // than one exchange may take, nor past the deadline of the call.
    if (g_pCardLock->LockWithin(g_ulCardWaitTime) != 0)
    {
        TQ_LOG(0x4000, "TokenLogicLock_Lock: the card lock was not got within %lu ms",
               g_ulCardWaitTime);
        return TQ_ERROR_INVALID_ARG;
    }
    LockOrder_Taken(TQ_LOCK_CARD);
    return 0;
}

unsigned long TokenLogicLock_UnLock(void* /*holder*/)
{
    // The count falls only after a real release, so a failed one leaves the order check intact.
    if (g_pCardLock == nullptr || g_pCardLock->Unlock() != 0)
        return TQ_ERROR_INVALID_ARG;
    LockOrder_Released(TQ_LOCK_CARD);
    return 0;
}

unsigned long TokenLogicLock_HoldForProcess()
{
    unsigned long rc = TokenLogicLock_Lock(nullptr, nullptr);
    if (rc != 0)
        return rc;
    // Needs the lock in hand, so it sits between the take and the release: the thread's own take
    // ends below, while the process's hold stays until TokenLogicLock_EndProcessHold.
    g_pCardLock->KeepForProcess();
    TokenLogicLock_UnLock(nullptr);
    return 0;
}

void TokenLogicLock_EndProcessHold()
{
    if (g_pCardLock != nullptr)
        g_pCardLock->EndKeepForProcess();
}
