// Symmetric ciphers of the binding: AES, SSF33, SMS4 and SM1 through session
// keys of the token kernel (SSF33 and SM1 computed on the key, AES and SMS4
// in the kernel's software), DES and triple DES in the provider's own code
// (des/TriDes.h), the generators of symmetric key values, and the random
// source.
//
// The ciphers take whole blocks only (CKR_DATA_LEN_RANGE otherwise, before
// anything is sent), add and remove no padding, and write as many bytes as
// they read: *out_len holds the room on entry (CKR_BUFFER_TOO_SMALL with the
// length needed when short) and the length on return. direction / encrypt 1
// encrypts, any other value decrypts.
#ifndef TQ_P11_TOKEN_CIPHERS_H
#define TQ_P11_TOKEN_CIPHERS_H

#include "TQPkcs11.h"
#include "obj_mgr/ObjSession.h"

// The session-key objects hold 16 key bytes: another key length is
// CKR_FUNCTION_FAILED. The CBC forms take a 16-byte IV.
CK_RV token_specific_aes_ecb(obj_session* sess, const CK_BYTE* in, CK_ULONG len, CK_BYTE* out,
                             CK_ULONG* out_len, const CK_BYTE* key, CK_ULONG key_len,
                             CK_ULONG direction);
CK_RV token_specific_aes_cbc(obj_session* sess, const CK_BYTE* in, CK_ULONG len, CK_BYTE* out,
                             CK_ULONG* out_len, const CK_BYTE* key, CK_ULONG key_len,
                             const CK_BYTE* iv, CK_ULONG direction);
CK_RV token_specific_ssf33_ecb(obj_session* sess, const CK_BYTE* in, CK_ULONG len, CK_BYTE* out,
                               CK_ULONG* out_len, const CK_BYTE* key, CK_ULONG key_len,
                               CK_ULONG direction);
CK_RV token_specific_ssf33_cbc(obj_session* sess, const CK_BYTE* in, CK_ULONG len, CK_BYTE* out,
                               CK_ULONG* out_len, const CK_BYTE* key, CK_ULONG key_len,
                               const CK_BYTE* iv, CK_ULONG direction);
CK_RV token_specific_sms4_ecb(obj_session* sess, const CK_BYTE* in, CK_ULONG len, CK_BYTE* out,
                              CK_ULONG* out_len, const CK_BYTE* key, CK_ULONG key_len,
                              CK_ULONG direction);
CK_RV token_specific_sms4_cbc(obj_session* sess, const CK_BYTE* in, CK_ULONG len, CK_BYTE* out,
                              CK_ULONG* out_len, const CK_BYTE* key, CK_ULONG key_len,
                              const CK_BYTE* iv, CK_ULONG direction);
CK_RV token_specific_sm1_ecb(obj_session* sess, const CK_BYTE* in, CK_ULONG len, CK_BYTE* out,
                             CK_ULONG* out_len, const CK_BYTE* key, CK_ULONG key_len,
                             CK_ULONG direction);
CK_RV token_specific_sm1_cbc(obj_session* sess, const CK_BYTE* in, CK_ULONG len, CK_BYTE* out,
                             CK_ULONG* out_len, const CK_BYTE* key, CK_ULONG key_len,
                             const CK_BYTE* iv, CK_ULONG direction);

// DES (8-byte key) and three-key triple DES (24 bytes); the CBC forms leave
// the last ciphertext block in the 8-byte IV, so that a next call continues.
CK_RV token_specific_des_ecb(const CK_BYTE* in, CK_ULONG len, CK_BYTE* out, CK_ULONG* out_len,
                             const CK_BYTE* key, CK_ULONG encrypt);
CK_RV token_specific_des_cbc(const CK_BYTE* in, CK_ULONG len, CK_BYTE* out, CK_ULONG* out_len,
                             const CK_BYTE* key, CK_BYTE* iv, CK_ULONG encrypt);
CK_RV token_specific_tdes_ecb(const CK_BYTE* in, CK_ULONG len, CK_BYTE* out, CK_ULONG* out_len,
                              const CK_BYTE* key, CK_ULONG encrypt);
CK_RV token_specific_tdes_cbc(const CK_BYTE* in, CK_ULONG len, CK_BYTE* out, CK_ULONG* out_len,
                              const CK_BYTE* key, CK_BYTE* iv, CK_ULONG encrypt);

// len random key bytes (the random source below).
CK_RV token_specific_des_key_gen(CK_BYTE* key, CK_ULONG len);
CK_RV token_specific_aes_key_gen(CK_BYTE* key, CK_ULONG len);
CK_RV token_specific_ssf33_key_gen(CK_BYTE* key, CK_ULONG len);
CK_RV token_specific_sms4_key_gen(CK_BYTE* key, CK_ULONG len);
CK_RV token_specific_sm1_key_gen(CK_BYTE* key, CK_ULONG len);

// len bytes of the operating system's random generator: CKR_OK;
// CKR_ARGUMENTS_BAD for a null buffer or a length of 0; CKR_FUNCTION_FAILED,
// with the buffer zeroed, when the generator fails.
CK_RV token_rng(CK_BYTE* buffer, CK_ULONG len);

#endif
