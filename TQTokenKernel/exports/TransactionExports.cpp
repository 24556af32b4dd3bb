// The transaction format and transaction signing calls.
//
// Every export states its linkage where it is defined.
#include "core/KernelCall.h"
#include "TQResultCodes.h"
#include "TQTokenKernelApi.h"
#include "transaction/TranCalls.h"
#include "transaction/TranSigning.h"

TQ_EXPORT_C unsigned long TQToken_GetProgramID(void* hDevice)
{
    return KernelGuard(0UL, [&] { return trancalls::GetProgramID(hDevice); });
}

// A failure of any kind means the data are not taken as a transaction (0).
TQ_EXPORT_C unsigned long TQToken_IsTranHashMeth(unsigned long ulHashAlgID,
                                                 const unsigned char* pbData,
                                                 unsigned long ulDataLen)
{
    return KernelGuard(0UL,
                       [&] { return trancalls::IsTranHashMeth(ulHashAlgID, pbData, ulDataLen); });
}

TQ_EXPORT_C unsigned long TQToken_IsTranHashMethByHandle(
    void* hDevice, void* hKey, unsigned long ulHashAlgID, const unsigned char* pbData,
    unsigned long ulDataLen, unsigned long, unsigned char* pbToCard, unsigned long* pulToCardLen,
    unsigned char* pbDisplay, unsigned long* pulDisplayLen)
{
    return KernelGuard(0UL,
                       [&]
                       {
                           return trancalls::IsTranHashMethByHandle(
                               hDevice, hKey, ulHashAlgID, pbData, ulDataLen, pbToCard,
                               pulToCardLen, pbDisplay, pulDisplayLen);
                       });
}

// The block count, reserved word and data the flows pass are not used: the
// data go to the key block by block.
TQ_EXPORT_C unsigned long TQToken_NegotiateTransaction(void* hKey, unsigned long ulHashAlgID,
                                                       unsigned long, unsigned long,
                                                       const unsigned char*, unsigned long)
{
    return KernelGuard(TQ_ERROR_GENERAL,
                       [&] { return transigning::NegotiateTransaction(hKey, ulHashAlgID); });
}

TQ_EXPORT_C unsigned long TQToken_SignTransaction(void* hKey, unsigned long ulBlockNo,
                                                  const unsigned char* pbData,
                                                  unsigned long ulDataLen, unsigned char* pbReply,
                                                  unsigned long* pulReplyLen)
{
    return KernelGuard(TQ_ERROR_GENERAL,
                       [&] {
                           return transigning::SignTransaction(hKey, ulBlockNo, pbData, ulDataLen,
                                                               pbReply, pulReplyLen);
                       });
}

TQ_EXPORT_C unsigned long TQToken_TransactionEnd(void* hKey)
{
    return KernelGuard(TQ_ERROR_GENERAL, [&] { return transigning::TransactionEnd(hKey); });
}

TQ_EXPORT_C unsigned long TQToken_GetTranSignature(void* hKey, unsigned char* pbSig,
                                                   unsigned long* pulSigLen)
{
    return KernelGuard(TQ_ERROR_GENERAL,
                       [&] { return transigning::GetTranSignature(hKey, pbSig, pulSigLen); });
}

TQ_EXPORT_C unsigned long TQToken_GetDevicePressStatus(void* hDevice, unsigned char* pbOut,
                                                       unsigned long* pulOutLen)
{
    return KernelGuard(TQ_ERROR_GENERAL, [&]
                       { return transigning::GetDevicePressStatus(hDevice, pbOut, pulOutLen); });
}

// Nothing is cancelled on the key: its own time-out ends the transaction.
TQ_EXPORT_C unsigned long TQToken_CancelTransaction(void)
{
    return 0;
}
