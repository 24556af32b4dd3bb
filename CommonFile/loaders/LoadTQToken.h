// Run-time binding of libTQTokenKernel: the 107 names of
// TQTOKEN_LOADER_NAMES into global pointers that bear the exported names, then
// the kernel's start call with the caller's module id.
#ifndef TQ_LOAD_TQTOKEN_H
#define TQ_LOAD_TQTOKEN_H

#include "TQTokenKernelApi.h"

#ifdef __cplusplus
extern "C" {
#endif

extern void* g_hToken;
#define TQ_LOADER_DECLARE_(name) extern PFN_##name name;
TQTOKEN_LOADER_NAMES(TQ_LOADER_DECLARE_, TQ_LOADER_DECLARE_)
#undef TQ_LOADER_DECLARE_

// 1 when the library opened, the 103 required names were found (it stops at the
// first missing one; the 4 optional pointers are stored as found, and three of
// them stay null with the real kernel) and InitTQToken(moduleId) answered 0.
// On failure errno is ENOSPC when the kernel's start found no room in the
// shared memory (the user's PIN table), and never when the library or a
// name is missing (GetLastError is then 0x10000006).
int LoadTQTokenLib(unsigned long moduleId);
// Calls FreeTQToken(moduleId) when it is bound, then unloads as FreeTQUtilLib.
int FreeTQTokenLib(unsigned long moduleId);

#ifdef __cplusplus
}
#endif

#endif
