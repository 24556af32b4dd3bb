// The transaction format and transaction signing calls.
//
// Every export states its linkage where it is defined. A call that later
// work builds answers 0x10000008 (operation not supported) until then.
#include "TQGuard.h"
#include "TQResultCodes.h"
#include "TQTokenKernelApi.h"
#include "transaction/TranCalls.h"

TQ_EXPORT_C unsigned long TQToken_GetProgramID(void* hDevice)
{
    return TQGuard(0UL, [&] { return trancalls::GetProgramID(hDevice); });
}

// A failure of any kind means the data are not taken as a transaction (0).
TQ_EXPORT_C unsigned long TQToken_IsTranHashMeth(unsigned long ulHashAlgID,
                                                 const unsigned char* pbData,
                                                 unsigned long ulDataLen)
{
    return TQGuard(0UL, [&] { return trancalls::IsTranHashMeth(ulHashAlgID, pbData, ulDataLen); });
}

TQ_EXPORT_C unsigned long TQToken_IsTranHashMethByHandle(
    void* hDevice, void* hKey, unsigned long ulHashAlgID, const unsigned char* pbData,
    unsigned long ulDataLen, unsigned long, unsigned char* pbToCard, unsigned long* pulToCardLen,
    unsigned char* pbDisplay, unsigned long* pulDisplayLen)
{
    return TQGuard(0UL,
                   [&]
                   {
                       return trancalls::IsTranHashMethByHandle(hDevice, hKey, ulHashAlgID, pbData,
                                                                ulDataLen, pbToCard, pulToCardLen,
                                                                pbDisplay, pulDisplayLen);
                   });
}

TQ_EXPORT_C unsigned long TQToken_NegotiateTransaction(void*, unsigned long, unsigned long,
                                                       unsigned long, const unsigned char*,
                                                       unsigned long)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT_C unsigned long TQToken_SignTransaction(void*, unsigned long, const unsigned char*,
                                                  unsigned long, unsigned char*, unsigned long*)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT_C unsigned long TQToken_TransactionEnd(void*)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT_C unsigned long TQToken_GetTranSignature(void*, unsigned char*, unsigned long*)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT_C unsigned long TQToken_GetDevicePressStatus(void*, unsigned char*, unsigned long*)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT_C unsigned long TQToken_CancelTransaction(void)
{
    return TQ_ERROR_NOT_SUPPORTED;
}
