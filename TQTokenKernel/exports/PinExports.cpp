// The PIN calls, token initialisation and the PIN cache.
//
// Every export states its linkage where it is defined. A call that later
// work builds answers 0x10000008 (operation not supported) until then.
#include "TQResultCodes.h"
#include "TQTokenKernelApi.h"

TQ_EXPORT_C unsigned long TQToken_VerifyPin(void*, unsigned long, const char*, unsigned long)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT_C unsigned long TQToken_ChangePin(void*, unsigned long, const char*, unsigned long,
                                            const char*, unsigned long)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT_C unsigned long TQToken_UnlockPin(void*, unsigned long, const char*, unsigned long,
                                            const char*, unsigned long)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT_C unsigned long TQToken_GetPinRetryNum(void*, unsigned long, unsigned long*)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT_C unsigned long TQToken_GetPinInfo(void*, unsigned long, unsigned char*, unsigned long*)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT_C unsigned long TQToken_GetPinStatus(void*, unsigned long*)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT_C unsigned long TQToken_SetPinStatus(...)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT_C unsigned long TQToken_CheckPinLockOrUnChange(void*)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT_C unsigned long TQToken_IsMeetSecurityStatus(void*, unsigned long)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT_C unsigned long TQToken_InitTokenPin(void*, const char*, unsigned long, const char*,
                                               unsigned long, const char*, unsigned long)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT_C unsigned long TQToken_InitTokenOther(void*, const char*, unsigned long, unsigned long,
                                                 unsigned long, const char*, unsigned long)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT_C unsigned long TQToken_InitToken(void*, const char*, unsigned long, const char*,
                                            unsigned long, const char*, unsigned long)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT_CXX unsigned long TQToken_InitTokenEx(...)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT_CXX unsigned long TQToken_VerifyPin_Force(void*, unsigned long, const char*,
                                                    unsigned long)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT_C unsigned long TQToken_WriteShmPin(void*, const char*, unsigned long)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT_C unsigned long TQToken_ReadShmPin(void*, char*, unsigned long*, unsigned long)
{
    return TQ_ERROR_NOT_SUPPORTED;
}
