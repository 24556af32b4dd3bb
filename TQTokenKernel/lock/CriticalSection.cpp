#include "lock/CriticalSection.h"

#include <cstring>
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
    if (mutex == nullptr)
        return TQ_ERROR_INVALID_ARG;
    TQLockKind level = levelOf(mutex);
    if (!LockOrder_MayTake(level))
        return TQ_ERROR_LOCK_ORDER;
    if (mutex->Lock() != 0)
        return TQ_ERROR_INVALID_ARG;
    LockOrder_Taken(level);
    return 0;
}

unsigned long LeaveCriticalSection(CTQMutex* mutex)
{
    if (mutex == nullptr || mutex->Unlock() != 0)
        return TQ_ERROR_INVALID_ARG;
    LockOrder_Released(levelOf(mutex));
    return 0;
}
