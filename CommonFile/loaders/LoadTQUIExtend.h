// Run-time binding of libTQUIExtend: the 24 names of TQUIEXTEND_LOADER_NAMES,
// each into a global pointer named fn_ plus the exported name, then the flow
// library's start call.
#ifndef TQ_LOAD_TQUIEXTEND_H
#define TQ_LOAD_TQUIEXTEND_H

#include "TQUIExtendApi.h"

#ifdef __cplusplus
extern "C" {
#endif

extern void* g_hModuleUIExtend;
#define TQ_LOADER_DECLARE_(name) extern PFN_##name fn_##name;
TQUIEXTEND_LOADER_NAMES(TQ_LOADER_DECLARE_)
#undef TQ_LOADER_DECLARE_

// 1 when all 24 names were found (it stops at the first missing one) and the
// low 16 bits of TQUIEx_InitCtx() are not all zero, else 0.
int LoadTQUIExtendLib(void);
// Calls TQUIEx_FreeCtx() when it is bound, then unloads.
int FreeTQUIExtendLib(void);

#ifdef __cplusplus
}
#endif

#endif
