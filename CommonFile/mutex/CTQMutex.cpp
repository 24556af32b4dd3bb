/*
 * Gives mutual exclusion between processes through a lock file, and between the threads of one
 * process through a local timed mutex that is taken first. The holding thread may take the lock
 * again; a depth count lets only its last Unlock release it. A process can also keep the file
 * locked while its threads go on taking turns on the local mutex. Live objects form a list so that
 * a forked child can drop the state inherited from its parent and reopen the file on its next
 * take.
 */
#include "CTQMutex.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>

#include <unistd.h>

#include "TQCallDeadline.h"
#include "TQDeadline.h"
#include "TQLockFile.h"
#include "TQLog.h"

namespace
{
const pthread_t kNoThread = 0;
std::atomic<unsigned> g_uWaitLimitMs(CTQMutex::kDefaultWaitLimitMs);

// The live objects, for the fork handlers; a plain mutex that the child
// makes anew (the handlers allocate nothing).
pthread_mutex_t g_liveLock = PTHREAD_MUTEX_INITIALIZER;
CTQMutex* g_pLive = nullptr;
pthread_once_t g_forkOnce = PTHREAD_ONCE_INIT;

void lockLive()
{
    pthread_mutex_lock(&g_liveLock);
}

void unlockLive()
{
    pthread_mutex_unlock(&g_liveLock);
}

// The monotonic deadline as the steady clock of the local mutex has it.
std::chrono::steady_clock::time_point steadyAt(const struct timespec& deadline)
{
    // Only the remaining time carries over: a deadline of 12.1 s seen at 10.6 s gives
    // 1,500,000,000 ns, and a past one gives 0, which means one try without waiting.
    const struct timespec now = TQMonotonicAfter(0);
    const long long ns = (static_cast<long long>(deadline.tv_sec) - now.tv_sec) * 1000000000LL +
                         (deadline.tv_nsec - now.tv_nsec);
    return std::chrono::steady_clock::now() + std::chrono::nanoseconds(ns > 0 ? ns : 0);
}
}  // namespace

CTQMutex::CTQMutex(const char* name) : CTQMutex(name, TQNamedLockPath(name ? name : "")) {}

CTQMutex::CTQMutex(const char* name, const std::string& path)
    : m_szName(),
      m_path(path),
      m_fd(-1),
      m_bReopen(false),
      m_pPrev(nullptr),
      m_pNext(nullptr),
      m_holder(kNoThread),
      m_dwDepth(0),
      m_bKept(false)
{
    snprintf(m_szName, sizeof m_szName, "%s", name ? name : "");
    m_fd = TQOpenLockFile(m_path.c_str());
    if (m_fd < 0)
        TQ_LOG(0x4000, "CTQMutex: %s cannot be used, errno %d", m_path.c_str(), errno);
    // Registered once per process. Fork takes g_liveLock first, so the child copies a list that no
    // other thread is halfway through changing.
    pthread_once(&g_forkOnce,
                 [] { pthread_atfork(lockLive, unlockLive, &CTQMutex::ForgetParents); });
    lockLive();
    m_pNext = g_pLive;
    if (g_pLive != nullptr)
        g_pLive->m_pPrev = this;
    g_pLive = this;
    unlockLive();
}

void CTQMutex::ForgetParents()
{
    g_liveLock = PTHREAD_MUTEX_INITIALIZER;
    for (CTQMutex* m = g_pLive; m != nullptr; m = m->m_pNext)
        m->ForgetParent();
}

void CTQMutex::ForgetParent()
{
    if (m_fd >= 0)
    {
        close(m_fd);
        m_fd = -1;
        // Tells a descriptor dropped here from a file that never opened: Take refuses the latter
        // but opens this one anew.
        m_bReopen.store(true);
    }
    // Whatever a thread of the parent held here: that thread is not in the
    // child.
    new (&m_local) std::timed_mutex();
    new (&m_keepGuard) std::mutex();
    m_holder.store(kNoThread);
    m_dwDepth = 0;
    m_bKept = false;
}

CTQMutex* CTQMutex::AtPath(const char* path)
{
    if (path == nullptr)
        return nullptr;
    const char* slash = strrchr(path, '/');
    return new (std::nothrow) CTQMutex(slash != nullptr ? slash + 1 : path, path);
}

CTQMutex::~CTQMutex()
{
    lockLive();
    if (m_pPrev != nullptr)
        m_pPrev->m_pNext = m_pNext;
    else if (g_pLive == this)
        g_pLive = m_pNext;
    if (m_pNext != nullptr)
        m_pNext->m_pPrev = m_pPrev;
    unlockLive();
    if (m_fd >= 0)
        close(m_fd);
}

void CTQMutex::SetWaitLimit(unsigned ms)
{
    g_uWaitLimitMs.store(ms);
}

unsigned CTQMutex::WaitLimit()
{
    return g_uWaitLimitMs.load();
}

int CTQMutex::Take(const struct timespec& deadline)
{
    if (m_fd < 0 && !m_bReopen.load())
        return -1;
    if (m_holder.load() == pthread_self())
    {
        ++m_dwDepth;
        return 0;
    }
    if (!m_local.try_lock_until(steadyAt(deadline)))
    {
        TQ_LOG(0x4000, "CTQMutex: %s not taken in time (another thread of this process)", m_szName);
        return -1;
    }
    {
        // The process holds the file already: the thread's turn is all.
        std::lock_guard<std::mutex> kept(m_keepGuard);
        // Tested under the same guard that covers setting the holder, so EndKeepForProcess sees
        // either this holder, whose last Unlock releases the file, or none.
        if (m_bKept)
        {
            m_holder.store(pthread_self());
            m_dwDepth = 1;
            return 0;
        }
    }
    const int rc = TQTakeLockFile(&m_fd, m_path.c_str(), deadline);
    if (m_fd >= 0)
        m_bReopen.store(false);
    if (rc != 0)
    {
        // Gives the turn back, so a failure on the file does not shut out the other threads of
        // this process.
        m_local.unlock();
        TQ_LOG(0x4000, "CTQMutex: %s not taken, %s", m_szName,
               rc == ETIMEDOUT ? "another process holds it" : "no lock file");
        return -1;
    }
    m_holder.store(pthread_self());
    m_dwDepth = 1;
    return 0;
}

int CTQMutex::Lock()
{
    return Take(TQWaitDeadline(WaitLimit()));
}

int CTQMutex::LockWithin(unsigned long ms)
{
    return Take(TQWaitDeadline(ms));
}

int CTQMutex::Lock(unsigned long attempts)
{
    // Each try has a deadline of now, with one second between tries: 3 attempts sleep at most
    // twice, and 0 attempts answer -1 untried. Without an open file it stops early instead of
    // sleeping.
    for (unsigned long i = 0; i < attempts; ++i)
    {
        if (Take(TQMonotonicAfter(0)) == 0)
            return 0;
        if (m_fd < 0)
            return -1;
        if (i + 1 < attempts)
            Sleep(1000);
    }
    return -1;
}

int CTQMutex::Unlock()
{
    if (m_holder.load() != pthread_self() || m_dwDepth == 0)
        return -1;
    if (--m_dwDepth > 0)
        return 0;
    {
        // Clearing the holder and testing m_bKept under one guard lets just one side, this call or
        // EndKeepForProcess, release the file. m_local goes last, so the next thread's holder
        // entry cannot be overwritten.
        std::lock_guard<std::mutex> kept(m_keepGuard);
        m_holder.store(kNoThread);
        if (!m_bKept)
            TQReleaseLockFile(m_fd);
    }
    m_local.unlock();
    return 0;
}

// Only the holding thread can start this, as it has the file locked at that moment; its last
// Unlock then leaves the file locked.
int CTQMutex::KeepForProcess()
{
    if (m_holder.load() != pthread_self() || m_dwDepth == 0)
        return -1;
    std::lock_guard<std::mutex> kept(m_keepGuard);
    m_bKept = true;
    return 0;
}

int CTQMutex::EndKeepForProcess()
{
    std::lock_guard<std::mutex> kept(m_keepGuard);
    if (!m_bKept)
        return 0;
    m_bKept = false;
    // A thread that holds the lock now lets the file go at its last Unlock;
    // one that has its turn but not yet the file takes the file anew.
    if (m_holder.load() == kNoThread)
        TQReleaseLockFile(m_fd);
    return 0;
}
