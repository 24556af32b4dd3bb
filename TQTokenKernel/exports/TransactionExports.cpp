// The transaction format and transaction signing calls.
//
// Every export states its linkage where it is defined. A call that later
// work builds answers 0x10000008 (operation not supported) until then.
#include "TQResultCodes.h"
#include "TQTokenKernelApi.h"

TQ_EXPORT_C unsigned long TQToken_GetProgramID(void*)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT_C unsigned long TQToken_IsTranHashMeth(unsigned long, const unsigned char*, unsigned long)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT_C unsigned long TQToken_IsTranHashMethByHandle(void*, void*, unsigned long,
                                                         const unsigned char*, unsigned long,
                                                         unsigned long, unsigned char*,
                                                         unsigned long*, unsigned char*,
                                                         unsigned long*)
{
    return TQ_ERROR_NOT_SUPPORTED;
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
