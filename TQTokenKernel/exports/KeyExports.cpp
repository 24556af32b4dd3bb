// The key, hash and cipher calls.
//
// Every export states its linkage where it is defined. A call that later
// work builds answers 0x10000008 (operation not supported) until then.
#include "TQGuard.h"
#include "TQResultCodes.h"
#include "TQTokenKernelApi.h"
#include "key/HashCalls.h"

TQ_EXPORT_C unsigned long TQToken_GenRandom(void*, unsigned long, unsigned long, unsigned char*)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT_C unsigned long TQToken_GenSessionKey(void*, unsigned long, unsigned long,
                                                const unsigned char*, unsigned long, unsigned long,
                                                void**)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT_CXX unsigned long TQToken_GenTempKey(void*, void**, unsigned char*, unsigned long*)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT_CXX unsigned long TQToken_DeleteTempKey(void*)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT_C unsigned long TQToken_GenAsymKey(void*, unsigned long, unsigned long, unsigned long,
                                             unsigned long, void**)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT_C unsigned long TQToken_ImportKey(void*, void*, unsigned long, unsigned long,
                                            unsigned long, const unsigned char*, unsigned long,
                                            void**)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT_C unsigned long TQToken_CloseKey(void*)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT_C unsigned long TQToken_DuplicateObject(void*, unsigned long, void**)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT_C unsigned long TQToken_GetKeyAttr(void*, void*, unsigned long, unsigned char*,
                                             unsigned long*)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT_C unsigned long TQToken_SetKeyAttr(void*, void*, unsigned long, const unsigned char*,
                                             unsigned long)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT_C unsigned long TQToken_Encrypt(void*, unsigned long, const unsigned char*, unsigned long,
                                          unsigned char*, unsigned long*)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT_C unsigned long TQToken_Decrypt(void*, unsigned long, const unsigned char*, unsigned long,
                                          unsigned char*, unsigned long*)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT_C unsigned long TQToken_SignHash(void*, unsigned long, unsigned long,
                                           const unsigned char*, unsigned long, unsigned char*,
                                           unsigned long*)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT_C unsigned long TQToken_VerifyHash(void*, unsigned long, unsigned long,
                                             const unsigned char*, unsigned long,
                                             const unsigned char*, unsigned long)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT_CXX unsigned long TQToken_VerifyKeyPair(void*)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT_C unsigned long TQToken_GetSM3DigestZA(void*, unsigned char*, unsigned long*)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT_C unsigned long TQToken_MessageDigest(void* hDevice, const unsigned char* pbData,
                                                unsigned long ulLen, unsigned long ulHashAlgID,
                                                unsigned long bOnCard, unsigned char* pbOut,
                                                unsigned long* pulOutLen)
{
    return TQGuard(TQ_ERROR_GENERAL, TQ_ERROR_MEMORY,
                   [&] {
                       return KeyMessageDigest(hDevice, pbData, ulLen, ulHashAlgID, bOnCard, pbOut,
                                               pulOutLen);
                   });
}

TQ_EXPORT_C unsigned long TQToken_CreateHashObject(unsigned long ulHashAlgID, void** phHash)
{
    return TQGuard(TQ_ERROR_GENERAL, TQ_ERROR_MEMORY,
                   [&] { return KeyCreateHashObject(ulHashAlgID, phHash); });
}

TQ_EXPORT_C unsigned long TQToken_HashUpdate(void* hHash, const unsigned char* pbData,
                                             unsigned long ulLen)
{
    return TQGuard(TQ_ERROR_GENERAL, [&] { return KeyHashUpdate(hHash, pbData, ulLen); });
}

TQ_EXPORT_C unsigned long TQToken_HashFinal(void* hHash, unsigned char* pbOut,
                                            unsigned long* pulOutLen)
{
    return TQGuard(TQ_ERROR_GENERAL, [&] { return KeyHashFinal(hHash, pbOut, pulOutLen); });
}

TQ_EXPORT_C unsigned long TQToken_DestoryObject(void* hHash)
{
    return TQGuard(TQ_ERROR_GENERAL, [&] { return KeyDestroyHashObject(hHash); });
}

TQ_EXPORT_C unsigned long TQToken_DeleteKeyPair(void*, unsigned long, unsigned long)
{
    return TQ_ERROR_NOT_SUPPORTED;
}
