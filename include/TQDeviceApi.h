// Interface of libTQDevice: the factory of device objects (CTQDevice.h) and a
// few helpers that the library exports beside it (no caller uses them).
//
// Callers bind the library at run time (the device loader of the common
// runtime binds the names of TQDEVICE_LOADER_NAMES, of which only
// TQCreateDevInstance is required) and call through pointers of the PFN_ types
// below; the prototypes are seen only while the library itself is compiled.
#ifndef TQ_DEVICE_API_H
#define TQ_DEVICE_API_H

#include "CTQDevice.h"
#include "TQExport.h"

// Pointer types of the exports and, inside the library, their prototypes.
#ifdef TQ_BUILDING_TQDEVICE
#define TQDEVICE_API TQ_API_PROTOTYPE
#else
#define TQDEVICE_API TQ_API_POINTER
#endif

#ifdef __cplusplus
extern "C" {
#endif

// A new device when bit 0 (TQ_DEVTYPE_PCSC) of ulDevType is set, else null.
TQDEVICE_API(CTQDevice*, TQCreateDevInstance, (unsigned long ulDevType));
// Deletes a device made by TQCreateDevInstance; null is ignored.
TQDEVICE_API(void, TQDestroyDevInstance, (CTQDevice * pDevice));

// Packs the names of a multi-string that match any filter list (no lists: all)
// to its front, in place, and ends them with an empty name. *pulLength holds
// the multi-string's length in bytes on entry and the packed length, closing
// empty name included, on return. 0, or 0x10000007 for a null or empty list.
TQDEVICE_API(unsigned long, Select_SpecifyDevName,
             (char* mszNames, unsigned long* pulLength, const char* const* ppszFilters,
              unsigned long ulFilterNum));
// Removes every blank from the text in place.
TQDEVICE_API(void, Trim, (char* szText));
// Copies a device path from its fifth character up to its first '{' and turns
// every '#' and '&' into '_'. 0, or 0x10000007 for a null argument.
TQDEVICE_API(unsigned long, SimplifyUmsName, (const char* szPath, char* szOut));
// Lower-cases the text in place and returns it.
TQDEVICE_API(char*, _strlwr, (char* szText));
// Prints a line of 38 '-', "title[length]:" and the bytes in hex, 16 a line.
TQDEVICE_API(void, printf_buffer, (const char* szTitle, int nLength, const unsigned char* pbData));
// Releases interface 0 and closes a handle of the older libusb 0.1 interface
// (when a library of the process provides it) and clears the pointer.
TQDEVICE_API(void, LetgoDeviceHandle, (void** ppHandle));

// The names the device loader binds, in its order.
#define TQDEVICE_LOADER_NAMES(X) \
    X(TQCreateDevInstance)       \
    X(TQDestroyDevInstance)

#ifdef __cplusplus
}
#endif

#endif
