// The staged key daemon over the real chain: the staged kernel, device
// library, private PC/SC daemon and reader driver, simulated keys behind the
// libusb stand-in (its plug and unplug drive the daemon's count and hotplug
// callbacks). The slot table is read from outside as any process maps it; a
// probe process registers in it, takes its events and caches PINs through
// the staged kernel as the key manager does.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <atomic>
#include <memory>
#include <thread>

#include <poll.h>
#include <pty.h>

#include "TQLockPath.h"
#include "DaemonE2e.h"
#include "OtherUser.h"
#include "ProcessIdentity.h"
#include "RunTool.h"

using namespace tqtest;
using dtest::Daemon;
using dtest::Slot;

namespace
{
const char* const kPin = "246813";

bool ok(const std::string& reply)
{
    return reply.rfind("ok", 0) == 0;
}

class DaemonE2e : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { PrepareEnvironment(); }
    void SetUp() override
    {
        ASSERT_TRUE(dtest::freshStage());
        m_log.reset(new dtest::DaemonLog());
    }
    void TearDown() override
    {
        m_probes.clear();
        m_daemons.clear();
        EXPECT_TRUE(StopPrivateDaemon());
        m_controls.clear();
        m_sims.clear();
        dtest::removeStagedNames();
        unlink(TQ_PATH_KFB_FIFO);
    }

    keysim::SimProcess* Sim(const std::string& unit, const std::vector<std::string>& args = {})
    {
        std::vector<std::string> a = {"--unit", unit};
        a.insert(a.end(), args.begin(), args.end());
        m_sims.push_back(StartSim(unit, a));
        EXPECT_NE(m_sims.back(), nullptr) << unit;
        return m_sims.back().get();
    }
    keysim::KeysimClient& Control(keysim::SimProcess* sim)
    {
        m_controls.emplace_back(new keysim::KeysimClient());
        EXPECT_TRUE(m_controls.back()->Connect(sim->SocketPath()));
        return *m_controls.back();
    }
    Daemon& StartDaemon(const std::vector<std::string>& env = {})
    {
        m_daemons.emplace_back(new Daemon());
        EXPECT_TRUE(m_daemons.back()->Start(TQ_PATH_KFBDAEMON, "", "", env));
        return *m_daemons.back();
    }
    // A daemon that publishes the number of keys.
    Daemon& Published(int keys)
    {
        Daemon& d = StartDaemon();
        EXPECT_TRUE(dtest::waitFor([keys] { return dtest::presentCount() == keys; }, 20000))
            << d.Output() << m_log->Text();
        return d;
    }
    ktest::Worker& Probe(bool bindKernel)
    {
        m_probes.emplace_back(new ktest::Worker(dtest::probeWork));
        ktest::Worker& p = *m_probes.back();
        EXPECT_EQ(p.Ask("attach"), "0");
        EXPECT_EQ(p.Ask("register"), "1");
        if (bindKernel)
        {
            EXPECT_EQ(p.Ask("bind"), "1");
        }
        return p;
    }
    // The slot whose key has the unit (its serial begins with it), -1 for none.
    static int SlotOf(const std::string& unit)
    {
        std::vector<Slot> t = dtest::slots();
        for (int n = 0; n < TQ_SLOT_COUNT; ++n)
            if (t[n].present && t[n].serial.rfind("KSIM" + unit, 0) == 0)
                return n;
        return -1;
    }
    std::string Event(ktest::Worker& probe, long ms = 15000)
    {
        return probe.Ask("event " + std::to_string(ms), static_cast<int>(ms + 5000));
    }

    std::unique_ptr<dtest::DaemonLog> m_log;
    std::vector<std::unique_ptr<keysim::SimProcess>> m_sims;
    std::vector<std::unique_ptr<keysim::KeysimClient>> m_controls;
    std::vector<std::unique_ptr<Daemon>> m_daemons;
    std::vector<std::unique_ptr<ktest::Worker>> m_probes;
};
}  // namespace

TEST_F(DaemonE2e, KeysAtStartThenPlugsAndPullsWithEventsAndThePinCacheCleared)
{
    keysim::SimProcess* a = Sim("da01");
    keysim::SimProcess* b = Sim("da02");
    Published(2);
    EXPECT_TRUE(m_log->Has("runEnumDevice() g_dwDevCount=2")) << m_log->Text();

    // The names pcsc_scan lists on the private daemon, the keys' serials and labels.
    std::vector<std::string> names = dtest::presentNames();
    std::vector<std::string> readers = ReadersWithKeys();
    std::sort(names.begin(), names.end());
    std::sort(readers.begin(), readers.end());
    EXPECT_EQ(names, readers);
    for (keysim::SimProcess* sim : {a, b})
    {
        keysim::KeysimClient& c = Control(sim);
        const std::string serial = c.InfoValue("serial");
        const std::string unit = serial.substr(4);
        const int n = SlotOf(unit);
        ASSERT_GE(n, 0) << serial;
        const Slot s = dtest::slots()[n];
        SCOPED_TRACE(serial);
        EXPECT_EQ(s.serial, serial + "1801" + std::string(4, '\0'));
        EXPECT_EQ(s.label, dtest::utf16("KEYSIM " + unit) + std::string(42, '\0'));
        EXPECT_EQ(s.flags, 3u);
    }
    // The request pipe, the owner's only.
    struct stat st;
    ASSERT_EQ(lstat(TQ_PATH_KFB_FIFO, &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ktest::Worker& probe = Probe(true);
    // A key plugged in: one "added" event, the smallest free slot.
    Sim("da03");
    EXPECT_EQ(Event(probe), "added 2");
    EXPECT_EQ(SlotOf("da03"), 2);

    // The probe caches a PIN for key a's slot; a is pulled and plugged back.
    keysim::KeysimClient& ca = Control(a);
    const int slotA = SlotOf("da01");
    ASSERT_GE(slotA, 0);
    EXPECT_EQ(probe.Ask("open " + std::to_string(slotA)), "0 0");
    EXPECT_EQ(probe.Ask(std::string("cache 0 ") + kPin), "0");
    EXPECT_EQ(probe.Ask(std::string("cached 0 1 ") + kPin), "same");
    ASSERT_TRUE(ok(ca.Control("unplug")));
    EXPECT_EQ(Event(probe), "removed " + std::to_string(slotA));
    EXPECT_FALSE(dtest::slots()[slotA].present);
    EXPECT_EQ(dtest::slots()[slotA].flags, 2u);
    ASSERT_TRUE(ok(ca.Control("plug")));
    EXPECT_EQ(Event(probe), "added " + std::to_string(slotA));
    EXPECT_EQ(probe.Ask("open " + std::to_string(slotA)), "0 1");
    EXPECT_EQ(probe.Ask(std::string("cached 1 1 ") + kPin), "10000200");
    EXPECT_EQ(probe.Ask(std::string("cached 1 2 ") + kPin), "10000200");
    EXPECT_EQ(Event(probe, 1500), "none") << "one event per plug and per pull";
    EXPECT_EQ(dtest::presentCount(), 3);
}

TEST_F(DaemonE2e, AForeignKeyHoldsUpNoArrivalAndAPullDuringAnArrivalIsPosted)
{
    Sim("df09", {"--prefix", "XKEY"});
    keysim::SimProcess* a = Sim("df01");
    Published(1);
    EXPECT_TRUE(m_log->Has("runEnumDevice() g_dwDevCount=2")) << "the foreign key is counted";
    ktest::Worker& probe = Probe(false);

    // The count never matches the kernel's list; the new key is announced at
    // once all the same (20 attempts would take 4 s).
    const long t0 = NowMs();
    keysim::SimProcess* b = Sim("df02");
    EXPECT_EQ(Event(probe), "added 1");
    EXPECT_LT(NowMs() - t0, 3500);

    // Key b comes back with its token information failing, so that its
    // arrival keeps trying; key a is pulled meanwhile.
    keysim::KeysimClient& cb = Control(b);
    keysim::KeysimClient& ca = Control(a);
    ASSERT_TRUE(ok(cb.Control("unplug")));
    EXPECT_EQ(Event(probe), "removed 1");
    ASSERT_TRUE(ok(cb.Control("inject 6A82 count 1000 ins B0")));
    dtest::DaemonLog arrival;
    ASSERT_TRUE(ok(cb.Control("plug")));
    ASSERT_TRUE(dtest::waitFor([&] { return arrival.Has("*pPostion=2"); }, 10000));
    SleepMs(600);
    ASSERT_TRUE(ok(ca.Control("unplug")));
    EXPECT_EQ(Event(probe, 3000), "removed 0");
    EXPECT_FALSE(arrival.Has("*pPostion=3"))
        << "posted by the arrival's attempts, before the removal's own enumeration";
    EXPECT_FALSE(dtest::slots()[0].present);

    // Once b answers, the same arrival publishes it.
    ASSERT_TRUE(ok(cb.Control("inject clear")));
    EXPECT_EQ(Event(probe), "added 1");
    EXPECT_EQ(SlotOf("df02"), 1);
}

TEST_F(DaemonE2e, AKeyWhoseTokenInformationFailsIsPublishedOnceItAnswers)
{
    keysim::SimProcess* a = Sim("di01");
    keysim::SimProcess* b = Sim("di02");
    (void)a;
    Published(2);
    ktest::Worker& probe = Probe(false);
    const int slotA = SlotOf("di01"), slotB = SlotOf("di02");
    ASSERT_TRUE(slotA >= 0 && slotB >= 0);
    keysim::KeysimClient& cb = Control(b);
    ASSERT_TRUE(ok(cb.Control("unplug")));
    EXPECT_EQ(Event(probe), "removed " + std::to_string(slotB));
    const std::string recordA = dtest::slots()[slotA].bytes;

    ASSERT_TRUE(ok(cb.Control("inject 6A82 count 3 ins B0")));
    ASSERT_TRUE(ok(cb.Control("log clear")));
    ASSERT_TRUE(ok(cb.Control("plug")));
    EXPECT_EQ(Event(probe), "added " + std::to_string(slotB));
    size_t refused = 0;
    for (const keysim::LogLine& l : cb.Log())
        refused += l.injected ? 1 : 0;
    EXPECT_EQ(refused, 3u) << "three reads refused before the event";
    EXPECT_EQ(SlotOf("di02"), slotB);
    EXPECT_EQ(dtest::slots()[slotB].label, dtest::utf16("KEYSIM di02") + std::string(42, '\0'));
    EXPECT_TRUE(dtest::slots()[slotA].bytes == recordA) << "the other slot's bytes changed";
    EXPECT_EQ(Event(probe, 1500), "none");
}

// A key whose token information fails through all its arrival's attempts
// and then answers: the daemon's timer publishes it, with no other event on
// the bus.
TEST_F(DaemonE2e, AKeySlowToAnswerAtItsArrivalIsPublishedOnceItAnswers)
{
    Sim("ds01");
    keysim::SimProcess* b = Sim("ds02");
    Published(2);
    ktest::Worker& probe = Probe(false);
    const int slotB = SlotOf("ds02");
    ASSERT_GE(slotB, 0);
    keysim::KeysimClient& cb = Control(b);
    ASSERT_TRUE(ok(cb.Control("unplug")));
    EXPECT_EQ(Event(probe), "removed " + std::to_string(slotB));

    ASSERT_TRUE(ok(cb.Control("inject 6A82 count 20 ins B0")));
    ASSERT_TRUE(ok(cb.Control("log clear")));
    dtest::DaemonLog arrival;
    ASSERT_TRUE(ok(cb.Control("plug")));
    auto refused = [&cb]
    {
        size_t n = 0;
        for (const keysim::LogLine& l : cb.Log())
            n += l.injected ? 1 : 0;
        return n;
    };
    // The arrival's enumeration ends with every attempt that saw the key
    // refused (the first one may come before its reader does).
    auto arrivalEnded = [&arrival]
    {
        const std::string t = arrival.Text();
        const size_t at = t.find("*pPostion=2");
        return at != std::string::npos &&
               t.find("leave threadEnumDevice()", at) != std::string::npos;
    };
    ASSERT_TRUE(dtest::waitFor(arrivalEnded, 15000)) << arrival.Text();
    EXPECT_GE(refused(), 19u);
    EXPECT_EQ(SlotOf("ds02"), -1) << "every attempt of the arrival refused";
    EXPECT_EQ(Event(probe, 10000), "added " + std::to_string(slotB)) << arrival.Text();
    EXPECT_EQ(SlotOf("ds02"), slotB);
    EXPECT_EQ(dtest::slots()[slotB].label, dtest::utf16("KEYSIM ds02") + std::string(42, '\0'));
}

// Enumerations that the kernel refuses throughout (the private PC/SC
// daemon's socket folder made writable for others without its sticky bit,
// so that the device library refuses the socket) are tried again on the
// daemon's timer once they have ended: the key present at the start is
// published, and a key pulled meanwhile gets its removal, both without
// another USB event.
TEST_F(DaemonE2e, EnumerationsRefusedThroughoutAreTriedAgainUntilTheyWork)
{
    struct stat folder;
    ASSERT_EQ(stat(TQ_PATH_PCSC_IPC_DIR, &folder), 0);
    auto refuse = [&folder](bool on)
    {
        return chmod(TQ_PATH_PCSC_IPC_DIR, on ? (folder.st_mode & 0777) | S_IWGRP | S_IWOTH
                                              : folder.st_mode & 07777) == 0;
    };
    struct Restore
    {
        std::function<bool(bool)> refuse;
        ~Restore() { refuse(false); }
    } restore{refuse};
    auto ended = [](const dtest::DaemonLog& log, const std::string& kind)
    {
        return dtest::waitFor(
            [&]
            {
                const std::string t = log.Text();
                const size_t at = t.find("*pPostion=" + kind);
                return at != std::string::npos &&
                       t.find("leave threadEnumDevice()", at) != std::string::npos;
            },
            20000);
    };

    keysim::SimProcess* a = Sim("dr01");
    ASSERT_TRUE(refuse(true));
    dtest::DaemonLog start;
    StartDaemon();
    ASSERT_TRUE(ended(start, "1")) << start.Text();
    EXPECT_TRUE(start.Has("TQToken_EnumDevice() failed")) << start.Text();
    EXPECT_EQ(dtest::presentCount(), 0);
    ASSERT_TRUE(refuse(false));
    EXPECT_TRUE(dtest::waitFor([] { return dtest::presentCount() == 1; }, 15000))
        << "the key present at the start is still unpublished\n"
        << start.Text();

    ktest::Worker& probe = Probe(false);
    const int slot = SlotOf("dr01");
    ASSERT_GE(slot, 0);
    ASSERT_TRUE(refuse(true));
    dtest::DaemonLog pull;
    ASSERT_TRUE(ok(Control(a).Control("unplug")));
    ASSERT_TRUE(ended(pull, "3")) << pull.Text();
    EXPECT_TRUE(dtest::slots()[slot].present);
    ASSERT_TRUE(refuse(false));
    EXPECT_EQ(Event(probe, 15000), "removed " + std::to_string(slot)) << pull.Text();
    EXPECT_FALSE(dtest::slots()[slot].present);
}

TEST_F(DaemonE2e, OneDaemonHoweverItIsStartedAndANewOneAfterAKill)
{
    Sim("dn01");
    Daemon& first = Published(1);
    ktest::Worker& probe = Probe(true);
    EXPECT_EQ(probe.Ask("open 0"), "0 0");
    EXPECT_EQ(probe.Ask(std::string("cache 0 ") + kPin), "0");
    const std::string before = dtest::tableBytes();

    const std::string link = std::string(DEVICE_E2E_WORK) + "/kfbdaemon-link";
    unlink(link.c_str());
    ASSERT_EQ(symlink(TQ_PATH_KFBDAEMON, link.c_str()), 0);
    struct Case
    {
        const char* what;
        std::string path, argv0, cwd;
        const char* says;
    };
    const Case cases[] = {
        {"full path", TQ_PATH_KFBDAEMON, "", "", "already exist"},
        {"relative path", TQ_PATH_KFBDAEMON, "./kfbdaemon", TQ_PATH_BIN_DIR,
         "another key daemon runs"},
        {"symbolic link", link, "", "", "another key daemon runs"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        Daemon second;
        ASSERT_TRUE(second.Start(c.path, c.argv0, c.cwd));
        EXPECT_EQ(second.Wait(20000), 0) << second.Output();
        EXPECT_NE(second.Output().find(c.says), std::string::npos) << second.Output();
        EXPECT_TRUE(dtest::tableBytes() == before) << "the slot table changed";
        EXPECT_EQ(probe.Ask(std::string("cached 0 1 ") + kPin), "same");
    }
    unlink(link.c_str());
    EXPECT_TRUE(first.Running());

    // Killed, it holds nothing: a new start runs, also with the pipe's path
    // taken by a file of someone else's.
    first.Kill();
    unlink(TQ_PATH_KFB_FIFO);
    tqtest::writeFile(TQ_PATH_KFB_FIFO, "not a pipe");
    m_probes.clear();
    Daemon& again = Published(1);
    SleepMs(500);
    EXPECT_TRUE(again.Running()) << again.Output();
    struct stat st;
    ASSERT_EQ(lstat(TQ_PATH_KFB_FIFO, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "the path is left as it was";
}

namespace
{
// What another local user does to keep the key daemon from starting: make
// and hold its instance lock's file, or run a process whose command word is
// the daemon's installed path.
std::string keepOut(const std::string& line)
{
    static pid_t lookAlike = 0;
    if (line == "holdlock")
    {
        const std::string name = ktest::simpleName(TQ_TEST_CSP_NAME) + "KFBDAEMONLOCK";
        return tqtest::HoldLockFile(TQNamedLockPath(name)) >= 0 ? "held" : "failed";
    }
    if (line == "lookalike")
    {
        lookAlike = fork();
        if (lookAlike == 0)
        {
            execlp("sleep", TQ_PATH_KFBDAEMON, "120", static_cast<char*>(nullptr));
            _exit(127);
        }
        SleepMs(200);
        return lookAlike > 0 ? "running" : "failed";
    }
    if (line == "end" && lookAlike > 0)
    {
        kill(lookAlike, SIGKILL);
        waitpid(lookAlike, nullptr, 0);
        lookAlike = 0;
    }
    return "ok";
}
}  // namespace

// Only a live key daemon of the installed program keeps a start out: another
// user's hold of the instance lock, or its process that only carries the
// daemon's path, does not; a real second start still ends with 0.
TEST_F(DaemonE2e, AnotherUsersLockOrLookAlikeKeepsNoDaemonFromStarting)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "acting as two users needs root";
    Sim("do01");
    const std::string link = std::string(DEVICE_E2E_WORK) + "/kfbdaemon-link";
    unlink(link.c_str());
    ASSERT_EQ(symlink(TQ_PATH_KFBDAEMON, link.c_str()), 0);
    const struct
    {
        const char* what;
        const char* act;
        const char* says;
    } cases[] = {
        {"another user makes and holds the instance lock's file", "holdlock", ""},
        {"another user's process carries the daemon's path", "lookalike", ""},
    };
    for (const auto& k : cases)
    {
        SCOPED_TRACE(k.what);
        ktest::Worker other(keepOut, tqtest::OtherUserId());
        ASSERT_NE(other.Ask(k.act), "failed");
        Daemon& d = Published(1);
        SleepMs(300);
        EXPECT_TRUE(d.Running()) << d.Output();
        EXPECT_NE(d.Output().find(k.says), std::string::npos) << d.Output();
        for (const std::string& path : {std::string(TQ_PATH_KFBDAEMON), link})
        {
            Daemon second;
            ASSERT_TRUE(second.Start(path));
            EXPECT_EQ(second.Wait(20000), 0) << path << "\n" << second.Output();
            EXPECT_TRUE(d.Running()) << path;
        }
        EXPECT_EQ(dtest::presentCount(), 1);
        other.Ask("end");
        m_daemons.clear();
        dtest::removeStagedNames();
    }
    unlink(link.c_str());
}

namespace
{
// What another local user runs: a setuid program of root's under the
// installed key daemon's path (su at its password prompt, on a terminal of
// its own), whose effective user is root and whose command word is the
// daemon's. "start" answers its pid once it waits at the prompt.
std::string setuidLookAlike(const std::string& line)
{
    static pid_t su = 0;
    static int terminal = -1;
    if (line == "start")
    {
        su = forkpty(&terminal, nullptr, nullptr, nullptr);
        if (su == 0)
        {
            execl("/bin/su", TQ_PATH_KFBDAEMON, "root", static_cast<char*>(nullptr));
            _exit(127);
        }
        if (su < 0)
            return "failed: no terminal";
        std::string seen;
        for (long end = NowMs() + 10000;
             NowMs() < end && seen.find("assword") == std::string::npos;)
        {
            pollfd p = {terminal, POLLIN, 0};
            char text[256];
            if (poll(&p, 1, 100) <= 0)
                continue;
            const ssize_t n = read(terminal, text, sizeof text);
            if (n <= 0)
                break;
            seen.append(text, static_cast<size_t>(n));
        }
        return seen.find("assword") != std::string::npos ? std::to_string(su) : "failed: " + seen;
    }
    if (line == "end" && su > 0)
    {
        kill(su, SIGKILL);
        waitpid(su, nullptr, 0);
        close(terminal);
        su = 0;
    }
    return "ok";
}

// The slot table's owner (-1 for none).
long tableOwner()
{
    struct stat st;
    const int fd = shm_open(dtest::slotTableName().c_str(), O_RDONLY, 0);
    const long owner = fd >= 0 && fstat(fd, &st) == 0 ? static_cast<long>(st.st_uid) : -1;
    if (fd >= 0)
        close(fd);
    return owner;
}
}  // namespace

// A setuid program of root's that another local user runs under the
// installed key daemon's path (su at its password prompt: root's effective
// user, the daemon's command word) is no key daemon of root's: the key daemon
// of a holder who is not root starts beside it and publishes the key, also
// once a key daemon of root's has run and ended. Root's own key daemon, which
// root's record names, keeps that holder's next start out (status 0, the
// table as it was).
TEST_F(DaemonE2e, ASetuidLookAlikeIsNoKeyDaemonOfRoots)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "acting as three users needs root";
    Sim("dl01");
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
    const uid_t holder = 65534;
    ktest::Worker other(setuidLookAlike, OtherUserId());
    const std::string su = other.Ask("start", 20000);
    ASSERT_EQ(su.find("failed"), std::string::npos) << su;
    {
        TQProcessId id;
        ASSERT_TRUE(NameProcess(static_cast<pid_t>(std::stol(su)), &id));
        ASSERT_EQ(id.euid, 0u) << "su runs as root";
        const std::string cmdline = readFile("/proc/" + su + "/cmdline");
        ASSERT_EQ(cmdline.substr(0, cmdline.find('\0')), TQ_PATH_KFBDAEMON);
    }
    // Published by the holder's daemon: its own table, or root's renewed in
    // place with that daemon's records (the handle's bits are its own).
    auto holderStarts = [&](const char* when, const std::string& previous)
    {
        SCOPED_TRACE(when);
        Daemon theirs;
        ASSERT_TRUE(theirs.Start(TQ_PATH_KFBDAEMON, "", "", {}, holder));
        EXPECT_TRUE(dtest::waitFor(
            [&]
            {
                return !theirs.Running() ||
                       (dtest::presentCount() == 1 &&
                        (tableOwner() == holder || dtest::tableBytes() != previous));
            },
            20000));
        SleepMs(300);
        EXPECT_TRUE(theirs.Running())
            << "the holder's key daemon ended: status " << theirs.Wait(0) << "\n"
            << theirs.Output();
        theirs.Kill();
    };
    holderStarts("beside the look-alike", "");

    // Root's key daemon: the holder's next start ends with 0, nothing changed.
    Daemon& ours = StartDaemon();
    ASSERT_TRUE(
        dtest::waitFor([] { return tableOwner() == 0 && dtest::presentCount() == 1; }, 20000))
        << ours.Output();
    const std::string before = dtest::tableBytes();
    {
        Daemon next;
        ASSERT_TRUE(next.Start(TQ_PATH_KFBDAEMON, "", "", {}, holder));
        EXPECT_EQ(next.Wait(20000), 0) << next.Output();
        EXPECT_NE(next.Output().find("already exist"), std::string::npos) << next.Output();
        EXPECT_TRUE(dtest::tableBytes() == before) << "the slot table changed";
        EXPECT_TRUE(ours.Running());
    }
    // Ended (its record stays, naming a process that has gone).
    ours.Kill();
    holderStarts("after root's key daemon ended", dtest::tableBytes());
    other.Ask("end");
}

// Another local user's own key daemon, started first over root's private
// PC/SC daemon (which serves every user), keeps root's key daemon neither
// from starting nor from publishing the key, and a process of root's uses
// the key through root's table. A key daemon of root's, in turn, keeps the
// other user's next ones out.
TEST_F(DaemonE2e, AnotherUsersKeyDaemonKeepsNoneOfRootsFromStarting)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "acting as two users needs root";
    Sim("dk01");
    ASSERT_EQ(RunLauncher(), 0);
    // The stage's /tmp as a machine's is: sticky, open to every user (the
    // other user's daemon makes its request pipe there).
    struct stat tmp;
    ASSERT_EQ(stat(TQ_SYSROOT "/tmp", &tmp), 0);
    ASSERT_EQ(chmod(TQ_SYSROOT "/tmp", 01777), 0);
    struct Restore
    {
        mode_t mode;
        ~Restore() { chmod(TQ_SYSROOT "/tmp", mode); }
    } restore{tmp.st_mode & 07777};
    const uid_t other = OtherUserId();
    m_daemons.emplace_back(new Daemon());
    Daemon& theirs = *m_daemons.back();
    ASSERT_TRUE(theirs.Start(TQ_PATH_KFBDAEMON, "", "", {}, other));
    ASSERT_TRUE(dtest::waitFor([] { return dtest::presentCount() == 1; }, 20000))
        << theirs.Output();
    ASSERT_TRUE(theirs.Running()) << theirs.Output();

    Daemon& ours = StartDaemon();
    const bool published = dtest::waitFor(
        [&]
        {
            struct stat st;
            const int fd = shm_open(dtest::slotTableName().c_str(), O_RDONLY, 0);
            const bool roots = fd >= 0 && fstat(fd, &st) == 0 && st.st_uid == 0;
            if (fd >= 0)
                close(fd);
            return roots && dtest::presentCount() == 1;
        },
        20000);
    EXPECT_TRUE(published) << "root's table lists no key\n" << ours.Output();
    SleepMs(300);
    EXPECT_TRUE(ours.Running()) << "root's key daemon ended: status " << ours.Wait(0) << "\n"
                                << ours.Output();
    ktest::Worker& probe = Probe(true);
    EXPECT_EQ(probe.Ask("open 0"), "0 0");
    EXPECT_TRUE(theirs.Running()) << theirs.Output();

    // Root's runs: the other user's next start ends with 0 and changes
    // nothing, also once that user's first daemon has ended (root's program
    // cannot be read by that user: root's daemon is known by its record).
    const std::string before = dtest::tableBytes();
    for (const bool theirsRuns : {true, false})
    {
        SCOPED_TRACE(theirsRuns ? "beside the other user's first" : "after it ended");
        if (!theirsRuns)
            theirs.Kill();
        Daemon next;
        ASSERT_TRUE(next.Start(TQ_PATH_KFBDAEMON, "", "", {}, other));
        EXPECT_EQ(next.Wait(20000), 0) << next.Output();
        EXPECT_TRUE(dtest::tableBytes() == before) << "the slot table changed";
        EXPECT_TRUE(ours.Running());
    }
}

// Another user holds the slot table's lock file: a process of root's that
// registers waits out the bound and gets no record, and registers once the
// lock is free.
TEST_F(DaemonE2e, AnotherUsersHoldOfTheSlotTableLockEndsTheWaitAfterTheBound)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "acting as two users needs root";
    Sim("dl01");
    Published(1);
    m_probes.emplace_back(new ktest::Worker(dtest::probeWork));
    ktest::Worker& probe = *m_probes.back();
    ASSERT_EQ(probe.Ask("attach"), "0");
    ktest::Worker other(
        [](const std::string& line)
        {
            static int held = -1;
            const std::string name = ktest::simpleName(TQ_TEST_CSP_NAME) + "P11SHMLOCK";
            if (line == "hold")
            {
                held = tqtest::HoldLockFile(TQNamedLockPath(name));
                return std::string(held >= 0 ? "done" : "failed");
            }
            close(held);
            held = -1;
            return std::string("done");
        },
        tqtest::OtherUserId());
    ASSERT_EQ(other.Ask("hold"), "done");
    const long start = NowMs();
    EXPECT_EQ(probe.Ask("register", 30000), "0");
    const long took = NowMs() - start;
    EXPECT_GE(took, 4500);
    EXPECT_LT(took, 10000);
    ASSERT_EQ(other.Ask("post"), "done");
    EXPECT_EQ(probe.Ask("register"), "1");
    EXPECT_EQ(dtest::presentCount(), 1);
}

TEST_F(DaemonE2e, StartsThatCannotServeEndWithTheLowBitsOfTheirCode)
{
    Sim("dx01");
    // No reader filter: the staged Config.ini without the key's value.
    const std::string config = tqtest::readFile(TQ_PATH_CONFIG_FILE);
    const size_t at = config.find("CCIDFilterWords = ");
    ASSERT_NE(at, std::string::npos);
    const size_t eol = config.find('\n', at);
    tqtest::replaceFile(TQ_PATH_CONFIG_FILE,
                        config.substr(0, at) + "CCIDFilterWords =" + config.substr(eol));
    {
        Daemon d;
        ASSERT_TRUE(d.Start());
        EXPECT_EQ(d.Wait(20000), 255) << d.Output();
    }
    tqtest::replaceFile(TQ_PATH_CONFIG_FILE, config);
    EXPECT_TRUE(m_log->Has("InitLibrary() failed!"));

    // No flow library: the Qt widgets it needs are not there.
    dtest::DaemonLog flows;
    Daemon d;
    ASSERT_TRUE(
        d.Start(TQ_PATH_KFBDAEMON, "", "",
                {std::string("LD_LIBRARY_PATH=") + NO_WIDGETS_DIR + ":" + KEYSIM_LIBUSB_DIR}));
    EXPECT_EQ(d.Wait(20000), 6) << d.Output();
    EXPECT_TRUE(flows.Has("LoadTQUIExtendLib() Failed!")) << flows.Text();
    EXPECT_TRUE(flows.Has("InitLibrary() failed!"));
}

TEST_F(DaemonE2e, WithDebiansLibusbItCountsNothingAndStopsOnSigint)
{
    Sim("du01");
    Daemon& d = StartDaemon({"-LD_LIBRARY_PATH"});
    ASSERT_TRUE(dtest::waitFor([&] { return m_log->Has("leave threadEnumDevice"); }, 20000))
        << d.Output() << m_log->Text();
    EXPECT_TRUE(m_log->Has("runEnumDevice() g_dwDevCount=0")) << m_log->Text();
    EXPECT_EQ(dtest::presentCount(), 0);
    SleepMs(500);
    ASSERT_TRUE(d.Running()) << d.Output();
    long took = 0;
    EXPECT_EQ(d.Signal(SIGINT, 5000, &took), 0) << d.Output();
    EXPECT_LT(took, 1000);
}

TEST_F(DaemonE2e, TerminationSignalsEndItAtOnceAlsoDuringAnArrival)
{
    Sim("dt01");
    keysim::SimProcess* b = Sim("dt02");
    keysim::KeysimClient& cb = Control(b);
    for (int sig : {SIGINT, SIGQUIT})
    {
        SCOPED_TRACE(sig);
        ASSERT_TRUE(ok(cb.Control("inject clear")));
        Daemon& d = Published(2);
        ASSERT_TRUE(ok(cb.Control("unplug")));
        ASSERT_TRUE(dtest::waitFor([] { return dtest::presentCount() == 1; }, 10000));
        // An arrival that keeps trying: b's token information is refused.
        dtest::DaemonLog arrival;
        ASSERT_TRUE(ok(cb.Control("inject 6A82 count 1000 ins B0")));
        ASSERT_TRUE(ok(cb.Control("plug")));
        ASSERT_TRUE(dtest::waitFor([&] { return arrival.Has("*pPostion=2"); }, 10000));
        SleepMs(700);
        const std::string before = dtest::tableBytes();
        long took = 0;
        EXPECT_EQ(d.Signal(sig, 5000, &took), 0) << d.Output();
        EXPECT_LT(took, 1000);
        EXPECT_NE(d.Output().find("+DEBUG: main receSignal(). signum = " + std::to_string(sig)),
                  std::string::npos)
            << d.Output();
        EXPECT_TRUE(dtest::tableBytes() == before) << "a record changed after the signal";
        EXPECT_EQ(dtest::presentCount(), 1);
        m_daemons.clear();
        ASSERT_TRUE(StopPrivateDaemon());
    }
}

TEST_F(DaemonE2e, FiftyPullsAndPlugsInASecondKeepTheThreadsBoundedAndTheTableRight)
{
    keysim::SimProcess* a = Sim("dp01");
    keysim::SimProcess* b = Sim("dp02");
    Daemon& d = Published(2);
    SleepMs(500);
    const size_t base = dtest::threadsOf(d.Pid());
    std::atomic<bool> sampling(true);
    std::atomic<size_t> most(base);
    std::thread sampler(
        [&]
        {
            while (sampling.load())
            {
                size_t n = dtest::threadsOf(d.Pid());
                if (n > most.load())
                    most.store(n);
                SleepMs(2);
            }
        });
    keysim::KeysimClient& cb = Control(b);
    const long t0 = NowMs();
    for (int i = 0; i < 50; ++i)
    {
        EXPECT_TRUE(ok(cb.Control("unplug")));
        SleepMs(9);
        EXPECT_TRUE(ok(cb.Control("plug")));
        SleepMs(9);
    }
    const long flapping = NowMs() - t0;
    auto right = [&]
    {
        std::vector<Slot> t = dtest::slots();
        return dtest::presentCount() == 2 && SlotOf("dp01") >= 0 && SlotOf("dp02") >= 0;
    };
    // The events keep coming in for a moment; the table settles.
    EXPECT_TRUE(dtest::waitFor(right, 20000)) << m_log->Text();
    SleepMs(3000);
    sampling.store(false);
    sampler.join();
    EXPECT_LE(flapping, 1300);
    // At most three threads of its own at once, and for each of them waiting
    // for the reader in a PC/SC call the device library's thread of that
    // call (kept for the next one).
    EXPECT_LE(most.load(), base + 6) << "threads at rest " << base;
    EXPECT_TRUE(right());
    std::vector<std::string> names = dtest::presentNames();
    std::vector<std::string> readers = ReadersWithKeys();
    std::sort(names.begin(), names.end());
    std::sort(readers.begin(), readers.end());
    EXPECT_EQ(names, readers);
    EXPECT_TRUE(d.Running());
    (void)a;
    printf("50 pulls and plugs in %ld ms; threads at rest %zu, at most %zu\n", flapping, base,
           most.load());
}

namespace
{
// body() in a process of that user (this process for its own user); its exit
// status (-1 when it could not become the user).
int asUser(uid_t uid, const std::function<int()>& body)
{
    if (uid == geteuid())
        return body();
    pid_t pid = fork();
    if (pid == 0)
    {
        if (!tqtest::BecomeUser(uid))
            _exit(100);
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) != 100 ? WEXITSTATUS(status) : -1;
}

// The stage's log folders put aside for a test and brought back after it.
class LogFoldersAside
{
public:
    LogFoldersAside()
    {
        for (const char* dir : {TQ_PATH_LOG_DIR, TQ_PATH_P11_LOG_DIR})
            if (rename(dir, (std::string(dir) + ".aside").c_str()) == 0)
                m_moved.push_back(dir);
    }
    ~LogFoldersAside()
    {
        for (const char* dir : {TQ_PATH_LOG_DIR, TQ_PATH_P11_LOG_DIR})
            RunTool({"rm", "-rf", dir});
        for (const std::string& dir : m_moved)
            rename((dir + ".aside").c_str(), dir.c_str());
    }

private:
    std::vector<std::string> m_moved;
};

// The names in a folder.
std::vector<std::string> entries(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str()))
    {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}
}  // namespace

// The log folders made first by another local user (as root; else by the test's
// own user, open to all), with pipes planted at every log's path: the daemon
// starts, publishes the key and ends on SIGINT, a PKCS#11 host lists the
// slot, and no line reaches the folders; the daemon's own folder, closed to
// others, gets its lines.
TEST_F(DaemonE2e, LogFoldersAndPipesOfAnotherUserHoldUpNothingAndGetNoLine)
{
    Sim("dg01");
    LogFoldersAside aside;
    const bool root = geteuid() == 0;
    const uid_t other = root ? tqtest::OtherUserId() : geteuid();
    const std::vector<std::string> planted = {TQ_PATH_LOG_FILE, TQ_PATH_DAEMON_LOG_FILE,
                                              TQ_PATH_P11_LOG_FILE};
    for (const char* dir : {TQ_PATH_LOG_DIR, TQ_PATH_P11_LOG_DIR})
    {
        ASSERT_EQ(mkdir(dir, 0777), 0) << dir;
        ASSERT_EQ(chmod(dir, 0777), 0);
        ASSERT_EQ(chown(dir, other, other), 0);
    }
    ASSERT_EQ(asUser(other,
                     [&]
                     {
                         for (const std::string& f : planted)
                             if (mkfifo(f.c_str(), 0666) != 0 || chmod(f.c_str(), 0666) != 0)
                                 return 1;
                         return 0;
                     }),
              0);

    // A daemon started on a fresh stage publishes the key, a PKCS#11 host
    // lists it, and SIGINT ends the daemon.
    auto serve = [this]
    {
        dtest::removeStagedNames();
        Daemon& d = StartDaemon();
        EXPECT_TRUE(dtest::waitFor([] { return dtest::presentCount() == 1; }, 20000)) << d.Output();
        const ToolResult listed = RunTool(
            {"pkcs11-tool", "--module", TQ_PATH_LIB_TQPKCS11, "--list-slots"}, {}, "", 30000);
        EXPECT_EQ(listed.status, 0) << listed.out;
        EXPECT_NE(listed.out.find("KEYSIM dg01"), std::string::npos) << listed.out;
        long took = 0;
        EXPECT_EQ(d.Signal(SIGINT, 10000, &took), 0) << d.Output();
    };
    serve();
    for (const std::string& f : planted)
    {
        struct stat st;
        ASSERT_EQ(lstat(f.c_str(), &st), 0) << f;
        EXPECT_TRUE(S_ISFIFO(st.st_mode)) << f;
    }
    EXPECT_EQ(entries(TQ_PATH_LOG_DIR),
              (std::vector<std::string>{"tq_log.log", "tqdaemon_log.log"}));
    EXPECT_EQ(entries(TQ_PATH_P11_LOG_DIR), (std::vector<std::string>{"tqp11_log.log"}));

    // The pipes gone, the folders the other user's, open to all: still no line.
    for (const std::string& f : planted)
        unlink(f.c_str());
    serve();
    EXPECT_TRUE(entries(TQ_PATH_LOG_DIR).empty());
    EXPECT_TRUE(entries(TQ_PATH_P11_LOG_DIR).empty());

    // The folders this user's, closed to others: the lines come.
    for (const char* dir : {TQ_PATH_LOG_DIR, TQ_PATH_P11_LOG_DIR})
    {
        ASSERT_EQ(chown(dir, geteuid(), getegid()), 0);
        ASSERT_EQ(chmod(dir, 0755), 0);
    }
    serve();
    EXPECT_NE(readFile(TQ_PATH_DAEMON_LOG_FILE).find("runEnumDevice() g_dwDevCount=1"),
              std::string::npos);
    EXPECT_NE(readFile(TQ_PATH_P11_LOG_FILE).find("TQPKCS11 : Process("), std::string::npos);
}
