// SSL 3.0 in the provider: the pre-master secret, the master secret, the key
// block cut into MAC secrets, write keys and IVs, and the MD5 and SHA-1
// record MACs. All of it is software, through the digest manager's hashes.
#ifndef TQ_P11_SSL3_H
#define TQ_P11_SSL3_H

#include "TQPkcs11.h"
#include "obj_mgr/ObjSession.h"
#include "object/AttrTemplate.h"
#include "sign/SignMgr.h"

// The MAC mechanisms: inner hash, pad length and largest MAC; false for any
// other mechanism.
bool ssl3_mac_info(CK_MECHANISM_TYPE mech, CK_MECHANISM_TYPE* hash, CK_ULONG* pad,
                   CK_ULONG* max_len);

// The sign manager's shapes. The MAC length n is the parameter's CK_ULONG.
CK_RV ssl3_mac_sign(obj_session* sess, CK_BBOOL length_only, sign_verify_context* ctx,
                    const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len);
CK_RV ssl3_mac_sign_update(obj_session* sess, sign_verify_context* ctx, const CK_BYTE* in,
                           CK_ULONG in_len);
CK_RV ssl3_mac_sign_final(obj_session* sess, CK_BBOOL length_only, sign_verify_context* ctx,
                          CK_BYTE* out, CK_ULONG* out_len);
// The verify side computes the MAC itself (the key needs CKA_VERIFY, not
// CKA_SIGN) and compares in constant time: a length other than n is
// CKR_SIGNATURE_LEN_RANGE single-part and CKR_SIGNATURE_INVALID at the
// final.
CK_RV ssl3_mac_verify(obj_session* sess, sign_verify_context* ctx, const CK_BYTE* data,
                      CK_ULONG len, const CK_BYTE* mac, CK_ULONG mac_len);
CK_RV ssl3_mac_verify_update(obj_session* sess, sign_verify_context* ctx, const CK_BYTE* in,
                             CK_ULONG in_len);
CK_RV ssl3_mac_verify_final(obj_session* sess, sign_verify_context* ctx, const CK_BYTE* mac,
                            CK_ULONG mac_len);

// 48 random bytes whose first two are the version, as a CKK_GENERIC_SECRET
// key's CKA_VALUE (with CKA_VALUE_LEN 48, CKA_LOCAL and CKA_DERIVE TRUE).
CK_RV ckm_ssl3_pre_master_key_gen(attr_template* tmpl, const CK_VERSION* version);

CK_RV ssl3_master_key_derive(obj_session* sess, const CK_MECHANISM* mech, CK_OBJECT_HANDLE base,
                             const CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_OBJECT_HANDLE* handle);
CK_RV ssl3_key_and_mac_derive(obj_session* sess, const CK_MECHANISM* mech, CK_OBJECT_HANDLE base,
                              const CK_ATTRIBUTE* tmpl, CK_ULONG count);

// One 16-byte block: MD5(secret || SHA-1(label || secret || r1 || r2)).
CK_RV ssl3_sha_then_md5(obj_session* sess, const CK_BYTE* secret, const CK_BYTE* r1,
                        CK_ULONG r1_len, const CK_BYTE* r2, CK_ULONG r2_len, const CK_BYTE* label,
                        CK_ULONG label_len, CK_BYTE out[16]);
// MD5(key || r1 || r2), key left out when null.
CK_RV ssl3_md5_only(obj_session* sess, const CK_BYTE* key, CK_ULONG key_len, const CK_BYTE* r1,
                    CK_ULONG r1_len, const CK_BYTE* r2, CK_ULONG r2_len, CK_BYTE out[16]);

#endif
