#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "CommandLine.h"
#include "OtherUser.h"
#include "TestFiles.h"
#include "tq_paths.h"

extern char** environ;

TEST(CommandLine, ParseTable)
{
    struct Case
    {
        std::vector<const char*> args;
        int d, sys;
    };
    const Case cases[] = {
        {{"prog", "-sys", "-d"}, 1, 1},
        {{"prog", "-sys"}, 0, 1},
        {{"prog", "x", "-d", "y"}, 1, 0},
        {{"prog", "-SYS", "-D"}, 0, 0},
        {{"prog", "--sys", "--d"}, 0, 0},
        {{"prog", "-sysx", "-"}, 0, 0},
        {{"-sys"}, 0, 0},  // the program name alone is never an option
        {{}, 0, 0},
    };
    for (const Case& c : cases)
    {
        g_options[TQ_OPTION_D].flag = 0;
        g_options[TQ_OPTION_SYS].flag = 0;
        std::vector<char*> argv;
        for (const char* a : c.args)
            argv.push_back(const_cast<char*>(a));
        argv.push_back(nullptr);
        parse_commandline(static_cast<int>(c.args.size()), argv.data());
        std::string desc;
        for (const char* a : c.args)
            desc += std::string(a) + " ";
        EXPECT_EQ(g_options[TQ_OPTION_D].flag, c.d) << desc;
        EXPECT_EQ(g_options[TQ_OPTION_SYS].flag, c.sys) << desc;
    }
    EXPECT_STREQ(g_options[0].name, "-d");
    EXPECT_STREQ(g_options[1].name, "-sys");
    EXPECT_EQ(g_options[2].name, nullptr);
}

TEST(CommandLine, QuickPinDegreeTable)
{
    struct Case
    {
        const char* pin;
        unsigned long degree;
    };
    const Case cases[] = {
        {"Abcdef12", 0xFF02}, {"1aB23456", 0xFF02},  {"abcdef12", 0xFF01}, {"ABCDEF12", 0xFF01},
        {"abcdefgh", 0xFF00}, {"ABCDefgh", 0xFF00},  {"12345678", 0xFF00}, {"!@#$%^&*", 0xFF00},
        {"Ab1", 0xFF00},      {"Abcdef123", 0xFF00}, {"", 0xFF00},         {nullptr, 0xFF00},
        {"12345a!!", 0xFF01},
    };
    for (const Case& c : cases)
        EXPECT_EQ(GetPinDegree(c.pin), c.degree) << (c.pin ? c.pin : "(null)");
}

TEST(CommandLine, ReaderShortName)
{
    char out[32];
    memset(out, 'Z', sizeof out);
    EXPECT_EQ(ccidShortName("Korvel Reader Interface 00 01", out), 0);
    EXPECT_STREQ(out, "Korvel Rea0001");
    // Shorter than ten characters: nothing is read past the name's end.
    memset(out, 'Z', sizeof out);
    EXPECT_EQ(ccidShortName("ABCDEFG", out), 0);
    EXPECT_STREQ(out, "ABCDEFGCDFG");
    EXPECT_EQ(ccidShortName("ABCDE", out), 1);
    EXPECT_EQ(ccidShortName(nullptr, out), 1);
}

TEST(CommandLine, LabelPaddingInWholeUnits)
{
    // "TQ" in UTF-16LE followed by blank bytes: blanks come back only where a
    // whole 2-byte unit of padding is, the last character keeps its zero byte.
    unsigned char label[8] = {'T', 0, 'Q', 0, ' ', ' ', ' ', ' '};
    formatLabelName(label, sizeof label);
    const unsigned char expected[8] = {'T', 0, 'Q', 0, ' ', ' ', ' ', ' '};
    EXPECT_EQ(memcmp(label, expected, sizeof label), 0);

    unsigned char zeros[6] = {'A', 0, 0, 0, 0, 0};
    formatLabelName(zeros, sizeof zeros);
    const unsigned char zerosExpected[6] = {'A', 0, ' ', ' ', ' ', ' '};
    EXPECT_EQ(memcmp(zeros, zerosExpected, sizeof zeros), 0);

    unsigned char odd[5] = {'A', 0, 'B', 0, ' '};
    formatLabelName(odd, sizeof odd);
    const unsigned char oddExpected[5] = {'A', 0, 'B', ' ', ' '};
    EXPECT_EQ(memcmp(odd, oddExpected, sizeof odd), 0);
}

namespace
{
// Copies of the probe program at full paths in the staging tree.
class SingleInstance : public ::testing::Test
{
protected:
    std::string path, lookAlike;
    std::vector<pid_t> running;

    void SetUp() override
    {
        tqtest::mkdirs(TQ_PATH_BIN_DIR);
        path = std::string(TQ_PATH_BIN_DIR) + "kfbprobe" + std::to_string(getpid());
        lookAlike = path + "X";
        for (const std::string& p : {path, lookAlike})
        {
            tqtest::writeFile(p, tqtest::readFile(INSTANCE_PROBE));
            chmod(p.c_str(), 0755);
        }
    }
    void TearDown() override
    {
        for (pid_t p : running)
        {
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
        unlink(path.c_str());
        unlink(lookAlike.c_str());
    }
    pid_t start(const std::string& program)
    {
        const char* argv[] = {program.c_str(), "sleep", nullptr};
        pid_t pid = 0;
        EXPECT_EQ(
            posix_spawn(&pid, program.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ),
            0);
        running.push_back(pid);
        usleep(100 * 1000);  // until it shows in the process list
        return pid;
    }
    // The program run with another command word, as the given user (-1: this one).
    pid_t startNamed(const std::string& program, const std::string& argv0,
                     uid_t user = static_cast<uid_t>(-1))
    {
        pid_t pid = fork();
        if (pid == 0)
        {
            if (user != static_cast<uid_t>(-1) && !tqtest::BecomeUser(user))
                _exit(126);
            execl(program.c_str(), argv0.c_str(), "sleep", static_cast<char*>(nullptr));
            _exit(127);
        }
        running.push_back(pid);
        usleep(150 * 1000);
        return pid;
    }
    // Runs the probe's own check; returns {found, pid found, probe's own pid}.
    std::vector<long> check(const std::string& how = "check")
    {
        std::string cmd = "'" + path + "' " + how;
        // The shell runs the probe with its full path as argv[0].
        FILE* p = popen(("exec " + cmd).c_str(), "r");
        long v[3] = {-1, -1, -1};
        EXPECT_NE(p, nullptr);
        if (p)
        {
            EXPECT_EQ(fscanf(p, "%ld %ld %ld", &v[0], &v[1], &v[2]), 3);
            pclose(p);
        }
        return {v[0], v[1], v[2]};
    }
};
}  // namespace

TEST_F(SingleInstance, LoneInstanceFindsOnlyItself)
{
    EXPECT_EQ(check()[0], 0);
    long pid = -1;
    EXPECT_EQ(findpid_selfProcess(&pid, path.c_str()), 0);
    EXPECT_EQ(pid, -1);
}

TEST_F(SingleInstance, SecondStartFindsTheFirst)
{
    pid_t first = start(path);
    std::vector<long> r = check();
    EXPECT_EQ(r[0], 1);
    EXPECT_EQ(r[1], first);

    // Seen from outside with two copies running: the smaller pid.
    pid_t second = start(path);
    long pid = 0;
    EXPECT_EQ(findpid_selfProcess(&pid, path.c_str()), 1);
    EXPECT_EQ(pid, std::min(first, second));
}

TEST_F(SingleInstance, TheOlderInstanceIsNotTheOneThatYields)
{
    // The probe starts first and looks only after a second copy has started:
    // it is the running instance, so it finds no other one to give way to.
    std::vector<long> older;
    std::thread probe([&] { older = check("check-after 600"); });
    usleep(150 * 1000);
    pid_t newer = start(path);
    probe.join();
    ASSERT_EQ(older.size(), 3u);
    EXPECT_EQ(older[0], 0) << "older " << older[2] << ", newer " << newer;
}

// Any user can run a process whose command word is the program's path: only
// a process that runs the program counts, of whichever user.
TEST_F(SingleInstance, AProcessThatOnlyCarriesThePathDoesNotCount)
{
    const bool root = geteuid() == 0;
    struct
    {
        const char* what;
        bool theProgram;
        bool otherUser;
    } cases[] = {{"a look-alike named as the program", false, false},
                 {"another user's look-alike named as the program", false, true},
                 {"another user's run of the program", true, true}};
    for (const auto& k : cases)
    {
        SCOPED_TRACE(k.what);
        if (k.otherUser && !root)
            continue;  // acting as two users needs root
        pid_t other = startNamed(k.theProgram ? path : lookAlike, path,
                                 k.otherUser ? tqtest::OtherUserId() : static_cast<uid_t>(-1));
        // The probe, run as the program, finds its own line and that one.
        std::vector<long> r = check();
        EXPECT_EQ(r[0], k.theProgram ? 1 : 0);
        EXPECT_EQ(r[1], k.theProgram ? static_cast<long>(other) : 0L);
        EXPECT_EQ(ProcessRunsProgram(other, path.c_str()), k.theProgram ? 1 : 0);
        kill(other, SIGKILL);
        waitpid(other, nullptr, 0);
        running.pop_back();
    }
    EXPECT_EQ(ProcessRunsProgram(getpid(), path.c_str()), 0);
    EXPECT_EQ(ProcessRunsProgram(0, path.c_str()), 0);
}

TEST_F(SingleInstance, LookAlikeNamesDoNotCount)
{
    start(lookAlike);
    start(lookAlike);
    EXPECT_EQ(check()[0], 0);
    long pid = 0;
    EXPECT_EQ(findpid_selfProcess(&pid, path.c_str()), 0);
    // A path that is only a prefix of a running program's path finds nothing.
    EXPECT_EQ(findpid_selfProcess(&pid, path.substr(0, path.size() - 2).c_str()), 0);
    EXPECT_EQ(findpid_selfProcess(&pid, ""), 0);
}
