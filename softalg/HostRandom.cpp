/*
 * Passes requests for random bytes to TQRandomBytes and turns its yes or no into the result code
 * each kind of caller expects.
 */
#include "HostRandom.h"

#include <cerrno>

#include <mbedtls/entropy.h>

#include "TQLog.h"
#include "TQRandom.h"
#include "TQResultCodes.h"

bool HostRandomBytes(unsigned char* out, size_t len)
{
    if (TQRandomBytes(out, len))
        return true;
    // When a call with a null out fails, errno is not reported.
    if (out != nullptr)
        TQ_LOG(1, "getrandom failed: errno %d", errno);
    return false;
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
