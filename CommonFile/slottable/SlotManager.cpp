#include "SlotManager.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>
#include <vector>

#include "PlatformApi.h"
#include "ProcessStart.h"
#include "SharedMemory.h"
#include "ShmNames.h"
#include "TQGuard.h"
#include "TQLog.h"
#include "TQResultCodes.h"
#include "TQTokenInfo.h"
#include "WinProcLock.h"

int g_MgrProcIndex = -1;
std::atomic<int32_t> g_nThreadExit(0);
static_assert(std::atomic<int32_t>::is_always_lock_free, "stop flag set from signal handlers");

namespace
{
const char kManufacturer[] = "TQ";
const char kLibraryDescription[] = "Korvel PKCS11 LIBRARY";
const char kSlotDescription[] = "The Cryptographic Device";
const char kSlotManufacturer[] = "Korvel Co.,Ltd.";

// Within the kernel's token information record.
const size_t kSerialOffset = offsetof(TQ_TOKEN_INFO32, serialNumber);
const size_t kSerialLength = sizeof(TQ_TOKEN_INFO32::serialNumber);
const size_t kFlagsOffset = offsetof(TQ_TOKEN_INFO32, flags);  // read as 8 bytes

const unsigned kPollMs = 1000;      // the own event word, once a second
const unsigned kStopCheckMs = 100;  // the stop flag, within a tenth of that

TQ_SLOT_TABLE* mappedTable()
{
    return static_cast<TQ_SLOT_TABLE*>(g_pSharedMemory);
}

// One hold of the slot-table lock for the scope.
class TableHold
{
public:
    TableHold() : m_result(WinProcLock()) {}
    ~TableHold()
    {
        if (m_result == 0)
            WinProcUnLock();
    }
    unsigned long Result() const { return m_result; }

private:
    TableHold(const TableHold&) = delete;
    TableHold& operator=(const TableHold&) = delete;
    unsigned long m_result;
};

// body(table) under one hold of the lock; the table must be mapped.
template <typename F>
unsigned long underLock(F&& body)
{
    return TQGuard(TQ_ERROR_GENERAL,
                   [&]() -> unsigned long
                   {
                       TQ_SLOT_TABLE* table = mappedTable();
                       if (table == nullptr)
                           return TQ_ERROR_MEMORY;
                       TableHold hold;
                       if (hold.Result() != 0)
                           return hold.Result();
                       return body(*table);
                   });
}

bool validSlot(unsigned long slot)
{
    return slot < TQ_SLOT_COUNT;
}

// The event word is polled without the lock, so every access is atomic.
int32_t loadWord(const TQ_SLOT_PROCESS_RECORD& record)
{
    return __atomic_load_n(&record.slotmap, __ATOMIC_ACQUIRE);
}

void storeWord(TQ_SLOT_PROCESS_RECORD& record, int32_t value)
{
    __atomic_store_n(&record.slotmap, value, __ATOMIC_RELEASE);
}

// Text, then blanks to the field's end (no NUL).
void blankPadded(uint8_t* field, size_t width, const char* text)
{
    memset(field, ' ', width);
    memcpy(field, text, strlen(text));
}

// Text, a NUL, then blanks to the field's end.
void terminatedBlankPadded(uint8_t* field, size_t width, const char* text)
{
    blankPadded(field, width, text);
    field[strlen(text)] = '\0';
}

// The length of the stored name, or 0 when there is none: no NUL within the
// field, nothing before it, or only blanks (a cleared slot).
size_t deviceNameLength(const TQ_SLOT_RECORD& record)
{
    const void* nul = memchr(record.deviceName, '\0', sizeof record.deviceName);
    if (nul == nullptr)
        return 0;
    size_t length = static_cast<const char*>(nul) - record.deviceName;
    for (size_t i = 0; i < length; ++i)
        if (record.deviceName[i] != ' ')
            return length;
    return 0;
}

bool slotPresent(const TQ_SLOT_RECORD& record)
{
    return record.present == 1 && deviceNameLength(record) > 0;
}

// The stored name and its NUL into a TQ_SLOT_DEVNAME_LEN-byte buffer.
void copyDeviceName(const TQ_SLOT_RECORD& record, char* name)
{
    size_t n = deviceNameLength(record);
    memcpy(name, record.deviceName, n);
    name[n] = '\0';
}

void writeSlotInfo(TQ_SLOT_RECORD& record, uint64_t flags, uint8_t version)
{
    TQ_SLOT_CK_SLOT_INFO& info = record.slotInfo;
    terminatedBlankPadded(info.slotDescription, sizeof info.slotDescription, kSlotDescription);
    terminatedBlankPadded(info.manufacturerID, sizeof info.manufacturerID, kSlotManufacturer);
    info.flags = flags;
    info.hardwareVersion = {version, 0};
    info.firmwareVersion = {version, 0};
    memset(info.pad, 0, sizeof info.pad);
}

void writeDeviceName(TQ_SLOT_RECORD& record, const char* name)
{
    memset(record.deviceName, 0, sizeof record.deviceName);
    memcpy(record.deviceName, name, strnlen(name, sizeof record.deviceName - 1));
}

void writeTokenInfo(TQ_SLOT_RECORD& record, const unsigned char* tokenInfo)
{
    memcpy(record.tokenInfo, tokenInfo, sizeof(TQ_TOKEN_INFO32));
    memset(record.tokenInfo + sizeof(TQ_TOKEN_INFO32), 0,
           sizeof record.tokenInfo - sizeof(TQ_TOKEN_INFO32));
}

// A key's fields of the slot. Absent: the removable-device flag alone, as a
// removal event leaves it.
void writeKey(TQ_SLOT_RECORD& record, unsigned long slot, bool present, const char* deviceName,
              const unsigned char* tokenInfo, void* hDevice)
{
    record.slotID = static_cast<int64_t>(slot);
    record.present = present ? 1 : 0;
    writeDeviceName(record, deviceName);
    record.deviceHandle = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(hDevice));
    writeTokenInfo(record, tokenInfo);
    writeSlotInfo(record,
                  present ? TQ_SLOT_FLAG_REMOVABLE_DEVICE | TQ_SLOT_FLAG_TOKEN_PRESENT
                          : TQ_SLOT_FLAG_REMOVABLE_DEVICE,
                  1);
}

void clearSlots(TQ_SLOT_TABLE& table)
{
    for (int n = 0; n < TQ_SLOT_COUNT; ++n)
    {
        TQ_SLOT_RECORD& record = table.slots[n];
        record.present = 0;
        memset(record.deviceName, ' ', sizeof record.deviceName);
        record.slotID = n;
        record.deviceHandle = 0;
        writeSlotInfo(record, TQ_SLOT_FLAG_REMOVABLE_DEVICE, 0);
        memset(record.reserved, ' ', sizeof record.reserved);
        TQ_LOG(0x4000, "SlotManagerClearSlotInfo() set slot = %d, flags = %d", n,
               static_cast<int>(record.slotInfo.flags));
    }
}

// The slot number to every in-use record without a pending event; a free
// record is left with none. A pending event is kept: its owner misses this one.
void postEvent(TQ_SLOT_TABLE& table, unsigned long slot)
{
    const TQ_SLOT_RECORD& record = table.slots[slot];
    for (int i = 0; i < TQ_SLOT_PROCESS_COUNT; ++i)
    {
        TQ_SLOT_PROCESS_RECORD& process = table.processes[i];
        if (process.inUse == 0)
        {
            storeWord(process, TQ_SLOT_EVENT_NONE);
            continue;
        }
        if (loadWord(process) != TQ_SLOT_EVENT_NONE)
            continue;
        storeWord(process, static_cast<int32_t>(slot));
        TQ_LOG(0x4000,
               "SlotManagerSetSlotChanged()->while(11111111111111111111111) set proc = %d, "
               "slot = %d, flags = %d present = %d",
               i, static_cast<int>(slot), static_cast<int>(record.slotInfo.flags),
               static_cast<int>(record.present));
        Sleep(1);
    }
}

// This process's start in clock ticks after boot; 0 when /proc cannot say.
uint64_t ownStart()
{
    unsigned long long start = 0;
    bool gone = false;
    return ReadProcessStart(getpid(), &start, &gone) ? start : 0;
}

// A record's owner is dead only when that is certain: no process of the pid,
// a zombie, or a process of the pid that started at another moment than the
// owner (the pid handed out again). Starts are compared in clock ticks after
// boot, never through the wall clock, which a process may see set forward or
// back. Anything unclear counts as alive, a record without its owner's start
// too while its pid lives.
bool ownerDead(const TQ_SLOT_PROCESS_RECORD& record)
{
    pid_t pid = record.pid;
    if (pid <= 0)  // kill() would ask about a group or every process
        return true;
    if (kill(pid, 0) != 0 && errno == ESRCH)
        return true;
    // The pid exists (kill answered so): a /proc that cannot be read (hidden
    // processes of other users) tells nothing more.
    unsigned long long start = 0;
    bool gone = false;
    if (!ReadProcessStart(pid, &start, &gone))
        return false;
    return gone || (record.ownerStart != 0 && record.ownerStart != start);
}

// The records of the living processes in the table a daemon before this one
// made (read without the lock: a record torn by its owner's write at that
// moment is only that record's loss).
std::vector<std::pair<int, TQ_SLOT_PROCESS_RECORD>> livingRecordsOfTheOldTable()
{
    std::vector<std::pair<int, TQ_SLOT_PROCESS_RECORD>> kept;
    char name[TQ_SHM_NAME_BUFFER] = {0};
    if (GetP11ShmName(name) != 0)
        return kept;
    int fd = -1;
    if (OpenSharedMemory_Nix(&fd, name) != 0)
        return kept;
    struct stat st;
    void* map = MAP_FAILED;
    if (fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(TQ_SLOT_TABLE_SIZE))
        map = mmap(nullptr, TQ_SLOT_TABLE_SIZE, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (map == MAP_FAILED)
        return kept;
    const TQ_SLOT_TABLE* old = static_cast<const TQ_SLOT_TABLE*>(map);
    for (int i = 0; i < TQ_SLOT_PROCESS_COUNT; ++i)
    {
        TQ_SLOT_PROCESS_RECORD r = old->processes[i];
        if (r.inUse != 0 && !ownerDead(r))
            kept.emplace_back(i, r);
    }
    munmap(map, TQ_SLOT_TABLE_SIZE);
    return kept;
}

bool ownedByMe(const TQ_SLOT_PROCESS_RECORD& record)
{
    return record.inUse != 0 && record.pid == getpid();
}
}  // namespace

unsigned long InitSharedMemory()
{
    return underLock(
        [](TQ_SLOT_TABLE& table)
        {
            table.slotCount = 0;
            memset(table.reserved, 0, sizeof table.reserved);
            TQ_SLOT_CK_INFO& info = table.info;
            memset(&info, 0, sizeof info);
            info.cryptokiVersion = {2, 20};
            blankPadded(info.manufacturerID, sizeof info.manufacturerID, kManufacturer);
            info.flags = 0;
            blankPadded(info.libraryDescription, sizeof info.libraryDescription,
                        kLibraryDescription);
            info.libraryVersion = {1, 1};
            clearSlots(table);
            for (TQ_SLOT_PROCESS_RECORD& process : table.processes)
            {
                memset(&process, 0, sizeof process);
                storeWord(process, TQ_SLOT_EVENT_NONE);
            }
            return 0UL;
        });
}

unsigned long SlotManagerInitialize()
{
    return TQGuard(TQ_ERROR_GENERAL,
                   []() -> unsigned long
                   {
                       // The processes registered in a table made before keep
                       // their places (and get this daemon's events) once
                       // they map the new one.
                       const auto kept = livingRecordsOfTheOldTable();
                       unsigned long rc = CreateSharedMemory();
                       if (rc == 0)
                           rc = AttachToSharedMemeory();
                       if (rc == 0)
                           rc = CreateWinProcLock();
                       if (rc == 0)
                           rc = InitSharedMemory();
                       if (rc == 0 && !kept.empty())
                           rc = underLock(
                               [&kept](TQ_SLOT_TABLE& table)
                               {
                                   for (const auto& k : kept)
                                   {
                                       table.processes[k.first] = k.second;
                                       storeWord(table.processes[k.first], TQ_SLOT_EVENT_NONE);
                                   }
                                   return 0UL;
                               });
                       if (rc != 0)
                           DetachFromSharedMemory();
                       return rc;
                   });
}

unsigned long SlotManagerFinalize()
{
    return TQGuard(TQ_ERROR_GENERAL,
                   []() -> unsigned long
                   {
                       {
                           TableHold hold;
                           DetachFromSharedMemory();
                       }
                       DestroyWinProcLock();
                       return 0;
                   });
}

unsigned long SlotManagerAddSlotInfo(unsigned long slot, const char* deviceName,
                                     const unsigned char* tokenInfo, void* hDevice,
                                     const unsigned char* label)
{
    if (!validSlot(slot) || deviceName == nullptr || tokenInfo == nullptr || label == nullptr)
        return TQ_ERROR_INVALID_ARG;
    return underLock(
        [&](TQ_SLOT_TABLE& table)
        {
            TQ_SLOT_RECORD& record = table.slots[slot];
            writeKey(record, slot, true, deviceName, tokenInfo, hDevice);
            memcpy(record.label, label, sizeof record.label);
            ++table.slotCount;
            return 0UL;
        });
}

unsigned long SlotManagerRemoveSlotInfo(unsigned long slot, const char* deviceName,
                                        const unsigned char* tokenInfo, void* hDevice)
{
    if (!validSlot(slot) || deviceName == nullptr || tokenInfo == nullptr)
        return TQ_ERROR_INVALID_ARG;
    return underLock(
        [&](TQ_SLOT_TABLE& table)
        {
            TQ_SLOT_RECORD& record = table.slots[slot];
            writeKey(record, slot, false, deviceName, tokenInfo, hDevice);
            memset(record.reserved, ' ', sizeof record.reserved);
            --table.slotCount;
            return 0UL;
        });
}

unsigned long SlotManagerClearSlotInfo()
{
    return underLock(
        [](TQ_SLOT_TABLE& table)
        {
            clearSlots(table);
            return 0UL;
        });
}

unsigned long SlotManagerChangeDeviceLabel(unsigned long slot, const unsigned char* label,
                                           unsigned long length)
{
    if (!validSlot(slot) || label == nullptr)
        return TQ_ERROR_INVALID_ARG;
    return underLock(
        [&](TQ_SLOT_TABLE& table)
        {
            TQ_SLOT_RECORD& record = table.slots[slot];
            if (!slotPresent(record))
                return 0UL;
            size_t n = length < sizeof record.label ? length : sizeof record.label;
            memset(record.label, 0, sizeof record.label);
            memcpy(record.label, label, n);
            record.slotInfo.flags = TQ_SLOT_FLAG_REMOVABLE_DEVICE | TQ_SLOT_FLAG_TOKEN_PRESENT;
            postEvent(table, slot);
            return 0UL;
        });
}

unsigned long SlotManagerGetSlotName(unsigned long slot, char* name)
{
    if (!validSlot(slot) || name == nullptr)
        return TQ_ERROR_INVALID_ARG;
    return underLock(
        [&](TQ_SLOT_TABLE& table)
        {
            const TQ_SLOT_RECORD& record = table.slots[slot];
            if (!slotPresent(record))
                return TQ_ERROR_SLOT_NOT_PRESENT;
            copyDeviceName(record, name);
            return 0UL;
        });
}

unsigned long SlotManagerGetSlotByName(unsigned long* slot, const char* name, unsigned long count)
{
    if (slot == nullptr || name == nullptr)
        return TQ_ERROR_INVALID_ARG;
    size_t wanted = strlen(name);
    if (wanted == 0)
        return 0;
    if (count > TQ_SLOT_COUNT)
        count = TQ_SLOT_COUNT;
    return underLock(
        [&](TQ_SLOT_TABLE& table)
        {
            for (unsigned long n = 0; n < count; ++n)
            {
                const TQ_SLOT_RECORD& record = table.slots[n];
                if (slotPresent(record) && deviceNameLength(record) >= wanted &&
                    memcmp(record.deviceName, name, wanted) == 0)
                {
                    *slot = n;
                    break;
                }
            }
            return 0UL;
        });
}

unsigned long SlotManagerGetSlotInfo(unsigned long slot, void** hDevice, char* name,
                                     unsigned char* label, unsigned char* serial, uint64_t* flags)
{
    if (!validSlot(slot) || hDevice == nullptr || name == nullptr || label == nullptr ||
        serial == nullptr || flags == nullptr)
        return TQ_ERROR_INVALID_ARG;
    return underLock(
        [&](TQ_SLOT_TABLE& table)
        {
            const TQ_SLOT_RECORD& record = table.slots[slot];
            if (!slotPresent(record))
                return TQ_ERROR_SLOT_NOT_PRESENT;
            *hDevice = reinterpret_cast<void*>(static_cast<uintptr_t>(record.deviceHandle));
            copyDeviceName(record, name);
            // Without the trailing blanks, but a run that starts inside a
            // UTF-16 unit keeps that unit's second byte.
            size_t used = sizeof record.label;
            while (used > 0 && record.label[used - 1] == ' ')
                --used;
            if (used % 2 != 0 && used < sizeof record.label)
                ++used;
            memcpy(label, record.label, used);
            memcpy(serial, record.tokenInfo + kSerialOffset, kSerialLength);
            uint64_t word = 0;
            memcpy(&word, record.tokenInfo + kFlagsOffset, sizeof word);
            *flags = word;
            return 0UL;
        });
}

unsigned long SlotManagerSetSlotChanged(unsigned long kind, unsigned long slot)
{
    if ((kind != TQ_SLOT_EVENT_ADDED && kind != TQ_SLOT_EVENT_REMOVED) || !validSlot(slot))
        return TQ_ERROR_INVALID_ARG;
    return underLock(
        [&](TQ_SLOT_TABLE& table)
        {
            TQ_SLOT_RECORD& record = table.slots[slot];
            // A key without a name could be neither opened nor found.
            if (kind == TQ_SLOT_EVENT_ADDED && deviceNameLength(record) == 0)
                return TQ_ERROR_SLOT_NOT_PRESENT;
            uint64_t flags = kind == TQ_SLOT_EVENT_ADDED
                                 ? TQ_SLOT_FLAG_REMOVABLE_DEVICE | TQ_SLOT_FLAG_TOKEN_PRESENT
                                 : TQ_SLOT_FLAG_REMOVABLE_DEVICE;
            record.slotInfo.flags = flags;
            record.present = static_cast<uint8_t>(flags & TQ_SLOT_FLAG_TOKEN_PRESENT);
            postEvent(table, slot);
            return 0UL;
        });
}

unsigned long SlotManagerGetSlotChanged(unsigned long* kind, unsigned long* slot)
{
    if (kind == nullptr || slot == nullptr)
        return TQ_ERROR_INVALID_ARG;
    for (;;)
    {
        int index = g_MgrProcIndex;
        TQ_SLOT_TABLE* table = mappedTable();
        if (index < 0 || index >= TQ_SLOT_PROCESS_COUNT)
            return TQ_ERROR_INVALID_ARG;
        if (table == nullptr)
            return TQ_ERROR_MEMORY;
        const TQ_SLOT_PROCESS_RECORD& own = table->processes[index];
        // The word is looked at once a second, the stop flag ten times as often.
        while (loadWord(own) == TQ_SLOT_EVENT_NONE)
        {
            for (unsigned waited = 0; waited < kPollMs; waited += kStopCheckMs)
            {
                if (g_nThreadExit.load() != 0)
                    return TQ_ERROR_FAILED;
                Sleep(kStopCheckMs);
            }
            // A table made anew by a new daemon is followed under the lock;
            // the record stays at its address.
            if (SharedMemoryReplaced())
                underLock([](TQ_SLOT_TABLE&) { return 0UL; });
        }
        bool delivered = false;
        unsigned long rc = underLock(
            [&](TQ_SLOT_TABLE& t)
            {
                TQ_SLOT_PROCESS_RECORD& process = t.processes[index];
                int32_t word = loadWord(process);
                if (word == TQ_SLOT_EVENT_NONE)
                    return 0UL;
                storeWord(process, TQ_SLOT_EVENT_NONE);
                if (word < 0 || word >= TQ_SLOT_COUNT)
                {
                    TQ_LOG(0x4000, "SlotManagerGetSlotChanged(): event word %d of proc %d dropped",
                           static_cast<int>(word), index);
                    return 0UL;
                }
                *slot = static_cast<unsigned long>(word);
                *kind = (t.slots[word].slotInfo.flags & TQ_SLOT_FLAG_TOKEN_PRESENT) != 0
                            ? TQ_SLOT_EVENT_ADDED
                            : TQ_SLOT_EVENT_REMOVED;
                delivered = true;
                return 0UL;
            });
        if (rc != 0)
            return rc;
        if (delivered)
            return 0;
    }
}

int SlotManagerRegisterProcess()
{
    int index = -1;
    bool reused = false;
    long firstFree = -1;
    unsigned long rc = underLock(
        [&](TQ_SLOT_TABLE& table)
        {
            for (int i = 0; i < TQ_SLOT_PROCESS_COUNT && index < 0; ++i)
            {
                const TQ_SLOT_PROCESS_RECORD& process = table.processes[i];
                // Its own record, unless a dead process of the same pid left it.
                if (ownedByMe(process) && !ownerDead(process))
                {
                    index = i;
                    reused = true;
                }
            }
            for (int i = 0; i < TQ_SLOT_PROCESS_COUNT && index < 0; ++i)
            {
                const TQ_SLOT_PROCESS_RECORD& process = table.processes[i];
                if (process.inUse == 0 || ownerDead(process))
                {
                    index = i;
                    firstFree = i;
                }
            }
            if (index < 0)
                return 0UL;
            TQ_SLOT_PROCESS_RECORD& process = table.processes[index];
            if (!reused)
            {
                // Taken anew: nothing of the last owner, its pending event
                // included, reaches this process.
                memset(&process, 0, sizeof process);
                storeWord(process, TQ_SLOT_EVENT_NONE);
            }
            process.inUse = 1;
            process.pid = getpid();
            process.ownerStart = ownStart();
            process.registerTime = static_cast<int64_t>(time(nullptr));
            g_MgrProcIndex = index;
            return 0UL;
        });
    if (rc != 0 || index < 0)
        return 0;
    // Printed once the lock is released: a stalled standard output must not
    // hold the table.
    if (reused)
    {
        printf("[GenAPI_RegisterProcess] reuse indx is %d\n", index);
    }
    else
    {
        printf("[GenAPI_RegisterProcess]  free is %ld\n", firstFree);
        printf("[GenAPI_RegisterProcess] free indx is %d\n", index);
    }
    fflush(stdout);
    return 1;
}

unsigned long SlotManagerUnRegisterProcess()
{
    int index = g_MgrProcIndex;
    if (index < 0 || index >= TQ_SLOT_PROCESS_COUNT)
        return TQ_ERROR_INVALID_ARG;
    unsigned long rc = underLock(
        [&](TQ_SLOT_TABLE& table)
        {
            TQ_SLOT_PROCESS_RECORD& process = table.processes[index];
            // A record that another process has taken since stays its own.
            if (process.pid == getpid())
            {
                memset(&process, 0, sizeof process);
                storeWord(process, TQ_SLOT_EVENT_NONE);
            }
            return 0UL;
        });
    if (rc == 0)
        g_MgrProcIndex = -1;
    return rc;
}
