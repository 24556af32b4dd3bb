// The digest manager: one digest per session over the token kernel's hash
// objects (software digests on the host), the HMACs built on it and the
// provider's random source entry.
#ifndef TQ_P11_DIGEST_MGR_H
#define TQ_P11_DIGEST_MGR_H

#include "TQPkcs11.h"
#include "obj_mgr/ObjSession.h"

struct sign_verify_context;

struct digest_context
{
    CK_MECHANISM mech;  // digests take no parameter
    void* context;      // the kernel's hash object, owned here
    CK_ULONG context_len;
    CK_BBOOL multi_part;
    CK_BBOOL active;
};

// The kernel's hash id and the digest length of a digest mechanism: false
// for any other mechanism.
bool digest_mech_info(CK_MECHANISM_TYPE mech, CK_ULONG* hash_id, CK_ULONG* len);

CK_RV digest_mgr_init(obj_session* sess, digest_context* ctx, const CK_MECHANISM* mech);
// Length queries and short buffers (CKR_BUFFER_TOO_SMALL with the length)
// keep the operation; every other answer ends it.
CK_RV digest_mgr_digest(obj_session* sess, CK_BBOOL length_only, digest_context* ctx,
                        const CK_BYTE* data, CK_ULONG len, CK_BYTE* out, CK_ULONG* out_len);
// A failure ends the operation.
CK_RV digest_mgr_digest_update(obj_session* sess, digest_context* ctx, const CK_BYTE* data,
                               CK_ULONG len);
// A secret key's CKA_VALUE fed in; every failure ends the operation.
CK_RV digest_mgr_digest_key(obj_session* sess, digest_context* ctx, CK_OBJECT_HANDLE key);
CK_RV digest_mgr_digest_final(obj_session* sess, CK_BBOOL length_only, digest_context* ctx,
                              CK_BYTE* out, CK_ULONG* out_len);
CK_RV digest_mgr_cleanup(digest_context* ctx);

// The HMAC mechanisms (MD2, MD5, SHA-1, SHA-256, SHA-384, SHA-512; plain and
// general-length): block length, MAC length and inner digest; false for any
// other mechanism.
bool hmac_mech_info(CK_MECHANISM_TYPE mech, CK_ULONG* block, CK_ULONG* mac_len,
                    CK_MECHANISM_TYPE* digest, bool* general);
// The MAC of the context's mechanism and key; the signature shape of the
// sign manager.
CK_RV hmac_sign(obj_session* sess, CK_BBOOL length_only, sign_verify_context* ctx,
                const CK_BYTE* data, CK_ULONG len, CK_BYTE* out, CK_ULONG* out_len);
// CKR_SIGNATURE_LEN_RANGE for a MAC of another length, CKR_SIGNATURE_INVALID
// for a different one (compared in constant time).
CK_RV hmac_verify(obj_session* sess, sign_verify_context* ctx, const CK_BYTE* data, CK_ULONG len,
                  const CK_BYTE* mac, CK_ULONG mac_len);

// The length convention of the calls that return data: a length query
// (length_only) or a buffer below need bytes gets need in *out_len and
// CKR_OK or CKR_BUFFER_TOO_SMALL in *rv; true when the call ends there.
bool p11_length_answer(CK_BBOOL length_only, CK_ULONG* out_len, CK_ULONG need, CK_RV* rv);

// len bytes of the random source: CKR_ARGUMENTS_BAD for a null buffer or a
// length of 0.
CK_RV rng_generate(CK_BYTE* buffer, CK_ULONG len);

// A kernel hash object's steps, shared by the hash-then-sign mechanisms.
CK_RV digest_hash_new(CK_ULONG hash_id, void** hash);
CK_RV digest_hash_update(void* hash, const CK_BYTE* data, CK_ULONG len);
// With a short buffer CKR_BUFFER_TOO_SMALL and the needed length, the hash
// untouched.
CK_RV digest_hash_final(void* hash, CK_BYTE* out, CK_ULONG* out_len);
void digest_hash_free(void* hash);

#endif
