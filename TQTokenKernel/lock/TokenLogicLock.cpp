#include "lock/TokenLogicLock.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "CTQMutex.h"
#include "TQDeadline.h"
#include "TQLog.h"
#include "TQResultCodes.h"
#include "TQLockOrder.h"
#include "core/KernelConfig.h"
#include "tq_paths.h"

pthread_mutex_t* g_pCardLock = nullptr;
pthread_mutex_t* g_pCardLockApl = nullptr;

namespace
{
bool initialiseLock(pthread_mutex_t* mutex)
{
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0)
        return false;
    bool ok = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
              pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0 &&
              pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
              pthread_mutex_init(mutex, &attr) == 0;
    pthread_mutexattr_destroy(&attr);
    return ok;
}

pthread_mutex_t* mapLock(int fd)
{
    void* map = mmap(nullptr, TQ_CARD_LOCK_MAP_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return map == MAP_FAILED ? nullptr : static_cast<pthread_mutex_t*>(map);
}

// Builds the file under a private name and links it into place: only one
// process wins the link, and nobody can open the file before its mutex is
// ready. 1 when this process published it, 0 when another one was first,
// -1 on failure.
int publishLockFile(const char* path)
{
    char temp[MAX_PATH + 16];
    snprintf(temp, sizeof temp, "%s.XXXXXX", path);
    int fd = mkostemp(temp, O_CLOEXEC);
    if (fd < 0)
        return -1;
    int result = -1;
    pthread_mutex_t* lock = nullptr;
    // Processes of every user share the lock, past the creator's umask.
    if (fchmod(fd, 0777) == 0 && ftruncate(fd, TQ_CARD_LOCK_FILE_SIZE) == 0 &&
        (lock = mapLock(fd)) != nullptr && initialiseLock(lock))
    {
        if (link(temp, path) == 0)
            result = 1;
        else if (errno == EEXIST)
            result = 0;
    }
    if (lock != nullptr)
        munmap(lock, TQ_CARD_LOCK_MAP_SIZE);
    unlink(temp);
    close(fd);
    return result;
}
}  // namespace

unsigned long createMutex(const char* name, pthread_mutex_t** mapping)
{
    if (name == nullptr || mapping == nullptr)
        return TQ_ERROR_LIBRARY_MISSING;
    *mapping = nullptr;
    char path[MAX_PATH];
    if (snprintf(path, sizeof path, "%s/tmp/%s", TQ_SYSROOT, name) >= static_cast<int>(sizeof path))
        return TQ_ERROR_LIBRARY_MISSING;

    int fd = open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT)
    {
        int published = publishLockFile(path);
        if (published < 0)
        {
            TQ_LOG(0x4000, "createMutex: %s cannot be created, errno %d", path, errno);
            return TQ_ERROR_LIBRARY_MISSING;
        }
        fd = open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0)
    {
        TQ_LOG(0x4000, "createMutex: %s cannot be opened, errno %d", path, errno);
        return TQ_ERROR_LIBRARY_MISSING;
    }
    struct stat st;
    // Whatever stands there must be a lock file as the kernel makes them.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < TQ_CARD_LOCK_MAP_SIZE)
    {
        TQ_LOG(0x4000, "createMutex: %s is no lock file", path);
        close(fd);
        return TQ_ERROR_LIBRARY_MISSING;
    }
    if (st.st_size < TQ_CARD_LOCK_FILE_SIZE && ftruncate(fd, TQ_CARD_LOCK_FILE_SIZE) != 0)
    {
        close(fd);
        return TQ_ERROR_LIBRARY_MISSING;
    }
    *mapping = mapLock(fd);
    close(fd);
    return *mapping != nullptr ? 0 : TQ_ERROR_LIBRARY_MISSING;
}

unsigned long TokenLogicLock_Lock(void* /*device*/, void* /*holder*/)
{
    if (g_pCardLock == nullptr)
        return TQ_ERROR_INVALID_ARG;
    if (!LockOrder_MayTake(TQ_LOCK_CARD))
        return TQ_ERROR_LOCK_ORDER;
    // Every user's processes can take the lock: nobody waits for it longer
    // than one exchange may take.
    const struct timespec limit = TQMonotonicAfter(g_ulCardWaitTime);
    int rc = pthread_mutex_clocklock(g_pCardLock, CLOCK_MONOTONIC, &limit);
    if (rc == ETIMEDOUT)
    {
        TQ_LOG(0x4000, "TokenLogicLock_Lock: the card lock was not got within %lu ms",
               g_ulCardWaitTime);
        return TQ_ERROR_INVALID_ARG;
    }
    if (rc == EOWNERDEAD)
    {
        // Its holder died inside an exchange; the next exchange starts afresh.
        TQ_LOG(0x4000, "TokenLogicLock_Lock: the card lock's holder died; lock recovered");
        rc = pthread_mutex_consistent(g_pCardLock);
    }
    if (rc != 0)
    {
        TQ_LOG(0x4000, "TokenLogicLock_Lock: pthread_mutex_clocklock failed, %d", rc);
        return TQ_ERROR_INVALID_ARG;
    }
    LockOrder_Taken(TQ_LOCK_CARD);
    return 0;
}

unsigned long TokenLogicLock_UnLock(void* /*holder*/)
{
    if (g_pCardLock == nullptr || pthread_mutex_unlock(g_pCardLock) != 0)
        return TQ_ERROR_INVALID_ARG;
    LockOrder_Released(TQ_LOCK_CARD);
    return 0;
}
