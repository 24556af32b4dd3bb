// Deadlines on the monotonic clock, for the bounded waits on locks that
// processes of every user can hold.
#ifndef TQ_DEADLINE_H
#define TQ_DEADLINE_H

#include <time.h>

// The monotonic time ms milliseconds from now.
inline struct timespec TQMonotonicAfter(unsigned long ms)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_sec += static_cast<time_t>(ms / 1000);
    t.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    t.tv_sec += t.tv_nsec / 1000000000L;
    t.tv_nsec %= 1000000000L;
    return t;
}

inline bool TQTimeBefore(const struct timespec& a, const struct timespec& b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

#endif
