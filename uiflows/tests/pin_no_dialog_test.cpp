// The PIN calls without dialogs against the doubles: the lock test (user PIN
// only), the status read and its second try, what reaches the key, the
// button wait and the status word after it, the PIN cache, and no window.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FlowTestSupport.h"
#include "TQResultCodes.h"
#include "TQUIExtendApi.h"

using flowtest::called;
using flowtest::callsOf;
using flowtest::countOf;

namespace
{
// An arbitrary non-null handle. The tests only pass it on and never look behind it.
void* const kDev = reinterpret_cast<void*>(0x5252);
// The two calls that leave something behind. play() filters the log by these beginnings and
// compares the whole result, so a write too many, or two writes in the wrong order, fails a row
// just as a missing one does.
const std::vector<std::string> kCacheAndStatus = {"k.WriteShm", "k.SetStatus"};

// Puts the p11ui library in place and starts with PIN caching on. A test that needs other settings
// calls start() again with its own text, which then takes effect instead of the one given here.
class NoDialog : public flowtest::FlowRoot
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
        // Reverse order of SetUp: the library entry is replaced while the base fixture is still
        // up.
        flowtest::placeLibrary(TQ_PATH_LIB_TQP11UI, "");
        FlowRoot::TearDown();
    }
};

// One scenario. The call lists differ in strictness: effects is the complete list of cache and
// status writes, present holds full call texts in order, absent holds beginnings that must match
// nothing, and once ignores order. An empty present or absent list checks nothing, while an empty
// effects list demands that nothing was written.
struct Row
{
    const char* what;
    std::function<void(tqscript::State&)> arrange;
    std::function<unsigned long()> call;
    unsigned long result;
    std::vector<std::string> effects;  // the cache and status writes, in order
    std::vector<std::string> present;  // calls that must be there, in this order
    std::vector<std::string> absent;   // call prefixes that must not be
    // Calls that must be there once, in any order: the window is shown while
    // the key is already polled for its button.
    std::vector<std::string> once = {};
};

// Runs each row on a fresh script: reset, arrange, call, then compare the result and the log. The
// order matters, because arrange changes the state that script() has just set up.
void play(const std::vector<Row>& rows)
{
    for (const Row& r : rows)
    {
        // All rows fail on the same source lines, so the trace is what tells which row it was.
        SCOPED_TRACE(r.what);
        // Without this, the calls of the row before would still be in the log and the absent
        // checks would count them.
        flowtest::script();
        r.arrange(tqscript::state());
        EXPECT_EQ(r.call(), r.result) << std::hex << r.result;
        EXPECT_EQ(callsOf(kCacheAndStatus), r.effects);
        // The list is both the filter and the expectation, so repeats count exactly: with "k.Press
        // 260" listed twice, a third poll fails the row. An entry must be the full text of the
        // call; a mere beginning would pick the call out but not equal it.
        EXPECT_EQ(callsOf(r.present), r.present);
        // Entries match by beginning, so "k." alone rules out every call to the key.
        for (const std::string& a : r.absent)
            EXPECT_EQ(countOf(a), 0u) << a;
        for (const std::string& o : r.once)
            EXPECT_EQ(countOf(o), 1u) << o;
        // Checked for every row. The press-the-key window is logged under "p.", so a row may
        // expect it through once and still pass here.
        EXPECT_EQ(countOf("ui."), 0u) << "a window";
    }
}

// Type 1 is the user PIN and 0 the officer's. The length is separate so that a row can make it
// disagree with the string: "12345678" with 6 must reach the key as 123456.
unsigned long verify(unsigned long type, const char* pin, unsigned long len)
{
    return TQUIEx_VerifyPinForCSPKCS(kDev, type, pin, len);
}
// For PINs used at full length. It calls strlen, so a null PIN has to go through the overload
// above.
unsigned long verify(unsigned long type, const char* pin)
{
    return verify(type, pin, static_cast<unsigned long>(strlen(pin)));
}
// The old PIN may be null and is then sent with length 0; the new PIN must not be null, since its
// length is taken unchecked.
unsigned long change(unsigned long type, const char* oldPin, const char* newPin)
{
    return TQUIEx_ChangePinForCSPKCS(kDev, type, oldPin, oldPin ? strlen(oldPin) : 0, newPin,
                                     strlen(newPin));
}
// For rows that run on the script's own answers. An empty std::function would throw when play()
// calls it, so a real function is needed.
void none(tqscript::State&) {}
}  // namespace

// The rows follow the order of the checks: argument, lock test, status, the PIN itself, then the
// button. A row that stops at one stage lists the later calls as absent. The status words show the
// officer's bits four places above the user's: locked turns 0x40c into 0x4040c for the user
// (0x40000 added) and into 0x40040c for the officer (0x400000 added).
TEST_F(NoDialog, VerifyRules)
{
    const std::vector<std::string> noEffects;
    // Makes the key answer the verify with a wait for the button; the given answers are then
    // handed out one per poll. {WAIT_BUTTON, 0} therefore means two polls, the second ending the
    // wait.
    auto button = [](std::vector<tqscript::PressAnswer> press)
    {
        // Captured by copy, because the returned function runs inside play(), long after the
        // parameter is gone.
        return [press](tqscript::State& s)
        {
            s.verifyResults = {TQ_ERROR_WAIT_BUTTON};
            s.press = {press.begin(), press.end()};
        };
    };
    play({
        {"the right PIN: verified, cached",
         none,
         [] { return verify(1, "123456"); },
         0,
         {"k.WriteShm 123456"},
         {"k.LockTest", "k.Status", "k.Verify 1 123456"},
         {}},
        {"the PIN's own length: the bytes after it are not the PIN's",
         none,
         [] { return verify(1, "12345678", 6); },
         0,
         {"k.WriteShm 123456"},
         {"k.Verify 1 123456"},
         {}},
        {"no PIN: refused before the key (the kernel would take the default PIN)",
         none,
         [] { return verify(1, nullptr, 6); },
         TQ_ERROR_INVALID_ARG,
         noEffects,
         {},
         {"k."}},
        {"a PIN of length 0: refused before the key",
         none,
         [] { return verify(1, "123456", 0); },
         TQ_ERROR_INVALID_ARG,
         noEffects,
         {},
         {"k."}},
        {"the user PIN locked",
         [](tqscript::State& s) { s.lockTestDefault = TQ_ERROR_PIN_LOCKED; },
         [] { return verify(1, "123456"); },
         TQ_ERROR_PIN_LOCKED,
         noEffects,
         {"k.LockTest"},
         {"k.Status", "k.Verify"}},
        {"the user PIN never changed: nothing reaches the key",
         [](tqscript::State& s) { s.lockTestDefault = TQ_ERROR_PIN_NEVER_CHANGED; },
         [] { return verify(1, "907352"); },
         TQ_ERROR_PIN_NEVER_CHANGED,
         noEffects,
         {"k.LockTest"},
         {"k.Status", "k.Verify"}},
        {"the lock test failing",
         [](tqscript::State& s) { s.lockTestDefault = TQ_ERROR_FAILED; },
         [] { return verify(1, "123456"); },
         TQ_ERROR_FAILED,
         noEffects,
         {},
         {"k.Verify"}},
        {"the officer's PIN while the user PIN is locked: no lock test, never cached",
         [](tqscript::State& s) { s.lockTestDefault = TQ_ERROR_PIN_LOCKED; },
         [] { return verify(0, "52937146"); },
         0,
         noEffects,
         {"k.Status", "k.Verify 0 52937146"},
         {"k.LockTest"}},
        {"the officer's PIN while the user PIN was never changed",
         [](tqscript::State& s) { s.lockTestDefault = TQ_ERROR_PIN_NEVER_CHANGED; },
         [] { return verify(0, "52937146"); },
         0,
         noEffects,
         {"k.Verify 0 52937146"},
         {"k.LockTest"}},
        {"the status cannot be read",
         [](tqscript::State& s) { s.statusResults = {TQ_ERROR_FAILED}; },
         [] { return verify(1, "123456"); },
         TQ_ERROR_FAILED,
         noEffects,
         {"k.Status"},
         {"k.ExternalAuth", "k.Verify"}},
        {"the security state not met at first: authenticated, read again",
         [](tqscript::State& s) {
             // One answer per read: the first read fails, and the one after the authentication
             // succeeds.
             s.statusResults = {TQ_ERROR_SECURITY_STATUS, 0};
         },
         [] { return verify(1, "123456"); },
         0,
         {"k.WriteShm 123456"},
         {"k.Status", "k.ExternalAuth", "k.Status", "k.Verify 1 123456"},
         {}},
        {"the security state not met twice",
         [](tqscript::State& s) {
             // The two codes differ on purpose. The second read fails with TQ_ERROR_FAILED, yet
             // the caller is to get TQ_ERROR_SECURITY_STATUS, so the row would notice if the
             // second code were passed on instead.
             s.statusResults = {TQ_ERROR_SECURITY_STATUS, TQ_ERROR_FAILED};
         },
         [] { return verify(1, "123456"); },
         TQ_ERROR_SECURITY_STATUS,
         noEffects,
         {"k.Status", "k.ExternalAuth", "k.Status"},
         {"k.Verify"}},
        {"the authentication failing",
         [](tqscript::State& s)
         {
             // Only one status answer is needed: the authentication itself fails, and its own code
             // is not what the caller gets either.
             s.statusResults = {TQ_ERROR_SECURITY_STATUS};
             s.externalAuthRc = TQ_ERROR_FAILED;
         },
         [] { return verify(1, "123456"); },
         TQ_ERROR_SECURITY_STATUS,
         noEffects,
         {"k.ExternalAuth"},
         {"k.Verify"}},
        {"a wrong PIN: passed on, nothing cached",
         [](tqscript::State& s) { s.verifyResults = {TQ_ERROR_PIN_INCORRECT}; },
         [] { return verify(1, "654321"); },
         TQ_ERROR_PIN_INCORRECT,
         noEffects,
         {"k.Verify 1 654321"},
         {"k.Press"}},
        {"the button pressed: the press-the-key window, cached after the press",
         button({{TQ_ERROR_WAIT_BUTTON, ""}, {0, ""}}),
         [] { return verify(1, "123456"); },
         0,
         {"k.WriteShm 123456"},
         {"k.Verify 1 123456", "k.Press 260", "k.Press 260"},
         {},
         {"p.Show 1033.qm 15 waitkey.gif"}},
        {"the button pressed, the officer's PIN: nothing cached",
         button({{0, ""}}),
         [] { return verify(0, "52937146"); },
         0,
         noEffects,
         {"k.Press 260"},
         {}},
        {"the key reports the PIN locked during the wait",
         button({{TQ_ERROR_PIN_LOCKED, ""}}),
         [] { return verify(1, "123456"); },
         TQ_ERROR_PIN_LOCKED,
         {"k.SetStatus 0x4040c"},
         {},
         {}},
        {"the officer's PIN locked during the wait",
         button({{TQ_ERROR_PIN_LOCKED, ""}}),
         [] { return verify(0, "52937146"); },
         TQ_ERROR_PIN_LOCKED,
         {"k.SetStatus 0x40040c"},
         {},
         {}},
        {"refused on the key: the count-low bit",
         button({{TQ_ERROR_USER_REFUSED, ""}}),
         [] { return verify(1, "123456"); },
         TQ_ERROR_USER_REFUSED,
         {"k.SetStatus 0x1040c"},
         {},
         {}},
        {"no confirmation in time, the officer's PIN",
         button({{TQ_ERROR_TRANS_TIMEOUT, ""}}),
         [] { return verify(0, "52937146"); },
         TQ_ERROR_TRANS_TIMEOUT,
         {"k.SetStatus 0x10040c"},
         {"k.Cancel"},
         {}},
    });
}

// Where a change differs from a verify: a never-changed user PIN passes the lock test, and a
// refusal or a timeout at the button writes no status. A finished button wait does write one,
// before the cache, to set or clear the never-changed bit: 0x80000 for the user, 0x800000 for the
// officer.
TEST_F(NoDialog, ChangeRules)
{
    const std::vector<std::string> noEffects;
    // The status argument is the word the change starts from. With 0x8040C a change to an ordinary
    // PIN must write 0x40c; with the default 0x40C a change to the default PIN must write 0x8040c.
    auto button = [](std::vector<tqscript::PressAnswer> press, unsigned long status = 0x40C)
    {
        return [press, status](tqscript::State& s)
        {
            s.changeResults = {TQ_ERROR_WAIT_BUTTON};
            s.press = {press.begin(), press.end()};
            s.statusWord = status;
        };
    };
    // Without an old PIN the change goes ahead only while the PIN's record is readable and shows
    // no try spent. Both spent-try rows set pinInfo[1], for the user and for the officer alike, so
    // that index is not the PIN type; the type shows in the logged "k.PinInfo 1" or "k.PinInfo 0".
    // The default PIN is compared at full length: 9073521 begins with 907352 but must still clear
    // the bit.
    play({
        {"changed at once: the new PIN cached",
         none,
         [] { return change(1, "123456", "24681357"); },
         0,
         {"k.WriteShm 24681357"},
         {"k.LockTest", "k.Status", "k.Change 1 123456 6 24681357"},
         {"k.Press"}},
        {"a PIN never changed may be changed",
         [](tqscript::State& s) { s.lockTestDefault = TQ_ERROR_PIN_NEVER_CHANGED; },
         [] { return change(1, "907352", "24681357"); },
         0,
         {"k.WriteShm 24681357"},
         {"k.Change 1 907352 6 24681357"},
         {}},
        {"the user PIN locked",
         [](tqscript::State& s) { s.lockTestDefault = TQ_ERROR_PIN_LOCKED; },
         [] { return change(1, "123456", "24681357"); },
         TQ_ERROR_PIN_LOCKED,
         noEffects,
         {},
         {"k.Status", "k.Change"}},
        {"the officer's PIN while the user PIN is locked",
         [](tqscript::State& s) { s.lockTestDefault = TQ_ERROR_PIN_LOCKED; },
         [] { return change(0, "52937146", "11223344"); },
         0,
         noEffects,
         {"k.Change 0 52937146 8 11223344"},
         {"k.LockTest"}},
        {"set without an old PIN (the provider's C_InitPIN): the kernel's default",
         none,
         [] { return change(1, nullptr, "24681357"); },
         0,
         {"k.WriteShm 24681357"},
         {"k.Change 1 (null) 0 24681357"},
         {}},
        {"without an old PIN and a try spent: nothing reaches the key",
         [](tqscript::State& s) { s.pinInfo[1] = 9; },
         [] { return change(1, nullptr, "24681357"); },
         TQ_ERROR_PIN_CHANGE_INCORRECT,
         noEffects,
         {"k.PinInfo 1"},
         {"k.Change"}},
        {"without an old PIN, the officer's count is the one read",
         [](tqscript::State& s) { s.pinInfo[1] = 9; },
         [] { return change(0, nullptr, "11223344"); },
         TQ_ERROR_PIN_CHANGE_INCORRECT,
         noEffects,
         {"k.PinInfo 0"},
         {"k.Change"}},
        {"without an old PIN and its record unreadable: nothing reaches the key",
         [](tqscript::State& s) { s.pinInfoRc = TQ_ERROR_GENERAL; },
         [] { return change(1, nullptr, "24681357"); },
         TQ_ERROR_PIN_CHANGE_INCORRECT,
         noEffects,
         {},
         {"k.Change"}},
        {"the status cannot be read",
         [](tqscript::State& s) { s.statusResults = {TQ_ERROR_GENERAL}; },
         [] { return change(1, "123456", "24681357"); },
         TQ_ERROR_GENERAL,
         noEffects,
         {},
         {"k.Change"}},
        {"the security state not met twice",
         [](tqscript::State& s) {
             // Here the second read repeats the first code; the verify rows cover a second read
             // that fails differently.
             s.statusResults = {TQ_ERROR_SECURITY_STATUS, TQ_ERROR_SECURITY_STATUS};
         },
         [] { return change(1, "123456", "24681357"); },
         TQ_ERROR_SECURITY_STATUS,
         noEffects,
         {"k.ExternalAuth"},
         {"k.Change"}},
        {"a wrong old PIN",
         [](tqscript::State& s) { s.changeResults = {TQ_ERROR_PIN_CHANGE_INCORRECT}; },
         [] { return change(1, "111111", "24681357"); },
         TQ_ERROR_PIN_CHANGE_INCORRECT,
         noEffects,
         {},
         {}},
        {"the button pressed: the never-changed bit cleared, then cached",
         button({{TQ_ERROR_WAIT_BUTTON, ""}, {0, ""}}, 0x8040C),
         [] { return change(1, "123456", "24681357"); },
         0,
         {"k.SetStatus 0x40c", "k.WriteShm 24681357"},
         {"k.Press 260", "k.Press 260"},
         {}},
        {"the button pressed, back to the default PIN: the never-changed bit set",
         button({{0, ""}}),
         [] { return change(1, "123456", "907352"); },
         0,
         {"k.SetStatus 0x8040c", "k.WriteShm 907352"},
         {},
         {}},
        {"the button pressed, a longer PIN beginning like the default one",
         button({{0, ""}}),
         [] { return change(1, "123456", "9073521"); },
         0,
         {"k.SetStatus 0x40c", "k.WriteShm 9073521"},
         {},
         {}},
        {"the officer's PIN pressed: his never-changed bit cleared, nothing cached",
         button({{0, ""}}, 0x80040C),
         [] { return change(0, "52937146", "11223344"); },
         0,
         {"k.SetStatus 0x40c"},
         {},
         {}},
        {"locked during the wait",
         button({{TQ_ERROR_PIN_LOCKED, ""}}),
         [] { return change(1, "123456", "24681357"); },
         TQ_ERROR_PIN_LOCKED,
         {"k.SetStatus 0x4040c"},
         {},
         {}},
        {"no confirmation in time: passed on, no status, nothing cached",
         button({{TQ_ERROR_TRANS_TIMEOUT, ""}}),
         [] { return change(1, "123456", "24681357"); },
         TQ_ERROR_TRANS_TIMEOUT,
         noEffects,
         {},
         {}},
        {"refused on the key",
         button({{TQ_ERROR_USER_REFUSED, ""}}),
         [] { return change(1, "123456", "24681357"); },
         TQ_ERROR_USER_REFUSED,
         noEffects,
         {},
         {}},
    });
}

// With CachePIN 0 neither call touches the cache, pressed or not.
TEST_F(NoDialog, WithoutCachePinNothingIsCached)
{
    start("CachePIN = 0\n");
    // Both ways to succeed are tried, since the cache is written after an immediate answer as well
    // as after a press.
    for (bool button : {false, true})
    {
        SCOPED_TRACE(button ? "button" : "at once");
        // Clears the log, so the count below covers this pass alone.
        flowtest::script();
        if (button)
        {
            S().verifyResults = {TQ_ERROR_WAIT_BUTTON};
            S().changeResults = {TQ_ERROR_WAIT_BUTTON};
            // One queue serves both calls: the verify takes the first answer and the change the
            // second, each ending its wait at the first poll.
            S().press = {{0, ""}, {0, ""}};
        }
        // The results are checked too, because a call that failed would also leave the cache
        // untouched and prove nothing.
        EXPECT_EQ(verify(1, "123456"), 0u);
        EXPECT_EQ(change(1, "123456", "24681357"), 0u);
        EXPECT_EQ(countOf("k.WriteShm"), 0u);
    }
}

// The default PIN the change compares with is the configured one.
TEST_F(NoDialog, TheDefaultPinIsTheConfiguredOne)
{
    start("CachePIN = 1\nDefaultPIN = 13572468\n");
    // The never-changed bit is written only after a button wait, so both changes have to go
    // through one.
    S().changeResults = {TQ_ERROR_WAIT_BUTTON, TQ_ERROR_WAIT_BUTTON};
    S().press = {{0, ""}, {0, ""}};
    // The configured PIN now counts as the default and sets the bit, giving 0x8040c.
    EXPECT_EQ(change(1, "123456", "13572468"), 0u);
    // 907352, the default under the fixture's settings, is an ordinary PIN here, so the word
    // written is 0x40c.
    EXPECT_EQ(change(1, "13572468", "907352"), 0u);
    EXPECT_EQ(callsOf({"k.SetStatus"}),
              (std::vector<std::string>{"k.SetStatus 0x8040c", "k.SetStatus 0x40c"}));
}

TEST_F(NoDialog, WithoutAContextNothingReachesTheKey)
{
    // Frees until no context is left, as one call need not be enough if the context was taken more
    // than once.
    while (tqflows::contextReady())
        TQUIEx_FreeCtx();
    // Comes after the freeing, so that calls made while the context goes down are not counted
    // below.
    flowtest::script();
    EXPECT_EQ(verify(1, "123456"), TQ_ERROR_LIBRARY_MISSING);
    EXPECT_EQ(change(1, "123456", "24681357"), TQ_ERROR_LIBRARY_MISSING);
    // Covers the lock test and the status read as well: both calls must give up before their first
    // step.
    EXPECT_EQ(countOf("k."), 0u);
}
