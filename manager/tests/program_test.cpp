// The root's kfbukey as a process of its own, offscreen: its exit status on
// every way out, what its signals do, one instance per user, and the
// start-ups that end at once without a window.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ManagerTestSupport.h"
#include "TestFiles.h"

namespace
{
const std::string kProgram = TQ_PATH_KFBUKEY;

class ManagerProgram : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { mtest::placeLibraries(); }
    void SetUp() override
    {
        mtest::writeConfig();
        mtest::placeLanguageFiles(mtest::languageIni("2052", mtest::threeLanguages()));
        tqtest::mkdirs(TQ_PATH_LOG_DIR);
        unlink(TQ_PATH_LOG_FILE);
    }
    void TearDown() override { rmdirLog(); }
    static void rmdirLog()
    {
        unlink(TQ_PATH_LOG_FILE);
        rmdir(TQ_PATH_LOG_DIR);
    }

    // A start of the root's program; env adds MANAGER_DOUBLE and the like.
    std::unique_ptr<mtest::Child> run(const std::vector<std::string>& args = {},
                                      mtest::Child::Options options = {})
    {
        std::unique_ptr<mtest::Child> c(new mtest::Child());
        std::vector<std::string> argv = {kProgram};
        argv.insert(argv.end(), args.begin(), args.end());
        options.env.push_back("QT_QPA_PLATFORM=offscreen");
        EXPECT_TRUE(c->start(argv, options));
        return c;
    }
    bool registered(pid_t pid, long ms = 10000)
    {
        const long end = mtest::nowMs() + ms;
        while (mtest::nowMs() < end)
        {
            const std::vector<long> r = probe.records();
            if (std::count(r.begin(), r.end(), pid) != 0)
                return true;
            usleep(20 * 1000);
        }
        return false;
    }
    bool holdsRecord(pid_t pid)
    {
        const std::vector<long> r = probe.records();
        return std::count(r.begin(), r.end(), pid) != 0;
    }
    std::string log() { return tqtest::readFile(TQ_PATH_LOG_FILE); }
    // The program's last calls release the flows and the kernel as the
    // PKCS#11 provider's C_Finalize does, its cached PINs cleared first.
    static bool releasedAtTheEnd(const std::string& output)
    {
        size_t at = 0;
        for (const char* line :
             {"double: k.WriteShmPin - clear\n", "double: f.FreeCtx\n", "double: k.Free 2\n"})
        {
            at = output.find(line, at);
            if (at == std::string::npos)
                return false;
            at += strlen(line);
        }
        return output.find("double: ", at) == std::string::npos;
    }

    mtest::SlotProbe probe;
};

TEST_F(ManagerProgram, StartUpsThatCannotServeEndAtOnceWithZeroAndNoWindow)
{
    struct Case
    {
        const char* name;
        std::function<void(mtest::SlotProbe&)> arrange;
        std::string env;
    };
    const Case cases[] = {
        {"no slot table (no key daemon)", [](mtest::SlotProbe&) {}, ""},
        {"Language.ini missing",
         [](mtest::SlotProbe& p)
         {
             p.start();
             unlink(TQ_PATH_LANGUAGE_INI);
         },
         ""},
        {"2052.qm missing",
         [](mtest::SlotProbe& p)
         {
             p.start();
             unlink((std::string(TQ_PATH_LANGUAGE_DIR) + "2052.qm").c_str());
         },
         ""},
        {"100 records taken",
         [](mtest::SlotProbe& p)
         {
             p.start();
             p.ask("take 100");
         },
         ""},
        {"flow library refuses", [](mtest::SlotProbe& p) { p.start(); },
         "MANAGER_DOUBLE=flowInit=0"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        mtest::SlotProbe table;
        mtest::placeLanguageFiles(mtest::languageIni("2052", mtest::threeLanguages()));
        unlink(TQ_PATH_LOG_FILE);
        c.arrange(table);
        mtest::Child::Options o;
        if (!c.env.empty())
            o.env.push_back(c.env);
        const long at = mtest::nowMs();
        auto p = run({}, o);
        EXPECT_EQ(p->waitExit(5000), 0);
        EXPECT_LT(mtest::nowMs() - at, 5000);
        EXPECT_TRUE(p->outputHas("+Welcome to TQUKeyManagerTools.\n"));
        // initDialog failed: the window was never shown.
        EXPECT_NE(log().find("MainWindow.initDialog Failed!"), std::string::npos);
        EXPECT_EQ(log().find("w.show();"), std::string::npos);
    }
}

TEST_F(ManagerProgram, SignalsActOnTheGuiThreadAndSigusr1EndsWithZero)
{
    ASSERT_TRUE(probe.start());
    auto p = run({"-d"});
    ASSERT_TRUE(registered(p->pid()));
    EXPECT_NE(log().find("w.show();"), std::string::npos);

    kill(p->pid(), SIGXFSZ);
    EXPECT_FALSE(p->lineStartingWith("+DEBUG: main receSignal() SIGXFSZ == signum").empty());
    kill(p->pid(), SIGWINCH);
    kill(p->pid(), SIGUSR2);
    EXPECT_FALSE(p->lineStartingWith("+DEBUG: main receSignal() signum == SIGUSR2").empty());
    EXPECT_TRUE(p->running());
    EXPECT_FALSE(p->outputHas("SIGWINCH"));
    kill(p->pid(), SIGUSR1);
    EXPECT_EQ(p->waitExit(5000), 0);
    EXPECT_TRUE(p->outputHas("+DEBUG: main receSignal() signum == SIGUSR1\n"));
    EXPECT_FALSE(holdsRecord(p->pid()));
    EXPECT_TRUE(releasedAtTheEnd(p->output())) << p->output();
}

// SIGUSR1 and SIGUSR2 that wait from before main: the start-up goes on, the
// window comes up, and the SIGUSR1 then ends the program with 0 (it is not
// lost because the event loop had not yet begun).
TEST_F(ManagerProgram, ASigusr1FromBeforeTheStartEndsItOnceItRuns)
{
    ASSERT_TRUE(probe.start());
    for (const std::vector<int>& signals :
         {std::vector<int>{SIGUSR1}, std::vector<int>{SIGUSR2, SIGUSR1}})
    {
        SCOPED_TRACE(signals.size());
        mtest::Child::Options o;
        o.blocked = signals;
        auto p = run({"-sys"}, o);
        for (int s : signals)
            kill(p->pid(), s);
        EXPECT_EQ(p->waitExit(10000), 0) << p->output();
        EXPECT_TRUE(p->outputHas("+DEBUG: main receSignal() signum == SIGUSR1\n"));
        EXPECT_FALSE(holdsRecord(p->pid()));
        EXPECT_NE(log().find("w.hide();"), std::string::npos) << "initialised first";
    }
}

TEST_F(ManagerProgram, ASigusr2StormFromTheFirstMomentNeverEndsIt)
{
    ASSERT_TRUE(probe.start());
    mtest::Child::Options o;
    o.blocked = {SIGUSR2};  // as pending from before main, the way a launcher leaves it
    auto p = run({"-sys"}, o);
    const long end = mtest::nowMs() + 2500;
    while (mtest::nowMs() < end)
    {
        kill(p->pid(), SIGUSR2);
        usleep(2000);
    }
    ASSERT_TRUE(registered(p->pid())) << p->waitExit(100) << " " << p->output() << log();
    EXPECT_TRUE(p->running());
    EXPECT_FALSE(p->lineStartingWith("+DEBUG: main receSignal() signum == SIGUSR2").empty());
    kill(p->pid(), SIGUSR1);
    EXPECT_EQ(p->waitExit(5000), 0);
}

TEST_F(ManagerProgram, ASecondStartShowsTheFirstAndEndsWithZero)
{
    ASSERT_TRUE(probe.start());
    auto first = run({"-sys"});
    ASSERT_TRUE(registered(first->pid()));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, std::vector<std::string>{"-sys"}})
    {
        SCOPED_TRACE(args.empty() ? "without -sys" : "with -sys");
        auto second = run(args);
        EXPECT_EQ(second->waitExit(8000), 0);
        EXPECT_FALSE(holdsRecord(second->pid()));
        // It hands over before it binds the kernel or the flows.
        EXPECT_FALSE(second->outputHas("double: ")) << second->output();
        EXPECT_FALSE(
            first->lineStartingWith("+DEBUG: main receSignal() signum == SIGUSR2").empty());
        EXPECT_TRUE(first->running());
    }
    // Started at the same moment: the later start waits until the first can
    // take the signal.
    kill(first->pid(), SIGUSR1);
    ASSERT_EQ(first->waitExit(5000), 0);
    auto a = run();
    auto b = run();
    EXPECT_EQ(b->waitExit(10000), 0);
    ASSERT_TRUE(registered(a->pid()));
    EXPECT_FALSE(a->lineStartingWith("+DEBUG: main receSignal() signum == SIGUSR2").empty());
    kill(a->pid(), SIGUSR1);
    EXPECT_EQ(a->waitExit(5000), 0);
}

TEST_F(ManagerProgram, OnlyTheSameUsersKeyManagerCounts)
{
    ASSERT_TRUE(probe.start());
    // A program that merely carries the name.
    mtest::Child namesake;
    ASSERT_TRUE(namesake.start({"/bin/bash", "-c", "exec -a '" + kProgram + "' sleep 30"}, {}));
    usleep(200 * 1000);
    auto p = run();
    ASSERT_TRUE(registered(p->pid()));

    if (geteuid() == 0)
    {
        // Another user's key manager beside this one: each runs its own.
        chmod(TQ_PATH_LANGUAGE_DIR, 0755);
        mtest::Child::Options other;
        other.uid = 65534;
        auto q = run({}, other);
        EXPECT_TRUE(registered(q->pid())) << q->output();
        EXPECT_TRUE(p->running());
        EXPECT_FALSE(p->outputHas("SIGUSR2"));
        kill(q->pid(), SIGUSR1);
        EXPECT_EQ(q->waitExit(5000), 0);
    }
    kill(p->pid(), SIGUSR1);
    EXPECT_EQ(p->waitExit(5000), 0);
}

// A quiet close takes about 0.3 s, sanitizers included, so 2 s tells one that
// waits out the update's sleep. A sanitizer build's tests run at a lower
// priority beside other work, where an exit alone once took 2.2 s: there the
// bound is looser, and the test build's run keeps the tight one.
#ifdef __SANITIZE_ADDRESS__
constexpr long kCloseMs = 4000;
#else
constexpr long kCloseMs = 2000;
#endif

TEST_F(ManagerProgram, ClosingDuringAnUpdatesSleepOrAPendingPromptTakesUnderTwoSeconds)
{
    mtest::writeConfig("ForcedModifyPIN = 1\n");
    ASSERT_TRUE(probe.start());
    // The prompt's dialog stays until the program ends it.
    mtest::Child::Options o;
    o.env.push_back("MANAGER_DOUBLE=pinNeverChanged,setPinDialog=-1");
    probe.add(0, "KEYSIM Reader 0001", "KSIM0001", mtest::labelBytes("KEYSIM 0001"),
              0x40C | 0x80000);
    auto p = run({}, o);
    ASSERT_FALSE(p->lineStartingWith("double: f.SetPin KEYSIM Reader 0001 1 gui").empty());
    long at = mtest::nowMs();
    kill(p->pid(), SIGUSR1);
    EXPECT_EQ(p->waitExit(5000), 0);
    EXPECT_LT(mtest::nowMs() - at, kCloseMs);
    EXPECT_TRUE(p->outputHas("double: f.SetPin ended\n"));
    EXPECT_TRUE(releasedAtTheEnd(p->output())) << p->output();

    // A key plugged, and the program closed while the update sleeps.
    mtest::writeConfig();
    auto q = run();
    ASSERT_TRUE(registered(q->pid()));
    probe.add(1, "KEYSIM Reader 0002", "KSIM0002", mtest::labelBytes("KEYSIM 0002"));
    const std::string word = "word " + std::to_string(q->pid());
    const long end = mtest::nowMs() + 3000;
    while (probe.ask(word) != "= word -1" && mtest::nowMs() < end)
        usleep(5000);
    at = mtest::nowMs();
    kill(q->pid(), SIGUSR1);
    EXPECT_EQ(q->waitExit(5000), 0);
    EXPECT_LT(mtest::nowMs() - at, kCloseMs);
}
}  // namespace
