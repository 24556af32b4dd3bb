// The one order in which the system's locks are taken, everywhere: the card
// lock, then the list locks (device list, then container list), then the
// kernel-segment and slot-table locks, which are leaves: nothing is taken
// while one of them is held, so they guard single segment accesses, never a
// whole call. Each thread counts what it holds (in each library's copy of the
// runtime); taking a lock the thread already holds is always allowed.
//
// A take against the order is a programming error. In builds with tests
// (TQ_LOCK_ORDER_ABORT) it aborts with both lock names, so that a test that
// reaches it fails loudly; in the shipped build it is logged, the take is
// refused and the call fails with TQ_ERROR_LOCK_ORDER.
#ifndef TQ_LOCK_ORDER_H
#define TQ_LOCK_ORDER_H

enum TQLockKind
{
    TQ_LOCK_CARD = 0,
    TQ_LOCK_DEVICE_LIST,
    TQ_LOCK_CONTAINER_LIST,
    TQ_LOCK_KERNEL_SHM,
    TQ_LOCK_SLOT_TABLE,
    TQ_LOCK_KINDS
};

// The lock's name in reports ("card lock", "GLOBAL_VECTOR_LOCK", ...).
const char* LockOrder_Name(TQLockKind kind);
// True when the calling thread may take the lock now; otherwise aborts in
// builds with tests, and logs and answers false in the shipped build.
bool LockOrder_MayTake(TQLockKind kind);
void LockOrder_Taken(TQLockKind kind);
void LockOrder_Released(TQLockKind kind);
// How often the calling thread holds the lock.
unsigned int LockOrder_Depth(TQLockKind kind);

#endif
