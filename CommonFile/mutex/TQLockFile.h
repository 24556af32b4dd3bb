// The machine-wide lock files: every user's programs share them and trust
// none. A lock is an flock(2) on a regular file that belongs to root or to
// the caller and that other users may only read (LOCK_EX works through a
// read-only descriptor, the kernel drops a dead holder's lock, and the file
// holds nothing to overwrite, shrink or post). A file of another user who is
// not root is refused, not used; root removes it (and anything else at the
// path: a link, a pipe, an empty folder) and makes its own, as root makes the
// machine-wide files wherever it can.
#ifndef TQ_LOCK_FILE_H
#define TQ_LOCK_FILE_H

#include <string>

#include <time.h>

#include "TQLockPath.h"

// Opens the lock file at path read-only, making it (mode 0644, past the
// umask) when it is missing; an own file that others may write is closed to
// them. No link is followed and nothing waited for. The descriptor, or -1
// with errno: EPERM for anything but a regular file of one name of root or
// the caller
// (root removes what stands there and makes its own, and so does the caller
// for what is its own).
int TQOpenLockFile(const char* path);

// Takes the lock on *fd, trying without blocking until the deadline (at
// least once). The lock counts only on the file now at path (its owner or
// root may have removed or replaced it): a descriptor of another file, taken
// or held by another, is closed and the file at path opened in its place.
// 0; ETIMEDOUT while another holder keeps it; another errno when no lock
// file can be used (*fd is then -1).
int TQTakeLockFile(int* fd, const char* path, const struct timespec& deadline);

// Lets go of the lock (the descriptor stays open).
void TQReleaseLockFile(int fd);

// Removes the folder at path, as its owner or root may: an empty one at
// once, one holding something (which only its owner could empty) moved aside
// to a name of its own beside it (<path>.left.XXXXXX), so that it keeps
// nobody from the name. True when the folder is gone from the path.
bool TQRemoveFolder(const char* path);

#endif
