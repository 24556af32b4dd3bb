/*
 * Carries out the operations of RSA and SM2 key objects: private-key work on a card key goes to
 * the card by index, public-key work runs on the host from a public blob cached in m_key. That
 * blob counts as current while its bit length equals the object's block length; otherwise
 * currentBlob or publicKey reads it from the card and sets the lengths. Generating a pair zeroes
 * the blob, which forces such a read. An SM2 object can instead be a software key, with its pair
 * in its own members. Card operations need a bound device and, for an existing pair, its index.
 */
#include "key/TQAsymKey.h"

#include <cstring>
#include <new>

#include "TQAlgIds.h"
#include "TQResultCodes.h"
#include "TQSecret.h"
#include "TQTokenKernelApi.h"
#include "TQTwoCall.h"
#include "apdu/KorvelAPDU.h"
#include "card/CryptoAlgAPDU.h"
#include "core/KernelConfig.h"
#include "core/TokenHelp.h"
#include "key/RsaHost.h"
#include "key/SoftSM2.h"
#include "pin/PinStep.h"
#include "pin/Pins.h"
#include "shm/TokenKernelShm.h"

namespace
{
// ImportKey tells the kinds of key data apart by these lengths alone, so the structures must keep
// distinct sizes.
const unsigned long kRsaBlobLen = sizeof(R_RSA_PUBLIC_KEY);
const unsigned long kRsaPrivateLen = sizeof(R_RSA_PRIVATE_KEY);
const unsigned long kSm2PublicLen = sizeof(_SM2PUBLICKEYBLOB);
const unsigned long kSm2PairLen = sizeof(_SM2KEYPAIRBLOB);
const unsigned long kSm2PrivateLen = sizeof(_SM2PRIVATEKEYBLOB);
// Encrypt enforces this limit; the longest ciphertext is therefore 159 + 96 = 255 bytes.
const unsigned long kSm2MaxPlain = 159;
const unsigned char kDefaultUserId[] = "1234567812345678";

// The card's "security status not satisfied" stays itself (the caller logs in
// and retries); any other failure becomes the operation's code.
unsigned long keepPinState(unsigned long rc, unsigned long otherwise)
{
    return rc == 0 || rc == TQ_ERROR_SECURITY_STATUS ? rc : otherwise;
}

// A probe for the index choice: an index is free only when the card has no
// pair in it. A check that cannot be made counts as taken.
bool cardHoldsPair(CTQDevice* device, unsigned long index)
{
    return CryptoAlgAPDU(device).VerifyKeyPair(index) != TQ_ERROR_FILE_NOT_FOUND;
}

// Reads every byte without stopping early, so the running time does not depend on where a non-zero
// byte sits.
bool isZero(const unsigned char* p, size_t n)
{
    unsigned char acc = 0;
    for (size_t i = 0; i < n; ++i)
        acc |= p[i];
    return acc == 0;
}
}  // namespace

TQAsymKey::TQAsymKey(unsigned long algId, unsigned long keyBits, unsigned long padding)
    : TQKey(algId, keyBits, keyBits, padding, true)
{
}

// Sends nothing to the card and leaves the cached blob alone; the public key and its length are
// fetched by the first operation that needs them.
void TQAsymKey::BindCardPair(CTQDevice* device, unsigned long index, unsigned long usage)
{
    m_pDevice = device;
    m_bToken = 1;
    m_wHasKey = 1;
    m_dwIndex = index;
    m_dwKeySpec = usage;
}

// The index is handed back without being stored in the object, so a caller can set m_dwIndex once
// the card has accepted the pair. The search uses m_dwKeyLenBit, which must be right by then.
unsigned long TQAsymKey::ChooseIndex(unsigned long* index)
{
    unsigned long bits = m_dwKeyLenBit;
    return TokenHelp::FindAvailableKeyIndex(m_pDevice, m_ulAlgID, bits, index, cardHoldsPair);
}

// Takes ownership of copy: on failure it is deleted and must not be used again. A null copy is
// accepted, which lets Duplicate pass on a failed allocation unchecked.
TQKey* TQAsymKey::finishCopy(TQAsymKey* copy) const
{
    if (copy == nullptr || !copyBaseInto(copy))
    {
        delete copy;
        return nullptr;
    }
    copy->m_dwIndex = m_dwIndex;
    copy->m_dwKeySpec = m_dwKeySpec;
    return copy;
}

unsigned long TQAsymKey::GetAttr(unsigned long id, unsigned char* out, unsigned long* outLen)
{
    switch (id)
    {
        case 1:
        case 3:
            if (m_dwKeyLenBit == 0 || m_ulBlockLenBit == 0)
            {
                unsigned long size = 0;
                // Called for its side effect: the length query loads the public key, and that sets
                // the bit lengths. Its result is ignored, so after a failed read the base class
                // answers with the lengths as they stand.
                GetKeyBuffer(nullptr, &size);
            }
            return TQKey::GetAttr(id, out, outLen);
        case 4:
            return NumberAttr(m_dwKeySpec, out, outLen);
        case 5:
            return NumberAttr(m_dwIndex, out, outLen);
        default:
            return TQKey::GetAttr(id, out, outLen);
    }
}

unsigned long TQAsymKey::VerifyKeyPair()
{
    if (!HasIndex())
        return TQ_ERROR_ALL_ONES;
    // Every failure, a missing login included, becomes the one code, so the caller learns only
    // that the pair was not confirmed.
    return CryptoAlgAPDU(m_pDevice).VerifyKeyPair(m_dwIndex) == 0 ? 0 : TQ_ERROR_ALL_ONES;
}

// ---- RSA ----

TQRSAKey::TQRSAKey() : TQAsymKey(TQ_ALG_RSA, 0, rsahost::kPaddingPkcs1)
{
    // Gives m_key its full size from the start, so blob() has a whole structure to refer to; zero
    // bits mark it as not loaded.
    R_RSA_PUBLIC_KEY empty;
    memset(&empty, 0, sizeof empty);
    setKeyBytes(reinterpret_cast<const unsigned char*>(&empty), kRsaBlobLen);
}

// Refers straight into m_key: a later import or card read changes what the reference shows.
const R_RSA_PUBLIC_KEY& TQRSAKey::blob() const
{
    return *reinterpret_cast<const R_RSA_PUBLIC_KEY*>(m_key.data());
}

// Makes m_key hold the current public key, with at most one card read. Callers run it before using
// blob(), since a generation or a fresh binding leaves the blob empty.
unsigned long TQRSAKey::currentBlob()
{
    if (m_key.size() != kRsaBlobLen)
        return TQ_ERROR_READ_PUBKEY;
    // The test against zero is needed because an empty blob has 0 bits and would match an object
    // whose length is still unknown.
    if (blob().bits == m_ulBlockLenBit && m_ulBlockLenBit != 0)
        return 0;
    if (!HasIndex())
        return TQ_ERROR_READ_PUBKEY;
    // Asked with 2048 bits, a 1024-bit key answers its 128-byte modulus.
    unsigned char answer[4 + TQ_RSA_MAX_MODULUS_LEN];
    unsigned long len = sizeof answer;
    if (CryptoAlgAPDU(m_pDevice).ReadRSAPubKey(m_dwIndex, 2048, answer, &len) != 0)
        return TQ_ERROR_READ_PUBKEY;
    R_RSA_PUBLIC_KEY fresh;
    // A 1024-bit key answers 4 + 128 = 132 bytes, from which BlobFromCard derives 1024 bits.
    // Parsing into a local keeps m_key unchanged when the answer is refused.
    unsigned long rc = rsahost::BlobFromCard(answer, len, &fresh);
    if (rc != 0)
        return rc;
    memcpy(m_key.data(), &fresh, kRsaBlobLen);
    // Bringing the lengths into line with the blob lets the next call return early without the
    // card.
    SetKeyLenBits(static_cast<unsigned long>(fresh.bits));
    return 0;
}

unsigned long TQRSAKey::GenerateKey(const unsigned char* seed, unsigned long seedLen)
{
    if (seed != nullptr || seedLen != 0)
        return TQ_ERROR_INVALID_ARG;
    // Cleared before the card is asked, so the old public key can't be handed out for the new
    // pair.
    memset(m_key.data(), 0, m_key.size());
    unsigned long rc =
        CryptoAlgAPDU(m_pDevice).GenerateRSAKey(m_dwIndex, m_dwKeyLenBit, usageOf(m_dwKeySpec));
    // Returned as it is, before keepPinState would turn it into the general failure; m_wHasKey
    // stays as it was, since no pair has been confirmed yet.
    if (rc == TQ_ERROR_WAIT_BUTTON)
        return rc;
    rc = keepPinState(rc, TQ_ERROR_GEN_KEYPAIR);
    if (rc == 0)
        m_wHasKey = 1;
    return rc;
}

unsigned long TQRSAKey::GetKeyBuffer(unsigned char* out, unsigned long* outLen)
{
    if (outLen == nullptr)
        return TQ_ERROR_INVALID_ARG;
    // Runs for a length query too, so even asking for the size can cause a card read and fail with
    // its error.
    unsigned long rc = currentBlob();
    if (rc != 0)
        return rc;
    return TQTwoCallCopy(m_key.data(), kRsaBlobLen, out, outLen);
}

unsigned long TQRSAKey::Encrypt(unsigned long, const unsigned char* in, unsigned long inLen,
                                unsigned char* out, unsigned long* outLen)
{
    // Unlike GetKeyBuffer, this takes no length query: a null out is an argument error.
    if (in == nullptr || inLen == 0 || out == nullptr || outLen == nullptr)
        return TQ_ERROR_INVALID_ARG;
    unsigned long rc = currentBlob();
    if (rc != 0)
        return rc;
    return rsahost::PublicOp(m_pCipher, blob(), m_ulPadding, in, inLen, out, outLen);
}

unsigned long TQRSAKey::Decrypt(unsigned long, const unsigned char* in, unsigned long inLen,
                                unsigned char* out, unsigned long* outLen)
{
    if (in == nullptr || inLen == 0 || out == nullptr || outLen == nullptr)
        return TQ_ERROR_INVALID_ARG;
    if (m_ulBlockLenBit == 0 || blob().bits != m_ulBlockLenBit)
    {
        unsigned long rc = currentBlob();
        if (rc != 0)
            return rc;
    }
    const unsigned long k = m_ulBlockLenBit / 8;
    // The raw operation works on one whole block, so a 2048-bit key accepts exactly 256 bytes.
    if (inLen != k)
        return TQ_ERROR_INVALID_ARG;
    // The card answers the raw block; the type-2 block is removed here.
    TQSecretArray<TQ_RSA_MAX_MODULUS_LEN> block;
    unsigned long got = static_cast<unsigned long>(block.size());
    // The card call takes 7 where the key object says 0; other values go through unchanged. The
    // checks below still use m_ulPadding itself.
    unsigned long padding = m_ulPadding == 0 ? 7 : m_ulPadding;
    unsigned long rc = CryptoAlgAPDU(m_pDevice).RSAPriKeyCipher(
        0, padding, m_dwIndex, m_dwKeyLenBit, in, inLen, block.data(), &got);
    if (rc != 0)
        return rc;
    // StripType2 handles the capacity itself and reports the message length, not the block length,
    // when out is too short.
    if (m_ulPadding == rsahost::kPaddingPkcs1)
        return rsahost::StripType2(block.data(), got, out, outLen);
    if (*outLen < got)
    {
        *outLen = got;
        return TQ_ERROR_BUFFER_TOO_SMALL;
    }
    memcpy(out, block.data(), got);
    *outLen = got;
    return 0;
}

// The flag and hash id are ignored. VerifyHash called with flag 0 follows the same rule, deriving
// the DigestInfo from the input's length.
unsigned long TQRSAKey::SignHash(unsigned long, unsigned long, const unsigned char* hash,
                                 unsigned long hashLen, unsigned char* sig, unsigned long* sigLen)
{
    if (hash == nullptr || hashLen == 0 || hashLen > TQ_RSA_MAX_MODULUS_LEN || sigLen == nullptr)
        return TQ_ERROR_INVALID_ARG;
    // A key object fresh from a container learns its length from its public key.
    if (m_dwKeyLenBit == 0)
    {
        unsigned long rc = currentBlob();
        if (rc != 0)
            return rc;
    }
    // Gives the card call a full modulus-sized buffer behind the hash, while hashLen still states
    // how many bytes count.
    unsigned char buffer[TQ_RSA_MAX_MODULUS_LEN] = {0};
    memcpy(buffer, hash, hashLen);
    return CryptoAlgAPDU(m_pDevice).RSAPriKeyCipher(1, 0, m_dwIndex, m_dwKeyLenBit, buffer, hashLen,
                                                    sig, sigLen);
}

// Builds the whole block the signature should open to and compares it with the opened one. Nothing
// is parsed out of the opened block, so a difference in the padding, the DigestInfo or the digest
// fails alike. A mismatch gives TQ_ERROR_ALL_ONES, a signature of the wrong length
// TQ_ERROR_INVALID_ARG.
unsigned long TQRSAKey::VerifyHash(unsigned long flag, unsigned long hashAlgId,
                                   const unsigned char* hash, unsigned long hashLen,
                                   const unsigned char* sig, unsigned long sigLen)
{
    if (hash == nullptr || sig == nullptr)
        return TQ_ERROR_INVALID_ARG;
    unsigned long rc = currentBlob();
    if (rc != 0)
        return rc;
    const unsigned long k = rsahost::ModulusBytes(blob());
    if (k == 0 || sigLen != k)
        return TQ_ERROR_INVALID_ARG;
    unsigned char expected[TQ_RSA_MAX_MODULUS_LEN];
    unsigned long expectedLen = sizeof expected;
    rc =
        rsahost::SignedBlock(flag, hashAlgId, m_dwKeyLenBit, hash, hashLen, expected, &expectedLen);
    if (rc != 0)
        return rc;
    unsigned char opened[TQ_RSA_MAX_MODULUS_LEN];
    unsigned long openedLen = sizeof opened;
    // Raw padding keeps the complete block, leading 00 01 and FF bytes included, for the
    // comparison.
    rc =
        rsahost::PublicOp(m_pCipher, blob(), rsahost::kPaddingRaw, sig, sigLen, opened, &openedLen);
    if (rc != 0)
        return rc;
    return openedLen == expectedLen && memcmp(opened, expected, expectedLen) == 0
               ? 0
               : TQ_ERROR_ALL_ONES;
}

unsigned long TQRSAKey::TransSignInit(unsigned long hashAlgId)
{
    // Ids outside this list, such as MD5, are refused before anything is sent to the card.
    static const unsigned long accepted[] = {TQ_ALG_SHA1,       TQ_ALG_SHA256,    TQ_ALG_SHA384,
                                             TQ_ALG_SHA512,     TQ_ALG_SIG_SHA1,  TQ_ALG_SIG_SHA256,
                                             TQ_ALG_SIG_SHA384, TQ_ALG_SIG_SHA512};
    bool ok = false;
    for (unsigned long id : accepted)
        ok = ok || id == hashAlgId;
    if (!ok || !HasIndex())
        return TQ_ERROR_INVALID_ARG;
    return CryptoAlgAPDU(m_pDevice).TransSignInit(m_dwIndex, hashAlgId);
}

// Reads kRsaPrivateLen bytes from data without checking; ImportKey has compared the length before
// calling. The object takes over the blob, index and usage only after the card has finished the
// update.
unsigned long TQRSAKey::importCardPair(const unsigned char* data, unsigned long keyUsage)
{
    // The private key stays in a wiping copy for the import's run.
    TQSecretArray<sizeof(R_RSA_PRIVATE_KEY)> copy;
    memcpy(copy.data(), data, kRsaPrivateLen);
    const R_RSA_PRIVATE_KEY& priv = *reinterpret_cast<const R_RSA_PRIVATE_KEY*>(copy.data());
    const unsigned long bits = static_cast<unsigned long>(priv.bits);
    if (bits != 1024 && bits != 2048)
        return TQ_ERROR_INVALID_ARG;
    // The card keeps e = 65537 whatever it is given: another exponent would
    // leave a pair whose public key is not the one imported.
    static const unsigned char e65537[3] = {0x01, 0x00, 0x01};
    // The exponent is right-aligned in its field: all bytes but the last three must be zero, and
    // those three must equal 65537.
    if (!isZero(priv.publicExponent, TQ_RSA_MAX_MODULUS_LEN - 3) ||
        memcmp(priv.publicExponent + TQ_RSA_MAX_MODULUS_LEN - 3, e65537, 3) != 0)
        return TQ_ERROR_INVALID_ARG;

    // Must come before ChooseIndex, which searches for a slot by this length.
    m_dwKeyLenBit = bits;
    unsigned long index = 0;
    unsigned long rc = ChooseIndex(&index);
    if (rc != 0)
        return TQ_ERROR_ALL_ONES;
    // The card's public-key update and the cached blob both take this structure, so it is built
    // once from the private key's fields.
    R_RSA_PUBLIC_KEY pub;
    memset(&pub, 0, sizeof pub);
    pub.bits = bits;
    memcpy(pub.modulus, priv.modulus, sizeof pub.modulus);
    memcpy(pub.exponent, priv.publicExponent, sizeof pub.exponent);

    CryptoAlgAPDU card(m_pDevice);
    // The sequence is start, public part, private part, end. The first failure skips the remaining
    // steps and its code is returned.
    rc = card.UpdateRSAKeyPairInit(index, bits);
    if (rc == 0)
        rc = card.UpdateRSAPubKey(index, &pub);
    if (rc == 0)
        rc = card.UpdateRSAPriKey(index, &priv);
    if (rc == 0)
        rc = card.UpdateKeyPairEnd();
    if (rc != 0)
        return rc;
    memcpy(m_key.data(), &pub, kRsaBlobLen);
    m_dwIndex = index;
    m_dwKeySpec = usageOf(keyUsage);
    SetKeyLenBits(bits);
    return 0;
}

// An object off the token takes only a public blob. On the token, wrapped data is refused, a
// private blob is written to the card as a pair, and a public blob is kept on the host.
unsigned long TQRSAKey::ImportKey(TQKey* wrapKey, unsigned long, unsigned long keyUsage,
                                  const unsigned char* data, unsigned long len)
{
    if (data == nullptr || len == 0)
        return TQ_ERROR_INVALID_ARG;
    if (!OnToken())
    {
        if (len != kRsaBlobLen)
            return TQ_ERROR_BUFFER_TOO_SMALL;
        memcpy(m_key.data(), data, kRsaBlobLen);
        SetKeyLenBits(static_cast<unsigned long>(blob().bits));
        return 0;
    }
    if (wrapKey != nullptr)
    {
        const unsigned long block = wrapKey->BlockLenBits() / 8;
        // Data that is not whole blocks gets the argument error first: with a 128-bit block, 20
        // bytes fail here because 20 % 16 is 4.
        if (block == 0 || len % block != 0)
            return TQ_ERROR_INVALID_ARG;
        // Nothing would be imported: an empty key object is no answer.
        return TQ_ERROR_NOT_SUPPORTED;
    }
    if (len == kRsaPrivateLen)
        return importCardPair(data, keyUsage);
    if (len != kRsaBlobLen)
        return TQ_ERROR_INVALID_ARG;
    const R_RSA_PUBLIC_KEY* pub = reinterpret_cast<const R_RSA_PUBLIC_KEY*>(data);
    if (pub->bits != 1024 && pub->bits != 2048)
        return TQ_ERROR_INVALID_ARG;
    memcpy(m_key.data(), data, kRsaBlobLen);
    m_dwIndex = 0;
    m_dwKeySpec = usageOf(keyUsage);
    // With the lengths equal to the imported blob's, currentBlob uses it and does not ask the
    // card.
    SetKeyLenBits(static_cast<unsigned long>(pub->bits));
    return 0;
}

TQKey* TQRSAKey::Duplicate() const
{
    return finishCopy(new (std::nothrow) TQRSAKey());
}

// ---- SM2 ----

TQSM2Key::TQSM2Key(bool onToken) : TQAsymKey(TQ_ALG_SM2, 256, 0)
{
    // Decides the key's kind: without the token mark the object works as a software key.
    m_bToken = onToken ? 1 : 0;
    _SM2PUBLICKEYBLOB empty;
    memset(&empty, 0, sizeof empty);
    setKeyBytes(reinterpret_cast<const unsigned char*>(&empty), kSm2PublicLen);
}

// Writes 64 bytes of X || Y to xy. A card key's blob is filled first if it is not current, and
// GetKeyBuffer relies on that side effect.
unsigned long TQSM2Key::publicKey(unsigned char* xy)
{
    if (software())
    {
        memcpy(xy, m_softPublic, 64);
        return 0;
    }
    if (m_key.size() != kSm2PublicLen)
        return TQ_ERROR_READ_PUBKEY;
    _SM2PUBLICKEYBLOB* b = reinterpret_cast<_SM2PUBLICKEYBLOB*>(m_key.data());
    if (b->BitLen != m_ulBlockLenBit || m_ulBlockLenBit == 0)
    {
        if (!HasIndex())
            return TQ_ERROR_READ_PUBKEY;
        unsigned char read[64];
        unsigned long len = sizeof read;
        // The length is checked as well as the status, because both coordinates are taken from
        // fixed offsets.
        if (CryptoAlgAPDU(m_pDevice).ReadSM2PubKey(m_dwIndex, 256, read, &len) != 0 || len != 64)
            return TQ_ERROR_READ_PUBKEY;
        memset(b, 0, sizeof *b);
        b->BitLen = 256;
        // The blob's coordinate fields are TQ_SM2_FIELD_LEN bytes wide; the 32 bytes go at the
        // end, behind the zeros from the memset.
        memcpy(b->XCoordinate + TQ_SM2_FIELD_LEN - 32, read, 32);
        memcpy(b->YCoordinate + TQ_SM2_FIELD_LEN - 32, read + 32, 32);
        SetKeyLenBits(256);
    }
    memcpy(xy, b->XCoordinate + TQ_SM2_FIELD_LEN - 32, 32);
    memcpy(xy + 32, b->YCoordinate + TQ_SM2_FIELD_LEN - 32, 32);
    return 0;
}

unsigned long TQSM2Key::GenerateKey(const unsigned char* seed, unsigned long seedLen)
{
    if (seed != nullptr || seedLen != 0)
        return TQ_ERROR_INVALID_ARG;
    // Zeroing BitLen makes publicKey read the new pair from the card instead of serving the old
    // one.
    memset(m_key.data(), 0, m_key.size());
    if (software())
    {
        // The software pair is written straight into the object's members, and nothing is sent to
        // the card.
        if (SM2_GenKey(m_softPrivate.data(), m_softPublic) == 0)
            return TQ_ERROR_ALL_ONES;
        m_wHasKey = 1;
        return 0;
    }
    unsigned long rc =
        keepPinState(CryptoAlgAPDU(m_pDevice).GenerateSM2Key(m_dwIndex, 256, usageOf(m_dwKeySpec)),
                     TQ_ERROR_GEN_KEYPAIR);
    if (rc == 0)
        m_wHasKey = 1;
    return rc;
}

// The format depends on the kind of key: a software key gives the bare 64 bytes of X || Y, a card
// key the whole public blob.
unsigned long TQSM2Key::GetKeyBuffer(unsigned char* out, unsigned long* outLen)
{
    if (outLen == nullptr)
        return TQ_ERROR_INVALID_ARG;
    if (software())
    {
        if (out != nullptr && *outLen >= 64)
            memcpy(out, m_softPublic, 64);
        *outLen = 64;
        return 0;
    }
    // Tested before publicKey, so a short buffer is reported without a card read.
    if (out != nullptr && *outLen < kSm2PublicLen)
    {
        *outLen = kSm2PublicLen;
        return TQ_ERROR_BUFFER_TOO_SMALL;
    }
    unsigned char xy[64];
    // The coordinates in xy are not used; the call makes sure that m_key is current before it is
    // copied.
    unsigned long rc = publicKey(xy);
    if (rc != 0)
        return rc;
    return TQTwoCallCopy(m_key.data(), kSm2PublicLen, out, outLen);
}

// Both kinds of key encrypt on the host to their public key (the card has
// no public-key command): C1 || C3 || C2.
unsigned long TQSM2Key::Encrypt(unsigned long, const unsigned char* in, unsigned long inLen,
                                unsigned char* out, unsigned long* outLen)
{
    if (in == nullptr || inLen == 0 || inLen > kSm2MaxPlain || outLen == nullptr)
        return TQ_ERROR_INVALID_ARG;
    if (out == nullptr && !software())
        return 0;
    unsigned char xy[64];
    unsigned long rc = publicKey(xy);
    if (rc != 0)
        return rc;
    // SM2_Encrypt returns 0 for too little room as well as for a failure, so both reach the caller
    // as TQ_ERROR_ALL_ONES; for too little room *outLen then holds the needed size.
    return SM2_Encrypt(xy, in, inLen, out, outLen) != 0 ? 0 : TQ_ERROR_ALL_ONES;
}

// One attempt with the components in the order given. Decrypt has checked the pointers and takes
// TQ_ERROR_ALL_ONES as a sign that the other order may be worth trying.
unsigned long TQSM2Key::decryptOnce(const unsigned char* in, unsigned long inLen,
                                    unsigned char* out, unsigned long* outLen)
{
    if (software())
        return SM2_Decrypt(m_softPrivate.data(), in, inLen, out, outLen) != 0 ? 0
                                                                              : TQ_ERROR_ALL_ONES;
    TQSecretBytes plain;
    try
    {
        // The message is 96 bytes shorter than its ciphertext, so inLen bytes are enough room.
        plain.assign(inLen, 0);
    }
    catch (const std::bad_alloc&)
    {
        return TQ_ERROR_MEMORY;
    }
    unsigned long got = static_cast<unsigned long>(plain.size());
    unsigned short sw =
        KorvelAPDU(m_pDevice).SM2PriKeyDecrypt(m_dwIndex, in, inLen, plain.data(), &got);
    // Kept apart from other failures, because a missing login is no reason for Decrypt to try the
    // other order.
    if (sw == TQ_SW_SECURITY_STATUS)
        return TQ_ERROR_SECURITY_STATUS;
    if (sw != TQ_SW_OK)
        return TQ_ERROR_ALL_ONES;
    // The room is compared with the real message length, known only after the card has answered;
    // nothing is copied when it is too small.
    if (*outLen < got)
    {
        *outLen = got;
        return TQ_ERROR_BUFFER_TOO_SMALL;
    }
    memcpy(out, plain.data(), got);
    *outLen = got;
    return 0;
}

unsigned long TQSM2Key::Decrypt(unsigned long, const unsigned char* in, unsigned long inLen,
                                unsigned char* out, unsigned long* outLen)
{
    if (in == nullptr || inLen == 0 || outLen == nullptr)
        return TQ_ERROR_INVALID_ARG;
    if (out == nullptr && !software())
        return 0;
    if (out == nullptr)
    {
        *outLen = inLen > TQ_SM2_CIPHER_OVERHEAD ? inLen - TQ_SM2_CIPHER_OVERHEAD : 0;
        return 0;
    }
    // The first attempt can overwrite *outLen with the needed length, so the capacity is saved for
    // the second.
    const unsigned long room = *outLen;
    unsigned long rc = decryptOnce(in, inLen, out, outLen);
    // Only the general failure leads to a second attempt. The length test protects SoftSM2Reorder,
    // whose C2 length would wrap below 96 bytes.
    if (rc != TQ_ERROR_ALL_ONES || inLen < TQ_SM2_CIPHER_OVERHEAD)
        return rc;
    // The other component order: C1 || C2 || C3 as given, C1 || C3 || C2 sent.
    TQSecretBytes reordered;
    try
    {
        reordered.assign(inLen, 0);
    }
    catch (const std::bad_alloc&)
    {
        // Reports the first attempt's failure, since the second could not be made.
        return TQ_ERROR_ALL_ONES;
    }
    // For 100 bytes of input, the last 32 move to offset 64 and the 4 message bytes before them to
    // offset 96.
    SoftSM2Reorder(in, inLen, reordered.data(), true);
    *outLen = room;
    rc = decryptOnce(reordered.data(), inLen, out, outLen);
    // Lets through the codes a caller can act on; others, such as TQ_ERROR_MEMORY, become the
    // general failure.
    return rc == 0 || rc == TQ_ERROR_BUFFER_TOO_SMALL || rc == TQ_ERROR_SECURITY_STATUS
               ? rc
               : TQ_ERROR_ALL_ONES;
}

unsigned long TQSM2Key::SignHash(unsigned long, unsigned long, const unsigned char* hash,
                                 unsigned long hashLen, unsigned char* sig, unsigned long* sigLen)
{
    if (hash == nullptr || hashLen == 0 || sig == nullptr || sigLen == nullptr)
        return TQ_ERROR_INVALID_ARG;
    // Signing is done by the card alone, so a software key is refused.
    if (software())
        return TQ_ERROR_INVALID_ARG;
    // The digest goes to the card as given; no Z value is mixed in here.
    return CryptoAlgAPDU(m_pDevice).SM2Signature(m_dwIndex, 256, hash, hashLen, sig, sigLen);
}

unsigned long TQSM2Key::VerifyHash(unsigned long, unsigned long, const unsigned char* hash,
                                   unsigned long hashLen, const unsigned char* sig,
                                   unsigned long sigLen)
{
    if (hash == nullptr || hashLen == 0 || sig == nullptr)
        return TQ_ERROR_INVALID_ARG;
    // A signature of the wrong length counts as one that does not verify, whereas the RSA key
    // reports an argument error.
    if (sigLen != TQ_SM2_SIGNATURE_LEN)
        return TQ_ERROR_ALL_ONES;
    unsigned char xy[64];
    unsigned long rc = publicKey(xy);
    if (rc != 0)
        return rc;
    return SoftSM2Verify(xy, hash, hashLen, sig) ? 0 : TQ_ERROR_ALL_ONES;
}

unsigned long TQSM2Key::TransSignInit(unsigned long hashAlgId)
{
    // SM3 is the one hash accepted, and the pair must sit in a card slot.
    if (hashAlgId != TQ_ALG_SM3 || !HasIndex() || software())
        return TQ_ERROR_INVALID_ARG;
    return CryptoAlgAPDU(m_pDevice).TransSignInit(m_dwIndex, hashAlgId);
}

unsigned long TQSM2Key::VerifyKeyPair()
{
    // A software key has no pair on the card to check.
    if (software())
        return TQ_ERROR_ALL_ONES;
    return TQAsymKey::VerifyKeyPair();
}

// Computes Z for the default user id, on the card when the key has an index there and otherwise on
// the host from the public key.
unsigned long TQSM2Key::ComputeZA(unsigned char* out, unsigned long* outLen)
{
    if (out == nullptr || outLen == nullptr)
        return TQ_ERROR_INVALID_ARG;
    if (*outLen < TQ_SM2_Z_LEN)
    {
        *outLen = TQ_SM2_Z_LEN;
        return TQ_ERROR_BUFFER_TOO_SMALL;
    }
    // Leaves out the string's terminating zero: 17 - 1 = 16 bytes.
    const unsigned long idLen = sizeof kDefaultUserId - 1;
    if (HasIndex() && !software())
    {
        // The card's input is one length byte followed by the id, 17 bytes here.
        unsigned char input[1 + sizeof kDefaultUserId];
        input[0] = static_cast<unsigned char>(idLen);
        memcpy(input + 1, kDefaultUserId, idLen);
        return CryptoAlgAPDU(m_pDevice).SM3Hash(1, m_dwIndex, input, idLen + 1, out, outLen);
    }
    // A key without a card index: the card has no slot to load it into.
    unsigned char xy[64];
    unsigned long rc = publicKey(xy);
    if (rc != 0)
        return rc;
    if (!SoftSM2ComputeZ(xy, kDefaultUserId, idLen, out))
        return TQ_ERROR_ALL_ONES;
    *outLen = TQ_SM2_Z_LEN;
    return 0;
}

// The length picks the case: a private key alone is refused, a public blob stays on the host, and
// a pair is written to a free card slot.
unsigned long TQSM2Key::ImportKey(TQKey* wrapKey, unsigned long, unsigned long keyUsage,
                                  const unsigned char* data, unsigned long len)
{
    if (data == nullptr || len == 0)
        return TQ_ERROR_INVALID_ARG;
    if (wrapKey != nullptr)
    {
        const unsigned long block = wrapKey->BlockLenBits() / 8;
        if (block == 0 || len % block != 0)
            return TQ_ERROR_INVALID_ARG;
        // Nothing would be imported: an empty key object is no answer.
        return TQ_ERROR_NOT_SUPPORTED;
    }
    if (len == kSm2PrivateLen)
        return TQ_ERROR_NOT_SUPPORTED;
    if (len == kSm2PublicLen)
    {
        const _SM2PUBLICKEYBLOB* pub = reinterpret_cast<const _SM2PUBLICKEYBLOB*>(data);
        if (pub->BitLen != 256)
            return TQ_ERROR_INVALID_ARG;
        memcpy(m_key.data(), data, kSm2PublicLen);
        // A public key alone occupies no card slot; without an index, ComputeZA takes the host
        // path.
        m_dwIndex = TQ_KEY_INDEX_NONE;
        m_dwKeySpec = usageOf(keyUsage);
        // Matches the BitLen checked above, so publicKey serves the imported blob without a card
        // read.
        SetKeyLenBits(256);
        return 0;
    }
    if (len != kSm2PairLen)
        return TQ_ERROR_INVALID_ARG;
    // The pair contains the private key, so the import works from a copy that wipes itself.
    TQSecretArray<sizeof(_SM2KEYPAIRBLOB)> copy;
    memcpy(copy.data(), data, kSm2PairLen);
    const _SM2KEYPAIRBLOB& pair = *reinterpret_cast<const _SM2KEYPAIRBLOB*>(copy.data());
    if (pair.BitLen != 256)
        return TQ_ERROR_INVALID_ARG;
    unsigned long index = 0;
    if (ChooseIndex(&index) != 0)
        return TQ_ERROR_ALL_ONES;
    CryptoAlgAPDU card(m_pDevice);
    // Start, pair, end, stopping at the first failure. The object's own fields change only after
    // the last step has succeeded.
    unsigned long rc = card.UpdateSM2KeyPairInit(index);
    if (rc == 0)
        rc = card.UpdateSM2KeyPair(index, &pair);
    if (rc == 0)
        rc = card.UpdateKeyPairEnd();
    if (rc != 0)
        return rc;
    // Only the public coordinates are kept on the host; the private part is not copied into m_key.
    _SM2PUBLICKEYBLOB pub;
    pub.BitLen = 256;
    memcpy(pub.XCoordinate, pair.XCoordinate, sizeof pub.XCoordinate);
    memcpy(pub.YCoordinate, pair.YCoordinate, sizeof pub.YCoordinate);
    memcpy(m_key.data(), &pub, kSm2PublicLen);
    m_dwIndex = index;
    m_dwKeySpec = usageOf(keyUsage);
    SetKeyLenBits(256);
    return 0;
}

TQKey* TQSM2Key::Duplicate() const
{
    TQSM2Key* copy = new (std::nothrow) TQSM2Key(!software());
    // finishCopy has already deleted the object when it returns null, so copy must not be touched
    // after that.
    if (finishCopy(copy) == nullptr)
        return nullptr;
    // finishCopy covers only the shared fields, so the software pair has to be copied here.
    memcpy(copy->m_softPrivate.data(), m_softPrivate.data(), m_softPrivate.size());
    memcpy(copy->m_softPublic, m_softPublic, sizeof m_softPublic);
    return copy;
}

// Logs the user in with the cached PIN. The PIN step is closed on both paths, after a failed Begin
// as well as after the verification.
unsigned long TQSM2Key::TQVerifyUPin(void* hDevice)
{
    TQSecretArray<TQ_SHM_PIN_ENTRY_SIZE> pin;
    // Goes into Begin as the buffer's capacity and is then used as the length of the PIN.
    unsigned long len = pin.size();
    char* text = reinterpret_cast<char*>(pin.data());
    // A PIN nobody typed just now: in the PIN step's rule.
    unsigned long rc = pinstep::Begin(hDevice, TQ_PIN_TYPE_USER, TQ_PIN_STEP_CACHED, g_ulCachePIN,
                                      text, &len, nullptr);
    if (rc == 0)
        rc = TQToken_VerifyPin(hDevice, TQ_PIN_TYPE_USER, text, len);
    else
    {
        // No PIN was presented to the card, so End gets 0 and Begin's own code goes back to the
        // caller.
        pinstep::End(hDevice, 0);
        return rc;
    }
    // End gets the verification's result, which the caller receives too.
    pinstep::End(hDevice, rc);
    return rc;
}
