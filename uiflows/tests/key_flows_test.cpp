// The key flows against the doubles: the initialisation callback's rules
// through the windows (lengths, repetition, rating and the weak-PIN choice,
// the label rules, what reaches the key before and after its button), the
// initialisation with a given PIN, key-pair erasure and generation, the
// rename callback and the information window's texts.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FlowTestSupport.h"
#include "InitFlows.h"
#include "KeyFlows.h"
#include "TQResultCodes.h"
#include "TQUIExtendApi.h"

using flowtest::callsOf;
using flowtest::confirm;
using flowtest::countOf;
using flowtest::runs;
using flowtest::translation;

namespace
{
// Runs each flow against scripted doubles and compares its result with the calls the doubles
// recorded, as text and in order. Most tests are tables: a row arranges the script, the flow runs
// once, and the key calls, boxes and result must match exactly. That makes a missing call fail as
// surely as an extra one. The script state is shared by the whole process, so it is set up afresh
// before each row, and the row's arrangement is laid on top of it.
void* const kDev = reinterpret_cast<void*>(0x5353);
// "TQUKey" in UTF-16LE, as the key's label field holds it.
const char* const kLabel16 = "5400510055004b0065007900";
// "中文标签" in UTF-16LE.
const char* const kChinese16 = "2d4e876507687e7b";
// The filter for the initialisation tests. Calls outside this list, such as k.DevAttr, are left
// out of the comparison, so a flow may make them without failing a row.
const std::vector<std::string> kKeyCalls = {"k.InitPin", "k.InitOther", "k.SetLabel", "ui.Wait",
                                            "k.Press"};

std::string en(const char* key)
{
    return translation("1033", key);
}
std::string repeatText(const std::string& s, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

// Base set-up comes first and base teardown last, with the p11ui library placed in between. The
// start here gives each test a working configuration; tests that need other settings call start
// again with their own text.
class KeyFlows : public flowtest::FlowRoot
{
protected:
    void SetUp() override
    {
        FlowRoot::SetUp();
        flowtest::placeLibrary(TQ_PATH_LIB_TQP11UI, "p11ui");
        start("CachePIN = 1\n");
    }
    void TearDown() override
    {
        flowtest::placeLibrary(TQ_PATH_LIB_TQP11UI, "");
        FlowRoot::TearDown();
    }
};

// One initialisation through the window: the settings, the script, the
// flow, and what it must have done.
struct InitRow
{
    const char* what;
    // Appended straight after the "CachePIN = 1" line, so bare keys fall into the same section and
    // a row needing another section must open it itself.
    std::string settings;  // [PIN] keys, then other sections
    std::function<void(tqscript::State&)> arrange;
    std::vector<std::string> typed;  // user PIN, repetition
    const char* label;
    // The exact code from the callback, which the window flow does not pass on: its caller sees
    // only 0 or TQ_ERROR_FAILED.
    unsigned long result;  // of the callback's (last) run
    std::string err;       // the text it handed the window
    std::vector<std::string> keyCalls;
    std::vector<std::string> boxes;
};

void none(tqscript::State&) {}

std::vector<std::string> boxesShown()
{
    return callsOf({"ui.MessageBox"});
}
std::string box(const char* key, int type)
{
    // Builds the record as the window double writes it: text key, title key, type, then a closing
    // 1. The rows expect type 49 where the user may choose to go on with a weak PIN, and 16 where
    // the box only reports a refusal.
    return std::string("ui.MessageBox ") + key + " MessageBox_Title_Notice " +
           std::to_string(type) + " 1";
}
}  // namespace

TEST_F(KeyFlows, TheInitialisationRules)
{
    const std::string press = "k.Press 260";
    // The label rows separate two limits. Ten Chinese characters of 3 bytes plus "ABC" make 33
    // bytes but only 13 characters, so the byte limit refuses them; 17 ASCII letters are only 17
    // bytes, so there the 16-character field does. Text that is not UTF-8 gets the too-long code
    // as well, though it has only 7 bytes. An empty PIN pair is not a length error: the default
    // PIN goes to the key instead.
    const std::vector<InitRow> rows = {
        {"a PIN of 5 digits: the length rule, nothing to the key",
         "",
         none,
         {"13579", "13579"},
         "TQUKey",
         TQ_ERROR_UI_PIN_LENGTH,
         en("Pin_Limit_Len"),
         {},
         {}},
        {"a repetition of 9 digits",
         "",
         none,
         {"135792", "135792468"},
         "TQUKey",
         TQ_ERROR_UI_PIN_LENGTH,
         en("Pin_Limit_Len"),
         {},
         {}},
        {"the lengths of [PIN] MinPinLen and MaxPinLen",
         "MinPinLen = 4\nMaxPinLen = 4\n",
         none,
         {"1357", "1357"},
         "TQUKey",
         0,
         "",
         {std::string("k.InitPin 1357 1357 ") + kLabel16, "k.InitOther 1357 terminated 0 0 (null)",
          std::string("k.SetLabel ") + kLabel16},
         {}},
        {"PINs that differ: a box, nothing to the key",
         "",
         none,
         {"135792", "135793"},
         "TQUKey",
         TQ_ERROR_UI_PIN_MISMATCH,
         en("ChangePin_NewPin_NewPinRepeat_Error"),
         {},
         {box("ChangePin_NewPin_NewPinRepeat_Error", 16)}},
        {"an invalid PIN",
         "",
         [](tqscript::State& s) { s.degrees["135792"] = 0x0103; },
         {"135792", "135792"},
         "TQUKey",
         TQ_ERROR_UI_PIN_INVALID,
         "",
         {},
         {}},
        {"a weak PIN, WeekPin 2, OK: initialised",
         "WeekPin = 2\n",
         [](tqscript::State& s)
         {
             // A rating of 0x1F00 with WeekPin 2 brings up the choice; answer 1 lets the flow go
             // on to the key and end with 0.
             s.degrees["111111"] = 0x1F00;
             s.boxAnswer = 1;
         },
         {"111111", "111111"},
         "TQUKey",
         0,
         "",
         {std::string("k.InitPin 111111 111111 ") + kLabel16,
          "k.InitOther 111111 terminated 0 0 (null)", std::string("k.SetLabel ") + kLabel16},
         {box("CheckPinRegual_PinWeak", 49)}},
        {"a weak PIN, WeekPin 2, Cancel: the rating",
         "WeekPin = 2\n",
         [](tqscript::State& s)
         {
             // The same rating with answer 2 stops the flow before the key, and the rating itself
             // becomes the callback's result.
             s.degrees["111111"] = 0x1F00;
             s.boxAnswer = 2;
         },
         {"111111", "111111"},
         "TQUKey",
         0x1F00,
         "",
         {},
         {box("CheckPinRegual_PinWeak", 49)}},
        {"a weak PIN rated 0, Cancel: refused all the same",
         "WeekPin = 2\n",
         [](tqscript::State& s)
         {
             // A rating of 0 cannot serve as the refusal code, since 0 means success, so
             // TQ_ERROR_UI_PIN_WEAK has to stand in for it.
             s.degrees["111111"] = 0;
             s.boxAnswer = 2;
         },
         {"111111", "111111"},
         "TQUKey",
         TQ_ERROR_UI_PIN_WEAK,
         "",
         {},
         {box("CheckPinRegual_PinWeak", 49)}},
        {"a weak PIN, WeekPin 1: refused whatever the box answers (OK)",
         "WeekPin = 1\n",
         [](tqscript::State& s)
         {
             // Answer 1 let the flow go on under WeekPin 2; here it must change nothing.
             s.degrees["111111"] = 0x1F00;
             s.boxAnswer = 1;
         },
         {"111111", "111111"},
         "TQUKey",
         0x1F00,
         "",
         {},
         {box("CheckPinRegual_RequireComplex", 16)}},
        {"a weak PIN, WeekPin 1, any other answer",
         "",
         [](tqscript::State& s)
         {
             // This row sets no WeekPin and still expects the box and the refusal of WeekPin 1.
             s.degrees["111111"] = 0x1F00;
             s.boxAnswer = 2;
         },
         {"111111", "111111"},
         "TQUKey",
         0x1F00,
         "",
         {},
         {box("CheckPinRegual_RequireComplex", 16)}},
        {"no PINs: the default PIN paired with itself",
         "",
         none,
         {"", ""},
         "TQUKey",
         0,
         "",
         {std::string("k.InitPin 907352 907352 ") + kLabel16,
          "k.InitOther 907352 terminated 0 0 (null)", std::string("k.SetLabel ") + kLabel16},
         {}},
        {"no label",
         "",
         none,
         {"135792", "135792"},
         nullptr,
         TQ_ERROR_UI_LABEL_MISSING,
         "",
         {},
         {}},
        {"an empty label",
         "",
         none,
         {"135792", "135792"},
         "",
         TQ_ERROR_UI_LABEL_MISSING,
         "",
         {},
         {}},
        {"a label of 33 bytes",
         "",
         none,
         {"135792", "135792"},
         "中文标签中文标签中文ABC",
         TQ_ERROR_UI_LABEL_TOO_LONG,
         "",
         {},
         {}},
        {"a label ending in a blank",
         "",
         none,
         {"135792", "135792"},
         "TQUKey ",
         TQ_ERROR_UI_LABEL_ENDS_BLANK,
         "",
         {},
         {}},
        {"a label that is not UTF-8",
         "",
         none,
         {"135792", "135792"},
         "TQ\xff\xfeKey",
         TQ_ERROR_UI_LABEL_TOO_LONG,
         "",
         {},
         {}},
        {"17 characters: longer than the key's field of 16",
         "",
         none,
         {"135792", "135792"},
         "ABCDEFGHIJKLMNOPQ",
         TQ_ERROR_UI_LABEL_TOO_LONG,
         "",
         {},
         {}},
        {"a Chinese label in UTF-16LE",
         "",
         none,
         {"135792", "135792"},
         "中文标签",
         0,
         "",
         {std::string("k.InitPin 135792 135792 ") + kChinese16,
          "k.InitOther 135792 terminated 0 0 (null)", std::string("k.SetLabel ") + kChinese16},
         {}},
        {"the key's button: the wait, then the label written",
         "PINOperateWaitTime = 9\n",
         [](tqscript::State& s)
         {
             // The first key call only asks for the button, so the flow opens the wait window and
             // presses on. The 9 in "ui.Wait 9 1 260" is this row's PINOperateWaitTime; rows
             // without that setting expect 15. Completion and label follow only after the press
             // returns 0.
             s.initPinResults = {TQ_ERROR_WAIT_BUTTON};
             s.press = {{0, ""}};
         },
         {"135792", "135792"},
         "TQUKey",
         0,
         "",
         {std::string("k.InitPin 135792 135792 ") + kLabel16, "ui.Wait 9 1 260", press,
          "k.InitOther 135792 terminated 0 0 (null)", std::string("k.SetLabel ") + kLabel16},
         {}},
        {"refused on the key: its code, nothing completed",
         "",
         [](tqscript::State& s)
         {
             // The press ends with a refusal, so neither k.InitOther nor k.SetLabel may follow:
             // the key must not be completed against the user's answer.
             s.initPinResults = {TQ_ERROR_WAIT_BUTTON};
             s.press = {{TQ_ERROR_USER_REFUSED, ""}};
         },
         {"135792", "135792"},
         "TQUKey",
         TQ_ERROR_USER_REFUSED,
         "",
         {std::string("k.InitPin 135792 135792 ") + kLabel16, "ui.Wait 15 1 260", press},
         {}},
        {"the key refuses at once: its code",
         "",
         [](tqscript::State& s) { s.initPinResults = {TQ_ERROR_FAILED}; },
         {"135792", "135792"},
         "TQUKey",
         TQ_ERROR_FAILED,
         "",
         {std::string("k.InitPin 135792 135792 ") + kLabel16},
         {}},
        {"the completion failing: its code",
         "",
         [](tqscript::State& s) { s.initOtherRc = TQ_ERROR_GENERAL; },
         {"135792", "135792"},
         "TQUKey",
         TQ_ERROR_GENERAL,
         "",
         {std::string("k.InitPin 135792 135792 ") + kLabel16,
          "k.InitOther 135792 terminated 0 0 (null)"},
         {}},
        {"the label write failing: its code",
         "",
         [](tqscript::State& s) { s.setLabelRc = TQ_ERROR_FAILED; },
         {"135792", "135792"},
         "TQUKey",
         TQ_ERROR_FAILED,
         "",
         {std::string("k.InitPin 135792 135792 ") + kLabel16,
          "k.InitOther 135792 terminated 0 0 (null)", std::string("k.SetLabel ") + kLabel16},
         {}},
    };
    for (const InitRow& r : rows)
    {
        SCOPED_TRACE(r.what);
        // The comparisons below are exact, so each row needs its own settings and a record free of
        // the previous row's calls.
        start("CachePIN = 1\n" + r.settings);
        r.arrange(S());
        confirm({r.typed});
        const unsigned long rc = TQUIEx_InitToken(kDev, r.label);
        // The window flattens every callback failure: the row ending in 0x1F00, for example, gives
        // TQ_ERROR_FAILED here, and the exact code is checked on the run below.
        EXPECT_EQ(rc, r.result == 0 ? 0u : TQ_ERROR_FAILED) << "the window's result";
        const std::vector<tqscript::CallbackRun> all = runs();
        // Must be an ASSERT, because all[0] is read next. It leaves the whole test, so later rows
        // do not run after it fails.
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(all[0].result, r.result) << std::hex << all[0].result;
        EXPECT_EQ(all[0].err, r.err);
        EXPECT_EQ(callsOf(kKeyCalls), r.keyCalls);
        EXPECT_EQ(boxesShown(), r.boxes);
        // The text is compared with as many zero bytes as it is long, so an entry wiped in place
        // passes, while one with any character left fails. An empty entry passes trivially.
        for (const std::string& t : all[0].afterwards)
            EXPECT_EQ(t, std::string(t.size(), '\0')) << "an entered PIN left in the window";
    }
}

TEST_F(KeyFlows, LabelLengthsFollowTheKeysField)
{
    struct Row
    {
        const char* settings;
        std::string label;
        unsigned long result;
    };
    // Without a setting the field takes 16 characters, and "中文标签中文标签中文AB" fits both limits exactly
    // or with room: 10 times 3 plus 2 is 32 bytes, in 12 characters. SupportMaxLabelLen moves the
    // character limit: at 32, the 26 letters and 6 digits pass and a seventh digit fails; at 8,
    // nine letters fail.
    const std::vector<Row> rows = {
        {"", "ABCDEFGHIJKLMNOP", 0},
        {"", "中文标签中文标签中文AB" /* 32 bytes, 12 characters */, 0},
        {"[TQTokenInfo]\nSupportMaxLabelLen = 32\n", "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", 0},
        {"[TQTokenInfo]\nSupportMaxLabelLen = 32\n", "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456",
         TQ_ERROR_UI_LABEL_TOO_LONG},
        {"[TQTokenInfo]\nSupportMaxLabelLen = 8\n", "ABCDEFGHI", TQ_ERROR_UI_LABEL_TOO_LONG},
    };
    for (const Row& r : rows)
    {
        SCOPED_TRACE(r.label);
        start(std::string("CachePIN = 1\n") + r.settings);
        confirm({{"135792", "135792"}});
        TQUIEx_InitToken(kDev, r.label.c_str());
        ASSERT_EQ(runs().size(), 1u);
        EXPECT_EQ(runs()[0].result, r.result);
        // A refused label must stop the flow before the first key call, not merely before the
        // label is written.
        EXPECT_EQ(countOf("k.InitPin"), r.result == 0 ? 1u : 0u);
    }
}

// The secure-keyboard window runs the same callback; the dialogs may also
// pass check 0, which skips the rating.
TEST_F(KeyFlows, TheSecureKeyboardWindowAndCheckZero)
{
    confirm({{"135792", "135792"}});
    EXPECT_EQ(TQUIEx_SuperInitToken(kDev, "TQUKey"), 0u);
    // Both names go into one filter, so the comparison also proves that the window came up before
    // the key was called.
    EXPECT_EQ(callsOf({"ui.SuperInitToken", "k.InitPin"}),
              (std::vector<std::string>{"ui.SuperInitToken TQUKey 1",
                                        std::string("k.InitPin 135792 135792 ") + kLabel16}));

    // A fresh script, so that the counts below belong to the direct callback call alone.
    flowtest::script();
    S().degrees["111111"] = 0x1F00;
    // Writable arrays, not literals, because the callback overwrites the PINs in place.
    char pin[] = "111111";
    char repeat[] = "111111";
    char label[] = "TQUKey";
    QString err;
    // With the last argument 0, a PIN rated 0x1F00 still initialises the key and brings up no box,
    // though the same rating is challenged in the window rows.
    EXPECT_EQ(CALLBACK_InitToken(kDev, pin, repeat, label, err, 0), 0u);
    EXPECT_EQ(countOf("ui.MessageBox"), 0u) << "not rated";
    // Built with an explicit length: read as a C string, the wiped buffer would end at its first
    // zero byte and compare as empty.
    EXPECT_EQ(std::string(pin, 6), std::string(6, '\0'));
    EXPECT_EQ(std::string(repeat, 6), std::string(6, '\0'));
}

// This flow has no window, so the caller gets the exact label and key codes directly. PIN trouble
// is less precise than in the window flow: a length outside the limits or a null PIN comes back as
// TQ_ERROR_FAILED, and no default PIN steps in. The weak PIN row passes because nothing is rated
// here.
TEST_F(KeyFlows, InitialisationWithAGivenPin)
{
    struct Row
    {
        const char* what;
        std::function<void(tqscript::State&)> arrange;
        const char* label;
        const char* pin;
        unsigned long result;
        std::vector<std::string> keyCalls;
    };
    const std::string devName = "k.DevAttr 0";
    const std::vector<Row> rows = {
        {"at once: completed",
         none,
         "TQUKey",
         "135792",
         0,
         {std::string("k.InitPin 135792 135792 ") + kLabel16,
          "k.InitOther 135792 terminated 0 0 (null)", std::string("k.SetLabel ") + kLabel16}},
        {"a weak PIN: no rating",
         none,
         "TQUKey",
         "111111",
         0,
         {std::string("k.InitPin 111111 111111 ") + kLabel16,
          "k.InitOther 111111 terminated 0 0 (null)", std::string("k.SetLabel ") + kLabel16}},
        {"9 characters", none, "TQUKey", "135792468", TQ_ERROR_FAILED, {}},
        {"5 characters", none, "TQUKey", "13579", TQ_ERROR_FAILED, {}},
        {"no PIN", none, "TQUKey", nullptr, TQ_ERROR_FAILED, {}},
        {"no label", none, nullptr, "135792", TQ_ERROR_UI_LABEL_MISSING, {}},
        {"a label of 33 bytes",
         none,
         "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456",
         "135792",
         TQ_ERROR_UI_LABEL_TOO_LONG,
         {}},
        {"a label ending in a blank", none, "TQUKey ", "135792", TQ_ERROR_UI_LABEL_ENDS_BLANK, {}},
        {"the button pressed",
         [](tqscript::State& s)
         {
             // The first press still reports waiting and the second succeeds, so k.Press must
             // appear twice: the flow keeps asking while it gets TQ_ERROR_WAIT_BUTTON.
             s.initPinResults = {TQ_ERROR_WAIT_BUTTON};
             s.press = {{TQ_ERROR_WAIT_BUTTON, ""}, {0, ""}};
         },
         "TQUKey",
         "135792",
         0,
         {std::string("k.InitPin 135792 135792 ") + kLabel16, "k.Press 260", "k.Press 260",
          "k.InitOther 135792 terminated 0 0 (null)", std::string("k.SetLabel ") + kLabel16}},
        {"no confirmation in time",
         [](tqscript::State& s)
         {
             // Any code other than waiting ends the loop. A timeout after one press is returned as
             // it is, and the completion and label calls are skipped.
             s.initPinResults = {TQ_ERROR_WAIT_BUTTON};
             s.press = {{TQ_ERROR_TRANS_TIMEOUT, ""}};
         },
         "TQUKey",
         "135792",
         TQ_ERROR_TRANS_TIMEOUT,
         {std::string("k.InitPin 135792 135792 ") + kLabel16, "k.Press 260"}},
    };
    for (const Row& r : rows)
    {
        SCOPED_TRACE(r.what);
        // Only the script is renewed; the settings from SetUp serve all the rows.
        flowtest::script();
        r.arrange(S());
        EXPECT_EQ(TQUIEx_InitTokenWithPin(kDev, r.label, r.pin), r.result);
        EXPECT_EQ(callsOf(kKeyCalls), r.keyCalls);
        EXPECT_EQ(countOf("ui."), 0u) << "a window";
    }
}

// The entry is logged with its label, never with the PIN.
TEST_F(KeyFlows, TheLogShowsTheLabelNotThePin)
{
    flowtest::startLog();
    // The line break in the label is accepted by the flow but must show as "?" in the log, so that
    // a label cannot start a log line of its own.
    EXPECT_EQ(TQUIEx_InitTokenWithPin(kDev, "TQUKey\nforged", "135792"), TQ_OK);
    const std::string log = flowtest::logText();
    EXPECT_NE(log.find("label = TQUKey?forged"), std::string::npos) << log;
    EXPECT_EQ(log.find("135792"), std::string::npos);
}

// The calls are compared with the broad filter "k.", so the k.DevAttr read between the erasure and
// the press is part of what is expected here. The flow itself is held as a callable because the
// rows drive two functions with different arguments.
TEST_F(KeyFlows, KeyPairs)
{
    struct Row
    {
        const char* what;
        std::function<void(tqscript::State&)> arrange;
        std::function<unsigned long()> call;
        unsigned long result;
        std::vector<std::string> calls;
    };
    const std::vector<Row> rows = {
        {"erased at once",
         none,
         [] { return TQUIEx_EraseKeyPairs(kDev, 3); },
         0,
         {"k.DeletePair 3 1"}},
        {"erased after the button",
         [](tqscript::State& s)
         {
             // The erasure is sent once and then waits for the button; after the press returns 0
             // it must not be sent again.
             s.deleteResults = {TQ_ERROR_WAIT_BUTTON};
             s.press = {{0, ""}};
         },
         [] { return TQUIEx_EraseKeyPairs(kDev, 3); },
         0,
         {"k.DeletePair 3 1", "k.DevAttr 0", "k.Press 260"}},
        {"refused on the key",
         [](tqscript::State& s)
         {
             // The refusal code from the press becomes the flow's own result.
             s.deleteResults = {TQ_ERROR_WAIT_BUTTON};
             s.press = {{TQ_ERROR_USER_REFUSED, ""}};
         },
         [] { return TQUIEx_EraseKeyPairs(kDev, 4); },
         TQ_ERROR_USER_REFUSED,
         {"k.DeletePair 4 1", "k.DevAttr 0", "k.Press 260"}},
        {"no such pair",
         [](tqscript::State& s) { s.deleteResults = {TQ_ERROR_FAILED}; },
         [] { return TQUIEx_EraseKeyPairs(kDev, 9); },
         TQ_ERROR_FAILED,
         {"k.DeletePair 9 1"}},
        {"generated: the kernel's call with the same arguments, no wait",
         none,
         []
         {
             // The handle must be the one the key double gives, 0x4B4B. If it is not, 0xBAD
             // replaces the result, so a lost handle fails the row even when the return code was
             // 0.
             void* key = nullptr;
             const unsigned long rc = TQUIEx_GenKeyPair(kDev, 0x20000, 2048, 2, 1, &key);
             return rc == 0 && key == reinterpret_cast<void*>(0x4B4B) ? rc : 0xBAD;
         },
         0,
         {"k.GenPair 0x20000 2048 2 1"}},
        {"generation refused",
         [](tqscript::State& s) { s.genRc = TQ_ERROR_SECURITY_STATUS; },
         []
         {
             // On refusal only the code and the arguments are compared; the handle is not looked
             // at.
             void* key = nullptr;
             return TQUIEx_GenKeyPair(kDev, 0x10000, 256, 1, 0, &key);
         },
         TQ_ERROR_SECURITY_STATUS,
         {"k.GenPair 0x10000 256 1 0"}},
    };
    for (const Row& r : rows)
    {
        SCOPED_TRACE(r.what);
        flowtest::script();
        r.arrange(S());
        EXPECT_EQ(r.call(), r.result);
        EXPECT_EQ(callsOf({"k."}), r.calls);
        EXPECT_EQ(countOf("ui."), 0u);
    }
}

// The rename: the label read for the window with its terminator, and the
// rules on the label written (its length, and its last UTF-16 character).
TEST_F(KeyFlows, TheRenameRules)
{
    struct Row
    {
        const char* what;
        std::string label;  // UTF-16LE bytes
        unsigned long result;
    };
    // The length is given because the text contains zero bytes. The euro sign is U+20AC, stored as
    // AC 20, so its last byte equals an ASCII blank; a rule looking at single bytes would wrongly
    // refuse this label.
    const std::string euro("T\0Q\0\xAC\x20", 6);
    // The accepted lengths run from 4 to 64 bytes, both ends included, and must be even, since a
    // character takes 2 bytes: 3, 5 and 66 fail. A final blank is the pair 20 00, which fails,
    // while the same pair in the middle passes.
    const std::vector<Row> rows = {
        {"3 bytes", std::string("TQ\0", 3), TQ_ERROR_GENERAL},
        {"4 bytes", std::string("T\0Q\0", 4), 0},
        {"64 bytes", std::string(64, 'A'), 0},
        {"66 bytes", std::string(66, 'A'), TQ_ERROR_GENERAL},
        {"an odd length", std::string("T\0Q\0K", 5), TQ_ERROR_GENERAL},
        {"a trailing blank", std::string("T\0Q\0 \0", 6), TQ_ERROR_GENERAL},
        {"ending in the euro sign (AC 20)", euro, 0},
        {"a blank inside", std::string("T\0 \0Q\0", 6), 0},
    };
    for (const Row& r : rows)
    {
        SCOPED_TRACE(r.what);
        flowtest::script();
        confirm({{r.label}});
        char out[80] = {0};
        EXPECT_EQ(TQUIEx_ChangeDevName(kDev, out), r.result);
        // A refused label must not reach the key at all, so the count is 0 and not a failed write.
        EXPECT_EQ(callsOf({"k.SetLabel"}).size(), r.result == 0 ? 1u : 0u) << "an APDU";
        if (r.result == 0)
        {
            // Checked in two places: what the key double now holds, and what the caller's buffer
            // received.
            EXPECT_EQ(S().label, r.label);
            EXPECT_EQ(std::string(out, r.label.size()), r.label) << "the label handed back";
        }
        // Expected in the refused rows too, as the old label is read before the new one is judged.
        // The record shows 7 bytes: 4b 00 45 00 59 00 for the label and one more 00.
        EXPECT_EQ(callsOf({"ui.LabelRead"}), std::vector<std::string>{"ui.LabelRead 0 4b0045005900"
                                                                      "00"})
            << "the label read, a 0 byte after it";
    }
}

TEST_F(KeyFlows, TheInformationWindow)
{
    struct Row
    {
        const char* what;
        std::function<void(tqscript::State&)> arrange;
        std::string shown;
    };
    // The three reads go in the order label, serial number, PIN record, and the first failure
    // leaves everything from there on empty: with the serial number unreadable, the label still
    // shows. The second number is 0 when all succeed and 268435457 for the scripted
    // TQ_ERROR_FAILED. In the euro row the 8 bytes 4b 00 ac 20 20 00 20 00 lose two whole
    // characters and keep 4b 00 ac 20; trimming byte by byte would also take the 20 of the euro
    // sign.
    const std::vector<Row> rows = {
        {"the label, serial number, tries left and capacity", none,
         "ui.ShowDevInfo 1 0 4b00450059 TQ0012345678 10 64KB"},
        {"trailing blanks cleared by character, the euro sign kept",
         [](tqscript::State& s) { s.label = std::string("K\0\xAC\x20 \0 \0", 8); },
         "ui.ShowDevInfo 1 0 4b00ac20 TQ0012345678 10 64KB"},
        {"a label filling the field", [](tqscript::State& s) { s.label = std::string(64, 'A'); },
         "ui.ShowDevInfo 1 0 " + repeatText("41", 64) + " TQ0012345678 10 64KB"},
        {"a PIN not set: 0 tries shown", [](tqscript::State& s) { s.pinInfo[5] = 0; },
         "ui.ShowDevInfo 1 0 4b00450059 TQ0012345678 0 64KB"},
        {"the label unreadable", [](tqscript::State& s) { s.labelRc = TQ_ERROR_FAILED; },
         "ui.ShowDevInfo 1 268435457    "},
        {"the serial number unreadable", [](tqscript::State& s) { s.serialRc = TQ_ERROR_FAILED; },
         "ui.ShowDevInfo 1 268435457 4b00450059   "},
        {"the PIN record unreadable", [](tqscript::State& s) { s.pinInfoRc = TQ_ERROR_FAILED; },
         "ui.ShowDevInfo 1 268435457 4b00450059 TQ0012345678  "},
    };
    for (const Row& r : rows)
    {
        SCOPED_TRACE(r.what);
        flowtest::script();
        r.arrange(S());
        // The result is 0 even in the rows where a read fails; the failure is seen only in the
        // code handed to the window.
        EXPECT_EQ(TQUIEx_ShowDevInfo(kDev), 0u);
        EXPECT_EQ(callsOf({"ui.ShowDevInfo"}), std::vector<std::string>{r.shown});
    }
}

TEST_F(KeyFlows, WithoutAContextNothingReachesTheKey)
{
    // One call may not be enough to end the context, so it is freed until none is ready.
    while (tqflows::contextReady())
        TQUIEx_FreeCtx();
    // Renewed after the context is gone, so nothing recorded while freeing it enters the counts
    // below.
    flowtest::script();
    char label[80] = {0};
    void* key = nullptr;
    // The list is filled before the loop body first runs, so all seven flows have been called by
    // then, and each must give the same code. The window flows return it unchanged here instead of
    // turning it into TQ_ERROR_FAILED.
    for (unsigned long rc :
         {TQUIEx_InitToken(kDev, "TQUKey"), TQUIEx_SuperInitToken(kDev, "TQUKey"),
          TQUIEx_InitTokenWithPin(kDev, "TQUKey", "135792"), TQUIEx_EraseKeyPairs(kDev, 1),
          TQUIEx_GenKeyPair(kDev, 0x20000, 1024, 2, 1, &key), TQUIEx_ChangeDevName(kDev, label),
          TQUIEx_ShowDevInfo(kDev)})
        EXPECT_EQ(rc, TQ_ERROR_LIBRARY_MISSING);
    EXPECT_EQ(countOf("k."), 0u);
    EXPECT_EQ(countOf("ui."), 0u);
}
