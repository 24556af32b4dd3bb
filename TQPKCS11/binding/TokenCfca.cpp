/*
 * Turns an encrypted CFCA envelope into a key pair on the device and returns the same pair as a
 * kernel blob. ImportEncKeyPairs_CFCA chooses the path: sm2Blob decrypts the pair directly with
 * the exchange key, while rsaBlob first decrypts a triple DES key and opens the private key with
 * that. The RSA plaintext then passes through CFCARSAKeyPairBlob2CardKeyPair, which parses the
 * DER, and p11_rsa_private_blob, which places the numbers in fixed fields. The finished blob is
 * imported first and copied to the caller last. The PIN is assured before the exchange key is
 * used.
 */
#include "binding/TokenCfca.h"

#include <cstring>

#include "TQAlgIds.h"
#include "TQKeyBlobs.h"
#include "TQResultCodes.h"
#include "TQSecret.h"
#include "binding/TokenContainer.h"
#include "binding/TokenKernel.h"
#include "binding/TokenPin.h"
#include "der/BerCodec.h"
#include "der/BerPrivateKey.h"
#include "der/CfcaEnvelope.h"

namespace
{
// X, Y and D of 32 bytes each, 96 in all; sm2Blob accepts no other plaintext length.
const CK_ULONG kSm2Plain = 3 * TQ_SM2_COORD_LEN;
// Three 8-byte DES keys; multiplied by 8 this gives the 192 bits named to the kernel.
const CK_ULONG kSessionKeyLen = 24;
// Output room for a decryption with the exchange key, well above the 96 or 24 bytes accepted, so
// that a wrong length shows in the returned count.
const unsigned long kPlainRoom = 4096;

// A key blob on the stack, wiped when it goes.
template <typename T>
struct WipedBlob
{
    T v;
    WipedBlob() : v() {}
    ~WipedBlob() { TQSecureWipe(&v, sizeof v); }
    // Copying is barred so that the key material has one holder and one place to wipe.
    WipedBlob(const WipedBlob&) = delete;
    WipedBlob& operator=(const WipedBlob&) = delete;
};

// The number without its leading zero bytes, right-aligned in a field of
// room bytes, when it has at most limit of them.
bool putRight(const attr_entry* a, CK_ULONG limit, CK_BYTE* field, CK_ULONG room)
{
    const CK_BYTE* v = static_cast<const CK_BYTE*>(a->pValue);
    CK_ULONG n = a->ulValueLen;
    while (n > 0 && *v == 0)
    {
        ++v;
        --n;
    }
    // limit is what this key size allows, room what the field holds. With limit no larger than
    // room, field + room - n cannot point before the field.
    if (n > limit || limit > room)
        return false;
    memset(field, 0, room);
    // For example 00 01 00 01 shrinks to three bytes, which fill the last three of the field. An
    // empty or zero value ends with n at 0 and is accepted as an all-zero field.
    if (n > 0)
        memcpy(field + room - n, v, n);
    return true;
}

// The kernel's decryption with one more try after the key asked for the PIN.
unsigned long decrypt(const p11_token_kernel* k, void* device, void* key, const CK_BYTE* in,
                      CK_ULONG len, CK_BYTE* out, unsigned long* out_len)
{
    // The first call may change *out_len, so the full room is kept for the second.
    const unsigned long room = *out_len;
    unsigned long rc = k->TQToken_Decrypt(key, 1, in, len, out, out_len);
    // Only this code leads to a retry, and to just one; whatever the second call answers goes back
    // to the caller.
    if (rc == TQ_ERROR_SECURITY_STATUS)
    {
        if (PKCSVerifyUserPin(device) != 0)
            return TQ_ERROR_FAILED;
        *out_len = room;
        rc = k->TQToken_Decrypt(key, 1, in, len, out, out_len);
    }
    return rc;
}

CK_RV sm2Blob(const p11_token_kernel* k, void* device, void* dec_key, const CK_BYTE* envelope,
              CK_ULONG envelope_len, _SM2KEYPAIRBLOB* pair)
{
    const CK_BYTE* ct = nullptr;
    CK_ULONG ctLen = 0;
    // The header takes 3 bytes, so a ciphertext of 96 bytes needs an envelope of exactly 99. This
    // is settled before the PIN is asked for.
    if (ber_decode_SM2Envelope_CFCA(envelope, envelope_len, &ct, &ctLen) != CKR_OK ||
        envelope_len != 3 + ctLen)
        return CKR_ARGUMENTS_BAD;
    if (p11_assure_user_pin(device) != 0)
        return CKR_FUNCTION_FAILED;
    TQSecretBytes plain(kPlainRoom);
    unsigned long n = kPlainRoom;
    if (decrypt(k, device, dec_key, ct, ctLen, plain.data(), &n) != 0)
        return CKR_FUNCTION_FAILED;
    if (n != kSm2Plain)
        return CKR_ARGUMENTS_BAD;
    // Clearing first supplies the zero bytes to the left of each number, since the copies below
    // fill only the right end of each field.
    memset(pair, 0, sizeof *pair);
    pair->BitLen = 256;
    const CK_ULONG at = TQ_SM2_FIELD_LEN - TQ_SM2_COORD_LEN;
    memcpy(pair->XCoordinate + at, plain.data(), TQ_SM2_COORD_LEN);
    memcpy(pair->YCoordinate + at, plain.data() + TQ_SM2_COORD_LEN, TQ_SM2_COORD_LEN);
    memcpy(pair->PrivateKey + at, plain.data() + 2 * TQ_SM2_COORD_LEN, TQ_SM2_COORD_LEN);
    return CKR_OK;
}

// blob comes without a length and must have room for a whole R_RSA_PRIVATE_KEY. It is written only
// by the conversion at the end, so an earlier failure leaves it as it was.
CK_RV rsaBlob(const p11_token_kernel* k, void* device, void* dec_key, CK_ULONG bits,
              const CK_BYTE* envelope, CK_ULONG envelope_len, CK_BYTE* blob)
{
    const CK_BYTE* encKey = nullptr;
    const CK_BYTE* encPriv = nullptr;
    CK_ULONG encKeyLen = 0, encPrivLen = 0;
    CK_RV rv = ber_decode_EVPPrivateKey_CFCA(envelope, envelope_len, nullptr, nullptr, nullptr,
                                             nullptr, &encKey, &encKeyLen, &encPriv, &encPrivLen);
    if (rv != CKR_OK)
        return rv;
    // The envelope is its SEQUENCE and nothing after it.
    const CK_BYTE* seq = nullptr;
    // The outer SEQUENCE is measured again because the comparison needs its full length, whole,
    // against the buffer's.
    CK_ULONG seqLen = 0, whole = 0;
    if (ber_decode_SEQUENCE(envelope, envelope_len, &seq, &seqLen, &whole) != CKR_OK ||
        whole != envelope_len)
        return CKR_FUNCTION_FAILED;
    if (p11_assure_user_pin(device) != 0 || encKeyLen == 0 || encPrivLen == 0)
        return CKR_FUNCTION_FAILED;
    TQSecretBytes sessionKey(kPlainRoom);
    unsigned long n = kPlainRoom;
    if (decrypt(k, device, dec_key, encKey, encKeyLen, sessionKey.data(), &n) != 0 ||
        n != kSessionKeyLen)
        return CKR_FUNCTION_FAILED;
    void* h = nullptr;
    // The handle is generated without key bytes; the decrypted session key is put into it below.
    if (k->TQToken_GenSessionKey(device, TQ_ALG_3DES168, 8 * kSessionKeyLen, nullptr, 0, 0, &h) !=
            0 ||
        h == nullptr)
        return CKR_FUNCTION_FAILED;
    TQSecretBytes der(encPrivLen + 8);
    unsigned long derLen = static_cast<unsigned long>(der.size());
    // The order matters: the key value must be set before h can decrypt the private key, and a
    // refused value skips the decryption. h is closed in both cases before ok is looked at.
    bool ok = k->TQToken_SetKeyAttr(h, nullptr, P11_KATTR_VALUE, sessionKey.data(),
                                    kSessionKeyLen) == 0 &&
              k->TQToken_Decrypt(h, 1, encPriv, encPrivLen, der.data(), &derLen) == 0;
    k->TQToken_CloseKey(h);
    if (!ok)
        return CKR_FUNCTION_FAILED;
    CK_ULONG blobLen = sizeof(R_RSA_PRIVATE_KEY);
    return CFCARSAKeyPairBlob2CardKeyPair(der.data(), derLen, bits, blob, &blobLen) == CKR_OK
               ? CKR_OK
               : CKR_FUNCTION_FAILED;
}
}  // namespace

bool p11_rsa_private_blob(const attr_entry* const parts[8], CK_ULONG bits, R_RSA_PRIVATE_KEY* key)
{
    // A size of 0 is refused here; a caller that wants the modulus to decide must work the size
    // out first.
    if (parts == nullptr || key == nullptr || bits == 0 || bits > 8 * TQ_RSA_MAX_MODULUS_LEN)
        return false;
    memset(key, 0, sizeof *key);
    key->bits = (bits + 7) / 8 * 8;
    // For 2048 bits, whole is 2055 / 8 = 256 and half is 2055 / 16 = 128; for 1024 bits they are
    // 128 and 64.
    const CK_ULONG whole = (bits + 7) / 8, half = (bits + 7) / 16;
    struct Field
    {
        CK_BYTE* at;
        CK_ULONG limit, room;
    };
    // One index walks both this table and parts, so the rows must stay in the order n, e, d, p, q,
    // dp, dq, qinv.
    const Field fields[8] = {{key->modulus, whole, TQ_RSA_MAX_MODULUS_LEN},
                             {key->publicExponent, TQ_RSA_MAX_MODULUS_LEN, TQ_RSA_MAX_MODULUS_LEN},
                             {key->exponent, whole, TQ_RSA_MAX_MODULUS_LEN},
                             {key->prime[0], half, TQ_RSA_MAX_PRIME_LEN},
                             {key->prime[1], half, TQ_RSA_MAX_PRIME_LEN},
                             {key->primeExponent[0], half, TQ_RSA_MAX_PRIME_LEN},
                             {key->primeExponent[1], half, TQ_RSA_MAX_PRIME_LEN},
                             {key->coefficient, half, TQ_RSA_MAX_PRIME_LEN}};
    for (int i = 0; i < 8; ++i)
        if (parts[i] == nullptr ||
            !putRight(parts[i], fields[i].limit, fields[i].at, fields[i].room))
        {
            // Fields before the failing one may already hold private numbers, so the whole
            // structure is wiped.
            TQSecureWipe(key, sizeof *key);
            return false;
        }
    return true;
}

CK_RV CFCARSAKeyPairBlob2CardKeyPair(const CK_BYTE* der, CK_ULONG len, CK_ULONG bits, CK_BYTE* blob,
                                     CK_ULONG* blob_len)
{
    if (der == nullptr || blob == nullptr || blob_len == nullptr ||
        *blob_len < sizeof(R_RSA_PRIVATE_KEY))
        return CKR_FUNCTION_FAILED;
    attr_entry* parts[8] = {};
    CK_RV rv = ber_decode_RSAPrivateKey(der, len, &parts[0], &parts[1], &parts[2], &parts[3],
                                        &parts[4], &parts[5], &parts[6], &parts[7]);
    if (rv != CKR_OK)
        return CKR_FUNCTION_FAILED;
    bool sized = true;
    if (bits == 0)
    {
        // The size of the key the envelope holds: its modulus's.
        const CK_BYTE* m = static_cast<const CK_BYTE*>(parts[0]->pValue);
        CK_ULONG n = parts[0]->ulValueLen;
        while (n > 0 && *m == 0)
        {
            ++m;
            --n;
        }
        // A modulus of 129 bytes with a leading 00 counts as 128 bytes, so bits becomes 1024. One
        // of 127 bytes gives 1016 and is refused.
        bits = 8 * n;
        sized = bits == 1024 || bits == 2048;
    }
    // The key is built here rather than in blob, so that blob and *blob_len stay unchanged when a
    // number does not fit.
    WipedBlob<R_RSA_PRIVATE_KEY> held;
    const bool ok = sized && p11_rsa_private_blob(parts, bits, &held.v);
    // The decoded numbers are released before ok is tested, so success and failure both free them.
    for (attr_entry* a : parts)
        free_attribute_wiped(a);
    if (!ok)
        return CKR_FUNCTION_FAILED;
    memcpy(blob, &held.v, sizeof held.v);
    *blob_len = sizeof held.v;
    return CKR_OK;
}

CK_RV ImportEncKeyPairs_CFCA(void* device, void* dec_key, CK_ULONG alg_id, CK_ULONG bits,
                             CK_ULONG key_spec, const CK_BYTE* envelope, CK_ULONG envelope_len,
                             CK_BYTE* blob, CK_ULONG* blob_len, void** key)
{
    const p11_token_kernel* k = p11_kernel();
    if (k == nullptr || dec_key == nullptr || blob == nullptr || blob_len == nullptr ||
        key == nullptr)
        return CKR_FUNCTION_FAILED;
    if (alg_id != TQ_ALG_SM2 && alg_id != TQ_ALG_RSA)
        return CKR_ARGUMENTS_BAD;
    const CK_ULONG size =
        alg_id == TQ_ALG_SM2 ? sizeof(_SM2KEYPAIRBLOB) : sizeof(R_RSA_PRIVATE_KEY);
    // Checked before any decryption; *blob_len is left as it was.
    if (*blob_len < size)
        return CKR_BUFFER_TOO_SMALL;
    // Both exist so that made can point at either one; their destructors wipe them on every return
    // below.
    WipedBlob<R_RSA_PRIVATE_KEY> rsa;
    WipedBlob<_SM2KEYPAIRBLOB> sm2;
    const void* made =
        alg_id == TQ_ALG_SM2 ? static_cast<const void*>(&sm2.v) : static_cast<const void*>(&rsa.v);
    CK_RV rv = alg_id == TQ_ALG_SM2 ? sm2Blob(k, device, dec_key, envelope, envelope_len, &sm2.v)
                                    : rsaBlob(k, device, dec_key, bits, envelope, envelope_len,
                                              reinterpret_cast<CK_BYTE*>(&rsa.v));
    if (rv != CKR_OK)
        return rv;
    if (p11_assure_user_pin(device) != 0)
        return CKR_FUNCTION_FAILED;
    void* h = nullptr;
    if (k->TQToken_ImportKey(device, nullptr, 0, alg_id, key_spec,
                             static_cast<const unsigned char*>(made), size, &h) != 0 ||
        h == nullptr)
        return CKR_FUNCTION_FAILED;
    // The outputs are set only once the key is imported, so a failed call leaves them alone. The
    // blob carries the private key unencrypted, and the caller now holds both it and the open
    // handle.
    memcpy(blob, made, size);
    *blob_len = size;
    *key = h;
    return CKR_OK;
}
