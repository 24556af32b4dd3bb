// kfbdaemon: creates the slot table and the token kernel's segments, then
// keeps the slot table in step with the keys on USB until a termination
// signal ends it. It releases nothing: the segments stay for the others.
#include <csignal>
#include <cstdio>
#include <mutex>

#include <unistd.h>

#include "CommandLine.h"
#include "DaemonSignals.h"
#include "DaemonStart.h"
#include "LoadTQUtil.h"
#include "RequestPipe.h"
#include "SlotSync.h"
#include "SystemPath.h"
#include "TQDaemonRecord.h"
#include "TQLog.h"
#include "tq_paths.h"

namespace
{
const unsigned kMainStepMs = 2000;

int keyDaemonOfOurs(long pid)
{
    return IsKeyDaemonOfOurs(pid) ? 1 : 0;
}

// The request pipe's signals are held from the first instruction of the
// program on (before the initialisers of the libraries it loads), until main
// has put its handlers in place: a client's SIGUSR1 that comes meanwhile
// waits, where its default action would end the daemon.
void holdPipeSignals(int, char**, char**)
{
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGUSR1);
    sigaddset(&pipe, SIGUSR2);
    sigprocmask(SIG_BLOCK, &pipe, nullptr);
}
__attribute__((section(".preinit_array"),
               used)) void (*g_holdPipeSignals)(int, char**, char**) = holdPipeSignals;
}  // namespace

int main(int argc, char** argv)
{
    if (!daemonsignals::InstallHandlers() || !requestpipe::InstallHandler() ||
        !daemonsignals::ReleasePipeSignals())
    {
        TQ_DAEMON_LOG(1, "main(): the signal handlers could not be installed");
        return 1;
    }
    parse_commandline(argc, argv);
    // Root's key daemon is known by its record, whose name comes from
    // Config.ini (InitResource binds the library again).
    LoadTQUtilLib();

    long pid = 0;
    // Another user's key daemon does not count (IsKeyDaemonOfOurs).
    if (findpid_selfProcessCounted(&pid, TQ_PATH_KFBDAEMON, keyDaemonOfOurs) != 0)
    {
        printf("+DEBUG: main proess_id(%d) already exist\n", static_cast<int>(pid));
        return 0;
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
    // Clients signal the daemon once its record says so, which is once the
    // start's enumeration has ended: a request is answered on the keys it
    // found, never on none because none was looked at yet.
    slotsync::WaitForAnEnumeration();
    TQWriteDaemonRecord(TQDaemonState::Ready);
    daemonsignals::WaitForTermination(kMainStepMs, runThreadShowDialog);
    // No enumeration is left half done: the records stay whole.
    std::lock_guard<std::mutex> last(slotsync::EnumerationMutex());
    ReleaseInstanceLock();
    fflush(nullptr);
    _exit(0);
}
