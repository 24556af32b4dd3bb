/*
 * Signs messages with an SM2 private key object and verifies signatures with a public one. Both
 * directions work on a raw 64-byte signature: signing has the token fill it, checks it against the
 * key object and writes it as DER, while verifying parses the caller's bytes into it before asking
 * the token call. The key comes from the sign context through sign_key_object in both.
 */
#include "sm2/Sm2Sign.h"

#include <cstring>

#include "TQPkcs11Vendor.h"
#include "binding/HostPublicKey.h"
#include "binding/TokenKeyPair.h"
#include "obj_mgr/TokenIdentity.h"
#include "sign/SigForms.h"

namespace
{
bool isClass(const p11_object* key, CK_ULONG want)
{
    CK_ULONG cls = 0;
    return template_get_ulong(key->tmpl, CKA_CLASS, &cls) && cls == want;
}

bool isSm2Sign(const sign_verify_context* ctx)
{
    return ctx->mech.mechanism == CKM_SM2_SIGN || ctx->mech.mechanism == CKM_SM2_SIGN_ALT;
}
}  // namespace

CK_RV sm2_hash_pkcs_sign(obj_session* sess, CK_BBOOL length_only, sign_verify_context* ctx,
                         const CK_BYTE* msg, CK_ULONG len, CK_BYTE* out, CK_ULONG* out_len)
{
    // A null message is accepted only with length 0, so an empty message can be signed.
    if (sess == nullptr || ctx == nullptr || (msg == nullptr && len > 0) || out_len == nullptr)
        return CKR_FUNCTION_FAILED;
    p11_object* key = nullptr;
    CK_RV rv = sign_key_object(ctx, &key);
    if (rv != CKR_OK)
        return rv;
    if (!isSm2Sign(ctx))
        return CKR_ARGUMENTS_BAD;
    // The answer is the upper bound, not the exact size; *out_len gets the real DER length at the
    // end.
    if (p11_length_answer(length_only, out_len, P11_SM2_DER_MAX, &rv))
        return rv;
    CK_BBOOL sign = CK_FALSE;
    // A private key without CKA_SIGN is refused just like one where it is FALSE.
    if (!isClass(key, CKO_PRIVATE_KEY) || !template_get_bool(key->tmpl, CKA_SIGN, &sign) ||
        sign != CK_TRUE)
        return CKR_FUNCTION_FAILED;
    CK_BYTE rs[64];
    CK_ULONG n = sizeof rs;
    rv = token_specific_sm2_sign(sess, ctx->mech.mechanism, msg, len, rs, &n, key, &ctx->held_key);
    if (rv != CKR_OK)
        return rv;
    if (n != sizeof rs)
        return CKR_FUNCTION_FAILED;
    // Handed over only when the key object's point verifies it: one it does
    // not verify is another pair's, whose objects go.
    if (!p11_identity_signed_sm2(key, msg, len, rs))
    {
        object_mgr_drop_unheld(key);
        return CKR_KEY_HANDLE_INVALID;
    }
    *out_len = p11_sm2_der_write(rs, out);
    return CKR_OK;
}

CK_RV sm2_hash_pkcs_verify(obj_session* sess, sign_verify_context* ctx, const CK_BYTE* msg,
                           CK_ULONG len, const CK_BYTE* sig, CK_ULONG sig_len)
{
    if (sess == nullptr || ctx == nullptr || (msg == nullptr && len > 0))
        return CKR_FUNCTION_FAILED;
    p11_object* key = nullptr;
    CK_RV rv = sign_key_object(ctx, &key);
    if (rv != CKR_OK)
        return rv;
    CK_BYTE rs[64];
    // Parsing comes before the class check, so a malformed signature answers CKR_SIGNATURE_INVALID
    // whatever class the key has.
    if (!p11_sm2_sig_read(sig, sig_len, rs))
        return CKR_SIGNATURE_INVALID;
    if (!isClass(key, CKO_PUBLIC_KEY))
        return CKR_FUNCTION_FAILED;
    // Only a signature that does not verify is invalid; a verification that
    // could not be made failed.
    return token_specific_sm2_verify(sess, msg, len, rs, sizeof rs, key);
}
