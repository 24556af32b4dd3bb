// The system's lock between processes: one POSIX named semaphore per name for
// the whole machine, used as a mutex and re-entrant for the thread that holds
// it through this object.
//
// A process that dies while it holds the semaphore does not block the others
// for ever: each object also maps a small owner record (a shared-memory object
// named after the semaphore with TQ_MUTEX_OWNER_SUFFIX) that names the holding
// process. A waiter that finds the recorded holder dead takes the record over
// and posts the semaphore once, so that the waiters compete for it again.
// Like the semaphore, the owner record is never removed by the system.
//
// Processes of every user can take the semaphore, so no wait is endless: a
// Lock that has not got it within the wait limit gives up. A held semaphore
// whose owner word is 0 (taken by something that is no CTQMutex) has an
// unknown holder: it is waited for only up to the limit, never recovered.
#ifndef TQ_CTQMUTEX_H
#define TQ_CTQMUTEX_H

#include <atomic>
#include <cstdint>

#include <pthread.h>
#include <semaphore.h>

#include "PlatformApi.h"

#define TQ_MUTEX_OWNER_SUFFIX "_OWNER"
#define TQ_SEM_FILE_PREFIX    "/dev/shm/sem."

class CTQMutex
{
public:
    // Opens the semaphore, creating it with value 1 and mode 0777 when it is
    // missing; never removes one that exists.
    explicit CTQMutex(const char* name);
    // Closes nothing and removes nothing: the semaphore stays for the others.
    ~CTQMutex();

    // 0 once the calling thread holds the lock (at once when it holds it
    // already); -1 when there is no semaphore or it was not got within the
    // wait limit.
    int Lock();
    // Up to attempts tries without blocking, one second apart. 0 or -1.
    int Lock(unsigned long attempts);
    // By the holder: one level less; the last one releases the semaphore.
    // 0, or -1 when the calling thread does not hold it.
    int Unlock();

    bool IsOpen() const { return m_pSem != nullptr; }
    const char* Name() const { return m_szName; }

    // How often a blocked Lock looks for a dead holder.
    static const unsigned kRecoveryIntervalMs = 200;
    // How long a Lock waits at most, for every object of the process.
    static const unsigned kDefaultWaitLimitMs = 5000;
    static void SetWaitLimit(unsigned ms);
    static unsigned WaitLimit();

private:
    CTQMutex(const CTQMutex&) = delete;
    CTQMutex& operator=(const CTQMutex&) = delete;

    void TakeOwnership();
    bool RecoverFromDeadOwner();

    sem_t* m_pSem;
    char m_szName[MAX_PATH];
    std::atomic<pthread_t> m_holder;
    unsigned int m_dwDepth;
    std::atomic<uint64_t>* m_pOwner;  // the owner record, null when it cannot be mapped
};

#endif
