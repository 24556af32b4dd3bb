// The key manager: what C_GenerateKey, C_GenerateKeyPair, C_WrapKey,
// C_UnwrapKey and C_DeriveKey do once the frame has checked the session, the
// mechanism and the PIN state. New objects are built in two steps by the
// object manager (a skeleton in MODE_KEYGEN or MODE_DERIVE, then its
// handle); the mechanism's generator fills the skeleton. Key pairs are made
// on the key in a container; unwrapping imports a CFCA key envelope into the
// container of the unwrapping key. The manager keeps no state between calls.
#ifndef TQ_P11_KEY_MGR_H
#define TQ_P11_KEY_MGR_H

#include "TQPkcs11.h"
#include "obj_mgr/ObjSession.h"
#include "object/P11Object.h"

// Secret keys: CKM_DES_KEY_GEN, CKM_DES3_KEY_GEN, CKM_AES_KEY_GEN,
// CKM_SSF33_KEY_GEN and CKM_SSL3_PRE_MASTER_KEY_GEN (a CK_VERSION
// parameter). A template class other than CKO_SECRET_KEY, or a key type
// other than the mechanism's, is CKR_TEMPLATE_INCONSISTENT.
CK_RV key_mgr_generate_key(obj_session* sess, const CK_MECHANISM* mech, const CK_ATTRIBUTE* tmpl,
                           CK_ULONG count, CK_OBJECT_HANDLE* handle);

// RSA (1024 or 2048 bits, exponent 65537) and SM2 key pairs on the key,
// each in the container the private template's CKA_LABEL names (a new UUID
// for none or an empty one). Both objects get the card key index and the
// container; their object-info records are written.
CK_RV key_mgr_generate_key_pair(obj_session* sess, const CK_MECHANISM* mech,
                                const CK_ATTRIBUTE* publ_tmpl, CK_ULONG publ_count,
                                const CK_ATTRIBUTE* priv_tmpl, CK_ULONG priv_count,
                                CK_OBJECT_HANDLE* publ_handle, CK_OBJECT_HANDLE* priv_handle);

// A key's material encrypted under the wrapping key: secret keys with
// CKM_RSA_PKCS and CKM_RSA_X_509; secret and private keys with the DES,
// triple-DES, AES and SSF33 mechanisms (ECB and CBC padded with zero bytes
// to the block, CBC_PAD as they are). The key must be extractable, else
// CKR_KEY_NOT_WRAPPABLE. length_only: the length the real call writes.
CK_RV key_mgr_wrap_key(obj_session* sess, CK_BBOOL length_only, const CK_MECHANISM* mech,
                       CK_OBJECT_HANDLE wrapping_key, CK_OBJECT_HANDLE key, CK_BYTE* out,
                       CK_ULONG* out_len);
// The material wrapping takes from a key of the type: CKA_VALUE of secret
// keys, the PKCS#8 DER of an RSA private key's eight components (malloc'd;
// only the length with length_only). CKR_KEY_NOT_WRAPPABLE for other types
// or a secret key without value, CKR_FUNCTION_FAILED for a missing RSA
// component.
CK_RV key_wrap_get_data(const attr_template* tmpl, CK_ULONG key_type, CK_BBOOL length_only,
                        CK_BYTE** data, CK_ULONG* len);

// CKM_SSL3_MASTER_KEY_DERIVE (handle needed) and CKM_SSL3_KEY_AND_MAC_DERIVE
// (the handles go into the mechanism's parameter).
CK_RV key_mgr_derive_key(obj_session* sess, const CK_MECHANISM* mech, CK_OBJECT_HANDLE base,
                         CK_OBJECT_HANDLE* handle, const CK_ATTRIBUTE* tmpl, CK_ULONG count);

// CKM_RSA_PKCS and CKM_SM2 with CKO_PRIVATE_KEY: the CFCA envelope imported
// into the unwrapping key's container (a token private key of the
// mechanism's type with CKA_UNWRAP TRUE, on the session's slot); the
// container's exchange-key objects are replaced by the new key's, and the
// new private key's handle returned.
CK_RV key_mgr_unwrap_key(obj_session* sess, const CK_MECHANISM* mech, const CK_ATTRIBUTE* tmpl,
                         CK_ULONG count, const CK_BYTE* wrapped, CK_ULONG wrapped_len,
                         CK_OBJECT_HANDLE unwrapping_key, CK_OBJECT_HANDLE* handle);

// The generators that fill a skeleton's template.
CK_RV ckm_des_key_gen(attr_template* tmpl);
CK_RV ckm_des3_key_gen(attr_template* tmpl);
CK_RV ckm_aes_key_gen(attr_template* tmpl);
CK_RV ckm_ssf33_key_gen(attr_template* tmpl);
CK_RV ckm_rsa_key_pair_gen(obj_session* sess, attr_template* publ, attr_template* priv,
                           CK_ULONG* key_index, char* container_name);
CK_RV ckm_sm2_key_pair_gen(obj_session* sess, attr_template* publ, attr_template* priv,
                           CK_ULONG* key_index, char* container_name);

#endif
