// Another local user against the holder's chain (the staged key daemon, the
// kernel, the private PC/SC daemon and a simulated key): the machine-wide
// objects root's programs make and write while that user races them, fills
// the shared memory under them, or (as the test's root stands in for it,
// where fs.protected_hardlinks would refuse the user) puts second names of
// root's files at the paths root writes.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <atomic>
#include <iostream>
#include <memory>
#include <thread>

#include "DaemonE2e.h"
#include "KfbResultCodes.h"
#include "OtherUser.h"
#include "RunTool.h"
#include "TQPkcs11.h"

using namespace tqtest;
using dtest::Daemon;

namespace
{
const char* const kPin = "246813";
// A user who is neither root nor the attacker: a holder whose programs use
// root's key daemon.
uid_t holderNotRoot()
{
    return OtherUserId() == 65533 ? 65532 : 65533;
}

std::string base()
{
    return ktest::simpleName(TQ_TEST_CSP_NAME);
}

std::vector<std::string> segmentPaths()
{
    return {"/dev/shm/" + dtest::slotTableName(), "/dev/shm/" + ktest::kernelShmName(),
            "/dev/shm/" + ktest::sessionShmName()};
}

std::vector<std::string> lockPaths()
{
    return {TQ_PATH_CARD_LOCK_ALL,
            TQ_PATH_CARD_LOCK_APL,
            TQNamedLockPath("GLOBAL_VECTOR_LOCK"),
            TQNamedLockPath("GLOBAL_CONTAINER_LOCK"),
            TQNamedLockPath(base() + "P11SHMLOCK"),
            TQNamedLockPath(ktest::shmLockName()),
            TQNamedLockPath(base() + "KFBDAEMONLOCK"),
            TQNamedLockPath(base() + "KFBPAGEPINLOCK")};
}

// What the boot-time entry (ConfigFile/tmpfiles.conf.in) makes as root: the
// lock files (0644) and the segments every user's programs write (0666,
// empty). The number of files made.
int applyBootEntries()
{
    std::vector<std::pair<std::string, mode_t>> entries;
    for (const std::string& p : lockPaths())
        entries.emplace_back(p, 0644);
    for (const std::string& p : segmentPaths())
        entries.emplace_back(p, 0666);
    int made = 0;
    for (const auto& e : entries)
    {
        const int fd = open(e.first.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, e.second);
        if (fd < 0)
            continue;
        made += fchmod(fd, e.second) == 0 && fchown(fd, 0, 0) == 0;
        close(fd);
    }
    return made;
}

// Everything at the names, whoever made it: the next case starts as a
// machine that no program has run on.
void removeAllAtTheNames()
{
    std::vector<std::string> paths = segmentPaths();
    for (const std::string& p : lockPaths())
        paths.push_back(p);
    for (const std::string& p : paths)
        unlink(p.c_str());
    dtest::removeStagedNames();
}

// ---- the second user's racer ---------------------------------------------

// Threads of the second user that make the objects in a loop, each the
// moment its name is free: a segment by an exclusive create; a lock file
// made and removed again (its maker may, in the sticky folder), so that it
// stands and is gone by turns.
struct Racer
{
    std::atomic<bool> stop{false};
    std::atomic<long> made{0};
    std::vector<std::thread> threads;

    void Start()
    {
        for (const std::string& path : segmentPaths())
            threads.emplace_back(
                [this, path]
                {
                    while (!stop.load())
                    {
                        const int fd =
                            open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                        if (fd >= 0)
                        {
                            ++made;
                            close(fd);
                        }
                    }
                });
        for (const std::string& path : lockPaths())
            threads.emplace_back(
                [this, path]
                {
                    while (!stop.load())
                    {
                        const int fd =
                            open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                        if (fd >= 0)
                        {
                            ++made;
                            close(fd);
                            unlink(path.c_str());
                        }
                    }
                });
    }
    long Stop()
    {
        stop = true;
        for (std::thread& t : threads)
            t.join();
        threads.clear();
        return made.load();
    }
};

std::string racerWork(const std::string& line)
{
    static Racer* racer = nullptr;
    if (line == "race")
    {
        racer = new Racer;
        racer->Start();
        return "racing";
    }
    if (line == "stop" && racer != nullptr)
    {
        const long made = racer->Stop();
        delete racer;
        racer = nullptr;
        return "made " + std::to_string(made);
    }
    return "?";
}

// A start of root's key daemon that runs: it publishes the key in a table of
// root's and still runs a moment later. Its status when it ended, else "runs".
std::string startOnce()
{
    Daemon d;
    if (!d.Start())
        return "no start";
    const bool published = dtest::waitFor(
        [&d]
        {
            if (!d.Running())
                return true;
            struct stat st;
            const int fd = shm_open(dtest::slotTableName().c_str(), O_RDONLY, 0);
            const bool roots = fd >= 0 && fstat(fd, &st) == 0 && st.st_uid == 0;
            if (fd >= 0)
                close(fd);
            return roots && dtest::presentCount() == 1;
        },
        20000);
    SleepMs(100);
    if (!d.Running())
        return "status " + std::to_string(d.Wait(0)) + ": " + d.Output();
    if (!published)
        return "no key published";
    long took = 0;
    d.Signal(SIGINT, 10000, &took);
    return "runs";
}

class OtherUserE2e : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { PrepareEnvironment(); }
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "acting as two users needs root";
        ASSERT_TRUE(dtest::freshStage());
        removeAllAtTheNames();
        m_log.reset(new dtest::DaemonLog());
        // The stage's /tmp as a machine's is: sticky, open to every user
        // (the card lock's files and the request pipe lie there).
        struct stat tmp;
        ASSERT_EQ(stat(TQ_SYSROOT "/tmp", &tmp), 0);
        m_tmpMode = tmp.st_mode & 07777;
        ASSERT_EQ(chmod(TQ_SYSROOT "/tmp", 01777), 0);
    }
    void TearDown() override
    {
        if (m_tmpMode != 0)
            chmod(TQ_SYSROOT "/tmp", m_tmpMode);
        m_workers.clear();
        EXPECT_TRUE(StopPrivateDaemon());
        m_controls.clear();
        m_sims.clear();
        removeAllAtTheNames();
        unlink(TQ_PATH_KFB_FIFO);
    }
    void Sim(const std::string& unit)
    {
        m_sims.push_back(StartSim(unit, {"--unit", unit}));
        ASSERT_NE(m_sims.back(), nullptr) << unit;
    }
    // The last key's control connection.
    keysim::KeysimClient& Control()
    {
        m_controls.emplace_back(new keysim::KeysimClient());
        EXPECT_TRUE(m_controls.back()->Connect(m_sims.back()->SocketPath()));
        return *m_controls.back();
    }
    ktest::Worker& Worker(const std::function<std::string(const std::string&)>& work, uid_t uid)
    {
        m_workers.emplace_back(new ktest::Worker(work, uid));
        return *m_workers.back();
    }

    std::unique_ptr<dtest::DaemonLog> m_log;
    std::vector<std::unique_ptr<keysim::SimProcess>> m_sims;
    std::vector<std::unique_ptr<keysim::KeysimClient>> m_controls;
    std::vector<std::unique_ptr<ktest::Worker>> m_workers;
    mode_t m_tmpMode = 0;
};
}  // namespace

// The second user loops exclusive creates on the segments' names and makes
// and removes the lock files by turns while root's key daemon starts ten
// times, without and after the boot-time entry: every start runs and
// publishes the key (root makes its objects under names of its own and
// renames them over the system's names).
TEST_F(OtherUserE2e, ARacerKeepsNoneOfRootsStartsFromRunning)
{
    Sim("or01");
    ASSERT_EQ(RunLauncher(), 0);
    const char* env = getenv("TQ_RACER_STARTS");
    const int starts = env != nullptr ? atoi(env) : 10;
    for (const bool boot : {false, true})
    {
        SCOPED_TRACE(boot ? "after the boot entry" : "without the boot entry");
        removeAllAtTheNames();
        if (boot)
        {
            ASSERT_GT(applyBootEntries(), 0);
        }
        ktest::Worker& racer = Worker(racerWork, OtherUserId());
        ASSERT_EQ(racer.Ask("race"), "racing");
        int ran = 0;
        std::string first;
        for (int i = 0; i < starts; ++i)
        {
            const std::string r = startOnce();
            ran += r == "runs";
            if (r != "runs" && first.empty())
                first = "start " + std::to_string(i + 1) + ": " + r;
        }
        const std::string made = racer.Ask("stop", 30000);
        EXPECT_EQ(ran, starts) << first << "\n" << made << "\n" << m_log->Text().substr(0, 4000);
        m_workers.clear();
        // What root's programs use is root's.
        for (const std::string& p : segmentPaths())
        {
            struct stat st;
            ASSERT_EQ(lstat(p.c_str(), &st), 0) << p;
            EXPECT_EQ(st.st_uid, 0u) << p << " " << made;
        }
        tqtest::RemoveOtherUsersAt(lockPaths());
    }
}

namespace
{
// Names of root's segments the second user keeps (a hard link any user may
// make to a file it may write, whatever fs.protected_hardlinks says).
std::string keptName(const std::string& path)
{
    return "/dev/shm/kept." + path.substr(path.rfind('/') + 1);
}

std::string keepWork(const std::string&)
{
    int kept = 0;
    for (const std::string& p : segmentPaths())
        kept += link(p.c_str(), keptName(p).c_str()) == 0;
    return "kept " + std::to_string(kept);
}
}  // namespace

// While the second user keeps names of root's slot table and segments, root's
// key daemon starts anew: the processes that mapped the old ones follow the
// new ones all the same (the name stands for another object now), get the
// new daemon's event and use its session key with the key.
TEST_F(OtherUserE2e, ProcessesFollowTheNewSegmentsThoughAnotherUserKeepsTheOld)
{
    Sim("ok01");
    keysim::KeysimClient& key = Control();
    ASSERT_EQ(RunLauncher(), 0);
    struct Unlink
    {
        ~Unlink()
        {
            for (const std::string& p : segmentPaths())
                unlink(keptName(p).c_str());
        }
    } unlinkAfter;
    std::unique_ptr<Daemon> first(new Daemon());
    ASSERT_TRUE(first->Start());
    ASSERT_TRUE(dtest::waitFor([] { return dtest::presentCount() == 1; }, 20000))
        << first->Output();
    ktest::Worker& probe = Worker(dtest::probeWork, static_cast<uid_t>(-1));
    ASSERT_EQ(probe.Ask("attach"), "0");
    ASSERT_EQ(probe.Ask("register"), "1");
    ASSERT_EQ(probe.Ask("bind"), "1");
    ASSERT_EQ(Worker(keepWork, OtherUserId()).Ask("keep"), "kept 3");

    long took = 0;
    ASSERT_EQ(first->Signal(SIGINT, 10000, &took), 0);
    Daemon again;
    ASSERT_TRUE(again.Start());
    ASSERT_TRUE(dtest::waitFor([] { return dtest::presentCount() == 1; }, 20000)) << again.Output();
    EXPECT_EQ(probe.Ask("event 10000", 15000), "added 0") << "the old table is still mapped";

    ASSERT_EQ(key.Control("log clear").rfind("ok", 0), 0u);
    EXPECT_EQ(probe.Ask("open 0"), "0 0");
    EXPECT_EQ(probe.Ask("ctype 0"), "9000");
    size_t negotiations = 0;
    for (const keysim::LogLine& l : key.Log())
        negotiations += l.command.rfind("C01C0100", 0) == 0 ? 1 : 0;
    EXPECT_EQ(negotiations, 0u) << "the old segment's session key was tried";
    EXPECT_EQ(probe.Ask("close 0"), "0");
}

namespace
{
// What a body run in a child of the user said, or how the child ended:
// "signal N" when a signal ended it.
std::string inChild(uid_t uid, const std::function<std::string()>& body)
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return "no pipe";
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0)
    {
        close(p[0]);
        if (uid != 0 && !BecomeUser(uid))
            _exit(126);
        const std::string said = body();
        ssize_t ignored = write(p[1], said.data(), said.size());
        (void)ignored;
        _exit(0);
    }
    close(p[1]);
    std::string said;
    char buf[512];
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;)
        said.append(buf, static_cast<size_t>(n));
    close(p[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFSIGNALED(status))
        return "signal " + std::to_string(WTERMSIG(status));
    return said;
}

// C_Initialize of the staged module in a process of the user: its code,
// and the slots with a token when it answered CKR_OK.
std::string pkcs11Start(uid_t uid)
{
    return inChild(
        uid,
        []
        {
            void* lib = dlopen(TQ_PATH_LIB_TQPKCS11, RTLD_NOW);
            auto get = lib ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList"))
                           : nullptr;
            CK_FUNCTION_LIST_PTR p11 = nullptr;
            if (get == nullptr || get(&p11) != CKR_OK)
                return std::string("nolib");
            const CK_RV rv = p11->C_Initialize(nullptr);
            std::string said = ktest::hexCode(rv);
            if (rv != CKR_OK)
                return said;
            CK_ULONG n = 0;
            p11->C_GetSlotList(CK_TRUE, nullptr, &n);
            p11->C_Finalize(nullptr);
            return said + " tokens " + std::to_string(n);
        });
}

// kfbhost of the user with one request, as a browser starts it: the reply's
// text and its exit status ("signal N" when a signal ended it).
std::string kfbhostOnce(uid_t uid, const std::string& request)
{
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
        return "no pipe";
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0)
    {
        dup2(in[0], 0);
        dup2(out[1], 1);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        if (uid != 0 && !BecomeUser(uid))
            _exit(126);
        execl(TQ_PATH_BIN_DIR "kfbhost", "kfbhost", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    signal(SIGPIPE, SIG_IGN);
    const uint32_t len = static_cast<uint32_t>(request.size());
    std::string frame(reinterpret_cast<const char*>(&len), 4);
    frame += request;
    ssize_t ignored = write(in[1], frame.data(), frame.size());
    (void)ignored;
    close(in[1]);
    std::string reply;
    char buf[4096];
    for (long end = NowMs() + 30000; NowMs() < end;)
    {
        struct pollfd p = {out[0], POLLIN, 100};
        if (poll(&p, 1, 100) != 1)
            continue;
        const ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0)
            break;
        reply.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    const std::string text = reply.size() > 4 ? reply.substr(4) : "";
    if (WIFSIGNALED(status))
        return "signal " + std::to_string(WTERMSIG(status)) + " " + text;
    return "status " + std::to_string(WEXITSTATUS(status)) + " " + text;
}

// A key daemon's start as the user: how it ended ("status N", "signal N"),
// or "runs"; then what it printed.
std::string daemonStart(uid_t uid)
{
    Daemon d;
    if (!d.Start(TQ_PATH_KFBDAEMON, "", "", {}, uid))
        return "no start";
    const int status = d.Wait(20000);
    if (status == -1)
        return "runs";
    return (status >= 1000 ? "signal " + std::to_string(status - 1000)
                           : "status " + std::to_string(status)) +
           "\n" + d.Output();
}

// The second user fills the shared memory (no per-user limit holds it back)
// with a file of its own; "free" removes it again.
std::string fillWork(const std::string& line)
{
    const std::string path = "/dev/shm/fill." + std::to_string(getuid());
    if (line == "free")
        return unlink(path.c_str()) == 0 ? "freed" : "none";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return "no file";
    const std::string chunk(4096, 'x');
    long written = 0;
    for (ssize_t n; (n = write(fd, chunk.data(), chunk.size())) > 0;)
        written += n;
    const int err = errno;
    close(fd);
    struct statvfs v;
    const bool full = statvfs("/dev/shm", &v) == 0 && v.f_bavail == 0;
    return (full ? "full " : "not full ") + std::to_string(written) + " errno " +
           std::to_string(err);
}

// The shared memory as a small tmpfs of the test's own mount namespace.
struct SmallSharedMemory
{
    bool mounted = false;
    SmallSharedMemory()
    {
        mounted =
            unshare(CLONE_NEWNS) == 0 &&
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
            mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=1777") == 0;
    }
    ~SmallSharedMemory()
    {
        if (mounted)
            umount2("/dev/shm", MNT_DETACH);
    }
};
}  // namespace

// The second user fills the shared memory: no program of the holders dies
// for want of room. Key daemons whose segments or PIN tables are new (of
// root and of a holder who is not root, with and without the boot-time
// entry) end with their start's code; a PKCS#11 host and kfbhost of a user
// whose PIN table is new answer CKR_HOST_MEMORY and the bank's code; root's
// programs, whose objects were made while there was room, go on.
TEST_F(OtherUserE2e, AnotherUserWhoFillsTheSharedMemoryEndsNoProgram)
{
    SmallSharedMemory shm;
    ASSERT_TRUE(shm.mounted) << strerror(errno);
    Sim("of01");
    ASSERT_EQ(RunLauncher(), 0);
    const uid_t holder = holderNotRoot();
    ktest::Worker& other = Worker(fillWork, OtherUserId());
    const std::string filled = other.Ask("fill");
    ASSERT_EQ(filled.substr(0, 5), "full ") << filled;

    const struct
    {
        const char* what;
        uid_t uid;
        bool boot;
    } daemons[] = {
        {"root's, no boot entry", 0, false},
        {"root's, after the boot entry", 0, true},
        {"of a holder who is not root, after the boot entry", holder, true},
        {"of a holder who is not root, no boot entry", holder, false},
    };
    for (const auto& k : daemons)
    {
        SCOPED_TRACE(std::string("key daemon ") + k.what);
        removeAllAtTheNames();
        if (k.boot)
        {
            ASSERT_GT(applyBootEntries(), 0);
        }
        const std::string said = daemonStart(k.uid);
        const std::string ended = said.substr(0, said.find('\n'));
        std::cout << "key daemon " << k.what << ": " << ended << "\n";
        EXPECT_EQ(ended.substr(0, 7), "status ") << said;
        EXPECT_NE(ended, "status 0") << said;
    }

    // With room again root's key daemon runs; then the shared memory is full.
    removeAllAtTheNames();
    ASSERT_EQ(other.Ask("free"), "freed");
    Daemon roots;
    ASSERT_TRUE(roots.Start());
    ASSERT_TRUE(dtest::waitFor([] { return dtest::presentCount() == 1; }, 20000))
        << roots.Output() << m_log->Text();
    ASSERT_EQ(other.Ask("fill").substr(0, 5), "full ");

    EXPECT_EQ(pkcs11Start(holder), ktest::hexCode(CKR_HOST_MEMORY))
        << "a PKCS#11 host whose PIN table is new";
    EXPECT_EQ(pkcs11Start(0), "0 tokens 1") << "root's PKCS#11 host";
    const std::string request = R"({"Method":"checkDriverEdition","Param":"[]"})";
    const std::string bank = kfbhostOnce(holder, request);
    EXPECT_EQ(bank.substr(0, 9), "status 0 ") << bank;
    EXPECT_NE(bank.find("\"error\":" + std::to_string(KFB_ERR_REQUEST)), std::string::npos) << bank;
    EXPECT_TRUE(roots.Running()) << roots.Output();
    other.Ask("free");
}

namespace
{
// A file of root's that stands for one of the system's (a password file,
// say), and what it holds.
struct RootsFile
{
    std::string path, bytes;
    mode_t mode;
    RootsFile(const std::string& p, const std::string& b, mode_t m) : path(p), bytes(b), mode(m)
    {
        unlink(path.c_str());
        writeFile(path, bytes);
        chmod(path.c_str(), mode);
    }
    ~RootsFile() { unlink(path.c_str()); }
    // What changed in it: "" when nothing did.
    std::string Changed() const
    {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0)
            return "gone";
        std::string changed;
        if ((st.st_mode & 07777) != mode)
            changed += " mode " + std::to_string(st.st_mode & 07777);
        const std::string now = readFile(path);
        if (now != bytes)
            changed += " " + std::to_string(now.size()) +
                       " bytes, first: " + now.substr(0, std::min<size_t>(now.size(), 40));
        return changed;
    }
};

// A regular file of root's of one name at the path.
bool rootsOwn(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 &&
           st.st_nlink == 1;
}
}  // namespace

// Where fs.protected_hardlinks is 0 (the kernel's own default) any local
// user may put a second name of a file of root's at a path root writes:
// the launcher's pid file in the sticky socket folder, the debug logs in a
// sticky log folder of root's, root's PIN table in the shared memory. The
// test's root makes those links (this machine's setting refuses them to a
// user). Root's programs write nothing into the linked files: the launcher
// and the kernel make files of their own there, a log with a second name
// gets no line; the key is published and root's PIN cached as before.
TEST_F(OtherUserE2e, HardLinksAtThePathsRootWritesLeadNoWriteIntoAnotherFile)
{
    Sim("oh01");
    ASSERT_EQ(chmod(TQ_PATH_LOG_DIR, 01777), 0);
    // Each beside its link (a hard link stays in one file system).
    const RootsFile forPid(TQ_PATH_PCSC_IPC_DIR "roots-file", "root's own\n", 0600);
    const RootsFile forLog(TQ_SYSROOT "/tmp/roots-file", "root's own\n", 0640);
    const RootsFile forPins("/dev/shm/roots-file", "", 0600);
    const std::string pinTable = "/dev/shm/" + ktest::pinTableName(0);
    const struct
    {
        const RootsFile& file;
        std::string link;
    } links[] = {
        {forPid, TQ_PATH_PCSC_PIDFILE},
        {forLog, TQ_PATH_LOG_FILE},
        {forLog, TQ_PATH_DAEMON_LOG_FILE},
        {forPins, pinTable},
    };
    for (const auto& l : links)
    {
        unlink(l.link.c_str());
        ASSERT_EQ(link(l.file.path.c_str(), l.link.c_str()), 0) << l.link;
    }
    struct Unlink
    {
        std::vector<std::string> paths;
        ~Unlink()
        {
            for (const std::string& p : paths)
                unlink(p.c_str());
        }
    } unlinkAfter{{TQ_PATH_LOG_FILE, TQ_PATH_DAEMON_LOG_FILE}};

    ASSERT_EQ(RunLauncher(), 0);
    Daemon roots;
    ASSERT_TRUE(roots.Start());
    ASSERT_TRUE(dtest::waitFor([] { return dtest::presentCount() == 1; }, 20000)) << roots.Output();
    ktest::Worker& probe = Worker(dtest::probeWork, static_cast<uid_t>(-1));
    ASSERT_EQ(probe.Ask("attach"), "0");
    ASSERT_EQ(probe.Ask("register"), "1");
    ASSERT_EQ(probe.Ask("bind"), "1");
    ASSERT_EQ(probe.Ask("open 0"), "0 0");
    EXPECT_EQ(probe.Ask(std::string("cache 0 ") + kPin), "0");
    EXPECT_EQ(probe.Ask(std::string("cached 0 1 ") + kPin), "same");

    EXPECT_EQ(forPid.Changed(), "") << "the launcher wrote its pid into the linked file";
    EXPECT_EQ(forLog.Changed(), "") << "a log line went into the linked file";
    EXPECT_EQ(forPins.Changed(), "") << "the PIN table went into the linked file";
    EXPECT_TRUE(rootsOwn(TQ_PATH_PCSC_PIDFILE)) << "no pid file of root's own";
    EXPECT_GT(PrivateDaemonPid(), 0);
    EXPECT_TRUE(rootsOwn(pinTable)) << "no PIN table of root's own";
}

// The second user makes root's PIN table under its name first (its own
// file there, or a pipe): root's programs put a table of their own in its
// place and cache PINs in it.
TEST_F(OtherUserE2e, RootsPinTableMadeFirstByAnotherUserIsReplacedByRoots)
{
    Sim("op01");
    ASSERT_EQ(RunLauncher(), 0);
    const std::string pinTable = "/dev/shm/" + ktest::pinTableName(0);
    for (const char* what : {"file", "pipe"})
    {
        SCOPED_TRACE(what);
        removeAllAtTheNames();
        ktest::Worker& other = Worker(
            [&pinTable](const std::string& line)
            {
                const bool made =
                    line == "file"
                        ? close(open(pinTable.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600)) == 0
                        : mkfifo(pinTable.c_str(), 0600) == 0;
                return std::string(made ? "made" : "none");
            },
            OtherUserId());
        ASSERT_EQ(other.Ask(what), "made");
        Daemon roots;
        ASSERT_TRUE(roots.Start());
        ASSERT_TRUE(dtest::waitFor([] { return dtest::presentCount() == 1; }, 20000))
            << roots.Output();
        ktest::Worker& probe = Worker(dtest::probeWork, static_cast<uid_t>(-1));
        ASSERT_EQ(probe.Ask("attach"), "0");
        ASSERT_EQ(probe.Ask("register"), "1");
        ASSERT_EQ(probe.Ask("bind"), "1");
        ASSERT_EQ(probe.Ask("open 0"), "0 0");
        EXPECT_EQ(probe.Ask(std::string("cache 0 ") + kPin), "0");
        EXPECT_EQ(probe.Ask(std::string("cached 0 1 ") + kPin), "same");
        EXPECT_TRUE(rootsOwn(pinTable)) << "no PIN table of root's own";
        m_workers.clear();
    }
}
