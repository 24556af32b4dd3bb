// The combined update calls: two update steps under one hold of the process
// mutex, the second only when the first succeeded with an output buffer.
#include "P11Steps.h"
#include "TQExport.h"

namespace
{
// A step's own frame: its tests and closing line, the mutex left to the
// outer frame.
template <typename F>
CK_RV step(const char* name, F&& body)
{
    return p11_entry(name, P11Mutex::None, P11Init::Required, static_cast<F&&>(body));
}
}  // namespace

TQ_EXPORT_C CK_RV C_DigestEncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart,
                                        CK_ULONG ulPartLen, CK_BYTE_PTR pEncryptedPart,
                                        CK_ULONG_PTR pulEncryptedPartLen)
{
    return p11_entry("C_DigestEncryptUpdate",
                     [&](P11Frame&)
                     {
                         CK_RV rv = step("C_EncryptUpdate",
                                         [&](P11Frame& s) {
                                             return p11_encrypt_update(s, hSession, pPart,
                                                                       ulPartLen, pEncryptedPart,
                                                                       pulEncryptedPartLen);
                                         });
                         if (rv != CKR_OK || pEncryptedPart == nullptr)
                             return rv;
                         return step("C_DigestUpdate", [&](P11Frame& s)
                                     { return p11_digest_update(s, hSession, pPart, ulPartLen); });
                     });
}

TQ_EXPORT_C CK_RV C_DecryptDigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                                        CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart,
                                        CK_ULONG_PTR pulPartLen)
{
    return p11_entry(
        "C_DecryptDigestUpdate",
        [&](P11Frame&)
        {
            CK_RV rv = step("C_DecryptUpdate",
                            [&](P11Frame& s) {
                                return p11_decrypt_update(s, hSession, pEncryptedPart,
                                                          ulEncryptedPartLen, pPart, pulPartLen);
                            });
            if (rv != CKR_OK || pPart == nullptr)
                return rv;
            return step("C_DigestUpdate", [&](P11Frame& s)
                        { return p11_digest_update(s, hSession, pPart, *pulPartLen); });
        });
}

TQ_EXPORT_C CK_RV C_SignEncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart,
                                      CK_ULONG ulPartLen, CK_BYTE_PTR pEncryptedPart,
                                      CK_ULONG_PTR pulEncryptedPartLen)
{
    return p11_entry("C_SignEncryptUpdate",
                     [&](P11Frame&)
                     {
                         CK_RV rv = step("C_EncryptUpdate",
                                         [&](P11Frame& s) {
                                             return p11_encrypt_update(s, hSession, pPart,
                                                                       ulPartLen, pEncryptedPart,
                                                                       pulEncryptedPartLen);
                                         });
                         if (rv != CKR_OK || pEncryptedPart == nullptr)
                             return rv;
                         return step("C_SignUpdate", [&](P11Frame& s)
                                     { return p11_sign_update(s, hSession, pPart, ulPartLen); });
                     });
}

TQ_EXPORT_C CK_RV C_DecryptVerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                                        CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart,
                                        CK_ULONG_PTR pulPartLen)
{
    return p11_entry(
        "C_DecryptVerifyUpdate",
        [&](P11Frame&)
        {
            CK_RV rv = step("C_DecryptUpdate",
                            [&](P11Frame& s) {
                                return p11_decrypt_update(s, hSession, pEncryptedPart,
                                                          ulEncryptedPartLen, pPart, pulPartLen);
                            });
            if (rv != CKR_OK || pPart == nullptr)
                return rv;
            return step("C_VerifyUpdate", [&](P11Frame& s)
                        { return p11_verify_update(s, hSession, pPart, *pulPartLen); });
        });
}
