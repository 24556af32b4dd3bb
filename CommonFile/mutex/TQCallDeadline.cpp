/*
 * Keeps a nesting depth and one monotonic deadline for each thread. The outermost enter sets the
 * deadline, inner code can only bring it forward, and each wait takes the earlier of it and its
 * own limit.
 */
#include "TQCallDeadline.h"

#include "TQDeadline.h"

namespace
{
// Plain data: a thread-local with a destructor would keep a library that
// holds it from being unloaded while the thread lives.
struct CallState
{
    unsigned depth;
    struct timespec at;
};
thread_local CallState t_call;
}  // namespace

void TQCallEnter(unsigned long ms)
{
    // Enter with 5000 and, inside it, with 9000: the depth is 2 and the deadline stays the first
    // one's.
    if (t_call.depth++ == 0)
        t_call.at = TQMonotonicAfter(ms);
}

void TQCallLeave()
{
    // The depth is unsigned: a decrement at 0 would wrap and look like a call without end.
    if (t_call.depth > 0)
        --t_call.depth;
}

void TQCallNoLaterThan(unsigned long ms)
{
    if (t_call.depth == 0)
        return;
    const struct timespec at = TQMonotonicAfter(ms);
    if (TQTimeBefore(at, t_call.at))
        t_call.at = at;
}

TQCallScope::TQCallScope(unsigned long ms)
{
    TQCallEnter(ms);
}

TQCallScope::~TQCallScope()
{
    TQCallLeave();
}

bool TQCallDeadline(struct timespec* at)
{
    if (t_call.depth == 0)
        return false;
    if (at != nullptr)
        *at = t_call.at;
    return true;
}

uint64_t TQCallDeadlineMs()
{
    if (t_call.depth == 0)
        return 0;
    const uint64_t ms = static_cast<uint64_t>(t_call.at.tv_sec) * 1000u +
                        static_cast<uint64_t>(t_call.at.tv_nsec) / 1000000u;
    // 0 means outside a call, so a deadline that rounds down to 0 is given as 1.
    return ms != 0 ? ms : 1;
}

struct timespec TQWaitDeadline(unsigned long ms)
{
    struct timespec limit = TQMonotonicAfter(ms);
    struct timespec call;
    if (TQCallDeadline(&call) && TQTimeBefore(call, limit))
        limit = call;
    return limit;
}
