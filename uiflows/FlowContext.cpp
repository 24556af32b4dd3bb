/*
 * Binds three libraries in a fixed order, reads the settings through the first of them and counts
 * the callers that share the result. The first initContext does the work under the mutex and the
 * last freeContext undoes it; calls in between just move the count. contextReady reads an atomic
 * flag without the lock, so a flow can ask it cheaply at its start. pinLimits does not check that
 * flag and relies on a bound libTQUtil.
 */
#include "FlowContext.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "DefaultPinTry.h"
#include "LoadTQToken.h"
#include "LoadTQUI.h"
#include "LoadTQUtil.h"
#include "SystemPath.h"
#include "TQLog.h"
#include "TQResultCodes.h"
#include "TQWipe.h"

unsigned long long g_dwTranSignWaitTime = 60;
unsigned long long g_dwPINOperateWaitTime = 15;
unsigned long long g_dwCachePin = 0;
char g_szDefaultPin[MAX_PATH] = {0};
char g_szDefaultSoPin[MAX_PATH] = {0};

namespace tqflows
{
namespace
{
const unsigned long kLogLevel = 0x4000;
const char* const kBuiltInDefaultPin = "907352";

// The bank binds the library twice in one process and unbinds it from other
// threads than its start: the count and the bindings change under one lock.
std::mutex g_contextMutex;
unsigned long g_contextCount = 0;
std::atomic<bool> g_ready{false};

void readSettings()
{
    g_dwTranSignWaitTime =
        TQUtil_GetIniUIntA("TQTokenInfo", "TranSignWaitTime", 60, g_szConfigFilePath);
    g_dwPINOperateWaitTime =
        TQUtil_GetIniUIntA("PIN", "PINOperateWaitTime", 15, g_szConfigFilePath);
    g_dwCachePin = TQUtil_GetIniUIntA("PIN", "CachePIN", 0, g_szConfigFilePath);
    unsigned long length = sizeof g_szDefaultPin;
    if (TQUtil_GetIniStringA("PIN", "DefaultPIN", kBuiltInDefaultPin, g_szDefaultPin, &length,
                             g_szConfigFilePath) != 0)
        snprintf(g_szDefaultPin, sizeof g_szDefaultPin, "%s", kBuiltInDefaultPin);
    g_szDefaultPin[sizeof g_szDefaultPin - 1] = '\0';
}

// Every step that bound something is undone, the last first.
void releaseAll(int boundSteps)
{
    // boundSteps counts the steps tried, the failed one included: when the dialog library fails to
    // load, 2 arrives here and both it and libTQUtil are freed.
    if (boundSteps >= 3)
        FreeTQTokenLib(TQ_MODULE_UIEXTEND);
    if (boundSteps >= 2)
        freeDialogLibrary();
    if (boundSteps >= 1)
        FreeTQUtilLib();
    TQSecureWipe(g_szDefaultPin, sizeof g_szDefaultPin);
}

unsigned long bindAndRead()
{
    if (!LoadTQUtilLib())
    {
        TQ_LOG(kLogLevel, "LoadTQUtilLib() Failed!....");
        releaseAll(1);
        return 0;
    }
    if (!loadDialogLibrary())
    {
        TQ_LOG(kLogLevel, "LoadTQUILib() Failed!....");
        releaseAll(2);
        return 0;
    }
    if (!LoadTQTokenLib(TQ_MODULE_UIEXTEND))
    {
        TQ_LOG(kLogLevel, "LoadTQTokenLib() Failed!....");
        releaseAll(3);
        return 0;
    }
    unsigned long length = MAX_PATH;
    if (TQUtil_GetConfigPathA(g_szConfigFilePath, &length) != 0)
    {
        releaseAll(3);
        return 0;
    }
    g_szConfigFilePath[MAX_PATH - 1] = '\0';
    readSettings();
    return 1;
}
}  // namespace

unsigned long initContext()
{
    std::lock_guard<std::mutex> lock(g_contextMutex);
    if (g_contextCount > 0)
    {
        ++g_contextCount;
        return 1;
    }
    // A failure leaves the count at 0, so the next call tries the whole binding again.
    if (bindAndRead() != 1)
        return 0;
    g_contextCount = 1;
    // Raised last, because contextReady takes no lock and true must mean that bindings and
    // settings are in place.
    g_ready = true;
    return 1;
}

unsigned long freeContext()
{
    std::lock_guard<std::mutex> lock(g_contextMutex);
    // An unmatched call stops here; decrementing the unsigned 0 would wrap to a huge count.
    if (g_contextCount == 0)
        return 0;
    // After two initContext calls the first release takes 2 to 1 and keeps everything bound. The
    // result is 0 on every path.
    if (--g_contextCount > 0)
        return 0;
    // Lowered before the release, so that a flow asking from here on is turned away.
    g_ready = false;
    releaseAll(3);
    return 0;
}

bool contextReady()
{
    return g_ready;
}

unsigned long freeDialogLibraryUnlessHeld()
{
    std::lock_guard<std::mutex> lock(g_contextMutex);
    // The context's flows call into it until the context ends.
    if (g_contextCount > 0)
    {
        TQ_LOG(kLogLevel, "FreeTQUILib(): the flows' context holds libTQUI");
        return 0;
    }
    return freeDialogLibrary();
}

PinLimits pinLimits()
{
    return {TQUtil_GetIniUIntA("PIN", "MinPinLen", 6, g_szConfigFilePath),
            TQUtil_GetIniUIntA("PIN", "MaxPinLen", 8, g_szConfigFilePath)};
}

unsigned long messageBox(const char* text, const char* title, unsigned long type,
                         unsigned long topMost)
{
    if (!contextReady())
        return TQ_ERROR_LIBRARY_MISSING;
    return fn_TQUI_MessageBox(text, title, static_cast<unsigned int>(type),
                              static_cast<short>(topMost));
}
}  // namespace tqflows
