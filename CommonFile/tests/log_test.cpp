#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "OtherUser.h"
#include "PlatformApi.h"
#include "TQLog.h"
#include "TestFiles.h"
#include "tq_paths.h"

namespace
{
// One line written by a process of its own; false when it is still writing
// after 5 s (it is then ended).
bool writesWithoutWaiting(const std::function<void()>& write)
{
    pid_t pid = fork();
    if (pid == 0)
    {
        write();
        _exit(0);
    }
    for (int i = 0; i < 500; ++i)
    {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        usleep(10 * 1000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return false;
}

void taggedLine(const char* path, const char* format, ...) __attribute__((format(printf, 2, 3)));
void taggedLine(const char* path, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    TQLog::WriteTaggedLineTo(path, "TAG", format, args);
    va_end(args);
}

class DebugLog : public ::testing::Test
{
protected:
    void SetUp() override
    {
        tqtest::mkdirs(TQ_PATH_LOG_DIR);
        unlink(TQ_PATH_LOG_FILE);
        unlink(TQ_PATH_DAEMON_LOG_FILE);
    }
    void TearDown() override
    {
        chmod(TQ_PATH_LOG_DIR, 0755);
        for (const char* path : {TQ_PATH_LOG_FILE, TQ_PATH_DAEMON_LOG_FILE})
            if (unlink(path) != 0)
                rmdir(path);
        rmdir(TQ_PATH_LOG_DIR);
    }
};
}  // namespace

TEST_F(DebugLog, LineLayout)
{
    TQLog::WriteLog(0, "Source.cpp", 42, "value=%d text=%s", 7, "abc");
    TQLog::WriteLog(0x4000, "Other.cpp", 9, "ends in a line feed\n");
    std::string text = tqtest::readFile(TQ_PATH_LOG_FILE);
    std::string head = "Source\\.cpp\\(42\\): Process\\(" + std::to_string(getpid()) +
                       "\\)_Thread\\(-?[0-9]+\\)-->";
    std::regex first("^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} " + head +
                     "value=7 text=abc\n");
    EXPECT_TRUE(std::regex_search(text, first)) << text;
    // A message that ends in a line feed leaves an empty line behind it.
    EXPECT_NE(text.find("Other.cpp(9): "), std::string::npos);
    EXPECT_NE(text.find("ends in a line feed\n\n"), std::string::npos) << text;
    // The daemon's lines go to their own file.
    TQLog::DaemonWriteLog(0xF000, "Daemon.cpp", 1, "daemon line");
    EXPECT_NE(tqtest::readFile(TQ_PATH_DAEMON_LOG_FILE).find("daemon line\n"), std::string::npos);
    EXPECT_EQ(tqtest::readFile(TQ_PATH_LOG_FILE).find("daemon line"), std::string::npos);
}

TEST_F(DebugLog, WritesOnlyWhileTheFolderExists)
{
    rmdir(TQ_PATH_LOG_DIR);
    SetLastError(0x10000004);
    TQLog::WriteLog(0x400, "x.cpp", 1, "dropped");
    EXPECT_EQ(GetLastError(), 0x10000004u);
    EXPECT_FALSE(tqtest::exists(TQ_PATH_LOG_DIR));
    EXPECT_FALSE(tqtest::exists(TQ_PATH_LOG_FILE));

    tqtest::mkdirs(TQ_PATH_LOG_DIR);
    TQLog::WriteLog(0x400, "x.cpp", 2, "kept");
    EXPECT_NE(tqtest::readFile(TQ_PATH_LOG_FILE).find("kept\n"), std::string::npos);
}

TEST_F(DebugLog, KeepsTheLastErrorWhenWriting)
{
    SetLastError(0x10000005);
    TQLog::WriteLog(0, "x.cpp", 3, "line");
    EXPECT_EQ(GetLastError(), 0x10000005u);
    ASSERT_TRUE(tqtest::exists(TQ_PATH_LOG_FILE));
}

TEST_F(DebugLog, DoesNotFollowAPlantedSymbolicLink)
{
    const std::string target = std::string(TQ_SYSROOT) + "/tmp/planted_target";
    tqtest::writeFile(target, "original\n");
    ASSERT_EQ(symlink(target.c_str(), TQ_PATH_LOG_FILE), 0);
    SetLastError(77);
    TQLog::WriteLog(0, "x.cpp", 4, "must not arrive");
    EXPECT_EQ(GetLastError(), 77u);
    EXPECT_EQ(tqtest::readFile(target), "original\n");
    unlink(target.c_str());
}

TEST_F(DebugLog, UnwritableFolderWritesNothing)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "root writes into any folder";
    chmod(TQ_PATH_LOG_DIR, 0555);
    SetLastError(5);
    TQLog::WriteLog(0, "x.cpp", 5, "nothing");
    EXPECT_EQ(GetLastError(), 5u);
    EXPECT_FALSE(tqtest::exists(TQ_PATH_LOG_FILE));
}

// Whatever else stands at the log's path is skipped at once: a pipe without a
// reader would hold the writer in its open for ever, one with a reader would
// carry the lines to whoever reads it.
TEST_F(DebugLog, AnythingButARegularFileIsSkippedWithoutWaiting)
{
    int reader = -1;
    const struct
    {
        const char* what;
        std::function<void()> make;
    } cases[] = {
        {"a pipe nobody reads", [] { ASSERT_EQ(mkfifo(TQ_PATH_LOG_FILE, 0666), 0); }},
        {"a pipe with a reader",
         [&reader]
         {
             ASSERT_EQ(mkfifo(TQ_PATH_LOG_FILE, 0666), 0);
             reader = open(TQ_PATH_LOG_FILE, O_RDONLY | O_NONBLOCK);
             ASSERT_GE(reader, 0);
         }},
        {"a folder", [] { ASSERT_EQ(mkdir(TQ_PATH_LOG_FILE, 0755), 0); }},
        {"a link to the null device", [] { ASSERT_EQ(symlink("/dev/null", TQ_PATH_LOG_FILE), 0); }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        c.make();
        EXPECT_TRUE(
            writesWithoutWaiting([] { TQLog::WriteLog(0, "x.cpp", 6, "must not arrive"); }));
        if (reader >= 0)
        {
            char buf[256];
            EXPECT_LE(read(reader, buf, sizeof buf), 0) << "a line reached the pipe";
            close(reader);
            reader = -1;
        }
        if (unlink(TQ_PATH_LOG_FILE) != 0)
            rmdir(TQ_PATH_LOG_FILE);
        // The same path free again: the log is written.
        TQLog::WriteLog(0, "x.cpp", 7, "written");
        EXPECT_NE(tqtest::readFile(TQ_PATH_LOG_FILE).find("written\n"), std::string::npos);
        unlink(TQ_PATH_LOG_FILE);
    }
}

// The folder decides: one of this user or root that nobody else may write
// into, or a sticky one; in a sticky folder only a file of this user or root.
// Run as root, the other folders and files are another local user's.
TEST_F(DebugLog, OnlyAFolderClosedToOthersOrStickyIsWrittenInto)
{
    const bool root = geteuid() == 0;
    const uid_t other = root ? tqtest::OtherUserId() : geteuid();
    const struct
    {
        const char* what;
        mode_t mode;
        bool othersFolder;
        bool othersFile;
        bool written;
    } cases[] = {
        {"own, closed to others", 0755, false, false, true},
        {"own, open to the group", 0775, false, false, false},
        {"own, open to all", 0777, false, false, false},
        {"own, open to all and sticky", 01777, false, false, true},
        {"another user's, closed", 0755, true, false, false},
        {"another user's, open to all", 0777, true, false, false},
        {"another user's, open to all and sticky", 01777, true, false, false},
        {"own, sticky, the file another user's", 01777, false, true, false},
    };
    for (const auto& c : cases)
    {
        if ((c.othersFolder || c.othersFile) && !root)
            continue;  // another user's things need root to make
        SCOPED_TRACE(c.what);
        unlink(TQ_PATH_LOG_FILE);
        ASSERT_EQ(chmod(TQ_PATH_LOG_DIR, c.mode), 0);
        ASSERT_EQ(chown(TQ_PATH_LOG_DIR, c.othersFolder ? other : geteuid(), -1), 0);
        if (c.othersFile)
        {
            tqtest::writeFile(TQ_PATH_LOG_FILE, "theirs\n");
            ASSERT_EQ(chmod(TQ_PATH_LOG_FILE, 0666), 0);
            ASSERT_EQ(chown(TQ_PATH_LOG_FILE, other, -1), 0);
        }
        SetLastError(9);
        TQLog::WriteLog(0, "x.cpp", 8, "line");
        TQLog::DaemonWriteLog(0, "x.cpp", 9, "daemon line");
        EXPECT_EQ(GetLastError(), 9u);
        const std::string text = tqtest::readFile(TQ_PATH_LOG_FILE);
        EXPECT_EQ(text.find("line\n") != std::string::npos, c.written) << text;
        // The other log's file is this user's own, in the same folder.
        EXPECT_EQ(tqtest::exists(TQ_PATH_DAEMON_LOG_FILE), c.written || c.othersFile);
        if (c.othersFile)
        {
            EXPECT_EQ(text, "theirs\n");
        }
        unlink(TQ_PATH_DAEMON_LOG_FILE);
    }
    chown(TQ_PATH_LOG_DIR, geteuid(), -1);
}

// The same rules hold for a log that names its own file.
TEST_F(DebugLog, ALogOfItsOwnPathKeepsTheSameRules)
{
    const std::string file = std::string(TQ_PATH_LOG_DIR) + "/own.log";
    auto line = [&file](const char* text) { taggedLine(file.c_str(), "%s", text); };
    ASSERT_EQ(mkfifo(file.c_str(), 0666), 0);
    EXPECT_TRUE(writesWithoutWaiting([&line] { line("through the pipe\n"); }));
    unlink(file.c_str());
    ASSERT_EQ(chmod(TQ_PATH_LOG_DIR, 0777), 0);
    line("open folder\n");
    EXPECT_FALSE(tqtest::exists(file));
    ASSERT_EQ(chmod(TQ_PATH_LOG_DIR, 0755), 0);
    line("own folder\n");
    EXPECT_NE(tqtest::readFile(file).find("TAG : Process("), std::string::npos);
    unlink(file.c_str());
}

// A log names the key and the calls made with it: another local user reads
// none of it, also of a log an older program left open to all. (As root the
// reader is the second user; as anyone else only the modes are checked.)
TEST_F(DebugLog, AnotherUserReadsNoLog)
{
    auto otherReads = [](const char* path)
    {
        pid_t pid = fork();
        if (pid == 0)
        {
            if (!tqtest::BecomeUser(tqtest::OtherUserId()))
                _exit(2);
            const int fd = open(path, O_RDONLY | O_CLOEXEC);
            _exit(fd >= 0 ? 0 : 1);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    for (const bool leftOpen : {false, true})
    {
        SCOPED_TRACE(leftOpen ? "a log left open to all" : "a new log");
        unlink(TQ_PATH_LOG_FILE);
        if (leftOpen)
        {
            tqtest::writeFile(TQ_PATH_LOG_FILE, "older\n");
            ASSERT_EQ(chmod(TQ_PATH_LOG_FILE, 0644), 0);
        }
        TQLog::WriteLog(0, "x.cpp", 11, "serial KSIM0001");
        struct stat st;
        ASSERT_EQ(stat(TQ_PATH_LOG_FILE, &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        if (geteuid() == 0)
        {
            EXPECT_EQ(otherReads(TQ_PATH_LOG_FILE), 1) << "another user read the log";
        }
    }
}
