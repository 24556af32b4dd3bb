// The device calls behind the TQToken_ device exports: handle and argument
// checks, the card lock for every call that may reach a key (taken first,
// before the device list lock), and the work of the device manager and the
// card layers.
#ifndef TQ_DEVICE_CALLS_H
#define TQ_DEVICE_CALLS_H

#include "TQTokenKernelApi.h"

namespace devicecalls
{
unsigned long EnumDevice(unsigned long* count, void** handles);
unsigned long DestroyEnum();
unsigned long OpenDeviceByName(const char* name, void** handle);
unsigned long OpenDeviceByHandle(void* handle);
unsigned long OpenDeviceBySlotID(unsigned long slot, void** handle);
unsigned long OpenDeviceByNameAndSetSlotID(const char* name, void** handle, unsigned long slot);
unsigned long CloseDevice(void* handle);
unsigned long ResetDevice(void* handle, unsigned char* atr, unsigned long* atrLen);
unsigned long GetDeviceChange(unsigned long kind, long* slots, unsigned long* count);
unsigned long GetDeviceAttr(void* handle, unsigned long id, unsigned char* out,
                            unsigned long* outLen);
unsigned long IsSupportDev(const char* name, unsigned long* typeBits);
unsigned long GetCCIDDeviceInfoFromConfigFile(TQ_CCID_DEVICE_INFO* records, unsigned long* count);
unsigned long SetCommLock(void* handle);
unsigned long FreeCommLock(void* handle, unsigned char a, unsigned long value);
unsigned long GetCommLockStatus(void* handle, unsigned char* out, unsigned long* outLen);
unsigned long SendIdle(void* handle, unsigned long seconds);
unsigned long GetDeviceChannelType(void* handle);
unsigned long SetTokenDisplayLang(void* handle, unsigned long lcid);
// The key's display-language code for a Windows language id.
unsigned char DisplayLanguageCode(unsigned long lcid);
}  // namespace devicecalls

#endif
