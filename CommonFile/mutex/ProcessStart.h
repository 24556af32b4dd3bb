// What /proc tells of another process: whether it is gone and when it started,
// so that a pid the kernel hands out again is not taken for the process that
// held it before.
#ifndef TQ_PROCESS_START_H
#define TQ_PROCESS_START_H

#include <sys/types.h>

// true with the start (clock ticks after boot) when /proc/<pid>/stat could be
// read; *gone is set for a zombie and, on false, when there is no such process.
bool ReadProcessStart(pid_t pid, unsigned long long* startTicks, bool* gone);

#endif
