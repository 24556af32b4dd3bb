/*
 * Turns key-pair operations into card commands and their status words into kernel result codes. A
 * typical method checks its arguments, calls the builder of the same name on m_korvelAPDU, then
 * maps the status word through the table for that operation or folds failures into one fixed code.
 * Importing a pair takes several calls in order: an Init call that names the pair, the public and
 * private parts, then UpdateKeyPairEnd. The part commands carry no pair number, so they rely on
 * the Init before them.
 */
#include "card/CryptoAlgAPDU.h"

#include <cstring>

#include "PlatformApi.h"
#include "TQAlgIds.h"
#include "TQResultCodes.h"
#include "TQSecret.h"
#include "card/StatusWords.h"

namespace
{
// Highest key-pair number; the builder of TransSignInit applies the same limit of 30.
const unsigned long kMaxPair = 30;

// Rounds up to whole bytes: 1024 gives 128, 1023 also 128. A bit count so large that adding 7
// wraps comes out as 0, which the callers that take the count from a key blob reject together with
// an empty key.
unsigned long bytesOf(unsigned long bits)
{
    return (bits + 7) / 8;
}

// Out-length rule of the private-key operations: a null out asks for the size.
bool sizeAnswer(unsigned char* out, unsigned long* outLen, unsigned long size, unsigned long* rc)
{
    // True means the call is already answered and the caller returns *rc; false means out is large
    // enough and the work goes on. outLen is written without a test, so callers check it for null
    // first.
    if (out == nullptr)
    {
        *outLen = size;
        *rc = 0;
        return true;
    }
    if (*outLen < size)
    {
        *outLen = size;
        *rc = TQ_ERROR_BUFFER_TOO_SMALL;
        return true;
    }
    return false;
}
}  // namespace

// Each code is a single bit: the plain hashes sit in the high byte, the TQ_ALG_SIG_ ids in the low
// one. No valid code is 0, which lets TransSignInit use 0 to detect an unknown id.
unsigned short CryptoAlgAPDU::CardHashCode(unsigned long hashId)
{
    switch (hashId)
    {
        case TQ_ALG_MD5:
            return 0x0100;
        case TQ_ALG_SHA1:
            return 0x0200;
        case TQ_ALG_SHA256:
            return 0x0400;
        case TQ_ALG_SHA384:
            return 0x0800;
        case TQ_ALG_SHA512:
            return 0x1000;
        case TQ_ALG_SM3:
            return 0x4000;
        case TQ_ALG_SIG_SHA1:
            return 0x0001;
        case TQ_ALG_SIG_SHA256:
            return 0x0002;
        case TQ_ALG_SIG_SHA384:
            return 0x0004;
        case TQ_ALG_SIG_SHA512:
            return 0x0008;
        default:
            return 0;
    }
}

unsigned long CryptoAlgAPDU::GenerateRSAKey(unsigned long n, unsigned long bits,
                                            unsigned long flags)
{
    if (n > kMaxPair || (bits != 1024 && bits != 2048))
        return TQ_ERROR_INVALID_ARG;
    return MapStatusWord(swtables::kGenerateRsa, m_korvelAPDU.GenerateRSAKey(n, bits, flags));
}

unsigned long CryptoAlgAPDU::GenerateSM2Key(unsigned long n, unsigned long bits,
                                            unsigned long flags)
{
    // bits is checked but not passed on, as the SM2 builder takes no size.
    if (n > kMaxPair || bits != 256)
        return TQ_ERROR_INVALID_ARG;
    return MapStatusWord(swtables::kGenerateSm2, m_korvelAPDU.GenerateSM2Key(n, flags));
}

unsigned long CryptoAlgAPDU::UpdateRSAKeyPairInit(unsigned long n, unsigned long bits)
{
    if (n > kMaxPair || (bits != 1024 && bits != 2048))
        return TQ_ERROR_INVALID_ARG;
    return MapStatusWord(swtables::kImport, m_korvelAPDU.UpdateRSAKeyPairInit(n, bits));
}

unsigned long CryptoAlgAPDU::UpdateSM2KeyPairInit(unsigned long n)
{
    if (n > kMaxPair)
        return TQ_ERROR_INVALID_ARG;
    return MapStatusWord(swtables::kImport, m_korvelAPDU.UpdateSM2KeyPairInit(n));
}

unsigned long CryptoAlgAPDU::UpdateKeyPairEnd()
{
    return MapStatusWord(swtables::kImport, m_korvelAPDU.UpdateKeyPairEnd());
}

// Sends the exponent, then the modulus if the exponent was accepted; the result is that of the
// last command sent. n is checked for range but not sent.
unsigned long CryptoAlgAPDU::UpdateRSAPubKey(unsigned long n, const R_RSA_PUBLIC_KEY* key)
{
    if (n > kMaxPair || key == nullptr)
        return TQ_ERROR_INVALID_ARG;
    unsigned long k = bytesOf(key->bits);
    if (k == 0 || k > TQ_RSA_MAX_MODULUS_LEN)
        return TQ_ERROR_INVALID_ARG;
    // Numbers are right-aligned in fixed-size arrays, so the value is in the last bytes. The
    // exponent goes as 4 bytes, 65537 being 00 01 00 01, and the modulus as its last k bytes, 128
    // for a 1024-bit key.
    unsigned short sw =
        m_korvelAPDU.UpdateRSAPubKey_E(key->exponent + TQ_RSA_MAX_MODULUS_LEN - 4, 4);
    if (sw == TQ_SW_OK)
        sw = m_korvelAPDU.UpdateRSAPubKey_N(key->modulus + TQ_RSA_MAX_MODULUS_LEN - k, k);
    return MapStatusWord(swtables::kImport, sw);
}

unsigned long CryptoAlgAPDU::UpdateRSAPriKey(unsigned long n, const R_RSA_PRIVATE_KEY* key)
{
    if (n > kMaxPair || key == nullptr)
        return TQ_ERROR_INVALID_ARG;
    // Each private part is half the modulus length, rounded up: 2048 bits give 256 bytes and h =
    // 128, 1024 bits give h = 64.
    unsigned long h = (bytesOf(key->bits) + 1) / 2;
    if (h == 0 || h > TQ_RSA_MAX_PRIME_LEN)
        return TQ_ERROR_INVALID_ARG;
    const unsigned long at = TQ_RSA_MAX_PRIME_LEN - h;
    const unsigned char* parts[5] = {key->prime[0] + at, key->prime[1] + at,
                                     key->primeExponent[0] + at, key->primeExponent[1] + at,
                                     key->coefficient + at};
    // codes and parts are matched by index, so both lists must keep the same order: the two
    // primes, their two exponents, the coefficient. The loop stops at the first refused part and
    // that status word is mapped.
    static const unsigned char codes[5] = {0x04, 0x08, 0x10, 0x20, 0x40};
    unsigned short sw = TQ_SW_OK;
    for (int i = 0; i < 5 && sw == TQ_SW_OK; ++i)
        sw = m_korvelAPDU.UpdateRSAPart(codes[i], parts[i], h);
    return MapStatusWord(swtables::kImport, sw);
}

// Coordinates are right-aligned like the RSA numbers: 256 bits give k = 32, taken from the end of
// each field. Y is sent after X has been accepted.
unsigned long CryptoAlgAPDU::UpdateSM2PubKey(unsigned long n, const _SM2PUBLICKEYBLOB* blob)
{
    if (n > kMaxPair || blob == nullptr)
        return TQ_ERROR_INVALID_ARG;
    unsigned long k = bytesOf(blob->BitLen);
    if (k == 0 || k > TQ_SM2_FIELD_LEN)
        return TQ_ERROR_INVALID_ARG;
    const unsigned long at = TQ_SM2_FIELD_LEN - k;
    unsigned short sw = m_korvelAPDU.UpdateSM2PubKey_X(blob->XCoordinate + at, k);
    if (sw == TQ_SW_OK)
        sw = m_korvelAPDU.UpdateSM2PubKey_Y(blob->YCoordinate + at, k);
    return MapStatusWord(swtables::kImport, sw);
}

unsigned long CryptoAlgAPDU::UpdateSM2KeyPair(unsigned long n, const _SM2KEYPAIRBLOB* blob)
{
    if (blob == nullptr)
        return TQ_ERROR_INVALID_ARG;
    // The pair blob begins with the public blob's fields.
    _SM2PUBLICKEYBLOB pub;
    pub.BitLen = blob->BitLen;
    memcpy(pub.XCoordinate, blob->XCoordinate, sizeof pub.XCoordinate);
    memcpy(pub.YCoordinate, blob->YCoordinate, sizeof pub.YCoordinate);
    // This call also checks n and BitLen, so k below is known to be between 1 and
    // TQ_SM2_FIELD_LEN. The private value is not sent when the public half fails.
    unsigned long rc = UpdateSM2PubKey(n, &pub);
    if (rc != 0)
        return rc;
    const unsigned long k = bytesOf(blob->BitLen);
    return MapStatusWord(swtables::kImport, m_korvelAPDU.UpdateSM2PriKey_D(
                                                blob->PrivateKey + TQ_SM2_FIELD_LEN - k, k));
}

unsigned long CryptoAlgAPDU::ReadRSAPubKey(unsigned long n, unsigned long bits, unsigned char* out,
                                           unsigned long* len)
{
    if (n > kMaxPair || (bits != 1024 && bits != 2048) || len == nullptr)
        return TQ_ERROR_INVALID_ARG;
    const unsigned long k = bits / 8;
    unsigned long rc = 0;
    // The room needed follows the size asked for, not the key found: 2048 bits want 260 bytes even
    // if the card then answers with 128 and 132 are written.
    if (sizeAnswer(out, len, k + 4, &rc))
        return rc;
    unsigned char modulus[256];
    unsigned long got = sizeof modulus;
    unsigned short sw = m_korvelAPDU.ReadRSAPubKey_N(n, bits, modulus, &got);
    // Asked with 2048 bits, a 1024-bit key answers its 128 bytes: the caller
    // takes the length it gets.
    if (sw != TQ_SW_OK || got == 0 || got > k)
        return TQ_ERROR_READ_PUBKEY;
    // The exponent is a constant here, not read from the card; it goes in front of the modulus,
    // high byte first.
    static const unsigned char e[4] = {0x00, 0x01, 0x00, 0x01};
    memcpy(out, e, 4);
    memcpy(out + 4, modulus, got);
    *len = got + 4;
    return 0;
}

unsigned long CryptoAlgAPDU::ReadSM2PubKey(unsigned long n, unsigned long bits, unsigned char* out,
                                           unsigned long* len)
{
    if (n > kMaxPair || bits != 256 || len == nullptr)
        return TQ_ERROR_INVALID_ARG;
    // Unlike the RSA calls, a null out gives the buffer-too-small code along with the size, not 0.
    if (out == nullptr || *len < 64)
    {
        *len = 64;
        return TQ_ERROR_BUFFER_TOO_SMALL;
    }
    unsigned char x[32], y[32];
    unsigned long xl = sizeof x, yl = sizeof y;
    // Y is requested after X has come back whole, and out is written after both, so a failure
    // leaves the caller's buffer as it was.
    if (m_korvelAPDU.ReadSM2PubKey_X(n, x, &xl) != TQ_SW_OK || xl != 32 ||
        m_korvelAPDU.ReadSM2PubKey_Y(n, y, &yl) != TQ_SW_OK || yl != 32)
        return TQ_ERROR_READ_PUBKEY;
    memcpy(out, x, 32);
    memcpy(out + 32, y, 32);
    *len = 64;
    return 0;
}

// padding is checked but not passed to the builder; the input goes on as given. mode reaches it as
// a flag, true for signing.
unsigned long CryptoAlgAPDU::RSAPriKeyCipher(unsigned long mode, unsigned long padding,
                                             unsigned long n, unsigned long bits,
                                             const unsigned char* in, unsigned long inLen,
                                             unsigned char* out, unsigned long* outLen)
{
    if (n > kMaxPair || mode > 1 || (padding != 0 && padding != 6 && padding != 7) ||
        outLen == nullptr)
        return TQ_ERROR_INVALID_ARG;
    if (bits != 1024 && bits != 2048)
        return TQ_ERROR_NOT_SUPPORTED;
    const unsigned long size = bits / 8;
    unsigned long rc = 0;
    // Answered before the input is looked at, so a caller may ask for the size with a null in.
    if (sizeAnswer(out, outLen, size, &rc))
        return rc;
    if (in == nullptr || inLen == 0 || inLen > size)
        return TQ_ERROR_PRIVATE_KEY_OP;
    // One command, extended when the input is long (the card has no chaining).
    TQSecretArray<256> result;
    unsigned long got = result.size();
    unsigned short sw =
        m_korvelAPDU.RSAPriKeyCipher(mode == 1, n, bits, in, inLen, result.data(), &got);
    rc = MapStatusWord(swtables::kPrivateKey, sw);
    // The scratch buffer holds 256 bytes whatever the key size. If a 1024-bit request with 128
    // bytes of room got 256 back, copying would overrun out, so it becomes an error.
    if (rc == 0 && got > *outLen)
        rc = TQ_ERROR_PRIVATE_KEY_OP;
    if (rc == 0)
    {
        memcpy(out, result.data(), got);
        *outLen = got;
    }
    return rc;
}

// There is no size query here: a null out is an invalid argument, and a buffer under 64 bytes is
// refused with *outLen unchanged.
unsigned long CryptoAlgAPDU::SM2Signature(unsigned long n, unsigned long bits,
                                          const unsigned char* hash, unsigned long len,
                                          unsigned char* out, unsigned long* outLen)
{
    if (n > kMaxPair || bits != 256 || hash == nullptr || len == 0 || out == nullptr ||
        outLen == nullptr)
        return TQ_ERROR_INVALID_ARG;
    if (*outLen < 64)
        return TQ_ERROR_BUFFER_TOO_SMALL;
    unsigned char sig[64];
    unsigned long got = sizeof sig;
    unsigned short sw = m_korvelAPDU.SM2Signature(n, hash, len, sig, &got);
    // Kept apart from other failures, so the caller can tell a missing access right from a failed
    // signature.
    if (sw == TQ_SW_SECURITY_STATUS)
        return TQ_ERROR_SECURITY_STATUS;
    if (sw != TQ_SW_OK || got != 64)
        return TQ_ERROR_ALL_ONES;
    memcpy(out, sig, 64);
    *outLen = 64;
    return 0;
}

// The first byte must equal the number of bytes after it: a 16-byte user id comes as 0x10 and the
// id, with len 17. The builder gets the id without that byte. A null or short out yields the size,
// 32, with the buffer-too-small code.
unsigned long CryptoAlgAPDU::SM3Hash(unsigned long mode, unsigned long n, const unsigned char* data,
                                     unsigned long len, unsigned char* out, unsigned long* outLen)
{
    if (mode != 1 || n > kMaxPair || data == nullptr || len == 0 ||
        static_cast<unsigned long>(data[0]) + 1 != len || outLen == nullptr)
        return TQ_ERROR_INVALID_ARG;
    if (out == nullptr || *outLen < 32)
    {
        *outLen = 32;
        return TQ_ERROR_BUFFER_TOO_SMALL;
    }
    unsigned char z[32];
    unsigned long got = sizeof z;
    if (m_korvelAPDU.SM3Compress_ZA(n, data + 1, len - 1, z, &got) != TQ_SW_OK || got != 32)
        return TQ_ERROR_ALL_ONES;
    memcpy(out, z, 32);
    *outLen = 32;
    return 0;
}

// An id that CardHashCode does not know gives code 0 and is refused before a command is sent.
unsigned long CryptoAlgAPDU::TransSignInit(unsigned long n, unsigned long hashId)
{
    unsigned short code = CardHashCode(hashId);
    if (n > kMaxPair || code == 0)
        return TQ_ERROR_INVALID_ARG;
    return MapStatusWord(swtables::kOkOrFailed, m_korvelAPDU.TransSignInit(n, code));
}

// tag must not be 0 but is not sent. A len of 0 passes here and is turned down by the builder,
// which then returns 0 in place of a status word.
unsigned long CryptoAlgAPDU::SendTransactionData(unsigned long tag, const unsigned char* data,
                                                 unsigned long len, unsigned char* out,
                                                 unsigned long* outLen)
{
    if (tag == 0 || data == nullptr || len > 192 || out == nullptr || outLen == nullptr)
        return TQ_ERROR_INVALID_ARG;
    return MapStatusWord(swtables::kTransactionData,
                         m_korvelAPDU.SendTransactionData(data, len, out, outLen));
}

unsigned long CryptoAlgAPDU::GetTransactionSignature(unsigned char* out, unsigned long* outLen)
{
    return MapStatusWord(swtables::kTransactionSignature,
                         m_korvelAPDU.GetTransactionSignature(out, outLen));
}

// The builder derives this request from the last remembered command header, so call it after the
// command whose button press is awaited.
unsigned long CryptoAlgAPDU::GetDevicePressStatus(unsigned char* out, unsigned long* outLen)
{
    return MapStatusWord(swtables::kPressStatus, m_korvelAPDU.GetDevicePressStatus(out, outLen));
}

unsigned long CryptoAlgAPDU::TransactionEnd()
{
    return MapStatusWord(swtables::kTransactionEnd, m_korvelAPDU.TransactionEnd());
}

unsigned long CryptoAlgAPDU::SetDisplayLang(unsigned char lang)
{
    return MapStatusWord(swtables::kOkOrFailed, m_korvelAPDU.SetDisplayLang(lang));
}

unsigned long CryptoAlgAPDU::ChangeLifeCycle(unsigned char state)
{
    return MapStatusWord(swtables::kLifeCycle, m_korvelAPDU.ChangeLifeCycle(state));
}

unsigned long CryptoAlgAPDU::VerifyKeyPair(unsigned long n)
{
    unsigned long rc;
    if (n > kMaxPair)
        rc = TQ_ERROR_INVALID_ARG;
    else
    {
        unsigned short sw = m_korvelAPDU.VerifyKeyPair(n);
        // 0 means no answer came, and the channel's code is in the last error. It is read at once,
        // and TQ_ERROR_EXCHANGE stands in if it is 0, so a failed exchange cannot look like
        // success.
        if (sw == 0)
        {
            rc = GetLastError();
            if (rc == 0)
                rc = TQ_ERROR_EXCHANGE;
        }
        else
            rc = MapStatusWord(swtables::kSelect, sw);
    }
    SetLastError(rc);
    return rc;
}

// value must be 4 bytes long, so the builder is not told its length. At least 66 bytes of room are
// needed: 65 gets the size back with an error, while a capacity of 0 is an invalid argument. The
// builder writes straight into out.
unsigned long CryptoAlgAPDU::SM2BirthIDSignHash(unsigned long n, const unsigned char* value,
                                                unsigned long len, unsigned char* out,
                                                unsigned long* outLen)
{
    if (n > kMaxPair || value == nullptr || len == 0 || out == nullptr || outLen == nullptr ||
        *outLen == 0)
        return TQ_ERROR_INVALID_ARG;
    if (len != 4)
        return TQ_ERROR_INVALID_ARG;
    if (*outLen <= 65)
    {
        *outLen = 66;
        return TQ_ERROR_BUFFER_TOO_SMALL;
    }
    unsigned short sw = m_korvelAPDU.SM2BirthIDSignHash(n, value, out, outLen);
    if (sw == TQ_SW_SECURITY_STATUS)
        return TQ_ERROR_SECURITY_STATUS;
    return sw == TQ_SW_OK ? 0 : TQ_ERROR_ALL_ONES;
}

// Both paths return an error: a wrong length gives the invalid-argument code, a 16-byte key
// TQ_ERROR_GEN_KEYPAIR whatever the builder returned.
unsigned long CryptoAlgAPDU::WriteTmpSymKey(unsigned long alg, const unsigned char* key,
                                            unsigned long len)
{
    if (len != 16)
        return TQ_ERROR_INVALID_ARG;
    // No card command loads a temporary key: nothing is sent.
    m_korvelAPDU.WriteTmpSymKey(alg, key, len);
    return TQ_ERROR_GEN_KEYPAIR;
}
