#include "rsa/RsaCrypt.h"

#include <cstring>

#include "TQSecret.h"
#include "binding/TokenKeyPair.h"
#include "digest/DigestMgr.h"
#include "obj_mgr/ObjMgr.h"
#include "obj_mgr/TokenIdentity.h"
#include "object/P11Object.h"
#include "rsa/RsaSign.h"

namespace
{
const CK_ULONG kWork = 512;

// The routine's arguments, the key object and its modulus length.
CK_RV start(const obj_session* sess, const crypt_context* ctx, const CK_ULONG* out_len,
            p11_object** key, CK_ULONG* k)
{
    if (sess == nullptr || ctx == nullptr || out_len == nullptr)
        return CKR_FUNCTION_FAILED;
    CK_RV rv = object_mgr_find_in_map1(ctx->key, key);
    if (rv != CKR_OK)
        return rv;
    return rsa_key_length(*key, k);
}

bool isClass(const p11_object* key, CK_ULONG want)
{
    CK_ULONG cls = 0;
    return template_get_ulong(key->tmpl, CKA_CLASS, &cls) && cls == want;
}

// The k-byte result of an operation, right-aligned when the kernel gives it
// without its leading zero bytes.
CK_RV alignedCopy(const CK_BYTE* res, CK_ULONG n, CK_ULONG k, CK_BYTE* out)
{
    if (n > k)
        return CKR_FUNCTION_FAILED;
    memmove(out + (k - n), res, n);
    memset(out, 0, k - n);
    return CKR_OK;
}

// The public-key operation on the k-byte block into out (k bytes).
CK_RV publicOp(obj_session* sess, const p11_object* key, const CK_BYTE* block, CK_ULONG k,
               CK_BYTE* out)
{
    if (!isClass(key, CKO_PUBLIC_KEY))
        return CKR_FUNCTION_FAILED;
    CK_BYTE res[kWork];
    CK_ULONG n = sizeof res;
    CK_RV rv = token_specific_rsa_crypt(sess, 0, block, k, res, &n, key, 1);
    if (rv != CKR_OK)
        return rv;
    return alignedCopy(res, n, k, out);
}

// Both encryptions: the message (at most k - 11 bytes for a type-2 block,
// k raw) into a k-byte block, then the public-key operation.
CK_RV encrypt(obj_session* sess, CK_BBOOL length_only, crypt_context* ctx, const CK_BYTE* in,
              CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len, bool pkcs)
{
    p11_object* key = nullptr;
    CK_ULONG k = 0;
    CK_RV rv = start(sess, ctx, out_len, &key, &k);
    if (rv != CKR_OK)
        return rv;
    if (in_len > (pkcs ? k - 11 : k))
        return CKR_DATA_LEN_RANGE;
    if (p11_length_answer(length_only, out_len, k, &rv))
        return rv;
    if (out == nullptr || (in == nullptr && in_len != 0))
        return CKR_FUNCTION_FAILED;
    TQSecretArray<kWork> block;
    if (pkcs)
        rv = rsa_format_block(in, in_len, block.data(), k, 2);
    else if (in_len != 0)
        memcpy(block.data() + k - in_len, in, in_len);
    if (rv == CKR_OK)
        rv = publicOp(sess, key, block.data(), k, out);
    if (rv == CKR_OK)
        *out_len = k;
    return rv;
}

// The message of a type-2 block: 00 02, at least eight non-zero padding
// bytes, 00, the message. Its offset, or 0 for a block that is none.
CK_ULONG type2Message(const CK_BYTE* block, CK_ULONG k)
{
    if (k < 11 || block[0] != 0x00 || block[1] != 0x02)
        return 0;
    for (CK_ULONG i = 2; i < k; ++i)
        if (block[i] == 0x00)
            return i >= 10 ? i + 1 : 0;
    return 0;
}

// Both decryptions of a k-byte ciphertext on the key: the raw k bytes
// (padding 7) into a wiped work buffer, handed over only when the key
// object's public values take them back to the ciphertext (another pair's
// are not: the object's pair is dropped and the key handle is no longer
// valid); the type-2 block then removed here for PKCS.
CK_RV decrypt(obj_session* sess, CK_BBOOL length_only, crypt_context* ctx, const CK_BYTE* in,
              CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len, bool pkcs)
{
    p11_object* key = nullptr;
    CK_ULONG k = 0;
    CK_RV rv = start(sess, ctx, out_len, &key, &k);
    if (rv != CKR_OK)
        return rv;
    if (in_len != k)
        return CKR_ENCRYPTED_DATA_LEN_RANGE;
    // A message's length is known only once its block is removed.
    if ((length_only || !pkcs) && p11_length_answer(length_only, out_len, k, &rv))
        return rv;
    if (in == nullptr || out == nullptr || !isClass(key, CKO_PRIVATE_KEY))
        return CKR_FUNCTION_FAILED;
    if (!rsa_below_modulus(key, in, k))
        return CKR_ENCRYPTED_DATA_INVALID;
    TQSecretArray<kWork> res, block;
    CK_ULONG n = k;
    rv = token_specific_rsa_crypt(sess, 7, in, in_len, res.data(), &n, key, 0);
    if (rv == CKR_DATA_LEN_RANGE)
        return CKR_ENCRYPTED_DATA_LEN_RANGE;
    if (rv == CKR_OK)
        rv = alignedCopy(res.data(), n, k, block.data());
    if (rv != CKR_OK)
        return rv;
    if (!p11_identity_decrypted_rsa(key, in, k, block.data()))
    {
        object_mgr_drop_unheld(key);
        return CKR_KEY_HANDLE_INVALID;
    }
    if (!pkcs)
    {
        memcpy(out, block.data(), k);
        *out_len = k;
        return CKR_OK;
    }
    const CK_ULONG at = type2Message(block.data(), k);
    if (at == 0)
        return CKR_FUNCTION_FAILED;
    n = k - at;
    if (n > k - 11)
        return CKR_ENCRYPTED_DATA_LEN_RANGE;
    if (p11_length_answer(CK_FALSE, out_len, n, &rv))
        return rv;
    memcpy(out, block.data() + at, n);
    *out_len = n;
    return CKR_OK;
}
}  // namespace

CK_RV rsa_format_block(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG k, CK_ULONG type)
{
    if (in == nullptr || in_len == 0 || out == nullptr || k == 0 || type != 2)
        return CKR_FUNCTION_FAILED;
    if (in_len > k || k - in_len < 11)
        return CKR_BUFFER_TOO_SMALL;
    const CK_ULONG pad = k - in_len - 3;
    out[0] = 0x00;
    out[1] = 0x02;
    CK_RV rv = rng_generate(out + 2, pad);
    if (rv != CKR_OK)
        return rv;
    for (CK_ULONG i = 0; i < pad; ++i)
        if (out[2 + i] == 0)
            out[2 + i] = 0xFF;
    out[2 + pad] = 0x00;
    memcpy(out + 3 + pad, in, in_len);
    return CKR_OK;
}

CK_RV rsa_pkcs_encrypt(obj_session* sess, CK_BBOOL length_only, crypt_context* ctx,
                       const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len)
{
    return encrypt(sess, length_only, ctx, in, in_len, out, out_len, true);
}

CK_RV rsa_x509_encrypt(obj_session* sess, CK_BBOOL length_only, crypt_context* ctx,
                       const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len)
{
    return encrypt(sess, length_only, ctx, in, in_len, out, out_len, false);
}

CK_RV rsa_pkcs_decrypt(obj_session* sess, CK_BBOOL length_only, crypt_context* ctx,
                       const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len)
{
    return decrypt(sess, length_only, ctx, in, in_len, out, out_len, true);
}

CK_RV rsa_x509_decrypt(obj_session* sess, CK_BBOOL length_only, crypt_context* ctx,
                       const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len)
{
    return decrypt(sess, length_only, ctx, in, in_len, out, out_len, false);
}
