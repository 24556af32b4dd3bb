// The certificate calls, the certificate cache and the validity record.
//
// Every export states its linkage where it is defined. A call that later
// work builds answers 0x10000008 (operation not supported) until then.
#include "TQGuard.h"
#include "TQResultCodes.h"
#include "TQTokenKernelApi.h"
#include "cert/CertCalls.h"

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

TQ_EXPORT_C unsigned long TQToken_ReadMemCert(unsigned long ulSlotID, unsigned char* pbCert,
                                              unsigned long* pulCertLen, unsigned long bFirst)
{
    return TQGuard(TQ_ERROR_GENERAL,
                   [&] { return certcalls::ReadMemCert(ulSlotID, pbCert, pulCertLen, bFirst); });
}

TQ_EXPORT_C unsigned long TQToken_ReadMemCertByIndex(unsigned long ulSlotID,
                                                     unsigned long ulCertIndex,
                                                     unsigned char* pbCert,
                                                     unsigned long* pulCertLen)
{
    return TQGuard(
        TQ_ERROR_GENERAL,
        [&] { return certcalls::ReadMemCertByIndex(ulSlotID, ulCertIndex, pbCert, pulCertLen); });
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

// Registering certificates with a system store is no work here; the CA form
// answers 1 as its callers expect.
TQ_EXPORT_C unsigned long TQToken_RegUserCert(void*, const unsigned char*, unsigned long)
{
    return 0;
}

TQ_EXPORT_C unsigned long TQToken_UnRegUserCert(void*, const unsigned char*, unsigned long)
{
    return 0;
}

TQ_EXPORT_C unsigned long TQToken_RegCertToStore(void*, const unsigned char*, unsigned long)
{
    return 0;
}

TQ_EXPORT_C unsigned long TQToken_RegCACert(void*, const unsigned char*, unsigned long)
{
    return 1;
}

// The key keeps no certificate store of the system: registering is no work,
// and every certificate counts as not self-signed (the PKCS#11 provider takes
// 0 as the only good answer).
TQ_EXPORT_C unsigned long TQToken_IsSignSelf(const unsigned char*, unsigned long)
{
    return 0;
}
