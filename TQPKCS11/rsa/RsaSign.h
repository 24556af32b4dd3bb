// RSA signatures and their verification: CKM_RSA_PKCS and CKM_RSA_X_509
// (single part and recovery) and the hash-then-sign mechanisms, whose data
// feed a kernel hash object as they arrive. The private-key operation runs
// on the key, the public-key operation on the host (binding/TokenKeyPair.h).
#ifndef TQ_P11_RSA_SIGN_H
#define TQ_P11_RSA_SIGN_H

#include "sign/SignMgr.h"

// The modulus length k of an RSA key object: CKR_KEY_SIZE_RANGE unless its
// CKA_MODULUS has 128 or 256 bytes.
CK_RV rsa_key_length(const p11_object* key, CK_ULONG* k);

// Whether the k-byte block is below the key object's modulus, as every
// signature and ciphertext of its pair is.
bool rsa_below_modulus(const p11_object* key, const CK_BYTE* block, CK_ULONG k);

// The kernel's hash id, the digest length and the DigestInfo prefix of a
// hash-then-sign mechanism; false for any other mechanism.
bool rsa_hash_mech(CK_MECHANISM_TYPE mech, CK_ULONG* hash_id);

CK_RV rsa_pkcs_sign(obj_session* sess, CK_BBOOL length_only, sign_verify_context* ctx,
                    const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len);
CK_RV rsa_x509_sign(obj_session* sess, CK_BBOOL length_only, sign_verify_context* ctx,
                    const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len);
CK_RV rsa_pkcs_verify(obj_session* sess, sign_verify_context* ctx, const CK_BYTE* data,
                      CK_ULONG data_len, const CK_BYTE* sig, CK_ULONG sig_len);
CK_RV rsa_x509_verify(obj_session* sess, sign_verify_context* ctx, const CK_BYTE* data,
                      CK_ULONG data_len, const CK_BYTE* sig, CK_ULONG sig_len);
CK_RV rsa_pkcs_verify_recover(obj_session* sess, CK_BBOOL length_only, sign_verify_context* ctx,
                              const CK_BYTE* sig, CK_ULONG sig_len, CK_BYTE* out,
                              CK_ULONG* out_len);
CK_RV rsa_x509_verify_recover(obj_session* sess, CK_BBOOL length_only, sign_verify_context* ctx,
                              const CK_BYTE* sig, CK_ULONG sig_len, CK_BYTE* out,
                              CK_ULONG* out_len);

CK_RV rsa_hash_pkcs_sign(obj_session* sess, CK_BBOOL length_only, sign_verify_context* ctx,
                         const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len);
CK_RV rsa_hash_pkcs_sign_update(obj_session* sess, sign_verify_context* ctx, const CK_BYTE* in,
                                CK_ULONG in_len);
// A length query or a short buffer keeps the data digested so far.
CK_RV rsa_hash_pkcs_sign_final(obj_session* sess, CK_BBOOL length_only, sign_verify_context* ctx,
                               CK_BYTE* out, CK_ULONG* out_len);
CK_RV rsa_hash_pkcs_verify(obj_session* sess, sign_verify_context* ctx, const CK_BYTE* data,
                           CK_ULONG data_len, const CK_BYTE* sig, CK_ULONG sig_len);
CK_RV rsa_hash_pkcs_verify_update(obj_session* sess, sign_verify_context* ctx, const CK_BYTE* data,
                                  CK_ULONG data_len);
CK_RV rsa_hash_pkcs_verify_final(obj_session* sess, sign_verify_context* ctx, const CK_BYTE* sig,
                                 CK_ULONG sig_len);

#endif
