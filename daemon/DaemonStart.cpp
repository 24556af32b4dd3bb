#include "DaemonStart.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "CTQMutex.h"
#include "CommandLine.h"
#include "LoadTQToken.h"
#include "LoadTQUIExtend.h"
#include "LoadTQUtil.h"
#include "ProcessIdentity.h"
#include "ProcessStart.h"
#include "ShmNames.h"
#include "SlotManager.h"
#include "SlotSync.h"
#include "TQDaemonRecord.h"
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
// first try, which frees the lock for the second. A lock file of another
// user who is not root is refused (CTQMutex): then no lock is taken, as when
// something else holds it.
bool takeInstanceLock(unsigned long* rc)
{
    char name[TQ_SHM_NAME_BUFFER] = {0};
    *rc = GetDaemonLockName(name);
    if (*rc != 0)
        return false;
    g_pInstanceLock = new (std::nothrow) CTQMutex(name);
    if (g_pInstanceLock == nullptr)
    {
        *rc = TQ_ERROR_MEMORY;
        return false;
    }
    if (!g_pInstanceLock->IsOpen())
        return false;
    return g_pInstanceLock->Lock(1) == 0 || g_pInstanceLock->Lock(1) == 0;
}

bool startedBefore(unsigned long long aStart, pid_t a, unsigned long long bStart, pid_t b)
{
    return aStart < bStart || (aStart == bStart && a < b);
}

// A key daemon of ours (IsKeyDaemonOfOurs) that started before this one
// (ties: the lower pid); 0 for none. Something else may hold the instance
// lock, so only such a process stops a start.
pid_t earlierKeyDaemon()
{
    const pid_t self = getpid();
    unsigned long long selfStart = 0;
    bool gone = false;
    if (!ReadProcessStart(self, &selfStart, &gone))
        return 0;
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        return 0;
    pid_t found = 0;
    while (dirent* e = readdir(proc))
    {
        char* end = nullptr;
        const long p = strtol(e->d_name, &end, 10);
        unsigned long long start = 0;
        if (end == e->d_name || *end != '\0' || p <= 0 || p == self || !IsKeyDaemonOfOurs(p) ||
            !ReadProcessStart(static_cast<pid_t>(p), &start, &gone) || gone ||
            !startedBefore(start, static_cast<pid_t>(p), selfStart, self))
            continue;
        found = static_cast<pid_t>(p);
        break;
    }
    closedir(proc);
    return found;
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

bool IsKeyDaemonOfOurs(long pid)
{
    TQProcessId id;
    if (!NameProcess(static_cast<pid_t>(pid), &id))
        return false;
    if (id.euid == geteuid())
        return ProcessRunsProgram(pid, TQ_PATH_KFBDAEMON) != 0;
    if (id.euid != 0)
        return false;
    // Root's, for a starter who is not root: root's program cannot be read
    // from here, root's record can, and only root's key daemon writes it.
    TQDaemonRecord roots;
    return TQReadDaemonRecord(0, &roots) && roots.daemon.pid == id.pid &&
           roots.daemon.start == id.start;
}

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
        const pid_t other = earlierKeyDaemon();
        if (other != 0)
        {
            TQ_DAEMON_LOG(1, "InitResource(): key daemon %ld holds the instance lock",
                          static_cast<long>(other));
            *otherInstance = true;
            return 0;
        }
        // Something that is no key daemon holds it: the start goes on without.
        TQ_DAEMON_LOG(1, "InitResource(): the instance lock is held by no key daemon; starting");
        printf("+DEBUG: InitResource the instance lock is held by no key daemon; starting\n");
        fflush(stdout);
        delete g_pInstanceLock;
        g_pInstanceLock = nullptr;
    }
    // From here this process is the user's key daemon (a starter finds it by
    // its record); it serves once main has marked it ready.
    TQWriteDaemonRecord(TQDaemonState::Starting);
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
