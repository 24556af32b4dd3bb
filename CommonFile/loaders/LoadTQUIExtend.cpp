/*
 * Binds the flow library's exports to global pointers and starts its context, and on release frees
 * the context before unloading and clearing.
 */
#include "LoadTQUIExtend.h"

#include "PlatformApi.h"
#include "tq_paths.h"

void* g_hModuleUIExtend = nullptr;
#define TQ_LOADER_DEFINE_(name) PFN_##name fn_##name = nullptr;
TQUIEXTEND_LOADER_NAMES(TQ_LOADER_DEFINE_)
#undef TQ_LOADER_DEFINE_

int LoadTQUIExtendLib(void)
{
    g_hModuleUIExtend = LoadLibrary(TQ_PATH_LIB_TQUIEXTEND);
    if (g_hModuleUIExtend == nullptr)
        return 0;
#define TQ_LOADER_BIND_(name)                                                           \
    fn_##name = reinterpret_cast<PFN_##name>(GetProcAddress(g_hModuleUIExtend, #name)); \
    if (fn_##name == nullptr)                                                           \
        return 0;
    // The start call runs only once all pointers are set. An answer of 0x10000 gives 0 here and
    // 0x10001 gives 1; a 0 leaves the library open and bound until FreeTQUIExtendLib.
    TQUIEXTEND_LOADER_NAMES(TQ_LOADER_BIND_)
#undef TQ_LOADER_BIND_
    // The flow library answers 1 when ready; only the low 16 bits count.
    return (fn_TQUIEx_InitCtx() & 0xFFFFUL) != 0 ? 1 : 0;
}

int FreeTQUIExtendLib(void)
{
    // Must run while the library is still loaded.
    if (fn_TQUIEx_FreeCtx != nullptr)
        fn_TQUIEx_FreeCtx();
    if (g_hModuleUIExtend == nullptr)
        return 0;
    int result = FreeLibrary(g_hModuleUIExtend);
    g_hModuleUIExtend = nullptr;
#define TQ_LOADER_CLEAR_(name) fn_##name = nullptr;
    TQUIEXTEND_LOADER_NAMES(TQ_LOADER_CLEAR_)
#undef TQ_LOADER_CLEAR_
    return result;
}
