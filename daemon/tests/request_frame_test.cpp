// The request pipe's frames and texts (RequestFrame), and the checks that
// decide whether the daemon uses the pipe at its path and whether a reply
// may go to a pid (RequestPipe).
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "RequestFrame.h"
#include "RequestPipe.h"

using reqframe::Function;
using reqframe::Head;
using reqframe::TextResult;

namespace
{
// Takes ints so that bytes above 127, such as 0x82, can be listed without a narrowing error. The
// string keeps its own length, so a 0 in the list stays in the data.
std::string bytes(std::initializer_list<int> b)
{
    std::string s;
    for (int c : b)
        s.push_back(static_cast<char>(c));
    return s;
}

// Hands ParseHead the bytes as unsigned, so 0x82 arrives as 130 whether or not plain char is
// signed. h receives the size of the head, len the length of the text behind it.
Head head(const std::string& s, size_t* h, size_t* len)
{
    return reqframe::ParseHead(reinterpret_cast<const unsigned char*>(s.data()), s.size(), h, len);
}
}  // namespace

// A head is either one length byte, or 0x82 followed by the length as two bytes, high byte first.
// 130 is itself 0x82, so a text of 130 bytes has to use the long form: 0x82, 0, 130. 256 is the
// first length too big for one byte and gives 0x82, 1, 0.
TEST(RequestFrame, FramesPickTheShortFormForOneTo255BytesBut130)
{
    const struct
    {
        size_t len;
        size_t head;
        std::string start;
    } cases[] = {
        {1, 1, bytes({1})},
        {28, 1, bytes({28})},
        {129, 1, bytes({129})},
        {130, 3, bytes({0x82, 0, 130})},
        {131, 1, bytes({131})},
        {255, 1, bytes({255})},
        {256, 3, bytes({0x82, 1, 0})},
        {512, 3, bytes({0x82, 2, 0})},
    };
    for (const auto& c : cases)
    {
        const std::string text(c.len, 'a');
        std::string frame;
        // An assertion, because substr(c.head) below throws when the frame is shorter than its
        // head.
        ASSERT_TRUE(reqframe::BuildFrame(text, &frame)) << c.len;
        EXPECT_EQ(frame.substr(0, c.head), c.start) << c.len;
        EXPECT_EQ(frame.substr(c.head), text) << c.len;
        size_t h = 0, len = 0;
        // Reads the built frame back, so the builder and the parser are held to the same form.
        EXPECT_EQ(head(frame, &h, &len), Head::Ready) << c.len;
        EXPECT_EQ(h, c.head) << c.len;
        EXPECT_EQ(len, c.len) << c.len;
    }
    // Texts of 1 to 512 bytes can be framed. An empty one and one of 513 bytes are refused, and
    // the output string must then keep what it held.
    std::string frame = "kept";
    EXPECT_FALSE(reqframe::BuildFrame("", &frame));
    EXPECT_FALSE(reqframe::BuildFrame(std::string(513, 'a'), &frame));
    EXPECT_EQ(frame, "kept");
}

// After 0x82 nothing is known until both length bytes are there, so one or two bytes give
// NeedMore. The long form is also read for lengths the builder writes short: 0x82, 0, 5 means 5.
// The limit is inclusive: 2 * 256 + 0 = 512 is Ready, 2 * 256 + 1 = 513 is TooLong.
TEST(RequestFrame, HeadsOfEveryLengthUpToTheLimitAreRead)
{
    const struct
    {
        std::string bytes;
        Head result;
        size_t len;
    } cases[] = {
        {"", Head::NeedMore, 0},
        {bytes({0x82}), Head::NeedMore, 0},
        {bytes({0x82, 0}), Head::NeedMore, 0},
        {bytes({0}), Head::Empty, 0},
        {bytes({0x82, 0, 0}), Head::Empty, 0},
        {bytes({0x82, 0, 5}), Head::Ready, 5},
        {bytes({0x82, 0, 0x82}), Head::Ready, 130},
        {bytes({0x82, 2, 0}), Head::Ready, 512},
        {bytes({0x82, 2, 1}), Head::TooLong, 513},
        {bytes({0x82, 0xFF, 0xFF}), Head::TooLong, 65535},
        {bytes({0xFF}), Head::Ready, 255},
    };
    for (const auto& c : cases)
    {
        size_t h = 99, len = 99;
        EXPECT_EQ(head(c.bytes, &h, &len), c.result) << c.bytes.size();
        // NeedMore carries no length, so len is not compared. Empty and TooLong do report one, 0
        // and for example 513.
        if (c.result != Head::NeedMore)
        {
            EXPECT_EQ(len, c.len);
        }
    }
}

// The pid is taken from the last " PID:" of the text and judged apart from the rest, so a request
// with bad arguments still yields a pid to send the error to: "i1 PID:5 PID:31" is BadParameter
// with pid 31. A usable pid is one to ten digits up to 2147483647 with nothing after them;
// otherwise it is -1, and even good arguments then give BadParameter.
TEST(RequestFrame, RequestTexts)
{
    const struct
    {
        const char* text;
        TextResult result;
        Function function;
        unsigned long pinType;
        long pid;
    } cases[] = {
        {"TQUIEx_VerifyPin i1 PID:4242", TextResult::Ok, Function::VerifyPin, 1, 4242},
        {"TQUIEx_VerifyPin i0 PID:7", TextResult::Ok, Function::VerifyPin, 0, 7},
        {"TQUIEx_ChangePin i1 PID:2147483647", TextResult::Ok, Function::ChangePin, 1, 2147483647},
        {"TQUIEx_InitToken PID:31", TextResult::Ok, Function::InitToken, 0, 31},
        // A pid for the reply, other arguments.
        {"TQUIEx_VerifyPin x1 PID:31", TextResult::BadParameter, Function::VerifyPin, 0, 31},
        {"TQUIEx_VerifyPin i2 PID:31", TextResult::BadParameter, Function::VerifyPin, 0, 31},
        {"TQUIEx_VerifyPin i PID:31", TextResult::BadParameter, Function::VerifyPin, 0, 31},
        {"TQUIEx_VerifyPin i11 PID:31", TextResult::BadParameter, Function::VerifyPin, 0, 31},
        {"TQUIEx_VerifyPin PID:31", TextResult::BadParameter, Function::VerifyPin, 0, 31},
        {"TQUIEx_ChangePin  i1 PID:31", TextResult::BadParameter, Function::ChangePin, 0, 31},
        {"TQUIEx_InitToken i1 PID:31", TextResult::BadParameter, Function::InitToken, 0, 31},
        {"TQUIEx_VerifyPin i1 PID:5 PID:31", TextResult::BadParameter, Function::VerifyPin, 0, 31},
        // Names matched whole.
        {"TQUIEx_VerifyPinX i1 PID:31", TextResult::Undefined, Function::VerifyPin, 0, 31},
        {"TQUIEx_Verify i1 PID:31", TextResult::Undefined, Function::VerifyPin, 0, 31},
        {"TQUIEx_SetPin i1 PID:31", TextResult::Undefined, Function::VerifyPin, 0, 31},
        {"tquiex_initToken PID:31", TextResult::Undefined, Function::VerifyPin, 0, 31},
        // No pid: no reply.
        {"TQUIEx_VerifyPin i1 PID:-1", TextResult::BadParameter, Function::VerifyPin, 0, -1},
        {"TQUIEx_VerifyPin i1 PID:", TextResult::BadParameter, Function::VerifyPin, 0, -1},
        {"TQUIEx_VerifyPin i1 PID:12a", TextResult::BadParameter, Function::VerifyPin, 0, -1},
        {"TQUIEx_VerifyPin i1 PID:12 ", TextResult::BadParameter, Function::VerifyPin, 0, -1},
        {"TQUIEx_VerifyPin i1 PID:2147483648", TextResult::BadParameter, Function::VerifyPin, 0,
         -1},
        {"TQUIEx_VerifyPin i1 PID:00000000001", TextResult::BadParameter, Function::VerifyPin, 0,
         -1},
        {"TQUIEx_VerifyPin i1 pid:31", TextResult::BadParameter, Function::VerifyPin, 0, -1},
        {"TQUIEx_VerifyPin i1", TextResult::BadParameter, Function::VerifyPin, 0, -1},
        {"", TextResult::Undefined, Function::VerifyPin, 0, -1},
        // The numbers a pid check must still refuse.
        {"TQUIEx_InitToken PID:0", TextResult::Ok, Function::InitToken, 0, 0},
        {"TQUIEx_InitToken PID:1", TextResult::Ok, Function::InitToken, 0, 1},
    };
    for (const auto& c : cases)
    {
        const reqframe::Request r = reqframe::ParseText(c.text, strlen(c.text));
        EXPECT_EQ(r.result, c.result) << c.text;
        EXPECT_EQ(r.pid, c.pid) << c.text;
        // An Undefined text names no known function, so the function given in those rows is a
        // filler.
        if (c.result != TextResult::Undefined)
        {
            EXPECT_EQ(r.function, c.function) << c.text;
        }
        // The pin type counts only for an accepted request; the 0 in the BadParameter rows is not
        // compared.
        if (c.result == TextResult::Ok)
        {
            EXPECT_EQ(r.pinType, c.pinType) << c.text;
        }
    }
    // Bytes after a NUL are the text's too; the logged name is printable.
    const std::string nul("TQUIEx_InitToken\0 PID:5", 23);
    // The 23 bytes are 16 of the name, the NUL and 6 for " PID:5"; without the explicit size the
    // string would end at the NUL. The name runs to the space, so it has 17 bytes and matches no
    // function.
    const reqframe::Request r = reqframe::ParseText(nul.data(), nul.size());
    EXPECT_EQ(r.result, TextResult::Undefined);
    EXPECT_EQ(r.name, "TQUIEx_InitToken?");
    // With no space in the text the whole of it is the name. It is cut to 64 characters, and each
    // escape byte is shown as '?'.
    EXPECT_EQ(reqframe::ParseText(std::string(600, '\x1b').c_str(), 600).name,
              std::string(64, '?'));
}

// The code's 32 bits are written as a signed number, so codes from 0x80000000 up come out
// negative: 0xFFFFFFFF is "-1".
TEST(RequestFrame, RepliesAreSignedDecimalsIn32Bytes)
{
    const struct
    {
        unsigned long code;
        const char* text;
    } cases[] = {
        {0, "0"}, {0x10000001UL, "268435457"}, {0xFFFFFFFFUL, "-1"}, {0x80000000UL, "-2147483648"}};
    for (const auto& c : cases)
    {
        const std::string reply = reqframe::Reply(c.code);
        EXPECT_EQ(reply.size(), 32u);
        EXPECT_STREQ(reply.c_str(), c.text);
        // The comparison above stops at the first NUL; this one checks that the rest of the block
        // is NULs too, so no stray bytes go out.
        EXPECT_EQ(reply.find_first_not_of('\0', strlen(c.text)), std::string::npos);
    }
}

// A client takes only a whole reply block; anything else is no answer.
TEST(RequestFrame, OnlyAWholeReplyIsAnAnswer)
{
    // Fills the text up with NULs to the size of a reply block. Sizes 31 and 33 make blocks that
    // are wrong by length alone.
    auto padded = [](const std::string& text, size_t size = 32)
    {
        std::string b = text;
        b.resize(size, '\0');
        return b;
    };
    // Only the spelling Reply itself would write counts: no "-0", no leading zeros, nothing above
    // 2147483647. The last case is 8 + 1 + 1 + 22 = 32 bytes long, but has a digit after the first
    // NUL, so the padding is checked as well.
    const struct
    {
        std::string bytes;
        bool whole;
        unsigned long code;
    } cases[] = {
        {reqframe::Reply(0), true, 0},
        {reqframe::Reply(0x10000001UL), true, 0x10000001UL},
        {reqframe::Reply(0xFFFFFFFFUL), true, 0xFFFFFFFFUL},
        {reqframe::Reply(0x80000000UL), true, 0x80000000UL},
        {padded("268435457", 31), false, 0},  // a part of one
        {padded("268435457", 33), false, 0},
        {padded(""), false, 0},
        {padded("-"), false, 0},
        {padded("-0"), false, 0},
        {padded("007"), false, 0},
        {padded("2147483648"), false, 0},
        {padded("12345678901"), false, 0},
        {padded("12 3"), false, 0},
        {padded("1"), true, 1},
        // Another client's frame where the reply should be.
        {padded("\x1fTQUIEx_VerifyPin i1 PID:1234"), false, 0},
        {std::string("26843545") + '\0' + "7" + std::string(22, '\0'), false, 0},
    };
    for (const auto& c : cases)
    {
        // 77 is none of the expected codes, so it shows that a refused block leaves the caller's
        // variable alone.
        unsigned long code = 77;
        EXPECT_EQ(reqframe::ParseReply(c.bytes.data(), c.bytes.size(), &code), c.whole)
            << testing::PrintToString(c.bytes);
        EXPECT_EQ(code, c.whole ? c.code : 77u);
    }
}

// Bytes a request's text never holds mark where no request begins.
TEST(RequestFrame, TheFirstByteNoRequestHolds)
{
    const struct
    {
        std::string bytes;
        // Index of the first byte outside 0x20 to 0x7E, or the size if there is none: 22 for the
        // first case, 0 for the empty one. Space and '~' are the two ends of the range and still
        // belong to it.
        size_t first;
    } cases[] = {
        {"TQUIEx_InitToken PID:7", 22},
        {" ~", 2},
        {std::string("ab\0c", 4), 2},
        {"ab\x1f", 2},
        {"\x7f", 0},
        {"\x80", 0},
        {"", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(reqframe::FirstUnprintable(reinterpret_cast<const unsigned char*>(c.bytes.data()),
                                             c.bytes.size()),
                  c.first)
            << c.bytes;
}

// ---- the pipe at its path, the reply's pid -----------------------------

class RequestPipeChecks : public ::testing::Test
{
protected:
    // Each test gets a directory of its own. mkdtemp writes the final name over the X's, so the
    // template must be a writable array.
    void SetUp() override
    {
        char dir[] = "/tmp/tq-request-pipe-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
    }
    // rmdir removes only an empty directory, so a test that creates another name must add it to
    // this list. Names a test did not create just make unlink fail, which is ignored.
    void TearDown() override
    {
        for (const char* f : {"/fifo", "/file", "/link"})
            unlink((m_dir + f).c_str());
        rmdir(m_dir.c_str());
    }
    std::string m_dir;
};

TEST_F(RequestPipeChecks, OnlyTheDaemonsOwnPrivateFifoIsOpened)
{
    const std::string fifo = m_dir + "/fifo", file = m_dir + "/file", link = m_dir + "/link";
    FILE* f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("canary", f);
    fclose(f);
    ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
    // O_NONBLOCK matters for the FIFO cases below: opening one for reading would otherwise wait
    // for a writer, and the test would hang.
    EXPECT_EQ(requestpipe::OpenOwnFifo(file.c_str(), O_RDONLY | O_NONBLOCK), -1);
    EXPECT_EQ(requestpipe::OpenOwnFifo(link.c_str(), O_RDONLY | O_NONBLOCK), -1);
    EXPECT_EQ(requestpipe::OpenOwnFifo(fifo.c_str(), O_RDONLY | O_NONBLOCK), -1) << "missing";

    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // symlink fails if the name exists, so the link to the file goes first. The new link leads to
    // a FIFO that is accepted under its own name, so the refusal can come only from the link.
    unlink(link.c_str());
    ASSERT_EQ(symlink(fifo.c_str(), link.c_str()), 0);
    EXPECT_EQ(requestpipe::OpenOwnFifo(link.c_str(), O_RDONLY | O_NONBLOCK), -1) << "a link";
    const struct
    {
        mode_t mode;
        bool used;
    } modes[] = {{0600, true},  {0400, true},  {0620, false},
                 {0602, false}, {0777, false}, {0640, false}};
    // Any permission for group or others rules the FIFO out, reading (0640) as well as writing
    // (0620, 0602). 0400 passes because only the owner has access.
    for (const auto& m : modes)
    {
        // chmod sets the exact bits, whereas the mode given to mkfifo is reduced by the umask.
        ASSERT_EQ(chmod(fifo.c_str(), m.mode), 0);
        const int fd = requestpipe::OpenOwnFifo(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        EXPECT_EQ(fd >= 0, m.used) << std::oct << m.mode;
        if (fd >= 0)
            close(fd);
    }
}

TEST_F(RequestPipeChecks, RepliesGoOnlyToLiveProcessesOfTheDaemonsUser)
{
    // A child that has ended and been reaped names no process.
    const pid_t dead = fork();
    // _exit ends the child without running the exit handlers or flushing the output buffers it
    // copied from the test process.
    if (dead == 0)
        _exit(0);
    ASSERT_GT(dead, 0);
    // Reaping frees the pid; without it this child would be a second zombie.
    waitpid(dead, nullptr, 0);
    // A zombie is no live process.
    const pid_t zombie = fork();
    if (zombie == 0)
        _exit(0);
    ASSERT_GT(zombie, 0);
    // Gives the child time to end. It is not waited for here, so its pid stays taken by a zombie,
    // which a bare kill(pid, 0) would still report as existing.
    usleep(200 * 1000);
    const pid_t alive = fork();
    if (alive == 0)
    {
        // Keeps this child alive until the signal at the end of the test.
        pause();
        _exit(0);
    }
    ASSERT_GT(alive, 0);
    // Also refused are the test's own pid, pid 1, and 4194305, which is one above the highest pid
    // limit of 64-bit Linux.
    const struct
    {
        long pid;
        bool allowed;
    } cases[] = {{-1, false},       {0, false},       {1, false},
                 {getpid(), false}, {dead, false},    {zombie, false},
                 {alive, true},     {4194305, false}, {2147483647, false}};
    for (const auto& c : cases)
        EXPECT_EQ(requestpipe::ReplyPidAllowed(c.pid), c.allowed) << c.pid;
    // The zombie is reaped only now, since the checks above needed it. They are expectations
    // rather than assertions, so a failed one still reaches this cleanup and leaves no child
    // behind.
    kill(alive, SIGKILL);
    waitpid(alive, nullptr, 0);
    waitpid(zombie, nullptr, 0);
}
