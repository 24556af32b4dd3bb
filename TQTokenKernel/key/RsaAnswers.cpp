// The card's RSA answers: the public-key read and the raw block of a
// decryption. Apart from the rest of the RSA host code so that the fuzz target
// takes them alone.
#include <cstring>

#include "TQResultCodes.h"
#include "key/RsaHost.h"

namespace rsahost
{
unsigned long ModulusBytes(const R_RSA_PUBLIC_KEY& blob)
{
    if (blob.bits == 0 || blob.bits % 8 != 0 || blob.bits > 8 * TQ_RSA_MAX_MODULUS_LEN)
        return 0;
    return static_cast<unsigned long>(blob.bits / 8);
}

unsigned long BlobFromCard(const unsigned char* answer, unsigned long len, R_RSA_PUBLIC_KEY* blob)
{
    if (answer == nullptr || blob == nullptr || len <= 4 || len > 4 + TQ_RSA_MAX_MODULUS_LEN)
        return TQ_ERROR_READ_PUBKEY;
    const unsigned long k = len - 4;
    const unsigned long bits = k < TQ_RSA_MAX_MODULUS_LEN ? 1024 : 2048;
    if (k > bits / 8 || answer[4] == 0)
        return TQ_ERROR_READ_PUBKEY;
    memset(blob, 0, sizeof *blob);
    blob->bits = bits;
    memcpy(blob->modulus + TQ_RSA_MAX_MODULUS_LEN - k, answer + 4, k);
    memcpy(blob->exponent + TQ_RSA_MAX_MODULUS_LEN - 4, answer, 4);
    return TQ_OK;
}

unsigned long StripType2(const unsigned char* block, unsigned long k, unsigned char* out,
                         unsigned long* outLen)
{
    if (block == nullptr || outLen == nullptr)
        return TQ_ERROR_INVALID_ARG;
    // 00 02, the padding up to the first zero byte, which must come after at
    // least eight padding bytes.
    unsigned long sep = 0;
    if (k >= 11 && block[0] == 0x00 && block[1] == 0x02)
    {
        for (unsigned long i = 2; i < k; ++i)
            if (block[i] == 0x00)
            {
                sep = i;
                break;
            }
    }
    if (sep < 10)
        return TQ_ERROR_PRIVATE_KEY_OP;
    const unsigned long len = k - sep - 1;
    if (out == nullptr || *outLen < len)
    {
        *outLen = len;
        return TQ_ERROR_BUFFER_TOO_SMALL;
    }
    memcpy(out, block + sep + 1, len);
    *outLen = len;
    return TQ_OK;
}
}  // namespace rsahost
