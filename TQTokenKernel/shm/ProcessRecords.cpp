// The table of process records in the kernel segment: one record per process
// that binds the kernel, holding its cached PINs.
#include <cerrno>
#include <cstring>

#include <signal.h>
#include <unistd.h>

#include "TQLog.h"
#include "shm/ShmInternal.h"

namespace tqshm
{
namespace
{
// A record whose process is gone is free again, so that hosts that were
// killed do not use up the table.
bool recordIsFree(const TQShmProcessRecord* rec)
{
    uint64_t id = rec->processId;
    if (id == 0)
        return true;
    if (id > 0x7FFFFFFFULL)
        return true;
    return kill(static_cast<pid_t>(id), 0) != 0 && errno == ESRCH;
}
}  // namespace

TQShmProcessRecord* record(long r)
{
    return reinterpret_cast<TQShmProcessRecord*>(g_pKernelShm + TQ_SHM_CERT_CACHE_SIZE) + r;
}

void clearPins(TQShmProcessRecord* rec)
{
    memset(rec->pin, 0, sizeof rec->pin);
}

void registerProcess()
{
    const uint64_t self = static_cast<uint64_t>(getpid());
    long chosen = -1;
    for (long r = 0; r < TQ_SHM_PROCESS_RECORDS && chosen < 0; ++r)
        if (record(r)->processId == self)
            chosen = r;
    for (long r = 0; r < TQ_SHM_PROCESS_RECORDS && chosen < 0; ++r)
    {
        if (recordIsFree(record(r)))
        {
            chosen = r;
            // What a dead process cached is not this process's.
            clearPins(record(r));
        }
    }
    if (chosen >= 0)
        record(chosen)->processId = self;
    else
        TQ_LOG(0x4000, "TokenKernelShmApi_Initliaze: all %d process records are taken",
               TQ_SHM_PROCESS_RECORDS);
    g_lProcessRecord = chosen;
}

bool ownRecord(TQShmProcessRecord** rec)
{
    if (g_lProcessRecord < 0)
        return false;
    *rec = record(g_lProcessRecord);
    return (*rec)->processId == static_cast<uint64_t>(getpid());
}
}  // namespace tqshm
