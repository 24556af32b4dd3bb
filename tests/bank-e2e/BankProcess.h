// A bank process of a test's own: the staged library bound in a worker, for
// the calls no method of the bank's pages reaches, and the kernel the
// library bound, to use and close the handles it hands out.
#ifndef TQ_BANK_PROCESS_H
#define TQ_BANK_PROCESS_H

#include <dlfcn.h>

#include "tq_paths.h"

namespace bankproc
{
inline void* g_bank = nullptr;
inline void* g_kernel = nullptr;

template <typename T>
T Bank(const char* name)
{
    if (g_bank == nullptr)
        g_bank = dlopen(TQ_PATH_BANK_LIBRARY, RTLD_LAZY);
    return g_bank != nullptr ? reinterpret_cast<T>(dlsym(g_bank, name)) : nullptr;
}

template <typename T>
T Kernel(const char* name)
{
    if (g_kernel == nullptr)
        g_kernel = dlopen(TQ_PATH_LIB_TQTOKENKERNEL, RTLD_LAZY | RTLD_NOLOAD);
    return g_kernel != nullptr ? reinterpret_cast<T>(dlsym(g_kernel, name)) : nullptr;
}
}  // namespace bankproc

#endif
