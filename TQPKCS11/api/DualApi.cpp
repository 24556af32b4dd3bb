// The combined update calls: two update steps under one hold of the process
// mutex, the second only when the first succeeded with an output buffer.
#include "P11Steps.h"
#include "TQExport.h"

namespace
{
// Each step on a frame of its own (its tests and closing line), the mutex
// left to the outer frame.
template <typename First, typename Second>
CK_RV combined(const char* name, const char* firstName, First&& first, bool output,
               const char* secondName, Second&& second)
{
    // The outer frame is unused inside; it is there to hold the mutex across both steps, so that
    // no other call can come between them and advance either operation.
    return p11_entry(name,
                     [&](P11Frame&)
                     {
                         CK_RV rv = p11_entry(firstName, P11Mutex::None, P11Init::Required, first);
                         // A length query must stop here. The caller will repeat the call with a
                         // buffer and the same part, so a digest or signature updated now would
                         // take that part twice. The same goes for a first step that fails and is
                         // tried again.
                         if (rv != CKR_OK || !output)
                             return rv;
                         // From here on the second step's code is the result of the whole call.
                         // The output and its length have already been written by the first step.
                         return p11_entry(secondName, P11Mutex::None, P11Init::Required, second);
                     });
}
}  // namespace

TQ_EXPORT_C CK_RV C_DigestEncryptUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                                        CK_BYTE_PTR pEncryptedPart,
                                        CK_ULONG_PTR pulEncryptedPartLen)
{
    // Encryption goes first although the name puts the digest first: its result tells whether the
    // part was really consumed, and the digest may take the part only then.
    return combined(
        "C_DigestEncryptUpdate", "C_EncryptUpdate",
        [&](P11Frame& s)
        { return p11_encrypt_update(s, h, pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen); },
        pEncryptedPart != nullptr, "C_DigestUpdate",
        [&](P11Frame& s) { return p11_digest_update(s, h, pPart, ulPartLen); });
}

// The plaintext produced is what the second step takes.
TQ_EXPORT_C CK_RV C_DecryptDigestUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR pEncryptedPart,
                                        CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart,
                                        CK_ULONG_PTR pulPartLen)
{
    // *pulPartLen is read inside the lambda, so after the decryption. With room for 64 bytes and
    // 48 produced, the digest takes 48; read outside, it would be the 64 of the buffer. The first
    // step also tests the pointer before it is dereferenced here.
    return combined(
        "C_DecryptDigestUpdate", "C_DecryptUpdate",
        [&](P11Frame& s)
        { return p11_decrypt_update(s, h, pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen); },
        pPart != nullptr, "C_DigestUpdate",
        [&](P11Frame& s) { return p11_digest_update(s, h, pPart, *pulPartLen); });
}

TQ_EXPORT_C CK_RV C_SignEncryptUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                                      CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen)
{
    // The signature covers the plaintext, so the second step gets pPart and ulPartLen, not the
    // encrypted output.
    return combined(
        "C_SignEncryptUpdate", "C_EncryptUpdate",
        [&](P11Frame& s)
        { return p11_encrypt_update(s, h, pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen); },
        pEncryptedPart != nullptr, "C_SignUpdate",
        [&](P11Frame& s) { return p11_sign_update(s, h, pPart, ulPartLen); });
}

TQ_EXPORT_C CK_RV C_DecryptVerifyUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR pEncryptedPart,
                                        CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart,
                                        CK_ULONG_PTR pulPartLen)
{
    // Verification takes the recovered plaintext, and its length is again read late, once the
    // decryption has stored the real count.
    return combined(
        "C_DecryptVerifyUpdate", "C_DecryptUpdate",
        [&](P11Frame& s)
        { return p11_decrypt_update(s, h, pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen); },
        pPart != nullptr, "C_VerifyUpdate",
        [&](P11Frame& s) { return p11_verify_update(s, h, pPart, *pulPartLen); });
}
