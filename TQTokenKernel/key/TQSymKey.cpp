/*
 * Implements the symmetric keys: their key bytes, IV, mode and padding, and the ciphers that use
 * them. Key bytes come in through GenerateKey, ImportKey or attribute 2. Host keys then encrypt
 * and decrypt through hostCipher, which sets up the cipher object on the first call of a message;
 * changing the key, IV or mode clears m_bInitialised so that the next call sets it up again.
 * GenerateKey and ImportKey also zero the IV, so a caller's IV has to be set after them. Card keys
 * check their input and load the key into a card slot instead.
 */
#include "key/TQSymKey.h"

#include <cstring>
#include <new>

#include "LoadTQSoftAlg.h"
#include "TQAlgIds.h"
#include "TQResultCodes.h"
#include "TQTwoCall.h"
#include "card/CryptoAlgAPDU.h"
#include "core/HostCipher.h"
#include "core/TokenHelp.h"

namespace
{
// MD5 then SHA-1 of the seed: at most 256 key bytes, zeros after the 36.
unsigned long deriveFromSeed(const unsigned char* seed, unsigned long seedLen, unsigned char* key,
                             unsigned long keyLen)
{
    TQSecretArray<36> material;
    hostcipher::Digest md5(TQ_ALG_MD5), sha1(TQ_ALG_SHA1);
    if (!md5 || !sha1)
        return TQ_ERROR_ALL_ONES;
    unsigned long l1 = 16, l2 = 20;
    // The two digests fill the 36 bytes exactly, SHA-1 starting at offset 16; any other length is
    // treated as a failure.
    if (md5->Digest(seed, seedLen, material.data(), &l1) != 0 || l1 != 16 ||
        sha1->Digest(seed, seedLen, material.data() + 16, &l2) != 0 || l2 != 20)
        return TQ_ERROR_ALL_ONES;
    memset(key, 0, keyLen);
    // A 16-byte key is the MD5 alone, a 24-byte key adds the first 8 bytes of the SHA-1, and a
    // 64-byte key ends in 28 of the zeros set above.
    memcpy(key, material.data(), keyLen < material.size() ? keyLen : material.size());
    return 0;
}
}  // namespace

TQSymKey::TQSymKey(unsigned long algId, unsigned long keyBits, unsigned long blockBits,
                   unsigned long mode, unsigned long padding, bool onToken)
    : TQKey(algId, keyBits, blockBits, padding, onToken), m_ulMode(mode)
{
}

TQKey* TQSymKey::Duplicate() const
{
    // The cast holds because the ids passed by the constructors in this file all lead
    // CreateInstance to a class derived from TQSymKey.
    TQSymKey* copy = static_cast<TQSymKey*>(TQKey::CreateInstance(m_ulAlgID));
    if (copy == nullptr)
        return nullptr;
    bool ok = copyBaseInto(copy);
    // m_bInitialised is not copied: the copy has a cipher object of its own that has seen no Init,
    // so a message in progress does not carry over.
    copy->m_ulMode = m_ulMode;
    copy->m_ulFeedback = m_ulFeedback;
    copy->m_ulStream = m_ulStream;
    try
    {
        copy->m_iv = m_iv;
        copy->m_aux = m_aux;
    }
    catch (const std::bad_alloc&)
    {
        ok = false;
    }
    if (!ok)
    {
        delete copy;
        return nullptr;
    }
    return copy;
}

unsigned long TQSymKey::GetAttr(unsigned long id, unsigned char* out, unsigned long* outLen)
{
    switch (id)
    {
        case 6:
        case 7:
        {
            const TQSecretBytes& v = id == 6 ? m_aux : m_iv;
            // Both buffers are empty until a key is generated or imported or the attribute is set.
            // With a block length of 0 they stay empty even after an import.
            if (v.empty())
                return TQ_ERROR_INVALID_HANDLE;
            return TQTwoCallCopy(v.data(), static_cast<unsigned long>(v.size()), out, outLen);
        }
        case 9:
            return NumberAttr(m_ulMode, out, outLen);
        case 10:
            // The feedback size has a meaning only in modes 3 and 4, and SetAttr applies the same
            // test.
            if (m_ulMode != 3 && m_ulMode != 4)
                return TQ_ERROR_INVALID_HANDLE;
            return NumberAttr(m_ulFeedback, out, outLen);
        case 11:
            // Shifting by 8 makes this a test for ids below 0x1000: 0x0FFF gives 0x0F and is
            // refused, 0x1000 gives 0x10 and passes.
            if ((m_ulAlgID >> 8) < 0x10)
                return TQ_ERROR_INVALID_HANDLE;
            return NumberAttr(m_ulStream, out, outLen);
        default:
            return TQKey::GetAttr(id, out, outLen);
    }
}

unsigned long TQSymKey::SetAttr(unsigned long id, const unsigned char* in, unsigned long inLen)
{
    uint64_t value = 0;
    switch (id)
    {
        case 2:
            // The length must match the current key length exactly, so a 128-bit key takes 16
            // bytes. While the key length is 0 no input can pass.
            if (in == nullptr || inLen == 0 || inLen != m_dwKeyLenBit / 8)
                return TQ_ERROR_INVALID_ARG;
            if (!setKeyBytes(in, inLen))
                return TQ_ERROR_MEMORY;
            m_bInitialised = false;
            return 0;
        case 6:
        case 7:
        {
            TQSecretBytes& v = id == 6 ? m_aux : m_iv;
            // Length 0 keeps the current length (zeros).
            const unsigned long len = inLen == 0 ? static_cast<unsigned long>(v.size()) : inLen;
            if (inLen != 0 && in == nullptr)
                return TQ_ERROR_INVALID_ARG;
            TQSecretBytes fresh;
            try
            {
                if (inLen == 0)
                    fresh.assign(len, 0);
                else
                    fresh.assign(in, in + len);
            }
            catch (const std::bad_alloc&)
            {
                return TQ_ERROR_MEMORY;
            }
            v.swap(fresh);
            // Setting the IV by attribute also selects mode 1, so a caller who wants another mode
            // must set attribute 9 afterwards. The aux buffer and SetIV leave the mode alone.
            if (id == 7)
                m_ulMode = 1;
            m_bInitialised = false;
            return 0;
        }
        case 9:
        case 10:
        case 11:
            if (!NumberIn(in, inLen, &value))
                return TQ_ERROR_INVALID_ARG;
            // Order matters here: the feedback size is accepted only once the mode is already 3 or
            // 4. A refused id changes nothing, so a running message goes on.
            if (id == 9)
                m_ulMode = static_cast<unsigned long>(value);
            else if (id == 10 && (m_ulMode == 3 || m_ulMode == 4))
                m_ulFeedback = static_cast<unsigned long>(value);
            else if (id == 11 && (m_ulAlgID >> 8) >= 0x10)
                m_ulStream = static_cast<unsigned long>(value);
            else
                return TQ_ERROR_INVALID_HANDLE;
            m_bInitialised = false;
            return 0;
        default:
            return TQKey::SetAttr(id, in, inLen);
    }
}

void TQSymKey::SetMode(unsigned long mode)
{
    m_ulMode = mode;
    m_bInitialised = false;
}

bool TQSymKey::SetIV(const unsigned char* iv, unsigned long len)
{
    // The IV must be one block long, 8 bytes for a 64-bit block, whereas attribute 7 takes other
    // lengths too.
    if (iv == nullptr || len != m_ulBlockLenBit / 8)
        return false;
    m_iv.assign(iv, iv + len);
    m_bInitialised = false;
    return true;
}

bool TQSymKey::allocateBlocks()
{
    try
    {
        // This overwrites an IV set earlier. A 128-bit block gives 16 zero bytes, and a block
        // length of 0 gives empty buffers.
        m_iv.assign(m_ulBlockLenBit / 8, 0);
        m_aux.assign(m_ulBlockLenBit / 8, 0);
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
    return true;
}

unsigned long TQSymKey::GenerateKey(const unsigned char* seed, unsigned long seedLen)
{
    const unsigned long keyLen = m_dwKeyLenBit / 8;
    // A new RC2 or RC4 object has a key length of 0 and is refused here.
    if (keyLen == 0 || keyLen > 256)
        return TQ_ERROR_INVALID_ARG;
    TQSecretBytes key;
    try
    {
        key.assign(keyLen, 0);
    }
    catch (const std::bad_alloc&)
    {
        return TQ_ERROR_MEMORY;
    }
    // The same seed always gives the same key; without a seed the bytes are random. Either way
    // they go into a local buffer first, so a failure here leaves the present key untouched.
    unsigned long rc = (seed != nullptr && seedLen > 0)
                           ? deriveFromSeed(seed, seedLen, key.data(), keyLen)
                           : TokenHelp::GenerateRand(keyLen, key.data());
    if (rc == 0 && (!setKeyBytes(key.data(), keyLen) || !allocateBlocks()))
        rc = TQ_ERROR_MEMORY;
    if (rc != 0)
        return rc;
    m_wHasKey = 1;
    m_bInitialised = false;
    return 0;
}

unsigned long TQSymKey::hostCipher(bool encrypt, unsigned long bFinal, const unsigned char* in,
                                   unsigned long inLen, unsigned char* out, unsigned long* outLen)
{
    if (in == nullptr || inLen == 0 || out == nullptr || outLen == nullptr)
        return TQ_ERROR_INVALID_ARG;
    if (m_pCipher == nullptr)
        return TQ_ERROR_MEMORY;
    if (m_key.empty())
        return TQ_ERROR_INVALID_ARG;
    // A change of direction in the middle of a message also starts over, because one cipher object
    // serves both directions.
    if (!m_bInitialised || m_bInitEncrypt != encrypt)
    {
        // An empty IV is passed as null with length 0.
        const unsigned char* iv = m_iv.empty() ? nullptr : m_iv.data();
        unsigned long rc =
            m_pCipher->Init(m_ulMode, m_key.data(), static_cast<unsigned long>(m_key.size()), iv,
                            static_cast<unsigned long>(m_iv.size()), encrypt ? 1 : 0, m_ulPadding);
        if (rc != 0)
            return rc;
        m_bInitialised = true;
        m_bInitEncrypt = encrypt;
    }
    // m_bInitialised stays set after an update, so the next piece continues the same message
    // without a new Init.
    if (bFinal == 0)
        return m_pCipher->CipherUpdate(in, inLen, out, outLen);
    unsigned long rc = m_pCipher->CipherFinal(in, inLen, out, outLen);
    // Cleared even when CipherFinal fails, so the next call begins a new message from the stored
    // IV.
    m_bInitialised = false;
    return rc;
}

unsigned long TQSymKey::Encrypt(unsigned long bFinal, const unsigned char* in, unsigned long inLen,
                                unsigned char* out, unsigned long* outLen)
{
    return hostCipher(true, bFinal, in, inLen, out, outLen);
}

unsigned long TQSymKey::Decrypt(unsigned long bFinal, const unsigned char* in, unsigned long inLen,
                                unsigned char* out, unsigned long* outLen)
{
    return hostCipher(false, bFinal, in, inLen, out, outLen);
}

unsigned long TQSymKey::GetKeyBuffer(unsigned char* out, unsigned long* outLen)
{
    if (outLen == nullptr || m_key.empty())
        return TQ_ERROR_INVALID_ARG;
    return TQTwoCallCopy(m_key.data(), static_cast<unsigned long>(m_key.size()), out, outLen);
}

unsigned long TQSymKey::ImportKey(TQKey* wrapKey, unsigned long, unsigned long,
                                  const unsigned char* data, unsigned long len)
{
    if (data == nullptr || len == 0)
        return TQ_ERROR_INVALID_ARG;
    TQSecretBytes key;
    if (wrapKey != nullptr)
    {
        try
        {
            // This buffer bounds the unwrapped key at 1024 bytes.
            key.assign(1024, 0);
        }
        catch (const std::bad_alloc&)
        {
            return TQ_ERROR_MEMORY;
        }
        unsigned long n = static_cast<unsigned long>(key.size());
        // n carries the buffer size in and the unwrapped length out. The call is virtual, so a key
        // pair or another symmetric key can do the unwrapping, in one final call.
        unsigned long rc = wrapKey->Decrypt(1, data, len, key.data(), &n);
        if (rc != 0)
        {
            return rc;
        }
        key.resize(n);
    }
    const unsigned char* bytes = wrapKey != nullptr ? key.data() : data;
    const unsigned long n = wrapKey != nullptr ? static_cast<unsigned long>(key.size()) : len;
    unsigned long rc = 0;
    if (n == 0 || !setKeyBytes(bytes, n) || !allocateBlocks())
        rc = n == 0 ? TQ_ERROR_INVALID_ARG : TQ_ERROR_MEMORY;
    if (rc != 0)
        return rc;
    // The key length follows the imported bytes, so 24 bytes make it 192 whatever it was before.
    // GenerateKey and attribute 2 work with this new length from then on.
    m_dwKeyLenBit = 8 * n;
    m_wHasKey = 1;
    m_bInitialised = false;
    return 0;
}

TQDESKey::TQDESKey() : TQSymKey(TQ_ALG_DES, 64, 64, TQ_CIPHER_MODE_ECB, TQ_PADDING_PKCS5, false) {}

TQ3DES112Key::TQ3DES112Key()
    : TQSymKey(TQ_ALG_3DES112, 128, 64, TQ_CIPHER_MODE_CBC, TQ_PADDING_PKCS5, false)
{
}

TQ3DESKey::TQ3DESKey()
    : TQSymKey(TQ_ALG_3DES168, 192, 64, TQ_CIPHER_MODE_ECB, TQ_PADDING_PKCS5, false)
{
}

TQAESKey::TQAESKey() : TQSymKey(TQ_ALG_AES, 128, 128, TQ_CIPHER_MODE_ECB, TQ_PADDING_PKCS5, false)
{
}

TQSM4Key::TQSM4Key() : TQSymKey(TQ_ALG_SMS4, 128, 128, TQ_CIPHER_MODE_ECB, TQ_PADDING_NONE, false)
{
}

unsigned long TQSM4Key::GenerateKey(const unsigned char* seed, unsigned long seedLen)
{
    // The seed is the key itself here, neither hashed nor replaced by random bytes, so exactly 16
    // bytes are required.
    if (seed == nullptr || seedLen != 16)
        return TQ_ERROR_INVALID_ARG;
    if (!setKeyBytes(seed, seedLen) || !allocateBlocks())
        return TQ_ERROR_MEMORY;
    m_dwKeyLenBit = 128;
    m_wHasKey = 1;
    return 0;
}

unsigned long TQSM4Key::Encrypt(unsigned long, const unsigned char* in, unsigned long inLen,
                                unsigned char* out, unsigned long* outLen)
{
    // Each call is a whole message whatever the caller passes as bFinal. Clearing the flag forces
    // a new Init, which also picks up a key just set by GenerateKey, since that method does not
    // clear it.
    m_bInitialised = false;
    return hostCipher(true, 1, in, inLen, out, outLen);
}

unsigned long TQSM4Key::Decrypt(unsigned long, const unsigned char* in, unsigned long inLen,
                                unsigned char* out, unsigned long* outLen)
{
    // Here too nothing chains across calls: in a mode with an IV, two calls both start from the
    // stored one.
    m_bInitialised = false;
    return hostCipher(false, 1, in, inLen, out, outLen);
}

// Both lengths start at 0. An import fills in the key length but not the block length, so
// allocateBlocks leaves the IV empty and Init gets a null one.
TQRC2Key::TQRC2Key() : TQSymKey(TQ_ALG_RC2, 0, 0, 0, TQ_PADDING_NONE, false) {}

TQRC4Key::TQRC4Key() : TQSymKey(TQ_ALG_RC4, 0, 0, 0, TQ_PADDING_NONE, false) {}

TQCardSymKey::TQCardSymKey(unsigned long algId, unsigned long slot)
    : TQSymKey(algId, 128, 128, TQ_CIPHER_MODE_ECB, TQ_PADDING_NONE, true), m_ulSlot(slot)
{
}

unsigned long TQCardSymKey::loadKey()
{
    // The key is written to the slot again on every call, from the copy held in host memory.
    CryptoAlgAPDU card(m_pDevice);
    return card.WriteTmpSymKey(m_ulSlot, m_key.data(), static_cast<unsigned long>(m_key.size()));
}

unsigned long TQCardSymKey::Encrypt(unsigned long bFinal, const unsigned char* in,
                                    unsigned long inLen, unsigned char* out, unsigned long* outLen)
{
    if (in == nullptr || inLen == 0 || out == nullptr || outLen == nullptr)
        return TQ_ERROR_INVALID_ARG;
    const unsigned long block = m_ulBlockLenBit / 8;
    TQSecretBytes data;
    try
    {
        data.assign(in, in + inLen);
        // The spare block is room for padding, which can add a full block: under PKCS5, 16 bytes
        // of input become 32.
        data.resize(inLen + block);
    }
    catch (const std::bad_alloc&)
    {
        return TQ_ERROR_MEMORY;
    }
    unsigned long dataLen = inLen;
    if (bFinal != 0)
    {
        // dataLen goes in as the input length and is expected back as the padded length, which the
        // block test below relies on.
        if (fn_TQAddPadding == nullptr ||
            fn_TQAddPadding(m_ulPadding, data.data(), block, &dataLen,
                            static_cast<unsigned long>(data.size())) != 0)
        {
            return TQ_ERROR_INVALID_ARG;
        }
    }
    // Input that is not whole blocks is refused before the card is used: 20 unpadded bytes leave a
    // remainder of 4.
    unsigned long rc = dataLen % block == 0 ? loadKey() : TQ_ERROR_INVALID_ARG;
    // The card's cipher command would follow here; the key load has no command
    // in this card set, so the call ends with its answer.
    return rc;
}

unsigned long TQCardSymKey::Decrypt(unsigned long, const unsigned char* in, unsigned long inLen,
                                    unsigned char* out, unsigned long* outLen)
{
    if (in == nullptr || inLen == 0 || out == nullptr || outLen == nullptr)
        return TQ_ERROR_INVALID_ARG;
    // Ciphertext must come in whole blocks on every call, final or not: 32 bytes pass, 20 do not.
    if (inLen % (m_ulBlockLenBit / 8) != 0)
        return TQ_ERROR_INVALID_ARG;
    return loadKey();
}

// The second argument is the card slot that loadKey writes to; SM1 and SSF33 use different ones,
// so loading one does not name the other's slot.
TQSM1Key::TQSM1Key() : TQCardSymKey(TQ_ALG_SM1, 2) {}

TQSSF33Key::TQSSF33Key() : TQCardSymKey(TQ_ALG_SSF33, 3) {}
