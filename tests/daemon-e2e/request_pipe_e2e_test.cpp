// The key daemon's request pipe over the real chain: the staged kfbdaemon on
// an X server of the test's own, the private PC/SC daemon, the reader driver
// and simulated keys. The client is a bash script written from the wire
// format (kill -USR1, the frame printed into the pipe, a trap on USR2, the
// reply read with dd); the daemon's windows are found by its pid and typed
// into with xdotool. Canary processes of the test's user with SIGUSR2's
// default action show that no stray reply signal goes out.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <regex>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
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

// client.sh DAEMON TEXT [PIDTEXT [WAIT [STOP [noread]]]]: one request, under
// the pipe's lock, which it holds as a client does from before its frame
// until it has read its answer (perl takes it on a descriptor of the pipe,
// then execs the script in its own process); prints the reply, "no-reply"
// when no SIGUSR2 came within WAIT tenths of a second. With STOP: STOP.sent
// is made once the frame is written, and the wait ends early once STOP is
// there. With noread: the reply is never read.
const char kClientScript[] = R"(#!/bin/bash
fifo=)" TQ_PATH_KFB_FIFO R"(
if [ -z "$TQ_PIPE_LOCKED" ]; then
  export TQ_PIPE_LOCKED=1
  exec perl -e 'use Fcntl qw(:flock O_RDONLY O_NONBLOCK); $^F = 255;
    sysopen(my $p, shift, O_RDONLY | O_NONBLOCK) or exit 2; flock($p, LOCK_EX) or exit 2;
    exec @ARGV or exit 2' "$fifo" "$0" "$@"
fi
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
[ "$6" != noread ] || exit 0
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
    // ("no-reply" when none did). The client listens until the daemon has
    // read its frame and refused it, and a while after; then it ends (it
    // holds the pipe's lock meanwhile) and a next request is served;
    // *served: whether that one was.
    std::string NoReplyThenServed(const Daemon& d, const std::string& pid, bool* served)
    {
        const std::string stop = kWork + "/no-reply-stop", sent = stop + ".sent";
        unlink(stop.c_str());
        unlink(sent.c_str());
        dtest::DaemonLog log;
        std::future<std::string> asked = std::async(
            std::launch::async,
            [&]
            {
                return trimmed(Shell("timeout 200 " + kClient + " " + std::to_string(d.Pid()) +
                                     " 'TQUIEx_VerifyPin x1' '" + pid + "' 200 " + stop));
            });
        const bool refused =
            dtest::waitFor([&sent] { return access(sent.c_str(), F_OK) == 0; }, 20000) &&
            dtest::waitFor(
                [&log]
                { return log.Has("holds no turn at the pipe") || log.Has("form no request"); },
                10000);
        SleepMs(300);  // a stray signal has reached its target
        writeFile(stop, "");
        const std::string answer = asked.get();
        *served = refused && Served(d);
        return answer;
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

// A frame that names a pid other than its writer's (the client that holds
// the pipe's lock) is served for nobody: no canary gets SIGUSR2, and the
// next request is answered.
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
    EXPECT_TRUE(m_log->Has("holds no turn at the pipe: not served"));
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
    // The client that never reads its reply lets the pipe go as it ends: the
    // daemon takes its reply back, then the next request is served.
    const std::string stop = kWork + "/stuck-stop";
    const struct
    {
        const char* what;
        std::string shell;
        const char* served;  // what the daemon logs before the next is served
    } clients[] = {
        {"a frame of 0x82 FF FF", "kill -USR1 " + pid + "; printf '\\202\\377\\377' > " + fifo, ""},
        {"a signal and nothing written", "kill -USR1 " + pid, ""},
        {"half a frame", "kill -USR1 " + pid + "; printf '\\034TQUIEx_Veri' > " + fifo, ""},
        {"a reply never read",
         kClient + " " + pid + " 'TQUIEx_VerifyPin x1' '' 80 " + stop + " noread",
         "did not read the reply"},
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
        if (*c.served)
        {
            EXPECT_TRUE(dtest::waitFor([&] { return m_log->Has(c.served); }, 10000))
                << m_log->Text();
            writeFile(stop, "");
        }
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
// With it: the client asks until the file it names is there (ROUNDS at
// most), 2 ms apart, and writes each answer with the times it asked and was
// answered (CLOCK_MONOTONIC, ns): "answer asked answered".
const char kUntilVar[] = "TQ_PIPE_CLIENT_UNTIL";
// With it: the client makes itself not dumpable first (its descriptors are
// then root's to look at, not its own user's).
const char kUndumpableVar[] = "TQ_PIPE_CLIENT_UNDUMPABLE";

long long monotonicNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// env: "NAME=value" entries set in the client; uid: the user it runs as (0:
// the test's own).
pid_t startClient(int rounds, const std::string& out, const std::vector<std::string>& env = {},
                  uid_t uid = 0)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0)
    {
        setenv(kRoundsVar, std::to_string(rounds).c_str(), 1);
        setenv(kOutVar, out.c_str(), 1);
        for (const std::string& e : env)
            putenv(const_cast<char*>(e.c_str()));
        if (uid != 0 && !tqtest::BecomeUser(uid))
            _exit(126);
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
    if (getenv(kUndumpableVar) != nullptr && prctl(PR_SET_DUMPABLE, 0) != 0)
        _exit(8);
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
    const char* until = getenv(kUntilVar);
    for (int i = 0, n = atoi(rounds); i < n; ++i)
    {
        if (until != nullptr)
        {
            if (access(until, F_OK) == 0)
                break;
            void* dev = nullptr;
            void* key = nullptr;
            const long long asked = monotonicNs();
            const unsigned long rc = signalVerify(&dev, &key, 255);
            fprintf(f, "%lx %lld %lld\n", rc, asked, monotonicNs());
            fflush(f);
            usleep(2000);
            continue;
        }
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

// A client that does not run for a while once its answer has been signalled
// (stopped, as on a loaded machine or under a debugger, for longer than the
// daemon ever waited for a read) still reads its own answer while it holds
// the pipe; one killed meanwhile leaves nothing in the pipe for the next
// client.
TEST_F(RequestPipeE2e, AClientThatRunsLateAfterItsAnswerCameStillReadsIt)
{
    Key("rp23");
    const std::string hold = kWork + "/flow-hold-late";
    unlink(hold.c_str());
    std::vector<std::string> env = kStandinDaemon;
    env.push_back("TQ_TEST_FLOW_HOLD=" + hold);
    Daemon& d = Published(1, env);
    const struct
    {
        const char* what;
        bool killed;
    } cases[] = {{"continued after 6 s", false}, {"killed while stopped", true}};
    unsigned call = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        const std::string out = kWork + "/late.out", next = kWork + "/after-late.out";
        unlink(out.c_str());
        unlink(next.c_str());
        writeFile(hold, "");
        dtest::DaemonLog log;
        const pid_t a = startClient(1, out);
        ASSERT_GT(a, 0);
        const std::string pid = std::to_string(a);
        ASSERT_TRUE(dtest::waitFor([&log, &pid] { return log.Has("PID:" + pid + "\n"); }, 20000))
            << log.Text();
        // Stopped while its flow runs: the answer and its signal come while
        // it does not run.
        kill(a, SIGSTOP);
        unlink(hold.c_str());
        const std::string answer = standinAnswer(++call);
        const std::string sent = "reply " + std::to_string(0x76000000UL + call) + " to pid " + pid;
        EXPECT_TRUE(dtest::waitFor([&log, &sent] { return log.Has(sent); }, 10000)) << log.Text();
        SleepMs(6000);
        if (c.killed)
            kill(a, SIGKILL);
        kill(a, SIGCONT);
        int status = -1;
        EXPECT_TRUE(ended(a, NowMs() + 20000, &status));
        if (c.killed)
        {
            EXPECT_TRUE(dtest::waitFor([&log] { return log.Has("did not read the reply"); }, 10000))
                << log.Text();
        }
        else
        {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            EXPECT_EQ(linesOf(out), std::vector<std::string>{answer}) << log.Text();
            EXPECT_FALSE(log.Has("did not read the reply"));
        }
        // The next client gets its own answer, not one left over.
        const pid_t b = startClient(1, next);
        ASSERT_GT(b, 0);
        EXPECT_TRUE(ended(b, NowMs() + 20000, &status));
        EXPECT_EQ(linesOf(next), std::vector<std::string>{standinAnswer(++call)}) << log.Text();
    }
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
// goes to the client only while it waits for another answer (ending no
// process, taken for no later request's answer), never once it has let the
// pipe go to a child it forked.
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
        // The late answer goes to the client while it waits for its second
        // one; once it no longer waits (its child asks), to nobody.
        const auto sent = repliesByPid(m_log->Text());
        const auto it = sent.find(x);
        if (byChild)
        {
            EXPECT_TRUE(it == sent.end()) << m_log->Text();
        }
        else
        {
            EXPECT_TRUE(it != sent.end() && it->second == (std::vector<std::string>{late, own}))
                << m_log->Text();
        }
    }
    EXPECT_TRUE(d.Running());
}

// ---- a daemon just starting, gone clients, a pipe replaced, turns --------

namespace
{
// Whether the process runs the installed key daemon (it has exec'd it).
bool runsTheDaemon(pid_t pid)
{
    char exe[4096], real[4096];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t n = readlink(link.c_str(), exe, sizeof exe - 1);
    if (n <= 0 || realpath(TQ_PATH_KFBDAEMON, real) == nullptr)
        return false;
    exe[n] = '\0';
    return strcmp(exe, real) == 0;
}

// One answer of a looping client: the answer and when it asked and was
// answered (ns).
struct Asked
{
    std::string answer;
    long long asked = 0;
    long long answered = 0;
};

std::vector<Asked> askedOf(const std::string& path)
{
    std::vector<Asked> out;
    for (const std::string& line : linesOf(path))
    {
        std::istringstream in(line);
        Asked a;
        if (in >> a.answer >> a.asked >> a.answered)
            out.push_back(a);
    }
    return out;
}

// Config.ini with [PIN] DaemonRequestWaitTime set, as long as it lives.
struct RequestWait
{
    std::string config = readFile(TQ_PATH_CONFIG_FILE);
    explicit RequestWait(int seconds)
    {
        const size_t at = config.find("[PIN]\n");
        EXPECT_NE(at, std::string::npos);
        if (at != std::string::npos)
            replaceFile(TQ_PATH_CONFIG_FILE, config.substr(0, at + 6) + "DaemonRequestWaitTime = " +
                                                 std::to_string(seconds) + "\n" +
                                                 config.substr(at + 6));
    }
    ~RequestWait() { replaceFile(TQ_PATH_CONFIG_FILE, config); }
};

long fromEnv(const char* name, long fallback)
{
    const char* v = getenv(name);
    return v != nullptr && atol(v) > 0 ? atol(v) : fallback;
}
}  // namespace

// A daemon just starting while clients of the flows' client code ask: one
// client in a loop while the daemon starts ten times, and eight clients
// queued behind the pipe's lock while the daemon is killed and started again
// (the lock let go as soon as the new process runs the program). No client's
// signal ends a start: each daemon runs until the test ends it, the looping
// client gets answers from them, and every queued client gets its own answer
// from the new one, on the key its start's look found (none is served
// before that look has ended).
TEST_F(RequestPipeE2e, NoClientsSignalEndsADaemonThatIsStarting)
{
    keysim::KeysimClient& key = Key("rp16");
    const std::string stop = kWork + "/asking-stop", out = kWork + "/asking.out";
    unlink(stop.c_str());
    unlink(out.c_str());
    // The client binds the flows once the first daemon has made the kernel's
    // segments; it asks on while the daemons after it start.
    Daemon* running = &Published(1, kStandinDaemon);
    const pid_t asking = startClient(1000000, out, {std::string(kUntilVar) + "=" + stop});
    ASSERT_GT(asking, 0);
    auto served = [&out]
    {
        int n = 0;
        for (const Asked& a : askedOf(out))
            n += a.answer != "10000001";
        return n;
    };
    ASSERT_TRUE(dtest::waitFor([&] { return served() > 0; }, 20000)) << m_log->Text();
    std::vector<std::string> endedStarts;
    for (int start = 0; start < 10; ++start)
    {
        long took = 0;
        EXPECT_EQ(running->Signal(SIGINT, 10000, &took), 0) << "start " << start;
        dtest::DaemonLog log;
        m_daemons.emplace_back(new Daemon());
        Daemon& d = *m_daemons.back();
        ASSERT_TRUE(d.Start(TQ_PATH_KFBDAEMON, "", "", kStandinDaemon));
        running = &d;
        const bool up = dtest::waitFor(
            [&] {
                return !d.Running() ||
                       (log.Has("leave threadEnumDevice") && dtest::presentCount() == 1);
            },
            20000);
        // A while of requests served before its end.
        SleepMs(300);
        if (!d.Running())
        {
            endedStarts.push_back("start " + std::to_string(start) + ": status " +
                                  std::to_string(d.Wait(0)));
            running = &Published(1, kStandinDaemon);
            continue;
        }
        EXPECT_TRUE(up) << log.Text();
    }
    EXPECT_EQ(endedStarts, std::vector<std::string>{}) << "starts a client's signal ended";
    const int before = served();
    EXPECT_TRUE(dtest::waitFor([&] { return served() > before; }, 20000))
        << "the last daemon served the looping client nothing";
    writeFile(stop, "");
    int status = -1;
    EXPECT_TRUE(ended(asking, NowMs() + 20000, &status));
    long took = 0;
    EXPECT_EQ(running->Signal(SIGINT, 10000, &took), 0);

    // Queued clients, the daemon killed and started anew.
    Daemon& first = Published(1, kStandinDaemon);
    const int lock = open(TQ_PATH_KFB_FIFO, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    std::vector<pid_t> queued;
    std::vector<std::string> outs;
    for (int c = 0; c < 8; ++c)
    {
        outs.push_back(kWork + "/starting-" + std::to_string(c) + ".out");
        unlink(outs.back().c_str());
        queued.push_back(startClient(1, outs.back()));
        ASSERT_GT(queued.back(), 0);
    }
    for (pid_t q : queued)
        ASSERT_TRUE(dtest::waitFor([q] { return holdsThePipe(q); }, 10000)) << "not queued";
    first.Kill();
    // The new daemon's look at the key takes a while (the key's first
    // answers say it is still working): the clients wait for its end.
    ASSERT_EQ(key.Control("wait 10").rfind("ok", 0), 0u);
    m_daemons.emplace_back(new Daemon());
    Daemon& second = *m_daemons.back();
    ASSERT_TRUE(second.Start(TQ_PATH_KFBDAEMON, "", "", kStandinDaemon));
    ASSERT_TRUE(dtest::waitFor([&second] { return runsTheDaemon(second.Pid()); }, 10000));
    close(lock);
    std::map<std::string, int> answers;
    for (size_t c = 0; c < queued.size(); ++c)
    {
        EXPECT_TRUE(ended(queued[c], NowMs() + 30000, &status)) << "client " << c;
        for (const std::string& a : linesOf(outs[c]))
            ++answers[a];
    }
    std::map<std::string, int> expected;
    for (unsigned call = 1; call <= queued.size(); ++call)
        expected[standinAnswer(call)] = 1;
    EXPECT_EQ(answers, expected) << m_log->Text();
    EXPECT_TRUE(second.Running()) << "status " << second.Wait(0);
}

// The daemon started again at other moments, its new start's look at the
// key slow (the key's first answers say it is still working): eight clients
// of the flows' client code queued behind the pipe's lock while the daemon
// ends by its termination signal, or eight that ask only once the new
// process runs the program, after a kill. Each gets its own answer from the
// new daemon, on the key its look found.
TEST_F(RequestPipeE2e, ClientsOfADaemonStartedAgainAreServedOnceItsLookEnded)
{
    keysim::KeysimClient& key = Key("rp22");
    struct Case
    {
        const char* name;
        bool queued;  // behind the pipe's lock before the old daemon ends
        int end;      // how the old daemon ends
    };
    const Case cases[] = {{"queued, the daemon stopped", true, SIGINT},
                          {"asking while it starts, the daemon killed", false, SIGKILL}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Daemon& old = Published(1, kStandinDaemon);
        std::vector<pid_t> clients;
        std::vector<std::string> outs;
        auto ask = [&]
        {
            for (int i = 0; i < 8; ++i)
            {
                outs.push_back(kWork + "/again-" + std::to_string(c.queued) + "-" +
                               std::to_string(i) + ".out");
                unlink(outs.back().c_str());
                clients.push_back(startClient(1, outs.back()));
            }
        };
        const int lock = c.queued ? open(TQ_PATH_KFB_FIFO, O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
        if (c.queued)
        {
            ASSERT_GE(lock, 0);
            ASSERT_EQ(flock(lock, LOCK_EX), 0);
            ask();
            for (pid_t q : clients)
                ASSERT_TRUE(dtest::waitFor([q] { return holdsThePipe(q); }, 10000)) << "not queued";
        }
        long took = 0;
        if (c.end == SIGKILL)
            old.Kill();
        else
            EXPECT_EQ(old.Signal(c.end, 10000, &took), 0);
        ASSERT_EQ(key.Control("wait 10").rfind("ok", 0), 0u);
        m_daemons.emplace_back(new Daemon());
        Daemon& again = *m_daemons.back();
        ASSERT_TRUE(again.Start(TQ_PATH_KFBDAEMON, "", "", kStandinDaemon));
        ASSERT_TRUE(dtest::waitFor([&again] { return runsTheDaemon(again.Pid()); }, 10000));
        if (c.queued)
            close(lock);
        else
            ask();
        std::map<std::string, int> answers;
        int status = -1;
        for (size_t i = 0; i < clients.size(); ++i)
        {
            EXPECT_TRUE(ended(clients[i], NowMs() + 30000, &status)) << "client " << i;
            for (const std::string& a : linesOf(outs[i]))
                ++answers[a];
        }
        std::map<std::string, int> expected;
        for (unsigned call = 1; call <= clients.size(); ++call)
            expected[standinAnswer(call)] = 1;
        EXPECT_EQ(answers, expected) << m_log->Text();
        EXPECT_TRUE(again.Running()) << "status " << again.Wait(0);
        EXPECT_EQ(again.Signal(SIGINT, 10000, &took), 0);
    }
}

// A client gone before the daemon read its frame (ended once it had written
// the frame and signalled, while the daemon was stopped), its pid given to
// another process of the user where the test may place pids (root): the
// daemon runs no flow for it and signals nobody; the next client's request
// is the next one it serves.
TEST_F(RequestPipeE2e, AFrameWhoseClientHasGoneIsServedForNobody)
{
    Key("rp17");
    Daemon& d = Published(1, kStandinDaemon);
    const bool place = geteuid() == 0;
    // One request served first: from then on the daemon keeps the pipe open
    // between its wakes, so a frame outlives its writer.
    const std::string first = kWork + "/before-gone.out";
    unlink(first.c_str());
    int status = -1;
    const pid_t served = startClient(1, first);
    ASSERT_GT(served, 0);
    EXPECT_TRUE(ended(served, NowMs() + 20000, &status));
    ASSERT_EQ(linesOf(first), std::vector<std::string>{standinAnswer(1)});
    kill(d.Pid(), SIGSTOP);
    // Only to see the frame come: nothing is read through it.
    const int look = open(TQ_PATH_KFB_FIFO, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(look, 0);
    const std::string outA = kWork + "/gone-before.out", outB = kWork + "/after-gone.out";
    unlink(outA.c_str());
    unlink(outB.c_str());
    const pid_t a = startClient(1, outA);
    ASSERT_GT(a, 0);
    const bool written = dtest::waitFor(
        [look]
        {
            int n = 0;
            return ioctl(look, FIONREAD, &n) == 0 && n > 0;
        },
        10000);
    close(look);
    SleepMs(200);  // its signal follows the frame
    kill(a, SIGKILL);
    waitpid(a, nullptr, 0);
    ASSERT_TRUE(written) << "the client wrote no frame";
    Impostor atA(place ? a : -1);
    if (place)
    {
        ASSERT_EQ(atA.pid, a) << "the pid could not be given to another process";
    }
    kill(d.Pid(), SIGCONT);
    SleepMs(1500);
    if (place)
    {
        EXPECT_EQ(atA.State(), "alive") << "the process given the gone client's pid";
    }
    const pid_t b = startClient(1, outB);
    ASSERT_GT(b, 0);
    EXPECT_TRUE(ended(b, NowMs() + 20000, &status));
    EXPECT_EQ(linesOf(outB), std::vector<std::string>{standinAnswer(2)})
        << "a flow ran for the client that had gone\n"
        << m_log->Text();
    if (place)
    {
        EXPECT_EQ(atA.State(), "alive");
    }
    EXPECT_TRUE(d.Running());
}

// The pipe replaced at its path while a request's dialog runs (removed and
// made anew by the daemon's user): the answer goes through the pipe the
// request came from, where its client waits, and a later client is served
// through the new one.
TEST_F(RequestPipeE2e, APipeReplacedDuringAnExchangeStillCarriesItsAnswer)
{
    Key("rp18");
    RequestWait wait(12);
    const std::string hold = kWork + "/flow-hold-replaced";
    unlink(hold.c_str());
    std::vector<std::string> env = kStandinDaemon;
    env.push_back("TQ_TEST_FLOW_HOLD=" + hold);
    Daemon& d = Published(1, env);
    writeFile(hold, "");
    const std::string outA = kWork + "/replaced.out", outB = kWork + "/new-pipe.out";
    unlink(outA.c_str());
    unlink(outB.c_str());
    dtest::DaemonLog log;
    const pid_t a = startClient(1, outA);
    ASSERT_GT(a, 0);
    ASSERT_TRUE(
        dtest::waitFor([&log, a] { return log.Has("PID:" + std::to_string(a) + "\n"); }, 20000))
        << log.Text();
    ASSERT_EQ(unlink(TQ_PATH_KFB_FIFO), 0);
    ASSERT_EQ(mkfifo(TQ_PATH_KFB_FIFO, 0600), 0);
    const long t0 = NowMs();
    unlink(hold.c_str());
    int status = -1;
    EXPECT_TRUE(ended(a, t0 + 20000, &status));
    EXPECT_LT(NowMs() - t0, 5000) << "the client waited for an answer that went elsewhere";
    EXPECT_EQ(linesOf(outA), std::vector<std::string>{standinAnswer(1)}) << log.Text();
    const pid_t b = startClient(1, outB);
    ASSERT_GT(b, 0);
    EXPECT_TRUE(ended(b, NowMs() + 20000, &status));
    EXPECT_EQ(linesOf(outB), std::vector<std::string>{standinAnswer(2)}) << log.Text();
    EXPECT_TRUE(d.Running());
}

// Clients of the flows' client code asking in a loop, each request right
// after its last: the pipe goes in the order they asked. While a request
// waits, no other client gets more than two of its own requests served that
// it asked later (ties of the clocks, and the moment between a request's
// first clock reading and its place in line), where waits of a few turns
// grew to hundreds when each client tried the lock now and then.
// TQ_PIPE_TURNS_CLIENTS and TQ_PIPE_TURNS_SECONDS set the run (16 clients,
// 10 s).
TEST_F(RequestPipeE2e, WaitingClientsGetThePipeInTheOrderTheyAsked)
{
    Key("rp19");
    Daemon& d = Published(1, kStandinDaemon);
    const int clients = static_cast<int>(fromEnv("TQ_PIPE_TURNS_CLIENTS", 16));
    const long seconds = fromEnv("TQ_PIPE_TURNS_SECONDS", 10);
    const std::string stop = kWork + "/turns-stop";
    unlink(stop.c_str());
    std::vector<pid_t> pids;
    std::vector<std::string> outs;
    for (int c = 0; c < clients; ++c)
    {
        outs.push_back(kWork + "/turns-" + std::to_string(c) + ".out");
        unlink(outs.back().c_str());
        pids.push_back(startClient(1000000, outs.back(), {std::string(kUntilVar) + "=" + stop}));
        ASSERT_GT(pids.back(), 0);
    }
    SleepMs(seconds * 1000);
    writeFile(stop, "");
    std::vector<std::vector<Asked>> asked(clients);
    for (int c = 0; c < clients; ++c)
    {
        int status = -1;
        const bool done = ended(pids[c], NowMs() + 60000, &status);
        EXPECT_TRUE(done) << "client " << c;
        if (!done)
        {
            const std::string log = m_log->Text();
            ADD_FAILURE() << "the daemon's last lines:\n"
                          << log.substr(log.size() > 8000 ? log.size() - 8000 : 0);
        }
        asked[c] = askedOf(outs[c]);
        EXPECT_FALSE(asked[c].empty()) << "client " << c << " was never served";
    }
    // Each request against each other client: the requests of that client
    // it asked later and had served first.
    int worst = 0, requests = 0;
    long long longestNs = 0;
    std::string where;
    for (int c = 0; c < clients; ++c)
        for (const Asked& r : asked[c])
        {
            ++requests;
            EXPECT_NE(r.answer, "10000001") << "client " << c;
            longestNs = std::max(longestNs, r.answered - r.asked);
            const unsigned long mine = std::stoul(r.answer, nullptr, 16);
            for (int o = 0; o < clients; ++o)
            {
                if (o == c)
                    continue;
                int overtook = 0;
                for (const Asked& x : asked[o])
                    overtook += x.asked > r.asked && std::stoul(x.answer, nullptr, 16) < mine;
                if (overtook > worst)
                {
                    worst = overtook;
                    where = "client " + std::to_string(c) + "'s request answered " + r.answer +
                            " after " + std::to_string((r.answered - r.asked) / 1000000) +
                            " ms: client " + std::to_string(o) + " overtook it " +
                            std::to_string(overtook) + " times";
                }
            }
        }
    printf(
        "%d clients, %d requests in %ld s, longest wait %lld ms, most turns taken by "
        "one later asker %d\n",
        clients, requests, seconds, longestNs / 1000000, worst);
    EXPECT_LE(worst, 2) << where;
    EXPECT_TRUE(d.Running());
}

namespace
{
// Locks of another file that come and go by the hundred while it lives: the
// kernel's list of locks is long and changes while it is read. Bytes two
// apart (no two locks merge), half of them locked, the other half in the
// next round.
class LockChurn
{
public:
    explicit LockChurn(const std::string& file)
        : m_fd(open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600))
    {
        if (m_fd < 0)
            return;
        m_thread = std::thread(
            [this]
            {
                struct flock l;
                memset(&l, 0, sizeof l);
                l.l_whence = SEEK_SET;
                l.l_len = 1;
                for (unsigned round = 0; !m_done.load(); ++round)
                    for (int i = 0; i < 400; ++i)
                    {
                        l.l_start = 2 * i;
                        l.l_type = (i + round) % 2 != 0 ? F_RDLCK : F_UNLCK;
                        fcntl(m_fd, F_OFD_SETLK, &l);
                    }
            });
    }
    ~LockChurn()
    {
        m_done.store(true);
        if (m_thread.joinable())
            m_thread.join();
        if (m_fd >= 0)
            close(m_fd);
    }
    bool Runs() const { return m_fd >= 0; }

private:
    int m_fd;
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};

// Clients that ask back to back for the seconds, each with its env entries
// and as uid; false (with what failed) unless each one was served, ended in
// time and got no refusal.
::testing::AssertionResult servedBackToBack(const std::vector<std::vector<std::string>>& envs,
                                            uid_t uid, const std::string& name, long seconds)
{
    const std::string stop = kWork + "/" + name + "-stop";
    unlink(stop.c_str());
    std::vector<pid_t> pids;
    std::vector<std::string> outs;
    for (size_t c = 0; c < envs.size(); ++c)
    {
        outs.push_back(kWork + "/" + name + "-" + std::to_string(c) + ".out");
        writeFile(outs.back(), "");
        if (uid != 0 && chown(outs.back().c_str(), uid, static_cast<gid_t>(-1)) != 0)
            return ::testing::AssertionFailure() << "no answer file for the client";
        std::vector<std::string> env = envs[c];
        env.push_back(std::string(kUntilVar) + "=" + stop);
        pids.push_back(startClient(1000000, outs.back(), env, uid));
    }
    SleepMs(seconds * 1000);
    writeFile(stop, "");
    std::string failed;
    for (size_t c = 0; c < envs.size(); ++c)
    {
        int status = -1;
        if (pids[c] <= 0 || !ended(pids[c], NowMs() + 20000, &status))
            failed += "client " + std::to_string(c) + " waited for an answer; ";
        else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            failed +=
                "client " + std::to_string(c) + " ended with " + std::to_string(status) + "; ";
        const std::vector<Asked> asked = askedOf(outs[c]);
        if (asked.empty())
            failed += "client " + std::to_string(c) + " was never served; ";
        for (const Asked& r : asked)
            if (r.answer == "10000001")
            {
                failed += "client " + std::to_string(c) + " was refused; ";
                break;
            }
    }
    if (!failed.empty())
        return ::testing::AssertionFailure() << failed;
    return ::testing::AssertionSuccess();
}
}  // namespace

// Locks of another file come and go by the hundred meanwhile: every frame of
// a client that holds the pipe's lock is still served, none waits for its
// bound.
TEST_F(RequestPipeE2e, LocksComingAndGoingElsewhereKeepNoClientFromItsTurn)
{
    Key("rp20");
    Daemon& d = Published(1, kStandinDaemon);
    LockChurn churn(kWork + "/many-locks");
    ASSERT_TRUE(churn.Runs());
    EXPECT_TRUE(servedBackToBack({{}, {}, {}, {}}, 0, "locks", 6));
    EXPECT_EQ(m_log->Text().find("holds no turn at the pipe"), std::string::npos)
        << "a client's frame was not served";
    EXPECT_TRUE(d.Running());
}

// A holder who is not root: clients that made themselves not dumpable (their
// descriptors are root's to look at, not their user's) are served by that
// user's key daemon as the others are, also while locks come and go
// elsewhere.
TEST_F(RequestPipeE2e, AHoldersClientsItsDaemonCannotLookIntoAreServed)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "acting as another user needs root";
    Key("rp21");
    ASSERT_EQ(RunLauncher(), 0);
    // The stage's /tmp as a machine's is: sticky, open to every user (the
    // holder's daemon makes its request pipe there).
    struct stat tmp;
    ASSERT_EQ(stat(TQ_SYSROOT "/tmp", &tmp), 0);
    ASSERT_EQ(chmod(TQ_SYSROOT "/tmp", 01777), 0);
    struct Restore
    {
        mode_t mode;
        ~Restore() { chmod(TQ_SYSROOT "/tmp", mode); }
    } restore{tmp.st_mode & 07777};
    const uid_t holder = secondUser();
    m_daemons.emplace_back(new Daemon());
    Daemon& d = *m_daemons.back();
    ASSERT_TRUE(d.Start(TQ_PATH_KFBDAEMON, "", "", kStandinDaemon, holder));
    ASSERT_TRUE(dtest::waitFor([] { return dtest::presentCount() == 1; }, 20000)) << d.Output();
    const std::string undumpable = std::string(kUndumpableVar) + "=1";
    EXPECT_TRUE(servedBackToBack({{undumpable}, {}}, holder, "holder", 2));
    LockChurn churn(kWork + "/many-locks");
    ASSERT_TRUE(churn.Runs());
    EXPECT_TRUE(servedBackToBack({{undumpable}, {undumpable}, {}, {}}, holder, "holder-locks", 6));
    EXPECT_TRUE(d.Running()) << d.Output();
}
