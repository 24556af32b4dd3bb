// The secure-keyboard initialise-key window, compiled for a test root of its
// own (its Config.ini sets the countdown to 2 seconds), on an X server of its
// own, through TQUI_SuperInitToken with fake callbacks as the flows': its
// form in each language with and without the background picture (pictures
// in the test artifacts, texts fitting their widgets); Caps, Backspace,
// Clear and the 30-character limit; the strength text and colour after every
// soft key and the repeat field reachable only at middle or strong; the
// mismatch text at 8 characters; paste kept out; the callback's answers;
// a text outside printable ASCII kept from it; Return and Enter through
// the server as OK, never as a soft key;
// Cancel, Escape and close; the label whole or refused; the countdown tick by
// tick, on its shipped one-second tick, and ending inside the callback's own
// message box. Also the typed-PIN window's field lengths by [PIN] MaxPinLen.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include "DialogTiming.h"
#include "DialogTimingGuard.h"
#include "FitCheck.h"
#include "InitTokenTestSupport.h"
#include "KeyboardTestSupport.h"
#include "TestFiles.h"
#include "TsCatalog.h"
#include "UIContext.h"
#include "UiTestSupport.h"
#include "XvfbSupport.h"
#include "tq_paths.h"

// Only the field-length test opens this window. Dismissing it with done(0) gives 0x10000001, not
// the 0x10006001 that the secure window gives, so that test can't reuse kCancelled.
extern "C" unsigned long TQUI_InitToken(PFN_CALLBACK_InitToken cb, void* hDev, const char* label,
                                        short reserved);
// Runs the whole window and returns once it has ended, so the tests must arrange what happens
// inside it before they call. The result is the callback's answer after an accepted OK,
// kCancelled, kTimedOut, or 0x10000007 when no window is opened at all.
extern "C" unsigned long TQUI_SuperInitToken(PFN_CALLBACK_InitToken cb, void* hDev,
                                             const char* label, short reserved);

namespace
{
using tqtest::isDealOf;
using tqtest::keyChars;

// The UTF-8 byte order mark. Both ini files written here start with it, so each test also reads
// its settings past the mark.
const std::string kBom = "\xEF\xBB\xBF";
// Expected after Cancel, Escape, close and the done(0) that superInitToken sends to a window still
// open. It is also the result after a refused OK followed by Cancel, since a refusal is not kept
// as the window's result.
const unsigned long kCancelled = 0x10006001;
const unsigned long kTimedOut = 0x10000505;
// The colour filling the test background picture. It differs from the palette's window colour so
// that a pixel of the grabbed window tells whether the picture was painted.
const QColor kBackground(170, 200, 235);
// Only its address matters. It is passed as hDev and must come back unchanged in the recorded
// call; the value is never read.
int g_hDev;

using tqtest::child;
using tqtest::click;
using tqtest::info;
using tqtest::repeatField;
using tqtest::userField;
using FakeFlows = tqtest::FakeInitFlows;

// Gives the label's whole text, not a number, so compare it with count(n), which builds the same
// translated sentence around n.
QString userCount(QWidget* w)
{
    return child<QLabel>(w, "label_UserPinNum")->text();
}
QString repeatCount(QWidget* w)
{
    return child<QLabel>(w, "label_RepeadPinNum")->text();
}

// Reads the keys in position order. The characters are dealt over the keys, so tests read this
// string from the open window instead of expecting a fixed order.
std::string digits(QWidget* w)
{
    return keyChars(*w, QStringLiteral("pushButton_1_%1"), 1, 10);
}
// Rows of 10, 9 and 7 keys give the 26 letters in position order, in the case the keys show now.
// softKey relies on that to find out whether Caps has to be pressed first.
std::string letters(QWidget* w)
{
    return keyChars(*w, QStringLiteral("pushButton_2_%1"), 1, 10) +
           keyChars(*w, QStringLiteral("pushButton_3_%1"), 1, 9) +
           keyChars(*w, QStringLiteral("pushButton_4_%1"), 1, 7);
}
// The 36 character keys, digits first, then the letters in their positions.
std::vector<QPushButton*> characterKeys(QWidget* w)
{
    std::vector<QPushButton*> keys;
    auto add = [&](const char* pattern, int count)
    {
        for (int n = 1; n <= count; ++n)
            keys.push_back(w->findChild<QPushButton*>(QString(pattern).arg(n)));
    };
    // 10 + 10 + 9 + 7 makes the 36 characters. Backspace (1_11), Clear (2_11) and Caps (4_9) lie
    // beyond these counts and stay out, so a search by key text can't land on one of them.
    add("pushButton_1_%1", 10);
    add("pushButton_2_%1", 10);
    add("pushButton_3_%1", 9);
    add("pushButton_4_%1", 7);
    return keys;
}

// Presses the soft key showing c, through Caps when the letters show the
// other case.
void softKey(QWidget* w, char c)
{
    // Caps is pressed only when the letter is not on show, and stays as it is afterwards. From
    // lower case, "Abcdef12" presses Caps before A and again before b, then no more. Digits never
    // need it. The cast keeps isalpha defined for a char with a negative value.
    if (std::isalpha(static_cast<unsigned char>(c)) && letters(w).find(c) == std::string::npos)
        click(w, "pushButton_4_9");
    // Looks the key up by its present text because the deal gives no fixed place for a character.
    // The search runs after the Caps press, when the texts have already changed case.
    for (QPushButton* key : characterKeys(w))
        if (key->text() == QString(QChar::fromLatin1(c)))
        {
            QTest::mouseClick(key, Qt::LeftButton);
            return;
        }
    // This failure does not stop the test: softKeys goes on with the remaining characters, so a
    // later mismatch in the field's text may only be a consequence of this one.
    ADD_FAILURE() << "no key shows " << c;
}
void softKeys(QWidget* w, const std::string& text)
{
    for (char c : text)
        softKey(w, c);
}

// Once shown, the window is made active so that its user-PIN field gets
// the focus-in that routes the soft keys (no window manager runs here).
void ready(QWidget* w)
{
    // A failed ASSERT leaves only this function. The caller still runs its action on the window,
    // so the first failure reported is the one to look at.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
    w->activateWindow();
    // When the server does not activate the window within 2 seconds, Qt is told directly that it
    // is active. The wait for the focus below is what counts: without it the first soft keys could
    // be pressed before a field is there to receive them.
    if (!QTest::qWaitForWindowActive(w, 2000))
        QApplication::setActiveWindow(w);
    ASSERT_TRUE(QTest::qWaitFor([w] { return QApplication::focusWidget() == userField(w); }));
}

// Opens the window through the entry point, runs act on it once it is
// active and rejects it when act left it open; the entry point's result.
unsigned long superInitToken(FakeFlows& flows, const char* label,
                             const std::function<void(QWidget*)>& act)
{
    // The callback is a plain function without a pointer to its object, so the current fake has to
    // be set before the entry point is called, and flows has to live until that call returns.
    FakeFlows::current() = &flows;
    // Registered before the entry point because that call blocks in the modal window. A window
    // that act has already ended, by OK or by the countdown, is not visible any more and keeps its
    // own result; one left open gets done(0), which also keeps a test with a failed assertion from
    // hanging.
    tqtest::onNextModal(
        [act](QWidget* w)
        {
            ready(w);
            act(w);
            if (w->isVisible())
                static_cast<QDialog*>(w)->done(0);
        });
    return TQUI_SuperInitToken(FakeFlows::callback, &g_hDev, label, 0);
}

using tqtest::Timing;

// Rewrites the whole file. It takes effect for windows opened afterwards without another
// initContext: the context is started once for the program, while the language changes from test
// to test.
void setLanguage(const char* code)
{
    tqtest::writeFile(TQ_PATH_LANGUAGE_INI,
                      kBom + "[LanguageDefaultSetting]\nlanguage = " + code + "\n");
}

// The root's Config.ini: the countdown of 2 seconds and more [PIN] lines.
void writeConfig(const std::string& pinLines = std::string())
{
    // The [PIN] section comes last so that pinLines simply continue it: "MaxPinLen = 10\n" becomes
    // a second key under [PIN]. Each added line has to bring its own newline. The key names must
    // stay spelled as they are, since they are looked up by name.
    tqtest::writeFile(TQ_PATH_CONFIG_FILE, kBom +
                                               "[TQTokenInfo]\nCSPName = TQ UI Root\n[PIN]\n"
                                               "SuperPINOperteWaitTime = 2\n" +
                                               pinLines);
}

// Set up once before the first test and taken down after the last, so the tests share one context
// and one set of root files. A test that changes a shared file has to put it back or leave it to
// the next test's own setup.
class SecureInitTokenRoot : public ::testing::Environment
{
public:
    void SetUp() override
    {
        writeConfig();
        // Has to come before initContext: the start of the library answers 0 when its utility
        // library is not in place.
        tqtest::placeRootRuntime(TQ_UTIL_LIBRARY, TQ_QM_DIR);
        // A picture left over from an earlier run would change what the plain form looks like. It
        // does not matter when there is no such file.
        unlink(TQ_PATH_SKB_BACKGROUND);
        // Saving an image does not create missing directories, so the screenshots need this one to
        // exist first.
        QDir().mkpath(TQ_ARTIFACT_DIR);
        ASSERT_EQ(tqui::initContext(), 1u);
    }
    void TearDown() override
    {
        tqui::freeContext();
        unlink(TQ_PATH_SKB_BACKGROUND);
    }
};

// Runs in language 1033 and takes its expected texts from that language's .ts file, so a reworded
// translation needs no change here. The keys are part of the contract; the wording is not.
class SecureInitToken : public ::testing::Test
{
protected:
    void SetUp() override
    {
        setLanguage("1033");
        texts = tqtest::readTsFile(std::string(TQ_TS_DIR) + "/1033.ts");
    }
    QString tr(const char* key)
    {
        const tqtest::TsMessage* m = texts.find("QObject", key);
        // A key missing from the catalogue yields a text such as "(no Pin_Limit_Len)", which no
        // label shows. The comparison then fails and names the key, where an empty string could
        // match an empty label.
        return m ? m->translation : QString("(no %1)").arg(key);
    }
    // The count text of n.
    QString count(int n) { return tr("Pin_Input_Len_Num_Notice").arg(n); }
    // A strong PIN in both fields, on the soft keys.
    static void enterStrongPinTwice(QWidget* w)
    {
        // The first entry has to be strong before the click, because only then does the repeat
        // field take the focus. With a weak PIN the click would leave the focus where it was and
        // the second entry would go into the user-PIN field.
        softKeys(w, "Abcdef12");
        QTest::mouseClick(repeatField(w), Qt::LeftButton);
        softKeys(w, "Abcdef12");
    }
    // After a refused OK: open, both fields and counts empty, the user-PIN
    // field focused, shown in the strength label.
    void expectRefused(QWidget* w, const QString& shown)
    {
        // The label's colour is not checked here, as it depends on what was shown before the
        // refusal. Callers that know it check it themselves.
        EXPECT_TRUE(w->isVisible());
        EXPECT_EQ(userField(w)->text(), "");
        EXPECT_EQ(repeatField(w)->text(), "");
        EXPECT_EQ(userCount(w), count(0));
        EXPECT_EQ(repeatCount(w), count(0));
        EXPECT_EQ(info(w)->text(), shown);
        EXPECT_EQ(QApplication::focusWidget(), userField(w));
    }

    tqtest::TsCatalog texts;
    // Some tests assign countdownTickMs and none of them puts it back itself, while the
    // shipped-tick test asserts 1000 at its start. The value therefore has to be restored between
    // tests.
    Timing timing;
};

// --- The form in each language ------------------------------------------------

class SecureInitTokenForm : public ::testing::TestWithParam<const char*>
{
};

// Each language opens two windows, plain and with the picture, which makes six windows and six
// screenshots over the three languages.
TEST_P(SecureInitTokenForm, ShowsItsTextsFittingWithAndWithoutTheBackground)
{
    const char* code = GetParam();
    setLanguage(code);
    const tqtest::TsCatalog texts = tqtest::readTsFile(std::string(TQ_TS_DIR) + "/" + code + ".ts");
    auto tr = [&](const char* context, const char* key)
    {
        const tqtest::TsMessage* m = texts.find(context, key);
        return m ? m->translation : QString("(no %1)").arg(key);
    };
    const char* context = "Dialog_SuperInitlize_Token";
    for (bool background : {false, true})
    {
        SCOPED_TRACE(background ? "background" : "plain");
        if (background)
        {
            // The picture has exactly the window's size, 1000 by 600, so the sampled point shows
            // its colour whether or not the window scales it.
            QImage picture(1000, 600, QImage::Format_RGB32);
            picture.fill(kBackground);
            tqtest::mkdirs(tqtest::dirOf(TQ_PATH_SKB_BACKGROUND));
            ASSERT_TRUE(picture.save(TQ_PATH_SKB_BACKGROUND, "JPG", 100));
        }
        else
            unlink(TQ_PATH_SKB_BACKGROUND);
        FakeFlows flows;
        const unsigned long result = superInitToken(
            flows, "K",
            [&](QWidget* w)
            {
                EXPECT_EQ(w->size(), QSize(1000, 600));
                EXPECT_TRUE(w->windowFlags() & Qt::FramelessWindowHint);
                EXPECT_TRUE(w->windowFlags() & Qt::WindowStaysOnTopHint);
                // Captions are looked up by their source text in the window's own context, so some
                // keys are identifiers and others are the Chinese source texts themselves. The
                // latter have to match the .ts file character by character.
                const std::pair<const char*, const char*> shown[] = {
                    {"label_DialogTitle", "d_dialog_title"},
                    {"label_UserPin", "d_user_pin"},
                    {"label_RepeatPin", "d_repeat_pin"},
                    {"label_PinStrength", "d_pin_strength"},
                    {"label_Input_1", "已输入"},
                    {"label_Input_2", "已输入"},
                    {"label_Bit_1", "位"},
                    {"label_Bit_2", "位"},
                    {"pushButton_1_11", "退格"},
                    {"pushButton_2_11", "清除"},
                    {"pushButton_ok", "d_ok"},
                    {"pushButton_cancel", "d_cancel"},
                };
                for (const auto& s : shown)
                {
                    // Reading the "text" property lets one loop handle labels and buttons alike,
                    // without casting to either class.
                    QWidget* widget = child<QWidget>(w, s.first);
                    const QString text = widget->property("text").toString();
                    EXPECT_EQ(text, tr(context, s.second)) << s.first;
                }
                EXPECT_EQ(info(w)->text(), tr("QObject", "Pin_Strength_Weak_Notice"));
                EXPECT_EQ(child<QLabel>(w, "label_InitTokenInfo_2")->text(),
                          tr("QObject", "InitKey_LabelTips"));
                EXPECT_EQ(userCount(w), tr("QObject", "Pin_Input_Len_Num_Notice").arg(0));
                EXPECT_EQ(repeatCount(w), tr("QObject", "Pin_Input_Len_Num_Notice").arg(0));
                // The Caps caption is expected as this same literal in all three languages, unlike
                // Backspace and Clear, whose captions come from the catalogue.
                EXPECT_EQ(child<QPushButton>(w, "pushButton_4_9")->text(),
                          QString::fromUtf8("大写"));
                EXPECT_TRUE(isDealOf(digits(w), tqtest::kDigits)) << digits(w);
                EXPECT_TRUE(isDealOf(letters(w), tqtest::kLower)) << letters(w);
                const QList<QPushButton*> buttons = w->findChildren<QPushButton*>();
                // The 36 character keys plus Backspace, Clear, Caps, OK and Cancel. A new button
                // changes this count and also has to satisfy the style and size checks below.
                EXPECT_EQ(buttons.size(), 41);
                for (QPushButton* b : buttons)
                {
                    EXPECT_EQ(b->styleSheet(), "background-color:rgb(124,215,172)")
                        << b->objectName().toStdString();
                    EXPECT_EQ(b->size(), b == child<QPushButton>(w, "pushButton_ok")
                                             ? QSize(174, 174)
                                             : QSize(86, 86));
                }
                EXPECT_EQ(child<QPushButton>(w, "pushButton_ok")->font().pointSize(), 11);
                // The longest texts the labels take: the count at 30, the
                // other strengths, the mismatch, the callback's length
                // refusal and the refusal of a text outside printable ASCII.
                softKeys(w, std::string(30, '1'));
                // Measured against the label's rectangle instead of being shown, because most of
                // these texts need a particular course of events to appear.
                const QString infoTexts[] = {tr("QObject", "Pin_Strength_Weak_Notice"),
                                             tr("QObject", "Pin_Strength_Mid_Notice"),
                                             tr("QObject", "Pin_Strength_Strong_Notice"),
                                             tr("QObject", "Pin_Not_Equal_Notice"),
                                             tr("QObject", "Pin_Limit_Len"),
                                             tr("QObject", "CharacterChangeError")};
                QLabel* strength = info(w);
                for (const QString& text : infoTexts)
                {
                    // With word wrap the rectangle grows in height when the text takes too many
                    // lines, and in width when a single word is wider than the label. That is why
                    // both are compared.
                    const QRect needed = strength->fontMetrics().boundingRect(
                        strength->contentsRect(), Qt::TextWordWrap, text);
                    EXPECT_LE(needed.height(), strength->contentsRect().height())
                        << text.toStdString();
                    EXPECT_LE(needed.width(), strength->contentsRect().width())
                        << text.toStdString();
                }
                for (QLabel* l : w->findChildren<QLabel*>())
                {
                    const tqtest::Coverage cov = tqtest::coverage(l->text(), l->font());
                    EXPECT_TRUE(cov.missing.isEmpty()) << l->text().toStdString();
                }
                // Runs after the 30 soft keys, so the user-PIN count is checked with two digits,
                // its widest, and not with the 0 the window opened with.
                const tqtest::FitReport fit = tqtest::checkFit(w);
                EXPECT_TRUE(fit.faults.isEmpty()) << fit.faults.join('\n').toStdString();
                // Taken from the X server, so it shows what was really painted, background
                // included. The file name carries language and variant, for example
                // superinittoken-1033-plain.png, so no shot overwrites another.
                const QImage shot = tqtest::grabFromServer(w);
                const QString file =
                    QString("%1/superinittoken-%2-%3.png")
                        .arg(TQ_ARTIFACT_DIR, code, background ? "background" : "plain");
                EXPECT_TRUE(shot.save(file)) << file.toStdString();
                // A place that no widget covers.
                const QColor seen = shot.pixelColor(100, 150);
                const QColor plain = w->palette().color(QPalette::Window);
                const QColor want = background ? kBackground : plain;
                // JPEG is lossy even at quality 100, so each channel may be off by up to 8. A red
                // of 170 passes from 162 to 178.
                EXPECT_NEAR(seen.red(), want.red(), 8);
                EXPECT_NEAR(seen.green(), want.green(), 8);
                EXPECT_NEAR(seen.blue(), want.blue(), 8);
                QTest::keyClick(w, Qt::Key_Escape);
            });
        EXPECT_EQ(result, kCancelled);
        EXPECT_TRUE(flows.calls.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Languages, SecureInitTokenForm, ::testing::Values("2052", "1028", "1033"));

// --- The keyboard -----------------------------------------------------------

TEST_F(SecureInitToken, CapsTurnsTheLettersCaseOnTheirKeysAndTheCharactersFollow)
{
    FakeFlows flows;
    superInitToken(flows, "K",
                   [&](QWidget* w)
                   {
                       // Read before any key is pressed: the expected PIN is put together from
                       // what this window happened to deal. If the first letter key shows q and
                       // the first digit key 7, the four presses must give "qQq7".
                       const std::string lower = letters(w), numbers = digits(w);
                       QPushButton* first = child<QPushButton>(w, "pushButton_2_1");
                       QPushButton* caps = child<QPushButton>(w, "pushButton_4_9");
                       QTest::mouseClick(first, Qt::LeftButton);
                       QTest::mouseClick(caps, Qt::LeftButton);
                       std::string upper = lower;
                       for (char& c : upper)
                           c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                       EXPECT_EQ(letters(w), upper);
                       EXPECT_EQ(digits(w), numbers);
                       EXPECT_EQ(caps->text(), QString::fromUtf8("小写"));
                       QTest::mouseClick(first, Qt::LeftButton);
                       QTest::mouseClick(caps, Qt::LeftButton);
                       EXPECT_EQ(letters(w), lower);
                       EXPECT_EQ(caps->text(), QString::fromUtf8("大写"));
                       QTest::mouseClick(first, Qt::LeftButton);
                       QTest::mouseClick(child<QPushButton>(w, "pushButton_1_1"), Qt::LeftButton);
                       const std::string typed = {lower[0], upper[0], lower[0], numbers[0]};
                       EXPECT_EQ(userField(w)->text().toStdString(), typed);
                       EXPECT_EQ(userCount(w), count(4));
                   });
}

TEST_F(SecureInitToken, BackspaceClearAndTheThirtyCharacterLimit)
{
    FakeFlows flows;
    superInitToken(flows, "K",
                   [&](QWidget* w)
                   {
                       // Backspace on an empty field has to leave text, count and strength as they
                       // were.
                       click(w, "pushButton_1_11");
                       EXPECT_EQ(userField(w)->text(), "");
                       EXPECT_EQ(userCount(w), count(0));
                       EXPECT_EQ(info(w)->text(), tr("Pin_Strength_Weak_Notice"));
                       EXPECT_EQ(info(w)->styleSheet(), "color:red;");
                       // 35 presses against a limit of 30: the last five must neither change the
                       // text nor raise the count.
                       softKeys(w, std::string(35, '7'));
                       EXPECT_EQ(userField(w)->text().toStdString(), std::string(30, '7'));
                       EXPECT_EQ(userCount(w), count(30));
                       click(w, "pushButton_1_11");
                       EXPECT_EQ(userField(w)->text().size(), 29);
                       EXPECT_EQ(userCount(w), count(29));
                       // Clear from a strong PIN and a started repeat.
                       click(w, "pushButton_2_11");
                       softKeys(w, "Abcdef12");
                       QTest::mouseClick(repeatField(w), Qt::LeftButton);
                       softKeys(w, "Ab");
                       EXPECT_EQ(repeatCount(w), count(2));
                       click(w, "pushButton_2_11");
                       EXPECT_EQ(userField(w)->text(), "");
                       EXPECT_EQ(repeatField(w)->text(), "");
                       EXPECT_EQ(userCount(w), count(0));
                       EXPECT_EQ(repeatCount(w), count(0));
                       EXPECT_EQ(info(w)->text(), tr("Pin_Strength_Weak_Notice"));
                       EXPECT_EQ(info(w)->styleSheet(), "color:red;");
                       EXPECT_EQ(repeatField(w)->focusPolicy(), Qt::NoFocus);
                       EXPECT_EQ(QApplication::focusWidget(), userField(w));
                       // Clear was pressed while the repeat field had the focus. This press shows
                       // that the soft keys are routed to the user-PIN field again, not merely
                       // that the focus moved there.
                       softKey(w, '5');
                       EXPECT_EQ(userField(w)->text(), "5");
                   });
}

TEST_F(SecureInitToken, StrengthFollowsEverySoftKeyAndOpensTheRepeatField)
{
    struct Case
    {
        const char* pin;
        const char* notice;
        const char* style;
        bool reachable;
    };
    // Digits alone or letters alone stay weak even at eight characters. One letter case with
    // digits is middle, both cases with digits strong. Length does not simply add strength:
    // "Abc123456" with nine characters is expected weak, while "1aB23456" with the same three
    // kinds in eight is strong.
    const Case cases[] = {
        {"Abc1234", "Pin_Strength_Weak_Notice", "color:red;", false},
        {"Abc123456", "Pin_Strength_Weak_Notice", "color:red;", false},
        {"12345678", "Pin_Strength_Weak_Notice", "color:red;", false},
        {"abcdefgh", "Pin_Strength_Weak_Notice", "color:red;", false},
        {"ABCDefgh", "Pin_Strength_Weak_Notice", "color:red;", false},
        {"Abcdef12", "Pin_Strength_Strong_Notice", "color:blue;", true},
        {"1aB23456", "Pin_Strength_Strong_Notice", "color:blue;", true},
        {"abcdef12", "Pin_Strength_Mid_Notice", "color:magenta;", true},
        {"ABCDEF12", "Pin_Strength_Mid_Notice", "color:magenta;", true},
    };
    FakeFlows flows;
    superInitToken(flows, "K",
                   [&](QWidget* w)
                   {
                       for (const Case& c : cases)
                       {
                           SCOPED_TRACE(c.pin);
                           // Clear empties both fields and brings the focus back to the user-PIN
                           // field. Without it, a case after a reachable one could type into the
                           // wrong field.
                           click(w, "pushButton_2_11");
                           softKeys(w, c.pin);
                           EXPECT_EQ(userField(w)->text(), c.pin);
                           EXPECT_EQ(info(w)->text(), tr(c.notice));
                           EXPECT_EQ(info(w)->styleSheet(), c.style);
                           EXPECT_EQ(repeatField(w)->focusPolicy(),
                                     c.reachable ? Qt::StrongFocus : Qt::NoFocus);
                           QTest::mouseClick(repeatField(w), Qt::LeftButton);
                           EXPECT_EQ(QApplication::focusWidget() == repeatField(w), c.reachable);
                           // The click above may have moved the focus to the repeat field, so it
                           // is put back before Tab is tried as the second way in. When the field
                           // is closed, Tab passes over it to the next widget.
                           userField(w)->setFocus();
                           QTest::keyClick(userField(w), Qt::Key_Tab);
                           EXPECT_EQ(QApplication::focusWidget() == repeatField(w), c.reachable);
                       }
                   });
}

TEST_F(SecureInitToken, RepeatFieldIsComparedAtEightCharacters)
{
    FakeFlows flows;
    superInitToken(flows, "K",
                   [&](QWidget* w)
                   {
                       const QString strong = tr("Pin_Strength_Strong_Notice");
                       const QString differ = tr("Pin_Not_Equal_Notice");
                       softKeys(w, "Abcdef12");
                       QTest::keyClick(userField(w), Qt::Key_Tab);
                       ASSERT_EQ(QApplication::focusWidget(), repeatField(w));
                       struct Step
                       {
                           const char* keys;  // "\b" is Backspace
                           const char* field;
                           QString text;
                           const char* style;
                       };
                       // The steps build on each other in one window, so their order matters.
                       // After "Abcdef", the keys "13" pass through seven characters, where
                       // nothing is compared, to "Abcdef13", which differs at eight. A ninth
                       // character brings the strength text back even when the PINs differ, as the
                       // last step shows.
                       const Step steps[] = {
                           {"Abcdef1", "Abcdef1", strong, "color:blue;"},
                           {"2", "Abcdef12", strong, "color:blue;"},   // equal: text stays
                           {"3", "Abcdef123", strong, "color:blue;"},  // a ninth
                           {"\b", "Abcdef12", strong, "color:blue;"},  // back to equal 8
                           {"\b\b", "Abcdef", strong, "color:blue;"},  // 8 to 7 to 6
                           {"13", "Abcdef13", differ, "color:red;"},   // differs at 8
                           {"\b", "Abcdef1", strong, "color:blue;"},   // 8 to 7
                           {"\b\b\b\b\b\b\b", "", strong, "color:blue;"},
                           {"abcdef12", "abcdef12", differ, "color:red;"},  // differs in case only
                           {"x", "abcdef12x", strong, "color:blue;"},
                       };
                       for (const Step& s : steps)
                       {
                           SCOPED_TRACE(s.field);
                           for (const char* k = s.keys; *k; ++k)
                               if (*k == '\b')
                                   click(w, "pushButton_1_11");
                               else
                                   softKey(w, *k);
                           EXPECT_EQ(repeatField(w)->text(), s.field);
                           EXPECT_EQ(repeatCount(w),
                                     count(static_cast<int>(std::string(s.field).size())));
                           EXPECT_EQ(info(w)->text(), s.text);
                           EXPECT_EQ(info(w)->styleSheet(), s.style);
                           // The soft keys follow the focus, so Backspace and characters meant for
                           // the repeat field must leave the first PIN alone.
                           EXPECT_EQ(userField(w)->text(), "Abcdef12");
                       }
                   });
}

TEST_F(SecureInitToken, PasteAndMenusAreKeptOutAndPhysicalKeysLeaveTheCounts)
{
    FakeFlows flows;
    superInitToken(flows, "K",
                   [&](QWidget* w)
                   {
                       for (QLineEdit* f : {userField(w), repeatField(w)})
                       {
                           EXPECT_EQ(f->contextMenuPolicy(), Qt::NoContextMenu);
                           EXPECT_EQ(f->echoMode(), QLineEdit::Password);
                           EXPECT_EQ(f->maxLength(), 30);
                       }
                       QLineEdit* f = userField(w);
                       QApplication::clipboard()->setText("9999");
                       QTest::keyClick(f, Qt::Key_V, Qt::ControlModifier);
                       QTest::keyClick(f, Qt::Key_Insert, Qt::ShiftModifier);
                       // X11 has a second clipboard, the primary selection, which a middle click
                       // pastes. It holds a different text, so a leak would show which way it came
                       // in.
                       QApplication::clipboard()->setText("8888", QClipboard::Selection);
                       QTest::mouseClick(f, Qt::MiddleButton);
                       EXPECT_EQ(f->text(), "");
                       QTest::keyClicks(f, "Abcdef12");
                       EXPECT_EQ(f->text(), "Abcdef12");
                       // Typed keys do enter the field, but the count and the strength are updated
                       // by the soft keys only. So eight typed characters that would be strong
                       // still show a count of 0 and the weak text.
                       EXPECT_EQ(userCount(w), count(0));
                       EXPECT_EQ(info(w)->text(), tr("Pin_Strength_Weak_Notice"));
                   });
}

// --- OK and the callback ----------------------------------------------------

TEST_F(SecureInitToken, OkHandsBothPinsTheLabelAndCheckFlagOneToTheCallback)
{
    FakeFlows flows;
    const unsigned long result =
        superInitToken(flows, "My Key 01",
                       [&](QWidget* w)
                       {
                           softKeys(w, "Abcdef12");
                           QTest::mouseClick(repeatField(w), Qt::LeftButton);
                           softKeys(w, "Abcdef12");
                           click(w, "pushButton_ok");
                           EXPECT_FALSE(w->isVisible());
                       });
    EXPECT_EQ(result, 0u);
    // Fatal, because the lines below read the first recorded call.
    ASSERT_EQ(flows.calls.size(), 1u);
    EXPECT_EQ(flows.calls[0].userPin, "Abcdef12");
    EXPECT_EQ(flows.calls[0].repeatPin, "Abcdef12");
    EXPECT_EQ(flows.calls[0].label, "My Key 01");
    EXPECT_EQ(flows.calls[0].check, 1);
    EXPECT_EQ(flows.calls[0].hDev, &g_hDev);
}

TEST_F(SecureInitToken, RefusalsClearTheFieldsAndShowTheCallbacksText)
{
    struct Case
    {
        unsigned long answer;
        const char* err;
        QString shown;  // in the colour the label had
    };
    const QString strong = tr("Pin_Strength_Strong_Notice");
    // The error text is a catalogue key and is shown translated, but only for some answers. ~0ul
    // shows it, the first two answers leave the strong text in place, and 0x30001006 leaves the
    // label empty. The colour stays blue in all four, since a refusal does not touch it.
    const Case cases[] = {
        {0x30003002, "ChangePin_NewPin_NewPinRepeat_Error", strong},
        {0x30001037, "Pin_Limit_Len", strong},
        {~0ul, "Pin_Limit_Len", tr("Pin_Limit_Len")},
        {0x30001006, "", QString()},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.answer);
        FakeFlows flows;
        flows.answers = {{c.answer, c.err}};
        const unsigned long result =
            superInitToken(flows, "K",
                           [&](QWidget* w)
                           {
                               enterStrongPinTwice(w);
                               click(w, "pushButton_ok");
                               expectRefused(w, c.shown);
                               EXPECT_EQ(info(w)->styleSheet(), "color:blue;");
                               click(w, "pushButton_cancel");
                           });
        EXPECT_EQ(result, kCancelled);
        EXPECT_EQ(flows.calls.size(), 1u);
    }
}

// A character outside printable ASCII put into either field from outside
// the keyboard (TQUI_RedrawEdit takes any UTF-8): OK calls nothing, empties
// both fields and their counts and says so in the strength label.
TEST_F(SecureInitToken, OkRefusesATextOutsidePrintableAsciiWithoutACallback)
{
    FakeFlows flows;
    superInitToken(flows, "K",
                   [&](QWidget* w)
                   {
                       // One window serves all the entries, which also shows that it stays usable
                       // after each refusal. The other field still holds a proper PIN each time,
                       // so the refusal must come from the one field that was altered.
                       for (const tqtest::OutsideAscii& c : tqtest::kOutsideAscii)
                       {
                           SCOPED_TRACE(c.key);
                           click(w, "pushButton_2_11");
                           enterStrongPinTwice(w);
                           TQUI_RedrawEdit(c.userField ? userField(w) : repeatField(w), c.key);
                           click(w, "pushButton_ok");
                           expectRefused(w, tr("CharacterChangeError"));
                       }
                   });
    EXPECT_TRUE(flows.calls.empty());
}

// Return and Enter through the server do what OK does, wherever the focus
// is: in the user-PIN field after physical keys, on a soft key that Tab
// reached, after a soft key clicked through the server. None of them adds a
// soft key's character (the first key was the dialog's default).
TEST_F(SecureInitToken, ReturnDoesWhatOkDoesAndTypesNoSoftKey)
{
    // No tick of the countdown: its two seconds ended the window before the
    // third entry through a busy X server.
    tqui::g_dialogTiming.countdownTickMs = 3600 * 1000;
    FakeFlows flows;
    // Every refusal keeps the window open and empties the fields.
    flows.answers = {{~0ul, "Pin_Limit_Len"}, {~0ul, "Pin_Limit_Len"}, {~0ul, "Pin_Limit_Len"}};
    auto xdotool = [](const QStringList& args) { return tqtest::runXdotool(TQ_XDOTOOL, args); };
    // Collected in the window and compared after it has closed. In a dialog Qt makes push buttons
    // auto-default unless told otherwise, and a focused auto-default button takes Return for
    // itself, so a soft key would type its character.
    QStringList defaults, autoDefaults;
    std::string clicked;
    superInitToken(
        flows, "K",
        [&](QWidget* w)
        {
            for (QPushButton* b : w->findChildren<QPushButton*>())
            {
                if (b->isDefault())
                    defaults << b->objectName();
                if (b->autoDefault())
                    autoDefaults << b->objectName();
            }
            // xdotool's keys arrive through the X server some time after the command has returned,
            // so each step waits up to 3 seconds for its effect before the next one is sent.
            auto callsReach = [&](size_t n)
            { return QTest::qWaitFor([&] { return flows.calls.size() >= n; }, 3000); };
            ASSERT_TRUE(xdotool({"type", "--delay", "20", "abc1234"}));
            ASSERT_TRUE(QTest::qWaitFor([&] { return userField(w)->text() == "abc1234"; }, 3000));
            ASSERT_TRUE(xdotool({"key", "Return"}));
            ASSERT_TRUE(callsReach(1)) << "the field holds " << userField(w)->text().toStdString();

            ASSERT_TRUE(xdotool({"type", "--delay", "20", "xyz"}));
            ASSERT_TRUE(QTest::qWaitFor([&] { return userField(w)->text() == "xyz"; }, 3000));
            // Physical keys leave the strength weak, so the repeat field is closed and Tab goes
            // straight to the first soft key. That puts the focus where Enter would do the most
            // harm if it pressed the focused button.
            ASSERT_TRUE(xdotool({"key", "Tab"}));
            ASSERT_TRUE(QTest::qWaitFor(
                [&]
                { return QApplication::focusWidget() == child<QPushButton>(w, "pushButton_1_1"); },
                3000));
            ASSERT_TRUE(xdotool({"key", "KP_Enter"}));
            ASSERT_TRUE(callsReach(2)) << "the field holds " << userField(w)->text().toStdString();

            QPushButton* key = child<QPushButton>(w, "pushButton_2_1");
            clicked = key->text().toStdString();
            const QPoint at = key->mapToGlobal(key->rect().center());
            ASSERT_TRUE(xdotool({"mousemove", "--sync", QString::number(at.x()),
                                 QString::number(at.y()), "click", "1"}));
            ASSERT_TRUE(QTest::qWaitFor([&] { return !userField(w)->text().isEmpty(); }, 3000));
            ASSERT_TRUE(xdotool({"key", "Return"}));
            ASSERT_TRUE(callsReach(3)) << "the field holds " << userField(w)->text().toStdString();
            // Gives a stray soft-key press time to arrive. Checking at once could find the field
            // empty before a wrong character got there.
            QTest::qWait(100);
            EXPECT_EQ(userField(w)->text(), "");
            EXPECT_TRUE(w->isVisible());
        });
    ASSERT_EQ(flows.calls.size(), 3u);
    // Each refusal empties the fields, so the third PIN is just the character of the clicked key.
    // The repeat field was never filled and goes over empty: the window leaves comparing the PINs
    // to the callback.
    const std::string typed[] = {"abc1234", "xyz", clicked};
    for (size_t i = 0; i < 3; ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(flows.calls[i].userPin, typed[i]);
        EXPECT_EQ(flows.calls[i].repeatPin, "");
    }
    EXPECT_EQ(defaults.join(' ').toStdString(), "pushButton_ok");
    EXPECT_EQ(autoDefaults.join(' ').toStdString(), "");
}

TEST_F(SecureInitToken, CancelEscapeAndCloseAnswer0x10006001WithoutACallback)
{
    // Cancel is tried with a strong PIN already entered, the other two with empty fields. None of
    // them may hand anything to the callback.
    const std::pair<const char*, std::function<void(QWidget*)>> ends[] = {
        {"cancel",
         [](QWidget* w)
         {
             softKeys(w, "Abcdef12");
             click(w, "pushButton_cancel");
         }},
        {"escape", [](QWidget* w) { QTest::keyClick(w, Qt::Key_Escape); }},
        {"close", [](QWidget* w) { w->close(); }},
    };
    for (const auto& end : ends)
    {
        SCOPED_TRACE(end.first);
        FakeFlows flows;
        EXPECT_EQ(superInitToken(flows, "K", end.second), kCancelled);
        EXPECT_TRUE(flows.calls.empty());
    }
}

TEST_F(SecureInitToken, LabelIsHandedOverWholeOrRefusedWithoutAWindow)
{
    const std::string longest(255, 'L'), tooLong(256, 'L'), farTooLong(600, 'L');
    struct Case
    {
        const char* name;
        const char* label;
        bool window;
        unsigned long result;
        std::string received;
    };
    // The limit counts bytes, not characters: 255 pass whole and 256 are refused instead of cut. A
    // null label reaches the callback as an empty string, and UTF-8 bytes arrive unchanged.
    const Case cases[] = {
        {"null", nullptr, true, 0, ""},
        {"utf-8", "\xE5\xAF\x86\xE9\x92\xA5 1", true, 0, "\xE5\xAF\x86\xE9\x92\xA5 1"},
        {"255 bytes", longest.c_str(), true, 0, longest},
        {"256 bytes", tooLong.c_str(), false, 0x10000007, ""},
        {"600 bytes", farTooLong.c_str(), false, 0x10000007, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        FakeFlows flows;
        FakeFlows::current() = &flows;
        bool shown = false;
        tqtest::ShowHook hook("Dialog_SuperInitlize_Token",
                              [&](QWidget* w)
                              {
                                  shown = true;
                                  // The hook fires while the window is being shown, so the work is
                                  // put off until the window's own event loop runs. Tied to w, the
                                  // timer is dropped if the window goes first.
                                  QTimer::singleShot(0, w,
                                                     [w]
                                                     {
                                                         ready(w);
                                                         softKeys(w, "Abcdef12");
                                                         click(w, "pushButton_ok");
                                                     });
                              });
        EXPECT_EQ(TQUI_SuperInitToken(FakeFlows::callback, &g_hDev, c.label, 0), c.result);
        EXPECT_EQ(shown, c.window);
        ASSERT_EQ(flows.calls.size(), c.window ? 1u : 0u);
        if (c.window)
        {
            EXPECT_EQ(flows.calls[0].label, c.received);
        }
    }
    EXPECT_EQ(TQUI_SuperInitToken(nullptr, &g_hDev, "K", 0), 0x10000007u);
}

// --- The typed-PIN window's field lengths ----------------------------------

TEST_F(SecureInitToken, TypedWindowFieldsFollowMaxPinLenOrTakeTwelve)
{
    struct Case
    {
        const char* lines;
        int length;
    };
    // 10 and 259 are taken as given, while a missing value, 0 and 260 fall back to 12.
    const Case cases[] = {
        {"", 12},
        {"MaxPinLen = 10\n", 10},
        {"MaxPinLen = 259\n", 259},
        {"MaxPinLen = 0\n", 12},
        {"MaxPinLen = 260\n", 12},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.lines);
        // Rewritten for each case without a new initContext, so the length has to be read when the
        // window opens.
        writeConfig(c.lines);
        FakeFlows flows;
        FakeFlows::current() = &flows;
        std::vector<int> lengths;
        QString typed;
        tqtest::onNextModal(
            [&](QWidget* w)
            {
                for (QLineEdit* f : {userField(w), repeatField(w)})
                    lengths.push_back(f->maxLength());
                // Fifteen characters show that the limit really holds: 10 of them stay at a length
                // of 10, 12 at 12 and all 15 at 259.
                QTest::keyClicks(userField(w), QString(15, 'A'));
                typed = userField(w)->text();
                static_cast<QDialog*>(w)->done(0);
            });
        EXPECT_EQ(TQUI_InitToken(FakeFlows::callback, &g_hDev, "K", 0), 0x10000001u);
        EXPECT_EQ(lengths, (std::vector<int>{c.length, c.length}));
        EXPECT_EQ(typed, QString(std::min(15, c.length), 'A'));
    }
    // Puts the plain configuration back. Otherwise the last case's MaxPinLen line would stay in
    // the shared file for the tests that follow.
    writeConfig();
}

// --- The countdown ----------------------------------------------------------

TEST_F(SecureInitToken, CountdownOfTwoSecondsEndsAtTheThirdTick)
{
    // No tick of its own: the test gives them.
    tqui::g_dialogTiming.countdownTickMs = 3600 * 1000;
    FakeFlows flows;
    std::vector<bool> openAfter;
    const unsigned long result =
        superInitToken(flows, "K",
                       [&](QWidget* w)
                       {
                           for (int tick = 1; tick <= 3; ++tick)
                           {
                               // The slot is found by its name at run time, so renaming it breaks
                               // this test without a compile error. The direct connection runs it
                               // before the call returns, so the next line already sees whether
                               // the window is still open.
                               QMetaObject::invokeMethod(w, "slot_timerDone", Qt::DirectConnection);
                               openAfter.push_back(w->isVisible());
                           }
                       });
    EXPECT_EQ(result, kTimedOut);
    EXPECT_EQ(openAfter, (std::vector<bool>{true, true, false}));
    EXPECT_TRUE(flows.calls.empty());
}

TEST_F(SecureInitToken, CountdownRunsOnItsShippedOneSecondTick)
{
    ASSERT_EQ(tqui::g_dialogTiming.countdownTickMs, 1000);
    FakeFlows flows;
    FakeFlows::current() = &flows;
    QElapsedTimer clock;
    // Started before the window is built, so the measured time can only be longer than the
    // countdown itself. Three ticks at 5 % early make 2850 ms, still above the 2800 ms asked for
    // below.
    clock.start();
    // Nothing in this test closes the window, so a countdown that never ended would block the call
    // for good. The 20 seconds lie above the 15 allowed below, so a slow run fails on its time
    // first.
    tqtest::Watchdog watchdog(20000);
    EXPECT_EQ(TQUI_SuperInitToken(FakeFlows::callback, &g_hDev, "K", 0), kTimedOut);
    // Three ticks of a second after the window was built (a coarse timer
    // may fire 5 % early).
    EXPECT_GE(clock.elapsed(), 2800);
    EXPECT_LT(clock.elapsed(), 15000);
    EXPECT_TRUE(flows.calls.empty());
}

TEST_F(SecureInitToken, CountdownEndingInsideTheCallbacksMessageBoxLeavesItsResult)
{
    // Three ticks then take about 150 ms, far less than the 10 seconds the message box waits, so
    // the countdown runs out while the callback is still busy.
    tqui::g_dialogTiming.countdownTickMs = 50;
    // Success and failure are both tried, and in both cases the callback's answer has to win over
    // kTimedOut, although the countdown had already hidden the window.
    for (unsigned long answer : {0ul, 0x30001006ul})
    {
        SCOPED_TRACE(answer);
        FakeFlows flows;
        flows.answers = {{answer, QString()}};
        // Set by the action below before it clicks OK. The callback runs inside that click and
        // reads the pointer through its reference capture, so the assignment has to stay ahead of
        // the click.
        QWidget* window = nullptr;
        bool hiddenInside = false;
        QString userLeft = "unset";
        flows.during = [&]
        {
            // As the flows' message box: its own loop, closed here once the
            // countdown has hidden the window (or after 10 s).
            QMessageBox box(QMessageBox::Information, "flows", "message");
            QTimer poll;
            QElapsedTimer waited;
            waited.start();
            QObject::connect(&poll, &QTimer::timeout,
                             [&]
                             {
                                 if (window->isVisible() && waited.elapsed() < 10000)
                                     return;
                                 // Tells the two ways out of the wait apart: true when the
                                 // countdown hid the window, false when the 10 seconds ran out
                                 // with it still open.
                                 hiddenInside = !window->isVisible();
                                 box.done(0);
                             });
            poll.start(20);
            box.exec();
        };
        const unsigned long result =
            superInitToken(flows, "K",
                           [&](QWidget* w)
                           {
                               window = w;
                               softKeys(w, "Abcdef12");
                               QTest::mouseClick(repeatField(w), Qt::LeftButton);
                               softKeys(w, "Abcdef12");
                               click(w, "pushButton_ok");
                               // Read once the click has returned, which is after the callback and
                               // its message box have finished. The window is hidden by then but
                               // still exists, because the entry point has not returned yet.
                               userLeft = userField(w)->text();
                           });
        EXPECT_TRUE(hiddenInside);
        EXPECT_EQ(result, answer);
        EXPECT_EQ(flows.calls.size(), 1u);
        // A failure still clears the hidden window's fields.
        if (answer != 0)
        {
            EXPECT_EQ(userLeft, "");
        }
    }
}
}  // namespace

// The environment has to be registered before the tests run. googletest takes ownership of it and
// deletes it, so it must be allocated with new and not be deleted here.
int main(int argc, char** argv)
{
    ::testing::AddGlobalTestEnvironment(new SecureInitTokenRoot);
    return tqtest::runOnXvfb(argc, argv, TQ_XVFB, nullptr);
}
