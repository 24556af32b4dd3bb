#include "RequestClient.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "CommandLine.h"
#include "LoadTQToken.h"
#include "LoadTQUtil.h"
#include "PrivateFifo.h"
#include "ProcessIdentity.h"
#include "RequestFrame.h"
#include "SystemPath.h"
#include "TQDaemonRecord.h"
#include "TQLog.h"
#include "TQResultCodes.h"
#include "tq_paths.h"

namespace tqflows
{
namespace
{
// The daemon reads a frame at the wake its signal brings.
const long kTakeWaitMs = 10000;
const long kReplyWaitMs = 5000;
const long kStepMs = 50;
// A client waits for the pipe's lock behind those that asked before it: the
// first in line looks for the lock after 1 ms, then twice as long each time
// up to 16 ms (an exchange without a dialog takes a few), the others every
// 10 ms for whether they are first.
const long kFirstInLineFirstStepMs = 1;
const long kFirstInLineLastStepMs = 16;
const long kInLineStepMs = 10;
// Each waiting client marks the pipe, through its own open of it, with a
// read lock of one byte at the time it asked (CLOCK_MONOTONIC, ns, from this
// offset on); the mark goes with its descriptor, also when it dies.
const off_t kLineFrom = 1;
// [PIN] DaemonRequestWaitTime: what one request may wait for the pipe and
// for its answer (a dialog the holder leaves open), in seconds.
const unsigned kDefaultRequestWaitS = 300;
// A daemon that changed before it took the request gets it again, this many
// times at most.
const int kRounds = 3;
const char kRequestValue[] = "test";

// The answer of the exchange that waits: a SIGUSR2 from its daemon.
std::atomic<int> g_replySignal(0);
std::atomic<long> g_daemonPid(0);
// Answers a daemon still owes to requests of this process given up after it
// took them. Its answers come in the order of its requests, so the next ones
// from it are those: taken for no later request's answer, and ending nobody.
std::atomic<long> g_owedFrom(0);
std::atomic<int> g_owed(0);
TQProcessId g_owingDaemon;  // the daemon g_owedFrom names (under the pipe's lock)
// The host's own action for SIGUSR2, which other senders' signals go to.
struct sigaction g_hostAction;
std::atomic<bool> g_installed(false);
static_assert(std::atomic<long>::is_always_lock_free, "read in a signal handler");
static_assert(std::atomic<int>::is_always_lock_free, "changed in a signal handler");

bool takeOwed(long from)
{
    if (from == 0 || from != g_owedFrom.load())
        return false;
    int owed = g_owed.load();
    while (owed > 0 && !g_owed.compare_exchange_weak(owed, owed - 1))
    {
    }
    return owed > 0;
}

void receSignal_goOn(int signum, siginfo_t* info, void* context)
{
    const long from = info != nullptr ? static_cast<long>(info->si_pid) : 0;
    if (takeOwed(from))
        return;
    if (from != 0 && from == g_daemonPid.load())
    {
        g_replySignal.store(signum);
        return;
    }
    // Anybody else's: the host's handler has it; a default action would end
    // the process, which no key daemon's late answer may do.
    if ((g_hostAction.sa_flags & SA_SIGINFO) != 0 && g_hostAction.sa_sigaction != nullptr)
        g_hostAction.sa_sigaction(signum, info, context);
    else if (g_hostAction.sa_handler != SIG_DFL && g_hostAction.sa_handler != SIG_IGN &&
             g_hostAction.sa_handler != nullptr)
        g_hostAction.sa_handler(signum);
}

long nowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

long requestWaitMs()
{
    unsigned seconds = kDefaultRequestWaitS;
    if (TQUtil_GetIniUIntA != nullptr && g_szConfigFilePath[0] != '\0')
        seconds = TQUtil_GetIniUIntA("PIN", "DaemonRequestWaitTime", kDefaultRequestWaitS,
                                     g_szConfigFilePath);
    return static_cast<long>(seconds > 0 ? seconds : kDefaultRequestWaitS) * 1000;
}

// The key daemon of this user, held: a process of the installed program
// (never a shell's answer about a name anybody can take) whose real user is
// this process's. Looked for only under the pipe's lock, so that a daemon
// started while this client queued is the one found.
bool findDaemon(TQProcessHandle* daemon)
{
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        return false;
    bool found = false;
    while (!found)
    {
        const dirent* e = readdir(proc);
        if (e == nullptr)
            break;
        char* end = nullptr;
        const long pid = strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0' || pid < 2 ||
            !ProcessRunsProgram(pid, TQ_PATH_KFBDAEMON))
            continue;
        // The program looked at again once held: the pid may have passed to
        // another process in between.
        found = daemon->Open(static_cast<pid_t>(pid)) && daemon->Id().uid == getuid() &&
                ProcessRunsProgram(pid, TQ_PATH_KFBDAEMON) && daemon->Alive();
        if (!found)
            daemon->Close();
    }
    closedir(proc);
    return found;
}

// The exchanges' descriptors of the pipe, open in this process. The pipe's
// lock goes with every copy of the descriptor it was taken through: a child
// forked meanwhile closes its copies, so that it keeps no lock of its
// parent's (every later client would wait for as long as the child lives).
// Nor is it owed its parent's answers: its own would be taken for them.
pthread_mutex_t g_holdsMutex = PTHREAD_MUTEX_INITIALIZER;
std::vector<int> g_holds;
pthread_once_t g_forkOnce = PTHREAD_ONCE_INIT;

void beforeFork()
{
    pthread_mutex_lock(&g_holdsMutex);
}

void afterForkInParent()
{
    pthread_mutex_unlock(&g_holdsMutex);
}

void afterForkInChild()
{
    for (int fd : g_holds)
        close(fd);
    g_holds.clear();
    g_owed.store(0);
    g_owedFrom.store(0);
    g_daemonPid.store(0);
    pthread_mutex_unlock(&g_holdsMutex);
}

int openHeld()
{
    pthread_once(&g_forkOnce,
                 [] { pthread_atfork(beforeFork, afterForkInParent, afterForkInChild); });
    pthread_mutex_lock(&g_holdsMutex);
    int fd = reqframe::OpenPrivateFifo(TQ_PATH_KFB_FIFO, O_RDONLY | O_NONBLOCK);
    if (fd >= 0)
    {
        try
        {
            g_holds.push_back(fd);
        }
        catch (const std::bad_alloc&)
        {
            close(fd);
            fd = -1;
        }
    }
    pthread_mutex_unlock(&g_holdsMutex);
    return fd;
}

void closeHeld(int fd)
{
    pthread_mutex_lock(&g_holdsMutex);
    for (size_t i = 0; i < g_holds.size(); ++i)
        if (g_holds[i] == fd)
        {
            g_holds.erase(g_holds.begin() + static_cast<long>(i));
            break;
        }
    close(fd);
    pthread_mutex_unlock(&g_holdsMutex);
}

// The client's mark in the line of those that wait for the pipe.
bool markLine(int fd, off_t at, short type)
{
    struct flock mark;
    memset(&mark, 0, sizeof mark);
    mark.l_type = type;
    mark.l_whence = SEEK_SET;
    mark.l_start = at;
    mark.l_len = 1;
    return fcntl(fd, F_OFD_SETLK, &mark) == 0;
}

// Whether a client that asked before the mark at still waits.
bool earlierInLine(int fd, off_t at)
{
    struct flock probe;
    memset(&probe, 0, sizeof probe);
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = kLineFrom;
    probe.l_len = at - kLineFrom;
    return probe.l_len > 0 && fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

off_t lineMarkNow()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return kLineFrom + static_cast<off_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The pipe held for one exchange: a read end of the client's own, locked
// against every other client of the pipe (only the daemon's user can open
// it), through which the reply is read. The lock is waited for until the
// deadline, in the order the clients asked: only the first of the waiting
// ones tries to take it (a client back for its next request lines up behind
// the others, where one that looked now and then would find the lock taken
// again each time).
class PipeHold
{
public:
    explicit PipeHold(long deadline) : m_fd(openHeld())
    {
        if (m_fd < 0)
            return;
        const off_t mark = lineMarkNow();
        const bool inLine = markLine(m_fd, mark, F_RDLCK);
        long firstStepMs = kFirstInLineFirstStepMs;
        for (;;)
        {
            const bool first = !inLine || !earlierInLine(m_fd, mark);
            if (first && flock(m_fd, LOCK_EX | LOCK_NB) == 0)
                break;
            if ((first && errno != EWOULDBLOCK && errno != EINTR) || nowMs() >= deadline)
            {
                m_timedOut = !first || errno == EWOULDBLOCK;
                closeHeld(m_fd);
                m_fd = -1;
                return;
            }
            usleep((first ? firstStepMs : kInLineStepMs) * 1000);
            if (first && firstStepMs < kFirstInLineLastStepMs)
                firstStepMs *= 2;
        }
        if (inLine)
            markLine(m_fd, mark, F_UNLCK);
    }
    ~PipeHold()
    {
        if (m_fd >= 0)
            closeHeld(m_fd);
    }
    PipeHold(const PipeHold&) = delete;
    PipeHold& operator=(const PipeHold&) = delete;
    int Fd() const { return m_fd; }
    bool TimedOut() const { return m_timedOut; }

    // Whether the FIFO held is the one at the path still (a daemon started
    // after it was removed makes another one there).
    bool AtPath() const
    {
        struct stat held, now;
        return fstat(m_fd, &held) == 0 && lstat(TQ_PATH_KFB_FIFO, &now) == 0 &&
               held.st_dev == now.st_dev && held.st_ino == now.st_ino;
    }

    // The bytes the pipe holds.
    size_t Unread() const
    {
        int n = 0;
        return ioctl(m_fd, FIONREAD, &n) == 0 && n > 0 ? static_cast<size_t>(n) : 0;
    }

    // The frame written whole through an end of its own to the FIFO held
    // (not to whatever the path names by then); the pipe holds it before the
    // daemon is signalled.
    bool Write(const std::string& frame, long deadline) const
    {
        const std::string held = "/proc/self/fd/" + std::to_string(m_fd);
        const int fd = open(held.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return false;
        size_t done = 0;
        while (done < frame.size() && nowMs() < deadline)
        {
            const ssize_t n = write(fd, frame.data() + done, frame.size() - done);
            if (n > 0)
                done += static_cast<size_t>(n);
            else if (n < 0 && errno != EAGAIN && errno != EINTR)
                break;
            else
                usleep(10 * 1000);
        }
        close(fd);
        return done == frame.size();
    }

    // Takes back what the pipe holds (into *back when given). True when the
    // daemon has the whole frame (none of it came back), so that its answer
    // is still to come; false when the frame, or what the daemon did not read
    // of it, came back (a part of a frame gets no answer).
    bool TakeBack(const std::string& frame, std::string* back = nullptr) const
    {
        std::string bytes;
        char chunk[1024];
        for (ssize_t n; (n = read(m_fd, chunk, sizeof chunk)) > 0;)
            bytes.append(chunk, static_cast<size_t>(n));
        const size_t tail = bytes.size() < frame.size() ? bytes.size() : frame.size();
        const bool theDaemonHasIt = tail == 0 || bytes.compare(bytes.size() - tail, tail, frame,
                                                               frame.size() - tail, tail) != 0;
        if (back != nullptr)
            *back = bytes;
        return theDaemonHasIt;
    }

private:
    int m_fd;
    bool m_timedOut = false;
};

// The reply, read through the client's own end of the pipe (after the bytes
// already taken out of it, when they are not a whole reply): a whole reply
// block, or 0x10000001.
unsigned long readReply(int fd, const std::string& taken)
{
    char text[reqframe::kReplySize] = {0};
    size_t got = 0;
    if (taken.size() >= sizeof text)
    {
        memcpy(text, taken.data() + taken.size() - sizeof text, sizeof text);
        got = sizeof text;
    }
    const long end = nowMs() + kReplyWaitMs;
    while (got < sizeof text)
    {
        const long left = end - nowMs();
        pollfd p = {fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0)
            break;
        const ssize_t n = read(fd, text + got, sizeof text - got);
        if (n > 0)
            got += static_cast<size_t>(n);
        else if (n == 0 || (errno != EAGAIN && errno != EINTR))
            break;
    }
    unsigned long rc = 0;
    if (!reqframe::ParseReply(text, got, &rc))
    {
        TQ_LOG(1, "read pipe failed");
        return TQ_ERROR_FAILED;
    }
    TQ_LOG(1, "read dwRet=0x%08lx", rc);
    return rc;
}

// The SIGUSR2 handler of one exchange, under the pipe's lock. It stays after
// an exchange whose daemon still owes an answer; else the host's action comes
// back.
class ReplyHandler
{
public:
    explicit ReplyHandler(long daemon)
    {
        g_replySignal.store(0);
        g_daemonPid.store(daemon);
        struct sigaction now;
        if (sigaction(SIGUSR2, nullptr, &now) != 0)
            return;
        if (!g_installed.load() || (now.sa_flags & SA_SIGINFO) == 0 ||
            now.sa_sigaction != receSignal_goOn)
        {
            // The host's, kept while ours stands (it may have set one since).
            g_hostAction = now;
            struct sigaction sa;
            memset(&sa, 0, sizeof sa);
            sa.sa_sigaction = receSignal_goOn;
            sa.sa_flags = SA_SIGINFO | SA_RESTART;
            sigemptyset(&sa.sa_mask);
            if (sigaction(SIGUSR2, &sa, nullptr) != 0)
                return;
            g_installed.store(true);
        }
        m_ok = true;
    }
    ~ReplyHandler()
    {
        g_daemonPid.store(0);
        if (m_ok && g_owed.load() == 0)
        {
            sigaction(SIGUSR2, &g_hostAction, nullptr);
            g_installed.store(false);
        }
    }
    ReplyHandler(const ReplyHandler&) = delete;
    ReplyHandler& operator=(const ReplyHandler&) = delete;
    bool Ok() const { return m_ok; }

private:
    bool m_ok = false;
};

// The answers owed by a daemon that has ended never come (a later process
// of its pid owes nothing).
void forgetOwedOfEndedDaemons()
{
    if (g_owedFrom.load() != 0 && !IsSameProcess(g_owingDaemon))
    {
        g_owed.store(0);
        g_owedFrom.store(0);
    }
}

void owe(const TQProcessId& daemon)
{
    if (g_owedFrom.load() != static_cast<long>(daemon.pid) || !IsSameProcess(g_owingDaemon))
    {
        g_owed.store(0);
        g_owingDaemon = daemon;
        g_owedFrom.store(static_cast<long>(daemon.pid));
    }
    ++g_owed;
}

enum class Readiness
{
    Ready,
    Ended,
    TimedOut
};

// Waits until the daemon's record names it as the user's key daemon that
// serves, while it lives, until the deadline.
Readiness waitReady(const TQProcessHandle& daemon, long deadline)
{
    for (;;)
    {
        TQDaemonRecord record;
        if (TQReadDaemonRecord(geteuid(), &record) && record.state == TQDaemonState::Ready &&
            record.daemon.pid == daemon.Id().pid && record.daemon.start == daemon.Id().start)
            return Readiness::Ready;
        if (!daemon.Alive())
            return Readiness::Ended;
        if (nowMs() >= deadline)
            return Readiness::TimedOut;
        pollfd end = {daemon.EndFd(), POLLIN, 0};
        poll(&end, end.fd >= 0 ? 1 : 0, static_cast<int>(kStepMs));
    }
}

enum class Outcome
{
    Answered,
    Again,  // the daemon changed before it took the request
    Failed
};

// One exchange under the pipe's lock: the daemon found, the frame written,
// the daemon signalled through its handle, then the wait for its answer.
Outcome exchange(const PipeHold& hold, const std::string& frame, long deadline,
                 unsigned long* result)
{
    if (!hold.AtPath())
        return Outcome::Again;
    TQProcessHandle daemon;
    if (!findDaemon(&daemon))
    {
        TQ_LOG(1, "ProcessSignal: no key daemon of this user");
        return Outcome::Failed;
    }
    // A signal before the daemon's handlers are in place would end it: only
    // a daemon whose record says it serves is signalled.
    const Readiness ready = waitReady(daemon, deadline);
    if (ready != Readiness::Ready)
    {
        TQ_LOG(1, "ProcessSignal: the key daemon %s before it served",
               ready == Readiness::Ended ? "ended" : "did not start");
        return ready == Readiness::Ended ? Outcome::Again : Outcome::Failed;
    }
    const long pid = static_cast<long>(daemon.Id().pid);
    forgetOwedOfEndedDaemons();
    ReplyHandler handler(pid);
    if (!handler.Ok())
        return Outcome::Failed;
    TQ_LOG(1, "open pipe");
    // Only the daemon reads the pipe now: once what it holds is not what was
    // there and the frame, the daemon has read it all, the frame with it.
    const size_t written = hold.Unread() + frame.size();
    if (!hold.Write(frame, deadline))
    {
        TQ_LOG(1, "write pipe failed");
        hold.TakeBack(frame);
        return Outcome::Failed;
    }
    TQ_LOG(1, "sigqueue mypid %d", static_cast<int>(getpid()));
    if (!daemon.Queue(SIGUSR1, const_cast<char*>(kRequestValue)))
    {
        printf("signal send error\n");
        return hold.TakeBack(frame) ? Outcome::Failed : Outcome::Again;
    }
    const long takeBy = nowMs() + kTakeWaitMs;
    bool taken = false;
    // What a look at the pipe took out after the daemon had read the frame:
    // its answer, when that came meanwhile.
    std::string early;
    for (;;)
    {
        if (g_replySignal.load() != 0)
        {
            TQ_LOG(1, "recv sigmun %d", g_replySignal.load());
            *result = readReply(hold.Fd(), hold.Unread() == 0 ? early : std::string());
            return Outcome::Answered;
        }
        taken = taken || hold.Unread() != written;
        if (!daemon.Alive())
        {
            if (!taken && !hold.TakeBack(frame))
            {
                TQ_LOG(1, "ProcessSignal: the key daemon changed, asked again");
                return Outcome::Again;
            }
            TQ_LOG(1, "ProcessSignal: the key daemon ended");
            return Outcome::Failed;
        }
        const long now = nowMs();
        if (!taken && now >= takeBy)
        {
            if (!hold.TakeBack(frame, &early))
            {
                TQ_LOG(1, "ProcessSignal: the key daemon did not take the request");
                return Outcome::Failed;
            }
            taken = true;
        }
        if (now >= deadline)
        {
            if (taken || hold.TakeBack(frame))
                owe(daemon.Id());
            TQ_LOG(1, "ProcessSignal: no answer in time");
            return Outcome::Failed;
        }
        pollfd end = {daemon.EndFd(), POLLIN, 0};
        poll(&end, end.fd >= 0 ? 1 : 0, static_cast<int>(kStepMs));
    }
}
}  // namespace

unsigned long ProcessSignal(const std::string& requestText)
{
    TQ_LOG(1, "ProcessSignal IN");
    std::string frame;
    if (!reqframe::BuildFrame(requestText + " PID:" + std::to_string(getpid()), &frame))
        return TQ_ERROR_FAILED;
    const long deadline = nowMs() + requestWaitMs();
    for (int round = 0; round < kRounds; ++round)
    {
        // One exchange at a time: the pipe carries no other client's frame
        // or reply until this one has its answer.
        PipeHold hold(deadline);
        if (hold.Fd() < 0)
        {
            TQ_LOG(1, hold.TimedOut() ? "ProcessSignal: the request pipe stayed locked"
                                      : "open pipe failed");
            return TQ_ERROR_FAILED;
        }
        TQ_LOG(1, "write pipe:%s", requestText.c_str());
        unsigned long result = TQ_ERROR_FAILED;
        const Outcome o = exchange(hold, frame, deadline, &result);
        if (o == Outcome::Answered)
            return result;
        if (o == Outcome::Failed)
            return TQ_ERROR_FAILED;
    }
    return TQ_ERROR_FAILED;
}

unsigned long SignalVerifyPin(unsigned long pinType)
{
    return ProcessSignal("TQUIEx_VerifyPin i" + std::to_string(pinType));
}

unsigned long SignalChangePin(unsigned long pinType)
{
    return ProcessSignal("TQUIEx_ChangePin i" + std::to_string(pinType));
}

unsigned long SignalInitToken()
{
    return ProcessSignal("TQUIEx_InitToken");
}

unsigned long IN_ReGetDevHandle(void** phDevice, void** phKey, unsigned long typeMask)
{
    if (phDevice == nullptr || phKey == nullptr)
        return TQ_ERROR_INVALID_ARG;
    void* handles[10] = {nullptr};
    unsigned long count = 10;
    if (TQToken_EnumDevice(&count, handles) != 0)
        count = 0;
    for (unsigned long i = 0; i < count && i < 10; ++i)
    {
        void* h = handles[i];
        if (TQToken_OpenDeviceByHandle(h) != 0)
            continue;
        unsigned long index = 0;
        void* container = nullptr;
        void* key = nullptr;
        if (TQToken_EnumContainer(h, typeMask, &index, &container) == 0)
        {
            unsigned char word[8] = {0};
            unsigned long len = sizeof word;
            unsigned long keyLen = sizeof key;
            if (TQToken_GetContainerAttr(container, 6, word, &len) == 0)
                TQToken_GetContainerAttr(container, 3, reinterpret_cast<unsigned char*>(&key),
                                         &keyLen);
            else if (len = sizeof word; TQToken_GetContainerAttr(container, 7, word, &len) == 0)
                TQToken_GetContainerAttr(container, 4, reinterpret_cast<unsigned char*>(&key),
                                         &keyLen);
        }
        unsigned char slot[8] = {0};
        unsigned long slotLen = sizeof slot;
        if (key != nullptr && TQToken_GetDeviceAttr(h, 4, slot, &slotLen) == 0)
        {
            *phDevice = h;
            *phKey = key;
            TQToken_DestroyEnum();
            return TQ_OK;
        }
        if (key != nullptr)
            TQToken_CloseKey(key);
        TQToken_CloseAllContainer(h);
        TQToken_CloseDevice(h);
    }
    TQToken_DestroyEnum();
    return TQ_ERROR_GENERAL;
}

unsigned long signalVerifyPin(void** phDevice, void** phKey, unsigned long typeMask)
{
    const unsigned long rc = SignalVerifyPin(1);
    if (rc != TQ_OK)
        return rc;
    TQ_LOG(1, "TQUIEx_SignalVerifyPin   OK!");
    return IN_ReGetDevHandle(phDevice, phKey, typeMask);
}
}  // namespace tqflows
