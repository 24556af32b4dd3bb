// Run-time binding of libTQUtil: the 16 names of TQUTIL_LOADER_NAMES, each
// into a global pointer that bears the exported name itself.
#ifndef TQ_LOAD_TQUTIL_H
#define TQ_LOAD_TQUTIL_H

#include "TQUtilApi.h"

#ifdef __cplusplus
extern "C" {
#endif

extern void* g_hModuleTQUtil;
#define TQ_LOADER_DECLARE_(name) extern PFN_##name name;
TQUTIL_LOADER_NAMES(TQ_LOADER_DECLARE_)
#undef TQ_LOADER_DECLARE_

// 1 when the library opened and all 16 names were found (it stops at the first
// missing one), else 0.
int LoadTQUtilLib(void);
// Unloads a loaded library and clears its handle and pointers: the result of
// FreeLibrary (1), or 0 when nothing was loaded.
int FreeTQUtilLib(void);

#ifdef __cplusplus
}
#endif

#endif
