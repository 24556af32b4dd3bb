/*
 * Moves slot, event and registration data between this process and the slot table in shared
 * memory. A locked call builds a TableLock, gives up if it is not held, and then copies in or out
 * before the lock ends with the scope. Two calls, the glance and the event peek, read single
 * fields with atomic loads instead and take the lock only when the table has been replaced.
 * Process records are reached by the index that registration gave out, and that index is checked
 * against the table's bounds on each use.
 */
#include "SlotTable.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <ctime>

#include <signal.h>

#include "P11Log.h"
#include "TQTokenInfo.h"
#include "SharedMemory.h"
#include "WinProcLock.h"

namespace
{
// Null as long as no shared memory is mapped, which is what the null tests on table() look for.
TQ_SLOT_TABLE* table()
{
    return static_cast<TQ_SLOT_TABLE*>(g_pSharedMemory);
}

// Scoped lock on the table. Construction can fail, so a caller asks Held() before touching table
// contents.
class TableLock
{
public:
    // The order of the test matters: with no table mapped, the lock is not even tried and m_held
    // stays false.
    TableLock() : m_held(table() != nullptr && WinProcLock() == 0) {}
    ~TableLock()
    {
        // Unlocks only what this object locked; a failed lock must not release another holder's.
        if (m_held)
            WinProcUnLock();
    }
    TableLock(const TableLock&) = delete;
    TableLock& operator=(const TableLock&) = delete;
    bool Held() const { return m_held; }

private:
    bool m_held;
};

// Signal 0 delivers nothing and only asks whether the process exists. A failure other than ESRCH,
// such as EPERM for another user's process, means it is alive. A pid of 0 or below is sorted out
// first, since kill would take it for a process group.
bool ownerGone(const TQ_SLOT_PROCESS_RECORD& rec)
{
    return rec.pid <= 0 || (kill(rec.pid, 0) != 0 && errno == ESRCH);
}

// Only works out an address and reads nothing from the record, so callers may call it before they
// test Held().
TQ_SLOT_PROCESS_RECORD* record(uint16_t index)
{
    return table() != nullptr && index < TQ_SLOT_PROCESS_COUNT ? &table()->processes[index]
                                                               : nullptr;
}
}  // namespace

CK_RV slot_table_snapshot(CK_SLOT_ID slot, SlotSnapshot* out)
{
    if (slot >= TQ_SLOT_COUNT)
        return CKR_SLOT_ID_INVALID;
    TableLock lock;
    if (!lock.Held())
        return CKR_FUNCTION_FAILED;
    slot_record_read(table()->slots[slot], out);
    return CKR_OK;
}

CK_RV slot_table_key_mark(CK_SLOT_ID slot, SlotKeyMark* out)
{
    if (slot >= TQ_SLOT_COUNT)
        return CKR_SLOT_ID_INVALID;
    TableLock lock;
    if (!lock.Held())
        return CKR_FUNCTION_FAILED;
    const TQ_SLOT_RECORD& rec = table()->slots[slot];
    // The same test of the name as slot_record_read makes, done in place. memchr is bounded by the
    // field, so a name without a terminator is not read past its end.
    out->present = rec.present == 1 && rec.deviceName[0] != '\0' &&
                   memchr(rec.deviceName, '\0', sizeof rec.deviceName) != nullptr;
    // Kept in one byte, so the value comes round again after 256 adds; the serial number beside it
    // still tells two keys apart.
    out->generation = table()->slotCount;
    memcpy(out->serial, rec.tokenInfo + offsetof(TQ_TOKEN_INFO32, serialNumber),
           sizeof out->serial);
    return CKR_OK;
}

// The fields are loaded one by one, so they may stem from different moments while a writer is at
// work, and the serial may be half old and half new. On false, *out is left as it was.
bool slot_table_key_glance(CK_SLOT_ID slot, SlotKeyMark* out)
{
    if (slot >= TQ_SLOT_COUNT || table() == nullptr)
        return false;
    // A table a new key daemon made is followed under the lock first: the
    // old one says nothing of the keys any more. Looked for at most every
    // tenth of a second (a look costs a call into the system).
    static std::atomic<long> lookedAt{-1000};
    struct timespec t;
    // The coarse clock is cheap to read, and its tick of some milliseconds is fine enough for a
    // 100 ms interval.
    clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
    // In milliseconds: 12 s and 345000000 ns give 12345.
    const long now = static_cast<long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
    // The start value of -1000 makes the first call look at once, even just after boot when now is
    // near 0.
    if (now - lookedAt.load(std::memory_order_relaxed) >= 100)
    {
        // Stored before the look, so that other threads arriving meanwhile mostly skip it; two
        // that pass the test together both look.
        lookedAt.store(now, std::memory_order_relaxed);
        if (SharedMemoryReplaced())
        {
            TableLock follow;
        }
    }
    const TQ_SLOT_RECORD& rec = table()->slots[slot];
    out->present = __atomic_load_n(&rec.present, __ATOMIC_ACQUIRE) == 1;
    out->generation = __atomic_load_n(&table()->slotCount, __ATOMIC_ACQUIRE);
    const uint8_t* serial = rec.tokenInfo + offsetof(TQ_TOKEN_INFO32, serialNumber);
    for (size_t i = 0; i < sizeof out->serial; ++i)
        out->serial[i] = __atomic_load_n(&serial[i], __ATOMIC_RELAXED);
    return true;
}

void slot_record_read(const TQ_SLOT_RECORD& rec, SlotSnapshot* out)
{
    // The name is copied first and judged in the copy, so a later change in shared memory cannot
    // undo the check.
    memcpy(out->deviceName, rec.deviceName, sizeof out->deviceName);
    memcpy(&out->slotInfo, &rec.slotInfo, sizeof out->slotInfo);
    memcpy(out->tokenInfo, rec.tokenInfo, sizeof out->tokenInfo);
    bool named = memchr(out->deviceName, '\0', sizeof out->deviceName) != nullptr &&
                 out->deviceName[0] != '\0';
    // An unterminated name becomes the empty string, so a reader of the snapshot never runs off
    // the field.
    if (!named)
        out->deviceName[0] = '\0';
    out->present = rec.present == 1 && named;
}

// With four slots, words 0 to 3 give that slot; 4 and the "no event" word -1 give false and leave
// *slot alone.
bool slot_event_word_slot(int32_t word, CK_SLOT_ID* slot)
{
    if (word < 0 || word >= TQ_SLOT_COUNT)
        return false;
    *slot = static_cast<CK_SLOT_ID>(word);
    return true;
}

// Replaces the whole token information area; the slot's name, present byte and slot flags stay as
// they are.
CK_RV slot_table_write_token_info(CK_SLOT_ID slot, const uint8_t info[TQ_SLOT_TOKENINFO_LEN])
{
    if (slot >= TQ_SLOT_COUNT)
        return CKR_SLOT_ID_INVALID;
    TableLock lock;
    if (!lock.Held())
        return CKR_FUNCTION_FAILED;
    memcpy(table()->slots[slot].tokenInfo, info, TQ_SLOT_TOKENINFO_LEN);
    return CKR_OK;
}

CK_RV slot_table_slot_list(bool tokenPresent, CK_SLOT_ID ids[TQ_SLOT_COUNT], CK_ULONG* count)
{
    TableLock lock;
    if (!lock.Held())
        return CKR_FUNCTION_FAILED;
    *count = 0;
    // Goes by the slot flags, not by the present byte that a snapshot uses. Flags set on slots 1
    // and 3 give ids {1, 3} and a count of 2.
    for (CK_SLOT_ID slot = 0; slot < TQ_SLOT_COUNT; ++slot)
        if (!tokenPresent || (table()->slots[slot].slotInfo.flags & CKF_TOKEN_PRESENT) != 0)
            ids[(*count)++] = slot;
    return CKR_OK;
}

// Search and claim happen under one lock, so two processes cannot take the same record.
CK_RV slot_table_register(uint32_t pid, uint16_t* index)
{
    TableLock lock;
    if (!lock.Held())
        return CKR_FUNCTION_FAILED;
    int own = -1;
    int free = -1;
    // A free record does not end the search, because this pid's own record may come later: with
    // record 0 free and record 5 its own, 5 is taken again and no second one is used up.
    for (int i = 0; i < TQ_SLOT_PROCESS_COUNT; ++i)
    {
        const TQ_SLOT_PROCESS_RECORD& rec = table()->processes[i];
        if (rec.inUse != 0 && rec.pid == static_cast<int32_t>(pid))
        {
            own = i;
            break;
        }
        if (free < 0 && (rec.inUse == 0 || ownerGone(rec)))
            free = i;
    }
    int taken = own >= 0 ? own : free;
    OCK_LOG_DEBUG("[GenAPI_RegisterProcess]  free is %d, indx is %d\n", free, taken);
    if (taken < 0)
        return CKR_FUNCTION_FAILED;
    TQ_SLOT_PROCESS_RECORD& rec = table()->processes[taken];
    memset(&rec, 0, sizeof rec);
    rec.inUse = 1;
    rec.pid = static_cast<int32_t>(pid);
    // Must follow the memset: a word of 0 would read as an event of slot 0.
    rec.slotmap = TQ_SLOT_EVENT_NONE;
    rec.registerTime = static_cast<int64_t>(time(nullptr));
    *index = static_cast<uint16_t>(taken);
    return CKR_OK;
}

void slot_table_unregister(uint16_t index, uint32_t pid)
{
    TableLock lock;
    TQ_SLOT_PROCESS_RECORD* rec = record(index);
    // A record another process took over is not this one's to clear.
    if (!lock.Held() || rec == nullptr || rec->pid != static_cast<int32_t>(pid))
        return;
    memset(rec, 0, sizeof *rec);
    rec->slotmap = TQ_SLOT_EVENT_NONE;
}

int slot_table_take_event(uint16_t index, CK_SLOT_ID* slot)
{
    TableLock lock;
    TQ_SLOT_PROCESS_RECORD* rec = record(index);
    if (!lock.Held() || rec == nullptr)
        return 0;
    // Read and reset under one lock, so an event goes to one caller only.
    int32_t word = rec->slotmap;
    if (word == TQ_SLOT_EVENT_NONE)
        return 0;
    rec->slotmap = TQ_SLOT_EVENT_NONE;
    if (!slot_event_word_slot(word, slot))
    {
        OCK_LOG_DEBUG("slot event word %d of record %u names no slot: dropped\n", word, index);
        return 0;
    }
    return 1;
}

int32_t slot_table_peek_event(uint16_t index)
{
    // A table a new key daemon made is followed under the lock (the record
    // stays at its address).
    if (SharedMemoryReplaced())
    {
        TableLock follow;
    }
    TQ_SLOT_PROCESS_RECORD* rec = record(index);
    // Leaves the event in place for slot_table_take_event. An unmapped table or a bad index reads
    // as no event.
    return rec != nullptr ? __atomic_load_n(&rec->slotmap, __ATOMIC_ACQUIRE) : TQ_SLOT_EVENT_NONE;
}

// A failed lock or bad index is passed over silently: the byte then keeps its old value.
void slot_table_set_waiting(uint16_t index, uint8_t waiting)
{
    TableLock lock;
    TQ_SLOT_PROCESS_RECORD* rec = record(index);
    if (lock.Held() && rec != nullptr)
        rec->waiting = waiting;
}

uint8_t slot_table_cancel(uint16_t index)
{
    TableLock lock;
    TQ_SLOT_PROCESS_RECORD* rec = record(index);
    // 0 also stands for a failed lock or a bad index, so a caller cannot tell these from "not
    // cancelled".
    return lock.Held() && rec != nullptr ? rec->cancel : 0;
}

void slot_table_set_cancel(uint16_t index, uint8_t cancel)
{
    TableLock lock;
    TQ_SLOT_PROCESS_RECORD* rec = record(index);
    if (lock.Held() && rec != nullptr)
        rec->cancel = cancel;
}
