// The PIN dialog flows and their callbacks against the doubles: every rule
// of the verify, change and set callbacks (result, text in the current
// language, message box, PIN cache, what reaches the kernel), the flows'
// lock test, the unlock window, the application object in hosts without
// one, and no PIN in the debug log or on standard output and error.
#include <functional>
#include <thread>

#include <QCoreApplication>
#include <QString>

#include <gtest/gtest.h>

#include "FlowContext.h"
#include "FlowTestSupport.h"
#include "PinCallbacks.h"
#include "TQResultCodes.h"
#include "TQUIExtendApi.h"

using flowtest::called;
using flowtest::callsOf;
using flowtest::confirm;
using flowtest::countOf;
using flowtest::runs;
using flowtest::translation;

namespace
{
// An arbitrary number used as the device handle. It points at no object, so it may be passed on
// and compared but must not be dereferenced.
void* const kDev = reinterpret_cast<void*>(0x5151);
// Ends in a space and serves two ways: box() builds a full expected call from it, and rows list it
// under absent as a prefix that covers a message box with whatever key.
const char* const kBox = "ui.MessageBox ";
// The filter for callsOf() that picks out the PIN cache calls in order, both those that store a
// PIN and the "k.WriteShm clear" ones.
const std::vector<std::string> kCache = {"k.WriteShm"};

// Expected texts are looked up under their key instead of being written out, so rewording a
// translation does not break a row. The rows call this while their table is built, before play()
// scripts the doubles.
std::string en(const char* key)
{
    return translation("1033", key);
}
// Fills the number into the text's %1 placeholder, so enLeft(3) gives the sentence the dialog must
// show when the PIN record counts 3 tries.
std::string enLeft(int tries)
{
    return QString::fromStdString(en("RetryPin_Left_Num")).arg(tries).toStdString();
}
// The message box double records the text's key, not its translation: box("Pin_Locked") gives
// "ui.MessageBox Pin_Locked MessageBox_Title_Notice 16 1".
std::string box(const char* key)
{
    return std::string(kBox) + key + " MessageBox_Title_Notice 16 1";
}

// Fixture for the flows run inside this process, which has an application object. The tests that
// need a process without one belong to Probe and are started as children.
class Flows : public flowtest::FlowRoot
{
protected:
    void SetUp() override
    {
        FlowRoot::SetUp();
        // Caching is on so that the rows can tell a stored PIN, a cleared cache and an untouched
        // cache apart. The 7 comes back as the first number of "ui.Wait 7 1 260" in the change and
        // set rows, while the verify callback waits with 0 whatever is set here.
        start("CachePIN = 1\nPINOperateWaitTime = 7\n");
    }
    // The one run of the callback in the flow just made.
    static tqscript::CallbackRun onlyRun()
    {
        // A function that returns a value cannot use ASSERT_EQ, so a wrong count is recorded and
        // the function carries on. The empty case yields a default run, because front() on an
        // empty vector is undefined.
        const std::vector<tqscript::CallbackRun> all = runs();
        EXPECT_EQ(all.size(), 1u);
        return all.empty() ? tqscript::CallbackRun{} : all.front();
    }
};

// One callback run and what it must leave behind. The rows are filled by position, and cache,
// present and absent have the same type, so swapping two of them still compiles and merely tests
// something else.
struct Row
{
    const char* what;
    // Runs on the freshly reset script, so a row sets just what differs from the defaults; an
    // empty lambda means a key that accepts.
    std::function<void(tqscript::State&)> arrange;
    // The fields of one confirmation in window order: the PIN for verify; old, new and repeated
    // PIN for change; new and repeated PIN for set.
    std::vector<std::string> typed;
    unsigned long result;
    std::string text;                  // expected dialog text (English)
    // Compared as a complete list, so an empty one demands that the cache was neither written nor
    // cleared.
    std::vector<std::string> cache;    // the PIN cache calls
    // Each entry is looked up by itself, so a row says nothing about the order among these calls.
    std::vector<std::string> present;  // calls that must be there
    // Matched by prefix: "k.Change" rules out a change with any arguments, "k.Verify" a
    // verification of either PIN.
    std::vector<std::string> absent;   // call prefixes that must not
};

// Plays one row: one confirmation, the callback's result and text, the
// cache, the calls; the texts the dialog handed over are wiped.
void play(const Row& r, const std::function<unsigned long()>& flow)
{
    SCOPED_TRACE(r.what);
    // Must come before arrange: the script and the recorded calls start afresh here, so no row
    // inherits the answers or the calls of the one before it.
    flowtest::script();
    r.arrange(tqscript::state());
    // Just one confirmation is queued. If the callback refuses it, the window finds no further
    // entry and ends as cancelled, which keeps the number of runs at one.
    confirm({r.typed});
    // The flow's own return value is dropped on purpose of the table: it can be coarser than the
    // callback's. A wrong PIN gives TQ_ERROR_UI_PIN_RETRY in the callback, yet the flow that is
    // then cancelled returns TQ_ERROR_FAILED.
    flow();
    const std::vector<tqscript::CallbackRun> all = runs();
    // Fatal because all[0] is read next. It leaves play() alone, so the loop in the test still
    // goes on to the next row.
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].result, r.result) << std::hex << all[0].result;
    EXPECT_EQ(all[0].err, r.text);
    // Each text is compared with a string of the same length made of zero bytes, so a six-byte
    // text must read back as six zero bytes; a wipe of just the first byte fails.
    for (const std::string& t : all[0].afterwards)
        EXPECT_EQ(t, std::string(t.size(), '\0')) << "a text the dialog handed over is not wiped";
    // The whole list is compared, so a second write or a stray clear fails the row as surely as a
    // missing one.
    EXPECT_EQ(callsOf(kCache), r.cache);
    for (const std::string& p : r.present)
        EXPECT_TRUE(called(p)) << p;
    for (const std::string& a : r.absent)
        EXPECT_EQ(countOf(a), 0u) << a;
}
}  // namespace

// Stays outside the unnamed namespace and has the same body as the Probe of
// key_press_poll_test.cpp. googletest wants one fixture class per suite name, and two classes in
// unnamed namespaces would be different types once both files are linked into one test program.
class Probe : public flowtest::ProbeRoot
{
};

// ---------------------------------------------------------------- verify

TEST_F(Flows, VerifyCallbackRules)
{
    // Names the empty cache list, so that a row reads as "cache untouched" instead of showing one
    // more pair of braces.
    const std::vector<std::string> none;
    // The rows fall into two groups. Those that fail before the key is asked (lock test, tries,
    // conversion, length 5 or 9 against the accepted 6 and 8) list k.Verify as absent. The others
    // script the key's answer and follow it to the result, the text and the cache.
    const std::vector<Row> rows = {
        {"right PIN: verified, then cached",
         [](tqscript::State&) {},
         {"123456"},
         0,
         "",
         {"k.WriteShm 123456"},
         {"k.Verify 1 123456"},
         {"ui.Wait"}},
        {"the user PIN found locked at the callback's lock test",
         [](tqscript::State& s) {
             // Two lock tests take their answers from this list in turn: the flow's own one before
             // the window gets 0, the callback's gets the lock. With the lock first, no window
             // would open and the callback would not run at all.
             s.lockTest = {0, TQ_ERROR_PIN_LOCKED};
         },
         {"123456"},
         TQ_ERROR_UI_PIN_LOCKED,
         en("Pin_Locked"),
         none,
         {},
         {"k.Verify", "k.Retry"}},
        {"the tries cannot be read",
         [](tqscript::State& s) { s.retryRc = TQ_ERROR_GENERAL; },
         {"123456"},
         TQ_ERROR_UI_VERIFY_FAILED,
         en("VerifyPin_Failed"),
         none,
         {},
         {"k.Verify"}},
        {"no tries left",
         [](tqscript::State& s) { s.retryTries = 0; },
         {"123456"},
         TQ_ERROR_UI_VERIFY_FAILED,
         en("Pin_Locked"),
         none,
         {},
         {"k.Verify"}},
        {"the PIN does not convert",
         [](tqscript::State& s) { s.conversionFailures["123456"] = TQ_ERROR_INVALID_ARG; },
         {"123456"},
         TQ_ERROR_INVALID_ARG,
         en("CharacterChangeError"),
         none,
         {},
         {"k.Verify"}},
        {"5 characters",
         [](tqscript::State&) {},
         {"12345"},
         TQ_ERROR_UI_PIN_LENGTH,
         en("Pin_Limit_Len"),
         none,
         {},
         {"k.Verify"}},
        {"9 characters",
         [](tqscript::State&) {},
         {"123456789"},
         TQ_ERROR_UI_PIN_LENGTH,
         en("Pin_Limit_Len"),
         none,
         {},
         {"k.Verify"}},
        {"8 characters pass",
         [](tqscript::State&) {},
         {"12345678"},
         0,
         "",
         {"k.WriteShm 12345678"},
         {"k.Verify 1 12345678"},
         {}},
        {"the key waits for its button, pressed: cached after the wait",
         [](tqscript::State& s)
         {
             // The verification itself answers that the button is awaited; the wait window then
             // polls. The first poll still finds it waiting, the second returns 0 for the press,
             // and that makes the whole callback a success.
             s.verifyResults = {TQ_ERROR_WAIT_BUTTON};
             s.press = {{TQ_ERROR_WAIT_BUTTON, ""}, {0, ""}};
         },
         {"123456"},
         0,
         "",
         {"k.WriteShm 123456"},
         {"ui.Wait 0 1 260"},
         {}},
        {"the key waits for its button, refused: nothing cached, the cache cleared",
         [](tqscript::State& s)
         {
             // The refusal code passes through unchanged while the text is the general failure
             // one. The cache is cleared, unlike after a wrong PIN whose remaining tries can be
             // read.
             s.verifyResults = {TQ_ERROR_WAIT_BUTTON};
             s.press = {{TQ_ERROR_USER_REFUSED, ""}};
         },
         {"123456"},
         TQ_ERROR_USER_REFUSED,
         en("VerifyPin_Failed"),
         {"k.WriteShm clear"},
         {"ui.Wait 0 1 260"},
         {}},
        {"the key waits, then reports the PIN locked: the status word, the tries",
         [](tqscript::State& s)
         {
             // The poll reports the lock, and the record with 0 tries turns it into
             // TQ_ERROR_UI_PIN_LOCKED. Beyond what a plain wrong PIN does, the status word is
             // written back with 0x40000 set on top of 0x40c.
             s.verifyResults = {TQ_ERROR_WAIT_BUTTON};
             s.press = {{TQ_ERROR_PIN_LOCKED, ""}};
             s.pinInfo[1] = 0;
         },
         {"123456"},
         TQ_ERROR_UI_PIN_LOCKED,
         en("Pin_Locked"),
         none,
         {"k.SetStatus 0x4040c", box("Pin_Locked")},
         {}},
        {"wrong PIN, 3 tries left",
         [](tqscript::State& s)
         {
             // After a refusal the callback reads the PIN record and lets its count decide. More
             // than one try left, here 3, gives the retry result with the number in the text and
             // no message box.
             s.verifyResults = {TQ_ERROR_PIN_INCORRECT};
             s.pinInfo[1] = 3;
         },
         {"123456"},
         TQ_ERROR_UI_PIN_RETRY,
         enLeft(3),
         none,
         {"k.PinInfo 1"},
         {kBox}},
        {"wrong PIN, one try left",
         [](tqscript::State& s)
         {
             // Exactly one try left has its own result and its own text, which takes no number.
             s.verifyResults = {TQ_ERROR_PIN_INCORRECT};
             s.pinInfo[1] = 1;
         },
         {"123456"},
         TQ_ERROR_UI_PIN_LAST_RETRY,
         en("RetryPin_Last"),
         none,
         {},
         {kBox}},
        {"wrong PIN, the last try: locked, a message box",
         [](tqscript::State& s)
         {
             // A count of 0 means this very attempt locked the PIN: the result changes to locked
             // and the message box appears in addition to the dialog text.
             s.verifyResults = {TQ_ERROR_PIN_INCORRECT};
             s.pinInfo[1] = 0;
         },
         {"123456"},
         TQ_ERROR_UI_PIN_LOCKED,
         en("Pin_Locked"),
         none,
         {box("Pin_Locked")},
         {}},
        {"locked by the key",
         [](tqscript::State& s)
         {
             // The key says locked while the record still counts 2 tries. The record wins: the
             // result is a retry with 2 in the text, not the lock.
             s.verifyResults = {TQ_ERROR_PIN_LOCKED};
             s.pinInfo[1] = 2;
         },
         {"123456"},
         TQ_ERROR_UI_PIN_RETRY,
         enLeft(2),
         none,
         {},
         {}},
        {"wrong PIN during a transaction",
         [](tqscript::State& s)
         {
             // The transaction variant of the wrong-PIN answer takes the same path through the
             // record, so 1 try left again ends in the last-retry result.
             s.verifyResults = {TQ_ERROR_PIN_INCORRECT_TRANS};
             s.pinInfo[1] = 1;
         },
         {"123456"},
         TQ_ERROR_UI_PIN_LAST_RETRY,
         en("RetryPin_Last"),
         none,
         {},
         {}},
        {"wrong PIN, the PIN record unreadable: the cache cleared",
         [](tqscript::State& s)
         {
             // Without the record no number of tries can be shown, so the callback falls back to
             // the general failure and clears the cache, which it leaves alone when the count is
             // readable.
             s.verifyResults = {TQ_ERROR_PIN_INCORRECT};
             s.pinInfoRc = TQ_ERROR_GENERAL;
         },
         {"123456"},
         TQ_ERROR_UI_VERIFY_FAILED,
         en("VerifyPin_Failed"),
         {"k.WriteShm clear"},
         {},
         {}},
        {"never changed",
         [](tqscript::State& s) { s.verifyResults = {TQ_ERROR_PIN_NEVER_CHANGED}; },
         {"123456"},
         TQ_ERROR_PIN_NEVER_CHANGED,
         en("VerifyPin_NeedChange"),
         {"k.WriteShm clear"},
         {},
         {}},
        {"any other answer is passed on",
         [](tqscript::State& s) { s.verifyResults = {TQ_ERROR_SECURITY_STATUS}; },
         {"123456"},
         TQ_ERROR_SECURITY_STATUS,
         en("VerifyPin_Failed"),
         {"k.WriteShm clear"},
         {},
         {}},
    };
    // Every row goes through the whole exported flow, not the bare callback, with 1 for the user
    // PIN.
    for (const Row& r : rows)
        play(r, [] { return TQUIEx_VerifyPin(kDev, 1); });
}

// Looks at the flow's return value, which play() ignores. Acceptance gives 0; a cancelled window
// and one closed by the lock both give TQ_ERROR_FAILED, so a caller cannot tell them apart by the
// code.
TEST_F(Flows, VerifyFlowEndsAsItsWindowEnds)
{
    struct Case
    {
        const char* what;
        std::function<void(tqscript::State&)> arrange;
        // One inner list per confirmation, queued in order. More may be queued than the window
        // takes.
        std::vector<std::vector<std::string>> typed;
        unsigned long result;
        // How many confirmations reached the callback, which can be fewer than were queued.
        size_t runs;
    };
    const std::vector<Case> cases = {
        {"accepted", [](tqscript::State&) {}, {{"123456"}}, 0, 1},
        {"a wrong PIN, then the right one",
         [](tqscript::State& s) {
             // The answers are used up in order: the first confirmation is refused, the second
             // accepted, both within the same window.
             s.verifyResults = {TQ_ERROR_PIN_INCORRECT, 0};
         },
         {{"654321"}, {"123456"}},
         0,
         2},
        {"cancelled after a wrong PIN",
         [](tqscript::State& s) { s.verifyResults = {TQ_ERROR_PIN_INCORRECT}; },
         {{"654321"}},
         TQ_ERROR_FAILED,
         1},
        {"the last try locks: the window closes as cancelled",
         [](tqscript::State& s)
         {
             // The right PIN is queued behind the wrong one, yet the expected count stays at 1:
             // the window must close on the lock without taking the second entry.
             s.verifyResults = {TQ_ERROR_PIN_INCORRECT};
             s.pinInfo[1] = 0;
         },
         {{"654321"}, {"123456"}},
         TQ_ERROR_FAILED,
         1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        flowtest::script();
        c.arrange(S());
        // Each call adds one confirmation to the queue, so the two-entry cases offer their PINs
        // one after the other.
        for (const std::vector<std::string>& t : c.typed)
            confirm({t});
        EXPECT_EQ(TQUIEx_VerifyPin(kDev, 1), c.result);
        EXPECT_EQ(runs().size(), c.runs);
        EXPECT_TRUE(called("ui.VerifyPin 1 1"));
    }
}

// The lock test before a window: a locked PIN is answered at once, a PIN
// never changed still gets its window, any other failure is passed on.
TEST_F(Flows, TheLockTestComesBeforeTheWindow)
{
    struct Case
    {
        unsigned long lockTest;
        unsigned long result;
        bool window;
    };
    // No confirmation is queued in this test, so a window that opens ends as cancelled. That is
    // why the last two rows expect TQ_ERROR_FAILED although the lock test let them pass; the
    // window column, not the result, tells them from the second row.
    const std::vector<Case> cases = {{TQ_ERROR_PIN_LOCKED, TQ_ERROR_PIN_LOCKED, false},
                                     {TQ_ERROR_FAILED, TQ_ERROR_FAILED, false},
                                     {TQ_ERROR_PIN_NEVER_CHANGED, TQ_ERROR_FAILED, true},
                                     {0, TQ_ERROR_FAILED, true}};
    for (const Case& c : cases)
    {
        for (int change = 0; change < 2; ++change)
        {
            SCOPED_TRACE(std::to_string(c.lockTest) + (change ? " change" : " verify"));
            flowtest::script();
            S().lockTestDefault = c.lockTest;
            EXPECT_EQ(change ? TQUIEx_ChangePin(kDev, 1) : TQUIEx_VerifyPin(kDev, 1), c.result);
            EXPECT_EQ(countOf(change ? "ui.ChangePin 1 1 1" : "ui.VerifyPin 1 1"),
                      c.window ? 1u : 0u);
            // Read as (change && c.window) ? 1 : 0. The change flow reads this attribute once, and
            // not before the lock test has passed; the verify flow does not read it.
            EXPECT_EQ(countOf("k.DevAttr 0"), change && c.window ? 1u : 0u);
        }
    }
}

// The officer's PIN: no lock test of the user PIN holds it up, its own
// record gives the tries, and it is never cached.
TEST_F(Flows, TheSecurityOfficersPinIsVerifiedWhileTheUserPinIsLocked)
{
    // The lock scripted here would stop a user PIN flow before its window. Type 0 must get through
    // because the flow makes no lock test at all, which the count of k.LockTest confirms.
    S().lockTestDefault = TQ_ERROR_PIN_LOCKED;
    confirm({{"52937146"}});
    EXPECT_EQ(TQUIEx_VerifyPin(kDev, 0), 0u);
    EXPECT_EQ(countOf("k.LockTest"), 0u);
    EXPECT_TRUE(called("k.Retry 0"));
    EXPECT_TRUE(called("k.Verify 0 52937146"));
    EXPECT_EQ(countOf("k.WriteShm"), 0u);

    flowtest::script();
    S().lockTestDefault = TQ_ERROR_PIN_LOCKED;
    S().verifyResults = {TQ_ERROR_PIN_INCORRECT};
    // Index 1 is the tries field within a record, not the PIN type: the officer's record, read as
    // "k.PinInfo 0", delivers its 4 tries through the same index as the user's.
    S().pinInfo[1] = 4;
    confirm({{"11111111"}});
    EXPECT_EQ(TQUIEx_VerifyPin(kDev, 0), TQ_ERROR_FAILED);
    EXPECT_TRUE(called("k.PinInfo 0"));
    EXPECT_EQ(onlyRun().err, enLeft(4));
    EXPECT_EQ(countOf("k.WriteShm"), 0u);
}

// The five flows are those that do touch the cache when CachePIN is 1: three that store a PIN
// after a success and two that clear it after a failure. Setting 0 must suppress the clearing as
// well as the storing.
TEST_F(Flows, WithoutCachePinNoFlowTouchesTheCache)
{
    start("CachePIN = 0\n");
    // Each lambda scripts its own answers and entries, because the loop resets the script right
    // before calling it; anything arranged outside would be lost.
    const std::vector<std::function<void()>> flows = {
        []
        {
            confirm({{"123456"}});
            TQUIEx_VerifyPin(kDev, 1);
        },
        []
        {
            // With caching on, this answer clears the cache, as the "never changed" row of the
            // verify table shows.
            tqscript::state().verifyResults = {TQ_ERROR_PIN_NEVER_CHANGED};
            confirm({{"123456"}});
            TQUIEx_VerifyPin(kDev, 1);
        },
        []
        {
            confirm({{"123456", "24681357", "24681357"}});
            TQUIEx_ChangePin(kDev, 1);
        },
        []
        {
            confirm({{"24681357", "24681357"}});
            TQUIEx_SetPin(kDev, 1);
        },
        []
        {
            // The failing counterpart of the set flow above: with caching on it would clear the
            // cache.
            tqscript::state().changeResults = {TQ_ERROR_SECURITY_STATUS};
            confirm({{"24681357", "24681357"}});
            TQUIEx_SetPin(kDev, 1);
        },
    };
    for (const auto& flow : flows)
    {
        flowtest::script();
        flow();
        // Guards the next check: a flow that stopped before its callback would also leave the
        // cache alone and pass for the wrong reason.
        EXPECT_EQ(runs().size(), 1u);
        EXPECT_EQ(countOf("k.WriteShm"), 0u);
    }
}

// The texts in the language of Language.ini: 2052 and 1033.
TEST_F(Flows, TheTriesLeftInTheCurrentLanguage)
{
    // The language is switched without another start(), so the flows must take up the new
    // Language.ini while the library stays initialised.
    for (const char* code : {"2052", "1033", "1028"})
    {
        SCOPED_TRACE(code);
        flowtest::placeLanguages(code);
        flowtest::script();
        S().verifyResults = {TQ_ERROR_PIN_INCORRECT};
        S().pinInfo[1] = 3;
        confirm({{"654321"}});
        TQUIEx_VerifyPin(kDev, 1);
        const std::string text = onlyRun().err;
        EXPECT_EQ(
            text,
            QString::fromStdString(translation(code, "RetryPin_Left_Num")).arg(3).toStdString());
        // Needed besides the comparison above: the expected text is built with the same arg()
        // call, so a translation that lacks the placeholder would match itself. Looking for the 3
        // shows that the number really got in.
        EXPECT_NE(text.find('3'), std::string::npos);
        EXPECT_EQ(text.find("%1"), std::string::npos);
    }
}

// ---------------------------------------------------------------- change

TEST_F(Flows, ChangeCallbackRules)
{
    const std::vector<std::string> none;
    const std::vector<std::string> noChange = {"k.Change"};
    // Builds the arrange function for a change that waits for the button: the change answers
    // "wait", the first poll still waits, the second returns last. The value is captured by copy
    // because the lambda outlives this call. Rows that need more call waits(x)(s) and then set the
    // rest.
    auto waits = [](unsigned long last)
    {
        return [last](tqscript::State& s)
        {
            s.changeResults = {TQ_ERROR_WAIT_BUTTON};
            s.press = {{TQ_ERROR_WAIT_BUTTON, ""}, {last, ""}};
        };
    };
    // The old PIN's length goes to the key with it, as in "k.Change 1 123456 6 24681357". Failures
    // found before that call (length, repetition, same PIN, default PIN, status word) list
    // k.Change as absent, so they cost the holder no try.
    const std::vector<Row> rows = {
        {"changed at once: the new PIN is cached",
         [](tqscript::State&) {},
         {"123456", "24681357", "24681357"},
         0,
         "",
         {"k.WriteShm 24681357"},
         {"k.Change 1 123456 6 24681357"},
         {"ui.Wait", "k.SetStatus"}},
        {"locked at the callback's lock test",
         [](tqscript::State& s) {
             s.lockTest = {0, TQ_ERROR_PIN_LOCKED};
         },
         {"123456", "24681357", "24681357"},
         TQ_ERROR_UI_PIN_LOCKED,
         en("Pin_Locked"),
         none,
         {},
         noChange},
        {"old PIN too short",
         [](tqscript::State&) {},
         {"12345", "24681357", "24681357"},
         TQ_ERROR_UI_PIN_LENGTH,
         en("Pin_Limit_Len"),
         none,
         {},
         noChange},
        {"new PIN too long",
         [](tqscript::State&) {},
         {"123456", "246813579", "246813579"},
         TQ_ERROR_UI_PIN_LENGTH,
         en("Pin_Limit_Len"),
         none,
         {},
         noChange},
        {"the repetition differs: a message box",
         [](tqscript::State&) {},
         {"123456", "24681357", "24681358"},
         TQ_ERROR_UI_PIN_MISMATCH,
         en("ChangePin_NewPin_NewPinRepeat_Error"),
         none,
         {box("ChangePin_NewPin_NewPinRepeat_Error")},
         noChange},
        {"the new PIN is the old one: a message box",
         [](tqscript::State&) {},
         {"123456", "123456", "123456"},
         TQ_ERROR_UI_PIN_MISMATCH,
         en("ChangePin_NewPin_OldPin_Error"),
         none,
         {box("ChangePin_NewPin_OldPin_Error")},
         noChange},
        {"the old PIN does not convert",
         [](tqscript::State& s) { s.conversionFailures["123456"] = TQ_ERROR_BUFFER_TOO_SMALL; },
         {"123456", "24681357", "24681357"},
         TQ_ERROR_BUFFER_TOO_SMALL,
         en("CharacterChangeError"),
         none,
         {},
         noChange},
        {"the default PIN as the new one: nothing sent to the key",
         [](tqscript::State&) {},
         {"123456", "907352", "907352"},
         TQ_ERROR_UI_PIN_IS_DEFAULT,
         en("ChangePin_Default"),
         none,
         {},
         {"k.Change", "k.Status"}},
        {"the status word cannot be read",
         [](tqscript::State& s) { s.statusResults = {TQ_ERROR_GENERAL}; },
         {"123456", "24681357", "24681357"},
         TQ_ERROR_UI_CHANGE_FAILED,
         "",
         none,
         {},
         noChange},
        {"the status word after the security state is met",
         [](tqscript::State& s) {
             // The first read of the status word is refused for the security state and the second
             // succeeds, so the callback must read it again. It does so without the external
             // authentication that the set callback performs in the same situation.
             s.statusResults = {TQ_ERROR_SECURITY_STATUS, 0};
         },
         {"123456", "24681357", "24681357"},
         0,
         "",
         {"k.WriteShm 24681357"},
         {"k.Change 1 123456 6 24681357"},
         {"k.ExternalAuth"}},
        {"the security state never met",
         [](tqscript::State& s) {
             // Both reads are refused, and the callback gives up before sending the change. The
             // dialog gets no text, in contrast to the other failures of the change.
             s.statusResults = {TQ_ERROR_SECURITY_STATUS, TQ_ERROR_SECURITY_STATUS};
         },
         {"123456", "24681357", "24681357"},
         TQ_ERROR_UI_CHANGE_FAILED,
         "",
         none,
         {},
         noChange},
        {"the button pressed: the status word, then the cache",
         [waits](tqscript::State& s)
         {
             // The press makes the callback write the status word back with one bit removed:
             // 0x8040C without 0x80000 is the expected 0x40c. The officer's change further down
             // drops 0x800000 instead.
             waits(0)(s);
             s.statusWord = 0x8040C;
         },
         {"123456", "24681357", "24681357"},
         0,
         "",
         {"k.WriteShm 24681357"},
         {"ui.Wait 7 1 260", "k.SetStatus 0x40c"},
         {}},
        {"the button refused: nothing cached, the old cache kept",
         waits(TQ_ERROR_USER_REFUSED),
         {"123456", "24681357", "24681357"},
         TQ_ERROR_USER_REFUSED,
         en("ChangePin_Failed"),
         none,
         {"ui.Wait 7 1 260"},
         {"k.SetStatus"}},
        {"the button wait reports the lock",
         [waits](tqscript::State& s)
         {
             // The result stays TQ_ERROR_PIN_LOCKED here, while the verify callback reports the
             // same event as TQ_ERROR_UI_PIN_LOCKED. The text, the status word and the message box
             // are alike.
             waits(TQ_ERROR_PIN_LOCKED)(s);
             s.pinInfo[1] = 0;
         },
         {"123456", "24681357", "24681357"},
         TQ_ERROR_PIN_LOCKED,
         en("Pin_Locked"),
         none,
         {"k.SetStatus 0x4040c", box("Pin_Locked")},
         {}},
        {"wrong old PIN, 3 tries left",
         [](tqscript::State& s)
         {
             // Unlike verify, the change callback returns the key's code however many tries are
             // left; just the text, and at 0 the message box, follow the record.
             s.changeResults = {TQ_ERROR_PIN_CHANGE_INCORRECT};
             s.pinInfo[1] = 3;
         },
         {"123456", "24681357", "24681357"},
         TQ_ERROR_PIN_CHANGE_INCORRECT,
         enLeft(3),
         none,
         {"k.PinInfo 1"},
         {kBox}},
        {"wrong old PIN, one try left",
         [](tqscript::State& s)
         {
             s.changeResults = {TQ_ERROR_PIN_CHANGE_INCORRECT};
             s.pinInfo[1] = 1;
         },
         {"123456", "24681357", "24681357"},
         TQ_ERROR_PIN_CHANGE_INCORRECT,
         en("RetryPin_Last"),
         none,
         {},
         {kBox}},
        {"wrong old PIN, now locked: a message box",
         [](tqscript::State& s)
         {
             // The record's 0 tries brings the lock text and the message box, but the result
             // remains the wrong-PIN code.
             s.changeResults = {TQ_ERROR_PIN_CHANGE_INCORRECT};
             s.pinInfo[1] = 0;
         },
         {"123456", "24681357", "24681357"},
         TQ_ERROR_PIN_CHANGE_INCORRECT,
         en("Pin_Locked"),
         none,
         {box("Pin_Locked")},
         {}},
        {"wrong old PIN, the record unreadable",
         [](tqscript::State& s)
         {
             // The one wrong-PIN case where the result is replaced, as there is no count to show.
             // The cache is left as it was, whereas verify clears it when the record cannot be
             // read.
             s.changeResults = {TQ_ERROR_PIN_CHANGE_INCORRECT};
             s.pinInfoRc = TQ_ERROR_GENERAL;
         },
         {"123456", "24681357", "24681357"},
         TQ_ERROR_UI_CHANGE_FAILED,
         en("ChangePin_Failed"),
         none,
         {},
         {}},
        {"any other answer is passed on",
         [](tqscript::State& s) { s.changeResults = {TQ_ERROR_SECURITY_STATUS}; },
         {"123456", "24681357", "24681357"},
         TQ_ERROR_SECURITY_STATUS,
         en("ChangePin_Failed"),
         none,
         {},
         {"k.PinInfo"}},
    };
    for (const Row& r : rows)
        play(r, [] { return TQUIEx_ChangePin(kDev, 1); });
}

// Runs the button path for PIN type 0 with caching on, so that the missing cache write is due to
// the PIN type and not to the setting.
TEST_F(Flows, TheOfficersChangeIsNeitherLockTestedNorCached)
{
    S().lockTestDefault = TQ_ERROR_PIN_LOCKED;
    S().changeResults = {TQ_ERROR_WAIT_BUTTON};
    S().press = {{0, ""}};
    // The officer's bit is 0x800000: 0x80040C without it is 0x40c, the word expected below. The
    // user's PIN uses 0x80000 in the same place.
    S().statusWord = 0x80040C;
    confirm({{"52937146", "13572468", "13572468"}});
    EXPECT_EQ(TQUIEx_ChangePin(kDev, 0), 0u);
    EXPECT_EQ(countOf("k.LockTest"), 0u);
    EXPECT_TRUE(called("k.Change 0 52937146 8 13572468"));
    EXPECT_TRUE(called("k.SetStatus 0x40c"));
    EXPECT_EQ(countOf("k.WriteShm"), 0u);
}

// ---------------------------------------------------------------- set

TEST_F(Flows, SetCallbackRules)
{
    const std::vector<std::string> none;
    const std::vector<std::string> noChange = {"k.Change"};
    // This window has no field for the present PIN, so the change goes out with a null old PIN of
    // length 0. Failures from the key on the way clear the cache here, where the change callback
    // would keep it; a wrong-PIN or lock answer with a readable record leaves it alone.
    const std::vector<Row> rows = {
        {"set from the default PIN: a null old PIN of length 0, the new PIN cached",
         [](tqscript::State&) {},
         {"24681357", "24681357"},
         0,
         "",
         {"k.WriteShm 24681357"},
         {"k.Change 1 (null) 0 24681357"},
         {"k.ExternalAuth"}},
        {"the repetition differs",
         [](tqscript::State&) {},
         {"24681357", "24681358"},
         TQ_ERROR_FAILED,
         en("ChangePin_NewPin_NewPinRepeat_Error"),
         none,
         {},
         {"k.Change", kBox}},
        {"rated invalid",
         [](tqscript::State& s) { s.degrees["24681357"] = 0x0103; },
         {"24681357", "24681357"},
         TQ_ERROR_UI_PIN_INVALID,
         "",
         none,
         {},
         noChange},
        {"rated weak",
         [](tqscript::State& s) { s.degrees["24681357"] = 0x0200; },
         {"24681357", "24681357"},
         TQ_ERROR_UI_PIN_WEAK,
         "",
         none,
         {},
         noChange},
        {"the repetition does not convert",
         [](tqscript::State& s) { s.conversionFailures["24681357"] = TQ_ERROR_INVALID_ARG; },
         {"24681357", "24681357"},
         TQ_ERROR_INVALID_ARG,
         en("CharacterChangeError"),
         none,
         {},
         noChange},
        {"the default PIN",
         [](tqscript::State&) {},
         {"907352", "907352"},
         TQ_ERROR_UI_PIN_IS_DEFAULT,
         en("ChangePin_Default"),
         none,
         {},
         noChange},
        {"the security state met after the external authentication",
         [](tqscript::State& s) {
             // On the security refusal the set callback performs the external authentication and
             // reads the status word a second time; the 0 then lets the change go ahead.
             s.statusResults = {TQ_ERROR_SECURITY_STATUS, 0};
         },
         {"24681357", "24681357"},
         0,
         "",
         {"k.WriteShm 24681357"},
         {"k.ExternalAuth"},
         {}},
        {"the status word cannot be read",
         [](tqscript::State& s) {
             // The authentication is done, but the second read fails for another reason. The
             // callback stops there with the set failure, and the key sees no change.
             s.statusResults = {TQ_ERROR_SECURITY_STATUS, TQ_ERROR_GENERAL};
         },
         {"24681357", "24681357"},
         TQ_ERROR_UI_SET_FAILED,
         "",
         none,
         {"k.ExternalAuth"},
         noChange},
        {"the button pressed",
         [](tqscript::State& s)
         {
             // Same status word arithmetic as in the change flow: 0x8040C minus 0x80000 leaves
             // 0x40c, written once the button has been pressed.
             s.changeResults = {TQ_ERROR_WAIT_BUTTON};
             s.press = {{0, ""}};
             s.statusWord = 0x8040C;
         },
         {"24681357", "24681357"},
         0,
         "",
         {"k.WriteShm 24681357"},
         {"ui.Wait 7 1 260", "k.SetStatus 0x40c"},
         {}},
        {"the button refused: the cache cleared",
         [](tqscript::State& s)
         {
             // The refusal clears the cache, where the same refusal in the change flow leaves the
             // old entry in place.
             s.changeResults = {TQ_ERROR_WAIT_BUTTON};
             s.press = {{TQ_ERROR_USER_REFUSED, ""}};
         },
         {"24681357", "24681357"},
         TQ_ERROR_USER_REFUSED,
         en("SetPin_Failed"),
         {"k.WriteShm clear"},
         {},
         {"k.SetStatus"}},
        {"the default PIN refused by the key, 3 tries left: the present PIN asked",
         [](tqscript::State& s)
         {
             // The library remembers by serial that a key refused the default PIN, and
             // flowtest::script() does not undo that. A serial shared with another row would make
             // that row start at the change window.
             s.serial = "TQ00REFUSEDONCE";
             s.changeResults = {TQ_ERROR_PIN_CHANGE_INCORRECT};
             // The counts are read in turn: 10 when the window opens, 10 when it is confirmed, so
             // the attempt is sent. After the list is used up, pinInfo[1] answers, and its 3 is
             // what the text shows.
             s.pinInfoTries = {10, 10};
             s.pinInfo[1] = 3;
         },
         {"24681357", "24681357"},
         TQ_ERROR_PIN_CHANGE_INCORRECT,
         enLeft(3),
         none,
         {"ui.ChangePin 1 1 1"},
         {kBox}},
        {"now locked: no message box",
         [](tqscript::State& s)
         {
             // The two full counts let the attempt through, and the record then shows 0 tries. The
             // text names the lock, but no message box follows, unlike in the verify and change
             // callbacks.
             s.changeResults = {TQ_ERROR_PIN_LOCKED};
             s.pinInfoTries = {10, 10};
             s.pinInfo[1] = 0;
         },
         {"24681357", "24681357"},
         TQ_ERROR_PIN_LOCKED,
         en("Pin_Locked"),
         none,
         {},
         {kBox}},
        {"the record unreadable",
         [](tqscript::State& s)
         {
             // The failing read takes effect once the two listed counts are used up, so the
             // attempt is still sent and just the reading after the refusal fails.
             s.changeResults = {TQ_ERROR_PIN_CHANGE_INCORRECT};
             s.pinInfoTries = {10, 10};
             s.pinInfoRc = TQ_ERROR_GENERAL;
         },
         {"24681357", "24681357"},
         TQ_ERROR_UI_SET_FAILED,
         en("SetPin_Failed"),
         {"k.WriteShm clear"},
         {},
         {}},
        {"any other answer: passed on, the cache cleared",
         [](tqscript::State& s) { s.changeResults = {TQ_ERROR_SECURITY_STATUS}; },
         {"24681357", "24681357"},
         TQ_ERROR_SECURITY_STATUS,
         en("SetPin_Failed"),
         {"k.WriteShm clear"},
         {},
         {}},
        {"a try spent while the window was open: nothing sent, the change window",
         [](tqscript::State& s)
         {
             // Has its own serial because this key, too, ends at the change window. The result
             // equals a refusal by the key although nothing was sent: 9 at confirmation against
             // the full 10 at opening is enough to stop.
             s.serial = "TQ00SPENTMEANWHILE";
             // Full when the window opens, one spent when confirmed and after.
             s.pinInfoTries = {10, 9, 9};
         },
         {"24681357", "24681357"},
         TQ_ERROR_PIN_CHANGE_INCORRECT,
         "",
         none,
         {"ui.ChangePin 1 1 1"},
         noChange},
        {"the record unreadable when confirmed: nothing sent",
         [](tqscript::State& s)
         {
             // A single readable count opens the window; the read at confirmation fails, and an
             // unknown count is treated like a spent try: nothing sent, present PIN asked.
             s.serial = "TQ00UNREADABLE";
             s.pinInfoTries = {10};
             s.pinInfoRc = TQ_ERROR_GENERAL;
         },
         {"24681357", "24681357"},
         TQ_ERROR_PIN_CHANGE_INCORRECT,
         "",
         none,
         {"ui.ChangePin 1 1 1"},
         noChange},
    };
    for (const Row& r : rows)
        play(r, [] { return TQUIEx_SetPin(kDev, 1); });
}

// A key whose PIN was never changed but is not the default one (initialised
// with the holder's PIN): the set window's try of the default PIN is the
// only one; the key's refusal closes it and the change window asks for the
// present PIN, now and at every later set flow for that key, however often
// the holder confirms or cancels. Another key still gets the set window.
TEST_F(Flows, TheDefaultPinRefusedIsTriedOnceThenThePresentPinIsAsked)
{
    // The null old PIN with length 0 marks a try of the default PIN. The trailing space keeps it a
    // prefix to which the new PIN is appended.
    const std::string fromDefault = "k.Change 1 (null) 0 ";
    S().serial = "TQ00HOLDERPIN";
    // The first answer meets the set window's try, the second the change window's, which carries
    // the holder's own PIN.
    S().changeResults = {TQ_ERROR_PIN_CHANGE_INCORRECT, 0};
    // Full at opening and at confirmation, so the try is sent; afterwards pinInfo[1] shows the one
    // try it cost, 9.
    S().pinInfoTries = {10, 10};
    S().pinInfo[1] = 9;
    // The first entry has the two fields of the set window, the second the three fields of the
    // change window that must follow within the same call.
    confirm({{"24681357", "24681357"}, {"13572468", "24681357", "24681357"}});
    EXPECT_EQ(TQUIEx_SetPin(kDev, 1), 0u);
    // The "ui." prefix takes in every recorded window, so the list also proves that no message box
    // and no wait window came in between.
    EXPECT_EQ(callsOf({"ui.", "k.Change"}),
              (std::vector<std::string>{"ui.SetPin 1", fromDefault + "24681357",
                                        "ui.ChangePin 1 1 1", "k.Change 1 13572468 8 24681357"}));
    EXPECT_TRUE(called("k.WriteShm 24681357")) << "the new PIN cached";

    // Later flows for the key: the change window at once; cancelled ones
    // and confirmations spend nothing on the default PIN.
    for (int round = 0; round < 3; ++round)
    {
        SCOPED_TRACE(round);
        flowtest::script();
        // The reset also drops the scripted serial, so it has to be given again for the library to
        // meet the same key.
        S().serial = "TQ00HOLDERPIN";
        S().changeResults = {TQ_ERROR_PIN_CHANGE_INCORRECT};
        S().pinInfo[1] = 8;
        // Rounds 0 and 2 cancel the window at once, round 1 confirms a wrong present PIN first.
        // Neither may lead back to a try of the default PIN.
        if (round == 1)
            confirm({{"11112222", "24681357", "24681357"}});
        EXPECT_EQ(TQUIEx_SetPin(kDev, 1), TQ_ERROR_FAILED);
        EXPECT_EQ(countOf("ui.SetPin"), 0u);
        EXPECT_EQ(countOf("ui.ChangePin 1 1 1"), 1u);
        EXPECT_EQ(countOf(fromDefault), 0u);
    }

    // The change window cancelled at the first refusal: the set window does
    // not come back with another try.
    flowtest::script();
    S().serial = "TQ00SECONDKEY";
    S().changeResults = {TQ_ERROR_PIN_CHANGE_INCORRECT};
    // The middle entry cancels the change window. The third is bait: if the set window came back,
    // it would take this entry and a second k.Change would show in the list below.
    confirm({{"24681357", "24681357"}, {tqscript::kCancelEntry}, {"24681357", "24681357"}});
    EXPECT_EQ(TQUIEx_SetPin(kDev, 1), TQ_ERROR_FAILED);
    EXPECT_EQ(
        callsOf({"ui.", "k.Change"}),
        (std::vector<std::string>{"ui.SetPin 1", fromDefault + "24681357", "ui.ChangePin 1 1 1"}));

    // A locked PIN after the refusal: no change window, the lock answered.
    flowtest::script();
    S().serial = "TQ00THIRDKEY";
    S().changeResults = {TQ_ERROR_PIN_CHANGE_INCORRECT};
    // Does not hinder the set window, which opens without a lock test. The lock is met on the way
    // to the change window, after the refusal, and is returned as the flow's result.
    S().lockTestDefault = TQ_ERROR_PIN_LOCKED;
    S().pinInfoTries = {10, 10};
    S().pinInfo[1] = 0;
    confirm({{"24681357", "24681357"}});
    EXPECT_EQ(TQUIEx_SetPin(kDev, 1), TQ_ERROR_PIN_LOCKED);
    EXPECT_EQ(countOf("ui.ChangePin"), 0u);

    // Another key: the set window and its change from the default PIN.
    flowtest::script();
    // A serial that has refused nothing so far, which shows that the memory belongs to one key and
    // not to the library as a whole.
    S().serial = "TQ00FRESHKEY";
    confirm({{"24681357", "24681357"}});
    EXPECT_EQ(TQUIEx_SetPin(kDev, 1), 0u);
    EXPECT_EQ(callsOf({"ui.", "k.Change"}),
              (std::vector<std::string>{"ui.SetPin 1", fromDefault + "24681357"}));
}

// A weak rating refuses whatever [PIN] WeekPin says; the set window sets the
// user PIN whatever pinType the flow was given.
TEST_F(Flows, SetPinIgnoresWeekPinAndSetsTheUserPin)
{
    for (const char* weekPin : {"0", "1"})
    {
        start(std::string("CachePIN = 1\nWeekPin = ") + weekPin + "\n");
        // 0x0100 is rated weak, like the 0x0200 of the table above. The table's 0x0103 differs
        // from it just in the low byte and is rated invalid, so a nonzero low byte takes
        // precedence over the weak rating.
        S().degrees["24681357"] = 0x0100;
        confirm({{"24681357", "24681357"}});
        EXPECT_EQ(TQUIEx_SetPin(kDev, 1), TQ_ERROR_FAILED);
        EXPECT_EQ(onlyRun().result, TQ_ERROR_UI_PIN_WEAK);
    }
    flowtest::script();
    confirm({{"24681357", "24681357"}});
    // Type 0 goes in, yet the window and the change below both carry 1. No lock test is made
    // either, as the last check shows.
    EXPECT_EQ(TQUIEx_SetPin(kDev, 0), 0u);
    EXPECT_TRUE(called("ui.SetPin 1"));
    EXPECT_TRUE(called("k.Change 1 (null) 0 24681357"));
    EXPECT_EQ(countOf("k.LockTest"), 0u);
}

// ---------------------------------------------------------------- unlock

TEST_F(Flows, UnlockChangesNothingAndIsNotASuccess)
{
    // The window opens and its callback runs, so the entry needs all three fields; the refusal
    // comes from the callback, and the texts must be wiped on that path too.
    confirm({{"87654321", "24681357", "24681357"}});
    EXPECT_EQ(TQUIEx_UnlockPin(kDev), TQ_ERROR_FAILED);
    const tqscript::CallbackRun run = onlyRun();
    EXPECT_EQ(run.result, TQ_ERROR_NOT_SUPPORTED);
    for (const std::string& t : run.afterwards)
        EXPECT_EQ(t, std::string(t.size(), '\0'));
    EXPECT_EQ(callsOf({"k.Verify", "k.Change", "k.WriteShm"}).size(), 0u);
}

TEST_F(Flows, WithoutAContextNoFlowRuns)
{
    TQUIEx_FreeCtx();
    // Discards the calls made by the release itself, so the empty list at the end speaks for the
    // four flows alone.
    flowtest::script();
    EXPECT_EQ(TQUIEx_VerifyPin(kDev, 1), TQ_ERROR_LIBRARY_MISSING);
    EXPECT_EQ(TQUIEx_ChangePin(kDev, 1), TQ_ERROR_LIBRARY_MISSING);
    EXPECT_EQ(TQUIEx_SetPin(kDev, 1), TQ_ERROR_LIBRARY_MISSING);
    EXPECT_EQ(TQUIEx_UnlockPin(kDev), TQ_ERROR_LIBRARY_MISSING);
    EXPECT_TRUE(flowtest::calls().empty());
}

// ------------------------------------------------ the application object

// Off the application's thread no window is made (a widget there aborts
// the host).
TEST_F(Flows, NoWindowOffTheApplicationsThread)
{
    // Queued so that a window opened by mistake would take it and show up as a callback run.
    confirm({{"123456"}});
    // Starts at 0, the success value, so a flow that did not store its answer fails the check as
    // well.
    unsigned long results[4] = {0, 0, 0, 0};
    std::thread other(
        [&]
        {
            results[0] = TQUIEx_VerifyPin(kDev, 1);
            results[1] = TQUIEx_ChangePin(kDev, 1);
            results[2] = TQUIEx_SetPin(kDev, 1);
            results[3] = TQUIEx_UnlockPin(kDev);
        });
    // The results are plain variables written by the other thread; they may be read only after the
    // join.
    other.join();
    for (unsigned long r : results)
        EXPECT_EQ(r, TQ_ERROR_FAILED);
    EXPECT_TRUE(runs().empty());
    EXPECT_EQ(callsOf({"ui."}).size(), 0u);
}

// In a host without an application object.
TEST_F(Probe, OneApplicationForTwoFlows)
{
    start("CachePIN = 1\n");
    // Before the first flow, because that one creates the application and writes the line counted
    // below.
    flowtest::startLog();
    confirm({{"123456"}, {"123456"}});
    EXPECT_EQ(TQUIEx_VerifyPin(kDev, 1), 0u);
    EXPECT_EQ(TQUIEx_VerifyPin(kDev, 1), 0u);
    // The translated texts of the second run need the application too.
    EXPECT_EQ(runs().size(), 2u);
    const std::string log = flowtest::logText();
    size_t made = 0;
    // Each search starts one character behind the last hit, so every occurrence is counted once
    // and the loop ends when none is left.
    for (size_t at = log.find("Create QApplication"); at != std::string::npos;
         at = log.find("Create QApplication", at + 1))
        ++made;
    EXPECT_EQ(made, 1u) << log;
    // The unlock window needs the host's application: this one is the flows'.
    confirm({{"87654321", "24681357", "24681357"}});
    EXPECT_EQ(TQUIEx_UnlockPin(kDev), TQ_ERROR_FAILED);
    // The return value alone would not show whether the window opened, since unlock answers
    // TQ_ERROR_FAILED either way. The third run proves that the application left by the verify
    // flows is enough for it.
    EXPECT_EQ(runs().size(), 3u);
}

// The unlock flow does not create an application itself, unlike verify, change and set. Here it is
// the first flow of the process, so its window stays closed and the queued entry is not taken.
TEST_F(Probe, UnlockNeedsTheHostsApplication)
{
    start("");
    confirm({{"87654321", "24681357", "24681357"}});
    EXPECT_EQ(TQUIEx_UnlockPin(kDev), TQ_ERROR_FAILED);
    EXPECT_TRUE(runs().empty());
    EXPECT_EQ(callsOf({"ui.UnlockPin"}).size(), 0u);
}

// Without a display Qt would end the host: no application, no window.
TEST_F(Probe, NoDisplayNoWindow)
{
    // Which kind of missing display this meets is decided by the environment the parent test hands
    // to the process.
    start("");
    confirm({{"123456"}});
    EXPECT_EQ(TQUIEx_VerifyPin(kDev, 1), TQ_ERROR_FAILED);
    EXPECT_EQ(TQUIEx_ChangePin(kDev, 1), TQ_ERROR_FAILED);
    EXPECT_EQ(TQUIEx_SetPin(kDev, 1), TQ_ERROR_FAILED);
    EXPECT_EQ(QCoreApplication::instance(), nullptr);
    EXPECT_TRUE(callsOf({"ui."}).empty());
    // The release has to work as well when no application was ever created.
    TQUIEx_FreeCtx();
    // The parent test looks for this line in the captured output. A process ended by Qt would not
    // get this far.
    printf("host still alive\n");
}

// Starts the Probe tests as separate processes, since this one already has an application object
// and could not show what happens without it.
TEST_F(Flows, HostsWithoutAnApplication)
{
    const std::string work = TQ_TEST_WORK_DIR;
    tqtest::mkdirs(work);
    EXPECT_EQ(flowtest::runProbe("Probe.OneApplicationForTwoFlows", {"QT_QPA_PLATFORM=offscreen"}),
              0);
    EXPECT_EQ(
        flowtest::runProbe("Probe.UnlockNeedsTheHostsApplication", {"QT_QPA_PLATFORM=offscreen"}),
        0);
    struct Display
    {
        const char* what;
        // An entry with "=" sets a variable; a bare name, as in the first case, takes it out of
        // the child's environment.
        std::vector<std::string> env;
    };
    // Covers three ways to have no display: nothing configured, a platform whose server does not
    // answer, and a semicolon-separated list in which every choice fails, so that checking just
    // the first name or the whole string is not enough.
    const std::vector<Display> displays = {
        {"no platform, no DISPLAY", {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}},
        {"xcb without a server", {"QT_QPA_PLATFORM=xcb", "DISPLAY=:64999"}},
        {"a list of platforms none of which has a server",
         {"QT_QPA_PLATFORM=xcb;xcb:foo", "DISPLAY=:64999"}},
    };
    for (const Display& d : displays)
    {
        SCOPED_TRACE(d.what);
        const std::string out = work + "/out.txt";
        EXPECT_EQ(flowtest::runProbe("Probe.NoDisplayNoWindow", d.env, out, work + "/err.txt"), 0);
        EXPECT_NE(tqtest::readFile(out).find("host still alive"), std::string::npos);
    }
}

// ------------------------------------------------ no PIN in the log or output

TEST_F(Probe, FlowsWithPins)
{
    // This probe exists for its output: it sends PINs down accepted, refused and waiting paths.
    // The typed PINs begin with 73164 or 58203, the fragments its parent test searches for.
    start("CachePIN = 1\nPINOperateWaitTime = 1\n");
    tqscript::State& s = tqscript::state();
    // One answer per confirmation below: 731642 is wrong, 731643 waits for the button and is
    // refused there, 731644 is accepted.
    s.verifyResults = {TQ_ERROR_PIN_INCORRECT, TQ_ERROR_WAIT_BUTTON, 0};
    s.press = {{TQ_ERROR_USER_REFUSED, ""}};
    s.pinInfo[1] = 3;
    confirm({{"731642"}, {"731643"}, {"731644"}});
    TQUIEx_VerifyPin(kDev, 1);
    // 731645 is refused as the old PIN with tries left, so the window stays open; 731646 waits for
    // the button and gets the press.
    s.changeResults = {TQ_ERROR_PIN_CHANGE_INCORRECT, TQ_ERROR_WAIT_BUTTON};
    s.press = {{0, ""}};
    confirm({{"731645", "58203174", "58203174"}, {"731646", "58203175", "58203175"}});
    TQUIEx_ChangePin(kDev, 1);
    // The set window's change from the default PIN: with the full count.
    s.pinInfo[1] = 10;
    confirm({{"58203176", "58203176"}});
    TQUIEx_SetPin(kDev, 1);
    // Three verify, two change and one set confirmation. A smaller count would mean that some path
    // was not taken and its output not examined.
    EXPECT_EQ(runs().size(), 6u);
}

TEST_F(Flows, NoPinInTheLogOrTheOutput)
{
    // The child writes to the log this process switches on here, so it has to happen before the
    // probe starts.
    flowtest::startLog();
    const std::string work = TQ_TEST_WORK_DIR;
    tqtest::mkdirs(work);
    // Fatal, because the texts of a probe that failed half way would say nothing about the paths
    // it did not reach.
    ASSERT_EQ(flowtest::runProbe("Probe.FlowsWithPins", {"QT_QPA_PLATFORM=offscreen"},
                                 work + "/out.txt", work + "/err.txt"),
              0);
    const std::string texts[] = {flowtest::logText(), tqtest::readFile(work + "/out.txt"),
                                 tqtest::readFile(work + "/err.txt")};
    EXPECT_NE(texts[0].find("Create QApplication"), std::string::npos) << "the log was written";
    // Searches for beginnings instead of whole PINs: "73164" matches 731642 to 731646 and also a
    // PIN cut short. The third is the default PIN, which the probe does not type itself.
    for (const std::string& text : texts)
        for (const char* pin : {"73164", "58203", "907352"})
            EXPECT_EQ(text.find(pin), std::string::npos) << pin << " in:\n" << text;
}
