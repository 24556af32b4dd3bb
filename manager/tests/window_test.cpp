// The key manager's window in the test program, offscreen: the device box as
// the slot table and its events have it, the threads' calls into the token
// kernel (a scripted double), the button flags, the forced PIN prompt through
// the flow library (a scripted double), the language box and the help page,
// closing and destruction, and every start-up failure of initDialog.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <iostream>

#include <algorithm>
#include <map>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QComboBox>
#include <QPushButton>
#include <QStatusBar>
#include <QTabWidget>
#include <QTextBrowser>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include "ButtonFlags.h"
#include "CPropertyHelp.h"
#include "DeviceText.h"
#include "LanguageBox.h"
#include "LoadTQToken.h"
#include "LoadTQUtil.h"
#include "MainWindow.h"
#include "ManagerGlobals.h"
#include "ManagerScript.h"
#include "ManagerTestSupport.h"
#include "SignalWake.h"
#include "SlotManager.h"
#include "SystemPath.h"
#include "TsCatalog.h"
#include "ui_MainWindow.h"

#include "WindowFixture.h"

namespace
{
class ManagerWindow : public WindowFixture
{
protected:
    // The calls that release the kernel and the flow library, in order.
    std::vector<std::string> releases()
    {
        // WriteShmPin and Free are matched by their beginning because arguments follow the name,
        // FreeCtx as a whole line. The blank in "k.Free " keeps out any longer call name that
        // starts the same way. The record's order is kept, since the order of the releases is what
        // the tests compare.
        std::vector<std::string> out;
        for (const std::string& c : calls(""))
            if (c.rfind("k.WriteShmPin", 0) == 0 || c == "f.FreeCtx" || c.rfind("k.Free ", 0) == 0)
                out.push_back(c);
        return out;
    }
};

// ---- the device box ------------------------------------------------------

TEST_F(ManagerWindow, ListsThePresentKeysInSlotOrderWithSerialAndLabel)
{
    // Slot 1 stays empty on purpose: a key's place in the box then differs from its slot number.
    // Slot 2 is item 1 and slot 3 is item 2, so code that mixed up index and slot would open the
    // wrong one.
    addKey(0, "0001");
    addKey(2, "0003");
    addKey(3, "0004");
    ASSERT_EQ(start(), 0u);
    ASSERT_TRUE(waitForStatus("Enum_FoundDev"));
    const std::vector<Item> got = items();
    ASSERT_EQ(got.size(), 3u);
    const char* units[] = {"0001", "0003", "0004"};
    for (size_t i = 0; i < got.size(); ++i)
    {
        // For unit 0003 the text is "SN:KSIM00031801  Label:KEYSIM 0003", with two blanks between
        // the parts, while the item's name is the reader's name, which is what the kernel is later
        // asked to open.
        EXPECT_EQ(got[i].text, QString("SN:KSIM") + units[i] + "1801  Label:KEYSIM " + units[i]);
        EXPECT_EQ(got[i].name.toStdString(), std::string("KEYSIM Reader ") + units[i]);
    }
    EXPECT_EQ(ui()->comboBox_Dev->currentIndex(), 0);
    for (QPushButton* b :
         {ui()->pushButton_VerifyPIn, ui()->pushButton_ChangePin, ui()->pushButton_ChangeLabel,
          ui()->pushButton_ViewInfo, ui()->pushButton_ViewCert, ui()->pushButton_DelCert})
        EXPECT_TRUE(b->isEnabled()) << b->objectName().toStdString();
    // Each key's certificates were walked with its own slot number.
    for (const char* open : {"k.Open KEYSIM Reader 0001 0", "k.Open KEYSIM Reader 0003 2",
                             "k.Open KEYSIM Reader 0004 3"})
        EXPECT_NE(std::count(S().calls.begin(), S().calls.end(), open), 0) << open;
    EXPECT_EQ(calls("k.Init").front(), "k.Init 2");
    // The flow library gets its parent window once, and it has to be this window, because its
    // dialogs are opened over it.
    EXPECT_EQ(calls("f.SetParentHwnd").size(), 1u);
    EXPECT_EQ(S().parent, window.get());
}

TEST_F(ManagerWindow, WithoutKeysTheButtonsAreDisabledAndTheStatusSaysSo)
{
    ASSERT_EQ(start(), 0u);
    ASSERT_TRUE(waitForStatus("Enum_NotFoundDev"));
    EXPECT_EQ(ui()->comboBox_Dev->count(), 0);
    // Five buttons follow the presence of a key. The delete button is not in this list: it stays
    // enabled with an empty box, as the check after the loop shows.
    for (QPushButton* b :
         {ui()->pushButton_VerifyPIn, ui()->pushButton_ChangePin, ui()->pushButton_ChangeLabel,
          ui()->pushButton_ViewInfo, ui()->pushButton_ViewCert})
        EXPECT_FALSE(b->isEnabled()) << b->objectName().toStdString();
    EXPECT_TRUE(ui()->pushButton_DelCert->isEnabled());
    // waitForStatus compares the status key; this compares the text on screen, which must be that
    // key's entry in the translation of the current language, 2052.
    EXPECT_EQ(status(), tr("2052", "QObject", "Enum_NotFoundDev"));
}

TEST_F(ManagerWindow, AKeyPluggedOrPulledRebuildsTheBoxAboutHalfASecondLater)
{
    addKey(0, "0001");
    ASSERT_EQ(start(), 0u);
    ASSERT_TRUE(mtest::waitUntil([&] { return items().size() == 1; }));
    ASSERT_TRUE(waitForStatus("Enum_FoundDev"));

    // The event word is looked at once a second, then the update sleeps 0.5 s.
    const long plugged = mtest::nowMs();
    addKey(1, "0002");
    ASSERT_TRUE(mtest::waitUntil([&] { return items().size() == 2; }, 5000));
    const long took = mtest::nowMs() - plugged;
    // The clock starts before the key is added. The update's sleep alone gives the lower bound of
    // 500 ms; up to 1000 ms for the next look at the event word plus the 500 ms sleep make 1500,
    // which leaves 500 ms for the enumeration itself.
    EXPECT_GE(took, 500);
    EXPECT_LE(took, 2000);
    EXPECT_EQ(items()[0].name.toStdString(), "KEYSIM Reader 0001");
    EXPECT_EQ(items()[1].name.toStdString(), "KEYSIM Reader 0002");

    // Pulling the lower slot moves the other key from item 1 to item 0. The size is tested before
    // items()[0] is read, because the box may be empty while it is being rebuilt.
    probe.remove(0);
    ASSERT_TRUE(mtest::waitUntil(
        [&] { return items().size() == 1 && items()[0].name == "KEYSIM Reader 0002"; }, 5000));
    probe.remove(1);
    ASSERT_TRUE(waitForStatus("Enum_NotFoundDev", 5000));
    EXPECT_EQ(ui()->comboBox_Dev->count(), 0);
    EXPECT_FALSE(ui()->pushButton_VerifyPIn->isEnabled());
}

// What the slot record holds, bounded: the serial number up to 16 bytes or a
// NUL, the label up to 32 units or a zero unit, as UTF-8.
TEST(DeviceText, BoundsEveryFieldOfTheRecord)
{
    struct Case
    {
        std::string serial;  // the 16 bytes (padded with zeros)
        QString label;       // its units (padded with zero units to 32)
        QString text;
    };
    const QString full32 = QString("L").repeated(31) + "Z";
    // The first serial number fills its 16 bytes with no NUL left over. The Z at unit 32 shows
    // that the label's last unit is still read. The third serial number is built with an explicit
    // length of 9, so its two NULs and the XYZ behind them reach the record, and the text must
    // stop at KSIM. A lone surrogate, 0xD800, has no UTF-8 form and comes out as U+FFFD.
    const Case cases[] = {
        {"KSIM00011234567;", "KEYSIM 0001", "SN:KSIM00011234567;  Label:KEYSIM 0001"},
        {"KSIM0001", full32, "SN:KSIM0001  Label:" + full32},
        {std::string("KSIM\0\0XYZ", 9), "AB", "SN:KSIM  Label:AB"},
        {"K", QString("AB") + QChar(0) + "CD", "SN:K  Label:AB"},
        {"K", QString::fromUtf8("密钥一号"), QString::fromUtf8("SN:K  Label:密钥一号")},
        {"K", QString("A") + QChar(0xD800) + "B", QString("SN:K  Label:A") + QChar(0xFFFD) + "B"},
    };
    for (const Case& c : cases)
    {
        unsigned char serial[16] = {0};
        memcpy(serial, c.serial.data(), std::min<size_t>(16, c.serial.size()));
        unsigned char label[64] = {0};
        for (int i = 0; i < c.label.size() && i < 32; ++i)
        {
            // The record holds each unit in two bytes, the low one first, whatever the byte order
            // of the machine: U+5BC6 is stored as C6 5B.
            label[2 * i] = static_cast<unsigned char>(c.label[i].unicode() & 0xFF);
            label[2 * i + 1] = static_cast<unsigned char>(c.label[i].unicode() >> 8);
        }
        EXPECT_EQ(deviceBoxText(serial, label), c.text) << c.text.toStdString();
    }
    // A 16-byte serial number without NUL and a 32-unit label without zero
    // unit stop at their fields' ends.
    unsigned char record[16 + 64];
    // Serial number and label lie next to each other in one array, so a read past the 16th byte of
    // the serial number would pick up an L and show in the text.
    memset(record, 'S', 16);
    for (int i = 0; i < 32; ++i)
    {
        record[16 + 2 * i] = 'L';
        record[16 + 2 * i + 1] = 0;
    }
    EXPECT_EQ(deviceBoxText(record, record + 16),
              "SN:" + QString(16, 'S') + "  Label:" + QString(32, 'L'));
    const std::string longName(300, 'N');
    // A name of 300 bytes is cut to 255. The shorter one is passed with 12 bytes, its inner NUL
    // and the closing one included, and must end at the inner NUL.
    EXPECT_EQ(deviceNameBytes(longName.c_str(), longName.size()).size(), 255);
    EXPECT_EQ(deviceNameBytes("Reader\0tail", 12), QByteArray("Reader"));
}

TEST_F(ManagerWindow, ALongestLabelAndSerialNumberMakeTheirWholeText)
{
    // Two Chinese characters and 30 X make exactly 32 units, the whole label field. They take
    // three bytes each in UTF-8, so the text is longer in bytes than in units.
    const QString label = QString::fromUtf8("密钥") + QString("X").repeated(30);
    probe.add(0, "KEYSIM Reader 00 00", "KSIM00011234567;", mtest::labelBytes(label));
    // The slot table and the scripted kernel are filled separately here. Indexing by the name is
    // enough to create the kernel's key with its default answers; it must be the same name the
    // slot carries.
    S().keys["KEYSIM Reader 00 00"];
    // One R and 254 n make 255 bytes, the greatest length deviceNameBytes lets through, so the
    // name must reach the box uncut.
    const std::string longName = "R" + std::string(254, 'n');
    probe.add(1, longName, "KSIM0002", mtest::labelBytes("B"));
    S().keys[longName];
    ASSERT_EQ(start(), 0u);
    ASSERT_TRUE(mtest::waitUntil([&] { return items().size() == 2; }));
    EXPECT_EQ(items()[0].text, "SN:KSIM00011234567;  Label:" + label);
    EXPECT_EQ(items()[1].name.toStdString(), longName);
}

// ---- button flags ----------------------------------------------------------

TEST(ButtonFlags, NamesCountWhereverTheyOccur)
{
    // The names are searched as plain substrings, with case respected and no separator needed.
    // "UnRegisterCert" therefore contains "RegisterCert" as well and gives 0x40 | 0x20 = 0x60. The
    // last row names everything except UnRegisterCert: 0xFF without 0x40 is 0xBF.
    const struct
    {
        const char* text;
        unsigned flags;
    } cases[] = {
        {"", 0},
        {"VerifyPin", 0x01},
        {"ChangePin", 0x02},
        {"ChangeDevLabel", 0x04},
        {"ViewKeyInfo", 0x08},
        {"ViewCert", 0x10},
        {"RegisterCert", 0x20},
        {"UnRegisterCert", 0x60},
        {"DelCert", 0x80},
        {"VerifyPin;DelCert", 0x81},
        {"ChangeDevLabelViewKeyInfo", 0x0C},
        {"viewcert VERIFYPIN", 0},
        {"VerifyPin ChangePin ChangeDevLabel ViewKeyInfo ViewCert RegisterCert DelCert", 0xBF},
    };
    for (const auto& c : cases)
        EXPECT_EQ(getButtonsFlag(reinterpret_cast<unsigned char*>(const_cast<char*>(c.text))),
                  c.flags)
            << c.text;
    // A null text counts as naming no button.
    EXPECT_EQ(getButtonsFlag(nullptr), 0);
}

TEST_F(ManagerWindow, ButtonsOfTheSettingAreShownAndASingleCertButtonMoves)
{
    struct Case
    {
        const char* setting;  // nullptr: no key at all
        const char* visible;  // V C L I W D: verify, change, label, info, view, delete
        bool viewMoved;
        bool delMoved;
    };
    // A setting that yields no flag at all, such as "" or "viewcert", shows all six buttons, as if
    // the key were not there. "UnRegisterCert" is different: it yields flags, but none that
    // belongs to one of these six, so all of them are hidden.
    const Case cases[] = {
        {nullptr, "VCLIWD", false, false},
        {"", "VCLIWD", false, false},
        {"ViewCert", "W", true, false},
        {"VerifyPin DelCert", "VD", false, true},
        {"UnRegisterCert", "", false, false},
        {"DelCert", "D", false, true},
        {"VerifyPin,ChangePin,ChangeDevLabel,ViewKeyInfo,ViewCert,DelCert", "VCLIWD", false, false},
        {"viewcert", "VCLIWD", false, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.setting ? c.setting : "(no key)");
        // The old window has to go before the next start, and g_nThreadExit is global and outlives
        // it, so it is put back to 0 by hand; otherwise the new window's threads would start with
        // the value the last shutdown left.
        window.reset();
        g_nThreadExit.store(0);
        mtest::writeConfig("", c.setting
                                   ? std::string("[UkeyManage]\nButtons = ") + c.setting + "\n"
                                   : std::string());
        addKey(0, "0001");
        ASSERT_EQ(start(), 0u);
        ASSERT_TRUE(waitForStatus("Enum_FoundDev"));
        const struct
        {
            char letter;
            QPushButton* button;
        } buttons[] = {{'V', ui()->pushButton_VerifyPIn},   {'C', ui()->pushButton_ChangePin},
                       {'L', ui()->pushButton_ChangeLabel}, {'I', ui()->pushButton_ViewInfo},
                       {'W', ui()->pushButton_ViewCert},    {'D', ui()->pushButton_DelCert}};
        for (const auto& b : buttons)
        {
            // An empty list finds no letter, so every button is then expected hidden. isHidden()
            // is asked rather than isVisible(), because it tells the button's own state even when
            // it lies on a tab page that is not in front.
            const bool want = strchr(c.visible, b.letter) != nullptr;
            EXPECT_EQ(!b.button->isHidden(), want) << b.button->objectName().toStdString();
            // A visible key-page or View button is enabled with a key present.
            if (want)
            {
                EXPECT_TRUE(b.button->isEnabled()) << b.button->objectName().toStdString();
            }
        }
        // Both directions are checked: a certificate button stands at (200, 25) exactly when it is
        // shown without the other one. With both shown, or neither, each must be somewhere else.
        EXPECT_EQ(ui()->pushButton_ViewCert->pos() == QPoint(200, 25), c.viewMoved);
        EXPECT_EQ(ui()->pushButton_DelCert->pos() == QPoint(200, 25), c.delMoved);
    }
}

// ---- the forced PIN prompt --------------------------------------------------

TEST_F(ManagerWindow, ForcedOneAtEnumerationPromptsTheHigherOfTwoNeverChangedKeys)
{
    mtest::writeConfig("ForcedModifyPIN = 1\n");
    for (const char* unit : {"0001", "0003"})
    {
        // The fourth character tells the two units apart: 0001 goes to slot 0 and 0003 to slot 2.
        // Both keys carry the flag and a cleared pinInfo[2], so each would qualify for the prompt
        // by itself.
        addKey(unit[3] == '1' ? 0 : 2, unit, kToBeChanged);
        S().keys[std::string("KEYSIM Reader ") + unit].pinInfo[2] = 0;
    }
    S().setPinResults = {0};
    ASSERT_EQ(start(), 0u);
    // The message box comes after the flow has returned, so waiting for it also guarantees that
    // the SetPin call is already in the record. One SetPin line for two qualifying keys shows that
    // a single prompt is made for an enumeration.
    ASSERT_TRUE(mtest::waitUntil([&] { return !calls("f.Box").empty(); }));
    EXPECT_EQ(calls("f.SetPin"), std::vector<std::string>{"f.SetPin KEYSIM Reader 0003 1 gui"});
    EXPECT_EQ(calls("f.Box"),
              std::vector<std::string>{"f.Box ChangePin_Success|MessageBox_Title_Notice|64|0"});
    // The prompt opened the key with its own slot.
    EXPECT_NE(std::count(S().calls.begin(), S().calls.end(),
                         "k.GetAccelerate KEYSIM Reader 0003 256 256"),
              0);
}

TEST_F(ManagerWindow, ThePromptsResultDecidesItsMessage)
{
    // Three results have an answer of their own: 0 reports success, 0x10000412 a locked PIN and
    // 0x10000001 nothing at all. Any other code is meant to fall to the general failure message,
    // for which 0x10000009 stands here.
    const struct
    {
        unsigned long rc;
        const char* box;  // empty: none
    } cases[] = {
        {0, "f.Box ChangePin_Success|MessageBox_Title_Notice|64|0"},
        {0x10000412, "f.Box Pin_Locked|MessageBox_Title_Notice|16|0"},
        {0x10000001, ""},
        {0x10000009, "f.Box ChangePin_Failed|MessageBox_Title_Notice|16|0"},
    };
    mtest::writeConfig("ForcedModifyPIN = 1\n");
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.rc);
        // The window is destroyed before the script is reset, because its threads call into that
        // same script. The key and its results are then set before start(), since the first
        // enumeration may read them at once.
        window.reset();
        resetScript();
        g_nThreadExit.store(0);
        addKey(0, "0001", kToBeChanged);
        S().keys["KEYSIM Reader 0001"].pinInfo[2] = 0;
        S().setPinResults = {c.rc};
        ASSERT_EQ(start(), 0u);
        ASSERT_TRUE(mtest::waitUntil([&] { return !calls("f.SetPin").empty(); }));
        // There is no event to wait for when no box is expected, so the loop simply runs on for
        // 200 ms; a box that wrongly appeared would be in the record by then.
        QTest::qWait(200);
        EXPECT_EQ(calls("f.Box"),
                  *c.box ? std::vector<std::string>{c.box} : std::vector<std::string>{});
    }
}

TEST_F(ManagerWindow, NoPromptForAChangedPinWithoutValidityRecordOrWithoutTheSetting)
{
    struct Case
    {
        const char* name;
        const char* setting;
        uint64_t flags;
        unsigned char changed;
        unsigned long accelerate;
        bool prompt;
    };
    // The first row prompts, and each of the others changes one condition of it. Of the two
    // failing validity reads only 0x10000510 suppresses the prompt; with 0x10000001 it still
    // comes. Setting 2 does not prompt here because nothing is selected in the box by hand.
    const Case cases[] = {
        {"never changed, validity", "ForcedModifyPIN = 1\n", kToBeChanged, 0, 0, true},
        {"validity read fails otherwise", "ForcedModifyPIN = 1\n", kToBeChanged, 0, 0x10000001,
         true},
        {"changed", "ForcedModifyPIN = 1\n", kToBeChanged, 1, 0, false},
        {"no validity record", "ForcedModifyPIN = 1\n", kToBeChanged, 0, 0x10000510, false},
        {"flag clear", "ForcedModifyPIN = 1\n", 0x40C, 0, 0, false},
        {"setting 0", "ForcedModifyPIN = 0\n", kToBeChanged, 0, 0, false},
        {"setting 2", "ForcedModifyPIN = 2\n", kToBeChanged, 0, 0, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        window.reset();
        resetScript();
        g_nThreadExit.store(0);
        mtest::writeConfig(c.setting);
        addKey(0, "0001", c.flags);
        tqmscript::Key& key = S().keys["KEYSIM Reader 0001"];
        key.pinInfo[2] = c.changed;
        key.accelerateRc = c.accelerate;
        ASSERT_EQ(start(), 0u);
        ASSERT_TRUE(waitForStatus("Enum_FoundDev"));
        // The prompt is handed to this thread, so the loop must keep running after the status is
        // set: without the wait, the rows that expect no prompt would pass even if one were on its
        // way.
        QTest::qWait(300);
        EXPECT_EQ(calls("f.SetPin").size(), c.prompt ? 1u : 0u);
    }
}

TEST_F(ManagerWindow, ForcedTwoPromptsAtASelectionOnly)
{
    mtest::writeConfig("ForcedModifyPIN = 2\n");
    addKey(0, "0001", kToBeChanged);
    addKey(1, "0002", kToBeChanged);
    for (const char* n : {"KEYSIM Reader 0001", "KEYSIM Reader 0002"})
        S().keys[n].pinInfo[2] = 0;
    ASSERT_EQ(start(), 0u);
    ASSERT_TRUE(waitForStatus("Enum_FoundDev"));
    QTest::qWait(300);
    EXPECT_TRUE(calls("f.SetPin").empty());

    // QComboBox emits activated() only for a choice by the user, not for setCurrentIndex(), so the
    // signal is sent by hand. The index has to be set first, because the handler works on the
    // box's current item.
    ui()->comboBox_Dev->setCurrentIndex(1);
    Q_EMIT ui()->comboBox_Dev->activated(1);
    ASSERT_TRUE(mtest::waitUntil([&] { return !calls("f.SetPin").empty(); }));
    EXPECT_EQ(calls("f.SetPin"), std::vector<std::string>{"f.SetPin KEYSIM Reader 0002 1 gui"});
    EXPECT_NE(std::count(S().calls.begin(), S().calls.end(), "k.Open KEYSIM Reader 0002 1"), 0);
    EXPECT_EQ(getStatusLangDescript(), "Enum_FoundDev");

    // A key that cannot be opened: the status key says so.
    S().keys["KEYSIM Reader 0001"].openRc = 0x80100069;
    ui()->comboBox_Dev->setCurrentIndex(0);
    Q_EMIT ui()->comboBox_Dev->activated(0);
    ASSERT_TRUE(mtest::waitUntil([&] { return getStatusLangDescript() == "ConnectDevError"; }));
}

// ---- the device box's key ---------------------------------------------------

TEST_F(ManagerWindow, AHandleOnlyForAPresentSlotCarryingTheWholeName)
{
    // The longer name lies in the lower slot on purpose. A search that compared only the first 8
    // characters, the length of "Reader 0", would stop at slot 0 and open the wrong key.
    probe.add(0, "Reader 01", "KSIM0001", mtest::labelBytes("A"));
    probe.add(1, "Reader 0", "KSIM0002", mtest::labelBytes("B"));
    S().keys["Reader 01"];
    S().keys["Reader 0"];
    ASSERT_EQ(start(), 0u);
    ASSERT_TRUE(mtest::waitUntil([&] { return items().size() == 2; }));
    ASSERT_TRUE(waitForStatus("Enum_FoundDev"));
    ui()->comboBox_Dev->setCurrentIndex(1);
    // The enumeration has opened both keys by now, which the wait for Enum_FoundDev ensures.
    // Clearing the record afterwards leaves just the one open made by the call below.
    S().calls.clear();
    void* h = nullptr;
    window->getDeviceHandleByCombox(&h);
    ASSERT_NE(h, nullptr);
    // The handle belongs to the caller, who has to close it.
    TQToken_CloseDevice(h);
    // Slot 0's name begins with this one's; the key is still slot 1's.
    EXPECT_EQ(calls("k.Open"), std::vector<std::string>{"k.Open Reader 0 1"});

    // The slots cleared without an event: the box still names the keys, no
    // slot carries them, so no key is opened.
    ASSERT_EQ(probe.ask("clear"), "= clear 0");
    S().calls.clear();
    window->getDeviceHandleByCombox(&h);
    // h still held the handle closed above, so null here shows that the function writes null
    // itself when it finds no slot, and does not leave the caller's old value in place.
    EXPECT_EQ(h, nullptr);
    EXPECT_TRUE(calls("k.Open").empty());
    window->setButtonTextByDevicePinStatus();
    EXPECT_EQ(getStatusLangDescript(), "Enum_NotFoundDev");
}

TEST_F(ManagerWindow, ThePinStatusCheckFollowsTheKeysAnswer)
{
    addKey(0, "0001");
    ASSERT_EQ(start(), 0u);
    ASSERT_TRUE(waitForStatus("Enum_FoundDev"));
    // The key still opens; it is the read of its PIN information that fails. The status then names
    // a connection error and the button keeps its plain change-PIN text.
    S().keys["KEYSIM Reader 0001"].pinInfoRc = 0x80100069;
    window->setButtonTextByDevicePinStatus();
    EXPECT_EQ(getStatusLangDescript(), "ConnectDevError");
    EXPECT_EQ(ui()->pushButton_ChangePin->text(), tr("2052", "QObject", "ChangePin"));
}

// ---- the certificate walk ---------------------------------------------------

TEST_F(ManagerWindow, TheWalkReadsEveryCertificateWithTheWholeBuffer)
{
    addKey(0, "0001");
    tqmscript::Key& key = S().keys["KEYSIM Reader 0001"];
    // Each container gives its name, the id of the exchange certificate, the id of the signature
    // certificate and the result of the enumeration call. An id of 0 means there is none: c2 leads
    // to certificate 3 only and c3 to certificate 4 only, so the reads come as 1, 2, 3, 4.
    key.containers = {{"c1", 1, 2, 0}, {"c2", 0, 3, 0}, {"c3", 4, 0, 0}};
    // The sizes go up and down on purpose. If the length returned by one read were passed on to
    // the next, 300 bytes would be too few for the 3000 that follow, and 100 too few for the 4096,
    // which fill the buffer exactly.
    S().certs[1] = std::string(300, '\x01');
    S().certs[2] = std::string(3000, '\x02');
    S().certs[3] = std::string(100, '\x03');
    S().certs[4] = std::string(4096, '\x04');
    ASSERT_EQ(start(), 0u);
    ASSERT_TRUE(waitForStatus("Enum_FoundDev"));
    // Exchange first, then signature; each read with the buffer's whole size
    // (the kernel refuses a certificate longer than the length it is given).
    EXPECT_EQ(calls("k.ReadCert"),
              (std::vector<std::string>{
                  "k.ReadCert KEYSIM Reader 0001 1 4096", "k.ReadCert KEYSIM Reader 0001 2 4096",
                  "k.ReadCert KEYSIM Reader 0001 3 4096", "k.ReadCert KEYSIM Reader 0001 4 4096"}));
    EXPECT_EQ(calls("k.EnumContainer").front(), "k.EnumContainer KEYSIM Reader 0001 255 0");
    // Three containers take four calls: the last one learns that there are no more.
    EXPECT_EQ(calls("k.EnumContainer").size(), 4u);
}

TEST_F(ManagerWindow, TheWalkStopsAtAContainersFault)
{
    // The second container is sound and holds certificate 3, so a read of 3 would show that the
    // walk went on after the fault. When only the signature id fails, certificate 1 has been read
    // already, since the exchange certificate comes first.
    const struct
    {
        const char* name;
        tqmscript::Container first;
        std::vector<std::string> reads;
    } cases[] = {
        {"exchange id fails", {"c1", 0x10000002, 2, 0}, {}},
        {"signature id fails", {"c1", 1, 0x10000002, 0}, {"k.ReadCert KEYSIM Reader 0001 1 4096"}},
        {"name fails", {"c1", 1, 2, 0x10000007}, {}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        window.reset();
        resetScript();
        g_nThreadExit.store(0);
        addKey(0, "0001");
        S().keys["KEYSIM Reader 0001"].containers = {c.first, {"c2", 3, 0, 0}};
        S().certs[1] = "one";
        S().certs[3] = "three";
        ASSERT_EQ(start(), 0u);
        // A fault in a container does not count against the key: it is still listed and the status
        // is that of a found device.
        ASSERT_TRUE(waitForStatus("Enum_FoundDev"));
        EXPECT_EQ(calls("k.ReadCert"), c.reads);
        EXPECT_EQ(calls("k.EnumContainer").size(), 1u);
    }
}

// ---- language box and help page ---------------------------------------------

// The languages of Language.ini in the utility library's order of key names.
std::vector<std::string> utilityKeyOrder(const char* section)
{
    char names[260] = {0};
    EXPECT_EQ(TQUtil_GetIniKeyNamesA(section, names, sizeof names, TQ_PATH_LANGUAGE_INI), 0u);
    std::vector<std::string> out;
    // The utility library returns the names in one string, separated by semicolons:
    // "1028;1033;2052" becomes three entries. An empty string gives an empty vector, also when the
    // call fails, since the buffer starts out zeroed.
    std::stringstream in(names);
    for (std::string n; std::getline(in, n, ';');)
        out.push_back(n);
    return out;
}

// Every key of both sections of Language.ini, read through the utility library.
std::map<std::string, std::string> languageIniValues()
{
    std::map<std::string, std::string> values;
    for (const char* section : {"LanguageDefaultSetting", "SupportLanguages"})
        for (const std::string& key : utilityKeyOrder(section))
        {
            char v[260] = {0};
            // The length is passed by pointer and may be changed by the call, so it is set to the
            // full buffer size again for each key.
            unsigned long n = sizeof v;
            EXPECT_EQ(TQUtil_GetIniStringA(section, key.c_str(), "", v, &n, TQ_PATH_LANGUAGE_INI),
                      0u);
            values[std::string(section) + "/" + key] = v;
        }
    return values;
}

TEST_F(ManagerWindow, TheCurrentLanguageIsTheBoxsItemAndTheWindowsTexts)
{
    mtest::placeLanguageFiles(mtest::languageIni("1033", mtest::threeLanguages()));
    ASSERT_EQ(start(), 0u);
    QComboBox* box = ui()->comboBox_Lang;
    // The items come in the utility library's order of key names, which
    // compares them as text: 1028, 1033, 2052 (not the file's 2052, 1028, 1033).
    const std::vector<std::string> order = utilityKeyOrder("SupportLanguages");
    ASSERT_EQ(order, (std::vector<std::string>{"1028", "1033", "2052"}));
    ASSERT_EQ(box->count(), 3);
    EXPECT_EQ(box->itemText(0), QString::fromUtf8("繁體中文"));
    EXPECT_EQ(box->itemText(1), "English");
    EXPECT_EQ(box->itemText(2), QString::fromUtf8("简体中文"));
    // The current language is found by its code, not by its place in the file: 1033 is the second
    // key in text order, hence item 1.
    EXPECT_EQ(box->currentIndex(), 1);
    EXPECT_EQ(window->windowTitle(), tr("1033", "MainWindow", "TQUKeyManagerTools"));
    EXPECT_EQ(ui()->label_SelectLang->text(), tr("1033", "MainWindow", "m_Language "));
    EXPECT_EQ(ui()->pushButton_ChangePin->text(), tr("1033", "QObject", "ChangePin"));
    ASSERT_TRUE(
        mtest::waitUntil([&] { return status() == tr("1033", "QObject", "Enum_NotFoundDev"); }));

    // Picking simplified Chinese: the key alone is rewritten, and the window,
    // the button, the status line and the help page follow at once.
    std::map<std::string, std::string> expected = languageIniValues();
    // The expected map is the file's content before the choice with this one value replaced.
    // Comparing whole maps shows that every other key and value survived the rewriting.
    expected["LanguageDefaultSetting/language"] = "2052";
    box->setCurrentIndex(2);
    Q_EMIT box->activated(2);
    EXPECT_EQ(languageIniValues(), expected);
    // The map cannot show the byte order mark at the start of the file, so its three bytes are
    // compared separately.
    EXPECT_EQ(tqtest::readFile(TQ_PATH_LANGUAGE_INI).compare(0, 3, mtest::kBom), 0);
    EXPECT_EQ(window->windowTitle(), tr("2052", "MainWindow", "TQUKeyManagerTools"));
    EXPECT_EQ(ui()->tabWidget->tabText(3), tr("2052", "MainWindow", "m_Help"));
    EXPECT_EQ(ui()->pushButton_ChangePin->text(), tr("2052", "QObject", "ChangePin"));
    EXPECT_EQ(status(), tr("2052", "QObject", "Enum_NotFoundDev"));
    EXPECT_STREQ(g_szLanguageQmFileName, (std::string(TQ_PATH_LANGUAGE_DIR) + "2052.qm").c_str());

    // The page is loaded when the tab comes to the front. The path keeps its "/../" part, because
    // the help folder is named relative to the language folder and not simplified.
    ui()->tabWidget->setCurrentIndex(3);
    const QString source = ui()->textBrowser_tips->source().toLocalFile();
    EXPECT_TRUE(source.endsWith("/Languages/../Resources/doc/index_2052.html"))
        << source.toStdString();
    EXPECT_TRUE(ui()->textBrowser_tips->toPlainText().contains(QString::fromUtf8("密钥管理工具")));
    EXPECT_TRUE(ui()->pushButton_MoreHelp->isHidden());

    // English again, while the help page is on screen: it follows.
    box->setCurrentIndex(1);
    Q_EMIT box->activated(1);
    EXPECT_TRUE(ui()->textBrowser_tips->source().toLocalFile().endsWith("index_1033.html"));
    EXPECT_TRUE(ui()->textBrowser_tips->toPlainText().contains("Key manager"));
}

TEST_F(ManagerWindow, TwelveLanguagesGiveTenItemsAndOnlyDecimalCodesCount)
{
    // The box holds ten languages. The entry "abc" is no decimal code and is dropped without using
    // up a place; of the codes 3000 to 3011, written here in falling order, 3000 to 3009 remain
    // after sorting. 3009 is made the current one so that the last place is checked too.
    std::vector<std::pair<std::string, std::string>> twelve;
    twelve.push_back({"abc", "Not a code"});
    for (int i = 11; i >= 0; --i)
        twelve.push_back({std::to_string(3000 + i), "Language " + std::to_string(i)});
    mtest::placeLanguageFiles(mtest::languageIni("3009", twelve));
    // The current translation file must load: 3009's is 2052's.
    tqtest::writeFile(std::string(TQ_PATH_LANGUAGE_DIR) + "3009.qm",
                      tqtest::readFile(std::string(TQ_QM_DIR) + "/2052.qm"));
    ASSERT_EQ(start(), 0u);
    QComboBox* box = ui()->comboBox_Lang;
    ASSERT_EQ(box->count(), 10);
    EXPECT_EQ(box->itemText(0), "Language 0");
    EXPECT_EQ(box->itemText(9), "Language 9");
    EXPECT_EQ(box->currentIndex(), 9);
    // The array of codes runs in step with the box: the code at an index belongs to the item at
    // that index.
    EXPECT_EQ(g_qstrLanguageCodeArray[0], "3000");
    EXPECT_EQ(g_qstrLanguageCodeArray[9], "3009");
}

TEST_F(ManagerWindow, ALanguageThatCannotBeStoredOrLoadedChangesNothing)
{
    auto languages = mtest::threeLanguages();
    languages.push_back({"1041", "Japanese"});  // no 1041.qm
    mtest::placeLanguageFiles(mtest::languageIni("1033", languages));
    ASSERT_EQ(start(), 0u);
    QComboBox* box = ui()->comboBox_Lang;
    const std::string before = tqtest::readFile(TQ_PATH_LANGUAGE_INI);
    const QString title = window->windowTitle();

    ASSERT_EQ(utilityKeyOrder("SupportLanguages"),
              (std::vector<std::string>{"1028", "1033", "1041", "2052"}));
    ASSERT_EQ(box->currentIndex(), 1);
    // In text order 1041 is item 2. The box already shows the new choice when the handler runs, so
    // after the failed load it has to be set back to item 1, or it would name a language the
    // window does not have.
    box->setCurrentIndex(2);
    Q_EMIT box->activated(2);
    EXPECT_EQ(box->currentIndex(), 1);
    EXPECT_EQ(tqtest::readFile(TQ_PATH_LANGUAGE_INI), before);
    EXPECT_EQ(window->windowTitle(), title);
    EXPECT_STREQ(g_szLanguageQmFileName, (std::string(TQ_PATH_LANGUAGE_DIR) + "1033.qm").c_str());

    // A Language.ini that may not be written: nothing changes either, so the
    // window and the dialogs (which read the file) keep one language.
    // As installed, neither the file nor its folder is the user's: the
    // settings are written through a new file renamed over the old one.
    const bool root = geteuid() == 0;
    if (!root)
    {
        chmod(TQ_PATH_LANGUAGE_INI, 0444);
        chmod(TQ_PATH_LANGUAGE_DIR, 0555);
    }
    else
    {
        // Permission bits do not hold back root, so a test run as root gives up its effective user
        // id instead. The real id stays 0, which is what allows the change back below.
        ASSERT_EQ(seteuid(65534), 0);
    }
    // Item 3 is 2052, whose translation file exists and loads. The only thing that can fail this
    // time is the storing.
    box->setCurrentIndex(3);
    Q_EMIT box->activated(3);
    // The rights are restored before anything is checked, because the next start and the fixture
    // need to read and write these files again.
    if (root)
    {
        ASSERT_EQ(seteuid(0), 0);
    }
    else
    {
        chmod(TQ_PATH_LANGUAGE_DIR, 0755);
        chmod(TQ_PATH_LANGUAGE_INI, 0644);
    }
    EXPECT_EQ(box->currentIndex(), 1);
    EXPECT_EQ(tqtest::readFile(TQ_PATH_LANGUAGE_INI), before);
    EXPECT_EQ(window->windowTitle(), title);

    // The next start works, in the language it had.
    window.reset();
    g_nThreadExit.store(0);
    ASSERT_EQ(start(), 0u);
    EXPECT_EQ(window->windowTitle(), title);
}

TEST(HelpPage, TheHelpFileIsNamedAfterTheTranslationFilesCode)
{
    // getHelpFilePathName takes the folder from this global and only the code from its argument,
    // so the test sets it directly and needs no window.
    snprintf(g_szLanguageDirPath, sizeof g_szLanguageDirPath, "%s", "/x/Languages/");
    EXPECT_EQ(CPropertyHelp::getHelpFilePathName("/x/Languages/1028.qm"),
              "/x/Languages/../Resources/doc/index_1028.html");
    // The code is what lies between the last slash and the last dot: "2052.v2.qm" gives "2052.v2",
    // and the dot in the folder name "a.b" plays no part. A name with neither slash nor dot is the
    // code as it stands.
    EXPECT_EQ(CPropertyHelp::getHelpFilePathName("/a.b/Languages/2052.v2.qm"),
              "/x/Languages/../Resources/doc/index_2052.v2.html");
    EXPECT_EQ(CPropertyHelp::getHelpFilePathName("1033"),
              "/x/Languages/../Resources/doc/index_1033.html");
}

TEST_F(ManagerWindow, AMissingHelpFileLeavesThePageEmpty)
{
    ASSERT_EQ(start(), 0u);
    ui()->tabWidget->setCurrentIndex(3);
    EXPECT_FALSE(ui()->textBrowser_tips->toPlainText().isEmpty());
    unlink((std::string(TQ_PATH_RESOURCE_DIR) + "doc/index_2052.html").c_str());
    // Setting the index a tab widget already has does nothing, so the test goes to another page
    // and back to have the help page loaded again.
    ui()->tabWidget->setCurrentIndex(0);
    ui()->tabWidget->setCurrentIndex(3);
    EXPECT_TRUE(ui()->textBrowser_tips->toPlainText().isEmpty());
}

// ---- closing and destruction ------------------------------------------------

TEST_F(ManagerWindow, EveryWayOfClosingEndsTheLoopWithZeroAndFreesTheRecord)
{
    const struct
    {
        const char* name;
        std::function<void(MainWindow*)> close;
    } ways[] = {
        {"Exit button", [](MainWindow* w) { w->form()->pushButton_Exit->click(); }},
        {"title bar", [](MainWindow* w) { w->close(); }},
        {"SIGUSR1's action", [](MainWindow* w) { w->hide_MainWindow(); }},
    };
    for (const auto& way : ways)
    {
        SCOPED_TRACE(way.name);
        window.reset();
        g_nThreadExit.store(0);
        ASSERT_EQ(start(), 0u);
        // The slot table keeps the process id of each program that is registered for its events.
        // This process must be there while the window lives; without this check, the later one for
        // its absence would prove nothing.
        const std::vector<long> held = probe.records();
        EXPECT_NE(std::count(held.begin(), held.end(), getpid()), 0);
        MainWindow* w = window.get();
        // The timer fires only once exec() below is running, so the window is closed from inside
        // the loop, as a user or signal would do it. The captured reference to way stays valid
        // because exec() returns within the same round.
        QTimer::singleShot(100, w, [w, &way] { way.close(w); });
        EXPECT_EQ(QApplication::exec(), 0);
        EXPECT_TRUE(w->isHidden());
        // Everything recorded up to here belongs to the start and the running window. After the
        // clear, releases() shows what the destruction alone gives back, and in which order.
        S().calls.clear();
        window.reset();
        const std::vector<long> records = probe.records();
        EXPECT_EQ(std::count(records.begin(), records.end(), getpid()), 0);
        // The flows and the kernel are released as the PKCS#11 provider's
        // C_Finalize releases them: this process's cached PINs first.
        EXPECT_EQ(releases(),
                  (std::vector<std::string>{"k.WriteShmPin - clear", "f.FreeCtx", "k.Free 2"}));
    }
}

TEST_F(ManagerWindow, DestroyedWithinTwoSecondsWhileAPromptIsOpenOrPending)
{
    mtest::writeConfig("ForcedModifyPIN = 1\n");
    addKey(0, "0001", kToBeChanged);
    S().keys["KEYSIM Reader 0001"].pinInfo[2] = 0;

    // The prompt's dialog is open when the loop is ended.
    S().setPinDialogMs = -1;
    ASSERT_EQ(start(), 0u);
    MainWindow* w = window.get();
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, w,
                     [&]
                     {
                         // The KEYSIM in the prefix picks the line written when the dialog opens
                         // and leaves out the "f.SetPin ended" line, which is counted further
                         // down.
                         if (!calls("f.SetPin KEYSIM").empty())
                             w->hide_MainWindow();
                     });
    poll.start(20);
    EXPECT_EQ(QApplication::exec(), 0);
    poll.stop();
    EXPECT_EQ(calls("f.SetPin ended").size(), 1u);
    long at = mtest::nowMs();
    window.reset();
    EXPECT_LT(mtest::nowMs() - at, 2000);

    // Handed over and waiting: the GUI thread never gets to it.
    resetScript();
    g_nThreadExit.store(0);
    addKey(0, "0001", kToBeChanged);
    S().keys["KEYSIM Reader 0001"].pinInfo[2] = 0;
    S().setPinDialogMs = -1;
    ASSERT_EQ(start(), 0u);
    QThread::msleep(1500);  // no events: the update waits for its hand-over
    at = mtest::nowMs();
    window.reset();
    EXPECT_LT(mtest::nowMs() - at, 2000);
    // If the handed-over prompt had outlived the window, it would be delivered here and open a
    // dialog for a window that is gone.
    QCoreApplication::processEvents();
    EXPECT_TRUE(calls("f.SetPin").empty());
}

TEST_F(ManagerWindow, DestroyedWithinTwoSecondsDuringAnUpdatesSleep)
{
    addKey(0, "0001");
    ASSERT_EQ(start(), 0u);
    ASSERT_TRUE(waitForStatus("Enum_FoundDev"));
    // The status is waited for first, so the opens of the first enumeration are complete and this
    // number can only grow through a further update.
    const size_t opens = calls("k.Open").size();
    addKey(1, "0002");
    // Once the slot-event thread has taken the event, the update it started
    // sleeps half a second before it enumerates.
    const std::string word = "word " + std::to_string(getpid());
    ASSERT_TRUE(mtest::waitUntil([&] { return probe.ask(word) == "= word -1"; }, 3000));
    const long at = mtest::nowMs();
    window.reset();
    EXPECT_LT(mtest::nowMs() - at, 2000);
    // 700 ms is longer than the half second the update sleeps, so an update that had survived the
    // window would have opened the keys by now and raised the count.
    QThread::msleep(700);
    EXPECT_EQ(calls("k.Open").size(), opens) << "an update ran after the window went";
}

// ---- initDialog's failures --------------------------------------------------

TEST_F(ManagerWindow, EveryStartFailureEndsInitDialogWithItsCodeAndHoldsNothing)
{
    struct Case
    {
        const char* name;
        std::function<void(mtest::SlotProbe&)> arrange;
        unsigned long rc;
        std::vector<std::string> released;  // of what the start bound
    };
    // What is released depends on how far the start got. If the flows refuse, only the kernel is
    // bound and no FreeCtx may appear; from the slot table on, both are bound and are released in
    // the same order as after a normal run.
    const std::vector<std::string> kernel = {"k.WriteShmPin - clear", "k.Free 2"};
    const std::vector<std::string> both = {"k.WriteShmPin - clear", "f.FreeCtx", "k.Free 2"};
    // The rows follow the order of the start: language files, kernel, flow library, slot table,
    // event record. Each failure must keep the steps after it from running.
    const Case cases[] = {
        {"Language.ini missing",
         [](mtest::SlotProbe&) { unlink(TQ_PATH_LANGUAGE_INI); },
         0x8001,
         {}},
        {"2052.qm missing",
         [](mtest::SlotProbe&) { unlink((std::string(TQ_PATH_LANGUAGE_DIR) + "2052.qm").c_str()); },
         0x10000001,
         {}},
        {"kernel refuses", [](mtest::SlotProbe&) { S().initResult = 0x10000003; }, 0x10000006, {}},
        {"flows refuse", [](mtest::SlotProbe&) { S().flowInitResult = 0; }, 0x10000006, kernel},
        {"no slot table", [](mtest::SlotProbe& p) { p.ask("destroy"); }, 1, both},
        {"100 records taken", [](mtest::SlotProbe& p) { p.ask("take 100"); }, 0x10000002, both},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        window.reset();
        resetScript();
        g_nThreadExit.store(0);
        // Earlier rows delete language files, destroy the slot table or fill all its records, so
        // each round puts the files back and builds the table anew before it arranges its own
        // failure.
        mtest::placeLanguageFiles(mtest::languageIni("2052", mtest::threeLanguages()));
        ASSERT_EQ(probe.ask("destroy"), "= destroy");
        ASSERT_EQ(probe.ask("init"), "= init 0");
        c.arrange(probe);
        EXPECT_EQ(start(), c.rc);
        // The record is cleared between the failed start and the destruction: the bindings are
        // held until the window goes, and they are released then, once.
        S().calls.clear();
        window.reset();
        EXPECT_EQ(releases(), c.released);
        QThread::msleep(50);
        EXPECT_TRUE(calls("k.Open").empty());
        // In that one case there is no table left that could be asked for its records.
        if (std::string(c.name) != "no slot table")
        {
            const std::vector<long> records = probe.records();
            EXPECT_EQ(std::count(records.begin(), records.end(), getpid()), 0);
        }
    }
}
// ---- the signals that end the program at once ----------------------------

int g_clearedPipe = -1;

// What the manager hands in: the kernel's in-place clear; here a byte on a
// pipe, as async-signal-safe as the clear is.
void markCleared()
{
    const char c = 'c';
    ssize_t ignored = write(g_clearedPipe, &c, 1);
    (void)ignored;
}

// Deep enough to run past the main thread's stack.
volatile bool g_deeper = true;
// The addition after the recursive call keeps each frame in use until the call returns, so it
// cannot be turned into a loop. Each level takes at least 4096 bytes: a stack of 8 MiB is used up
// in fewer than 2048 levels.
int overflow(int depth)
{
    volatile char frame[4096];
    frame[0] = static_cast<char>(depth);
    return (g_deeper ? overflow(depth + 1) : 0) + frame[0];
}

// A child that installs the handlers (with the clear or without), then ends
// as end does: what it wrote to the pipe and how it ended (the exit status,
// or -1 - the signal).
std::pair<std::string, int> endedBy(const std::function<void()>& end, bool withClear = true)
{
    int fds[2];
    // No caller expects the text "pipe", so a failure here shows up as a failed test and not as a
    // child that wrote nothing.
    if (pipe(fds) != 0)
        return {"pipe", 0};
    // fork() copies output that is still buffered. Flushing first keeps the child from printing
    // the parent's text a second time.
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0)
    {
        close(fds[0]);
        g_clearedPipe = fds[1];
        // These children die by signals whose default action may write a core file; the limit of 0
        // keeps the test from leaving any behind.
        const struct rlimit noCore = {0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        if (!SignalWake::install())
            _exit(100);
        SignalWake::clearAtFatalSignals(withClear ? markCleared : nullptr);
        end();
        // Reached only if end returns, that is if the signal did not end the child. The status is
        // then 0, which none of the callers accepts.
        _exit(0);
    }
    // The parent has to close its copy of the writing end. As long as one copy is open, the read
    // below does not see the end of the pipe and would wait for ever.
    close(fds[1]);
    std::string written;
    char buf[16];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        written.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // The two ways of ending cannot be confused: exit statuses are 0 or more, signals give -2 or
    // less. Exit status 7 stays 7, while SIGABRT, number 6 on Linux, becomes -7.
    return {written, WIFEXITED(status) ? WEXITSTATUS(status) : -1 - WTERMSIG(status)};
}

TEST(FatalSignals, AnEndAtOnceClearsFirstAndStillEndsByItsSignal)
{
    struct Case
    {
        const char* what;
        std::function<void()> end;
        int signum;
    };
    const std::vector<Case> cases = {
        {"SIGQUIT from another process", [] { kill(getpid(), SIGQUIT); }, SIGQUIT},
        {"abort()", [] { abort(); }, SIGABRT},
        {"a write through a null pointer",
         []
         {
             volatile int* p = nullptr;
             *p = 1;
         },
         SIGSEGV},
        {"a stack overflow", [] { overflow(0); }, SIGSEGV},
        {"a read past the end of a mapped file",
         []
         {
             char name[] = "/tmp/tq-sigbus-XXXXXX";
             const int fd = mkstemp(name);
             // The name is removed at once. The open descriptor keeps the file alive, and it
             // disappears with the child, which is killed before it could clean up.
             unlink(name);
             // The file is 4096 bytes long but 8192 are mapped. With pages of 4096 bytes the
             // second page has nothing of the file behind it, and reading its first byte, m[4096],
             // raises SIGBUS and not SIGSEGV.
             if (fd < 0 || ftruncate(fd, 4096) != 0)
                 _exit(101);
             volatile char* m =
                 static_cast<volatile char*>(mmap(nullptr, 8192, PROT_READ, MAP_SHARED, fd, 0));
             if (m == MAP_FAILED)
                 _exit(102);
             char c = m[4096];
             (void)c;
         },
         SIGBUS},
        {"SIGRTMIN + 3", [] { kill(getpid(), SIGRTMIN + 3); }, SIGRTMIN + 3},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // A signal another library of the process already handles (a
        // sanitizer's SIGSEGV and SIGBUS) keeps that library's end.
        struct sigaction now = {};
        // With no new action given, sigaction() only reports the present one. The child inherits
        // it at the fork, so asking in the parent is enough.
        ASSERT_EQ(sigaction(c.signum, nullptr, &now), 0);
        // With SA_SIGINFO set the handler is stored in the other member, sa_sigaction, so the flag
        // is looked at before sa_handler is compared.
        if ((now.sa_flags & SA_SIGINFO) != 0 || now.sa_handler != SIG_DFL)
        {
            std::cout << c.what << ": the signal is handled already, not ours\n";
            continue;
        }
        const std::pair<std::string, int> ended = endedBy(c.end);
        // The pipe collects one byte for each run of the clear: "cc" would mean it ran twice, an
        // empty text that the signal ended the child without it.
        EXPECT_EQ(ended.first, "c") << "cleared once";
        EXPECT_EQ(ended.second, -1 - c.signum) << "ended by the signal";
    }
    // Without a clear (before the kernel is bound, or after it went) the
    // end is the signal's all the same.
    const std::pair<std::string, int> bare = endedBy([] { abort(); }, false);
    EXPECT_EQ(bare.first, "");
    EXPECT_EQ(bare.second, -1 - SIGABRT);
}

// A signal that a library ignores or answers keeps that: a write to a pipe
// nobody reads fails with EPIPE and the program goes on.
TEST(FatalSignals, AnIgnoredSignalStaysIgnored)
{
    const std::pair<std::string, int> ended = endedBy(
        []
        {
            // The child has installed the handlers once already, in endedBy. The signal is set to
            // be ignored after that and install() is called again, which must find it ignored and
            // leave it so.
            signal(SIGPIPE, SIG_IGN);
            if (!SignalWake::install())
                _exit(100);
            int p[2];
            if (pipe(p) != 0)
                _exit(101);
            close(p[0]);
            const char c = 'x';
            // Status 7 stands for the one right outcome: the write returns and fails with EPIPE.
            // If SIGPIPE were answered by our handler, the child would end by the signal, and the
            // clear's byte would be in the pipe.
            _exit(write(p[1], &c, 1) < 0 && errno == EPIPE ? 7 : 103);
        });
    EXPECT_EQ(ended.first, "");
    EXPECT_EQ(ended.second, 7);
}
}  // namespace

int main(int argc, char** argv)
{
    // The application object comes first and lives until the tests are done, since no widget may
    // exist without it. It also takes Qt's own options out of argc and argv before the test
    // library reads the rest.
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
