/*
 * Runs the RSA public-key operation on the host and builds the PKCS#1 type-1 block that a
 * signature is expected to open to. SignedBlock settles which DigestInfo applies, from the
 * caller's id or from the input's length, then hands the padding to TokenHelp::EncodeSignData.
 * PublicOp loads a key blob into a caller-supplied cipher object and runs it once. A verifier
 * calls both with the same key and compares the two blocks.
 */
#include "key/RsaHost.h"

#include <cstring>

#include "TQAlgIds.h"
#include "TQResultCodes.h"
#include "TQTwoCall.h"
#include "core/TokenHelp.h"

namespace rsahost
{
namespace
{
const unsigned char kSha384Info[] = {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                     0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
const unsigned char kSha512Info[] = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                     0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};

// The DigestInfo of a digest, in the two forms EncodeSignData takes: its own
// prefix id (3 MD2, 4 MD4, 5 MD5, 6 SHA-1, 7 SHA-256, 8 none), or a prefix it
// lacks to be put in front of the digest (SHA-384, SHA-512).
struct Info
{
    unsigned long encodeId;
    const unsigned char* prefix;
    unsigned long prefixLen;
};

bool infoOfHashId(unsigned long hashAlgId, Info& info)
{
    // The reset matters to SignedBlock: a prefix still null after a true return means that
    // encodeId selects the DigestInfo.
    info = {0, nullptr, 0};
    switch (hashAlgId)
    {
        case TQ_ALG_MD2:
            info.encodeId = 3;
            return true;
        case TQ_ALG_MD4:
            info.encodeId = 4;
            return true;
        case TQ_ALG_MD5:
            info.encodeId = 5;
            return true;
        case TQ_ALG_SHA1:
        case TQ_ALG_SIG_SHA1:
            info.encodeId = 6;
            return true;
        case TQ_ALG_SHA256:
        case TQ_ALG_SIG_SHA256:
            info.encodeId = 7;
            return true;
        case TQ_ALG_HASH8:
            info.encodeId = 8;
            return true;
        case TQ_ALG_SHA384:
        case TQ_ALG_SIG_SHA384:
            info.prefix = kSha384Info;
            info.prefixLen = sizeof kSha384Info;
            return true;
        case TQ_ALG_SHA512:
        case TQ_ALG_SIG_SHA512:
            info.prefix = kSha512Info;
            info.prefixLen = sizeof kSha512Info;
            return true;
        default:
            return false;
    }
}

// The hash id the card's signing takes from an input's length, 0 for none.
unsigned long hashIdOfLength(unsigned long len)
{
    switch (len)
    {
        case 16:
            return TQ_ALG_MD5;
        case 20:
            return TQ_ALG_SHA1;
        case 32:
            return TQ_ALG_SHA256;
        case 48:
            return TQ_ALG_SHA384;
        case 64:
            return TQ_ALG_SHA512;
        default:
            return 0;
    }
}
}  // namespace

unsigned long PublicOp(CCipher* cipher, const R_RSA_PUBLIC_KEY& blob, unsigned long padding,
                       const unsigned char* in, unsigned long inLen, unsigned char* out,
                       unsigned long* outLen)
{
    if (cipher == nullptr)
        return TQ_ERROR_INVALID_ARG;
    // Init precedes each Cipher call, so the cipher works with this blob and padding and not with
    // those of an earlier use.
    unsigned long rc = cipher->Init(0, reinterpret_cast<const unsigned char*>(&blob), sizeof blob,
                                    nullptr, 0, 1, padding);
    if (rc != TQ_OK)
        return rc;
    return cipher->Cipher(in, inLen, out, outLen);
}

unsigned long SignedBlock(unsigned long flag, unsigned long hashAlgId, unsigned long bits,
                          const unsigned char* hash, unsigned long hashLen, unsigned char* out,
                          unsigned long* outLen)
{
    if (hash == nullptr || hashLen == 0 || hashLen > TQ_RSA_MAX_MODULUS_LEN || outLen == nullptr)
        return TQ_ERROR_INVALID_ARG;
    const unsigned long k = (bits + 7) / 8;
    unsigned long id = hashAlgId;
    // Only the low 16 bits count, so a flag of 0x10000 is treated as 0 and hashAlgId is ignored.
    if (static_cast<unsigned short>(flag) == 0)
    {
        // An input that already fills the modulus, such as 128 bytes for a 1024-bit key, leaves no
        // room for padding and is its own block.
        if (hashLen == k)
            return TQTwoCallCopy(hash, k, out, outLen);
        id = hashIdOfLength(hashLen);
        // A length that names no digest, say 36 bytes, is padded as it stands, without a
        // DigestInfo.
        if (id == 0)
            return TokenHelp::EncodeSignData(0, 0, bits, hash, hashLen, out, outLen);
    }
    Info info;
    if (!infoOfHashId(id, info))
        return TQ_ERROR_INVALID_ARG;
    if (info.prefix == nullptr)
        return TokenHelp::EncodeSignData(1, info.encodeId, bits, hash, hashLen, out, outLen);
    // Both prefixes are 19 bytes, and hashLen was checked against the modulus limit above, so
    // prefix and input fit together.
    unsigned char data[sizeof kSha512Info + TQ_RSA_MAX_MODULUS_LEN];
    memcpy(data, info.prefix, info.prefixLen);
    memcpy(data + info.prefixLen, hash, hashLen);
    // Flag 0 keeps EncodeSignData from adding a second prefix. For SHA-384 it gets 19 + 48 = 67
    // bytes.
    return TokenHelp::EncodeSignData(0, 0, bits, data, info.prefixLen + hashLen, out, outLen);
}

}  // namespace rsahost
