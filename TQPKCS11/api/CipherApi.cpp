// Encryption and decryption: the frame's tests, then the encrypt and decrypt
// managers on the session's contexts. The frame ends an operation as its
// rule says; init's flags go into the frame's record.
#include "P11Steps.h"
#include "TQExport.h"
#include "crypt/CryptMgr.h"

namespace
{
// Picks the session's context for a direction. Anything other than P11_OP_ENCRYPT selects the
// decrypt context, so the callers must pass one of the two cipher operations. The two contexts are
// separate, so a session can have an encryption and a decryption under way together, as the
// combined calls of PKCS#11 need.
crypt_context* contextOf(p11_session* s, P11Op op)
{
    return op == P11_OP_ENCRYPT ? &s->encr_ctx : &s->decr_ctx;
}

// Shared body of both init calls. The name serves the entry alone; op decides the test, the
// context and the manager.
CK_RV cipherInit(const char* name, P11Op op, CK_SESSION_HANDLE hSession,
                 CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    return p11_entry(
        name,
        [&](P11Frame& f)
        {
            // The tests run from left to right: the mechanism pointer comes before its contents,
            // and the session before the token, the operation and the key that depend on it.
            f.args(pMechanism).mechanism(pMechanism).session(hSession).token().start(op).key(hKey);
            return f.dispatch(
                [&]
                {
                    p11_session* s = f.Session();
                    crypt_context* ctx = contextOf(s, op);
                    // Has to be read before the manager runs, since the init may change the active
                    // flag and the old value would be lost.
                    const CK_BBOOL before = ctx->active;
                    CK_RV rv = op == P11_OP_ENCRYPT
                                   ? encr_mgr_init(&s->obj, ctx, CRYPT_ENCRYPT, pMechanism, hKey)
                                   : decr_mgr_init(&s->obj, ctx, CRYPT_DECRYPT, pMechanism, hKey);
                    // Runs whatever rv is, so the frame's record also follows the context when an
                    // init fails. A return placed before this line would let the two drift apart.
                    session_op_follow(s, op, before);
                    return rv;
                });
        });
}

CK_RV cipherOneShot(const char* name, P11Op op, CK_SESSION_HANDLE hSession, CK_BYTE_PTR pIn,
                    CK_ULONG ulInLen, CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen)
{
    return p11_entry(name,
                     [&](P11Frame& f)
                     {
                         // pOut is left out of the argument tests on purpose: a null output buffer
                         // is a legal way to ask for the length. pulOutLen is needed in both
                         // cases, because the length goes there.
                         f.args(pIn, pulOutLen).session(hSession).cont(op);
                         // The arguments after the lambda belong to the ending of the operation:
                         // rule E, and whether output was wanted. PKCS#11 keeps an operation
                         // active after a successful length query, so that the caller can come
                         // back with a buffer; the rule therefore has to know which kind of call
                         // this was.
                         return f.dispatch(
                             [&]
                             {
                                 p11_session* s = f.Session();
                                 // With pOut null this is true and the manager is asked for the
                                 // size alone, while the frame gets false for pOut != nullptr. The
                                 // two flags are opposites and must be kept so.
                                 const CK_BBOOL lengthOnly = pOut == nullptr;
                                 if (op == P11_OP_ENCRYPT)
                                     return encr_mgr_encrypt(&s->obj, lengthOnly, &s->encr_ctx, pIn,
                                                             ulInLen, pOut, pulOutLen);
                                 // A decryption computes with its key on the key.
                                 const CK_OBJECT_HANDLE key = s->decr_ctx.key;
                                 // The key handle was copied before the call because the manager
                                 // receives the context by pointer and may alter it. Reading
                                 // s->decr_ctx.key directly in this argument list would leave it
                                 // open whether the read comes before or after the decryption, as
                                 // C++ does not fix the order of arguments.
                                 return f.keyStillHeld(
                                     key, decr_mgr_decrypt(&s->obj, lengthOnly, &s->decr_ctx, pIn,
                                                           ulInLen, pOut, pulOutLen));
                             },
                             P11End::E, pOut != nullptr);
                     });
}

CK_RV cipherFinal(const char* name, P11Op op, CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOut,
                  CK_ULONG_PTR pulOutLen)
{
    return p11_entry(name,
                     [&](P11Frame& f)
                     {
                         // There is no input to test in a final call; what remains to be put out
                         // comes from the context that earlier updates filled.
                         f.args(pulOutLen).session(hSession).cont(op);
                         return f.dispatch(
                             [&]
                             {
                                 p11_session* s = f.Session();
                                 const CK_BBOOL lengthOnly = pOut == nullptr;
                                 // Both branches return the manager's code to the frame, which
                                 // ends the operation by the same rule as the one-shot call.
                                 // Unlike there, the result of a final decryption does not pass
                                 // through keyStillHeld.
                                 return op == P11_OP_ENCRYPT
                                            ? encr_mgr_encrypt_final(&s->obj, lengthOnly,
                                                                     &s->encr_ctx, pOut, pulOutLen)
                                            : decr_mgr_decrypt_final(&s->obj, lengthOnly,
                                                                     &s->decr_ctx, pOut, pulOutLen);
                             },
                             P11End::E, pOut != nullptr);
                     });
}
}  // namespace

// Takes an open frame instead of entering one, so that C_EncryptUpdate and the combined calls
// share one body, each with its own choice of mutex. It must not call p11_entry itself.
CK_RV p11_encrypt_update(P11Frame& f, CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart,
                         CK_ULONG ulPartLen, CK_BYTE_PTR pEncryptedPart,
                         CK_ULONG_PTR pulEncryptedPartLen)
{
    f.args(pPart, pulEncryptedPartLen).session(hSession).cont(P11_OP_ENCRYPT);
    // An update uses another end rule than the one-shot and final calls, because a successful
    // update must leave the operation open for the next part.
    return f.dispatch(
        [&]
        {
            p11_session* s = f.Session();
            return encr_mgr_encrypt_update(&s->obj, pEncryptedPart == nullptr, &s->encr_ctx, pPart,
                                           ulPartLen, pEncryptedPart, pulEncryptedPartLen);
        },
        P11End::AnyErrorBut150);
}

// The decrypting twin of p11_encrypt_update, with the same contract: the caller supplies the
// frame, and a null pPart asks for the length. The combined calls read *pulPartLen after it, so on
// success it must hold the number of bytes produced.
CK_RV p11_decrypt_update(P11Frame& f, CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                         CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen)
{
    f.args(pEncryptedPart, pulPartLen).session(hSession).cont(P11_OP_DECRYPT);
    return f.dispatch(
        [&]
        {
            p11_session* s = f.Session();
            return decr_mgr_decrypt_update(&s->obj, pPart == nullptr, &s->decr_ctx, pEncryptedPart,
                                           ulEncryptedPartLen, pPart, pulPartLen);
        },
        P11End::AnyErrorBut150);
}

TQ_EXPORT_C CK_RV C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                CK_OBJECT_HANDLE hKey)
{
    return cipherInit("C_EncryptInit", P11_OP_ENCRYPT, hSession, pMechanism, hKey);
}

TQ_EXPORT_C CK_RV C_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                            CK_BYTE_PTR pEncryptedData, CK_ULONG_PTR pulEncryptedDataLen)
{
    return cipherOneShot("C_Encrypt", P11_OP_ENCRYPT, hSession, pData, ulDataLen, pEncryptedData,
                         pulEncryptedDataLen);
}

TQ_EXPORT_C CK_RV C_EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                                  CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen)
{
    // This entry names neither mutex nor init mode, so it gets the defaults of p11_entry; the
    // combined calls name both when they run the same body.
    return p11_entry("C_EncryptUpdate",
                     [&](P11Frame& f) {
                         return p11_encrypt_update(f, hSession, pPart, ulPartLen, pEncryptedPart,
                                                   pulEncryptedPartLen);
                     });
}

TQ_EXPORT_C CK_RV C_EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart,
                                 CK_ULONG_PTR pulLastEncryptedPartLen)
{
    return cipherFinal("C_EncryptFinal", P11_OP_ENCRYPT, hSession, pLastEncryptedPart,
                       pulLastEncryptedPartLen);
}

TQ_EXPORT_C CK_RV C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                CK_OBJECT_HANDLE hKey)
{
    return cipherInit("C_DecryptInit", P11_OP_DECRYPT, hSession, pMechanism, hKey);
}

TQ_EXPORT_C CK_RV C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData,
                            CK_ULONG ulEncryptedDataLen, CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen)
{
    // The ciphertext takes the place of pIn and the plaintext that of pOut, so a null pData is
    // what makes this a length query.
    return cipherOneShot("C_Decrypt", P11_OP_DECRYPT, hSession, pEncryptedData, ulEncryptedDataLen,
                         pData, pulDataLen);
}

TQ_EXPORT_C CK_RV C_DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                                  CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart,
                                  CK_ULONG_PTR pulPartLen)
{
    return p11_entry("C_DecryptUpdate",
                     [&](P11Frame& f) {
                         return p11_decrypt_update(f, hSession, pEncryptedPart, ulEncryptedPartLen,
                                                   pPart, pulPartLen);
                     });
}

TQ_EXPORT_C CK_RV C_DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart,
                                 CK_ULONG_PTR pulLastPartLen)
{
    return cipherFinal("C_DecryptFinal", P11_OP_DECRYPT, hSession, pLastPart, pulLastPartLen);
}
