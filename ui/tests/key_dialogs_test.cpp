// The staged libTQUI's small key windows (offscreen), as the flows bind it:
// the rename window (label read at opening, its limits, the blank at the end,
// the UTF-16LE bytes written and handed back), the device chooser (32-byte
// records, the index chosen) and the key information (UTF-16LE name, UTF-8
// texts, 0 however it ends); and the worker windows of the staged file with
// their shipped pauses: the animation, the three log lines of the button
// wait, and each window ended by its worker.
#include <cstring>
#include <string>
#include <vector>

#include <QComboBox>
#include <QDialog>
#include <QInputMethodEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMovie>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include "TestFiles.h"
#include "TsCatalog.h"
#include "UiTestSupport.h"
#include "tq_paths.h"

namespace
{
// Opened once by SetUpTestSuite and then shared by all tests; the context inside the library is
// made and freed anew for each test.
tqtest::StagedTQUI g_ui;
// The expected texts, read once from 1033.ts, the same language that SetUp stages for the windows.
tqtest::TsCatalog g_english;

QString en(const char* context, const char* key)
{
    const tqtest::TsMessage* m = g_english.find(context, key);
    // A missing message gives a text with its key, such as "(no d_ok)", so the failing comparison
    // names what is absent.
    return m ? m->translation : QString("(no %1)").arg(key);
}

using tqtest::utf16le;

// Types text into the field as an input method commits it, one character
// at a time (QTest's key clicks know only ASCII).
void typeText(QLineEdit* field, const QString& text)
{
    // Separate events let the field drop what exceeds its limit one character at a time: of
    // sixteen typed, the first fifteen stay.
    for (QChar c : text)
    {
        QInputMethodEvent commit;
        commit.setCommitString(QString(c));
        QApplication::sendEvent(field, &commit);
    }
}

// A missing widget is reported by name and returned as null without ending the test. The openers
// below check the dialog and its main field before they go on.
template <class T>
T* child(QWidget* w, const char* name)
{
    T* found = w->findChild<T*>(name);
    EXPECT_NE(found, nullptr) << name;
    return found;
}

class StagedKeyDialogs : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // Fatal with the loader's reason, since nothing below can run without the library.
        std::string why;
        ASSERT_TRUE(g_ui.open(TQ_PATH_LIB_TQUI, &why)) << why;
        g_english = tqtest::readTsFile(std::string(TQ_TS_DIR) + "/1033.ts");
    }
    void SetUp() override
    {
        // The language is staged before the context is made. One test stages another language
        // later, and its window shows the effect without a new context.
        staged.set("1033");
        ASSERT_EQ(g_ui.TQUI_InitCtx(), 1u);
    }
    void TearDown() override
    {
        // Two tests hand over a parent that is local to the test body and already destroyed here.
        // Clearing it keeps the dangling pointer from reaching the next window, and lets the other
        // tests expect no parent.
        g_ui.TQUI_SetParentHwnd(nullptr);
        g_ui.TQUI_FreeCtx();
    }

    tqtest::StagedLanguage staged;
};

// --- Rename ------------------------------------------------------------------

// The key as the flows' callback sees it: its label, the answers of the read
// and of the write, and every write.
struct LabelKey
{
    std::string label;  // UTF-16LE
    // Codes the callback answers with; 0 is success.
    unsigned long readResult = 0, writeResult = 0;
    unsigned long readLength = 0;  // the length offered to the read
    // Whether the window cleared its buffer, the spare unit behind the offered length included,
    // before the read.
    bool readBufferZeroed = false;
    // The bytes exactly as handed over, zeros included, in the order of the calls.
    std::vector<std::string> writes;
    std::vector<unsigned long> writeLengths;
};
// The callback is a plain function without captures and finds its record here. rename() points it
// at the test's own LabelKey before the window opens.
LabelKey* g_key = nullptr;
int g_hDev;

// Serves both directions: with set 0 it reads the label into the buffer, with any other value it
// records a write. On a read *len comes in as the room and goes out as the bytes used; on a write
// it is the label's length.
unsigned long labelCallback(void* hDev, char* label, unsigned long* len, short set)
{
    EXPECT_EQ(hDev, &g_hDev);
    LabelKey& k = *g_key;
    if (set == 0)
    {
        k.readLength = *len;
        k.readBufferZeroed = true;
        // Looks at two bytes more than offered, 66 for a length of 64, so a label that fills all
        // 64 bytes is still followed by a zero UTF-16 unit.
        for (unsigned long i = 0; i < *len + 2; ++i)
            k.readBufferZeroed = k.readBufferZeroed && label[i] == 0;
        // A failed read leaves the buffer and *len as they came in, so any text in the field would
        // have come from somewhere else.
        if (k.readResult != 0)
            return k.readResult;
        // Never copies more than the room offered, whatever label a test sets.
        const size_t n = std::min<size_t>(k.label.size(), *len);
        std::memcpy(label, k.label.data(), n);
        *len = n;
        label[n] = 0;
        return 0;
    }
    // Built with an explicit length: Latin text in UTF-16LE has a zero in every second byte, and a
    // C string would end after the first letter.
    k.writes.emplace_back(label, *len);
    k.writeLengths.push_back(*len);
    // The write is recorded before its code is returned, so a failing write shows up in writes
    // too.
    return k.writeResult;
}

// What the window shows at opening, copied before the test acts on it, because the widgets are
// gone once the entry point returns.
struct RenameSeen
{
    QString field, selected, notice, title, caption, ok, cancel, noticeStyle;
    int maxLength = -1;
    QSize size;
    QWidget* parent = nullptr;
};

// Opens the rename window on key, records what it shows, then act() types
// and ends it; the entry's result.
unsigned long rename(LabelKey& key, char* newLabel, RenameSeen* seen,
                     std::function<void(QDialog*, QLineEdit*)> act)
{
    g_key = &key;
    // Queued before the call that opens the window, which blocks until the window ends. The lambda
    // copies the pointer seen, so the caller's record must outlive the call; the tests keep it on
    // their stack.
    tqtest::onNextModal(
        [=](QWidget* w)
        {
            auto* d = qobject_cast<QDialog*>(w);
            auto* field = child<QLineEdit>(w, "lineEdit");
            // An unexpected window is closed instead of being left open, so that the entry point
            // can return and the test can fail rather than hang.
            if (d == nullptr || field == nullptr)
            {
                w->close();
                return;
            }
            seen->field = field->text();
            seen->selected = field->selectedText();
            seen->notice = child<QLabel>(w, "label_notic")->text();
            seen->noticeStyle = child<QLabel>(w, "label_notic")->styleSheet();
            seen->title = w->windowTitle();
            seen->caption = child<QLabel>(w, "label")->text();
            seen->ok = child<QPushButton>(w, "pushButton_ok")->text();
            seen->cancel = child<QPushButton>(w, "pushButton_cancel")->text();
            seen->maxLength = field->maxLength();
            seen->size = w->size();
            seen->parent = w->parentWidget();
            act(d, field);
            // Whatever act() left open ends here, rejected.
            if (d->isVisible())
                d->done(0);
        });
    // newLabel may be null; the window then has nowhere to hand the bytes back to, and several
    // tests rely on that being accepted.
    return g_ui.TQUI_ChangeDevName(labelCallback, &g_hDev, newLabel, 1);
}

void clickOk(QDialog* d)
{
    QTest::mouseClick(d->findChild<QPushButton*>("pushButton_ok"), Qt::LeftButton);
}

TEST_F(StagedKeyDialogs, RenameReplacesTheSelectedLabelAndHandsBackItsBytes)
{
    LabelKey key;
    key.label = utf16le("Key01");
    RenameSeen seen;
    char newLabel[260];
    // A filler that is neither zero nor part of the label. Byte 12 must still hold it afterwards,
    // which shows that the window writes the 12 bytes of "Office" and no terminator behind them.
    std::memset(newLabel, 0x7E, sizeof newLabel);
    const unsigned long result = rename(key, newLabel, &seen,
                                        [](QDialog* d, QLineEdit* field)
                                        {
                                            // Typed without clearing the field. The label is
                                            // selected at opening, so the result is "Office" and
                                            // not "Key01Office".
                                            QTest::keyClicks(field, "Office");
                                            clickOk(d);
                                        });
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(key.readLength, 64u);
    EXPECT_TRUE(key.readBufferZeroed);
    EXPECT_EQ(seen.field, "Key01");
    EXPECT_EQ(seen.selected, "Key01");
    ASSERT_EQ(key.writes.size(), 1u);
    // The length is given because the literal contains zeros: six letters of two bytes each make
    // 12.
    EXPECT_EQ(key.writes[0], std::string("O\0f\0f\0i\0c\0e\0", 12));
    EXPECT_EQ(key.writeLengths[0], 12u);
    // Exactly the label's bytes reach the caller.
    EXPECT_EQ(std::string(newLabel, 12), key.writes[0]);
    EXPECT_EQ(newLabel[12], 0x7E);

    // The form as translated, its limits and notice.
    EXPECT_EQ(seen.title, en("Dialog_Change_Devname", "Dialog"));
    EXPECT_EQ(seen.caption, en("Dialog_Change_Devname", "d_dev_name"));
    EXPECT_EQ(seen.ok, en("Dialog_Change_Devname", "d_ok"));
    EXPECT_EQ(seen.cancel, en("Dialog_Change_Devname", "d_cancel"));
    EXPECT_EQ(seen.notice, en("QObject", "ChangeLabel_Limit_Len_Notice"));
    EXPECT_EQ(seen.noticeStyle, "QLabel{color:red;}");
    EXPECT_EQ(seen.maxLength, 15);
    EXPECT_EQ(seen.size, QSize(300, 125));
}

TEST_F(StagedKeyDialogs, RenameKeepsFifteenCharactersAndFortyFiveBytes)
{
    const QString fifteen = QString::fromUtf8("一二三四五六七八九十百千万亿兆");
    // Checks the literal itself: fifteen characters at three UTF-8 bytes each are exactly 45, so
    // this one text sits on both limits at once.
    ASSERT_EQ(fifteen.size(), 15);
    ASSERT_EQ(fifteen.toUtf8().size(), 45);
    struct Case
    {
        const char* name;
        QString typed;
        QString want;
        QString notice;  // after typing
    };
    const Case cases[] = {
        // 15 characters of 3 bytes: taken, the notice left as it was.
        {"fifteen Chinese", fifteen, fifteen, en("QObject", "ChangeLabel_Limit_Len_Notice")},
        // A 16th cannot be typed.
        {"sixteenth", fifteen + QString::fromUtf8("京"), fifteen,
         en("QObject", "ChangeLabel_Limit_Len_Notice")},
        {"sixteen Latin", "ABCDEFGHIJKLMNOP", "ABCDEFGHIJKLMNO",
         en("QObject", "ChangeLabel_Limit_Len_Notice")},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        LabelKey key;
        RenameSeen seen;
        QString typed, notice;
        const unsigned long result = rename(key, nullptr, &seen,
                                            [&](QDialog* d, QLineEdit* field)
                                            {
                                                typeText(field, c.typed);
                                                // Read before OK is clicked, so that a cut made
                                                // while typing is told apart from one made on
                                                // accepting.
                                                typed = field->text();
                                                notice =
                                                    d->findChild<QLabel*>("label_notic")->text();
                                                clickOk(d);
                                            });
        EXPECT_EQ(result, 0u);
        EXPECT_EQ(typed, c.want);
        EXPECT_EQ(notice, c.notice);
        ASSERT_EQ(key.writes.size(), 1u);
        // Written as UTF-16LE, two bytes a character: the fifteen Chinese characters take 45 bytes
        // in UTF-8 but 30 in the write.
        EXPECT_EQ(key.writes[0], utf16le(c.want));
    }
}

TEST_F(StagedKeyDialogs, RenameRefusesATrailingBlankWithoutAWrite)
{
    LabelKey key;
    RenameSeen seen;
    QString notice;
    bool stayed = false;
    const unsigned long result = rename(
        key, nullptr, &seen,
        [&](QDialog* d, QLineEdit* field)
        {
            // The key has no label here, so the field starts empty and holds just "Key " when OK
            // is clicked.
            QTest::keyClicks(field, "Key ");
            clickOk(d);
            notice = d->findChild<QLabel*>("label_notic")->text();
            stayed = d->isVisible();
            // The refusal leaves the window open, so the test has to end it. The failed result
            // comes from this Cancel, not from the refused OK.
            QTest::mouseClick(d->findChild<QPushButton*>("pushButton_cancel"), Qt::LeftButton);
        });
    EXPECT_EQ(result, TQ_ERROR_FAILED);
    EXPECT_TRUE(stayed);
    EXPECT_EQ(notice, en("QObject", "ChangeLabel_End_Not_Space"));
    EXPECT_TRUE(key.writes.empty());
}

TEST_F(StagedKeyDialogs, RenameEndings)
{
    struct Case
    {
        const char* name;
        std::string label;  // read at opening
        unsigned long readResult, writeResult;
        std::function<void(QDialog*, QLineEdit*)> act;
        unsigned long want;
        std::vector<std::string> writes;
        QString field;  // at opening
    };
    const auto typeAndOk = [](const QString& text)
    {
        // Captures text by value, because the returned function runs long after the argument is
        // gone.
        return [text](QDialog* d, QLineEdit* field)
        {
            // Selects everything first, so the case's text replaces whatever label was read
            // instead of being added to it.
            field->selectAll();
            QTest::keyClicks(field, text);
            clickOk(d);
        };
    };
    // In each row the label and the two codes set up the key, act ends the window, and the rest is
    // expected. Only a blank at the end is refused, so " Key" goes through, and a failed read does
    // not stop a later write from succeeding.
    const Case cases[] = {
        {"leading blank passed on", "", 0, 0, typeAndOk(" Key"), 0, {utf16le(" Key")}, ""},
        {"cancel writes nothing",
         utf16le("Key01"),
         0,
         0,
         [](QDialog* d, QLineEdit*)
         { QTest::mouseClick(d->findChild<QPushButton*>("pushButton_cancel"), Qt::LeftButton); },
         TQ_ERROR_FAILED,
         {},
         "Key01"},
        {"escape",
         utf16le("Key01"),
         0,
         0,
         [](QDialog* d, QLineEdit*) { QTest::keyClick(d, Qt::Key_Escape); },
         TQ_ERROR_FAILED,
         {},
         "Key01"},
        {"close button",
         utf16le("Key01"),
         0,
         0,
         [](QDialog* d, QLineEdit*) { d->close(); },
         TQ_ERROR_FAILED,
         {},
         "Key01"},
        {"return presses OK",
         utf16le("Key01"),
         0,
         0,
         [](QDialog*, QLineEdit* field) { QTest::keyClick(field, Qt::Key_Return); },
         0,
         {utf16le("Key01")},
         "Key01"},
        // The write fails: still accepted, its code and the bytes come back.
        {"failed write",
         utf16le("Key01"),
         0,
         0x10000002,
         typeAndOk("Bank"),
         0x10000002,
         {utf16le("Bank")},
         "Key01"},
        // The read fails: the field starts empty.
        {"failed read",
         utf16le("Key01"),
         0x10000301,
         0,
         typeAndOk("Home"),
         0,
         {utf16le("Home")},
         ""},
        // 64 bytes without a zero unit: 32 units read, 15 kept.
        {"full label",
         utf16le(QString(32, 'L')),
         0,
         0,
         typeAndOk("X"),
         0,
         {utf16le("X")},
         QString(15, 'L')},
        {"empty label passed on",
         "",
         0,
         0x10000002,
         [](QDialog* d, QLineEdit*) { clickOk(d); },
         0x10000002,
         {""},
         ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        LabelKey key;
        key.label = c.label;
        key.readResult = c.readResult;
        key.writeResult = c.writeResult;
        RenameSeen seen;
        // Starts as zeros, so a first byte of 0 after a cancelled window means that nothing was
        // handed back.
        char newLabel[260] = {0};
        EXPECT_EQ(rename(key, newLabel, &seen, c.act), c.want);
        EXPECT_EQ(seen.field, c.field);
        // Compares the whole list, so a second write or a write after Cancel would fail as well as
        // a wrong text.
        EXPECT_EQ(key.writes, c.writes);
        if (!c.writes.empty())
            EXPECT_EQ(std::string(newLabel, c.writes[0].size()), c.writes[0]);
        else
            EXPECT_EQ(newLabel[0], 0);
    }
}

TEST_F(StagedKeyDialogs, RenameTakesTheParentWidgetAndANullOutput)
{
    // Lives until the end of the test body, longer than the window that takes it as its parent.
    QWidget parent;
    g_ui.TQUI_SetParentHwnd(&parent);
    LabelKey key;
    key.label = utf16le("Key01");
    RenameSeen seen;
    // OK on an untouched label still writes it once; the window does not skip the write because
    // nothing changed.
    EXPECT_EQ(rename(key, nullptr, &seen, [](QDialog* d, QLineEdit*) { clickOk(d); }), 0u);
    EXPECT_EQ(seen.parent, &parent);
    EXPECT_EQ(key.writes.size(), 1u);
    // No handler is queued for this call: without a callback the entry point has to answer at once
    // and show no window.
    EXPECT_EQ(g_ui.TQUI_ChangeDevName(nullptr, &g_hDev, nullptr, 1), TQ_ERROR_INVALID_ARG);
}

// --- Device selection ----------------------------------------------------------

std::string records(const std::vector<std::string>& names)
{
    // Packs the names as the chooser reads them, one after the other in 32 bytes each. Shorter
    // names are filled with zeros and longer ones cut, so three names give 96 bytes and a name of
    // exactly 32 has no terminator.
    std::string bytes;
    for (const std::string& n : names)
    {
        std::string r = n.substr(0, 32);
        r.resize(32, '\0');
        bytes += r;
    }
    return bytes;
}

struct SelectSeen
{
    QStringList items;
    // QComboBox uses -1 for no selection, so -2 can only mean that the window was never recorded.
    int current = -2;
    QString title, ok, cancel;
    QSize size;
    // Not null on purpose: the tests expect a null parent, and a null default would let them pass
    // without a window having been seen.
    QWidget* parent = reinterpret_cast<QWidget*>(1);
};

unsigned long select(const std::string& bytes, unsigned long count, unsigned long* selected,
                     SelectSeen* seen, std::function<void(QDialog*, QComboBox*)> act)
{
    // Queued ahead of the blocking call, as in rename(). The items and the current index are read
    // before act() can change them.
    tqtest::onNextModal(
        [=](QWidget* w)
        {
            auto* d = qobject_cast<QDialog*>(w);
            auto* box = child<QComboBox>(w, "comboBox");
            if (d == nullptr || box == nullptr)
            {
                w->close();
                return;
            }
            for (int i = 0; i < box->count(); ++i)
                seen->items << box->itemText(i);
            seen->current = box->currentIndex();
            seen->title = w->windowTitle();
            seen->ok = child<QPushButton>(w, "pushButton_Ok")->text();
            seen->cancel = child<QPushButton>(w, "pushButton_Cancel")->text();
            seen->size = w->size();
            seen->parent = w->parentWidget();
            act(d, box);
            if (d->isVisible())
                d->done(0);
        });
    // The library reads from the caller's string, which stays alive until this call returns, even
    // when it is a temporary made by records().
    return g_ui.TQUI_SelectDevice(bytes.data(), count, selected, 1);
}

TEST_F(StagedKeyDialogs, SelectionShowsTheNamesInOrderAndReportsTheChoice)
{
    const std::string name31(31, 'n');
    // Read without a bound, this name would run on into the next record and show as 32 letters
    // followed by "y".
    const std::string name32(32, 'm');  // no terminator: the record ends it
    struct Case
    {
        const char* name;
        std::vector<std::string> names;
        std::function<void(QDialog*, QComboBox*)> act;
        unsigned long want, index;  // index ~0: *selected untouched
        QStringList items;
    };
    const auto ok = [](QDialog* d, QComboBox*)
    { QTest::mouseClick(d->findChild<QPushButton*>("pushButton_Ok"), Qt::LeftButton); };
    // Moves the selection before OK. The reported index counts from zero, so the third name gives
    // 2.
    const auto third = [](QDialog* d, QComboBox* box)
    {
        box->setCurrentIndex(2);
        QTest::mouseClick(d->findChild<QPushButton*>("pushButton_Ok"), Qt::LeftButton);
    };
    // Accepted rows expect 0 and the index of the name. The rows that cancel expect the failed
    // code and ~0, the value the test put into selected beforehand.
    const Case cases[] = {
        {"third of three", {"Key A", "Key B", "Key C"}, third, 0, 2, {"Key A", "Key B", "Key C"}},
        {"first by OK", {"Key A", "Key B", "Key C"}, ok, 0, 0, {"Key A", "Key B", "Key C"}},
        {"return chooses",
         {"Key A", "Key B"},
         [](QDialog*, QComboBox* box)
         {
             box->setCurrentIndex(1);
             // Sent to the combo box, not to a button: Return has to accept the window from there.
             QTest::keyClick(box, Qt::Key_Return);
         },
         0,
         1,
         {"Key A", "Key B"}},
        {"31 bytes", {name31, "x"}, ok, 0, 0, {QString::fromStdString(name31), "x"}},
        {"32 bytes without terminator",
         {name32, "y"},
         ok,
         0,
         0,
         {QString::fromStdString(name32), "y"}},
        {"UTF-8 names",
         {"\xE9\x87\x91\xE9\x92\xA5", "Key"},
         ok,
         0,
         0,
         {QString::fromUtf8("\xE9\x87\x91\xE9\x92\xA5"), "Key"}},
        {"cancel",
         {"Key A", "Key B"},
         [](QDialog* d, QComboBox*)
         { QTest::mouseClick(d->findChild<QPushButton*>("pushButton_Cancel"), Qt::LeftButton); },
         TQ_ERROR_FAILED,
         ~0ul,
         {"Key A", "Key B"}},
        {"escape",
         {"Key A"},
         [](QDialog* d, QComboBox*) { QTest::keyClick(d, Qt::Key_Escape); },
         TQ_ERROR_FAILED,
         ~0ul,
         {"Key A"}},
        {"close",
         {"Key A"},
         [](QDialog* d, QComboBox*) { d->close(); },
         TQ_ERROR_FAILED,
         ~0ul,
         {"Key A"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        SelectSeen seen;
        // Holds a value that is no valid index, so an untouched output differs from the choice of
        // the first name, which is 0.
        unsigned long selected = ~0ul;
        EXPECT_EQ(select(records(c.names), c.names.size(), &selected, &seen, c.act), c.want);
        EXPECT_EQ(selected, c.index);
        EXPECT_EQ(seen.items, c.items);
        // The first name is chosen at opening, which is why OK without any selection reports index
        // 0.
        EXPECT_EQ(seen.current, 0);
        EXPECT_EQ(seen.title, en("Dialog_Select_Dev", "Select Device"));
        EXPECT_EQ(seen.ok, en("Dialog_Select_Dev", "d_ok"));
        EXPECT_EQ(seen.cancel, en("Dialog_Select_Dev", "d_cancel"));
        EXPECT_EQ(seen.size, QSize(426, 96));
        EXPECT_EQ(seen.parent, nullptr);
    }
}

TEST_F(StagedKeyDialogs, SelectionRefusesMissingArgumentsAndAnswersAChoiceWithoutItsFile)
{
    const std::string bytes = records({"Key A", "Key B"});
    unsigned long selected = 7;
    // Three calls with one bad argument each: no records, no place for the answer, no data. None
    // of them may open a window or touch selected, which still holds 7 afterwards.
    EXPECT_EQ(g_ui.TQUI_SelectDevice(bytes.data(), 0, &selected, 1), TQ_ERROR_INVALID_ARG);
    EXPECT_EQ(g_ui.TQUI_SelectDevice(bytes.data(), 2, nullptr, 1), TQ_ERROR_INVALID_ARG);
    EXPECT_EQ(g_ui.TQUI_SelectDevice(nullptr, 2, &selected, 1), TQ_ERROR_INVALID_ARG);
    EXPECT_EQ(selected, 7u);

    // No translation file: the raw keys, and a made choice is still 0.
    staged.set("1031");
    SelectSeen seen;
    // Stored answer and result do not depend on the texts: the second name still gives 0 and index
    // 1 while the window shows the bare message keys.
    EXPECT_EQ(select(bytes, 2, &selected, &seen,
                     [](QDialog* d, QComboBox* box)
                     {
                         box->setCurrentIndex(1);
                         QTest::mouseClick(d->findChild<QPushButton*>("pushButton_Ok"),
                                           Qt::LeftButton);
                     }),
              0u);
    EXPECT_EQ(selected, 1u);
    EXPECT_EQ(seen.title, "Select Device");
    EXPECT_EQ(seen.ok, "d_ok");
}

// --- Key information -----------------------------------------------------------

struct InfoKey
{
    std::string name;  // UTF-16LE, up to 260 bytes
    std::string serial, firmware, cos;
    // What the callback answers. The window is expected to answer 0 even when this is an error.
    unsigned long result = 0;
    // When false the callback leaves the buffers as it got them, so the window must show empty
    // values.
    bool fill = true;
    bool zeroed = false;
    int calls = 0;
};
// Record for the plain callback function, set by showInfo() before the window opens.
InfoKey* g_info = nullptr;

unsigned long infoCallback(void* hDev, char* name, char* serial, char* firmware, char* cos)
{
    EXPECT_EQ(hDev, &g_hDev);
    InfoKey& k = *g_info;
    ++k.calls;
    k.zeroed = true;
    // All four buffers have to arrive cleared over their full 260 bytes. The callback writes no
    // terminator itself, so the end of a shorter text comes from these zeros.
    for (char* b : {name, serial, firmware, cos})
        for (int i = 0; i < 260; ++i)
            k.zeroed = k.zeroed && b[i] == 0;
    if (k.fill)
    {
        // Each copy stops at 260 bytes. A text that long fills the buffer completely, and the
        // window must then find its end by the size.
        std::memcpy(name, k.name.data(), std::min<size_t>(k.name.size(), 260));
        std::memcpy(serial, k.serial.data(), std::min<size_t>(k.serial.size(), 260));
        std::memcpy(firmware, k.firmware.data(), std::min<size_t>(k.firmware.size(), 260));
        std::memcpy(cos, k.cos.data(), std::min<size_t>(k.cos.size(), 260));
    }
    return k.result;
}

struct InfoSeen
{
    QString name, serial, firmware, cos, title, ok;
    QStringList captions;
    QSize size;
    // A marker other than null, so that the check for no parent fails if no window was recorded.
    QWidget* parent = reinterpret_cast<QWidget*>(1);
};

unsigned long showInfo(InfoKey& key, InfoSeen* seen, std::function<void(QDialog*)> act)
{
    g_info = &key;
    tqtest::onNextModal(
        [=](QWidget* w)
        {
            auto* d = qobject_cast<QDialog*>(w);
            if (d == nullptr)
            {
                w->close();
                return;
            }
            seen->name = child<QLabel>(w, "label_DevNameValue")->text();
            seen->serial = child<QLabel>(w, "label_DevSN_Value")->text();
            seen->firmware = child<QLabel>(w, "label_FWVer_Value")->text();
            seen->cos = child<QLabel>(w, "label_CosVer_Value")->text();
            // The captions are collected in this order, and the expected list in the test follows
            // it: name, serial, COS, firmware. Change both together.
            for (const char* c :
                 {"label_devName", "label_devSN", "label_cosVer", "label_firmWareVer"})
                seen->captions << child<QLabel>(w, c)->text();
            seen->title = w->windowTitle();
            seen->ok = child<QPushButton>(w, "pushButton")->text();
            seen->size = w->size();
            seen->parent = w->parentWidget();
            act(d);
            // Neither QDialog::Accepted nor QDialog::Rejected. An act that does nothing therefore
            // also tests that the entry point answers 0 for an unusual end code.
            if (d->isVisible())
                d->done(5);
        });
    return g_ui.TQUI_ShowDevInfo(infoCallback, &g_hDev, 1);
}

TEST_F(StagedKeyDialogs, KeyInformationShowsWhatTheCallbackWroteAndAnswersZero)
{
    const QString chinese = QString::fromUtf8("工商银行");
    // 130 characters of two bytes fill the buffer to its last byte, so the whole name must appear
    // although no zero unit follows it.
    const std::string longName = utf16le(QString(130, 'N'));  // 260 bytes, no zero unit
    struct Case
    {
        const char* name;
        InfoKey key;
        std::function<void(QDialog*)> act;
        QString wantName, wantSerial, wantFirmware, wantCos;
    };
    const auto ok = [](QDialog* d)
    { QTest::mouseClick(d->findChild<QPushButton*>("pushButton"), Qt::LeftButton); };
    InfoKey full;
    // utf16le is followed here by two zero bytes, a full UTF-16 terminator, as opposed to the
    // unterminated name above.
    full.name = utf16le(chinese) + std::string(2, '\0');
    full.serial = "TQ0123456789";
    full.firmware = "6";
    full.cos = "64KB";
    // Writes nothing and returns an error: the window still opens, shows four empty values and
    // answers 0.
    InfoKey failing;
    failing.fill = false;
    failing.result = 0x10000301;
    InfoKey unterminated;
    unterminated.name = longName;
    unterminated.serial = std::string(260, 's');
    unterminated.firmware = std::string(260, 'f');
    unterminated.cos = std::string(260, 'c');
    // The three texts are UTF-8, not Latin-1 (the name alone is UTF-16LE).
    InfoKey utf8 = full;
    utf8.serial = "\xE5\xBA\x8F-01";  // 序-01
    // Split in two because a hex escape takes in every hex digit that follows it: "\xB56" would be
    // read as a single value too large for a char.
    utf8.firmware =
        "\xC2\xB5"
        "6";                         // µ6
    utf8.cos = "64KB \xE7\x89\x88";  // 64KB 版
    const Case cases[] = {
        {"OK", full, ok, chinese, "TQ0123456789", "6", "64KB"},
        {"UTF-8 texts", utf8, ok, chinese, QString::fromUtf8("序-01"), QString::fromUtf8("µ6"),
         QString::fromUtf8("64KB 版")},
        {"escape", full, [](QDialog* d) { QTest::keyClick(d, Qt::Key_Escape); }, chinese,
         "TQ0123456789", "6", "64KB"},
        {"close", full, [](QDialog* d) { d->close(); }, chinese, "TQ0123456789", "6", "64KB"},
        {"return", full, [](QDialog* d) { QTest::keyClick(d, Qt::Key_Return); }, chinese,
         "TQ0123456789", "6", "64KB"},
        {"other end", full, [](QDialog*) {}, chinese, "TQ0123456789", "6", "64KB"},
        {"failing callback", failing, ok, "", "", "", ""},
        {"buffers without terminators", unterminated, ok, QString(130, 'N'), QString(260, 's'),
         QString(260, 'f'), QString(260, 'c')},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Copied because the callback counts its calls and notes the cleared buffers in the
        // record, while the table is const and several rows start from the same key.
        InfoKey key = c.key;
        InfoSeen seen;
        EXPECT_EQ(showInfo(key, &seen, c.act), 0u);
        // The information is fetched once per window, whichever way the window is ended.
        EXPECT_EQ(key.calls, 1);
        EXPECT_TRUE(key.zeroed);
        EXPECT_EQ(seen.name, c.wantName);
        EXPECT_EQ(seen.serial, c.wantSerial);
        EXPECT_EQ(seen.firmware, c.wantFirmware);
        EXPECT_EQ(seen.cos, c.wantCos);
        EXPECT_EQ(seen.title, en("Dialog_Ukey_Info", "Device Information"));
        EXPECT_EQ(seen.ok, en("Dialog_Ukey_Info", "d_ok"));
        EXPECT_EQ(seen.captions, (QStringList{en("Dialog_Ukey_Info", "d_dev_name"),
                                              en("Dialog_Ukey_Info", "d_dev_sn"),
                                              en("Dialog_Ukey_Info", "d_cos_ver"),
                                              en("Dialog_Ukey_Info", "d_firmware_ver")}));
        EXPECT_EQ(seen.size, QSize(398, 251));
        EXPECT_EQ(seen.parent, nullptr);
    }
}

TEST_F(StagedKeyDialogs, KeyInformationTakesTheParentWidget)
{
    // Must outlive the window opened below; TearDown takes the pointer back out of the library
    // after the widget is gone.
    QWidget parent;
    g_ui.TQUI_SetParentHwnd(&parent);
    InfoKey key;
    InfoSeen seen;
    EXPECT_EQ(showInfo(key, &seen, [](QDialog*) {}), 0u);
    EXPECT_EQ(seen.parent, &parent);
    // Refused before any window, so no handler is queued for it.
    EXPECT_EQ(g_ui.TQUI_ShowDevInfo(nullptr, &g_hDev, 1), TQ_ERROR_INVALID_ARG);
}

// --- The staged worker windows ---------------------------------------------------

// The staged debug log while the test runs (the stage's tests hold its
// folder's lock); the folder goes again when the test made it.
class StagedLog
{
public:
    // Whether the folder was missing is noted in the initialiser, before the body creates it;
    // asked afterwards, the answer would always be that it exists.
    StagedLog() : m_made(!tqtest::exists(TQ_PATH_LOG_DIR))
    {
        tqtest::mkdirs(TQ_PATH_LOG_DIR);
        // The log may already hold lines from earlier runs. Remembering its length lets added()
        // return just what came later.
        m_start = tqtest::readFile(TQ_PATH_LOG_FILE).size();
    }
    ~StagedLog()
    {
        // A folder that was there before is left alone with its log. Otherwise the file goes
        // first, because rmdir removes only an empty folder.
        if (m_made)
        {
            unlink(TQ_PATH_LOG_FILE);
            rmdir(TQ_PATH_LOG_DIR);
        }
    }
    // Counts on the log only growing: substr throws if the file has become shorter than it was at
    // the start.
    std::string added() const { return tqtest::readFile(TQ_PATH_LOG_FILE).substr(m_start); }

private:
    bool m_made;
    size_t m_start = 0;
};

TEST_F(StagedKeyDialogs, StagedButtonWaitShowsItsAnimationAndLogsItsThreeLines)
{
    // The same file that the window should play, opened separately to give the frame count to
    // compare with.
    QMovie staged(TQ_PATH_WAITKEY_GIF);
    ASSERT_TRUE(staged.isValid());
    EXPECT_GT(staged.frameCount(), 1);

    // The callback has to convert to a plain function pointer, so its lambda may capture nothing.
    // A static pointer is still reachable from it and leads to this run's gate.
    static tqtest::Gate* gate = nullptr;
    tqtest::Gate thisGate;
    gate = &thisGate;
    StagedLog log;
    int frames = 0;
    bool running = false;
    tqtest::onNextModal(
        [&](QWidget* w)
        {
            // Read while the worker still waits at the gate, so the window cannot close in the
            // middle of the inspection.
            QMovie* movie = child<QLabel>(w, "label_gif")->movie();
            if (movie != nullptr)
            {
                running = movie->state() == QMovie::Running;
                frames = movie->frameCount();
            }
            // Lets the waiting callback return this code. The worker then ends the window, and no
            // button is pressed by the test.
            thisGate.release(0x10000502);
        });
    const unsigned long result = g_ui.TQUI_WaitKeyPressEvent(
        [](void*, void*, dialog_resource*, unsigned char*, unsigned long*) { return gate->wait(); },
        nullptr, nullptr, 15, nullptr, nullptr, 1);
    EXPECT_EQ(result, 0x10000502u);
    EXPECT_TRUE(running);
    EXPECT_EQ(frames, staged.frameCount());

    const std::string lines = log.added();
    const size_t begin = lines.find("dlgWaitKeyEvent->exec() is begin.");
    // The same code in decimal: 0x10000502 is 268435456 + 1282 = 268436738. The last line logs it
    // in hexadecimal.
    const size_t stored = lines.find("threadGetDeviceBtnStatus(): pDlg->m_dwRet = 268436738");
    const size_t finished = lines.find("TQUI_WaitKeyPressEvent->exec() is finished.");
    const size_t leave = lines.find("Leave>>>>>>>TQUI_WaitKeyPressEvent.dwRet 10000502");
    // The positions are checked before they are compared, since npos is the largest size_t and
    // would satisfy some of the order checks below. On failure the log is printed.
    ASSERT_NE(begin, std::string::npos) << lines;
    ASSERT_NE(stored, std::string::npos) << lines;
    ASSERT_NE(finished, std::string::npos) << lines;
    ASSERT_NE(leave, std::string::npos) << lines;
    EXPECT_LT(begin, stored);
    EXPECT_LT(stored, finished);
    EXPECT_LT(finished, leave);

    // A null callback: nothing shown, the first and last lines still written.
    StagedLog again;
    // The second StagedLog starts at the present end of the file, so the lines of the first wait
    // cannot match. It finds the folder in place and leaves its removal to the first one.
    EXPECT_EQ(g_ui.TQUI_WaitKeyPressEvent(nullptr, nullptr, nullptr, 15, nullptr, nullptr, 1),
              TQ_ERROR_INVALID_ARG);
    EXPECT_NE(again.added().find("Leave>>>>>>>TQUI_WaitKeyPressEvent.dwRet 10000007"),
              std::string::npos);
}

TEST_F(StagedKeyDialogs, StagedProgressWindowsEndWithTheirWorkers)
{
    // A 256-bit generation made at once: the first step and the callback's result.
    std::vector<int> values;
    // Connects as the window is shown, to catch changes from the first step on. valueChanged fires
    // only when the value differs, so repeated settings of the same value leave no entry.
    tqtest::ShowHook hook("Dialog_Gen_Keypair",
                          [&](QWidget* w)
                          {
                              QObject::connect(w->findChild<QProgressBar*>("progressBar"),
                                               &QProgressBar::valueChanged,
                                               [&](int v) { values.push_back(v); });
                          });
    void* key = nullptr;
    // The callback returns at once and puts the bit count into the key handle. Finding 256 in key
    // proves both that the length reached the callback and that the handle came back, although the
    // result is an error.
    EXPECT_EQ(g_ui.TQUI_GenKeyPairProgress(
                  [](void*, unsigned long, unsigned long bits, unsigned long, short, void** phKey)
                  {
                      *phKey = reinterpret_cast<void*>(bits);
                      return 0x10000403ul;
                  },
                  nullptr, 0x203, 256, 2, 1, &key, 1),
              0x10000403u);
    EXPECT_EQ(key, reinterpret_cast<void*>(256));
    // The bar changed once, to 200; a callback that ends at once leaves no time for a further
    // step.
    EXPECT_EQ(values, std::vector<int>{200});

    // A transfer whose callback posts its progress from the worker.
    struct Case
    {
        unsigned long callbackResult, want;
    };
    // A failing transfer does not pass its code on: 0x10000502 from the callback becomes
    // TQ_ERROR_FAILED, while the generation above returns the callback's own code.
    for (const Case& c : {Case{0, 0}, Case{0x10000502, TQ_ERROR_FAILED}})
    {
        // Static so that the lambda without captures can read it. Its initialiser runs once only,
        // so each round assigns the value anew before the worker starts.
        static unsigned long callbackResult = 0;
        callbackResult = c.callbackResult;
        std::vector<int> bar;
        tqtest::ShowHook transferHook(
            "Dialog_Transdata_Progress",
            [&](QWidget* w)
            {
                QObject::connect(w->findChild<QProgressBar*>("progressBar"),
                                 &QProgressBar::valueChanged, [&](int v) { bar.push_back(v); });
            });
        unsigned char data[200] = {0};
        EXPECT_EQ(g_ui.TQUI_WaitTransDataEvent(
                      [](void*, dialog_resource* res, unsigned char*, unsigned long len)
                      {
                          // Widgets belong to the GUI thread, so the worker posts an event instead
                          // of setting the bar. postEvent may be called from any thread and takes
                          // ownership of the event, which therefore has to come from new.
                          QCoreApplication::postEvent(
                              static_cast<QObject*>(res->pDialog),
                              new TQUIProgressEvent(static_cast<qint32>(len)));
                          return callbackResult;
                      },
                      nullptr, data, sizeof data, nullptr, 0),
                  c.want);
        // The posted length, 200 for the 200 bytes of data, must reach the bar in both rounds: the
        // event is queued before the callback returns and may not be lost when the window ends.
        EXPECT_EQ(bar, std::vector<int>{200});
    }
}
}  // namespace

int main(int argc, char** argv)
{
    // Widgets may be created only once a QApplication exists, so the tests run inside this helper;
    // the library itself is opened later by the fixture.
    return tqtest::runInQApplication(argc, argv);
}
