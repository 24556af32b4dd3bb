#include "TQLockFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "TQCallDeadline.h"
#include "TQDeadline.h"
#include "TQLog.h"
#include "TQOneName.h"
#include "tq_paths.h"

namespace
{
const mode_t kLockFileMode = 0644;
// The waits grow from 50 us to 2 ms between tries: a lock held for one
// segment access is got soon, a long hold costs little.
const long kFirstStepNs = 50 * 1000L;
const long kLastStepNs = 2 * 1000 * 1000L;
// Root replaces another user's file; one that comes back at once each time
// is given up on.
const int kReplaceAttempts = 4;
// How long root waits for a holder of another user's file it replaces.
const unsigned long kReplaceWaitMs = 5000;

bool trustedOwner(uid_t owner)
{
    return owner == 0 || owner == geteuid();
}

bool sameFile(int fd, const char* path)
{
    struct stat held, now;
    return fstat(fd, &held) == 0 && lstat(path, &now) == 0 && held.st_dev == now.st_dev &&
           held.st_ino == now.st_ino;
}

// Waits without blocking until the lock on fd is got or the deadline passes.
bool lockBy(int fd, const struct timespec& deadline)
{
    long stepNs = kFirstStepNs;
    for (;;)
    {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return false;
        if (!TQTimeBefore(TQMonotonicAfter(0), deadline))
            return false;
        struct timespec step = {0, stepNs};
        nanosleep(&step, nullptr);
        stepNs = stepNs * 2 < kLastStepNs ? stepNs * 2 : kLastStepNs;
    }
}

// Root's own lock file in the place of what stands at path (onlyIfFree:
// only where nothing does). Its descriptor, or -1 with errno.
int putOwn(const char* path, bool onlyIfFree)
{
    std::string name;
    const int own = TQMakeOwnFile(path, kLockFileMode, &name);
    if (own < 0)
        return -1;
    const int err = TQPutOver(name.c_str(), path, onlyIfFree);
    if (err == 0)
        return own;
    unlink(name.c_str());
    close(own);
    errno = err;
    return -1;
}

// Root puts a lock file of its own in the place of another user's regular
// file (or of a file of more than one name) at path, open as fd. A program
// of that user (a holder who is not root, where root made no lock file) may
// be inside its hold of that file: a take of the new file meanwhile would
// let two in at once. So the old file's lock is waited for first (up to a
// lock's wait limit, or the call's deadline; a holder that keeps it longer
// than that is no exchange), and the new file is renamed over the old one
// while it is held: the others' waits follow the path to the new file. What
// another user has put at the path meanwhile is replaced as well (holds of
// it are no holds of root's file), but a file another root program put
// there counts. The new file's descriptor, or -1 (EAGAIN: the file now at
// path counts); fd is closed.
int replaceForeign(int fd, const char* path)
{
    const bool got = lockBy(fd, TQWaitDeadline(kReplaceWaitMs));
    struct stat now;
    int result = -1;
    if (!sameFile(fd, path) && lstat(path, &now) == 0 && TQOneNameRegularFile(now) &&
        now.st_uid == 0)
        errno = EAGAIN;
    else
        result = putOwn(path, false);
    const int err = errno;
    if (result >= 0 && !got)
        TQ_LOG(0x4000, "lock file %s: replaced while another holds it", path);
    close(fd);
    errno = err;
    return result;
}

// What a swap left at own's name goes, as its owner or root may.
void removeSwappedOut(const char* own)
{
    if (unlink(own) != 0 && (errno == EISDIR || errno == EPERM))
        TQRemoveFolder(own);
}

// Tries of TQPutOver while another user swaps a folder and nothing at the
// path.
const int kPutAttempts = 8;

}  // namespace

int TQOpenLockFile(const char* path)
{
    const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    const bool root = geteuid() == 0;
    for (int attempt = 0; attempt < kReplaceAttempts; ++attempt)
    {
        int fd = open(path, flags);
        if (fd < 0 && errno == ENOENT)
        {
            if (root)
            {
                // Put there only while still nothing stands there (the last
                // time round over whatever does), so that another root
                // program's file made meanwhile is not replaced, and no loop
                // of another user's makings keeps root out.
                const int own = putOwn(path, attempt + 1 < kReplaceAttempts);
                if (own >= 0 || errno != EEXIST)
                    return own;
                continue;
            }
            fd = open(path, flags | O_CREAT | O_EXCL, kLockFileMode);
            if (fd < 0 && errno == EEXIST)
                continue;
            // Past the maker's umask: the others must be able to read it.
            if (fd >= 0)
                fchmod(fd, kLockFileMode);
        }
        // A link at the path (ELOOP) is weighed as anything else that is no
        // usable lock file.
        if (fd < 0 && errno != ELOOP)
            return -1;
        struct stat st;
        const bool got = fd >= 0 ? fstat(fd, &st) == 0 : lstat(path, &st) == 0;
        // One name only: a hard link to another file (a segment every user may
        // write, say) would have its mode changed and its lock mixed up.
        if (got && fd >= 0 && TQOneNameRegularFile(st) && trustedOwner(st.st_uid))
        {
            if (st.st_uid == geteuid() && (st.st_mode & 022) != 0)
                fchmod(fd, kLockFileMode);
            return fd;
        }
        if (fd >= 0 && got && S_ISREG(st.st_mode) && root)
        {
            TQ_LOG(0x4000, "lock file %s: user %ld's is replaced", path,
                   static_cast<long>(st.st_uid));
            const int own = replaceForeign(fd, path);
            if (own >= 0)
                return own;
            if (errno != EAGAIN)
                return -1;
            continue;
        }
        if (fd >= 0)
            close(fd);
        if (!got)
            continue;  // gone meanwhile
        // Root replaces whatever stands there and its owner removes it;
        // anyone else refuses another user's, and anything but a regular file.
        if (!root && st.st_uid != geteuid())
        {
            TQ_LOG(0x4000, "lock file %s: %s of user %ld, refused", path,
                   S_ISREG(st.st_mode) ? "a file (or one more name of one)" : "no regular file",
                   static_cast<long>(st.st_uid));
            errno = EPERM;
            return -1;
        }
        TQ_LOG(0x4000, "lock file %s: what user %ld left there is replaced", path,
               static_cast<long>(st.st_uid));
        if (root)
            return putOwn(path, false);
        if (unlink(path) != 0 && errno != ENOENT &&
            !((errno == EISDIR || errno == EPERM) && TQRemoveFolder(path)))
            return -1;
    }
    errno = EPERM;
    return -1;
}

int TQTakeLockFile(int* fd, const char* path, const struct timespec& deadline)
{
    long stepNs = kFirstStepNs;
    for (;;)
    {
        if (*fd < 0 && (*fd = TQOpenLockFile(path)) < 0)
            return errno != 0 ? errno : EPERM;
        if (flock(*fd, LOCK_EX | LOCK_NB) == 0)
        {
            if (sameFile(*fd, path))
                return 0;
            // Removed or replaced meanwhile: the file at the path counts.
            flock(*fd, LOCK_UN);
            close(*fd);
            *fd = -1;
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK)
            return errno;
        if (!sameFile(*fd, path))
        {
            // Held by one that still has a file now gone from the path.
            close(*fd);
            *fd = -1;
            continue;
        }
        if (!TQTimeBefore(TQMonotonicAfter(0), deadline))
            return ETIMEDOUT;
        struct timespec step = {0, stepNs};
        nanosleep(&step, nullptr);
        stepNs = stepNs * 2 < kLastStepNs ? stepNs * 2 : kLastStepNs;
    }
}

int TQMakeOwnFile(const char* path, mode_t mode, std::string* name)
{
    std::string temp = std::string(path) + ".XXXXXX";
    const int fd = mkostemp(&temp[0], O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (fchmod(fd, mode) != 0)
    {
        const int err = errno;
        unlink(temp.c_str());
        close(fd);
        errno = err;
        return -1;
    }
    *name = temp;
    return fd;
}

int TQPutOver(const char* own, const char* path, bool onlyIfFree)
{
    if (onlyIfFree)
    {
        if (renameat2(AT_FDCWD, own, AT_FDCWD, path, RENAME_NOREPLACE) == 0)
            return 0;
        if (errno != EINVAL)
            return errno;
        // A file system without it: a second name, then the first one goes.
        if (link(own, path) != 0)
            return errno;
        unlink(own);
        return 0;
    }
    for (int attempt = 0; attempt < kPutAttempts; ++attempt)
    {
        if (renameat2(AT_FDCWD, own, AT_FDCWD, path, RENAME_EXCHANGE) == 0)
        {
            removeSwappedOut(own);
            return 0;
        }
        if (errno != ENOENT && errno != EINVAL)
            return errno;
        // Nothing there, or no swap on this file system: a file there is
        // replaced at once, a folder moved away first.
        if (rename(own, path) == 0)
            return 0;
        if (errno != EISDIR && errno != ENOTEMPTY && errno != EEXIST)
            return errno;
        TQRemoveFolder(path);
    }
    return EAGAIN;
}

void TQReleaseLockFile(int fd)
{
    if (fd >= 0)
        flock(fd, LOCK_UN);
}

bool TQRemoveFolder(const char* path)
{
    if (rmdir(path) == 0)
        return true;
    if (errno != ENOTEMPTY && errno != EEXIST)
        return false;
    std::string aside = std::string(path) + ".left.XXXXXX";
    if (mkdtemp(&aside[0]) == nullptr)
        return false;
    if (rename(path, aside.c_str()) == 0)
    {
        TQ_LOG(0x4000, "%s: the folder there is moved to %s", path, aside.c_str());
        return true;
    }
    rmdir(aside.c_str());
    return false;
}
