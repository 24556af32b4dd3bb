// The staged kfbhost driven through its pipes: the framing's edge cases, the
// requests the dispatcher cannot use, and a stage without the libraries.
// After every case the host still answers and ends with status 0.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "HostPipes.h"
#include "StageCopy.h"
#include "tq_paths.h"

using tqtest::Frame;
using tqtest::HostPipes;

namespace
{
// Starts the staged host as a process, writes raw bytes to its input and compares the framed
// replies and the exit status. Most cases go through one helper that appends a checkDriver request
// to the bytes under test: its reply coming next, and nothing after it, shows that the host
// consumed exactly the bytes before it and stayed in step. The cases about how the host ends drive
// the pipes themselves, since there the input or output closes early or the host never gets to
// serve.
const std::string kHost = TQ_PATH_BIN_DIR "kfbhost";
const std::string kDriver = R"({"Method":"checkDriver","error":0,"data":"1"})";
const std::string kUnusable = R"(","error":268435457,"data":""})";

// kUnusable begins with the quote that closes the method name, so the name is put in as it stands
// and must already be escaped for JSON. The code 268435457 is 0x10000001.
std::string Unusable(const std::string& method)
{
    return "{\"Method\":\"" + method + kUnusable;
}

// Writes the bytes at once, then the check request; the replies expected
// for the bytes and then the check's.
void ExpectReplies(const std::string& bytes, const std::vector<std::string>& replies,
                   const std::string& label)
{
    HostPipes host({kHost});
    ASSERT_TRUE(host.Started());
    ASSERT_TRUE(host.Write(bytes + Frame(R"({"Method":"checkDriver"})"))) << label;
    for (const std::string& expected : replies)
    {
        std::string got;
        ASSERT_TRUE(host.Reply(&got)) << label;
        EXPECT_EQ(got, expected) << label;
    }
    // For a request that gets no reply the list above is empty, so this is the first reply read.
    // Any unexpected answer would turn up here in place of the check's.
    std::string last;
    ASSERT_TRUE(host.Reply(&last)) << label << ": the host answers no more";
    EXPECT_EQ(last, kDriver) << label;
    host.CloseInput();
    EXPECT_EQ(host.Rest(), "") << label;
    EXPECT_EQ(host.Wait(), 0) << label;
}
}  // namespace

// A zero length ends the host just as the end of input does, so requests behind it stay
// unanswered. In "end inside a frame" the length word promises 9 bytes and 5 follow: that request
// is dropped without a reply, and the status is still 0.
TEST(HostFrames, TheEndOfInputEndsTheHostWithStatusZero)
{
    struct Case
    {
        std::string label, bytes;
        size_t replies;
    } cases[] = {
        {"zero length first", std::string(4, '\0') + Frame(R"({"Method":"checkDriver"})"), 0},
        {"nothing", "", 0},
        {"end inside the length word", Frame(R"({"Method":"checkDriver"})") + "\x10\x00", 1},
        {"end inside a frame",
         Frame(R"({"Method":"checkDriver"})") + Frame("{\"Method\"").substr(0, 9), 1},
        {"end between frames",
         Frame(R"({"Method":"checkDriver"})") + Frame(R"({"Method":"checkCSP"})"), 2},
        {"zero length between",
         Frame(R"({"Method":"checkDriver"})") + std::string(4, '\0') +
             Frame(R"({"Method":"checkCSP"})"),
         1},
    };
    for (const Case& c : cases)
    {
        HostPipes host({kHost});
        ASSERT_TRUE(host.Started());
        ASSERT_TRUE(host.Write(c.bytes));
        host.CloseInput();
        std::string rest = host.Rest();
        EXPECT_EQ(host.Wait(), 0) << c.label;
        size_t replies = 0;
        // Walks the replies by their length words: 4 bytes, then n bytes of text. A reply cut
        // short would carry the position past the end, which the check in the loop catches.
        for (size_t at = 0; at + 4 <= rest.size(); ++replies)
        {
            uint32_t n;
            memcpy(&n, rest.data() + at, 4);
            at += 4 + n;
            EXPECT_LE(at, rest.size()) << c.label;
        }
        EXPECT_EQ(replies, c.replies) << c.label;
    }
}

// The method name ends at a bar, so "checkDriver|x" runs checkDriver and is answered under that
// name. Names are case-sensitive, which makes "CheckDriver" unknown.
TEST(HostFrames, EveryFrameOfOneWriteIsAnsweredInOrder)
{
    ExpectReplies(
        Frame(R"({"Method":"checkCSP"})") + Frame(R"({"Method":"checkDriver|x"})") +
            Frame(R"({"Method":"CheckDriver"})"),
        {R"({"Method":"checkCSP","error":0,"data":"1"})", kDriver, Unusable("CheckDriver")},
        "three frames in one write");
}

// Whether a reply comes depends on how far the request can be read. Text that is not a JSON object
// with "Method" gets none, for lack of a method to answer. Once "Method" is there a reply must
// come, under an empty name when its value is not a string.
TEST(HostFrames, RequestsTheDispatcherCannotUse)
{
    // 60000 characters keep the frame below 65536 bytes, so it is the JSON reader and not the size
    // check that refuses it. Inside Param the nesting is just string text to the outer reader,
    // hence a reply with the method's name; at the top the whole request is unreadable, hence
    // none.
    std::string deep = std::string(30000, '[') + std::string(30000, ']');
    struct Case
    {
        std::string label, request;
        std::vector<std::string> replies;
    } cases[] = {
        {"empty Method", R"({"Method":""})", {Unusable("")}},
        {"Method after a bar", R"({"Method":"|checkDriver"})", {Unusable("")}},
        {"no Method", R"({"method":"checkDriver"})", {}},
        {"an array", "[1]", {}},
        {"a number", "7", {}},
        {"not JSON", "Method:checkDriver", {}},
        {"a NUL ends the text",
         std::string("{\"Method\":\"checkCSP\"}\0{", 23),
         {R"({"Method":"checkCSP","error":0,"data":"1"})"}},
        {"number Method", R"({"Method":5})", {Unusable("")}},
        {"object Method", R"({"Method":{"x":"checkDriver"}})", {Unusable("")}},
        {"missing Param", R"({"Method":"Base64Encode"})", {Unusable("Base64Encode")}},
        {"Param not a string",
         R"({"Method":"Base64Encode","Param":["aGk="]})",
         {Unusable("Base64Encode")}},
        {"Param not an array",
         R"({"Method":"Base64Encode","Param":"\"x\""})",
         {Unusable("Base64Encode")}},
        {"too few elements",
         R"({"Method":"ChangePIN","Param":"[\"a\",\"b\"]"})",
         {Unusable("ChangePIN")}},
        {"wrong element type",
         R"({"Method":"Base64Encode","Param":"[17]"})",
         {Unusable("Base64Encode")}},
        {"case", R"({"Method":"base64encode","Param":"[\"x\"]"})", {Unusable("base64encode")}},
        {"deep nesting in Param",
         "{\"Method\":\"Base64Encode\",\"Param\":\"" + deep + "\"}",
         {Unusable("Base64Encode")}},
        {"deep nesting at the top", "{\"Method\":\"checkDriver\",\"a\":" + deep + "}", {}},
        {"a method with quotes", R"({"Method":"a\"b\\c\u0001"})", {Unusable("a\\\"b\\\\c\\u0001")}},
    };
    for (const Case& c : cases)
        ExpectReplies(Frame(c.request), c.replies, c.label);
}

// 65535 bytes is the largest frame accepted, as the 65536-byte buffer needs one byte for the
// ending NUL. Longer frames are never parsed, so their reply has an empty method although the text
// names one. 70000 is read away as 65536 and then 4464 bytes, and the check request after it must
// still be found at the right place.
TEST(HostFrames, AFrameAboveTheBufferIsReadAwayAndAnswered)
{
    std::string pad = R"({"Method":"checkDriver"})";
    std::string largest = pad + std::string(65535 - pad.size(), ' ');
    ExpectReplies(Frame(largest), {kDriver}, "65535 bytes");
    for (size_t n : {65536u, 70000u, 300000u})
        ExpectReplies(Frame(pad + std::string(n - pad.size(), ' ')), {Unusable("")},
                      std::to_string(n) + " bytes");
}

TEST(HostFrames, ABrowserThatGoesAwayEndsTheHost)
{
    HostPipes host({kHost});
    ASSERT_TRUE(host.Started());
    std::string many;
    for (int i = 0; i < 2000; ++i)
        many += Frame(R"({"Method":"checkDriver"})");
    // Its output is closed unread: the replies fail to go out.
    host.CloseOutput();
    // The input stays open, so the host can end only because a reply fails to go out. Status 0
    // also shows that the closed pipe did not kill it by signal. The result of the write is not
    // checked, since the host may be gone before it has read everything.
    host.Write(many);
    EXPECT_EQ(host.Wait(), 0);
}

TEST(HostFrames, WithoutTheBankLibraryTheHostEndsWithStatusOneAndWritesNothing)
{
    if (!tqtest::StageCopyAvailable())
        GTEST_SKIP() << "needs unshare and mount (root)";
    // An empty directory is laid over the library directory, so loading the bank library fails
    // before any request is read. The mkdir results don't matter, because the directories may
    // remain from an earlier run.
    std::string empty = std::string(KFB_TEST_WORK) + "/no-bank-library";
    mkdir(KFB_TEST_WORK, 0755);
    mkdir(empty.c_str(), 0755);
    HostPipes host(tqtest::InStageCopy({{empty, TQ_SYSROOT "/usr/lib"}}, {kHost}));
    ASSERT_TRUE(host.Started());
    host.Write(Frame(R"({"Method":"checkDriver"})"));
    host.CloseInput();
    EXPECT_EQ(host.Rest(), "");
    EXPECT_EQ(host.Wait(), 1);
}
