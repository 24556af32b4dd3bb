// The plain exported calls: the factory, padding, Base64 and host random.
// No exception leaves an exported function.
#include <cstring>
#include <new>
#include <vector>

#include <mbedtls/base64.h>

#include "HostRandom.h"
#include "Padding.h"
#include "TQGuard.h"
#include "TQResultCodes.h"
#include "TQSoftAlgApi.h"

namespace
{
// The crypto library's decoder skips line breaks and trailing spaces, and
// silently drops a last group of fewer than four characters (a text cut
// short, or one missing its padding); such text is refused here instead.
bool WholeGroups(const unsigned char* text, size_t len)
{
    // The '=' signs count as characters: "QUJDRA==" has 8 and passes, "QUJDRA" has 6 and is
    // refused. A text of nothing but blanks counts 0 and passes.
    size_t n = 0;
    for (size_t i = 0; i < len; ++i)
        if (text[i] != ' ' && text[i] != '\r' && text[i] != '\n')
            ++n;
    return n % 4 == 0;
}
}  // namespace

extern "C" {
// An exception while creating the object reaches the caller as a null pointer. What is returned
// here is given back through TQDestroyMessageDigest.
MessageDigest* TQCreateMessageDigest(unsigned long hashId)
{
    return TQGuard(nullptr,
                   [&]() -> MessageDigest* { return MessageDigest::CreateInstance(hashId); });
}

void TQDestroyMessageDigest(MessageDigest* digest)
{
    MessageDigest::DestoryInstance(digest);
}

CCipher* TQCreateCipher(unsigned long algId)
{
    return TQGuard(nullptr, [&]() -> CCipher* { return CCipher::CreateInstance(algId); });
}

void TQDestroyCipher(CCipher* cipher)
{
    CCipher::DestoryInstance(cipher);
}

unsigned long TQAddPadding(unsigned long scheme, unsigned char* buf, unsigned long blockSize,
                           unsigned long* dataLen, unsigned long bufSize)
{
    return AddPadding(scheme, buf, blockSize, dataLen, bufSize);
}

unsigned long TQStripPadding(unsigned long scheme, const unsigned char* buf, unsigned long len,
                             unsigned long* outLen)
{
    return StripPadding(scheme, buf, len, outLen);
}

// Takes scheme 5 padding off in place: *len is both the input length and the result. Since it
// already holds the full length, it stays right when StripPadding finds nothing to remove and
// writes nothing. Length 0 is answered here with success because StripPadding would call it an
// error.
unsigned long TrimRight80(const unsigned char* buf, unsigned long* len)
{
    if (!buf || !len)
        return TQ_ERROR_INVALID_ARG;
    if (*len != 0)
        StripPadding(5, buf, *len, len);
    return TQ_OK;
}

unsigned long TQBase64Encode(const unsigned char* data, unsigned int dataLen, char* out,
                             unsigned int* outLen)
{
    if (!outLen)
        return TQ_ERROR_INVALID_ARG;
    // Computed in 64 bits: the text of a 32-bit length may not fit 32 bits.
    unsigned long long needed = (static_cast<unsigned long long>(dataLen) + 2) / 3 * 4 + 1;
    // Each started group of three bytes takes four characters, and one more is needed for the
    // terminating NUL: 3 bytes need 5, 4 bytes need 9. The size must also fit the 32-bit *outLen.
    if (needed > 0xFFFFFFFFULL)
        return TQ_ERROR_INVALID_ARG;
    // Tested before the pointers, so a caller can learn the size with a null out and *outLen set
    // to 0.
    if (*outLen < needed)
    {
        *outLen = static_cast<unsigned int>(needed);
        return TQ_ERROR_BUFFER_TOO_SMALL;
    }
    if (!data || !out)
        return TQ_ERROR_INVALID_ARG;
    return TQGuard(
        TQ_ERROR_GENERAL, TQ_ERROR_MEMORY,
        [&]() -> unsigned long
        {
            std::vector<unsigned char> work(static_cast<size_t>(needed));
            size_t olen = 0;
            if (mbedtls_base64_encode(work.data(), work.size(), &olen, data, dataLen) != 0)
                return TQ_ERROR_FAILED;
            // olen leaves out the NUL the encoder wrote, so out receives the characters alone and
            // *outLen ends up one below the size asked for.
            memcpy(out, work.data(), olen);
            *outLen = static_cast<unsigned int>(olen);
            return TQ_OK;
        });
}

unsigned long TQBase64Decode(const char* text, unsigned int textLen, unsigned char* out,
                             unsigned int* outLen)
{
    if (!text || !outLen)
        return TQ_ERROR_INVALID_ARG;
    const unsigned char* src = reinterpret_cast<const unsigned char*>(text);
    size_t needed = 0;
    // A dry run without a destination, made for the size. It reports a too small buffer for
    // ordinary text, so that code is expected and only an invalid character counts as failure.
    int rc = mbedtls_base64_decode(nullptr, 0, &needed, src, textLen);
    if (rc == MBEDTLS_ERR_BASE64_INVALID_CHARACTER || !WholeGroups(src, textLen))
        return TQ_ERROR_FAILED;
    if (*outLen < needed)
    {
        *outLen = static_cast<unsigned int>(needed);
        return TQ_ERROR_BUFFER_TOO_SMALL;
    }
    if (!out)
        return TQ_ERROR_INVALID_ARG;
    return TQGuard(
        TQ_ERROR_GENERAL, TQ_ERROR_MEMORY,
        [&]() -> unsigned long
        {
            // Text that decodes to nothing still gets one byte, so that data() points at real
            // storage.
            std::vector<unsigned char> work(needed ? needed : 1);
            size_t olen = 0;
            // Decoding into work first leaves out untouched if the decoder fails.
            if (mbedtls_base64_decode(work.data(), work.size(), &olen, src, textLen) != 0)
                return TQ_ERROR_FAILED;
            memcpy(out, work.data(), olen);
            *outLen = static_cast<unsigned int>(olen);
            return TQ_OK;
        });
}

unsigned long TQGenerateRand(unsigned char* out, unsigned long len)
{
    return Rand_TQ(out, len);
}

}  // extern "C"
