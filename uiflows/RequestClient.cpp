#include "RequestClient.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include "LoadTQToken.h"
#include "PrivateFifo.h"
#include "RequestFrame.h"
#include "TQLog.h"
#include "TQResultCodes.h"
#include "tq_paths.h"

namespace tqflows
{
namespace
{
const long kOpenWaitMs = 10000;
const long kReplyWaitMs = 5000;
const char kRequestValue[] = "test";

std::atomic<int> g_replySignal(0);
std::atomic<long> g_daemonPid(0);
static_assert(std::atomic<long>::is_always_lock_free, "read in a signal handler");

// SIGUSR2 counts only from the daemon the request went to.
void receSignal_goOn(int signum, siginfo_t* info, void*)
{
    if (info != nullptr && static_cast<long>(info->si_pid) == g_daemonPid.load())
        g_replySignal.store(signum);
}

long nowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool sameUser(long pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Uid:", 0) == 0)
            return strtoul(line.c_str() + 4, nullptr, 10) == static_cast<unsigned long>(getuid());
    return false;
}

// The key daemon of this user: a process whose program is the installed
// daemon (never a shell's answer about a name anybody can take).
long findDaemon()
{
    char want[PATH_MAX] = {0};
    if (realpath(TQ_PATH_KFBDAEMON, want) == nullptr)
        return 0;
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        return 0;
    long found = 0;
    while (dirent* e = readdir(proc))
    {
        char* end = nullptr;
        const long pid = strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0' || pid < 2)
            continue;
        char exe[PATH_MAX] = {0};
        const std::string link = "/proc/" + std::to_string(pid) + "/exe";
        const ssize_t n = readlink(link.c_str(), exe, sizeof exe - 1);
        if (n > 0 && strcmp(exe, want) == 0 && sameUser(pid))
        {
            found = pid;
            break;
        }
    }
    closedir(proc);
    return found;
}

bool alive(long pid)
{
    return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// The pipe opened once the daemon has its end open; -1 after the time.
int openPipe(int flags, long waitMs)
{
    const long end = nowMs() + waitMs;
    for (;;)
    {
        const int fd = reqframe::OpenPrivateFifo(TQ_PATH_KFB_FIFO, flags | O_NONBLOCK);
        if (fd >= 0 || errno != ENXIO || nowMs() >= end)
            return fd;
        usleep(20 * 1000);
    }
}

bool writeAll(int fd, const std::string& bytes)
{
    size_t done = 0;
    const long end = nowMs() + kOpenWaitMs;
    while (done < bytes.size() && nowMs() < end)
    {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0)
            done += static_cast<size_t>(n);
        else if (n < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        else
            usleep(10 * 1000);
    }
    return done == bytes.size();
}

// The reply, read through the client's own end of the pipe: a whole reply
// block, or 0x10000001.
unsigned long readReply(int fd)
{
    char text[reqframe::kReplySize] = {0};
    size_t got = 0;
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

// The pipe held for one exchange: a read end of the client's own, locked
// against every other client of the pipe (only the daemon's user can open
// it), through which the reply is read.
class PipeHold
{
public:
    PipeHold() : m_fd(reqframe::OpenPrivateFifo(TQ_PATH_KFB_FIFO, O_RDONLY | O_NONBLOCK))
    {
        while (m_fd >= 0 && flock(m_fd, LOCK_EX) != 0)
        {
            if (errno != EINTR)
            {
                close(m_fd);
                m_fd = -1;
            }
        }
    }
    ~PipeHold()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    PipeHold(const PipeHold&) = delete;
    PipeHold& operator=(const PipeHold&) = delete;
    int Fd() const { return m_fd; }

private:
    int m_fd;
};

struct ReplyHandler
{
    struct sigaction old;
    bool installed = false;
    ReplyHandler()
    {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_sigaction = receSignal_goOn;
        sa.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&sa.sa_mask);
        installed = sigaction(SIGUSR2, &sa, &old) == 0;
    }
    ~ReplyHandler()
    {
        if (installed)
            sigaction(SIGUSR2, &old, nullptr);
    }
};
}  // namespace

unsigned long ProcessSignal(const std::string& requestText)
{
    TQ_LOG(1, "ProcessSignal IN");
    const long daemon = findDaemon();
    if (daemon == 0)
    {
        TQ_LOG(1, "ProcessSignal: no key daemon of this user");
        return TQ_ERROR_FAILED;
    }
    std::string frame;
    if (!reqframe::BuildFrame(requestText + " PID:" + std::to_string(getpid()), &frame))
        return TQ_ERROR_FAILED;
    // One exchange at a time: the pipe carries no other client's frame or
    // reply until this one has its answer.
    PipeHold hold;
    if (hold.Fd() < 0)
    {
        TQ_LOG(1, "open pipe failed");
        return TQ_ERROR_FAILED;
    }
    g_daemonPid.store(daemon);
    g_replySignal.store(0);
    ReplyHandler handler;
    if (!handler.installed)
        return TQ_ERROR_FAILED;
    TQ_LOG(1, "sigqueue mypid %d", static_cast<int>(getpid()));
    union sigval v;
    v.sival_ptr = const_cast<char*>(kRequestValue);
    if (sigqueue(static_cast<pid_t>(daemon), SIGUSR1, v) != 0)
    {
        printf("signal send error\n");
        return TQ_ERROR_FAILED;
    }
    TQ_LOG(1, "open pipe");
    const int fd = openPipe(O_WRONLY, kOpenWaitMs);
    if (fd < 0)
    {
        TQ_LOG(1, "open pipe failed");
        return TQ_ERROR_FAILED;
    }
    TQ_LOG(1, "open pipe over");
    TQ_LOG(1, "write pipe:%s", requestText.c_str());
    const bool written = writeAll(fd, frame);
    close(fd);
    if (!written)
    {
        TQ_LOG(1, "write pipe failed");
        return TQ_ERROR_FAILED;
    }
    // The holder may take long over the dialog: no time limit while the
    // daemon lives.
    while (g_replySignal.load() == 0)
    {
        if (!alive(daemon))
        {
            TQ_LOG(1, "ProcessSignal: the key daemon ended");
            return TQ_ERROR_FAILED;
        }
        pollfd none = {-1, 0, 0};
        poll(&none, 0, 1000);
    }
    TQ_LOG(1, "recv sigmun %d", g_replySignal.load());
    g_replySignal.store(0);
    return readReply(hold.Fd());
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
