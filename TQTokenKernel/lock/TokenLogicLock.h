// The machine-wide card lock.
//
// The card lock is one process-shared, recursive and robust mutex in the first
// bytes of the file /tmp/GDALL (behind the staging root), mapped by every
// process that binds the kernel: the multi-command exchanges of all processes
// with the keys run one after the other. A holder that dies leaves it to the
// next taker, who makes it consistent and goes on. A second file, /tmp/GDAPL,
// is made the same way and never locked.
#ifndef TQ_TOKEN_LOGIC_LOCK_H
#define TQ_TOKEN_LOGIC_LOCK_H

#include <pthread.h>

#define TQ_CARD_LOCK_FILE_NAME     "GDALL"
#define TQ_CARD_LOCK_APL_FILE_NAME "GDAPL"
#define TQ_CARD_LOCK_FILE_SIZE     1000
#define TQ_CARD_LOCK_MAP_SIZE      48

static_assert(sizeof(pthread_mutex_t) <= TQ_CARD_LOCK_MAP_SIZE, "card lock fits its mapping");

// The process's mappings (null until made; the last unbinding of the kernel
// in the process unmaps them).
extern pthread_mutex_t* g_pCardLock;
extern pthread_mutex_t* g_pCardLockApl;

// Maps the lock file "/tmp/<name>" (behind the staging root) into *mapping.
// A missing file is built under a private name, its mutex initialised, and
// then published under its name in one step, so that two first processes never
// both initialise it and nobody sees it half made; an existing file is opened
// without following a symbolic link and used as found. 0, or 0x10000006 with
// *mapping left null.
unsigned long createMutex(const char* name, pthread_mutex_t** mapping);

// Waits for the card lock and takes it (re-entrant for the holding thread).
// The arguments select nothing: there is one lock. 0; 0x10000007 when the
// kernel has no mapping or the mutex cannot be taken, also when it was not
// got within [TQTokenInfo] CardWaitTime (processes of every user can hold
// it); 0x10000009 when the take would break the lock order (TQLockOrder.h:
// the card lock comes first).
unsigned long TokenLogicLock_Lock(void* device, void* holder);
// One release by the holding thread. 0, or 0x10000007 when it does not hold it.
unsigned long TokenLogicLock_UnLock(void* holder);

// Holds the card lock for a scope.
class CardLockGuard
{
public:
    explicit CardLockGuard(void* device) : m_ulResult(TokenLogicLock_Lock(device, nullptr)) {}
    ~CardLockGuard()
    {
        if (m_ulResult == 0)
            TokenLogicLock_UnLock(nullptr);
    }
    unsigned long Result() const { return m_ulResult; }

private:
    CardLockGuard(const CardLockGuard&) = delete;
    CardLockGuard& operator=(const CardLockGuard&) = delete;
    unsigned long m_ulResult;
};

#endif
