// The key, hash and cipher calls.
//
// Every export states its linkage where it is defined. A call that later
// work builds answers 0x10000008 (operation not supported) until then.
#include "TQResultCodes.h"
#include "TQTokenKernelApi.h"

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

TQ_EXPORT_C unsigned long TQToken_MessageDigest(void*, const unsigned char*, unsigned long,
                                                unsigned long, unsigned long, unsigned char*,
                                                unsigned long*)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT_C unsigned long TQToken_CreateHashObject(unsigned long, void**)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT_C unsigned long TQToken_HashUpdate(void*, const unsigned char*, unsigned long)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT_C unsigned long TQToken_HashFinal(void*, unsigned char*, unsigned long*)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT_C unsigned long TQToken_DestoryObject(void*)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT_C unsigned long TQToken_DeleteKeyPair(void*, unsigned long, unsigned long)
{
    return TQ_ERROR_NOT_SUPPORTED;
}
