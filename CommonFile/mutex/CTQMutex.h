// The system's lock between processes: one lock file per name for the whole
// machine (TQLockFile.h: an flock(2) on a file other users may only read),
// used as a mutex and re-entrant for the thread that holds it through this
// object. The threads of one process exclude each other through the object;
// two objects of one name, in one process or in two, exclude each other
// through the file. A holder that dies loses the lock with its descriptors.
//
// A forked child's objects let go of the parent's descriptors (a lock file's
// flock belongs to the open file, which the child would share) and open the
// file anew at their next Lock; what the parent's threads held is not the
// child's.
//
// Processes of every user can take the lock, so no wait is endless: a Lock
// that has not got it within its wait limit, or by the deadline of the call
// it runs in (TQCallDeadline.h), whichever comes first, gives up.
#ifndef TQ_CTQMUTEX_H
#define TQ_CTQMUTEX_H

#include <atomic>
#include <mutex>
#include <string>

#include <pthread.h>

#include "PlatformApi.h"

class CTQMutex
{
public:
    // The named lock, its file made when missing (TQNamedLockPath); never
    // removed.
    explicit CTQMutex(const char* name);
    // The lock of the lock file at a fixed path (the card lock).
    static CTQMutex* AtPath(const char* path);
    // Closes its descriptor: the file stays for the others.
    ~CTQMutex();

    // 0 once the calling thread holds the lock (at once when it holds it
    // already); -1 when there is no lock file or it was not got within the
    // wait limit (or the call's deadline).
    int Lock();
    // The same with a wait limit of its own.
    int LockWithin(unsigned long ms);
    // Up to attempts tries without blocking, one second apart. 0 or -1.
    int Lock(unsigned long attempts);
    // By the holder: one level less; the last one releases the lock.
    // 0, or -1 when the calling thread does not hold it.
    int Unlock();

    // By the holder: the process keeps the lock file's hold past the
    // thread's own, until EndKeepForProcess, so that no other process gets
    // the lock meanwhile; the process's threads (the holder too) take the
    // lock by turns as before, without waiting for the file. 0, or -1 when
    // the calling thread does not hold it.
    int KeepForProcess();
    // The process's hold ends: the file is let go now, or by the thread that
    // holds the lock at its last Unlock. 0.
    int EndKeepForProcess();

    // False when the lock file was refused or cannot be made.
    bool IsOpen() const { return m_fd >= 0 || m_bReopen; }
    // The lock file's descriptor (-1 while there is none), for a signal
    // handler that takes the file's lock itself: flock(2) on it is
    // async-signal-safe, Lock is not.
    int Descriptor() const { return m_fd; }
    const char* Name() const { return m_szName; }
    const std::string& Path() const { return m_path; }

    // How long a Lock waits at most, for every object of the process.
    static const unsigned kDefaultWaitLimitMs = 5000;
    static void SetWaitLimit(unsigned ms);
    static unsigned WaitLimit();

private:
    CTQMutex(const char* name, const std::string& path);
    CTQMutex(const CTQMutex&) = delete;
    CTQMutex& operator=(const CTQMutex&) = delete;

    int Take(const struct timespec& deadline);
    // In a forked child (pthread_atfork): only what is safe there.
    void ForgetParent();
    static void ForgetParents();

    char m_szName[MAX_PATH];
    std::string m_path;
    int m_fd;
    std::atomic<bool> m_bReopen;  // a forked child's: the file is opened at the next Lock
    // Every live object, for the fork handlers.
    CTQMutex* m_pPrev;
    CTQMutex* m_pNext;
    // The threads of this process, one at a time.
    std::timed_mutex m_local;
    std::atomic<pthread_t> m_holder;
    unsigned int m_dwDepth;
    // The file is held for the process (KeepForProcess); guarded, with the
    // hand-over of the file between the threads' takes, by m_keepGuard.
    bool m_bKept;
    std::mutex m_keepGuard;
};

#endif
