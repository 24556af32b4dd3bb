#include "SharedMemory.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ShmNames.h"
#include "TQLockFile.h"
#include "TQLog.h"
#include "TQResultCodes.h"

int g_handleShm = TQ_SHM_NO_HANDLE;
void* g_pSharedMemory = nullptr;

namespace
{
// The name of the table this process maps (kept with its descriptor).
char g_shmName[TQ_SHM_NAME_BUFFER] = {0};

void keepDescriptor(int fd, const char* name)
{
    if (g_handleShm != TQ_SHM_NO_HANDLE && g_handleShm != fd)
        close(g_handleShm);
    g_handleShm = fd;
    snprintf(g_shmName, sizeof g_shmName, "%s", name);
}
}  // namespace

namespace
{
bool trustedOwner(uid_t owner)
{
    return owner == 0 || owner == geteuid();
}

std::string shmPath(const char* name)
{
    return TQ_PATH_SHM_DIR + std::string(name + (name[0] == '/'));
}

// The pages of the object's first size bytes, taken now: a write through a
// mapping never finds the memory missing (the kernel would end the writer
// with SIGBUS when another user has filled the shared memory).
bool reserve(int fd, size_t size)
{
    const int err = posix_fallocate(fd, 0, static_cast<off_t>(size));
    if (err == 0)
        return true;
    TQ_LOG(0x4000, "segment: %lu bytes cannot be reserved, errno %d",
           static_cast<unsigned long>(size), err);
    return false;
}

// Root's object under the name (made at boot, or by root's key daemon),
// which this user may not replace: made anew in place, reserved and zeroed.
// Whoever maps it sees the new contents at once.
unsigned long renewRootsSegment(int* descriptor, size_t size, const char* name)
{
    int fd = shm_open(name, O_RDWR | O_NOFOLLOW, 0);
    if (fd < 0)
        return 1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0)
    {
        TQ_LOG(0x4000, "segment %s belongs to user %ld: refused", name,
               static_cast<long>(st.st_uid));
        close(fd);
        return 1;
    }
    if (!reserve(fd, size))
    {
        close(fd);
        return 2;
    }
    void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED)
    {
        close(fd);
        return 2;
    }
    memset(map, 0, size);
    munmap(map, size);
    *descriptor = fd;
    return 0;
}
}  // namespace

unsigned long CreateSharedMemory_Nix(int* descriptor, size_t size, const char* name)
{
    // Root's segments serve every user's programs; any other user's are
    // that user's alone (other users' programs refuse them anyway).
    const mode_t mode = geteuid() == 0 ? 0666 : 0600;
    // Made and reserved under a name of its own, then put in the place of
    // what stands under the system's name (the old segment, or what another
    // user made there) in one step: no other user can come in between.
    const std::string path = shmPath(name);
    std::string own;
    const int fd = TQMakeOwnFile(path.c_str(), mode, &own);
    if (fd < 0)
        return 1;
    if (!reserve(fd, size))
    {
        unlink(own.c_str());
        close(fd);
        return 2;
    }
    const int err = TQPutOver(own.c_str(), path.c_str(), false);
    if (err == 0)
    {
        *descriptor = fd;
        return 0;
    }
    unlink(own.c_str());
    close(fd);
    // Another user's object in the sticky folder: root's (made at boot) is
    // renewed in place, anyone else's refused.
    return err == EPERM ? renewRootsSegment(descriptor, size, name) : 1;
}

unsigned long OpenSharedMemory_Nix(int* descriptor, const char* name)
{
    int fd = shm_open(name, O_RDWR | O_NOFOLLOW, 0);
    if (fd < 0)
        return 1;
    // Another user who is not root may have made it: not used.
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !trustedOwner(st.st_uid))
    {
        TQ_LOG(0x4000, "segment %s belongs to user %ld: refused", name,
               static_cast<long>(st.st_uid));
        close(fd);
        return 1;
    }
    *descriptor = fd;
    return 0;
}

int DestroySharedMemory_Nix(const char* name)
{
    return shm_unlink(name);
}

unsigned long CreateSharedMemory()
{
    char name[TQ_SHM_NAME_BUFFER] = {0};
    unsigned long result = GetP11ShmName(name);
    if (result != 0)
        return result;
    int fd = TQ_SHM_NO_HANDLE;
    if (CreateSharedMemory_Nix(&fd, TQ_SLOT_TABLE_SIZE, name) != 0)
        return TQ_ERROR_MEMORY;
    keepDescriptor(fd, name);
    return 0;
}

unsigned long OpenSharedMemory()
{
    char name[TQ_SHM_NAME_BUFFER] = {0};
    unsigned long result = GetP11ShmName(name);
    if (result != 0)
        return result;
    int fd = TQ_SHM_NO_HANDLE;
    if (OpenSharedMemory_Nix(&fd, name) != 0)
        return 1;
    keepDescriptor(fd, name);
    return 0;
}

unsigned long AttachToSharedMemeory()
{
    if (g_handleShm == TQ_SHM_NO_HANDLE)
        return TQ_ERROR_INVALID_ARG;
    // Anyone may replace the object: a shorter one would fault every access
    // past its end, far inside the layout.
    struct stat st;
    if (fstat(g_handleShm, &st) != 0 || st.st_size < static_cast<off_t>(TQ_SLOT_TABLE_SIZE))
    {
        g_pSharedMemory = nullptr;
        return TQ_ERROR_MEMORY;
    }
    void* map =
        mmap(nullptr, TQ_SLOT_TABLE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, g_handleShm, 0);
    if (map == MAP_FAILED)
    {
        g_pSharedMemory = nullptr;
        return TQ_ERROR_MEMORY;
    }
    g_pSharedMemory = map;
    return 0;
}

int DetachFromSharedMemory()
{
    if (g_pSharedMemory == nullptr)
        return 0;
    int result = munmap(g_pSharedMemory, TQ_SLOT_TABLE_SIZE);
    g_pSharedMemory = nullptr;
    return result;
}

long DestroySharedMemory()
{
    char name[TQ_SHM_NAME_BUFFER] = {0};
    unsigned long result = GetP11ShmName(name);
    if (result != 0)
        return static_cast<long>(result);
    int removed = DestroySharedMemory_Nix(name);
    keepDescriptor(TQ_SHM_NO_HANDLE, "");
    return removed;
}

namespace
{
// Threads of this process follow one at a time.
std::mutex g_followMutex;
}  // namespace

bool SegmentNameMoved(int fd, const char* name)
{
    // By the object the name stands for, not by the count of its names:
    // another user may keep one more name of root's table (a hard link any
    // user may make to a file it may write).
    struct stat held, now;
    if (fd == TQ_SHM_NO_HANDLE || fstat(fd, &held) != 0)
        return false;
    if (held.st_nlink == 0)
        return true;
    return stat(shmPath(name).c_str(), &now) != 0 || now.st_dev != held.st_dev ||
           now.st_ino != held.st_ino;
}

bool SharedMemoryReplaced()
{
    return g_pSharedMemory != nullptr && g_shmName[0] != '\0' &&
           SegmentNameMoved(g_handleShm, g_shmName);
}

bool FollowReplacedSharedMemory()
{
    std::lock_guard<std::mutex> guard(g_followMutex);
    if (!SharedMemoryReplaced())
        return false;
    char name[TQ_SHM_NAME_BUFFER] = {0};
    if (GetP11ShmName(name) != 0)
        return false;
    // No table under the name yet: the old one stays until there is.
    int fd = -1;
    struct stat st;
    if (OpenSharedMemory_Nix(&fd, name) != 0)
        return false;
    if (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(TQ_SLOT_TABLE_SIZE))
    {
        close(fd);
        return false;
    }
    TQ_SLOT_TABLE* table = static_cast<TQ_SLOT_TABLE*>(g_pSharedMemory);
    TQ_SLOT_PROCESS_RECORD own[TQ_SLOT_PROCESS_COUNT];
    bool mine[TQ_SLOT_PROCESS_COUNT];
    for (int i = 0; i < TQ_SLOT_PROCESS_COUNT; ++i)
    {
        own[i] = table->processes[i];
        mine[i] = own[i].inUse != 0 && own[i].pid == getpid();
    }
    void* map = mmap(g_pSharedMemory, TQ_SLOT_TABLE_SIZE, PROT_READ | PROT_WRITE,
                     MAP_SHARED | MAP_FIXED, fd, 0);
    if (map == MAP_FAILED)
    {
        // The old one back in its place.
        map = mmap(g_pSharedMemory, TQ_SLOT_TABLE_SIZE, PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_FIXED, g_handleShm, 0);
        close(fd);
        if (map == MAP_FAILED)
            g_pSharedMemory = nullptr;
        return false;
    }
    keepDescriptor(fd, name);
    // The new daemon carries the records of the living processes over; one
    // it did not is written again where it stood, when that place is free.
    for (int i = 0; i < TQ_SLOT_PROCESS_COUNT; ++i)
    {
        TQ_SLOT_PROCESS_RECORD& now = table->processes[i];
        if (!mine[i] || (now.inUse != 0 && now.pid == getpid()))
            continue;
        if (now.inUse != 0)
        {
            TQ_LOG(0x4000, "the new slot table holds record %d for another process", i);
            continue;
        }
        own[i].slotmap = TQ_SLOT_EVENT_NONE;
        now = own[i];
    }
    TQ_LOG(0x4000, "the slot table was made anew: this process maps the new one");
    return true;
}
