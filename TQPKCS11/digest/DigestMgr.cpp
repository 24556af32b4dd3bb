/*
 * Runs the session digests and the HMACs over hash objects made by the token kernel. A session
 * digest moves from digest_mgr_init through either one digest_mgr_digest call or a run of updates
 * closed by digest_mgr_digest_final, and the digest_context carries the hash object and the active
 * and multi_part flags between the calls. The HMAC side keeps no running state: each sign or
 * verify call computes the whole MAC from the context's key with two passes of digestOnce. Both
 * sides find their mechanisms in fixed tables and reach the kernel through the digest_hash_
 * functions, which turn its return codes into CKR_ values.
 */
#include "digest/DigestMgr.h"

#include <cstring>

#include "TQAlgIds.h"
#include "TQPkcs11Vendor.h"
#include "TQResultCodes.h"
#include "TQSecret.h"
#include "TQWipe.h"
#include "binding/TokenCiphers.h"
#include "binding/TokenKernel.h"
#include "obj_mgr/ObjMgr.h"
#include "sign/SigForms.h"
#include "sign/SignMgr.h"

namespace
{
struct DigestMech
{
    CK_MECHANISM_TYPE mech;
    CK_ULONG hash_id;
    CK_ULONG len;
};

// CKM_SM3 has a row here but none in kHmacs, so it can be digested with while its HMAC is refused.
const DigestMech kDigests[] = {
    {CKM_MD2, TQ_ALG_MD2, 16},       {CKM_MD5, TQ_ALG_MD5, 16},
    {CKM_SHA_1, TQ_ALG_SHA1, 20},    {CKM_SHA256, TQ_ALG_SHA256, 32},
    {CKM_SHA384, TQ_ALG_SHA384, 48}, {CKM_SHA512, TQ_ALG_SHA512, 64},
    {CKM_SM3, TQ_ALG_SM3, 32},
};

struct HmacMech
{
    // digest must also have a row in kDigests, because digestOnce looks the hash id up there.
    CK_MECHANISM_TYPE plain, general, digest;
    // Both in bytes. block is the length the key is padded to, and a longer key is hashed first;
    // mac_len is the full digest length, the upper limit for the general form.
    CK_ULONG block, mac_len;
};

const HmacMech kHmacs[] = {
    {CKM_MD2_HMAC, CKM_MD2_HMAC_GENERAL, CKM_MD2, 48, 16},
    {CKM_MD5_HMAC, CKM_MD5_HMAC_GENERAL, CKM_MD5, 64, 16},
    {CKM_SHA_1_HMAC, CKM_SHA_1_HMAC_GENERAL, CKM_SHA_1, 64, 20},
    {CKM_SHA256_HMAC, CKM_SHA256_HMAC_GENERAL, CKM_SHA256, 64, 32},
    {CKM_SHA384_HMAC, CKM_SHA384_HMAC_GENERAL, CKM_SHA384, 128, 48},
    {CKM_SHA512_HMAC, CKM_SHA512_HMAC_GENERAL, CKM_SHA512, 128, 64},
};

// The largest block and mac_len in kHmacs. They size the stack buffers of the HMAC code, so a new
// row with larger values needs them raised too.
const CK_ULONG kMaxBlock = 128;
const CK_ULONG kMaxDigest = 64;

// The whole digest of data in one go, through a hash object of its own.
CK_RV digestOnce(CK_MECHANISM_TYPE mech, const CK_BYTE* a, CK_ULONG a_len, const CK_BYTE* b,
                 CK_ULONG b_len, CK_BYTE* out, CK_ULONG* out_len)
{
    CK_ULONG id = 0, len = 0;
    if (!digest_mech_info(mech, &id, &len))
        return CKR_MECHANISM_INVALID;
    void* h = nullptr;
    CK_RV rv = digest_hash_new(id, &h);
    if (rv == CKR_OK)
        rv = digest_hash_update(h, a, a_len);
    if (rv == CKR_OK)
        rv = digest_hash_update(h, b, b_len);
    if (rv == CKR_OK)
        rv = digest_hash_final(h, out, out_len);
    // Reached on success and failure alike, so the hash object never outlives the call. If
    // digest_hash_new failed, h is still null and the free does nothing.
    digest_hash_free(h);
    return rv;
}

// The MAC length the context asks for: the mechanism's own, or the general
// form's parameter (1 to the digest's length).
bool macLength(const sign_verify_context* ctx, const HmacMech** row, CK_ULONG* mac_len)
{
    for (const HmacMech& m : kHmacs)
        if (ctx->mech.mechanism == m.plain || ctx->mech.mechanism == m.general)
        {
            *row = &m;
            *mac_len = m.mac_len;
            if (ctx->mech.mechanism == m.general)
            {
                // The general form carries its MAC length as one CK_ULONG in the mechanism
                // parameter; a missing or differently sized parameter is refused before it is
                // read.
                if (ctx->mech.pParameter == nullptr || ctx->mech.ulParameterLen != sizeof(CK_ULONG))
                    return false;
                memcpy(mac_len, ctx->mech.pParameter, sizeof(CK_ULONG));
                // For CKM_SHA256_HMAC_GENERAL, 1 to 32 pass, while 0 and 33 are refused. The upper
                // limit keeps the callers from reading past the computed digest.
                if (*mac_len == 0 || *mac_len > m.mac_len)
                    return false;
            }
            return true;
        }
    return false;
}

// The full MAC (the digest's length) of data under the context's key.
CK_RV computeMac(const sign_verify_context* ctx, const HmacMech& m, const CK_BYTE* data,
                 CK_ULONG len, CK_BYTE* mac)
{
    // HMAC is H((key ^ 0x5C) || H((key ^ 0x36) || data)), with the key brought to one block first.
    // The result is always the full digest, so mac needs room for kMaxDigest bytes even when a
    // shorter general MAC is wanted; the callers cut it.
    p11_object* obj = nullptr;
    CK_RV rv = sign_key_object(ctx, &obj);
    if (rv != CKR_OK)
        return rv;
    attr_entry* value = nullptr;
    // An empty key value may have a null pointer and is accepted; a null pointer with a length is
    // not.
    if (!template_attribute_find(obj->tmpl, CKA_VALUE, &value) ||
        (value->pValue == nullptr && value->ulValueLen > 0))
        return CKR_FUNCTION_FAILED;
    TQSecretArray<kMaxBlock> key, pad;
    CK_ULONG keyLen = value->ulValueLen;
    // A key longer than the block is replaced by its digest: with SHA-256 a 100-byte key becomes
    // 32 bytes, while one of exactly 64 bytes is used as it is.
    if (keyLen > m.block)
    {
        CK_ULONG n = kMaxDigest;
        rv = digestOnce(m.digest, static_cast<const CK_BYTE*>(value->pValue), keyLen, nullptr, 0,
                        key.data(), &n);
        if (rv != CKR_OK)
            return rv;
        keyLen = n;
    }
    else if (keyLen > 0)
        memcpy(key.data(), value->pValue, keyLen);
    // Runs over the whole block, not just keyLen bytes. The bytes after a short key must be zero,
    // so this counts on key starting out zeroed.
    for (CK_ULONG i = 0; i < m.block; ++i)
        pad[i] = static_cast<CK_BYTE>(key[i] ^ 0x36);
    TQSecretArray<kMaxDigest> inner;
    CK_ULONG innerLen = kMaxDigest;
    rv = digestOnce(m.digest, pad.data(), m.block, data, len, inner.data(), &innerLen);
    if (rv != CKR_OK)
        return rv;
    // Built from key again, not from the inner pad, which is no longer needed once the inner
    // digest is done.
    for (CK_ULONG i = 0; i < m.block; ++i)
        pad[i] = static_cast<CK_BYTE>(key[i] ^ 0x5C);
    CK_ULONG outerLen = kMaxDigest;
    return digestOnce(m.digest, pad.data(), m.block, inner.data(), innerLen, mac, &outerLen);
}

void endDigest(digest_context* ctx)
{
    digest_mgr_cleanup(ctx);
}
}  // namespace

bool digest_mech_info(CK_MECHANISM_TYPE mech, CK_ULONG* hash_id, CK_ULONG* len)
{
    for (const DigestMech& d : kDigests)
        if (d.mech == mech)
        {
            if (hash_id != nullptr)
                *hash_id = d.hash_id;
            if (len != nullptr)
                *len = d.len;
            return true;
        }
    return false;
}

bool hmac_mech_info(CK_MECHANISM_TYPE mech, CK_ULONG* block, CK_ULONG* mac_len,
                    CK_MECHANISM_TYPE* digest, bool* general)
{
    for (const HmacMech& m : kHmacs)
        if (mech == m.plain || mech == m.general)
        {
            if (block != nullptr)
                *block = m.block;
            if (mac_len != nullptr)
                *mac_len = m.mac_len;
            if (digest != nullptr)
                *digest = m.digest;
            if (general != nullptr)
                *general = mech == m.general;
            return true;
        }
    return false;
}

CK_RV digest_hash_new(CK_ULONG hash_id, void** hash)
{
    const p11_token_kernel* k = p11_kernel();
    if (k == nullptr || hash == nullptr)
        return CKR_FUNCTION_FAILED;
    *hash = nullptr;
    // Success with a null object counts as a failure too, so a caller that gets CKR_OK holds a
    // usable object and must release it with digest_hash_free.
    if (k->TQToken_CreateHashObject(hash_id, hash) != 0 || *hash == nullptr)
    {
        *hash = nullptr;
        return CKR_HOST_MEMORY;
    }
    return CKR_OK;
}

CK_RV digest_hash_update(void* hash, const CK_BYTE* data, CK_ULONG len)
{
    const p11_token_kernel* k = p11_kernel();
    if (k == nullptr || hash == nullptr || (data == nullptr && len > 0))
        return CKR_FUNCTION_FAILED;
    // An empty piece never reaches the kernel. This lets digestOnce pass a null second piece with
    // length 0.
    if (len == 0)
        return CKR_OK;
    return k->TQToken_HashUpdate(hash, data, len) == 0 ? CKR_OK : CKR_FUNCTION_FAILED;
}

CK_RV digest_hash_final(void* hash, CK_BYTE* out, CK_ULONG* out_len)
{
    const p11_token_kernel* k = p11_kernel();
    if (k == nullptr || hash == nullptr || out_len == nullptr)
        return CKR_FUNCTION_FAILED;
    // The kernel works on a local length, so *out_len changes only on success or when the buffer
    // is too small, not on other failures.
    unsigned long n = *out_len;
    unsigned long rc = k->TQToken_HashFinal(hash, out, &n);
    if (rc == TQ_ERROR_BUFFER_TOO_SMALL)
    {
        *out_len = n;
        return CKR_BUFFER_TOO_SMALL;
    }
    if (rc != 0)
        return CKR_FUNCTION_FAILED;
    *out_len = n;
    return CKR_OK;
}

void digest_hash_free(void* hash)
{
    const p11_token_kernel* k = p11_kernel();
    if (hash != nullptr && k != nullptr)
        k->TQToken_DestoryObject(hash);
}

CK_RV digest_mgr_init(obj_session* sess, digest_context* ctx, const CK_MECHANISM* mech)
{
    if (sess == nullptr || ctx == nullptr || mech == nullptr)
        return CKR_FUNCTION_FAILED;
    // A running digest is refused and left untouched; starting over it would lose its hash object.
    if (ctx->active)
        return CKR_OPERATION_ACTIVE;
    if (mech->ulParameterLen != 0)
        return CKR_MECHANISM_PARAM_INVALID;
    CK_ULONG id = 0;
    if (!digest_mech_info(mech->mechanism, &id, nullptr))
        return CKR_MECHANISM_INVALID;
    void* h = nullptr;
    CK_RV rv = digest_hash_new(id, &h);
    if (rv != CKR_OK)
    {
        memset(ctx, 0, sizeof *ctx);
        return rv;
    }
    ctx->context = h;
    ctx->context_len = sizeof h;
    ctx->mech.mechanism = mech->mechanism;
    // No pointer into the caller's mechanism is kept, so it may go away after this call.
    ctx->mech.pParameter = nullptr;
    ctx->mech.ulParameterLen = 0;
    ctx->multi_part = CK_FALSE;
    ctx->active = CK_TRUE;
    return CKR_OK;
}

CK_RV digest_mgr_digest(obj_session* sess, CK_BBOOL length_only, digest_context* ctx,
                        const CK_BYTE* data, CK_ULONG len, CK_BYTE* out, CK_ULONG* out_len)
{
    if (sess == nullptr || ctx == nullptr || out_len == nullptr)
        return CKR_FUNCTION_FAILED;
    if (!ctx->active)
        return CKR_OPERATION_NOT_INITIALIZED;
    CK_ULONG need = 0;
    digest_mech_info(ctx->mech.mechanism, nullptr, &need);
    // A one-shot call after an update is refused, even as a length query, and ends the operation.
    if ((!length_only && (out == nullptr || (data == nullptr && len > 0))) || ctx->multi_part)
    {
        endDigest(ctx);
        return CKR_FUNCTION_FAILED;
    }
    CK_RV rv = CKR_OK;
    // Must come before any data is hashed: the caller repeats the call with the same data and a
    // larger buffer, and bytes fed in now would be counted twice.
    if (p11_length_answer(length_only, out_len, need, &rv))
        return rv;
    rv = digest_hash_update(ctx->context, data, len);
    if (rv == CKR_OK)
        rv = digest_hash_final(ctx->context, out, out_len);
    endDigest(ctx);
    return rv == CKR_OK ? CKR_OK : CKR_FUNCTION_FAILED;
}

CK_RV digest_mgr_digest_update(obj_session* sess, digest_context* ctx, const CK_BYTE* data,
                               CK_ULONG len)
{
    if (sess == nullptr || ctx == nullptr)
        return CKR_FUNCTION_FAILED;
    if (!ctx->active)
        return CKR_OPERATION_NOT_INITIALIZED;
    // Set even for an empty piece, and from then on only digest_mgr_digest_final can deliver the
    // result.
    ctx->multi_part = CK_TRUE;
    if (digest_hash_update(ctx->context, data, len) != CKR_OK)
    {
        endDigest(ctx);
        return CKR_FUNCTION_FAILED;
    }
    return CKR_OK;
}

CK_RV digest_mgr_digest_key(obj_session* sess, digest_context* ctx, CK_OBJECT_HANDLE key)
{
    if (sess == nullptr || ctx == nullptr)
        return CKR_FUNCTION_FAILED;
    if (!ctx->active)
        return CKR_OPERATION_NOT_INITIALIZED;
    p11_object* obj = nullptr;
    CK_RV rv = object_mgr_find_for_session(sess, key, &obj);
    CK_ULONG cls = 0;
    attr_entry* value = nullptr;
    if (rv != CKR_OK)
        rv = CKR_KEY_HANDLE_INVALID;
    else if (!template_get_ulong(obj->tmpl, CKA_CLASS, &cls) || cls != CKO_SECRET_KEY ||
             !template_attribute_find(obj->tmpl, CKA_VALUE, &value))
        rv = CKR_KEY_INDIGESTIBLE;
    else
        rv = digest_mgr_digest_update(sess, ctx, static_cast<const CK_BYTE*>(value->pValue),
                                      value->ulValueLen);
    // A failed update has already ended the operation; ending it again is harmless, as the context
    // is then zeroed and its hash pointer null.
    if (rv != CKR_OK)
        endDigest(ctx);
    return rv;
}

CK_RV digest_mgr_digest_final(obj_session* sess, CK_BBOOL length_only, digest_context* ctx,
                              CK_BYTE* out, CK_ULONG* out_len)
{
    if (sess == nullptr || ctx == nullptr || out_len == nullptr)
        return CKR_FUNCTION_FAILED;
    if (!ctx->active)
        return CKR_OPERATION_NOT_INITIALIZED;
    CK_ULONG need = 0;
    digest_mech_info(ctx->mech.mechanism, nullptr, &need);
    CK_RV rv = CKR_OK;
    // An early answer leaves the hash object unfinished, so the caller can call again with enough
    // room, or even add more data first.
    if (p11_length_answer(length_only, out_len, need, &rv))
        return rv;
    rv = digest_hash_final(ctx->context, out, out_len);
    endDigest(ctx);
    return rv == CKR_OK ? CKR_OK : CKR_FUNCTION_FAILED;
}

CK_RV digest_mgr_cleanup(digest_context* ctx)
{
    if (ctx == nullptr)
        return CKR_FUNCTION_FAILED;
    digest_hash_free(ctx->context);
    // Zeroing clears active and the hash pointer together, so later calls get
    // CKR_OPERATION_NOT_INITIALIZED and a second cleanup frees nothing.
    memset(ctx, 0, sizeof *ctx);
    return CKR_OK;
}

CK_RV hmac_sign(obj_session* sess, CK_BBOOL length_only, sign_verify_context* ctx,
                const CK_BYTE* data, CK_ULONG len, CK_BYTE* out, CK_ULONG* out_len)
{
    if (sess == nullptr || ctx == nullptr || out_len == nullptr)
        return CKR_FUNCTION_FAILED;
    const HmacMech* m = nullptr;
    CK_ULONG macLen = 0;
    if (!macLength(ctx, &m, &macLen))
        return CKR_MECHANISM_INVALID;
    CK_RV rv = CKR_OK;
    // Answered before the key is looked up, so a length query succeeds without touching the key
    // object.
    if (p11_length_answer(length_only, out_len, macLen, &rv))
        return rv;
    TQSecretArray<kMaxDigest> mac;
    rv = computeMac(ctx, *m, data, len, mac.data());
    if (rv != CKR_OK)
        return rv;
    // A general MAC is the leading part of the full one: with CKM_SHA256_HMAC_GENERAL and a
    // parameter of 10, the first 10 of 32 bytes are returned. The context is left as it was, so
    // ending the operation is up to the caller.
    memcpy(out, mac.data(), macLen);
    *out_len = macLen;
    return CKR_OK;
}

CK_RV hmac_verify(obj_session* sess, sign_verify_context* ctx, const CK_BYTE* data, CK_ULONG len,
                  const CK_BYTE* mac, CK_ULONG mac_len)
{
    if (sess == nullptr || ctx == nullptr || mac == nullptr || (data == nullptr && len > 0))
        return CKR_FUNCTION_FAILED;
    const HmacMech* m = nullptr;
    CK_ULONG want = 0;
    if (!macLength(ctx, &m, &want))
        return CKR_MECHANISM_INVALID;
    TQSecretArray<kMaxDigest> computed;
    CK_RV rv = computeMac(ctx, *m, data, len, computed.data());
    if (rv != CKR_OK)
        return rv;
    // Checked after the computation, so a key problem is reported ahead of a wrong length, and
    // before the comparison, which reads want bytes of mac.
    if (mac_len != want)
        return CKR_SIGNATURE_LEN_RANGE;
    return p11_equal_bytes(computed.data(), mac, want) ? CKR_OK : CKR_SIGNATURE_INVALID;
}

bool p11_length_answer(CK_BBOOL length_only, CK_ULONG* out_len, CK_ULONG need, CK_RV* rv)
{
    // With need 32, a buffer of 32 or more goes on with *out_len unchanged; one of 20 gets
    // CKR_BUFFER_TOO_SMALL and 32. out_len is read without a null check, so callers test it first.
    if (!length_only && *out_len >= need)
        return false;
    *rv = length_only ? CKR_OK : CKR_BUFFER_TOO_SMALL;
    *out_len = need;
    return true;
}

CK_RV rng_generate(CK_BYTE* buffer, CK_ULONG len)
{
    return token_rng(buffer, len);
}
