/*
 * Encrypts and decrypts with DES, triple DES, AES and SSF33 in ECB, CBC and padded CBC, in one
 * call or in parts. Macros stamp out the entry points, which pass a fixed family and mode to
 * single, update or finalStep; these fetch the key, settle lengths and padding and send whole
 * blocks through cipher to the token-specific routines. Between parts the context carries the
 * held-back bytes in its record and the chaining value in its mechanism parameter, and update
 * moves both on. A second set of entry points goes through step with the caller's own key and IV,
 * without context or padding.
 */
#include "block/BlockCipher.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "TQPkcs11Vendor.h"
#include "TQSecret.h"
#include "TQWipe.h"
#include "binding/TokenCiphers.h"
#include "digest/DigestMgr.h"
#include "obj_mgr/ObjMgr.h"
#include "object/P11Object.h"
#include "util/Padding.h"

namespace
{
enum class Fam
{
    Aes,
    Des,
    Des3,
    Ssf33
};

// Pad is CBC with PKCS padding, so a test for "not Ecb" covers both chained modes, while a test
// for "not Pad" covers the two that take whole blocks only.
enum class Mode
{
    Ecb,
    Cbc,
    Pad
};

struct Mech
{
    CK_MECHANISM_TYPE mech;
    Fam fam;
    Mode mode;
};

// The lookups by mechanism go through this table, but the routines further down name their family
// and mode themselves. A new mechanism needs a row here and a line there, and the two must agree.
const Mech kMechs[] = {
    {CKM_DES_ECB, Fam::Des, Mode::Ecb},     {CKM_DES_CBC, Fam::Des, Mode::Cbc},
    {CKM_DES_CBC_PAD, Fam::Des, Mode::Pad}, {CKM_DES3_ECB, Fam::Des3, Mode::Ecb},
    {CKM_DES3_CBC, Fam::Des3, Mode::Cbc},   {CKM_DES3_CBC_PAD, Fam::Des3, Mode::Pad},
    {CKM_AES_ECB, Fam::Aes, Mode::Ecb},     {CKM_AES_CBC, Fam::Aes, Mode::Cbc},
    {CKM_AES_CBC_PAD, Fam::Aes, Mode::Pad}, {CKM_SSF33_ECB, Fam::Ssf33, Mode::Ecb},
    {CKM_SSF33_CBC, Fam::Ssf33, Mode::Cbc}, {CKM_SSF33_CBC_PAD, Fam::Ssf33, Mode::Pad},
};

const Mech* mechOf(CK_MECHANISM_TYPE m)
{
    for (const Mech& x : kMechs)
        if (x.mech == m)
            return &x;
    return nullptr;
}

CK_ULONG blockOf(Fam f)
{
    return f == Fam::Des || f == Fam::Des3 ? 8 : 16;
}

// Room for the longest key handed on, three DES keys of 8 bytes. The stack buffers below rely on
// these two limits, so a family with a longer key or block must raise them first.
const CK_ULONG kMaxKey = 24;
const CK_ULONG kMaxBlock = 16;

// The key bytes handed to the cipher for one call (wiped at its end).
struct KeyValue
{
    TQSecretArray<kMaxKey> bytes;
    CK_ULONG len = 0;
};

// Only triple DES looks at key_type: a CKK_DES2 value holds 16 bytes, any other 24. AES falls
// under the default, so a 24- or 32-byte AES value is turned down with CKR_KEY_SIZE_RANGE.
CK_ULONG keyLength(Fam fam, CK_ULONG key_type)
{
    switch (fam)
    {
        case Fam::Des:
            return 8;
        case Fam::Des3:
            return key_type == CKK_DES2 ? 16 : 24;
        default:
            return 16;
    }
}

// Tells a missing value (CKR_FUNCTION_FAILED) from one of the wrong length (CKR_KEY_SIZE_RANGE).
// The exact match is also what bounds the copy in fetchKey.
CK_RV checkValue(Fam fam, CK_ULONG key_type, const CK_ATTRIBUTE* value)
{
    if (value == nullptr || value->pValue == nullptr)
        return CKR_FUNCTION_FAILED;
    return value->ulValueLen == keyLength(fam, key_type) ? CKR_OK : CKR_KEY_SIZE_RANGE;
}

// The key object's value for the call: the lookup's code when the object is
// gone, CKR_FUNCTION_FAILED without the attributes the family reads.
CK_RV fetchKey(const crypt_context* ctx, Fam fam, KeyValue* kv)
{
    p11_object* obj = nullptr;
    CK_RV rv = object_mgr_find_in_map1(ctx->key, &obj);
    if (rv != CKR_OK)
        return rv;
    if (obj == nullptr)
        return CKR_OBJECT_HANDLE_INVALID;
    CK_ULONG type = 0;
    // The type is required for every family but single DES, although only triple DES lets it
    // change the expected length.
    if (fam != Fam::Des && !template_get_ulong(obj->tmpl, CKA_KEY_TYPE, &type))
        return CKR_FUNCTION_FAILED;
    attr_entry* value = nullptr;
    if (!template_attribute_find(obj->tmpl, CKA_VALUE, &value))
        return CKR_FUNCTION_FAILED;
    rv = checkValue(fam, type, value);
    if (rv != CKR_OK)
        return rv;
    const CK_BYTE* v = static_cast<const CK_BYTE*>(value->pValue);
    // Fits the 24-byte buffer because checkValue has let through only 8, 16 or 24 bytes.
    memcpy(kv->bytes.data(), v, value->ulValueLen);
    kv->len = value->ulValueLen;
    // The triple DES routines take no key length, so a two-key value has to be widened to the full
    // 24 bytes before it reaches them.
    if (fam == Fam::Des3 && kv->len == 16)
    {
        // K1 K2 K1
        memcpy(kv->bytes.data() + 16, v, 8);
        kv->len = 24;
    }
    return CKR_OK;
}

// Both ranges are half open, so buffers that merely touch do not overlap: with len 8, addresses
// 100 and 108 give 108 < 108, which is false.
bool overlaps(const CK_BYTE* a, const CK_BYTE* b, CK_ULONG len)
{
    return a < b + len && b < a + len;
}

// One pass of whole blocks; iv (B bytes, CBC only) is not changed.
CK_RV cipher(obj_session* sess, Fam fam, Mode mode, bool enc, const CK_BYTE* key, CK_ULONG key_len,
             const CK_BYTE* iv, const CK_BYTE* in, CK_ULONG len, CK_BYTE* out)
{
    // No blocks means success at once: neither the key nor the output is touched, and the
    // token-specific routines are not called.
    if (len == 0)
        return CKR_OK;
    const CK_ULONG dir = enc ? 1 : 2;
    // The routines work on a copy of the IV, so the context's chaining value stays as it was even
    // if they write to theirs. Moving the chain on is left to update.
    CK_BYTE chain[kMaxBlock];
    if (mode != Mode::Ecb)
        memcpy(chain, iv, blockOf(fam));
    CK_ULONG n = len;
    CK_RV rv = CKR_FUNCTION_FAILED;
    switch (fam)
    {
        case Fam::Des:
            rv = mode == Mode::Ecb ? token_specific_des_ecb(in, len, out, &n, key, dir)
                                   : token_specific_des_cbc(in, len, out, &n, key, chain, dir);
            break;
        case Fam::Des3:
            rv = mode == Mode::Ecb ? token_specific_tdes_ecb(in, len, out, &n, key, dir)
                                   : token_specific_tdes_cbc(in, len, out, &n, key, chain, dir);
            break;
        case Fam::Aes:
        case Fam::Ssf33:
        {
            // The kernel's session keys get separate input and output.
            TQSecretBytes tmp;
            CK_BYTE* to = out;
            if (overlaps(in, out, len))
            {
                tmp.resize(len);
                to = tmp.data();
            }
            if (fam == Fam::Aes)
                rv = mode == Mode::Ecb
                         ? token_specific_aes_ecb(sess, in, len, to, &n, key, key_len, dir)
                         : token_specific_aes_cbc(sess, in, len, to, &n, key, key_len, chain, dir);
            else
                rv =
                    mode == Mode::Ecb
                        ? token_specific_ssf33_ecb(sess, in, len, to, &n, key, key_len, dir)
                        : token_specific_ssf33_cbc(sess, in, len, to, &n, key, key_len, chain, dir);
            // The caller's buffer is filled only after a complete pass; when a pass through the
            // scratch buffer fails, an overlapping input is still intact.
            if (rv == CKR_OK && n == len && to != out)
                memcpy(out, to, len);
            break;
        }
    }
    // A routine that reports another length than it was given counts as failed. The callers depend
    // on this when they report the length themselves.
    if (rv == CKR_OK && n != len)
        rv = CKR_FUNCTION_FAILED;
    return rv;
}

// The chaining value (the parameter copy) of a CBC context, or null.
CK_BYTE* chainOf(crypt_context* ctx, CK_ULONG block)
{
    // The parameter must be exactly one block long. The pointer leads into the context itself, so
    // what update writes through it becomes the IV of the next part; callers in a chained mode
    // treat null as a failure.
    if (ctx->mech.pParameter == nullptr || ctx->mech.ulParameterLen != block)
        return nullptr;
    return static_cast<CK_BYTE*>(ctx->mech.pParameter);
}

// The held-back bytes of the context's record.
struct Residue
{
    CK_BYTE* data = nullptr;
    CK_ULONG len = 0;
    bool ok = false;
};

// The record is one block of held bytes followed by their count in a 16-byte field: for AES 32
// bytes, with data at 0 to 15 and the count from offset 16. A record of another size or a count
// above one block leaves ok false, and the caller stops before using the data.
Residue residueOf(const crypt_context* ctx, CK_ULONG block)
{
    Residue r;
    if (ctx->context == nullptr || ctx->context_len != block + 16)
        return r;
    r.data = static_cast<CK_BYTE*>(ctx->context);
    memcpy(&r.len, r.data + block, sizeof r.len);
    r.ok = r.len <= block;
    return r;
}

// Makes no check of its own, so it may be called only after residueOf has accepted the record, and
// with a len of at most one block.
void setResidueLen(crypt_context* ctx, CK_ULONG block, CK_ULONG len)
{
    memcpy(static_cast<CK_BYTE*>(ctx->context) + block, &len, sizeof len);
}

// The decrypted data without their padding into the caller's output: the
// unpadded length with CKR_BUFFER_TOO_SMALL when it does not fit.
CK_RV unpadded(const CK_BYTE* plain, CK_ULONG len, CK_ULONG block, CK_BYTE* out, CK_ULONG* out_len)
{
    CK_ULONG n = 0;
    // Whatever is wrong with the padding, the caller gets this one code and no output.
    if (strip_pkcs_padding(plain, len, block, &n) != CKR_OK)
        return CKR_ENCRYPTED_DATA_INVALID;
    if (out == nullptr)
        return CKR_FUNCTION_FAILED;
    CK_RV rv = CKR_OK;
    // The true length is known only now, after decryption. A buffer that is too small gets it
    // here, and since the context has not been changed the caller can repeat the call with enough
    // room.
    if (p11_length_answer(CK_FALSE, out_len, n, &rv))
        return rv;
    if (n != 0)
        memcpy(out, plain, n);
    *out_len = n;
    return CKR_OK;
}

// One-shot operation. It reads the chaining value but does not advance it and leaves the held-back
// bytes alone, so a length query or a too-small buffer can be followed by the same call again.
CK_RV single(obj_session* sess, CK_BBOOL length_only, crypt_context* ctx, const CK_BYTE* in,
             CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len, bool enc, Fam fam, Mode mode)
{
    if (sess == nullptr || ctx == nullptr || out_len == nullptr)
        return CKR_FUNCTION_FAILED;
    const CK_ULONG B = blockOf(fam);
    KeyValue kv;
    CK_RV rv;
    if (mode != Mode::Pad)
    {
        if (in_len % B != 0)
            return enc ? CKR_DATA_LEN_RANGE : CKR_ENCRYPTED_DATA_LEN_RANGE;
        // The key is fetched before the length is answered, so a key object that is gone or unfit
        // is reported even to a mere length query.
        if ((rv = fetchKey(ctx, fam, &kv)) != CKR_OK)
            return rv;
        if (p11_length_answer(length_only, out_len, in_len, &rv))
            return rv;
        const CK_BYTE* iv = mode == Mode::Cbc ? chainOf(ctx, B) : nullptr;
        if ((in == nullptr && in_len != 0) || out == nullptr ||
            (mode == Mode::Cbc && iv == nullptr))
            return CKR_FUNCTION_FAILED;
        rv = cipher(sess, fam, mode, enc, kv.bytes.data(), kv.len, iv, in, in_len, out);
        if (rv == CKR_OK)
            *out_len = in_len;
        return rv;
    }
    if ((rv = fetchKey(ctx, fam, &kv)) != CKR_OK)
        return rv;
    const CK_BYTE* iv = chainOf(ctx, B);
    if (enc)
    {
        // Padding is always added, 1 to B bytes: with B = 16, 5 bytes get 11 and become 16, while
        // 16 bytes get a whole block and become 32. Without that extra block the decrypting side
        // could not tell padding from data.
        const CK_ULONG p = B - in_len % B;
        if (in_len > ULONG_MAX - p)
            return CKR_DATA_LEN_RANGE;
        const CK_ULONG R = in_len + p;
        if (p11_length_answer(length_only, out_len, R, &rv))
            return rv;
        if ((in == nullptr && in_len != 0) || out == nullptr || iv == nullptr)
            return CKR_FUNCTION_FAILED;
        // The padded text is built in a buffer of its own, because the caller's input has no room
        // for the padding and must not be written to.
        TQSecretBytes work(R);
        if (in_len != 0)
            memcpy(work.data(), in, in_len);
        add_pkcs_padding(work.data() + in_len, B, in_len, R);
        rv = cipher(sess, fam, mode, true, kv.bytes.data(), kv.len, iv, work.data(), R, out);
        if (rv == CKR_OK)
            *out_len = R;
        return rv;
    }
    // Padded ciphertext has at least one block, so empty input is an error here, unlike in plain
    // ECB and CBC.
    if (in_len == 0 || in_len % B != 0)
        return CKR_ENCRYPTED_DATA_LEN_RANGE;
    // The query answers with an upper bound, since the padding is not yet decrypted: 32 bytes of
    // AES ciphertext are answered with 32, though the data will be 16 to 31 bytes long.
    if (length_only)
    {
        *out_len = in_len;
        return CKR_OK;
    }
    if (in == nullptr || iv == nullptr)
        return CKR_FUNCTION_FAILED;
    // Decrypts into a wiped buffer first, so the caller sees nothing until the padding has been
    // accepted.
    TQSecretBytes work(in_len);
    rv = cipher(sess, fam, mode, false, kv.bytes.data(), kv.len, iv, in, in_len, work.data());
    if (rv != CKR_OK)
        return rv;
    return unpadded(work.data(), in_len, B, out, out_len);
}

// Joins the H held bytes with the N new ones, processes O bytes of whole blocks and holds back the
// remaining t. The record and the chaining value change only when the part succeeds, so a failed
// or too-small call leaves the context as it was.
CK_RV update(obj_session* sess, CK_BBOOL length_only, crypt_context* ctx, const CK_BYTE* in,
             CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len, bool enc, Fam fam, Mode mode)
{
    if (sess == nullptr || ctx == nullptr || out_len == nullptr || (in == nullptr && in_len != 0))
        return CKR_FUNCTION_FAILED;
    const CK_ULONG B = blockOf(fam);
    Residue r = residueOf(ctx, B);
    if (!r.ok)
        return CKR_FUNCTION_FAILED;
    const CK_ULONG H = r.len, N = in_len;
    if (N > ULONG_MAX - H)
        return CKR_DATA_LEN_RANGE;
    const CK_ULONG total = H + N;
    // Padded mode holds back even a full block, because it may be the last one and then belongs to
    // finalStep. With AES, 10 held and 6 new bytes make 16: CBC puts out the block at once, padded
    // CBC keeps it and puts out nothing.
    if (mode == Mode::Pad ? total <= B : total < B)
    {
        // A length query must not take in the bytes, since the caller will pass the same part
        // again.
        if (!length_only)
        {
            if (N != 0)
                memcpy(r.data + H, in, N);
            setResidueLen(ctx, B, total);
        }
        *out_len = 0;
        return CKR_OK;
    }
    // In padded mode t runs from 1 to B rather than from 0. With B = 16 a total of 40 gives t = 8
    // and O = 32; a total of 32 gives t = 16 and O = 16, where plain CBC would have t = 0 and O =
    // 32.
    CK_ULONG t = total % B;
    if (mode == Mode::Pad && t == 0)
        t = B;
    const CK_ULONG O = total - t;
    if (length_only)
    {
        *out_len = O;
        return CKR_OK;
    }
    KeyValue kv;
    CK_RV rv = fetchKey(ctx, fam, &kv);
    if (rv != CKR_OK)
        return rv;
    // Answered before anything is stored, so the caller can offer the same part again with a
    // larger buffer.
    if (*out_len < O)
    {
        *out_len = O;
        return CKR_BUFFER_TOO_SMALL;
    }
    CK_BYTE* chain = mode != Mode::Ecb ? chainOf(ctx, B) : nullptr;
    if (out == nullptr || (mode != Mode::Ecb && chain == nullptr))
        return CKR_FUNCTION_FAILED;
    TQSecretBytes work(O);
    memcpy(work.data(), r.data, H);
    // O - H cannot wrap: at this point O is at least one block and H at most one. For the same
    // reason the t bytes of the tail all come from the new input.
    memcpy(work.data() + H, in, O - H);
    // What stays behind and the next chaining value, taken before the output
    // is written (it may be the input's own buffer).
    TQSecretArray<kMaxBlock> tail;
    memcpy(tail.data(), in + (N - t), t);
    // When decrypting, the next chaining value is the last ciphertext block, which is input. It is
    // saved here because the pass may overwrite it if out and in share a buffer.
    CK_BYTE lastIn[kMaxBlock];
    memcpy(lastIn, work.data() + O - B, B);
    rv = cipher(sess, fam, mode, enc, kv.bytes.data(), kv.len, chain, work.data(), O, out);
    if (rv != CKR_OK)
        return rv;
    // CBC chains on ciphertext: that is the output when encrypting and the saved input when
    // decrypting.
    if (chain != nullptr)
        memcpy(chain, enc ? out + O - B : lastIn, B);
    // The old held bytes have gone into the work buffer by now, so the tail can take their place.
    memcpy(r.data, tail.data(), t);
    setResidueLen(ctx, B, t);
    *out_len = O;
    return CKR_OK;
}

CK_RV finalStep(obj_session* sess, CK_BBOOL length_only, crypt_context* ctx, CK_BYTE* out,
                CK_ULONG* out_len, bool enc, Fam fam, Mode mode)
{
    if (sess == nullptr || ctx == nullptr || out_len == nullptr)
        return CKR_FUNCTION_FAILED;
    const CK_ULONG B = blockOf(fam);
    Residue r = residueOf(ctx, B);
    if (!r.ok)
        return CKR_FUNCTION_FAILED;
    // Without padding there is nothing left to put out. Bytes still held mean that the parts did
    // not add up to whole blocks, and nothing here may fill them up.
    if (mode != Mode::Pad)
    {
        if (r.len != 0)
            return CKR_DATA_LEN_RANGE;
        *out_len = 0;
        return CKR_OK;
    }
    KeyValue kv;
    CK_RV rv = fetchKey(ctx, fam, &kv);
    if (rv != CKR_OK)
        return rv;
    const CK_BYTE* iv = chainOf(ctx, B);
    TQSecretArray<2 * kMaxBlock> pair;
    if (enc)
    {
        // A full held block needs a second block for its padding: with B = 16, 16 held bytes give
        // 32, 5 give 16, and none at all give 16 bytes of pure padding.
        const CK_ULONG R = r.len == B ? 2 * B : B;
        if (p11_length_answer(length_only, out_len, R, &rv))
            return rv;
        if (out == nullptr || iv == nullptr)
            return CKR_FUNCTION_FAILED;
        memcpy(pair.data(), r.data, r.len);
        add_pkcs_padding(pair.data() + r.len, B, r.len, R);
        rv = cipher(sess, fam, mode, true, kv.bytes.data(), kv.len, iv, pair.data(), R, out);
        if (rv == CKR_OK)
            *out_len = R;
        return rv;
    }
    // After whole ciphertext blocks update has kept exactly one back, the one with the padding.
    // Any other count means truncated ciphertext or none at all.
    if (r.len != B)
        return CKR_ENCRYPTED_DATA_LEN_RANGE;
    if (length_only)
    {
        *out_len = B;
        return CKR_OK;
    }
    if (iv == nullptr)
        return CKR_FUNCTION_FAILED;
    rv = cipher(sess, fam, mode, false, kv.bytes.data(), kv.len, iv, r.data, B, pair.data());
    if (rv != CKR_OK)
        return rv;
    // The last block yields 0 to B - 1 bytes of data. If they do not fit, the block is still held
    // in the record and the step can be repeated.
    return unpadded(pair.data(), B, B, out, out_len);
}

// Fills data up with zero bytes to whole blocks before it is wrapped: 20 bytes with a block of 16
// become 32. The zeros carry no count, so the original length cannot be read back from the result.
// Data already in whole blocks, empty data included, stays as it is.
CK_RV wrapFormat(CK_ULONG block, CK_BBOOL length_only, CK_BYTE** data, CK_ULONG* data_len)
{
    if (data_len == nullptr)
        return CKR_FUNCTION_FAILED;
    const CK_ULONG len = *data_len;
    if (len % block == 0)
        return CKR_OK;
    const CK_ULONG add = block - len % block;
    if (len > ULONG_MAX - add)
        return CKR_DATA_LEN_RANGE;
    if (length_only)
    {
        *data_len = len + add;
        return CKR_OK;
    }
    // The caller's buffer must come from malloc, as it is freed here and replaced by a new one
    // that the caller then owns. On every error the old buffer and its length stay with the
    // caller.
    if (data == nullptr || *data == nullptr)
        return CKR_FUNCTION_FAILED;
    CK_BYTE* grown = static_cast<CK_BYTE*>(malloc(len + add));
    if (grown == nullptr)
        return CKR_HOST_MEMORY;
    memcpy(grown, *data, len);
    memset(grown + len, 0, add);
    // The old bytes are wiped only after they have been copied, and before the memory goes back to
    // the heap.
    TQSecureWipe(*data, len);
    free(*data);
    *data = grown;
    *data_len = len + add;
    return CKR_OK;
}

// A single step with the caller's key and IV; short is the answer to a
// too-small output.
CK_RV step(obj_session* sess, Fam fam, Mode mode, bool enc, const CK_BYTE* in, CK_ULONG in_len,
           CK_BYTE* out, CK_ULONG* out_len, const CK_BYTE* iv, const CK_BYTE* key, CK_ULONG key_len)
{
    if (in == nullptr || out == nullptr || out_len == nullptr || key == nullptr ||
        (mode != Mode::Ecb && iv == nullptr))
        return CKR_FUNCTION_FAILED;
    if (*out_len < in_len)
    {
        // Only CBC encryption with AES, DES or triple DES tells the caller the length it needs.
        // The other steps fail and leave *out_len unchanged, so their callers must bring enough
        // room from the start.
        if (enc && mode == Mode::Cbc && fam != Fam::Ssf33)
        {
            *out_len = in_len;
            return CKR_BUFFER_TOO_SMALL;
        }
        return CKR_FUNCTION_FAILED;
    }
    if (in_len % blockOf(fam) != 0)
        return CKR_DATA_LEN_RANGE;
    CK_RV rv = cipher(sess, fam, mode, enc, key, key_len, iv, in, in_len, out);
    if (rv == CKR_OK)
        *out_len = in_len;
    return rv;
}
}  // namespace

// Either output pointer may be null. The context length has to stay equal to the record size that
// residueOf expects, or every multi-part call on that context fails.
bool block_mech_info(CK_MECHANISM_TYPE mech, CK_ULONG* block, CK_ULONG* context_len)
{
    const Mech* m = mechOf(mech);
    if (m == nullptr)
        return false;
    const CK_ULONG b = blockOf(m->fam);
    if (block != nullptr)
        *block = b;
    if (context_len != nullptr)
        *context_len = b + 16;
    return true;
}

// Applies the same length rule as fetchKey, so a key of the wrong size can be turned down before
// any data is processed.
CK_RV block_key_check(CK_MECHANISM_TYPE mech, CK_ULONG key_type, const CK_ATTRIBUTE* value)
{
    const Mech* m = mechOf(mech);
    if (m == nullptr)
        return CKR_MECHANISM_INVALID;
    return checkValue(m->fam, key_type, value);
}

// Makes the six entry points of one family and mode. The one-shot names are given in full because
// some do not follow the prefix, such as pk_des_ecb_encrypt beside des_ecb_decrypt; the names for
// parts are built from the prefix.
#define P11_BLOCK_ROUTINES_(enc, dec, prefix, fam, mode)                                       \
    CK_RV enc(obj_session* sess, CK_BBOOL length_only, crypt_context* ctx, const CK_BYTE* in,  \
              CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len)                                \
    {                                                                                          \
        return single(sess, length_only, ctx, in, in_len, out, out_len, true, fam, mode);      \
    }                                                                                          \
    CK_RV dec(obj_session* sess, CK_BBOOL length_only, crypt_context* ctx, const CK_BYTE* in,  \
              CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len)                                \
    {                                                                                          \
        return single(sess, length_only, ctx, in, in_len, out, out_len, false, fam, mode);     \
    }                                                                                          \
    CK_RV prefix##_encrypt_update(obj_session* sess, CK_BBOOL length_only, crypt_context* ctx, \
                                  const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out,            \
                                  CK_ULONG* out_len)                                           \
    {                                                                                          \
        return update(sess, length_only, ctx, in, in_len, out, out_len, true, fam, mode);      \
    }                                                                                          \
    CK_RV prefix##_decrypt_update(obj_session* sess, CK_BBOOL length_only, crypt_context* ctx, \
                                  const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out,            \
                                  CK_ULONG* out_len)                                           \
    {                                                                                          \
        return update(sess, length_only, ctx, in, in_len, out, out_len, false, fam, mode);     \
    }                                                                                          \
    CK_RV prefix##_encrypt_final(obj_session* sess, CK_BBOOL length_only, crypt_context* ctx,  \
                                 CK_BYTE* out, CK_ULONG* out_len)                              \
    {                                                                                          \
        return finalStep(sess, length_only, ctx, out, out_len, true, fam, mode);               \
    }                                                                                          \
    CK_RV prefix##_decrypt_final(obj_session* sess, CK_BBOOL length_only, crypt_context* ctx,  \
                                 CK_BYTE* out, CK_ULONG* out_len)                              \
    {                                                                                          \
        return finalStep(sess, length_only, ctx, out, out_len, false, fam, mode);              \
    }
P11_BLOCK_ROUTINES_(pk_des_ecb_encrypt, des_ecb_decrypt, des_ecb, Fam::Des, Mode::Ecb)
P11_BLOCK_ROUTINES_(pk_des_cbc_encrypt, des_cbc_decrypt, des_cbc, Fam::Des, Mode::Cbc)
P11_BLOCK_ROUTINES_(des_cbc_pad_encrypt, des_cbc_pad_decrypt, des_cbc_pad, Fam::Des, Mode::Pad)
P11_BLOCK_ROUTINES_(des3_ecb_encrypt, des3_ecb_decrypt, des3_ecb, Fam::Des3, Mode::Ecb)
P11_BLOCK_ROUTINES_(des3_cbc_encrypt, des3_cbc_decrypt, des3_cbc, Fam::Des3, Mode::Cbc)
P11_BLOCK_ROUTINES_(des3_cbc_pad_encrypt, des3_cbc_pad_decrypt, des3_cbc_pad, Fam::Des3, Mode::Pad)
P11_BLOCK_ROUTINES_(aes_ecb_encrypt, aes_ecb_decrypt, aes_ecb, Fam::Aes, Mode::Ecb)
P11_BLOCK_ROUTINES_(aes_cbc_encrypt, aes_cbc_decrypt, aes_cbc, Fam::Aes, Mode::Cbc)
P11_BLOCK_ROUTINES_(aes_cbc_pad_encrypt, aes_cbc_pad_decrypt, aes_cbc_pad, Fam::Aes, Mode::Pad)
P11_BLOCK_ROUTINES_(ssf33_ecb_encrypt, ssf33_ecb_decrypt, ssf33_ecb, Fam::Ssf33, Mode::Ecb)
P11_BLOCK_ROUTINES_(ssf33_cbc_encrypt, ssf33_cbc_decrypt, ssf33_cbc, Fam::Ssf33, Mode::Cbc)
P11_BLOCK_ROUTINES_(ssf33_cbc_pad_encrypt, ssf33_cbc_pad_decrypt, ssf33_cbc_pad, Fam::Ssf33,
                    Mode::Pad)
#undef P11_BLOCK_ROUTINES_

CK_RV ckm_aes_wrap_format(CK_BBOOL length_only, CK_BYTE** data, CK_ULONG* data_len)
{
    return wrapFormat(16, length_only, data, data_len);
}

// Blocks of 8 bytes here, so 20 bytes grow to 24.
CK_RV ckm_des_wrap_format(CK_BBOOL length_only, CK_BYTE** data, CK_ULONG* data_len)
{
    return wrapFormat(8, length_only, data, data_len);
}

CK_RV ckm_ssf33_wrap_format(CK_BBOOL length_only, CK_BYTE** data, CK_ULONG* data_len)
{
    return wrapFormat(16, length_only, data, data_len);
}

// Steps for callers that hold key and IV themselves. The session is passed on because the AES and
// SSF33 routines work on it. The IV is not advanced, so a caller that chains several steps must
// carry the last ciphertext block over itself.
#define P11_SESSION_STEPS_(name, fam)                                                              \
    CK_RV ckm_##name##_ecb_encrypt(obj_session* sess, const CK_BYTE* in, CK_ULONG in_len,          \
                                   CK_BYTE* out, CK_ULONG* out_len, const CK_BYTE* key,            \
                                   CK_ULONG key_len)                                               \
    {                                                                                              \
        return step(sess, fam, Mode::Ecb, true, in, in_len, out, out_len, nullptr, key, key_len);  \
    }                                                                                              \
    CK_RV ckm_##name##_ecb_decrypt(obj_session* sess, const CK_BYTE* in, CK_ULONG in_len,          \
                                   CK_BYTE* out, CK_ULONG* out_len, const CK_BYTE* key,            \
                                   CK_ULONG key_len)                                               \
    {                                                                                              \
        return step(sess, fam, Mode::Ecb, false, in, in_len, out, out_len, nullptr, key, key_len); \
    }                                                                                              \
    CK_RV ckm_##name##_cbc_encrypt(obj_session* sess, const CK_BYTE* in, CK_ULONG in_len,          \
                                   CK_BYTE* out, CK_ULONG* out_len, const CK_BYTE* iv,             \
                                   const CK_BYTE* key, CK_ULONG key_len)                           \
    {                                                                                              \
        return step(sess, fam, Mode::Cbc, true, in, in_len, out, out_len, iv, key, key_len);       \
    }                                                                                              \
    CK_RV ckm_##name##_cbc_decrypt(obj_session* sess, const CK_BYTE* in, CK_ULONG in_len,          \
                                   CK_BYTE* out, CK_ULONG* out_len, const CK_BYTE* iv,             \
                                   const CK_BYTE* key, CK_ULONG key_len)                           \
    {                                                                                              \
        return step(sess, fam, Mode::Cbc, false, in, in_len, out, out_len, iv, key, key_len);      \
    }
// The key length goes through as the caller gives it, without the check made on key objects. The
// DES steps below fix it at 8 and 24 bytes instead, so a two-key triple DES key must already be
// widened to K1 K2 K1; they pass no session, as the DES routines take none.
P11_SESSION_STEPS_(aes, Fam::Aes)
P11_SESSION_STEPS_(ssf33, Fam::Ssf33)
#undef P11_SESSION_STEPS_

#define P11_DES_STEPS_(name, fam, key_len)                                                       \
    CK_RV ckm_##name##_ecb_encrypt(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out,             \
                                   CK_ULONG* out_len, const CK_BYTE* key)                        \
    {                                                                                            \
        return step(nullptr, fam, Mode::Ecb, true, in, in_len, out, out_len, nullptr, key,       \
                    key_len);                                                                    \
    }                                                                                            \
    CK_RV ckm_##name##_ecb_decrypt(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out,             \
                                   CK_ULONG* out_len, const CK_BYTE* key)                        \
    {                                                                                            \
        return step(nullptr, fam, Mode::Ecb, false, in, in_len, out, out_len, nullptr, key,      \
                    key_len);                                                                    \
    }                                                                                            \
    CK_RV ckm_##name##_cbc_encrypt(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out,             \
                                   CK_ULONG* out_len, const CK_BYTE* iv, const CK_BYTE* key)     \
    {                                                                                            \
        return step(nullptr, fam, Mode::Cbc, true, in, in_len, out, out_len, iv, key, key_len);  \
    }                                                                                            \
    CK_RV ckm_##name##_cbc_decrypt(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out,             \
                                   CK_ULONG* out_len, const CK_BYTE* iv, const CK_BYTE* key)     \
    {                                                                                            \
        return step(nullptr, fam, Mode::Cbc, false, in, in_len, out, out_len, iv, key, key_len); \
    }
P11_DES_STEPS_(des, Fam::Des, 8)
P11_DES_STEPS_(des3, Fam::Des3, 24)
#undef P11_DES_STEPS_
