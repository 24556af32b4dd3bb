// The one secure wipe: memory that held a PIN, a key or a session key is
// overwritten in a way the compiler does not drop.
#ifndef TQ_WIPE_H
#define TQ_WIPE_H

#include <stddef.h>
#include <string.h>

static inline void TQSecureWipe(void* data, size_t len)
{
    if (data != NULL && len > 0)
        explicit_bzero(data, len);
}

#endif
