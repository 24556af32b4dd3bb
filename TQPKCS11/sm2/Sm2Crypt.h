// SM2 encryption to a public key object and decryption on the key
// (CKM_SM2). The key takes messages of 1 to 159 bytes and its ciphertext is
// 96 bytes longer, in the key's order of C1, C2 and C3, passed through
// unchanged both ways.
#ifndef TQ_P11_SM2_CRYPT_H
#define TQ_P11_SM2_CRYPT_H

#include "crypt/CryptMgr.h"

// n + 96 bytes; a message above 159 bytes answers CKR_DATA_LEN_RANGE before
// the key is asked.
CK_RV sm2_pkcs_encrypt(obj_session* sess, CK_BBOOL length_only, crypt_context* ctx,
                       const CK_BYTE* msg, CK_ULONG len, CK_BYTE* out, CK_ULONG* out_len);
// m - 96 bytes; a ciphertext below 97 bytes answers
// CKR_ENCRYPTED_DATA_LEN_RANGE.
CK_RV sm2_pkcs_decrypt(obj_session* sess, CK_BBOOL length_only, crypt_context* ctx,
                       const CK_BYTE* cipher, CK_ULONG len, CK_BYTE* out, CK_ULONG* out_len);

#endif
