// One key manager per user. Another instance is a process of the caller's
// real user whose program (/proc/<pid>/exe) is the installed kfbukey and that
// started before the caller (ties: the lower pid); a process that merely
// carries the name, or another user's key manager, does not count.
#ifndef TQ_SINGLE_INSTANCE_H
#define TQ_SINGLE_INSTANCE_H

#include <sys/types.h>

// true with the pid of the earliest other instance of the program at path.
bool findOtherInstance(const char* path, pid_t* pid);

// Sends SIGUSR2 to that instance once it answers the signal (a program still
// starting would be ended by it), waiting at most waitMs for it to get there.
// true when the signal was sent.
bool showOtherInstance(pid_t pid, const char* path, long waitMs);

#endif
