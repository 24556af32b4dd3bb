// The PIN cryptograms of the PIN commands, the encoded PIN of unblocking and
// personalisation, the sealed new PIN of unblocking, and the MAC helpers.
// Every intermediate value is a secret of its own scope.
#include <cstring>
#include <vector>

#include "TQAlgIds.h"
#include "TQResultCodes.h"
#include "TQSecret.h"
#include "core/HostCipher.h"
#include "core/TokenHelp.h"
#include "core/TokenHelpSupport.h"
#include "key/TQKey.h"

using namespace hostcipher;
using namespace tokenhelp;

// Derives the PIN's one-time key: the first 8 bytes of the PIN's SHA-1 are a DES key that encrypts
// the challenge in ECB. No padding is added, so the challenge has to be whole 8-byte blocks. An
// empty PIN may be null. The verify and change cryptograms both take their working key from here.
unsigned long TokenHelp::GetPinKeyValue(const unsigned char* challenge, unsigned long challengeLen,
                                        const unsigned char* pin, unsigned long pinLen,
                                        unsigned char* out, unsigned long* outLen)
{
    if (challenge == nullptr || outLen == nullptr || (pin == nullptr && pinLen > 0) ||
        pinLen > TQ_PIN_MAX_HASHED)
        return TQ_ERROR_INVALID_ARG;
    TQSecretArray<20> digest;
    unsigned long rc = Sha1Of(pin, pinLen, digest.data());
    if (rc != 0)
        return rc;
    rc = RunCipher(TQ_ALG_DES, kCipherEcb, digest.data(), 8, nullptr, kPaddingNone, challenge,
                   challengeLen, out, outLen);
    return rc == TQ_ERROR_MEMORY ? TQ_ERROR_BUFFER_TOO_SMALL : rc;  // memory: no key object
}

// Encrypts the PIN's SHA-1 under a key that depends on both the PIN and the challenge, so the same
// PIN gives another cryptogram for another challenge.
unsigned long TokenHelp::GetVerifyPinCiphertext(const unsigned char* challenge,
                                                unsigned long challengeLen,
                                                const unsigned char* pin, unsigned long pinLen,
                                                unsigned char* out, unsigned long* outLen)
{
    if (challenge == nullptr || out == nullptr || outLen == nullptr)
        return TQ_ERROR_INVALID_ARG;
    // Byte 0 holds the digest's length, 20, and the digest fills bytes 2 to 21; padding brings the
    // 22 bytes to 24, three DES blocks.
    TQSecretArray<22> block;
    block[0] = 20;
    unsigned long rc = Sha1Of(pin, pinLen, block.data() + 2);
    if (rc != 0)
        return rc;
    TQSecretArray<64> key;
    unsigned long keyLen = key.size();
    rc = GetPinKeyValue(challenge, challengeLen, pin, pinLen, key.data(), &keyLen);
    if (rc != 0)
        return rc;
    // The first 8 bytes of the encrypted challenge serve as the DES key below, so a shorter result
    // cannot be used.
    if (keyLen < 8)
        return TQ_ERROR_HOST_CIPHER;
    return RunCipher(TQ_ALG_DES, kCipherEcb, key.data(), 8, nullptr, kPadding80, block.data(),
                     block.size(), out, outLen);
}

// Builds 52 bytes: the 48-byte encryption of both PIN digests, then a 4-byte check value over that
// ciphertext. The key comes from the old PIN and the challenge, so the new PIN has no part in it.
unsigned long TokenHelp::GetChangePinCiphertext(const unsigned char* challenge,
                                                unsigned long challengeLen,
                                                const unsigned char* oldPin, unsigned long oldLen,
                                                const unsigned char* newPin, unsigned long newLen,
                                                unsigned char* out, unsigned long* outLen)
{
    if (challenge == nullptr || challengeLen < 8 || out == nullptr || outLen == nullptr)
        return TQ_ERROR_INVALID_ARG;
    // 48 bytes of ciphertext plus 4 of check value. A caller can learn the size by passing a short
    // length, but out must not be null even then.
    if (*outLen < 52)
    {
        *outLen = 52;
        return TQ_ERROR_BUFFER_TOO_SMALL;
    }
    // Byte 0 counts what follows byte 1: 1 + 20 for the old digest with its length, 1 for the 0xFF
    // separator, 1 + 20 for the new one, 43 in all. The old digest lies in bytes 3 to 22, the new
    // one in 25 to 44.
    TQSecretArray<45> block;
    block[0] = 43;
    block[2] = 20;
    block[23] = 0xFF;
    block[24] = 20;
    unsigned long rc = Sha1Of(oldPin, oldLen, block.data() + 3);
    if (rc == 0)
        rc = Sha1Of(newPin, newLen, block.data() + 25);
    if (rc != 0)
        return rc;
    TQSecretArray<64> key;
    unsigned long keyLen = key.size();
    rc = GetPinKeyValue(challenge, challengeLen, oldPin, oldLen, key.data(), &keyLen);
    if (rc != 0)
        return rc;
    if (keyLen < 8)
        return TQ_ERROR_HOST_CIPHER;
    TQSecretArray<48> e;
    unsigned long eLen = e.size();
    rc = RunCipher(TQ_ALG_DES, kCipherEcb, key.data(), 8, nullptr, kPadding80, block.data(),
                   block.size(), e.data(), &eLen);
    if (rc != 0)
        return rc;
    // 45 bytes pad to 48. The steps below read the whole array, so any other length is refused.
    if (eLen != e.size())
        return TQ_ERROR_HOST_CIPHER;
    // A second pass, over the ciphertext and in CBC mode, starts from the challenge; this is why
    // at least 8 challenge bytes are demanded above. Its last block depends on every block before
    // it.
    TQSecretArray<48> chained;
    unsigned long chainedLen = chained.size();
    rc = RunCipher(TQ_ALG_DES, kCipherCbc, key.data(), 8, challenge, kPaddingNone, e.data(),
                   e.size(), chained.data(), &chainedLen);
    if (rc != 0)
        return rc;
    memcpy(out, e.data(), e.size());
    // Only the first 4 bytes of the last block go out: bytes 40 to 43 of the chained result become
    // bytes 48 to 51 of the output.
    memcpy(out + e.size(), chained.data() + chained.size() - 8, 4);
    *outLen = 52;
    return 0;
}

// Encodes a PIN for one device: MD5 over the device's attribute and then the PIN, encrypted with
// the device's ADF master key. The form is also the output length, 16 or 8 bytes, and out must
// have room for it, as no length is passed.
unsigned long TokenHelp::EncodePin(CTQDevice* device, const unsigned char* pin,
                                   unsigned long pinLen, unsigned long form, unsigned char* out)
{
    if (form != 16 && form != 8)
        return TQ_ERROR_INVALID_ARG;
    if (device == nullptr || out == nullptr || (pin == nullptr && pinLen > 0))
        return TQ_ERROR_INVALID_ARG;
    TQSecretArray<TQ_MKEY_LEN> k;
    unsigned long kLen = k.size();
    unsigned long rc = GetMKeyValue(device, TQ_MKEY_ADF_MASTER, k.data(), &kLen);
    // Missing maker values stay distinguishable for the caller; every other key error becomes the
    // one general code.
    if (rc != 0)
        return rc == TQ_ERROR_NO_MAKER_VALUES ? rc : TQ_ERROR_ALL_ONES;
    TQSecretArray<16> d;
    {
        Digest md5(TQ_ALG_MD5);
        const unsigned char* attr = nullptr;
        unsigned long attrLen = DeviceAttr(device, &attr);
        unsigned long dLen = d.size();
        // Empty parts are skipped, not hashed as null pointers. The order, attribute before PIN,
        // is part of the encoding.
        if (!md5 || (attrLen > 0 && md5->DigestUpdate(attr, attrLen) != 0) ||
            (pinLen > 0 && md5->DigestUpdate(pin, pinLen) != 0) ||
            md5->DigestFinal(d.data(), &dLen) != 0 || dLen != d.size())
            return TQ_ERROR_ALL_ONES;
    }
    TQSecretArray<24> work;
    unsigned long workLen = work.size();
    // The long form is the digest's two blocks, each encrypted on its own, with nothing added.
    if (form == 16)
    {
        rc = RunCipher(TQ_ALG_3DES112, kCipherEcb, k.data(), k.size(), nullptr, kPaddingNone,
                       d.data(), d.size(), work.data(), &workLen);
        if (rc == 0)
            memcpy(out, work.data(), 16);
        return rc;
    }
    const unsigned char zeroIv[8] = {0};
    rc = RunCipher(TQ_ALG_3DES112, kCipherCbc, k.data(), k.size(), zeroIv, kPadding80, d.data(),
                   d.size(), work.data(), &workLen);
    if (rc != 0)
        return rc;
    // Padding always adds to the 16-byte digest, which makes 24 bytes; the copy below relies on
    // the third block being there.
    if (workLen != work.size())
        return TQ_ERROR_HOST_CIPHER;
    // The short form keeps just the last CBC block, bytes 16 to 23, which depends on the whole
    // digest.
    memcpy(out, work.data() + 16, 8);
    return 0;
}

// Seals the new PIN's SHA-1 with the device's ADF master key. It writes 32 bytes, 24 sealed and 8
// zero, and takes no length, so the caller must provide all 32.
unsigned long TokenHelp::GetUnlockPinCiphertext(CTQDevice* device, const unsigned char* pin,
                                                unsigned long pinLen, unsigned char* out)
{
    if (device == nullptr || out == nullptr || (pin == nullptr && pinLen > 0) ||
        pinLen > TQ_PIN_MAX_HASHED)
        return TQ_ERROR_INVALID_ARG;
    TQSecretArray<TQ_MKEY_LEN> k;
    unsigned long kLen = TQ_MKEY_LEN;
    if (GetMKeyValue(device, TQ_MKEY_ADF_MASTER, k.data(), &kLen) != 0)
        return TQ_ERROR_ALL_ONES;
    TQSecretArray<24> block;
    unsigned long rc = Sha1Of(pin, pinLen, block.data());
    if (rc != 0)
        return rc;
    // The padding mark goes in by hand right after the 20 digest bytes; the block is then already
    // 24 bytes long and is encrypted without further padding.
    block[20] = 0x80;
    TQSecretArray<24> sealed;
    unsigned long sealedLen = sealed.size();
    rc = RunCipher(TQ_ALG_3DES112, kCipherEcb, k.data(), TQ_MKEY_LEN, nullptr, kPaddingNone,
                   block.data(), block.size(), sealed.data(), &sealedLen);
    if (rc == 0 && sealedLen != sealed.size())
        rc = TQ_ERROR_HOST_CIPHER;
    if (rc != 0)
        return rc;
    memcpy(out, sealed.data(), sealed.size());
    memset(out + sealed.size(), 0, 8);
    return 0;
}

namespace
{
// CBC from a zero IV, one block at a time through the key's ECB cipher, so
// that every block length (8 and 16 bytes) takes the same road.
unsigned long cbcMac(TQKey* key, const unsigned char* data, unsigned long len, bool method2,
                     unsigned char* mac, unsigned long* macLen)
{
    if (key == nullptr || macLen == nullptr || (data == nullptr && len > 0))
        return TQ_ERROR_INVALID_ARG;
    // The key object gives bits: 64 becomes 8 bytes and 128 becomes 16. The chain buffers below
    // hold 16 at most.
    const unsigned long block = key->BlockLenBits() / 8;
    if (block != 8 && block != 16)
        return TQ_ERROR_INVALID_ARG;
    // A null mac asks for the length and succeeds; a buffer that is too short gets the same length
    // with an error.
    if (mac == nullptr || *macLen < block)
    {
        *macLen = block;
        return mac == nullptr ? 0 : TQ_ERROR_BUFFER_TOO_SMALL;
    }
    TQSecretArray<64> keyBytes;
    unsigned long keyLen = keyBytes.size();
    if (key->GetKeyBuffer(keyBytes.data(), &keyLen) != 0 || keyLen == 0)
        return TQ_ERROR_INVALID_ARG;
    std::vector<unsigned char> padded(data, data + len);
    // The 0x80 byte is added even to whole blocks: with 8-byte blocks, 8 bytes of data grow to 16,
    // while zero padding alone leaves them at 8.
    if (method2)
        padded.push_back(0x80);
    while (padded.size() % block != 0)
        padded.push_back(0);
    // Starts as the zero IV and then carries each block's ciphertext into the next. With no data
    // and zero padding the loop does not run, and the result is a block of zeros.
    unsigned char chain[16] = {0};
    for (size_t at = 0; at < padded.size(); at += block)
    {
        unsigned char x[16];
        for (unsigned long i = 0; i < block; ++i)
            x[i] = static_cast<unsigned char>(chain[i] ^ padded[at + i]);
        // Set anew each round, because the cipher call takes it as the room in chain and returns
        // the length written.
        unsigned long n = block;
        unsigned long rc = RunCipher(key->AlgId(), kCipherEcb, keyBytes.data(), keyLen, nullptr,
                                     kPaddingNone, x, block, chain, &n);
        if (rc == 0 && n != block)
            rc = TQ_ERROR_HOST_CIPHER;
        if (rc != 0)
            return rc;
    }
    memcpy(mac, chain, block);
    *macLen = block;
    return 0;
}
}  // namespace

// Marks the end of the data with 0x80 before the zeros.
unsigned long TokenHelp::GetMacValue(TQKey* key, const unsigned char* data, unsigned long len,
                                     unsigned char* mac, unsigned long* macLen)
{
    return cbcMac(key, data, len, true, mac, macLen);
}

// Pads with zeros only, and adds nothing when the data already fills whole blocks.
unsigned long TokenHelp::GetMacValue_Padding00(TQKey* key, const unsigned char* data,
                                               unsigned long len, unsigned char* mac,
                                               unsigned long* macLen)
{
    return cbcMac(key, data, len, false, mac, macLen);
}
