/*
 * Binds the utility library's exports to global pointers with the exports' own names, so calls
 * read like direct ones, and clears them on release.
 */
#include "LoadTQUtil.h"

#include "PlatformApi.h"
#include "tq_paths.h"

void* g_hModuleTQUtil = nullptr;
#define TQ_LOADER_DEFINE_(name) PFN_##name name = nullptr;
TQUTIL_LOADER_NAMES(TQ_LOADER_DEFINE_)
#undef TQ_LOADER_DEFINE_

int LoadTQUtilLib(void)
{
    g_hModuleTQUtil = LoadLibrary(TQ_PATH_LIB_TQUTIL);
    if (g_hModuleTQUtil == nullptr)
        return 0;
// A gap leaves the handle and the earlier pointers set although the answer is 0; FreeTQUtilLib
// resets them.
#define TQ_LOADER_BIND_(name)                                                    \
    name = reinterpret_cast<PFN_##name>(GetProcAddress(g_hModuleTQUtil, #name)); \
    if (name == nullptr)                                                         \
        return 0;
    TQUTIL_LOADER_NAMES(TQ_LOADER_BIND_)
#undef TQ_LOADER_BIND_
    return 1;
}

int FreeTQUtilLib(void)
{
    if (g_hModuleTQUtil == nullptr)
        return 0;
    int result = FreeLibrary(g_hModuleTQUtil);
    g_hModuleTQUtil = nullptr;
    // The library may be gone: no call may reach it through a stale pointer.
#define TQ_LOADER_CLEAR_(name) name = nullptr;
    TQUTIL_LOADER_NAMES(TQ_LOADER_CLEAR_)
#undef TQ_LOADER_CLEAR_
    return result;
}
