#include "CTQMutex.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ProcessStart.h"
#include "TQDeadline.h"
#include "TQLog.h"

namespace
{
const size_t kOwnerRecordSize = 64;
const pthread_t kNoThread = 0;
std::atomic<unsigned> g_uWaitLimitMs(CTQMutex::kDefaultWaitLimitMs);

// A process is known by its pid and its start time, so that a pid the kernel
// hands out again is not taken for the process that died.
bool readProcessStart(pid_t pid, uint32_t* start, bool* gone)
{
    unsigned long long ticks = 0;
    if (!ReadProcessStart(pid, &ticks, gone))
        return false;
    *start = static_cast<uint32_t>(ticks);
    return true;
}

uint64_t makeIdentity(pid_t pid, uint32_t start)
{
    return (static_cast<uint64_t>(start) << 32) | static_cast<uint32_t>(pid);
}

uint64_t selfIdentity()
{
    static std::atomic<uint64_t> cached(0);
    pid_t pid = getpid();
    uint64_t id = cached.load();
    if (id != 0 && static_cast<pid_t>(id & 0xFFFFFFFFu) == pid)
        return id;
    uint32_t start = 0;
    bool gone = false;
    readProcessStart(pid, &start, &gone);
    id = makeIdentity(pid, start);
    cached.store(id);
    return id;
}

// Dead only when that is certain; anything unclear counts as alive.
bool isOwnerDead(uint64_t owner)
{
    pid_t pid = static_cast<pid_t>(owner & 0xFFFFFFFFu);
    if (pid <= 0)
        return false;
    if (kill(pid, 0) != 0 && errno == ESRCH)
        return true;
    uint32_t start = 0;
    bool gone = false;
    if (!readProcessStart(pid, &start, &gone))
        return gone;
    return gone || start != static_cast<uint32_t>(owner >> 32);
}

// Lets processes of any user open the semaphore, past the creator's umask,
// without following a link planted in its place.
void openSemaphoreFileToAll(const char* name)
{
    char path[MAX_PATH + 32];
    snprintf(path, sizeof path, "%s%s", TQ_SEM_FILE_PREFIX, name);
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        fchmod(fd, 0777);
    close(fd);
}

std::atomic<uint64_t>* mapOwnerRecord(const char* name)
{
    char ownerName[MAX_PATH + 32];
    snprintf(ownerName, sizeof ownerName, "%s%s", name, TQ_MUTEX_OWNER_SUFFIX);
    int fd = shm_open(ownerName, O_RDWR | O_CREAT, 0777);
    if (fd < 0)
        return nullptr;
    fchmod(fd, 0777);
    struct stat st;
    void* map = MAP_FAILED;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        (st.st_size >= static_cast<off_t>(kOwnerRecordSize) ||
         ftruncate(fd, kOwnerRecordSize) == 0))
        map = mmap(nullptr, kOwnerRecordSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (map == MAP_FAILED)
        return nullptr;
    static_assert(std::atomic<uint64_t>::is_always_lock_free,
                  "owner word shared between processes");
    return static_cast<std::atomic<uint64_t>*>(map);
}
}  // namespace

CTQMutex::CTQMutex(const char* name)
    : m_pSem(nullptr), m_szName(), m_holder(kNoThread), m_dwDepth(0), m_pOwner(nullptr)
{
    snprintf(m_szName, sizeof m_szName, "%s", name ? name : "");
    sem_t* sem = sem_open(m_szName, O_CREAT, 0777, 1);
    if (sem == SEM_FAILED)
    {
        TQ_LOG(0x4000, "CTQMutex: sem_open(%s) failed, errno %d", m_szName, errno);
        return;
    }
    m_pSem = sem;
    openSemaphoreFileToAll(m_szName);
    m_pOwner = mapOwnerRecord(m_szName);
}

CTQMutex::~CTQMutex()
{
    // The named semaphore stays for the other processes; only this object's
    // view of the owner record goes.
    if (m_pOwner != nullptr)
        munmap(static_cast<void*>(m_pOwner), kOwnerRecordSize);
}

void CTQMutex::TakeOwnership()
{
    if (m_pOwner != nullptr)
        m_pOwner->store(selfIdentity());
    m_holder.store(pthread_self());
    m_dwDepth = 1;
}

bool CTQMutex::RecoverFromDeadOwner()
{
    if (m_pOwner == nullptr)
        return false;
    uint64_t owner = m_pOwner->load();
    if (owner == 0 || !isOwnerDead(owner))
        return false;
    int value = 0;
    if (sem_getvalue(m_pSem, &value) != 0 || value > 0)
        return false;
    // Only one waiter wins the record, so the semaphore is posted once.
    if (!m_pOwner->compare_exchange_strong(owner, 0))
        return false;
    TQ_LOG(0x4000, "CTQMutex: %s released for dead process %ld", m_szName,
           static_cast<long>(owner & 0xFFFFFFFFu));
    sem_post(m_pSem);
    return true;
}

void CTQMutex::SetWaitLimit(unsigned ms)
{
    g_uWaitLimitMs.store(ms);
}

unsigned CTQMutex::WaitLimit()
{
    return g_uWaitLimitMs.load();
}

int CTQMutex::Lock()
{
    if (m_pSem == nullptr)
        return -1;
    if (m_holder.load() == pthread_self())
    {
        ++m_dwDepth;
        return 0;
    }
    const struct timespec limit = TQMonotonicAfter(WaitLimit());
    for (;;)
    {
        struct timespec step = TQMonotonicAfter(kRecoveryIntervalMs);
        if (TQTimeBefore(limit, step))
            step = limit;
        if (sem_clockwait(m_pSem, CLOCK_MONOTONIC, &step) == 0)
            break;
        if (errno == EINTR)
            continue;
        if (errno != ETIMEDOUT)
            return -1;
        if (RecoverFromDeadOwner())
            continue;
        if (!TQTimeBefore(TQMonotonicAfter(0), limit))
        {
            // A live holder, or one that is not known (owner word 0), keeps it.
            uint64_t owner = m_pOwner != nullptr ? m_pOwner->load() : 0;
            TQ_LOG(0x4000, "CTQMutex: %s not taken within %u ms (holder %ld)", m_szName,
                   WaitLimit(), static_cast<long>(owner & 0xFFFFFFFFu));
            return -1;
        }
    }
    TakeOwnership();
    return 0;
}

int CTQMutex::Lock(unsigned long attempts)
{
    if (m_pSem == nullptr)
        return -1;
    if (m_holder.load() == pthread_self())
    {
        ++m_dwDepth;
        return 0;
    }
    for (unsigned long i = 0; i < attempts; ++i)
    {
        if (sem_trywait(m_pSem) == 0)
        {
            TakeOwnership();
            return 0;
        }
        if (!RecoverFromDeadOwner() && i + 1 < attempts)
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
    m_holder.store(kNoThread);
    // The record is cleared before the semaphore is posted, so that a waiter
    // never takes a released semaphore for an abandoned one.
    if (m_pOwner != nullptr)
    {
        uint64_t self = selfIdentity();
        m_pOwner->compare_exchange_strong(self, 0);
    }
    if (m_pSem != nullptr)
        sem_post(m_pSem);
    return 0;
}
