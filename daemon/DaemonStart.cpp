#include "DaemonStart.h"

#include <cerrno>
#include <new>

#include <sys/stat.h>

#include "CTQMutex.h"
#include "LoadTQToken.h"
#include "LoadTQUIExtend.h"
#include "LoadTQUtil.h"
#include "ShmNames.h"
#include "SlotManager.h"
#include "SlotSync.h"
#include "TQLog.h"
#include "TQResultCodes.h"
#include "UsbWatch.h"
#include "tq_paths.h"

TQ_CCID_DEVICE_INFO* g_pEnumInfo = nullptr;
unsigned long g_dwEnumInfoCount = 0;

namespace
{
// Held for the daemon's life. The process-list test misses a daemon started
// by a relative path or a link, or after the pids have wrapped; a second
// daemon would recreate the segments under every client.
CTQMutex* g_pInstanceLock = nullptr;

// Taken without waiting. A holder that died (killed) is found dead by the
// first try, which frees the lock for the second.
bool takeInstanceLock(unsigned long* rc)
{
    char name[TQ_SHM_NAME_BUFFER] = {0};
    *rc = GetDaemonLockName(name);
    if (*rc != 0)
        return false;
    g_pInstanceLock = new (std::nothrow) CTQMutex(name);
    if (g_pInstanceLock == nullptr || !g_pInstanceLock->IsOpen())
    {
        *rc = TQ_ERROR_GENERAL;
        return false;
    }
    return g_pInstanceLock->Lock(1) == 0 || g_pInstanceLock->Lock(1) == 0;
}

// The request pipe: made when the path is free, with the owner's access only.
// A path already taken (by a pipe or anything else) is left as it is.
unsigned long makeRequestPipe()
{
    struct stat st;
    if (lstat(TQ_PATH_KFB_FIFO, &st) == 0)
    {
        if (!S_ISFIFO(st.st_mode))
            TQ_DAEMON_LOG(1, "mkfifo: %s is taken by something else", TQ_PATH_KFB_FIFO);
        return 0;
    }
    TQ_DAEMON_LOG(1, "mkfifo");
    if (mkfifo(TQ_PATH_KFB_FIFO, 0600) != 0 && errno != EEXIST)
    {
        TQ_DAEMON_LOG(1, "mkfifo Failed!");
        return TQ_ERROR_FAILED;
    }
    return 0;
}

unsigned long readReaderFilter()
{
    unsigned long count = 0;
    unsigned long rc = TQToken_GetCCIDDeviceInfoFromConfigFile(nullptr, &count);
    if (rc != 0)
        return rc;
    g_pEnumInfo = new (std::nothrow) TQ_CCID_DEVICE_INFO[count > 0 ? count : 1];
    if (g_pEnumInfo == nullptr)
        return TQ_ERROR_MEMORY;
    rc = TQToken_GetCCIDDeviceInfoFromConfigFile(g_pEnumInfo, &count);
    g_dwEnumInfoCount = count;
    return rc;
}
}  // namespace

unsigned long InitResource(bool* otherInstance)
{
    *otherInstance = false;
    if (!LoadTQUtilLib())
    {
        TQ_DAEMON_LOG(1, "LoadTQUtilLib() failed!");
        return TQ_ERROR_LIBRARY_MISSING;
    }
    unsigned long rc = 0;
    if (!takeInstanceLock(&rc))
    {
        if (rc != 0)
            return rc;
        TQ_DAEMON_LOG(1, "InitResource(): another key daemon holds the instance lock");
        *otherInstance = true;
        return 0;
    }
    if (!LoadTQTokenLib(TQ_MODULE_DAEMON))
    {
        TQ_DAEMON_LOG(1, "LoadTQTokenLib() Failed!");
        return TQ_ERROR_LIBRARY_MISSING;
    }
    if (!LoadTQUIExtendLib())
    {
        TQ_DAEMON_LOG(1, "LoadTQUIExtendLib() Failed!");
        return TQ_ERROR_LIBRARY_MISSING;
    }
    rc = SlotManagerInitialize();
    if (rc != 0)
        return rc;
    rc = makeRequestPipe();
    if (rc != 0)
        return rc;
    rc = readReaderFilter();
    if (rc != 0)
        return rc;

    usbwatch::Prepare();
    const uint64_t keys = usbwatch::CountKeys();
    slotsync::SetExpectedCount(keys);
    TQ_DAEMON_LOG(1, "runEnumDevice() g_dwDevCount=%lu", static_cast<unsigned long>(keys));
    if (!usbwatch::Start())
        TQ_DAEMON_LOG(1, "InitResource(): the hotplug thread could not be started");
    if (!slotsync::runThreadEnumDevice(g_nPostions_init))
        return TQ_ERROR_GENERAL;
    return 0;
}

void ReleaseInstanceLock()
{
    if (g_pInstanceLock != nullptr)
        g_pInstanceLock->Unlock();
}
