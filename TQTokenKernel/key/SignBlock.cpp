// The PKCS#1 v1.5 block type 1 that the card's raw RSA operation signs.
#include <cstring>

#include "TQResultCodes.h"
#include "TQTwoCall.h"
#include "core/TokenHelp.h"

namespace
{
// Points into the constant tables below and owns nothing; a null pointer with length 0 means no
// prefix.
struct DigestPrefix
{
    const unsigned char* bytes;
    unsigned long len;
};

const unsigned char kPrefixMd2[] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                    0x86, 0xf7, 0x0d, 0x02, 0x02, 0x05, 0x00, 0x04, 0x10};
const unsigned char kPrefixMd4[] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                    0x86, 0xf7, 0x0d, 0x02, 0x04, 0x05, 0x00, 0x04, 0x10};
const unsigned char kPrefixMd5[] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                    0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
const unsigned char kPrefixSha1[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                     0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
const unsigned char kPrefixSha256[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                       0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

// Ids without a table, among them 1, 2 and 8, give the empty prefix, so the input is then padded
// bare.
DigestPrefix prefixOf(unsigned long hashId)
{
    switch (hashId)
    {
        case 3:
            return {kPrefixMd2, sizeof kPrefixMd2};
        case 4:
            return {kPrefixMd4, sizeof kPrefixMd4};
        case 5:
            return {kPrefixMd5, sizeof kPrefixMd5};
        case 6:
            return {kPrefixSha1, sizeof kPrefixSha1};
        case 7:
            return {kPrefixSha256, sizeof kPrefixSha256};
        default:
            return {nullptr, 0};
    }
}

}  // namespace

// Lays out 00 01, a run of FF, 00, the prefix and the hash, filling exactly k bytes. With 1024
// bits and SHA-256, k is 128, the prefix 19 and the hash 32, which leaves 128 - 3 - 19 - 32 = 74
// bytes of FF.
unsigned long TokenHelp::EncodeSignData(unsigned long flag, unsigned long hashId,
                                        unsigned long bits, const unsigned char* hash,
                                        unsigned long hashLen, unsigned char* out,
                                        unsigned long* outLen)
{
    if (outLen == nullptr || (hash == nullptr && hashLen > 0))
        return TQ_ERROR_INVALID_ARG;
    DigestPrefix prefix = {nullptr, 0};
    if (static_cast<unsigned short>(flag) != 0)
    {
        if (hashId < 1 || hashId > 8)
            return TQ_ERROR_INVALID_ARG;
        prefix = prefixOf(hashId);
    }
    // Keeps the rounding below from wrapping where unsigned long has 32 bits.
    if (bits > 0xFFFFFFF0UL)
        return TQ_ERROR_INVALID_ARG;
    const unsigned long k = (bits + 7) / 8;
    // The 11 bytes are the three fixed ones and the minimum of eight FF bytes; this also keeps
    // fill from going below zero.
    if (k < hashLen + prefix.len + 11)
        return TQ_ERROR_INVALID_ARG;
    unsigned long answer = 0;
    // Arguments are checked before the length answer, so an input that cannot fit fails even when
    // the caller only asks for the size.
    if (!TQTwoCallMayWrite(k, out, outLen, &answer))
        return answer;
    const unsigned long fill = k - 3 - prefix.len - hashLen;
    out[0] = 0x00;
    out[1] = 0x01;
    memset(out + 2, 0xFF, fill);
    out[2 + fill] = 0x00;
    if (prefix.len > 0)
        memcpy(out + 3 + fill, prefix.bytes, prefix.len);
    if (hashLen > 0)
        memcpy(out + 3 + fill + prefix.len, hash, hashLen);
    *outLen = k;
    return 0;
}
