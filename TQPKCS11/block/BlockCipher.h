// The block-cipher mechanisms: AES and SSF33 (16-byte blocks) through session
// keys of the token kernel (binding/TokenCiphers.h; SSF33 is computed on the
// key), DES and triple DES (8-byte blocks) in the provider's own code, each in
// ECB, CBC and CBC with PKCS padding, single part, update and final.
//
// Every routine takes the shape of its manager call: the session, length_only
// (TRUE when the application passed no output buffer: only the length is
// stored and nothing changes), the crypt_context, the data, the output and
// its length (room on entry, bytes written on return). A short buffer answers
// CKR_BUFFER_TOO_SMALL with the length needed and changes nothing, so the call
// can be repeated. The key value is fetched from the context's key object at
// every call that ciphers; CKA_VALUE must have its key type's length (DES 8,
// DES2 16, DES3 24, AES 16, SSF33 16), else CKR_KEY_SIZE_RANGE. Removed padding
// must be n bytes of value n, 1 <= n <= B, else CKR_ENCRYPTED_DATA_INVALID.
#ifndef TQ_P11_BLOCK_CIPHER_H
#define TQ_P11_BLOCK_CIPHER_H

#include "TQPkcs11.h"
#include "crypt/CryptMgr.h"

// The block size and context record size of a block mechanism; false for
// any other mechanism.
bool block_mech_info(CK_MECHANISM_TYPE mech, CK_ULONG* block, CK_ULONG* context_len);

// The key length the mechanism's key type must have (CKK_DES2 and CKK_DES3
// for the triple-DES mechanisms): CKR_KEY_SIZE_RANGE unless the object's
// CKA_VALUE has it, CKR_FUNCTION_FAILED without a value.
CK_RV block_key_check(CK_MECHANISM_TYPE mech, CK_ULONG key_type, const CK_ATTRIBUTE* value);

// The routines of the fifteen mechanisms, named after the family and mode.
#define P11_BLOCK_ROUTINES_(enc, dec, prefix)                                                  \
    CK_RV enc(obj_session* sess, CK_BBOOL length_only, crypt_context* ctx, const CK_BYTE* in,  \
              CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len);                               \
    CK_RV dec(obj_session* sess, CK_BBOOL length_only, crypt_context* ctx, const CK_BYTE* in,  \
              CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len);                               \
    CK_RV prefix##_encrypt_update(obj_session* sess, CK_BBOOL length_only, crypt_context* ctx, \
                                  const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out,            \
                                  CK_ULONG* out_len);                                          \
    CK_RV prefix##_decrypt_update(obj_session* sess, CK_BBOOL length_only, crypt_context* ctx, \
                                  const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out,            \
                                  CK_ULONG* out_len);                                          \
    CK_RV prefix##_encrypt_final(obj_session* sess, CK_BBOOL length_only, crypt_context* ctx,  \
                                 CK_BYTE* out, CK_ULONG* out_len);                             \
    CK_RV prefix##_decrypt_final(obj_session* sess, CK_BBOOL length_only, crypt_context* ctx,  \
                                 CK_BYTE* out, CK_ULONG* out_len);
P11_BLOCK_ROUTINES_(pk_des_ecb_encrypt, des_ecb_decrypt, des_ecb)
P11_BLOCK_ROUTINES_(pk_des_cbc_encrypt, des_cbc_decrypt, des_cbc)
P11_BLOCK_ROUTINES_(des_cbc_pad_encrypt, des_cbc_pad_decrypt, des_cbc_pad)
P11_BLOCK_ROUTINES_(des3_ecb_encrypt, des3_ecb_decrypt, des3_ecb)
P11_BLOCK_ROUTINES_(des3_cbc_encrypt, des3_cbc_decrypt, des3_cbc)
P11_BLOCK_ROUTINES_(des3_cbc_pad_encrypt, des3_cbc_pad_decrypt, des3_cbc_pad)
P11_BLOCK_ROUTINES_(aes_ecb_encrypt, aes_ecb_decrypt, aes_ecb)
P11_BLOCK_ROUTINES_(aes_cbc_encrypt, aes_cbc_decrypt, aes_cbc)
P11_BLOCK_ROUTINES_(aes_cbc_pad_encrypt, aes_cbc_pad_decrypt, aes_cbc_pad)
P11_BLOCK_ROUTINES_(ssf33_ecb_encrypt, ssf33_ecb_decrypt, ssf33_ecb)
P11_BLOCK_ROUTINES_(ssf33_cbc_encrypt, ssf33_cbc_decrypt, ssf33_cbc)
P11_BLOCK_ROUTINES_(ssf33_cbc_pad_encrypt, ssf33_cbc_pad_decrypt, ssf33_cbc_pad)
#undef P11_BLOCK_ROUTINES_

// Wrap padding, before key data are encrypted with an ECB or CBC mechanism:
// a length that is not a multiple of B is rounded up and stored (also for a
// length query); unless length_only, *data (malloc'd by the caller) is
// replaced by a new buffer of that length with zero bytes added, the old one
// wiped and freed. CKR_HOST_MEMORY leaves data and length unchanged;
// CKR_FUNCTION_FAILED for a null length (or null data without length_only).
CK_RV ckm_aes_wrap_format(CK_BBOOL length_only, CK_BYTE** data, CK_ULONG* data_len);
CK_RV ckm_des_wrap_format(CK_BBOOL length_only, CK_BYTE** data, CK_ULONG* data_len);
CK_RV ckm_ssf33_wrap_format(CK_BBOOL length_only, CK_BYTE** data, CK_ULONG* data_len);

// One cipher step over whole blocks with a key value and (CBC) an IV that
// the caller gives, without a context; the IV is not changed. Input, output,
// key and IV must be given and *out_len must be at least in_len: when it is
// not, the CBC encryptions of AES, DES and triple DES answer
// CKR_BUFFER_TOO_SMALL with in_len, the others CKR_FUNCTION_FAILED. Data that
// are not whole blocks: CKR_DATA_LEN_RANGE. DES takes an 8-byte key, triple
// DES 24 bytes (K1 K2 K3), AES and SSF33 16 bytes.
CK_RV ckm_aes_ecb_encrypt(obj_session* sess, const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out,
                          CK_ULONG* out_len, const CK_BYTE* key, CK_ULONG key_len);
CK_RV ckm_aes_ecb_decrypt(obj_session* sess, const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out,
                          CK_ULONG* out_len, const CK_BYTE* key, CK_ULONG key_len);
CK_RV ckm_aes_cbc_encrypt(obj_session* sess, const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out,
                          CK_ULONG* out_len, const CK_BYTE* iv, const CK_BYTE* key,
                          CK_ULONG key_len);
CK_RV ckm_aes_cbc_decrypt(obj_session* sess, const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out,
                          CK_ULONG* out_len, const CK_BYTE* iv, const CK_BYTE* key,
                          CK_ULONG key_len);
CK_RV ckm_ssf33_ecb_encrypt(obj_session* sess, const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out,
                            CK_ULONG* out_len, const CK_BYTE* key, CK_ULONG key_len);
CK_RV ckm_ssf33_ecb_decrypt(obj_session* sess, const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out,
                            CK_ULONG* out_len, const CK_BYTE* key, CK_ULONG key_len);
CK_RV ckm_ssf33_cbc_encrypt(obj_session* sess, const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out,
                            CK_ULONG* out_len, const CK_BYTE* iv, const CK_BYTE* key,
                            CK_ULONG key_len);
CK_RV ckm_ssf33_cbc_decrypt(obj_session* sess, const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out,
                            CK_ULONG* out_len, const CK_BYTE* iv, const CK_BYTE* key,
                            CK_ULONG key_len);
CK_RV ckm_des_ecb_encrypt(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len,
                          const CK_BYTE* key);
CK_RV ckm_des_ecb_decrypt(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len,
                          const CK_BYTE* key);
CK_RV ckm_des_cbc_encrypt(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len,
                          const CK_BYTE* iv, const CK_BYTE* key);
CK_RV ckm_des_cbc_decrypt(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len,
                          const CK_BYTE* iv, const CK_BYTE* key);
CK_RV ckm_des3_ecb_encrypt(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len,
                           const CK_BYTE* key);
CK_RV ckm_des3_ecb_decrypt(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len,
                           const CK_BYTE* key);
CK_RV ckm_des3_cbc_encrypt(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len,
                           const CK_BYTE* iv, const CK_BYTE* key);
CK_RV ckm_des3_cbc_decrypt(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len,
                           const CK_BYTE* iv, const CK_BYTE* key);

#endif
