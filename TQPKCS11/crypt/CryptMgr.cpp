/*
 * Runs encryption and decryption by table-driven dispatch: init finds the mechanism's row, checks
 * key and parameter against it and fills the crypt_context; the single, update and final calls
 * find the row again and pass their arguments to its routine. The encr_mgr and decr_mgr functions
 * are thin pairs over shared helpers that take a decrypt flag. The context carries the state
 * between calls: active gates the data calls, and multi_part shuts out a single-part call once an
 * update has come. Cleanup must come between two operations on one context, because init refuses
 * an active one.
 */
#include "crypt/CryptMgr.h"

#include <cstdlib>
#include <cstring>

#include "TQPkcs11Vendor.h"
#include "TQWipe.h"
#include "block/BlockCipher.h"
#include "obj_mgr/ObjMgr.h"
#include "object/P11Object.h"
#include "rsa/RsaCrypt.h"
#include "sm2/Sm2Crypt.h"

namespace
{
// Shared by the single-part and update routines. The parameter order must match the routine
// prototypes, since the rows store the function addresses without a cast.
typedef CK_RV (*DataFn)(obj_session*, CK_BBOOL, crypt_context*, const CK_BYTE*, CK_ULONG, CK_BYTE*,
                        CK_ULONG*);
// Final routines get no input; they have only what earlier calls left in the context to work on.
typedef CK_RV (*FinalFn)(obj_session*, CK_BBOOL, crypt_context*, CK_BYTE*, CK_ULONG*);

// A mechanism the managers know: its parameter length (any on the decrypt
// side where anyDecryptParam), the key types it takes, its routines (the
// update and final ones null for RSA and SM2).
struct Row
{
    CK_MECHANISM_TYPE mech;
    // Compared for equality with ulParameterLen: 0 for the ECB, RSA and SM2 rows, and the block
    // size (8 or 16) for the CBC rows, whose parameter is the IV.
    CK_ULONG paramLen;
    bool anyDecryptParam;
    // CKA_KEY_TYPE may equal either one. A mechanism with a single key type repeats it, so init
    // can test both without a special case.
    CK_ULONG keyType, keyType2;
    // The rows are filled by position and these four have one type, so a swapped encrypt and
    // decrypt entry would still compile.
    DataFn encrypt, decrypt, encryptUpdate, decryptUpdate;
    FinalFn encryptFinal, decryptFinal;
};

// Builds a block mechanism's row with an exact parameter length on both sides. The update and
// final names are pasted from the prefix, but the single-part names are passed in full because
// some do not follow it, such as pk_des_ecb_encrypt.
#define P11_BLOCK_ROW_(mech, param, type, type2, enc, dec, prefix)                  \
    {                                                                               \
        mech, param, false, type, type2, enc, dec, prefix##_encrypt_update,         \
            prefix##_decrypt_update, prefix##_encrypt_final, prefix##_decrypt_final \
    }
// Each mechanism has one row, and rowOf would ignore a second. A block mechanism added here must
// also be known to block_mech_info, or init would give it no record and skip the key length check.
const Row kRows[] = {
    {CKM_RSA_PKCS, 0, false, CKK_RSA, CKK_RSA, rsa_pkcs_encrypt, rsa_pkcs_decrypt, nullptr, nullptr,
     nullptr, nullptr},
    {CKM_RSA_X_509, 0, false, CKK_RSA, CKK_RSA, rsa_x509_encrypt, rsa_x509_decrypt, nullptr,
     nullptr, nullptr, nullptr},
    P11_BLOCK_ROW_(CKM_DES_ECB, 0, CKK_DES, CKK_DES, pk_des_ecb_encrypt, des_ecb_decrypt, des_ecb),
    P11_BLOCK_ROW_(CKM_DES_CBC, 8, CKK_DES, CKK_DES, pk_des_cbc_encrypt, des_cbc_decrypt, des_cbc),
    P11_BLOCK_ROW_(CKM_DES_CBC_PAD, 8, CKK_DES, CKK_DES, des_cbc_pad_encrypt, des_cbc_pad_decrypt,
                   des_cbc_pad),
    P11_BLOCK_ROW_(CKM_DES3_ECB, 0, CKK_DES2, CKK_DES3, des3_ecb_encrypt, des3_ecb_decrypt,
                   des3_ecb),
    P11_BLOCK_ROW_(CKM_DES3_CBC, 8, CKK_DES2, CKK_DES3, des3_cbc_encrypt, des3_cbc_decrypt,
                   des3_cbc),
    P11_BLOCK_ROW_(CKM_DES3_CBC_PAD, 8, CKK_DES2, CKK_DES3, des3_cbc_pad_encrypt,
                   des3_cbc_pad_decrypt, des3_cbc_pad),
    P11_BLOCK_ROW_(CKM_AES_ECB, 0, CKK_AES, CKK_AES, aes_ecb_encrypt, aes_ecb_decrypt, aes_ecb),
    P11_BLOCK_ROW_(CKM_AES_CBC, 16, CKK_AES, CKK_AES, aes_cbc_encrypt, aes_cbc_decrypt, aes_cbc),
    P11_BLOCK_ROW_(CKM_AES_CBC_PAD, 16, CKK_AES, CKK_AES, aes_cbc_pad_encrypt, aes_cbc_pad_decrypt,
                   aes_cbc_pad),
    {CKM_SM2, 0, true, CKK_SM2, CKK_SM2, sm2_pkcs_encrypt, sm2_pkcs_decrypt, nullptr, nullptr,
     nullptr, nullptr},
    P11_BLOCK_ROW_(CKM_SSF33_ECB, 0, CKK_SSF33, CKK_SSF33, ssf33_ecb_encrypt, ssf33_ecb_decrypt,
                   ssf33_ecb),
    P11_BLOCK_ROW_(CKM_SSF33_CBC, 16, CKK_SSF33, CKK_SSF33, ssf33_cbc_encrypt, ssf33_cbc_decrypt,
                   ssf33_cbc),
    P11_BLOCK_ROW_(CKM_SSF33_CBC_PAD, 16, CKK_SSF33, CKK_SSF33, ssf33_cbc_pad_encrypt,
                   ssf33_cbc_pad_decrypt, ssf33_cbc_pad),
};
#undef P11_BLOCK_ROW_

// A linear search by mechanism number; null means the managers do not know it, and callers must
// test for that before using the row.
const Row* rowOf(CK_MECHANISM_TYPE m)
{
    for (const Row& r : kRows)
        if (r.mech == m)
            return &r;
    return nullptr;
}

// The purpose's test of the key object's usage attribute.
CK_RV checkPurpose(const obj_session* sess, CK_ULONG purpose, bool decrypt, CK_OBJECT_HANDLE key,
                   p11_object** obj)
{
    // Only selects the error code for a bad handle: the wrapping key code for wrap and unwrap, the
    // plain key code for encrypt and decrypt.
    const bool wraps = purpose == CRYPT_WRAP || purpose == CRYPT_UNWRAP;
    // The purpose must fit the direction, so CRYPT_WRAP passed to decr_mgr_init fails here. After
    // this test the default case below can only be CRYPT_UNWRAP.
    if (decrypt ? purpose != CRYPT_DECRYPT && purpose != CRYPT_UNWRAP
                : purpose != CRYPT_ENCRYPT && purpose != CRYPT_WRAP)
        return CKR_FUNCTION_FAILED;
    if (object_mgr_find_for_session(sess, key, obj) != CKR_OK || *obj == nullptr)
        return wraps ? CKR_WRAPPING_KEY_HANDLE_INVALID : CKR_KEY_HANDLE_INVALID;
    attr_entry* use = nullptr;
    CK_BBOOL allowed = CK_FALSE;
    switch (purpose)
    {
        case CRYPT_ENCRYPT:
        case CRYPT_DECRYPT:
        {
            // Encrypt and decrypt need the attribute to be present and exactly CK_TRUE; a key
            // without it is refused, not allowed by default.
            const CK_ATTRIBUTE_TYPE type = decrypt ? CKA_DECRYPT : CKA_ENCRYPT;
            if (!template_attribute_find((*obj)->tmpl, type, &use) ||
                !template_get_bool((*obj)->tmpl, type, &allowed) || allowed != CK_TRUE)
                return CKR_KEY_FUNCTION_NOT_PERMITTED;
            return CKR_OK;
        }
        // A missing CKA_WRAP or CKA_UNWRAP counts as false. The two refusals carry different
        // codes, CKR_KEY_NOT_WRAPPABLE and CKR_FUNCTION_FAILED.
        case CRYPT_WRAP:
            if (!template_get_bool((*obj)->tmpl, CKA_WRAP, &allowed) || allowed == CK_FALSE)
                return CKR_KEY_NOT_WRAPPABLE;
            return CKR_OK;
        default:
            if (!template_get_bool((*obj)->tmpl, CKA_UNWRAP, &allowed) || allowed == CK_FALSE)
                return CKR_FUNCTION_FAILED;
            return CKR_OK;
    }
}

// The order of the checks decides which error the caller sees: key handle and usage come before
// mechanism, parameter, key type and key length. The context is written only after the last step
// that can fail, so a failed init leaves it idle and needs no cleanup.
CK_RV init(obj_session* sess, crypt_context* ctx, CK_ULONG purpose, const CK_MECHANISM* mech,
           CK_OBJECT_HANDLE key, bool decrypt)
{
    if (sess == nullptr || ctx == nullptr || mech == nullptr)
        return CKR_FUNCTION_FAILED;
    if (ctx->active)
        return CKR_OPERATION_ACTIVE;
    p11_object* obj = nullptr;
    CK_RV rv = checkPurpose(sess, purpose, decrypt, key, &obj);
    if (rv != CKR_OK)
        return rv;
    const Row* row = rowOf(mech->mechanism);
    if (row == nullptr)
        return CKR_MECHANISM_INVALID;
    // CKM_AES_CBC with 8 bytes fails because its row says 16. CKM_SM2 decryption accepts 32 bytes
    // although its row says 0, while encryption must pass 0. A nonzero length always needs a
    // pointer, as the bytes are copied below.
    const CK_ULONG plen = mech->ulParameterLen;
    if ((plen != row->paramLen && !(decrypt && row->anyDecryptParam)) ||
        (plen != 0 && mech->pParameter == nullptr))
        return CKR_MECHANISM_PARAM_INVALID;
    CK_ULONG type = 0;
    if (!template_get_ulong(obj->tmpl, CKA_KEY_TYPE, &type) ||
        (type != row->keyType && type != row->keyType2))
        return CKR_KEY_TYPE_INCONSISTENT;
    CK_ULONG recordLen = 0;
    // False for RSA and SM2, which leaves recordLen 0, so they get no record and no length check
    // here. The key's own type is passed on because one triple-DES row serves both DES2 (16 bytes)
    // and DES3 (24 bytes).
    if (block_mech_info(row->mech, nullptr, &recordLen))
    {
        // A value of another length is refused before any data.
        attr_entry* value = nullptr;
        template_attribute_find(obj->tmpl, CKA_VALUE, &value);
        rv = block_key_check(row->mech, type, value);
        if (rv != CKR_OK)
            return rv;
    }
    void* record = nullptr;
    void* param = nullptr;
    // Zeroed memory is a valid empty residue: len 0 means no bytes are held back yet.
    if (recordLen != 0 && (record = calloc(1, recordLen)) == nullptr)
        return CKR_HOST_MEMORY;
    if (plen != 0)
    {
        // A private copy is needed because the CBC routines overwrite it with the chaining value
        // and later calls still read it. On failure the record is freed here, since the context
        // does not own it yet.
        if ((param = malloc(plen)) == nullptr)
        {
            free(record);
            return CKR_HOST_MEMORY;
        }
        memcpy(param, mech->pParameter, plen);
    }
    // The handle is stored, not the object pointer, so later calls look the key up again. From
    // here the context owns record and param until cleanup.
    ctx->key = key;
    ctx->mech.mechanism = mech->mechanism;
    ctx->mech.pParameter = param;
    ctx->mech.ulParameterLen = plen;
    ctx->context = record;
    ctx->context_len = recordLen;
    ctx->multi_part = CK_FALSE;
    ctx->active = CK_TRUE;
    return CKR_OK;
}

// Called for a whole message in one go. The context stays active afterwards, whatever the routine
// returns, so a length query or a short buffer can be followed by the real call.
CK_RV single(obj_session* sess, CK_BBOOL length_only, crypt_context* ctx, const CK_BYTE* in,
             CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len, bool decrypt)
{
    if (sess == nullptr || ctx == nullptr)
        return CKR_FUNCTION_FAILED;
    if (!ctx->active)
        return CKR_OPERATION_NOT_INITIALIZED;
    // A length query may come without input or output; a real call needs both.
    if (!length_only && (in == nullptr || out == nullptr))
        return CKR_FUNCTION_FAILED;
    // Bytes from earlier updates would be mixed into this message, so a started multi-part
    // operation must be completed with final.
    if (ctx->multi_part)
        return CKR_OPERATION_ACTIVE;
    const Row* row = rowOf(ctx->mech.mechanism);
    if (row == nullptr)
        return CKR_MECHANISM_INVALID;
    return (decrypt ? row->decrypt : row->encrypt)(sess, length_only, ctx, in, in_len, out,
                                                   out_len);
}

CK_RV update(obj_session* sess, CK_BBOOL length_only, crypt_context* ctx, const CK_BYTE* in,
             CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len, bool decrypt)
{
    // Unlike the single-part call, an update needs its input pointer even for a length query.
    if (sess == nullptr || ctx == nullptr || in == nullptr || (!length_only && out == nullptr))
        return CKR_FUNCTION_FAILED;
    if (!ctx->active)
        return CKR_OPERATION_NOT_INITIALIZED;
    // Stays set until cleanup clears it, so single refuses the context from now on.
    ctx->multi_part = CK_TRUE;
    const Row* row = rowOf(ctx->mech.mechanism);
    // RSA and SM2 rows hold null here, which becomes CKR_MECHANISM_INVALID.
    DataFn fn = row == nullptr ? nullptr : decrypt ? row->decryptUpdate : row->encryptUpdate;
    if (fn == nullptr)
        return CKR_MECHANISM_INVALID;
    return fn(sess, length_only, ctx, in, in_len, out, out_len);
}

// Does not look at multi_part, so a final directly after init also reaches the routine.
CK_RV finalCall(obj_session* sess, CK_BBOOL length_only, crypt_context* ctx, CK_BYTE* out,
                CK_ULONG* out_len, bool decrypt)
{
    if (sess == nullptr || ctx == nullptr || (!length_only && out == nullptr))
        return CKR_FUNCTION_FAILED;
    if (!ctx->active)
        return CKR_OPERATION_NOT_INITIALIZED;
    const Row* row = rowOf(ctx->mech.mechanism);
    FinalFn fn = row == nullptr ? nullptr : decrypt ? row->decryptFinal : row->encryptFinal;
    if (fn == nullptr)
        return CKR_MECHANISM_INVALID;
    return fn(sess, length_only, ctx, out, out_len);
}

// Also works on an idle context: both pointers are null and the fields are zeroed again.
CK_RV cleanup(crypt_context* ctx)
{
    if (ctx == nullptr)
        return CKR_FUNCTION_FAILED;
    // The held bytes and the chaining value may be plaintext.
    if (ctx->context != nullptr)
        TQSecureWipe(ctx->context, ctx->context_len);
    // Wiping has to precede free, and the lengths have to be read before the memset clears them.
    if (ctx->mech.pParameter != nullptr)
        TQSecureWipe(ctx->mech.pParameter, ctx->mech.ulParameterLen);
    free(ctx->context);
    free(ctx->mech.pParameter);
    memset(ctx, 0, sizeof *ctx);
    return CKR_OK;
}
}  // namespace

bool crypt_mech_info(CK_MECHANISM_TYPE mech, CK_ULONG* context_len, CK_ULONG* block)
{
    const Row* row = rowOf(mech);
    if (row == nullptr)
        return false;
    // Both start at 0 because block_mech_info returns false for RSA and SM2, whose rows exist but
    // have no block size.
    CK_ULONG b = 0, len = 0;
    block_mech_info(mech, &b, &len);
    if (context_len != nullptr)
        *context_len = len;
    if (block != nullptr)
        *block = b;
    return true;
}

// Applies the same length rule as init, so the two must change together.
bool crypt_mech_param_ok(CK_MECHANISM_TYPE mech, bool decrypt, CK_ULONG param_len)
{
    const Row* row = rowOf(mech);
    return row != nullptr && (param_len == row->paramLen || (decrypt && row->anyDecryptParam));
}

CK_RV encr_mgr_init(obj_session* sess, crypt_context* ctx, CK_ULONG purpose,
                    const CK_MECHANISM* mech, CK_OBJECT_HANDLE key)
{
    return init(sess, ctx, purpose, mech, key, false);
}

CK_RV encr_mgr_encrypt(obj_session* sess, CK_BBOOL length_only, crypt_context* ctx,
                       const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len)
{
    return single(sess, length_only, ctx, in, in_len, out, out_len, false);
}

CK_RV encr_mgr_encrypt_update(obj_session* sess, CK_BBOOL length_only, crypt_context* ctx,
                              const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len)
{
    return update(sess, length_only, ctx, in, in_len, out, out_len, false);
}

CK_RV encr_mgr_encrypt_final(obj_session* sess, CK_BBOOL length_only, crypt_context* ctx,
                             CK_BYTE* out, CK_ULONG* out_len)
{
    return finalCall(sess, length_only, ctx, out, out_len, false);
}

CK_RV encr_mgr_cleanup(crypt_context* ctx)
{
    return cleanup(ctx);
}

// The true flag selects CKA_DECRYPT or CKA_UNWRAP as the usage test and lets the SM2 row take a
// parameter of any length.
CK_RV decr_mgr_init(obj_session* sess, crypt_context* ctx, CK_ULONG purpose,
                    const CK_MECHANISM* mech, CK_OBJECT_HANDLE key)
{
    return init(sess, ctx, purpose, mech, key, true);
}

CK_RV decr_mgr_decrypt(obj_session* sess, CK_BBOOL length_only, crypt_context* ctx,
                       const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len)
{
    return single(sess, length_only, ctx, in, in_len, out, out_len, true);
}

CK_RV decr_mgr_decrypt_update(obj_session* sess, CK_BBOOL length_only, crypt_context* ctx,
                              const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len)
{
    return update(sess, length_only, ctx, in, in_len, out, out_len, true);
}

CK_RV decr_mgr_decrypt_final(obj_session* sess, CK_BBOOL length_only, crypt_context* ctx,
                             CK_BYTE* out, CK_ULONG* out_len)
{
    return finalCall(sess, length_only, ctx, out, out_len, true);
}

CK_RV decr_mgr_cleanup(crypt_context* ctx)
{
    return cleanup(ctx);
}
