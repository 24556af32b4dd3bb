/*
 * Opens the device library, stores the address of each listed export in a global pointer, and
 * undoes both on release; one name list drives definition, binding and clearing, so the three
 * cannot drift apart.
 */
#include "LoadTQDevice.h"

#include <dlfcn.h>

#include "PlatformApi.h"
#include "TQLog.h"
#include "tq_paths.h"

void* g_hModuleDev = nullptr;
#define TQ_LOADER_DEFINE_(name) PFN_##name fn_##name = nullptr;
TQDEVICE_LOADER_NAMES(TQ_LOADER_DEFINE_)
#undef TQ_LOADER_DEFINE_

int LoadTQDeviceLib(void)
{
    g_hModuleDev = LoadLibrary(TQ_PATH_LIB_TQDEVICE);
    if (g_hModuleDev == nullptr)
    {
        // LoadLibrary has already printed and consumed the loader's message.
        const char* why = dlerror();
        TQ_LOG(0x4000, "LoadLibrary Error.%s", why ? why : "");
        return 0;
    }
#define TQ_LOADER_BIND_(name) \
    fn_##name = reinterpret_cast<PFN_##name>(GetProcAddress(g_hModuleDev, #name));
    // A lookup that yields null does not stop the ones after it, and the library stays open even
    // when the result is 0.
    TQDEVICE_LOADER_NAMES(TQ_LOADER_BIND_)
#undef TQ_LOADER_BIND_
    return fn_TQCreateDevInstance != nullptr ? 1 : 0;
}

int LoadTokennel(void)
{
    return LoadTQDeviceLib();
}

int FreeTQDeviceLib(void)
{
    if (g_hModuleDev == nullptr)
        return 0;
    int result = FreeLibrary(g_hModuleDev);
    g_hModuleDev = nullptr;
#define TQ_LOADER_CLEAR_(name) fn_##name = nullptr;
    TQDEVICE_LOADER_NAMES(TQ_LOADER_CLEAR_)
#undef TQ_LOADER_CLEAR_
    return result;
}
