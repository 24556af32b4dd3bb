// What the flow library keeps between calls: the bindings of libTQUtil,
// libTQUI and the token kernel (module 4), counted over InitCtx and FreeCtx,
// and the settings read once at the first InitCtx.
#ifndef TQ_UIFLOWS_FLOW_CONTEXT_H
#define TQ_UIFLOWS_FLOW_CONTEXT_H

#include "PlatformApi.h"

// Read once by the first InitCtx; g_szConfigFilePath is the common runtime's.
extern unsigned long long g_dwTranSignWaitTime;    // [TQTokenInfo] TranSignWaitTime, 60
extern unsigned long long g_dwPINOperateWaitTime;  // [PIN] PINOperateWaitTime, 15
extern unsigned long long g_dwCachePin;            // [PIN] CachePIN, 0
extern char g_szDefaultPin[MAX_PATH];              // [PIN] DefaultPIN, "907352"
extern char g_szDefaultSoPin[MAX_PATH];            // never filled

namespace tqflows
{
// TQUIEx_InitCtx: the first call binds and reads (1, or 0 with everything it
// bound released again); later calls only count. TQUIEx_FreeCtx: the last
// call of the count releases, in the reverse order.
unsigned long initContext();
unsigned long freeContext();

// True between a successful first InitCtx and the FreeCtx that ends the count.
bool contextReady();

// FreeTQUILib: releases libTQUI unless the context holds it (0 then).
unsigned long freeDialogLibraryUnlessHeld();

// [PIN] MinPinLen and MaxPinLen, read at each call (defaults 6 and 8).
struct PinLimits
{
    unsigned int minLen;
    unsigned int maxLen;
    bool accepts(unsigned long length) const { return length >= minLen && length <= maxLen; }
};
PinLimits pinLimits();

// TQUIEx_MessageBox: the dialog library's box with the same arguments.
unsigned long messageBox(const char* text, const char* title, unsigned long type,
                         unsigned long topMost);
}  // namespace tqflows

#endif
