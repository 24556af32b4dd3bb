// C_WrapKey: a key's material, padded for the mechanism, encrypted with the
// encrypt manager under the wrapping key.
#include <cstdlib>
#include <cstring>

#include "TQPkcs11Vendor.h"
#include "TQWipe.h"
#include "block/BlockCipher.h"
#include "crypt/CryptMgr.h"
#include "der/BerPrivateKey.h"
#include "keymgr/KeyMgr.h"
#include "obj_mgr/ObjMgr.h"

namespace
{
// The material of a key in a malloc'd buffer, wiped and freed on its way.
struct Material
{
    CK_BYTE* data = nullptr;
    // May be set while data is still null: a length query fills in only this.
    CK_ULONG len = 0;
    Material() = default;
    // A copy would own the same buffer, and both destructors would wipe and free it.
    Material(const Material&) = delete;
    Material& operator=(const Material&) = delete;
    ~Material()
    {
        if (data != nullptr)
        {
            TQSecureWipe(data, len);
            free(data);
        }
    }
};

// How the material is brought to a length the mechanism can encrypt. The form also decides which
// key classes key_mgr_wrap_key accepts.
enum class WrapForm
{
    None,
    Rsa,       // secret keys only, the data unchanged
    Des,       // DES and triple DES, ECB and CBC: padded with zero bytes
    Aes,       // AES ECB, CBC and 0x1086: likewise
    Ssf33,     // SSF33 ECB and CBC: likewise
    Unchanged  // the CBC_PAD mechanisms pad by themselves
};

WrapForm formOf(CK_MECHANISM_TYPE m)
{
    switch (m)
    {
        case CKM_RSA_PKCS:
        case CKM_RSA_X_509:
            return WrapForm::Rsa;
        case CKM_DES_ECB:
        case CKM_DES_CBC:
        case CKM_DES3_ECB:
        case CKM_DES3_CBC:
            return WrapForm::Des;
        case CKM_AES_ECB:
        case CKM_AES_CBC:
        case 0x1086:
            return WrapForm::Aes;
        case CKM_SSF33_ECB:
        case CKM_SSF33_CBC:
            return WrapForm::Ssf33;
        case CKM_DES_CBC_PAD:
        case CKM_DES3_CBC_PAD:
        case CKM_AES_CBC_PAD:
        case CKM_SSF33_CBC_PAD:
            return WrapForm::Unchanged;
        default:
            return WrapForm::None;
    }
}

// The length is set before the length_only return, so a query gets it without the value ever being
// copied out of the template.
CK_RV copyValue(const attr_template* tmpl, CK_BBOOL length_only, Material* out)
{
    attr_entry* v = nullptr;
    if (!template_attribute_find(tmpl, CKA_VALUE, &v))
        return CKR_KEY_NOT_WRAPPABLE;
    out->len = v->ulValueLen;
    if (length_only)
        return CKR_OK;
    // An empty value still asks for one byte, so a null result here can only mean that memory ran
    // out.
    out->data = static_cast<CK_BYTE*>(malloc(v->ulValueLen > 0 ? v->ulValueLen : 1));
    if (out->data == nullptr)
        return CKR_HOST_MEMORY;
    if (v->ulValueLen > 0)
        memcpy(out->data, v->pValue, v->ulValueLen);
    return CKR_OK;
}

// The DER RSAPrivateKey of the eight components, as PKCS#8 carries it.
CK_RV rsaPrivate(const attr_template* tmpl, CK_BBOOL length_only, Material* out)
{
    static const CK_ATTRIBUTE_TYPE types[8] = {
        CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1,
        CKA_PRIME_2, CKA_EXPONENT_1,      CKA_EXPONENT_2,       CKA_COEFFICIENT};
    // The components are looked up in the order the encoder takes them, so the order of types and
    // the arguments below must change together. A length query needs all eight as well, since the
    // size of the DER depends on each.
    attr_entry* parts[8] = {};
    for (int i = 0; i < 8; ++i)
        if (!template_attribute_find(tmpl, types[i], &parts[i]))
            return CKR_FUNCTION_FAILED;
    return ber_encode_RSAPrivateKey(length_only, &out->data, &out->len, parts[0], parts[1],
                                    parts[2], parts[3], parts[4], parts[5], parts[6], parts[7]);
}
}  // namespace

CK_RV key_wrap_get_data(const attr_template* tmpl, CK_ULONG key_type, CK_BBOOL length_only,
                        CK_BYTE** data, CK_ULONG* len)
{
    if (tmpl == nullptr || data == nullptr || len == nullptr)
        return CKR_FUNCTION_FAILED;
    // Holds the buffer until success is certain: on an early return its destructor wipes and frees
    // whatever was allocated, and the caller's data and len stay untouched.
    Material m;
    CK_RV rv;
    switch (key_type)
    {
        case CKK_RSA:
            rv = rsaPrivate(tmpl, length_only, &m);
            break;
        case CKK_GENERIC_SECRET:
        case CKK_DES:
        case CKK_DES3:
        case CKK_AES:
        case CKK_SSF33:
            rv = copyValue(tmpl, length_only, &m);
            break;
        // Other types end here, SM2 private keys among them, even though their class passes the
        // check in key_mgr_wrap_key.
        default:
            return CKR_KEY_NOT_WRAPPABLE;
    }
    if (rv != CKR_OK)
        return rv;
    *data = m.data;
    *len = m.len;
    // The buffer now belongs to the caller, who must wipe and free it. Without this line the
    // destructor would free the memory just handed out.
    m.data = nullptr;
    return CKR_OK;
}

CK_RV key_mgr_wrap_key(obj_session* sess, CK_BBOOL length_only, const CK_MECHANISM* mech,
                       CK_OBJECT_HANDLE wrapping_key, CK_OBJECT_HANDLE key, CK_BYTE* out,
                       CK_ULONG* out_len)
{
    if (sess == nullptr || mech == nullptr || out_len == nullptr)
        return CKR_FUNCTION_FAILED;
    p11_object* wrapping = nullptr;
    p11_object* obj = nullptr;
    if (object_mgr_find_for_session(sess, wrapping_key, &wrapping) != CKR_OK || wrapping == nullptr)
        return CKR_WRAPPING_KEY_HANDLE_INVALID;
    if (object_mgr_find_for_session(sess, key, &obj) != CKR_OK || obj == nullptr)
        return CKR_KEY_HANDLE_INVALID;
    CK_BBOOL extractable = CK_FALSE;
    CK_ULONG cls = 0, type = 0;
    // A missing CKA_EXTRACTABLE counts as FALSE: the key is wrapped only when the attribute is
    // present and TRUE.
    if (!template_get_bool(obj->tmpl, CKA_EXTRACTABLE, &extractable) || extractable != CK_TRUE ||
        !template_get_ulong(obj->tmpl, CKA_CLASS, &cls))
        return CKR_KEY_NOT_WRAPPABLE;
    const WrapForm form = formOf(mech->mechanism);
    // The RSA mechanisms take secret keys only; the block cipher forms take secret and private
    // keys.
    if (form == WrapForm::None ||
        (form == WrapForm::Rsa ? cls != CKO_SECRET_KEY
                               : cls != CKO_SECRET_KEY && cls != CKO_PRIVATE_KEY))
        return CKR_KEY_NOT_WRAPPABLE;
    if (!template_get_ulong(obj->tmpl, CKA_KEY_TYPE, &type))
        return CKR_KEY_NOT_WRAPPABLE;
    // Owns the plain key material from here on, so each later return wipes it, failed ones
    // included.
    Material m;
    CK_RV rv = key_wrap_get_data(obj->tmpl, type, length_only, &m.data, &m.len);
    if (rv != CKR_OK)
        return rv;
    // Padding comes before encryption because ECB and CBC take whole blocks only: a 20-byte
    // generic secret becomes 24 bytes for DES and 32 for AES. In a length query just m.len grows,
    // so the query and the real call agree. RSA and CBC_PAD material passes through as it is.
    if (form == WrapForm::Des)
        rv = ckm_des_wrap_format(length_only, &m.data, &m.len);
    else if (form == WrapForm::Aes)
        rv = ckm_aes_wrap_format(length_only, &m.data, &m.len);
    else if (form == WrapForm::Ssf33)
        rv = ckm_ssf33_wrap_format(length_only, &m.data, &m.len);
    if (rv != CKR_OK)
        return rv;
    // The context is this call's own and starts zeroed, so the cleanup below can run even when the
    // init failed.
    crypt_context* ctx = static_cast<crypt_context*>(calloc(1, sizeof(crypt_context)));
    if (ctx == nullptr)
        return CKR_HOST_MEMORY;
    rv = encr_mgr_init(sess, ctx, CRYPT_WRAP, mech, wrapping_key);
    if (rv == CKR_OK)
    {
        // A length query needs no data: the length is the padded length's.
        static const CK_BYTE none[1] = {0};
        rv = encr_mgr_encrypt(sess, length_only, ctx, m.data != nullptr ? m.data : none, m.len, out,
                              out_len);
    }
    encr_mgr_cleanup(ctx);
    free(ctx);
    return rv;
}
