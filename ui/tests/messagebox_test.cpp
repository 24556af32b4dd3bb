// TQUI_MessageBox of the staged libTQUI (offscreen): every icon and button
// row of the type word, each button clicked, Escape and the close button,
// the Win32-style result, the place and flags asked by topMost, the texts in
// the language of the staged Language.ini, and the refusal off the GUI thread.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <QAbstractButton>
#include <QDesktopWidget>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include "LanguageHelper.h"
#include "TsCatalog.h"
#include "UiTestSupport.h"
#include "tq_paths.h"

namespace
{
// One button the box must show. The key is looked up in the translators' catalog before it is
// compared, so it must match the catalog's spelling exactly, "Rerty" included.
struct ExpectedButton
{
    const char* key;
    QMessageBox::ButtonRole role;
    unsigned long result;  // when this button is clicked
};

// One row of kSets. The order of the buttons serves only the table: defaultButton indexes it and
// the tests walk it, but the box's own button order is not compared.
struct ExpectedSet
{
    std::vector<ExpectedButton> buttons;
    int defaultButton;     // index, -1 none
    unsigned long escape;  // result of Escape and of the close button
};

const QMessageBox::ButtonRole A = QMessageBox::AcceptRole;
const QMessageBox::ButtonRole R = QMessageBox::RejectRole;
const QMessageBox::ButtonRole Y = QMessageBox::YesRole;
const QMessageBox::ButtonRole N = QMessageBox::NoRole;

// The button sets by type & 0x0F.
const ExpectedSet kSets[] = {
    {{{"Ok", A, 1}}, -1, 1},
    {{{"Ok", A, 1}, {"Cancel", R, 2}}, 0, 2},
    {{{"Abort", R, 2}, {"Rerty", A, 1}, {"Ignore", A, 1}}, 2, 2},
    {{{"Yes", Y, 6}, {"No", N, 7}, {"Cancel", R, 2}}, 0, 2},
    {{{"Yes", Y, 6}, {"No", N, 7}}, 0, 7},
    {{{"Rerty", A, 1}, {"Cancel", R, 2}}, 1, 2},
};

// Picks the row by the low four bits, and the values 6 to 15 fall back to the single Ok row. For
// example 0x131 & 0x0F is 1, which gives Ok and Cancel, while 0x07 gives Ok alone.
const ExpectedSet& expectedSet(unsigned int type)
{
    return (type & 0x0F) <= 5 ? kSets[type & 0x0F] : kSets[0];
}

// The icon by the high nibble of the low byte, 0x00 to 0xF0.
const QMessageBox::Icon kIcons[16] = {
    QMessageBox::Warning,     QMessageBox::Critical, QMessageBox::Question, QMessageBox::Warning,
    QMessageBox::Information, QMessageBox::Warning,  QMessageBox::Warning,  QMessageBox::Warning,
    QMessageBox::Warning,     QMessageBox::Warning,  QMessageBox::Warning,  QMessageBox::Warning,
    QMessageBox::Warning,     QMessageBox::Warning,  QMessageBox::Warning,  QMessageBox::Warning,
};

// The mask after the shift drops the bits above the low byte: 0x131 >> 4 is 0x13, masked to 3,
// which is Warning. Type 16 gives index 1, Critical.
QMessageBox::Icon expectedIcon(unsigned int type)
{
    return kIcons[(type >> 4) & 0x0F];
}

// What the box showed while it was open.
struct Seen
{
    // These are copies taken inside the modal loop, so a test can check them after the call has
    // returned and the box is closed.
    QString title, text;
    // NoIcon appears nowhere in kIcons, so a Seen that was never filled fails the icon checks
    // instead of passing by chance.
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    std::vector<std::pair<QString, QMessageBox::ButtonRole>> buttons;
    QString defaultButton;
    QPoint pos;
    Qt::WindowFlags flags;
};

// How run() ends the box. Only Click uses the caption passed to run(); the other two ignore it.
enum class Ending
{
    Click,
    Escape,
    Close
};

// Loads the staged library once for the suite and gives each test a fresh context in English.
// run() is the way the tests open a box and get back both its result and what it showed.
class StagedMessageBox : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        std::string why;
        ASSERT_TRUE(ui.open(TQ_PATH_LIB_TQUI, &why)) << why;
    }

    void SetUp() override
    {
        // The staged language and the catalog read below must be the same one, because en() gives
        // the expected texts for whatever the box shows.
        staged.set("1033");
        ASSERT_EQ(ui.TQUI_InitCtx(), 1u);
        english = tqtest::readTsFile(std::string(TQ_TS_DIR) + "/1033.ts");
    }
    void TearDown() override { ui.TQUI_FreeCtx(); }

    // The key must exist in the 1033 catalog, since the found message is dereferenced without a
    // check.
    QString en(const char* key) const { return english.find("QObject", key)->translation; }

    // Shows the box, records what it shows and ends it the given way
    // (clicking the button with the translated caption clickText).
    unsigned long run(const char* text, const char* caption, unsigned int type, short topMost,
                      Ending ending, const QString& clickText, Seen* seen)
    {
        // The handler has to be registered before the call at the end, which blocks until the box
        // closes. The parameters are captured by copy; seen is a pointer, so what is written
        // through it reaches the caller.
        tqtest::onNextModal(
            [=](QWidget* w)
            {
                auto* box = qobject_cast<QMessageBox*>(w);
                if (box == nullptr)
                {
                    ADD_FAILURE() << "the modal window is no message box";
                    // Closing the unexpected window lets the blocked call return, so the test
                    // fails rather than hangs.
                    w->close();
                    return;
                }
                seen->title = box->windowTitle();
                seen->text = box->text();
                seen->icon = box->icon();
                seen->pos = box->pos();
                seen->flags = box->windowFlags();
                // A box without a default button is recorded as an empty string, which is what a
                // defaultButton of -1 is compared with.
                seen->defaultButton =
                    box->defaultButton() ? box->defaultButton()->text() : QString();
                QAbstractButton* target = nullptr;
                for (QAbstractButton* b : box->buttons())
                {
                    // The caption is matched in its translated form, so clickText must come from
                    // the same language the box is shown in.
                    seen->buttons.push_back({b->text(), box->buttonRole(b)});
                    if (b->text() == clickText)
                        target = b;
                }
                if (ending == Ending::Escape)
                    QTest::keyClick(box, Qt::Key_Escape);
                else if (ending == Ending::Close)
                    box->close();
                else if (target != nullptr)
                    QTest::mouseClick(target, Qt::LeftButton);
                else
                {
                    ADD_FAILURE() << "no button " << clickText.toStdString();
                    // With no button to click the box would stay open for good, so it is ended
                    // here after the failure is recorded.
                    box->done(0);
                }
            });
        return ui.TQUI_MessageBox(text, caption, type, topMost);
    }

    static tqtest::StagedTQUI ui;
    tqtest::StagedLanguage staged;
    tqtest::TsCatalog english;
};
tqtest::StagedTQUI StagedMessageBox::ui;
}  // namespace

TEST_F(StagedMessageBox, EveryIconOfTheHighNibble)
{
    for (unsigned int high = 0; high < 16; ++high)
    {
        // The low nibble stays 0, so each of the 16 types has the single Ok button and clicking it
        // returns 1; only the icon changes.
        const unsigned int type = high << 4;
        SCOPED_TRACE(type);
        Seen seen;
        EXPECT_EQ(
            run("Pin_Locked", "MessageBox_Title_Notice", type, 0, Ending::Click, en("Ok"), &seen),
            1u);
        EXPECT_EQ(seen.icon, expectedIcon(type));
    }
}

TEST_F(StagedMessageBox, EveryButtonRowThroughEachButtonEscapeAndClose)
{
    // Only the low byte counts: 0x131 is type 0x31.
    for (unsigned int type : {0x00u, 0x01u, 0x02u, 0x03u, 0x04u, 0x05u, 0x06u, 0x07u, 0x08u, 0x09u,
                              0x0Au, 0x0Bu, 0x0Cu, 0x0Du, 0x0Eu, 0x0Fu, 0x31u, 0x131u})
    {
        // Each type is opened once per button and twice more for Escape and close. Type 0x03 has
        // three buttons, so it is opened five times.
        const ExpectedSet& want = expectedSet(type);
        std::vector<std::pair<Ending, size_t>> endings;
        for (size_t i = 0; i < want.buttons.size(); ++i)
            endings.push_back({Ending::Click, i});
        // The index 0 here is only a filler that keeps the caption lookup below in range; run()
        // does not click for these endings.
        endings.push_back({Ending::Escape, 0});
        endings.push_back({Ending::Close, 0});
        for (const auto& [ending, index] : endings)
        {
            SCOPED_TRACE("type " + std::to_string(type) + " ending " +
                         std::to_string(static_cast<int>(ending)) + " button " +
                         std::to_string(index));
            Seen seen;
            const unsigned long result = run("Pin_Locked", "MessageBox_Title_Notice", type, 0,
                                             ending, en(want.buttons[index].key), &seen);
            const unsigned long expected =
                ending == Ending::Click ? want.buttons[index].result : want.escape;
            EXPECT_EQ(result, expected);
            EXPECT_EQ(seen.icon, expectedIcon(type));

            // Each caption once, with its role, none else.
            ASSERT_EQ(seen.buttons.size(), want.buttons.size());
            for (const ExpectedButton& b : want.buttons)
            {
                // The search ignores order. Together with the size check above, finding each
                // expected pair means that no other button is there.
                bool found = false;
                for (const auto& s : seen.buttons)
                    found = found || (s.first == en(b.key) && s.second == b.role);
                EXPECT_TRUE(found) << b.key;
            }
            EXPECT_EQ(seen.defaultButton, want.defaultButton < 0
                                              ? QString()
                                              : en(want.buttons[want.defaultButton].key));
        }
    }
}

TEST_F(StagedMessageBox, TopMostPlacesTheBoxBesideTheCentreAndOnTop)
{
    // The expected place is computed from this size: on a desktop of 800 by 600 it is x = 400 +
    // 180 = 580 and y = 300 - 100 = 200.
    const QRect desktop = QApplication::desktop()->geometry();
    // Any value but zero must count as set. -1 covers the negative side, and 0x100 has a low byte
    // of 0, so it would be lost if only that byte were looked at.
    for (short topMost : {short(1), short(-1), short(0x100)})
    {
        SCOPED_TRACE(topMost);
        Seen seen;
        EXPECT_EQ(
            run("Pin_Locked", "MessageBox_Title_Notice", 16, topMost, Ending::Close, "", &seen),
            1u);
        EXPECT_EQ(seen.pos, QPoint(desktop.width() / 2 + 180, desktop.height() / 2 - 100));
        EXPECT_TRUE(seen.flags & Qt::WindowStaysOnTopHint);
        // The flags were replaced: the box is no longer of the dialog type.
        EXPECT_EQ(seen.flags & Qt::WindowType_Mask, Qt::Window);
    }
    // The counterpart with topMost 0, which shows that the hint and the changed window type come
    // from topMost and not from the box itself.
    Seen plain;
    run("Pin_Locked", "MessageBox_Title_Notice", 16, 0, Ending::Close, "", &plain);
    EXPECT_FALSE(plain.flags & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(plain.flags & Qt::WindowType_Mask, Qt::Dialog);
}

TEST_F(StagedMessageBox, TextsAreTranslatedKeysUsedWhole)
{
    // The cases cover known keys, unknown keys shown as they are, null pointers shown as empty
    // texts, a key of 300 characters that must not be cut, and UTF-8 text that is no key.
    struct Case
    {
        const char* text;
        const char* caption;
        QString wantText, wantTitle;
    };
    const std::string longKey(300, 'k');  // longer than the 259 bytes callers use
    const Case cases[] = {
        {"Pin_Locked", "MessageBox_Title_Notice", en("Pin_Locked"), en("MessageBox_Title_Notice")},
        {"No_Such_Key", "Another_Key", "No_Such_Key", "Another_Key"},
        {nullptr, nullptr, "", ""},
        {longKey.c_str(), "MessageBox_Title_Notice", QString::fromStdString(longKey),
         en("MessageBox_Title_Notice")},
        {"\xE5\xAF\x86\xE9\x92\xA5", "", QString::fromUtf8("\xE5\xAF\x86\xE9\x92\xA5"), ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        Seen seen;
        // Type 64 is 0x40, so the box has the Ok button alone, and Escape on it returns 1 as a
        // click would.
        EXPECT_EQ(run(c.text, c.caption, 64, 0, Ending::Escape, "", &seen), 1u);
        EXPECT_EQ(seen.text, c.wantText);
        EXPECT_EQ(seen.title, c.wantTitle);
        // The box's translator went with it.
        EXPECT_EQ(tqlang::translateKey("Pin_Locked"), "Pin_Locked");
    }
}

TEST_F(StagedMessageBox, LanguageIsReadAtEachCallAndDefaultsBeforeInitCtx)
{
    const char* const codes[] = {"2052", "1028", "1033"};
    for (const char* code : codes)
    {
        SCOPED_TRACE(code);
        // The language changes with no new TQUI_InitCtx in between, so the box passes only if the
        // choice is read again when it opens.
        staged.set(code);
        const tqtest::TsCatalog ts =
            tqtest::readTsFile(std::string(TQ_TS_DIR) + "/" + code + ".ts");
        Seen seen;
        run("Pin_Locked", "MessageBox_Title_Notice", 49, 0, Ending::Escape, "", &seen);
        EXPECT_EQ(seen.text, ts.find("QObject", "Pin_Locked")->translation);
        EXPECT_EQ(seen.title, ts.find("QObject", "MessageBox_Title_Notice")->translation);
        // Type 49 is 0x31, whose low nibble 1 stands for the row with Ok and Cancel.
        ASSERT_EQ(seen.buttons.size(), 2u);
    }

    // Without the utility library no configuration can be read: the
    // built-in language, whatever Language.ini says.
    staged.set("1033");
    // After this the expected texts are those of 2052 although 1033 has just been staged.
    ui.TQUI_FreeCtx();
    const tqtest::TsCatalog builtIn = tqtest::readTsFile(std::string(TQ_TS_DIR) + "/2052.ts");
    Seen seen;
    run("Pin_Locked", "MessageBox_Title_Notice", 16, 0, Ending::Escape, "", &seen);
    EXPECT_EQ(seen.text, builtIn.find("QObject", "Pin_Locked")->translation);
    // Puts the context back, because TearDown frees it after this test as after the others.
    EXPECT_EQ(ui.TQUI_InitCtx(), 1u);
}

TEST_F(StagedMessageBox, OffTheGuiThreadNothingIsShown)
{
    const int before = QApplication::topLevelWidgets().size();
    std::atomic<unsigned long> result{0};
    // The GUI thread waits in join and handles no events meanwhile, so the call has to refuse by
    // itself; one that waited for the GUI thread would never return.
    std::thread worker([&] { result = ui.TQUI_MessageBox("Pin_Locked", "Notice", 16, 1); });
    worker.join();
    EXPECT_EQ(result.load(), TQ_ERROR_INVALID_ARG);
    EXPECT_EQ(QApplication::topLevelWidgets().size(), before);
}

int main(int argc, char** argv)
{
    return tqtest::runInQApplication(argc, argv);
}
