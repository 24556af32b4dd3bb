// Digests: the dispatch goes to digest_mgr_* once the digest manager is
// built; until then CKR_FUNCTION_NOT_SUPPORTED. The frame never ends a digest.
#include "P11Steps.h"
#include "TQExport.h"

CK_RV p11_digest_update(P11Frame& f, CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart,
                        CK_ULONG ulPartLen)
{
    f.arg_with_len(pPart, ulPartLen).session(hSession).cont(P11_OP_DIGEST);
    if (f.Ok() && pPart == nullptr)
        return CKR_OK;                 // nothing to digest
    return f.dispatch(p11_not_built);  // digest_mgr_digest_update
}

TQ_EXPORT_C CK_RV C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism)
{
    return p11_entry(
        "C_DigestInit",
        [&](P11Frame& f)
        {
            f.args(pMechanism).mechanism(pMechanism).session(hSession).token().start(P11_OP_DIGEST);
            return f.dispatch(p11_not_built);  // digest_mgr_init
        });
}

TQ_EXPORT_C CK_RV C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG, CK_BYTE_PTR,
                           CK_ULONG_PTR pulDigestLen)
{
    return p11_entry("C_Digest",
                     [&](P11Frame& f)
                     {
                         f.args(pData, pulDigestLen).session(hSession).cont(P11_OP_DIGEST);
                         return f.dispatch(p11_not_built);  // digest_mgr_digest
                     });
}

TQ_EXPORT_C CK_RV C_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
{
    return p11_entry("C_DigestUpdate",
                     [&](P11Frame& f) { return p11_digest_update(f, hSession, pPart, ulPartLen); });
}

TQ_EXPORT_C CK_RV C_DigestKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE)
{
    return p11_entry("C_DigestKey",
                     [&](P11Frame& f)
                     {
                         f.session(hSession).cont(P11_OP_DIGEST);
                         return f.dispatch(p11_not_built);  // digest_mgr_digest_key
                     });
}

TQ_EXPORT_C CK_RV C_DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG_PTR pulDigestLen)
{
    return p11_entry("C_DigestFinal",
                     [&](P11Frame& f)
                     {
                         f.args(pulDigestLen).session(hSession).cont(P11_OP_DIGEST);
                         return f.dispatch(p11_not_built);  // digest_mgr_digest_final
                     });
}
