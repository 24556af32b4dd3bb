// The second local user of the tests that run an attack of another user
// against root's programs: the user tqtest (CI makes it), else nobody.
#ifndef TQ_TEST_OTHER_USER_H
#define TQ_TEST_OTHER_USER_H

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <pwd.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace tqtest
{
inline uid_t OtherUserId()
{
    const passwd* user = getpwnam("tqtest");
    return user != nullptr ? user->pw_uid : 65534;
}

// Turns the calling process into that user, groups and all; false when it
// cannot (only root can).
inline bool BecomeUser(uid_t uid)
{
    const passwd* user = getpwuid(uid);
    const gid_t gid = user != nullptr ? user->pw_gid : static_cast<gid_t>(uid);
    return setgroups(0, nullptr) == 0 && setgid(gid) == 0 && setuid(uid) == 0 && getuid() == uid;
}

// Holds the lock file at path as any local user can: LOCK_EX through a
// read-only descriptor (the file is made when missing, with the caller's
// umask). The descriptor, or -1; closing it lets go.
inline int HoldLockFile(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0 && flock(fd, LOCK_EX) != 0)
    {
        close(fd);
        fd = -1;
    }
    return fd;
}

// Removes whatever a user who is neither root nor the caller (a test's
// second user) left at these paths: lock files, segments, pipes, sockets,
// links, empty folders. The next test finds those names as they are on a
// machine where no other user acted; what root and the caller made stays
// (another test of the caller's may be using it).
inline void RemoveOtherUsersAt(const std::vector<std::string>& paths)
{
    for (const std::string& path : paths)
    {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || st.st_uid == 0 || st.st_uid == geteuid())
            continue;
        if (S_ISDIR(st.st_mode))
            rmdir(path.c_str());
        else
            unlink(path.c_str());
    }
}
}  // namespace tqtest

#endif
