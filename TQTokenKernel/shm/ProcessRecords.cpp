// The user's PIN table: one record per process of the user that binds the
// kernel, holding its cached PINs. The table is the user's alone (mode 0600),
// so that no other local user reads, plants or clears a cached PIN.
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "CTQMutex.h"
#include "TQLog.h"
#include "shm/ShmInternal.h"

namespace tqshm
{
namespace
{
// A record whose process is gone is free again, so that hosts that were
// killed do not use up the table.
bool recordIsFree(const TQShmPinRecord* rec)
{
    uint64_t id = rec->processId;
    if (id == 0)
        return true;
    if (id > 0x7FFFFFFFULL)
        return true;
    return kill(static_cast<pid_t>(id), 0) != 0 && errno == ESRCH;
}
}  // namespace

TQShmPinRecord* openPinTable(const char* name)
{
    int fd = shm_open(name, O_RDWR | O_CREAT, 0600);
    if (fd < 0)
    {
        TQ_LOG(0x4000, "openPinTable: %s cannot be opened, errno %d", name, errno);
        return nullptr;
    }
    struct stat st;
    void* map = MAP_FAILED;
    // Another user may have made an object under the name first: it is
    // neither read nor written.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & 077) != 0)
        TQ_LOG(0x4000, "openPinTable: %s is not this user's own; no PIN is cached", name);
    else if (st.st_size != 0 && st.st_size != static_cast<off_t>(TQ_SHM_PIN_TABLE_SIZE))
        TQ_LOG(0x4000, "openPinTable: %s has another size; no PIN is cached", name);
    else if (st.st_size == static_cast<off_t>(TQ_SHM_PIN_TABLE_SIZE) ||
             ftruncate(fd, static_cast<off_t>(TQ_SHM_PIN_TABLE_SIZE)) == 0)
        map = mmap(nullptr, TQ_SHM_PIN_TABLE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    return map == MAP_FAILED ? nullptr : static_cast<TQShmPinRecord*>(map);
}

TQShmPinRecord* record(long r)
{
    return g_pPinTable + r;
}

void clearPins(TQShmPinRecord* rec)
{
    memset(rec->entry, 0, sizeof rec->entry);
    memset(rec->defaultRefused, 0, sizeof rec->defaultRefused);
}

void registerProcess()
{
    g_lProcessRecord = -1;
    if (g_pPinTable == nullptr)
        return;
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

bool ownRecord(TQShmPinRecord** rec)
{
    if (g_pPinTable == nullptr || g_lProcessRecord < 0)
        return false;
    *rec = record(g_lProcessRecord);
    return (*rec)->processId == static_cast<uint64_t>(getpid());
}

bool anyLiveRecord()
{
    for (long r = 0; r < TQ_SHM_PROCESS_RECORDS; ++r)
        if (!recordIsFree(record(r)))
            return true;
    return false;
}
}  // namespace tqshm

void TokenKernelShm_ClearOwnPinsAtEnd()
{
    using namespace tqshm;
    // Only system calls and plain stores: this runs in a signal handler,
    // maybe while a thread of this process is inside the kernel.
    TQShmPinRecord* table = g_pPinTable;
    const long r = g_lProcessRecord;
    if (table == nullptr || r < 0 || r >= TQ_SHM_PROCESS_RECORDS)
        return;
    TQShmPinRecord* rec = table + r;
    if (rec->processId != static_cast<uint64_t>(getpid()))
        return;
    // The lock another process's read or write of the table holds, waited
    // for 200 ms at most: a dying process does not hang on it.
    const int fd = g_pTokenShmLock != nullptr ? g_pTokenShmLock->Descriptor() : -1;
    bool locked = false;
    for (int i = 0; fd >= 0 && i < 20 && !locked; ++i)
    {
        locked = flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (!locked)
        {
            const struct timespec tenMs = {0, 10 * 1000 * 1000};
            nanosleep(&tenMs, nullptr);
        }
    }
    volatile unsigned char* p = reinterpret_cast<volatile unsigned char*>(rec->entry);
    // The lengths first: a reader without the lock then finds no PIN rather
    // than a part of one.
    for (size_t slot = 0; slot < TQ_SHM_SLOT_COUNT; ++slot)
        p[slot * sizeof rec->entry[0] + offsetof(TQShmPinEntry, pin)] = 0;
    for (size_t i = 0; i < sizeof rec->entry; ++i)
        p[i] = 0;
    // The lock goes with the process; let go now, so that the others need
    // not wait for the end (a core dump may take a while).
    if (locked)
        flock(fd, LOCK_UN);
}
