// The device calls: enumeration, opening and closing, device changes and attributes, the
// communication lock, the reader filters.
//
// Every export states its linkage where it is defined. A call that later
// work builds answers 0x10000008 (operation not supported) until then.
#include "TQResultCodes.h"
#include "TQTokenKernelApi.h"

TQ_EXPORT_C unsigned long TQToken_EnumDevice(unsigned long*, void**)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT_C unsigned long TQToken_DestroyEnum(void)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT_C unsigned long TQToken_OpenDeviceByName(const char*, void**)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT_C unsigned long TQToken_OpenDeviceByHandle(void*)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT_C unsigned long TQToken_OpenDeviceBySlotID(unsigned long, void**)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT_C unsigned long TQToken_OpenDeviceByNameAndSetSlotID(const char*, void**, unsigned long)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT_C unsigned long TQToken_CloseDevice(void*)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT_C unsigned long TQToken_ResetDevice(void*, unsigned char*, unsigned long*)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT_C unsigned long TQToken_GetDeviceChange(unsigned long, long*, unsigned long*)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT_C unsigned long TQToken_GetDeviceAttr(void*, unsigned long, unsigned char*,
                                                unsigned long*)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT_C unsigned long TQToken_AddDevice(void)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT_C unsigned long TQToken_RemoveDevice(const char*)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT_C unsigned long TQToken_ExternalAuth(void*)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT_C unsigned long TQToken_IsSupportDev(const char*, unsigned long*)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT_C unsigned long TQToken_GetCCIDDeviceInfoFromConfigFile(TQ_CCID_DEVICE_INFO*,
                                                                  unsigned long*)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT_CXX unsigned long TQToken_SetCommLock(void*)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT_CXX unsigned long TQToken_FreeCommLock(void*, unsigned char, unsigned long)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT_CXX unsigned long TQToken_GetCommLockStatus(void*, unsigned char*, unsigned long*)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT_C unsigned long TQToken_SendIdle(void*, unsigned long)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT_C unsigned long TQToken_GetDeviceChannelType(void*)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT_C unsigned long TQToken_SetTokenDisplayLang(void*, unsigned long)
{
    return TQ_ERROR_NOT_SUPPORTED;
}
