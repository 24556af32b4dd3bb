// The user's PIN table: one record per process of the user that binds the
// kernel, holding its cached PINs. The table is the user's alone (mode 0600),
// so that no other local user reads, plants or clears a cached PIN.
#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "CTQMutex.h"
#include "ProcessIdentity.h"
#include "ProcessStart.h"
#include "TQLockFile.h"
#include "TQLog.h"
#include "TQOneName.h"
#include "shm/ShmInternal.h"
#include "tq_paths.h"

namespace tqshm
{
namespace
{
// This process's start in clock ticks after boot; 0 when /proc cannot say
// (the other processes then take its record for a dead one's: its PINs are
// its own alone).
uint64_t ownStart()
{
    unsigned long long start = 0;
    bool gone = false;
    return ReadProcessStart(getpid(), &start, &gone) ? start : 0;
}
}  // namespace

bool recordLives(const TQShmPinRecord* rec)
{
    const uint64_t id = rec->processId;
    if (id == 0 || id > 0x7FFFFFFFULL)
        return false;
    // The process of the pid that started when the record's did, and is
    // still this user's: a later process that got the pid is another one,
    // and a zombie has ended.
    TQProcessId now;
    return NameProcess(static_cast<pid_t>(id), &now) && now.start == rec->processStart &&
           now.euid == geteuid();
}

bool pinsOfALiveProcess(TQShmPinRecord* rec)
{
    if (recordLives(rec))
        return true;
    bool held = false;
    for (size_t slot = 0; slot < TQ_SHM_SLOT_COUNT; ++slot)
        held = held || rec->entry[slot].pin[0] != 0;
    if (held)
        TQ_LOG(0x4000, "the PINs cached by process %llu, which has ended, are wiped",
               static_cast<unsigned long long>(rec->processId));
    memset(rec->entry, 0, sizeof rec->entry);
    return false;
}

namespace
{
// The user's own table of one name, closed to others, of its size or empty.
bool ownTable(const struct stat& st)
{
    return TQOneNameRegularFile(st) && st.st_uid == geteuid() && (st.st_mode & 077) == 0 &&
           (st.st_size == 0 || st.st_size == static_cast<off_t>(TQ_SHM_PIN_TABLE_SIZE));
}

// The table at the name as this user may use it: its descriptor, or -1.
// Root puts a table of its own in the place of anything else there (made
// under a name of its own, then renamed over the name, so that nobody comes
// in between); any other user removes a second name of its own file (a hard
// link another user made there: never written) and makes the table anew,
// and refuses another user's object.
int openOwnTable(const char* name)
{
    const std::string path = TQ_PATH_SHM_DIR + std::string(name + (name[0] == '/'));
    for (int attempt = 0; attempt < 2; ++attempt)
    {
        const int fd = shm_open(name, O_RDWR | O_CREAT, 0600);
        if (fd < 0)
        {
            TQ_LOG(0x4000, "openPinTable: %s cannot be opened, errno %d", name, errno);
            return -1;
        }
        struct stat st;
        const bool got = fstat(fd, &st) == 0;
        if (got && ownTable(st))
            return fd;
        close(fd);
        if (geteuid() == 0)
        {
            TQ_LOG(0x4000, "openPinTable: %s is no table of root's: replaced", name);
            std::string own;
            const int made = TQMakeOwnFile(path.c_str(), 0600, &own);
            if (made >= 0 && TQPutOver(own.c_str(), path.c_str(), false) == 0)
                return made;
            if (made >= 0)
            {
                unlink(own.c_str());
                close(made);
            }
            return -1;
        }
        if (!got || !S_ISREG(st.st_mode) || st.st_nlink == 1 || st.st_uid != geteuid())
            break;
        TQ_LOG(0x4000, "openPinTable: %s is one more name of a file: removed", name);
        shm_unlink(name);
    }
    TQ_LOG(0x4000, "openPinTable: %s is not this user's own; no PIN is cached", name);
    return -1;
}
}  // namespace

bool openPinTable(const char* name, TQShmPinRecord** table)
{
    *table = nullptr;
    const int fd = openOwnTable(name);
    if (fd < 0)
        return true;
    // Its pages taken now (also those of a table made without): no write
    // through the mapping can fault for want of memory.
    const int err = posix_fallocate(fd, 0, TQ_SHM_PIN_TABLE_SIZE);
    void* map = MAP_FAILED;
    if (err == 0)
        map = mmap(nullptr, TQ_SHM_PIN_TABLE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    else
        TQ_LOG(0x4000, "openPinTable: %s cannot be reserved, errno %d", name, err);
    close(fd);
    if (map != MAP_FAILED)
        *table = static_cast<TQShmPinRecord*>(map);
    return err == 0;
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
    const uint64_t start = ownStart();
    long chosen = -1;
    for (long r = 0; r < TQ_SHM_PROCESS_RECORDS && chosen < 0; ++r)
        if (record(r)->processId == self && record(r)->processStart == start)
            chosen = r;
    for (long r = 0; r < TQ_SHM_PROCESS_RECORDS && chosen < 0; ++r)
    {
        // A record whose process has ended is free again, so that hosts that
        // were killed do not use up the table.
        if (!recordLives(record(r)))
        {
            chosen = r;
            // What a dead process cached is not this process's.
            clearPins(record(r));
        }
    }
    if (chosen >= 0)
    {
        record(chosen)->processId = self;
        record(chosen)->processStart = start;
    }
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
        if (recordLives(record(r)))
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
