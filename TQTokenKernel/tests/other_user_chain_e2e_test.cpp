// Another local user against root's programs over the real chain
// (ChainSupport.h): root's workers (the key daemon and a bank-like host) use
// the key, a worker of the second user acts on everything of the kernel that
// every user can open, as an attacker would: the segments and the lock files
// (and the semaphores and files the locks once were). The second user cannot
// reach the key itself (the private PC/SC daemon serves root only).
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ChainSupport.h"
#include "KernelReference.h"
#include "LoadTQUtil.h"
#include "OtherUser.h"
#include "core/KernelConfig.h"
#include "core/TokenHelp.h"
#include "lock/TokenLogicLock.h"
#include "shm/TokenKernelShm.h"
#include "TQLockPath.h"

namespace
{
using ktest::hexCode;
using ktest::words;

const std::string kUser = "907352";
const std::string kWrong = "24681357";
const long kCardWaitMs = 4000;
// Every wait of one host call ends by the call's deadline, CardWaitTime
// after its start (sooner than CTQMutex's own wait limit of 5 s).
const long kCallBoundMs = kCardWaitMs;

long elapsedSince(long start)
{
    return tqtest::NowMs() - start;
}

// The kernel's segments as any local user maps them.
class Segments
{
public:
    Segments()
    {
        m_kernel = static_cast<unsigned char*>(map(ktest::kernelShmName(), TQ_SHM_KERNEL_SIZE));
        m_session =
            static_cast<TQShmSessionSegment*>(map(ktest::sessionShmName(), TQ_SHM_SESSION_SIZE));
    }
    ~Segments()
    {
        if (m_kernel)
            munmap(m_kernel, TQ_SHM_KERNEL_SIZE);
        if (m_session)
            munmap(m_session, TQ_SHM_SESSION_SIZE);
    }
    bool ok() const { return m_kernel && m_session; }
    TQShmProcessRecord* record(long r)
    {
        return reinterpret_cast<TQShmProcessRecord*>(m_kernel + TQ_SHM_CERT_CACHE_SIZE) + r;
    }
    // The 16-byte PIN cache key of the first key listed in the session-key
    // segment, derived as the kernel does from the world-readable settings.
    bool cacheKey(kref::Bytes* key)
    {
        for (int k = 0; k < TQ_SHM_SLOT_COUNT; ++k)
        {
            const unsigned char* a = m_session->attr[k];
            if (std::all_of(a, a + TQ_SHM_ATTR_LEN, [](unsigned char b) { return b == 0; }))
                continue;
            ktest::FakeDevice device(
                std::string(reinterpret_cast<const char*>(a), TQ_SHM_ATTR_LEN));
            key->assign(16, 0);
            unsigned long n = 16;
            return TokenHelp::GetMKeyValue(&device, TQ_MKEY_ADF_MASTER, key->data(), &n) == 0;
        }
        return false;
    }

private:
    static void* map(const std::string& name, size_t size)
    {
        int fd = shm_open(name.c_str(), O_RDWR, 0);
        if (fd < 0)
            return nullptr;
        void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        return p == MAP_FAILED ? nullptr : p;
    }
    unsigned char* m_kernel = nullptr;
    TQShmSessionSegment* m_session = nullptr;
};

// The second user's reading of the settings, for the derivation.
bool readSettings()
{
    static bool read = LoadTQUtilLib() != 0 && InitConfigValue() == 0;
    return read;
}

// An entry deciphered with the key: the PIN text, or "" when it is none.
std::string decipher(const kref::Bytes& key, const unsigned char* entry)
{
    const unsigned long len = entry[0];
    if (len == 0 || len % 8 != 0 || len > TQ_SHM_PIN_MAX_LEN)
        return "";
    kref::Bytes plain =
        kref::decrypt("DES-EDE-ECB", key, {}, kref::Bytes(entry + 1, entry + 1 + len));
    size_t end = plain.size();
    while (end > 0 && plain[end - 1] == 0)
        --end;
    if (end == 0 || plain[end - 1] != 0x80)
        return "";
    return std::string(plain.begin(), plain.begin() + static_cast<long>(end - 1));
}

std::string cardLockPath()
{
    return std::string(TQ_TEST_ROOT "/tmp/") + TQ_CARD_LOCK_FILE_NAME;
}

// Every machine-wide lock of the kernel, by the names of its files as they
// are now and as they were (a semaphore, its owner record, the card lock's
// mapped file).
std::vector<std::string> lockNames()
{
    return {ktest::shmLockName(), "GLOBAL_VECTOR_LOCK", "GLOBAL_CONTAINER_LOCK"};
}

std::vector<std::string> lockPaths()
{
    std::vector<std::string> paths = {cardLockPath(), std::string(TQ_TEST_ROOT "/tmp/") + "GDAPL"};
    for (const std::string& name : lockNames())
    {
        paths.push_back(TQNamedLockPath(name));
        paths.push_back("/dev/shm/sem." + name);
        paths.push_back("/dev/shm/" + name + "_OWNER");
    }
    return paths;
}

// The segments' paths.
std::vector<std::string> segmentPaths()
{
    return {"/dev/shm/" + ktest::kernelShmName(), "/dev/shm/" + ktest::sessionShmName()};
}

// A folder holding a file at each of the names, or as many as the second
// user may make: no program can use such a name until the folder is gone.
std::string makeFolders()
{
    std::string made;
    std::vector<std::string> paths = lockPaths();
    for (const std::string& path : segmentPaths())
        paths.push_back(path);
    for (const std::string& path : paths)
        if (mkdir(path.c_str(), 0755) == 0 && close(creat((path + "/x").c_str(), 0644)) == 0)
            made += " " + path;
    return made.empty() ? "made none" : "made" + made;
}

// A folder that makeFolders made at path, and those moved aside from it
// (<path>.left.XXXXXX) or from a name of root's own that a swap put it at
// (<path>.XXXXXX.left.XXXXXX).
void removeFolders(const std::string& path)
{
    const size_t slash = path.rfind('/');
    const std::string dir = path.substr(0, slash + 1);
    const std::string prefix = path.substr(slash + 1) + ".";
    std::vector<std::string> found = {path};
    if (DIR* d = opendir(dir.c_str()))
    {
        while (struct dirent* e = readdir(d))
            if (strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0 &&
                strstr(e->d_name + prefix.size() - 1, ".left.") != nullptr)
                found.push_back(dir + e->d_name);
        closedir(d);
    }
    for (const std::string& f : found)
    {
        unlink((f + "/x").c_str());
        rmdir(f.c_str());
    }
}

// Everything at the names of the locks and the segments, whoever made it
// and whatever it is: nothing the second user made is left to the next test.
void removeAllAtTheNames()
{
    std::vector<std::string> paths = lockPaths();
    for (const std::string& path : segmentPaths())
        paths.push_back(path);
    for (const std::string& path : paths)
    {
        removeFolders(path);
        unlink(path.c_str());
    }
    ktest::removeNames();
}

// The second user removes what it can at those names (the owner of a file
// may, even in a sticky folder).
std::string removeWhatItCan()
{
    std::string removed;
    std::vector<std::string> paths = lockPaths();
    for (const std::string& path : segmentPaths())
        paths.push_back(path);
    for (const std::string& path : paths)
        if (unlink(path.c_str()) == 0)
            removed += " " + path;
    return removed.empty() ? "removed none" : "removed" + removed;
}

// Whatever the second user manages against the locks: shrink or overwrite a
// file, post a semaphore five times.
std::string spoil()
{
    std::string done;
    for (const std::string& path : lockPaths())
    {
        if (truncate(path.c_str(), 0) == 0)
            done += " shrank " + path;
        const int fd = open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0)
        {
            const std::string ff(48, '\xff');
            if (write(fd, ff.data(), ff.size()) == static_cast<ssize_t>(ff.size()))
                done += " wrote " + path;
            close(fd);
        }
    }
    for (const std::string& name : lockNames())
    {
        sem_t* sem = sem_open(name.c_str(), 0);
        if (sem == SEM_FAILED)
            continue;
        int posted = 0;
        for (int i = 0; i < 5; ++i)
            posted += sem_post(sem) == 0;
        sem_close(sem);
        if (posted > 0)
            done += " posted " + name;
    }
    return done.empty() ? "spoiled none" : "spoiled" + done;
}

// The second user makes the machine-wide objects before the holder's first
// program: the lock files and semaphores (closed to others, or held), the
// card lock's file and the segments. What it could make is listed.
std::string makeFirst()
{
    std::string made;
    auto file = [&made](const std::string& path, mode_t mode, off_t size)
    {
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0)
            return;
        fchmod(fd, mode);
        if (size > 0 && ftruncate(fd, size) != 0)
            return;
        close(fd);
        made += " " + path;
    };
    file(cardLockPath(), 0777, 1000);
    file(std::string(TQ_TEST_ROOT "/tmp/") + "GDAPL", 0777, 1000);
    for (const std::string& name : lockNames())
    {
        file(TQNamedLockPath(name), 0600, 0);
        sem_t* sem = sem_open(name.c_str(), O_CREAT | O_EXCL, 0600, 0);
        if (sem != SEM_FAILED)
        {
            made += " sem." + name;
            sem_close(sem);
        }
    }
    file("/dev/shm/" + ktest::kernelShmName(), 0600, TQ_SHM_KERNEL_SIZE);
    file("/dev/shm/" + ktest::sessionShmName(), 0600, TQ_SHM_SESSION_SIZE);
    return made.empty() ? "made none" : "made" + made;
}

// What the boot-time entry (ConfigFile/tmpfiles.conf.in) makes as root, for
// this test root's names: the lock files (0644) and the segments every
// user's programs write (0666, empty). The number of files it made.
inline int applyBootEntries()
{
    const std::string base = ktest::simpleName(TQ_TEST_CSP_NAME);
    const std::pair<std::string, mode_t> entries[] = {
        {TQ_TEST_ROOT "/tmp/GDALL", 0644},
        {TQ_TEST_ROOT "/tmp/GDAPL", 0644},
        {TQNamedLockPath("GLOBAL_VECTOR_LOCK"), 0644},
        {TQNamedLockPath("GLOBAL_CONTAINER_LOCK"), 0644},
        {TQNamedLockPath(base + "P11SHMLOCK"), 0644},
        {TQNamedLockPath(ktest::shmLockName()), 0644},
        {TQNamedLockPath(base + "KFBDAEMONLOCK"), 0644},
        {"/dev/shm/" + base + "P11X86", 0666},
        {"/dev/shm/" + ktest::kernelShmName(), 0666},
        {"/dev/shm/" + ktest::sessionShmName(), 0666},
    };
    int made = 0;
    for (const auto& e : entries)
    {
        const int fd = open(e.first.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, e.second);
        if (fd < 0)
            continue;
        if (fchmod(fd, e.second) == 0 && fchown(fd, 0, 0) == 0)
            ++made;
        close(fd);
    }
    return made;
}

// What the second user does.
std::string attack(const std::vector<std::string>& w)
{
    const std::string& c = w[0];
    if (c == "steal")
    {
        // Every cached PIN it can reach, deciphered.
        Segments s;
        kref::Bytes key;
        if (!s.ok() || !readSettings() || !s.cacheKey(&key))
            return "no key";
        for (long r = 0; r < TQ_SHM_PROCESS_RECORDS; ++r)
            for (int slot = 0; slot < TQ_SHM_SLOT_COUNT; ++slot)
            {
                std::string pin = decipher(key, s.record(r)->pin[slot]);
                if (!pin.empty())
                    return "read " + pin;
            }
        int fd = shm_open(ktest::pinTableName(0).c_str(), O_RDONLY, 0);
        if (fd >= 0)
        {
            close(fd);
            return "root's table opened";
        }
        return "none";
    }
    if (c == "plant")
    {
        // A wrong PIN sealed for the key, in every slot of every record.
        Segments s;
        kref::Bytes key;
        if (!s.ok() || !readSettings() || !s.cacheKey(&key))
            return "no key";
        kref::Bytes sealed =
            kref::encrypt("DES-EDE-ECB", key, {}, kref::pad80(kref::bytes(w[1]), 8));
        for (long r = 0; r < TQ_SHM_PROCESS_RECORDS; ++r)
            for (int slot = 0; slot < TQ_SHM_SLOT_COUNT; ++slot)
            {
                unsigned char* e = s.record(r)->pin[slot];
                e[0] = static_cast<unsigned char>(sealed.size());
                memcpy(e + 1, sealed.data(), sealed.size());
            }
        return "planted";
    }
    if (c == "clearall")
    {
        Segments s;
        if (!s.ok())
            return "no segments";
        for (long r = 0; r < TQ_SHM_PROCESS_RECORDS; ++r)
            memset(s.record(r)->pin, 0, sizeof s.record(r)->pin);
        return "cleared";
    }
    if (c == "fill")
    {
        // Every free process record taken by pid 1, which always lives.
        Segments s;
        if (!s.ok())
            return "no segments";
        for (long r = 0; r < TQ_SHM_PROCESS_RECORDS; ++r)
            if (s.record(r)->processId == 0)
                s.record(r)->processId = 1;
        return "filled";
    }
    static int held = -1;
    if (c == "holdcard" || c == "holdsem")
    {
        // The lock file as any local user can take it: through a read-only
        // descriptor.
        held = tqtest::HoldLockFile(c == "holdcard" ? cardLockPath()
                                                    : TQNamedLockPath(ktest::shmLockName()));
        return held >= 0 ? (c == "holdcard" ? "held" : "done") : "failed";
    }
    if (c == "releasecard" || c == "postsem")
    {
        close(held);
        held = -1;
        return c == "releasecard" ? "released" : "done";
    }
    if (c == "spoil")
        return spoil();
    if (c == "makefirst")
        return makeFirst();
    if (c == "folders")
        return makeFolders();
    if (c == "remove")
        return removeWhatItCan();
    return "unknown " + c;
}

std::string codeOf(const std::string& answer);

std::string work(const std::string& line)
{
    ktest::ChainCommand cmd;
    std::string out;
    if (ktest::chainCommand(line, &cmd, &out))
        return out;
    const std::vector<std::string>& w = cmd.w;
    const std::string& c = w[0];
    void* h = cmd.h;
    if (c == "verify")
        return hexCode(TQToken_VerifyPin(h, 1, w[2].c_str(), w[2].size()));
    if (c == "tries")
    {
        unsigned long n = 99;
        unsigned long rc = TQToken_GetPinRetryNum(h, 1, &n);
        return hexCode(rc) + " " + std::to_string(n);
    }
    if (c == "writepin")
        return hexCode(TQToken_WriteShmPin(h, w[2].c_str(), w[2].size()));
    if (c == "readpin")
    {
        char pin[260];
        unsigned long n = sizeof pin;
        const long start = tqtest::NowMs();
        unsigned long rc = TQToken_ReadShmPin(h, pin, &n, std::stoul(w[2]));
        return hexCode(rc) + " " + (rc == 0 ? std::string(pin) : "-") + " " +
               std::to_string(elapsedSince(start));
    }
    if (c == "bank")
    {
        // The bank interface's PIN step: a PIN any of its user's processes
        // cached for the slot, verified on the key; else the dialog would come.
        char pin[260];
        unsigned long n = sizeof pin;
        if (TQToken_ReadShmPin(h, pin, &n, 2) != 0)
            return "dialog";
        unsigned long rc = TQToken_VerifyPin(h, 1, pin, n);
        memset(pin, 0, sizeof pin);
        return "cached " + hexCode(rc);
    }
    if (c == "random")
    {
        // From the key, under the card lock.
        unsigned char out[16];
        const long start = tqtest::NowMs();
        unsigned long rc = TQToken_GenRandom(h, sizeof out, 1, out);
        return hexCode(rc) + " " + std::to_string(elapsedSince(start));
    }
    if (c == "hostcall")
    {
        // One host call (a PKCS#11 call) of several kernel calls: each one's
        // code, then the milliseconds of them all.
        std::string codes;
        const long start = tqtest::NowMs();
        TQToken_BeginHostCall();
        for (size_t i = 2; i < w.size(); ++i)
            codes += codeOf(work(w[i] + " " + w[1] + (w[i] == "readpin" ? " 2" : ""))) + " ";
        TQToken_EndHostCall();
        return codes + std::to_string(elapsedSince(start));
    }
    if (c == "cardlock")
        return hexCode(TokenLogicLock_Lock(nullptr, nullptr));
    if (c == "cardunlock")
        return hexCode(TokenLogicLock_UnLock(nullptr));
    if (c == "winlock")
        return hexCode(TQToken_WinLock());
    if (c == "winunlock")
        return hexCode(TQToken_WinUnLock());
    if (c == "tinfo")
    {
        unsigned char info[160];
        unsigned long n = sizeof info;
        const long start = tqtest::NowMs();
        unsigned long rc = TQToken_GetTokenInfo(h, info, &n);
        return hexCode(rc) + " " + std::to_string(elapsedSince(start));
    }
    return attack(w);
}

// The code and the time of an answer "RC ... MS".
std::string codeOf(const std::string& answer)
{
    std::vector<std::string> f = words(answer);
    return f.empty() ? "" : f.front();
}

long msOf(const std::string& answer)
{
    std::vector<std::string> f = words(answer);
    return f.size() < 2 ? -1 : std::stol(f.back());
}

class OtherUserChain : public ktest::ChainFixture
{
protected:
    std::string settings() override
    {
        std::string s = ktest::ChainFixture::settings();
        const std::string wait = "CardWaitTime = 30000";
        size_t at = s.find(wait);
        if (at != std::string::npos)
            s.replace(at, wait.size(), "CardWaitTime = " + std::to_string(kCardWaitMs));
        return s + "[PIN]\nCachePIN = 0\n";
    }
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "acting as two users needs root";
        // The root's /tmp, where the card lock's files lie, is as a machine's:
        // every user may make files there and remove only their own.
        ASSERT_EQ(chmod(TQ_TEST_ROOT "/tmp", 01777), 0);
        ktest::ChainFixture::SetUp();
        removeAllAtTheNames();
    }
    void TearDown() override
    {
        ktest::ChainFixture::TearDown();
        std::vector<std::string> paths = lockPaths();
        for (const std::string& path : segmentPaths())
            paths.push_back(path);
        for (const std::string& path : paths)
            removeFolders(path);
        tqtest::RemoveOtherUsersAt(paths);
    }
    // The key with root's key daemon and a root host holding it open.
    void RootsChain(const std::string& unit)
    {
        AddKey(unit, {"--pin-changed"});
        m_daemon = &Bind(1, work);
        StartDaemon(*m_daemon, 1);
        m_hd = Enum(*m_daemon, 1).begin()->second;
        ASSERT_EQ(m_daemon->Ask("open " + m_hd), "0");
        m_host = &Bind(5, work);
        m_hh = Enum(*m_host, 1).begin()->second;
        ASSERT_EQ(m_host->Ask("open " + m_hh), "0");
    }
    // The second user's worker, bound to nothing.
    ktest::Worker& Other()
    {
        m_workers.emplace_back(new ktest::Worker(work, tqtest::OtherUserId()));
        return *m_workers.back();
    }
    std::string Host(const std::string& cmd, const std::string& args = "", int timeoutMs = 30000)
    {
        return m_host->Ask(cmd + " " + m_hh + (args.empty() ? "" : " " + args), timeoutMs);
    }
    ktest::Worker* m_daemon = nullptr;
    ktest::Worker* m_host = nullptr;
    std::string m_hd, m_hh;
};
}  // namespace

// Root's daemon caches the PIN it verified; the second user reads, plants,
// clears and fills what it can reach; root's bank-like host goes on using
// the right PIN, and the key's tries stay.
TEST_F(OtherUserChain, CachedPinsAreNeitherReadNorPlantedNorClearedByAnotherUser)
{
    RootsChain("ou01");
    ASSERT_EQ(m_daemon->Ask("verify " + m_hd + " " + kUser), "0");
    ASSERT_EQ(m_daemon->Ask("writepin " + m_hd + " " + kUser), "0");
    ASSERT_EQ(codeOf(Host("readpin", "2")), "0");
    ktest::Worker& other = Other();

    EXPECT_EQ(other.Ask("steal"), "none") << "the second user read root's cached PIN";

    ASSERT_EQ(other.Ask("plant " + kWrong), "planted");
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Host("bank"), "cached 0") << "signature " << i;
    EXPECT_EQ(Host("tries", "1"), "0 10") << "root's bank signatures cost PIN tries";

    // Its own kernel binding and its clearing leave root's PINs as they are.
    EXPECT_EQ(other.Ask("init 3"), "0");
    EXPECT_EQ(other.Ask("clearall"), "cleared");
    EXPECT_EQ(Host("readpin", "2").substr(0, 9), "0 " + kUser + " ");

    // With every process record it can reach taken, a new root process
    // caches as before.
    EXPECT_EQ(other.Ask("fill"), "filled");
    ktest::Worker& late = Bind(3, work);
    const std::string hl = Enum(late, 1).begin()->second;
    ASSERT_EQ(late.Ask("open " + hl), "0");
    EXPECT_EQ(late.Ask("writepin " + hl + " " + kUser), "0");
    EXPECT_EQ(codeOf(late.Ask("readpin " + hl + " 1")), "0") << "the write stored nothing";
}

// The second user holds the card lock and then the kernel-segment lock (an
// flock on each lock file, which it may only read): root's calls that need them
// end with the lock error at the call's deadline instead of waiting, and
// work again once the lock is free.
TEST_F(OtherUserChain, ALockAnotherUserHoldsEndsTheWaitsAfterTheirBound)
{
    RootsChain("ou02");
    ktest::Worker& other = Other();
    ASSERT_EQ(codeOf(Host("random")), "0");

    ASSERT_EQ(other.Ask("holdcard"), "held");
    std::string answer = Host("random", "", static_cast<int>(kCardWaitMs) + 10000);
    EXPECT_EQ(codeOf(answer), hexCode(TQ_ERROR_INVALID_ARG)) << answer;
    EXPECT_GE(msOf(answer), kCardWaitMs - 200) << answer;
    EXPECT_LT(msOf(answer), kCardWaitMs + 4000) << answer;
    ASSERT_EQ(other.Ask("releasecard"), "released");
    EXPECT_EQ(codeOf(Host("random")), "0");

    const long bound = kCallBoundMs;
    ASSERT_EQ(other.Ask("holdsem"), "done");
    for (const char* call : {"readpin", "tinfo"})
    {
        answer = Host(call, std::string(call) == "readpin" ? "2" : "", bound + 10000);
        EXPECT_EQ(codeOf(answer), hexCode(TQ_ERROR_INVALID_ARG)) << call << ": " << answer;
        EXPECT_GE(msOf(answer), bound - 200) << call << ": " << answer;
        EXPECT_LT(msOf(answer), bound + 4000) << call << ": " << answer;
    }
    ASSERT_EQ(other.Ask("postsem"), "done");
    EXPECT_EQ(codeOf(Host("tinfo")), "0");
    EXPECT_EQ(codeOf(Host("random")), "0");
}

// While the second user holds the card lock or the kernel-segment lock, one
// host call of several kernel calls that need it (a PKCS#11 call) ends at
// one deadline, CardWaitTime after its start, each kernel call with the lock
// error: their waits do not add up.
TEST_F(OtherUserChain, ALockAnotherUserHoldsEndsAHostCallOfSeveralKernelCallsAtOneDeadline)
{
    RootsChain("ou06");
    ktest::Worker& other = Other();
    const std::string lockError = hexCode(TQ_ERROR_INVALID_ARG);
    const struct
    {
        const char* hold;
        const char* release;
        const char* calls;
    } cases[] = {
        {"holdcard", "releasecard", "random random tinfo"},
        {"holdsem", "postsem", "tinfo readpin tinfo"},
    };
    for (const auto& k : cases)
    {
        SCOPED_TRACE(k.hold);
        ASSERT_NE(other.Ask(k.hold), "failed");
        const std::string answer =
            Host("hostcall", k.calls, static_cast<int>(kCallBoundMs) * 3 + 10000);
        const std::vector<std::string> f = words(answer);
        ASSERT_EQ(f.size(), 4u) << answer;
        for (size_t i = 0; i < 3; ++i)
            EXPECT_EQ(f[i], lockError) << answer;
        EXPECT_GE(msOf(answer), kCallBoundMs - 200) << answer;
        EXPECT_LT(msOf(answer), kCallBoundMs + 2000) << "the kernel calls' waits added up";
        ASSERT_NE(other.Ask(k.release), "failed");
        // Once it lets go: no lock error (readpin finds no cached PIN).
        const std::string after = Host("hostcall", k.calls);
        EXPECT_EQ(after.substr(0, 2), "0 ") << after;
        EXPECT_EQ(after.find(lockError), std::string::npos) << after;
    }
}

// The second user shrinks, overwrites and posts every machine-wide lock it
// finds while root's programs use the key: it manages none of it, root's
// programs go on, and the kernel-segment lock still lets one process in at a
// time.
TEST_F(OtherUserChain, AnotherUserCanNeitherShrinkNorOverwriteNorPostTheLocks)
{
    RootsChain("ou03");
    ASSERT_EQ(codeOf(Host("random")), "0");
    ktest::Worker& other = Other();
    EXPECT_EQ(other.Ask("spoil"), "spoiled none");
    EXPECT_EQ(codeOf(Host("random")), "0") << "root's host after the attack";
    EXPECT_EQ(codeOf(m_daemon->Ask("tinfo " + m_hd)), "0") << "root's daemon after the attack";
    ktest::Worker& late = Bind(3, work);
    const std::string hl = Enum(late, 1).begin()->second;
    ASSERT_EQ(late.Ask("open " + hl), "0");
    EXPECT_EQ(codeOf(late.Ask("random " + hl)), "0") << "a root program started after it";

    // One process in at a time: while root's daemon holds the kernel-segment
    // lock, the host's call that needs it waits out the bound.
    ASSERT_EQ(m_daemon->Ask("winlock"), "0");
    const std::string answer = Host("tinfo", "", kCallBoundMs + 10000);
    EXPECT_EQ(codeOf(answer), hexCode(TQ_ERROR_INVALID_ARG)) << answer;
    EXPECT_GE(msOf(answer), kCallBoundMs - 200) << answer;
    ASSERT_EQ(m_daemon->Ask("winunlock"), "0");
    EXPECT_EQ(codeOf(Host("tinfo")), "0");
}

// The second user makes the machine-wide objects before the holder's first
// program, or runs a key daemon of its own that leaves the segments and the
// lock files it made, once without and once after the boot-time entry made
// root's. A holder that is root replaces what the other user made; a holder
// that is not root refuses it, and starts on the objects that root made at
// boot (but not without them).
TEST_F(OtherUserChain, ObjectsAnotherUserMakesFirstKeepNoHolderFromStarting)
{
    AddKey("ou04", {"--pin-changed"});
    ASSERT_EQ(ktest::runChainLauncher(), 0);
    const uid_t attacker = tqtest::OtherUserId();
    const uid_t holderNotRoot = attacker == 65533 ? 65532 : 65533;
    const struct
    {
        const char* what;
        uid_t holder;
        bool boot;
        bool starts;
    } holders[] = {
        {"root, no boot entry", 0, false, true},
        {"root, after the boot entry", 0, true, true},
        {"a user who is not root, after the boot entry", holderNotRoot, true, true},
        // What is left without root's objects: the holder refuses the other's.
        {"a user who is not root, no boot entry", holderNotRoot, false, false},
    };
    // What the second user does first: makes the objects, or folders (each
    // holding a file) at their names, or binds the kernel as the key daemon
    // and lets go again (the segments stay).
    const char* const attacks[] = {"makefirst", "folders", "daemon"};
    // One case: a failed assertion ends that case alone.
    auto run = [&](const char* attack, const decltype(holders[0])& k)
    {
        m_workers.clear();
        removeAllAtTheNames();
        if (k.boot)
        {
            ASSERT_GT(applyBootEntries(), 0) << "no boot-time entry";
        }
        std::string made;
        {
            ktest::Worker& other = Other();
            if (strcmp(attack, "daemon") != 0)
                made = other.Ask(attack);
            else
                made = "its key daemon: " + other.Ask("init 1") + ", " + other.Ask("free 1");
        }
        // Without root's, what stands at the card lock's path is the other
        // user's now.
        struct stat st;
        ASSERT_EQ(lstat(cardLockPath().c_str(), &st), 0) << made;
        EXPECT_EQ(st.st_uid, k.boot ? 0 : attacker) << made;
        m_workers.emplace_back(new ktest::Worker(work, k.holder));
        ktest::Worker& daemon = *m_workers.back();
        if (!k.starts)
        {
            EXPECT_NE(daemon.Ask("init 1"), "0") << made;
            return;
        }
        EXPECT_EQ(daemon.Ask("init 1"), "0") << made;
        std::map<int, std::string> bySlot = Enum(daemon, 1);
        ASSERT_EQ(bySlot.size(), 1u) << made;
        const std::string h = bySlot.begin()->second;
        ASSERT_EQ(daemon.Ask("open " + h), "0");
        EXPECT_EQ(codeOf(daemon.Ask("random " + h)), "0") << made;
        EXPECT_EQ(codeOf(daemon.Ask("tinfo " + h)), "0") << made;
        // What the holder uses is root's or its own.
        ASSERT_EQ(lstat(cardLockPath().c_str(), &st), 0);
        EXPECT_TRUE(st.st_uid == 0 || st.st_uid == k.holder) << "owner " << st.st_uid;
    };
    for (const char* attack : attacks)
        for (const auto& k : holders)
        {
            SCOPED_TRACE(std::string(attack) + ", " + k.what);
            run(attack, k);
        }
}

// The card lock split in two: a key daemon of the second user's binds the
// kernel first and lets go, so that the lock files are that user's (who may remove them
// from the sticky /tmp later); root's programs start; then that user removes
// whatever it can at the names of the locks and segments. A root program
// that binds after it still shares the one card lock with root's host: while
// the host holds it, the new program's call ends with the lock error at the
// call's deadline, and gets the key once the host lets go.
TEST_F(OtherUserChain, ACardLockAnotherUserMadeFirstAndRemovedIsNotSplit)
{
    {
        ktest::Worker& first = Other();
        ASSERT_EQ(first.Ask("init 1"), "0");
        ASSERT_EQ(first.Ask("free 1"), "0");
        struct stat st;
        ASSERT_EQ(lstat(cardLockPath().c_str(), &st), 0) << "the other user's program made none";
        ASSERT_EQ(st.st_uid, tqtest::OtherUserId());
    }
    m_workers.clear();
    RootsChain("ou05");
    const std::string removed = Other().Ask("remove");
    ktest::Worker& late = Bind(3, work);
    const std::string hl = Enum(late, 1).begin()->second;
    ASSERT_EQ(late.Ask("open " + hl), "0") << removed;
    ASSERT_EQ(codeOf(late.Ask("random " + hl)), "0") << removed;

    ASSERT_EQ(m_host->Ask("cardlock"), "0");
    const std::string answer = late.Ask("random " + hl, static_cast<int>(kCardWaitMs) + 10000);
    EXPECT_EQ(codeOf(answer), hexCode(TQ_ERROR_INVALID_ARG)) << removed << "; " << answer;
    EXPECT_GE(msOf(answer), kCardWaitMs - 200) << removed << "; " << answer;
    ASSERT_EQ(m_host->Ask("cardunlock"), "0");
    EXPECT_EQ(codeOf(late.Ask("random " + hl)), "0");
}
