// SM2 signatures (CKM_SM2_SIGN, CKM_SM2_SIGN_ALT): e = SM3(Z || message)
// with the default user id, signed on the key; the signature leaves in
// minimal DER and is read back from DER or the fixed 70-byte form.
#ifndef TQ_P11_SM2_SIGN_H
#define TQ_P11_SM2_SIGN_H

#include "sign/SignMgr.h"

// A length query, or a buffer below 72 bytes, answers 72 before the key is
// asked; the signature written is at most that long.
CK_RV sm2_hash_pkcs_sign(obj_session* sess, CK_BBOOL length_only, sign_verify_context* ctx,
                         const CK_BYTE* msg, CK_ULONG len, CK_BYTE* out, CK_ULONG* out_len);
// CKR_SIGNATURE_INVALID for a signature that does not parse or verify.
CK_RV sm2_hash_pkcs_verify(obj_session* sess, sign_verify_context* ctx, const CK_BYTE* msg,
                           CK_ULONG len, const CK_BYTE* sig, CK_ULONG sig_len);

#endif
