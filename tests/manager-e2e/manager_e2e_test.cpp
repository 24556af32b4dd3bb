// The key manager over the real chain: the staged key daemon, kernel, flow
// library, device library, private PC/SC daemon and reader driver, with
// simulated keys behind the libusb stand-in, on an X server of the test's
// own with openbox. The window (the program's own code, against the staged
// system) lists the keys the daemon publishes as they come and go and reads
// their certificates into the kernel's cache, where another process finds
// them; the staged kfbukey ends at once without the daemon, and with it
// comes up once per user and ends with 0 on SIGUSR1, its record freed.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QTimer>
#include <QPushButton>
#include <QStatusBar>
#include <QTest>

#include <gtest/gtest.h>

#include "DaemonE2e.h"
#include "LoadTQUIExtend.h"
#include "MainWindow.h"
#include "ManagerGlobals.h"
#include "SystemPath.h"
#include "TsCatalog.h"
#include "UiTestSupport.h"
#include "WindowManager.h"
#include "XvfbSupport.h"
#include "ui_MainWindow.h"

using dtest::Daemon;

namespace
{
const char* const kUserPin = "907352";  // the simulated key's default

QString tr(const char* key)
{
    static const tqtest::TsCatalog ts =
        tqtest::readTsFile(std::string(TQ_TS_DIR) + "/" + TQ_E2E_LANGUAGE + ".ts");
    const tqtest::TsMessage* m = ts.find("QObject", key);
    return m ? m->translation : QString("<no %1>").arg(key);
}

// A process of its own with the staged kernel (as the PKCS#11 provider binds
// it): writes a certificate into a container of a key, empties the slot's
// certificate cache, and lists what the cache holds.
std::string certWork(const std::string& line)
{
    static std::vector<void*> handles;
    const std::vector<std::string> w = ktest::words(line);
    if (w.empty())
        return "?";
    if (w[0] == "bind")
    {
        if (!LoadTQUtilLib())
            return "no utility library";
        unsigned long rc = OpenSharedMemory();
        if (rc == 0)
            rc = AttachToSharedMemeory();
        if (rc == 0)
            rc = CreateWinProcLock();
        if (rc != 0)
            return ktest::hexCode(rc);
        return std::to_string(LoadTQTokenLib(TQ_MODULE_PKCS11));
    }
    if (w[0] == "open")
    {
        const unsigned long slot = std::stoul(w[1]);
        char name[TQ_SLOT_DEVNAME_LEN] = {0};
        unsigned long rc = SlotManagerGetSlotName(slot, name);
        void* h = nullptr;
        if (rc == 0)
            rc = TQToken_OpenDeviceByNameAndSetSlotID(name, &h, slot);
        handles.push_back(h);
        return ktest::hexCode(rc) + " " + std::to_string(handles.size() - 1);
    }
    // Commands by slot number first; the rest name a handle.
    if (w[0] == "cached")
    {
        // cached SLOT INDEX: the cache's certificate, in hex.
        std::vector<unsigned char> out(4096);
        unsigned long n = out.size();
        const unsigned long rc =
            TQToken_ReadMemCertByIndex(std::stoul(w[1]), std::stoul(w[2]), out.data(), &n);
        return rc != 0 ? ktest::hexCode(rc) : tqtest::toHex(out.data(), n);
    }
    if (w.size() < 2 || std::stoul(w[1]) >= handles.size())
        return "no handle";
    void* h = handles[std::stoul(w[1])];
    if (w[0] == "write")
    {
        // write H CONTAINER DER: a new container with an SM2 signing pair
        // made on the key, and the certificate at the pair's index.
        const std::vector<unsigned char> der = tqtest::fromHex(w[3]);
        if (der.empty())
            return "no certificate";
        void* hc = nullptr;
        void* key = nullptr;
        unsigned char value[8] = {0};
        unsigned long valueLen = sizeof value;
        std::string step = "verify";
        unsigned long rc = TQToken_VerifyPin(h, 1, kUserPin, strlen(kUserPin));
        if (rc == 0 && (step = "container", true))
            rc = TQToken_CreateContainer(h, w[2].c_str(), 2, &hc);
        if (rc == 0 && (step = "pair", true))
            rc = TQToken_GenAsymKey(h, 0x10000, 256, 2, 1, &key);
        const int64_t bound = reinterpret_cast<intptr_t>(key);
        if (rc == 0 && (step = "bind", true))
            rc = TQToken_SetContainerAttr(hc, 2, reinterpret_cast<const unsigned char*>(&bound), 8);
        if (rc == 0 && (step = "index", true))
            rc = TQToken_GetKeyAttr(key, nullptr, 5, value, &valueLen);
        int64_t index = 0;
        memcpy(&index, value, sizeof index);
        if (rc == 0 && (step = "certificate", true))
            rc = TQToken_WriteCert(h, static_cast<unsigned long>(index), der.data(), der.size());
        const int64_t status = 5;
        if (rc == 0 && (step = "status", true))
            rc =
                TQToken_SetContainerAttr(hc, 8, reinterpret_cast<const unsigned char*>(&status), 8);
        if (key != nullptr)
            TQToken_CloseKey(key);
        return rc == 0 ? "0 " + std::to_string(index) : step + " " + ktest::hexCode(rc);
    }
    if (w[0] == "label")
    {
        const std::vector<unsigned char> label = tqtest::fromHex(w[2]);
        return ktest::hexCode(
            TQToken_SetTokenLabel(h, reinterpret_cast<const char*>(label.data()), label.size()));
    }
    if (w[0] == "uncache")
    {
        // uncache H INDEX DER: the certificate out of the slot's cache.
        const std::vector<unsigned char> der = tqtest::fromHex(w[3]);
        return ktest::hexCode(TQToken_DeleteMemCert(h, std::stoul(w[2]), der.data(), der.size()));
    }
    if (w[0] == "close")
        return ktest::hexCode(TQToken_CloseDevice(h));
    return "unknown " + w[0];
}

// A self-signed certificate made by OpenSSL, in DER.
std::string certificateDer(const std::string& cn)
{
    const std::string dir = std::string(DEVICE_E2E_WORK) + "/certs";
    mkdir(dir.c_str(), 0700);
    const std::string der = dir + "/" + cn + ".der";
    const tqtest::ToolResult r = tqtest::RunTool(
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-keyout", dir + "/" + cn + ".key", "-subj", "/C=CN/O=Manager/CN=" + cn, "-days",
         "30", "-outform", "DER", "-out", der},
        {}, "", 20000);
    EXPECT_EQ(r.status, 0) << r.out;
    return tqtest::readFile(der);
}

// The pids of the slot table's process records in use.
std::vector<long> recordPids()
{
    const std::string bytes = dtest::tableBytes();
    std::vector<long> pids;
    if (bytes.size() != sizeof(TQ_SLOT_TABLE))
        return pids;
    const auto* t = reinterpret_cast<const TQ_SLOT_TABLE*>(bytes.data());
    for (const TQ_SLOT_PROCESS_RECORD& r : t->processes)
        if (r.inUse == 1)
            pids.push_back(r.pid);
    return pids;
}

bool holdsRecord(pid_t pid)
{
    const std::vector<long> pids = recordPids();
    return std::count(pids.begin(), pids.end(), pid) != 0;
}

std::string utf16le(const QString& text)
{
    std::string bytes;
    for (QChar c : text)
    {
        bytes += static_cast<char>(c.unicode() & 0xFF);
        bytes += static_cast<char>(c.unicode() >> 8);
    }
    return bytes;
}

struct Item
{
    std::string text;
    std::string name;
};

class ManagerE2e : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        tqtest::PrepareEnvironment();
        ASSERT_TRUE(LoadTQUtilLib());
    }
    void SetUp() override
    {
        ASSERT_TRUE(tqtest::StopPrivateDaemon());
        dtest::removeStagedNames();
        unlink(TQ_PATH_KFB_FIFO);
        m_config = tqtest::readFile(TQ_PATH_CONFIG_FILE);
        g_nThreadExit.store(0);
        g_MgrProcIndex = -1;
        setStatusLangDescript(QString());
    }
    void TearDown() override
    {
        stopWindow();
        m_workers.clear();
        m_daemons.clear();
        EXPECT_TRUE(tqtest::StopPrivateDaemon());
        m_controls.clear();
        m_sims.clear();
        dtest::removeStagedNames();
        unlink(TQ_PATH_KFB_FIFO);
        tqtest::writeFile(TQ_PATH_CONFIG_FILE, m_config);
    }

    keysim::KeysimClient& Sim(const std::string& unit, const std::vector<std::string>& args = {})
    {
        std::vector<std::string> a = {"--unit", unit};
        a.insert(a.end(), args.begin(), args.end());
        m_sims.push_back(tqtest::StartSim(unit, a));
        EXPECT_NE(m_sims.back(), nullptr) << unit;
        m_controls.emplace_back(new keysim::KeysimClient());
        EXPECT_TRUE(m_controls.back()->Connect(m_sims.back()->SocketPath()));
        return *m_controls.back();
    }
    Daemon& Published(int keys)
    {
        m_daemons.emplace_back(new Daemon());
        Daemon& d = *m_daemons.back();
        const dtest::DaemonLog log;
        EXPECT_TRUE(d.Start(TQ_PATH_KFBDAEMON));
        EXPECT_TRUE(dtest::waitFor([keys] { return dtest::presentCount() == keys; }, 20000))
            << d.Output() << log.Text()
            << "readers with keys: " << tqtest::ReadersWithKeys().size();
        return d;
    }
    // Forked before the window binds anything in this process.
    ktest::Worker& Worker()
    {
        m_workers.emplace_back(new ktest::Worker(certWork));
        EXPECT_EQ(m_workers.back()->Ask("bind"), "1");
        return *m_workers.back();
    }
    // The slot whose key has the unit, -1 for none.
    static int SlotOf(const std::string& unit)
    {
        const std::vector<dtest::Slot> t = dtest::slots();
        for (int n = 0; n < TQ_SLOT_COUNT; ++n)
            if (t[n].present && t[n].serial.rfind("KSIM" + unit, 0) == 0)
                return n;
        return -1;
    }

    void startWindow()
    {
        initSystemPath(g_szLanguageDirPath, g_szConfigFilePath);
        getLanguageFileName(g_szLanguageQmFileName);
        m_window.reset(new MainWindow());
        ASSERT_EQ(m_window->initDialog(), 0u);
        m_window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(m_window.get()));
    }
    void stopWindow()
    {
        if (!m_window)
            return;
        m_window.reset();
        g_nThreadExit.store(0);
        g_MgrProcIndex = -1;
        // The next window binds a kernel of its own against the next daemon.
        FreeTQUIExtendLib();
        FreeTQTokenLib(TQ_MODULE_MANAGER);
    }
    Ui::MainWindow* ui() { return m_window->form(); }
    std::vector<Item> items()
    {
        std::vector<Item> out;
        QComboBox* box = ui()->comboBox_Dev;
        for (int i = 0; i < box->count(); ++i)
            out.push_back(
                {box->itemText(i).toStdString(), box->itemData(i).toByteArray().toStdString()});
        return out;
    }
    bool waitForStatus(const char* key, long ms = 20000)
    {
        return mtest::waitUntil([&] { return ui()->statusbar->currentMessage() == tr(key); }, ms);
    }
    // The box text of the unit's key as the simulated key reports it.
    static std::string textOf(keysim::KeysimClient& key, const std::string& unit)
    {
        return "SN:" + key.InfoValue("serial") + "1801  Label:KEYSIM " + unit;
    }

    std::string m_config;
    std::vector<std::unique_ptr<keysim::SimProcess>> m_sims;
    std::vector<std::unique_ptr<keysim::KeysimClient>> m_controls;
    std::vector<std::unique_ptr<Daemon>> m_daemons;
    std::vector<std::unique_ptr<ktest::Worker>> m_workers;
    std::unique_ptr<MainWindow> m_window;
};

TEST_F(ManagerE2e, TheBoxFollowsTheKeysTheDaemonPublishes)
{
    const std::vector<std::string> units = {"mg01", "mg02", "mg03"};
    std::vector<keysim::KeysimClient*> keys;
    for (const std::string& u : units)
        keys.push_back(&Sim(u));
    Published(3);
    std::vector<int> slots;
    for (const std::string& u : units)
        slots.push_back(SlotOf(u));
    std::vector<size_t> order = {0, 1, 2};
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return slots[a] < slots[b]; });
    ASSERT_EQ(slots[order[0]], 0);
    ASSERT_EQ(slots[order[1]], 1);
    ASSERT_EQ(slots[order[2]], 2);

    // The middle one pulled before the window starts.
    const size_t first = order[0], middle = order[1], last = order[2];
    ASSERT_EQ(keys[middle]->Control("unplug").substr(0, 2), "ok");
    ASSERT_TRUE(dtest::waitFor([] { return dtest::presentCount() == 2; }, 20000));
    startWindow();
    ASSERT_TRUE(waitForStatus("Enum_FoundDev"));
    std::vector<Item> got = items();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].text, textOf(*keys[first], units[first]));
    EXPECT_EQ(got[1].text, textOf(*keys[last], units[last]));
    // The names the private PC/SC daemon gives the readers.
    std::vector<std::string> names = {got[0].name, got[1].name};
    std::vector<std::string> readers = tqtest::ReadersWithKeys();
    std::sort(names.begin(), names.end());
    std::sort(readers.begin(), readers.end());
    EXPECT_EQ(names, readers);
    EXPECT_EQ(got[0].name, dtest::slots()[0].name);
    EXPECT_EQ(got[1].name, dtest::slots()[2].name);
    EXPECT_EQ(ui()->comboBox_Dev->currentIndex(), 0);
    EXPECT_TRUE(ui()->pushButton_VerifyPIn->isEnabled());

    // Plugged back: the box is rebuilt about half a second after the table
    // shows the key, in slot order.
    ASSERT_EQ(keys[middle]->Control("plug").substr(0, 2), "ok");
    ASSERT_TRUE(dtest::waitFor([] { return dtest::presentCount() == 3; }, 20000));
    const long published = tqtest::NowMs();
    ASSERT_TRUE(mtest::waitUntil([&] { return items().size() == 3; }, 10000));
    const long took = tqtest::NowMs() - published;
    EXPECT_GE(took, 400);
    EXPECT_LE(took, 2500);
    got = items();
    for (int n = 0; n < 3; ++n)
    {
        EXPECT_EQ(got[n].text, textOf(*keys[order[n]], units[order[n]])) << n;
        EXPECT_EQ(got[n].name, dtest::slots()[n].name) << n;
    }

    // All pulled: no item, the buttons disabled, the status line says so.
    for (keysim::KeysimClient* k : keys)
        ASSERT_EQ(k->Control("unplug").substr(0, 2), "ok");
    ASSERT_TRUE(dtest::waitFor([] { return dtest::presentCount() == 0; }, 20000));
    ASSERT_TRUE(waitForStatus("Enum_NotFoundDev"));
    EXPECT_EQ(ui()->comboBox_Dev->count(), 0);
    for (QPushButton* b :
         {ui()->pushButton_VerifyPIn, ui()->pushButton_ChangePin, ui()->pushButton_ChangeLabel,
          ui()->pushButton_ViewInfo, ui()->pushButton_ViewCert})
        EXPECT_FALSE(b->isEnabled()) << b->objectName().toStdString();
}

TEST_F(ManagerE2e, ALongestLabelAndSerialNumberMakeTheirWholeText)
{
    // The longest serial number (a program id of seven characters), and a
    // label of 32 units written through the kernel where labels may be that
    // long.
    std::string config = m_config;
    const size_t at = config.find("SupportMaxLabelLen = 16");
    ASSERT_NE(at, std::string::npos);
    config.replace(at, strlen("SupportMaxLabelLen = 16"), "SupportMaxLabelLen = 32");
    tqtest::writeFile(TQ_PATH_CONFIG_FILE, config);
    keysim::KeysimClient& key = Sim("mg04", {"--program-id", "1234567"});
    Published(1);
    ktest::Worker& writer = Worker();
    const QString label = QString::fromUtf8("KEYSIM mg04 密钥管理工具标签测试密钥管理工具标签测试");
    ASSERT_EQ(label.size(), 32);
    const std::vector<std::string> opened = ktest::words(writer.Ask("open 0"));
    ASSERT_EQ(opened.size(), 2u);
    ASSERT_EQ(opened[0], "0");
    ASSERT_EQ(writer.Ask("label " + opened[1] + " " + mtest::hexOf(utf16le(label))), "0");
    EXPECT_EQ(writer.Ask("close " + opened[1]), "0");
    // Published anew once the key comes back.
    ASSERT_EQ(key.Control("unplug").substr(0, 2), "ok");
    ASSERT_TRUE(dtest::waitFor([] { return dtest::presentCount() == 0; }, 20000));
    ASSERT_EQ(key.Control("plug").substr(0, 2), "ok");
    ASSERT_TRUE(dtest::waitFor(
        [&]
        {
            const dtest::Slot s = dtest::slots()[0];
            return s.present && s.label == utf16le(label);
        },
        20000))
        << mtest::hexOf(dtest::slots()[0].label);
    // The key's serial text ends with ';' after the program id.
    // The longest serial number a simulated key has: 15 characters and the
    // NUL in the 16 bytes of the record.
    const std::string serial = key.InfoValue("serial") + "1234567";
    ASSERT_EQ(serial.size(), 15u);
    ASSERT_EQ(dtest::slots()[0].serial, serial + std::string(1, '\0'));

    startWindow();
    ASSERT_TRUE(waitForStatus("Enum_FoundDev"));
    ASSERT_EQ(items().size(), 1u);
    EXPECT_EQ(items()[0].text, "SN:" + serial + "  Label:" + label.toStdString());
}

TEST_F(ManagerE2e, BothKeysCertificatesReachTheCacheForAnotherProcess)
{
    Sim("mg05");
    Sim("mg06");
    Published(2);
    ktest::Worker& writer = Worker();
    ktest::Worker& reader = Worker();
    std::vector<std::string> ders;
    std::vector<std::string> indices;  // of the certificates on each key
    for (int slot = 0; slot < 2; ++slot)
    {
        SCOPED_TRACE(slot);
        ders.push_back(certificateDer("mg0" + std::to_string(slot + 5)));
        ASSERT_FALSE(ders.back().empty());
        const std::vector<std::string> opened =
            ktest::words(writer.Ask("open " + std::to_string(slot)));
        ASSERT_EQ(opened.size(), 2u);
        ASSERT_EQ(opened[0], "0");
        const std::vector<std::string> written =
            ktest::words(writer.Ask("write " + opened[1] + " manager" + std::to_string(slot) + " " +
                                        mtest::hexOf(ders.back()),
                                    60000));
        ASSERT_EQ(written.size(), 2u) << (written.empty() ? "" : written[0]);
        ASSERT_EQ(written[0], "0") << written[1];
        indices.push_back(written[1]);
        // Out of the cache again, so that what it holds next is the manager's
        // reading.
        ASSERT_EQ(writer.Ask("uncache " + opened[1] + " " + indices.back() + " " +
                             mtest::hexOf(ders.back())),
                  "0");
        EXPECT_EQ(writer.Ask("close " + opened[1]), "0");
        ASSERT_NE(reader.Ask("cached " + std::to_string(slot) + " " + indices.back()),
                  mtest::hexOf(ders.back()));
    }
    startWindow();
    ASSERT_TRUE(waitForStatus("Enum_FoundDev"));
    for (int slot = 0; slot < 2; ++slot)
    {
        SCOPED_TRACE(slot);
        EXPECT_TRUE(dtest::waitFor(
            [&]
            {
                return reader.Ask("cached " + std::to_string(slot) + " " + indices[slot]) ==
                       mtest::hexOf(ders[slot]);
            },
            10000));
        // OpenSSL reads what the cache holds as the certificate written.
        const std::string file = std::string(DEVICE_E2E_WORK) + "/certs/cached.der";
        const std::vector<unsigned char> cached =
            tqtest::fromHex(reader.Ask("cached " + std::to_string(slot) + " " + indices[slot]));
        tqtest::writeFile(file, std::string(cached.begin(), cached.end()));
        const tqtest::ToolResult r = tqtest::RunTool(
            {"openssl", "x509", "-inform", "DER", "-in", file, "-noout", "-subject"}, {}, "",
            10000);
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find("CN = mg0" + std::to_string(slot + 5)), std::string::npos) << r.out;
    }
}

// The flow library's set-PIN window, each time one shows: the new PIN typed
// into both fields through the server and OK clicked; the message box after
// it confirmed. The windows are counted.
class SetPinPlayer : public QObject
{
public:
    explicit SetPinPlayer(const std::string& pin) : m_pin(pin)
    {
        connect(&m_timer, &QTimer::timeout, this, &SetPinPlayer::look);
        m_timer.start(50);
    }
    int dialogs() const { return m_dialogs; }
    const std::vector<QString>& boxes() const { return m_boxes; }

private:
    void look()
    {
        if (m_busy)
            return;
        for (QWidget* w : QApplication::topLevelWidgets())
        {
            // Marked on the widget: a new window may take a gone one's address.
            if (!w->isVisible() || w->property("tqPlayed").toBool())
                continue;
            const QString cls = QString::fromLatin1(w->metaObject()->className());
            if (cls != "Dialog_Set_Pin" && cls != "QMessageBox")
                continue;
            w->setProperty("tqPlayed", true);
            m_busy = true;
            if (cls == "QMessageBox")
            {
                m_boxes.push_back(static_cast<QMessageBox*>(w)->text());
                click(w->findChild<QPushButton*>());
            }
            else
            {
                ++m_dialogs;
                for (const char* field : {"lineEdit_newPin", "lineEdit_repPin"})
                    type(w, field);
                click(w->findChild<QPushButton*>("pushButton_ok"));
            }
            m_busy = false;
            return;
        }
    }
    static void click(QWidget* w)
    {
        if (w == nullptr)
            return;
        const QPoint p = w->mapToGlobal(w->rect().center());
        mtest::runTool(TQ_XDOTOOL,
                       {"mousemove", QString::number(p.x()), QString::number(p.y()), "click", "1"});
    }
    void type(QWidget* window, const char* field)
    {
        auto* f = window->findChild<QLineEdit*>(field);
        ASSERT_NE(f, nullptr) << field;
        for (int attempt = 0; attempt < 3 && f->text().size() != int(m_pin.size()); ++attempt)
        {
            f->clear();
            mtest::runTool(TQ_XDOTOOL,
                           {"windowactivate", "--sync", QString::number(window->winId())});
            click(f);
            (void)QTest::qWaitFor([f] { return f->hasFocus(); }, 2000);
            mtest::runTool(TQ_XDOTOOL, {"type", "--delay", "15", QString::fromStdString(m_pin)});
            (void)QTest::qWaitFor([&] { return f->text().size() == int(m_pin.size()); }, 2000);
        }
        EXPECT_EQ(f->text().size(), int(m_pin.size())) << "the PIN did not reach " << field;
    }

    std::string m_pin;
    QTimer m_timer;
    bool m_busy = false;
    int m_dialogs = 0;
    std::vector<QString> m_boxes;
};

TEST_F(ManagerE2e, AForcedPromptSetsTheNeverChangedPinOfTheHigherSlotOnly)
{
    for (const char* forced : {"1", "2"})
    {
        SCOPED_TRACE(std::string("ForcedModifyPIN ") + forced);
        stopWindow();
        m_workers.clear();
        m_daemons.clear();
        ASSERT_TRUE(tqtest::StopPrivateDaemon());
        m_controls.clear();
        m_sims.clear();
        dtest::removeStagedNames();
        std::string config = m_config;
        const size_t at = config.find("ForcedModifyPIN = 0");
        ASSERT_NE(at, std::string::npos);
        config.replace(at, strlen("ForcedModifyPIN = 0"),
                       std::string("ForcedModifyPIN = ") + forced);
        tqtest::writeFile(TQ_PATH_CONFIG_FILE, config);

        // Two keys whose PIN was never changed, each with a certificate (so a
        // validity record).
        std::vector<keysim::KeysimClient*> keys = {&Sim("mg08"), &Sim("mg09")};
        Published(2);
        ktest::Worker& writer = Worker();
        for (int slot = 0; slot < 2; ++slot)
        {
            const std::vector<std::string> opened =
                ktest::words(writer.Ask("open " + std::to_string(slot)));
            ASSERT_EQ(opened.size(), 2u);
            ASSERT_EQ(opened[0], "0");
            const std::vector<std::string> written = ktest::words(
                writer.Ask("write " + opened[1] + " forced " +
                               mtest::hexOf(certificateDer("forced" + std::to_string(slot))),
                           60000));
            ASSERT_FALSE(written.empty());
            ASSERT_EQ(written[0], "0") << written.back();
            EXPECT_EQ(writer.Ask("close " + opened[1]), "0");
        }
        std::vector<keysim::KeysimClient*> bySlot(2);
        for (keysim::KeysimClient* k : keys)
            bySlot[SlotOf(k->InfoValue("serial").substr(4))] = k;
        for (keysim::KeysimClient* k : bySlot)
            ASSERT_EQ(k->InfoValue("userpin").substr(4, 2), "00") << "never changed";

        SetPinPlayer player("13572468");
        startWindow();
        ASSERT_TRUE(waitForStatus("Enum_FoundDev"));
        if (std::string(forced) == "1")
        {
            ASSERT_TRUE(mtest::waitUntil(
                [&] { return player.dialogs() == 1 && !player.boxes().empty(); }, 30000));
            EXPECT_EQ(bySlot[1]->InfoValue("userpin").substr(4, 2), "01") << "set now";
            EXPECT_EQ(bySlot[0]->InfoValue("userpin").substr(4, 2), "00") << "not asked";
        }
        else
        {
            // None at the enumeration; one when a key is picked.
            QTest::qWait(3000);
            EXPECT_EQ(player.dialogs(), 0);
            ui()->comboBox_Dev->setCurrentIndex(0);
            Q_EMIT ui()->comboBox_Dev->activated(0);
            ASSERT_TRUE(mtest::waitUntil(
                [&] { return player.dialogs() == 1 && !player.boxes().empty(); }, 30000));
            EXPECT_EQ(bySlot[0]->InfoValue("userpin").substr(4, 2), "01") << "set now";
            EXPECT_EQ(bySlot[1]->InfoValue("userpin").substr(4, 2), "00") << "not picked";
        }
        EXPECT_EQ(player.boxes().front(), tr("ChangePin_Success"));
        QTest::qWait(1500);
        EXPECT_EQ(player.dialogs(), 1);
    }
}

TEST_F(ManagerE2e, TheProgramEndsAtOnceWithoutTheDaemonAndOtherwiseComesUpOnce)
{
    const std::string program = TQ_PATH_KFBUKEY;
    mtest::Child::Options xcb;
    xcb.env.push_back("QT_QPA_PLATFORM=xcb");
    {
        mtest::Child alone;
        const long at = tqtest::NowMs();
        ASSERT_TRUE(alone.start({program}, xcb));
        EXPECT_EQ(alone.waitExit(5000), 0);
        EXPECT_LT(tqtest::NowMs() - at, 5000);
        EXPECT_EQ(mtest::visibleWindowOf(alone.pid()), 0u);
    }
    Sim("mg07");
    Published(1);
    mtest::Child first;
    ASSERT_TRUE(first.start({program, "-sys"}, xcb));
    ASSERT_TRUE(dtest::waitFor([&] { return holdsRecord(first.pid()); }, 15000)) << first.output();
    EXPECT_EQ(mtest::visibleWindowOf(first.pid()), 0u);
    mtest::Child second;
    ASSERT_TRUE(second.start({program}, xcb));
    EXPECT_EQ(second.waitExit(8000), 0);
    EXPECT_TRUE(mtest::waitFor([&] { return mtest::visibleWindowOf(first.pid()) != 0; }, 5000))
        << first.output() << "\n--- second:\n"
        << second.output();
    kill(first.pid(), SIGUSR1);
    EXPECT_EQ(first.waitExit(5000), 0);
    EXPECT_FALSE(holdsRecord(first.pid()));
}
}  // namespace

int main(int argc, char** argv)
{
    return mtest::runOnXvfbWithOpenbox(argc, argv, std::string(DEVICE_E2E_WORK) + "/openbox-home");
}
