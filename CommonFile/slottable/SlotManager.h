// The slot manager: the operations on the machine-wide slot table
// (TQSlotTable.h) that the key daemon fills and the key manager reads, and
// the slot-event protocol of the registered processes.
//
// Every operation works on this process's mapping (g_pSharedMemory,
// SharedMemory.h) and holds the slot-table lock (WinProcLock.h) once, for its
// access only; the lock is a leaf, so nothing else is taken meanwhile. Any
// local process may write the table, so every byte read from it is checked
// before it is used: a name without its NUL, a label, an event word or a
// process record out of range gives an answer, never a read or write past a
// field.
//
// Results: 0, TQ_ERROR_SLOT_NOT_PRESENT where a present slot is needed, or a
// code of the 0x1000xxxx family (0x10000007 for a slot outside 0 to 3 or a
// missing argument, 0x10000003 while the table is not mapped, the lock's code
// when it cannot be taken, 0x10000002 on an exception).
#ifndef TQ_SLOT_MANAGER_H
#define TQ_SLOT_MANAGER_H

#include <atomic>
#include <cstdint>

#include "TQSlotTable.h"

// The index of this process's record (0 to 99), -1 while it has none.
extern int g_MgrProcIndex;
// The program's stop flag: non-zero ends a wait for a slot event (and the
// program's own loops). Set from signal handlers, so always lock-free.
extern std::atomic<int32_t> g_nThreadExit;

// Key daemon: removes any segment of the name, creates and maps it anew,
// makes the lock object and writes the initial content.
unsigned long SlotManagerInitialize();
// Under the lock: the header, the four slots cleared, all process records
// free with no pending event.
unsigned long InitSharedMemory();
// Unmaps the table and deletes the lock object. 0.
unsigned long SlotManagerFinalize();

// Fills the slot: present, the device name (at most 255 characters), the low
// 32 bits of the handle, the kernel's 160-byte token information (the rest of
// the 208-byte area zero), the 64 label bytes; slot count + 1.
unsigned long SlotManagerAddSlotInfo(unsigned long slot, const char* deviceName,
                                     const unsigned char* tokenInfo, void* hDevice,
                                     const unsigned char* label);
// The same fields for an absent slot (flags 2, reserved areas blank); slot
// count - 1.
unsigned long SlotManagerRemoveSlotInfo(unsigned long slot, const char* deviceName,
                                        const unsigned char* tokenInfo, void* hDevice);
// All four slots absent, their names blank; token information and labels kept.
unsigned long SlotManagerClearSlotInfo();
// A present slot takes min(length, 64) label bytes (the rest zero) and an
// "added" event goes to every registered process without a pending one; an
// absent slot is left alone (0).
unsigned long SlotManagerChangeDeviceLabel(unsigned long slot, const unsigned char* label,
                                           unsigned long length);

// name: TQ_SLOT_DEVNAME_LEN bytes; the device name, NUL-terminated.
unsigned long SlotManagerGetSlotName(unsigned long slot, char* name);
// The first of slots 0 to count-1 that is present and whose device name
// begins with name; *slot is left as it was when none does. 0 either way.
unsigned long SlotManagerGetSlotByName(unsigned long* slot, const char* name, unsigned long count);
// A present slot's stored handle (widened), device name (TQ_SLOT_DEVNAME_LEN
// bytes, NUL-terminated), label (up to 64 bytes without the trailing blanks,
// never splitting a UTF-16 unit; no NUL added, the rest of the buffer left as
// it was), the 16 bytes of the serial number and the 8-byte token flags.
unsigned long SlotManagerGetSlotInfo(unsigned long slot, void** hDevice, char* name,
                                     unsigned char* label, unsigned char* serial, uint64_t* flags);

// kind TQ_SLOT_EVENT_ADDED or TQ_SLOT_EVENT_REMOVED: sets the slot's flags and
// presence and gives the slot number to every registered process without a
// pending event. An addition to a slot without a device name is refused.
unsigned long SlotManagerSetSlotChanged(unsigned long kind, unsigned long slot);
// Waits for this process's next event: the slot and its kind as the slot
// stands when the event is taken. The stop flag ends the wait with 0x10000001,
// the outputs unchanged.
unsigned long SlotManagerGetSlotChanged(unsigned long* kind, unsigned long* slot);

// 1 when this process holds a record (its own again, or a free one, or one
// whose owner is dead), 0 when all 100 are held by living processes.
int SlotManagerRegisterProcess();
// Clears this process's record; 0x10000007 when it holds none.
unsigned long SlotManagerUnRegisterProcess();

#endif
