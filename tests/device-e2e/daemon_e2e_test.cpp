// The staged launcher and the private daemon it starts, seen through real
// PC/SC clients (pcsc_scan, scriptor) pointed at the private socket, with
// simulated keys behind the staged reader driver.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include <dirent.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "E2eSupport.h"
#include "OtherUser.h"
#include "TestFiles.h"

using namespace tqtest;

namespace
{
std::string Hex(const keysim::Bytes& b)
{
    std::string s;
    char t[4];
    for (size_t i = 0; i < b.size(); ++i)
    {
        snprintf(t, sizeof t, "%s%02X", i ? " " : "", b[i]);
        s += t;
    }
    return s;
}

// scriptor's answers: from "< " up to the " : " that ends each one.
std::vector<std::string> ScriptorAnswers(const std::string& out)
{
    std::vector<std::string> answers;
    std::string current;
    bool in = false;
    std::istringstream lines(out);
    for (std::string l; std::getline(lines, l);)
    {
        if (l.rfind("< ", 0) == 0)
        {
            in = true;
            current.clear();
            l = l.substr(2);
        }
        if (!in)
            continue;
        size_t end = l.find(" : ");
        current += " " + l.substr(0, end);
        if (end != std::string::npos)
        {
            std::string a = std::regex_replace(current, std::regex("\\s+"), " ");
            a = std::regex_replace(a, std::regex("^ | $"), "");
            answers.push_back(a);
            in = false;
        }
    }
    return answers;
}

std::string ReaderName(int index)
{
    char n[16];
    snprintf(n, sizeof n, " %02X 00", index);
    return std::string(TQ_KEY_READER_NAME) + n;
}

class DaemonE2e : public ::testing::Test
{
protected:
    void SetUp() override
    {
        PrepareEnvironment();
        m_runPcscdBefore = access("/run/pcscd", F_OK) == 0;
        ASSERT_TRUE(StopPrivateDaemon());
    }

    void TearDown() override
    {
        EXPECT_TRUE(StopPrivateDaemon());
        // What another user's launcher or hold left (its pid file, its
        // daemon's socket) is left to no later test.
        RemoveOtherUsersAt({TQ_PATH_PCSC_PIDFILE, TQ_PATH_PCSC_SOCKET});
        m_sims.clear();
        // The daemon works in a namespace of its own: the system's folder is untouched.
        EXPECT_EQ(access("/run/pcscd", F_OK) == 0, m_runPcscdBefore);
    }

    keysim::SimProcess* Sim(const std::string& unit)
    {
        m_sims.push_back(StartSim(unit));
        return m_sims.back().get();
    }

    std::vector<std::unique_ptr<keysim::SimProcess>> m_sims;
    bool m_runPcscdBefore = false;
};

TEST_F(DaemonE2e, LauncherStartsThePrivateDaemonWithTheStagedDriver)
{
    ASSERT_NE(Sim("d001"), nullptr);
    ASSERT_EQ(RunLauncher(), 0);
    ASSERT_TRUE(WaitForKeys(1));

    // A socket of the launching user, in the sticky folder that the install
    // made: open to every user when root launched it, else that user's alone.
    struct stat st;
    ASSERT_EQ(lstat(TQ_PATH_PCSC_SOCKET, &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, geteuid() == 0 ? 0666u : 0600u);
    EXPECT_EQ(st.st_uid, geteuid());
    ASSERT_EQ(lstat(TQ_PATH_PCSC_IPC_DIR, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 01777u);

    // The pid file names a running pcscd that has loaded the staged driver and,
    // through the library path, the simulator's libusb.
    pid_t pid = PrivateDaemonPid();
    ASSERT_TRUE(IsPrivateDaemon(pid));
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string text((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find(TQ_PATH_IFD_BUNDLE "/Contents/Linux/libifdbn.so"), std::string::npos);
    EXPECT_NE(text.find(KEYSIM_LIBUSB_FILE), std::string::npos);

    // A second start finds the daemon answering and starts none.
    ASSERT_EQ(RunLauncher(), 0);
    EXPECT_EQ(PrivateDaemonPid(), pid);
}

TEST_F(DaemonE2e, PcscScanAndScriptorTalkToTheSimulatedKey)
{
    keysim::SimProcess* sim = Sim("d002");
    ASSERT_NE(sim, nullptr);
    keysim::KeysimClient direct;
    ASSERT_TRUE(direct.Connect(sim->SocketPath()));
    keysim::Bytes attr;
    ASSERT_TRUE(direct.Apdu({0x00, 0xF6, 0x00, 0x00, 0x00}, attr));
    ASSERT_GE(attr.size(), 2u);
    keysim::Bytes atr(attr.begin(), attr.end() - 2);
    if (atr.size() > 33)
        atr.resize(33);

    ASSERT_EQ(RunLauncher(), 0);
    ASSERT_TRUE(WaitForKeys(1));
    ToolResult scan = RunTool({"pcsc_scan", "-c", "-n"}, {PrivateSocketEnv()}, "", 10000);
    EXPECT_NE(scan.out.find("Reader 0: " + ReaderName(0)), std::string::npos) << scan.out;
    EXPECT_NE(scan.out.find("ATR: " + Hex(atr)), std::string::npos) << scan.out;

    ASSERT_EQ(direct.Control("log clear").rfind("ok", 0), 0u);
    ToolResult script = RunTool({"scriptor", "-r", ReaderName(0)}, {PrivateSocketEnv()},
                                "00 F6 03 00 21\n00 84 00 00 08\n", 15000);
    ASSERT_EQ(script.status, 0) << script.out;
    std::vector<std::string> answers = ScriptorAnswers(script.out);
    ASSERT_EQ(answers.size(), 2u) << script.out;

    // The key saw both commands and answered what scriptor printed.
    std::string log = direct.Control("log");
    std::istringstream lines(log);
    std::vector<std::pair<std::string, std::string>> entries;
    for (std::string l; std::getline(lines, l);)
    {
        std::istringstream f(l);
        std::string seq, source, mode, cmd, ans;
        if (f >> seq >> source >> mode >> cmd >> ans)
            entries.emplace_back(cmd, ans);
    }
    auto spaced = [](const std::string& hex)
    {
        std::string s;
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            s += (i ? " " : "") + hex.substr(i, 2);
        return s;
    };
    std::vector<std::pair<std::string, std::string>> sent;
    for (const auto& e : entries)
        if (e.first.rfind("00F603", 0) == 0 || e.first.rfind("008400", 0) == 0)
            sent.push_back(e);
    ASSERT_EQ(sent.size(), 2u) << log;
    EXPECT_EQ(spaced(sent[0].second), answers[0]);
    EXPECT_EQ(spaced(sent[1].second), answers[1]);
    EXPECT_EQ(answers[1].size(), std::string("xx").size() * 10 + 9);  // 8 bytes and 90 00
    EXPECT_EQ(answers[1].substr(answers[1].size() - 5), "90 00");
}

TEST_F(DaemonE2e, TwoSimulatorsGiveTwoReaders)
{
    keysim::SimProcess* a = Sim("d003");
    keysim::SimProcess* b = Sim("d004");
    ASSERT_TRUE(a && b);
    ASSERT_EQ(RunLauncher(), 0);
    ASSERT_TRUE(WaitForKeys(2));

    // Each reader reaches its own key: the serial numbers differ and match the keys'.
    std::vector<std::string> serials;
    for (keysim::SimProcess* s : {a, b})
    {
        keysim::KeysimClient c;
        ASSERT_TRUE(c.Connect(s->SocketPath()));
        keysim::Bytes sn;
        ASSERT_TRUE(c.Apdu({0x00, 0xF6, 0x03, 0x00, 0x21}, sn));
        serials.push_back(Hex(sn));
    }
    ASSERT_NE(serials[0], serials[1]);
    std::vector<std::string> seen;
    for (int i = 0; i < 2; ++i)
    {
        ToolResult r = RunTool({"scriptor", "-r", ReaderName(i)}, {PrivateSocketEnv()},
                               "00 F6 03 00 21\n", 15000);
        std::vector<std::string> answers = ScriptorAnswers(r.out);
        ASSERT_EQ(answers.size(), 1u) << r.out;
        seen.push_back(answers[0]);
    }
    std::sort(seen.begin(), seen.end());
    std::sort(serials.begin(), serials.end());
    EXPECT_EQ(seen, serials);
}
}  // namespace

namespace
{
TEST_F(DaemonE2e, LauncherRefusesAFolderOthersMayWriteAndAForeignSocketPath)
{
    ASSERT_NE(Sim("d005"), nullptr);
    ASSERT_EQ(RunLauncher(), 0);  // makes the folder
    ASSERT_TRUE(StopPrivateDaemon());
    ASSERT_FALSE(PrivateDaemonAnswers());

    // A folder others may write into without the sticky bit would let them
    // replace the socket: it is refused, and nothing is started.
    ASSERT_EQ(chmod(TQ_PATH_PCSC_IPC_DIR, 0777), 0);
    EXPECT_NE(RunLauncher(), 0);
    EXPECT_FALSE(PrivateDaemonAnswers());
    ASSERT_EQ(chmod(TQ_PATH_PCSC_IPC_DIR, 01777), 0);

    // Something other than a socket at the socket's path is not removed.
    unlink(TQ_PATH_PCSC_SOCKET);
    std::ofstream(TQ_PATH_PCSC_SOCKET) << "not a socket";
    EXPECT_NE(RunLauncher(), 0);
    std::ifstream kept(TQ_PATH_PCSC_SOCKET);
    std::string text;
    std::getline(kept, text);
    EXPECT_EQ(text, "not a socket");
    unlink(TQ_PATH_PCSC_SOCKET);

    ASSERT_EQ(RunLauncher(), 0);
    EXPECT_TRUE(WaitForKeys(1));
}

namespace
{
// Another user's flock on the private daemon's pid file, held in a process
// of that user until the object goes: on the file at the path (opened to be
// read, as any user could open the 0644 file launchers made), or on one that
// user makes first. Ok() once it holds the lock.
class PidFileHold
{
public:
    PidFileHold(uid_t uid, bool makeFirst)
    {
        int report[2], stay[2];
        if (pipe2(report, O_CLOEXEC) != 0 || pipe2(stay, O_CLOEXEC) != 0)
            return;
        m_pid = fork();
        if (m_pid == 0)
        {
            close(report[0]);
            close(stay[1]);
            char got = 'F';
            if (BecomeUser(uid))
            {
                const int fd = makeFirst
                                   ? open(TQ_PATH_PCSC_PIDFILE, O_RDWR | O_CREAT | O_EXCL, 0644)
                                   : open(TQ_PATH_PCSC_PIDFILE, O_RDONLY | O_NOFOLLOW);
                if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0)
                    got = 'L';
            }
            if (write(report[1], &got, 1) != 1)
                _exit(1);
            char c;
            while (read(stay[0], &c, 1) < 0 && errno == EINTR)
            {
            }
            _exit(0);
        }
        close(report[1]);
        close(stay[0]);
        m_stay = stay[1];
        struct pollfd p = {report[0], POLLIN, 0};
        char got = 0;
        m_ok = poll(&p, 1, 10000) == 1 && read(report[0], &got, 1) == 1 && got == 'L';
        close(report[0]);
    }
    ~PidFileHold()
    {
        if (m_stay >= 0)
            close(m_stay);
        if (m_pid > 0)
            waitpid(m_pid, nullptr, 0);
    }
    bool Ok() const { return m_ok; }

private:
    pid_t m_pid = -1;
    int m_stay = -1;
    bool m_ok = false;
};

// The real user of a process (its status file's first Uid), or -1.
long UserOf(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Uid:", 0) == 0)
            return atol(line.c_str() + 4);
    return -1;
}

// A process's first argument ("" when there is none to read).
std::string FirstArgument(pid_t pid)
{
    std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
    std::string first;
    std::getline(cmdline, first, '\0');
    return first;
}

// Ends every private daemon of this build that runs as uid, by its
// supervisor, the launcher (one that records no pid is found so; the image of
// another user's process may not be readable).
void EndPrivateDaemonsOf(uid_t uid)
{
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        return;
    for (struct dirent* e; (e = readdir(proc)) != nullptr;)
    {
        const pid_t pid = static_cast<pid_t>(atol(e->d_name));
        if (pid > 0 && UserOf(pid) == static_cast<long>(uid) &&
            FirstArgument(ParentOf(pid)) == TQ_PATH_PCSCD_BN)
            EndProcess(pid);
    }
    closedir(proc);
}
}  // namespace

// The pid file is the lock under which a launcher decides whether to start
// the private daemon. Another user who holds it, on the file root's launcher
// made or on a file that user made first, keeps no launcher waiting: root's
// and that of a user who is not root start the daemon at once all the same.
TEST_F(DaemonE2e, APidFileAnotherUserLocksKeepsNoLauncherWaiting)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "acting as two users needs root";
    keysim::SimProcess* sim = Sim("d007");
    ASSERT_NE(sim, nullptr);
    ASSERT_EQ(chmod(sim->SocketPath().c_str(), 0666), 0);
    ASSERT_EQ(RunLauncher(), 0);  // makes the folder
    ASSERT_TRUE(StopPrivateDaemon());
    const uid_t other = OtherUserId();
    const uid_t notRoot = other == 65533 ? 65532 : 65533;
    const struct
    {
        const char* what;
        uid_t holder;
        bool makeFirst;
    } cases[] = {
        {"root's pid file, open to be read", 0, false},
        {"a pid file the other user made first, for root", 0, true},
        {"a pid file the other user made first, for a user who is not root", notRoot, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        unlink(TQ_PATH_PCSC_PIDFILE);
        if (!c.makeFirst)
        {
            // As launchers made it before: root's, open to every user.
            const int fd = open(TQ_PATH_PCSC_PIDFILE, O_RDWR | O_CREAT | O_EXCL, 0644);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(fchmod(fd, 0644), 0);
            close(fd);
        }
        PidFileHold hold(other, c.makeFirst);
        ASSERT_TRUE(hold.Ok()) << "the other user holds no lock on the pid file";
        std::vector<std::string> argv = {TQ_PATH_PCSCD_BN, "-x"};
        if (c.holder != 0)
            argv.insert(argv.begin(), {"setpriv", "--reuid=" + std::to_string(c.holder),
                                       "--regid=" + std::to_string(c.holder), "--clear-groups"});
        const long start = NowMs();
        const ToolResult r = RunTool(argv, {}, "", 20000);
        const long took = NowMs() - start;
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_LT(took, 8000) << "the launcher waited for the other user's lock";
        struct stat st;
        ASSERT_EQ(lstat(TQ_PATH_PCSC_SOCKET, &st), 0) << r.out;
        EXPECT_EQ(st.st_uid, c.holder);
        if (c.holder == 0)
        {
            EXPECT_TRUE(WaitForKeys(1));
            // Root's pid file is root's alone now, and names the daemon.
            ASSERT_EQ(lstat(TQ_PATH_PCSC_PIDFILE, &st), 0);
            EXPECT_EQ(st.st_uid, 0u);
            EXPECT_EQ(st.st_mode & 0777, 0600u);
            EXPECT_TRUE(IsPrivateDaemon(PrivateDaemonPid()));
            EXPECT_TRUE(StopPrivateDaemon());
        }
        else
        {
            EndPrivateDaemonsOf(c.holder);
            EXPECT_TRUE(StopPrivateDaemon());
        }
    }

    // A link or a folder (empty, or holding a file) that the other user puts
    // at the pid file's path is removed, or moved aside, by root's launcher,
    // never followed.
    const std::string target = std::string(DEVICE_E2E_WORK) + "/pid-target";
    tqtest::writeFile(target, "kept");
    const std::string inside = std::string(TQ_PATH_PCSC_PIDFILE) + "/kept";
    auto removeLeft = [&]
    {
        unlink(TQ_PATH_PCSC_PIDFILE);
        unlink(inside.c_str());
        rmdir(TQ_PATH_PCSC_PIDFILE);
        const std::string dir = TQ_PATH_PCSC_IPC_DIR;
        const std::string prefix = std::string(TQ_PATH_PCSC_PIDFILE).substr(dir.size()) + ".left.";
        if (DIR* d = opendir(dir.c_str()))
        {
            while (struct dirent* e = readdir(d))
                if (strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0)
                {
                    unlink((dir + e->d_name + "/kept").c_str());
                    rmdir((dir + e->d_name).c_str());
                }
            closedir(d);
        }
    };
    for (const char* planted : {"a link", "a folder", "a folder holding a file"})
    {
        SCOPED_TRACE(planted);
        removeLeft();
        const bool link = strcmp(planted, "a link") == 0;
        const bool full = strcmp(planted, "a folder holding a file") == 0;
        const pid_t planter = fork();
        if (planter == 0)
            _exit(BecomeUser(other) &&
                          (link ? symlink(target.c_str(), TQ_PATH_PCSC_PIDFILE)
                                : mkdir(TQ_PATH_PCSC_PIDFILE, 0755)) == 0 &&
                          (!full || creat(inside.c_str(), 0644) >= 0)
                      ? 0
                      : 1);
        int status = -1;
        waitpid(planter, &status, 0);
        ASSERT_EQ(status, 0) << "the other user planted nothing";
        const long start = NowMs();
        EXPECT_EQ(RunLauncher(), 0);
        EXPECT_LT(NowMs() - start, 8000);
        EXPECT_TRUE(WaitForKeys(1));
        EXPECT_TRUE(IsPrivateDaemon(PrivateDaemonPid()));
        EXPECT_EQ(tqtest::readFile(target), "kept");
        EXPECT_TRUE(StopPrivateDaemon());
    }
    removeLeft();
    unlink(target.c_str());
}

namespace
{
// A process of another user left running until the object goes: one that
// only waits, or one that listens at the private daemon's socket path and
// ignores SIGTERM, with a child of its own that holds the listening socket
// too. Its pids once it runs (the listener's first).
class OtherUsersProcess
{
public:
    OtherUsersProcess(uid_t uid, bool listens)
    {
        int report[2];
        if (pipe2(report, O_CLOEXEC) != 0)
            return;
        m_pid = fork();
        if (m_pid == 0)
        {
            close(report[0]);
            setpgid(0, 0);
            pid_t pids[2] = {getpid(), -1};
            bool ok = BecomeUser(uid);
            if (ok && listens)
            {
                signal(SIGTERM, SIG_IGN);
                struct sockaddr_un addr;
                memset(&addr, 0, sizeof addr);
                addr.sun_family = AF_UNIX;
                snprintf(addr.sun_path, sizeof addr.sun_path, "%s", TQ_PATH_PCSC_SOCKET);
                const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
                ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                     listen(fd, 8) == 0;
                pids[1] = ok ? fork() : -1;
                if (pids[1] == 0)
                {
                    for (;;)
                        pause();
                }
            }
            if (!ok || write(report[1], pids, sizeof pids) != sizeof pids)
                _exit(1);
            for (;;)
                pause();
        }
        close(report[1]);
        struct pollfd p = {report[0], POLLIN, 0};
        pid_t pids[2] = {-1, -1};
        if (poll(&p, 1, 10000) == 1 && read(report[0], pids, sizeof pids) == sizeof pids)
            m_pids.assign(pids, pids + (listens ? 2 : 1));
        close(report[0]);
    }
    ~OtherUsersProcess()
    {
        if (m_pid > 0)
        {
            kill(-m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        for (pid_t p : m_pids)
            ProcessAlive(p);  // reaps the child of the listener
    }
    const std::vector<pid_t>& Pids() const { return m_pids; }

private:
    pid_t m_pid = -1;
    std::vector<pid_t> m_pids;
};
}  // namespace

// Root's launcher takes the socket's path over from another user: from that
// user's running daemon, and from any process of that user that listens at
// the path (one that ignores SIGTERM, with a child that holds the socket
// too). It ends those processes, and no other process of that user, and
// starts root's daemon, which serves the key.
TEST_F(DaemonE2e, RootsLauncherEndsAnotherUsersListenersAtTheSocketAndNothingElse)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "acting as two users needs root";
    keysim::SimProcess* sim = Sim("d009");
    ASSERT_NE(sim, nullptr);
    ASSERT_EQ(chmod(sim->SocketPath().c_str(), 0666), 0);
    const uid_t other = OtherUserId();
    auto owner = [](const std::string& path)
    {
        struct stat st;
        return lstat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_uid) : -1L;
    };
    for (const bool impostor : {false, true})
    {
        SCOPED_TRACE(impostor ? "a listener that ignores SIGTERM" : "the other user's daemon");
        OtherUsersProcess bystander(other, false);
        ASSERT_EQ(bystander.Pids().size(), 1u);
        std::unique_ptr<OtherUsersProcess> listener;
        std::vector<pid_t> theirs;
        if (impostor)
        {
            listener.reset(new OtherUsersProcess(other, true));
            theirs = listener->Pids();
            ASSERT_EQ(theirs.size(), 2u);
        }
        else
        {
            const ToolResult r = RunTool(
                {"setpriv", "--reuid=" + std::to_string(other), "--regid=" + std::to_string(other),
                 "--clear-groups", TQ_PATH_PCSCD_BN, "-x"},
                {}, "", 20000);
            ASSERT_EQ(r.status, 0) << r.out;
            theirs.push_back(PrivateDaemonPid());
            ASSERT_TRUE(IsPrivateDaemon(theirs[0]));
        }
        ASSERT_EQ(owner(TQ_PATH_PCSC_SOCKET), static_cast<long>(other));
        ASSERT_TRUE(PrivateDaemonAnswers());

        const long start = NowMs();
        EXPECT_EQ(RunLauncher(), 0);
        EXPECT_LT(NowMs() - start, impostor ? 9000 : 6000);
        for (pid_t p : theirs)
            EXPECT_FALSE(ProcessAlive(p)) << "pid " << p << " lives on";
        EXPECT_TRUE(ProcessAlive(bystander.Pids()[0])) << "a process that did not listen ended";
        EXPECT_EQ(owner(TQ_PATH_PCSC_SOCKET), 0L);
        EXPECT_TRUE(WaitForKeys(1));
        EXPECT_TRUE(IsPrivateDaemon(PrivateDaemonPid()));
        EXPECT_EQ(owner("/proc/" + std::to_string(PrivateDaemonPid())), 0L);
        // Nothing of the takeover is left in the folder.
        size_t entries = 0;
        if (DIR* d = opendir(TQ_PATH_PCSC_IPC_DIR))
        {
            while (struct dirent* e = readdir(d))
                entries += e->d_name[0] != '.' || strncmp(e->d_name, ".tq", 3) == 0;
            closedir(d);
        }
        EXPECT_EQ(entries, 2u) << "the socket and the pid file, and nothing else";
        ASSERT_TRUE(StopPrivateDaemon());
    }
}

// What the daemon is given, read inside its namespace: its USB driver folder
// shows the system's bundle (so that its own hotplug sees the key on a real
// bus), and fixed readers are configured only where there is no USB bus.
TEST_F(DaemonE2e, ConfigurationWithAndWithoutAUsbBus)
{
    ASSERT_NE(Sim("d006"), nullptr);
    const std::string fakeBus = TQ_PATH_USB_DEVICES_DIR "/usb1";
    const std::string debugLog = std::string(DEVICE_E2E_WORK) + "/pcscd-debug.log";
    struct Case
    {
        const char* what;
        bool bus;
        size_t readers;
    } cases[] = {{"no USB bus", false, 4}, {"a USB bus", true, 0}};
    for (const Case& c : cases)
    {
        ASSERT_TRUE(StopPrivateDaemon()) << c.what;
        ::system("rm -rf '" TQ_SYSROOT "/sys/bus'");
        if (c.bus)
        {
            ASSERT_EQ(::system(("mkdir -p '" + fakeBus + "'").c_str()), 0);
        }
        unlink(debugLog.c_str());
        ToolResult r =
            RunTool({"/bin/sh", "-c", "exec '" TQ_PATH_PCSCD_BN "' -x -d 2>'" + debugLog + "'"});
        ASSERT_EQ(r.status, 0) << c.what << r.out;
        pid_t pid = PrivateDaemonPid();
        ASSERT_TRUE(IsPrivateDaemon(pid)) << c.what;
        const std::string root = "/proc/" + std::to_string(pid) + "/root";
        // pcscd's driver folder, as it sees it: the bundle, nothing else.
        std::vector<std::string> drivers;
        long deadline = NowMs() + 5000;
        while (drivers.empty() && NowMs() < deadline)
        {
            drivers.clear();
            if (DIR* d = opendir((root + "/usr/lib/pcsc/drivers").c_str()))
            {
                while (dirent* e = readdir(d))
                    if (e->d_name[0] != '.')
                        drivers.push_back(e->d_name);
                closedir(d);
            }
            if (drivers.empty())
                SleepMs(20);
        }
        EXPECT_EQ(drivers, std::vector<std::string>{"BN-QDL.bundle"}) << c.what;
        // The reader entries.
        std::ifstream conf(root + "/run/pcscd_bn/reader.conf.d/libifdbn");
        std::string text((std::istreambuf_iterator<char>(conf)), std::istreambuf_iterator<char>());
        size_t entries = 0;
        for (size_t at = 0; (at = text.find("DEVICENAME", at)) != std::string::npos; ++at)
            ++entries;
        EXPECT_EQ(entries, c.readers) << c.what << "\n" << text;
        EXPECT_EQ(WaitForKeys(c.bus ? 0 : 1), true) << c.what;
        std::ifstream log(debugLog);
        std::string out((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
        EXPECT_NE(out.find("daemon ready"), std::string::npos) << c.what << out;
        EXPECT_EQ(out.find("Disabling USB support"), std::string::npos) << c.what << out;
    }
    ASSERT_TRUE(StopPrivateDaemon());
    ::system("rm -rf '" TQ_SYSROOT "/sys/bus'");
}
}  // namespace
