// kfbdaemon: creates the slot table and the token kernel's segments, then
// keeps the slot table in step with the keys on USB until a termination
// signal ends it. It releases nothing: the segments stay for the others.
#include <cstdio>
#include <mutex>

#include <unistd.h>

#include "CommandLine.h"
#include "DaemonSignals.h"
#include "DaemonStart.h"
#include "RequestPipe.h"
#include "SlotSync.h"
#include "SystemPath.h"
#include "TQLog.h"
#include "tq_paths.h"

namespace
{
const unsigned kMainStepMs = 2000;

int keyDaemonOfOurs(long pid)
{
    return IsKeyDaemonOfOurs(pid) ? 1 : 0;
}
}  // namespace

int main(int argc, char** argv)
{
    parse_commandline(argc, argv);

    long pid = 0;
    // Another user's key daemon does not count (IsKeyDaemonOfOurs).
    if (findpid_selfProcessCounted(&pid, TQ_PATH_KFBDAEMON, keyDaemonOfOurs) != 0)
    {
        printf("+DEBUG: main proess_id(%d) already exist\n", static_cast<int>(pid));
        return 0;
    }
    if (!daemonsignals::InstallHandlers() || !requestpipe::InstallHandler())
    {
        TQ_DAEMON_LOG(1, "main(): the signal handlers could not be installed");
        return 1;
    }
    if (initSystemPath(g_szLanguageDirPath, g_szConfigFilePath) != 0)
    {
        TQ_DAEMON_LOG(1, "Can't Init SystemPath!");
        return 0;
    }
    bool otherInstance = false;
    unsigned long rc = InitResource(&otherInstance);
    if (otherInstance)
    {
        printf("+DEBUG: main another key daemon runs\n");
        return 0;
    }
    if (rc != 0)
    {
        TQ_DAEMON_LOG(1, "InitLibrary() failed!");
        ReleaseInstanceLock();
        fprintf(stderr, "+DEBUG: main the key daemon does not start: InitResource() %lx\n", rc);
        // A start that does not happen never ends with 0.
        return (rc & 0xFF) != 0 ? static_cast<int>(rc & 0xFF) : 1;
    }

    // The main thread serves the request pipe: the flows' dialogs run on it.
    daemonsignals::WaitForTermination(kMainStepMs, runThreadShowDialog);
    // No enumeration is left half done: the records stay whole.
    std::lock_guard<std::mutex> last(slotsync::EnumerationMutex());
    ReleaseInstanceLock();
    fflush(nullptr);
    _exit(0);
}
