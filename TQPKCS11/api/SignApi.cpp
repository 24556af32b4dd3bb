// Signatures and their verification: the dispatch goes to sign_mgr_* and
// verify_mgr_* once those managers are built; until then
// CKR_FUNCTION_NOT_SUPPORTED.
#include "P11Steps.h"
#include "TQExport.h"

namespace
{
// C_SignInit tests the session before the mechanism; the others the other
// way round.
CK_RV signInit(const char* name, P11Op op, bool sessionFirst, CK_SESSION_HANDLE hSession,
               CK_MECHANISM_PTR pMechanism)
{
    return p11_entry(name,
                     [&](P11Frame& f)
                     {
                         f.args(pMechanism);
                         if (sessionFirst)
                             f.session(hSession).mechanism(pMechanism);
                         else
                             f.mechanism(pMechanism).session(hSession);
                         f.token().start(op);
                         return f.dispatch(p11_not_built);  // sign_mgr_init / verify_mgr_init
                     });
}
}  // namespace

CK_RV p11_sign_update(P11Frame& f, CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG)
{
    f.args(pPart).session(hSession).cont(P11_OP_SIGN);
    return f.dispatch(p11_not_built, P11End::AnyError);  // sign_mgr_sign_update
}

CK_RV p11_verify_update(P11Frame& f, CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG)
{
    f.args(pPart).session(hSession).cont(P11_OP_VERIFY);
    return f.dispatch(p11_not_built, P11End::AnyError);  // verify_mgr_verify_update
}

TQ_EXPORT_C CK_RV C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                             CK_OBJECT_HANDLE)
{
    return signInit("C_SignInit", P11_OP_SIGN, true, hSession, pMechanism);
}

TQ_EXPORT_C CK_RV C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG,
                         CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen)
{
    return p11_entry("C_Sign",
                     [&](P11Frame& f)
                     {
                         f.args(pData, pulSignatureLen).session(hSession).cont(P11_OP_SIGN);
                         return f.dispatch(p11_not_built, P11End::E, pSignature != nullptr);
                     });
}

TQ_EXPORT_C CK_RV C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
{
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
                         return f.dispatch(p11_not_built, P11End::E, pSignature != nullptr);
                     });
}

TQ_EXPORT_C CK_RV C_SignRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                    CK_OBJECT_HANDLE)
{
    return signInit("C_SignRecoverInit", P11_OP_SIGN, false, hSession, pMechanism);
}

TQ_EXPORT_C CK_RV C_SignRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG,
                                CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen)
{
    return p11_entry("C_SignRecover",
                     [&](P11Frame& f)
                     {
                         f.args(pData, pulSignatureLen).session(hSession).cont(P11_OP_SIGN, true);
                         return f.dispatch(p11_not_built, P11End::E, pSignature != nullptr);
                     });
}

TQ_EXPORT_C CK_RV C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                               CK_OBJECT_HANDLE)
{
    return signInit("C_VerifyInit", P11_OP_VERIFY, false, hSession, pMechanism);
}

TQ_EXPORT_C CK_RV C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG,
                           CK_BYTE_PTR pSignature, CK_ULONG)
{
    return p11_entry("C_Verify",
                     [&](P11Frame& f)
                     {
                         f.args(pData, pSignature).session(hSession).cont(P11_OP_VERIFY);
                         return f.dispatch(p11_not_built, P11End::Always);
                     });
}

TQ_EXPORT_C CK_RV C_VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
{
    return p11_entry("C_VerifyUpdate",
                     [&](P11Frame& f) { return p11_verify_update(f, hSession, pPart, ulPartLen); });
}

TQ_EXPORT_C CK_RV C_VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG)
{
    return p11_entry("C_VerifyFinal",
                     [&](P11Frame& f)
                     {
                         f.args(pSignature).session(hSession).cont(P11_OP_VERIFY);
                         return f.dispatch(p11_not_built, P11End::Always);
                     });
}

TQ_EXPORT_C CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                      CK_OBJECT_HANDLE)
{
    return signInit("C_VerifyRecoverInit", P11_OP_VERIFY, false, hSession, pMechanism);
}

TQ_EXPORT_C CK_RV C_VerifyRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG,
                                  CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen)
{
    return p11_entry("C_VerifyRecover",
                     [&](P11Frame& f)
                     {
                         f.args(pSignature, pulDataLen).session(hSession).cont(P11_OP_VERIFY, true);
                         return f.dispatch(p11_not_built, P11End::E, pData != nullptr);
                     });
}
