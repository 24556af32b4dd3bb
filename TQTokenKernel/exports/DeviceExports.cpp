// The device calls: enumeration, opening and closing, device changes and
// attributes, the communication lock, the reader filters, the keep-alive, the
// channel type and the display language.
//
// Every export states its linkage where it is defined and only hands the
// call to the device layer; no exception leaves it.
#include "TQResultCodes.h"
#include "TQTokenKernelApi.h"
#include "device/DeviceCalls.h"

TQ_EXPORT_C unsigned long TQToken_EnumDevice(unsigned long* pulCount, void** phDevices)
{
    try
    {
        return devicecalls::EnumDevice(pulCount, phDevices);
    }
    catch (...)
    {
        return TQ_ERROR_GENERAL;
    }
}

TQ_EXPORT_C unsigned long TQToken_DestroyEnum(void)
{
    try
    {
        return devicecalls::DestroyEnum();
    }
    catch (...)
    {
        return TQ_ERROR_GENERAL;
    }
}

TQ_EXPORT_C unsigned long TQToken_OpenDeviceByName(const char* pszName, void** phDevice)
{
    try
    {
        return devicecalls::OpenDeviceByName(pszName, phDevice);
    }
    catch (...)
    {
        return TQ_ERROR_GENERAL;
    }
}

TQ_EXPORT_C unsigned long TQToken_OpenDeviceByHandle(void* hDevice)
{
    try
    {
        return devicecalls::OpenDeviceByHandle(hDevice);
    }
    catch (...)
    {
        return TQ_ERROR_GENERAL;
    }
}

TQ_EXPORT_C unsigned long TQToken_OpenDeviceBySlotID(unsigned long ulSlotID, void** phDevice)
{
    try
    {
        return devicecalls::OpenDeviceBySlotID(ulSlotID, phDevice);
    }
    catch (...)
    {
        return TQ_ERROR_GENERAL;
    }
}

TQ_EXPORT_C unsigned long TQToken_OpenDeviceByNameAndSetSlotID(const char* pszName, void** phDevice,
                                                               unsigned long ulSlotID)
{
    try
    {
        return devicecalls::OpenDeviceByNameAndSetSlotID(pszName, phDevice, ulSlotID);
    }
    catch (...)
    {
        return TQ_ERROR_GENERAL;
    }
}

TQ_EXPORT_C unsigned long TQToken_CloseDevice(void* hDevice)
{
    try
    {
        return devicecalls::CloseDevice(hDevice);
    }
    catch (...)
    {
        return TQ_ERROR_GENERAL;
    }
}

TQ_EXPORT_C unsigned long TQToken_ResetDevice(void* hDevice, unsigned char* pbATR,
                                              unsigned long* pulATRLen)
{
    try
    {
        return devicecalls::ResetDevice(hDevice, pbATR, pulATRLen);
    }
    catch (...)
    {
        return TQ_ERROR_GENERAL;
    }
}

TQ_EXPORT_C unsigned long TQToken_GetDeviceChange(unsigned long ulKind, long* plSlotIDs,
                                                  unsigned long* pulCount)
{
    try
    {
        return devicecalls::GetDeviceChange(ulKind, plSlotIDs, pulCount);
    }
    catch (...)
    {
        return TQ_ERROR_GENERAL;
    }
}

TQ_EXPORT_C unsigned long TQToken_GetDeviceAttr(void* hDevice, unsigned long ulAttrID,
                                                unsigned char* pbOut, unsigned long* pulOutLen)
{
    try
    {
        return devicecalls::GetDeviceAttr(hDevice, ulAttrID, pbOut, pulOutLen);
    }
    catch (...)
    {
        return TQ_ERROR_GENERAL;
    }
}

// Nothing to do: the manager finds the keys by enumeration.
TQ_EXPORT_C unsigned long TQToken_AddDevice(void)
{
    return 0;
}

TQ_EXPORT_C unsigned long TQToken_RemoveDevice(const char*)
{
    return 0;
}

// The key needs no authentication step of the host.
TQ_EXPORT_C unsigned long TQToken_ExternalAuth(void*)
{
    return 0;
}

TQ_EXPORT_C unsigned long TQToken_IsSupportDev(const char* pszName, unsigned long* pulTypeBits)
{
    try
    {
        return devicecalls::IsSupportDev(pszName, pulTypeBits);
    }
    catch (...)
    {
        return TQ_ERROR_GENERAL;
    }
}

TQ_EXPORT_C unsigned long TQToken_GetCCIDDeviceInfoFromConfigFile(TQ_CCID_DEVICE_INFO* pRecords,
                                                                  unsigned long* pulCount)
{
    try
    {
        return devicecalls::GetCCIDDeviceInfoFromConfigFile(pRecords, pulCount);
    }
    catch (...)
    {
        return TQ_ERROR_GENERAL;
    }
}

TQ_EXPORT_CXX unsigned long TQToken_SetCommLock(void* hDevice)
{
    try
    {
        return devicecalls::SetCommLock(hDevice);
    }
    catch (...)
    {
        return TQ_ERROR_GENERAL;
    }
}

TQ_EXPORT_CXX unsigned long TQToken_FreeCommLock(void* hDevice, unsigned char bLockByte,
                                                 unsigned long ulValue)
{
    try
    {
        return devicecalls::FreeCommLock(hDevice, bLockByte, ulValue);
    }
    catch (...)
    {
        return TQ_ERROR_GENERAL;
    }
}

TQ_EXPORT_CXX unsigned long TQToken_GetCommLockStatus(void* hDevice, unsigned char* pbOut,
                                                      unsigned long* pulOutLen)
{
    try
    {
        return devicecalls::GetCommLockStatus(hDevice, pbOut, pulOutLen);
    }
    catch (...)
    {
        return TQ_ERROR_GENERAL;
    }
}

TQ_EXPORT_C unsigned long TQToken_SendIdle(void* hDevice, unsigned long ulSeconds)
{
    try
    {
        return devicecalls::SendIdle(hDevice, ulSeconds);
    }
    catch (...)
    {
        return TQ_ERROR_GENERAL;
    }
}

TQ_EXPORT_C unsigned long TQToken_GetDeviceChannelType(void* hDevice)
{
    try
    {
        return devicecalls::GetDeviceChannelType(hDevice);
    }
    catch (...)
    {
        return TQ_ERROR_GENERAL;
    }
}

TQ_EXPORT_C unsigned long TQToken_SetTokenDisplayLang(void* hDevice, unsigned long ulLcid)
{
    try
    {
        return devicecalls::SetTokenDisplayLang(hDevice, ulLcid);
    }
    catch (...)
    {
        return TQ_ERROR_GENERAL;
    }
}
