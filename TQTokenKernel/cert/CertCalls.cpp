#include "cert/CertCalls.h"

#include "TQResultCodes.h"
#include "shm/TokenKernelShm.h"

namespace certcalls
{
namespace
{
// The index last read by this thread (0: none yet). The threads of one host
// share the process, and one thread's listing must not move another's.
thread_local unsigned long t_certPosition = 0;
}  // namespace

unsigned long ReadMemCert(unsigned long slot, unsigned char* out, unsigned long* len,
                          unsigned long bFirst)
{
    if (out == nullptr || len == nullptr)
        return TQ_ERROR_INVALID_ARG;
    const unsigned long room = *len;
    unsigned long index = (bFirst & 0xFFFF) != 0 ? 1 : t_certPosition + 1;
    unsigned long rc = 0;
    for (;; ++index)
    {
        *len = room;
        rc = TokenKernelShmApi_ReadCert(slot, index, out, len);
        // An empty entry (0x10000001) is a deleted certificate, not the end;
        // past index 16 the cache answers 0x10000200.
        if (rc != TQ_ERROR_FAILED)
            break;
    }
    // A buffer too small reads nothing: the position stays for the retry.
    if (rc != TQ_ERROR_BUFFER_TOO_SMALL && rc != TQ_ERROR_INVALID_ARG)
        t_certPosition = index;
    return rc;
}

unsigned long ReadMemCertByIndex(unsigned long slot, unsigned long index, unsigned char* out,
                                 unsigned long* len)
{
    return TokenKernelShmApi_ReadCert(slot, index, out, len);
}
}  // namespace certcalls
