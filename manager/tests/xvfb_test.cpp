// The key manager on a real X server with a window manager (an Xvfb of its
// own and openbox): the window and each of its tabs in the three languages,
// grabbed from the server into the test artifacts, every text shown present
// in the font that draws it; the window brought up from hidden or minimised,
// active, on tab 0; and the root's kfbukey as a process: a second start
// (with and without -sys) brings the first up and ends with 0, a SIGUSR2
// storm from its first moment leaves it running and it comes up, the
// window manager's close ends it with 0, and another user runs one of its own.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QTabBar>
#include <QTableWidget>
#include <QTabWidget>
#include <QTextBrowser>

#include <gtest/gtest.h>

#include "ShownTexts.h"
#include "WindowFixture.h"
#include "WindowManager.h"
#include "XvfbSupport.h"

namespace
{
const char* const kCodes[] = {"2052", "1028", "1033"};
const char* const kTabKeys[] = {"m_UsbShield", "m_CertManager", "m_SystemInfo", "m_Help"};

class ManagerXvfb : public WindowFixture
{
protected:
    // The root's kfbukey on this server.
    std::unique_ptr<mtest::Child> run(const std::vector<std::string>& args = {},
                                      mtest::Child::Options options = {})
    {
        std::unique_ptr<mtest::Child> c(new mtest::Child());
        std::vector<std::string> argv = {TQ_PATH_KFBUKEY};
        argv.insert(argv.end(), args.begin(), args.end());
        options.env.push_back("QT_QPA_PLATFORM=xcb");
        EXPECT_TRUE(c->start(argv, options));
        return c;
    }
    bool registered(pid_t pid, long ms = 30000)
    {
        return mtest::waitFor(
            [&]
            {
                const std::vector<long> r = probe.records();
                return std::count(r.begin(), r.end(), pid) != 0;
            },
            ms);
    }
    // The process's window once it is shown, Normal and active (0 otherwise).
    unsigned long upAndActive(pid_t pid, long ms = 20000)
    {
        unsigned long id = 0;
        mtest::waitFor(
            [&]
            {
                id = mtest::visibleWindowOf(pid);
                return id != 0 && mtest::wmState(id) == "Normal" && mtest::activeWindow() == id;
            },
            ms);
        EXPECT_NE(id, 0u) << "no window of " << pid;
        if (id != 0)
        {
            EXPECT_EQ(mtest::wmState(id), "Normal");
            EXPECT_EQ(mtest::activeWindow(), id);
        }
        return id;
    }
};

TEST_F(ManagerXvfb, WindowAndTabsInEveryLanguageAsTheServerShowsThem)
{
    addKey(0, "0001");
    addKey(2, "0003");
    tqtest::writeFile(TQ_PATH_ETC_ISSUE, "Debian GNU/Linux 12 \\n \\l\n");
    QDir().mkpath(TQ_ARTIFACT_DIR);
    std::map<std::string, QImage> firstTab;
    for (const char* code : kCodes)
    {
        SCOPED_TRACE(code);
        window.reset();
        g_nThreadExit.store(0);
        mtest::placeLanguageFiles(mtest::languageIni(code, mtest::threeLanguages()));
        ASSERT_EQ(start(), 0u);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        ASSERT_TRUE(
            mtest::waitUntil([&] { return status() == tr(code, "QObject", "Enum_FoundDev"); }));
        ASSERT_EQ(items().size(), 2u);
        EXPECT_EQ(window->windowTitle(), tr(code, "MainWindow", "TQUKeyManagerTools"));
        for (int tab = 0; tab < 4; ++tab)
        {
            SCOPED_TRACE(tab);
            EXPECT_EQ(ui()->tabWidget->tabText(tab), tr(code, "MainWindow", kTabKeys[tab]));
            ui()->tabWidget->setCurrentIndex(tab);
            if (tab == 3)
            {
                ASSERT_TRUE(mtest::waitUntil(
                    [&] { return !ui()->textBrowser_tips->toPlainText().isEmpty(); }));
            }
            if (tab == 2)
            {
                // The check of the key chosen: every row filled.
                QTableWidget* t = ui()->tableWidget_SystemInfo;
                for (int r = 0; r < 4; ++r)
                    EXPECT_TRUE(t->item(r, 1) && !t->item(r, 1)->text().isEmpty()) << r;
                EXPECT_EQ(t->item(1, 1)->text(), tr(code, "QObject", "Connect"));
            }
            const QImage picture = tqtest::grabFromServer(window.get());
            ASSERT_EQ(picture.size(), window->frameSize());
            const QString file =
                QString("%1/manager-window-%2-tab%3.png").arg(TQ_ARTIFACT_DIR).arg(code).arg(tab);
            EXPECT_TRUE(picture.save(file)) << file.toStdString();
            if (tab == 0)
                firstTab[code] = picture;
            for (const auto& shown : mtest::shownTexts(window.get()))
            {
                const tqtest::Coverage c = tqtest::coverage(shown.first, shown.second->font());
                EXPECT_TRUE(c.missing.isEmpty())
                    << shown.second->objectName().toStdString() << ": \""
                    << shown.first.toStdString() << "\" lacks " << c.missing.toStdString();
            }
        }
    }
    // Each language's window looks different.
    EXPECT_NE(firstTab["2052"], firstTab["1028"]);
    EXPECT_NE(firstTab["2052"], firstTab["1033"]);
    EXPECT_NE(firstTab["1028"], firstTab["1033"]);
}

TEST_F(ManagerXvfb, HiddenOrMinimisedTheWindowComesUpActiveOnTheFirstTab)
{
    ASSERT_EQ(start(), 0u);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    const unsigned long id = window->winId();
    struct Case
    {
        const char* name;
        std::function<void()> away;
        const char* state;  // WM_STATE while away
    };
    const Case cases[] = {
        {"hidden", [&] { window->hide(); }, "Withdrawn"},
        {"minimised", [&] { window->showMinimized(); }, "Iconic"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ui()->tabWidget->setCurrentIndex(2);
        c.away();
        ASSERT_TRUE(mtest::waitUntil(
            [&] { return mtest::wmState(id) == c.state || mtest::wmState(id).isEmpty(); }));
        window->show_MainWindow();
        ASSERT_TRUE(mtest::waitUntil(
            [&] { return mtest::wmState(id) == "Normal" && mtest::activeWindow() == id; }))
            << mtest::wmState(id).toStdString();
        EXPECT_FALSE(window->isMinimized());
        EXPECT_TRUE(window->isVisible());
        EXPECT_EQ(ui()->tabWidget->currentIndex(), 0);
    }
}

TEST_F(ManagerXvfb, ASecondStartBringsTheFirstUpAndTheWindowManagersCloseEndsIt)
{
    auto first = run({"-sys"});
    ASSERT_TRUE(registered(first->pid()));
    usleep(300 * 1000);
    EXPECT_EQ(mtest::visibleWindowOf(first->pid()), 0u) << "-sys showed the window";

    // Hidden, then minimised: a second start, without and with -sys.
    auto second = run();
    EXPECT_EQ(second->waitExit(8000), 0);
    const unsigned long id = upAndActive(first->pid());
    ASSERT_NE(id, 0u);
    ASSERT_EQ(mtest::runTool(TQ_XDOTOOL, {"windowminimize", "--sync", QString::number(id)}),
              QString());
    ASSERT_TRUE(mtest::waitFor([&] { return mtest::wmState(id) == "Iconic"; }, 5000));
    auto third = run({"-sys"});
    EXPECT_EQ(third->waitExit(8000), 0);
    EXPECT_EQ(upAndActive(first->pid()), id);
    EXPECT_TRUE(first->running());

    // The window manager's close (alt+F4 as openbox binds it, the title
    // bar's close button's action) ends the program, record freed. Typed
    // to the focus (the window, active above): xdotool's --window sends a
    // key through the server only while that window has the focus, so a
    // release of F4 after the close could go to the gone window and leave
    // F4 down, the close repeating on the windows of the next tests.
    mtest::runTool(TQ_XDOTOOL, {"key", "--clearmodifiers", "alt+F4"});
    EXPECT_EQ(first->waitExit(15000), 0);
    const std::vector<long> r = probe.records();
    EXPECT_EQ(std::count(r.begin(), r.end(), first->pid()), 0);
}

TEST_F(ManagerXvfb, ASigusr2StormFromTheFirstMomentBringsItUp)
{
    mtest::Child::Options o;
    o.blocked = {SIGUSR2};
    auto p = run({"-sys"}, o);
    const long end = mtest::nowMs() + 2500;
    while (mtest::nowMs() < end)
    {
        kill(p->pid(), SIGUSR2);
        usleep(2000);
    }
    const bool up = registered(p->pid());
    if (!up)
        p->readFor(500);
    ASSERT_TRUE(up) << "the table's " << probe.ask("records") << "; exit " << p->waitExit(100)
                    << ", output:\n"
                    << p->output();
    EXPECT_NE(upAndActive(p->pid()), 0u);
    EXPECT_TRUE(p->running());
    kill(p->pid(), SIGUSR1);
    EXPECT_EQ(p->waitExit(5000), 0);
}

TEST_F(ManagerXvfb, TwoUsersEachRunOne)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "another user is needed (run as root)";
    chmod(TQ_PATH_LANGUAGE_DIR, 0755);
    auto mine = run();
    ASSERT_TRUE(registered(mine->pid()));
    const unsigned long myWindow = upAndActive(mine->pid());
    mtest::Child::Options other;
    other.uid = 65534;
    auto theirs = run({}, other);
    ASSERT_TRUE(registered(theirs->pid())) << theirs->output();
    const unsigned long theirWindow = upAndActive(theirs->pid());
    EXPECT_NE(theirWindow, myWindow);
    EXPECT_TRUE(mine->running());
    EXPECT_FALSE(mine->outputHas("SIGUSR2"));
    EXPECT_NE(mtest::visibleWindowOf(mine->pid()), 0u);
    for (mtest::Child* c : {theirs.get(), mine.get()})
    {
        kill(c->pid(), SIGUSR1);
        EXPECT_EQ(c->waitExit(5000), 0);
    }
}
}  // namespace

int main(int argc, char** argv)
{
    return mtest::runOnXvfbWithOpenbox(argc, argv, std::string(TQ_ARTIFACT_DIR) + "/openbox-home");
}
