// Interface of libTQDevice: the factory of device objects (CTQDevice.h) and a
// few text helpers that the library exports beside it.
//
// Callers bind the library at run time (the device loader of the common
// runtime binds the names of TQDEVICE_LOADER_NAMES, of which only
// TQCreateDevInstance is required) and call through pointers of the PFN_ types
// below; the prototypes are seen only while the library itself is compiled.
#ifndef TQ_DEVICE_API_H
#define TQ_DEVICE_API_H

#include "CTQDevice.h"
#include "TQExport.h"

#ifdef __cplusplus
extern "C" {
#endif

// A new device when bit 0 (TQ_DEVTYPE_PCSC) of ulDevType is set, else null.
typedef CTQDevice* (*PFN_TQCreateDevInstance)(unsigned long ulDevType);
// Deletes a device made by TQCreateDevInstance; null is ignored.
typedef void (*PFN_TQDestroyDevInstance)(CTQDevice* pDevice);

// Packs the names of a multi-string that match any filter list to its front,
// in place, ends them with an empty name and answers the packed length
// (*pulLength, terminating empty name included). 0 or 0x10000007.
typedef unsigned long (*PFN_Select_SpecifyDevName)(char* mszNames, unsigned long* pulLength,
                                                   const char* const* ppszFilters,
                                                   unsigned long ulFilterNum);
// Removes every blank from the text in place.
typedef void (*PFN_Trim)(char* szText);
// Copies a device path from its fifth character up to its first '{' and turns
// every '#' and '&' into '_'. 0, or 0x10000007 for a null argument.
typedef unsigned long (*PFN_SimplifyUmsName)(const char* szPath, char* szOut);

// The names the device loader binds, in its order.
#define TQDEVICE_LOADER_NAMES(X) \
    X(TQCreateDevInstance)       \
    X(TQDestroyDevInstance)

#ifdef TQ_BUILDING_TQDEVICE
TQ_EXPORT CTQDevice* TQCreateDevInstance(unsigned long ulDevType);
TQ_EXPORT void TQDestroyDevInstance(CTQDevice* pDevice);
TQ_EXPORT unsigned long Select_SpecifyDevName(char* mszNames, unsigned long* pulLength,
                                              const char* const* ppszFilters,
                                              unsigned long ulFilterNum);
TQ_EXPORT void Trim(char* szText);
TQ_EXPORT unsigned long SimplifyUmsName(const char* szPath, char* szOut);
#endif

#ifdef __cplusplus
}
#endif

#endif
