// The staged libTQUI's soft keyboards through TQUI_ShowKeyBoard (offscreen):
// which keyboard each type opens and how, the deal on its keys, what each
// click and each physical key sends to the callback, Shift and Caps Lock,
// the ways it closes, its place on the desktop, its title in each language,
// keys into a line edit through TQUI_RedrawEdit, two processes dealing
// differently and a failing random source showing nothing.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <QDesktopWidget>
#include <QDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <gtest/gtest.h>

#include "FailingRandom.h"
#include "KeyboardTestSupport.h"
#include "TsCatalog.h"
#include "UiTestSupport.h"
#include "tq_paths.h"

using namespace tqtest;

namespace
{
// The one handle on the library, shared by the tests and helpers. The fixture's suite set-up opens
// it before the first test, and main opens it itself in the --print-deal child, where no fixture
// runs.
StagedTQUI g_ui;

// What the keyboard sent: one entry per call, null for backspace.
struct Sent
{
    // True when the callback got a null pointer; key is then empty. The separate flag keeps a null
    // apart from an empty string, which would otherwise compare equal.
    bool null;
    std::string key;
    bool operator==(const Sent& o) const { return null == o.null && key == o.key; }
};
// At file scope because the callback is a plain function pointer and can carry no state. It
// outlives the keyboard, so a test can check it after the keyboard has closed.
std::vector<Sent> g_sent;
// The target of keyIntoEdit. It points at a line edit on a test's stack, so it is set only while
// that edit lives and goes back to null before the edit is destroyed.
QLineEdit* g_edit = nullptr;

// Copies the characters at once, so a recorded entry does not depend on the caller's buffer after
// the return. Null is tested first because a std::string cannot be built from it.
unsigned long recordKey(const char* key)
{
    g_sent.push_back(key ? Sent{false, key} : Sent{true, std::string()});
    return 0;
}

// Records the key and then hands the same pointer on to RedrawEdit, null included, so that a
// backspace reaches the edit in the form the keyboard sent it.
unsigned long keyIntoEdit(const char* key)
{
    recordKey(key);
    g_ui.RedrawEdit(g_edit, key);
    return 0;
}

// The entry expected for a key showing c: a string of exactly one character, flagged as not null.
Sent text(char c)
{
    return Sent{false, std::string(1, c)};
}
const Sent kNull = {true, std::string()};

// Googletest finds this by argument-dependent lookup, so it has to stay in the namespace of Sent.
// With it a failed comparison prints "a" or (null) instead of raw bytes.
void PrintTo(const Sent& s, std::ostream* os)
{
    *os << (s.null ? std::string("(null)") : '"' + s.key + '"');
}

// Empties g_sent before opening, so what it holds afterwards comes from this opening alone. The
// action runs while the keyboard is open, and the keyboard's own result is handed back for the
// tests that check it.
unsigned long withKeyboard(int type, int x, int y, const std::function<void(QDialog&)>& action,
                           PFN_CALLBACK_KeyInput callback = recordKey)
{
    g_sent.clear();
    return tqtest::withKeyboard(g_ui, callback, type, x, y, action);
}

enum Kind
{
    Full,
    Letters,
    Digits
};

// Only 1 and 2 select a special keyboard; 0 and other values, such as 3, 7 or -1, count as the
// full one, as EachTypeOpensItsKeyboardAsAPopup expects of the library.
Kind kindOf(int type)
{
    return type == 1 ? Digits : type == 2 ? Letters : Full;
}

// The character keys of each keyboard with the character each shows now.
std::vector<std::pair<QPushButton*, char>> characterKeys(const QDialog& k, Kind kind)
{
    // Names are gathered first and looked up afterwards, row by row from the left. The full
    // keyboard gives 11 + 10 + 26 = 47 keys, the letters keyboard 26 and the keypad 10.
    std::vector<QString> names;
    if (kind == Full)
    {
        for (int c = 1; c <= 11; ++c)
            names.push_back(QStringLiteral("pushButton_1_%1").arg(c));
        // Starts at column 2 because pushButton_2_1 is Shift; column 12 of this row is Caps Lock
        // and is left out as well.
        for (int c = 2; c <= 11; ++c)
            names.push_back(QStringLiteral("pushButton_2_%1").arg(c));
        for (int r = 3; r <= 4; ++r)
            for (int c = 1; c <= 13; ++c)
                names.push_back(QStringLiteral("pushButton_%1_%2").arg(r).arg(c));
    }
    else
    {
        for (int n = 1; n <= (kind == Letters ? 26 : 10); ++n)
            names.push_back(QStringLiteral("pushButton_%1").arg(n));
    }
    std::vector<std::pair<QPushButton*, char>> keys;
    for (const QString& name : names)
    {
        QPushButton* key = keyNamed(k, name);
        // A key that is not found stays in the list as a null pointer with '\0', so the caller can
        // fail on it. The character is the label at this moment: after a toggle the list has to be
        // fetched again.
        keys.push_back({key, key ? keyChar(key->text()) : '\0'});
    }
    return keys;
}

// The text for a missing key equals neither kOn nor kOff, so a renamed key shows up as a failed
// comparison and not as a crash.
QString styleOf(const QDialog& k, const char* name)
{
    QPushButton* key = keyNamed(k, name);
    return key ? key->styleSheet() : QString("(no key)");
}

// The look of a toggle is the only sign of its state these tests read. The whole style sheet is
// compared, so a change in spacing or an added property fails them too.
const QString kOn = QStringLiteral("background-color: rgb(43, 93, 206)");
const QString kOff = QStringLiteral("background-color: rgb(227, 227, 227)");

// A key event as the platform delivers it to the keyboard window.
void pressKey(QWidget& w, int key, const QString& text,
              Qt::KeyboardModifiers modifiers = Qt::NoModifier, quint32 nativeModifiers = 0,
              QEvent::Type type = QEvent::KeyPress)
{
    // sendEvent handles the event before it returns and does not take ownership, so the event may
    // live on the stack and g_sent can be read straight afterwards. The two zeros are the native
    // scan code and virtual key; only the native modifiers vary.
    QKeyEvent event(type, key, modifiers, 0, 0, nativeModifiers, text);
    QApplication::sendEvent(&w, &event);
}

// Sends a real press and release at the middle of the key. The assertion leaves this helper only:
// the caller goes on after a missing key, with the test already marked as failed.
void clickWithMouse(QPushButton* key)
{
    ASSERT_NE(key, nullptr);
    QTest::mouseClick(key, Qt::LeftButton);
}

class StagedKeyboard : public ::testing::Test
{
protected:
    // Runs once for the suite, so the tests share one opened library, and with it whatever state
    // the library keeps between them.
    static void SetUpTestSuite()
    {
        std::string why;
        ASSERT_TRUE(g_ui.open(TQ_PATH_LIB_TQUI, &why)) << why;
    }
};
}  // namespace

// The action only copies properties out, and the checks follow once the keyboard has closed. The
// locals start with values that fail the checks, so an action that did not run cannot pass.
TEST_F(StagedKeyboard, EachTypeOpensItsKeyboardAsAPopup)
{
    struct Case
    {
        int type;
        const char* className;
        // Compared exactly as spelled. TitleInEachLanguage uses the same strings as translation
        // contexts, so correcting a spelling in one place alone would lose the title's
        // translation.
        const char* objectName;
        // Counts the other keys too. Full: 47 characters, Shift, Caps Lock, Backspace, space and
        // close make 52. Letters: 26 with Shift, Caps Lock, Backspace and close make 30. Keypad:
        // 10 with Backspace and close make 12.
        int keys;
        QSize size;
        bool fixedSize;
    };
    const Case cases[] = {
        {0, "Dialog_keyBoard", "Dialog_Keyboard", 52, {498, 182}, true},
        {1, "Dialog_Keyboard_Number", "Dialog_Keyboard_Number", 12, {309, 92}, false},
        {2, "Dialog_Keyboard_Character", "Dilaog_Keyboard_Character", 30, {394, 151}, false},
        {3, "Dialog_keyBoard", "Dialog_Keyboard", 52, {498, 182}, true},
        {7, "Dialog_keyBoard", "Dialog_Keyboard", 52, {498, 182}, true},
        {-1, "Dialog_keyBoard", "Dialog_Keyboard", 52, {498, 182}, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.type);
        QString className, objectName;
        int keys = 0, focusable = 0;
        QSize size, minimum, maximum;
        Qt::WindowFlags flags;
        bool parentless = false;
        EXPECT_EQ(withKeyboard(c.type, 10, 10,
                               [&](QDialog& k)
                               {
                                   className = k.metaObject()->className();
                                   objectName = k.objectName();
                                   for (QPushButton* b : k.findChildren<QPushButton*>())
                                   {
                                       ++keys;
                                       focusable += b->focusPolicy() != Qt::NoFocus;
                                   }
                                   size = k.size();
                                   minimum = k.minimumSize();
                                   maximum = k.maximumSize();
                                   flags = k.windowFlags();
                                   parentless = k.parentWidget() == nullptr;
                               }),
                  TQ_OK);
        EXPECT_EQ(className, c.className);
        EXPECT_EQ(objectName, c.objectName);
        EXPECT_EQ(keys, c.keys);
        EXPECT_EQ(focusable, 0) << "a key that takes the focus";
        EXPECT_EQ(size, c.size);
        // Fixed means that minimum and maximum both equal the size. For the other two keyboards it
        // is enough that one of them differs.
        EXPECT_EQ(minimum == c.size && maximum == c.size, c.fixedSize);
        // Exactly Qt::Popup, with what Qt itself adds to such a window.
        QWidget reference;
        // winId() forces the native window into being, and at that point Qt may complete the
        // flags. Without it the reference would carry the bare flags and could differ from a
        // keyboard that has been shown.
        reference.setWindowFlags(Qt::Popup);
        reference.winId();
        EXPECT_EQ(flags & Qt::WindowType_Mask, Qt::Popup);
        EXPECT_EQ(flags, reference.windowFlags());
        EXPECT_TRUE(parentless);
        EXPECT_TRUE(g_sent.empty());
    }
}

TEST_F(StagedKeyboard, EachCharacterOfTheTablesOnExactlyOneKey)
{
    // Several openings of each keyboard; within each, every table's
    // characters once on its row, and every label one character ("&&" the
    // ampersand).
    std::vector<std::string> fullDeals, letterDeals, digitDeals;
    // Five openings serve two checks: each deal is verified by itself, and the five are then
    // compared with one another below.
    for (int opening = 0; opening < 5; ++opening)
    {
        withKeyboard(0, 0, 0,
                     [&](QDialog& k)
                     {
                         EXPECT_TRUE(isDealOf(fullRow1(k), kLine1Off)) << fullRow1(k);
                         EXPECT_TRUE(isDealOf(fullRow2(k), kLine2Off)) << fullRow2(k);
                         EXPECT_TRUE(isDealOf(fullLetters(k), kLower)) << fullLetters(k);
                         // Only the unshifted faces are kept for the comparison between openings;
                         // the shifted ones are checked in place.
                         fullDeals.push_back(fullRow1(k) + fullRow2(k) + fullLetters(k));
                         clickKey(k, "pushButton_2_1");
                         EXPECT_TRUE(isDealOf(fullRow1(k), kLine1On)) << fullRow1(k);
                         EXPECT_TRUE(isDealOf(fullRow2(k), kLine2On)) << fullRow2(k);
                         EXPECT_TRUE(isDealOf(fullLetters(k), kUpper)) << fullLetters(k);
                         for (int c = 1; c <= 11; ++c)
                         {
                             QPushButton* key =
                                 keyNamed(k, QStringLiteral("pushButton_1_%1").arg(c));
                             // In a button's text a single ampersand marks a shortcut letter and
                             // is not drawn, so the key has to carry two to show one. It is looked
                             // for after Shift because the row has been switched to its other
                             // table by then.
                             if (keyChar(key->text()) == '&')
                             {
                                 EXPECT_EQ(key->text(), QString("&&"));
                             }
                         }
                     });
        withKeyboard(2, 0, 0,
                     [&](QDialog& k)
                     {
                         EXPECT_TRUE(isDealOf(numberedKeys(k, 26), kLower)) << numberedKeys(k, 26);
                         letterDeals.push_back(numberedKeys(k, 26));
                         clickKey(k, "pushButton_capslock");
                         EXPECT_TRUE(isDealOf(numberedKeys(k, 26), kUpper)) << numberedKeys(k, 26);
                     });
        withKeyboard(1, 0, 0,
                     [&](QDialog& k)
                     {
                         EXPECT_TRUE(isDealOf(numberedKeys(k, 10), kDigits)) << numberedKeys(k, 10);
                         digitDeals.push_back(numberedKeys(k, 10));
                     });
    }
    // Openings deal independently: five equal deals in a row would be a
    // fixed layout (chance 1 in 10!^4 for the keypad).
    for (const auto* deals : {&fullDeals, &letterDeals, &digitDeals})
    {
        // The first deal is free and the other four would each have to repeat it. For the keypad
        // that is 1 in 3628800 four times over, so a chance failure can be ruled out; one
        // differing deal is enough to pass.
        ASSERT_EQ(deals->size(), 5u);
        bool allEqual = true;
        for (const std::string& d : *deals)
            allEqual = allEqual && d == deals->front();
        EXPECT_FALSE(allEqual) << deals->front();
    }
}

// The expected list is built from the labels while clicking and then compared in full with what
// arrived. Order, omissions, doubled calls and calls from keys that should be silent therefore all
// count.
TEST_F(StagedKeyboard, EveryKeySendsWhatItShowsAndNothingElse)
{
    for (int type : {0, 1, 2})
    {
        SCOPED_TRACE(type);
        const Kind kind = kindOf(type);
        std::vector<Sent> want;
        withKeyboard(type, 0, 0,
                     [&](QDialog& k)
                     {
                         // Both Shift states of the full keyboard, both cases of the
                         // letters keyboard: every character of every table once.
                         const int rounds = kind == Digits ? 1 : 2;
                         // The keypad has one face, the other two have two. The toggle is clicked
                         // after round 0 only, so round 1 covers the second face.
                         for (int round = 0; round < rounds; ++round)
                         {
                             // The keys are fetched anew in each round because the toggle has
                             // changed the labels. Within a round they are read once before the
                             // first click, so a keyboard that dealt again after a character would
                             // be caught.
                             for (const auto& [key, c] : characterKeys(k, kind))
                             {
                                 // Inside the lambda a failed assertion ends the action, not the
                                 // test; the comparisons after the keyboard has closed still run.
                                 ASSERT_NE(key, nullptr);
                                 ASSERT_NE(c, '\0') << key->text().toStdString();
                                 clickWithMouse(key);
                                 want.push_back(text(c));
                             }
                             if (round == 0 && kind != Digits)
                                 clickWithMouse(keyNamed(
                                     k, kind == Full ? "pushButton_2_1" : "pushButton_shift"));
                         }
                         clickWithMouse(keyNamed(
                             k, kind == Full ? "pushButton_1_12" : "pushButton_backspace"));
                         want.push_back(kNull);
                         if (kind == Full)
                         {
                             clickWithMouse(keyNamed(k, "pushButton_5_1"));
                             want.push_back(text(' '));
                             // Caps Lock is clicked without adding to the expected list, which
                             // shows that it sends nothing. The letters keyboard's Caps Lock below
                             // is treated the same way, as is the toggle between the rounds.
                             clickWithMouse(keyNamed(k, "pushButton_2_12"));
                         }
                         if (kind == Letters)
                             clickWithMouse(keyNamed(k, "pushButton_capslock"));
                     });
        EXPECT_EQ(g_sent, want);
        std::string all;
        for (const Sent& s : g_sent)
            if (!s.null)
                all += s.key;
        // A second check that does not rely on labels: what was sent, nulls aside, must be the
        // tables reordered. For the full keyboard that is 47 characters in two states plus the
        // space, 95 in all.
        const std::string tables =
            kind == Full      ? kLine1Off + kLine2Off + kLower + kLine1On + kLine2On + kUpper + " "
            : kind == Letters ? kLower + kUpper
                              : kDigits;
        EXPECT_TRUE(isDealOf(all, tables)) << all;
    }
}

TEST_F(StagedKeyboard, FullKeyboardShiftAndCapsLock)
{
    // Declared outside the action because the last check needs it after the keyboard has closed.
    std::string upper;
    withKeyboard(0, 0, 0,
                 [&](QDialog& k)
                 {
                     // Fresh: lower case, unshifted rows, both toggles grey.
                     EXPECT_TRUE(isDealOf(fullLetters(k), kLower));
                     EXPECT_TRUE(isDealOf(fullRow1(k), kLine1Off));
                     EXPECT_EQ(styleOf(k, "pushButton_2_1"), kOff);
                     EXPECT_EQ(styleOf(k, "pushButton_2_12"), kOff);
                     // The starting layout, kept because the later steps compare against these
                     // exact strings. Being some deal of the right table would not be enough
                     // there.
                     const std::string row1 = fullRow1(k), row2 = fullRow2(k),
                                       letters = fullLetters(k);
                     upper = letters;
                     // In ASCII the cases lie 0x20 apart: 'a' 0x61 becomes 'A' 0x41. This holds
                     // because the letters were just checked to be lower case.
                     for (char& c : upper)
                         c = static_cast<char>(c - 0x20);

                     // Shift: shifted rows, the same letters in upper case in place.
                     clickKey(k, "pushButton_2_1");
                     EXPECT_EQ(styleOf(k, "pushButton_2_1"), kOn);
                     EXPECT_TRUE(isDealOf(fullRow1(k), kLine1On));
                     EXPECT_TRUE(isDealOf(fullRow2(k), kLine2On));
                     EXPECT_EQ(fullLetters(k), upper);
                     // Kept to show that Caps Lock, clicked later with Shift on, does not deal the
                     // shifted rows again.
                     const std::string row1Shifted = fullRow1(k), row2Shifted = fullRow2(k);

                     // A letter with Shift on leaves Shift on.
                     clickKey(k, "pushButton_3_1");
                     EXPECT_EQ(styleOf(k, "pushButton_2_1"), kOn);
                     EXPECT_EQ(fullLetters(k), upper);

                     // Shift again: exactly the layout of before, no new deal.
                     clickKey(k, "pushButton_2_1");
                     EXPECT_EQ(fullRow1(k), row1);
                     EXPECT_EQ(fullRow2(k), row2);
                     EXPECT_EQ(fullLetters(k), letters);
                     EXPECT_EQ(styleOf(k, "pushButton_2_1"), kOff);

                     // Shift on, then Caps Lock on: lower case, the shifted rows.
                     clickKey(k, "pushButton_2_1");
                     clickKey(k, "pushButton_2_12");
                     EXPECT_EQ(styleOf(k, "pushButton_2_1"), kOn);
                     EXPECT_EQ(styleOf(k, "pushButton_2_12"), kOn);
                     // Shift and Caps Lock cancel each other for the letters, which are in upper
                     // case when exactly one of them is on. The two symbol rows follow Shift
                     // alone.
                     EXPECT_EQ(fullLetters(k), letters);
                     EXPECT_EQ(fullRow1(k), row1Shifted);
                     EXPECT_EQ(fullRow2(k), row2Shifted);

                     // Caps Lock alone: upper case, the unshifted rows.
                     clickKey(k, "pushButton_2_1");
                     EXPECT_EQ(fullLetters(k), upper);
                     EXPECT_EQ(fullRow1(k), row1);
                     EXPECT_EQ(styleOf(k, "pushButton_2_1"), kOff);
                     EXPECT_EQ(styleOf(k, "pushButton_2_12"), kOn);
                 });
    // The one letter clicked, in upper case.
    ASSERT_EQ(upper.size(), 26u);
    // upper[0] is the character of pushButton_3_1, clicked once with Shift on. A single entry also
    // proves that the toggle clicks sent nothing.
    EXPECT_EQ(g_sent, std::vector<Sent>{text(upper[0])});
}

// Unlike the full keyboard, which returns to its earlier layout, this one must show a new order
// after each click on Shift or Caps Lock.
TEST_F(StagedKeyboard, LettersKeyboardDealsAnewAtEveryToggle)
{
    withKeyboard(2, 0, 0,
                 [&](QDialog& k)
                 {
                     EXPECT_EQ(styleOf(k, "pushButton_shift"), kOff);
                     EXPECT_EQ(styleOf(k, "pushButton_capslock"), kOff);
                     std::vector<std::string> deals = {numberedKeys(k, 26)};
                     struct Step
                     {
                         const char* key;
                         // References are enough here, since the tables and styles they name are
                         // at namespace scope and outlive the steps.
                         const std::string& table;
                         const QString& shift;
                         const QString& caps;
                     };
                     // The steps build on one another, so their order matters. The case is upper
                     // when exactly one toggle is on: Caps Lock alone gives upper, adding Shift
                     // gives lower, and taking Caps Lock off again leaves Shift alone and upper.
                     const Step steps[] = {
                         {"pushButton_shift", kUpper, kOn, kOff},
                         {"pushButton_shift", kLower, kOff, kOff},
                         {"pushButton_capslock", kUpper, kOff, kOn},
                         {"pushButton_shift", kLower, kOn, kOn},
                         {"pushButton_capslock", kUpper, kOn, kOff},
                     };
                     for (const Step& s : steps)
                     {
                         clickKey(k, s.key);
                         EXPECT_TRUE(isDealOf(numberedKeys(k, 26), s.table)) << s.key;
                         EXPECT_EQ(styleOf(k, "pushButton_shift"), s.shift);
                         EXPECT_EQ(styleOf(k, "pushButton_capslock"), s.caps);
                         deals.push_back(numberedKeys(k, 26));
                     }
                     // Each toggle deals anew: the letters' order (case aside)
                     // changes every time (the same order twice: 1 in 26!).
                     for (size_t i = 1; i < deals.size(); ++i)
                     {
                         std::string a = deals[i - 1], b = deals[i];
                         // Setting bit 0x20 turns 'A' 0x41 into 'a' 0x61 and leaves 'a' as it is.
                         // Without this folding the change of case alone would make neighbouring
                         // deals differ, and the check would prove nothing.
                         for (char& c : a)
                             c = static_cast<char>(c | 0x20);
                         for (char& c : b)
                             c = static_cast<char>(c | 0x20);
                         EXPECT_NE(a, b) << i;
                     }
                 });
    EXPECT_TRUE(g_sent.empty());
}

TEST_F(StagedKeyboard, CloseKeyEscapeAndAClickOutsideEndWithZero)
{
    enum Ending
    {
        CloseKey,
        Escape,
        ClickOutside
    };
    for (int type : {0, 1, 2})
        for (Ending ending : {CloseKey, Escape, ClickOutside})
        {
            SCOPED_TRACE(std::to_string(type) + " ending " + std::to_string(ending));
            bool closed = false;
            // Opened away from the corner so that a point 30 pixels left of and above the window
            // still lies on the desktop.
            const unsigned long result =
                withKeyboard(type, 200, 150,
                             [&](QDialog& k)
                             {
                                 if (ending == CloseKey)
                                     clickWithMouse(keyNamed(k, "pushButton_close"));
                                 else if (ending == Escape)
                                     QTest::keyClick(&k, Qt::Key_Escape);
                                 else
                                     QTest::mouseClick(k.windowHandle(), Qt::LeftButton,
                                                       Qt::NoModifier, QPoint(-30, -30));
                                 // Read right after the event and inside the action, while the
                                 // dialog is certain to exist. It shows that this very input
                                 // closed the keyboard, and not whatever ends it after the action.
                                 closed = !k.isVisible();
                             });
            // Being dismissed is a normal end: the three ways give the same result as typing does,
            // and none of them calls the callback.
            EXPECT_EQ(result, TQ_OK);
            EXPECT_TRUE(closed);
            EXPECT_TRUE(g_sent.empty());
        }
}

TEST_F(StagedKeyboard, ItOpensOnTheDesktopWhereverAsked)
{
    const QRect desktop = QApplication::desktop()->geometry();
    const int W = desktop.width(), H = desktop.height();
    struct Case
    {
        int type;
        int w, h;
    };
    // The sizes are those EachTypeOpensItsKeyboardAsAPopup expects. They are repeated here because
    // the limits below are computed from them.
    for (const Case& c : {Case{0, 498, 182}, Case{2, 394, 151}, Case{1, 309, 92}})
    {
        struct Place
        {
            int x, y, wantX, wantY;
        };
        // Each coordinate is limited by itself to 0 at the low end and to desktop minus window at
        // the high end. At x = W - 498 the full keyboard just fits; at W - 497 it would stick out
        // by one pixel and moves back to W - 498. The plain 100,120 case needs a desktop with room
        // for it.
        const Place places[] = {
            {-50, -50, 0, 0},
            {100, 120, 100, 120},
            {W - c.w, H - c.h, W - c.w, H - c.h},
            {W - c.w + 1, 10, W - c.w, 10},
            {10, H - c.h + 1, 10, H - c.h},
            {5000, 5000, W - c.w, H - c.h},
            {-1, H, 0, H - c.h},
        };
        for (const Place& p : places)
        {
            QPoint at;
            withKeyboard(c.type, p.x, p.y,
                         [&](QDialog& k)
                         {
                             // The offscreen platform puts every window's client area
                             // inside a frame of its own drawing, a popup's too.
                             const QMargins frame = k.windowHandle()->frameMargins();
                             at = k.pos() - QPoint(frame.left(), frame.top());
                         });
            EXPECT_EQ(at, QPoint(p.wantX, p.wantY))
                << "type " << c.type << " asked at " << p.x << "," << p.y;
        }
    }
}

TEST_F(StagedKeyboard, PhysicalKeysOnTheFullKeyboard)
{
    struct Step
    {
        int key;
        const char* text;
        Qt::KeyboardModifiers modifiers;
        quint32 native;
        QEvent::Type type;
        // The exact calls this one event must cause. An empty list means that the key sends
        // nothing.
        std::vector<Sent> want;
    };
    const auto press = QEvent::KeyPress;
    const auto release = QEvent::KeyRelease;
    const Qt::KeyboardModifiers none = Qt::NoModifier;
    // Letters take the case the platform gave them; when an event carries no
    // letter, the flags of the physical Shift and Caps Lock keys decide.
    const Step steps[] = {
        {Qt::Key_A, "a", none, 0, press, {text('a')}},
        {Qt::Key_A, "A", Qt::ShiftModifier, 0, press, {text('A')}},
        {Qt::Key_Z, "Z", none, 0, press, {text('Z')}},
        {Qt::Key_1, "1", none, 0, press, {text('1')}},
        {Qt::Key_Exclam, "!", Qt::ShiftModifier, 0, press, {text('!')}},
        {Qt::Key_Ampersand, "&", Qt::ShiftModifier, 0, press, {text('&')}},
        {Qt::Key_AsciiTilde, "~", Qt::ShiftModifier, 0, press, {text('~')}},
        {Qt::Key_Backslash, "\\", none, 0, press, {text('\\')}},
        {Qt::Key_Space, " ", none, 0, press, {text(' ')}},
        {Qt::Key_Backspace, "\b", none, 0, press, {kNull}},
        {Qt::Key_Return, "\r", none, 0, press, {}},
        {Qt::Key_Enter, "\r", Qt::KeypadModifier, 0, press, {}},
        {Qt::Key_Tab, "\t", none, 0, press, {}},
        {Qt::Key_F1, "", none, 0, press, {}},
        {Qt::Key_A, "a", none, 0, release, {}},
        // A letter without text: lower case, then with the flags.
        {Qt::Key_A, "\x01", Qt::ControlModifier, 0, press, {text('a')}},
        {Qt::Key_Shift, "", Qt::ShiftModifier, 0, press, {}},
        {Qt::Key_B, "", Qt::ShiftModifier, 0, press, {text('B')}},
        {Qt::Key_CapsLock, "", none, 0x10, press, {}},
        {Qt::Key_B, "", Qt::ShiftModifier, 0, press, {text('b')}},
        {Qt::Key_Shift, "", none, 0, release, {}},
        {Qt::Key_B, "", none, 0, press, {text('B')}},
        {Qt::Key_CapsLock, "", none, 0x12, press, {}},
        {Qt::Key_B, "", none, 0, press, {text('b')}},
        // The event's text beats the flags.
        {Qt::Key_Shift, "", Qt::ShiftModifier, 0, press, {}},
        {Qt::Key_C, "c", Qt::ShiftModifier, 0, press, {text('c')}},
        {Qt::Key_Shift, "", none, 0, release, {}},
    };
    // Read before Escape is sent. It would be false if Return, Enter or Tab had closed the dialog,
    // which Return does on the keypad.
    bool open = false;
    withKeyboard(
        0, 0, 0,
        [&](QDialog& k)
        {
            // The steps run on one opening because Shift and Caps Lock presses carry over to later
            // ones. With Shift held, B without text gives 'B'; after the Caps Lock press with 0x10
            // it gives 'b'; releasing Shift gives 'B' again; the Caps Lock press with 0x12 returns
            // it to 'b'. Reordering the steps changes what they expect.
            for (const Step& s : steps)
            {
                SCOPED_TRACE(std::string("key ") + std::to_string(s.key) + " text " + s.text);
                g_sent.clear();
                pressKey(k, s.key, QString::fromLatin1(s.text), s.modifiers, s.native, s.type);
                EXPECT_EQ(g_sent, s.want);
            }
            // The on-screen Shift leaves physical keys alone.
            clickKey(k, "pushButton_2_1");
            // With the on-screen Shift on, a physical D still sends 'd' and 1 still sends '1': the
            // on-screen toggle and the physical keys' flags are separate states.
            g_sent.clear();
            pressKey(k, Qt::Key_D, "d");
            pressKey(k, Qt::Key_1, "1");
            EXPECT_EQ(g_sent, (std::vector<Sent>{text('d'), text('1')}));
            open = k.isVisible();
            // Escape is the dialog's: it closes the keyboard.
            g_sent.clear();
            QTest::keyClick(&k, Qt::Key_Escape);
            EXPECT_FALSE(k.isVisible());
        });
    EXPECT_TRUE(open) << "Return or another key closed the keyboard";
    // g_sent was emptied just before Escape, so this says that Escape itself sends nothing.
    EXPECT_TRUE(g_sent.empty());
}

TEST_F(StagedKeyboard, PhysicalKeysOnTheLettersAndDigitsKeyboardsSendNothing)
{
    for (int type : {2, 1})
    {
        SCOPED_TRACE(type);
        // The starting values are the wrong answers for the keypad, and the first is wrong for
        // both keyboards, so a skipped action fails.
        bool openAfterKeys = false, openAfterReturn = true;
        const unsigned long result = withKeyboard(type, 0, 0,
                                                  [&](QDialog& k)
                                                  {
                                                      // Space would press a button that has the focus.
                                                      // Nothing may be sent here, which fits the keys
                                                      // refusing focus.
                                                      QTest::keyClick(&k, Qt::Key_Space);
                                                      QTest::keyClick(&k, 'a');
                                                      QTest::keyClick(&k, 'A');
                                                      QTest::keyClick(&k, '1');
                                                      QTest::keyClick(&k, Qt::Key_Backspace);
                                                      openAfterKeys = k.isVisible();
                                                      // Return: the keypad's default button, its
                                                      // close key; the letters keyboard has none.
                                                      QTest::keyClick(&k, Qt::Key_Return);
                                                      openAfterReturn = k.isVisible();
                                                  });
        EXPECT_EQ(result, TQ_OK);
        EXPECT_TRUE(g_sent.empty());
        EXPECT_TRUE(openAfterKeys);
        EXPECT_EQ(openAfterReturn, type == 2);
    }
}

TEST_F(StagedKeyboard, KeysReachALineEditThroughRedrawEdit)
{
    for (int type : {0, 1, 2})
    {
        SCOPED_TRACE(type);
        QWidget window;
        QLineEdit edit(&window);
        edit.setEchoMode(QLineEdit::Password);
        // Six is small enough for the nine characters below to run into the limit, and more than
        // the four typed first.
        edit.setMaxLength(6);
        window.show();
        g_edit = &edit;
        std::string typed;
        std::vector<QString> seen;
        withKeyboard(
            type, 0, 0,
            [&](QDialog& k)
            {
                // Fetched once, which is enough because no toggle is clicked in this test. Nine
                // keys are used, and the keypad, the smallest, has ten.
                const auto keys = characterKeys(k, kindOf(type));
                const char* backspace =
                    kindOf(type) == Full ? "pushButton_1_12" : "pushButton_backspace";
                for (size_t i = 0; i < 4; ++i)
                {
                    clickWithMouse(keys[i].first);
                    typed += keys[i].second;
                }
                // text() gives the real content even in password mode; the masked form would be
                // displayText().
                seen.push_back(edit.text());
                clickWithMouse(keyNamed(k, backspace));
                seen.push_back(edit.text());
                // The field's maximum length holds.
                for (size_t i = 4; i < 9; ++i)
                    clickWithMouse(keys[i].first);
                seen.push_back(edit.text());
                for (int i = 0; i < 7; ++i)
                    clickWithMouse(keyNamed(k, backspace));
                seen.push_back(edit.text());
            },
            keyIntoEdit);
        g_edit = nullptr;
        ASSERT_EQ(seen.size(), 4u);
        EXPECT_EQ(seen[0], QString::fromStdString(typed));
        EXPECT_EQ(seen[1], QString::fromStdString(typed.substr(0, 3)));
        EXPECT_EQ(seen[2].size(), 6);
        EXPECT_TRUE(seen[2].startsWith(QString::fromStdString(typed.substr(0, 3))));
        EXPECT_EQ(seen[3], QString());
        // 4 characters, 1 backspace, 5 characters and 7 backspaces make 17 calls. The field goes
        // from 4 to 3, stops at 6 though 8 were asked for, and is empty after six backspaces. The
        // keyboard still reports the keys that a full or an empty field ignores.
        EXPECT_EQ(g_sent.size(), 4u + 1 + 5 + 7);
    }
}

TEST_F(StagedKeyboard, TitleInEachLanguage)
{
    StagedLanguage staged;
    ASSERT_EQ(g_ui.TQUI_InitCtx(), 1u);
    struct Title
    {
        int type;
        const char* context;
        const char* key;
    };
    const Title titles[] = {
        {0, "Dialog_Keyboard", "KeyBoard"},
        {2, "Dilaog_Keyboard_Character", "KeyBoard"},
        {1, "Dialog_Keyboard_Number", "Dialog"},
    };
    for (const char* code : {"2052", "1028", "1033", "1031"})
    {
        // Set before the keyboards open, so that each one takes its title under this language; a
        // fresh keyboard is opened for every title.
        staged.set(code);
        const TsCatalog ts = readTsFile(std::string(TQ_TS_DIR) + "/" + code + ".ts");
        for (const Title& t : titles)
        {
            SCOPED_TRACE(std::string(code) + " " + t.context);
            QString title;
            withKeyboard(t.type, 0, 0, [&](QDialog& k) { title = k.windowTitle(); });
            // Without a translation file (1031) the key itself.
            const TsMessage* m = ts.find(t.context, t.key);
            // m points into ts, which lives until the end of this language's round. The fallback
            // to the key is meant for 1031 alone, hence the assertion below: in the other
            // languages it would hide a missing entry.
            const QString want = m ? m->translation : QString(t.key);
            if (std::string(code) != "1031")
            {
                ASSERT_NE(m, nullptr);
            }
            EXPECT_EQ(title, want);
            // The comparison above would also pass if the catalogue's translation and the title
            // were both empty.
            EXPECT_NE(title, QString()) << "empty title";
        }
    }
    g_ui.TQUI_FreeCtx();
}

TEST_F(StagedKeyboard, WithoutACallbackOrOffTheGuiThreadNothingIsShown)
{
    for (int type : {0, 1, 2, 7})
    {
        // Counts hidden windows as well, so a keyboard that was created and left behind without
        // being shown is noticed too.
        const int before = QApplication::topLevelWidgets().size();
        EXPECT_EQ(g_ui.TQUI_ShowKeyBoard(nullptr, type, 0, 0), TQ_ERROR_INVALID_ARG);
        std::atomic<unsigned long> result{0};
        // The callback is valid here, so the thread is the only reason left for a refusal. The
        // join comes before the result is read, and the type 7 round covers the fallback to the
        // full keyboard.
        std::thread worker([&] { result = g_ui.TQUI_ShowKeyBoard(recordKey, type, 0, 0); });
        worker.join();
        EXPECT_EQ(result.load(), TQ_ERROR_INVALID_ARG);
        EXPECT_EQ(QApplication::topLevelWidgets().size(), before);
    }
}

// The deal one process makes: the three keyboards' keys, Shift on and off.
std::string dealOfThisProcess()
{
    // With 11, 10 and 26 keys for the full keyboard, 11 and 10 more after Shift, then 26 and 10,
    // the line has 104 characters. The shifted letters are left out because they repeat the order
    // of the lower-case ones.
    std::string deal;
    withKeyboard(0, 0, 0,
                 [&](QDialog& k)
                 {
                     deal += fullRow1(k) + fullRow2(k) + fullLetters(k);
                     clickKey(k, "pushButton_2_1");
                     deal += fullRow1(k) + fullRow2(k);
                 });
    withKeyboard(2, 0, 0, [&](QDialog& k) { deal += numberedKeys(k, 26); });
    withKeyboard(1, 0, 0, [&](QDialog& k) { deal += numberedKeys(k, 10); });
    return deal;
}

TEST_F(StagedKeyboard, TwoProcessesDealDifferently)
{
    std::vector<std::string> deals;
    for (int run = 0; run < 2; ++run)
    {
        QProcess child;
        // Starts this same program again. main handles the argument before the test framework is
        // set up, so the child prints its deal and runs no tests.
        child.start("/proc/self/exe", {"--print-deal"});
        ASSERT_TRUE(child.waitForFinished(60000));
        ASSERT_EQ(child.exitCode(), 0) << child.readAllStandardError().toStdString();
        deals.push_back(child.readAllStandardOutput().trimmed().toStdString());
    }
    // kLower is there twice, once for the full keyboard and once for the letters keyboard.
    // Checking the content first keeps two broken outputs from passing merely because they differ.
    const std::string tables =
        kLine1Off + kLine2Off + kLower + kLine1On + kLine2On + kLower + kDigits;
    for (const std::string& d : deals)
        EXPECT_TRUE(isDealOf(d, tables)) << d;
    EXPECT_NE(deals[0], deals[1]);
}

TEST_F(StagedKeyboard, AFailingRandomSourceShowsNoKeyboard)
{
    // In this style the child starts the program afresh and runs this test up to the statement,
    // instead of continuing from a fork of a process that may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In a child of its own: the failure cannot be undone.
    EXPECT_EXIT(
        {
            // Fonts and styles are loaded before: the font configuration's XML
            // parser aborts the process when it finds no entropy.
            for (int type : {0, 1, 2})
                withKeyboard(type, 0, 0, [](QDialog&) {});
            if (!makeGetrandomFail(EIO))
                _exit(2);
            int wrong = 0;
            for (int type : {0, 1, 2})
            {
                // Expectations failed in the child would not reach the parent's report, so faults
                // are added up and passed on through the exit code and the printed count. Exit
                // code 2 stands apart for a random source that could not be made to fail.
                g_sent.clear();
                wrong += g_ui.TQUI_ShowKeyBoard(recordKey, type, 0, 0) != TQ_ERROR_GENERAL;
                // Looks at visibility and not at the number of windows, since the openings made
                // beforehand may have left hidden ones.
                for (QWidget* w : QApplication::topLevelWidgets())
                    wrong += w->isVisible();
                wrong += !g_sent.empty();
            }
            std::fprintf(stderr, "wrong %d\n", wrong);
            _exit(wrong == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "wrong 0");
}

int main(int argc, char** argv)
{
    // Tested before anything else so that standard output carries the deal alone; the parent takes
    // the whole output as the deal.
    if (argc == 2 && std::strcmp(argv[1], "--print-deal") == 0)
    {
        const std::string runtime = makeRuntimeDir();
        // Stays 1 until the deal has been printed, so the parent's check of the exit code catches
        // a library that did not open. The reason goes to standard error, which the parent shows.
        int rc = 1;
        {
            // The inner block destroys the application before the directory is removed, so that
            // nothing of Qt's is still using it.
            QApplication app(argc, argv);
            std::string why;
            if (g_ui.open(TQ_PATH_LIB_TQUI, &why))
            {
                std::printf("%s\n", dealOfThisProcess().c_str());
                rc = 0;
            }
            else
                std::fprintf(stderr, "%s\n", why.c_str());
        }
        // rmdir removes an empty directory only, and its result is ignored: a directory left
        // behind does not change the exit code.
        rmdir(runtime.c_str());
        return rc;
    }
    return runInQApplication(argc, argv);
}
