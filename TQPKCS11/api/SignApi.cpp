// Signatures and their verification: the frame's tests, then the sign and
// verify managers on the session's contexts. The frame ends an operation as
// its rule says; init's flags go into the frame's record.
#include "P11Steps.h"
#include "TQExport.h"
#include "TokenCheck.h"
#include "obj_mgr/KeyHoldings.h"
#include "obj_mgr/ObjMgr.h"
#include "sign/SignMgr.h"

namespace
{
// A signature's call on the session's signing. One the key object's public
// values did not verify dropped the object's pair (CKR_KEY_HANDLE_INVALID);
// after a failure, as a pair replaced by one of another size or kind gives,
// the key is asked whether it still holds the object (P11Frame::
// keyStillHeld; a key that went away cannot answer: the frame's check of the
// key answers then). Either way the card key held for it is closed.
template <typename F>
CK_RV signing(P11Frame& f, p11_session* s, F&& call)
{
    // The handle is copied before the call runs. Read as an argument beside call(), it could be
    // taken before or after call() has worked on sign_ctx, since the order of arguments is
    // unspecified.
    const CK_OBJECT_HANDLE key = s->sign_ctx.key;
    // call() has finished before keyStillHeld is entered, so the signature's own result is its
    // input, and what it returns replaces that result from here on.
    const CK_RV rv = f.keyStillHeld(key, call());
    // Other failures leave the context as it is here; whether the operation ends is then up to the
    // rule given to dispatch.
    if (rv == CKR_KEY_HANDLE_INVALID)
    {
        // held_key is a member of sign_ctx, so it is closed while the context is still whole, and
        // the context is released after it.
        p11_held_key_close(&s->sign_ctx.held_key);
        sign_mgr_release(&s->sign_ctx);
    }
    return rv;
}

// C_SignInit tests the session before the mechanism; the others the other
// way round.
CK_RV signInit(const char* name, P11Op op, bool recover, bool sessionFirst,
               CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    // The body of all four init calls. They differ in op, recover and sessionFirst:
    // C_SignRecoverInit, for one, passes P11_OP_SIGN, true, false.
    return p11_entry(
        name,
        [&](P11Frame& f)
        {
            f.args(pMechanism);
            if (sessionFirst)
                f.session(hSession).mechanism(pMechanism);
            else
                f.mechanism(pMechanism).session(hSession);
            // A recover init starts the same op as the plain one, so C_SignInit and
            // C_SignRecoverInit both work on sign_ctx under P11_OP_SIGN. What tells them apart is
            // the recover flag, which goes to the manager below.
            f.token().start(op);
            if (op == P11_OP_SIGN)
                f.signingKey(hKey);
            else
                f.key(hKey);
            return f.dispatch(
                [&]
                {
                    p11_session* s = f.Session();
                    const CK_BBOOL r = recover ? CK_TRUE : CK_FALSE;
                    // The flag is copied, not kept as a pointer, because the manager's init below
                    // may change it and session_op_follow needs the value from before.
                    const CK_BBOOL before = *session_op_manager_active(s, op);
                    // The op picks the manager and the context together. A context given to the
                    // other manager's calls would not match what cont(op) asks for later.
                    CK_RV rv = op == P11_OP_SIGN
                                   ? sign_mgr_init(&s->obj, &s->sign_ctx, pMechanism, r, hKey)
                                   : verify_mgr_init(&s->obj, &s->verify_ctx, pMechanism, r, hKey);
                    // A key that cannot be held is opened again at each
                    // signature, unless it went away.
                    if (rv == CKR_OK && op == P11_OP_SIGN &&
                        sign_mgr_hold_key(&s->obj, &s->sign_ctx) != CKR_OK &&
                        p11_token_failure(s, CKR_FUNCTION_FAILED) == CKR_DEVICE_REMOVED)
                    {
                        // The init itself had succeeded, so the context is already set up. It is
                        // cleaned here so that a call answering CKR_DEVICE_REMOVED leaves no
                        // prepared signature behind. When the key could not be held for another
                        // reason, rv stays CKR_OK and the context stays.
                        sign_mgr_cleanup(&s->sign_ctx);
                        rv = CKR_DEVICE_REMOVED;
                    }
                    // Reached after success, a failed init and the cleanup above alike, so it must
                    // stay the last step before the return: it follows the manager's final state,
                    // not one in between.
                    session_op_follow(s, op, before);
                    return rv;
                });
        });
}
}  // namespace

// Takes the caller's frame instead of opening one with p11_entry. It stands outside the unnamed
// namespace, so a function in another source file that already runs in a frame can use it too.
CK_RV p11_sign_update(P11Frame& f, CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart,
                      CK_ULONG ulPartLen)
{
    // The frame gets the pointer without ulPartLen, so its test of pPart cannot take an empty part
    // into account.
    f.args(pPart).session(hSession).cont(P11_OP_SIGN);
    return f.dispatch(
        [&]
        {
            p11_session* s = f.Session();
            // The manager is called without signing(): an update yields no signature, and the
            // check of the key belongs to the calls that do.
            return sign_mgr_sign_update(&s->obj, &s->sign_ctx, pPart, ulPartLen);
        },
        P11End::AnyError);
}

// The verifying twin of p11_sign_update, with the same use of the caller's frame, on verify_ctx
// and P11_OP_VERIFY.
CK_RV p11_verify_update(P11Frame& f, CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart,
                        CK_ULONG ulPartLen)
{
    f.args(pPart).session(hSession).cont(P11_OP_VERIFY);
    // An update has no output buffer and so no size query. That is why the end rule comes without
    // the extra flag that C_Sign passes.
    return f.dispatch(
        [&]
        {
            p11_session* s = f.Session();
            return verify_mgr_verify_update(&s->obj, &s->verify_ctx, pPart, ulPartLen);
        },
        P11End::AnyError);
}

TQ_EXPORT_C CK_RV C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                             CK_OBJECT_HANDLE hKey)
{
    return signInit("C_SignInit", P11_OP_SIGN, false, true, hSession, pMechanism, hKey);
}

TQ_EXPORT_C CK_RV C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                         CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen)
{
    // A null pSignature asks for the length alone, as PKCS#11 has it. The manager is told so by
    // its second argument, and dispatch gets the opposite test as its last one. The two must stay
    // in step: a size query gives true to the manager and false to the frame, a real signature the
    // reverse.
    return p11_entry("C_Sign",
                     [&](P11Frame& f)
                     {
                         f.args(pData, pulSignatureLen).session(hSession).cont(P11_OP_SIGN);
                         return f.dispatch(
                             [&]
                             {
                                 p11_session* s = f.Session();
                                 return signing(f, s,
                                                [&]
                                                {
                                                    return sign_mgr_sign(
                                                        &s->obj, pSignature == nullptr,
                                                        &s->sign_ctx, pData, ulDataLen, pSignature,
                                                        pulSignatureLen);
                                                });
                             },
                             P11End::E, pSignature != nullptr);
                     });
}

TQ_EXPORT_C CK_RV C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
{
    // The name is logged by the entry, the work is done in p11_sign_update on the frame the entry
    // opened.
    return p11_entry("C_SignUpdate",
                     [&](P11Frame& f) { return p11_sign_update(f, hSession, pPart, ulPartLen); });
}

TQ_EXPORT_C CK_RV C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                              CK_ULONG_PTR pulSignatureLen)
{
    return p11_entry("C_SignFinal",
                     [&](P11Frame& f)
                     {
                         f.args(pulSignatureLen).session(hSession).cont(P11_OP_SIGN);
                         // The data came in through C_SignUpdate, so just the signature buffer and
                         // its length go to the manager. The size query works as in C_Sign, and
                         // signing() looks after the held key here as well.
                         return f.dispatch(
                             [&]
                             {
                                 p11_session* s = f.Session();
                                 return signing(f, s,
                                                [&]
                                                {
                                                    return sign_mgr_sign_final(
                                                        &s->obj, pSignature == nullptr,
                                                        &s->sign_ctx, pSignature, pulSignatureLen);
                                                });
                             },
                             P11End::E, pSignature != nullptr);
                     });
}

TQ_EXPORT_C CK_RV C_SignRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                    CK_OBJECT_HANDLE hKey)
{
    return signInit("C_SignRecoverInit", P11_OP_SIGN, true, false, hSession, pMechanism, hKey);
}

TQ_EXPORT_C CK_RV C_SignRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                                CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen)
{
    return p11_entry("C_SignRecover",
                     [&](P11Frame& f)
                     {
                         // The second argument of cont asks for an operation begun with recover.
                         // Both kinds run under P11_OP_SIGN, so without it a context from
                         // C_SignInit could not be told from one of C_SignRecoverInit at this
                         // point.
                         f.args(pData, pulSignatureLen).session(hSession).cont(P11_OP_SIGN, true);
                         return f.dispatch(
                             [&]
                             {
                                 p11_session* s = f.Session();
                                 return signing(f, s,
                                                [&]
                                                {
                                                    return sign_mgr_sign_recover(
                                                        &s->obj, pSignature == nullptr,
                                                        &s->sign_ctx, pData, ulDataLen, pSignature,
                                                        pulSignatureLen);
                                                });
                             },
                             P11End::E, pSignature != nullptr);
                     });
}

TQ_EXPORT_C CK_RV C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                               CK_OBJECT_HANDLE hKey)
{
    return signInit("C_VerifyInit", P11_OP_VERIFY, false, false, hSession, pMechanism, hKey);
}

TQ_EXPORT_C CK_RV C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                           CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen)
{
    return p11_entry("C_Verify",
                     [&](P11Frame& f)
                     {
                         // Both pointers are inputs here, so both go to the frame's test before
                         // the session is looked up.
                         f.args(pData, pSignature).session(hSession).cont(P11_OP_VERIFY);
                         // Verification writes nothing back, so there is no size query that would
                         // have to leave the operation open. By PKCS#11 it ends with this call,
                         // whether the signature matched or not.
                         return f.dispatch(
                             [&]
                             {
                                 p11_session* s = f.Session();
                                 // signing() is not needed: signInit holds a card key for
                                 // P11_OP_SIGN alone, so there is none to close after a
                                 // verification.
                                 return verify_mgr_verify(&s->obj, &s->verify_ctx, pData, ulDataLen,
                                                          pSignature, ulSignatureLen);
                             },
                             P11End::Always);
                     });
}

TQ_EXPORT_C CK_RV C_VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
{
    return p11_entry("C_VerifyUpdate",
                     [&](P11Frame& f) { return p11_verify_update(f, hSession, pPart, ulPartLen); });
}

TQ_EXPORT_C CK_RV C_VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                                CK_ULONG ulSignatureLen)
{
    return p11_entry("C_VerifyFinal",
                     [&](P11Frame& f)
                     {
                         f.args(pSignature).session(hSession).cont(P11_OP_VERIFY);
                         // Ends the operation as C_Verify does. A caller who wants to test a
                         // second signature over the same parts has to start again with
                         // C_VerifyInit.
                         return f.dispatch(
                             [&]
                             {
                                 p11_session* s = f.Session();
                                 return verify_mgr_verify_final(&s->obj, &s->verify_ctx, pSignature,
                                                                ulSignatureLen);
                             },
                             P11End::Always);
                     });
}

TQ_EXPORT_C CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                      CK_OBJECT_HANDLE hKey)
{
    return signInit("C_VerifyRecoverInit", P11_OP_VERIFY, true, false, hSession, pMechanism, hKey);
}

TQ_EXPORT_C CK_RV C_VerifyRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                                  CK_ULONG ulSignatureLen, CK_BYTE_PTR pData,
                                  CK_ULONG_PTR pulDataLen)
{
    return p11_entry("C_VerifyRecover",
                     [&](P11Frame& f)
                     {
                         // As in C_SignRecover, true asks for an operation begun with recover,
                         // here by C_VerifyRecoverInit.
                         f.args(pSignature, pulDataLen).session(hSession).cont(P11_OP_VERIFY, true);
                         return f.dispatch(
                             [&]
                             {
                                 p11_session* s = f.Session();
                                 // The output is pData, and pSignature is an input. So the size
                                 // query hangs on pData, both here and in the flag for dispatch
                                 // below.
                                 return verify_mgr_verify_recover(
                                     &s->obj, pData == nullptr, &s->verify_ctx, pSignature,
                                     ulSignatureLen, pData, pulDataLen);
                             },
                             P11End::E, pData != nullptr);
                     });
}
