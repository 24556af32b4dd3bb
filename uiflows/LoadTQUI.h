// The flows' binding of libTQUI: the 18 names of TQUI_LOADER_NAMES, each into
// a process-wide pointer named fn_ plus the exported name. LoadTQUILib and
// FreeTQUILib themselves are exports of the flow library (TQUIExtendApi.h).
#ifndef TQ_UIFLOWS_LOAD_TQUI_H
#define TQ_UIFLOWS_LOAD_TQUI_H

#include "TQUIApi.h"

extern "C" {
extern void* g_hModuleUI;
#define TQ_LOADER_DECLARE_(name) extern PFN_##name fn_##name;
TQUI_LOADER_NAMES(TQ_LOADER_DECLARE_)
#undef TQ_LOADER_DECLARE_
}

namespace tqflows
{
// LoadTQUILib and FreeTQUILib behind their exports.
unsigned long loadDialogLibrary();
unsigned long freeDialogLibrary();
}  // namespace tqflows

#endif
