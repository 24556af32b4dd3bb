#include <gtest/gtest.h>

#include <regex>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "PlatformApi.h"
#include "TQLog.h"
#include "TestFiles.h"
#include "tq_paths.h"

namespace
{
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
        unlink(TQ_PATH_LOG_FILE);
        unlink(TQ_PATH_DAEMON_LOG_FILE);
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
