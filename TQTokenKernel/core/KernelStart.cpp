// The kernel's start and stop per module id, and its provider name.
#include "core/KernelStart.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "CTQMutex.h"
#include "TQCallDeadline.h"
#include "LoadTQDevice.h"
#include "LoadTQSoftAlg.h"
#include "LoadTQUtil.h"
#include "TQResultCodes.h"
#include "TQTokenKernelApi.h"
#include "TQTwoCall.h"
#include "apdu/KorvelAPDU.h"
#include "container/ContainerMgr.h"
#include "core/CTQCache.h"
#include "core/KernelConfig.h"
#include "core/KernelState.h"
#include "device/DeviceMgr.h"
#include "key/TQKey.h"
#include "lock/TokenLogicLock.h"
#include "shm/TokenKernelShm.h"
#include "tq_paths.h"
#include "transaction/TranSigning.h"

unsigned long g_dwDllCount = 0;

namespace
{
// Start and stop run at a host's start and end; a host and its flow library
// may both bind the kernel, from different threads.
std::mutex g_startMutex;
bool g_bUtilBound = false;
bool g_bDeviceBound = false;
bool g_bSoftAlgBound = false;
// Successful starts not yet freed, per module id (0 for ids outside 1 to 5),
// so that a stop undoes only a start of the same module that succeeded.
unsigned long g_ulBindings[6] = {0, 0, 0, 0, 0, 0};

unsigned long& bindingsOf(unsigned long module)
{
    return g_ulBindings[module >= 1 && module <= 5 ? module : 0];
}

void closeLockFile(CTQMutex** lock)
{
    delete *lock;
    *lock = nullptr;
}

unsigned long totalBindings()
{
    unsigned long n = 0;
    for (unsigned long b : g_ulBindings)
        n += b;
    return n;
}
}  // namespace

unsigned long KernelBindingCount()
{
    std::lock_guard<std::mutex> guard(g_startMutex);
    return totalBindings();
}

unsigned long KernelStart(unsigned long ulModuleName)
{
    std::lock_guard<std::mutex> guard(g_startMutex);
    if (!g_bUtilBound)
    {
        if (!LoadTQUtilLib())
            return TQ_ERROR_LIBRARY_MISSING;
        g_bUtilBound = true;
    }
    if (g_pCardLock == nullptr)
    {
        createMutex(TQ_CARD_LOCK_FILE_NAME, &g_pCardLock);
        if (g_pCardLock == nullptr)
            return TQ_ERROR_LIBRARY_MISSING;
    }
    if (g_pCardLockApl == nullptr)
        createMutex(TQ_CARD_LOCK_APL_FILE_NAME, &g_pCardLockApl);
    if (!g_bDeviceBound)
    {
        if (!LoadTQDeviceLib())
            return TQ_ERROR_LIBRARY_MISSING;
        g_bDeviceBound = true;
    }
    if (!g_bSoftAlgBound)
    {
        if (!LoadTQSoftAlgLib())
            return TQ_ERROR_LIBRARY_MISSING;
        g_bSoftAlgBound = true;
    }
    CTQCache::IsSupportCache();
    InitConfigValue();
    // The start's own waits (the kernel-segment lock) end CardWaitTime after
    // it, as it reads it only now.
    TQCallNoLaterThan(g_ulCardWaitTime);
    KorvelAPDU::SetWaitLimit(g_ulCardWaitTime);
    ++g_dwDllCount;
    unsigned long rc = TokenKernelShmApi_Initliaze(ulModuleName);
    if (rc != 0)
    {
        // A start that failed is no load of the kernel.
        --g_dwDllCount;
        return rc;
    }
    ++bindingsOf(ulModuleName);
    return 0;
}

void KernelStop(unsigned long ulModuleName)
{
    std::lock_guard<std::mutex> guard(g_startMutex);
    CTQCache::IsSupportCache();
    unsigned long& bindings = bindingsOf(ulModuleName);
    if (bindings == 0)
        return;  // no start of this module succeeded
    --bindings;
    if (g_dwDllCount > 0)
        --g_dwDllCount;
    TokenKernelShmApi_Finalize(ulModuleName);
    if (totalBindings() > 0)
        return;  // another binding of this process still works with the kernel
    // The device objects go while the device library is surely still there,
    // then everything else the starts made: a host that loads the kernel
    // anew at every start would otherwise gain it at every round.
    g_devMgr.Shutdown();
    ContainerMgr::Release();
    TQKey::ReleaseRegistry();
    transigning::ReleaseKeptSignatures();
    closeLockFile(&g_pCardLock);
    closeLockFile(&g_pCardLockApl);
    ClearConfigValue();
    FreeTQUtilLib();
    g_bUtilBound = false;
}

unsigned long KernelProviderName(char* pszName, unsigned long* pulNameLen)
{
    if (pulNameLen == nullptr)
        return TQ_ERROR_INVALID_ARG;
    char name[TQ_CFG_NAME_LEN] = {0};
    snprintf(name, sizeof name, "%s", g_szCSPName);
    if (name[0] == '\0' && TQUtil_GetIniStringA != nullptr)
    {
        unsigned long len = sizeof name;
        if (TQUtil_GetIniStringA(TQ_CFG_SECTION_TOKEN, "CSPName", "", name, &len,
                                 TQ_PATH_CONFIG_FILE) != 0)
            name[0] = '\0';
        name[sizeof name - 1] = '\0';
    }
    if (name[0] == '\0')
        return TQ_ERROR_ALL_ONES;
    return TQTwoCallCopy(name, static_cast<unsigned long>(strlen(name)) + 1, pszName, pulNameLen);
}
