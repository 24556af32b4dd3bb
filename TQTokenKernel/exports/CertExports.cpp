// The certificate calls, the certificate cache and the validity record.
//
// Every export states its linkage where it is defined.
#include "core/KernelCall.h"
#include "TQResultCodes.h"
#include "TQTokenKernelApi.h"
#include "cert/CertCalls.h"

// Arguments go on unchecked, so null pointers and lengths are for certcalls to judge. The lambda
// captures the parameters by reference, so it must have finished by the time this call returns;
// the same holds for the other forwarding exports below.
TQ_EXPORT_C unsigned long TQToken_ReadCert(void* hDevice, unsigned long ulCertIndex,
                                           unsigned char* pbCert, unsigned long* pulCertLen)
{
    return KernelGuard(TQ_ERROR_GENERAL, [&]
                       { return certcalls::ReadCert(hDevice, ulCertIndex, pbCert, pulCertLen); });
}

TQ_EXPORT_C unsigned long TQToken_WriteCert(void* hDevice, unsigned long ulCertIndex,
                                            const unsigned char* pbCert, unsigned long ulCertLen)
{
    // Here the length is passed by value, as the certificate is input; reading takes a pointer so
    // that a length can be handed back.
    return KernelGuard(TQ_ERROR_GENERAL, [&]
                       { return certcalls::WriteCert(hDevice, ulCertIndex, pbCert, ulCertLen); });
}

// The certificate bytes are not needed: the index names what goes.
TQ_EXPORT_C unsigned long TQToken_DeleteUserCert(void* hDevice, unsigned long ulCertIndex,
                                                 const unsigned char*, unsigned long)
{
    // The two unnamed parameters only keep the signature; whatever the caller passes there, null
    // included, changes nothing.
    return KernelGuard(TQ_ERROR_GENERAL,
                       [&] { return certcalls::DeleteUserCert(hDevice, ulCertIndex); });
}

// Addressed by slot number, not by device handle. The slot is unsigned here while the device
// manager uses -1 for no slot, so a caller passing that on sends the largest unsigned long.
TQ_EXPORT_C unsigned long TQToken_ReadMemCert(unsigned long ulSlotID, unsigned char* pbCert,
                                              unsigned long* pulCertLen, unsigned long bFirst)
{
    return KernelGuard(TQ_ERROR_GENERAL, [&]
                       { return certcalls::ReadMemCert(ulSlotID, pbCert, pulCertLen, bFirst); });
}

TQ_EXPORT_C unsigned long TQToken_ReadMemCertByIndex(unsigned long ulSlotID,
                                                     unsigned long ulCertIndex,
                                                     unsigned char* pbCert,
                                                     unsigned long* pulCertLen)
{
    return KernelGuard(
        TQ_ERROR_GENERAL,
        [&] { return certcalls::ReadMemCertByIndex(ulSlotID, ulCertIndex, pbCert, pulCertLen); });
}

// Unlike TQToken_DeleteUserCert, this one does pass the certificate bytes and their length on, so
// they must be valid for the call.
TQ_EXPORT_C unsigned long TQToken_DeleteMemCert(void* hDevice, unsigned long ulCertIndex,
                                                const unsigned char* pbCert,
                                                unsigned long ulCertLen)
{
    return KernelGuard(
        TQ_ERROR_GENERAL,
        [&] { return certcalls::DeleteMemCert(hDevice, ulCertIndex, pbCert, ulCertLen); });
}

TQ_EXPORT_C unsigned long TQToken_ClearMemInfo(unsigned long ulSlotID, unsigned long ulFlags)
{
    return KernelGuard(TQ_ERROR_GENERAL,
                       [&] { return certcalls::ClearMemInfo(ulSlotID, ulFlags); });
}

// The two texts have a length pointer each. Both pairs are char pointers of the same type, so the
// compiler will not notice if start and end are swapped in the forwarding.
TQ_EXPORT_C unsigned long TQToken_GetAccelerate(void* hDevice, char* szNotBefore,
                                                unsigned long* pulNotBeforeLen, char* szNotAfter,
                                                unsigned long* pulNotAfterLen)
{
    return KernelGuard(TQ_ERROR_GENERAL,
                       [&]
                       {
                           return certcalls::GetAccelerate(hDevice, szNotBefore, pulNotBeforeLen,
                                                           szNotAfter, pulNotAfterLen);
                       });
}

// Takes the pairs in the same order as TQToken_GetAccelerate, with the lengths by value.
TQ_EXPORT_C unsigned long TQToken_SetAccelerate(void* hDevice, const char* szNotBefore,
                                                unsigned long ulNotBeforeLen,
                                                const char* szNotAfter, unsigned long ulNotAfterLen)
{
    return KernelGuard(TQ_ERROR_GENERAL,
                       [&]
                       {
                           return certcalls::SetAccelerate(hDevice, szNotBefore, ulNotBeforeLen,
                                                           szNotAfter, ulNotAfterLen);
                       });
}

// Registering certificates with a system store is no work here; the CA form
// answers 1 as its callers expect.
TQ_EXPORT_C unsigned long TQToken_RegUserCert(void*, const unsigned char*, unsigned long)
{
    return 0;
}

TQ_EXPORT_C unsigned long TQToken_UnRegUserCert(void*, const unsigned char*, unsigned long)
{
    // Nothing was recorded at registering, so this may be called without an earlier registration,
    // or repeatedly, with the same answer.
    return 0;
}

TQ_EXPORT_C unsigned long TQToken_RegCertToStore(void*, const unsigned char*, unsigned long)
{
    return 0;
}

TQ_EXPORT_C unsigned long TQToken_RegCACert(void*, const unsigned char*, unsigned long)
{
    // The differing value is deliberate: changing it to 0 to match the neighbours would alter what
    // callers of the CA form see.
    return 1;
}

// The key keeps no certificate store of the system: registering is no work,
// and every certificate counts as not self-signed (the PKCS#11 provider takes
// 0 as the only good answer).
TQ_EXPORT_C unsigned long TQToken_IsSignSelf(const unsigned char*, unsigned long)
{
    // The arguments are not looked at, so a self-signed certificate, a null pointer and a zero
    // length all give 0. The answer cannot serve to tell a root certificate from others.
    return 0;
}
