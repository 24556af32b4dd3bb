// The certificate calls, the certificate cache and the validity record.
//
// Every export states its linkage where it is defined. A call that later
// work builds answers 0x10000008 (operation not supported) until then.
#include "TQResultCodes.h"
#include "TQTokenKernelApi.h"

TQ_EXPORT_C unsigned long TQToken_ReadCert(void*, unsigned long, unsigned char*, unsigned long*)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT_C unsigned long TQToken_WriteCert(void*, unsigned long, const unsigned char*,
                                            unsigned long)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT_C unsigned long TQToken_DeleteUserCert(void*, unsigned long, const unsigned char*,
                                                 unsigned long)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT_C unsigned long TQToken_ReadMemCert(unsigned long, unsigned char*, unsigned long*,
                                              unsigned long)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT_C unsigned long TQToken_ReadMemCertByIndex(unsigned long, unsigned long, unsigned char*,
                                                     unsigned long*)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT_C unsigned long TQToken_DeleteMemCert(void*, unsigned long, const unsigned char*,
                                                unsigned long)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT_C unsigned long TQToken_ClearMemInfo(unsigned long, unsigned long)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT_C unsigned long TQToken_GetAccelerate(void*, char*, unsigned long*, char*, unsigned long*)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT_C unsigned long TQToken_SetAccelerate(void*, const char*, unsigned long, const char*,
                                                unsigned long)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT_C unsigned long TQToken_RegUserCert(void*, const unsigned char*, unsigned long)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT_C unsigned long TQToken_UnRegUserCert(void*, const unsigned char*, unsigned long)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT_C unsigned long TQToken_RegCertToStore(void*, const unsigned char*, unsigned long)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT_C unsigned long TQToken_RegCACert(void*, const unsigned char*, unsigned long)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT_C unsigned long TQToken_IsSignSelf(const unsigned char*, unsigned long)
{
    return TQ_ERROR_NOT_SUPPORTED;
}
