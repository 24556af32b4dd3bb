/*
 * Pads a buffer in place up to a multiple of the block size and, going the other way, works out
 * how many bytes are left once the padding is taken off. AddPadding writes behind the data and
 * then raises the length, while StripPadding only reads the buffer and reports a length. Nothing
 * is kept between calls, so the caller must strip with the scheme number it padded with.
 */
#include "Padding.h"

#include <cstring>

#include "HostRandom.h"
#include "TQResultCodes.h"

namespace
{
const unsigned long kMaxScheme = 5;
}

unsigned long AddPadding(unsigned long scheme, unsigned char* buf, unsigned long blockSize,
                         unsigned long* dataLen, unsigned long bufSize)
{
    if (scheme > kMaxScheme)
        return TQ_ERROR_INVALID_ARG;
    if (scheme == 0)
        return TQ_OK;
    if (!buf || blockSize == 0 || !dataLen || bufSize == 0 || *dataLen == 0)
        return TQ_ERROR_GENERAL;
    // The count byte of schemes 1, 2 and 4 cannot hold a pad longer than 255.
    if (blockSize > 255 && (scheme == 1 || scheme == 2 || scheme == 4))
        return TQ_ERROR_GENERAL;

    unsigned long len = *dataLen;
    // Always 1 to blockSize, so data that already fills its blocks gains a whole block: with
    // blockSize 16, len 13 gives 3 and len 16 gives 16. The n - 1 below relies on n never being 0.
    unsigned long n = blockSize - (len % blockSize);
    // Comparing the room left, not len + n, avoids a sum that could wrap; testing len first keeps
    // the subtraction from wrapping.
    if (len > bufSize || bufSize - len < n)
        return TQ_ERROR_GENERAL;

    unsigned char* pad = buf + len;
    switch (scheme)
    {
        case 1:
            memset(pad, static_cast<int>(n), n);
            break;
        case 2:
            // A failed draw returns before *dataLen is raised, so the length still covers only the
            // caller's data.
            if (!HostRandomBytes(pad, n - 1))
                return TQ_ERROR_FAILED;
            pad[n - 1] = static_cast<unsigned char>(n);
            break;
        case 3:
            memset(pad, 0, n);
            break;
        case 4:
            memset(pad, 0, n - 1);
            pad[n - 1] = static_cast<unsigned char>(n);
            break;
        case 5:
            pad[0] = 0x80;
            memset(pad + 1, 0, n - 1);
            break;
    }
    *dataLen = len + n;
    return TQ_OK;
}

unsigned long StripPadding(unsigned long scheme, const unsigned char* buf, unsigned long len,
                           unsigned long* outLen)
{
    if (scheme > kMaxScheme)
        return TQ_ERROR_INVALID_ARG;
    if (scheme == 0)
        return TQ_OK;
    if (!buf || len == 0 || !outLen)
        return TQ_ERROR_GENERAL;

    unsigned char last = buf[len - 1];
    switch (scheme)
    {
        case 1:
        {
            // Malformed padding leaves the data whole.
            if (last == 0 || last >= len)
                return TQ_OK;
            // Sixteen bytes ending in 03 03 03 have indexes 13 to 15 compared, and the result is
            // 13.
            for (unsigned long i = len - last; i < len; ++i)
            {
                if (buf[i] != last)
                    return TQ_OK;
            }
            *outLen = len - last;
            break;
        }
        case 2:
        case 4:
            // The count is taken unchecked; a count beyond the data is an error.
            *outLen = len - last;
            if (last > len)
                return TQ_ERROR_INVALID_ARG;
            break;
        case 3:
        {
            // Zeros that belong to the data go too, as nothing tells them from padding; a buffer
            // of zeros alone gives 0.
            unsigned long end = len;
            while (end > 0 && buf[end - 1] == 0)
                --end;
            if (end != len)
                *outLen = end;
            break;
        }
        case 5:
        {
            // The first byte is never examined: a lone 0x80 stays data.
            for (unsigned long i = len - 1; i > 0; --i)
            {
                // The first non-zero byte from the end decides: 41 42 80 00 gives 2, while 41 42
                // 00 00 is left whole.
                if (buf[i] == 0)
                    continue;
                if (buf[i] == 0x80)
                    *outLen = i;
                break;
            }
            break;
        }
    }
    return TQ_OK;
}
