// The bank interface's PIN-cache policy.
//
// Not built yet: these calls answer KFB_ERR_REQUEST (IN_IsVerifyPin: the
// dialog is due).
#include "BankExports.h"
#include "BankMethods.h"
#include "KfbResultCodes.h"

extern "C" {
TQ_EXPORT int IN_VerifyPinWithShm(void**, bool)
{
    return KFB_ERR_REQUEST;
}

TQ_EXPORT bool IN_IsVerifyPin(void)
{
    return true;
}

TQ_EXPORT int IN_WriteLastVerifyPinTime(void)
{
    return KFB_ERR_REQUEST;
}

TQ_EXPORT int IN_GetLastVerifyPinTime(void)
{
    return KFB_ERR_REQUEST;
}
}
