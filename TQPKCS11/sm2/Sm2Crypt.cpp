/*
 * Encrypts for an SM2 public key object and decrypts with an SM2 private one. Both calls resolve
 * the key from the crypt context, check the input length, answer length queries, and only then
 * check the key's class and use token_specific_sm2_crypt, whose last argument is 1 to encrypt and
 * 0 to decrypt. Results pass through a local buffer, so the caller's buffer is written only on
 * success. Decryption also confirms afterwards that the token still holds the key object's pair.
 */
#include "sm2/Sm2Crypt.h"

#include <cstring>

#include "TQPkcs11Vendor.h"
#include "TQSecret.h"
#include "binding/TokenKeyPair.h"
#include "digest/DigestMgr.h"
#include "obj_mgr/ObjMgr.h"
#include "obj_mgr/TokenIdentity.h"
#include "object/P11Object.h"

namespace
{
const CK_ULONG kOverhead = 96;  // C1 (64 bytes) and C3 (32)
// The longest message gives 159 + 96 = 255 bytes of ciphertext, well inside the kWork buffer.
const CK_ULONG kMaxMessage = 159;
const CK_ULONG kWork = 1024;

CK_RV start(const obj_session* sess, const crypt_context* ctx, const CK_ULONG* out_len,
            p11_object** key)
{
    if (sess == nullptr || ctx == nullptr || out_len == nullptr)
        return CKR_FUNCTION_FAILED;
    return object_mgr_find_in_map1(ctx->key, key);
}

bool isClass(const p11_object* key, CK_ULONG want)
{
    CK_ULONG cls = 0;
    return template_get_ulong(key->tmpl, CKA_CLASS, &cls) && cls == want;
}
}  // namespace

CK_RV sm2_pkcs_encrypt(obj_session* sess, CK_BBOOL length_only, crypt_context* ctx,
                       const CK_BYTE* msg, CK_ULONG len, CK_BYTE* out, CK_ULONG* out_len)
{
    p11_object* key = nullptr;
    CK_RV rv = start(sess, ctx, out_len, &key);
    if (rv != CKR_OK)
        return rv;
    if (len > kMaxMessage)
        return CKR_DATA_LEN_RANGE;
    if (p11_length_answer(length_only, out_len, len + kOverhead, &rv))
        return rv;
    if (msg == nullptr || out == nullptr || !isClass(key, CKO_PUBLIC_KEY))
        return CKR_FUNCTION_FAILED;
    CK_BYTE work[kWork];
    CK_ULONG n = sizeof work;
    rv = token_specific_sm2_crypt(sess, msg, len, work, &n, key, 1);
    if (rv != CKR_OK)
        return rv;
    // The length the token call reports is checked again, because the earlier answer rested on the
    // computed len + 96.
    if (n > *out_len)
        return CKR_FUNCTION_FAILED;
    memcpy(out, work, n);
    *out_len = n;
    return CKR_OK;
}

CK_RV sm2_pkcs_decrypt(obj_session* sess, CK_BBOOL length_only, crypt_context* ctx,
                       const CK_BYTE* cipher, CK_ULONG len, CK_BYTE* out, CK_ULONG* out_len)
{
    p11_object* key = nullptr;
    CK_RV rv = start(sess, ctx, out_len, &key);
    if (rv != CKR_OK)
        return rv;
    // At least one message byte must follow the overhead, which also keeps len - kOverhead from
    // wrapping below.
    if (len <= kOverhead)
        return CKR_ENCRYPTED_DATA_LEN_RANGE;
    if (p11_length_answer(length_only, out_len, len - kOverhead, &rv))
        return rv;
    if (cipher == nullptr || out == nullptr || !isClass(key, CKO_PRIVATE_KEY))
        return CKR_FUNCTION_FAILED;
    if (len > kWork)
        return CKR_ENCRYPTED_DATA_LEN_RANGE;
    // The message stays in a wiped buffer until it is known to fit.
    TQSecretArray<kWork> work;
    CK_ULONG n = sizeof work;
    rv = token_specific_sm2_crypt(sess, cipher, len, work.data(), &n, key, 0);
    if (rv != CKR_OK)
        return rv;
    // The key object's pair decrypted it when the key still holds that pair
    // at its index afterwards: one another process put there meanwhile did,
    // and nothing is handed over.
    const p11_held held = object_mgr_token_held(sess, key);
    if (p11_not_held(held))
    {
        object_mgr_drop_unheld(key);
        return CKR_KEY_HANDLE_INVALID;
    }
    // An answer that is neither held nor not held fails the call but leaves the key object in
    // place.
    if (held != P11_HELD)
        return CKR_FUNCTION_FAILED;
    if (n > *out_len)
        return CKR_FUNCTION_FAILED;
    memcpy(out, work.data(), n);
    *out_len = n;
    return CKR_OK;
}
