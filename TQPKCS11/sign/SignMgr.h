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

// The record of the mechanisms that keep state: the hash-then-sign RSA
// mechanisms feed their hash object in `digest` as data arrive.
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
// signature then opens it for itself.
void sign_mgr_hold_key(obj_session* sess, sign_verify_context* ctx);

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

// The context's key object: CKR_KEY_HANDLE_INVALID when its handle names
// none.
CK_RV sign_key_object(const sign_verify_context* ctx, p11_object** obj);

#endif
