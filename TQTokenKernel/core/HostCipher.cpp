/*
 * Runs a digest or a cipher of the software algorithm library in one call, on a scoped object that
 * is destroyed on every return path, and maps the library's failures to kernel codes.
 */
#include "core/HostCipher.h"

#include "TQAlgIds.h"
#include "TQResultCodes.h"
#include "core/TokenHelp.h"

namespace hostcipher
{
unsigned long Sha1Of(const unsigned char* data, unsigned long len, unsigned char* out)
{
    Digest sha1(TQ_ALG_SHA1);
    if (!sha1)
        return TQ_ERROR_ALL_ONES;
    unsigned long outLen = 20;
    // outLen goes in as the room and comes back as the length written; anything but 20 is a
    // failure.
    if (sha1->Digest(data, len, out, &outLen) != 0 || outLen != 20)
        return TQ_ERROR_ALL_ONES;
    return 0;
}

unsigned long RunCipher(unsigned long algId, unsigned long mode, const unsigned char* key,
                        unsigned long keyLen, const unsigned char* iv, unsigned long padding,
                        const unsigned char* in, unsigned long inLen, unsigned char* out,
                        unsigned long* outLen)
{
    Cipher cipher(algId);
    if (!cipher)
        return TQ_ERROR_MEMORY;
    // The IV length passed is 8 when there is an IV and 0 when there is none.
    if (cipher->Init(mode, key, keyLen, iv, iv ? 8 : 0, 1, padding) != 0)
        return TQ_ERROR_HOST_CIPHER;
    unsigned long rc = cipher->Cipher(in, inLen, out, outLen);
    // Passed through unchanged, so the caller can tell a short buffer from a failed cipher.
    if (rc == TQ_ERROR_BUFFER_TOO_SMALL)
        return rc;
    return rc == 0 ? 0 : TQ_ERROR_HOST_CIPHER;
}
}  // namespace hostcipher
