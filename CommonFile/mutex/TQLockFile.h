// The machine-wide lock files: every user's programs share them and trust
// none. A lock is an flock(2) on a regular file of one name that belongs to
// root or to the caller and that other users may only read (LOCK_EX works
// through a read-only descriptor, the kernel drops a dead holder's lock, and
// the file holds nothing to overwrite, shrink or post). A file of another
// user who is not root is refused, not used; root puts a file of its own in
// its place (and in the place of anything else at the path: a second name of
// a file, a link, a pipe, a folder), as root makes the machine-wide files
// wherever it can: made under a name of its own, then renamed over the
// system's name, so that no other user can come in between.
#ifndef TQ_LOCK_FILE_H
#define TQ_LOCK_FILE_H

#include <string>

#include <sys/types.h>
#include <time.h>

#include "TQLockPath.h"

// Opens the lock file at path read-only, making it (mode 0644, past the
// umask) when it is missing; an own file that others may write is closed to
// them. No link is followed and nothing waited for but another user's hold
// of a file root replaces. The descriptor, or -1 with errno: EPERM for
// anything but a regular file of one name of root or the caller (root puts
// its own in the place of what stands there, and the caller removes what is
// its own and makes a new one).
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

// A new file of the caller's beside path, under a name of its own
// (<path>.XXXXXX, the mode set past the umask), to be put in its place by
// TQPutOver: its descriptor (read-write, closed on exec) and *name, or -1.
int TQMakeOwnFile(const char* path, mode_t mode, std::string* name);

// Puts the caller's file at own in the place of what stands at path, in one
// step nobody can come between: what stood there (a file, a link, a pipe, a
// folder) is swapped out to own's name and removed. With onlyIfFree only
// where nothing stands. 0, or an errno: EEXIST (onlyIfFree, and something
// stands there), EPERM (what stands there is another user's, in a sticky
// folder, and the caller is not root). own keeps its name on failure.
int TQPutOver(const char* own, const char* path, bool onlyIfFree);

// Removes the folder at path, as its owner or root may: an empty one at
// once, one holding something (which only its owner could empty) moved aside
// to a name of its own beside it (<path>.left.XXXXXX), so that it keeps
// nobody from the name. True when the folder is gone from the path.
bool TQRemoveFolder(const char* path);

#endif
