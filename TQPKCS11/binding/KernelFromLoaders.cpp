// The table from the common runtime's loaders (LoadTQTokenLib,
// LoadTQUIExtendLib), which keep their pointers in globals of the exported
// names.
#include "LoadTQToken.h"
#include "LoadTQUIExtend.h"
#include "binding/TokenKernel.h"

bool p11_kernel_from_loaders(p11_token_kernel* table, CK_ULONG cache_pin)
{
    if (table == nullptr)
        return false;
#define P11_FROM_KERNEL_LOADER_(name) table->name = ::name;
    P11_KERNEL_CALLS(P11_FROM_KERNEL_LOADER_)
#undef P11_FROM_KERNEL_LOADER_
#define P11_FROM_FLOW_LOADER_(name) table->name = ::fn_##name;
    P11_FLOW_CALLS(P11_FROM_FLOW_LOADER_)
#undef P11_FROM_FLOW_LOADER_
    table->cache_pin = cache_pin;
    return p11_kernel_complete(table);
}
