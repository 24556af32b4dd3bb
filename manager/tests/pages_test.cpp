// The key page and the system check page in the test program, offscreen,
// over the scripted token kernel and flow library: which flow each button
// starts for each state of the PIN record, the message each answer brings,
// the rename's way into the slot table and the device box, and the check's
// rows for every state of the key.
#include <unistd.h>

#include <string>
#include <vector>

#include <QApplication>
#include <QComboBox>
#include <QHeaderView>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>

#include <gtest/gtest.h>

#include "SharedMemory.h"
#include "TQSlotTable.h"

#include "WindowFixture.h"

namespace
{
// The same string is the index into S().keys, the name in the recorded call lines and the name
// kept on the box item. addKey(0, "0001") brings in this key, addKey(2, "0003") the one below.
const char* const kKeyA = "KEYSIM Reader 0001";
const char* const kKeyB = "KEYSIM Reader 0003";

std::string box(const char* key, int type)
{
    return std::string("f.Box ") + key + "|MessageBox_Title_Notice|" + std::to_string(type) + "|0";
}

class KeyPages : public WindowFixture
{
protected:
    // One key in slot 0, its PIN changed and set; the window up with it.
    void startWithOneKey()
    {
        addKey(0, "0001");
        // The scripted kernel's serial is set to what the box item for 0001 shows. Left unset, the
        // kernel answers KSIMDOUBLE, which the check page test further down relies on.
        S().keys[kKeyA].serial = "KSIM00011801";
        ASSERT_EQ(start(), 0u);
        ASSERT_TRUE(waitForStatus("Enum_FoundDev"));
        // Start-up makes calls of its own; dropping them lets a test compare the whole list with
        // what its clicks cause.
        S().calls.clear();
    }
    // Returns the flow library's calls in the order they came, so a flow stands before the message
    // it brings. The f.SetParentHwnd lines are left out; rfind with position 0 can match at the
    // start alone, which makes it a prefix test.
    std::vector<std::string> flowsAndBoxes()
    {
        std::vector<std::string> out;
        for (const std::string& c : calls("f."))
            if (c.rfind("f.SetParentHwnd", 0) != 0)
                out.push_back(c);
        return out;
    }
    QString cell(int row, int column)
    {
        QTableWidgetItem* item = ui()->tableWidget_SystemInfo->item(row, column);
        return item ? item->text() : QString("<none>");
    }
    // The 2052 text of a key, which the pages show until a test switches the language.
    QString q(const char* key) { return tr("2052", "QObject", key); }
    // The slot table as mapped into this process, read-only here so that a test can compare a
    // record before and after the code under test has written it.
    const TQ_SLOT_TABLE* table() { return static_cast<const TQ_SLOT_TABLE*>(g_pSharedMemory); }
};

// ---- the key page --------------------------------------------------------

TEST_F(KeyPages, ThePinRecordDecidesWhetherAndWhichFlowStarts)
{
    // The cases fix an order of precedence. A zero last byte (no PIN set) wins over a zero second
    // byte (locked), and that wins over a zero third byte (never changed). So {10, 0, 0, 0, 0, 0}
    // brings InitToken_Needed, and {10, 0, 0, 0, 0, 1} brings Pin_Locked. The unreadable case
    // holds a healthy record, so its silence comes from the return code alone.
    const struct
    {
        const char* name;
        unsigned char record[6];
        unsigned long readRc;
        std::vector<std::string> verify;  // what Verify brings
        std::vector<std::string> change;  // what Change brings
    } cases[] = {
        {"unreadable", {10, 10, 1, 0, 0, 1}, 0x10000005, {}, {}},
        {"no PIN set",
         {10, 10, 1, 0, 0, 0},
         0,
         {box("InitToken_Needed", 16)},
         {box("InitToken_Needed", 16)}},
        {"no PIN set and locked",
         {10, 0, 0, 0, 0, 0},
         0,
         {box("InitToken_Needed", 16)},
         {box("InitToken_Needed", 16)}},
        {"locked", {10, 0, 1, 0, 0, 1}, 0, {box("Pin_Locked", 16)}, {box("Pin_Locked", 16)}},
        {"locked, never changed",
         {10, 0, 0, 0, 0, 1},
         0,
         {box("Pin_Locked", 16)},
         {box("Pin_Locked", 16)}},
        {"changed",
         {10, 9, 1, 0, 0, 1},
         0,
         {"f.VerifyPin KEYSIM Reader 0001 1 gui", box("VerifyPin_Success", 64)},
         {"f.ChangePin KEYSIM Reader 0001 1 gui", box("ChangePin_Success", 64)}},
        {"never changed",
         {10, 10, 0, 0, 0, 1},
         0,
         {"f.VerifyPin KEYSIM Reader 0001 1 gui", box("VerifyPin_Success", 64)},
         {"f.SetPin KEYSIM Reader 0001 1 gui", box("ChangePin_Success", 64)}},
    };
    // One window serves all the cases, so each click has to read the PIN record afresh; a record
    // remembered from an earlier case would start the wrong flow.
    startWithOneKey();
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        tqmscript::Key& key = S().keys[kKeyA];
        memcpy(key.pinInfo, c.record, 6);
        key.pinInfoRc = c.readRc;
        // All three flows are set to succeed, so whichever one starts brings a success message and
        // the call list alone tells which it was. Change goes to f.ChangePin or f.SetPin by the
        // record's third byte.
        S().verifyPin.results = {0};
        S().changePin.results = {0};
        S().setPinResults = {0};
        S().calls.clear();
        ui()->pushButton_VerifyPIn->click();
        EXPECT_EQ(flowsAndBoxes(), c.verify);
        // Cleared between the clicks so that the k.Open and k.Close lists below hold the Change
        // click alone, one entry each. They hold for the unreadable and locked cases too, where no
        // flow starts but the handle must still be closed.
        S().calls.clear();
        ui()->pushButton_ChangePin->click();
        EXPECT_EQ(flowsAndBoxes(), c.change);
        // Each click opened the key of the box once and closed it.
        EXPECT_EQ(calls("k.Open"), std::vector<std::string>{"k.Open KEYSIM Reader 0001 0"});
        EXPECT_EQ(calls("k.Close"), std::vector<std::string>{"k.Close KEYSIM Reader 0001"});
        EXPECT_EQ(S().openHandles, 0);
    }
}

TEST_F(KeyPages, EachFlowsAnswerBringsItsMessage)
{
    // 0x10000001 ends both flows without a message, and 0x10000412 has a message of its own. The
    // last two codes stand for the other failures, which share one message per button.
    const struct
    {
        unsigned long rc;
        const char* verify;  // "": no message
        const char* change;
        int type;
    } cases[] = {
        {0, "VerifyPin_Success", "ChangePin_Success", 64},
        {0x10000412, "Pin_Locked", "Pin_Locked", 16},
        {0x10000001, "", "", 0},
        {0x10000410, "VerifyPin_Failed", "ChangePin_Failed", 16},
        {0x10000009, "VerifyPin_Failed", "ChangePin_Failed", 16},
    };
    startWithOneKey();
    // The third byte sends Change through f.ChangePin when 1 and f.SetPin when 0. Both must turn
    // the same code into the same message, so the five cases run twice.
    for (const unsigned char changed : {1, 0})
        for (const auto& c : cases)
        {
            SCOPED_TRACE(std::to_string(c.rc) + (changed ? " changed" : " never changed"));
            S().keys[kKeyA].pinInfo[2] = changed;
            S().verifyPin.results = {c.rc};
            S().changePin.results = {c.rc};
            S().setPinResults = {c.rc};
            S().calls.clear();
            ui()->pushButton_VerifyPIn->click();
            ui()->pushButton_ChangePin->click();
            // Both clicks land in one list, so Verify's message has to come before Change's. For
            // 0x10000001 the list stays empty.
            std::vector<std::string> want;
            if (*c.verify)
                want.push_back(box(c.verify, c.type));
            if (*c.change)
                want.push_back(box(c.change, c.type));
            EXPECT_EQ(calls("f.Box"), want);
        }
}

TEST_F(KeyPages, WithoutAKeyToOpenTheButtonsDoNothing)
{
    // No item at all, then an item whose key cannot be opened.
    ASSERT_EQ(start(), 0u);
    ASSERT_TRUE(waitForStatus("Enum_NotFoundDev"));
    for (int round = 0; round < 2; ++round)
    {
        SCOPED_TRACE(round);
        if (round == 1)
        {
            addKey(0, "0001");
            S().keys[kKeyA].openRc = 0x10000100;
            // The item appears although the key cannot be opened, so a filled box does not promise
            // a usable key and the buttons have to cope with the failed open.
            ASSERT_TRUE(mtest::waitUntil([&] { return items().size() == 1; }));
        }
        S().verifyPin.results = {0};
        S().calls.clear();
        for (QPushButton* b : {ui()->pushButton_VerifyPIn, ui()->pushButton_ChangePin,
                               ui()->pushButton_ChangeLabel, ui()->pushButton_ViewInfo})
        {
            // Qt ignores click() on a disabled button. Enabling it first makes sure the handler
            // runs and itself declines to act.
            b->setEnabled(true);
            b->click();
        }
        EXPECT_EQ(flowsAndBoxes(), std::vector<std::string>{});
        // The handlers stop before the PIN record is read, not merely before a flow starts.
        EXPECT_TRUE(calls("k.GetPinInfo").empty());
    }
}

TEST_F(KeyPages, TheInformationDialogShowsForTheKeyOfTheBox)
{
    startWithOneKey();
    // The dialog's failure code brings no message box: the expected list holds the flow's line and
    // nothing else.
    S().showDevInfo.results = {0x10000009};
    ui()->pushButton_ViewInfo->click();
    EXPECT_EQ(flowsAndBoxes(), std::vector<std::string>{"f.ShowDevInfo KEYSIM Reader 0001 gui"});
    EXPECT_EQ(S().openHandles, 0);
}

TEST_F(KeyPages, ANewLabelReachesTheKeysSlotRecordAndItsItemOnly)
{
    const QString label = QString::fromUtf8("新标签 A");
    // The item and the slot record are updated independently. A failed flow changes neither. After
    // a successful one, a failed serial read still updates both, and a failed slot attribute read
    // leaves the record alone but still renames the item.
    const struct
    {
        const char* name;
        unsigned long flowRc;
        unsigned long slotAttrRc;
        unsigned long serialRc;
        const char* message;  // "": none
        bool itemChanges;
        bool recordChanges;
        const char* serialShown;
    } cases[] = {
        {"taken", 0, 0, 0, "ChangeLabel_Success", true, true, "KSIM00011801"},
        {"cancelled", 0x10000001, 0, 0, "", false, false, ""},
        {"refused", 0x10000009, 0, 0, "ChangeLabel_Failed", false, false, ""},
        // The key has the label: the item says so, with the serial text it had.
        {"serial unread", 0, 0, 0x10000005, "ChangeLabel_Success", true, true, "KSIM00011801"},
        {"slot unread", 0, 0x10000005, 0, "ChangeLabel_Success", true, false, "KSIM00011801"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Each case starts from nothing: the old window goes before its script is reset, and
        // g_nThreadExit returns to 0 before start() runs again.
        window.reset();
        resetScript();
        g_nThreadExit.store(0);
        ASSERT_TRUE(probe.ask("clear") == "= clear 0");
        startWithOneKey();
        tqmscript::Key& key = S().keys[kKeyA];
        // The read failures are set after start-up, so the window comes up normally and the rename
        // is what meets them.
        key.slotAttrRc = c.slotAttrRc;
        key.serialRc = c.serialRc;
        // The slot number and the serial number read where the kernel gives them.
        S().newLabel = mtest::labelBytes(label) + std::string(2, '\0');
        S().changeDevName.results = {c.flowRc};
        const std::string before(reinterpret_cast<const char*>(table()->slots[0].label), 64);
        const QString itemBefore = items()[0].text;
        ui()->pushButton_ChangeLabel->click();
        std::vector<std::string> want = {"f.ChangeDevName KEYSIM Reader 0001 gui"};
        if (*c.message)
            want.push_back(box(c.message, c.flowRc == 0 ? 64 : 16));
        EXPECT_EQ(flowsAndBoxes(), want);
        const std::string after(reinterpret_cast<const char*>(table()->slots[0].label), 64);
        std::string labelRecord = mtest::labelBytes(label);
        // All 64 bytes are compared, so the new label must be followed by zeros and no tail of a
        // longer old label may remain.
        labelRecord.resize(64, '\0');
        EXPECT_EQ(after, c.recordChanges ? labelRecord : before);
        ASSERT_EQ(items().size(), 1u);
        EXPECT_EQ(
            items()[0].text,
            c.itemChanges
                ? QString("SN:%1  Label:%2").arg(QString::fromLatin1(c.serialShown)).arg(label)
                : itemBefore);
        // The text changes but the reader name stored with the item must not, as the item is still
        // matched to its key by it.
        EXPECT_EQ(items()[0].name, QByteArray(kKeyA));
        // A successful flow is followed by exactly one serial read and one attribute read, even in
        // the cases where one of them fails.
        if (c.flowRc == 0)
        {
            EXPECT_EQ(calls("k.GetDeviceSerialNumber"),
                      std::vector<std::string>{"k.GetDeviceSerialNumber KEYSIM Reader 0001 260"});
            EXPECT_EQ(calls("k.GetDeviceAttr"),
                      std::vector<std::string>{"k.GetDeviceAttr KEYSIM Reader 0001 4 8"});
        }
        EXPECT_EQ(S().openHandles, 0);
    }
}

TEST_F(KeyPages, ABoxRebuiltDuringTheRenameGivesTheLabelToTheChosenKeysItem)
{
    // Two keys, the second chosen; while the dialog is open a third comes in
    // below them and the box is rebuilt (its item 0 current again).
    addKey(1, "0002");
    // Slot 0 is left free so that the key added later sorts before both of these and shifts their
    // items down.
    addKey(2, "0003");
    S().keys[kKeyB].serial = "KSIM00031801";
    ASSERT_EQ(start(), 0u);
    ASSERT_TRUE(waitForStatus("Enum_FoundDev"));
    ASSERT_EQ(items().size(), 2u);
    // Index 1 is key 0003 now, but after the rebuild it is key 0002 and 0003 has moved to index 2.
    // An index remembered from before the dialog would label the wrong key, so the item has to be
    // found by its reader name.
    ui()->comboBox_Dev->setCurrentIndex(1);
    const QString label = QString::fromUtf8("第二把");
    S().newLabel = mtest::labelBytes(label);
    S().changeDevName.results = {0};
    // Runs while the scripted flow is still open, and returns once the box shows the third key, so
    // the rename's answer meets a box already rebuilt.
    S().changeDevName.during = [&]
    {
        addKey(0, "0001");
        EXPECT_TRUE(mtest::waitUntil([&] { return items().size() == 3; }));
    };
    ui()->pushButton_ChangeLabel->click();
    const std::vector<Item> got = items();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].text, "SN:KSIM00011801  Label:KEYSIM 0001");
    EXPECT_EQ(got[1].text, "SN:KSIM00021801  Label:KEYSIM 0002");
    EXPECT_EQ(got[2].text, "SN:KSIM00031801  Label:" + label);
    EXPECT_EQ(got[2].name, QByteArray(kKeyB));
    EXPECT_EQ(calls("f.ChangeDevName"),
              std::vector<std::string>{"f.ChangeDevName KEYSIM Reader 0003 gui"});
    std::string labelRecord = mtest::labelBytes(label);
    labelRecord.resize(64, '\0');
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(table()->slots[2].label), 64), labelRecord);

    // The chosen key pulled while the dialog is open: no item takes the label.
    ui()->comboBox_Dev->setCurrentIndex(2);
    const QString other = QString::fromUtf8("无主");
    S().newLabel = mtest::labelBytes(other);
    S().changeDevName.results = {0};
    // The table is emptied and refilled without key 0003, so the box loses the chosen item before
    // the flow returns. The flow itself still succeeds, hence the success message at the end with
    // both remaining labels untouched.
    S().changeDevName.during = [&]
    {
        ASSERT_EQ(probe.ask("clear"), "= clear 0");
        addKey(0, "0001");
        addKey(1, "0002");
        EXPECT_TRUE(mtest::waitUntil([&] { return items().size() == 2; }));
    };
    S().calls.clear();
    ui()->pushButton_ChangeLabel->click();
    const std::vector<Item> left = items();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].text, "SN:KSIM00011801  Label:KEYSIM 0001");
    EXPECT_EQ(left[1].text, "SN:KSIM00021801  Label:KEYSIM 0002");
    EXPECT_EQ(calls("f.Box"), std::vector<std::string>{box("ChangeLabel_Success", 64)});
}

// ---- the system check page ---------------------------------------------

TEST_F(KeyPages, TheCheckTableIsLaidOutOnceAndItsButtonHidden)
{
    ASSERT_EQ(start(), 0u);
    QTableWidget* t = ui()->tableWidget_SystemInfo;
    EXPECT_EQ(t->rowCount(), 4);
    EXPECT_EQ(t->columnCount(), 2);
    EXPECT_TRUE(ui()->pushButton_SystemCheck->isHidden());
    EXPECT_EQ(ui()->pushButton_SystemCheck->size(), QSize(120, 40));
    for (QPushButton* b : {ui()->pushButton_VerifyPIn, ui()->pushButton_ChangePin,
                           ui()->pushButton_ChangeLabel, ui()->pushButton_ViewInfo})
        EXPECT_EQ(b->size(), QSize(120, 40)) << b->objectName().toStdString();
    // Brings the check page to the front before the geometry is measured.
    ui()->tabWidget->setCurrentIndex(2);
    EXPECT_FALSE(t->verticalHeader()->isVisible());
    EXPECT_EQ(t->editTriggers(), QAbstractItemView::NoEditTriggers);
    EXPECT_EQ(t->selectionBehavior(), QAbstractItemView::SelectRows);
    EXPECT_EQ(t->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    EXPECT_EQ(t->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    // Four rows and the header share the height in fifths, which fits a table whose scroll bars
    // are off.
    EXPECT_EQ(t->rowHeight(3), t->height() / 5);
    EXPECT_EQ(t->horizontalHeader()->height(), t->height() / 5);
    EXPECT_EQ(t->columnWidth(0), t->width() / 3);
    // The division comes before the doubling, so rounding matters: a width of 401 gives columns of
    // 133 and 266, not 267.
    EXPECT_EQ(t->columnWidth(1), (t->width() / 3) * 2);
    EXPECT_EQ(t->horizontalHeaderItem(0)->text(), q("System_Check"));
    EXPECT_EQ(t->horizontalHeaderItem(1)->text(), q("UKeyState"));
}

TEST_F(KeyPages, TheCheckRowsFollowTheKeyAndItsPinRecord)
{
    // The expected cell is the first line cut at its first backslash, with the blank before it
    // kept: "Debian GNU/Linux 12 ". The second line must not show.
    tqtest::writeFile(TQ_PATH_ETC_ISSUE, "Debian GNU/Linux 12 \\n \\l\nsecond line\n");
    // The state text follows the same precedence as the buttons: unset before locked, locked
    // before never changed. Three tries left still count as PinUnlock.
    const struct
    {
        const char* name;
        unsigned char record[6];
        unsigned long readRc;
        const char* state;  // "": empty
    } cases[] = {
        {"never set", {10, 10, 1, 0, 0, 0}, 0, "PinUnSet"},
        {"never set and locked", {10, 0, 1, 0, 0, 0}, 0, "PinUnSet"},
        {"never changed", {10, 10, 0, 0, 0, 1}, 0, "PinUnChanged"},
        {"changed", {10, 3, 1, 0, 0, 1}, 0, "PinUnlock"},
        {"changed and locked", {10, 0, 1, 0, 0, 1}, 0, "PinLocked"},
        {"never changed and locked", {10, 0, 0, 0, 0, 1}, 0, "PinLocked"},
        {"unreadable", {10, 10, 1, 0, 0, 1}, 0x10000005, ""},
    };
    startWithOneKey();
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        tqmscript::Key& key = S().keys[kKeyA];
        memcpy(key.pinInfo, c.record, 6);
        key.pinInfoRc = c.readRc;
        // Setting a tab that is already current signals nothing in Qt, so the page is left first;
        // coming back to it runs a new check for this case's record.
        ui()->tabWidget->setCurrentIndex(0);
        ui()->tabWidget->setCurrentIndex(2);
        EXPECT_EQ(cell(0, 0), q("OS_Version"));
        EXPECT_EQ(cell(0, 1), "Debian GNU/Linux 12 ");
        EXPECT_EQ(cell(1, 0), q("UKey_Connect"));
        EXPECT_EQ(cell(1, 1), q("Connect"));
        EXPECT_EQ(cell(2, 0), q("UKey_SN"));
        EXPECT_EQ(cell(2, 1), "KSIM00011801");
        EXPECT_EQ(cell(3, 0), q("UKey_Pin_IsLocked"));
        // An unreadable record empties this cell alone; the connection and serial rows above are
        // still filled.
        EXPECT_EQ(cell(3, 1), *c.state ? q(c.state) : QString());
        EXPECT_EQ(S().openHandles, 0);
    }
    EXPECT_EQ(calls("k.GetDeviceSerialNumber").back(),
              "k.GetDeviceSerialNumber KEYSIM Reader 0001 260");
}

TEST_F(KeyPages, WithoutAKeyTheCheckSaysDisconnectedAndStillNamesTheSystem)
{
    const struct
    {
        const char* name;
        bool issue;
        bool key;
        unsigned long openRc;
        unsigned long serialRc;
    } cases[] = {
        {"no key", true, false, 0, 0},
        {"a key that cannot be opened", true, true, 0x10000100, 0},
        {"no /etc/issue", false, true, 0, 0},
        {"no serial number", true, true, 0, 0x10000005},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        window.reset();
        resetScript();
        g_nThreadExit.store(0);
        ASSERT_EQ(probe.ask("clear"), "= clear 0");
        // Removes the file left by an earlier case, so that "no /etc/issue" really runs without
        // one.
        unlink(TQ_PATH_ETC_ISSUE);
        if (c.issue)
            tqtest::writeFile(TQ_PATH_ETC_ISSUE, "Debian GNU/Linux 12\n");
        if (c.key)
        {
            addKey(0, "0001");
            // Set before start(), so the key is already unopenable at start-up; the status still
            // reports a found device, and it is the check page that says DisConnect.
            S().keys[kKeyA].openRc = c.openRc;
            S().keys[kKeyA].serialRc = c.serialRc;
        }
        ASSERT_EQ(start(), 0u);
        ASSERT_TRUE(waitForStatus(c.key ? "Enum_FoundDev" : "Enum_NotFoundDev"));
        ui()->tabWidget->setCurrentIndex(2);
        EXPECT_EQ(cell(0, 1), c.issue ? "Debian GNU/Linux 12" : "");
        const bool open = c.key && c.openRc == 0;
        EXPECT_EQ(cell(1, 1), q(open ? "Connect" : "DisConnect"));
        // KSIMDOUBLE is the scripted kernel's own answer, which shows that the page asks the key
        // for its serial number and does not copy the one in the box item.
        EXPECT_EQ(cell(2, 1), open && c.serialRc == 0 ? "KSIMDOUBLE" : "");
        EXPECT_EQ(cell(3, 1), open ? q("PinUnlock") : QString());
        ui()->tabWidget->setCurrentIndex(0);
    }
}

TEST_F(KeyPages, AnotherTabAndBackChecksTheKeyChosenThen)
{
    addKey(0, "0001");
    addKey(2, "0003");
    S().keys[kKeyA].serial = "SERIAL-A";
    S().keys[kKeyB].serial = "SERIAL-B";
    ASSERT_EQ(start(), 0u);
    ASSERT_TRUE(mtest::waitUntil([&] { return items().size() == 2; }));
    ui()->tabWidget->setCurrentIndex(2);
    EXPECT_EQ(cell(2, 1), "SERIAL-A");
    ui()->comboBox_Dev->setCurrentIndex(1);
    // Choosing another key does not run the check; the old serial stays until the page is shown
    // again.
    EXPECT_EQ(cell(2, 1), "SERIAL-A") << "no check before the page is shown again";
    ui()->tabWidget->setCurrentIndex(1);
    ui()->tabWidget->setCurrentIndex(2);
    EXPECT_EQ(cell(2, 1), "SERIAL-B");
    // The key pulled: an update refreshes the page on screen.
    probe.remove(2);
    probe.remove(0);
    ASSERT_TRUE(probe.ask("clear") == "= clear 0");
    // The probe's clear raises no event, so the change is announced separately. The window picks
    // it up some time later, hence the wait below.
    ASSERT_EQ(probe.ask("event 3 0"), "= event 0");
    ASSERT_TRUE(mtest::waitUntil([&] { return cell(1, 1) == q("DisConnect"); }));
    EXPECT_EQ(cell(2, 1), "");
}

TEST_F(KeyPages, AfterALanguageSwitchThePagesSpeakTheNewLanguage)
{
    startWithOneKey();
    ui()->tabWidget->setCurrentIndex(2);
    ASSERT_EQ(cell(1, 1), q("Connect"));
    QComboBox* languages = ui()->comboBox_Lang;
    const int english = languages->findText("English");
    ASSERT_GE(english, 0);
    languages->setCurrentIndex(english);
    // setCurrentIndex does not emit activated, which Qt keeps for a choice by the user, so the
    // signal is sent by hand to stand for that choice.
    Q_EMIT languages->activated(english);
    QTableWidget* t = ui()->tableWidget_SystemInfo;
    // The check page stays in front during the switch, so headers, row names and states must all
    // be rewritten without a change of tab.
    EXPECT_EQ(t->horizontalHeaderItem(0)->text(), tr("1033", "QObject", "System_Check"));
    EXPECT_EQ(cell(0, 0), tr("1033", "QObject", "OS_Version"));
    EXPECT_EQ(cell(1, 1), tr("1033", "QObject", "Connect"));
    EXPECT_EQ(cell(3, 1), tr("1033", "QObject", "PinUnlock"));
}
}  // namespace

int main(int argc, char** argv)
{
    // The application object must exist before a test creates a widget and must outlive them all.
    // Built first, it also takes Qt's own options out of argv before GoogleTest reads the rest.
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
