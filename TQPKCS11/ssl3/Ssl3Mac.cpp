// The SSL 3.0 record MACs: H(secret || pad 2 || H(secret || pad 1 || data)).
#include <cstring>

#include "TQSecret.h"
#include "digest/DigestMgr.h"
#include "sign/SigForms.h"
#include "ssl3/Ssl3.h"

namespace
{
struct MacMech
{
    // One row per MAC mechanism. The pad is shorter for SHA-1 (40 bytes) than for MD5 (48), and
    // max is the full hash length, the most a MAC can be.
    CK_MECHANISM_TYPE mech, hash;
    CK_ULONG pad, max;
};

const MacMech kMacs[] = {{CKM_SSL3_MD5_MAC, CKM_MD5, 48, 16},
                         {CKM_SSL3_SHA1_MAC, CKM_SHA_1, 40, 20}};
// These two size the pad and hash buffers used below, so a new row in kMacs with a larger pad or
// hash needs them raised too.
const CK_ULONG kMaxPad = 48;
const CK_ULONG kMaxHash = 20;

const MacMech* macOf(const sign_verify_context* ctx)
{
    for (const MacMech& m : kMacs)
        if (m.mech == ctx->mech.mechanism)
            return &m;
    return nullptr;
}

// The MAC length of the parameter.
bool macLength(const sign_verify_context* ctx, const MacMech** m, CK_ULONG* n)
{
    *m = macOf(ctx);
    // The parameter must be exactly one CK_ULONG, copied by bytes as it may be unaligned.
    if (*m == nullptr || ctx->mech.pParameter == nullptr ||
        ctx->mech.ulParameterLen != sizeof(CK_ULONG))
        return false;
    memcpy(n, ctx->mech.pParameter, sizeof *n);
    // A length below the hash size asks for a truncated MAC. With SHA-1, 20 is accepted and 21
    // refused.
    return *n <= (*m)->max;
}

// The key's secret.
CK_RV secretOf(const sign_verify_context* ctx, const attr_entry** secret)
{
    p11_object* obj = nullptr;
    CK_RV rv = sign_key_object(ctx, &obj);
    if (rv != CKR_OK)
        return rv;
    attr_entry* v = nullptr;
    // The entry stays the property of the key object; callers only read it.
    if (!template_attribute_find(obj->tmpl, CKA_VALUE, &v))
        return CKR_FUNCTION_FAILED;
    *secret = v;
    return CKR_OK;
}

CK_RV feed(obj_session* sess, digest_context* d, const CK_BYTE* p, CK_ULONG n)
{
    // Skipping empty input means a null pointer with length 0 never reaches the digest manager.
    return n == 0 ? CKR_OK : digest_mgr_digest_update(sess, d, p, n);
}

// Starts d with H and feeds the secret and pad (0x36 or 0x5C).
CK_RV start(obj_session* sess, digest_context* d, const MacMech& m, const attr_entry* secret,
            CK_BYTE padByte)
{
    // Filled to the larger pad size, of which only m.pad bytes are fed: 40 of the 48 for SHA-1.
    CK_BYTE pad[kMaxPad];
    memset(pad, padByte, sizeof pad);
    CK_MECHANISM h = {m.hash, nullptr, 0};
    CK_RV rv = digest_mgr_init(sess, d, &h);
    if (rv == CKR_OK)
        rv = feed(sess, d, static_cast<const CK_BYTE*>(secret->pValue), secret->ulValueLen);
    if (rv == CKR_OK)
        rv = feed(sess, d, pad, m.pad);
    return rv;
}

// outer = H(secret || pad 2 || inner) into out (kMaxHash bytes of room).
CK_RV outer(obj_session* sess, const MacMech& m, const attr_entry* secret, const CK_BYTE* inner,
            CK_ULONG inner_len, CK_BYTE* out)
{
    // A context of its own, zeroed so that the cleanup can run even if start fails.
    digest_context d;
    memset(&d, 0, sizeof d);
    CK_RV rv = start(sess, &d, m, secret, 0x5C);
    if (rv == CKR_OK)
        rv = feed(sess, &d, inner, inner_len);
    CK_ULONG n = kMaxHash;
    if (rv == CKR_OK)
        rv = digest_mgr_digest_final(sess, CK_FALSE, &d, out, &n);
    digest_mgr_cleanup(&d);
    return rv;
}

// The whole MAC of data.
CK_RV compute(obj_session* sess, const sign_verify_context* ctx, const MacMech& m,
              const CK_BYTE* data, CK_ULONG len, CK_BYTE* out)
{
    // Single-part path: it uses local contexts and leaves ctx->context alone, so it needs no state
    // set up for updates.
    const attr_entry* secret = nullptr;
    CK_RV rv = secretOf(ctx, &secret);
    if (rv != CKR_OK)
        return rv;
    digest_context d;
    memset(&d, 0, sizeof d);
    rv = start(sess, &d, m, secret, 0x36);
    if (rv == CKR_OK)
        rv = feed(sess, &d, data, len);
    // The inner hash depends on the key, so it is kept in a wiped buffer.
    TQSecretArray<kMaxHash> inner;
    CK_ULONG n = inner.size();
    if (rv == CKR_OK)
        rv = digest_mgr_digest_final(sess, CK_FALSE, &d, inner.data(), &n);
    digest_mgr_cleanup(&d);
    if (rv == CKR_OK)
        rv = outer(sess, m, secret, inner.data(), n, out);
    return rv;
}

// Serves both signing and verifying, as both compute the same MAC. Parts of any size give the same
// result as one call: "ab" then "c" hashes like "abc".
CK_RV update(obj_session* sess, sign_verify_context* ctx, const CK_BYTE* in, CK_ULONG in_len)
{
    if (sess == nullptr || ctx == nullptr || ctx->context == nullptr || (in == nullptr && in_len))
        return CKR_FUNCTION_FAILED;
    const MacMech* m = macOf(ctx);
    if (m == nullptr)
        return CKR_MECHANISM_INVALID;
    sign_mech_state* st = static_cast<sign_mech_state*>(ctx->context);
    // The first part opens the inner hash with the secret and pad 1, so the key has to be found
    // only then and again at the final.
    if (!st->started)
    {
        const attr_entry* secret = nullptr;
        CK_RV rv = secretOf(ctx, &secret);
        if (rv == CKR_OK)
            rv = start(sess, &st->digest, *m, secret, 0x36);
        if (rv != CKR_OK)
            return rv;
        // Set only after the secret and pad went in; later parts then add data alone.
        st->started = 1;
    }
    return feed(sess, &st->digest, in, in_len);
}

// The MAC of the parts fed so far; the state is cleared whatever the result.
CK_RV finish(obj_session* sess, sign_verify_context* ctx, const MacMech& m, CK_BYTE* out)
{
    sign_mech_state* st = static_cast<sign_mech_state*>(ctx->context);
    const attr_entry* secret = nullptr;
    CK_RV rv = secretOf(ctx, &secret);
    if (rv != CKR_OK)
        return rv;
    TQSecretArray<kMaxHash> inner;
    CK_ULONG n = inner.size();
    // Closes the inner hash over everything fed, after which the outer hash is computed in a fresh
    // context.
    rv = digest_mgr_digest_final(sess, CK_FALSE, &st->digest, inner.data(), &n);
    digest_mgr_cleanup(&st->digest);
    // Comes after the cleanup, which still needs the digest state; it also resets the started
    // mark.
    memset(st, 0, sizeof *st);
    // The secret is still readable here because it belongs to the key object, not to the state
    // just cleared.
    if (rv == CKR_OK)
        rv = outer(sess, m, secret, inner.data(), n, out);
    return rv;
}
}  // namespace

bool ssl3_mac_info(CK_MECHANISM_TYPE mech, CK_MECHANISM_TYPE* hash, CK_ULONG* pad,
                   CK_ULONG* max_len)
{
    for (const MacMech& m : kMacs)
        if (m.mech == mech)
        {
            // Each output is optional, so a caller may ask only whether the mechanism is known.
            if (hash != nullptr)
                *hash = m.hash;
            if (pad != nullptr)
                *pad = m.pad;
            if (max_len != nullptr)
                *max_len = m.max;
            return true;
        }
    return false;
}

CK_RV ssl3_mac_sign(obj_session* sess, CK_BBOOL length_only, sign_verify_context* ctx,
                    const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len)
{
    if (sess == nullptr || ctx == nullptr || out_len == nullptr || (in == nullptr && in_len))
        return CKR_FUNCTION_FAILED;
    const MacMech* m = nullptr;
    CK_ULONG n = 0;
    if (!macLength(ctx, &m, &n))
        return CKR_MECHANISM_PARAM_INVALID;
    CK_RV rv = CKR_OK;
    // Answered before any hashing, from the requested length n alone.
    if (p11_length_answer(length_only, out_len, n, &rv))
        return rv;
    // The full hash is written here first, since the caller's buffer need hold only the n bytes
    // copied from it.
    TQSecretArray<kMaxHash> mac;
    rv = compute(sess, ctx, *m, in, in_len, mac.data());
    if (rv != CKR_OK)
        return rv;
    memcpy(out, mac.data(), n);
    *out_len = n;
    return CKR_OK;
}

CK_RV ssl3_mac_sign_update(obj_session* sess, sign_verify_context* ctx, const CK_BYTE* in,
                           CK_ULONG in_len)
{
    return update(sess, ctx, in, in_len);
}

CK_RV ssl3_mac_sign_final(obj_session* sess, CK_BBOOL length_only, sign_verify_context* ctx,
                          CK_BYTE* out, CK_ULONG* out_len)
{
    if (sess == nullptr || ctx == nullptr || ctx->context == nullptr || out_len == nullptr)
        return CKR_FUNCTION_FAILED;
    const MacMech* m = nullptr;
    CK_ULONG n = 0;
    if (!macLength(ctx, &m, &n))
        return CKR_MECHANISM_PARAM_INVALID;
    CK_RV rv = CKR_OK;
    // A length query returns before finish, so the running hash is kept and the real final call
    // can follow.
    if (p11_length_answer(length_only, out_len, n, &rv))
        return rv;
    TQSecretArray<kMaxHash> mac;
    rv = finish(sess, ctx, *m, mac.data());
    if (rv != CKR_OK)
        return rv;
    memcpy(out, mac.data(), n);
    *out_len = n;
    return CKR_OK;
}

CK_RV ssl3_mac_verify(obj_session* sess, sign_verify_context* ctx, const CK_BYTE* data,
                      CK_ULONG len, const CK_BYTE* mac, CK_ULONG mac_len)
{
    if (sess == nullptr || ctx == nullptr || mac == nullptr || (data == nullptr && len))
        return CKR_FUNCTION_FAILED;
    const MacMech* m = nullptr;
    CK_ULONG n = 0;
    if (!macLength(ctx, &m, &n))
        return CKR_MECHANISM_PARAM_INVALID;
    TQSecretArray<kMaxHash> computed;
    CK_RV rv = compute(sess, ctx, *m, data, len, computed.data());
    if (rv != CKR_OK)
        return rv;
    // Compared after the MAC is computed, so a key or digest failure is reported ahead of a wrong
    // length.
    if (mac_len != n)
        return CKR_SIGNATURE_LEN_RANGE;
    // Only the first n bytes count: for n = 8 with SHA-1, the other 12 computed bytes are ignored.
    return p11_equal_bytes(computed.data(), mac, n) ? CKR_OK : CKR_SIGNATURE_INVALID;
}

CK_RV ssl3_mac_verify_update(obj_session* sess, sign_verify_context* ctx, const CK_BYTE* in,
                             CK_ULONG in_len)
{
    return update(sess, ctx, in, in_len);
}

CK_RV ssl3_mac_verify_final(obj_session* sess, sign_verify_context* ctx, const CK_BYTE* mac,
                            CK_ULONG mac_len)
{
    if (sess == nullptr || ctx == nullptr || ctx->context == nullptr || mac == nullptr)
        return CKR_FUNCTION_FAILED;
    const MacMech* m = nullptr;
    CK_ULONG n = 0;
    if (!macLength(ctx, &m, &n))
        return CKR_MECHANISM_PARAM_INVALID;
    TQSecretArray<kMaxHash> computed;
    // Runs before the length comparison, so a MAC of the wrong length also ends the multi-part
    // operation and clears its state.
    CK_RV rv = finish(sess, ctx, *m, computed.data());
    if (rv != CKR_OK)
        return rv;
    if (mac_len != n)
        return CKR_SIGNATURE_INVALID;
    return p11_equal_bytes(computed.data(), mac, n) ? CKR_OK : CKR_SIGNATURE_INVALID;
}
