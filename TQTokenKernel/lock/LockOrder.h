// The one order in which the kernel's locks are taken, everywhere: card lock,
// then kernel-segment lock, then the device list lock, then the container
// list lock. Each thread counts what it holds; a take that would go against
// the order (a lock of a lower level while one of a higher level is held) is
// refused instead of risking a wait between two processes that could never
// end. Taking a lock the thread already holds is always allowed.
#ifndef TQ_LOCK_ORDER_H
#define TQ_LOCK_ORDER_H

enum TQLockLevel
{
    TQ_LOCK_CARD = 0,
    TQ_LOCK_KERNEL_SHM = 1,
    TQ_LOCK_DEVICE_LIST = 2,
    TQ_LOCK_CONTAINER_LIST = 3,
    TQ_LOCK_LEVELS = 4
};

// True when the calling thread may take a lock of this level now.
bool LockOrder_MayTake(TQLockLevel level);
void LockOrder_Taken(TQLockLevel level);
void LockOrder_Released(TQLockLevel level);
// How often the calling thread holds a lock of this level.
unsigned int LockOrder_Depth(TQLockLevel level);

#endif
