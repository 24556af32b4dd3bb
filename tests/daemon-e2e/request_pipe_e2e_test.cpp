// The key daemon's request pipe over the real chain: the staged kfbdaemon on
// an X server of the test's own, the private PC/SC daemon, the reader driver
// and simulated keys. The client is a bash script written from the wire
// format (kill -USR1, the frame printed into the pipe, a trap on USR2, the
// reply read with dd); the daemon's windows are found by its pid and typed
// into with xdotool. Canary processes of the test's user with SIGUSR2's
// default action show that no stray reply signal goes out.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <functional>
#include <future>
#include <map>
#include <memory>
#include <regex>
#include <thread>

#include <dirent.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>

#include "DaemonE2e.h"
#include "RunTool.h"
#include "LoadTQUIExtend.h"
#include "TQResultCodes.h"
#include "PidPlacement.h"
#include "XvfbServer.h"

using namespace tqtest;
using dtest::Daemon;

namespace
{
const char* const kUserPin = "246813";
const std::string kWork = DEVICE_E2E_WORK;
const std::string kClient = kWork + "/pipe-client.sh";
const std::string kFailed = "268435457";

// client.sh DAEMON TEXT [PIDTEXT [WAIT [STOP]]]: one request; prints the
// reply, "no-reply" when no SIGUSR2 came within WAIT tenths of a second.
// With STOP: STOP.sent is made once the frame is written, and the wait ends
// early once STOP is there.
const char kClientScript[] = R"(#!/bin/bash
fifo=)" TQ_PATH_KFB_FIFO R"(
daemon=$1; text=$2; pid=${3:-$$}; wait=${4:-1200}; stop=$5
got=0
trap 'got=1' USR2
body="$text PID:$pid"
len=${#body}
if [ "$len" -eq 130 ] || [ "$len" -gt 255 ]; then
  head=$(printf '\\0%03o\\0%03o\\0%03o' 130 $((len >> 8)) $((len & 255)))
else
  head=$(printf '\\0%03o' "$len")
fi
kill -USR1 "$daemon" || exit 2
printf '%b%s' "$head" "$body" > "$fifo"
[ -z "$stop" ] || : > "$stop.sent"
i=0
while [ "$got" = 0 ] && [ "$i" -lt "$wait" ] && { [ -z "$stop" ] || [ ! -e "$stop" ]; }; do
  sleep 0.1; i=$((i + 1))
done
[ "$got" = 1 ] || { echo no-reply; exit 0; }
timeout 10 dd if="$fifo" bs=32 count=1 2>/dev/null | tr -d '\0'
echo
)";

// What the shell command prints (its errors too), ended after 200 s.
std::string Shell(const std::string& command)
{
    return RunTool({"bash", "-c", command}, {}, "", 200000).out;
}

std::string trimmed(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

// A process of the test's user that SIGUSR2 would end.
struct Canary
{
    pid_t pid = -1;
    Canary()
    {
        pid = fork();
        if (pid == 0)
        {
            signal(SIGUSR2, SIG_DFL);
            for (;;)
                pause();
        }
    }
    bool Alive()
    {
        int status = 0;
        return pid > 0 && waitpid(pid, &status, WNOHANG) == 0;
    }
    ~Canary()
    {
        if (pid > 0)
        {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

class RequestPipeE2e : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        PrepareEnvironment();
        mkdir(kWork.c_str(), 0755);
        writeFile(kClient, kClientScript);
        chmod(kClient.c_str(), 0755);
        s_x = new tqtest::XvfbServer;
        ASSERT_TRUE(s_x->start(TQ_XVFB, "1024x768x24"));
    }
    static void TearDownTestSuite()
    {
        delete s_x;
        s_x = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(dtest::freshStage());
        m_log.reset(new dtest::DaemonLog());
    }
    void TearDown() override
    {
        m_daemons.clear();
        EXPECT_TRUE(StopPrivateDaemon());
        m_controls.clear();
        m_sims.clear();
        EXPECT_TRUE(dtest::freshStage());
    }

    keysim::KeysimClient& Key(const std::string& unit, const std::vector<std::string>& args = {})
    {
        std::vector<std::string> a = {"--unit", unit};
        a.insert(a.end(), args.begin(), args.end());
        m_sims.push_back(StartSim(unit, a));
        EXPECT_NE(m_sims.back(), nullptr) << unit;
        m_controls.emplace_back(new keysim::KeysimClient());
        EXPECT_TRUE(m_controls.back()->Connect(m_sims.back()->SocketPath()));
        return *m_controls.back();
    }
    Daemon& Published(int keys, const std::vector<std::string>& env = {})
    {
        m_daemons.emplace_back(new Daemon());
        Daemon& d = *m_daemons.back();
        EXPECT_TRUE(d.Start(TQ_PATH_KFBDAEMON, "", "", env));
        EXPECT_TRUE(dtest::waitFor([keys] { return dtest::presentCount() == keys; }, 20000))
            << d.Output() << m_log->Text();
        return d;
    }
    // One request of the bash client; its answer.
    static std::string Ask(const Daemon& d, const std::string& text, const std::string& pid = "",
                           int waitTenths = 1200)
    {
        std::string cmd =
            "timeout 200 " + kClient + " " + std::to_string(d.Pid()) + " '" + text + "'";
        if (!pid.empty())
            cmd += " '" + pid + "' " + std::to_string(waitTenths);
        return trimmed(Shell(cmd));
    }
    static std::future<std::string> AskLater(const Daemon& d, const std::string& text)
    {
        return std::async(std::launch::async, [&d, text] { return Ask(d, text); });
    }
    // The daemon's first visible window (its id), "" when none came in time.
    static std::string WindowOf(pid_t pid, int seconds = 30)
    {
        return tqtest::FirstWindowId(
            [pid] {
                return Shell(TQ_XDOTOOL " search --onlyvisible --pid " + std::to_string(pid) +
                             " 2>/dev/null");
            },
            seconds * 1000L);
    }
    // What a missing window leaves to look at: the pid's windows mapped or
    // not, and where each of its threads waits (a dialog that never came).
    static std::string Shown(pid_t pid)
    {
        const std::string p = std::to_string(pid);
        return Shell("echo '--- windows of " + p + ":'; for w in $(" TQ_XDOTOOL " search --pid " +
                     p +
                     " 2>/dev/null); do " TQ_XDOTOOL
                     " getwindowname $w; xwininfo -id $w "
                     "2>/dev/null | grep -E 'Map State|geometry'; done; echo '--- threads:'; "
                     "for t in /proc/" +
                     p + "/task/*; do echo \"$(cat $t/comm) $(cut -d' ' -f3 $t/stat) " +
                     "$(cat $t/wchan)\"; done; timeout 30 gdb -p " + p +
                     " -batch -ex 'thread apply all bt 12' 2>/dev/null | grep -E '^(Thread|#)'");
    }
    static bool Gone(const std::string& id)
    {
        for (long end = NowMs() + 10000; NowMs() < end; SleepMs(100))
            if (Shell(TQ_XDOTOOL " search --onlyvisible --name '.*' 2>/dev/null").find(id) ==
                std::string::npos)
                return true;
        return false;
    }
    // Types the texts (Tab between them) into the window and presses Return.
    static void TypeInto(const std::string& id, const std::vector<std::string>& texts)
    {
        SleepMs(500);
        Shell("timeout 10 " TQ_XDOTOOL " windowfocus --sync " + id);
        for (size_t i = 0; i < texts.size(); ++i)
        {
            if (i > 0)
                Shell(TQ_XDOTOOL " key Tab");
            Shell(TQ_XDOTOOL " type --delay 40 '" + texts[i] + "'");
        }
        Shell(TQ_XDOTOOL " key Return");
    }
    // The secure-keyboard initialisation window: the PIN typed, one more
    // character taken off by the soft backspace (which rates the PIN and
    // opens the repetition field), the repetition typed, Return.
    static void InitInto(const std::string& id, const std::string& pin)
    {
        SleepMs(500);
        Shell("timeout 10 " TQ_XDOTOOL " windowfocus --sync " + id);
        Shell(TQ_XDOTOOL " type --delay 40 '" + pin + "x'");
        Shell(TQ_XDOTOOL " mousemove --window " + id + " 945 263 click 1");
        SleepMs(300);
        Shell(TQ_XDOTOOL " mousemove --window " + id + " 440 126 click 1");
        SleepMs(300);
        Shell(TQ_XDOTOOL " type --delay 40 '" + pin + "'");
        Shell(TQ_XDOTOOL " key Return");
    }
    bool Served(const Daemon& d) { return Ask(d, "TQUIEx_VerifyPin x1") == kFailed; }
    // A request naming pid, and whether a reply signal reached its client
    // ("no-reply" when none did). The client listens until a next request
    // has been served (in turn, so after the daemon dealt with the first)
    // and a while after; *served: whether that next one was.
    std::string NoReplyThenServed(const Daemon& d, const std::string& pid, bool* served)
    {
        const std::string stop = kWork + "/no-reply-stop", sent = stop + ".sent";
        unlink(stop.c_str());
        unlink(sent.c_str());
        std::future<std::string> asked = std::async(
            std::launch::async,
            [&]
            {
                return trimmed(Shell("timeout 200 " + kClient + " " + std::to_string(d.Pid()) +
                                     " 'TQUIEx_VerifyPin x1' '" + pid + "' 200 " + stop));
            });
        *served =
            dtest::waitFor([&sent] { return access(sent.c_str(), F_OK) == 0; }, 20000) && Served(d);
        SleepMs(300);  // a stray signal has reached its target
        writeFile(stop, "");
        return asked.get();
    }

    static tqtest::XvfbServer* s_x;
    std::unique_ptr<dtest::DaemonLog> m_log;
    std::vector<std::unique_ptr<keysim::SimProcess>> m_sims;
    std::vector<std::unique_ptr<keysim::KeysimClient>> m_controls;
    std::vector<std::unique_ptr<Daemon>> m_daemons;
};

tqtest::XvfbServer* RequestPipeE2e::s_x = nullptr;
}  // namespace

// Verification and change through the daemon's own dialogs, and an
// initialisation that completes after the key's button.
TEST_F(RequestPipeE2e, PinDialogsAndInitialisationRunInTheDaemon)
{
    keysim::KeysimClient& key = Key("rp01", {"--user-pin", kUserPin, "--pin-changed"});
    Daemon& d = Published(1);

    std::future<std::string> verify = AskLater(d, "TQUIEx_VerifyPin i1");
    std::string id = WindowOf(d.Pid());
    ASSERT_FALSE(id.empty()) << "a window of the daemon's pid\n" << m_log->Text() << Shown(d.Pid());
    TypeInto(id, {kUserPin});
    EXPECT_TRUE(Gone(id));
    EXPECT_EQ(verify.get(), "0") << m_log->Text();
    EXPECT_EQ(key.InfoValue("security"), "3");

    std::future<std::string> change = AskLater(d, "TQUIEx_ChangePin i1");
    id = WindowOf(d.Pid());
    ASSERT_FALSE(id.empty()) << m_log->Text() << Shown(d.Pid());
    TypeInto(id, {kUserPin, "13572468", "13572468"});
    EXPECT_EQ(change.get(), "0") << m_log->Text();
    EXPECT_EQ(key.InfoValue("userpin").substr(0, 4), "0A0A");
    // The new PIN is the key's: a wrong old one now costs a try.
    std::future<std::string> again = AskLater(d, "TQUIEx_VerifyPin i1");
    id = WindowOf(d.Pid());
    ASSERT_FALSE(id.empty()) << m_log->Text() << Shown(d.Pid());
    TypeInto(id, {"13572468"});
    EXPECT_EQ(again.get(), "0");

    // The key takes the press it waits for at once.
    ASSERT_EQ(key.Control("button press"), "ok\n");
    std::future<std::string> init = AskLater(d, "TQUIEx_InitToken");
    id = WindowOf(d.Pid());
    ASSERT_FALSE(id.empty()) << m_log->Text() << Shown(d.Pid());
    InitInto(id, "Tq5Rk8Wm");
    EXPECT_EQ(init.get(), "0") << m_log->Text();
    EXPECT_EQ(key.InfoValue("userpin"), "0A0A00000001") << "the new PIN, tries full";
    EXPECT_TRUE(d.Running());
}

// The answers without a dialog: a bad parameter, an unknown function, two
// keys, no display.
TEST_F(RequestPipeE2e, RefusalsWithoutADialog)
{
    Key("rp02", {"--user-pin", kUserPin, "--pin-changed"});
    Daemon& d = Published(1);
    const char* const refused[] = {"TQUIEx_VerifyPin x1", "TQUIEx_VerifyPin i7",
                                   "TQUIEx_ChangePin i",  "TQUIEx_InitToken i1",
                                   "TQUIEx_SetPin i1",    "TQUIEx_VerifyPinX i1"};
    for (const char* text : refused)
        EXPECT_EQ(Ask(d, text), kFailed) << text;
    EXPECT_TRUE(m_log->Has("bad parameter"));
    EXPECT_TRUE(m_log->Has("func name undefined"));

    Key("rp03", {"--user-pin", kUserPin, "--pin-changed"});
    ASSERT_TRUE(dtest::waitFor([] { return dtest::presentCount() == 2; }, 20000));
    for (const char* text : {"TQUIEx_VerifyPin i1", "TQUIEx_InitToken"})
        EXPECT_EQ(Ask(d, text), kFailed) << "two keys: " << text;
    EXPECT_EQ(WindowOf(d.Pid(), 1), "") << "no dialog";
    EXPECT_TRUE(d.Running());
}

TEST_F(RequestPipeE2e, WithoutADisplayTheRequestIsRefusedAndTheDaemonRunsOn)
{
    Key("rp04", {"--user-pin", kUserPin, "--pin-changed"});
    Daemon& d = Published(1, {"-DISPLAY", "-WAYLAND_DISPLAY", "-QT_QPA_PLATFORM"});
    EXPECT_EQ(Ask(d, "TQUIEx_VerifyPin i1"), kFailed);
    EXPECT_TRUE(m_log->Has("no display"));
    EXPECT_TRUE(d.Running());
    EXPECT_EQ(Ask(d, "TQUIEx_InitToken"), kFailed);
}

// Replies go only to a live process of the daemon's user other than the
// daemon: no canary gets SIGUSR2, and the next request is answered.
TEST_F(RequestPipeE2e, NoReplyToPidsThatAreNotTheClients)
{
    Key("rp05");
    Daemon& d = Published(1);
    Canary canary;
    pid_t dead = fork();
    if (dead == 0)
        _exit(0);
    waitpid(dead, nullptr, 0);
    std::vector<std::string> pids = {"-1", "0", "1", std::to_string(d.Pid()), std::to_string(dead)};
    // As root: a process of another user.
    std::unique_ptr<Canary> other;
    if (geteuid() == 0)
    {
        other.reset(new Canary());
        if (other->pid > 0 && kill(other->pid, 0) == 0)
        {
            // The canary takes another uid after it was forked.
            kill(other->pid, SIGKILL);
            waitpid(other->pid, nullptr, 0);
            other->pid = fork();
            if (other->pid == 0)
            {
                if (setuid(65534) != 0)
                    _exit(1);
                signal(SIGUSR2, SIG_DFL);
                for (;;)
                    pause();
            }
            SleepMs(200);
            pids.push_back(std::to_string(other->pid));
        }
    }
    for (const std::string& pid : pids)
    {
        bool served = false;
        EXPECT_EQ(NoReplyThenServed(d, pid, &served), "no-reply") << pid;
        EXPECT_TRUE(canary.Alive()) << pid;
        EXPECT_TRUE(d.Running()) << pid;
        if (other)
        {
            EXPECT_TRUE(other->Alive()) << pid;
        }
        EXPECT_TRUE(served) << "the next request, after " << pid;
    }
    EXPECT_TRUE(m_log->Has("sendSignalBack(): no reply to pid"));
}

// Clients that stop halfway hold the daemon up for a bounded time: the next
// request is served within 10 s, a key plugged meanwhile is published, and
// SIGINT still ends the daemon.
TEST_F(RequestPipeE2e, StuckClientsDoNotHoldTheDaemon)
{
    Key("rp06");
    Daemon& d = Published(1);
    const std::string pid = std::to_string(d.Pid());
    const std::string fifo = TQ_PATH_KFB_FIFO;
    // The client that never reads its reply stays until the next request
    // was served (8 s at most).
    const std::string stop = kWork + "/stuck-stop";
    const struct
    {
        const char* what;
        std::string shell;
    } clients[] = {
        {"a frame of 0x82 FF FF", "kill -USR1 " + pid + "; printf '\\202\\377\\377' > " + fifo},
        {"a signal and nothing written", "kill -USR1 " + pid},
        {"half a frame", "kill -USR1 " + pid + "; printf '\\034TQUIEx_Veri' > " + fifo},
        {"a reply never read",
         "kill -USR1 " + pid + "; printf '\\034TQUIEx_VerifyPin x1 PID:'$$ > " + fifo +
             "; timeout 8 sh -c 'until [ -e " + stop + " ]; do sleep 0.1; done'"},
    };
    bool plugged = false;
    for (const auto& c : clients)
    {
        SCOPED_TRACE(c.what);
        unlink(stop.c_str());
        std::future<std::string> stuck = std::async(
            std::launch::async, [&c] { return Shell("timeout 20 bash -c \"" + c.shell + "\""); });
        SleepMs(300);
        if (!plugged)
        {
            Key("rp07");
            plugged = true;
        }
        const long t0 = NowMs();
        EXPECT_TRUE(Served(d));
        EXPECT_LT(NowMs() - t0, 10000);
        writeFile(stop, "");
        stuck.get();
    }
    unlink(stop.c_str());
    EXPECT_TRUE(dtest::waitFor([] { return dtest::presentCount() == 2; }, 10000))
        << "the key plugged meanwhile";
    EXPECT_TRUE(m_log->Has("read pipe len 65535: longer than 512, refused") ||
                m_log->Has("longer than 512"))
        << m_log->Text();
    long took = 0;
    EXPECT_EQ(d.Signal(SIGINT, 10000, &took), 0);
}

// Anything but the daemon's own FIFO at the pipe's path is left alone.
TEST_F(RequestPipeE2e, APathTakenByAnythingElseIsNeverUsed)
{
    const std::string canary = kWork + "/pipe-canary";
    struct Case
    {
        const char* what;
        std::function<void()> make;
    };
    std::vector<Case> cases = {
        {"a file", [] { writeFile(TQ_PATH_KFB_FIFO, "not a pipe"); }},
        {"a link to a file",
         [&canary] { ASSERT_EQ(symlink(canary.c_str(), TQ_PATH_KFB_FIFO), 0); }},
        {"a FIFO open to others",
         []
         {
             ASSERT_EQ(mkfifo(TQ_PATH_KFB_FIFO, 0600), 0);
             chmod(TQ_PATH_KFB_FIFO, 0622);
         }},
    };
    // As root: another user's FIFO in the shared folder.
    if (geteuid() == 0)
        cases.push_back({"another user's FIFO", []
                         {
                             ASSERT_EQ(mkfifo(TQ_PATH_KFB_FIFO, 0600), 0);
                             ASSERT_EQ(chown(TQ_PATH_KFB_FIFO, 65534, 65534), 0);
                         }});
    Key("rp08");
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        writeFile(canary, "canary");
        unlink(TQ_PATH_KFB_FIFO);
        c.make();
        dtest::DaemonLog log;
        Daemon& d = Published(1);
        kill(d.Pid(), SIGUSR1);
        // The signal's handling ends with that line once the path is refused.
        EXPECT_TRUE(dtest::waitFor([&log] { return log.Has("open pipe failed"); }, 10000))
            << log.Text();
        EXPECT_TRUE(d.Running());
        EXPECT_EQ(readFile(canary), "canary");
        EXPECT_TRUE(log.Has("not the daemon's own FIFO") || log.Has("is no FIFO")) << log.Text();
        EXPECT_FALSE(log.Has("open pipe over"));
        long took = 0;
        EXPECT_EQ(d.Signal(SIGINT, 10000, &took), 0);
        m_daemons.clear();
        dtest::removeStagedNames();
    }
    // A free path: the daemon's FIFO, its user's, mode 0600.
    unlink(TQ_PATH_KFB_FIFO);
    Daemon& d = Published(1);
    struct stat st;
    ASSERT_EQ(lstat(TQ_PATH_KFB_FIFO, &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(Served(d));
}

// A second client while the first one's dialog is open: each its own answer,
// the second after the first.
TEST_F(RequestPipeE2e, TwoClientsAtOnceAreServedInTurn)
{
    Key("rp09", {"--user-pin", kUserPin, "--pin-changed"});
    Daemon& d = Published(1);
    std::future<std::string> first = AskLater(d, "TQUIEx_VerifyPin i1");
    const std::string id = WindowOf(d.Pid());
    ASSERT_FALSE(id.empty());
    std::future<std::string> second = AskLater(d, "TQUIEx_InitToken x");
    SleepMs(1500);
    EXPECT_EQ(second.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "the second waits for the first";
    TypeInto(id, {kUserPin});
    EXPECT_EQ(first.get(), "0");
    EXPECT_EQ(second.get(), kFailed);
}

// The flows' client: the same request and answers through the flow library
// of this process.
TEST_F(RequestPipeE2e, TheFlowsClientGetsTheSameAnswers)
{
    keysim::KeysimClient& key = Key("rp10", {"--user-pin", kUserPin, "--pin-changed"});
    Daemon& d = Published(1);
    ASSERT_EQ(LoadTQUIExtendLib(), 1);
    // Exported, bound by no loader: taken from the library the loader opened.
    void* flows = dlopen(TQ_PATH_LIB_TQUIEXTEND, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(flows, nullptr);
    using SignalVerify = unsigned long (*)(void**, void**, unsigned long);
    auto signalVerify = reinterpret_cast<SignalVerify>(dlsym(flows, "TQUIEx_SignalVerifyPin"));
    ASSERT_NE(signalVerify, nullptr);
    std::future<unsigned long> asked = std::async(std::launch::async,
                                                  [signalVerify]
                                                  {
                                                      void* dev = nullptr;
                                                      void* k = nullptr;
                                                      return signalVerify(&dev, &k, 255);
                                                  });
    const std::string id = WindowOf(d.Pid());
    ASSERT_FALSE(id.empty());
    TypeInto(id, {kUserPin});
    // Verified in the daemon; the simulated key holds no container to hand back.
    EXPECT_EQ(asked.get(), TQ_ERROR_GENERAL);
    EXPECT_EQ(key.InfoValue("security"), "3");
    dlclose(flows);
    FreeTQUIExtendLib();
}

// ---- many clients of the flows' own client code at once -----------------

namespace
{
using SignalVerify = unsigned long (*)(void**, void**, unsigned long);

// Run in a process of its own (RequestPipeClient.Run): the staged flow
// library's client asks the daemon ROUNDS times and writes each answer, in
// hex, one a line, into OUT.
const char kRoundsVar[] = "TQ_PIPE_CLIENT_ROUNDS";
const char kOutVar[] = "TQ_PIPE_CLIENT_OUT";
const char kClientName[] = "pipe-client";  // its argv[0]
// With it: once the file it names is there, another thread of the client
// forks a child that writes its pid into the file + ".pid" and then waits
// (as a host's worker forked while a request runs does).
const char kForkVar[] = "TQ_PIPE_CLIENT_FORK";
// With it, N: after its first N rounds the client forks; the child asks the
// rest, and the client ends as the child does.
const char kForkAfterVar[] = "TQ_PIPE_CLIENT_FORK_AFTER";

// env: "NAME=value" entries set in the client.
pid_t startClient(int rounds, const std::string& out, const std::vector<std::string>& env = {})
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0)
    {
        setenv(kRoundsVar, std::to_string(rounds).c_str(), 1);
        setenv(kOutVar, out.c_str(), 1);
        for (const std::string& e : env)
            putenv(const_cast<char*>(e.c_str()));
        execl("/proc/self/exe", kClientName, "--gtest_filter=RequestPipeClient.Run",
              "--gtest_brief=1", static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

// Ended within the time: true with its status; the others are killed.
bool ended(pid_t pid, long untilMs, int* status)
{
    while (NowMs() < untilMs)
    {
        if (waitpid(pid, status, WNOHANG) == pid)
            return true;
        SleepMs(50);
    }
    kill(pid, SIGKILL);
    waitpid(pid, status, 0);
    return false;
}

uid_t secondUser()
{
    const passwd* user = getpwnam("tqtest");
    return user != nullptr ? user->pw_uid : 65534;
}

// The environment of a daemon whose PIN verification answers each request
// with a number of its own (0x76000001 for its first): the stand-in needs no
// dialog, but the daemon asks for a display before it runs a flow.
const std::vector<std::string> kStandinDaemon = {std::string("LD_PRELOAD=") + FLOW_STANDIN_LIB,
                                                 "QT_QPA_PLATFORM=offscreen", "-DISPLAY",
                                                 "-WAYLAND_DISPLAY"};

std::string standinAnswer(unsigned call)
{
    char text[16];
    snprintf(text, sizeof text, "%lx", 0x76000000UL + call);
    return text;
}

// The replies the daemon logged, per pid, in their order, as the flows'
// client answers them (hex).
std::map<long, std::vector<std::string>> repliesByPid(const std::string& log)
{
    std::map<long, std::vector<std::string>> out;
    const std::regex line("sendSignalBack\\(\\): reply (-?[0-9]+) to pid ([0-9]+)");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
         ++it)
    {
        char text[16];
        snprintf(text, sizeof text, "%x",
                 static_cast<unsigned>(static_cast<int>(std::stol((*it)[1]))));
        out[std::stol((*it)[2])].push_back(text);
    }
    return out;
}

std::vector<std::string> linesOf(const std::string& path)
{
    std::vector<std::string> lines;
    std::istringstream in(readFile(path));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Whether the client has the request pipe open (at its lock). Only once it
// runs as the client (its command line is startClient's): before its exec
// it holds the test's descriptors, and with them the test's own hold of the
// pipe's lock.
bool holdsThePipe(pid_t pid)
{
    const std::string cmdline = readFile("/proc/" + std::to_string(pid) + "/cmdline");
    if (cmdline.compare(0, sizeof kClientName, kClientName, sizeof kClientName) != 0)
        return false;
    struct stat fifo;
    if (stat(TQ_PATH_KFB_FIFO, &fifo) != 0)
        return false;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr)
        return false;
    bool found = false;
    while (dirent* e = readdir(d))
    {
        struct stat st;
        if (e->d_name[0] != '.' && stat((dir + "/" + e->d_name).c_str(), &st) == 0 &&
            st.st_dev == fifo.st_dev && st.st_ino == fifo.st_ino)
            found = true;
    }
    closedir(d);
    return found;
}

// A process of the test's user that SIGUSR1 and SIGUSR2 would end, given
// the pid of one that has ended; none (pid -1) where the test may not place
// pids (only root may, in its process namespace).
struct Impostor
{
    pid_t pid = -1;
    explicit Impostor(pid_t at)
    {
        pid = tqtest::ForkAtPid(at,
                                []
                                {
                                    // Nothing of the test's (its hold of
                                    // the pipe's lock) stays open in it.
                                    for (int fd = 3; fd < 1024; ++fd)
                                        close(fd);
                                    signal(SIGUSR1, SIG_DFL);
                                    signal(SIGUSR2, SIG_DFL);
                                    for (;;)
                                        pause();
                                    return 0;
                                });
    }
    // "alive", or how it ended.
    std::string State()
    {
        int status = 0;
        if (pid <= 0)
            return "none";
        if (waitpid(pid, &status, WNOHANG) == 0)
            return "alive";
        pid = -1;
        return WIFSIGNALED(status) ? "ended by signal " + std::to_string(WTERMSIG(status))
                                   : "ended with " + std::to_string(WEXITSTATUS(status));
    }
    ~Impostor()
    {
        if (pid > 0)
        {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};
}  // namespace

TEST(RequestPipeClient, Run)
{
    const char* rounds = getenv(kRoundsVar);
    const char* out = getenv(kOutVar);
    if (rounds == nullptr || out == nullptr)
        GTEST_SKIP() << "run by the test of many clients";
    void* flows = dlopen(TQ_PATH_LIB_TQUIEXTEND, RTLD_NOW | RTLD_LOCAL);
    auto signalVerify =
        flows ? reinterpret_cast<SignalVerify>(dlsym(flows, "TQUIEx_SignalVerifyPin")) : nullptr;
    // Bound as a host binds it: its settings read.
    using InitCtx = unsigned long (*)();
    auto initCtx = flows ? reinterpret_cast<InitCtx>(dlsym(flows, "TQUIEx_InitCtx")) : nullptr;
    if (signalVerify == nullptr || initCtx == nullptr || (initCtx() & 0xFFFF) != 1)
        _exit(3);
    FILE* f = fopen(out, "w");
    if (f == nullptr)
        _exit(4);
    const char* forkAt = getenv(kForkVar);
    if (forkAt != nullptr)
    {
        const std::string when = forkAt, pidFile = when + ".pid";
        std::thread(
            [when, pidFile]
            {
                while (access(when.c_str(), F_OK) != 0)
                    usleep(10 * 1000);
                if (fork() != 0)
                    return;
                // Only what a forked child of a threaded process may do.
                const int fd = open(pidFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                char text[16];
                char* at = text + sizeof text;
                for (unsigned pid = static_cast<unsigned>(getpid());
                     at == text + sizeof text || pid > 0; pid /= 10)
                    *--at = static_cast<char>('0' + pid % 10);
                const ssize_t n = text + sizeof text - at;
                if (fd < 0 || write(fd, at, static_cast<size_t>(n)) != n)
                    _exit(5);
                close(fd);
                for (;;)
                    pause();
            })
            .detach();
    }
    const char* forkAfter = getenv(kForkAfterVar);
    for (int i = 0, n = atoi(rounds); i < n; ++i)
    {
        if (forkAfter != nullptr && i == atoi(forkAfter))
        {
            const pid_t child = fork();
            if (child < 0)
                _exit(6);
            int status = 0;
            if (child > 0)
                _exit(waitpid(child, &status, 0) == child && WIFEXITED(status) ? WEXITSTATUS(status)
                                                                               : 7);
        }
        void* dev = nullptr;
        void* key = nullptr;
        fprintf(f, "%lx\n", signalVerify(&dev, &key, 255));
        fflush(f);
    }
    fclose(f);
    _exit(0);
}

// Eight clients of the flows' client code, 1,000 requests: every one gets its
// own answer (each request's answer is a number of its own, and each client
// gets exactly the answers the daemon sent its pid, in their order), none
// waits for ever, and the daemon reads nothing but the requests. As root,
// another local user meanwhile can neither open the pipe nor hold its lock,
// nor signal the daemon.
TEST_F(RequestPipeE2e, EightClientsAtOnceEachGetTheirOwnAnswers)
{
    Key("rp11");
    Daemon& d = Published(1, kStandinDaemon);
    const int kClients = 8, kRounds = 125;
    std::vector<pid_t> clients;
    std::vector<std::string> outs;
    for (int c = 0; c < kClients; ++c)
    {
        outs.push_back(kWork + "/pipe-client-" + std::to_string(c) + ".out");
        unlink(outs.back().c_str());
        clients.push_back(startClient(kRounds, outs.back()));
        ASSERT_GT(clients.back(), 0);
    }
    if (geteuid() == 0)
    {
        const uid_t other = secondUser();
        pid_t intruder = fork();
        if (intruder == 0)
        {
            if (setgid(other) != 0 || setuid(other) != 0)
                _exit(10);
            int fd = open(TQ_PATH_KFB_FIFO, O_RDONLY | O_NONBLOCK);
            if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0)
                _exit(11);
            if (kill(d.Pid(), SIGUSR1) == 0)
                _exit(12);
            _exit(fd < 0 ? 0 : 13);
        }
        int status = -1;
        ASSERT_TRUE(ended(intruder, NowMs() + 10000, &status));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "the other user reached the pipe or the daemon: " << status;
    }
    const long until = NowMs() + 300000;
    std::map<std::string, int> answers;
    for (int c = 0; c < kClients; ++c)
    {
        int status = -1;
        EXPECT_TRUE(ended(clients[c], until, &status)) << "client " << c << " still waits";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c << ": " << status;
        for (const std::string& a : linesOf(outs[c]))
            ++answers[a];
        EXPECT_EQ(linesOf(outs[c]).size(), static_cast<size_t>(kRounds)) << "client " << c;
    }
    const std::string log = m_log->Text();
    // Every request's answer is another, and each reached its own client.
    std::map<std::string, int> expected;
    for (int call = 1; call <= kClients * kRounds; ++call)
        expected[standinAnswer(call)] = 1;
    EXPECT_EQ(answers, expected);
    const std::map<long, std::vector<std::string>> sent = repliesByPid(log);
    for (int c = 0; c < kClients; ++c)
    {
        const auto it = sent.find(clients[c]);
        EXPECT_TRUE(it != sent.end() && it->second == linesOf(outs[c]))
            << "client " << c << " has answers the daemon sent another";
    }
    std::map<std::string, int> lengths;
    const std::regex len("read pipe len ([0-9]+)");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), len); it != std::sregex_iterator();
         ++it)
        ++lengths[(*it)[1]];
    int requests = 0;
    for (const auto& l : lengths)
    {
        // "TQUIEx_VerifyPin i1 PID:" and the pid's digits.
        EXPECT_TRUE(std::stoi(l.first) >= 25 && std::stoi(l.first) <= 34) << l.first;
        requests += l.second;
    }
    EXPECT_EQ(requests, kClients * kRounds) << "each request read once, nothing else";
    EXPECT_EQ(log.find("form no request"), std::string::npos);
    EXPECT_EQ(log.find("did not read the reply"), std::string::npos);
    EXPECT_TRUE(d.Running());
}

// A client held for 6 s at the write of its frame (as one stopped there, or
// not scheduled on a loaded machine, is), with a second client behind it:
// the daemon reads every request whatever the delay (longer than its own 5 s
// wait for a frame after a wake), and both clients get their answers.
TEST_F(RequestPipeE2e, AClientHeldAtItsFrameHoldsUpNoLaterClient)
{
    Key("rp12");
    Daemon& d = Published(1, kStandinDaemon);
    (void)d;
    const std::string held = kWork + "/held.out", next = kWork + "/next.out";
    unlink(held.c_str());
    unlink(next.c_str());
    const pid_t a = startClient(1, held,
                                {std::string("LD_PRELOAD=") + FRAME_DELAY_LIB,
                                 std::string("TQ_TEST_FRAME_DELAY_PIPE=") + TQ_PATH_KFB_FIFO,
                                 "TQ_TEST_FRAME_DELAY_MS=6000"});
    ASSERT_GT(a, 0);
    ASSERT_TRUE(dtest::waitFor([a] { return holdsThePipe(a); }, 10000));
    const pid_t b = startClient(1, next);
    ASSERT_GT(b, 0);
    const long until = NowMs() + 30000;
    int status = -1;
    EXPECT_TRUE(ended(a, until, &status)) << "the held client got no answer";
    EXPECT_TRUE(ended(b, until, &status)) << "the client behind it got no answer";
    EXPECT_EQ(linesOf(held), std::vector<std::string>{standinAnswer(1)}) << m_log->Text();
    EXPECT_EQ(linesOf(next), std::vector<std::string>{standinAnswer(2)});
    EXPECT_FALSE(m_log->Has("no signal to process")) << "a wake found no frame";
}

// A client that forks while its request runs (a host's worker, forked by
// another thread): the child keeps none of the client's hold of the pipe's
// lock, so a later client is served while the child lives on.
TEST_F(RequestPipeE2e, AChildForkedDuringARequestHoldsUpNoLaterClient)
{
    Key("rp15");
    const std::string hold = kWork + "/flow-hold-fork", forkAt = kWork + "/fork-now",
                      childPid = forkAt + ".pid";
    for (const std::string& f : {hold, forkAt, childPid})
        unlink(f.c_str());
    std::vector<std::string> env = kStandinDaemon;
    env.push_back("TQ_TEST_FLOW_HOLD=" + hold);
    Published(1, env);
    struct Child
    {
        const std::string& file;
        ~Child()
        {
            const pid_t pid = static_cast<pid_t>(atoi(readFile(file).c_str()));
            if (pid > 1)
                kill(pid, SIGKILL);
        }
    } child{childPid};

    writeFile(hold, "");
    const std::string outA = kWork + "/forking.out", outB = kWork + "/after-fork.out";
    unlink(outA.c_str());
    unlink(outB.c_str());
    dtest::DaemonLog read;
    const pid_t a = startClient(1, outA, {std::string(kForkVar) + "=" + forkAt});
    ASSERT_GT(a, 0);
    ASSERT_TRUE(
        dtest::waitFor([&read, a] { return read.Has("PID:" + std::to_string(a) + "\n"); }, 20000))
        << read.Text();
    writeFile(forkAt, "");
    ASSERT_TRUE(dtest::waitFor([&childPid] { return !readFile(childPid).empty(); }, 10000));
    unlink(hold.c_str());
    int status = -1;
    EXPECT_TRUE(ended(a, NowMs() + 20000, &status));
    EXPECT_EQ(linesOf(outA), std::vector<std::string>{standinAnswer(1)});
    const pid_t b = startClient(1, outB);
    ASSERT_GT(b, 0);
    EXPECT_TRUE(ended(b, NowMs() + 20000, &status)) << "the forked child holds the pipe's lock";
    EXPECT_EQ(linesOf(outB), std::vector<std::string>{standinAnswer(2)});
}

// The daemon restarted while clients queue for the pipe (the pipe kept, or
// made anew at its path), and its old pid given to another process of the
// user (as root, who may place pids): the queued clients ask the daemon that
// runs when their turn comes, through the pipe at the path, the request
// of a client the old daemon had taken ends at once with 0x10000001, and the
// process at the old pid gets no signal. The daemon's reply does not go to a
// process given the pid of a client that ended either.
TEST_F(RequestPipeE2e, ARestartWhileClientsQueueIsFollowedAndOldPidsAreNeverSignalled)
{
    Key("rp13");
    const std::string hold = kWork + "/flow-hold";
    unlink(hold.c_str());
    std::vector<std::string> env = kStandinDaemon;
    env.push_back("TQ_TEST_FLOW_HOLD=" + hold);
    auto start = [&]() -> Daemon&
    {
        dtest::DaemonLog log;
        m_daemons.emplace_back(new Daemon());
        Daemon& d = *m_daemons.back();
        EXPECT_TRUE(d.Start(TQ_PATH_KFBDAEMON, "", "", env));
        EXPECT_TRUE(dtest::waitFor(
            [&log] { return log.Has("leave threadEnumDevice") && dtest::presentCount() == 1; },
            20000))
            << d.Output() << log.Text();
        return d;
    };
    auto killed = [](Daemon& d)
    {
        long took = 0;
        const pid_t pid = d.Pid();
        d.Signal(SIGKILL, 10000, &took);
        return pid;
    };
    const bool place = geteuid() == 0;

    // The clients queue behind the pipe's lock, held here, while the daemon
    // restarts: with the pipe kept, and with a new one at the path (the old
    // one removed before the new daemon starts).
    Daemon* running = &start();
    for (const bool newPipe : {false, true})
    {
        SCOPED_TRACE(newPipe ? "a new pipe" : "the same pipe");
        const int lock = open(TQ_PATH_KFB_FIFO, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(lock, 0);
        ASSERT_EQ(flock(lock, LOCK_EX), 0);
        std::vector<pid_t> queued;
        std::vector<std::string> outs;
        for (int c = 0; c < 3; ++c)
        {
            outs.push_back(kWork + "/queued-" + std::to_string(c) + ".out");
            unlink(outs.back().c_str());
            queued.push_back(startClient(1, outs.back()));
            ASSERT_GT(queued.back(), 0);
        }
        for (pid_t q : queued)
            ASSERT_TRUE(dtest::waitFor([q] { return holdsThePipe(q); }, 10000)) << "not queued";
        const pid_t old = killed(*running);
        Impostor atOld(place ? old : -1);
        if (place)
        {
            ASSERT_EQ(atOld.pid, old) << "the old pid could not be given to another process";
        }
        if (newPipe)
            unlink(TQ_PATH_KFB_FIFO);
        running = &start();
        close(lock);
        std::map<std::string, int> answers;
        for (size_t c = 0; c < queued.size(); ++c)
        {
            int status = -1;
            EXPECT_TRUE(ended(queued[c], NowMs() + 30000, &status)) << "client " << c << "\n"
                                                                    << m_log->Text();
            for (const std::string& a : linesOf(outs[c]))
                ++answers[a];
        }
        EXPECT_EQ(answers,
                  (std::map<std::string, int>{
                      {standinAnswer(1), 1}, {standinAnswer(2), 1}, {standinAnswer(3), 1}}))
            << "each asked the daemon that runs now";
        if (place)
        {
            EXPECT_EQ(atOld.State(), "alive") << "the process at the old daemon's pid";
        }
    }
    Daemon& second = *running;

    // A client whose request the daemon took: the daemon killed meanwhile.
    writeFile(hold, "");
    const std::string taken = kWork + "/taken.out";
    unlink(taken.c_str());
    dtest::DaemonLog served;
    const pid_t e = startClient(1, taken);
    ASSERT_GT(e, 0);
    ASSERT_TRUE(dtest::waitFor(
        [&served, e] { return served.Has("PID:" + std::to_string(e) + "\n"); }, 20000))
        << served.Text();
    const pid_t old2 = killed(second);
    Impostor atOld2(place ? old2 : -1);
    if (place)
    {
        ASSERT_EQ(atOld2.pid, old2);
    }
    int status = -1;
    EXPECT_TRUE(ended(e, NowMs() + 5000, &status)) << "still waits on the daemon that ended";
    EXPECT_EQ(linesOf(taken), std::vector<std::string>{"10000001"});
    if (place)
    {
        EXPECT_EQ(atOld2.State(), "alive");
    }
    unlink(hold.c_str());
    if (!place)
        return;

    // A client that ended while its dialog ran, its pid given to another
    // process before the answer.
    Daemon& third = start();
    (void)third;
    writeFile(hold, "");
    const std::string gone = kWork + "/gone.out";
    dtest::DaemonLog reply;
    const pid_t f = startClient(1, gone);
    ASSERT_GT(f, 0);
    ASSERT_TRUE(dtest::waitFor([&reply, f] { return reply.Has("PID:" + std::to_string(f) + "\n"); },
                               20000));
    kill(f, SIGKILL);
    waitpid(f, nullptr, 0);
    Impostor atClient(f);
    ASSERT_EQ(atClient.pid, f);
    unlink(hold.c_str());
    EXPECT_TRUE(dtest::waitFor(
        [&reply, f] { return reply.Has("no reply to pid " + std::to_string(f)); }, 10000))
        << reply.Text();
    SleepMs(300);  // a signal sent has reached its target
    EXPECT_EQ(atClient.State(), "alive") << "the process given the ended client's pid";
}

// A daemon that stops (as under a debugger) before it reads a request, and
// one whose dialog stays open: the client gives up at the bounds, with
// 0x10000001, and lets the pipe go; a request given up before the daemon
// read it is never served, and the late answer to one given up after it
// ends no process and is taken for no later request's answer, the client's
// or a forked child's.
TEST_F(RequestPipeE2e, AClientGivesUpAtTheBoundsAndALateAnswerEndsNobody)
{
    Key("rp14");
    const std::string config = readFile(TQ_PATH_CONFIG_FILE);
    const size_t at = config.find("[PIN]\n");
    ASSERT_NE(at, std::string::npos);
    replaceFile(TQ_PATH_CONFIG_FILE,
                config.substr(0, at + 6) + "DaemonRequestWaitTime = 12\n" + config.substr(at + 6));
    struct Restore
    {
        const std::string& text;
        ~Restore() { replaceFile(TQ_PATH_CONFIG_FILE, text); }
    } restore{config};
    const std::string hold = kWork + "/flow-hold-bounds";
    unlink(hold.c_str());
    std::vector<std::string> env = kStandinDaemon;
    env.push_back("TQ_TEST_FLOW_HOLD=" + hold);
    Daemon& d = Published(1, env);

    // Stopped: the first client takes its request back after 10 s, the
    // second gives up at its deadline (12 s) while the daemon still sleeps.
    kill(d.Pid(), SIGSTOP);
    const std::string outA = kWork + "/stopped-a.out", outB = kWork + "/stopped-b.out";
    unlink(outA.c_str());
    unlink(outB.c_str());
    const long t0 = NowMs();
    const pid_t a = startClient(1, outA);
    ASSERT_TRUE(dtest::waitFor([a] { return holdsThePipe(a); }, 10000));
    const pid_t b = startClient(1, outB);
    int status = -1;
    EXPECT_TRUE(ended(a, t0 + 25000, &status));
    const long tookA = NowMs() - t0;
    EXPECT_TRUE(ended(b, t0 + 25000, &status));
    const long tookB = NowMs() - t0;
    EXPECT_EQ(linesOf(outA), std::vector<std::string>{"10000001"});
    EXPECT_EQ(linesOf(outB), std::vector<std::string>{"10000001"});
    EXPECT_GE(tookA, 9500);
    EXPECT_GE(tookB, 11500);
    kill(d.Pid(), SIGCONT);
    const std::string outC = kWork + "/after.out";
    unlink(outC.c_str());
    const pid_t c = startClient(1, outC);
    EXPECT_TRUE(ended(c, NowMs() + 20000, &status));
    EXPECT_EQ(linesOf(outC), std::vector<std::string>{standinAnswer(1)})
        << "a request given up before the daemon read it was served";

    // A dialog that stays open: the client's first request gives up at 12 s;
    // its second, asked at once (by the client, or by a child it forked then,
    // which is owed none of its parent's answers), gets its own answer after
    // the first one's late answer has come.
    unsigned call = 1;
    for (const bool byChild : {false, true})
    {
        SCOPED_TRACE(byChild ? "the second asked by a child forked after the first"
                             : "the second asked by the client");
        writeFile(hold, "");
        const std::string outX = kWork + "/open-dialog.out";
        unlink(outX.c_str());
        const long t1 = NowMs();
        std::vector<std::string> env;
        if (byChild)
            env.push_back(std::string(kForkAfterVar) + "=1");
        const pid_t x = startClient(2, outX, env);
        ASSERT_GT(x, 0);
        EXPECT_TRUE(dtest::waitFor([&outX] { return !linesOf(outX).empty(); }, 20000));
        EXPECT_GE(NowMs() - t1, 11500);
        unlink(hold.c_str());
        EXPECT_TRUE(ended(x, NowMs() + 20000, &status));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "ended by the late answer? " << status;
        const std::string late = standinAnswer(++call), own = standinAnswer(++call);
        EXPECT_EQ(linesOf(outX), (std::vector<std::string>{"10000001", own}));
        const auto sent = repliesByPid(m_log->Text());
        const auto it = sent.find(x);
        const std::vector<std::string> toX =
            byChild ? std::vector<std::string>{late} : std::vector<std::string>{late, own};
        EXPECT_TRUE(it != sent.end() && it->second == toX) << m_log->Text();
    }
    EXPECT_TRUE(d.Running());
}
