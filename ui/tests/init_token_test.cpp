// The staged libTQUI's initialise-key window on an X server of its own, as
// the flows bind it: typed PINs, the label and check flag 1 reach the
// callback; the callback's refusals keep the window open with its message
// (the mismatch keeps the old one); a text outside printable ASCII never
// reaches it; Cancel and Escape answer 0x10000001
// without a callback; the fields keep 12 printable ASCII characters and
// refuse paste; a label that does not fit answers 0x10000007 with no window;
// a picture of the window in each language in the test artifacts.
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QDir>
#include <QInputMethodEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include "InitTokenTestSupport.h"
#include "FitCheck.h"
#include "TsCatalog.h"
#include "UiTestSupport.h"
#include "XvfbSupport.h"
#include "tq_paths.h"

namespace
{
// The library under test: the tests reach it through this object, which main hands to runOnXvfb.
// The fixtures call its entry points without opening it themselves, so it has to be loaded before
// the first test runs.
tqtest::StagedTQUI g_ui;
// Its address serves as the device handle; the value is not used. The first test compares the
// pointer the callback received with this address.
int g_hDev;

using tqtest::child;
using tqtest::info;
using tqtest::repeatField;
using tqtest::userField;
using FakeFlows = tqtest::FakeInitFlows;

void clickOk(QWidget* w)
{
    tqtest::click(w, "pushButton_ok");
}

// Types text as an input method commits it (QTest's key clicks know only
// ASCII).
void commitText(QLineEdit* field, const QString& text)
{
    // One event per QChar, so a field that refuses one character still gets the next: "a", "é",
    // "z", "一" leave "az". A QChar is one UTF-16 unit, so a character outside the BMP would arrive
    // here as two halves.
    for (QChar c : text)
    {
        QInputMethodEvent commit;
        commit.setCommitString(QString(c));
        QApplication::sendEvent(field, &commit);
    }
}

// Adds to what the fields already hold. A second call in the same window gives the intended PINs
// only because a refusal has emptied both fields.
void enterPins(QWidget* w, const char* pin, const char* repeat)
{
    QTest::keyClicks(userField(w), pin);
    QTest::keyClicks(repeatField(w), repeat);
}

// Opens the window with label, runs act on it, ends it rejected when act
// left it open; the entry point's result.
unsigned long initToken(FakeFlows& flows, const char* label, std::function<void(QWidget*)> act)
{
    // The callback is handed over as a bare function pointer and carries no state, so the recorder
    // has to be in place before the window can call it.
    FakeFlows::current() = &flows;
    // Registered before the entry point is called, because that call blocks in the modal window
    // until something ends it. The handler holds its own copy of act.
    tqtest::onNextModal(
        [act](QWidget* w)
        {
            act(w);
            // Without this a test that only looks at the window, or whose act returned early on a
            // failed assertion, would wait in the modal loop for ever.
            if (w->isVisible())
                static_cast<QDialog*>(w)->done(0);
        });
    return g_ui.TQUI_InitToken(FakeFlows::callback, &g_hDev, label, 0);
}

class InitToken : public ::testing::TestWithParam<const char*>
{
protected:
    // Creates missing parent folders too and succeeds when the folder is already there; the first
    // test saves its picture into it.
    static void SetUpTestSuite() { QDir().mkpath(TQ_ARTIFACT_DIR); }
    void SetUp() override
    {
        staged.set(GetParam());
        // A fatal failure here skips the test body, so no window is opened without a context.
        // TearDown still runs.
        ASSERT_EQ(g_ui.TQUI_InitCtx(), 1u);
        texts = tqtest::readTsFile(std::string(TQ_TS_DIR) + "/" + GetParam() + ".ts");
    }
    void TearDown() override { g_ui.TQUI_FreeCtx(); }

    QString tr(const char* context, const char* key)
    {
        // A missing message becomes a text that names its key, such as "(no d_ok)", so the
        // comparison fails and shows which key was absent instead of matching an empty label.
        const tqtest::TsMessage* m = texts.find(context, key);
        return m ? m->translation : QString("(no %1)").arg(key);
    }

    tqtest::StagedLanguage staged;
    tqtest::TsCatalog texts;
};

TEST_P(InitToken, TypedPinsAndTheLabelReachTheCallbackWhichAccepts)
{
    FakeFlows flows;
    // Copied out while the window is up and compared after the entry point has returned, when the
    // widgets can no longer be asked.
    QString title, notice, user, repeat, ok, cancel;
    QSize size;
    Qt::WindowFlags flags;
    const unsigned long result = initToken(
        flows, "My Key 01",
        [&](QWidget* w)
        {
            // A failed ASSERT inside the lambda leaves only the lambda. initToken then closes the
            // window, and the checks after the call still run.
            ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
            title = w->windowTitle();
            notice = info(w)->text();
            user = child<QLabel>(w, "label_UserPin")->text();
            repeat = child<QLabel>(w, "label_RepeatPin")->text();
            ok = child<QPushButton>(w, "pushButton_ok")->text();
            cancel = child<QPushButton>(w, "pushButton_cancel")->text();
            size = w->size();
            flags = w->windowFlags();
            // Grabbed before any PIN is typed, so the picture shows the window as it opens, with
            // empty fields.
            const QImage shot = tqtest::grabFromServer(w);
            const QString file = QString("%1/inittoken-%2.png").arg(TQ_ARTIFACT_DIR, GetParam());
            EXPECT_TRUE(shot.save(file)) << file.toStdString();
            // Looks at each label with the font it really uses, so a translation with characters
            // that font lacks is reported with its text.
            for (QLabel* l : w->findChildren<QLabel*>())
            {
                const tqtest::Coverage cov = tqtest::coverage(l->text(), l->font());
                EXPECT_TRUE(cov.missing.isEmpty()) << l->text().toStdString();
            }
            const tqtest::FitReport fit = tqtest::checkFit(w);
            EXPECT_TRUE(fit.faults.isEmpty()) << fit.faults.join('\n').toStdString();
            // Mixed case and digits: the callback must receive the PIN exactly as typed, without a
            // change of case.
            enterPins(w, "Ab3456", "Ab3456");
            clickOk(w);
        });
    EXPECT_EQ(result, 0u);
    ASSERT_EQ(flows.calls.size(), 1u);
    EXPECT_EQ(flows.calls[0].userPin, "Ab3456");
    EXPECT_EQ(flows.calls[0].repeatPin, "Ab3456");
    EXPECT_EQ(flows.calls[0].label, "My Key 01");
    // The callback gets 1 although initToken passes 0 as the last argument of the entry point; the
    // two values are independent.
    EXPECT_EQ(flows.calls[0].check, 1);
    EXPECT_EQ(flows.calls[0].hDev, &g_hDev);
    EXPECT_EQ(title, tr("Dialog_Initlize_Token", "Initlize Token"));
    EXPECT_EQ(user, tr("Dialog_Initlize_Token", "d_user_pin"));
    EXPECT_EQ(repeat, tr("Dialog_Initlize_Token", "d_repeat_pin"));
    EXPECT_EQ(ok, tr("Dialog_Initlize_Token", "d_ok"));
    EXPECT_EQ(cancel, tr("Dialog_Initlize_Token", "d_cancel"));
    EXPECT_EQ(notice, tr("QObject", "Pin_Limit_Len_Notice"));
    EXPECT_EQ(size, QSize(330, 250));
    EXPECT_TRUE(flags & Qt::WindowStaysOnTopHint);
}

TEST_P(InitToken, RefusalsKeepTheWindowOpenWithTheCallbacksMessage)
{
    FakeFlows flows;
    // One answer per press of OK, in order: a code and the message key or text that goes with it.
    // They line up with the three PIN pairs typed below.
    flows.answers = {{~0ul, "Pin_Limit_Len"},
                     {0x30003002ul, "ChangePin_NewPin_NewPinRepeat_Error"},
                     {0x30001006ul, QString()}};
    struct Seen
    {
        QString notice, user, repeat;
        bool userFocused = false, open = false;
    };
    std::vector<Seen> seen;
    const unsigned long result = initToken(
        flows, "K",
        [&](QWidget* w)
        {
            // The window hands over even the short pair and the unequal pair. Length and equality
            // are judged by the callback, which is why three calls are expected and the second
            // still carries "654321".
            const char* pins[][2] = {{"12", "12"}, {"123456", "654321"}, {"111111", "111111"}};
            for (auto& p : pins)
            {
                enterPins(w, p[0], p[1]);
                clickOk(w);
                // Taken straight after the click, while the refusal is on show; the next round
                // would overwrite the notice.
                seen.push_back({info(w)->text(), userField(w)->text(), repeatField(w)->text(),
                                w->focusWidget() == userField(w), w->isVisible()});
            }
            // Ends the window after three refusals. The result is then the code for Cancel, not
            // the last refusal's 0x30001006.
            QTest::mouseClick(child<QPushButton>(w, "pushButton_cancel"), Qt::LeftButton);
        });
    EXPECT_EQ(result, 0x10000001u);
    ASSERT_EQ(flows.calls.size(), 3u);
    EXPECT_EQ(flows.calls[1].repeatPin, "654321");
    // Fatal, because the loop below indexes shown, which has exactly three entries.
    ASSERT_EQ(seen.size(), 3u);
    // The length refusal shows its translation; the mismatch, whose message
    // the callback showed itself, keeps it; an empty error empties the label.
    const QString shown[] = {tr("QObject", "Pin_Limit_Len"), tr("QObject", "Pin_Limit_Len"),
                             QString()};
    for (size_t i = 0; i < seen.size(); ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].notice, shown[i]);
        EXPECT_TRUE(seen[i].user.isEmpty());
        EXPECT_TRUE(seen[i].repeat.isEmpty());
        EXPECT_TRUE(seen[i].userFocused);
        EXPECT_TRUE(seen[i].open);
    }
}

// A character outside printable ASCII put into either field from outside
// the keyboard (TQUI_RedrawEdit takes any UTF-8): OK calls nothing, empties
// both fields and says so; its Latin-1 byte, or "?", would have reached the
// key as a PIN the holder never typed.
TEST_P(InitToken, OkRefusesATextOutsidePrintableAsciiWithoutACallback)
{
    FakeFlows flows;
    struct Seen
    {
        QString notice, user, repeat;
        bool userFocused = false, open = false;
    };
    std::vector<Seen> seen;
    // The result is not looked at: act leaves the window open after the last refusal and initToken
    // ends it.
    initToken(flows, "K",
              [&](QWidget* w)
              {
                  for (const tqtest::OutsideAscii& c : tqtest::kOutsideAscii)
                  {
                      // Both fields first get the same valid PIN, so the one character added next
                      // is the sole reason for the refusal.
                      enterPins(w, "123456", "123456");
                      g_ui.RedrawEdit(c.userField ? userField(w) : repeatField(w), c.key);
                      clickOk(w);
                      seen.push_back({info(w)->text(), userField(w)->text(), repeatField(w)->text(),
                                      w->focusWidget() == userField(w), w->isVisible()});
                  }
                  // Checked while the refusal is showing, since this notice is a different text
                  // from the one the window opens with and has to fit as well.
                  const tqtest::FitReport fit = tqtest::checkFit(w);
                  EXPECT_TRUE(fit.faults.isEmpty()) << fit.faults.join('\n').toStdString();
              });
    EXPECT_TRUE(flows.calls.empty());
    ASSERT_EQ(seen.size(), std::size(tqtest::kOutsideAscii));
    for (size_t i = 0; i < seen.size(); ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].notice, tr("QObject", "CharacterChangeError"));
        EXPECT_TRUE(seen[i].user.isEmpty());
        EXPECT_TRUE(seen[i].repeat.isEmpty());
        EXPECT_TRUE(seen[i].userFocused);
        EXPECT_TRUE(seen[i].open);
    }
}

// Each value must have a matching .ts file in TQ_TS_DIR. "1033", for example, reads 1033.ts and
// saves inittoken-1033.png.
INSTANTIATE_TEST_SUITE_P(Languages, InitToken, ::testing::Values("2052", "1028", "1033"));

// For the tests that compare no translated text: one staged language is enough, and no catalogue
// is read.
class InitTokenEnds : public ::testing::Test
{
protected:
    void SetUp() override
    {
        staged.set("1033");
        ASSERT_EQ(g_ui.TQUI_InitCtx(), 1u);
    }
    void TearDown() override { g_ui.TQUI_FreeCtx(); }
    tqtest::StagedLanguage staged;
};

TEST_F(InitTokenEnds, CancelEscapeAndCloseAnswerFailedWithoutACallback)
{
    const std::pair<const char*, std::function<void(QWidget*)>> ends[] = {
        {"cancel",
         [](QWidget* w)
         {
             // Valid PINs that OK would have passed on, so an empty call list shows that Cancel
             // itself withheld them.
             enterPins(w, "123456", "123456");
             QTest::mouseClick(child<QPushButton>(w, "pushButton_cancel"), Qt::LeftButton);
         }},
        {"escape", [](QWidget* w) { QTest::keyClick(w, Qt::Key_Escape); }},
        {"close", [](QWidget* w) { w->close(); }},
    };
    for (const auto& end : ends)
    {
        SCOPED_TRACE(end.first);
        FakeFlows flows;
        // Every way out gives the same code, and a fresh recorder per round keeps one round's
        // calls from counting in the next.
        EXPECT_EQ(initToken(flows, "K", end.second), 0x10000001u);
        EXPECT_TRUE(flows.calls.empty());
    }
}

TEST_F(InitTokenEnds, ReturnPressesOk)
{
    FakeFlows flows;
    EXPECT_EQ(initToken(flows, "K",
                        [](QWidget* w)
                        {
                            enterPins(w, "123456", "123456");
                            QTest::keyClick(repeatField(w), Qt::Key_Return);
                        }),
              0u);
    // Exactly one call: Return must not be handled once by the field and a second time by the
    // default button.
    EXPECT_EQ(flows.calls.size(), 1u);
}

// The lengths by [PIN] MaxPinLen are shown from the sources (ui_super_init_token_test):
// here the staged setting's length.
TEST_F(InitTokenEnds, FieldsTakeTheConfiguredLengthOfPrintableAsciiAndNoPaste)
{
    FakeFlows flows;
    QString typed, committed, pasted, middle;
    int maxLength = 0;
    Qt::ContextMenuPolicy menu = Qt::DefaultContextMenu;
    QLineEdit::EchoMode echo = QLineEdit::Normal;
    initToken(flows, "K",
              [&](QWidget* w)
              {
                  QLineEdit* f = userField(w);
                  echo = f->echoMode();
                  menu = f->contextMenuPolicy();
                  maxLength = f->maxLength();
                  // Twenty-six letters, more than the limit allows, so the field has to cut the
                  // input. With a limit of 12, "ABCDEFGHIJKL" remains.
                  QTest::keyClicks(f, "ABCDEFGHIJKLMNOPQRSTUVWXYZ");
                  typed = f->text();
                  f->setText(QString());
                  commitText(f, QString::fromUtf8("a\xC3\xA9z\xE4\xB8\x80"));
                  committed = f->text();
                  f->setText(QString());
                  // Digits would pass the character filter, so only the refusal to paste can keep
                  // the field empty. The text is read after both shortcuts, and either one working
                  // would show.
                  QApplication::clipboard()->setText("9999");
                  QTest::keyClick(f, Qt::Key_V, Qt::ControlModifier);
                  QTest::keyClick(f, Qt::Key_Insert, Qt::ShiftModifier);
                  pasted = f->text();
                  // X11 keeps the selection apart from the clipboard, and the middle button pastes
                  // from it, so this route needs its own text and its own check.
                  QApplication::clipboard()->setText("8888", QClipboard::Selection);
                  QTest::mouseClick(f, Qt::MiddleButton);
                  middle = f->text();
              });
    ASSERT_GT(maxLength, 0);
    // The limit has to lie below the 26 letters typed, or the next comparison would pass without
    // anything having been cut.
    ASSERT_LT(maxLength, 26);
    EXPECT_EQ(typed, QString("ABCDEFGHIJKLMNOPQRSTUVWXYZ").left(maxLength));
    EXPECT_EQ(committed, "az");
    EXPECT_EQ(pasted, "");
    EXPECT_EQ(middle, "");
    EXPECT_EQ(menu, Qt::NoContextMenu);
    EXPECT_EQ(echo, QLineEdit::Password);
}

TEST_F(InitTokenEnds, LabelIsHandedOverWholeOrRefusedWithoutAWindow)
{
    // The longest label accepted, with 96 as the first one refused. The limit counts bytes, not
    // characters: the UTF-8 label below takes three bytes for each Chinese character.
    const std::string longest(95, 'L');
    struct Case
    {
        const char* name;
        const char* label;
        bool window;
        unsigned long result;
        std::string received;
    };
    const std::string tooLong(96, 'L'), farTooLong(300, 'L');
    // The c_str() pointers stay valid because the three strings live unchanged until the test
    // ends. A null label opens the window and reaches the callback as an empty one.
    const Case cases[] = {
        {"null", nullptr, true, 0, ""},
        {"utf-8", "\xE5\xAF\x86\xE9\x92\xA5 1", true, 0, "\xE5\xAF\x86\xE9\x92\xA5 1"},
        {"95 bytes", longest.c_str(), true, 0, longest},
        {"96 bytes", tooLong.c_str(), false, 0x10000007, ""},
        {"300 bytes", farTooLong.c_str(), false, 0x10000007, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        FakeFlows flows;
        FakeFlows::current() = &flows;
        bool shown = false;
        // Calls the entry point without initToken, whose handler would be left waiting for a
        // window when the label is refused. The hook also records whether a window appeared at
        // all.
        tqtest::ShowHook hook("Dialog_Initlize_Token",
                              [&](QWidget* w)
                              {
                                  shown = true;
                                  // The hook runs while the window is being shown. The zero timer
                                  // puts the typing off until the event loop turns, and with w as
                                  // its context it is dropped if the window goes first.
                                  QTimer::singleShot(0, w,
                                                     [w]
                                                     {
                                                         enterPins(w, "123456", "123456");
                                                         clickOk(w);
                                                     });
                              });
        EXPECT_EQ(g_ui.TQUI_InitToken(FakeFlows::callback, &g_hDev, c.label, 0), c.result);
        EXPECT_EQ(shown, c.window);
        // Fatal, so that calls[0] is read only when there is a call.
        ASSERT_EQ(flows.calls.size(), c.window ? 1u : 0u);
        if (c.window)
        {
            EXPECT_EQ(flows.calls[0].label, c.received);
        }
    }
    EXPECT_EQ(g_ui.TQUI_InitToken(nullptr, &g_hDev, "K", 0), 0x10000007u);
}
}  // namespace

int main(int argc, char** argv)
{
    return tqtest::runOnXvfb(argc, argv, TQ_XVFB, g_ui);
}
