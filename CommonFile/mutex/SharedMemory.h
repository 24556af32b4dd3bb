// Access to the slot-table segment: the POSIX shared memory named from the CSP
// name and "P11X86", always TQ_SLOT_TABLE_SIZE bytes (modes below). The key
// daemon creates it; the other processes open and map it.
#ifndef TQ_SHARED_MEMORY_H
#define TQ_SHARED_MEMORY_H

#include <stddef.h>

#include "TQSlotTable.h"

#define TQ_SHM_NO_HANDLE (-1)

extern int g_handleShm;        // the segment's descriptor, TQ_SHM_NO_HANDLE for none
extern void* g_pSharedMemory;  // the mapped table, null when not mapped

// Makes the segment anew, zeroed, in the place of any segment of the name:
// 0, the name's read error, or 0x10000003 when it cannot be created or its
// pages cannot be reserved.
unsigned long CreateSharedMemory();
// Opens the existing segment: 0, the name's read error, or 1 when it cannot be
// opened.
unsigned long OpenSharedMemory();
// Maps the kept descriptor: 0; 0x10000007 with no descriptor; 0x10000003 when
// the object is shorter than the table or the mapping fails.
unsigned long AttachToSharedMemeory();
// Unmaps: the result of the unmapping, or 0 when nothing was mapped.
int DetachFromSharedMemory();
// Removes the segment's name and forgets the descriptor: 0, or -1 when there
// was no such segment (or the name's read error).
long DestroySharedMemory();

// Whether the segment open as fd no longer stands under the name (a new
// object stands there, or none): a look at both.
bool SegmentNameMoved(int fd, const char* name);

// Whether the segment this process maps no longer stands under its name: a
// new key daemon has made the table anew (without the lock).
bool SharedMemoryReplaced();
// Under the slot-table lock (WinProcLock calls it): when the segment has lost
// its name and a table of the full size stands under it again, that one is
// mapped in place of the old one, at the same address, so that every pointer
// into the table sees it; this process's own records that the new table does
// not hold yet are written into it, at their places when they are free. True
// when the table was replaced.
bool FollowReplacedSharedMemory();

// The same for any name and size: 0, 1 when it cannot be created, 2 when it
// cannot be sized / 0 or 1 / the result of the removal. Every user's
// programs share these segments and trust none of them: an object whose
// owner is neither root nor the caller is never opened. A creator makes a
// new object under a name of its own, mode 0666 for root (every user's
// programs use it) and 0600 for anyone else, reserves its pages
// (posix_fallocate: no write through a mapping can fault for want of
// memory) and renames it over the name, whatever another user put there;
// root's object that a creator who is not root may not replace (made at
// boot) is made anew in place instead: reserved and zeroed.
unsigned long CreateSharedMemory_Nix(int* descriptor, size_t size, const char* name);
unsigned long OpenSharedMemory_Nix(int* descriptor, const char* name);
int DestroySharedMemory_Nix(const char* name);

#endif
