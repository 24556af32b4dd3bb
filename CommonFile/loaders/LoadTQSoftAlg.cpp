/*
 * Opens the algorithm library and fills one global pointer per listed export, counting hits as it
 * goes; the release call resets the handle and the pointers together.
 */
#include "LoadTQSoftAlg.h"

#include "PlatformApi.h"
#include "tq_paths.h"

void* g_hSoftAlg = nullptr;
#define TQ_LOADER_DEFINE_(name) PFN_##name fn_##name = nullptr;
TQSOFTALG_LOADER_NAMES(TQ_LOADER_DEFINE_)
#undef TQ_LOADER_DEFINE_

int LoadTQSoftAlgLib(void)
{
    g_hSoftAlg = LoadLibrary(TQ_PATH_LIB_TQSOFTALG);
    if (g_hSoftAlg == nullptr)
        return 0;
    int found = 0;
    int wanted = 0;
// The first name acts as a quick test: without it nothing more is looked up. After that a gap does
// not stop the rest, so with the fifth of 12 missing, found ends at 11 and wanted at 12, and the
// answer is 0 with 11 pointers set.
#define TQ_LOADER_BIND_(name)                                                    \
    fn_##name = reinterpret_cast<PFN_##name>(GetProcAddress(g_hSoftAlg, #name)); \
    ++wanted;                                                                    \
    if (fn_##name != nullptr)                                                    \
        ++found;                                                                 \
    else if (wanted == 1)                                                        \
        return 0;
    TQSOFTALG_LOADER_NAMES(TQ_LOADER_BIND_)
#undef TQ_LOADER_BIND_
    return found == wanted ? 1 : 0;
}

int FreeTQSoftAlgLib(void)
{
    if (g_hSoftAlg == nullptr)
        return 0;
    int result = FreeLibrary(g_hSoftAlg);
    g_hSoftAlg = nullptr;
#define TQ_LOADER_CLEAR_(name) fn_##name = nullptr;
    TQSOFTALG_LOADER_NAMES(TQ_LOADER_CLEAR_)
#undef TQ_LOADER_CLEAR_
    return result;
}
