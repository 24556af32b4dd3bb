// Key management, the random source and the parallel-function calls. Key
// generation, wrapping, unwrapping and derivation go to the key manager.
#include "LoadTQToken.h"
#include "P11Frame.h"
#include "P11State.h"
#include "TQExport.h"
#include "TokenCheck.h"
#include "keymgr/KeyMgr.h"
#include "obj_mgr/ObjMgr.h"

namespace
{
// The key's own generator serves what it hands out in whole 8-byte blocks.
constexpr CK_ULONG kKeyRandomMax = 128;
}  // namespace

// The tests run in the order written, and the first failure is the answer. A null pMechanism or
// phKey, or a null template with a count above 0, gives CKR_ARGUMENTS_BAD before the session is
// looked up. A null template with a count of 0 passes on to the key manager.
TQ_EXPORT_C CK_RV C_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                                CK_OBJECT_HANDLE_PTR phKey)
{
    return p11_entry("C_GenerateKey",
                     [&](P11Frame& f)
                     {
                         f.args(pMechanism, phKey).arg_with_len(pTemplate, ulCount);
                         // token() works on the session that session() found, so it has to come
                         // after it. With the mechanism tested first, a bad mechanism on a bad
                         // session handle answers the mechanism's error.
                         f.mechanism(pMechanism).session(hSession).token();
                         // The lambda runs only when all the tests passed, so f.Session() is not
                         // null inside it.
                         return f.dispatch(
                             [&] {
                                 return key_mgr_generate_key(&f.Session()->obj, pMechanism,
                                                             pTemplate, ulCount, phKey);
                             });
                     });
}

TQ_EXPORT_C CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                    CK_ATTRIBUTE_PTR pPublicKeyTemplate,
                                    CK_ULONG ulPublicKeyAttributeCount,
                                    CK_ATTRIBUTE_PTR pPrivateKeyTemplate,
                                    CK_ULONG ulPrivateKeyAttributeCount,
                                    CK_OBJECT_HANDLE_PTR phPublicKey,
                                    CK_OBJECT_HANDLE_PTR phPrivateKey)
{
    return p11_entry("C_GenerateKeyPair",
                     [&](P11Frame& f)
                     {
                         // Each template is tested against its own count: a null public template
                         // with count 0 passes even when the private one has attributes.
                         f.args(pMechanism, phPublicKey, phPrivateKey)
                             .arg_with_len(pPublicKeyTemplate, ulPublicKeyAttributeCount)
                             .arg_with_len(pPrivateKeyTemplate, ulPrivateKeyAttributeCount);
                         f.mechanism(pMechanism).session(hSession).token();
                         return f.dispatch(
                             [&]
                             {
                                 return key_mgr_generate_key_pair(
                                     &f.Session()->obj, pMechanism, pPublicKeyTemplate,
                                     ulPublicKeyAttributeCount, pPrivateKeyTemplate,
                                     ulPrivateKeyAttributeCount, phPublicKey, phPrivateKey);
                             });
                     });
}

TQ_EXPORT_C CK_RV C_WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                            CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hKey,
                            CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen)
{
    return p11_entry(
        "C_WrapKey",
        [&](P11Frame& f)
        {
            // pWrappedKey is left out of the pointer test because null is a valid request for the
            // length alone; pulWrappedKeyLen is needed either way.
            f.args(pMechanism, pulWrappedKeyLen).mechanism(pMechanism).session(hSession).token();
            // The wrapping key is tested first and answers with its own code. The key to be
            // wrapped falls back to the default, CKR_KEY_HANDLE_INVALID.
            f.key(hWrappingKey, CKR_WRAPPING_KEY_HANDLE_INVALID).key(hKey);
            return f.dispatch(
                [&]
                {
                    return key_mgr_wrap_key(&f.Session()->obj,
                                            pWrappedKey == nullptr ? CK_TRUE : CK_FALSE, pMechanism,
                                            hWrappingKey, hKey, pWrappedKey, pulWrappedKeyLen);
                });
        });
}

TQ_EXPORT_C CK_RV C_UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                              CK_OBJECT_HANDLE hUnwrappingKey, CK_BYTE_PTR pWrappedKey,
                              CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate,
                              CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey)
{
    return p11_entry(
        "C_UnwrapKey",
        [&](P11Frame& f)
        {
            f.args(pMechanism, pWrappedKey, phKey).arg_with_len(pTemplate, ulAttributeCount);
            // args() looks at the pointer only, so the empty wrapped key is refused here. fail()
            // keeps an earlier error if there is one.
            if (ulWrappedKeyLen == 0)
                f.fail(CKR_ARGUMENTS_BAD);
            f.mechanism(pMechanism).session(hSession).token();
            p11_object* key = nullptr;
            // A handle that the object map does not know is refused with the unwrapping key's own
            // code, before key() asks about its pair. The object found is not used further.
            if (f.Ok() && object_mgr_find_in_map1(hUnwrappingKey, &key) != CKR_OK)
                f.fail(CKR_UNWRAPPING_KEY_HANDLE_INVALID);
            f.key(hUnwrappingKey, CKR_UNWRAPPING_KEY_HANDLE_INVALID);
            return f.dispatch(
                [&]
                {
                    // The unwrapping runs first, as an argument, and keyStillHeld() then judges
                    // its result. A CKR_WRAPPED_KEY_INVALID, say, becomes
                    // CKR_UNWRAPPING_KEY_HANDLE_INVALID if the pair has gone from the key
                    // meanwhile, and stays as it is if the pair is still there.
                    return f.keyStillHeld(
                        hUnwrappingKey,
                        key_mgr_unwrap_key(&f.Session()->obj, pMechanism, pTemplate,
                                           ulAttributeCount, pWrappedKey, ulWrappedKeyLen,
                                           hUnwrappingKey, phKey),
                        CKR_UNWRAPPING_KEY_HANDLE_INVALID);
                });
        });
}

TQ_EXPORT_C CK_RV C_DeriveKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                              CK_OBJECT_HANDLE hBaseKey, CK_ATTRIBUTE_PTR pTemplate,
                              CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey)
{
    return p11_entry("C_DeriveKey",
                     [&](P11Frame& f)
                     {
                         // phKey is not among the tested pointers: PKCS#11 has derivations that
                         // return their keys through the mechanism parameter and take a null
                         // phKey.
                         f.args(pMechanism).arg_with_len(pTemplate, ulAttributeCount);
                         f.mechanism(pMechanism).session(hSession).token().key(hBaseKey);
                         return f.dispatch(
                             [&]
                             {
                                 return key_mgr_derive_key(&f.Session()->obj, pMechanism, hBaseKey,
                                                           phKey, pTemplate, ulAttributeCount);
                             });
                     });
}

// The seed is ignored: the key and the kernel keep their own generators.
TQ_EXPORT_C CK_RV C_SeedRandom(CK_SESSION_HANDLE, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen)
{
    // The session handle has no name and is never looked up, so any value is accepted. Only a null
    // seed with a length above 0 is refused, and without the mutex the call does not wait for
    // another one.
    return p11_entry("C_SeedRandom", P11Mutex::None, P11Init::Required,
                     [&](P11Frame& f)
                     { return f.arg_with_len(pSeed, ulSeedLen).dispatch([] { return CKR_OK; }); });
}

TQ_EXPORT_C CK_RV C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pRandomData,
                                   CK_ULONG ulRandomLen)
{
    return p11_entry(
        "C_GenerateRandom",
        [&](P11Frame& f)
        {
            g_Slot = 255;
            f.arg_with_len(pRandomData, ulRandomLen).session(hSession);
            return f.dispatch(
                [&]
                {
                    // The kernel's functions are reached through pointers that are null while it
                    // is not bound. The casts here give every return the same type, which the
                    // lambda's deduced return type needs.
                    if (TQToken_GenRandom == nullptr)
                        return static_cast<CK_RV>(CKR_RANDOM_NO_RNG);
                    // Both conditions must hold for the key's generator: 16 and 128 bytes come
                    // from the key, 20 do not (20 % 8 is 4), nor do 136, a multiple of 8 but above
                    // the limit.
                    bool fromKey = ulRandomLen <= kKeyRandomMax && ulRandomLen % 8 == 0;
                    unsigned long rv = TQToken_GenRandom(f.Session()->hDevice, ulRandomLen,
                                                         fromKey ? 1 : 0, pRandomData);
                    if (rv == 0)
                        return static_cast<CK_RV>(CKR_OK);
                    // A key that stopped answering is gone, not without a
                    // generator.
                    const CK_RV lost = p11_token_failure(f.Session(), rv);
                    // Getting rv back unchanged means that no loss of the key was found. The
                    // kernel's own code is then replaced, so that the host sees a PKCS#11 result.
                    return lost != rv ? lost : static_cast<CK_RV>(CKR_RANDOM_NO_RNG);
                });
        });
}

TQ_EXPORT_C CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE)
{
    // No session is looked up, so the constant answer passes through dispatch() unchanged:
    // key_failure() does nothing without a session. Before C_Initialize the call still answers
    // CKR_CRYPTOKI_NOT_INITIALIZED.
    return p11_entry("C_GetFunctionStatus", P11Mutex::None, P11Init::Required,
                     [&](P11Frame& f)
                     { return f.dispatch([] { return CKR_FUNCTION_NOT_PARALLEL; }); });
}

TQ_EXPORT_C CK_RV C_CancelFunction(CK_SESSION_HANDLE)
{
    // There is no parallel function to cancel, so the answer is the same as that of
    // C_GetFunctionStatus and changes no state.
    return p11_entry("C_CancelFunction", P11Mutex::None, P11Init::Required,
                     [&](P11Frame& f)
                     { return f.dispatch([] { return CKR_FUNCTION_NOT_PARALLEL; }); });
}
