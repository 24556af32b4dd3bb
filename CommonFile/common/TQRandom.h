// The one read of the operating system's random source (getrandom): host
// random bytes, session keys, random padding and the soft keyboards' deals
// all come from here. Usable from C and C++.
#ifndef TQ_RANDOM_H
#define TQ_RANDOM_H

#include <errno.h>
#include <stddef.h>
#include <sys/random.h>
#include <sys/types.h>

// Fills len bytes at out: 1, or 0 when the source fails (errno says why) or
// out is null with len > 0. Interrupted reads are taken up again.
static inline int TQRandomBytes(void* out, size_t len)
{
    unsigned char* p = (unsigned char*)out;
    size_t done = 0;
    if (p == NULL && len > 0)
    {
        errno = EINVAL;
        return 0;
    }
    while (done < len)
    {
        ssize_t n = getrandom(p + done, len - done, 0);
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            return 0;
        }
        done += (size_t)n;
    }
    return 1;
}

#endif
