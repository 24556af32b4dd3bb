// The generators of secret keys (values drawn on the host) and of key pairs
// (made on the key through the binding).
#include <cstring>

#include "TQPkcs11Vendor.h"
#include "TQSecret.h"
#include "binding/TokenCiphers.h"
#include "binding/TokenKeyPair.h"
#include "keymgr/KeyMgr.h"
#include "util/DesKeys.h"

namespace
{
// DES and triple-DES keys carry odd parity in every byte.
void oddParity(CK_BYTE* key, CK_ULONG len)
{
    for (CK_ULONG i = 0; i < len; ++i)
        key[i] = parity_adjust(key[i]);
}

// CKA_VALUE, CKA_KEY_TYPE, CKA_CLASS and CKA_LOCAL of a new secret key, each
// replacing what the skeleton held.
CK_RV setSecret(attr_template* tmpl, const CK_BYTE* value, CK_ULONG len, CK_KEY_TYPE type)
{
    CK_RV rv = template_set_value(tmpl, CKA_VALUE, value, len);
    if (rv == CKR_OK)
        rv = template_set_ulong(tmpl, CKA_KEY_TYPE, type);
    if (rv == CKR_OK)
        rv = template_set_ulong(tmpl, CKA_CLASS, CKO_SECRET_KEY);
    if (rv == CKR_OK)
        rv = template_set_bool(tmpl, CKA_LOCAL, CK_TRUE);
    return rv;
}

// 65537, leading zero bytes not counted: the only exponent the key makes.
bool isF4(const attr_entry* e)
{
    static const CK_BYTE f4[3] = {0x01, 0x00, 0x01};
    const CK_BYTE* v = static_cast<const CK_BYTE*>(e->pValue);
    CK_ULONG n = e->ulValueLen;
    while (n > 0 && *v == 0)
    {
        ++v;
        --n;
    }
    return n == sizeof f4 && memcmp(v, f4, sizeof f4) == 0;
}
}  // namespace

CK_RV ckm_des_key_gen(attr_template* tmpl)
{
    if (tmpl == nullptr)
        return CKR_FUNCTION_FAILED;
    TQSecretArray<8> key;
    // The weak-key list holds the odd-parity forms: parity first.
    do
    {
        CK_RV rv = token_specific_des_key_gen(key.data(), key.size());
        if (rv != CKR_OK)
            return rv;
        oddParity(key.data(), key.size());
    } while (des_check_weak_key(key.data()));
    return setSecret(tmpl, key.data(), key.size(), CKK_DES);
}

CK_RV ckm_des3_key_gen(attr_template* tmpl)
{
    if (tmpl == nullptr)
        return CKR_FUNCTION_FAILED;
    TQSecretArray<24> key;
    CK_RV rv = token_specific_des_key_gen(key.data(), key.size());
    if (rv != CKR_OK)
        return rv;
    oddParity(key.data(), key.size());
    return setSecret(tmpl, key.data(), key.size(), CKK_DES3);
}

CK_RV ckm_aes_key_gen(attr_template* tmpl)
{
    if (tmpl == nullptr)
        return CKR_FUNCTION_FAILED;
    CK_ULONG len = 0;
    if (!template_attribute_find(tmpl, CKA_VALUE_LEN, nullptr))
        return CKR_TEMPLATE_INCOMPLETE;
    if (!template_get_ulong(tmpl, CKA_VALUE_LEN, &len) || (len != 16 && len != 24 && len != 32))
        return CKR_ATTRIBUTE_VALUE_INVALID;
    TQSecretArray<32> key;
    CK_RV rv = token_specific_aes_key_gen(key.data(), len);
    if (rv != CKR_OK)
        return rv;
    return setSecret(tmpl, key.data(), len, CKK_AES);
}

CK_RV ckm_ssf33_key_gen(attr_template* tmpl)
{
    if (tmpl == nullptr)
        return CKR_FUNCTION_FAILED;
    TQSecretArray<16> key;
    CK_RV rv = token_specific_ssf33_key_gen(key.data(), key.size());
    if (rv != CKR_OK)
        return rv;
    return setSecret(tmpl, key.data(), key.size(), CKK_SSF33);
}

CK_RV ckm_rsa_key_pair_gen(obj_session* sess, attr_template* publ, attr_template* priv,
                           CK_ULONG* key_index, char* container_name)
{
    attr_entry* e = nullptr;
    if (sess == nullptr || publ == nullptr || priv == nullptr)
        return CKR_FUNCTION_FAILED;
    if (!template_attribute_find(publ, CKA_MODULUS_BITS, nullptr) ||
        !template_attribute_find(publ, CKA_PUBLIC_EXPONENT, &e))
        return CKR_TEMPLATE_INCOMPLETE;
    // The key makes 65537 only: another exponent is refused before it is
    // asked, not silently replaced.
    if (!isF4(e))
        return CKR_ATTRIBUTE_VALUE_INVALID;
    return token_specific_rsa_generate_keypair(sess, publ, priv, key_index, container_name);
}

CK_RV ckm_sm2_key_pair_gen(obj_session* sess, attr_template* publ, attr_template* priv,
                           CK_ULONG* key_index, char* container_name)
{
    if (sess == nullptr || publ == nullptr || priv == nullptr)
        return CKR_FUNCTION_FAILED;
    if (!template_attribute_find(publ, CKA_SM2_BITS, nullptr))
        return CKR_TEMPLATE_INCOMPLETE;
    return token_specific_sm2_generate_keypair(sess, publ, priv, key_index, container_name);
}
