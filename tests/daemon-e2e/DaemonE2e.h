// What the key daemon's end-to-end tests share: the staged kfbdaemon run as a
// process of its own, the staged slot table read from outside (its bytes as
// any process maps them), the daemon's log, and a probe process that maps the
// table and binds the staged kernel as the key manager does (registration,
// events, the PIN cache).
#ifndef TQ_DAEMON_E2E_H
#define TQ_DAEMON_E2E_H

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "TQLockPath.h"
#include "E2eSupport.h"
#include "KernelTestRoot.h"
#include "KernelWorker.h"
#include "OtherUser.h"
#include "LoadTQToken.h"
#include "LoadTQUtil.h"
#include "SharedMemory.h"
#include "SlotManager.h"
#include "TestFiles.h"
#include "WinProcLock.h"
#include "tq_paths.h"

namespace dtest
{
const size_t kSlotBase = 96;
const size_t kSlotSize = 13144;
const size_t kProcBase = 52672;

inline std::string slotTableName()
{
    return ktest::simpleName(TQ_TEST_CSP_NAME) + "P11X86";
}

// Everything named from the stage's CSP name that a daemon leaves behind.
inline void removeStagedNames()
{
    ktest::removeNames();
    const std::string base = ktest::simpleName(TQ_TEST_CSP_NAME);
    shm_unlink(slotTableName().c_str());
    for (const char* lock : {"P11SHMLOCK", "KFBDAEMONLOCK"})
    {
        unlink(TQNamedLockPath(base + lock).c_str());
    }
    // The lock files of the machine's own names that another user's program
    // made (those of root and of this user stay: others may hold them).
    tqtest::RemoveOtherUsersAt({TQ_PATH_CARD_LOCK_ALL, TQ_PATH_CARD_LOCK_APL,
                                TQNamedLockPath("GLOBAL_VECTOR_LOCK"),
                                TQNamedLockPath("GLOBAL_CONTAINER_LOCK"), TQ_PATH_KFB_FIFO});
}

// No private PC/SC daemon, nothing under the stage's names, no request
// pipe: false when the private daemon does not stop.
inline bool freshStage()
{
    if (!tqtest::StopPrivateDaemon())
        return false;
    removeStagedNames();
    unlink(TQ_PATH_KFB_FIFO);
    return true;
}

// The slot table's bytes as they stand ("" when there is none).
inline std::string tableBytes()
{
    int fd = shm_open(slotTableName().c_str(), O_RDONLY, 0);
    if (fd < 0)
        return "";
    std::string bytes(TQ_SLOT_TABLE_SIZE, '\0');
    // A daemon that is making the table has it shorter for a moment: bytes
    // past the object's end would fault.
    struct stat st;
    void* map = MAP_FAILED;
    if (fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(bytes.size()))
        map = mmap(nullptr, bytes.size(), PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (map == MAP_FAILED)
        return "";
    memcpy(&bytes[0], map, bytes.size());
    munmap(map, bytes.size());
    return bytes;
}

struct Slot
{
    bool present = false;
    uint64_t flags = 0;
    std::string name;
    std::string serial;  // the 16 bytes of the token information
    std::string label;   // the 64 label bytes
    std::string bytes;   // the whole record
};

inline std::vector<Slot> slots(const std::string& table)
{
    std::vector<Slot> out(TQ_SLOT_COUNT);
    if (table.size() != TQ_SLOT_TABLE_SIZE)
        return out;
    for (int n = 0; n < TQ_SLOT_COUNT; ++n)
    {
        const std::string r = table.substr(kSlotBase + n * kSlotSize, kSlotSize);
        Slot& s = out[n];
        s.bytes = r;
        s.present = r[268] == 1;
        memcpy(&s.flags, r.data() + 368, 8);
        s.name = std::string(r.c_str() + 8, strnlen(r.c_str() + 8, 256));
        s.serial = r.substr(384 + 80, 16);
        s.label = r.substr(12888, 64);
    }
    return out;
}

inline std::vector<Slot> slots()
{
    return slots(tableBytes());
}

inline std::vector<std::string> presentNames()
{
    std::vector<std::string> names;
    for (const Slot& s : slots())
        if (s.present)
            names.push_back(s.name);
    return names;
}

inline int presentCount()
{
    return static_cast<int>(presentNames().size());
}

inline bool waitFor(const std::function<bool()>& done, long timeoutMs)
{
    for (long end = tqtest::NowMs() + timeoutMs; tqtest::NowMs() < end; tqtest::SleepMs(20))
        if (done())
            return true;
    return done();
}

inline std::string utf16(const std::string& text)
{
    std::string out;
    for (char c : text)
    {
        out.push_back(c);
        out.push_back('\0');
    }
    return out;
}

inline size_t threadsOf(pid_t pid)
{
    size_t n = 0;
    if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str()))
    {
        while (dirent* e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// The daemon's log from where it stood when the object was made.
class DaemonLog
{
public:
    DaemonLog()
    {
        mkdir(TQ_PATH_LOG_DIR, 0755);
        m_from = tqtest::readFile(TQ_PATH_DAEMON_LOG_FILE).size();
    }
    std::string Text() const
    {
        std::string all = tqtest::readFile(TQ_PATH_DAEMON_LOG_FILE);
        return all.size() > m_from ? all.substr(m_from) : "";
    }
    bool Has(const std::string& text) const { return Text().find(text) != std::string::npos; }

private:
    size_t m_from = 0;
};

// One run of a daemon program: its output (standard output and error) in a
// file, its status once it ended.
class Daemon
{
public:
    ~Daemon() { Kill(); }

    // path: the program; argv0 as it is started; cwd empty: the test's;
    // env: "NAME=value" set, "-NAME" removed; uid: the user it runs as (0:
    // the test's own).
    bool Start(const std::string& path = TQ_PATH_KFBDAEMON, const std::string& argv0 = "",
               const std::string& cwd = "", const std::vector<std::string>& env = {}, uid_t uid = 0)
    {
        m_out = std::string(DEVICE_E2E_WORK) + "/daemon-" + std::to_string(++s_runs) + ".out";
        fflush(nullptr);
        m_pid = fork();
        if (m_pid < 0)
            return false;
        if (m_pid == 0)
        {
            int fd = open(m_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            int null = open("/dev/null", O_RDONLY);
            dup2(null, 0);
            for (const std::string& e : env)
            {
                if (!e.empty() && e[0] == '-')
                    unsetenv(e.c_str() + 1);
                else
                    putenv(const_cast<char*>(e.c_str()));
            }
            if (!cwd.empty() && chdir(cwd.c_str()) != 0)
                _exit(126);
            if (uid != 0 && !tqtest::BecomeUser(uid))
                _exit(126);
            const std::string a0 = argv0.empty() ? path : argv0;
            execl(path.c_str(), a0.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        m_started = tqtest::NowMs();
        return true;
    }
    pid_t Pid() const { return m_pid; }
    bool Running()
    {
        if (m_pid <= 0 || m_status != kRunning)
            return false;
        int status = 0;
        if (waitpid(m_pid, &status, WNOHANG) == m_pid)
        {
            m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
            m_ended = tqtest::NowMs();
            return false;
        }
        return true;
    }
    // The exit status (1000 + signal for a signal), -1 when it is still
    // running after the time.
    int Wait(long timeoutMs)
    {
        waitFor([this] { return !Running(); }, timeoutMs);
        return m_status == kRunning ? -1 : m_status;
    }
    // Sends the signal; the status and the milliseconds it took to end.
    int Signal(int sig, long timeoutMs, long* tookMs)
    {
        long t0 = tqtest::NowMs();
        kill(m_pid, sig);
        int status = Wait(timeoutMs);
        *tookMs = (status == -1 ? tqtest::NowMs() : m_ended) - t0;
        return status;
    }
    void Kill()
    {
        if (Running())
        {
            kill(m_pid, SIGKILL);
            Wait(5000);
        }
    }
    std::string Output() const { return tqtest::readFile(m_out); }

private:
    static const int kRunning = -2;
    static inline int s_runs = 0;
    pid_t m_pid = -1;
    int m_status = kRunning;
    long m_started = 0;
    long m_ended = 0;
    std::string m_out;
};

// ---- the probe: a process that maps the table and binds the kernel --------

inline std::string probeWork(const std::string& line)
{
    static std::vector<void*> handles;
    const std::vector<std::string> w = ktest::words(line);
    if (w.empty())
        return "?";
    if (w[0] == "attach")
    {
        if (!LoadTQUtilLib())
            return "no utility library";
        unsigned long rc = OpenSharedMemory();
        if (rc == 0)
            rc = AttachToSharedMemeory();
        if (rc == 0)
            rc = CreateWinProcLock();
        return ktest::hexCode(rc);
    }
    if (w[0] == "register")
        return std::to_string(SlotManagerRegisterProcess());
    if (w[0] == "event")
    {
        // Without blocking past the time: the own event word is looked at
        // (in a table the daemon made anew once it is followed, as the
        // slot manager's wait does).
        const TQ_SLOT_TABLE* t = static_cast<const TQ_SLOT_TABLE*>(g_pSharedMemory);
        const long end = tqtest::NowMs() + std::stol(w[1]);
        while (__atomic_load_n(&t->processes[g_MgrProcIndex].slotmap, __ATOMIC_ACQUIRE) < 0)
        {
            if (tqtest::NowMs() > end)
                return "none";
            tqtest::SleepMs(10);
            if (SharedMemoryReplaced() && WinProcLock() == 0)
                WinProcUnLock();
        }
        unsigned long kind = 0, slot = 0;
        unsigned long rc = SlotManagerGetSlotChanged(&kind, &slot);
        if (rc != 0)
            return ktest::hexCode(rc);
        return std::string(kind == TQ_SLOT_EVENT_ADDED ? "added " : "removed ") +
               std::to_string(slot);
    }
    if (w[0] == "bind")
        return std::to_string(LoadTQTokenLib(TQ_MODULE_MANAGER));
    if (w[0] == "open")
    {
        // The key of the slot by its published name, as the key manager opens it.
        const unsigned long slot = std::stoul(w[1]);
        char name[TQ_SLOT_DEVNAME_LEN] = {0};
        unsigned long rc = SlotManagerGetSlotName(slot, name);
        void* h = nullptr;
        if (rc == 0)
            rc = TQToken_OpenDeviceByNameAndSetSlotID(name, &h, slot);
        handles.push_back(h);
        return ktest::hexCode(rc) + " " + std::to_string(handles.size() - 1);
    }
    if (w[0] == "cache")
    {
        void* h = handles.at(std::stoul(w[1]));
        return ktest::hexCode(
            TQToken_WriteShmPin(h, w[2].c_str(), static_cast<unsigned long>(w[2].size())));
    }
    if (w[0] == "cached")
    {
        // "cached handle mode pin": whether the cache holds that PIN.
        void* h = handles.at(std::stoul(w[1]));
        char pin[260] = {0};
        unsigned long len = sizeof pin;
        unsigned long rc = TQToken_ReadShmPin(h, pin, &len, std::stoul(w[2]));
        const bool same = rc == 0 && w.size() > 3 && w[3] == std::string(pin, len);
        memset(pin, 0, sizeof pin);
        return rc != 0 ? ktest::hexCode(rc) : same ? "same" : "other";
    }
    if (w[0] == "step")
    {
        // "step handle mode": a cached PIN's step, as the bank library and
        // the key manager take it: Begin's code, and "sent" with the key's
        // answer when the PIN went.
        void* h = handles.at(std::stoul(w[1]));
        char pin[260] = {0};
        unsigned long len = sizeof pin, tries = 0;
        const unsigned long rc =
            TQToken_BeginPinStep(h, 1, TQ_PIN_STEP_CACHED, std::stoul(w[2]), pin, &len, &tries);
        unsigned long answer = 0;
        if (rc == 0)
            answer = TQToken_VerifyPin(h, 1, pin, len);
        memset(pin, 0, sizeof pin);
        TQToken_EndPinStep(h, answer);
        return ktest::hexCode(rc) + (rc == 0 ? " sent " + ktest::hexCode(answer) : "");
    }
    if (w[0] == "ctype")
    {
        // A command the key answers under secure messaging: its status word.
        return ktest::hexCode(TQToken_GetDeviceChannelType(handles.at(std::stoul(w[1]))));
    }
    if (w[0] == "close")
        return ktest::hexCode(TQToken_CloseDevice(handles.at(std::stoul(w[1]))));
    return "unknown " + w[0];
}
}  // namespace dtest

#endif
