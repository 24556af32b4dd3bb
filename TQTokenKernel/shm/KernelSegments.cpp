// The life of the kernel's two segments in a process: created by the key
// daemon, opened by every other module, attached once per process however
// often it binds the kernel, and detached at its last unbinding.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "CTQDevice.h"
#include "CTQMutex.h"
#include "SharedMemory.h"
#include "ShmNames.h"
#include "TQLog.h"
#include "TQResultCodes.h"
#include "TQWipe.h"
#include "TQTokenKernelApi.h"
#include "core/KernelConfig.h"
#include "core/KernelState.h"
#include "device/DeviceMgr.h"
#include "shm/ShmInternal.h"

namespace tqshm
{
CTQMutex* g_pTokenShmLock = nullptr;
unsigned char* g_pKernelShm = nullptr;
TQShmSessionSegment* g_pSessionShm = nullptr;
TQShmPinRecord* g_pPinTable = nullptr;
long g_lProcessRecord = -1;

bool attached()
{
    return g_pTokenShmLock != nullptr && g_pKernelShm != nullptr && g_pSessionShm != nullptr;
}

unsigned long slotOf(void* hDevice, unsigned long* slot)
{
    // Not by the slot of a lost device: the slot may be another key's by now.
    int64_t s = 0;
    unsigned long rc = g_devMgr.GetCacheSlot(hDevice, &s);
    if (rc != 0)
        return rc;
    *slot = s < 0 ? TQ_SHM_SLOT_COUNT : static_cast<unsigned long>(s);
    return 0;
}
}  // namespace tqshm

using namespace tqshm;

namespace
{
// Bindings of this process that attached; only the last one detaches.
unsigned int g_uAttachCount = 0;
// This process created the segments, so its last detach removes their names.
bool g_bCreatedSegments = false;

// Made anew as the runtime makes every machine-wide segment (SharedMemory.h):
// root's open to every user's programs, anyone else's to that user alone.
// 0, or CreateSharedMemory_Nix's code (2: its pages cannot be had).
unsigned long createSegment(const char* name, size_t size)
{
    int fd = -1;
    const unsigned long rc = CreateSharedMemory_Nix(&fd, size, name);
    if (rc == 0)
        close(fd);
    return rc;
}

// The start's failure: TQ_ERROR_MEMORY, with errno ENOSPC when it was for
// want of room in the shared memory and ENOENT otherwise (a host tells its
// caller's want of memory from the want of the daemon's segments so).
unsigned long startFailed(bool noRoom)
{
    errno = noRoom ? ENOSPC : ENOENT;
    return TQ_ERROR_MEMORY;
}

// The segments' descriptors, kept while they are mapped: a segment that has
// lost its name was made anew by a new key daemon.
int g_kernelFd = -1;
int g_sessionFd = -1;
// Their names, for the look whether new ones stand there.
char g_kernelName[TQ_SHM_NAME_BUFFER] = {0};
char g_sessionName[TQ_SHM_NAME_BUFFER + sizeof TQ_SHM_SESSION_SUFFIX] = {0};

void keepFd(int* kept, int fd)
{
    if (*kept >= 0)
        close(*kept);
    *kept = fd;
}

// The segment mapped (at `at` in place of what is there, when given); its
// descriptor goes to *fd.
void* openSegment(const char* name, size_t size, int* fd, void* at = nullptr)
{
    // Not one of another user who is not root.
    int f = -1;
    if (OpenSharedMemory_Nix(&f, name) != 0)
        return nullptr;
    struct stat st;
    void* map = MAP_FAILED;
    // A shorter object would fault on access far inside the layout.
    if (fstat(f, &st) == 0 && st.st_size >= static_cast<off_t>(size))
        map = mmap(at, size, PROT_READ | PROT_WRITE, MAP_SHARED | (at != nullptr ? MAP_FIXED : 0),
                   f, 0);
    if (map == MAP_FAILED)
    {
        close(f);
        return nullptr;
    }
    keepFd(fd, f);
    return map;
}

// A mapping in place that failed may have taken the old one: it is put back.
void remapOld(int fd, void* at, size_t size)
{
    mmap(at, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0);
}

void detachSegments()
{
    if (g_pKernelShm != nullptr)
        munmap(g_pKernelShm, TQ_SHM_KERNEL_SIZE);
    if (g_pSessionShm != nullptr)
        munmap(g_pSessionShm, TQ_SHM_SESSION_SIZE);
    if (g_pPinTable != nullptr)
        munmap(g_pPinTable, TQ_SHM_PIN_TABLE_SIZE);
    g_pKernelShm = nullptr;
    g_pSessionShm = nullptr;
    g_pPinTable = nullptr;
    g_lProcessRecord = -1;
    keepFd(&g_kernelFd, -1);
    keepFd(&g_sessionFd, -1);
}

// The user's PIN table, left null when the user has none of its own: 0, or
// the memory error when its pages cannot be had.
unsigned long attachPinTable()
{
    char name[TQ_SHM_PIN_TABLE_NAME_LEN] = {0};
    if (TokenKernelShm_PinTableName(geteuid(), name) != 0)
        return 0;
    return openPinTable(name, &g_pPinTable) ? 0 : TQ_ERROR_MEMORY;
}

// The user's last process removes the table: nothing of its is left behind.
void removePinTableIfUnused()
{
    char name[TQ_SHM_PIN_TABLE_NAME_LEN] = {0};
    if (g_pPinTable != nullptr && !anyLiveRecord() &&
        TokenKernelShm_PinTableName(geteuid(), name) == 0)
        shm_unlink(name);
}

unsigned long segmentNames(char* kernelName, char* sessionName)
{
    unsigned long rc = GetTokenKenelShmName(kernelName);
    if (rc != 0)
        return rc;
    rc = GetSessionKeyShmName(sessionName);
    if (rc != 0)
        return rc;
    strcat(sessionName, TQ_SHM_SESSION_SUFFIX);
    return 0;
}

// The session keys an earlier segment held, into the one mapped now where it
// holds none for that key: a key keeps its session key over the start of a
// new key daemon, and a device opened before (which negotiates no more) wraps
// its commands under it still. At the key's old index when that one is free.
// A key that lost it meanwhile (replugged) answers the first wrapped command
// bare, and the channel negotiates anew.
void carrySessionKeys(const TQShmSessionSegment& old)
{
    TQShmSessionSegment& now = *g_pSessionShm;
    for (long k = 0; k < TQ_SHM_SLOT_COUNT; ++k)
    {
        const TQShmSessionKey& key = old.sessionKey[k];
        if (attrIsZero(old.attr[k]) || key.length == 0 || key.length > TQ_SHM_SESSION_KEY_LEN)
            continue;
        long n = indexOfAttr(old.attr[k]);
        if (n < 0 && attrIsZero(now.attr[k]))
        {
            memcpy(now.attr[k], old.attr[k], TQ_SHM_ATTR_LEN);
            n = k;
        }
        if (n < 0)
            n = indexForWrite(old.attr[k]);
        if (n < 0 || now.sessionKey[n].length != 0)
            continue;
        now.sessionKey[n] = key;
        if (now.programId[n].length == 0)
            now.programId[n] = old.programId[k];
    }
}

// A copy of a session-key segment, wiped when it goes.
struct SessionCopy
{
    TQShmSessionSegment segment;
    SessionCopy() { memset(&segment, 0, sizeof segment); }
    ~SessionCopy() { TQSecureWipe(&segment, sizeof segment); }
    SessionCopy(const SessionCopy&) = delete;
    SessionCopy& operator=(const SessionCopy&) = delete;
};

// The session-key segment that stands under the name (of root or of this
// user), copied; false when there is none of the full size.
bool copySessionSegment(const char* name, SessionCopy* out)
{
    int fd = -1;
    if (OpenSharedMemory_Nix(&fd, name) != 0)
        return false;
    struct stat st;
    void* map = MAP_FAILED;
    if (fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(sizeof out->segment))
        map = mmap(nullptr, sizeof out->segment, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (map == MAP_FAILED)
        return false;
    memcpy(&out->segment, map, sizeof out->segment);
    munmap(map, sizeof out->segment);
    return true;
}

void releaseAndDestroyLock()
{
    TokenKernelShm_WinProcUnLock();
    TokenKernelShm_DestroyWinProcLock();
}
}  // namespace

unsigned long TokenKernelShmApi_Initliaze(unsigned long ulModuleName)
{
    TQ_LOG(1, "enter TokenKernelShmApi_Initliaze ulModuleName=%d", static_cast<int>(ulModuleName));
    unsigned long rc = TokenKernelShm_CreateWinProcLock();
    if (rc != 0)
        return rc;
    rc = TokenKernelShm_WinProcLock();
    if (rc != 0)
        return rc;

    if (g_uAttachCount == 0)
    {
        char kernelName[TQ_SHM_NAME_BUFFER] = {0};
        char sessionName[TQ_SHM_NAME_BUFFER + sizeof TQ_SHM_SESSION_SUFFIX] = {0};
        rc = segmentNames(kernelName, sessionName);
        if (rc != 0)
        {
            releaseAndDestroyLock();
            return rc;
        }
        const bool creator = ulModuleName == TQ_MODULE_DAEMON;
        // The keys keep their session keys over a new start, also where the
        // segment is renewed in place: those of the segment there now go on.
        SessionCopy before;
        const bool carry = creator && copySessionSegment(sessionName, &before);
        if (creator)
        {
            unsigned long made = createSegment(kernelName, TQ_SHM_KERNEL_SIZE);
            if (made == 0)
                made = createSegment(sessionName, TQ_SHM_SESSION_SIZE);
            if (made != 0)
            {
                shm_unlink(kernelName);
                shm_unlink(sessionName);
                releaseAndDestroyLock();
                return startFailed(made == 2);
            }
        }
        g_pKernelShm =
            static_cast<unsigned char*>(openSegment(kernelName, TQ_SHM_KERNEL_SIZE, &g_kernelFd));
        g_pSessionShm = static_cast<TQShmSessionSegment*>(
            openSegment(sessionName, TQ_SHM_SESSION_SIZE, &g_sessionFd));
        if (g_pKernelShm == nullptr || g_pSessionShm == nullptr)
        {
            TQ_LOG(0x4000, "TokenKernelShmApi_Initliaze: the kernel segments cannot be opened");
            detachSegments();
            if (creator)
            {
                shm_unlink(kernelName);
                shm_unlink(sessionName);
            }
            releaseAndDestroyLock();
            return startFailed(false);
        }
        if (attachPinTable() != 0)
        {
            detachSegments();
            if (creator)
            {
                shm_unlink(kernelName);
                shm_unlink(sessionName);
            }
            releaseAndDestroyLock();
            return startFailed(true);
        }
        if (creator)
        {
            memset(g_pKernelShm, 0, TQ_SHM_CERT_CACHE_SIZE);
            memset(g_pSessionShm, 0, TQ_SHM_SESSION_SIZE);
            if (carry)
                carrySessionKeys(before.segment);
        }
        g_bCreatedSegments = creator;
        memcpy(g_kernelName, kernelName, sizeof g_kernelName);
        memcpy(g_sessionName, sessionName, sizeof g_sessionName);
    }

    // Cached PINs of the user's processes: cleared for all of them, except
    // that a further binding under mode 2 clears only this process's own.
    const uint64_t self = static_cast<uint64_t>(getpid());
    for (long r = 0; g_pPinTable != nullptr && r < TQ_SHM_PROCESS_RECORDS; ++r)
    {
        if (g_ulCachePIN != 2 || g_dwDllCount <= 1 || record(r)->processId == self)
            clearPins(record(r));
    }
    registerProcess();
    ++g_uAttachCount;

    TokenKernelShm_WinProcUnLock();
    TQ_LOG(1, "leave TokenKernelShmApi_Initliaze ulModuleName=%d\n",
           static_cast<int>(ulModuleName));
    return 0;
}

void tqshm::FollowReplacedSegments()
{
    if (g_uAttachCount == 0 || !attached() || g_bCreatedSegments ||
        (!SegmentNameMoved(g_kernelFd, g_kernelName) &&
         !SegmentNameMoved(g_sessionFd, g_sessionName)))
        return;
    char kernelName[TQ_SHM_NAME_BUFFER] = {0};
    char sessionName[TQ_SHM_NAME_BUFFER + sizeof TQ_SHM_SESSION_SUFFIX] = {0};
    if (segmentNames(kernelName, sessionName) != 0)
        return;
    // Both new ones must be there (the new daemon makes them under this
    // lock), else the old ones stay until they are.
    int probe = shm_open(sessionName, O_RDONLY, 0);
    if (probe < 0)
        return;
    close(probe);
    if (openSegment(kernelName, TQ_SHM_KERNEL_SIZE, &g_kernelFd, g_pKernelShm) == nullptr)
    {
        remapOld(g_kernelFd, g_pKernelShm, TQ_SHM_KERNEL_SIZE);
        return;
    }
    SessionCopy old;
    memcpy(&old.segment, g_pSessionShm, sizeof old.segment);
    if (openSegment(sessionName, TQ_SHM_SESSION_SIZE, &g_sessionFd, g_pSessionShm) == nullptr)
    {
        remapOld(g_sessionFd, g_pSessionShm, TQ_SHM_SESSION_SIZE);
        TQ_LOG(0x4000, "the new session-key segment cannot be mapped");
    }
    else
        carrySessionKeys(old.segment);
    // The new daemon's start cleared the records: this process takes one
    // again (what it cached stayed in the old segment).
    registerProcess();
    TQ_LOG(0x4000, "the kernel segments were made anew: this process maps the new ones");
}

unsigned long TokenKernelShmApi_Finalize(unsigned long /*ulModuleName*/)
{
    if (g_pTokenShmLock == nullptr)
        return 0;
    if (TokenKernelShm_WinProcLock() != 0)
    {
        // The lock is not to be had (another user may hold it): this
        // process's cached PINs go all the same; its record is its own.
        TQShmPinRecord* rec = nullptr;
        if (g_uAttachCount <= 1 && attached() && ownRecord(&rec))
        {
            clearPins(rec);
            rec->processId = 0;
            rec->processStart = 0;
        }
        return 0;
    }
    if (g_uAttachCount > 1)
    {
        --g_uAttachCount;
        TokenKernelShm_WinProcUnLock();
        return 0;
    }
    g_uAttachCount = 0;
    TQShmPinRecord* rec = nullptr;
    if (attached() && ownRecord(&rec))
    {
        clearPins(rec);
        rec->processId = 0;
        rec->processStart = 0;
    }
    removePinTableIfUnused();
    detachSegments();
    if (g_bCreatedSegments)
    {
        char kernelName[TQ_SHM_NAME_BUFFER] = {0};
        char sessionName[TQ_SHM_NAME_BUFFER + sizeof TQ_SHM_SESSION_SUFFIX] = {0};
        if (segmentNames(kernelName, sessionName) == 0)
        {
            shm_unlink(kernelName);
            shm_unlink(sessionName);
        }
        g_bCreatedSegments = false;
    }
    releaseAndDestroyLock();
    return 0;
}

bool TokenKernelShm_IsAttached()
{
    return attached();
}

long TokenKernelShm_ProcessRecord()
{
    return g_lProcessRecord;
}

unsigned long TokenKernelShm_PinTableName(unsigned long uid, char* buffer)
{
    static_assert(TQ_SHM_PIN_TABLE_NAME_LEN >= TQ_SHM_NAME_BUFFER + 32, "room for the name");
    char kernelName[TQ_SHM_NAME_BUFFER] = {0};
    unsigned long rc = GetTokenKenelShmName(kernelName);
    if (rc != 0)
        return rc;
    snprintf(buffer, TQ_SHM_PIN_TABLE_NAME_LEN, "%s%s%lu", kernelName, TQ_SHM_PIN_TABLE_SUFFIX,
             uid);
    return 0;
}

unsigned long TokenKernelShmApi_ClearMemInfo(CTQDevice* device, unsigned long flags)
{
    if (!attached())
        return TQ_ERROR_INVALID_HANDLE;
    // A slot without a device names no key: nothing to clear.
    if (device == nullptr || device->m_lSlotID < 0)
        return 0;
    if (device->m_lSlotID >= TQ_SHM_SLOT_COUNT)
        return TQ_ERROR_INVALID_ARG;
    return TokenKernelShmApi_ClearMemInfoBySlot(static_cast<unsigned long>(device->m_lSlotID),
                                                device->m_bAttr, flags);
}

unsigned long TokenKernelShmApi_ClearMemInfoBySlot(unsigned long slot, const unsigned char* attr,
                                                   unsigned long flags)
{
    if (!attached())
        return TQ_ERROR_INVALID_HANDLE;
    if (slot >= TQ_SHM_SLOT_COUNT)
        return TQ_ERROR_INVALID_ARG;
    unsigned char key[TQ_SHM_ATTR_LEN] = {0};
    if (attr != nullptr)
        attrKey(attr, TQ_SHM_ATTR_LEN, key);
    ShmLock lock;
    if (!lock.Held())
        return lock.Result();
    for (long r = 0; g_pPinTable != nullptr && r < TQ_SHM_PROCESS_RECORDS; ++r)
    {
        memset(&record(r)->entry[slot], 0, sizeof record(r)->entry[slot]);
        memset(&record(r)->defaultRefused[slot], 0, sizeof record(r)->defaultRefused[slot]);
    }
    memset(g_pKernelShm + slot * TQ_SHM_CERT_SLOT_SIZE, 0, TQ_SHM_CERT_SLOT_SIZE);
    // The session-key records are indexed by the key's attribute, not by this
    // process's slot number.
    const long k = attr != nullptr ? indexOfAttr(key) : -1;
    if (k >= 0)
    {
        memset(&g_pSessionShm->sessionKey[k], 0, sizeof g_pSessionShm->sessionKey[k]);
        if (flags & 1)
            memset(g_pSessionShm->attr[k], 0, TQ_SHM_ATTR_LEN);
    }
    return 0;
}
