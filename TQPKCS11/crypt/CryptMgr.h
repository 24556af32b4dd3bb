// The encrypt and decrypt managers: one encryption and one decryption per
// session. Init checks the key and the mechanism and copies the parameter;
// the other calls go to the mechanism's routine (block/, rsa/, sm2/). The
// managers never end an operation and log nothing: the entry points end it.
#ifndef TQ_P11_CRYPT_MGR_H
#define TQ_P11_CRYPT_MGR_H

#include "TQPkcs11.h"
#include "obj_mgr/ObjSession.h"

// One operation in progress. Plain values only: a saved operation state is
// a byte copy of this record followed by the bytes of `context` and of the
// parameter, so the two pointers are all it refers to.
struct crypt_context
{
    CK_OBJECT_HANDLE key;
    CK_MECHANISM mech;  // pParameter: the context's own copy, or null; the
                        // CBC routines keep the chaining value in it
    void* context;      // a block_residue of context_len bytes, or null
    CK_ULONG context_len;
    CK_BBOOL multi_part;
    CK_BBOOL active;
};

// The bytes a block-cipher operation holds back between calls: data (B
// bytes used), then len (0 to B). The record is B + 16 bytes, 24 for the
// 8-byte-block families and 32 for the 16-byte ones (the sizes a saved state
// carries); `spare` stays 0.
template <CK_ULONG B>
struct block_residue_of
{
    CK_BYTE data[B];
    CK_ULONG len;
    CK_ULONG spare;
};
typedef block_residue_of<16> block_residue;   // AES, SSF33
typedef block_residue_of<8> block_residue_8;  // DES, triple DES
static_assert(sizeof(block_residue) == 32 && sizeof(block_residue_8) == 24,
              "residue records have the sizes saved states carry");
static_assert(sizeof(crypt_context) == 56, "a saved state copies 56 record bytes");

enum crypt_purpose
{
    CRYPT_ENCRYPT = 1,
    CRYPT_DECRYPT = 2,
    CRYPT_WRAP = 3,
    CRYPT_UNWRAP = 4
};

// The context record size of a mechanism the managers know (0 for RSA and
// SM2) and its block size (0 when it has none); false for any other
// mechanism. With crypt_mech_param_ok (the parameter length it takes; CKM_SM2
// decryption takes any), what a restored state must match.
bool crypt_mech_info(CK_MECHANISM_TYPE mech, CK_ULONG* context_len, CK_ULONG* block);
bool crypt_mech_param_ok(CK_MECHANISM_TYPE mech, bool decrypt, CK_ULONG param_len);

// purpose: CRYPT_ENCRYPT or CRYPT_WRAP.
CK_RV encr_mgr_init(obj_session* sess, crypt_context* ctx, CK_ULONG purpose,
                    const CK_MECHANISM* mech, CK_OBJECT_HANDLE key);
CK_RV encr_mgr_encrypt(obj_session* sess, CK_BBOOL length_only, crypt_context* ctx,
                       const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len);
CK_RV encr_mgr_encrypt_update(obj_session* sess, CK_BBOOL length_only, crypt_context* ctx,
                              const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len);
CK_RV encr_mgr_encrypt_final(obj_session* sess, CK_BBOOL length_only, crypt_context* ctx,
                             CK_BYTE* out, CK_ULONG* out_len);
// Ends the operation: the parameter copy and the record wiped and freed,
// every field 0. An idle context stays as it is.
CK_RV encr_mgr_cleanup(crypt_context* ctx);

// purpose: CRYPT_DECRYPT or CRYPT_UNWRAP.
CK_RV decr_mgr_init(obj_session* sess, crypt_context* ctx, CK_ULONG purpose,
                    const CK_MECHANISM* mech, CK_OBJECT_HANDLE key);
CK_RV decr_mgr_decrypt(obj_session* sess, CK_BBOOL length_only, crypt_context* ctx,
                       const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len);
CK_RV decr_mgr_decrypt_update(obj_session* sess, CK_BBOOL length_only, crypt_context* ctx,
                              const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len);
CK_RV decr_mgr_decrypt_final(obj_session* sess, CK_BBOOL length_only, crypt_context* ctx,
                             CK_BYTE* out, CK_ULONG* out_len);
CK_RV decr_mgr_cleanup(crypt_context* ctx);

#endif
