// Transaction signing and the button wait against the doubles: the scripted
// kernel (the transaction check, the key's length, the sending, the polls)
// and a scripted GTK window library at the root's path. What goes to the
// key in which blocks, which window shows what for how long, what ends the
// wait, and what is refused before the key is asked.
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ButtonWait.h"
#include "FlowTestSupport.h"
#include "TQResultCodes.h"
#include "TQUIExtendApi.h"
#include "tq_paths.h"

using flowtest::callsOf;
using flowtest::countOf;

namespace
{
void* const kDev = reinterpret_cast<void*>(0x5151);
void* const kKey = reinterpret_cast<void*>(0x6161);
const std::string kSignature(256, 'S');

const char* const kSettings =
    "[TQTokenInfo]\nTranSignWaitTime = 90\nSupportProgramID = 01801;1801\n"
    "[WarningTips]\nTips = Check the items\nEncoding = UTF-8\n"
    "[PIN]\nPINOperateWaitTime = 7\n";

class TransactionSign : public flowtest::FlowRoot
{
protected:
    void SetUp() override
    {
        FlowRoot::SetUp();
        flowtest::placeLibrary(TQ_PATH_LIB_TQP11UI, "p11ui");
        while (tqflows::contextReady())
            TQUIEx_FreeCtx();
        flowtest::writeConfig(kSettings);
        ASSERT_EQ(TQUIEx_InitCtx(), 1u);
        flowtest::script();
    }
    void TearDown() override
    {
        flowtest::placeLibrary(TQ_PATH_LIB_TQP11UI, "");
        FlowRoot::TearDown();
    }
    // A transaction the key shows: the kernel's bytes for the key and its
    // display list; the key waits for its button, then the press.
    static void transaction(size_t cardLen, const std::string& display = "LIST")
    {
        S().tranByHandle = 1;
        S().toCard = std::string(cardLen, 'c');
        S().display = display;
        S().transaction = {{TQ_ERROR_WAIT_BUTTON, ""}};
        S().press = {{TQ_ERROR_WAIT_BUTTON, ""}, {0, kSignature}};
    }
    struct Signed
    {
        unsigned long rc;
        unsigned long len;
        std::string sig;
    };
    static Signed sign(unsigned long room = 512, bool withBuffer = true, size_t dataLen = 40)
    {
        std::string data(dataLen, 'd');
        std::string sig(room, '\0');
        Signed s{0, room, ""};
        s.rc = TQUIEx_TransDataSign(
            kDev, kKey, 21, reinterpret_cast<const unsigned char*>(&data[0]), dataLen,
            withBuffer ? reinterpret_cast<unsigned char*>(&sig[0]) : nullptr, &s.len);
        if (s.rc == 0 && withBuffer)
            s.sig = sig.substr(0, s.len);
        return s;
    }
};
}  // namespace

// Plain data: the kernel's signature at once, nothing sent, no window.
TEST_F(TransactionSign, PlainDataAreSignedAtOnce)
{
    const Signed s = sign(512, true, 32);
    EXPECT_EQ(s.rc, 0u);
    EXPECT_EQ(s.sig, "plain signature");
    EXPECT_EQ(callsOf({"k.", "p."}),
              (std::vector<std::string>{"k.TranByHandle 21 32", "k.SignHash 1 21 32"}));
}

// The blocks of 192 bytes, numbered from 1, as the negotiation counts them;
// the window of program 1801's setting with the tips and the list behind
// the UTF-8 byte for TranSignWaitTime; the signature from the press.
TEST_F(TransactionSign, BlocksAndTheTransactionWindow)
{
    const struct
    {
        size_t length;
        std::vector<std::string> blocks;
    } cases[] = {
        {1, {"k.Block 1 1"}},
        {192, {"k.Block 1 192"}},
        {193, {"k.Block 1 192", "k.Block 2 1"}},
        {384, {"k.Block 1 192", "k.Block 2 192"}},
        {385, {"k.Block 1 192", "k.Block 2 192", "k.Block 3 1"}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.length);
        flowtest::script();
        transaction(c.length);
        const Signed s = sign();
        EXPECT_EQ(s.rc, 0u);
        EXPECT_EQ(s.sig, kSignature);
        std::vector<std::string> expected = {
            "k.TranByHandle 21 40", "k.KeyAttr 3", "k.TranByHandle 21 40 buffers",
            "k.Negotiate 21 " + std::to_string(c.blocks.size()) + " " + std::to_string(c.length)};
        expected.insert(expected.end(), c.blocks.begin(), c.blocks.end());
        expected.push_back("k.End");
        EXPECT_EQ(callsOf({"k.TranByHandle", "k.KeyAttr", "k.Negotiate", "k.Block", "k.End"}),
                  expected);
        EXPECT_EQ(
            callsOf({"p.Show"}),
            (std::vector<std::string>{"p.ShowTrans Check the items 024c495354 90 waitkey.gif"}));
        EXPECT_GE(S().closesWhileShown, 1);
    }
}

// Which window: the press-the-key window for keys of other settings (in the
// language of the translation file), after a list the window refuses (1 or
// 2), or with an empty display list; GBK items get the byte 1.
TEST_F(TransactionSign, WhichWindow)
{
    const struct
    {
        const char* what;
        std::string settings;
        std::string display;
        std::deque<int> transAnswers;
        std::vector<std::string> shown;
    } cases[] = {
        {"another program",
         "SupportProgramID = 1801;01801\n",
         "LIST",
         {},
         {"p.Show 1033.qm 90 waitkey.gif"}},
        {"a malformed list",
         "SupportProgramID = 01801\n",
         "LIST",
         {1},
         {"p.ShowTrans Error 014c495354 90 waitkey.gif", "p.Show 1033.qm 90 waitkey.gif"}},
        {"a list without items",
         "SupportProgramID = 01801\n",
         "LIST",
         {2},
         {"p.ShowTrans Error 014c495354 90 waitkey.gif", "p.Show 1033.qm 90 waitkey.gif"}},
        {"no display list",
         "SupportProgramID = 01801\n",
         "",
         {},
         {"p.ShowTrans Error 01 90 waitkey.gif", "p.Show 1033.qm 90 waitkey.gif"}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        flowtest::writeConfig("[TQTokenInfo]\n" + c.settings);
        flowtest::script();
        transaction(10, c.display);
        // The real window refuses a list of the encoding byte alone.
        S().showTransResults = c.display.empty() ? std::deque<int>{1} : c.transAnswers;
        EXPECT_EQ(sign().rc, 0u);
        EXPECT_EQ(callsOf({"p.Show"}), c.shown);
    }
}

// The key's answers at the signature fetch: 0 ends at once (no window);
// 0x10000504 enters the wait like 0x10000509; any other is returned. A
// refusal in the wait is returned; a failed block cancels and ends nothing;
// a failed negotiation sends nothing.
TEST_F(TransactionSign, AnswersOfTheSending)
{
    const struct
    {
        const char* what;
        unsigned long negotiate;
        std::deque<unsigned long> blocks;
        tqscript::PressAnswer fetch;
        std::deque<tqscript::PressAnswer> press;
        unsigned long rc;
        size_t shows, ends, cancels;
    } cases[] = {
        {"signed at the fetch", 0, {}, {0, kSignature}, {}, 0, 0, 1, 0},
        {"the PIN asked at the fetch",
         0,
         {},
         {TQ_ERROR_TRANS_NEED_PIN, ""},
         {{0, kSignature}},
         0,
         1,
         1,
         0},
        {"refused in the wait",
         0,
         {},
         {TQ_ERROR_WAIT_BUTTON, ""},
         {{TQ_ERROR_USER_REFUSED, ""}},
         TQ_ERROR_USER_REFUSED,
         1,
         1,
         0},
        {"another answer at the fetch",
         0,
         {},
         {TQ_ERROR_TRANS_OTHER, ""},
         {},
         TQ_ERROR_TRANS_OTHER,
         0,
         1,
         0},
        {"a failed block", 0, {0, 0x6A80}, {0, ""}, {}, 0x6A80, 0, 0, 1},
        {"a failed negotiation", 0x10000505, {}, {0, ""}, {}, 0x10000505, 0, 0, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        flowtest::script();
        transaction(300);
        S().negotiateRc = c.negotiate;
        S().blockResults = c.blocks;
        S().transaction = {c.fetch};
        S().press = c.press;
        const Signed s = sign();
        EXPECT_EQ(s.rc, c.rc);
        if (c.rc == 0)
        {
            EXPECT_EQ(s.sig, kSignature);
        }
        EXPECT_EQ(countOf("p.Show"), c.shows);
        EXPECT_EQ(countOf("k.End"), c.ends);
        EXPECT_EQ(countOf("k.Cancel"), c.cancels);
        EXPECT_EQ(countOf("k.Block"), c.negotiate != 0   ? 0u
                                      : c.blocks.empty() ? 2u
                                                         : c.blocks.size());
    }
}

// A transaction whose package for the key the kernel cannot build (no bytes
// for the key, a display list all the same): refused before anything goes
// to the key and before a window, whatever the list's length; the list is
// never read past the bytes the kernel gave.
TEST_F(TransactionSign, APackageTheKernelCannotBuildIsRefusedBeforeTheKey)
{
    for (size_t listLen : {size_t(56), size_t(4000)})
    {
        SCOPED_TRACE(listLen);
        flowtest::script();
        transaction(0, std::string(listLen, 'L'));
        const Signed s = sign();
        EXPECT_EQ(s.rc, TQ_ERROR_NOT_SUPPORTED);
        EXPECT_EQ(countOf("k.Negotiate"), 0u);
        EXPECT_EQ(countOf("k.Block"), 0u);
        EXPECT_EQ(countOf("k.End"), 0u);
        EXPECT_EQ(countOf("p.Show"), 0u);
    }
}

// The key's bytes and the list as the kernel's second answer gives them:
// the window gets exactly the encoding byte and the list's bytes.
TEST_F(TransactionSign, TheWindowGetsTheListTheKernelGave)
{
    for (size_t listLen : {size_t(1), size_t(56), size_t(4000)})
    {
        SCOPED_TRACE(listLen);
        flowtest::script();
        std::string display(listLen, '\0');
        for (size_t i = 0; i < listLen; ++i)
            display[i] = static_cast<char>('A' + i % 26);
        transaction(30, display);
        EXPECT_EQ(sign().rc, 0u);
        std::string hex = "02";
        char two[4];
        for (unsigned char c : display)
        {
            snprintf(two, sizeof two, "%02x", c);
            hex += two;
        }
        EXPECT_EQ(
            callsOf({"p.ShowTrans"}),
            (std::vector<std::string>{"p.ShowTrans Check the items " + hex + " 90 waitkey.gif"}));
        EXPECT_EQ(callsOf({"k.Negotiate"}), (std::vector<std::string>{"k.Negotiate 21 1 30"}));
    }
}

// The signature's room against the key's length (RSA bits/8, SM2 64):
// a null buffer learns it, a short one is refused with it, both before
// anything goes to the key; the signature buffer's whole room at each poll.
TEST_F(TransactionSign, TheSignatureRoomBeforeTheKeyIsAsked)
{
    const struct
    {
        unsigned long long bits;
        unsigned long room;
        bool buffer;
        unsigned long rc, len;
    } cases[] = {
        {2048, 10, true, TQ_ERROR_BUFFER_TOO_SMALL, 256},
        {2048, 255, true, TQ_ERROR_BUFFER_TOO_SMALL, 256},
        {2048, 0, false, 0, 256},
        {1024, 100, true, TQ_ERROR_BUFFER_TOO_SMALL, 128},
        {256, 63, true, TQ_ERROR_BUFFER_TOO_SMALL, 64},
        {256, 0, false, 0, 64},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.bits) + " " + std::to_string(c.room));
        flowtest::script();
        transaction(10);
        S().keyBits = c.bits;
        const Signed s = sign(c.room, c.buffer);
        EXPECT_EQ(s.rc, c.rc);
        EXPECT_EQ(s.len, c.len);
        EXPECT_EQ(countOf("k.Negotiate"), 0u);
        EXPECT_EQ(countOf("p.Show"), 0u);
    }
    flowtest::script();
    transaction(10);
    S().press = {{TQ_ERROR_WAIT_BUTTON, ""}, {TQ_ERROR_WAIT_BUTTON, ""}, {0, kSignature}};
    EXPECT_EQ(sign(300).rc, 0u);
    EXPECT_EQ(
        callsOf({"k.TranSig", "k.Press"}),
        (std::vector<std::string>{"k.TranSig 300", "k.Press 300", "k.Press 300", "k.Press 300"}));
}

// The wait itself: without the window library nothing is polled
// (0x10000006); PIN waits count PINOperateWaitTime; a poll that ends before
// the window is up still closes it (gtkClose repeated, soon); a wait started from
// inside a running one on the same thread answers 0x10000500.
TEST_F(TransactionSign, TheWait)
{
    flowtest::placeLibrary(TQ_PATH_LIB_TQP11UI, "");
    flowtest::startLog();
    unsigned char out[260];
    unsigned long len = sizeof out;
    // The reason goes to the debug log, never to standard output (a PKCS#11
    // host's or the native-messaging host's channel).
    testing::internal::CaptureStdout();
    EXPECT_EQ(WaitKeyEventForCSPKCS(kDev, nullptr, nullptr, nullptr, 0, out, &len),
              TQ_ERROR_LIBRARY_MISSING);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    const std::string log = flowtest::logText();
    EXPECT_NE(log.find("LoadLibrary(libTQP11UI.so) Failed!"), std::string::npos) << log;
    EXPECT_NE(log.find("No such file or directory"), std::string::npos) << log;
    EXPECT_EQ(countOf("k.Press"), 0u);

    flowtest::placeLibrary(TQ_PATH_LIB_TQP11UI, "p11ui");
    flowtest::script();
    S().press = {{0, "at once"}};
    S().showDelayMs = 300;  // the poll's first close comes before the window
    len = sizeof out;
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitKeyEventForCSPKCS(kDev, nullptr, nullptr, nullptr, 0, out, &len), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), len), "at once");
    EXPECT_EQ(callsOf({"p.Show"}), (std::vector<std::string>{"p.Show 1033.qm 7 waitkey.gif"}));
    EXPECT_GE(S().closesWhileShown, 1) << "a close after the show began";
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - begun)
                  .count(),
              1500);

    static unsigned long inner = 0;
    flowtest::script();
    S().press = {{TQ_ERROR_WAIT_BUTTON, ""}, {0, ""}};
    S().duringShow = []
    {
        unsigned char o[8];
        unsigned long l = sizeof o;
        inner = WaitKeyEventForCSPKCS(kDev, nullptr, nullptr, nullptr, 0, o, &l);
    };
    len = sizeof out;
    EXPECT_EQ(WaitKeyEventForCSPKCS(kDev, nullptr, nullptr, nullptr, 0, out, &len), 0u);
    EXPECT_EQ(inner, TQ_ERROR_KEY_BUSY);
    EXPECT_EQ(countOf("p.Show"), 1u);
}
