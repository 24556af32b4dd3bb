// The key, hash and cipher calls.
//
// Every export states its linkage where it is defined and hands the call to
// the key layer; no exception leaves it.
#include "core/KernelCall.h"
#include "TQResultCodes.h"
#include "TQTokenKernelApi.h"
#include "key/HashCalls.h"
#include "key/KeyCalls.h"

// Forwards key, cipher, signature and hash work to the key layer inside KernelGuard. Device
// handles go into the calls that generate, import or open a key; the key handle written to phKey
// then serves encryption, signing, attributes and TQToken_CloseKey. Hash objects follow a separate
// path through the global KeyCreateHashObject family and have their own handle and release call.
// Many exports name TQ_ERROR_MEMORY as the answer to a failed allocation, while others give the
// guard only TQ_ERROR_GENERAL. Arguments are not checked here.
TQ_EXPORT_C unsigned long TQToken_GenRandom(void* hDevice, unsigned long ulLen,
                                            unsigned long bOnCard, unsigned char* pbOut)
{
    return KernelGuard(TQ_ERROR_GENERAL, TQ_ERROR_MEMORY,
                       [&] { return keycalls::GenRandom(hDevice, ulLen, bOnCard, pbOut); });
}

// The key length is counted in bits and the seed length belongs to pbSeed; a 128-bit key, for
// instance, is asked for with ulKeyLenBit 128, not 16.
TQ_EXPORT_C unsigned long TQToken_GenSessionKey(void* hDevice, unsigned long ulAlgID,
                                                unsigned long ulKeyLenBit,
                                                const unsigned char* pbSeed,
                                                unsigned long ulSeedLen, unsigned long bToken,
                                                void** phKey)
{
    return KernelGuard(TQ_ERROR_GENERAL, TQ_ERROR_MEMORY,
                       [&]
                       {
                           // ulAlgID and ulKeyLenBit are both unsigned long, so swapping them here
                           // would compile without a word. The order has to follow
                           // keycalls::GenSessionKey.
                           return keycalls::GenSessionKey(hDevice, ulAlgID, ulKeyLenBit, pbSeed,
                                                          ulSeedLen, bToken, phKey);
                       });
}

// Gives back two things: the key handle through phKey and bytes through pbPub with their length.
// The handle is released with TQToken_CloseKey, since TQToken_DeleteTempKey leaves the key in
// place.
TQ_EXPORT_CXX unsigned long TQToken_GenTempKey(void* hDevice, void** phKey, unsigned char* pbPub,
                                               unsigned long* pulPubLen)
{
    return KernelGuard(TQ_ERROR_GENERAL, TQ_ERROR_MEMORY,
                       [&] { return keycalls::GenTempKey(hDevice, phKey, pbPub, pulPubLen); });
}

// The temporary key stays until TQToken_CloseKey.
TQ_EXPORT_CXX unsigned long TQToken_DeleteTempKey(void*)
{
    // The argument is not looked at, so a null or already closed handle is answered with TQ_OK
    // too.
    return TQ_OK;
}

// Four unsigned long values stand side by side: algorithm, bits, usage and the token flag. The
// compiler cannot tell them apart, so check their order by hand whenever this call or
// keycalls::GenAsymKey changes.
TQ_EXPORT_C unsigned long TQToken_GenAsymKey(void* hDevice, unsigned long ulAlgID,
                                             unsigned long ulBits, unsigned long ulKeyUsage,
                                             unsigned long bToken, void** phKey)
{
    return KernelGuard(
        TQ_ERROR_GENERAL, TQ_ERROR_MEMORY,
        [&] { return keycalls::GenAsymKey(hDevice, ulAlgID, ulBits, ulKeyUsage, bToken, phKey); });
}

// Takes two handles of the same void* type, the device first and the wrapping key second. A null
// hWrapKey is passed on as it is, so whether an import without a wrapping key is allowed is
// decided by keycalls::ImportKey.
TQ_EXPORT_C unsigned long TQToken_ImportKey(void* hDevice, void* hWrapKey, unsigned long ulFlag,
                                            unsigned long ulAlgID, unsigned long ulKeyUsage,
                                            const unsigned char* pbBlob, unsigned long ulBlobLen,
                                            void** phKey)
{
    return KernelGuard(TQ_ERROR_GENERAL, TQ_ERROR_MEMORY,
                       [&]
                       {
                           // ulFlag, ulAlgID and ulKeyUsage are all unsigned long and keep the
                           // export's order; a swap would go unnoticed by the compiler.
                           return keycalls::ImportKey(hDevice, hWrapKey, ulFlag, ulAlgID,
                                                      ulKeyUsage, pbBlob, ulBlobLen, phKey);
                       });
}

TQ_EXPORT_C unsigned long TQToken_CloseKey(void* hKey)
{
    return KernelGuard(TQ_ERROR_GENERAL, [&] { return keycalls::CloseKey(hKey); });
}

// The second argument is unnamed and dropped, so its value has no effect on the duplicate. It
// stays in the signature because callers pass three arguments.
TQ_EXPORT_C unsigned long TQToken_DuplicateObject(void* hKey, unsigned long, void** phNew)
{
    return KernelGuard(TQ_ERROR_GENERAL, TQ_ERROR_MEMORY,
                       [&] { return keycalls::DuplicateObject(hKey, phNew); });
}

// The unnamed void* is ignored and does not reach the key layer; the attribute is found from hKey
// and ulID alone. TQToken_SetKeyAttr has the same unused place.
TQ_EXPORT_C unsigned long TQToken_GetKeyAttr(void* hKey, void*, unsigned long ulID,
                                             unsigned char* pbOut, unsigned long* pulOutLen)
{
    return KernelGuard(TQ_ERROR_GENERAL, TQ_ERROR_MEMORY,
                       [&] { return keycalls::GetKeyAttr(hKey, ulID, pbOut, pulOutLen); });
}

TQ_EXPORT_C unsigned long TQToken_SetKeyAttr(void* hKey, void*, unsigned long ulID,
                                             const unsigned char* pbIn, unsigned long ulInLen)
{
    return KernelGuard(TQ_ERROR_GENERAL, TQ_ERROR_MEMORY,
                       [&] { return keycalls::SetKeyAttr(hKey, ulID, pbIn, ulInLen); });
}

// bFinal and the buffers go through unchanged and nothing is remembered here, so anything carried
// from one call to the next for the same hKey has to live in the key layer. The output length is a
// pointer, which lets that layer both read the caller's value and write its own.
TQ_EXPORT_C unsigned long TQToken_Encrypt(void* hKey, unsigned long bFinal,
                                          const unsigned char* pbIn, unsigned long ulInLen,
                                          unsigned char* pbOut, unsigned long* pulOutLen)
{
    return KernelGuard(
        TQ_ERROR_GENERAL, TQ_ERROR_MEMORY,
        [&] { return keycalls::Encrypt(hKey, bFinal, pbIn, ulInLen, pbOut, pulOutLen); });
}

TQ_EXPORT_C unsigned long TQToken_Decrypt(void* hKey, unsigned long bFinal,
                                          const unsigned char* pbIn, unsigned long ulInLen,
                                          unsigned char* pbOut, unsigned long* pulOutLen)
{
    return KernelGuard(
        TQ_ERROR_GENERAL, TQ_ERROR_MEMORY,
        [&] { return keycalls::Decrypt(hKey, bFinal, pbIn, ulInLen, pbOut, pulOutLen); });
}

// Signs a hash that is already computed: pbHash is the digest, and ulHashAlgID tells the key layer
// which algorithm it belongs to. The signature length is a pointer because it is an output.
TQ_EXPORT_C unsigned long TQToken_SignHash(void* hKey, unsigned long ulFlag,
                                           unsigned long ulHashAlgID, const unsigned char* pbHash,
                                           unsigned long ulHashLen, unsigned char* pbSig,
                                           unsigned long* pulSigLen)
{
    return KernelGuard(TQ_ERROR_GENERAL, TQ_ERROR_MEMORY,
                       [&] {
                           return keycalls::SignHash(hKey, ulFlag, ulHashAlgID, pbHash, ulHashLen,
                                                     pbSig, pulSigLen);
                       });
}

// Mirrors TQToken_SignHash, but the signature is input here: pbSig is const and ulSigLen is a
// plain value. Passing the address of the length, as for signing, is a type error.
TQ_EXPORT_C unsigned long TQToken_VerifyHash(void* hKey, unsigned long ulFlag,
                                             unsigned long ulHashAlgID, const unsigned char* pbHash,
                                             unsigned long ulHashLen, const unsigned char* pbSig,
                                             unsigned long ulSigLen)
{
    return KernelGuard(TQ_ERROR_GENERAL, TQ_ERROR_MEMORY,
                       [&] {
                           return keycalls::VerifyHash(hKey, ulFlag, ulHashAlgID, pbHash, ulHashLen,
                                                       pbSig, ulSigLen);
                       });
}

TQ_EXPORT_CXX unsigned long TQToken_VerifyKeyPair(void* hKey)
{
    return KernelGuard(TQ_ERROR_GENERAL, [&] { return keycalls::VerifyKeyPair(hKey); });
}

// Needs only the key handle, with no message argument: the value comes from what the key layer
// holds for hKey. In the SM2 standard, ZA is the SM3 hash over the signer's identity, the curve
// parameters and the public key, and it is hashed ahead of the message.
TQ_EXPORT_C unsigned long TQToken_GetSM3DigestZA(void* hKey, unsigned char* pbOut,
                                                 unsigned long* pulOutLen)
{
    return KernelGuard(TQ_ERROR_GENERAL,
                       [&] { return keycalls::GetSM3DigestZA(hKey, pbOut, pulOutLen); });
}

// Digests the whole of pbData in one call, without a hash object for the caller to create or
// release.
TQ_EXPORT_C unsigned long TQToken_MessageDigest(void* hDevice, const unsigned char* pbData,
                                                unsigned long ulLen, unsigned long ulHashAlgID,
                                                unsigned long bOnCard, unsigned char* pbOut,
                                                unsigned long* pulOutLen)
{
    return KernelGuard(TQ_ERROR_GENERAL, TQ_ERROR_MEMORY,
                       [&] {
                           return KeyMessageDigest(hDevice, pbData, ulLen, ulHashAlgID, bOnCard,
                                                   pbOut, pulOutLen);
                       });
}

// Takes no device handle, unlike TQToken_MessageDigest, so there is no device for the caller to
// name. The handle written to phHash is the one for TQToken_HashUpdate and TQToken_HashFinal.
TQ_EXPORT_C unsigned long TQToken_CreateHashObject(unsigned long ulHashAlgID, void** phHash)
{
    return KernelGuard(TQ_ERROR_GENERAL, TQ_ERROR_MEMORY,
                       [&] { return KeyCreateHashObject(ulHashAlgID, phHash); });
}

TQ_EXPORT_C unsigned long TQToken_HashUpdate(void* hHash, const unsigned char* pbData,
                                             unsigned long ulLen)
{
    return KernelGuard(TQ_ERROR_GENERAL, [&] { return KeyHashUpdate(hHash, pbData, ulLen); });
}

TQ_EXPORT_C unsigned long TQToken_HashFinal(void* hHash, unsigned char* pbOut,
                                            unsigned long* pulOutLen)
{
    return KernelGuard(TQ_ERROR_GENERAL, [&] { return KeyHashFinal(hHash, pbOut, pulOutLen); });
}

// Releases a hash object, not a key; key handles go to TQToken_CloseKey. The spelling is the
// exported name that callers bind, so correcting it would break them.
TQ_EXPORT_C unsigned long TQToken_DestoryObject(void* hHash)
{
    return KernelGuard(TQ_ERROR_GENERAL, [&] { return KeyDestroyHashObject(hHash); });
}

// Names the key pair by index on the device, so no key handle is needed.
// TQToken_OpenKeyPairByIndex takes the same kind of argument and gives a handle instead.
TQ_EXPORT_C unsigned long TQToken_DeleteKeyPair(void* hDevice, unsigned long ulKeyIndex,
                                                unsigned long ulMode)
{
    return KernelGuard(TQ_ERROR_GENERAL, TQ_ERROR_MEMORY,
                       [&] { return keycalls::DeleteKeyPair(hDevice, ulKeyIndex, ulMode); });
}

TQ_EXPORT_C unsigned long TQToken_OpenKeyPairByIndex(void* hDevice, unsigned long ulKeyIndex,
                                                     void** phKey)
{
    return KernelGuard(TQ_ERROR_GENERAL, TQ_ERROR_MEMORY,
                       [&] { return keycalls::OpenKeyPairByIndex(hDevice, ulKeyIndex, phKey); });
}

// The answer is a single unsigned long written through the pointer, not an array, so the caller
// passes no count or buffer size.
TQ_EXPORT_C unsigned long TQToken_ListKeyPairsOutOfContainers(void* hDevice,
                                                              unsigned long* pulIndexMask)
{
    return KernelGuard(TQ_ERROR_GENERAL, TQ_ERROR_MEMORY,
                       [&]
                       { return keycalls::ListKeyPairsOutOfContainers(hDevice, pulIndexMask); });
}
