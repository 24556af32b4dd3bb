// RSA encryption to a public key object (computed on the host) and
// decryption on the key: CKM_RSA_PKCS (PKCS#1 v1.5 type-2 blocks) and
// CKM_RSA_X_509 (raw). Decryption runs into a wiped k-byte work buffer, so a
// short output answers CKR_BUFFER_TOO_SMALL with the message's length and
// the operation can be repeated.
#ifndef TQ_P11_RSA_CRYPT_H
#define TQ_P11_RSA_CRYPT_H

#include "crypt/CryptMgr.h"

CK_RV rsa_pkcs_encrypt(obj_session* sess, CK_BBOOL length_only, crypt_context* ctx,
                       const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len);
CK_RV rsa_pkcs_decrypt(obj_session* sess, CK_BBOOL length_only, crypt_context* ctx,
                       const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len);
CK_RV rsa_x509_encrypt(obj_session* sess, CK_BBOOL length_only, crypt_context* ctx,
                       const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len);
CK_RV rsa_x509_decrypt(obj_session* sess, CK_BBOOL length_only, crypt_context* ctx,
                       const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len);

// A PKCS#1 v1.5 type-2 block of k bytes around the message: 00 02, k - len
// - 3 non-zero random bytes, 00, the message. CKR_FUNCTION_FAILED for null
// pointers or a length of 0, CKR_BUFFER_TOO_SMALL when k < len + 11, the
// random source's code when it fails.
CK_RV rsa_format_block(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG k, CK_ULONG type);

#endif
