#include "PrivateFifo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace reqframe
{
int OpenPrivateFifo(const char* path, int flags)
{
    // What was opened is looked at again: the path may have changed between.
    struct stat st;
    if (path == nullptr || lstat(path, &st) != 0 || !S_ISFIFO(st.st_mode))
        return -1;
    const int fd = open(path, flags | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & 077) != 0)
    {
        close(fd);
        return -1;
    }
    return fd;
}
}  // namespace reqframe
