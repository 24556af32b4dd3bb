// The device calls: enumeration, opening and closing, device changes and
// attributes, the communication lock, the reader filters, the keep-alive, the
// channel type and the display language.
//
// Every export states its linkage where it is defined and only hands the
// call to the device layer; no exception leaves it.
#include "core/KernelCall.h"
#include "TQResultCodes.h"
#include "TQTokenKernelApi.h"
#include "device/DeviceCalls.h"

// Forwards device work to the devicecalls functions inside KernelGuard, with TQ_ERROR_GENERAL as
// the one fallback code for an exception. A device is reached by name, by slot ID or by a handle
// the caller already has, and the handle then goes into the close, reset, attribute, lock, idle,
// channel and language calls. Nothing is kept here between calls: the enumeration and lock state
// belong to the device layer. Three exports have no work to do and return 0 without entering the
// guard.
TQ_EXPORT_C unsigned long TQToken_EnumDevice(unsigned long* pulCount, void** phDevices)
{
    return KernelGuard(TQ_ERROR_GENERAL,
                       [&] { return devicecalls::EnumDevice(pulCount, phDevices); });
}

// Takes no handle or list from the caller, so what it releases is whatever the device layer itself
// holds for the enumeration.
TQ_EXPORT_C unsigned long TQToken_DestroyEnum(void)
{
    return KernelGuard(TQ_ERROR_GENERAL, [&] { return devicecalls::DestroyEnum(); });
}

TQ_EXPORT_C unsigned long TQToken_OpenDeviceByName(const char* pszName, void** phDevice)
{
    return KernelGuard(TQ_ERROR_GENERAL,
                       [&] { return devicecalls::OpenDeviceByName(pszName, phDevice); });
}

// There is no out parameter: the caller goes on using the handle it passed in, whereas the opens
// by name and by slot ID write one to phDevice.
TQ_EXPORT_C unsigned long TQToken_OpenDeviceByHandle(void* hDevice)
{
    return KernelGuard(TQ_ERROR_GENERAL, [&] { return devicecalls::OpenDeviceByHandle(hDevice); });
}

TQ_EXPORT_C unsigned long TQToken_OpenDeviceBySlotID(unsigned long ulSlotID, void** phDevice)
{
    return KernelGuard(TQ_ERROR_GENERAL,
                       [&] { return devicecalls::OpenDeviceBySlotID(ulSlotID, phDevice); });
}

// The slot ID comes last, after the out pointer, while TQToken_OpenDeviceBySlotID takes it first.
// The order is part of the interface, so keep it when adding similar calls.
TQ_EXPORT_C unsigned long TQToken_OpenDeviceByNameAndSetSlotID(const char* pszName, void** phDevice,
                                                               unsigned long ulSlotID)
{
    return KernelGuard(
        TQ_ERROR_GENERAL,
        [&] { return devicecalls::OpenDeviceByNameAndSetSlotID(pszName, phDevice, ulSlotID); });
}

TQ_EXPORT_C unsigned long TQToken_CloseDevice(void* hDevice)
{
    return KernelGuard(TQ_ERROR_GENERAL, [&] { return devicecalls::CloseDevice(hDevice); });
}

TQ_EXPORT_C unsigned long TQToken_ResetDevice(void* hDevice, unsigned char* pbATR,
                                              unsigned long* pulATRLen)
{
    return KernelGuard(TQ_ERROR_GENERAL,
                       [&] { return devicecalls::ResetDevice(hDevice, pbATR, pulATRLen); });
}

// Slot IDs are signed long in this array but unsigned long in TQToken_OpenDeviceBySlotID, so a
// caller that opens a reported slot converts the value.
TQ_EXPORT_C unsigned long TQToken_GetDeviceChange(unsigned long ulKind, long* plSlotIDs,
                                                  unsigned long* pulCount)
{
    return KernelGuard(TQ_ERROR_GENERAL,
                       [&] { return devicecalls::GetDeviceChange(ulKind, plSlotIDs, pulCount); });
}

TQ_EXPORT_C unsigned long TQToken_GetDeviceAttr(void* hDevice, unsigned long ulAttrID,
                                                unsigned char* pbOut, unsigned long* pulOutLen)
{
    return KernelGuard(TQ_ERROR_GENERAL, [&]
                       { return devicecalls::GetDeviceAttr(hDevice, ulAttrID, pbOut, pulOutLen); });
}

// Nothing to do: the manager finds the keys by enumeration.
TQ_EXPORT_C unsigned long TQToken_AddDevice(void)
{
    return 0;
}

// The name is not read, so a null or unknown name gets 0 as well.
TQ_EXPORT_C unsigned long TQToken_RemoveDevice(const char*)
{
    return 0;
}

// The key needs no authentication step of the host.
TQ_EXPORT_C unsigned long TQToken_ExternalAuth(void*)
{
    return 0;
}

// Works from a name and not a handle, so no device has to be opened before asking.
TQ_EXPORT_C unsigned long TQToken_IsSupportDev(const char* pszName, unsigned long* pulTypeBits)
{
    return KernelGuard(TQ_ERROR_GENERAL,
                       [&] { return devicecalls::IsSupportDev(pszName, pulTypeBits); });
}

TQ_EXPORT_C unsigned long TQToken_GetCCIDDeviceInfoFromConfigFile(TQ_CCID_DEVICE_INFO* pRecords,
                                                                  unsigned long* pulCount)
{
    return KernelGuard(
        TQ_ERROR_GENERAL,
        [&] { return devicecalls::GetCCIDDeviceInfoFromConfigFile(pRecords, pulCount); });
}

// The three lock calls have C++ linkage, which puts their parameter types into the exported names.
// Changing a type here would leave existing callers without the name they bind.
TQ_EXPORT_CXX unsigned long TQToken_SetCommLock(void* hDevice)
{
    return KernelGuard(TQ_ERROR_GENERAL, [&] { return devicecalls::SetCommLock(hDevice); });
}

TQ_EXPORT_CXX unsigned long TQToken_FreeCommLock(void* hDevice, unsigned char bLockByte,
                                                 unsigned long ulValue)
{
    return KernelGuard(TQ_ERROR_GENERAL,
                       [&] { return devicecalls::FreeCommLock(hDevice, bLockByte, ulValue); });
}

TQ_EXPORT_CXX unsigned long TQToken_GetCommLockStatus(void* hDevice, unsigned char* pbOut,
                                                      unsigned long* pulOutLen)
{
    return KernelGuard(TQ_ERROR_GENERAL,
                       [&] { return devicecalls::GetCommLockStatus(hDevice, pbOut, pulOutLen); });
}

TQ_EXPORT_C unsigned long TQToken_SendIdle(void* hDevice, unsigned long ulSeconds)
{
    return KernelGuard(TQ_ERROR_GENERAL, [&] { return devicecalls::SendIdle(hDevice, ulSeconds); });
}

// The type is the return value itself, as there is no out parameter. The guard's TQ_ERROR_GENERAL
// therefore arrives in the same place as a channel type, and a caller has to compare for it.
TQ_EXPORT_C unsigned long TQToken_GetDeviceChannelType(void* hDevice)
{
    return KernelGuard(TQ_ERROR_GENERAL,
                       [&] { return devicecalls::GetDeviceChannelType(hDevice); });
}

TQ_EXPORT_C unsigned long TQToken_SetTokenDisplayLang(void* hDevice, unsigned long ulLcid)
{
    return KernelGuard(TQ_ERROR_GENERAL,
                       [&] { return devicecalls::SetTokenDisplayLang(hDevice, ulLcid); });
}
