// Encryption and decryption: the dispatch goes to encr_mgr_* and decr_mgr_*
// once the cipher managers are built; until then CKR_FUNCTION_NOT_SUPPORTED.
#include "P11Steps.h"
#include "TQExport.h"

namespace
{
CK_RV cipherInit(const char* name, P11Op op, CK_SESSION_HANDLE hSession,
                 CK_MECHANISM_PTR pMechanism)
{
    return p11_entry(
        name,
        [&](P11Frame& f)
        {
            f.args(pMechanism).mechanism(pMechanism).session(hSession).token().start(op);
            return f.dispatch(p11_not_built);  // encr_mgr_init / decr_mgr_init
        });
}

CK_RV cipherOneShot(const char* name, P11Op op, CK_SESSION_HANDLE hSession, CK_BYTE_PTR pIn,
                    CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen)
{
    return p11_entry(name,
                     [&](P11Frame& f)
                     {
                         f.args(pIn, pulOutLen).session(hSession).cont(op);
                         return f.dispatch(p11_not_built, P11End::E, pOut != nullptr);
                     });
}

CK_RV cipherFinal(const char* name, P11Op op, CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOut,
                  CK_ULONG_PTR pulOutLen)
{
    return p11_entry(name,
                     [&](P11Frame& f)
                     {
                         f.args(pulOutLen).session(hSession).cont(op);
                         return f.dispatch(p11_not_built, P11End::E, pOut != nullptr);
                     });
}
}  // namespace

CK_RV p11_encrypt_update(P11Frame& f, CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG,
                         CK_BYTE_PTR, CK_ULONG_PTR pulEncryptedPartLen)
{
    f.args(pPart, pulEncryptedPartLen).session(hSession).cont(P11_OP_ENCRYPT);
    return f.dispatch(p11_not_built, P11End::AnyErrorBut150);  // encr_mgr_encrypt_update
}

CK_RV p11_decrypt_update(P11Frame& f, CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                         CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR pulPartLen)
{
    f.args(pEncryptedPart, pulPartLen).session(hSession).cont(P11_OP_DECRYPT);
    return f.dispatch(p11_not_built, P11End::AnyErrorBut150);  // decr_mgr_decrypt_update
}

TQ_EXPORT_C CK_RV C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                CK_OBJECT_HANDLE)
{
    return cipherInit("C_EncryptInit", P11_OP_ENCRYPT, hSession, pMechanism);
}

TQ_EXPORT_C CK_RV C_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG,
                            CK_BYTE_PTR pEncryptedData, CK_ULONG_PTR pulEncryptedDataLen)
{
    return cipherOneShot("C_Encrypt", P11_OP_ENCRYPT, hSession, pData, pEncryptedData,
                         pulEncryptedDataLen);
}

TQ_EXPORT_C CK_RV C_EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                                  CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen)
{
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
                                CK_OBJECT_HANDLE)
{
    return cipherInit("C_DecryptInit", P11_OP_DECRYPT, hSession, pMechanism);
}

TQ_EXPORT_C CK_RV C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData, CK_ULONG,
                            CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen)
{
    return cipherOneShot("C_Decrypt", P11_OP_DECRYPT, hSession, pEncryptedData, pData, pulDataLen);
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
