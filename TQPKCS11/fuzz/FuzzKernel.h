// What the provider's fuzz targets over a token-kernel stand-in share: the
// check that aborts, and a kernel table whose calls are set by the target
// (the others are never called) with the PIN state always met.
#ifndef TQ_P11_FUZZ_KERNEL_H
#define TQ_P11_FUZZ_KERNEL_H

#include <cstdlib>

#include "binding/TokenKernel.h"

inline void fuzz_check(bool ok)
{
    if (!ok)
        abort();
}

inline void fuzz_unused_call() {}

inline unsigned long fuzz_level_met(void*, unsigned long)
{
    return 1;
}

// Every call bound to a stand-in that is never called, but the PIN state.
inline p11_token_kernel fuzz_kernel_table()
{
    p11_token_kernel t;
#define P11_UNUSED_(name) t.name = reinterpret_cast<PFN_##name>(&fuzz_unused_call);
    P11_KERNEL_CALLS(P11_UNUSED_)
    P11_FLOW_CALLS(P11_UNUSED_)
#undef P11_UNUSED_
    t.TQToken_IsMeetSecurityStatus = fuzz_level_met;
    t.cache_pin = 1;
    return t;
}

#endif
