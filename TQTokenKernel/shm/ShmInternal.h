// What the kernel's shared-segment files share: the process's mappings, the
// scoped segment lock and the small helpers over both layouts. Only shm/ uses it.
#ifndef TQ_SHM_INTERNAL_H
#define TQ_SHM_INTERNAL_H

#include "shm/TokenKernelShm.h"

class CTQMutex;

namespace tqshm
{
extern CTQMutex* g_pTokenShmLock;
extern unsigned char* g_pKernelShm;
extern TQShmSessionSegment* g_pSessionShm;
// The user's PIN table, null when the user has none of its own.
extern TQShmPinRecord* g_pPinTable;
// The record this process holds in it, -1 when unregistered.
extern long g_lProcessRecord;

// Kinds of TQToken_GetDeviceAttr the stores use.
const unsigned long kDeviceAttrRecord = 2;
const unsigned long kDeviceAttrSlot = 4;

// Holds the kernel-segment lock for a scope.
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

// Both segments and the lock are there.
bool attached();

// Under the kernel-segment lock (taking it calls this): when the segments
// this process maps have lost their names and new ones stand under them (a
// new key daemon made them), those are mapped in their places, at the same
// addresses, and the process registers in the new process table.
void FollowReplacedSegments();

// The slot of a device handle (TQToken_GetDeviceAttr kind 4); a slot that is
// unset gives TQ_SHM_SLOT_COUNT, which every store refuses.
unsigned long slotOf(void* hDevice, unsigned long* slot);

// The user's PIN table (ProcessRecords.cpp) into *table: mapped, or made
// when missing, only as the user's own and closed to others, its pages
// reserved; null otherwise. False when the pages cannot be had.
bool openPinTable(const char* name, TQShmPinRecord** table);
// Process records of the table; record(r) needs the table.
TQShmPinRecord* record(long r);
void clearPins(TQShmPinRecord* rec);
// Whether the record's process lives: the live process of its pid that
// started when the record says, of this user (the table's). The one test of
// a record's owner: a record of no live process is free, and its PINs are
// no process's.
bool recordLives(const TQShmPinRecord* rec);
// A cached PIN is a live process's: true when the record's process lives;
// else what it cached is wiped (its marks stay), and false.
bool pinsOfALiveProcess(TQShmPinRecord* rec);
// Takes this process's record (its pid and start), or the first free one
// (a dead process's record is free, and its PINs are cleared).
void registerProcess();
// This process's record, when it still holds it.
bool ownRecord(TQShmPinRecord** rec);
// Whether any record still names a live process (recordLives).
bool anyLiveRecord();

// Session-key segment indexes by key attribute (SessionKeyStore.cpp).
bool attrIsZero(const unsigned char* attr);
// The first 32 bytes of an attribute record, zero-filled when it is shorter.
void attrKey(const unsigned char* attr, unsigned long attrLen, unsigned char* key);
void deviceAttrKey(const CTQDevice* device, unsigned char* key);
long indexOfAttr(const unsigned char* key);
// The device's index, or the first free one taken for it; -1 when none is free.
long indexForWrite(const unsigned char* key);

// Certificate cache entries (CertCacheStore.cpp).
unsigned char* certEntry(unsigned long slot, unsigned long index);
}  // namespace tqshm

#endif
