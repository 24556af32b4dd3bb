// The process's lock of the slot table: one CTQMutex on the semaphore named
// from the CSP name and "P11SHMLOCK", taken around every access to the table.
#ifndef TQ_WIN_PROC_LOCK_H
#define TQ_WIN_PROC_LOCK_H

class CTQMutex;
extern CTQMutex* g_pSharedMemoryLock;

// Makes the lock object once: 0 (also when it exists), the name's read error,
// or 0x10000007 on an exception.
unsigned long CreateWinProcLock();
// 0 once the lock is held / released; 0x10000007 without a lock object, when
// the semaphore could not be opened or not be got within CTQMutex's wait
// limit (every user can take it), or on an exception; 0x10000009 for a
// take against the lock order (TQLockOrder.h: the slot-table lock is a leaf).
unsigned long WinProcLock();
unsigned long WinProcUnLock();
// Deletes the lock object; the semaphore stays. 0.
unsigned long DestroyWinProcLock();

#endif
