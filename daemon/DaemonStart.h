// The daemon's start (InitResource): the libraries bound (the token kernel as
// module 1, which creates the kernel's segments), the single-instance lock,
// the slot table, the request pipe, the reader filter, the key count, the
// hotplug thread and the start enumeration.
#ifndef TQ_DAEMON_START_H
#define TQ_DAEMON_START_H

#include "TQTokenKernelApi.h"

// The reader filter read at start; not used after it.
extern TQ_CCID_DEVICE_INFO* g_pEnumInfo;
extern unsigned long g_dwEnumInfoCount;

// Whether the process counts as another key daemon: a live process of the
// installed program whose user is this one's, or root's key daemon as root's
// record names it (TQDaemonRecord.h; root's program cannot be read by a user
// who is not root, and no command line counts). Another user's key daemon
// does not keep this one from starting (it cannot serve this user's
// programs: its segments and its private PC/SC daemon are that user's).
bool IsKeyDaemonOfOurs(long pid);

// 0 once the daemon runs; the failing step's code otherwise. *otherInstance
// is set (and nothing of the machine's state touched) when the single-instance
// lock is held and a key daemon of ours (IsKeyDaemonOfOurs) started before
// this one; a lock held by anything else, or a lock file of another user's,
// does not stop the start.
unsigned long InitResource(bool* otherInstance);

// Releases the single-instance lock at the end.
void ReleaseInstanceLock();

#endif
