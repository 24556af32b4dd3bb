// The sign and verify managers: one signing and one verification per
// session; init checks the key against the mechanism and copies it, the
// other calls go to the mechanism's routine (rsa/, sm2/, digest/). The
// managers never end an operation: the entry points do.
#ifndef TQ_P11_SIGN_MGR_H
#define TQ_P11_SIGN_MGR_H

#include "TQPkcs11.h"
#include "binding/TokenKeyPair.h"
#include "digest/DigestMgr.h"
#include "obj_mgr/ObjSession.h"
#include "object/P11Object.h"

// The record of the hash-then-sign RSA, SM2 and SSL 3.0 MAC mechanisms: the
// hash-then-sign RSA and the MAC mechanisms feed their hash object in
// `digest` as data arrive; an SM2 signature's record stays zero.
struct sign_mech_state
{
    digest_context digest;
    CK_ULONG started;
};

struct sign_verify_context
{
    CK_OBJECT_HANDLE key;
    CK_MECHANISM mech;  // pParameter: the context's own copy, or null
    void* context;      // a sign_mech_state, or null
    CK_ULONG context_len;
    CK_BBOOL multi_part;
    CK_BBOOL recover;
    CK_BBOOL active;
    // The signing's card key, held from sign_mgr_hold_key to the cleanup.
    p11_held_key held_key;
    // The last signing's card key, kept open after its cleanup for the
    // session's next signing with the same key: a signature then sends the
    // key nothing but its signing command (sign_mgr_release closes it).
    p11_held_key parked;
    // The key object the parked key was opened for.
    CK_OBJECT_HANDLE parked_for;
};

CK_RV sign_mgr_init(obj_session* sess, sign_verify_context* ctx, const CK_MECHANISM* mech,
                    CK_BBOOL recover, CK_OBJECT_HANDLE key);
CK_RV sign_mgr_sign(obj_session* sess, CK_BBOOL length_only, sign_verify_context* ctx,
                    const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len);
CK_RV sign_mgr_sign_update(obj_session* sess, sign_verify_context* ctx, const CK_BYTE* in,
                           CK_ULONG in_len);
CK_RV sign_mgr_sign_final(obj_session* sess, CK_BBOOL length_only, sign_verify_context* ctx,
                          CK_BYTE* out, CK_ULONG* out_len);
CK_RV sign_mgr_sign_recover(obj_session* sess, CK_BBOOL length_only, sign_verify_context* ctx,
                            const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len);
CK_RV sign_mgr_cleanup(sign_verify_context* ctx);
// After a successful init: the card key of an RSA or SM2 signing with a key
// on the key opened once for the whole operation, so that each signature
// sends the key its signing command alone; the cleanup closes it. Nothing is
// held for other mechanisms or when the key cannot be opened: each
// signature then opens it for itself. CKR_OK, or the failure to open it.
// The key of the context's last signing is taken again when it is this
// object's.
CK_RV sign_mgr_hold_key(obj_session* sess, sign_verify_context* ctx);
// Closes the card key kept from the last signing (the key changed, or the
// session ends).
void sign_mgr_release(sign_verify_context* ctx);
CK_RV verify_mgr_init(obj_session* sess, sign_verify_context* ctx, const CK_MECHANISM* mech,
                      CK_BBOOL recover, CK_OBJECT_HANDLE key);
CK_RV verify_mgr_verify(obj_session* sess, sign_verify_context* ctx, const CK_BYTE* data,
                        CK_ULONG data_len, const CK_BYTE* sig, CK_ULONG sig_len);
CK_RV verify_mgr_verify_update(obj_session* sess, sign_verify_context* ctx, const CK_BYTE* data,
                               CK_ULONG data_len);
CK_RV verify_mgr_verify_final(obj_session* sess, sign_verify_context* ctx, const CK_BYTE* sig,
                              CK_ULONG sig_len);
CK_RV verify_mgr_verify_recover(obj_session* sess, CK_BBOOL length_only, sign_verify_context* ctx,
                                const CK_BYTE* sig, CK_ULONG sig_len, CK_BYTE* out,
                                CK_ULONG* out_len);
CK_RV verify_mgr_cleanup(sign_verify_context* ctx);

// The context's key object: the lookup's CKR_OBJECT_HANDLE_INVALID when its
// handle names none (any more).
CK_RV sign_key_object(const sign_verify_context* ctx, p11_object** obj);

#endif
