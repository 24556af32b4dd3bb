// One deadline per call into a library: every wait inside it on something
// that another process (of any user) can hold, a lock or a reader, ends by
// then, so that the waits of one call never add up past it. The outermost
// scope of a thread sets the deadline; scopes inside it keep it.
#ifndef TQ_CALL_DEADLINE_H
#define TQ_CALL_DEADLINE_H

#include <cstdint>

#include <time.h>

class TQCallScope
{
public:
    // The call may wait ms milliseconds in all (when it is the outermost).
    explicit TQCallScope(unsigned long ms);
    ~TQCallScope();

private:
    TQCallScope(const TQCallScope&) = delete;
    TQCallScope& operator=(const TQCallScope&) = delete;
};

// The same as a pair, for a frame that spans two calls (a host's call around
// the kernel calls it makes): every TQCallEnter is followed by one TQCallLeave
// on the same thread.
void TQCallEnter(unsigned long ms);
void TQCallLeave();
// Inside a call: its deadline comes at most ms from now (for a call that
// learns its bound only as it runs, such as the token kernel's start, which
// reads it from the settings).
void TQCallNoLaterThan(unsigned long ms);

// The calling thread's deadline on the monotonic clock; false outside a call.
bool TQCallDeadline(struct timespec* at);
// The same in milliseconds of the monotonic clock; 0 outside a call.
uint64_t TQCallDeadlineMs();
// When one wait of at most ms ends: ms from now, or the call's deadline when
// that comes first.
struct timespec TQWaitDeadline(unsigned long ms);

#endif
