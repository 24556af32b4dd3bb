// Digests: the frame's tests, then the digest manager on the session's
// context. The manager ends a digest itself (the frame never does); the
// frame's record follows it.
#include "P11Steps.h"
#include "TQExport.h"
#include "digest/DigestMgr.h"

namespace
{
// A manager call on the session's context, the frame's record synced after.
template <typename F>
CK_RV onDigest(P11Frame& f, F&& call)
{
    // No end rule is passed, unlike in the cipher calls: whether the digest goes on is read from
    // the context after the manager has run.
    return f.dispatch(
        [&]
        {
            p11_session* s = f.Session();
            // The state before the call has to be saved here, as a final or failed call may clear
            // the flag. session_op_follow needs it to bring the record in line, and it runs for
            // errors too.
            const CK_BBOOL before = s->digest_ctx.active;
            CK_RV rv = call(s);
            session_op_follow(s, P11_OP_DIGEST, before);
            return rv;
        });
}
}  // namespace

// Works on a frame opened by the caller, so the combined calls can run it as their second step
// without taking the mutex again.
CK_RV p11_digest_update(P11Frame& f, CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart,
                        CK_ULONG ulPartLen)
{
    // Pointer and length are tested as a pair, because a null pointer can be valid here, as the
    // next step shows.
    f.arg_with_len(pPart, ulPartLen).session(hSession).cont(P11_OP_DIGEST);
    // Ok() comes first so that a failed test is not turned into CKR_OK. With the tests passed, a
    // null part returns without reaching the manager, and the digest stays as it was.
    if (f.Ok() && pPart == nullptr)
        return CKR_OK;  // nothing to digest
    return onDigest(
        f, [&](p11_session* s)
        { return digest_mgr_digest_update(&s->obj, &s->digest_ctx, pPart, ulPartLen); });
}

TQ_EXPORT_C CK_RV C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism)
{
    return p11_entry(
        "C_DigestInit",
        [&](P11Frame& f)
        {
            f.args(pMechanism).mechanism(pMechanism).session(hSession).token().start(P11_OP_DIGEST);
            // Ok() also guards the dereference: pMechanism may be read only once the argument test
            // has passed. A length of 16 with a null pParameter fails here, while a length of 0
            // with a null pParameter goes on.
            if (f.Ok() && pMechanism->ulParameterLen != 0 && pMechanism->pParameter == nullptr)
                f.fail(CKR_MECHANISM_PARAM_INVALID);
            return onDigest(f, [&](p11_session* s)
                            { return digest_mgr_init(&s->obj, &s->digest_ctx, pMechanism); });
        });
}

TQ_EXPORT_C CK_RV C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                           CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen)
{
    return p11_entry("C_Digest",
                     [&](P11Frame& f)
                     {
                         // The data pointer is tested without its length here, and there is no
                         // shortcut for a null one as in p11_digest_update.
                         f.args(pData, pulDigestLen).session(hSession).cont(P11_OP_DIGEST);
                         return onDigest(f,
                                         [&](p11_session* s)
                                         {
                                             // A null pDigest asks for the length of the digest.
                                             // The manager then decides whether the context stays
                                             // active, and onDigest carries that into the record.
                                             return digest_mgr_digest(
                                                 &s->obj, pDigest == nullptr, &s->digest_ctx, pData,
                                                 ulDataLen, pDigest, pulDigestLen);
                                         });
                     });
}

TQ_EXPORT_C CK_RV C_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
{
    return p11_entry("C_DigestUpdate",
                     [&](P11Frame& f) { return p11_digest_update(f, hSession, pPart, ulPartLen); });
}

TQ_EXPORT_C CK_RV C_DigestKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey)
{
    return p11_entry("C_DigestKey",
                     [&](P11Frame& f)
                     {
                         // The key is tested last, after the session it is looked up through and
                         // the running digest it is to be fed into.
                         f.session(hSession).cont(P11_OP_DIGEST).key(hKey);
                         return onDigest(
                             f, [&](p11_session* s)
                             { return digest_mgr_digest_key(&s->obj, &s->digest_ctx, hKey); });
                     });
}

TQ_EXPORT_C CK_RV C_DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest,
                                CK_ULONG_PTR pulDigestLen)
{
    return p11_entry("C_DigestFinal",
                     [&](P11Frame& f)
                     {
                         // pDigest is not among the tested arguments, since null is the length
                         // query.
                         f.args(pulDigestLen).session(hSession).cont(P11_OP_DIGEST);
                         return onDigest(f,
                                         [&](p11_session* s)
                                         {
                                             return digest_mgr_digest_final(
                                                 &s->obj, pDigest == nullptr, &s->digest_ctx,
                                                 pDigest, pulDigestLen);
                                         });
                     });
}
