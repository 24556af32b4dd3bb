// The key manager's window in a test program: the doubles' script that the
// program exports, the translations of the .ts files, and the fixture that
// starts the window as the program does, over a slot table that a probe
// process keeps. One test program includes it once.
#ifndef TQ_MANAGER_WINDOW_FIXTURE_H
#define TQ_MANAGER_WINDOW_FIXTURE_H

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QComboBox>
#include <QStatusBar>

#include <gtest/gtest.h>

#include "LoadTQUtil.h"
#include "MainWindow.h"
#include "ManagerGlobals.h"
#include "ManagerScript.h"
#include "ManagerTestSupport.h"
#include "SlotManager.h"
#include "SystemPath.h"
#include "TsCatalog.h"
#include "ui_MainWindow.h"

// Gives a window test its whole surroundings and drives the real MainWindow through them. The
// function-local static here holds the one script state, which S() reaches and resetScript()
// returns to defaults before each test. SetUp then writes the configuration and starts the probe;
// a test adds keys with addKey(), calls start(), and reads results through items(), status() and
// calls(). ui() needs start() first, since the window does not exist before it.
extern "C" __attribute__((visibility("default"))) tqmscript::State* managerScriptState()
{
    static tqmscript::State state;
    return &state;
}

namespace
{
tqmscript::State& S()
{
    return *managerScriptState();
}

// addKey()'s default flags with one more bit set: 0x8040C.
const uint64_t kToBeChanged = 0x40C | 0x80000;

// Each .ts file is parsed once per code and kept. An unknown key yields "<no key>" text, so a
// comparison fails visibly instead of matching an empty string.
QString tr(const char* code, const char* context, const char* key)
{
    static std::map<std::string, tqtest::TsCatalog> files;
    auto it = files.find(code);
    if (it == files.end())
        it = files.emplace(code, tqtest::readTsFile(std::string(TQ_TS_DIR) + "/" + code + ".ts"))
                 .first;
    const tqtest::TsMessage* m = it->second.find(context, key);
    return m ? m->translation : QString("<no %1>").arg(key);
}

void resetScript()
{
    // Held for the whole reset, so code taking the same mutex never sees it half done.
    std::lock_guard<std::recursive_mutex> hold(S().mutex);
    S().calls.clear();
    S().keys.clear();
    S().certs.clear();
    S().initResult = 0;
    S().flowInitResult = 1;
    S().setPinResults.clear();
    S().setPinDialogMs = 0;
    for (tqmscript::Flow* f :
         {&S().verifyPin, &S().changePin, &S().changeDevName, &S().showDevInfo})
        *f = tqmscript::Flow();
    S().newLabel.clear();
    S().openHandles = 0;
}

struct Item
{
    QString text;
    QByteArray name;
};

class WindowFixture : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        mtest::placeLibraries();
        ASSERT_TRUE(LoadTQUtilLib());
    }
    void SetUp() override
    {
        // The script and these globals outlive a window, so values left by the previous test must
        // go first.
        resetScript();
        g_nThreadExit.store(0);
        g_MgrProcIndex = -1;
        g_dwIniForceModifyPin = 0;
        setStatusLangDescript(QString());
        mtest::writeConfig();
        mtest::placeLanguageFiles(mtest::languageIni("2052", mtest::threeLanguages()));
        ASSERT_TRUE(probe.start());
    }
    void TearDown() override
    {
        // Destroyed before the count is checked, so handles the window closes on its way out are
        // not reported as leaks.
        window.reset();
        EXPECT_EQ(S().openHandles, 0) << "a kernel handle was left open";
    }

    // The window as the program starts it; the result of initDialog.
    unsigned long start()
    {
        initSystemPath(g_szLanguageDirPath, g_szConfigFilePath);
        getLanguageFileName(g_szLanguageQmFileName);
        window.reset(new MainWindow());
        const unsigned long rc = window->initDialog();
        // On failure the window stays hidden but still exists, so ui() remains usable.
        if (rc == 0)
            window->show();
        return rc;
    }
    Ui::MainWindow* ui() { return window->form(); }
    std::vector<Item> items()
    {
        std::vector<Item> out;
        for (int i = 0; i < ui()->comboBox_Dev->count(); ++i)
            out.push_back(
                {ui()->comboBox_Dev->itemText(i), ui()->comboBox_Dev->itemData(i).toByteArray()});
        return out;
    }
    QString status() { return ui()->statusbar->currentMessage(); }
    // Until an update has shown its status line (2052).
    bool waitForStatus(const char* key, long ms = 10000)
    {
        const QString want = tr("2052", "QObject", key);
        return mtest::waitUntil([&] { return status() == want; }, ms);
    }
    // Unit "01" gives device "KEYSIM Reader 01", serial "KSIM011801" and label "KEYSIM 01". The
    // serial holds 16 bytes at most, so a unit has room for 8.
    void addKey(int slot, const std::string& unit, uint64_t flags = 0x40C, bool event = true)
    {
        probe.add(slot, "KEYSIM Reader " + unit, "KSIM" + unit + "1801",
                  mtest::labelBytes(QString::fromStdString("KEYSIM " + unit)), flags, event);
        // Indexing creates a default script entry under the same device name, or keeps the
        // existing one.
        S().keys["KEYSIM Reader " + unit];
    }
    std::vector<std::string> calls(const std::string& prefix)
    {
        return S().callsStartingWith(prefix);
    }

    // Declared before window, so it is destroyed after it.
    mtest::SlotProbe probe;
    std::unique_ptr<MainWindow> window;
};
}  // namespace

#endif
