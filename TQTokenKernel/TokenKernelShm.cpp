/*
 * Shares certificates, cached PINs, session keys and program ids between processes through two
 * POSIX shared memory segments. The first attach of a process maps both segments, creating them
 * anew if it is the daemon module, and enters the process in a table of records; the last detach
 * undoes this. Certificates and PINs are found by slot number, session keys and program ids by the
 * device's attribute. The data calls check that the segments are attached, and work on them under
 * one named lock held by ShmLock. Calls that take a device handle query the device before that
 * lock is taken, then hand over to the variant that works by slot or attribute.
 */
#include "TokenKernelShm.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "CTQDevice.h"
#include "CTQMutex.h"
#include "KernelConfig.h"
#include "KernelState.h"
#include "LockOrder.h"
#include "ShmNames.h"
#include "TQLog.h"
#include "TQResultCodes.h"
#include "TQTokenKernelApi.h"

namespace
{
// These pointers belong to this process and are shared by all its bindings. The mapped addresses
// may differ in other processes, so no pointer may be stored inside the segments.
CTQMutex* g_pTokenShmLock = nullptr;
unsigned char* g_pKernelShm = nullptr;
TQShmSessionSegment* g_pSessionShm = nullptr;
// Index of this process's record, or -1 when detached or when the table was full. With -1 the
// process can still use certificates and session keys but caches no PIN of its own.
long g_lProcessRecord = -1;
// Bindings of this process that attached; only the last one detaches.
unsigned int g_uAttachCount = 0;
// This process created the segments, so its last detach removes their names.
bool g_bCreatedSegments = false;

// Attribute ids for TQToken_GetDeviceAttr. The first returns the record whose leading bytes key
// the session segment, the second the slot number.
const unsigned long kDeviceAttrRecord = 2;
const unsigned long kDeviceAttrSlot = 4;

// Holds the segment lock for a scope. Taking it can fail, so each user must check Held() before
// touching the segments; the destructor unlocks only what was really locked. Copies are forbidden
// because each would unlock once more.
class ShmLock
{
public:
    ShmLock() : m_ulResult(TokenKernelShm_WinProcLock()) {}
    ~ShmLock()
    {
        if (m_ulResult == 0)
            TokenKernelShm_WinProcUnLock();
    }
    bool Held() const { return m_ulResult == 0; }
    unsigned long Result() const { return m_ulResult; }

private:
    ShmLock(const ShmLock&) = delete;
    ShmLock& operator=(const ShmLock&) = delete;
    unsigned long m_ulResult;
};

bool attached()
{
    return g_pTokenShmLock != nullptr && g_pKernelShm != nullptr && g_pSessionShm != nullptr;
}

// Slots count from 0 but indexes from 1, so slot 2, index 3 lies two slots and two entries into
// the cache. Index 0 would point before the slot; callers check both ranges first.
unsigned char* certEntry(unsigned long slot, unsigned long index)
{
    return g_pKernelShm + slot * TQ_SHM_CERT_SLOT_SIZE + (index - 1) * TQ_SHM_CERT_ENTRY_SIZE;
}

// The length is stored high byte first in the two bytes before the certificate: 0x02 0x10 means
// 528.
unsigned long certLength(const unsigned char* entry)
{
    unsigned long len = (static_cast<unsigned long>(entry[0]) << 8) | entry[1];
    // Another process may have written anything: never read past the entry.
    return len > TQ_SHM_CERT_MAX_LEN ? TQ_SHM_CERT_MAX_LEN : len;
}

// The process records start right behind the certificate cache in the kernel segment. The index is
// not checked here.
TQShmProcessRecord* record(long r)
{
    return reinterpret_cast<TQShmProcessRecord*>(g_pKernelShm + TQ_SHM_CERT_CACHE_SIZE) + r;
}

// A PIN entry is one length byte followed by the PIN bytes, and a length of 0 means nothing is
// cached. The limit guards against a length byte written by another process.
unsigned long pinLength(const unsigned char* entry)
{
    return entry[0] > TQ_SHM_PIN_MAX_LEN ? TQ_SHM_PIN_MAX_LEN : entry[0];
}

void clearPins(TQShmProcessRecord* rec)
{
    memset(rec->pin, 0, sizeof rec->pin);
}

// A record whose process is gone is free again, so that hosts that were
// killed do not use up the table.
bool recordIsFree(const TQShmProcessRecord* rec)
{
    // An id of 0 marks a record that was never taken or was given back.
    uint64_t id = rec->processId;
    if (id == 0)
        return true;
    // No process can have such an id, and the cast below could turn it negative. 0xFFFFFFFF would
    // become -1, which kill takes to mean every process rather than one.
    if (id > 0x7FFFFFFFULL)
        return true;
    // Signal 0 delivers nothing and only tests for existence. A live process of another user fails
    // with EPERM, so only ESRCH counts as gone.
    return kill(static_cast<pid_t>(id), 0) != 0 && errno == ESRCH;
}

// The caller must hold the segment lock, or two processes could pick the same free record. A full
// table is logged but does not fail the start.
void registerProcess()
{
    const uint64_t self = static_cast<uint64_t>(getpid());
    long chosen = -1;
    // The process's own record is sought through the whole table before any free one is taken, so
    // a further binding does not occupy a second record.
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

// The id is compared again because a forked child inherits the index but has another pid, and must
// not treat its parent's record as its own. On false, rec may already point at that foreign
// record, so callers must not use it.
bool ownRecord(TQShmProcessRecord** rec)
{
    if (g_lProcessRecord < 0)
        return false;
    *rec = record(g_lProcessRecord);
    return (*rec)->processId == static_cast<uint64_t>(getpid());
}

// An all-zero attribute marks a free index in the session segment, so it cannot also identify a
// device.
bool attrIsZero(const unsigned char* attr)
{
    for (int i = 0; i < TQ_SHM_ATTR_LEN; ++i)
        if (attr[i] != 0)
            return false;
    return true;
}

// The first 32 bytes of an attribute record, zero-filled when it is shorter.
void attrKey(const unsigned char* attr, unsigned long attrLen, unsigned char* key)
{
    // Comparisons cover the full key length, so the bytes behind a short attribute must be zero
    // rather than leftovers. A null attribute gives an all-zero key, which no lookup finds.
    memset(key, 0, TQ_SHM_ATTR_LEN);
    if (attr != nullptr)
        memcpy(key, attr, attrLen < TQ_SHM_ATTR_LEN ? attrLen : TQ_SHM_ATTR_LEN);
}

void deviceAttrKey(const CTQDevice* device, unsigned char* key)
{
    attrKey(device->m_bAttr, TQ_SHM_ATTR_LEN, key);
}

// The result indexes attr, sessionKey and programId alike. The caller must hold the segment lock
// for as long as it uses the index.
long indexOfAttr(const unsigned char* key)
{
    // Without this test a zero key would match the first free index and pass for a known device.
    if (attrIsZero(key))
        return -1;
    for (long k = 0; k < TQ_SHM_SLOT_COUNT; ++k)
        if (memcmp(g_pSessionShm->attr[k], key, TQ_SHM_ATTR_LEN) == 0)
            return k;
    return -1;
}

// The device's index, or the first free one taken for it; -1 when none is free.
long indexForWrite(const unsigned char* key)
{
    // The whole table is searched before a free index is taken, otherwise a known device behind a
    // gap would get a second one.
    long k = indexOfAttr(key);
    // Storing a zero key would leave the index looking free, so it ends here with -1.
    if (k >= 0 || attrIsZero(key))
        return k;
    for (k = 0; k < TQ_SHM_SLOT_COUNT; ++k)
    {
        if (attrIsZero(g_pSessionShm->attr[k]))
        {
            memcpy(g_pSessionShm->attr[k], key, TQ_SHM_ATTR_LEN);
            return k;
        }
    }
    return -1;
}

// Asks the device for its slot number. A negative answer becomes TQ_SHM_SLOT_COUNT, one past the
// last slot, so the range check in the variants by slot rejects it.
unsigned long slotOf(void* hDevice, unsigned long* slot)
{
    unsigned char value[8] = {0};
    unsigned long len = sizeof value;
    unsigned long rc = TQToken_GetDeviceAttr(hDevice, kDeviceAttrSlot, value, &len);
    if (rc != 0)
        return rc;
    int64_t s = 0;
    memcpy(&s, value, sizeof s);
    *slot = s < 0 ? TQ_SHM_SLOT_COUNT : static_cast<unsigned long>(s);
    return 0;
}

// O_EXCL makes this fail if the name still exists, so the caller unlinks it first. A failure after
// shm_open leaves the new name behind, and the caller must unlink that as well. The new object
// reads as zeros once sized.
bool createSegment(const char* name, size_t size)
{
    int fd = shm_open(name, O_RDWR | O_CREAT | O_EXCL, 0777);
    if (fd < 0)
        return false;
    // Every user's processes open it, past the creator's umask.
    bool ok = fchmod(fd, 0777) == 0 && ftruncate(fd, static_cast<off_t>(size)) == 0;
    close(fd);
    return ok;
}

// Maps an existing segment and returns null on any failure; it never creates one. The mapping
// stays valid after the descriptor is closed.
void* openSegment(const char* name, size_t size)
{
    int fd = shm_open(name, O_RDWR, 0);
    if (fd < 0)
        return nullptr;
    struct stat st;
    // Starting from MAP_FAILED lets a failed fstat, a short object and a failed mmap share the one
    // test at the end.
    void* map = MAP_FAILED;
    // A shorter object would fault on access far inside the layout.
    if (fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(size))
        map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    return map == MAP_FAILED ? nullptr : map;
}

// Copes with only one segment being mapped, as after a half-failed start. It does not unlink
// names, and record pointers obtained earlier are invalid afterwards.
void detachSegments()
{
    if (g_pKernelShm != nullptr)
        munmap(g_pKernelShm, TQ_SHM_KERNEL_SIZE);
    if (g_pSessionShm != nullptr)
        munmap(g_pSessionShm, TQ_SHM_SESSION_SIZE);
    g_pKernelShm = nullptr;
    g_pSessionShm = nullptr;
    g_lProcessRecord = -1;
}

// Both names are derived afresh for creating and for unlinking. The session buffer must have room
// for the suffix on top of TQ_SHM_NAME_BUFFER, because strcat checks nothing.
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

// The unlock must come first, since the destroy call deletes the mutex object.
void releaseAndDestroyLock()
{
    TokenKernelShm_WinProcUnLock();
    TokenKernelShm_DestroyWinProcLock();
}
}  // namespace

// A second call keeps the existing lock and succeeds. On failure the pointer stays null, so a
// later call tries again.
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
    // Asked before blocking: two callers taking the same locks in opposite order could wait for
    // each other forever, so the wrong order is refused instead.
    if (!LockOrder_MayTake(TQ_LOCK_KERNEL_SHM))
    {
        TQ_LOG(0x4000, "TokenKernelShm_WinProcLock: refused, a later lock of the order is held");
        return TQ_ERROR_INVALID_ARG;
    }
    if (g_pTokenShmLock->Lock() != 0)
        return TQ_ERROR_INVALID_ARG;
    // Recorded only once the lock is really held, so that the order bookkeeping matches the mutex.
    LockOrder_Taken(TQ_LOCK_KERNEL_SHM);
    return 0;
}

// After a failed unlock the lock stays recorded as taken, because it may still be held.
unsigned long TokenKernelShm_WinProcUnLock()
{
    if (g_pTokenShmLock == nullptr || g_pTokenShmLock->Unlock() != 0)
        return TQ_ERROR_INVALID_ARG;
    LockOrder_Released(TQ_LOCK_KERNEL_SHM);
    return 0;
}

// Only drops this process's object and does not unlock it. The caller must have released the lock,
// and no other thread may still be using the pointer.
unsigned long TokenKernelShm_DestroyWinProcLock()
{
    delete g_pTokenShmLock;
    g_pTokenShmLock = nullptr;
    return 0;
}

// Attaches the process and counts the binding. Everything after the lock is taken runs under it,
// so no other process that respects the lock sees half-made segments; each failure exit must
// therefore release it.
unsigned long TokenKernelShmApi_Initliaze(unsigned long ulModuleName)
{
    TQ_LOG(1, "enter TokenKernelShmApi_Initliaze ulModuleName=%d", static_cast<int>(ulModuleName));
    unsigned long rc = TokenKernelShm_CreateWinProcLock();
    if (rc != 0)
        return rc;
    if (TokenKernelShm_WinProcLock() != 0)
        return TQ_ERROR_INVALID_ARG;

    // Only the first binding maps anything. If the daemon module binds second in a process, it
    // shares the existing mapping and creates no segments.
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
        if (creator)
        {
            // Names left by an earlier run would make the exclusive creation fail. A process that
            // still maps the old segments keeps that memory and does not see the new ones.
            shm_unlink(kernelName);
            shm_unlink(sessionName);
            if (!createSegment(kernelName, TQ_SHM_KERNEL_SIZE) ||
                !createSegment(sessionName, TQ_SHM_SESSION_SIZE))
            {
                // The first segment may exist when the second fails, so both names go and no
                // process opens an incomplete pair.
                shm_unlink(kernelName);
                shm_unlink(sessionName);
                releaseAndDestroyLock();
                return TQ_ERROR_MEMORY;
            }
        }
        g_pKernelShm = static_cast<unsigned char*>(openSegment(kernelName, TQ_SHM_KERNEL_SIZE));
        g_pSessionShm =
            static_cast<TQShmSessionSegment*>(openSegment(sessionName, TQ_SHM_SESSION_SIZE));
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
            return TQ_ERROR_MEMORY;
        }
        // Only the creator clears, as anyone else would wipe data in use. The process table lies
        // outside the first memset: its ids are zero in a new object, and the loop below clears
        // its PINs.
        if (creator)
        {
            memset(g_pKernelShm, 0, TQ_SHM_CERT_CACHE_SIZE);
            memset(g_pSessionShm, 0, TQ_SHM_SESSION_SIZE);
        }
        // Set only after both mappings succeeded. A process that merely opened the segments must
        // not unlink them on its last detach.
        g_bCreatedSegments = creator;
    }

    // Cached PINs: cleared for every process, except that a further binding
    // under mode 2 clears only this process's own entries.
    const uint64_t self = static_cast<uint64_t>(getpid());
    for (long r = 0; r < TQ_SHM_PROCESS_RECORDS; ++r)
    {
        if (g_ulCachePIN != 2 || g_dwDllCount <= 1 || record(r)->processId == self)
            clearPins(record(r));
    }
    registerProcess();
    // Counted after the last step that can fail, so a failed start needs no matching detach.
    ++g_uAttachCount;

    TokenKernelShm_WinProcUnLock();
    TQ_LOG(1, "leave TokenKernelShmApi_Initliaze ulModuleName=%d\n",
           static_cast<int>(ulModuleName));
    return 0;
}

// Reports 0 in every case. If the lock cannot be taken nothing changes, and the attach count keeps
// its value.
unsigned long TokenKernelShmApi_Finalize(unsigned long /*ulModuleName*/)
{
    if (g_pTokenShmLock == nullptr)
        return 0;
    if (TokenKernelShm_WinProcLock() != 0)
        return 0;
    // With three bindings attached, the first two calls only lower the count; the third releases
    // the record and the mappings.
    if (g_uAttachCount > 1)
    {
        --g_uAttachCount;
        TokenKernelShm_WinProcUnLock();
        return 0;
    }
    g_uAttachCount = 0;
    TQShmProcessRecord* rec = nullptr;
    // Must come before detachSegments, since rec points into the mapping. The PINs are wiped
    // before the id is zeroed, so a record given back holds none.
    if (attached() && ownRecord(&rec))
    {
        clearPins(rec);
        rec->processId = 0;
    }
    detachSegments();
    // Unlinking removes only the names. Processes that have the segments mapped go on using them,
    // but new ones cannot attach until they are created again.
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

bool TokenKernelShm_HasLock()
{
    return g_pTokenShmLock != nullptr;
}

bool TokenKernelShm_IsAttached()
{
    return attached();
}

long TokenKernelShm_ProcessRecord()
{
    return g_lProcessRecord;
}

// An unknown device, or one without a key, is no error: the call returns 0 with a length of 0. The
// buffer must hold TQ_SHM_SESSION_KEY_LEN bytes even if the stored key is shorter.
unsigned long TokenKernelShmApi_ReadSessionKey(CTQDevice* device, unsigned char* out,
                                               unsigned long* len)
{
    if (!attached())
        return TQ_ERROR_INVALID_HANDLE;
    if (device == nullptr || out == nullptr || len == nullptr)
        return TQ_ERROR_INVALID_ARG;
    if (*len < TQ_SHM_SESSION_KEY_LEN)
    {
        *len = TQ_SHM_SESSION_KEY_LEN;
        return TQ_ERROR_BUFFER_TOO_SMALL;
    }
    unsigned char key[TQ_SHM_ATTR_LEN];
    deviceAttrKey(device, key);
    ShmLock lock;
    if (!lock.Held())
        return TQ_ERROR_INVALID_HANDLE;
    long k = indexOfAttr(key);
    unsigned long keyLen = k < 0 ? 0 : g_pSessionShm->sessionKey[k].length;
    // The stored length comes from shared memory, so it is limited before it sizes a copy into the
    // caller's buffer.
    if (keyLen > TQ_SHM_SESSION_KEY_LEN)
        keyLen = TQ_SHM_SESSION_KEY_LEN;
    if (keyLen > 0)
        memcpy(out, g_pSessionShm->sessionKey[k].key, keyLen);
    *len = keyLen;
    return 0;
}

// Stores the key under the device's attribute and takes a free index on first use. It fails when
// the table is full or the attribute is all zeros.
unsigned long TokenKernelShmApi_WriteSessionKey(CTQDevice* device, const unsigned char* key,
                                                unsigned long len)
{
    if (!attached())
        return TQ_ERROR_INVALID_HANDLE;
    if (device == nullptr || key == nullptr || len == 0)
        return TQ_ERROR_INVALID_ARG;
    if (len > TQ_SHM_SESSION_KEY_LEN)
        return TQ_ERROR_BUFFER_TOO_SMALL;
    unsigned char attr[TQ_SHM_ATTR_LEN];
    deviceAttrKey(device, attr);
    ShmLock lock;
    if (!lock.Held())
        return TQ_ERROR_INVALID_HANDLE;
    long k = indexForWrite(attr);
    if (k < 0)
        return TQ_ERROR_INVALID_ARG;
    TQShmSessionKey& record = g_pSessionShm->sessionKey[k];
    // Cleared first so that a shorter key leaves no tail of the one before it.
    memset(record.key, 0, sizeof record.key);
    memcpy(record.key, key, len);
    record.length = static_cast<unsigned char>(len);
    return 0;
}

// Not attached, null device, lock failure and unknown device all give -1, so the caller cannot
// tell them apart.
long TokenKernelShmApi_GetSlotIDByATTR(CTQDevice* device)
{
    if (!attached() || device == nullptr)
        return -1;
    unsigned char attr[TQ_SHM_ATTR_LEN];
    deviceAttrKey(device, attr);
    ShmLock lock;
    if (!lock.Held())
        return -1;
    return indexOfAttr(attr);
}

// Stores the text with its length and no terminator. Null text or a length of 0 removes the stored
// text, but the device keeps its index.
unsigned long TokenKernelShmApi_WriteProgramID(CTQDevice* device, const char* text,
                                               unsigned long len)
{
    if (!attached())
        return TQ_ERROR_INVALID_HANDLE;
    if (device == nullptr)
        return TQ_ERROR_INVALID_ARG;
    if (len > TQ_SHM_PROGRAM_ID_MAX)
        return TQ_ERROR_BUFFER_TOO_SMALL;
    unsigned char attr[TQ_SHM_ATTR_LEN];
    deviceAttrKey(device, attr);
    ShmLock lock;
    if (!lock.Held())
        return TQ_ERROR_INVALID_HANDLE;
    if (text == nullptr || len == 0)
    {
        // Uses the plain lookup, because removing the text of an unknown device must not take a
        // free index for it.
        long k = indexOfAttr(attr);
        if (k >= 0)
            memset(&g_pSessionShm->programId[k], 0, sizeof g_pSessionShm->programId[k]);
        return 0;
    }
    long k = indexForWrite(attr);
    if (k < 0)
        return TQ_ERROR_INVALID_ARG;
    TQShmProgramId& record = g_pSessionShm->programId[k];
    memset(record.text, 0, sizeof record.text);
    memcpy(record.text, text, len);
    record.length = len;
    return 0;
}

// A null out asks for the size. With 12 bytes stored and room for 8, the call fails and sets len
// to 12. An unknown attribute is an error, while a known device without text succeeds with length
// 0. The copied text is not terminated.
unsigned long TokenKernelShmApi_ReadProgramIDByAttr(const unsigned char* attr,
                                                    unsigned long attrLen, char* out,
                                                    unsigned long* len)
{
    if (!attached())
        return TQ_ERROR_INVALID_HANDLE;
    if (len == nullptr)
        return TQ_ERROR_INVALID_ARG;
    unsigned char key[TQ_SHM_ATTR_LEN];
    attrKey(attr, attrLen, key);
    ShmLock lock;
    if (!lock.Held())
        return TQ_ERROR_INVALID_HANDLE;
    long k = indexOfAttr(key);
    if (k < 0)
        return TQ_ERROR_INVALID_ARG;
    const TQShmProgramId& record = g_pSessionShm->programId[k];
    unsigned long stored =
        record.length > TQ_SHM_PROGRAM_ID_MAX ? TQ_SHM_PROGRAM_ID_MAX : record.length;
    if (out == nullptr)
    {
        *len = stored;
        return 0;
    }
    if (*len < stored)
    {
        *len = stored;
        return TQ_ERROR_BUFFER_TOO_SMALL;
    }
    memcpy(out, record.text, stored);
    *len = stored;
    return 0;
}

unsigned long TokenKernelShmApi_ReadProgramID(void* hDevice, char* out, unsigned long* len)
{
    if (!attached())
        return TQ_ERROR_INVALID_HANDLE;
    // Has room for more than the key, but only the first TQ_SHM_ATTR_LEN bytes count in the
    // lookup.
    unsigned char attr[TQ_SHM_PROGRAM_ID_MAX] = {0};
    unsigned long attrLen = sizeof attr;
    unsigned long rc = TQToken_GetDeviceAttr(hDevice, kDeviceAttrRecord, attr, &attrLen);
    if (rc != 0)
        return rc;
    return TokenKernelShmApi_ReadProgramIDByAttr(attr, attrLen, out, len);
}

// Accepts the call, stores nothing and reports success.
unsigned long TokenKernelShmApi_WriteATR(CTQDevice*, const unsigned char*, unsigned long)
{
    return 0;
}

// An index outside 1 to TQ_SHM_CERT_ENTRIES gives TQ_ERROR_PIN_NOT_CACHED, whereas an empty entry
// gives TQ_ERROR_FAILED with length 0. Callers that tell these cases apart depend on the two
// codes.
unsigned long TokenKernelShmApi_ReadCert(unsigned long slot, unsigned long index,
                                         unsigned char* out, unsigned long* len)
{
    if (!attached())
        return TQ_ERROR_INVALID_HANDLE;
    if (out == nullptr || len == nullptr || slot >= TQ_SHM_SLOT_COUNT)
        return TQ_ERROR_INVALID_ARG;
    if (index < 1 || index > TQ_SHM_CERT_ENTRIES)
        return TQ_ERROR_PIN_NOT_CACHED;
    // Room for the largest certificate is demanded up front. As certLength never exceeds that
    // size, the copy below fits whatever the entry says.
    if (*len < TQ_SHM_CERT_MAX_LEN)
    {
        *len = TQ_SHM_CERT_MAX_LEN;
        return TQ_ERROR_BUFFER_TOO_SMALL;
    }
    ShmLock lock;
    if (!lock.Held())
        return TQ_ERROR_INVALID_HANDLE;
    const unsigned char* entry = certEntry(slot, index);
    unsigned long certLen = certLength(entry);
    TQ_LOG(1, "SlotReadCert  the dwSlotNO=%d the dwCertIndex=%d certificate len is %d",
           static_cast<int>(slot), static_cast<int>(index - 1), static_cast<int>(certLen));
    if (certLen == 0)
    {
        *len = 0;
        return TQ_ERROR_FAILED;
    }
    memcpy(out, entry + 2, certLen);
    *len = certLen;
    return 0;
}

unsigned long TokenKernelShmApi_WriteCertBySlot(unsigned long slot, unsigned long index,
                                                const unsigned char* data, unsigned long len)
{
    if (!attached())
        return TQ_ERROR_INVALID_HANDLE;
    if (slot >= TQ_SHM_SLOT_COUNT)
        return TQ_ERROR_INVALID_ARG;
    // Index 0 names no entry: the call succeeds and stores nothing. It also keeps index - 1 in the
    // log line below from wrapping.
    if (index == 0)
        return 0;
    if (index > TQ_SHM_CERT_ENTRIES)
        return TQ_ERROR_INVALID_ARG;
    TQ_LOG(1, "SlotWriteCert  the dwSlotNO=%d the dwCertIndex=%d certificate len is %d",
           static_cast<int>(slot), static_cast<int>(index - 1), static_cast<int>(len));
    if (len > TQ_SHM_CERT_MAX_LEN)
        return TQ_ERROR_BUFFER_TOO_SMALL;
    if (len == 0 || data == nullptr)
        return TQ_ERROR_INVALID_ARG;
    ShmLock lock;
    if (!lock.Held())
        return TQ_ERROR_INVALID_HANDLE;
    unsigned char* entry = certEntry(slot, index);
    // The whole entry is cleared first, so nothing of a longer earlier certificate remains behind
    // the new one.
    memset(entry, 0, TQ_SHM_CERT_ENTRY_SIZE);
    // High byte first, as certLength reads it: 528 is stored as 0x02 0x10.
    entry[0] = static_cast<unsigned char>(len >> 8);
    entry[1] = static_cast<unsigned char>(len);
    memcpy(entry + 2, data, len);
    return 0;
}

// Finds the slot through the device handle; the range checks on slot, index and length are left to
// the variant by slot.
unsigned long TokenKernelShmApi_WriteCert(void* hDevice, unsigned long index,
                                          const unsigned char* data, unsigned long len)
{
    if (!attached())
        return TQ_ERROR_INVALID_HANDLE;
    unsigned long slot = 0;
    unsigned long rc = slotOf(hDevice, &slot);
    if (rc != 0)
        return rc;
    TQ_LOG(1,
           "##TokenKernelShmApi_WriteCert##  dwCertIndex=%d,dwCertLen=%d ,dwDevSlotNO = %d "
           ",hDev=%lx",
           static_cast<int>(index), static_cast<int>(len), static_cast<int>(slot),
           reinterpret_cast<unsigned long>(hDevice));
    return TokenKernelShmApi_WriteCertBySlot(slot, index, data, len);
}

// Removes the entry only if it still holds exactly this certificate, so one written there since by
// another process survives. A mismatch, an index out of range or an empty certificate also returns
// 0.
unsigned long TokenKernelShmApi_DeleteSpecCertBySlot(unsigned long slot, unsigned long index,
                                                     const unsigned char* cert, unsigned long len)
{
    if (!attached())
        return TQ_ERROR_INVALID_HANDLE;
    if (slot >= TQ_SHM_SLOT_COUNT)
        return TQ_ERROR_INVALID_ARG;
    if (index < 1 || index > TQ_SHM_CERT_ENTRIES || cert == nullptr || len == 0)
        return 0;
    ShmLock lock;
    if (!lock.Held())
        return TQ_ERROR_INVALID_HANDLE;
    unsigned char* entry = certEntry(slot, index);
    // The length test must come first. certLength stays within the entry, so memcmp runs only for
    // a len that does too.
    if (certLength(entry) == len && memcmp(entry + 2, cert, len) == 0)
        memset(entry, 0, TQ_SHM_CERT_ENTRY_SIZE);
    return 0;
}

unsigned long TokenKernelShmApi_DeleteSpecCert(void* hDevice, unsigned long index,
                                               const unsigned char* cert, unsigned long len)
{
    if (!attached())
        return TQ_ERROR_INVALID_HANDLE;
    unsigned long slot = 0;
    unsigned long rc = slotOf(hDevice, &slot);
    if (rc != 0)
        return rc;
    return TokenKernelShmApi_DeleteSpecCertBySlot(slot, index, cert, len);
}

// Mode 1 reads only the PIN this process cached; mode 2 takes the first one found for the slot in
// any process's record.
unsigned long TokenKernelShmApi_ReadEncPinBySlot(unsigned long slot, unsigned char* out,
                                                 unsigned long* len, unsigned long mode)
{
    if (!attached())
        return TQ_ERROR_INVALID_HANDLE;
    if (out == nullptr || len == nullptr)
        return TQ_ERROR_INVALID_ARG;
    // This first check asks only for a minimum and reports the largest size a PIN can need. The
    // exact length is known, and checked again, once the entry is found.
    if (*len < TQ_SHM_PIN_READ_MIN)
    {
        *len = TQ_SHM_PIN_MAX_LEN;
        return TQ_ERROR_BUFFER_TOO_SMALL;
    }
    if (slot >= TQ_SHM_SLOT_COUNT || (mode != 1 && mode != 2))
        return TQ_ERROR_INVALID_ARG;
    ShmLock lock;
    if (!lock.Held())
        return TQ_ERROR_INVALID_HANDLE;
    const unsigned char* entry = nullptr;
    if (mode == 1)
    {
        TQShmProcessRecord* rec = nullptr;
        if (ownRecord(&rec) && rec->pin[slot][0] != 0)
            entry = rec->pin[slot];
    }
    else
    {
        // Table order decides which copy is used. Writes replace a slot's PIN in every record that
        // has one, so the copies normally agree.
        for (long r = 0; r < TQ_SHM_PROCESS_RECORDS && entry == nullptr; ++r)
            if (record(r)->pin[slot][0] != 0)
                entry = record(r)->pin[slot];
    }
    if (entry == nullptr)
        return TQ_ERROR_PIN_NOT_CACHED;
    unsigned long pinLen = pinLength(entry);
    if (*len < pinLen)
    {
        *len = pinLen;
        return TQ_ERROR_BUFFER_TOO_SMALL;
    }
    memcpy(out, entry + 1, pinLen);
    *len = pinLen;
    return 0;
}

unsigned long TokenKernelShmApi_ReadEncPin(void* hDevice, unsigned char* out, unsigned long* len,
                                           unsigned long mode)
{
    if (!attached())
        return TQ_ERROR_INVALID_HANDLE;
    unsigned long slot = 0;
    unsigned long rc = slotOf(hDevice, &slot);
    if (rc != 0)
        return rc;
    return TokenKernelShmApi_ReadEncPinBySlot(slot, out, len, mode);
}

// Null data or a length of 0 clears this process's PINs for all slots; the slot argument is then
// neither used nor checked.
unsigned long TokenKernelShmApi_WriteEncPinBySlot(unsigned long slot, const unsigned char* data,
                                                  unsigned long len)
{
    if (!attached())
        return TQ_ERROR_INVALID_HANDLE;
    if (data == nullptr || len == 0)
    {
        ShmLock lock;
        if (!lock.Held())
            return TQ_ERROR_INVALID_HANDLE;
        TQShmProcessRecord* rec = nullptr;
        if (ownRecord(&rec))
            clearPins(rec);
        return 0;
    }
    // One byte of the entry holds the length, so the PIN can take at most TQ_SHM_PIN_ENTRY_SIZE -
    // 1 bytes.
    if (len >= TQ_SHM_PIN_ENTRY_SIZE)
        return TQ_ERROR_BUFFER_TOO_SMALL;
    if (slot >= TQ_SHM_SLOT_COUNT)
        return TQ_ERROR_INVALID_ARG;
    ShmLock lock;
    if (!lock.Held())
        return TQ_ERROR_INVALID_HANDLE;
    TQShmProcessRecord* own = nullptr;
    // A failed ownRecord may have left own pointing at another process's record, and the loop
    // would then give that process a PIN it never cached.
    if (!ownRecord(&own))
        own = nullptr;
    // The own record gets the PIN even if it had none. If A has the slot cached, B does not and C
    // writes, then A and C hold the new PIN and B stays empty.
    for (long r = 0; r < TQ_SHM_PROCESS_RECORDS; ++r)
    {
        TQShmProcessRecord* rec = record(r);
        // The new PIN replaces the slot's PIN wherever one is cached.
        if (rec != own && rec->pin[slot][0] == 0)
            continue;
        memset(rec->pin[slot], 0, TQ_SHM_PIN_ENTRY_SIZE);
        rec->pin[slot][0] = static_cast<unsigned char>(len);
        memcpy(rec->pin[slot] + 1, data, len);
    }
    return 0;
}

unsigned long TokenKernelShmApi_WriteEncPin(void* hDevice, const unsigned char* data,
                                            unsigned long len)
{
    if (!attached())
        return TQ_ERROR_INVALID_HANDLE;
    unsigned long slot = 0;
    // Clearing needs no slot, so the device is not asked and the PINs can be dropped even when its
    // handle no longer answers.
    if (data != nullptr && len != 0)
    {
        unsigned long rc = slotOf(hDevice, &slot);
        if (rc != 0)
            return rc;
    }
    return TokenKernelShmApi_WriteEncPinBySlot(slot, data, len);
}

// Wipes the slot's PIN in every process's record, its certificates and its session key. With bit 0
// of flags set, as in 1 or 3, the attribute goes too and the index can be taken by another device;
// with 0 or 2 the device keeps it.
unsigned long TokenKernelShmApi_ClearMemInfo(unsigned long slot, unsigned long flags)
{
    if (!attached())
        return TQ_ERROR_INVALID_HANDLE;
    if (slot >= TQ_SHM_SLOT_COUNT)
        return TQ_ERROR_INVALID_ARG;
    ShmLock lock;
    if (!lock.Held())
        return TQ_ERROR_INVALID_HANDLE;
    for (long r = 0; r < TQ_SHM_PROCESS_RECORDS; ++r)
        memset(record(r)->pin[slot], 0, TQ_SHM_PIN_ENTRY_SIZE);
    memset(g_pKernelShm + slot * TQ_SHM_CERT_SLOT_SIZE, 0, TQ_SHM_CERT_SLOT_SIZE);
    memset(&g_pSessionShm->sessionKey[slot], 0, sizeof g_pSessionShm->sessionKey[slot]);
    if (flags & 1)
        memset(g_pSessionShm->attr[slot], 0, TQ_SHM_ATTR_LEN);
    return 0;
}
