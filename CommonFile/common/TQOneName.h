// What a program writes at a path another local user can reach (a lock file,
// a segment or table, a log, a pid file) is a regular file with one name. A
// second name is a hard link that user made (to a file of root's, where
// fs.protected_hardlinks is 0): the write would land in that other file.
#ifndef TQ_ONE_NAME_H
#define TQ_ONE_NAME_H

#include <sys/stat.h>

inline bool TQOneNameRegularFile(const struct stat& st)
{
    return S_ISREG(st.st_mode) && st.st_nlink == 1;
}

#endif
