// The key daemon's record: its text read back exactly and nothing else taken
// for one, and a record at its name taken only as the user's own file of one
// name that nobody else may write, naming a live process of that user.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "CspNameStandIn.h"
#include "OtherUser.h"
#include "ProcessIdentity.h"
#include "TQDaemonRecord.h"

namespace
{
std::string readAll(const std::string& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class DaemonRecord : public ::testing::Test
{
protected:
    void SetUp() override
    {
        tqtest::useCspName("Record Test " + std::to_string(getpid()));
        m_path = TQDaemonRecordPath(geteuid());
        ASSERT_FALSE(m_path.empty());
        unlink(m_path.c_str());
    }
    void TearDown() override { unlink(m_path.c_str()); }
    bool read(TQDaemonRecord* r) { return TQReadDaemonRecord(geteuid(), r); }
    std::string m_path;
};
}  // namespace

TEST(DaemonRecordText, ReadsBackExactlyAndNothingElse)
{
    TQDaemonRecord r;
    r.daemon.pid = 4242;
    r.daemon.start = 987654321;
    r.daemon.uid = 1001;
    r.daemon.euid = 1001;
    r.state = TQDaemonState::Ready;
    const std::string text = TQFormatDaemonRecord(r);
    EXPECT_EQ(text, "kfbdaemon 4242 987654321 1001 1001 ready\n");
    TQDaemonRecord back;
    ASSERT_TRUE(TQParseDaemonRecord(text.data(), text.size(), &back));
    EXPECT_EQ(back.daemon.pid, 4242);
    EXPECT_EQ(back.daemon.start, 987654321ULL);
    EXPECT_EQ(back.daemon.uid, 1001u);
    EXPECT_EQ(back.daemon.euid, 1001u);
    EXPECT_EQ(back.state, TQDaemonState::Ready);
    r.state = TQDaemonState::Starting;
    EXPECT_EQ(TQFormatDaemonRecord(r), "kfbdaemon 4242 987654321 1001 1001 starting\n");

    const char* const refused[] = {
        "",
        "kfbdaemon 4242 987654321 1001 1001 ready",
        "kfbdaemon 4242 987654321 1001 1001 ready\n\n",
        " kfbdaemon 4242 987654321 1001 1001 ready\n",
        "kfbdaemon  4242 987654321 1001 1001 ready\n",
        "kfbdaemon 04242 987654321 1001 1001 ready\n",
        "kfbdaemon 0 987654321 1001 1001 ready\n",
        "kfbdaemon -1 987654321 1001 1001 ready\n",
        "kfbdaemon 2147483648 987654321 1001 1001 ready\n",
        "kfbdaemon 4242 987654321 4294967296 1001 ready\n",
        "kfbdaemon 4242 99999999999999999999 1001 1001 ready\n",
        "kfbdaemon 4242 987654321 1001 ready\n",
        "kfbdaemon 4242 987654321 1001 1001 Ready\n",
        "kfbdaemon 4242 987654321 1001 1001 served\n",
        "kfbdaemonx 4242 987654321 1001 1001 ready\n",
        "kfbdaemon 4242 987654321 1001 1001 ready\nkfbdaemon 1 1 0 0 ready\n",
    };
    for (const char* t : refused)
        EXPECT_FALSE(TQParseDaemonRecord(t, strlen(t), &back)) << t;
    // A NUL inside is no record either.
    const std::string nul("kfbdaemon 42\0 1 0 0 ready\n", 26);
    EXPECT_FALSE(TQParseDaemonRecord(nul.data(), nul.size(), &back));
    const std::string longer = "kfbdaemon 4242 1 0 0 ready\n" + std::string(200, ' ');
    EXPECT_FALSE(TQParseDaemonRecord(longer.data(), longer.size(), &back));
}

TEST_F(DaemonRecord, WrittenAndReadAsTheUsersOwnOnly)
{
    TQDaemonRecord r;
    EXPECT_FALSE(read(&r)) << "no record yet";
    ASSERT_TRUE(TQWriteDaemonRecord(TQDaemonState::Starting));
    ASSERT_TRUE(read(&r));
    TQProcessId self;
    ASSERT_TRUE(NameProcess(getpid(), &self));
    EXPECT_EQ(r.daemon.pid, getpid());
    EXPECT_EQ(r.daemon.start, self.start);
    EXPECT_EQ(r.state, TQDaemonState::Starting);
    ASSERT_TRUE(TQWriteDaemonRecord(TQDaemonState::Ready));
    ASSERT_TRUE(read(&r));
    EXPECT_EQ(r.state, TQDaemonState::Ready);
    struct stat st;
    ASSERT_EQ(lstat(m_path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(st.st_uid, geteuid());
    const std::string text = readAll(m_path);

    // What names no daemon: a record others may write, a second name, a
    // link to it, one naming a process that has ended, one naming a later
    // process of the same pid (another start).
    ASSERT_EQ(chmod(m_path.c_str(), 0666), 0);
    EXPECT_FALSE(read(&r)) << "others may write it";
    ASSERT_EQ(chmod(m_path.c_str(), 0644), 0);
    const std::string second = m_path + ".second";
    ASSERT_EQ(link(m_path.c_str(), second.c_str()), 0);
    EXPECT_FALSE(read(&r)) << "two names";
    unlink(second.c_str());
    EXPECT_TRUE(read(&r));
    const std::string moved = m_path + ".moved";
    ASSERT_EQ(rename(m_path.c_str(), moved.c_str()), 0);
    ASSERT_EQ(symlink(moved.c_str(), m_path.c_str()), 0);
    EXPECT_FALSE(read(&r)) << "a link";
    unlink(m_path.c_str());
    unlink(moved.c_str());

    const pid_t child = fork();
    if (child == 0)
        _exit(TQWriteDaemonRecord(TQDaemonState::Ready) ? 0 : 1);
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(read(&r)) << "its process has ended";
    TQDaemonRecord later = r;
    ASSERT_TRUE(TQParseDaemonRecord(text.data(), text.size(), &later));
    later.daemon.start += 1;
    {
        std::ofstream out(m_path, std::ios::trunc);
        out << TQFormatDaemonRecord(later);
    }
    chmod(m_path.c_str(), 0644);
    EXPECT_FALSE(read(&r)) << "another start of the pid";
}

// As root: a file another user made at the name first is replaced by root's
// record, and a file of another user, or one naming another user's process,
// is never root's record.
TEST_F(DaemonRecord, RootsRecordIsRootsOwnAndNamesRootsProcess)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "acting as two users needs root";
    const uid_t other = tqtest::OtherUserId();
    {
        std::ofstream out(m_path, std::ios::trunc);
        out << "made first\n";
    }
    ASSERT_EQ(chown(m_path.c_str(), other, other), 0);
    ASSERT_TRUE(TQWriteDaemonRecord(TQDaemonState::Ready));
    struct stat st;
    ASSERT_EQ(lstat(m_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    TQDaemonRecord r;
    ASSERT_TRUE(TQReadDaemonRecord(0, &r));
    EXPECT_EQ(r.daemon.pid, getpid());

    // Root's record, in another user's file.
    ASSERT_EQ(chown(m_path.c_str(), other, other), 0);
    EXPECT_FALSE(TQReadDaemonRecord(0, &r));
    EXPECT_FALSE(TQReadDaemonRecord(other, &r)) << "it names root's process";
    ASSERT_EQ(chown(m_path.c_str(), 0, 0), 0);

    // A record of root's that names a live process of the other user (a
    // setuid program it runs has root's effective user, not its real one).
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t theirs = fork();
    if (theirs == 0)
    {
        close(ready[0]);
        if (!tqtest::BecomeUser(other))
            _exit(3);
        char c = 1;
        if (write(ready[1], &c, 1) != 1)
            _exit(4);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    close(ready[0]);
    TQDaemonRecord named;
    ASSERT_TRUE(NameProcess(theirs, &named.daemon));
    named.daemon.uid = 0;
    named.daemon.euid = 0;
    named.state = TQDaemonState::Ready;
    {
        std::ofstream out(m_path, std::ios::trunc);
        out << TQFormatDaemonRecord(named);
    }
    EXPECT_FALSE(TQReadDaemonRecord(0, &r)) << "a process of another user";
    kill(theirs, SIGKILL);
    waitpid(theirs, nullptr, 0);
}
