/*
 * Signs, verifies and recovers data with RSA key objects in three forms: PKCS#1 v1.5 blocks, raw
 * blocks, and a hash signed as a PKCS#1 v1.5 block. The modulus length k fixes every signature's
 * size; privateOp makes signatures and publicOp turns them back into blocks. The hashing forms
 * keep a hash object in the operation's context: feed makes and fills it, finishDigest turns it
 * into a DigestInfo and frees it, and a nested CKM_RSA_PKCS operation signs or verifies the
 * result. Signing answers length queries before it touches the hash, so the call can be repeated
 * with a buffer.
 */
#include "rsa/RsaSign.h"

#include <cstring>

#include "TQAlgIds.h"
#include "TQSecret.h"
#include "binding/HostPublicKey.h"
#include "binding/TokenKeyPair.h"
#include "der/BerCodec.h"
#include "obj_mgr/TokenIdentity.h"
#include "sign/SigForms.h"

namespace
{
// Twice the largest k that rsa_key_length lets through (256), so a k-byte block or result fits in
// each buffer of this size.
const CK_ULONG kWork = 512;
// The DigestInfo's longest form: SEQUENCE, AlgorithmIdentifier (15 bytes),
// OCTET STRING of 64 bytes.
const CK_ULONG kDigestInfoMax = 2 + 15 + 2 + 64;

// Ties a hash-and-sign mechanism to its hash and to the encoded AlgorithmIdentifier that goes into
// the DigestInfo. The length is held by pointer and read when digestInfo runs.
struct HashMech
{
    CK_MECHANISM_TYPE mech;
    CK_ULONG hash_id;
    const CK_BYTE* alg;
    const CK_ULONG* alg_len;
};

// A mechanism without a row is refused by feed and by rsa_hash_mech. A new row must keep its
// AlgorithmIdentifier within 15 bytes and its digest within 64, or kDigestInfoMax and the digest
// buffer in finishDigest no longer hold them.
const HashMech kHashMechs[] = {
    {CKM_MD2_RSA_PKCS, TQ_ALG_MD2, ber_AlgMd2, &ber_AlgMd2Len},
    {CKM_MD5_RSA_PKCS, TQ_ALG_MD5, ber_AlgMd5, &ber_AlgMd5Len},
    {CKM_SHA1_RSA_PKCS, TQ_ALG_SHA1, ber_AlgSha1, &ber_AlgSha1Len},
    {CKM_SHA256_RSA_PKCS, TQ_ALG_SHA256, ber_AlgSha256, &ber_AlgSha256Len},
    {CKM_SHA384_RSA_PKCS, TQ_ALG_SHA384, ber_AlgSha384, &ber_AlgSha384Len},
    {CKM_SHA512_RSA_PKCS, TQ_ALG_SHA512, ber_AlgSha512, &ber_AlgSha512Len},
};

// Null when the table has no such mechanism; finishDigest dereferences the result only after feed
// has found the row.
const HashMech* hashMech(CK_MECHANISM_TYPE m)
{
    for (const HashMech& h : kHashMechs)
        if (h.mech == m)
            return &h;
    return nullptr;
}

// The key object and its modulus length.
CK_RV keyAndLength(const sign_verify_context* ctx, p11_object** key, CK_ULONG* k)
{
    CK_RV rv = sign_key_object(ctx, key);
    if (rv != CKR_OK)
        return rv;
    return rsa_key_length(*key, k);
}

// The first steps of a routine that returns data: its arguments, then the
// key and its length.
CK_RV start(const obj_session* sess, const sign_verify_context* ctx, const CK_ULONG* out_len,
            p11_object** key, CK_ULONG* k)
{
    if (sess == nullptr || ctx == nullptr || out_len == nullptr)
        return CKR_FUNCTION_FAILED;
    return keyAndLength(ctx, key, k);
}

// A key object without a CKA_CLASS attribute matches no class.
bool isClass(const p11_object* key, CK_ULONG want)
{
    CK_ULONG cls = 0;
    return template_get_ulong(key->tmpl, CKA_CLASS, &cls) && cls == want;
}

// The private-key operation on the key (with the operation's held key):
// exactly k bytes of signature, handed over only when the key object's
// public values verify it. One they do not verify is another pair's: the
// object's pair is dropped and the key handle is no longer valid.
CK_RV privateOp(obj_session* sess, p11_object* key, const p11_held_key* held, const CK_BYTE* data,
                CK_ULONG len, CK_ULONG k, CK_BYTE* out)
{
    CK_BBOOL sign = CK_FALSE;
    // A missing CKA_SIGN counts as a refusal, just like one set to false.
    if (!isClass(key, CKO_PRIVATE_KEY) || !template_get_bool(key->tmpl, CKA_SIGN, &sign) ||
        sign != CK_TRUE)
        return CKR_FUNCTION_FAILED;
    // The signature is made here and not in the caller's buffer, so that out stays untouched
    // unless the check below passes.
    CK_BYTE sig[kWork];
    CK_ULONG n = sizeof sig;
    CK_RV rv = token_specific_rsa_sign(sess, 0, data, len, sig, &n, key, held);
    if (rv != CKR_OK)
        return rv;
    // Unlike publicOp, which pads a short result, a signature of another length than k is refused.
    if (n != k)
        return CKR_FUNCTION_FAILED;
    if (!p11_identity_signed_rsa(key, data, len, k, sig))
    {
        // Nothing may read key after the drop; the callers only pass the code on.
        object_mgr_drop_unheld(key);
        return CKR_KEY_HANDLE_INVALID;
    }
    memcpy(out, sig, k);
    return CKR_OK;
}

// The raw public-key operation: the k-byte block of sig. A signature not
// below the modulus is invalid; an operation that fails for any other
// reason failed.
CK_RV publicOp(obj_session* sess, const p11_object* key, const CK_BYTE* sig, CK_ULONG k,
               CK_BYTE* block)
{
    if (!isClass(key, CKO_PUBLIC_KEY))
        return CKR_FUNCTION_FAILED;
    // Checked before the operation so that an out-of-range signature is told apart from an
    // operation that failed.
    if (!rsa_below_modulus(key, sig, k))
        return CKR_SIGNATURE_INVALID;
    CK_BYTE out[kWork];
    CK_ULONG n = sizeof out;
    CK_RV rv = token_specific_rsa_crypt(sess, 0, sig, k, out, &n, key, 1);
    // Kept as it is so that the caller learns a login is needed; the other failures are folded
    // into one code.
    if (rv == CKR_USER_NOT_LOGGED_IN)
        return rv;
    if (rv != CKR_OK || n > k)
        return CKR_FUNCTION_FAILED;
    // The result may come without its leading zero bytes, so it is right-aligned: with k = 128 and
    // n = 127, one zero byte goes in front. Without it the 00 01 start of a type-1 block would be
    // lost to the parser.
    memset(block, 0, k - n);
    memcpy(block + k - n, out, n);
    return CKR_OK;
}

// The DigestInfo of a digest: SEQUENCE { AlgorithmIdentifier, OCTET STRING }.
CK_ULONG digestInfo(const HashMech& h, const CK_BYTE* digest, CK_ULONG len, CK_BYTE* out)
{
    // Both lengths fit the one-byte DER form, since the longest content is 15 + 2 + 64 = 81, below
    // 128. With a 15-byte AlgorithmIdentifier and a 32-byte digest, out[1] is 49, the digest
    // starts at offset 19 and the whole is 51 bytes. The caller's buffer must hold 4 + alg + len
    // bytes.
    const CK_ULONG alg = *h.alg_len;
    out[0] = 0x30;
    out[1] = static_cast<CK_BYTE>(alg + 2 + len);
    memcpy(out + 2, h.alg, alg);
    out[2 + alg] = 0x04;
    out[3 + alg] = static_cast<CK_BYTE>(len);
    memcpy(out + 4 + alg, digest, len);
    return 4 + alg + len;
}

// Null when the context has no state; feed and finishDigest both check for it.
sign_mech_state* stateOf(sign_verify_context* ctx)
{
    return static_cast<sign_mech_state*>(ctx->context);
}

// The record's hash object, made on first use.
CK_RV feed(sign_verify_context* ctx, const CK_BYTE* data, CK_ULONG len)
{
    const HashMech* h = hashMech(ctx->mech.mechanism);
    sign_mech_state* st = stateOf(ctx);
    if (h == nullptr || st == nullptr)
        return CKR_FUNCTION_FAILED;
    // Later parts of a multi-part message find the object here and carry on with it.
    if (st->digest.context == nullptr)
    {
        CK_RV rv = digest_hash_new(h->hash_id, &st->digest.context);
        if (rv != CKR_OK)
            return CKR_FUNCTION_FAILED;
        // The recorded length is that of a pointer, not of the hash object's state.
        st->digest.context_len = sizeof(void*);
        st->digest.active = CK_TRUE;
    }
    // Set even for an empty part, and before the update's result is known.
    st->started = 1;
    return digest_hash_update(st->digest.context, data, len) == CKR_OK ? CKR_OK
                                                                       : CKR_FUNCTION_FAILED;
}

// The DigestInfo of what the record's hash object took in; the object is
// freed.
CK_RV finishDigest(sign_verify_context* ctx, CK_BYTE* info, CK_ULONG* info_len)
{
    // An empty feed makes the hash object when no data ever came, so that an empty message still
    // gets its digest. It also proves that the mechanism has a row, which the lookup further down
    // relies on.
    CK_RV rv = feed(ctx, nullptr, 0);
    sign_mech_state* st = stateOf(ctx);
    CK_BYTE digest[64];
    CK_ULONG n = sizeof digest;
    if (rv == CKR_OK)
        rv = digest_hash_final(st->digest.context, digest, &n) == CKR_OK ? CKR_OK
                                                                         : CKR_FUNCTION_FAILED;
    // Done on failure too: once finishing was tried, the hash is gone and the operation cannot be
    // continued or repeated.
    if (st != nullptr)
    {
        digest_mgr_cleanup(&st->digest);
        st->started = 0;
    }
    if (rv == CKR_OK)
        *info_len = digestInfo(*hashMech(ctx->mech.mechanism), digest, n, info);
    return rv;
}

// The inner signing uses the outer operation's held key; it stays the
// outer operation's to close.
CK_RV innerSign(obj_session* sess, CK_BBOOL length_only, const sign_verify_context& outer,
                const CK_BYTE* info, CK_ULONG info_len, CK_BYTE* out, CK_ULONG* out_len)
{
    sign_verify_context inner;
    memset(&inner, 0, sizeof inner);
    CK_MECHANISM m = {CKM_RSA_PKCS, nullptr, 0};
    CK_RV rv = sign_mgr_init(sess, &inner, &m, CK_FALSE, outer.key);
    if (rv == CKR_OK)
    {
        inner.held_key = outer.held_key;
        rv = sign_mgr_sign(sess, length_only, &inner, info, info_len, out, out_len);
        // Must come before the cleanup, which would otherwise find the outer operation's key in
        // this context.
        memset(&inner.held_key, 0, sizeof inner.held_key);
    }
    sign_mgr_cleanup(&inner);
    return rv;
}

// Takes no held key, unlike innerSign, because verification works on a public key object and
// publicOp uses none.
CK_RV innerVerify(obj_session* sess, CK_OBJECT_HANDLE key, const CK_BYTE* info, CK_ULONG info_len,
                  const CK_BYTE* sig, CK_ULONG sig_len)
{
    sign_verify_context inner;
    memset(&inner, 0, sizeof inner);
    CK_MECHANISM m = {CKM_RSA_PKCS, nullptr, 0};
    CK_RV rv = verify_mgr_init(sess, &inner, &m, CK_FALSE, key);
    if (rv == CKR_OK)
        rv = verify_mgr_verify(sess, &inner, info, info_len, sig, sig_len);
    verify_mgr_cleanup(&inner);
    return rv;
}

// The sign final's shared part: the length answers come before the hash is
// finished, so that they keep it.
CK_RV signFinal(obj_session* sess, CK_BBOOL length_only, sign_verify_context* ctx, CK_BYTE* out,
                CK_ULONG* out_len)
{
    p11_object* key = nullptr;
    CK_ULONG k = 0;
    CK_RV rv = keyAndLength(ctx, &key, &k);
    if (rv != CKR_OK)
        return rv;
    // When this answers, the hash object is still open, and a later call with a large enough
    // buffer can finish it.
    if (p11_length_answer(length_only, out_len, k, &rv))
        return rv;
    CK_BYTE info[kDigestInfoMax];
    CK_ULONG infoLen = 0;
    rv = finishDigest(ctx, info, &infoLen);
    if (rv != CKR_OK)
        return rv;
    // Length queries were answered above, so the inner signing is always a real one.
    return innerSign(sess, CK_FALSE, *ctx, info, infoLen, out, out_len);
}
}  // namespace

// Compares the k-byte block with the modulus as big-endian numbers, from the first byte on; the
// first difference decides. A modulus shorter than k is read as if zero bytes stood before it: for
// k = 3 and modulus C1 05, block 00 C1 04 is below and 00 C1 05, being equal, is not. A missing
// modulus, or one longer than k, also gives false.
bool rsa_below_modulus(const p11_object* key, const CK_BYTE* block, CK_ULONG k)
{
    attr_entry* m = nullptr;
    if (!template_attribute_find(key->tmpl, CKA_MODULUS, &m) || m->ulValueLen > k)
        return false;
    const CK_BYTE* mod = static_cast<const CK_BYTE*>(m->pValue);
    const CK_ULONG pad = k - m->ulValueLen;
    for (CK_ULONG i = 0; i < k; ++i)
    {
        const CK_BYTE b = i < pad ? 0 : mod[i - pad];
        if (block[i] != b)
            return block[i] < b;
    }
    return false;
}

// Only moduli of 128 or 256 bytes pass, so the subtraction k - 11 elsewhere cannot wrap. The
// attribute's stored length is what counts: a modulus kept with an extra leading zero byte (129 or
// 257) is refused.
CK_RV rsa_key_length(const p11_object* key, CK_ULONG* k)
{
    attr_entry* modulus = nullptr;
    if (key == nullptr || k == nullptr)
        return CKR_FUNCTION_FAILED;
    if (!template_attribute_find(key->tmpl, CKA_MODULUS, &modulus) ||
        (modulus->ulValueLen != 128 && modulus->ulValueLen != 256))
        return CKR_KEY_SIZE_RANGE;
    *k = modulus->ulValueLen;
    return CKR_OK;
}

// hash_id may be null when only the yes or no matters, and is left unchanged for a mechanism that
// is not in the table.
bool rsa_hash_mech(CK_MECHANISM_TYPE mech, CK_ULONG* hash_id)
{
    const HashMech* h = hashMech(mech);
    if (h != nullptr && hash_id != nullptr)
        *hash_id = h->hash_id;
    return h != nullptr;
}

CK_RV rsa_pkcs_sign(obj_session* sess, CK_BBOOL length_only, sign_verify_context* ctx,
                    const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len)
{
    p11_object* key = nullptr;
    CK_ULONG k = 0;
    CK_RV rv = start(sess, ctx, out_len, &key, &k);
    if (rv != CKR_OK)
        return rv;
    // A type-1 block needs 11 bytes besides its data, so 117 bytes is the limit for k = 128 and
    // 245 for k = 256.
    if (in_len > k - 11)
        return CKR_DATA_LEN_RANGE;
    if (p11_length_answer(length_only, out_len, k, &rv))
        return rv;
    // The key adds the DigestInfo of its length to an input of 16, 20, 32,
    // 48 or 64 bytes and signs an input of k bytes raw: a whole DigestInfo
    // goes as its digest, any other input of those lengths (and an empty
    // one) as the type-1 block built here, the rest as given.
    CK_ULONG offset = 0, digestLen = 0;
    // In a DigestInfo with a 15-byte AlgorithmIdentifier and a 32-byte digest, the digest lies at
    // offset 19, and only those 32 bytes go to the key.
    if (p11_digest_info_digest(in, in_len, &offset, &digestLen))
        rv = privateOp(sess, key, &ctx->held_key, in + offset, digestLen, k, out);
    else
        switch (in_len)
        {
            case 0:
            case 16:
            case 20:
            case 32:
            case 48:
            case 64:
            {
                TQSecretArray<kWork> block;
                rv = p11_type1_build(in, in_len, block.data(), k);
                if (rv != CKR_OK)
                    return rv;
                // The length passed is k, not in_len, which is what makes the key sign the block
                // raw.
                rv = privateOp(sess, key, &ctx->held_key, block.data(), k, k, out);
                break;
            }
            default:
                rv = privateOp(sess, key, &ctx->held_key, in, in_len, k, out);
                break;
        }
    if (rv == CKR_OK)
        *out_len = k;
    return rv;
}

CK_RV rsa_x509_sign(obj_session* sess, CK_BBOOL length_only, sign_verify_context* ctx,
                    const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len)
{
    p11_object* key = nullptr;
    CK_ULONG k = 0;
    CK_RV rv = start(sess, ctx, out_len, &key, &k);
    if (rv != CKR_OK)
        return rv;
    if (in_len > k)
        return CKR_DATA_LEN_RANGE;
    if (p11_length_answer(length_only, out_len, k, &rv))
        return rv;
    TQSecretArray<kWork> block;
    // The input is right-aligned, keeping its value as a number. The bytes before it are not
    // written here, so the array has to start zeroed.
    if (in_len > 0)
        memcpy(block.data() + k - in_len, in, in_len);
    rv = privateOp(sess, key, &ctx->held_key, block.data(), k, k, out);
    if (rv == CKR_OK)
        *out_len = k;
    return rv;
}

CK_RV rsa_pkcs_verify(obj_session* sess, sign_verify_context* ctx, const CK_BYTE* data,
                      CK_ULONG data_len, const CK_BYTE* sig, CK_ULONG sig_len)
{
    p11_object* key = nullptr;
    CK_ULONG k = 0;
    CK_RV rv = keyAndLength(ctx, &key, &k);
    if (rv != CKR_OK)
        return rv;
    if (sig_len != k)
        return CKR_SIGNATURE_LEN_RANGE;
    CK_BYTE block[kWork], recovered[kWork];
    rv = publicOp(sess, key, sig, k, block);
    if (rv != CKR_OK)
        return rv;
    CK_ULONG n = sizeof recovered;
    // n goes in as the room in recovered and comes back as the length of the data found.
    rv = p11_type1_parse(block, k, recovered, &n);
    if (rv == CKR_ENCRYPTED_DATA_INVALID)
        return CKR_SIGNATURE_INVALID;
    if (rv != CKR_OK)
        return CKR_FUNCTION_FAILED;
    // The lengths are compared first, so that the byte comparison cannot read past data.
    return n == data_len && p11_equal_bytes(recovered, data, n) ? CKR_OK : CKR_SIGNATURE_INVALID;
}

CK_RV rsa_x509_verify(obj_session* sess, sign_verify_context* ctx, const CK_BYTE* data,
                      CK_ULONG data_len, const CK_BYTE* sig, CK_ULONG sig_len)
{
    p11_object* key = nullptr;
    CK_ULONG k = 0;
    CK_RV rv = keyAndLength(ctx, &key, &k);
    if (rv != CKR_OK)
        return rv;
    if (sig_len != k)
        return CKR_SIGNATURE_LEN_RANGE;
    CK_BYTE block[kWork];
    rv = publicOp(sess, key, sig, k, block);
    if (rv != CKR_OK)
        return rv;
    // Both sides are compared as numbers, without their leading zero bytes, because a signer may
    // have passed fewer than k bytes. Data 05 07 and data 00 05 07 both match a block that is zero
    // up to a final 05 07.
    CK_ULONG b = 0, d = 0;
    while (b < k && block[b] == 0)
        ++b;
    while (d < data_len && data[d] == 0)
        ++d;
    return k - b == data_len - d && p11_equal_bytes(block + b, data + d, k - b)
               ? CKR_OK
               : CKR_SIGNATURE_INVALID;
}

CK_RV rsa_pkcs_verify_recover(obj_session* sess, CK_BBOOL length_only, sign_verify_context* ctx,
                              const CK_BYTE* sig, CK_ULONG sig_len, CK_BYTE* out, CK_ULONG* out_len)
{
    p11_object* key = nullptr;
    CK_ULONG k = 0;
    CK_RV rv = start(sess, ctx, out_len, &key, &k);
    if (rv != CKR_OK)
        return rv;
    if (sig_len != k)
        return CKR_SIGNATURE_LEN_RANGE;
    // An upper bound, given without running the operation: 245 for k = 256. The true length is
    // known only once the block is parsed.
    if (length_only)
    {
        *out_len = k - 11;
        return CKR_OK;
    }
    CK_BYTE block[kWork], recovered[kWork];
    rv = publicOp(sess, key, sig, k, block);
    if (rv != CKR_OK)
        return rv;
    CK_ULONG n = k;
    rv = p11_type1_parse(block, k, recovered, &n);
    if (rv == CKR_ENCRYPTED_DATA_INVALID)
        return CKR_SIGNATURE_INVALID;
    if (rv != CKR_OK)
        return CKR_FUNCTION_FAILED;
    // A null or short output is told the exact length here, after the public-key operation has
    // run, and nothing is copied.
    if (out == nullptr || *out_len < n)
    {
        *out_len = n;
        return CKR_BUFFER_TOO_SMALL;
    }
    memcpy(out, recovered, n);
    *out_len = n;
    return CKR_OK;
}

CK_RV rsa_x509_verify_recover(obj_session* sess, CK_BBOOL length_only, sign_verify_context* ctx,
                              const CK_BYTE* sig, CK_ULONG sig_len, CK_BYTE* out, CK_ULONG* out_len)
{
    p11_object* key = nullptr;
    CK_ULONG k = 0;
    CK_RV rv = start(sess, ctx, out_len, &key, &k);
    if (rv != CKR_OK)
        return rv;
    if (sig_len != k)
        return CKR_SIGNATURE_LEN_RANGE;
    if (p11_length_answer(length_only, out_len, k, &rv))
        return rv;
    // Writes k bytes straight into the caller's buffer, so the length answer above has to come
    // first. A failing operation leaves the buffer as it was.
    rv = publicOp(sess, key, sig, k, out);
    if (rv == CKR_OK)
        *out_len = k;
    return rv;
}

CK_RV rsa_hash_pkcs_sign(obj_session* sess, CK_BBOOL length_only, sign_verify_context* ctx,
                         const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len)
{
    if (sess == nullptr || ctx == nullptr || (in == nullptr && in_len > 0) || out_len == nullptr)
        return CKR_FUNCTION_FAILED;
    p11_object* key = nullptr;
    CK_ULONG k = 0;
    CK_RV rv = keyAndLength(ctx, &key, &k);
    if (rv != CKR_OK)
        return rv;
    // Must come before feed: a length query that hashed the data would have it hashed a second
    // time when the caller repeats the call.
    if (p11_length_answer(length_only, out_len, k, &rv))
        return rv;
    rv = feed(ctx, in, in_len);
    if (rv != CKR_OK)
        return rv;
    return signFinal(sess, CK_FALSE, ctx, out, out_len);
}

CK_RV rsa_hash_pkcs_sign_update(obj_session* sess, sign_verify_context* ctx, const CK_BYTE* in,
                                CK_ULONG in_len)
{
    if (sess == nullptr || ctx == nullptr || (in == nullptr && in_len > 0))
        return CKR_FUNCTION_FAILED;
    return feed(ctx, in, in_len);
}

CK_RV rsa_hash_pkcs_sign_final(obj_session* sess, CK_BBOOL length_only, sign_verify_context* ctx,
                               CK_BYTE* out, CK_ULONG* out_len)
{
    if (sess == nullptr || ctx == nullptr || out_len == nullptr)
        return CKR_FUNCTION_FAILED;
    return signFinal(sess, length_only, ctx, out, out_len);
}

// One call is an update followed by the final, so a signature's length and the key are looked at
// only after the data was hashed.
CK_RV rsa_hash_pkcs_verify(obj_session* sess, sign_verify_context* ctx, const CK_BYTE* data,
                           CK_ULONG data_len, const CK_BYTE* sig, CK_ULONG sig_len)
{
    if (sess == nullptr || ctx == nullptr || (data == nullptr && data_len > 0))
        return CKR_FUNCTION_FAILED;
    CK_RV rv = feed(ctx, data, data_len);
    if (rv != CKR_OK)
        return rv;
    return rsa_hash_pkcs_verify_final(sess, ctx, sig, sig_len);
}

CK_RV rsa_hash_pkcs_verify_update(obj_session* sess, sign_verify_context* ctx, const CK_BYTE* data,
                                  CK_ULONG data_len)
{
    if (sess == nullptr || ctx == nullptr || (data == nullptr && data_len > 0))
        return CKR_FUNCTION_FAILED;
    return feed(ctx, data, data_len);
}

CK_RV rsa_hash_pkcs_verify_final(obj_session* sess, sign_verify_context* ctx, const CK_BYTE* sig,
                                 CK_ULONG sig_len)
{
    if (sess == nullptr || ctx == nullptr || sig == nullptr)
        return CKR_FUNCTION_FAILED;
    // A key gone since init answers as the lookup does, before the inner
    // verification's init would answer for it.
    p11_object* key = nullptr;
    CK_RV rv = sign_key_object(ctx, &key);
    if (rv != CKR_OK)
        return rv;
    CK_BYTE info[kDigestInfoMax];
    CK_ULONG infoLen = 0;
    // Frees the hash object whatever the outcome, so a failed verification cannot be tried again
    // with another signature on the same hash.
    rv = finishDigest(ctx, info, &infoLen);
    if (rv != CKR_OK)
        return rv;
    return innerVerify(sess, ctx->key, info, infoLen, sig, sig_len);
}
