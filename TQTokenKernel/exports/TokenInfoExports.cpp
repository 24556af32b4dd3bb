// The token information, label, serial number and card-file calls.
//
// Every export states its linkage where it is defined. A call that later
// work builds answers 0x10000008 (operation not supported) until then.
#include "TQResultCodes.h"
#include "TQTokenKernelApi.h"

TQ_EXPORT_C unsigned long TQToken_GetTokenInfo(void*, unsigned char*, unsigned long*)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT_C unsigned long TQToken_GetTokenLabel(void*, char*, unsigned long*)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT_C unsigned long TQToken_SetTokenLabel(void*, const char*, unsigned long)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT_C unsigned long TQToken_GetDeviceSerialNumber(void*, char*, unsigned long*)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT_C unsigned long TQToken_GetCOSInfo(void*, unsigned char*, unsigned long*)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT_CXX unsigned long TQToken_ChangeLifeCycle(void*, unsigned long)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT_C unsigned long TQToken_GetBirthID(void*, unsigned char*, unsigned long*)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT_C unsigned long TQToken_BirthIDSignHash(void*, unsigned long, const unsigned char*,
                                                  unsigned long, unsigned char*, unsigned long*)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT_C unsigned long TQToken_GetPKCSObjectInfo(void*, unsigned long, unsigned char*,
                                                    unsigned long*)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT_C unsigned long TQToken_SetPKCSObjectInfo(void*, unsigned long, const unsigned char*,
                                                    unsigned long)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT_C unsigned long TQToken_ReadBinFile(void*, unsigned long, unsigned long, unsigned char*,
                                              unsigned long*)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT_C unsigned long TQToken_WriteBinFile(void*, unsigned long, unsigned long,
                                               const unsigned char*, unsigned long)
{
    return TQ_ERROR_NOT_SUPPORTED;
}
