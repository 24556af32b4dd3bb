// Run-time binding of libTQDevice: the names of TQDEVICE_LOADER_NAMES into
// global pointers named fn_ plus the exported name; only TQCreateDevInstance
// is required.
#ifndef TQ_LOAD_TQDEVICE_H
#define TQ_LOAD_TQDEVICE_H

#include "TQDeviceApi.h"

#ifdef __cplusplus
extern "C" {
#endif

extern void* g_hModuleDev;
#define TQ_LOADER_DECLARE_(name) extern PFN_##name fn_##name;
TQDEVICE_LOADER_NAMES(TQ_LOADER_DECLARE_)
#undef TQ_LOADER_DECLARE_

int LoadTQDeviceLib(void);
// A second device loader with the same path, names and results.
int LoadTokennel(void);
int FreeTQDeviceLib(void);

#ifdef __cplusplus
}
#endif

#endif
