/*
 * Opens libTQUI, binds its listed exports to the process-wide fn_ pointers and starts the
 * library's context. Freeing goes the other way: context, pointers, then handle. The flows call
 * through these pointers, so they are usable only between a successful load and the free.
 */
#include "LoadTQUI.h"

#include <dlfcn.h>

#include "TQLog.h"
#include "tq_paths.h"

void* g_hModuleUI = nullptr;
#define TQ_LOADER_DEFINE_(name) PFN_##name fn_##name = nullptr;
TQUI_LOADER_NAMES(TQ_LOADER_DEFINE_)
#undef TQ_LOADER_DEFINE_

namespace tqflows
{
namespace
{
const unsigned long kLogLevel = 0x4000;

void clearPointers()
{
#define TQ_LOADER_CLEAR_(name) fn_##name = nullptr;
    TQUI_LOADER_NAMES(TQ_LOADER_CLEAR_)
#undef TQ_LOADER_CLEAR_
}
}  // namespace

unsigned long loadDialogLibrary()
{
    // Opened here rather than through the runtime's LoadLibrary, whose
    // failure line goes to standard output: in the native-messaging host that
    // is the browser's channel.
    g_hModuleUI = dlopen(TQ_PATH_LIB_TQUI, RTLD_LAZY);
    if (g_hModuleUI == nullptr)
    {
        const char* why = dlerror();
        TQ_LOG(kLogLevel, "LoadLibrary TQUI Failed! %s", why != nullptr ? why : "");
        return 0;
    }
// One missing name ends the load with 0 before the context is started; the handle and the names
// bound so far stay set until freeDialogLibrary.
#define TQ_LOADER_BIND_(name)                                            \
    fn_##name = reinterpret_cast<PFN_##name>(dlsym(g_hModuleUI, #name)); \
    if (fn_##name == nullptr)                                            \
    {                                                                    \
        TQ_LOG(kLogLevel, "GetProcAddress(%s) Failed!", #name);          \
        return 0;                                                        \
    }
    TQUI_LOADER_NAMES(TQ_LOADER_BIND_)
#undef TQ_LOADER_BIND_
    return fn_TQUI_InitCtx() & 1UL;
}

unsigned long freeDialogLibrary()
{
    // Null when nothing was loaded or the load stopped before binding this name.
    if (fn_TQUI_FreeCtx != nullptr)
        fn_TQUI_FreeCtx();
    // The pointers lead into the library, so none may outlive dlclose.
    clearPointers();
    if (g_hModuleUI == nullptr)
        return 0;
    const int closed = dlclose(g_hModuleUI);
    g_hModuleUI = nullptr;
    return closed == 0 ? 1 : 0;
}
}  // namespace tqflows
