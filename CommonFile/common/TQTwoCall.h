// The two-call length answer that many exports share: a null output asks for
// the size (answer 0), an output shorter than the size answers 0x10000005,
// otherwise the call writes its bytes. The length always comes back as the
// size.
#ifndef TQ_TWO_CALL_H
#define TQ_TWO_CALL_H

#include <string.h>

#include "TQResultCodes.h"

// Nonzero when out can take size bytes now. Otherwise *answer holds what the
// call returns: 0 for a size query, 0x10000005 for a short output, 0x10000007
// without a length.
static inline int TQTwoCallMayWrite(unsigned long size, const void* out, unsigned long* outLen,
                                    unsigned long* answer)
{
    if (outLen == NULL)
    {
        *answer = TQ_ERROR_INVALID_ARG;
        return 0;
    }
    const unsigned long room = *outLen;
    *outLen = size;
    if (out == NULL)
    {
        *answer = TQ_OK;
        return 0;
    }
    if (room < size)
    {
        *answer = TQ_ERROR_BUFFER_TOO_SMALL;
        return 0;
    }
    *answer = TQ_OK;
    return 1;
}

// The whole answer for bytes the call already has.
static inline unsigned long TQTwoCallCopy(const void* data, unsigned long size, void* out,
                                          unsigned long* outLen)
{
    unsigned long answer = TQ_OK;
    if (TQTwoCallMayWrite(size, out, outLen, &answer) && size > 0)
        memcpy(out, data, size);
    return answer;
}

#endif
