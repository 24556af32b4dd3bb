/*
 * Keeps one process-wide copy of the call table and hands out a pointer to it while it is bound. A
 * table that lacks a required call leaves the earlier binding as it was.
 */
#include "binding/TokenKernel.h"

#include <cstring>

namespace
{
p11_token_kernel g_table;
bool g_bound = false;
}  // namespace

bool p11_kernel_complete(const p11_token_kernel* table)
{
    if (table == nullptr)
        return false;
    bool complete = true;
    // Records are read but not written without the one optional call.
#define P11_KERNEL_REQUIRED_(name) \
    complete =                     \
        complete && (table->name != nullptr || strcmp(#name, "TQToken_SetPKCSObjectInfo") == 0);
    P11_KERNEL_CALLS(P11_KERNEL_REQUIRED_)
    P11_FLOW_CALLS(P11_KERNEL_REQUIRED_)
#undef P11_KERNEL_REQUIRED_
    return complete;
}

bool p11_kernel_bind(const p11_token_kernel* table)
{
    if (!p11_kernel_complete(table))
        return false;
    g_table = *table;
    g_bound = true;
    return true;
}

void p11_kernel_unbind()
{
    // A caller that kept the pointer from p11_kernel finds null calls in it afterwards.
    g_table = p11_token_kernel();
    g_bound = false;
}

const p11_token_kernel* p11_kernel()
{
    return g_bound ? &g_table : nullptr;
}
