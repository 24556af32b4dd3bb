/*
 * Opens the token kernel, binds its exports to global pointers and starts it for a module id;
 * release runs the reverse way, ending the module's use before unloading. The name list takes two
 * macros, one for required and one for optional names, and gets the same macro twice where the
 * difference does not matter.
 */
#include "LoadTQToken.h"

#include "PlatformApi.h"
#include "TQLog.h"
#include "TQResultCodes.h"
#include "tq_paths.h"

void* g_hToken = nullptr;
#define TQ_LOADER_DEFINE_(name) PFN_##name name = nullptr;
TQTOKEN_LOADER_NAMES(TQ_LOADER_DEFINE_, TQ_LOADER_DEFINE_)
#undef TQ_LOADER_DEFINE_

int LoadTQTokenLib(unsigned long moduleId)
{
    g_hToken = LoadLibrary(TQ_PATH_LIB_TQTOKENKERNEL);
    if (g_hToken == nullptr)
    {
        TQ_LOG(0x4000, "LoadLibrary(szPath) Failed!");
        SetLastError(TQ_ERROR_LIBRARY_MISSING);
        return 0;
    }
// Returning from inside the expansion leaves the library open and the names found so far bound;
// FreeTQTokenLib clears them.
#define TQ_LOADER_REQUIRED_(name)                                         \
    name = reinterpret_cast<PFN_##name>(GetProcAddress(g_hToken, #name)); \
    if (name == nullptr)                                                  \
    {                                                                     \
        SetLastError(TQ_ERROR_LIBRARY_MISSING);                           \
        return 0;                                                         \
    }
#define TQ_LOADER_OPTIONAL_(name) \
    name = reinterpret_cast<PFN_##name>(GetProcAddress(g_hToken, #name));
    TQTOKEN_LOADER_NAMES(TQ_LOADER_REQUIRED_, TQ_LOADER_OPTIONAL_)
#undef TQ_LOADER_REQUIRED_
#undef TQ_LOADER_OPTIONAL_
    // errno stays as the kernel's start left it (ENOSPC: no room in the
    // shared memory).
    return InitTQToken(moduleId) == 0 ? 1 : 0;
}

int FreeTQTokenLib(unsigned long moduleId)
{
    // Comes before FreeLibrary because the call runs code inside the library; the pointer is null
    // when binding never reached it.
    if (FreeTQToken != nullptr)
        FreeTQToken(moduleId);
    if (g_hToken == nullptr)
        return 0;
    int result = FreeLibrary(g_hToken);
    g_hToken = nullptr;
#define TQ_LOADER_CLEAR_(name) name = nullptr;
    TQTOKEN_LOADER_NAMES(TQ_LOADER_CLEAR_, TQ_LOADER_CLEAR_)
#undef TQ_LOADER_CLEAR_
    return result;
}
