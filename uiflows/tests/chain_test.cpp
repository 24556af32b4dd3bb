// The staged flow library over the real chain, as a host binds it (the
// common runtime's loader): the staged libTQUI's PIN windows on an X server
// of the test's own, the PINs typed into them and their buttons clicked by
// xdotool through the server, the staged token kernel over the private
// PC/SC daemon, the reader driver and a simulated key. A key-daemon process
// (module 1) creates the kernel's segments and reads the PIN cache as
// another process. Every answer is checked against the key's own state (its
// PIN records and APDU log). The staged Config.ini's CachePIN is set per
// test and restored.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

// GTK before Qt: Qt's keyword macros would break GTK's headers.
#include "GtkWindowReader.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include "E2eSupport.h"
#include "KernelTestRoot.h"
#include "KernelWorker.h"
#include "KeyPairReference.h"
#include "LoadTQToken.h"
#include "LoadTQUIExtend.h"
#include "TQResultCodes.h"
#include "TestFiles.h"
#include "TsCatalog.h"
#include "UiTestSupport.h"
#include "XvfbSupport.h"
#include "tq_paths.h"

namespace
{
const std::string kBom = "\xEF\xBB\xBF";
const char* const kUserPin = "246813";
const char* const kSoPin = "52937146";
const char* const kFactoryPin = "907352";

// ------------------------------------------------------------ the key daemon

std::vector<void*> g_handles;

// The key daemon's side: binds the staged kernel as module 1 (it creates the
// kernel's segments), opens the key and reads the PIN cache of any process
// (mode 2), answering whether it holds the expected PIN.
std::string daemonWork(const std::string& line)
{
    const std::vector<std::string> w = ktest::words(line);
    if (w.empty())
        return "?";
    if (w[0] == "bind")
        return std::to_string(LoadTQTokenLib(1));
    if (w[0] == "unbind")
        return std::to_string(FreeTQTokenLib(1));
    if (w[0] == "open")
    {
        void* hs[10] = {nullptr};
        unsigned long n = 10;
        unsigned long rc = TQToken_EnumDevice(&n, hs);
        if (rc != 0 || n != 1)
            return "enum " + ktest::hexCode(rc) + " " + std::to_string(n);
        g_handles.push_back(hs[0]);
        return ktest::hexCode(TQToken_OpenDeviceByHandle(hs[0]));
    }
    if (w[0] == "cached")
    {
        char pin[260] = {0};
        unsigned long len = sizeof pin;
        const unsigned long rc = TQToken_ReadShmPin(g_handles.back(), pin, &len, 2);
        const bool same = w.size() > 1 && rc == 0 && w[1] == std::string(pin, len);
        memset(pin, 0, sizeof pin);
        return rc != 0 ? ktest::hexCode(rc) : same ? "same" : "other";
    }
    return "unknown";
}

// ------------------------------------------------------------ the windows

bool xdotool(const QStringList& args)
{
    return tqtest::runXdotool(TQ_XDOTOOL, args);
}

// A click at the widget's centre through the server. The server takes one
// client's motion and button in order; xdotool's --sync would wait forever
// when the pointer already stands there (the next window at the same place).
void clickThrough(QWidget* w)
{
    ASSERT_NE(w, nullptr);
    const QPoint p = w->mapToGlobal(w->rect().center());
    xdotool({"mousemove", QString::number(p.x()), QString::number(p.y()), "click", "1"});
}

// Types text into the window's field through the server. Without a window
// manager the server's input focus stays where a window gone before left it
// (its parent, the root window), whatever Qt holds active: the window is
// given the input focus first. A field that misses keys is cleared and
// typed again (twice at most).
void typeInto(QWidget* window, const char* field, const std::string& text)
{
    auto* f = window->findChild<QLineEdit*>(field);
    ASSERT_NE(f, nullptr) << field;
    const int want = static_cast<int>(text.size());
    const QString id = QString::number(window->window()->winId());
    for (int attempt = 0; attempt < 3; ++attempt)
    {
        f->clear();
        xdotool({"windowfocus", "--sync", id});
        clickThrough(f);
        if (!QTest::qWaitFor([f] { return f->hasFocus(); }, 10000))
            continue;
        xdotool({"type", "--delay", "15", QString::fromStdString(text)});
        if (QTest::qWaitFor([f, want] { return f->text().size() == want; }, 10000))
            return;
    }
    ADD_FAILURE() << "the text did not reach " << field;
}

// The windows that appear while a flow runs, each handled once by the
// handler of its class (on a timer of its own, so that a handler that waits
// does not keep the others from their turn). One at a time: two would both
// act on the next window.
class Windows : public QObject
{
public:
    Windows()
    {
        connect(&m_timer, &QTimer::timeout, this, &Windows::look);
        m_timer.start(20);
    }
    void on(const std::string& className, std::function<void(QWidget*)> handler)
    {
        m_handlers[className] = std::move(handler);
    }
    const std::vector<std::string>& seen() const { return m_seen; }

private:
    void look()
    {
        for (QWidget* w : QApplication::topLevelWidgets())
        {
            if (!w->isVisible())
                continue;
            bool handled = false;
            for (const QPointer<QWidget>& p : m_handled)
                handled = handled || p == w;
            const std::string name = w->metaObject()->className();
            auto h = m_handlers.find(name);
            if (handled || h == m_handlers.end())
                continue;
            m_handled.emplace_back(w);
            m_seen.push_back(name);
            QPointer<QWidget> window(w);
            std::function<void(QWidget*)> handler = h->second;
            QTimer::singleShot(0,
                               [window, handler]
                               {
                                   if (window)
                                       handler(window);
                               });
        }
    }
    QTimer m_timer;
    std::map<std::string, std::function<void(QWidget*)>> m_handlers;
    std::vector<QPointer<QWidget>> m_handled;
    std::vector<std::string> m_seen;
};

// A picture of the window as the server shows it, for the test artifacts.
void shoot(QWidget* w, const std::string& name)
{
    QDir().mkpath(TQ_ARTIFACT_DIR);
    tqtest::grabFromServer(w).save(
        QString::fromStdString(std::string(TQ_ARTIFACT_DIR) + "/" + name + ".png"));
}

// One confirmation of a PIN window: the texts typed, field by field, then
// OK; the window's text afterwards, or "(closed)" when it closed.
struct Attempt
{
    std::vector<std::pair<const char*, std::string>> typed;
};

struct Window
{
    const char* className;
    const char* ok;
    const char* cancel;
    const char* info;
};
const Window kVerify = {"Dialog_Verify_Pin", "pushButton_ok", "pushButton_cancel",
                        "Label_VerifyPin_Info"};
const Window kChange = {"Dialog_Change_Pin", "pushButton_Ok", "pushButton_Cancel",
                        "label_ChangePinInfo"};
const Window kSet = {"Dialog_Set_Pin", "pushButton_ok", "pushButton_cancel", "label_SETPIN_INFO"};

Attempt verifyWith(const std::string& pin)
{
    return {{{"lineEdit_PIN", pin}}};
}
Attempt changeWith(const std::string& oldPin, const std::string& newPin)
{
    return {{{"lineEdit_OLD_PIN", oldPin},
             {"lineEdit_NEW_PIN", newPin},
             {"lineEdit_NEW_PIN_REP", newPin}}};
}
Attempt setWith(const std::string& newPin)
{
    return {{{"lineEdit_newPin", newPin}, {"lineEdit_repPin", newPin}}};
}

// The handler of a PIN window: the attempts in order, each window text
// after it into texts; a picture of the window after the last one (when
// picture names one); Cancel when the window is still open then.
std::function<void(QWidget*)> playAttempts(const Window& win, std::vector<Attempt> attempts,
                                           std::vector<QString>* texts, std::string picture)
{
    return [win, attempts, texts, picture](QWidget* w)
    {
        QPointer<QWidget> window(w);
        for (const Attempt& a : attempts)
        {
            auto* info = w->findChild<QLabel*>(win.info);
            const QString before = info != nullptr ? info->text() : QString();
            for (const auto& field : a.typed)
                typeInto(w, field.first, field.second);
            clickThrough(w->findChild<QPushButton*>(win.ok));
            // The text changes, or the window closes, once the callback has run.
            const bool ended = QTest::qWaitFor(
                [&] { return !window || !window->isVisible() || info->text() != before; }, 30000);
            EXPECT_TRUE(ended) << "no answer to the confirmation";
            if (!window || !window->isVisible())
            {
                texts->push_back("(closed)");
                return;
            }
            texts->push_back(info->text());
            QTest::qWait(50);
        }
        if (!picture.empty())
            shoot(w, picture);
        clickThrough(w->findChild<QPushButton*>(win.cancel));
    };
}

// What one flow showed: its result, the PIN window's texts after each
// confirmation, the message boxes' texts and the windows in their order.
struct Played
{
    unsigned long rc;
    std::vector<QString> texts;
    std::vector<QString> boxes;
    std::vector<std::string> seen;
};

// Runs flow with the PIN window win played with the attempts, its message
// boxes read and confirmed, and the other windows' handlers.
Played play(const Window& win, const std::vector<Attempt>& attempts,
            const std::function<unsigned long()>& flow,
            const std::map<std::string, std::function<void(QWidget*)>>& others = {},
            const std::string& picture = "")
{
    Played p{0, {}, {}, {}};
    Windows windows;
    windows.on(win.className, playAttempts(win, attempts, &p.texts, picture));
    windows.on("QMessageBox",
               [&p](QWidget* w)
               {
                   p.boxes.push_back(static_cast<QMessageBox*>(w)->text());
                   clickThrough(w->findChild<QPushButton*>());
               });
    for (const auto& o : others)
        windows.on(o.first, o.second);
    p.rc = flow();
    QTest::qWait(100);
    p.seen = windows.seen();
    return p;
}

std::string tr(const std::string& code, const char* key)
{
    const tqtest::TsCatalog c = tqtest::readTsFile(std::string(TQ_TS_DIR) + "/" + code + ".ts");
    const tqtest::TsMessage* m = c.find("QObject", key);
    return m != nullptr ? m->translation.toStdString() : std::string("<none>");
}

// Writes a file whole under a new name first, so that a reader at the same
// moment sees either the old text or the new.

std::string g_savedConfig;
std::string g_savedLanguage;

class Chain : public ::testing::Test
{
protected:
    // The staged kernel's segments and lock are this test's while it holds
    // their lock: none is left from before, none after.
    static void SetUpTestSuite()
    {
        tqtest::PrepareEnvironment();
        ktest::removeNames();
        g_savedConfig = tqtest::readFile(TQ_PATH_CONFIG_FILE);
        g_savedLanguage = tqtest::readFile(TQ_PATH_LANGUAGE_INI);
    }
    static void TearDownTestSuite()
    {
        tqtest::replaceFile(TQ_PATH_CONFIG_FILE, g_savedConfig);
        tqtest::replaceFile(TQ_PATH_LANGUAGE_INI, g_savedLanguage);
        ktest::removeNames();
    }
    void SetUp() override { ASSERT_TRUE(tqtest::StopPrivateDaemon()); }
    void TearDown() override
    {
        stopFlows();
        if (m_kernelBound)
            FreeTQTokenLib(TQ_MODULE_UIEXTEND);
        m_kernelBound = false;
        m_daemon.reset();
        EXPECT_TRUE(tqtest::StopPrivateDaemon());
        m_sim.reset();
    }

    // The staged settings with [PIN] CachePIN as given, the language chosen.
    static void settings(int cachePin, const std::string& language)
    {
        std::string config = g_savedConfig;
        const size_t key = config.find("CachePIN = ");
        config.replace(key, config.find('\n', key) - key, "CachePIN = " + std::to_string(cachePin));
        tqtest::replaceFile(TQ_PATH_CONFIG_FILE, config);
        tqtest::replaceFile(TQ_PATH_LANGUAGE_INI,
                            kBom + "[LanguageDefaultSetting]\nlanguage = " + language + "\n");
    }

    // A key with the simulator's options, the private daemon, the key
    // daemon's process, this host's kernel binding with the key open, and
    // the flows bound.
    void start(const std::vector<std::string>& keyArgs, int cachePin,
               const std::string& language = "1033")
    {
        settings(cachePin, language);
        std::vector<std::string> args = {"--unit", "fl01"};
        args.insert(args.end(), keyArgs.begin(), keyArgs.end());
        m_sim = tqtest::StartSim("fl01", args);
        ASSERT_TRUE(m_sim != nullptr);
        ASSERT_TRUE(m_control.Connect(m_sim->SocketPath()));
        ASSERT_EQ(tqtest::RunLauncher(), 0);
        ASSERT_TRUE(tqtest::WaitForKeys(1));
        m_daemon.reset(new ktest::Worker(daemonWork));
        ASSERT_EQ(m_daemon->Ask("bind 1"), "1");
        ASSERT_EQ(m_daemon->Ask("open"), "0");
        ASSERT_EQ(LoadTQTokenLib(TQ_MODULE_UIEXTEND), 1);
        m_kernelBound = true;
        void* hs[10] = {nullptr};
        unsigned long n = 10;
        ASSERT_EQ(TQToken_EnumDevice(&n, hs), 0u);
        ASSERT_EQ(n, 1u);
        m_dev = hs[0];
        ASSERT_EQ(TQToken_OpenDeviceByHandle(m_dev), 0u);
        startFlows();
    }
    void startFlows()
    {
        ASSERT_EQ(LoadTQUIExtendLib(), 1);
        m_flowsBound = true;
    }
    void stopFlows()
    {
        if (m_flowsBound)
            FreeTQUIExtendLib();
        m_flowsBound = false;
    }

    unsigned long verify(unsigned long pinType) { return fn_TQUIEx_VerifyPin(m_dev, pinType); }
    unsigned long change(unsigned long pinType) { return fn_TQUIEx_ChangePin(m_dev, pinType); }
    unsigned long set() { return fn_TQUIEx_SetPin(m_dev, 1); }
    // Ends this key and its processes, ready for start() again.
    void restart()
    {
        TearDown();
        SetUp();
    }

    // The key's PIN record of the type (user 2, officer 1 on the key).
    std::string record(const char* which) { return m_control.InfoValue(which); }
    int triesLeft(const char* which)
    {
        const std::string r = record(which);
        return r.size() >= 4 ? std::stoi(r.substr(2, 2), nullptr, 16) : -1;
    }
    size_t apdus(const std::string& prefix)
    {
        size_t count = 0;
        for (const keysim::LogLine& l : m_control.Log())
            count += l.command.rfind(prefix, 0) == 0 ? 1 : 0;
        return count;
    }
    // What the key daemon's process finds in the PIN cache for expected.
    std::string cached(const std::string& expected) { return m_daemon->Ask("cached " + expected); }

    // Spends n wrong tries of the user PIN directly on the kernel.
    void spendTries(int n)
    {
        for (int i = 0; i < n; ++i)
            EXPECT_EQ(TQToken_VerifyPin(m_dev, 1, "000000", 6), TQ_ERROR_PIN_INCORRECT);
    }

    std::unique_ptr<keysim::SimProcess> m_sim;
    keysim::KeysimClient m_control;
    std::unique_ptr<ktest::Worker> m_daemon;
    void* m_dev = nullptr;
    bool m_kernelBound = false;
    bool m_flowsBound = false;
};
}  // namespace

// The right PIN: 0, and with CachePIN 1 the cache holds it for the key
// daemon's process too.
TEST_F(Chain, TheRightPinIsVerifiedAndCached)
{
    start({"--user-pin", kUserPin, "--pin-changed"}, 1);
    EXPECT_EQ(cached(kUserPin), "10000200");
    const Played p = play(kVerify, {verifyWith(kUserPin)}, [this] { return verify(1); });
    EXPECT_EQ(p.rc, 0u);
    EXPECT_EQ(p.texts, std::vector<QString>{"(closed)"});
    EXPECT_EQ(record("security"), "3") << "the key holds the user PIN as verified";
    EXPECT_EQ(cached(kUserPin), "same");
}

TEST_F(Chain, WithoutCachePinTheCacheIsUntouched)
{
    start({"--user-pin", kUserPin, "--pin-changed"}, 0);
    EXPECT_EQ(play(kVerify, {verifyWith(kUserPin)}, [this] { return verify(1); }).rc, 0u);
    EXPECT_EQ(record("security"), "3");
    EXPECT_EQ(cached(kUserPin), "10000200");
}

// A wrong PIN with 3 tries left: the count in the window's text, in each
// language (a picture of each window in the test artifacts).
TEST_F(Chain, TheTriesLeftInEachLanguage)
{
    for (const char* language : {"2052", "1033", "1028"})
    {
        SCOPED_TRACE(language);
        start({"--user-pin", kUserPin, "--pin-changed"}, 1, language);
        spendTries(6);
        ASSERT_EQ(triesLeft("userpin"), 4);
        const Played p = play(
            kVerify, {verifyWith("135790")}, [this] { return verify(1); }, {},
            std::string("verify-3-tries-") + language);
        EXPECT_EQ(p.rc, TQ_ERROR_FAILED) << "cancelled";
        ASSERT_EQ(p.texts.size(), 1u);
        EXPECT_EQ(p.texts[0].toStdString(),
                  QString::fromStdString(tr(language, "RetryPin_Left_Num")).arg(3).toStdString());
        EXPECT_TRUE(p.texts[0].contains('3'));
        EXPECT_EQ(triesLeft("userpin"), 3);
        restart();
    }
}

// The last try locks the PIN with a message box and closes the window; a
// locked PIN gets no window at all; the officer's PIN still verifies.
TEST_F(Chain, TheLastTryLocksAndTheOfficerStillVerifies)
{
    start({"--user-pin", kUserPin, "--pin-changed"}, 1);
    spendTries(8);
    ASSERT_EQ(triesLeft("userpin"), 2);
    const Played last =
        play(kVerify, {verifyWith("135790"), verifyWith("135791")}, [this] { return verify(1); });
    EXPECT_EQ(last.rc, TQ_ERROR_FAILED);
    EXPECT_EQ(last.texts, (std::vector<QString>{QString::fromStdString(tr("1033", "RetryPin_Last")),
                                                "(closed)"}));
    EXPECT_EQ(last.boxes, std::vector<QString>{QString::fromStdString(tr("1033", "Pin_Locked"))});
    EXPECT_EQ(triesLeft("userpin"), 0) << "the key's user PIN is locked";

    const Played locked = play(kVerify, {verifyWith(kUserPin)}, [this] { return verify(1); });
    EXPECT_EQ(locked.rc, TQ_ERROR_PIN_LOCKED);
    EXPECT_TRUE(locked.seen.empty()) << "no window";
    const Played lockedChange =
        play(kChange, {changeWith(kUserPin, "13572468")}, [this] { return change(1); });
    EXPECT_EQ(lockedChange.rc, TQ_ERROR_PIN_LOCKED);
    EXPECT_TRUE(lockedChange.seen.empty()) << "no window";

    const Played officer = play(kVerify, {verifyWith(kSoPin)}, [this] { return verify(0); });
    EXPECT_EQ(officer.rc, 0u);
    EXPECT_EQ(record("security"), "2") << "the officer's PIN verified";
    EXPECT_EQ(triesLeft("userpin"), 0);
}

TEST_F(Chain, ChangeWithTheRightAndAWrongOldPin)
{
    start({"--user-pin", kUserPin, "--pin-changed"}, 1);
    const Played p =
        play(kChange, {changeWith("111111", "13572468"), changeWith(kUserPin, "13572468")},
             [this] { return change(1); });
    EXPECT_EQ(p.rc, 0u);
    ASSERT_EQ(p.texts.size(), 2u);
    EXPECT_EQ(p.texts[0].toStdString(),
              QString::fromStdString(tr("1033", "RetryPin_Left_Num")).arg(9).toStdString());
    EXPECT_EQ(p.texts[1], "(closed)");
    EXPECT_EQ(apdus("C05E"), 2u) << "both changes reached the key";
    // The key took the new PIN, and the cache has it for every process.
    EXPECT_EQ(TQToken_VerifyPin(m_dev, 1, "13572468", 8), 0u);
    EXPECT_EQ(cached("13572468"), "same");
}

// The default PIN as the new one: refused before anything reaches the key.
TEST_F(Chain, ChangeToTheDefaultPinSendsNothing)
{
    start({"--user-pin", kUserPin, "--pin-changed"}, 1);
    const Played p =
        play(kChange, {changeWith(kUserPin, kFactoryPin)}, [this] { return change(1); });
    EXPECT_EQ(p.rc, TQ_ERROR_FAILED) << "cancelled";
    EXPECT_EQ(p.texts,
              std::vector<QString>{QString::fromStdString(tr("1033", "ChangePin_Default"))});
    EXPECT_EQ(apdus("C05E"), 0u) << "no PIN change reached the key";
}

// Set on a key whose PIN was never changed: from the factory PIN.
TEST_F(Chain, SetOnANeverChangedKey)
{
    start({}, 1);
    ASSERT_EQ(record("userpin").substr(4, 2), "00") << "never changed";
    const Played p = play(kSet, {setWith("13572468")}, [this] { return set(); });
    EXPECT_EQ(p.rc, 0u);
    EXPECT_EQ(p.texts, std::vector<QString>{"(closed)"});
    EXPECT_EQ(record("userpin").substr(4, 2), "01") << "changed now";
    EXPECT_EQ(TQToken_VerifyPin(m_dev, 1, "13572468", 8), 0u);
    EXPECT_EQ(cached("13572468"), "same");
}

// The default PIN is guessed only while the user PIN has its full count of
// tries. A key initialised with its holder's own PIN (never changed) on its
// last try: the set flow opens the change window at once, nothing reaches
// the key until the holder gives the present PIN there, and the last try is
// never spent on the default PIN; the window's way and the way without
// windows (a change without an old PIN) alike. With the full count the set
// window tries the default PIN once, and its refusal brings the change
// window.
TEST_F(Chain, TheDefaultPinIsTriedOnlyWithTheFullCountOfTries)
{
    const char* const present = "13572468";
    start({"--user-pin", present}, 1);
    spendTries(9);
    ASSERT_EQ(triesLeft("userpin"), 1);
    ASSERT_EQ(record("userpin").substr(4, 2), "00") << "never changed";
    m_control.Control("log clear");

    // The windows' way: the holder confirms whatever window comes (a set
    // window with the new PIN, the change window with the present one).
    std::vector<QString> setTexts;
    const Played changed =
        play(kChange, {changeWith(present, "24681357")}, [this] { return set(); },
             {{kSet.className, playAttempts(kSet, {setWith("24681357")}, &setTexts, "")}});
    EXPECT_EQ(changed.seen, std::vector<std::string>{kChange.className}) << "no set window";
    EXPECT_EQ(apdus("C05E"), 1u) << "only the change from the present PIN reached the key";
    EXPECT_EQ(record("userpin").substr(2, 4), "0A01") << "the last try kept: all back, changed";
    EXPECT_EQ(changed.rc, 0u);
    EXPECT_EQ(TQToken_VerifyPin(m_dev, 1, "24681357", 8), 0u);
    restart();

    // The way without windows, on the last try again.
    start({"--user-pin", present}, 1);
    spendTries(9);
    ASSERT_EQ(triesLeft("userpin"), 1);
    m_control.Control("log clear");
    EXPECT_EQ(fn_TQUIEx_ChangePinForCSPKCS(m_dev, 1, nullptr, 0, "24681357", 8),
              TQ_ERROR_PIN_CHANGE_INCORRECT);
    EXPECT_EQ(apdus("C05E"), 0u) << "no change from the default PIN reached the key";
    ASSERT_EQ(triesLeft("userpin"), 1) << "the last try kept";
    EXPECT_EQ(TQToken_VerifyPin(m_dev, 1, present, 8), 0u);
    restart();

    // A try spent by another program on the key's default PIN: the same.
    start({}, 1);
    spendTries(1);
    ASSERT_EQ(triesLeft("userpin"), 9);
    EXPECT_EQ(fn_TQUIEx_ChangePinForCSPKCS(m_dev, 1, nullptr, 0, "24681357", 8),
              TQ_ERROR_PIN_CHANGE_INCORRECT);
    EXPECT_EQ(apdus("C05E"), 0u);
    const Played fromPresent =
        play(kChange, {changeWith(kFactoryPin, "24681357")}, [this] { return set(); });
    EXPECT_EQ(fromPresent.rc, 0u);
    EXPECT_EQ(fromPresent.seen, std::vector<std::string>{kChange.className});
    EXPECT_EQ(TQToken_VerifyPin(m_dev, 1, "24681357", 8), 0u);
    restart();

    // The full count: one try of the default PIN in the set window, then
    // the change window.
    start({"--user-pin", present}, 1);
    ASSERT_EQ(triesLeft("userpin"), 10);
    const Played full = play(kSet, {setWith("24681357")}, [this] { return set(); },
                             {{kChange.className, [](QWidget* w)
                               { clickThrough(w->findChild<QPushButton*>(kChange.cancel)); }}});
    EXPECT_EQ(full.rc, TQ_ERROR_FAILED);
    EXPECT_EQ(full.seen, (std::vector<std::string>{kSet.className, kChange.className}));
    EXPECT_EQ(apdus("C05E"), 1u) << "one try of the default PIN";
    EXPECT_EQ(triesLeft("userpin"), 9);
    EXPECT_EQ(fn_TQUIEx_ChangePinForCSPKCS(m_dev, 1, nullptr, 0, "24681357", 8),
              TQ_ERROR_PIN_CHANGE_INCORRECT);
    EXPECT_EQ(apdus("C05E"), 1u) << "not again";
}

// The key waits for its button: the wait window, and the PIN reaches the
// cache only after the press; a refusal gives its code and caches nothing.
TEST_F(Chain, TheButtonConfirmsBeforeTheCacheIsWritten)
{
    struct Case
    {
        const char* what;
        const char* confirm;
        Window window;
        Attempt attempt;
        const char* newPin;
        const char* refusedKey;
    };
    const std::vector<Case> cases = {
        {"verify", "confirm 20 on", kVerify, verifyWith(kUserPin), kUserPin, "VerifyPin_Failed"},
        {"change", "confirm 5E on", kChange, changeWith(kUserPin, "13572468"), "13572468",
         "ChangePin_Failed"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const bool verifying = std::string(c.what) == "verify";
        auto flow = [this, verifying] { return verifying ? verify(1) : change(1); };

        start({"--user-pin", kUserPin, "--pin-changed"}, 1);
        ASSERT_EQ(m_control.Control(c.confirm), "ok\n");
        ASSERT_EQ(m_control.Control("button none"), "ok\n");
        std::string cachedDuringWait;
        const Played pressed = play(c.window, {c.attempt}, flow,
                                    {{"Dialog_Wait_Keyevent", [&](QWidget* w)
                                      {
                                          shoot(w, std::string("wait-") + c.what);
                                          cachedDuringWait = cached(c.newPin);
                                          m_control.Control("button press");
                                      }}});
        EXPECT_EQ(pressed.rc, 0u);
        EXPECT_EQ(pressed.seen,
                  (std::vector<std::string>{c.window.className, "Dialog_Wait_Keyevent"}));
        EXPECT_EQ(cachedDuringWait, "10000200") << "cached before the key took the PIN";
        EXPECT_EQ(cached(c.newPin), "same");
        restart();

        // Refused on the key: the code's text, nothing cached.
        start({"--user-pin", kUserPin, "--pin-changed"}, 1);
        ASSERT_EQ(m_control.Control(c.confirm), "ok\n");
        ASSERT_EQ(m_control.Control("button refuse"), "ok\n");
        const Played refused = play(c.window, {c.attempt}, flow);
        EXPECT_EQ(refused.rc, TQ_ERROR_FAILED) << "cancelled after the refusal";
        EXPECT_EQ(refused.texts,
                  std::vector<QString>{QString::fromStdString(tr("1033", c.refusedKey))});
        EXPECT_EQ(cached(c.newPin), "10000200");
        restart();
    }
}

// No PIN of these flows reaches the debug log, standard output or error.
TEST_F(Chain, NoPinInTheLogOrTheOutput)
{
    tqtest::mkdirs(TQ_PATH_LOG_DIR);
    unlink(TQ_PATH_LOG_FILE);
    start({"--user-pin", kUserPin, "--pin-changed"}, 1);
    const std::string out = std::string(DEVICE_E2E_WORK) + "/out.txt";
    const std::string err = std::string(DEVICE_E2E_WORK) + "/err.txt";
    fflush(stdout);
    fflush(stderr);
    const int savedOut = dup(1);
    const int savedErr = dup(2);
    const int outFd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(outFd, 1);
    dup2(errFd, 2);
    const Played verified =
        play(kVerify, {verifyWith("135790"), verifyWith(kUserPin)}, [this] { return verify(1); });
    const Played changed =
        play(kChange, {changeWith(kUserPin, "13572468")}, [this] { return change(1); });
    EXPECT_EQ(verified.rc, 0u);
    EXPECT_EQ(changed.rc, 0u);
    fflush(stdout);
    fflush(stderr);
    dup2(savedOut, 1);
    dup2(savedErr, 2);
    close(outFd);
    close(errFd);
    close(savedOut);
    close(savedErr);
    const std::string log = tqtest::readFile(TQ_PATH_LOG_FILE);
    EXPECT_NE(log.find("okClick"), std::string::npos) << "nothing was logged";
    for (const std::string& text : {log, tqtest::readFile(out), tqtest::readFile(err)})
        for (const char* pin : {kUserPin, "135790", "13572468", kFactoryPin})
            EXPECT_EQ(text.find(pin), std::string::npos) << pin;
    unlink(TQ_PATH_LOG_FILE);
    rmdir(TQ_PATH_LOG_DIR);
}

// ------------------------------------------------------------ the calls
// without dialogs, key initialisation, key pairs, rename and information

namespace
{
// The staged Config.ini with a [PIN] key set (replaced, or added).
void setPinKey(const std::string& key, const std::string& value)
{
    std::string config = tqtest::readFile(TQ_PATH_CONFIG_FILE);
    const size_t section = config.find("[PIN]\n");
    ASSERT_NE(section, std::string::npos);
    const size_t at = config.find("\n" + key + " = ", section);
    if (at != std::string::npos)
        config.erase(at + 1, config.find('\n', at + 1) - at);
    config.insert(section + 6, key + " = " + value + "\n");
    tqtest::replaceFile(TQ_PATH_CONFIG_FILE, config);
}

std::string utf16le(const std::string& utf8)
{
    const QString text = QString::fromUtf8(utf8.c_str());
    std::string out;
    for (const QChar c : text)
    {
        out.push_back(static_cast<char>(c.unicode() & 0xFF));
        out.push_back(static_cast<char>(c.unicode() >> 8));
    }
    return out;
}

std::string keyLabel(void* dev)
{
    char label[80] = {0};
    unsigned long len = sizeof label;
    if (TQToken_GetTokenLabel(dev, label, &len) != 0)
        return "(unreadable)";
    // The whole field: the text, then unused characters.
    while (len >= 2 && label[len - 1] == 0 && label[len - 2] == 0)
        len -= 2;
    return std::string(label, len);
}

const Window kInit = {"Dialog_Initlize_Token", "pushButton_ok", "pushButton_cancel",
                      "label_InitTokenInfo"};
Attempt initWith(const std::string& pin, const std::string& repeat)
{
    return {{{"lineEdit_UserPin", pin}, {"lineEdit_RepeatPin", repeat}}};
}
}  // namespace

// Verification and change of given PINs: the right, a wrong and a locked
// PIN, an empty one refused before the key, and the officer's PIN while the
// user PIN is locked.
TEST_F(Chain, PinCallsWithoutDialogs)
{
    start({"--user-pin", kUserPin, "--pin-changed"}, 1);
    auto verifyGiven = [this](unsigned long type, const std::string& pin)
    {
        return fn_TQUIEx_VerifyPinForCSPKCS(m_dev, type, pin.data(),
                                            static_cast<unsigned long>(pin.size()));
    };
    EXPECT_EQ(verifyGiven(1, kUserPin), 0u);
    EXPECT_EQ(record("security"), "3");
    EXPECT_EQ(cached(kUserPin), "same") << "another process reads the cached PIN";

    EXPECT_EQ(verifyGiven(1, "135790"), TQ_ERROR_PIN_INCORRECT);
    EXPECT_EQ(triesLeft("userpin"), 9);

    const size_t verifies = apdus("C020");
    EXPECT_EQ(fn_TQUIEx_VerifyPinForCSPKCS(m_dev, 1, "", 0), TQ_ERROR_INVALID_ARG);
    EXPECT_EQ(fn_TQUIEx_VerifyPinForCSPKCS(m_dev, 1, nullptr, 6), TQ_ERROR_INVALID_ARG);
    EXPECT_EQ(triesLeft("userpin"), 9) << "no try spent";
    EXPECT_EQ(apdus("C020"), verifies) << "nothing reached the key";

    spendTries(8);
    EXPECT_EQ(TQToken_VerifyPin(m_dev, 1, "000000", 6), TQ_ERROR_PIN_LOCKED) << "the last try";
    ASSERT_EQ(triesLeft("userpin"), 0);
    EXPECT_EQ(verifyGiven(1, kUserPin), TQ_ERROR_PIN_LOCKED);
    EXPECT_EQ(fn_TQUIEx_ChangePinForCSPKCS(m_dev, 1, kUserPin, 6, "13572468", 8),
              TQ_ERROR_PIN_LOCKED);

    EXPECT_EQ(verifyGiven(0, kSoPin), 0u) << "the officer while the user PIN is locked";
    EXPECT_EQ(record("security"), "2");
    EXPECT_EQ(fn_TQUIEx_ChangePinForCSPKCS(m_dev, 0, kSoPin, 8, "11223344", 8), 0u);
    EXPECT_EQ(TQToken_VerifyPin(m_dev, 0, "11223344", 8), 0u) << "the new officer PIN";
    EXPECT_EQ(triesLeft("userpin"), 0);
}

// A user PIN never changed: its verification never reaches the key; its
// change does, and the new PIN is in every process's cache at once.
TEST_F(Chain, ANeverChangedPinIsChangedNotVerified)
{
    start({}, 1);
    ASSERT_EQ(record("userpin").substr(4, 2), "00");
    EXPECT_EQ(fn_TQUIEx_VerifyPinForCSPKCS(m_dev, 1, kFactoryPin, 6), TQ_ERROR_PIN_NEVER_CHANGED);
    EXPECT_EQ(apdus("C020"), 0u) << "no verification reached the key";
    EXPECT_EQ(fn_TQUIEx_ChangePinForCSPKCS(m_dev, 1, kFactoryPin, 6, "13572468", 8), 0u);
    EXPECT_EQ(record("userpin").substr(4, 2), "01") << "changed on the key";
    EXPECT_EQ(cached("13572468"), "same") << "read with ReadShmPin mode 2 by the daemon's process";
    EXPECT_EQ(fn_TQUIEx_VerifyPinForCSPKCS(m_dev, 1, "13572468", 8), 0u);
}

// The key asks for its button: a press confirms (and caches), no press
// within the key's time is its time-out code and the old PIN stays.
TEST_F(Chain, TheButtonOfPinCallsWithoutDialogs)
{
    start({"--user-pin", kUserPin, "--pin-changed"}, 1);
    ASSERT_EQ(m_control.Control("confirm 20 on"), "ok\n");
    ASSERT_EQ(m_control.Control("button press"), "ok\n");
    EXPECT_EQ(fn_TQUIEx_VerifyPinForCSPKCS(m_dev, 1, kUserPin, 6), 0u);
    EXPECT_EQ(record("security"), "3");
    EXPECT_EQ(cached(kUserPin), "same");
    restart();

    start({"--user-pin", kUserPin, "--pin-changed", "--button-timeout", "1"}, 1);
    ASSERT_EQ(m_control.Control("confirm 5E on"), "ok\n");
    ASSERT_EQ(m_control.Control("button none"), "ok\n");
    EXPECT_EQ(fn_TQUIEx_ChangePinForCSPKCS(m_dev, 1, kUserPin, 6, "13572468", 8),
              TQ_ERROR_TRANS_TIMEOUT);
    EXPECT_EQ(cached("13572468"), "10000200") << "nothing cached";
    EXPECT_EQ(TQToken_VerifyPin(m_dev, 1, kUserPin, 6), 0u) << "the old PIN holds";
}

// While a call without dialogs waits for the key's button, the GTK
// press-the-key window is up on the caller's thread: the holder presses once
// it shows (a probe on the window's main context), and only then is the PIN
// cached or the pair erased.
struct PressWhenShown
{
    PressWhenShown(keysim::KeysimClient* c, std::function<std::string()> d, std::string p)
        : control(c), during(std::move(d)), picture(std::move(p))
    {
    }
    keysim::KeysimClient* control;
    std::function<std::string()> during;  // read while the window is up
    std::string picture;
    bool pressed = false;
    std::vector<std::string> labels;
    std::string seenDuring;

    static gboolean tick(gpointer p)
    {
        auto* self = static_cast<PressWhenShown*>(p);
        GtkWidget* w = p11uitest::shownPopup();
        if (w == nullptr || self->pressed)
            return G_SOURCE_CONTINUE;
        for (GtkWidget* l : p11uitest::widgetsOf(w, GTK_TYPE_LABEL))
            self->labels.push_back(gtk_label_get_text(GTK_LABEL(l)));
        // A picture once the window is drawn (its first frame may be blank).
        for (int i = 0; i < 30 && p11uitest::keepPicture(w, TQ_ARTIFACT_DIR, self->picture) <= 8;
             ++i)
            for (int j = 0; j < 10; ++j)
            {
                g_main_context_iteration(nullptr, FALSE);
                g_usleep(10000);
            }
        self->seenDuring = self->during();
        self->control->Control("button press");
        self->pressed = true;
        return G_SOURCE_CONTINUE;
    }
    unsigned long run(const std::function<unsigned long()>& call)
    {
        const guint source = g_timeout_add(50, &PressWhenShown::tick, this);
        const unsigned long rc = call();
        g_source_remove(source);
        return rc;
    }
};

TEST_F(Chain, TheKeysButtonWindowOfCallsWithoutDialogs)
{
    start({"--user-pin", kUserPin, "--pin-changed"}, 1);
    ASSERT_EQ(m_control.Control("confirm 20 on"), "ok\n");
    ASSERT_EQ(m_control.Control("button none"), "ok\n");
    PressWhenShown verifying{&m_control, [this] { return cached(kUserPin); }, "presskey-verify"};
    EXPECT_EQ(verifying.run([this] { return fn_TQUIEx_VerifyPinForCSPKCS(m_dev, 1, kUserPin, 6); }),
              0u);
    EXPECT_TRUE(verifying.pressed) << "no press-the-key window";
    EXPECT_FALSE(verifying.labels.empty());
    EXPECT_EQ(verifying.seenDuring, "10000200") << "cached before the key took the PIN";
    EXPECT_EQ(cached(kUserPin), "same");

    void* key = nullptr;
    ASSERT_EQ(fn_TQUIEx_GenKeyPair(m_dev, 0x10000, 256, 2, 1, &key), 0u);
    unsigned long long index = 0;
    unsigned long indexLen = sizeof index;
    ASSERT_EQ(TQToken_GetKeyAttr(key, 0, 5, reinterpret_cast<unsigned char*>(&index), &indexLen),
              0u);
    void* container = nullptr;
    ASSERT_EQ(TQToken_CreateContainer(m_dev, "tq-window", 2, &container), 0u);
    ASSERT_EQ(TQToken_SetContainerAttr(container, 3, reinterpret_cast<const unsigned char*>(&key),
                                       sizeof key),
              0u);
    TQToken_CloseKey(key);
    char pair[8];
    snprintf(pair, sizeof pair, "%02llu:", index);
    ASSERT_EQ(m_control.Control("confirm 48 on"), "ok\n");
    ASSERT_EQ(m_control.Control("button none"), "ok\n");
    PressWhenShown erasing{&m_control, [this] { return record("keypairs"); }, "presskey-erase"};
    EXPECT_EQ(
        erasing.run([this, index]
                    { return fn_TQUIEx_EraseKeyPairs(m_dev, static_cast<unsigned long>(index)); }),
        0u);
    EXPECT_TRUE(erasing.pressed) << "no press-the-key window";
    EXPECT_NE(erasing.seenDuring.find(pair), std::string::npos) << "the pair before the press";
    EXPECT_EQ(record("keypairs").find(pair), std::string::npos) << "the pair gone";
}

// The initialisation with a given PIN: the lengths and the label refused
// before the key; after the press the key's new PIN record, the PIN and the
// label in UTF-16LE.
TEST_F(Chain, InitialisationWithAGivenPin)
{
    start({"--user-pin", kUserPin, "--pin-changed"}, 1);
    EXPECT_EQ(fn_TQUIEx_InitTokenWithPin(m_dev, "TQUKey", "135792468"), TQ_ERROR_FAILED);
    EXPECT_EQ(fn_TQUIEx_InitTokenWithPin(m_dev, "中文标签中文标签中文ABC", "24681357"),
              TQ_ERROR_UI_LABEL_TOO_LONG);
    EXPECT_EQ(apdus("C002"), 0u) << "nothing reached the key";

    for (const std::string label : {"TQUKey", "中文标签"})
    {
        SCOPED_TRACE(label);
        ASSERT_EQ(m_control.Control("button press"), "ok\n");
        EXPECT_EQ(fn_TQUIEx_InitTokenWithPin(m_dev, label.c_str(), "24681357"), 0u);
        EXPECT_EQ(record("userpin"), "0A0A00000001") << "tries full, never changed, set";
        EXPECT_EQ(TQToken_VerifyPin(m_dev, 1, "24681357", 8), 0u);
        EXPECT_EQ(keyLabel(m_dev), utf16le(label));
    }
    EXPECT_EQ(apdus("C002"), 2u);
}

// Initialisation through the staged windows: PINs typed into them, the
// length rule, the weak-PIN choice ([PIN] WeekPin 2), the button.
TEST_F(Chain, InitialisationThroughTheWindows)
{
    start({"--user-pin", kUserPin, "--pin-changed"}, 1);
    // Fewer than 5 different characters rate weak; the holder may keep such a PIN.
    setPinKey("RequireDifferentNum", "5");
    setPinKey("WeekPin", "2");
    stopFlows();
    startFlows();
    auto init = [this] { return fn_TQUIEx_InitToken(m_dev, "TQUKey"); };

    const Played shortPin = play(kInit, {initWith("13579", "13579")}, init);
    EXPECT_EQ(shortPin.rc, TQ_ERROR_FAILED) << "cancelled";
    EXPECT_EQ(shortPin.texts,
              std::vector<QString>{QString::fromStdString(tr("1033", "Pin_Limit_Len"))});
    EXPECT_EQ(apdus("C002"), 0u);

    // A weak PIN: Cancel in the box refuses it, OK takes it.
    std::vector<QString> cancelled;
    {
        Windows windows;
        windows.on(kInit.className, playAttempts(kInit, {initWith("aabbaabb", "aabbaabb")},
                                                 &cancelled, "init-weak"));
        windows.on("QMessageBox",
                   [](QWidget* w)
                   {
                       auto* box = static_cast<QMessageBox*>(w);
                       for (QAbstractButton* b : box->buttons())
                           if (box->buttonRole(b) == QMessageBox::RejectRole)
                               clickThrough(b);
                   });
        EXPECT_EQ(init(), TQ_ERROR_FAILED);
    }
    EXPECT_EQ(apdus("C002"), 0u) << "refused with the box's Cancel";

    ASSERT_EQ(m_control.Control("button press"), "ok\n");
    const Played weakOk = play(kInit, {initWith("aabbaabb", "aabbaabb")}, init);
    EXPECT_EQ(weakOk.rc, 0u);
    EXPECT_EQ(weakOk.boxes,
              std::vector<QString>{QString::fromStdString(tr("1033", "CheckPinRegual_PinWeak"))});
    EXPECT_EQ(apdus("C002"), 1u);
    EXPECT_EQ(TQToken_VerifyPin(m_dev, 1, "aabbaabb", 8), 0u);
    EXPECT_EQ(keyLabel(m_dev), utf16le("TQUKey"));
}

// Key pairs: one generated whose signature OpenSSL verifies with the public
// key read back, then erased after the key's button.
TEST_F(Chain, KeyPairsGeneratedAndErased)
{
    start({"--user-pin", kUserPin, "--pin-changed"}, 1);
    ASSERT_EQ(fn_TQUIEx_VerifyPinForCSPKCS(m_dev, 1, kUserPin, 6), 0u);
    void* key = nullptr;
    ASSERT_EQ(fn_TQUIEx_GenKeyPair(m_dev, 0x20000, 1024, 2, 1, &key), 0u);
    ASSERT_NE(key, nullptr);
    unsigned char blob[520] = {0};
    unsigned long blobLen = sizeof blob;
    ASSERT_EQ(TQToken_GetKeyAttr(key, 0, 2, blob, &blobLen), 0u);
    unsigned long long index = 0;
    unsigned long indexLen = sizeof index;
    ASSERT_EQ(TQToken_GetKeyAttr(key, 0, 5, reinterpret_cast<unsigned char*>(&index), &indexLen),
              0u);
    const pkref::Bytes modulus(blob + 8 + 256 - 128, blob + 8 + 256);
    pkref::Pkey pub = pkref::RsaPublic(modulus);
    ASSERT_TRUE(pub);
    const pkref::Bytes hash = pkref::Digest("SHA256", pkref::Bytes{'t', 'q'});
    unsigned char sig[256] = {0};
    unsigned long sigLen = sizeof sig;
    ASSERT_EQ(TQToken_SignHash(key, 0, 5, hash.data(), 32, sig, &sigLen), 0u);
    EXPECT_TRUE(pkref::RsaVerifyDigest(pub.get(), "SHA256", hash, pkref::Bytes(sig, sig + sigLen)))
        << "OpenSSL verifies the key's signature";
    // The kernel erases a pair its container holds.
    void* container = nullptr;
    ASSERT_EQ(TQToken_CreateContainer(m_dev, "tq-erase", 1, &container), 0u);
    ASSERT_EQ(TQToken_SetContainerAttr(container, 3, reinterpret_cast<const unsigned char*>(&key),
                                       sizeof key),
              0u);
    TQToken_CloseKey(key);
    char pair[8];
    snprintf(pair, sizeof pair, "%02llu:", index);
    ASSERT_NE(record("keypairs").find(pair), std::string::npos) << record("keypairs");

    ASSERT_EQ(m_control.Control("confirm 48 on"), "ok\n");
    ASSERT_EQ(m_control.Control("button press"), "ok\n");
    EXPECT_EQ(fn_TQUIEx_EraseKeyPairs(m_dev, static_cast<unsigned long>(index)), 0u);
    EXPECT_EQ(record("keypairs").find(pair), std::string::npos) << "the pair gone";
    EXPECT_EQ(apdus("C048"), 1u);
}

// Rename through the staged window: a Chinese label and one ending in the
// euro sign read back as the key holds them; a label of one character is
// refused before the key.
TEST_F(Chain, RenameThroughTheWindow)
{
    start({"--user-pin", kUserPin, "--pin-changed"}, 1);
    for (const std::string label : {"中文标签", "TQ€", "A"})
    {
        SCOPED_TRACE(label);
        const size_t writes = apdus("00D6");
        Windows windows;
        windows.on("Dialog_Change_Devname",
                   [label](QWidget* w)
                   {
                       w->findChild<QLineEdit*>("lineEdit")->setText(QString::fromStdString(label));
                       clickThrough(w->findChild<QPushButton*>("pushButton_ok"));
                   });
        char out[80] = {0};
        const unsigned long rc = fn_TQUIEx_ChangeDevName(m_dev, out);
        if (label == "A")
        {
            EXPECT_EQ(rc, TQ_ERROR_GENERAL);
            EXPECT_EQ(apdus("00D6"), writes) << "nothing written";
            continue;
        }
        EXPECT_EQ(rc, 0u);
        EXPECT_EQ(keyLabel(m_dev), utf16le(label));
        EXPECT_EQ(std::string(out, utf16le(label).size()), utf16le(label));
    }
}

// The information window in each language: the label, the serial number,
// the user PIN's tries left and the capacity.
TEST_F(Chain, TheInformationWindowInEachLanguage)
{
    for (const char* language : {"2052", "1028", "1033"})
    {
        SCOPED_TRACE(language);
        start({"--user-pin", kUserPin, "--pin-changed"}, 1, language);
        spendTries(2);
        std::vector<QString> shown;
        Windows windows;
        windows.on("Dialog_Ukey_Info",
                   [&shown, language](QWidget* w)
                   {
                       for (const char* name : {"label_DevNameValue", "label_DevSN_Value",
                                                "label_FWVer_Value", "label_CosVer_Value"})
                           shown.push_back(w->findChild<QLabel*>(name)->text());
                       shoot(w, std::string("information-") + language);
                       clickThrough(w->findChild<QPushButton*>("pushButton"));
                   });
        EXPECT_EQ(fn_TQUIEx_ShowDevInfo(m_dev), 0u);
        char serial[64] = {0};
        unsigned long serialLen = sizeof serial;
        ASSERT_EQ(TQToken_GetDeviceSerialNumber(m_dev, serial, &serialLen), 0u);
        EXPECT_EQ(shown,
                  (std::vector<QString>{"KEYSIM fl01", QString::fromLatin1(serial), "8", "64KB"}));
        restart();
    }
}

// The soft key that shows the character, clicked through the server; the
// letters' case key first when the keys show the other case.
void clickSoftKey(QWidget* w, char c)
{
    auto shows = [w](char want) -> QPushButton*
    {
        for (QPushButton* b : w->findChildren<QPushButton*>())
            if (b->objectName().startsWith("pushButton_") && b->text() == QString(QChar(want)))
                return b;
        return nullptr;
    };
    QPushButton* key = shows(c);
    if (key == nullptr)
    {
        clickThrough(w->findChild<QPushButton*>("pushButton_4_9"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return (key = shows(c)) != nullptr; }, 20000)) << c;
    }
    clickThrough(key);
}

// Enters the text into the secure-keyboard window's field with its soft
// keys only: the field clicked for the focus, then a key per character.
void softType(QWidget* w, const char* field, const std::string& text)
{
    auto* f = w->findChild<QLineEdit*>(field);
    ASSERT_NE(f, nullptr) << field;
    xdotool({"windowfocus", "--sync", QString::number(w->window()->winId())});
    clickThrough(f);
    ASSERT_TRUE(QTest::qWaitFor([f] { return f->hasFocus(); }, 20000)) << field;
    const int before = f->text().size();
    for (char c : text)
        clickSoftKey(w, c);
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return f->text().size() == before + static_cast<int>(text.size()); }, 20000))
        << field;
}

// Both initialisation windows in each language (a picture of each in the
// test artifacts); the secure-keyboard one entered through its soft keys
// only, the key initialised after its button.
TEST_F(Chain, TheInitialisationWindowsInEachLanguage)
{
    const std::string pin = "tq5RK8wm";
    for (const char* language : {"2052", "1028", "1033"})
    {
        SCOPED_TRACE(language);
        start({"--user-pin", kUserPin, "--pin-changed"}, 1, language);
        std::vector<QString> texts;
        {
            Windows windows;
            windows.on(kInit.className, playAttempts(kInit, {initWith("13579", "13579")}, &texts,
                                                     std::string("init-") + language));
            EXPECT_EQ(fn_TQUIEx_InitToken(m_dev, "TQUKey"), TQ_ERROR_FAILED) << "cancelled";
        }
        EXPECT_EQ(texts,
                  std::vector<QString>{QString::fromStdString(tr(language, "Pin_Limit_Len"))});

        ASSERT_EQ(m_control.Control("button press"), "ok\n");
        bool shown = false;
        Windows windows;
        windows.on("Dialog_SuperInitlize_Token",
                   [&shown, &pin, language](QWidget* w)
                   {
                       shown = true;
                       softType(w, "lineEdit_UserPin", pin);
                       softType(w, "lineEdit_RepeatPin", pin);
                       shoot(w, std::string("superinit-") + language);
                       clickThrough(w->findChild<QPushButton*>("pushButton_ok"));
                   });
        EXPECT_EQ(fn_TQUIEx_SuperInitToken(m_dev, "TQUKey"), 0u);
        EXPECT_TRUE(shown);
        EXPECT_EQ(record("userpin"), "0A0A00000001") << "tries full, never changed, set";
        EXPECT_EQ(TQToken_VerifyPin(m_dev, 1, pin.data(), 8), 0u);
        EXPECT_EQ(keyLabel(m_dev), utf16le("TQUKey"));
        restart();
    }
}

int main(int argc, char** argv)
{
    return tqtest::runOnXvfb(argc, argv, TQ_XVFB, nullptr);
}
