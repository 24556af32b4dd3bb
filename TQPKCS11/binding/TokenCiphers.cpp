/*
 * Runs whole-block encryption and decryption by two routes and supplies random key bytes. AES,
 * SSF33, SMS4 and SM1 go through sessionCipher, which makes a kernel session key for the one call,
 * sets its value and mode, runs the data and closes it. DES and triple DES go through desPass,
 * which calls local routines and needs no session. Both routes start with checkBlocks, so lengths
 * and room are judged alike. The key generators all end in token_rng. Nothing is kept between
 * calls here; a chained DES call continues through the caller's IV.
 */
#include "binding/TokenCiphers.h"

#include <cstring>

#include "TQAlgIds.h"
#include "TQRandom.h"
#include "binding/TokenContainer.h"
#include "binding/TokenKernel.h"
#include "des/TriDes.h"

namespace
{
const CK_ULONG kModeCbc = 1, kModeEcb = 2;
const CK_ULONG kSessionKeyBits = 128;
const CK_ULONG kIvLen = 16;

// What differs between the four kernel ciphers; the rest of the pass is shared by sessionCipher.
struct SessionCipher
{
    CK_ULONG alg;
    bool padding;  // the padding scheme is set to 0 (none)
};

// With padding false the padding attribute is not touched at all; the three ciphers below have it
// set to 0 explicitly.
const SessionCipher kAes = {TQ_ALG_AES, false};
const SessionCipher kSsf33 = {TQ_ALG_SSF33, true};
const SessionCipher kSms4 = {TQ_ALG_SMS4, true};
const SessionCipher kSm1 = {TQ_ALG_SM1, true};

// A null out is refused, not answered as a length query. The block test comes before the room
// test: with 16-byte blocks, 20 bytes give CKR_DATA_LEN_RANGE whatever the room, while 32 bytes
// with room for 16 set *out_len to 32 and give CKR_BUFFER_TOO_SMALL.
CK_RV checkBlocks(CK_ULONG len, CK_ULONG block, const CK_BYTE* in, const CK_BYTE* out,
                  CK_ULONG* out_len)
{
    if (in == nullptr || out == nullptr || out_len == nullptr)
        return CKR_FUNCTION_FAILED;
    if (len % block != 0)
        return CKR_DATA_LEN_RANGE;
    if (*out_len < len)
    {
        *out_len = len;
        return CKR_BUFFER_TOO_SMALL;
    }
    return CKR_OK;
}

// One whole-block pass through a session key made from the raw key bytes.
CK_RV sessionCipher(const SessionCipher& c, obj_session* sess, const CK_BYTE* in, CK_ULONG len,
                    CK_BYTE* out, CK_ULONG* out_len, const CK_BYTE* key, CK_ULONG key_len,
                    const CK_BYTE* iv, CK_ULONG direction)
{
    const p11_token_kernel* k = p11_kernel();
    CK_RV rv = checkBlocks(len, 16, in, out, out_len);
    if (rv != CKR_OK)
        return rv;
    // Tested after checkBlocks, so a bad length is reported as such even when the kernel or the
    // key is absent.
    if (k == nullptr || sess == nullptr || key == nullptr || key_len == 0)
        return CKR_FUNCTION_FAILED;
    void* h = nullptr;
    if (k->TQToken_GenSessionKey(sess->device, c.alg, kSessionKeyBits, key, key_len, 1, &h) != 0 ||
        h == nullptr)
        return CKR_FUNCTION_FAILED;
    // The raw key replaces the one the kernel derived from it.
    bool ok = k->TQToken_SetKeyAttr(h, nullptr, P11_KATTR_VALUE, key, key_len) == 0 &&
              p11_key_set_number(h, P11_KATTR_MODE, iv != nullptr ? kModeCbc : kModeEcb) == 0 &&
              (iv == nullptr || k->TQToken_SetKeyAttr(h, nullptr, P11_KATTR_IV, iv, kIvLen) == 0) &&
              (!c.padding || p11_key_set_number(h, P11_KATTR_PADDING, 0) == 0);
    // checkBlocks has shown that out holds at least len bytes, so len is the room offered. The
    // pass counts as good only if the kernel returns the same number.
    unsigned long n = len;
    if (ok)
        ok = (direction == 1 ? k->TQToken_Encrypt(h, 0, in, len, out, &n)
                             : k->TQToken_Decrypt(h, 0, in, len, out, &n)) == 0 &&
             n == len;
    // Closed whether or not the steps above succeeded. On failure *out_len keeps its entry value,
    // though out may already have been written to.
    k->TQToken_CloseKey(h);
    if (!ok)
        return CKR_FUNCTION_FAILED;
    *out_len = len;
    return CKR_OK;
}

// Whole 8-byte blocks through one of the DES calls (run), when the key and
// IV it needs are given (ready).
template <typename Run>
CK_RV desPass(const CK_BYTE* in, CK_ULONG len, CK_BYTE* out, CK_ULONG* out_len, bool ready, Run run)
{
    CK_RV rv = checkBlocks(len, 8, in, out, out_len);
    if (rv != CKR_OK)
        return rv;
    // The caller works out ready beforehand, but it is looked at only now, so length and room
    // errors take precedence over a missing key or IV.
    if (!ready)
        return CKR_FUNCTION_FAILED;
    // run reports no result, so once the checks have passed the call succeeds.
    run();
    *out_len = len;
    return CKR_OK;
}

int desMode(CK_ULONG encrypt)
{
    return encrypt == 1 ? DES_ENCRYPT : DES_DECRYPT;
}

// Keeps the result codes of token_rng, so a null buffer or a length of 0 is CKR_ARGUMENTS_BAD for
// the key generators too.
CK_RV randomKey(CK_BYTE* key, CK_ULONG len)
{
    return token_rng(key, len);
}
}  // namespace

// Defines the ECB and CBC entry points of one cipher. The CBC form must refuse a null IV itself,
// because sessionCipher takes a null IV to mean ECB and would otherwise encrypt in the wrong mode.
#define P11_SESSION_CIPHER_(name, cipher)                                                       \
    CK_RV token_specific_##name##_ecb(obj_session* sess, const CK_BYTE* in, CK_ULONG len,       \
                                      CK_BYTE* out, CK_ULONG* out_len, const CK_BYTE* key,      \
                                      CK_ULONG key_len, CK_ULONG direction)                     \
    {                                                                                           \
        return sessionCipher(cipher, sess, in, len, out, out_len, key, key_len, nullptr,        \
                             direction);                                                        \
    }                                                                                           \
    CK_RV token_specific_##name##_cbc(obj_session* sess, const CK_BYTE* in, CK_ULONG len,       \
                                      CK_BYTE* out, CK_ULONG* out_len, const CK_BYTE* key,      \
                                      CK_ULONG key_len, const CK_BYTE* iv, CK_ULONG direction)  \
    {                                                                                           \
        if (iv == nullptr)                                                                      \
            return CKR_FUNCTION_FAILED;                                                         \
        return sessionCipher(cipher, sess, in, len, out, out_len, key, key_len, iv, direction); \
    }
P11_SESSION_CIPHER_(aes, kAes)
P11_SESSION_CIPHER_(ssf33, kSsf33)
P11_SESSION_CIPHER_(sms4, kSms4)
P11_SESSION_CIPHER_(sm1, kSm1)
#undef P11_SESSION_CIPHER_

CK_RV token_specific_des_ecb(const CK_BYTE* in, CK_ULONG len, CK_BYTE* out, CK_ULONG* out_len,
                             const CK_BYTE* key, CK_ULONG encrypt)
{
    // No key length is passed to the DES calls, so the caller must supply as many bytes as the
    // cipher reads. The lambda runs before desPass returns, which keeps its captured references
    // valid.
    return desPass(in, len, out, out_len, key != nullptr,
                   [&] { DesECB(desMode(encrypt), key, len, in, out); });
}

CK_RV token_specific_des_cbc(const CK_BYTE* in, CK_ULONG len, CK_BYTE* out, CK_ULONG* out_len,
                             const CK_BYTE* key, CK_BYTE* iv, CK_ULONG encrypt)
{
    return desPass(in, len, out, out_len, key != nullptr && iv != nullptr,
                   [&] { DesCBC(desMode(encrypt), key, len, in, out, iv); });
}

CK_RV token_specific_tdes_ecb(const CK_BYTE* in, CK_ULONG len, CK_BYTE* out, CK_ULONG* out_len,
                              const CK_BYTE* key, CK_ULONG encrypt)
{
    return desPass(in, len, out, out_len, key != nullptr,
                   [&] { TriDesECB(desMode(encrypt), key, len, in, out); });
}

CK_RV token_specific_tdes_cbc(const CK_BYTE* in, CK_ULONG len, CK_BYTE* out, CK_ULONG* out_len,
                              const CK_BYTE* key, CK_BYTE* iv, CK_ULONG encrypt)
{
    return desPass(in, len, out, out_len, key != nullptr && iv != nullptr,
                   [&] { TriDesCBC(desMode(encrypt), key, len, in, out, iv); });
}

// The caller chooses the length; these generators do not compare it with the cipher's key size.
CK_RV token_specific_des_key_gen(CK_BYTE* key, CK_ULONG len)
{
    return randomKey(key, len);
}

CK_RV token_specific_aes_key_gen(CK_BYTE* key, CK_ULONG len)
{
    return randomKey(key, len);
}

CK_RV token_specific_ssf33_key_gen(CK_BYTE* key, CK_ULONG len)
{
    return randomKey(key, len);
}

CK_RV token_specific_sms4_key_gen(CK_BYTE* key, CK_ULONG len)
{
    return randomKey(key, len);
}

CK_RV token_specific_sm1_key_gen(CK_BYTE* key, CK_ULONG len)
{
    return randomKey(key, len);
}

CK_RV token_rng(CK_BYTE* buffer, CK_ULONG len)
{
    if (buffer == nullptr || len == 0)
        return CKR_ARGUMENTS_BAD;
    if (TQRandomBytes(buffer, len) != 1)
    {
        // Bytes from a failed call are cleared so that they cannot be taken for a random key.
        memset(buffer, 0, len);
        return CKR_FUNCTION_FAILED;
    }
    return CKR_OK;
}
