#include "HostRandom.h"

#include <cerrno>

#include <sys/random.h>

#include <mbedtls/entropy.h>

#include "TQLog.h"
#include "TQResultCodes.h"

bool HostRandomBytes(unsigned char* out, size_t len)
{
    if (!out && len)
        return false;
    size_t done = 0;
    while (done < len)
    {
        ssize_t n = getrandom(out + done, len - done, 0);
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            TQ_LOG(1, "getrandom failed: errno %d", errno);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

int HostRandomRng(void*, unsigned char* out, size_t len)
{
    return HostRandomBytes(out, len) ? 0 : MBEDTLS_ERR_ENTROPY_SOURCE_FAILED;
}

extern "C" unsigned long Rand_TQ(unsigned char* out, unsigned long len)
{
    if (!out || len == 0)
        return TQ_ERROR_INVALID_ARG;
    return HostRandomBytes(out, len) ? TQ_OK : TQ_ERROR_FAILED;
}
