// The PIN and password windows through their entry points, compiled for a
// test root of their own (offscreen): fake callbacks record what they get
// and answer the flows' codes; the fields' limits with and without
// [PIN] MaxPinLen, paste kept out, printable ASCII only, the soft keyboard
// beside each field, and no PIN in the debug log or on standard output.
#include <fcntl.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <QApplication>
#include <QClipboard>
#include <QDesktopWidget>
#include <QDialog>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include "TestFiles.h"
#include "TsCatalog.h"
#include "UIContext.h"
#include "UiTestSupport.h"
#include "tq_paths.h"

namespace
{
// The UTF-8 byte order mark that writeConfig puts in front of the first section, so the settings
// are read from a file that starts with one.
const std::string kBom = "\xEF\xBB\xBF";
// The answer the tests use for a refused PIN with tries left: the verify and change windows stay
// open on it and show the callback's message.
const unsigned long kRetry = 0x30001011;
const char* const kLogFile = TQ_STAGED_LOG_DIR "/tq_log.log";

// What the fake callbacks were handed, call by call, and what they answer.
struct Call
{
    // One record per callback call. What a callback's signature does not carry keeps its empty
    // value, such as hDev for the PFX window.
    void* hDev = nullptr;
    unsigned long pinType = 0;
    // The texts in the order of the callback's parameters, copied into strings, so they can be
    // checked after the window and its buffers are gone.
    std::vector<std::string> texts;
    CRYPTOAPI_BLOB* pfx = nullptr;
};
struct Answer
{
    unsigned long code;
    QString err;
};
// Shared by the fake callbacks and the tests. SetUp clears both containers, and tests that open
// several windows clear g_calls between them where they count calls.
std::vector<Call> g_calls;
std::deque<Answer> g_answers;

// Records the call, then takes the next queued answer. With {kRetry, 0} queued, the first call
// returns kRetry and the second 0; once the queue is empty, further calls return 0, which means
// accepted.
unsigned long answer(Call call, QString* err)
{
    g_calls.push_back(std::move(call));
    if (g_answers.empty())
        return 0;
    const Answer a = g_answers.front();
    g_answers.pop_front();
    // pfxCb passes null here because its signature has no message to fill.
    if (err != nullptr)
        *err = a.err;
    return a.code;
}

// The pin becomes a std::string, so the window must hand over a terminated, non-null text even
// when the field is empty.
unsigned long verifyCb(void* hDev, unsigned long pinType, char* pin, QString& err)
{
    return answer({hDev, pinType, {pin}, nullptr}, &err);
}
unsigned long changeCb(void* hDev, unsigned long pinType, char* oldPin, char* newPin, char* rep,
                       QString& err)
{
    return answer({hDev, pinType, {oldPin, newPin, rep}, nullptr}, &err);
}
unsigned long setCb(void* hDev, unsigned long pinType, char* newPin, char* rep, QString& err)
{
    return answer({hDev, pinType, {newPin, rep}, nullptr}, &err);
}
// This callback gets no PIN type, so the recorded 0 says nothing about the window.
unsigned long unlockCb(void* hDev, char* code, char* newPin, char* rep, QString& err)
{
    return answer({hDev, 0, {code, newPin, rep}, nullptr}, &err);
}
unsigned long pfxCb(CRYPTOAPI_BLOB* pfx, char* password)
{
    return answer({nullptr, 0, {password}, pfx}, nullptr);
}

// A made-up handle value. The tests only compare it with what the callback received and never
// follow it.
void* const kDev = reinterpret_cast<void*>(0x5151);
// Only the address matters in these tests: it must come back unchanged in Call::pfx.
CRYPTOAPI_BLOB g_blob = {3, nullptr};

// The five windows: how to open each, its fields, OK and its info label.
struct Window
{
    const char* name;
    std::function<unsigned long()> open;
    std::vector<const char*> fields;
    const char* ok;
    const char* info;  // null: none
    int builtInLength;
};
const std::vector<Window>& windows()
{
    // The order is fixed: the tests below index their own tables of forms, titles, cancel buttons
    // and keyboards by the position in this list. The object names must match the forms letter by
    // letter, capitals included.
    static const std::vector<Window> all = {
        {"Dialog_Verify_Pin",
         [] { return TQUI_VerifyPin(verifyCb, kDev, 1, 0); },
         {"lineEdit_PIN"},
         "pushButton_ok",
         "Label_VerifyPin_Info",
         8},
        {"Dialog_Change_Pin",
         [] { return TQUI_ChangePin(changeCb, kDev, 1, 0, 1); },
         {"lineEdit_OLD_PIN", "lineEdit_NEW_PIN", "lineEdit_NEW_PIN_REP"},
         "pushButton_Ok",
         "label_ChangePinInfo",
         8},
        {"Dialog_Set_Pin",
         [] { return TQUI_SetPin(setCb, kDev, 0); },
         {"lineEdit_newPin", "lineEdit_repPin"},
         "pushButton_ok",
         "label_SETPIN_INFO",
         12},
        {"Dialog_Unlock_Pin",
         [] { return TQUI_UnlockPin(unlockCb, kDev, 0); },
         {"lineEdit_unlockPIn", "lineEdit_NEW_PIN", "lineEdit_NEW_PIN_REP"},
         "pushButton_Ok",
         "label_error_msg",
         30},
        {"Dialog_Verify_ImportCert",
         [] { return TQUI_VerifyImportCertPin(pfxCb, &g_blob, 0); },
         {"lineEdit_PFXCERT_PIN"},
         "pushButton_ok",
         nullptr,
         32767},
    };
    return all;
}

// Finds a descendant by type and object name. A missing one is recorded as a failure but null is
// still returned, so the callers have to cope with null themselves.
template <class T>
T* child(QWidget* w, const char* name)
{
    T* found = w->findChild<T*>(name);
    EXPECT_NE(found, nullptr) << name;
    return found;
}
QLineEdit* field(QWidget* w, const char* name)
{
    return child<QLineEdit>(w, name);
}
// Does nothing more when the button is missing, since child() has already recorded the failure.
// The click goes through mouse events, so a disabled button would not react.
void click(QWidget* w, const char* name)
{
    if (auto* b = child<QAbstractButton>(w, name))
        QTest::mouseClick(b, Qt::LeftButton);
}
// Types through key events and not setText, so the field's length limit and its character filter
// apply as they do for a user.
void type(QWidget* w, const char* name, const QString& text)
{
    if (QLineEdit* f = field(w, name))
        QTest::keyClicks(f, text);
}
// Ends a window that a script left open.
void endIfOpen(QWidget* w)
{
    // A window that is still visible would keep its entry point blocked. The cast relies on the
    // window being a QDialog, which done() needs.
    if (w->isVisible())
        static_cast<QDialog*>(w)->done(0);
}

// Opens through open(), runs script on the window from inside its modal
// loop and closes it if the script did not; the entry point's result.
unsigned long run(const std::function<unsigned long()>& open,
                  const std::function<void(QWidget*)>& script)
{
    // Registered before open(), because open() returns only after the window has closed. Checks of
    // the window itself therefore belong in the script, and checks of the result after run().
    tqtest::onNextModal(
        [script](QWidget* w)
        {
            script(w);
            endIfOpen(w);
        });
    return open();
}

// Sets up the test root and the context once for all the tests. Each test starts with empty
// records and leaves the configuration without any [PIN] lines.
class PinDialogs : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // The configuration, the utility library and the translations are put in place before
        // initContext is called.
        writeConfig("");
        tqtest::placeRootRuntime(TQ_UTIL_LIBRARY, TQ_QM_DIR);
        english = tqtest::readTsFile(std::string(TQ_TS_DIR) + "/1033.ts");
        ASSERT_EQ(tqui::initContext(), 1u);
    }
    static void TearDownTestSuite() { tqui::freeContext(); }
    void SetUp() override
    {
        g_calls.clear();
        g_answers.clear();
    }
    // Takes back a MaxPinLen that a test wrote, so the next test sees the built-in lengths again.
    void TearDown() override { writeConfig(""); }

    // Config.ini with the given [PIN] lines.
    static void writeConfig(const std::string& pinLines)
    {
        // [PIN] is the last section, so the given lines fall into it. Each of them must end with
        // its own newline.
        tqtest::writeFile(TQ_PATH_CONFIG_FILE,
                          kBom + "[TQTokenInfo]\nCSPName = TQ UI Root\n[PIN]\n" + pinLines);
    }
    static QString en(const char* context, const char* key)
    {
        // A missing key gives an empty string here, so a comparison fails with a readable message
        // instead of a crash.
        const tqtest::TsMessage* m = english.find(context, key);
        return m ? m->translation : QString();
    }

    static tqtest::TsCatalog english;
};
tqtest::TsCatalog PinDialogs::english;
}  // namespace

// The forms' object names, places and texts; masked fields with hints 0x47,
// no context menu; the notice in red.
TEST_F(PinDialogs, FormsCarryTheirFieldsTextsAndNotice)
{
    // In Qt's values these are 0x1, 0x2, 0x4 and 0x40, which add up to 0x47.
    const Qt::InputMethodHints hints =
        Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText;
    struct Place
    {
        const char* object;
        QRect rect;
    };
    // One entry per window in the order of windows(): the window's size, then the places of some
    // of its widgets relative to their parent, as x, y, width and height.
    const std::vector<std::pair<QSize, std::vector<Place>>> forms = {
        {{287, 155},
         {{"lineEdit_PIN", {70, 30, 161, 27}},
          {"pushButton_ok", {150, 110, 98, 28}},
          {"pushButton_cancel", {40, 110, 98, 28}},
          {"toolButton", {240, 30, 41, 25}},
          {"label_PIN", {20, 30, 41, 21}},
          {"Label_VerifyPin_Info", {20, 60, 251, 51}}}},
        {{320, 240},
         {{"lineEdit_OLD_PIN", {120, 30, 141, 27}},
          {"lineEdit_NEW_PIN_REP", {120, 110, 141, 27}},
          {"pushButton_Ok", {180, 190, 98, 28}},
          {"toolButton_NEWPINREP", {270, 110, 35, 25}},
          {"label_ChangePinInfo", {10, 140, 291, 51}},
          {"label_NEW_PIN_REP", {20, 116, 101, 21}}}},
        {{330, 190},
         {{"lineEdit_newPin", {130, 30, 113, 27}},
          {"lineEdit_repPin", {130, 80, 113, 27}},
          {"toolButton_repPIn", {260, 80, 41, 25}},
          {"label_SETPIN_INFO", {20, 110, 291, 41}},
          {"pushButton_cancel", {70, 150, 98, 28}}}},
        {{356, 214},
         {{"lineEdit_unlockPIn", {140, 20, 140, 27}},
          {"toolButton_NEWPINREP", {300, 100, 31, 25}},
          {"pushButton_Ok", {190, 170, 98, 28}},
          {"label_error_msg", {20, 140, 301, 31}}}},
        {{295, 116},
         {{"lineEdit_PFXCERT_PIN", {140, 20, 113, 27}},
          {"pushButton_ok", {170, 70, 98, 28}},
          {"label_cert_pin", {20, 20, 121, 21}}}},
    };
    // Translation keys, looked up in the context that bears the window's own name; three of the
    // windows share the key "Dialog".
    const char* titles[] = {"Verify Pin", "ChangePin", "Dialog", "Dialog", "Dialog"};
    for (size_t i = 0; i < windows().size(); ++i)
    {
        const Window& win = windows()[i];
        SCOPED_TRACE(win.name);
        // No script here presses a button, so run() ends each window afterwards, and the callback
        // count at the end must still be zero.
        run(win.open,
            [&](QWidget* w)
            {
                EXPECT_EQ(w->objectName(), win.name);
                EXPECT_EQ(w->size(), forms[i].first);
                // Minimum and maximum equal to the size mean that the window cannot be resized.
                EXPECT_EQ(w->minimumSize(), forms[i].first);
                EXPECT_EQ(w->maximumSize(), forms[i].first);
                EXPECT_EQ(w->windowTitle(), en(win.name, titles[i]));
                for (const Place& p : forms[i].second)
                {
                    if (auto* o = child<QWidget>(w, p.object))
                    {
                        EXPECT_EQ(o->geometry(), p.rect) << p.object;
                    }
                }
                for (const char* name : win.fields)
                    if (QLineEdit* f = field(w, name))
                    {
                        EXPECT_EQ(f->echoMode(), QLineEdit::Password) << name;
                        EXPECT_EQ(f->inputMethodHints(), hints) << name;
                        EXPECT_EQ(f->contextMenuPolicy(), Qt::NoContextMenu) << name;
                    }
                auto* ok = child<QPushButton>(w, win.ok);
                // Being the default button is what makes Return in a field act as OK, which later
                // tests rely on.
                EXPECT_TRUE(ok && ok->isDefault());
                // Leaves only the script: the PFX window has no label to check, and run() still
                // closes the window.
                if (win.info == nullptr)
                    return;
                auto* info = child<QLabel>(w, win.info);
                EXPECT_EQ(info->styleSheet(), QStringLiteral("color:red;"));
                EXPECT_TRUE(info->wordWrap());
                // The unlock window starts without a notice.
                const QString notice = std::string(win.name) == "Dialog_Unlock_Pin"
                                           ? QString()
                                           : en("QObject", "Pin_Limit_Len_Notice");
                EXPECT_EQ(info->text(), notice);
            });
    }
    EXPECT_TRUE(g_calls.empty());
}

// Built-in lengths (8, 8, 12; 30 on unlock), a configured one, and the
// out-of-range values that take the built-in length.
TEST_F(PinDialogs, FieldLengthsFollowMaxPinLen)
{
    // verify holds the limit for both the verify and the change window; set holds that of the set
    // window, whose built-in length differs.
    struct Case
    {
        const char* lines;
        int verify, set;
    };
    // 259 is the largest value taken here and 260 the first one refused. The line with 10 lowers
    // the set window from 12 and raises the other two from 8.
    const Case cases[] = {
        {"", 8, 12},
        {"MaxPinLen = 10\n", 10, 10},
        {"MaxPinLen = 259\n", 259, 259},
        {"MaxPinLen = 0\n", 8, 12},
        {"MaxPinLen = 260\n", 8, 12},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.lines);
        // The context was set up once for the suite, so a window passes only if it takes the new
        // value without another initContext.
        writeConfig(c.lines);
        for (const Window& win : windows())
        {
            SCOPED_TRACE(win.name);
            const std::string n = win.name;
            // The unlock and PFX windows keep their lengths in every case; 32767 is the length
            // QLineEdit has when no limit is set.
            const int want = n == "Dialog_Set_Pin"             ? c.set
                             : n == "Dialog_Unlock_Pin"        ? 30
                             : n == "Dialog_Verify_ImportCert" ? 32767
                                                               : c.verify;
            run(win.open,
                [&](QWidget* w)
                {
                    for (const char* name : win.fields)
                    {
                        QLineEdit* f = field(w, name);
                        EXPECT_EQ(f->maxLength(), want) << name;
                        // Spares the typing of hundreds or thousands of keys where the limit is
                        // large; maxLength has been checked by then.
                        if (want > 40)
                            continue;
                        // One character more than allowed is refused.
                        QTest::keyClicks(f, QString(want + 1, QLatin1Char('7')));
                        EXPECT_EQ(f->text(), QString(want, QLatin1Char('7'))) << name;
                    }
                });
        }
    }
    EXPECT_TRUE(g_calls.empty());
}

TEST_F(PinDialogs, VerifyAcceptsAsksAgainOrClosesByTheCallbacksCode)
{
    // Accepted at once: PIN, handle and PIN type reach the callback.
    g_answers = {{0, {}}};
    // The last two arguments are the PIN type and topMost. Both differ from the second run below,
    // so a fixed or swapped value would show.
    EXPECT_EQ(run([] { return TQUI_VerifyPin(verifyCb, kDev, 0, 1); },
                  [](QWidget* w)
                  {
                      EXPECT_TRUE(w->windowFlags() & Qt::WindowStaysOnTopHint);
                      type(w, "lineEdit_PIN", "12345678");
                      click(w, "pushButton_ok");
                  }),
              0u);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].hDev, kDev);
    EXPECT_EQ(g_calls[0].pinType, 0u);
    EXPECT_EQ(g_calls[0].texts[0], "12345678");

    // Tries left: the field empties and keeps the focus, the message shows;
    // a second OK (Return, the default button, on an empty field) asks again.
    g_calls.clear();
    // The first answer keeps the window open, the second ends it. A locked PIN reaches the caller
    // as TQ_ERROR_FAILED and not as the callback's own code.
    g_answers = {{kRetry, "three tries left"}, {TQ_ERROR_UI_PIN_LOCKED, {}}};
    bool asked = false;
    EXPECT_EQ(run([] { return TQUI_VerifyPin(verifyCb, kDev, 1, 0); },
                  [&](QWidget* w)
                  {
                      EXPECT_FALSE(w->windowFlags() & Qt::WindowStaysOnTopHint);
                      QLineEdit* f = field(w, "lineEdit_PIN");
                      type(w, "lineEdit_PIN", "1111");
                      click(w, "pushButton_ok");
                      // Checked inside the script, since run() closes any window that is still
                      // open once the script returns.
                      EXPECT_TRUE(w->isVisible());
                      EXPECT_EQ(f->text(), QString());
                      EXPECT_EQ(w->focusWidget(), f);
                      EXPECT_EQ(child<QLabel>(w, "Label_VerifyPin_Info")->text(),
                                QStringLiteral("three tries left"));
                      // The empty field is not held back by the window: the callback gets an empty
                      // text, as the last check of this test shows.
                      QTest::keyClick(f, Qt::Key_Return);
                      asked = true;
                  }),
              TQ_ERROR_FAILED);
    EXPECT_TRUE(asked);
    ASSERT_EQ(g_calls.size(), 2u);
    EXPECT_EQ(g_calls[0].texts[0], "1111");
    EXPECT_EQ(g_calls[1].texts[0], "");
}

TEST_F(PinDialogs, ChangeFocusesTheFieldAskedForAndLeavesTheCallbacksOwnMessages)
{
    // focusField 0 to 3 after a failure with a message.
    const char* fields[] = {"lineEdit_OLD_PIN", "lineEdit_NEW_PIN", "lineEdit_NEW_PIN_REP"};
    // The values 1 to 3 stand for the fields in the order of the array above, and 0 for none of
    // them.
    for (unsigned int focus = 0; focus <= 3; ++focus)
    {
        SCOPED_TRACE(focus);
        g_calls.clear();
        g_answers = {{kRetry, "wrong current PIN"}, {0, {}}};
        EXPECT_EQ(run([focus] { return TQUI_ChangePin(changeCb, kDev, 1, 1, focus); },
                      [&](QWidget* w)
                      {
                          type(w, fields[0], "111111");
                          type(w, fields[1], "222222");
                          type(w, fields[2], "333333");
                          click(w, "pushButton_Ok");
                          for (int i = 0; i < 3; ++i)
                          {
                              // All the fields are emptied after a failure, not just the one that
                              // gets the focus.
                              EXPECT_EQ(field(w, fields[i])->text(), QString());
                              // Both sides are compared as truth values, so the right field must
                              // have the focus and the other two must not. For focus 2 only i = 1,
                              // the new PIN, may have it; for focus 0 none may.
                              EXPECT_EQ(w->focusWidget() == field(w, fields[i]),
                                        i + 1 == int(focus));
                          }
                          EXPECT_EQ(child<QLabel>(w, "label_ChangePinInfo")->text(),
                                    QStringLiteral("wrong current PIN"));
                          // Takes the second queued answer, 0, so the window closes as accepted
                          // although its fields are empty again.
                          click(w, "pushButton_Ok");
                      }),
                  0u);
        ASSERT_EQ(g_calls.size(), 2u);
        EXPECT_EQ(g_calls[0].texts, (std::vector<std::string>{"111111", "222222", "333333"}));
    }

    // Codes whose message the callback showed itself keep the notice;
    // 0x10000412 closes as not accepted.
    for (unsigned long code : {0x30001008ul, 0x30001037ul, 0x30003002ul})
    {
        SCOPED_TRACE(code);
        g_answers = {{code, "not shown"}};
        EXPECT_EQ(run([] { return TQUI_ChangePin(changeCb, kDev, 1, 1, 1); },
                      [&](QWidget* w)
                      {
                          // The window is still open when the script ends, so run() closes it,
                          // which is why the entry point reports TQ_ERROR_FAILED.
                          click(w, "pushButton_Ok");
                          EXPECT_TRUE(w->isVisible());
                          EXPECT_EQ(w->focusWidget(), field(w, fields[0]));
                          EXPECT_EQ(child<QLabel>(w, "label_ChangePinInfo")->text(),
                                    en("QObject", "Pin_Limit_Len_Notice"));
                      }),
                  TQ_ERROR_FAILED);
    }
    g_answers = {{TQ_ERROR_PIN_LOCKED, "locked"}};
    EXPECT_EQ(run([] { return TQUI_ChangePin(changeCb, kDev, 1, 1, 1); },
                  [](QWidget* w) { click(w, "pushButton_Ok"); }),
              TQ_ERROR_FAILED);
}

// The key refused the PIN the set window sets from (the default PIN is not
// its present one): the window closes at once, with no second try.
TEST_F(PinDialogs, SetClosesWhenTheKeyRefusesThePinItSetsFrom)
{
    g_calls.clear();
    // The 0 is a trap: if the window stayed open for a second try, that try would be accepted. The
    // single recorded call shows it was never reached.
    g_answers = {{TQ_ERROR_PIN_CHANGE_INCORRECT, "refused"}, {0, {}}};
    EXPECT_EQ(run([] { return TQUI_SetPin(setCb, kDev, 0); },
                  [](QWidget* w)
                  {
                      type(w, "lineEdit_newPin", "123456");
                      type(w, "lineEdit_repPin", "123456");
                      click(w, "pushButton_ok");
                      // Must hold before the script ends, as proof that the window closed by
                      // itself and was not closed by run().
                      EXPECT_FALSE(w->isVisible());
                  }),
              TQ_ERROR_FAILED);
    EXPECT_EQ(g_calls.size(), 1u);
}

TEST_F(PinDialogs, SetAlwaysSetsTheUserPinAndStaysOpenUntilAccepted)
{
    QWidget parent;
    // The parent stays set across calls, so both rounds of the loop open their window under the
    // same widget.
    TQUI_SetParentHwnd(&parent);
    // The last argument must make no difference: with 0 and with 7 the callback gets PIN type 1.
    for (short reserved : {short(0), short(7)})
    {
        g_calls.clear();
        g_answers = {{0x30001016, "that is the default PIN"}, {0, {}}};
        EXPECT_EQ(run([reserved] { return TQUI_SetPin(setCb, kDev, reserved); },
                      [&](QWidget* w)
                      {
                          EXPECT_EQ(w->parentWidget(), &parent);
                          type(w, "lineEdit_newPin", "123456");
                          type(w, "lineEdit_repPin", "123456");
                          click(w, "pushButton_ok");
                          EXPECT_TRUE(w->isVisible());
                          EXPECT_EQ(field(w, "lineEdit_newPin")->text(), QString());
                          EXPECT_EQ(field(w, "lineEdit_repPin")->text(), QString());
                          EXPECT_EQ(w->focusWidget(), field(w, "lineEdit_newPin"));
                          EXPECT_EQ(child<QLabel>(w, "label_SETPIN_INFO")->text(),
                                    QStringLiteral("that is the default PIN"));
                          type(w, "lineEdit_newPin", "654321");
                          // The repeat differs from the new PIN on purpose. The window hands over
                          // both texts as typed and accepts the callback's 0, so comparing them is
                          // the callback's task.
                          type(w, "lineEdit_repPin", "654322");
                          click(w, "pushButton_ok");
                      }),
                  0u);
        ASSERT_EQ(g_calls.size(), 2u);
        for (const Call& c : g_calls)
            EXPECT_EQ(c.pinType, 1u);
        EXPECT_EQ(g_calls[1].texts, (std::vector<std::string>{"654321", "654322"}));
    }
    // Reset while the parent still exists, because it is a local object and later windows would
    // otherwise be opened under a widget that is gone.
    TQUI_SetParentHwnd(nullptr);
}

// The unlock and PFX windows end at the first OK whatever the callback says.
TEST_F(PinDialogs, UnlockAndPfxEndAtTheFirstOk)
{
    struct Case
    {
        const char* name;
        std::function<unsigned long()> open;
        unsigned long answer, want;
    };
    // The two windows pass on a refusal differently. Unlock turns 0x10000410 into TQ_ERROR_FAILED,
    // while the PFX window returns the callback's code as it is, so 0x1234 stays 0x1234.
    const Case cases[] = {
        {"unlock accepted", [] { return TQUI_UnlockPin(unlockCb, kDev, 0); }, 0, 0},
        {"unlock refused", [] { return TQUI_UnlockPin(unlockCb, kDev, 0); }, 0x10000410,
         TQ_ERROR_FAILED},
        {"pfx accepted", [] { return TQUI_VerifyImportCertPin(pfxCb, &g_blob, 0); }, 0, 0},
        {"pfx refused", [] { return TQUI_VerifyImportCertPin(pfxCb, &g_blob, 0); }, TQ_ERROR_FAILED,
         TQ_ERROR_FAILED},
        {"pfx other", [] { return TQUI_VerifyImportCertPin(pfxCb, &g_blob, 0); }, 0x1234, 0x1234},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        g_calls.clear();
        // A message is queued although neither window is to show one; both close right after the
        // call.
        g_answers = {{c.answer, "never shown"}};
        EXPECT_EQ(run(c.open,
                      [](QWidget* w)
                      {
                          // Return in the (empty) first field is OK.
                          QTest::keyClick(w->findChild<QLineEdit*>(), Qt::Key_Return);
                          EXPECT_FALSE(w->isVisible());
                      }),
                  c.want);
        ASSERT_EQ(g_calls.size(), 1u);
        EXPECT_EQ(g_calls[0].texts[0], "");
    }
    // After the loop g_calls holds the single call of the last case, which is a PFX one.
    EXPECT_EQ(g_calls[0].pfx, &g_blob);
}

// Cancel, Escape and close never call the callback; a null callback shows nothing.
TEST_F(PinDialogs, CancelNeverCallsAndNullCallbackShowsNothing)
{
    // In the order of windows(). The forms spell the name with a small or a capital C, and
    // findChild tells them apart.
    const char* cancels[] = {"pushButton_cancel", "pushButton_Cancel", "pushButton_cancel",
                             "pushButton_Cancel", "pushButton_cancel"};
    for (size_t i = 0; i < windows().size(); ++i)
    {
        SCOPED_TRACE(windows()[i].name);
        // Built anew for each window, because the first ending clicks the cancel button that
        // belongs to window i.
        const std::vector<std::function<void(QWidget*)>> endings = {
            [&](QWidget* w) { click(w, cancels[i]); },
            [](QWidget* w) { QTest::keyClick(w, Qt::Key_Escape); },
            [](QWidget* w) { w->close(); },
        };
        for (const auto& end : endings)
            EXPECT_EQ(run(windows()[i].open,
                          [&](QWidget* w)
                          {
                              // Something is typed first, so that there is a PIN the callback
                              // could wrongly be given when the window is cancelled.
                              type(w, windows()[i].fields[0], "123456");
                              end(w);
                              EXPECT_FALSE(w->isVisible());
                          }),
                      TQ_ERROR_FAILED);
    }
    EXPECT_TRUE(g_calls.empty());
    // These calls return at once with no modal window, so no script is registered for them.
    EXPECT_EQ(TQUI_VerifyPin(nullptr, kDev, 1, 1), TQ_ERROR_INVALID_ARG);
    EXPECT_EQ(TQUI_ChangePin(nullptr, kDev, 1, 1, 1), TQ_ERROR_INVALID_ARG);
    EXPECT_EQ(TQUI_SetPin(nullptr, kDev, 0), TQ_ERROR_INVALID_ARG);
    EXPECT_EQ(TQUI_UnlockPin(nullptr, kDev, 0), TQ_ERROR_INVALID_ARG);
    EXPECT_EQ(TQUI_VerifyImportCertPin(nullptr, &g_blob, 0), TQ_ERROR_INVALID_ARG);
    // The list also counts hidden top-level widgets, so the windows opened above must have been
    // destroyed and not just hidden.
    EXPECT_EQ(QApplication::topLevelWidgets().size(), 0) << "a window was left";
}

// Ctrl+V (the platform's Paste keys) inserts nothing into any secret field;
// the same keys paste into a plain line edit.
TEST_F(PinDialogs, PasteKeysInsertNothing)
{
    // The plain line edit is the control: it proves that the clipboard has a text and that the
    // paste keys work here, without which empty secret fields would prove nothing.
    QApplication::clipboard()->setText(QStringLiteral("424242"));
    QLineEdit control;
    QTest::keySequence(&control, QKeySequence::Paste);
    ASSERT_EQ(control.text(), QStringLiteral("424242"));
    for (const Window& win : windows())
    {
        SCOPED_TRACE(win.name);
        run(win.open,
            [&](QWidget* w)
            {
                for (const char* name : win.fields)
                {
                    QLineEdit* f = field(w, name);
                    // Four ways to paste: the platform's own sequence, then Ctrl+V and
                    // Shift+Insert sent explicitly, and the middle button, which pastes the
                    // selection on X11.
                    QTest::keySequence(f, QKeySequence::Paste);
                    QTest::keyClick(f, Qt::Key_V, Qt::ControlModifier);
                    QTest::keyClick(f, Qt::Key_Insert, Qt::ShiftModifier);
                    QTest::mouseClick(f, Qt::MiddleButton);
                    EXPECT_EQ(f->text(), QString()) << name;
                }
            });
    }
    EXPECT_TRUE(g_calls.empty());
}

// A character outside printable ASCII: typed, it is refused; put there by
// TQUI_RedrawEdit, OK shows "CharacterChangeError" and calls nothing.
TEST_F(PinDialogs, NonAsciiIsRefusedAndNeverReachesTheCallback)
{
    for (const Window& win : windows())
    {
        SCOPED_TRACE(win.name);
        bool boxShown = false;
        run(win.open,
            [&](QWidget* w)
            {
                for (const char* name : win.fields)
                {
                    QLineEdit* f = field(w, name);
                    // The digits before and after the refused characters must end up side by side
                    // as "12", which shows that the field drops only the bad input and goes on
                    // taking keys.
                    QTest::keyClicks(f, QStringLiteral("1"));
                    // Typed (a key event's text) and committed by an input method.
                    QKeyEvent key(QEvent::KeyPress, 0, Qt::NoModifier,
                                  QString::fromUtf8("\xC3\xA9"));
                    QApplication::sendEvent(f, &key);
                    // A commit from an input method arrives as an event of its own and not as a
                    // key press, so a filter on key presses alone would miss it.
                    QInputMethodEvent composed;
                    composed.setCommitString(QString::fromUtf8("\xE5\xAF\x86"));
                    QApplication::sendEvent(f, &composed);
                    QTest::keyClicks(f, QStringLiteral("2"));
                    EXPECT_EQ(f->text(), QStringLiteral("12")) << name;
                }
                // Only the last field gets the bad character, yet all the fields must be empty
                // after OK.
                TQUI_RedrawEdit(field(w, win.fields.back()), "\xC3\xA9");
                // Registered before the click, because the box opens its own modal loop inside the
                // click. That loop also keeps the captured locals alive.
                if (win.info == nullptr)
                    // The PFX window has no label: a box tells it.
                    tqtest::onNextModal(
                        [&](QWidget* box)
                        {
                            auto* mb = qobject_cast<QMessageBox*>(box);
                            boxShown = mb != nullptr &&
                                       mb->text() == en("QObject", "CharacterChangeError");
                            // The click on OK below returns only when the box is closed.
                            box->close();
                        });
                click(w, win.ok);
                EXPECT_TRUE(w->isVisible());
                for (const char* name : win.fields)
                {
                    EXPECT_EQ(field(w, name)->text(), QString()) << name;
                }
                if (win.info != nullptr)
                {
                    EXPECT_EQ(child<QLabel>(w, win.info)->text(),
                              en("QObject", "CharacterChangeError"));
                }
            });
        // The box must have appeared for the PFX window and for no other, since the rest use their
        // label.
        EXPECT_EQ(boxShown, win.info == nullptr);
    }
    EXPECT_TRUE(g_calls.empty());
}

// Each keyboard button opens the full keyboard at its place; its keys
// append to that field and its backspace removes the last character.
TEST_F(PinDialogs, KeyboardButtonsTypeIntoTheirFields)
{
    // window is an index into windows(). The cases cover the first four windows.
    struct Case
    {
        size_t window;
        const char* button;
        const char* field;
        const char* below;  // the keyboard opens below this widget ...
        int gap;            // ... plus this
    };
    const Case cases[] = {
        {0, "toolButton", "lineEdit_PIN", "toolButton", 10},
        {1, "toolButton_OLDPIN", "lineEdit_OLD_PIN", "toolButton_OLDPIN", 30},
        {1, "toolButton_NEWPIN", "lineEdit_NEW_PIN", "toolButton_NEWPIN", 30},
        {1, "toolButton_NEWPINREP", "lineEdit_NEW_PIN_REP", "toolButton_NEWPINREP", 30},
        {2, "toolButton_newPin", "lineEdit_newPin", "lineEdit_newPin", 30},
        {2, "toolButton_repPIn", "lineEdit_repPin", "lineEdit_repPin", 30},
        {3, "toolButton_unlockPin", "lineEdit_unlockPIn", "toolButton_unlockPin", 10},
        {3, "toolButton_NEWPIN", "lineEdit_NEW_PIN", "toolButton_NEWPIN", 10},
        {3, "toolButton_NEWPINREP", "lineEdit_NEW_PIN_REP", "toolButton_NEWPINREP", 10},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.button);
        run(windows()[c.window].open,
            [&](QWidget* w)
            {
                // Moved to a known place first, because the expected position of the keyboard is
                // computed from the window's geometry.
                w->move(100, 60);
                // QRect::bottom() is y + height - 1. For the verify window its button at y 30 with
                // height 25 ends at 54, so with the window at (100, 60) the keyboard belongs at x
                // = 100 + 20 = 120 and y = 60 + 54 + 10 = 124.
                QPoint want(
                    w->geometry().left() + 20,
                    w->geometry().top() + child<QWidget>(w, c.below)->geometry().bottom() + c.gap);
                QString typed;
                // Set up before the click, as the field is checked right after the click and the
                // keyboard must have been used and closed by then. The timer fires while the
                // keyboard is open.
                QTimer::singleShot(
                    50,
                    [&]
                    {
                        QWidget* k = QApplication::activePopupWidget();
                        if (k == nullptr)
                        {
                            ADD_FAILURE() << "no keyboard";
                            return;
                        }
                        const QRect desktop = QApplication::desktop()->geometry();
                        // The keyboard is kept on the screen: on a desktop 800 wide, a keyboard
                        // 500 wide can start at x = 300 at most.
                        want.setX(qBound(0, want.x(), desktop.width() - k->width()));
                        want.setY(qBound(0, want.y(), desktop.height() - k->height()));
                        // The offscreen platform counts a frame margin (2 px) for a
                        // window moved before it is first shown, which a popup lacks.
                        EXPECT_LE((k->pos() - want).manhattanLength(), 4)
                            << k->pos().x() << "," << k->pos().y() << " for " << want.x() << ","
                            << want.y();
                        auto* key = child<QPushButton>(k, "pushButton_1_1");
                        // The expected text is read from the key itself, so the test does not
                        // depend on its caption. Three clicks and one backspace leave two
                        // characters.
                        typed = key->text() + key->text();
                        key->click();
                        key->click();
                        key->click();
                        child<QPushButton>(k, "pushButton_1_12")->click();
                        child<QPushButton>(k, "pushButton_close")->click();
                    });
                click(w, c.button);
                EXPECT_EQ(field(w, c.field)->text(), typed);
                // Once the keyboard has closed, the focus must be in the field it typed into.
                EXPECT_EQ(w->focusWidget(), field(w, c.field));
            });
    }
    EXPECT_TRUE(g_calls.empty());
}

// With the debug log on, no PIN typed into a window reaches the log or
// standard output.
TEST_F(PinDialogs, NoPinInTheLogOrOnStandardOutput)
{
    // Remembered so that the directory is removed at the end only if this test created it.
    const bool existed = access(TQ_STAGED_LOG_DIR, F_OK) == 0;
    tqtest::mkdirs(TQ_STAGED_LOG_DIR);
    // An old log is removed, so what is searched below was written by this test.
    unlink(kLogFile);
    const std::string out = std::string(TQ_STAGED_LOG_DIR) + "/stdout.txt";
    // Text still buffered must go to the real standard output before the descriptor is switched,
    // or it would land in the captured file.
    fflush(stdout);
    // Keeps the real standard output open under another number, so that it can be put back after
    // the runs.
    const int saved = dup(1);
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // Redirecting descriptor 1 itself catches everything the process writes to it, whether through
    // stdio, C++ streams or plain write calls.
    dup2(fd, 1);
    // Each is eight characters long, so it fits the shortest built-in limit of 8. A longer one
    // would be cut in the field, and the search for the whole text would then miss a leaked PIN.
    const QString secrets[] = {"Qz7#Xk2p", "Wm4!Rt9s", "Hb3$Lq8v", "Jc6%Nw1y", "Fd5&Pz0u"};
    for (const Window& win : windows())
        for (const QString& secret : secrets)
        {
            // One answer per window is enough, as the script presses OK once. A window that stays
            // open on this code is closed by run().
            g_answers = {{kRetry, "again"}};
            run(win.open,
                [&](QWidget* w)
                {
                    for (const char* name : win.fields)
                        type(w, name, secret);
                    click(w, win.ok);
                });
        }
    // Flushed while descriptor 1 still points to the file, so that buffered output is searched
    // too; only then is the real one put back.
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(fd);
    const std::string log = tqtest::readFile(kLogFile);
    const std::string printed = tqtest::readFile(out);
    // Guards against an empty pass: a log that was never written would contain no secrets either.
    EXPECT_NE(log.find("Dialog_Verify_Pin::okClick( )"), std::string::npos) << "log not on";
    for (const QString& secret : secrets)
    {
        EXPECT_EQ(log.find(secret.toStdString()), std::string::npos);
        EXPECT_EQ(printed.find(secret.toStdString()), std::string::npos);
    }
    // Five windows times five secrets. The count proves that each OK reached its callback, so the
    // PINs really went through the code that logs.
    EXPECT_EQ(g_calls.size(), 25u);
    unlink(out.c_str());
    unlink(kLogFile);
    if (!existed)
        rmdir(TQ_STAGED_LOG_DIR);
}

int main(int argc, char** argv)
{
    return tqtest::runInQApplication(argc, argv);
}
