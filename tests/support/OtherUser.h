// The second local user of the tests that run an attack of another user
// against root's programs: the user tqtest (CI makes it), else nobody.
#ifndef TQ_TEST_OTHER_USER_H
#define TQ_TEST_OTHER_USER_H

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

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
}  // namespace tqtest

#endif
