// Transaction signing of the staged flow library over the real chain: the
// staged token kernel over the private PC/SC daemon, the reader driver and a
// simulated key, the staged libTQP11UI's GTK windows on an X server of the
// test's own, read back in this process while they are shown (their texts
// and pictures), and the key's button pressed, refused or left alone
// through its control channel. Every signature is checked by OpenSSL with
// the public key read from the key; the blocks the key received come from
// its APDU log. The staged Config.ini and Language.ini are set per test and
// restored.
#include <stdio.h>

// GTK before Qt: Qt's keyword macros would break GTK's headers.
#include "GtkWindowReader.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QLineEdit>
#include <QPointer>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include "E2eSupport.h"
#include "KernelReference.h"
#include "KernelTestRoot.h"
#include "KernelWorker.h"
#include "KeyPairReference.h"
#include "LoadTQToken.h"
#include "LoadTQUIExtend.h"
#include "TQAlgIds.h"
#include "TQKeyBlobs.h"
#include "TQResultCodes.h"
#include "TestFiles.h"
#include "TranFormSupport.h"
#include "UiTestSupport.h"
#include "XvfbSupport.h"
#include "tq_paths.h"

namespace
{
using p11uitest::Clock;
using p11uitest::msSince;
using trantest::B;
using trantest::Bytes;

const std::string kBom = "\xEF\xBB\xBF";
const char* const kUserPin = "907352";
const std::string kTips = "请核对交易信息，确认无误后按「OK」键。";
const std::string kDefaultId = "1234567812345678";

// The key daemon's side: binds the staged kernel as module 1, which creates
// the kernel's segments, and opens the key.
std::string daemonWork(const std::string& line)
{
    const std::vector<std::string> w = ktest::words(line);
    if (w.empty())
        return "?";
    if (w[0] == "bind")
        return std::to_string(LoadTQTokenLib(1));
    if (w[0] == "open")
    {
        void* hs[10] = {nullptr};
        unsigned long n = 10;
        const unsigned long rc = TQToken_EnumDevice(&n, hs);
        if (rc != 0 || n != 1)
            return "enum " + ktest::hexCode(rc) + " " + std::to_string(n);
        return ktest::hexCode(TQToken_OpenDeviceByHandle(hs[0]));
    }
    return "unknown";
}

std::string g_savedConfig;
std::string g_savedLanguage;

// What the windows of one flow showed: each popup once, read while shown.
struct Shown
{
    std::string kind;  // "transaction" or "presskey"
    std::vector<std::string> labels;
    std::vector<std::string> names, values;
    std::vector<std::set<std::string>> nameTags, valueTags;
    size_t colours = 0;
    long goneAfterActionMs = -1;  // from the key's action to the window's end
};

// Reads every popup the flow shows, keeps a picture of it and then acts on
// the key (action, run on the window's thread). The probe runs on the
// default main context, which the window's main loop runs.
class WindowWatch
{
public:
    WindowWatch(std::string picture, std::function<void(GtkWidget*)> action)
        : m_picture(std::move(picture)), m_action(std::move(action))
    {
        m_source = g_timeout_add(50, &WindowWatch::tick, this);
    }
    ~WindowWatch() { stop(); }
    void stop()
    {
        if (m_source != 0)
            g_source_remove(m_source);
        m_source = 0;
    }
    const std::vector<Shown>& shown() const { return m_shown; }

private:
    static gboolean tick(gpointer p)
    {
        static_cast<WindowWatch*>(p)->look();
        return G_SOURCE_CONTINUE;
    }
    void look()
    {
        GtkWidget* w = p11uitest::shownPopup();
        if (w == m_current)
            return;
        if (m_current != nullptr && !m_shown.empty() && m_acted)
            m_shown.back().goneAfterActionMs = msSince(m_actedAt);
        m_current = w;
        m_acted = false;
        if (w == nullptr)
            return;
        // Read while the flow may end it: kept until read.
        g_object_ref(w);
        Shown s;
        for (GtkWidget* l : p11uitest::widgetsOf(w, GTK_TYPE_LABEL))
            s.labels.push_back(gtk_label_get_text(GTK_LABEL(l)));
        const p11uitest::Columns c = p11uitest::columnsOf(w);
        s.kind = c.names.empty() ? "presskey" : "transaction";
        for (GtkWidget* v : c.names)
        {
            s.names.push_back(p11uitest::bufferText(v));
            s.nameTags.push_back(p11uitest::tagsOver(v));
        }
        for (GtkWidget* v : c.values)
        {
            s.values.push_back(p11uitest::bufferText(v));
            s.valueTags.push_back(p11uitest::tagsOver(v));
        }
        // The countdown's first text comes with the first tick.
        if (s.kind == "presskey")
            waitForCountdown(w, &s);
        if (!m_picture.empty())
            s.colours = picture(w, m_picture + "-" + std::to_string(m_shown.size()));
        m_shown.push_back(s);
        m_actedAt = Clock::now();
        m_acted = true;
        if (m_action)
            m_action(w);
        g_object_unref(w);
    }
    // A picture once the window is drawn (its first frame may still be blank);
    // on a loaded machine that may take long, so the guard only ends a wait
    // for a window that is never drawn. A window the flow ends meanwhile
    // ends the wait too.
    static size_t picture(GtkWidget* w, const std::string& name)
    {
        size_t colours = 0;
        const Clock::time_point begun = Clock::now();
        while (stillShown(w) && (colours = p11uitest::keepPicture(w, TQ_ARTIFACT_DIR, name)) <= 8 &&
               msSince(begun) < kDrawnGuardMs)
            iterateFor(100);
        return colours;
    }
    static bool stillShown(GtkWidget* w) { return p11uitest::shownPopup() == w; }
    static void iterateFor(long ms)
    {
        const Clock::time_point begun = Clock::now();
        while (msSince(begun) < ms)
        {
            g_main_context_iteration(nullptr, FALSE);
            g_usleep(10000);
        }
    }
    static void waitForCountdown(GtkWidget* w, Shown* s)
    {
        const Clock::time_point begun = Clock::now();
        while (stillShown(w) && msSince(begun) < kDrawnGuardMs)
        {
            std::vector<GtkWidget*> labels = p11uitest::widgetsOf(w, GTK_TYPE_LABEL);
            if (labels.size() == 2 && *gtk_label_get_text(GTK_LABEL(labels[1])) != '\0')
            {
                s->labels = {gtk_label_get_text(GTK_LABEL(labels[0])),
                             gtk_label_get_text(GTK_LABEL(labels[1]))};
                return;
            }
            iterateFor(20);
        }
    }

    static constexpr long kDrawnGuardMs = 60000;

    std::string m_picture;
    std::function<void(GtkWidget*)> m_action;
    guint m_source = 0;
    GtkWidget* m_current = nullptr;
    bool m_acted = false;
    Clock::time_point m_actedAt;
    std::vector<Shown> m_shown;
};

// Program 1801's XML: two displayed items, both named in the second element
// (so both bold), and one hidden.
std::string tradeXml()
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><TRADEDATA>"
           "<FIELD NAME=\"收款人\" VALUE=\"李四\" DISPLAYONSCREEN=\"TRUE\"/>"
           "<FIELD NAME=\"Amount\" VALUE=\"1,000.00\" DISPLAYONSCREEN=\"TRUE\"/>"
           "<FIELD NAME=\"Memo\" VALUE=\"" +
           std::string(120, 'm') + "\" DISPLAYONSCREEN=\"FALSE\"/></TRADEDATA>";
}
const std::string kSecond = "Amount 收款人 " + std::string(150, 'x');

// XML data of exactly n bytes for the other programs.
Bytes xmlOfLength(size_t n)
{
    std::string head = "<?xml version=\"1.0\"?><pay to=\"ACME\" amount=\"10.00\" note=\"";
    std::string tail = "\"/>";
    return B(head + std::string(n - head.size() - tail.size(), 'n') + tail);
}

bool xdotool(const QStringList& args)
{
    return tqtest::runXdotool(TQ_XDOTOOL, args);
}

// The verify-PIN dialog that comes over the wait, once: the PIN typed into
// it through the X server and its OK clicked there, with a picture of it;
// without a PIN the dialog is cancelled there (Escape).
class PinDialogPlayer : public QObject
{
public:
    explicit PinDialogPlayer(std::string pin) : m_pin(std::move(pin))
    {
        connect(&m_timer, &QTimer::timeout, this, &PinDialogPlayer::look);
        m_timer.start(50);
    }
    bool played() const { return m_played; }
    bool typed() const { return m_typed; }

private:
    void look()
    {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (!m_played && w->isVisible() &&
                std::string(w->metaObject()->className()) == "Dialog_Verify_Pin")
            {
                m_played = true;
                m_timer.stop();
                QPointer<QWidget> window(w);
                QTimer::singleShot(0,
                                   [this, window]
                                   {
                                       if (window)
                                           play(window);
                                   });
            }
    }
    void play(QWidget* w)
    {
        auto* field = w->findChild<QLineEdit*>("lineEdit_PIN");
        ASSERT_TRUE(field != nullptr);
        EXPECT_TRUE(QTest::qWaitForWindowExposed(w, 5000));
        // Without a window manager the server's focus is given by hand.
        xdotool({"windowfocus", "--sync", QString::number(w->winId())});
        field->setFocus();
        if (m_pin.empty())
        {
            m_typed = true;
            xdotool({"key", "Escape"});
            return;
        }
        xdotool({"type", "--delay", "15", QString::fromStdString(m_pin)});
        m_typed = QTest::qWaitFor(
            [&] { return field->text().size() == static_cast<int>(m_pin.size()); }, 5000);
        // The press-the-key window aside, for a picture of the dialog alone.
        if (GtkWidget* popup = p11uitest::shownPopup())
            gtk_window_move(GTK_WINDOW(popup), 0, 0);
        QTest::qWait(300);
        tqtest::grabFromServer(w).save(QString(TQ_ARTIFACT_DIR) + "/chain-pin-over-the-wait.png");
        // Confirmed with the Return key, as a holder can: until it is moved
        // aside (above, for the picture), the press-the-key window, a popup
        // above every other window and centred as the dialog is, covers the
        // dialog's buttons.
        xdotool({"key", "Return"});
    }

    std::string m_pin;
    QTimer m_timer;
    bool m_played = false, m_typed = false;
};

// A text as the key's control channel shows it: bytes above 0x7F as \\xhh.
std::string asShownByTheKey(const std::string& text)
{
    std::string out;
    for (unsigned char c : text)
    {
        char hex[8];
        snprintf(hex, sizeof hex, "\\x%02x", c);
        out += c < 0x80 ? std::string(1, static_cast<char>(c)) : std::string(hex);
    }
    return out;
}

struct Signed
{
    unsigned long rc;
    Bytes sig;
    unsigned long sigLen;
};

class TransactionChain : public ::testing::Test
{
protected:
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
        if (m_flowsBound)
            FreeTQUIExtendLib();
        m_flowsBound = false;
        for (void* k : m_keys)
            TQToken_CloseKey(k);
        m_keys.clear();
        if (m_kernelBound)
            FreeTQTokenLib(TQ_MODULE_UIEXTEND);
        m_kernelBound = false;
        m_daemon.reset();
        EXPECT_TRUE(tqtest::StopPrivateDaemon());
        m_sim.reset();
    }

    // The staged settings: the programs whose keys show the items, UTF-8
    // items and the tips; the language of the windows.
    static void settings(const std::string& programs, const std::string& language)
    {
        std::string config = g_savedConfig;
        const size_t key = config.find("SupportProgramID =");
        config.replace(key, config.find('\n', key) - key, "SupportProgramID = " + programs);
        config += "\n[WarningTips]\nTips = " + kTips + "\nEncoding = UTF-8\n";
        tqtest::replaceFile(TQ_PATH_CONFIG_FILE, config);
        tqtest::replaceFile(TQ_PATH_LANGUAGE_INI,
                            kBom + "[LanguageDefaultSetting]\nlanguage = " + language + "\n");
    }

    // A key with the simulator's options, the private daemon, the key
    // daemon's process, this host's kernel binding with the key open and the
    // user PIN verified, and the flows bound.
    void start(const std::vector<std::string>& keyArgs, const std::string& programs,
               const std::string& language = "2052")
    {
        settings(programs, language);
        std::vector<std::string> args = {"--unit", "tx01"};
        args.insert(args.end(), keyArgs.begin(), keyArgs.end());
        m_sim = tqtest::StartSim("tx01", args);
        ASSERT_TRUE(m_sim != nullptr);
        ASSERT_TRUE(m_control.Connect(m_sim->SocketPath()));
        ASSERT_EQ(tqtest::RunLauncher(), 0);
        ASSERT_TRUE(tqtest::WaitForKeys(1));
        m_daemon.reset(new ktest::Worker(daemonWork));
        ASSERT_EQ(m_daemon->Ask("bind"), "1");
        ASSERT_EQ(m_daemon->Ask("open"), "0");
        ASSERT_EQ(LoadTQTokenLib(TQ_MODULE_UIEXTEND), 1);
        m_kernelBound = true;
        void* hs[10] = {nullptr};
        unsigned long n = 10;
        ASSERT_EQ(TQToken_EnumDevice(&n, hs), 0u);
        ASSERT_EQ(n, 1u);
        m_dev = hs[0];
        ASSERT_EQ(TQToken_OpenDeviceByHandle(m_dev), 0u);
        ASSERT_EQ(TQToken_VerifyPin(m_dev, 1, kUserPin, 6), 0u);
        ASSERT_EQ(LoadTQUIExtendLib(), 1);
        m_flowsBound = true;
    }
    void restart()
    {
        TearDown();
        SetUp();
    }

    // A key pair on the key and its public key for OpenSSL.
    void* generate(unsigned long alg, unsigned long bits, pkref::Pkey* pub)
    {
        void* k = nullptr;
        EXPECT_EQ(TQToken_GenAsymKey(m_dev, alg, bits, 2, 1, &k), 0u);
        if (k == nullptr)
            return nullptr;
        m_keys.push_back(k);
        unsigned char blob[600];
        unsigned long n = sizeof blob;
        EXPECT_EQ(TQToken_GetKeyAttr(k, nullptr, 2, blob, &n), 0u);
        if (alg == TQ_ALG_RSA && n == sizeof(R_RSA_PUBLIC_KEY))
            *pub = pkref::RsaPublic(Bytes(blob + 8 + 256 - bits / 8, blob + 8 + 256));
        else if (alg == TQ_ALG_SM2 && n == sizeof(_SM2PUBLICKEYBLOB))
            *pub = pkref::Sm2Public(Bytes(blob + 8 + 32, blob + 8 + 64),
                                    Bytes(blob + 8 + 64 + 32, blob + 8 + 128));
        return k;
    }

    Signed sign(void* key, unsigned long hash, const Bytes& data, unsigned long room = 512,
                bool withBuffer = true)
    {
        Signed s{0, Bytes(room + 1, 0), room};
        s.rc = fn_TQUIEx_TransDataSign(m_dev, key, hash, data.data(),
                                       static_cast<unsigned long>(data.size()),
                                       withBuffer ? s.sig.data() : nullptr, &s.sigLen);
        s.sig.resize(s.rc == 0 && withBuffer ? s.sigLen : 0);
        return s;
    }

    // The commands of the key's log that begin with prefix (inside secure
    // messaging), and their data.
    std::vector<Bytes> commands(const std::string& prefix)
    {
        std::vector<Bytes> found;
        for (const keysim::LogLine& l : m_control.Log())
            if (l.mode == "sm" && l.command.compare(0, prefix.size(), prefix) == 0)
                found.push_back(kref::unhex(l.command));
        return found;
    }
    std::string press(const char* action)
    {
        return m_control.Control(std::string("button ") + action);
    }

    std::unique_ptr<keysim::SimProcess> m_sim;
    keysim::KeysimClient m_control;
    std::unique_ptr<ktest::Worker> m_daemon;
    void* m_dev = nullptr;
    std::vector<void*> m_keys;
    bool m_kernelBound = false;
    bool m_flowsBound = false;
};
}  // namespace

// Program 1801 with RSA-2048 and SM2: the transaction window shows the tips
// and the XML's displayed items (both named in the second element, so bold),
// the key shows the second element, and after the press the signature
// verifies: RSA over SHA-256 of the whole form, SM2 over Z and the part the
// key hashed.
TEST_F(TransactionChain, Program1801ShowsTheItemsAndSignsAfterThePress)
{
    start({}, "01801;1801");
    const struct
    {
        const char* what;
        unsigned long alg, bits, hash;
    } cases[] = {{"rsa2048", TQ_ALG_RSA, 2048, TQ_ALG_SIG_SHA256},
                 {"sm2", TQ_ALG_SM2, 256, TQ_ALG_SM3}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        pkref::Pkey pub;
        void* key = generate(c.alg, c.bits, &pub);
        ASSERT_TRUE(key != nullptr && pub);
        Bytes form;
        size_t hashed = 0;
        if (c.alg == TQ_ALG_RSA)
        {
            trantest::RsaForm f;
            f.xml = tradeXml();
            f.second = kSecond;
            form = f.build();
        }
        else
        {
            trantest::Sm2Form f;
            f.xml = tradeXml();
            f.second = kSecond;
            form = f.build();
            hashed = form.size() - kSecond.size();
        }
        m_control.Control("log clear");
        std::string keyShowed;
        WindowWatch watch(std::string("chain-1801-") + c.what,
                          [&](GtkWidget*)
                          {
                              keyShowed = m_control.InfoValue("display");
                              EXPECT_EQ(press("press"), "ok\n");
                          });
        const Signed s = sign(key, c.hash, form);
        watch.stop();
        ASSERT_EQ(s.rc, 0u) << ktest::hexCode(s.rc);
        ASSERT_EQ(watch.shown().size(), 1u);
        const Shown& w = watch.shown()[0];
        EXPECT_EQ(w.kind, "transaction");
        ASSERT_EQ(w.labels.size(), 1u);
        EXPECT_EQ(w.labels[0], kTips);
        EXPECT_EQ(w.names, (std::vector<std::string>{"收款人:", "Amount:"}));
        EXPECT_EQ(w.values, (std::vector<std::string>{"李四", "1,000.00"}));
        const std::set<std::string> boldRight = {"bold", "jRight"}, bold = {"bold"};
        EXPECT_EQ(w.nameTags, (std::vector<std::set<std::string>>{boldRight, boldRight}));
        EXPECT_EQ(w.valueTags, (std::vector<std::set<std::string>>{bold, bold}));
        EXPECT_GT(w.colours, 8u) << "a picture with something in it";
        EXPECT_EQ(keyShowed, asShownByTheKey(kSecond));
        EXPECT_EQ(commands("C0360000").size(), 1u);
        EXPECT_GE(commands("C0380000").size(), 2u);
        if (c.alg == TQ_ALG_RSA)
        {
            EXPECT_EQ(s.sigLen, 256u);
            EXPECT_TRUE(
                pkref::RsaVerifyDigest(pub.get(), "SHA256", pkref::Digest("SHA256", form), s.sig));
        }
        else
        {
            EXPECT_EQ(s.sigLen, 64u);
            EXPECT_TRUE(pkref::Sm2VerifyMessage(pub.get(), kDefaultId,
                                                Bytes(form.begin(), form.begin() + hashed), s.sig));
        }
    }
}

// Other programs: the press-the-key window in the language of the
// translation file, the data in blocks of 192 bytes (192, 193 and 384 bytes:
// 1, 2 and 2 blocks, joined again the data), and the signature over the
// whole data. A program not in SupportProgramID's "01801" gets the same.
TEST_F(TransactionChain, OtherProgramsShowThePressKeyWindowInEachLanguage)
{
    const struct
    {
        const char* language;
        std::string press, countdown;
    } languages[] = {
        {"2052", "按「OK」键确认，按「C」键取消", "请在 60 秒内按键....."},
        {"1028", "按「OK」键确认，按「C」键取消", "请在 60 秒内按键....."},
        {"1033", "click「OK」to confirm or click「C」to cancel",
         "please press key within 60 seconds....."},
    };
    const struct
    {
        size_t length, blocks;
    } sizes[] = {{192, 1}, {193, 2}, {384, 2}};
    for (const auto& l : languages)
    {
        SCOPED_TRACE(l.language);
        start({"--program-id", "1701"}, "", l.language);
        pkref::Pkey pub;
        void* key = generate(TQ_ALG_RSA, 2048, &pub);
        ASSERT_TRUE(key != nullptr && pub);
        for (const auto& z : sizes)
        {
            SCOPED_TRACE(z.length);
            const Bytes data = xmlOfLength(z.length);
            m_control.Control("log clear");
            WindowWatch watch(z.length == 384 ? std::string("chain-presskey-") + l.language : "",
                              [&](GtkWidget*) { EXPECT_EQ(press("press"), "ok\n"); });
            const Signed s = sign(key, TQ_ALG_SIG_SHA256, data);
            watch.stop();
            ASSERT_EQ(s.rc, 0u) << ktest::hexCode(s.rc);
            ASSERT_EQ(watch.shown().size(), 1u);
            EXPECT_EQ(watch.shown()[0].kind, "presskey");
            EXPECT_EQ(watch.shown()[0].labels, (std::vector<std::string>{l.press, l.countdown}));
            const std::vector<Bytes> blocks = commands("C0380000");
            EXPECT_EQ(blocks.size(), z.blocks);
            Bytes joined;
            for (const Bytes& b : blocks)
                joined.insert(joined.end(), b.begin() + 5, b.end());
            EXPECT_EQ(joined, data) << "the key got the data block by block";
            EXPECT_TRUE(
                pkref::RsaVerifyDigest(pub.get(), "SHA256", pkref::Digest("SHA256", data), s.sig));
        }
        restart();
    }
}

// Data the kernel does not take as a transaction are signed at once: no
// window, no transaction command; the signature verifies.
TEST_F(TransactionChain, PlainDataAreSignedWithoutAWindow)
{
    start({}, "01801;1801");
    pkref::Pkey pub;
    void* key = generate(TQ_ALG_RSA, 2048, &pub);
    ASSERT_TRUE(key != nullptr && pub);
    const Bytes digest = pkref::Digest("SHA256", B("plain data"));
    m_control.Control("log clear");
    WindowWatch watch("", nullptr);
    const Signed s = sign(key, TQ_ALG_SIG_SHA256, digest);
    QTest::qWait(300);
    watch.stop();
    ASSERT_EQ(s.rc, 0u) << ktest::hexCode(s.rc);
    EXPECT_TRUE(watch.shown().empty());
    EXPECT_TRUE(commands("C036").empty());
    EXPECT_EQ(commands("C0860000").size(), 1u);
    EXPECT_TRUE(pkref::RsaVerifyDigest(pub.get(), "SHA256", digest, s.sig));
}

// Refused on the key: 0x10000502 and the window gone within a second; not
// confirmed within the key's time-out (the key answers that it timed out
// once the window is read): 0x10000505; a signature buffer that
// is too short: its length and 0x10000005 before any transaction command,
// a null one: the length only.
TEST_F(TransactionChain, RefusedTimedOutAndTheSignatureBuffer)
{
    start({}, "01801;1801");
    pkref::Pkey pub;
    void* key = generate(TQ_ALG_RSA, 2048, &pub);
    ASSERT_TRUE(key != nullptr && pub);
    trantest::RsaForm f;
    f.xml = tradeXml();
    f.second = kSecond;
    const Bytes form = f.build();

    {
        WindowWatch watch("", [&](GtkWidget*) { EXPECT_EQ(press("refuse"), "ok\n"); });
        const Clock::time_point begun = Clock::now();
        const Signed s = sign(key, TQ_ALG_SIG_SHA256, form);
        const long took = msSince(begun);
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return !watch.shown().empty() && watch.shown()[0].goneAfterActionMs >= 0; },
            30000))
            << "the window's end was not seen";
        watch.stop();
        EXPECT_EQ(s.rc, TQ_ERROR_USER_REFUSED) << ktest::hexCode(s.rc);
        ASSERT_EQ(watch.shown().size(), 1u);
        EXPECT_GE(watch.shown()[0].goneAfterActionMs, 0);
        EXPECT_LT(watch.shown()[0].goneAfterActionMs, 1000);
        printf("refused: window gone %ld ms after the refusal, the call took %ld ms\n",
               watch.shown()[0].goneAfterActionMs, took);
    }
    {
        WindowWatch watch("", [&](GtkWidget*) { EXPECT_EQ(press("timeout"), "ok\n"); });
        const Signed s = sign(key, TQ_ALG_SIG_SHA256, form);
        watch.stop();
        EXPECT_EQ(s.rc, TQ_ERROR_TRANS_TIMEOUT) << ktest::hexCode(s.rc);
        EXPECT_EQ(watch.shown().size(), 1u);
    }
    m_control.Control("log clear");
    Signed s = sign(key, TQ_ALG_SIG_SHA256, form, 10);
    EXPECT_EQ(s.rc, TQ_ERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(s.sigLen, 256u);
    s = sign(key, TQ_ALG_SIG_SHA256, form, 0, false);
    EXPECT_EQ(s.rc, 0u);
    EXPECT_EQ(s.sigLen, 256u);
    EXPECT_TRUE(commands("C036").empty()) << "no transaction began";
}

// The user PIN not verified: the key asks for it at the signature poll, the
// verify-PIN dialog comes over the wait, the PIN typed into it through the
// X server, and the signature after the press verifies.
TEST_F(TransactionChain, PinNotVerifiedThePinDialogComesOverTheWait)
{
    start({}, "");
    pkref::Pkey pub;
    void* key = generate(TQ_ALG_RSA, 2048, &pub);
    ASSERT_TRUE(key != nullptr && pub);
    ASSERT_EQ(TQToken_VerifyPin(m_dev, 1, "000000", 6), TQ_ERROR_PIN_INCORRECT)
        << "a wrong PIN ends the security state";
    ASSERT_EQ(m_control.InfoValue("security"), "0");
    ASSERT_EQ(press("press"), "ok\n");
    trantest::RsaForm f;
    f.xml = tradeXml();
    f.second = kSecond;
    const Bytes form = f.build();
    PinDialogPlayer player(kUserPin);
    WindowWatch watch("chain-wait-before-pin", nullptr);
    const Signed s = sign(key, TQ_ALG_SIG_SHA256, form);
    watch.stop();
    ASSERT_EQ(s.rc, 0u) << ktest::hexCode(s.rc);
    EXPECT_TRUE(player.played()) << "the verify-PIN dialog came";
    EXPECT_TRUE(player.typed());
    EXPECT_EQ(watch.shown().size(), 1u);
    EXPECT_EQ(m_control.InfoValue("security"), "3");
    EXPECT_TRUE(pkref::RsaVerifyDigest(pub.get(), "SHA256", pkref::Digest("SHA256", form), s.sig));
}

// The PIN dialog over the wait cancelled: the wait ends at once with the
// cancel code (0x10000001), long before the key's own time-out, and no
// signature comes.
TEST_F(TransactionChain, ThePinDialogCancelledOverTheWaitEndsTheWait)
{
    start({"--button-timeout", "20"}, "");
    pkref::Pkey pub;
    void* key = generate(TQ_ALG_RSA, 2048, &pub);
    ASSERT_TRUE(key != nullptr && pub);
    ASSERT_EQ(TQToken_VerifyPin(m_dev, 1, "000000", 6), TQ_ERROR_PIN_INCORRECT);
    ASSERT_EQ(press("none"), "ok\n");
    trantest::RsaForm f;
    f.xml = tradeXml();
    f.second = kSecond;
    const Bytes form = f.build();
    PinDialogPlayer player("");
    WindowWatch watch("", nullptr);
    const Clock::time_point begun = Clock::now();
    const Signed s = sign(key, TQ_ALG_SIG_SHA256, form);
    const long took = msSince(begun);
    watch.stop();
    EXPECT_EQ(s.rc, TQ_ERROR_FAILED) << ktest::hexCode(s.rc);
    EXPECT_TRUE(player.played()) << "the verify-PIN dialog came";
    EXPECT_LT(took, 8000) << "the wait ran on towards the key's time-out";
    EXPECT_EQ(watch.shown().size(), 1u);
    EXPECT_TRUE(s.sig.empty());
    printf("cancelled: the call took %ld ms\n", took);
}

// Program 1801's form with a hash id for which the kernel builds no package
// for the key (24, 0): refused before anything reaches the key and before a
// window, however long the display list.
TEST_F(TransactionChain, AFormWithoutAPackageForTheKeyIsRefusedBeforeTheKey)
{
    start({}, "01801;1801");
    pkref::Pkey pub;
    void* key = generate(TQ_ALG_RSA, 2048, &pub);
    ASSERT_TRUE(key != nullptr && pub);
    for (unsigned long hash : {24UL, 0UL})
    {
        SCOPED_TRACE(hash);
        trantest::RsaForm f;
        f.xml = tradeXml();
        f.second = kSecond;
        const Bytes form = f.build();
        unsigned long toCard = 0, display = 0;
        ASSERT_EQ(TQToken_IsTranHashMethByHandle(m_dev, key, hash, form.data(), form.size(), 0,
                                                 nullptr, &toCard, nullptr, &display),
                  1u);
        EXPECT_EQ(toCard, 0u);
        EXPECT_GT(display, 0u);
        m_control.Control("log clear");
        WindowWatch watch("", nullptr);
        const Signed s = sign(key, hash, form);
        QTest::qWait(300);
        watch.stop();
        EXPECT_EQ(s.rc, TQ_ERROR_NOT_SUPPORTED) << ktest::hexCode(s.rc);
        EXPECT_TRUE(commands("C036").empty()) << "a transaction began";
        EXPECT_TRUE(commands("C038").empty());
        EXPECT_TRUE(watch.shown().empty());
    }
}

int main(int argc, char** argv)
{
    return tqtest::runOnXvfb(argc, argv, TQ_XVFB, nullptr);
}
