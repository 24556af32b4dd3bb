#include "TQLockFile.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "TQCallDeadline.h"
#include "TQDeadline.h"
#include "TQLog.h"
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

// Root puts a lock file of its own in the place of another user's regular
// file at path, open as fd. A program of that user (a holder who is not
// root, where root made no lock file) may be inside its hold of that file:
// a take of the new file meanwhile would let two in at once. So the old
// file's lock is waited for first (up to a lock's wait limit, or the call's
// deadline; a holder that keeps it longer than that is no exchange), and the
// new file is renamed over the old one while it is held: the others' waits
// follow the path to the new file, and a second root replacing at once finds
// its old file gone. The new file's descriptor, or -1; fd is closed.
int replaceForeign(int fd, const char* path)
{
    const bool got = lockBy(fd, TQWaitDeadline(kReplaceWaitMs));
    int result = -1;
    int err = EAGAIN;  // replaced meanwhile: the file now at path counts
    if (sameFile(fd, path))
    {
        std::string temp = std::string(path) + ".XXXXXX";
        const int made = mkostemp(&temp[0], O_CLOEXEC);
        if (made >= 0)
        {
            if (fchmod(made, kLockFileMode) == 0 && rename(temp.c_str(), path) == 0)
                result = made;
            else
            {
                err = errno;
                unlink(temp.c_str());
                close(made);
            }
        }
        else
            err = errno;
    }
    if (result >= 0 && !got)
        TQ_LOG(0x4000, "lock file %s: replaced while another holds it", path);
    close(fd);
    errno = err;
    return result;
}

}  // namespace

int TQOpenLockFile(const char* path)
{
    const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    for (int attempt = 0; attempt < kReplaceAttempts; ++attempt)
    {
        int fd = open(path, flags);
        if (fd < 0 && errno == ENOENT)
        {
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
        if (got && fd >= 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && trustedOwner(st.st_uid))
        {
            if (st.st_uid == geteuid() && (st.st_mode & 022) != 0)
                fchmod(fd, kLockFileMode);
            return fd;
        }
        if (fd >= 0 && got && S_ISREG(st.st_mode) && geteuid() == 0)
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
        // Root removes whatever stands there, as its owner may; anyone else
        // refuses another user's, and anything but a regular file.
        const bool removable = geteuid() == 0 || (got && st.st_uid == geteuid());
        if (!got || !removable)
        {
            TQ_LOG(
                0x4000, "lock file %s: %s of user %ld, refused", path,
                got && S_ISREG(st.st_mode) ? "a file (or one more name of one)" : "no regular file",
                got ? static_cast<long>(st.st_uid) : -1L);
            errno = EPERM;
            return -1;
        }
        TQ_LOG(0x4000, "lock file %s: what user %ld left there is replaced", path,
               static_cast<long>(st.st_uid));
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
