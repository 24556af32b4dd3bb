#include "RequestPipe.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include "DaemonSignals.h"
#include "LoadTQToken.h"
#include "LoadTQUIExtend.h"
#include "LoadTQUtil.h"
#include "PrivateFifo.h"
#include "ProcessIdentity.h"
#include "RequestFrame.h"
#include "SlotManager.h"
#include "SystemPath.h"
#include "TQLog.h"
#include "TQResultCodes.h"
#include "tq_paths.h"

namespace
{
const long kPipeWaitMs = 5000;
const long kPollStepMs = 100;
const long kDefaultPidMax = 4194304;
const char kDefaultLabel[] = "TQUKey";
// The value the reply signal carries (only the pointer travels).
const char kReplyValue[] = "test1";

long nowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

struct Fd
{
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

long pidMax()
{
    std::ifstream f("/proc/sys/kernel/pid_max");
    long v = 0;
    return f >> v && v > 1 ? v : kDefaultPidMax;
}

// The pid of a lock the kernel lists (a line of /proc/locks, or of a
// descriptor's fdinfo after "lock:\t") when it is the flock(2) of the FIFO
// (its device and inode); 0 for any other lock. The form: "N: FLOCK
// ADVISORY  WRITE pid major:minor:inode start end"; a waiter's line has "->"
// after the number.
long flockOf(const char* line, const struct stat& fifo)
{
    char kind[16], mode[16], access[16];
    long pid = 0;
    unsigned int major = 0, minor = 0;
    unsigned long long inode = 0;
    if (sscanf(line, "%*d: %15s %15s %15s %ld %x:%x:%llu", kind, mode, access, &pid, &major, &minor,
               &inode) == 7 &&
        strcmp(kind, "FLOCK") == 0 && strcmp(access, "WRITE") == 0 && pid > 0 &&
        major == major(fifo.st_dev) && minor == minor(fifo.st_dev) &&
        inode == static_cast<unsigned long long>(fifo.st_ino))
        return pid;
    return 0;
}

// Whether the process took the FIFO's flock(2) and holds it through a
// descriptor of its own: 1 or 0, read where the kernel lists each
// descriptor's locks (fdinfo), one descriptor at a time under the lock
// list's lock; -1 when its descriptors cannot be looked at (a process that
// is not dumpable).
int holdsThroughOwnFd(pid_t pid, const struct stat& fifo)
{
    const std::string dir = "/proc/" + std::to_string(pid);
    DIR* fds = opendir((dir + "/fd").c_str());
    if (fds == nullptr)
        return -1;
    int holds = 0;
    while (holds == 0)
    {
        const dirent* e = readdir(fds);
        if (e == nullptr)
            break;
        struct stat st;
        if (e->d_name[0] == '.' || fstatat(dirfd(fds), e->d_name, &st, 0) != 0 ||
            st.st_dev != fifo.st_dev || st.st_ino != fifo.st_ino)
            continue;
        FILE* info = fopen((dir + "/fdinfo/" + e->d_name).c_str(), "re");
        if (info == nullptr)
            continue;
        char line[256];
        while (holds == 0 && fgets(line, sizeof line, info) != nullptr)
            if (strncmp(line, "lock:\t", 6) == 0 && flockOf(line + 6, fifo) == pid)
                holds = 1;
        fclose(info);
    }
    closedir(fds);
    return holds;
}

// The process that holds the FIFO's flock(2) as /proc/locks lists it; 0 for
// none. The kernel hands the list out a page at a time, each page as it
// stands then: a line can be missed when locks come and go between pages.
pid_t listedHolder(const struct stat& fifo)
{
    const int fd = open("/proc/locks", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    std::string text;
    char chunk[16384];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) > 0)
        text.append(chunk, static_cast<size_t>(n));
    close(fd);
    for (size_t at = 0; at < text.size();)
    {
        const size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end == std::string::npos ? end : end - at);
        const long pid = flockOf(line.c_str(), fifo);
        if (pid > 0)
            return static_cast<pid_t>(pid);
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return 0;
}

// Whether the signal waits to be taken by the process (pending for it or for
// one of its threads, as /proc/<pid>/status lists them).
bool signalPending(pid_t pid, int sig)
{
    FILE* f = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "re");
    if (f == nullptr)
        return false;
    const unsigned long long bit = 1ULL << (sig - 1);
    bool pending = false;
    char line[256];
    unsigned long long mask = 0;
    while (!pending && fgets(line, sizeof line, f) != nullptr)
        pending = (sscanf(line, "SigPnd: %llx", &mask) == 1 ||
                   sscanf(line, "ShdPnd: %llx", &mask) == 1) &&
                  (mask & bit) != 0;
    fclose(f);
    return pending;
}

// Whether anyone holds the pipe's lock: a try of it through the daemon's own
// descriptor, let go at once when it was free.
bool pipeLocked(int pipeFd)
{
    if (flock(pipeFd, LOCK_EX | LOCK_NB) == 0)
    {
        flock(pipeFd, LOCK_UN);
        return false;
    }
    return errno == EWOULDBLOCK;
}

// Whether the process holds the pipe's lock now: by its own descriptors, or,
// where those cannot be looked at, by /proc/locks, read again while it names
// no holder and the lock is held (the holder's line was missed).
bool holdsPipe(pid_t pid, const struct stat& fifo, int pipeFd)
{
    const int own = holdsThroughOwnFd(pid, fifo);
    if (own >= 0)
        return own == 1;
    for (int look = 0; look < 50; ++look)
    {
        const pid_t holder = listedHolder(fifo);
        if (holder != 0)
            return holder == pid;
        if (!pipeLocked(pipeFd))
            return false;
    }
    return false;
}

// The writer of a request: the client that holds the pipe's lock, from
// before it wrote its frame until it has read its answer. A frame is served
// only while the pid it names is that process, held through a handle from
// the frame's read on (its pid and start, its user the daemon's), and the
// answer goes to that process alone: a client that has gone gets no flow
// run for it, and a later process given its pid no signal.
struct Writer
{
    TQProcessHandle process;
    struct stat fifo;
    int pipeFd = -1;  // the daemon's read end, open while the request is queued

    // Still the live holder of the pipe's lock: the holder named by its pid
    // was this process when it is alive after the look.
    bool Waits() const { return holdsPipe(process.Id().pid, fifo, pipeFd) && process.Alive(); }
};

std::shared_ptr<Writer> writerOf(long pid, int pipeFd)
{
    auto w = std::make_shared<Writer>();
    w->pipeFd = pipeFd;
    if (!requestpipe::ReplyPidAllowed(pid) || fstat(pipeFd, &w->fifo) != 0 ||
        !w->process.Open(static_cast<pid_t>(pid)) || w->process.Id().uid != getuid() || !w->Waits())
        return nullptr;
    return w;
}

// A request read from the pipe, with the process that wrote it.
struct Queued
{
    reqframe::Request request;
    std::shared_ptr<Writer> writer;
};

// The requests read from the pipe, and the bytes of one that is not whole yet.
class FrameReader
{
public:
    explicit FrameReader(int fd) : m_fd(fd) {}

    // Reads what the pipe holds. wait: up to 5 s for the first whole frame
    // (the termination flag ends the wait). A partial frame is waited for up
    // to 5 s, then dropped. An announced length above the limit drops the
    // bytes and drains the pipe.
    void Collect(bool wait, std::deque<Queued>* out)
    {
        const long end = nowMs() + kPipeWaitMs;
        bool any = false;
        for (;;)
        {
            while (readSome() > 0)
            {
            }
            any = takeFrames(out) || any;
            const bool partial = !m_buf.empty();
            if ((!wait || any) && !partial)
                return;
            const long left = end - nowMs();
            if (left <= 0 || g_nThreadExit.load() != 0)
            {
                dropWithLog(partial, any);
                return;
            }
            pollfd p = {m_fd, POLLIN, 0};
            const int n = poll(&p, 1, static_cast<int>(left < kPollStepMs ? left : kPollStepMs));
            // Hung up without bytes: every writer has gone (before one came
            // the pipe reports nothing).
            if (n > 0 && (p.revents & POLLHUP) != 0 && (p.revents & POLLIN) == 0)
            {
                dropWithLog(partial, any);
                return;
            }
        }
    }

    // Takes back the reply nobody read: it stands after the bytes already
    // read (a frame written before it went in comes first; a client that
    // read it meanwhile leaves the pipe's next bytes, which stay for the
    // frames). True when it was still there.
    bool Discard(const std::string& reply)
    {
        const size_t at = m_buf.size();
        while (readSome() > 0)
        {
        }
        const size_t found = m_buf.find(reply, at);
        if (found == std::string::npos)
            return false;
        m_buf.erase(found, reply.size());
        return true;
    }

private:
    void dropWithLog(bool partial, bool any)
    {
        if (partial)
            TQ_DAEMON_LOG(1, "read pipe failed: length mismatch");
        else if (!any)
            TQ_DAEMON_LOG(1, "no signal to process");
        m_buf.clear();
    }

    // 1 bytes came, 0 no writer is left, -1 nothing now.
    int readSome()
    {
        unsigned char chunk[1024];
        const ssize_t n = read(m_fd, chunk, sizeof chunk);
        if (n > 0)
        {
            m_buf.append(reinterpret_cast<const char*>(chunk), static_cast<size_t>(n));
            return 1;
        }
        return n == 0 ? 0 : -1;
    }

    void drain()
    {
        unsigned char chunk[1024];
        while (read(m_fd, chunk, sizeof chunk) > 0)
        {
        }
        m_buf.clear();
    }

    // Whole requests only: a frame head whose text takes in a byte that no
    // request holds, or whose text names no pid to answer, stands where no
    // request begins; its first byte is dropped and the next one looked at.
    bool takeFrames(std::deque<Queued>* out)
    {
        bool took = false;
        size_t junk = 0;
        for (;;)
        {
            size_t head = 0, len = 0;
            const auto* bytes = reinterpret_cast<const unsigned char*>(m_buf.data());
            const reqframe::Head h = reqframe::ParseHead(bytes, m_buf.size(), &head, &len);
            if (h == reqframe::Head::NeedMore)
                break;
            if (h == reqframe::Head::TooLong)
            {
                TQ_DAEMON_LOG(1, "read pipe len %lu: longer than %lu, refused",
                              static_cast<unsigned long>(len),
                              static_cast<unsigned long>(reqframe::kMaxText));
                drain();
                break;
            }
            const size_t have = m_buf.size() - head < len ? m_buf.size() - head : len;
            const bool complete = h == reqframe::Head::Ready && have == len;
            bool request = h == reqframe::Head::Ready &&
                           reqframe::FirstUnprintable(bytes + head, have) == have;
            if (request && !complete)
            {
                // The rest of the text may need room the pipe has only once
                // the front is read.
                if (readSome() > 0)
                    continue;
                break;
            }
            reqframe::Request r;
            if (request)
            {
                r = reqframe::ParseText(m_buf.data() + head, len);
                request = r.pid >= 0;
            }
            if (!request)
            {
                m_buf.erase(0, 1);
                ++junk;
                continue;
            }
            TQ_DAEMON_LOG(1, "read pipe len %lu", static_cast<unsigned long>(len));
            Queued q;
            q.request = r;
            q.writer = writerOf(r.pid, m_fd);
            if (q.writer != nullptr)
                out->push_back(q);
            else
                TQ_DAEMON_LOG(1, "read pipe: pid %ld holds no turn at the pipe: not served", r.pid);
            m_buf.erase(0, head + len);
            took = true;
        }
        if (junk > 0)
            TQ_DAEMON_LOG(1, "read pipe: %lu bytes that form no request dropped",
                          static_cast<unsigned long>(junk));
        return took;
    }

    int m_fd;
    std::string m_buf;
};

bool haveDisplay()
{
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
    {
        const char* v = getenv(name);
        if (v != nullptr && v[0] != '\0')
            return true;
    }
    return false;
}

// The one present key of the slot table, opened for this request.
unsigned long openSingleKey(void** hDevice)
{
    int present = 0;
    unsigned long slot = 0;
    char name[TQ_SLOT_DEVNAME_LEN] = {0};
    for (unsigned long s = 0; s < TQ_SLOT_COUNT; ++s)
    {
        void* stored = nullptr;
        char n[TQ_SLOT_DEVNAME_LEN] = {0};
        unsigned char label[64], serial[16];
        uint64_t flags = 0;
        if (SlotManagerGetSlotInfo(s, &stored, n, label, serial, &flags) != 0)
            continue;
        ++present;
        slot = s;
        memcpy(name, n, sizeof name);
    }
    if (present != 1)
    {
        TQ_DAEMON_LOG(1, "runThreadShowDialog(): %d keys present, one is needed", present);
        return TQ_ERROR_FAILED;
    }
    const unsigned long rc = TQToken_OpenDeviceByNameAndSetSlotID(name, hDevice, slot);
    if (rc != 0)
        TQ_DAEMON_LOG(1, "TQToken_OpenDeviceByNameAndSetSlotID() failed dwRet=%lx", rc);
    return rc;
}

template <typename Flow>
unsigned long onSingleKey(Flow&& flow)
{
    if (!haveDisplay())
    {
        // Qt's application object would end the process without a display.
        TQ_DAEMON_LOG(1, "runThreadShowDialog(): no display for the dialogs");
        return TQ_ERROR_FAILED;
    }
    void* hDevice = nullptr;
    unsigned long rc = openSingleKey(&hDevice);
    if (rc != 0)
        return rc;
    rc = flow(hDevice);
    TQToken_CloseDevice(hDevice);
    return rc;
}

// A read end of the pipe kept open from one wake to the next, only so that a
// frame written after a serving has ended stays in the pipe for the wake its
// signal brings. Each wake reads through an end opened afresh (and checked),
// whose hang-up then means a writer that came after it has gone. A new FIFO
// at the path replaces the one kept.
int g_keptEnd = -1;

int freshReadEnd()
{
    const int fd = requestpipe::OpenOwnFifo(TQ_PATH_KFB_FIFO, O_RDONLY | O_NONBLOCK);
    struct stat now, kept;
    if (fd < 0 || g_keptEnd < 0 || fstat(fd, &now) != 0 || fstat(g_keptEnd, &kept) != 0 ||
        now.st_dev != kept.st_dev || now.st_ino != kept.st_ino)
    {
        if (g_keptEnd >= 0)
            close(g_keptEnd);
        g_keptEnd = fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
    }
    return fd;
}

// The reply: written into the FIFO the request came from (whatever the path
// names by then; the daemon's read end keeps it open, so the bytes stand
// before any later client's frame), then SIGUSR2 to the process that wrote
// the request, then a wait for the client's read. The reply stays while that
// process holds the pipe for this request (nobody else can write to it
// meanwhile), however late the client runs after the signal; it is taken
// back once the client has let the pipe go or written anything more (it
// gave this request up and asks again: askedAgain when its next request is
// already read), or the daemon is to end.
void sendSignalBack(unsigned long result, const Queued& q, FrameReader* reader, int pipeFd,
                    bool askedAgain)
{
    const long pid = q.request.pid;
    if (!q.writer->Waits())
    {
        TQ_DAEMON_LOG(1, "sendSignalBack(): no reply to pid %ld", pid);
        return;
    }
    const std::string same = "/proc/self/fd/" + std::to_string(pipeFd);
    Fd w(open(same.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (w.fd < 0)
    {
        TQ_DAEMON_LOG(1, "open pipe failed");
        return;
    }
    Fd watch(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (watch.fd >= 0 && inotify_add_watch(watch.fd, same.c_str(), IN_ACCESS) < 0)
    {
        close(watch.fd);
        watch.fd = -1;
    }
    const std::string reply = reqframe::Reply(result);
    if (write(w.fd, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size()))
    {
        TQ_DAEMON_LOG(1, "write pipe failed");
        return;
    }
    if (!q.writer->process.Queue(SIGUSR2, const_cast<char*>(kReplyValue)))
    {
        printf("signal send error\n");
        reader->Discard(reply);
        return;
    }
    TQ_DAEMON_LOG(1, "sendSignalBack(): reply %s to pid %ld", reply.c_str(), pid);
    pollfd readEvent = {watch.fd, POLLIN, 0};
    bool taken = false;
    for (bool waits = !askedAgain; waits && !taken;)
    {
        taken = poll(&readEvent, watch.fd >= 0 ? 1 : 0, static_cast<int>(kPollStepMs)) > 0;
        int unread = 0;
        waits = !taken && g_nThreadExit.load() == 0 && ioctl(pipeFd, FIONREAD, &unread) == 0 &&
                static_cast<size_t>(unread) == reply.size() && q.writer->Waits();
        // A read just before the client let the pipe go.
        taken = taken || (watch.fd >= 0 && poll(&readEvent, 1, 0) > 0);
    }
    // A client that asked again gets its next answer's signal only once it
    // has taken this one's: a second SIGUSR2 sent while the first still
    // waits merges into it, and the client would count it as this late one.
    while (!taken && g_nThreadExit.load() == 0 &&
           signalPending(q.writer->process.Id().pid, SIGUSR2) && q.writer->Waits())
        poll(nullptr, 0, 10);
    if (!taken && reader->Discard(reply))
        TQ_DAEMON_LOG(1, "sendSignalBack(): pid %ld did not read the reply", pid);
}

unsigned long serve(const reqframe::Request& r)
{
    TQ_DAEMON_LOG(1, "PID:%ld", r.pid);
    TQ_DAEMON_LOG(1, "szFuncName=%s", r.name.c_str());
    if (r.result == reqframe::TextResult::Undefined)
    {
        TQ_DAEMON_LOG(1, "func name undefined");
        return TQ_ERROR_FAILED;
    }
    if (r.result == reqframe::TextResult::BadParameter)
    {
        TQ_DAEMON_LOG(1, "bad parameter");
        return TQ_ERROR_FAILED;
    }
    switch (r.function)
    {
        case reqframe::Function::VerifyPin:
            TQ_DAEMON_LOG(1, "TQUIEx_VerifyPin:%lu", r.pinType);
            return call_TQUIEx_VerifyPin(r.pinType);
        case reqframe::Function::ChangePin:
            TQ_DAEMON_LOG(1, "TQUIEx_ChangePin:%lu", r.pinType);
            return call_TQUIEx_ChangePin(r.pinType);
        case reqframe::Function::InitToken:
            TQ_DAEMON_LOG(1, "TQUIEx_InitToken");
            return call_TQUIEx_InitToken();
    }
    return TQ_ERROR_FAILED;
}
}  // namespace

void receSignal_ShowDialog(int signum)
{
    daemonsignals::Wake(signum);
}

void runThreadShowDialog()
{
    TQ_DAEMON_LOG(1, " main receSignal_ShowDialog().");
    Fd r(freshReadEnd());
    if (r.fd < 0)
    {
        TQ_DAEMON_LOG(1, "open pipe failed");
        return;
    }
    TQ_DAEMON_LOG(1, "open pipe over");
    FrameReader reader(r.fd);
    std::deque<Queued> queue;
    reader.Collect(true, &queue);
    while (!queue.empty() && g_nThreadExit.load() == 0)
    {
        const Queued request = queue.front();
        queue.pop_front();
        // A client that went while an earlier request was served is owed
        // nothing: no dialog runs for it.
        if (!request.writer->Waits())
        {
            TQ_DAEMON_LOG(1, "runThreadShowDialog(): pid %ld has gone: not served",
                          request.request.pid);
            continue;
        }
        const unsigned long result = serve(request.request);
        // The frames that came meanwhile are taken out before the reply goes
        // in, and those that came while it waited after it.
        reader.Collect(false, &queue);
        // A later request of the same client read already: it gave this one up.
        bool askedAgain = false;
        for (const Queued& next : queue)
            askedAgain = askedAgain ||
                         (next.request.pid == request.request.pid &&
                          next.writer->process.Id().start == request.writer->process.Id().start);
        sendSignalBack(result, request, &reader, r.fd, askedAgain);
        reader.Collect(false, &queue);
    }
}

unsigned long call_TQUIEx_VerifyPin(unsigned long pinType)
{
    return onSingleKey([pinType](void* h) { return fn_TQUIEx_VerifyPin(h, pinType); });
}

unsigned long call_TQUIEx_ChangePin(unsigned long pinType)
{
    return onSingleKey([pinType](void* h) { return fn_TQUIEx_ChangePin(h, pinType); });
}

unsigned long call_TQUIEx_InitToken()
{
    char label[260] = {0};
    unsigned long len = sizeof label;
    if (TQUtil_GetIniStringA("TQTokenInfo", "DefaultLabel", kDefaultLabel, label, &len,
                             g_szConfigFilePath) != 0)
        snprintf(label, sizeof label, "%s", kDefaultLabel);
    label[sizeof label - 1] = '\0';
    const unsigned long rc =
        onSingleKey([&label](void* h) { return fn_TQUIEx_SuperInitToken(h, label); });
    TQ_DAEMON_LOG(1, "dwRet=%lx", rc);
    return rc;
}

namespace requestpipe
{
bool InstallHandler()
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = receSignal_ShowDialog;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    return sigaction(SIGUSR1, &sa, nullptr) == 0;
}

bool ReplyPidAllowed(long pid)
{
    if (pid < 2 || pid > pidMax() || pid == static_cast<long>(getpid()))
        return false;
    TQProcessId client;
    return NameProcess(static_cast<pid_t>(pid), &client) && client.uid == getuid();
}

int OpenOwnFifo(const char* path, int flags)
{
    const int fd = reqframe::OpenPrivateFifo(path, flags);
    if (fd < 0 && errno != ENXIO)
        TQ_DAEMON_LOG(1, "the request pipe %s is not the daemon's own FIFO: not used", path);
    return fd;
}
}  // namespace requestpipe
