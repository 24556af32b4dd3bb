#include "lock/CriticalSection.h"

#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>

#include "CTQMutex.h"
#include "TQLockOrder.h"
#include "TQLog.h"
#include "TQResultCodes.h"

namespace
{
TQLockKind levelOf(const CTQMutex* mutex)
{
    return strcmp(mutex->Name(), TQ_DEVICE_LIST_LOCK_NAME) == 0 ? TQ_LOCK_DEVICE_LIST
                                                                : TQ_LOCK_CONTAINER_LIST;
}

// The lists are the process's own: its threads exclude each other here,
// whatever becomes of the machine-wide lock file, which every user can lock.
std::recursive_mutex& localLock(TQLockKind level)
{
    static std::recursive_mutex devices, containers;
    return level == TQ_LOCK_DEVICE_LIST ? devices : containers;
}

// Per thread and list: whether each nested take got the lock file too, a
// bit per level. Plain data: a thread-local with a destructor would keep the
// library from being unloaded while the thread lives.
struct Takes
{
    unsigned depth;
    uint64_t named;
};
const unsigned kMaxDepth = 64;

Takes& takes(TQLockKind level)
{
    thread_local Takes devices, containers;
    return level == TQ_LOCK_DEVICE_LIST ? devices : containers;
}
}  // namespace

unsigned long InitializeCriticalSection(const char* name, CTQMutex** mutex)
{
    if (name == nullptr || mutex == nullptr || *mutex != nullptr)
        return TQ_ERROR_INVALID_ARG;
    *mutex = new (std::nothrow) CTQMutex(name);
    return *mutex != nullptr ? 0 : TQ_ERROR_MEMORY;
}

void DeleteCriticalSection(CTQMutex* mutex)
{
    delete mutex;
}

unsigned long EnterCriticalSection(CTQMutex* mutex)
{
    if (mutex == nullptr || !mutex->IsOpen())
        return TQ_ERROR_INVALID_ARG;
    TQLockKind level = levelOf(mutex);
    if (!LockOrder_MayTake(level))
        return TQ_ERROR_LOCK_ORDER;
    Takes& t = takes(level);
    if (t.depth >= kMaxDepth)
        return TQ_ERROR_INVALID_ARG;
    localLock(level).lock();
    // A lock file another process holds past the wait limit guards nothing of
    // this process's: its list is then guarded by the local lock alone.
    const bool named = mutex->Lock() == 0;
    if (!named)
        TQ_LOG(0x4000, "EnterCriticalSection: %s not got; this process's threads only",
               mutex->Name());
    const uint64_t bit = uint64_t(1) << t.depth;
    t.named = named ? (t.named | bit) : (t.named & ~bit);
    ++t.depth;
    LockOrder_Taken(level);
    return 0;
}

unsigned long LeaveCriticalSection(CTQMutex* mutex)
{
    if (mutex == nullptr)
        return TQ_ERROR_INVALID_ARG;
    TQLockKind level = levelOf(mutex);
    Takes& t = takes(level);
    if (t.depth == 0)
        return TQ_ERROR_INVALID_ARG;
    --t.depth;
    const bool named = (t.named >> t.depth) & 1;
    if (named)
        mutex->Unlock();
    localLock(level).unlock();
    LockOrder_Released(level);
    return 0;
}

ProcessListHold::ProcessListHold(TQLockKind level)
    : m_level(level),
      m_bHeld((level == TQ_LOCK_DEVICE_LIST || level == TQ_LOCK_CONTAINER_LIST) &&
              LockOrder_MayTake(level))
{
    if (!m_bHeld)
        return;
    localLock(level).lock();
    LockOrder_Taken(level);
}

ProcessListHold::~ProcessListHold()
{
    if (!m_bHeld)
        return;
    localLock(m_level).unlock();
    LockOrder_Released(m_level);
}
