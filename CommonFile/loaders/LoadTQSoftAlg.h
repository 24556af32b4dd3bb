// Run-time binding of libTQSoftAlg: the 12 names of TQSOFTALG_LOADER_NAMES,
// each into a global pointer named fn_ plus the exported name.
#ifndef TQ_LOAD_TQSOFTALG_H
#define TQ_LOAD_TQSOFTALG_H

#include "TQSoftAlgApi.h"

#ifdef __cplusplus
extern "C" {
#endif

extern void* g_hSoftAlg;
#define TQ_LOADER_DECLARE_(name) extern PFN_##name fn_##name;
TQSOFTALG_LOADER_NAMES(TQ_LOADER_DECLARE_)
#undef TQ_LOADER_DECLARE_

// Fails at once when the first name is missing; otherwise looks up all 12 and
// succeeds (1) only when every one was found.
int LoadTQSoftAlgLib(void);
int FreeTQSoftAlgLib(void);

#ifdef __cplusplus
}
#endif

#endif
