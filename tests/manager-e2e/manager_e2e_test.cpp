// The key manager over the real chain: the staged key daemon, kernel, flow
// library, device library, private PC/SC daemon and reader driver, with
// simulated keys behind the libusb stand-in, on an X server of the test's
// own with openbox. The window (the program's own code, against the staged
// system) lists the keys the daemon publishes as they come and go and reads
// their certificates into the kernel's cache, where another process finds
// them; the staged kfbukey ends at once without the daemon, and with it
// comes up once per user and ends with 0 on SIGUSR1, its record freed.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <set>
#include <sstream>
#include <vector>

#include "GtkWindowReader.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QTabWidget>
#include <QTextEdit>
#include <QTreeWidget>
#include <QMessageBox>
#include <QPointer>
#include <QTableWidget>
#include <QTimer>
#include <QPushButton>
#include <QStatusBar>
#include <QTest>

#include <gtest/gtest.h>

#include "CDialogCertificateViewer.h"
#include "CertMaker.h"
#include "DaemonE2e.h"
#include "KeyPairReference.h"
#include "TQAlgIds.h"
#include "TQKeyBlobs.h"
#include "LoadTQUIExtend.h"
#include "MainWindow.h"
#include "ManagerGlobals.h"
#include "SystemPath.h"
#include "TsCatalog.h"
#include "UiTestSupport.h"
#include "WindowManager.h"
#include "XvfbServer.h"
#include "XvfbSupport.h"
#include "ui_MainWindow.h"

using dtest::Daemon;

namespace
{
const char* const kUserPin = "907352";  // the simulated key's default

QString trIn(const std::string& code, const char* key)
{
    static std::map<std::string, tqtest::TsCatalog> files;
    auto it = files.find(code);
    if (it == files.end())
        it = files.emplace(code, tqtest::readTsFile(std::string(TQ_TS_DIR) + "/" + code + ".ts"))
                 .first;
    const tqtest::TsMessage* m = it->second.find("QObject", key);
    return m ? m->translation : QString("<no %1>").arg(key);
}

QString tr(const char* key)
{
    static const tqtest::TsCatalog ts =
        tqtest::readTsFile(std::string(TQ_TS_DIR) + "/" + TQ_E2E_LANGUAGE + ".ts");
    const tqtest::TsMessage* m = ts.find("QObject", key);
    return m ? m->translation : QString("<no %1>").arg(key);
}

// The containers the worker made, by the index of their pair.
std::map<int64_t, void*>& containers()
{
    static std::map<int64_t, void*> made;
    return made;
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
    if (w[0] == "pair")
    {
        // pair H CONTAINER sm2|rsa1024|rsa2048 [PIN]: a new container with a
        // signing pair made on the key (the user PIN verified with PIN, by
        // default the simulated key's); the pair's index and its public key
        // (X || Y, or the modulus) in hex.
        static const std::map<std::string, std::pair<unsigned long, unsigned long>> kinds = {
            {"sm2", {TQ_ALG_SM2, 256}},
            {"rsa1024", {TQ_ALG_RSA, 1024}},
            {"rsa2048", {TQ_ALG_RSA, 2048}}};
        const auto kind = kinds.find(w.size() > 3 ? w[3] : "sm2");
        if (kind == kinds.end())
            return "no such pair";
        const bool sm2 = kind->second.first == TQ_ALG_SM2;
        void* hc = nullptr;
        void* key = nullptr;
        unsigned char value[8] = {0};
        unsigned long valueLen = sizeof value;
        unsigned char blob[sizeof(R_RSA_PUBLIC_KEY)] = {0};
        unsigned long blobLen = sizeof blob;
        std::string step = "verify";
        const std::string pin = w.size() > 4 ? w[4] : kUserPin;
        unsigned long rc = TQToken_VerifyPin(h, 1, pin.c_str(), pin.size());
        if (rc == 0 && (step = "container", true))
            rc = TQToken_CreateContainer(h, w[2].c_str(), sm2 ? 2 : 1, &hc);
        if (rc == 0 && (step = "pair", true))
            rc = TQToken_GenAsymKey(h, kind->second.first, kind->second.second, 2, 1, &key);
        const int64_t bound = reinterpret_cast<intptr_t>(key);
        if (rc == 0 && (step = "bind", true))
            rc = TQToken_SetContainerAttr(hc, 2, reinterpret_cast<const unsigned char*>(&bound), 8);
        if (rc == 0 && (step = "index", true))
            rc = TQToken_GetKeyAttr(key, nullptr, 5, value, &valueLen);
        if (rc == 0 && (step = "public key", true))
            rc = TQToken_GetKeyAttr(key, nullptr, 2, blob, &blobLen);
        if (key != nullptr)
            TQToken_CloseKey(key);
        if (rc != 0)
            return step + " " + ktest::hexCode(rc);
        int64_t index = 0;
        memcpy(&index, value, sizeof index);
        containers()[index] = hc;
        const unsigned long bytes = kind->second.second / 8;
        const std::string pub =
            sm2 ? tqtest::toHex(blob + 8 + 32, 32) + tqtest::toHex(blob + 72 + 32, 32)
                : tqtest::toHex(blob + 8 + TQ_RSA_MAX_MODULUS_LEN - bytes, bytes);
        return "0 " + std::to_string(index) + " " + pub;
    }
    if (w[0] == "cert")
    {
        // cert H INDEX DER: the certificate of the pair made with that index.
        const std::vector<unsigned char> der = tqtest::fromHex(w.size() > 3 ? w[3] : "");
        const int64_t index = std::stoll(w[2]);
        if (der.empty() || containers().count(index) == 0)
            return "no certificate or pair";
        unsigned long rc =
            TQToken_WriteCert(h, static_cast<unsigned long>(index), der.data(), der.size());
        const int64_t status = 5;
        if (rc == 0)
            rc = TQToken_SetContainerAttr(containers()[index], 8,
                                          reinterpret_cast<const unsigned char*>(&status), 8);
        return ktest::hexCode(rc);
    }
    if (w[0] == "write")
    {
        // write H CONTAINER DER [PIN]: "pair" with an SM2 pair, then "cert".
        const std::vector<std::string> made = ktest::words(
            certWork("pair " + w[1] + " " + w[2] + " sm2" + (w.size() > 4 ? " " + w[4] : "")));
        if (made.size() != 3 || made[0] != "0")
            return made.empty() ? "pair" : made[0] + " " + made.back();
        const std::string rc = certWork("cert " + w[1] + " " + made[1] + " " + w[3]);
        return rc == "0" ? "0 " + made[1] : "certificate " + rc;
    }
    if (w[0] == "cachepin")
    {
        // cachepin H [PIN]: the PIN in this process's cache for the key's
        // slot; without one this process's cached PINs are cleared.
        return w.size() > 2 ? ktest::hexCode(TQToken_WriteShmPin(h, w[2].c_str(), w[2].size()))
                            : ktest::hexCode(TQToken_WriteShmPin(h, nullptr, 0));
    }
    if (w[0] == "shmpin")
    {
        // shmpin H PIN: whether any process caches a PIN for the key's slot,
        // and whether it is that PIN ("0 same", "0 other", or the code).
        char pin[260] = {0};
        unsigned long n = sizeof pin - 1;
        const unsigned long rc = TQToken_ReadShmPin(h, pin, &n, 2);
        const bool same = rc == 0 && w.size() > 2 && std::string(pin, n) == w[2];
        memset(pin, 0, sizeof pin);
        return rc != 0 ? ktest::hexCode(rc) : same ? "0 same" : "0 other";
    }
    if (w[0] == "label")
    {
        const std::vector<unsigned char> label = tqtest::fromHex(w[2]);
        return ktest::hexCode(
            TQToken_SetTokenLabel(h, reinterpret_cast<const char*>(label.data()), label.size()));
    }
    if (w[0] == "verify")
        return ktest::hexCode(TQToken_VerifyPin(h, 1, w[2].c_str(), w[2].size()));
    if (w[0] == "serial")
    {
        char serial[260] = {0};
        unsigned long n = sizeof serial;
        const unsigned long rc = TQToken_GetDeviceSerialNumber(h, serial, &n);
        return rc != 0 ? ktest::hexCode(rc) : std::string(serial);
    }
    if (w[0] == "uncache")
    {
        // uncache H INDEX DER: the certificate out of the slot's cache.
        const std::vector<unsigned char> der = tqtest::fromHex(w[3]);
        return ktest::hexCode(TQToken_DeleteMemCert(h, std::stoul(w[2]), der.data(), der.size()));
    }
    if (w[0] == "delete")
    {
        // delete H INDEX DER: the certificate off the key, as another program
        // deletes one.
        const std::vector<unsigned char> der = tqtest::fromHex(w[3]);
        return ktest::hexCode(TQToken_DeleteUserCert(h, std::stoul(w[2]), der.data(), der.size()));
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
        tqtest::replaceFile(TQ_PATH_CONFIG_FILE, m_config);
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

    // Plugged back: the box's rebuild begins (the box emptied) about half a
    // second after the table shows the key, and fills in slot order as each
    // key is read (which takes as long as the keys take on a loaded machine).
    long published = -1, rebuildBegun = -1;
    const QMetaObject::Connection cleared =
        QObject::connect(ui()->comboBox_Dev->model(), &QAbstractItemModel::rowsRemoved,
                         [&]
                         {
                             if (published >= 0 && rebuildBegun < 0)
                                 rebuildBegun = tqtest::NowMs();
                         });
    ASSERT_EQ(keys[middle]->Control("plug").substr(0, 2), "ok");
    ASSERT_TRUE(dtest::waitFor([] { return dtest::presentCount() == 3; }, 20000));
    published = tqtest::NowMs();
    ASSERT_TRUE(mtest::waitUntil([&] { return items().size() == 3; }, 60000));
    QObject::disconnect(cleared);
    ASSERT_GE(rebuildBegun, 0) << "the box was not emptied before it was filled";
    const long took = rebuildBegun - published;
    EXPECT_GE(took, 400);
    EXPECT_LE(took, 2500);
    printf(
        "the rebuild began %ld ms after the table showed the key, the box was full %ld ms "
        "after\n",
        took, tqtest::NowMs() - published);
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
    // The longest serial number the record holds (16 characters, the key's
    // stored serial value), and a label of 32 units written through the
    // kernel where labels may be that long.
    std::string config = m_config;
    const size_t at = config.find("SupportMaxLabelLen = 16");
    ASSERT_NE(at, std::string::npos);
    config.replace(at, strlen("SupportMaxLabelLen = 16"), "SupportMaxLabelLen = 32");
    tqtest::replaceFile(TQ_PATH_CONFIG_FILE, config);
    keysim::KeysimClient& key = Sim("mg04", {"--serial-value", "KSIMmg0412345678"});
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
    // All 16 bytes of the record's serial, no terminator.
    const std::string serial = key.InfoValue("serial") + "12345678";  // the value given
    ASSERT_EQ(serial.size(), 16u);
    ASSERT_EQ(dtest::slots()[0].serial, serial);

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

// The certificate page over the real chain: the certificate written on the
// first key is listed by its common name with the names and validity
// openssl reads; the key pulled while the page shows it leaves the list
// with the other key's certificate, and plugged back it is listed again.
TEST_F(ManagerE2e, TheCertificatePageFollowsTheKeyItShows)
{
    keysim::KeysimClient& first = Sim("mg07");
    Sim("mg08");
    Published(2);
    ktest::Worker& writer = Worker();
    std::vector<std::string> ders;
    for (int slot = 0; slot < 2; ++slot)
    {
        ders.push_back(certificateDer("mg0" + std::to_string(slot + 7)));
        const std::vector<std::string> opened =
            ktest::words(writer.Ask("open " + std::to_string(slot)));
        ASSERT_EQ(opened.size(), 2u);
        const std::vector<std::string> written =
            ktest::words(writer.Ask("write " + opened[1] + " certpage" + std::to_string(slot) +
                                        " " + mtest::hexOf(ders.back()),
                                    60000));
        ASSERT_EQ(written.size(), 2u);
        ASSERT_EQ(written[0], "0") << written[1];
        EXPECT_EQ(writer.Ask("close " + opened[1]), "0");
    }
    startWindow();
    ASSERT_TRUE(waitForStatus("Enum_FoundDev"));
    ui()->tabWidget->setCurrentIndex(1);
    auto listed = [&]
    {
        QStringList out;
        for (int i = 0; i < ui()->m_listWidgetCert->count(); ++i)
            out << ui()->m_listWidgetCert->item(i)->text();
        return out;
    };
    const int firstSlot = SlotOf("mg07");
    ASSERT_GE(firstSlot, 0);
    // The box's first key is the one in the lower slot.
    const QString firstName = firstSlot == 0 ? "mg07" : "mg08";
    ASSERT_TRUE(mtest::waitUntil(
        [&]
        {
            m_window->refreshCertificatePage();
            return listed() == QStringList{firstName};
        },
        20000))
        << listed().join(",").toStdString();
    const std::string der = ders[firstName == "mg07" ? 0 : 1];
    const std::string file = std::string(DEVICE_E2E_WORK) + "/certs/listed.der";
    tqtest::writeFile(file, der);
    const tqtest::ToolResult r = tqtest::RunTool(
        {"openssl", "x509", "-inform", "DER", "-in", file, "-noout", "-subject", "-issuer"}, {}, "",
        10000);
    EXPECT_NE(r.out.find("CN = " + firstName.toStdString()), std::string::npos) << r.out;
    EXPECT_EQ(ui()->m_textedit_subject->toPlainText(), firstName);
    EXPECT_EQ(ui()->m_textedit_issuer->toPlainText(), firstName);
    EXPECT_TRUE(ui()->pushButton_ViewCert->isEnabled());
    EXPECT_FALSE(ui()->pushButton_DelCert->isEnabled());

    // Pulled: the box keeps the other key and the page lists its certificate,
    // whichever slot the pulled key had.
    ASSERT_EQ(first.Control("unplug").substr(0, 2), "ok");
    EXPECT_TRUE(mtest::waitUntil(
        [&]
        {
            m_window->refreshCertificatePage();
            return items().size() == 1 && listed() == QStringList{"mg08"};
        },
        20000))
        << listed().join(",").toStdString();
    ASSERT_EQ(first.Control("plug").substr(0, 2), "ok");
    EXPECT_TRUE(mtest::waitUntil(
        [&]
        {
            m_window->refreshCertificatePage();
            return items().size() == 2 && listed().size() == 1;
        },
        30000))
        << listed().join(",").toStdString();
}

// The dialog library's windows as they show: each window of a class plays
// the next of the plays queued for its class (PINs typed into their fields
// through the server, other texts set, a button clicked); a window without
// a play is left open. Every message box is grabbed into the artifacts,
// its text kept, and confirmed.
struct Play
{
    std::vector<std::pair<const char*, std::string>> typed;  // field, PIN
    std::vector<std::pair<const char*, QString>> set;        // field, text
    const char* button = "pushButton_ok";
    // Set: the window stays after the button (a refused PIN); its labels are
    // read again and this button closes it.
    const char* then = nullptr;
};

class DialogPlayer : public QObject
{
public:
    DialogPlayer()
    {
        connect(&m_timer, &QTimer::timeout, this, &DialogPlayer::look);
        m_timer.start(50);
    }
    ~DialogPlayer() override
    {
        QStringList names;
        for (const QString& n : m_stuck)
            names << n;
        EXPECT_TRUE(m_stuck.empty())
            << "left open after their play: " << names.join(", ").toStdString();
    }
    void queue(const QString& cls, const Play& play) { m_plays[cls].push_back(play); }
    // The set-PIN window: the new PIN twice.
    void queueSetPin(const std::string& pin)
    {
        queue("Dialog_Set_Pin", {{{"lineEdit_newPin", pin}, {"lineEdit_repPin", pin}}, {}});
    }
    // The windows played, by class, in order; the texts of their labels.
    const std::vector<QString>& played() const { return m_played; }
    const std::vector<QStringList>& labels() const { return m_labels; }
    const std::vector<QString>& boxes() const { return m_boxes; }
    int dialogs() const { return static_cast<int>(m_played.size()); }
    // Windows that stayed after their play and were closed.
    const std::vector<QString>& stuck() const { return m_stuck; }
    void clear()
    {
        m_played.clear();
        m_labels.clear();
        m_boxes.clear();
        m_unplayed.clear();
    }
    // Message boxes are grabbed as "<prefix>-<n>.png" while a prefix is set.
    void grabBoxesAs(const QString& prefix) { m_grab = prefix; }
    // Played windows are grabbed as "<prefix>-<n>-<class>.png" before their
    // play while a prefix is set.
    void grabDialogsAs(const QString& prefix) { m_grabDialogs = prefix; }
    // Run once while the next played window is up, before its play.
    void beforeNextPlay(const std::function<void()>& what) { m_beforeNext = what; }
    // Windows of the class that come without a play are cancelled at once
    // and counted, in place of being left open.
    void refuseUnplayed(const QString& cls) { m_refused.insert(cls); }
    const std::vector<QString>& unplayed() const { return m_unplayed; }

private:
    void look()
    {
        if (m_busy)
            return;
        // A window that outlives its play by many seconds (a click or a PIN
        // that did not arrive) is closed, so that the test fails instead of
        // waiting. A play and the key's work behind it took over 8 s beside
        // other tests on a loaded machine.
        for (auto it = m_open.begin(); it != m_open.end();)
        {
            if (it->first.isNull() || !it->first->isVisible())
                it = m_open.erase(it);
            else if (tqtest::NowMs() - it->second > 20000)
            {
                m_stuck.push_back(QString::fromLatin1(it->first->metaObject()->className()));
                QPointer<QDialog> d = it->first;
                it = m_open.erase(it);
                d->reject();
            }
            else
                ++it;
        }
        for (QWidget* w : QApplication::topLevelWidgets())
        {
            // Marked on the widget: a new window may take a gone one's address.
            if (!w->isVisible() || w->property("tqPlayed").toBool())
                continue;
            const QString cls = QString::fromLatin1(w->metaObject()->className());
            const bool box = cls == "QMessageBox";
            if (!box && (m_plays.find(cls) == m_plays.end() || m_plays[cls].empty()))
            {
                auto* d = qobject_cast<QDialog*>(w);
                if (m_refused.count(cls) != 0 && d != nullptr)
                {
                    w->setProperty("tqPlayed", true);
                    m_unplayed.push_back(cls);
                    d->reject();
                }
                continue;
            }
            w->setProperty("tqPlayed", true);
            if (auto* d = qobject_cast<QDialog*>(w))
                m_open.emplace_back(QPointer<QDialog>(d), tqtest::NowMs());
            m_busy = true;
            if (box)
            {
                m_boxes.push_back(static_cast<QMessageBox*>(w)->text());
                QPointer<QWidget> boxWindow = w;
                const bool grab = !m_grab.isEmpty();
                if (grab)
                {
                    (void)QTest::qWaitForWindowExposed(w, 2000);
                    QTest::qWait(300);
                    QDir().mkpath(TQ_ARTIFACT_DIR);
                    if (boxWindow)
                        tqtest::grabFromServer(w).save(QString("%1/%2-%3.png")
                                                           .arg(TQ_ARTIFACT_DIR, m_grab)
                                                           .arg(m_boxes.size()));
                }
                // Placed by the window manager before the click lands (a
                // grabbed box has been on screen for that long already).
                for (int attempt = 0; attempt < 3 && boxWindow && boxWindow->isVisible(); ++attempt)
                {
                    (void)QTest::qWaitForWindowExposed(boxWindow.data(), 2000);
                    if (!grab || attempt > 0)
                        QTest::qWait(300);
                    if (boxWindow && boxWindow->isVisible())
                        click(boxWindow->findChild<QPushButton*>());
                    (void)QTest::qWaitFor([&] { return !boxWindow || !boxWindow->isVisible(); },
                                          1500);
                }
            }
            else
            {
                const Play play = m_plays[cls].front();
                m_plays[cls].pop_front();
                // Placed by the window manager before a click lands.
                (void)QTest::qWaitForWindowExposed(w, 2000);
                settle(w);
                // On top before any click: the window manager may have put
                // a new window below the one that had the focus, and a click
                // by screen position then lands on that one.
                mtest::runTool(TQ_XDOTOOL,
                               {"windowactivate", "--sync", QString::number(w->winId())});
                m_played.push_back(cls);
                if (!m_grabDialogs.isEmpty())
                {
                    QTest::qWait(300);
                    QDir().mkpath(TQ_ARTIFACT_DIR);
                    tqtest::grabFromServer(w).save(QString("%1/%2-%3-%4.png")
                                                       .arg(TQ_ARTIFACT_DIR, m_grabDialogs)
                                                       .arg(m_played.size())
                                                       .arg(cls));
                }
                QStringList texts;
                for (QLabel* l : w->findChildren<QLabel*>())
                    texts << l->text();
                m_labels.push_back(texts);
                if (m_beforeNext)
                {
                    const std::function<void()> before = m_beforeNext;
                    m_beforeNext = nullptr;
                    before();
                }
                for (const auto& f : play.set)
                    if (auto* edit = w->findChild<QLineEdit*>(f.first))
                        edit->setText(f.second);
                for (const auto& f : play.typed)
                    type(w, f.first, f.second);
                click(w->findChild<QPushButton*>(play.button));
                if (play.then != nullptr)
                {
                    QTest::qWait(1500);
                    QStringList after;
                    for (QLabel* l : w->findChildren<QLabel*>())
                        after << l->text();
                    m_labels.push_back(after);
                    click(w->findChild<QPushButton*>(play.then));
                }
            }
            m_busy = false;
            return;
        }
    }
    // Exposed is not yet placed: the window manager may move the window
    // after it shows, and a click by screen position made before then
    // lands beside its button. Waits until the place holds.
    static void settle(QWidget* w)
    {
        QPoint last = w->mapToGlobal(QPoint());
        for (int i = 0; i < 20; ++i)
        {
            QTest::qWait(150);
            const QPoint now = w->mapToGlobal(QPoint());
            if (now == last)
                return;
            last = now;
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
    static void type(QWidget* window, const char* field, const std::string& pin)
    {
        auto* f = window->findChild<QLineEdit*>(field);
        ASSERT_NE(f, nullptr) << field;
        for (int attempt = 0; attempt < 3 && f->text().size() != int(pin.size()); ++attempt)
        {
            f->clear();
            mtest::runTool(TQ_XDOTOOL,
                           {"windowactivate", "--sync", QString::number(window->winId())});
            click(f);
            (void)QTest::qWaitFor([f] { return f->hasFocus(); }, 2000);
            mtest::runTool(TQ_XDOTOOL, {"type", "--delay", "15", QString::fromStdString(pin)});
            (void)QTest::qWaitFor([&] { return f->text().size() == int(pin.size()); }, 2000);
        }
        EXPECT_EQ(f->text().size(), int(pin.size())) << "the PIN did not reach " << field;
    }

    QTimer m_timer;
    std::vector<std::pair<QPointer<QDialog>, long>> m_open;
    std::vector<QString> m_stuck;
    std::map<QString, std::deque<Play>> m_plays;
    bool m_busy = false;
    std::vector<QString> m_played;
    std::vector<QStringList> m_labels;
    std::vector<QString> m_boxes;
    QString m_grab;
    QString m_grabDialogs;
    std::function<void()> m_beforeNext;
    std::set<QString> m_refused;
    std::vector<QString> m_unplayed;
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
        tqtest::replaceFile(TQ_PATH_CONFIG_FILE, config);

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

        DialogPlayer player;
        player.queueSetPin("13572468");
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
        EXPECT_EQ(alone.waitExit(5000), 0) << alone.output();
        EXPECT_LT(tqtest::NowMs() - at, 5000);
        EXPECT_EQ(mtest::visibleWindowOf(alone.pid()), 0u);
    }
    Sim("mg07");
    Published(1);
    mtest::Child first;
    ASSERT_TRUE(first.start({program, "-sys"}, xcb));
    const bool held = dtest::waitFor([&] { return holdsRecord(first.pid()); }, 15000);
    if (!held)
        first.readFor(500);
    ASSERT_TRUE(held) << "running " << first.running() << ":\n" << first.output();
    EXPECT_EQ(mtest::visibleWindowOf(first.pid()), 0u);
    mtest::Child second;
    ASSERT_TRUE(second.start({program}, xcb));
    // Generous waits: a start and the window it raises took over 8 s beside
    // other tests on a loaded machine.
    EXPECT_EQ(second.waitExit(20000), 0) << second.output();
    EXPECT_TRUE(mtest::waitFor([&] { return mtest::visibleWindowOf(first.pid()) != 0; }, 10000))
        << first.output() << "\n--- second:\n"
        << second.output();

    // Another user's beside it on the same key and daemon: it comes up, and
    // that user's second start raises it and leaves root's alone.
    if (geteuid() == 0)
    {
        const passwd* user = getpwnam("tqtest");
        mtest::Child::Options theirs = xcb;
        theirs.uid = user != nullptr ? user->pw_uid : 65534;
        const std::string home = std::string(DEVICE_E2E_WORK) + "/home-other";
        tqtest::mkdirs(home);
        ASSERT_EQ(chown(home.c_str(), theirs.uid, theirs.uid), 0);
        ASSERT_EQ(chmod(home.c_str(), 0700), 0);
        theirs.env.push_back("HOME=" + home);
        theirs.env.push_back("XDG_RUNTIME_DIR=" + home);
        mtest::Child other;
        ASSERT_TRUE(other.start({program, "-sys"}, theirs));
        EXPECT_TRUE(dtest::waitFor([&] { return holdsRecord(other.pid()); }, 15000))
            << other.output();
        EXPECT_TRUE(other.running()) << other.output();
        mtest::Child again;
        ASSERT_TRUE(again.start({program}, theirs));
        EXPECT_EQ(again.waitExit(20000), 0) << again.output();
        EXPECT_TRUE(mtest::waitFor([&] { return mtest::visibleWindowOf(other.pid()) != 0; }, 10000))
            << other.output();
        EXPECT_TRUE(first.running());
        EXPECT_TRUE(holdsRecord(first.pid()));
        kill(other.pid(), SIGUSR1);
        EXPECT_EQ(other.waitExit(5000), 0) << other.output();
        EXPECT_FALSE(holdsRecord(other.pid()));
    }
    EXPECT_TRUE(first.running());
    kill(first.pid(), SIGUSR1);
    EXPECT_EQ(first.waitExit(5000), 0);
    EXPECT_FALSE(holdsRecord(first.pid()));
}

// ---- the key page and the system check over the real chain -------------

class KeyPagesE2e : public ManagerE2e
{
protected:
    // The box's item of the unit's key made current; its index.
    int choose(const std::string& unit)
    {
        const int slot = SlotOf(unit);
        EXPECT_GE(slot, 0) << unit;
        if (slot < 0)
            return -1;
        const int index =
            ui()->comboBox_Dev->findData(QByteArray(dtest::slots()[slot].name.c_str()));
        EXPECT_GE(index, 0) << unit;
        ui()->comboBox_Dev->setCurrentIndex(index);
        return index;
    }
    // Byte n of the key's user PIN record, in hex.
    static std::string pinByte(keysim::KeysimClient& key, int n)
    {
        return key.InfoValue("userpin").substr(2 * n, 2);
    }
    QString cell(int row, int column)
    {
        QTableWidgetItem* item = ui()->tableWidget_SystemInfo->item(row, column);
        return item ? item->text() : QString("<none>");
    }
    // A state file that gives the key this user PIN record (the PIN the
    // default one).
    static std::string lockedState(const std::string& unit, const std::string& record)
    {
        const std::string file = std::string(DEVICE_E2E_WORK) + "/state-" + unit;
        tqtest::writeFile(file, "keysim-state 3\npin 02 d5e82f468b60f2611b6f65a4c963326ddbaf827d " +
                                    record + "\n");
        return file;
    }
    void check(const std::string& unit)
    {
        choose(unit);
        ui()->tabWidget->setCurrentIndex(0);
        ui()->tabWidget->setCurrentIndex(2);
    }
};

TEST_F(KeyPagesE2e, PinsVerifiedChangedAndSetOnTheRealKeys)
{
    keysim::KeysimClient& blank = Sim("mk01", {"--uninitialised"});
    keysim::KeysimClient& fresh = Sim("mk02");
    keysim::KeysimClient& changed = Sim("mk03", {"--pin-changed"});
    // Locked, changed before (its state file's record).
    keysim::KeysimClient& locked = Sim("mk04", {"--state", lockedState("mk04", "0A0001000001")});
    Published(4);
    ASSERT_EQ(pinByte(locked, 1), "00");
    ktest::Worker& other = Worker();

    DialogPlayer player;
    player.grabBoxesAs(QString("key-page-") + TQ_E2E_LANGUAGE);
    startWindow();
    ASSERT_TRUE(waitForStatus("Enum_FoundDev"));
    ASSERT_TRUE(mtest::waitUntil([&] { return items().size() == 4; }, 20000));
    auto both = [&]
    {
        player.clear();
        ui()->pushButton_VerifyPIn->click();
        ui()->pushButton_ChangePin->click();
        QTest::qWait(300);
    };

    // No PIN set: no dialog, and no PIN command reaches the key.
    choose("mk01");
    ASSERT_EQ(blank.Control("log clear").substr(0, 2), "ok");
    both();
    EXPECT_EQ(player.dialogs(), 0);
    EXPECT_EQ(player.boxes(),
              (std::vector<QString>{tr("InitToken_Needed"), tr("InitToken_Needed")}));
    const std::string log = blank.Control("log");
    EXPECT_EQ(log.find(" C020"), std::string::npos) << log;
    EXPECT_EQ(log.find(" C05E"), std::string::npos) << log;

    // Locked: no dialog.
    choose("mk04");
    both();
    EXPECT_EQ(player.dialogs(), 0);
    EXPECT_EQ(player.boxes(), (std::vector<QString>{tr("Pin_Locked"), tr("Pin_Locked")}));

    // The first PIN is set, not changed; the new one verifies through the kernel.
    choose("mk02");
    ASSERT_EQ(pinByte(fresh, 2), "00");
    player.clear();
    player.queueSetPin("24681357");
    ui()->pushButton_ChangePin->click();
    EXPECT_EQ(player.played(), std::vector<QString>{"Dialog_Set_Pin"});
    EXPECT_EQ(player.boxes(), std::vector<QString>{tr("ChangePin_Success")});
    EXPECT_EQ(pinByte(fresh, 2), "01");
    const std::vector<std::string> again =
        ktest::words(other.Ask("open " + std::to_string(SlotOf("mk02"))));
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(other.Ask("verify " + again[1] + " 24681357"), "0");
    other.Ask("close " + again[1]);

    // Verify: the right PIN, then a wrong one (the window stays, with the
    // tries left; closed, no message), then a cancelled window.
    player.clear();
    player.queue("Dialog_Verify_Pin", {{{"lineEdit_PIN", "24681357"}}, {}});
    ui()->pushButton_VerifyPIn->click();
    EXPECT_EQ(player.boxes(), std::vector<QString>{tr("VerifyPin_Success")});
    player.clear();
    player.queue("Dialog_Verify_Pin",
                 {{{"lineEdit_PIN", "11223344"}}, {}, "pushButton_ok", "pushButton_cancel"});
    ui()->pushButton_VerifyPIn->click();
    EXPECT_EQ(pinByte(fresh, 1), "09");
    ASSERT_EQ(player.labels().size(), 2u);
    EXPECT_TRUE(player.labels()[1].contains(tr("RetryPin_Left_Num").arg(9)))
        << player.labels()[1].join("|").toStdString();
    EXPECT_EQ(player.boxes(), std::vector<QString>{});
    player.clear();
    player.queue("Dialog_Verify_Pin", {{}, {}, "pushButton_cancel"});
    ui()->pushButton_VerifyPIn->click();
    EXPECT_EQ(player.played(), std::vector<QString>{"Dialog_Verify_Pin"});
    EXPECT_EQ(player.boxes(), std::vector<QString>{});

    // A changed PIN: the change window; a wrong old PIN lowers the tries.
    choose("mk03");
    player.clear();
    player.queue("Dialog_Change_Pin", {{{"lineEdit_OLD_PIN", "11223344"},
                                        {"lineEdit_NEW_PIN", "55667788"},
                                        {"lineEdit_NEW_PIN_REP", "55667788"}},
                                       {},
                                       "pushButton_Ok",
                                       "pushButton_Cancel"});
    ui()->pushButton_ChangePin->click();
    EXPECT_EQ(player.played(), std::vector<QString>{"Dialog_Change_Pin"});
    EXPECT_EQ(pinByte(changed, 1), "09");
    ASSERT_EQ(player.labels().size(), 2u);
    EXPECT_TRUE(player.labels()[1].contains(tr("RetryPin_Left_Num").arg(9)))
        << player.labels()[1].join("|").toStdString();
}

TEST_F(KeyPagesE2e, ANewLabelOnTheKeyInTheRecordAndInItsItemAndTheInformation)
{
    std::string config = m_config;
    const size_t at = config.find("SerialNumberLen = ");
    ASSERT_NE(at, std::string::npos);
    config.replace(at, config.find('\n', at) - at, "SerialNumberLen = 33");
    tqtest::replaceFile(TQ_PATH_CONFIG_FILE, config);
    Sim("mk05");
    keysim::KeysimClient& second = Sim("mk06");
    Published(2);
    DialogPlayer player;
    startWindow();
    ASSERT_TRUE(waitForStatus("Enum_FoundDev"));
    ASSERT_TRUE(mtest::waitUntil([&] { return items().size() == 2; }, 20000));
    const int index = choose("mk06");
    const std::string name = items()[index].name;
    const QString label = QString::fromUtf8("网银密钥");
    // A third key comes while the window is open.
    player.queue("Dialog_Change_Devname", {{}, {{"lineEdit", label}}});
    bool plugged = false;
    QTimer::singleShot(0,
                       [&]
                       {
                           Sim("mk07");
                           plugged = true;
                       });
    ui()->pushButton_ChangeLabel->click();
    EXPECT_TRUE(plugged);
    EXPECT_EQ(player.played(), std::vector<QString>{"Dialog_Change_Devname"});
    EXPECT_EQ(player.boxes(), std::vector<QString>{tr("ChangeLabel_Success")});
    // On the key, in the slot record, in the key's own item only.
    std::string bytes = utf16le(label);
    // The file's hex after the "ok" line begins with the label.
    QString file = QString::fromStdString(second.Control("file 0001")).toLower();
    file = file.mid(file.indexOf('\n') + 1);
    EXPECT_TRUE(file.startsWith(QString::fromStdString(mtest::hexOf(bytes)))) << file.toStdString();
    std::string record = bytes;
    record.resize(64, '\0');
    EXPECT_TRUE(
        dtest::waitFor([&] { return dtest::slots()[SlotOf("mk06")].label == record; }, 20000));
    // The third key's update and the rename's own may come in either order:
    // the box is read once it holds the three keys and the new label.
    ASSERT_TRUE(mtest::waitUntil(
        [&]
        {
            const std::vector<Item> now = items();
            return now.size() == 3 &&
                   std::any_of(now.begin(), now.end(),
                               [&](const Item& i) {
                                   return i.text.find("Label:" + label.toStdString()) !=
                                          std::string::npos;
                               });
        },
        60000))
        << items().size();
    for (const Item& item : items())
    {
        const bool mine = item.name == name;
        EXPECT_EQ(item.text.find("Label:" + label.toStdString()) != std::string::npos, mine)
            << item.text;
        if (mine)
        {
            EXPECT_EQ(item.text,
                      "SN:" + second.InfoValue("serial") + "1801  Label:" + label.toStdString());
        }
    }
    // One try spent by another process, so that the tries left differ from
    // the limit.
    ktest::Worker& other = Worker();
    const std::string answer = other.Ask("open " + std::to_string(SlotOf("mk06")));
    const std::vector<std::string> opened = ktest::words(answer);
    ASSERT_EQ(opened.size(), 2u) << answer;
    EXPECT_NE(other.Ask("verify " + opened[1] + " 11223344"), "0") << "a wrong PIN";
    other.Ask("close " + opened[1]);
    ASSERT_EQ(pinByte(second, 1), "09");
    // Still the same key; its information window shows the label.
    choose("mk06");
    player.clear();
    player.queue("Dialog_Ukey_Info", {{}, {}, "pushButton"});
    ui()->pushButton_ViewInfo->click();
    ASSERT_EQ(player.labels().size(), 1u);
    const QString shown = player.labels()[0].join("|");
    EXPECT_TRUE(shown.contains(label)) << shown.toStdString();
    EXPECT_TRUE(shown.contains(QString::fromStdString(second.InfoValue("serial"))))
        << shown.toStdString();
    EXPECT_TRUE(shown.contains("64KB")) << shown.toStdString();
    // The tries left as the key's user PIN record holds them (its second byte).
    const std::string pinRecord = second.InfoValue("userpin");
    ASSERT_GE(pinRecord.size(), 4u) << pinRecord;
    const QString tries = QString::number(std::stoi(pinRecord.substr(2, 2), nullptr, 16));
    EXPECT_TRUE(player.labels()[0].contains(tries))
        << tries.toStdString() << " in " << shown.toStdString();
}

TEST_F(KeyPagesE2e, TheCheckPageShowsTheSystemTheKeyAndItsPinState)
{
    const std::string issue = tqtest::readFile(TQ_PATH_ETC_ISSUE);
    tqtest::writeFile(TQ_PATH_ETC_ISSUE, "Debian GNU/Linux 12 \\n \\l\nsecond line\n");
    std::map<std::string, keysim::KeysimClient*> keys;
    keys["mk08"] = &Sim("mk08", {"--uninitialised"});
    keys["mk09"] = &Sim("mk09");
    keys["mk10"] = &Sim("mk10", {"--pin-changed"});
    // Locked with no PIN set (the user PIN record of its state file: limit,
    // tries left, changed, 0, 0, set).
    keys["mk15"] = &Sim("mk15", {"--state", lockedState("mk15", "0A0000000000")});
    Published(4);
    startWindow();
    ASSERT_TRUE(waitForStatus("Enum_FoundDev"));
    ASSERT_TRUE(mtest::waitUntil([&] { return items().size() == 4; }, 20000));
    const struct
    {
        const char* unit;
        const char* state;
    } cases[] = {{"mk08", "PinUnSet"},
                 {"mk09", "PinUnChanged"},
                 {"mk10", "PinUnlock"},
                 {"mk15", "PinUnSet"}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.unit);
        check(c.unit);
        EXPECT_EQ(cell(0, 1), "Debian GNU/Linux 12 ");
        EXPECT_EQ(cell(1, 1), tr("Connect"));
        EXPECT_EQ(cell(2, 1).toStdString(), keys[c.unit]->InfoValue("serial") + "1801");
        EXPECT_EQ(cell(3, 1), tr(c.state));
    }
    // Locked by wrong PINs, changed before and never changed.
    ktest::Worker& other = Worker();
    for (const char* unit : {"mk10", "mk09"})
    {
        SCOPED_TRACE(unit);
        const std::vector<std::string> opened =
            ktest::words(other.Ask("open " + std::to_string(SlotOf(unit))));
        ASSERT_EQ(opened.size(), 2u);
        for (int i = 0; i < 10 && pinByte(*keys[unit], 1) != "00"; ++i)
            other.Ask("verify " + opened[1] + " 11111111");
        other.Ask("close " + opened[1]);
        ASSERT_EQ(pinByte(*keys[unit], 1), "00");
        check(unit);
        EXPECT_EQ(cell(3, 1), tr("PinLocked"));
    }
    // All pulled: the page on screen follows.
    for (const auto& k : m_controls)
        k->Control("unplug");
    ASSERT_TRUE(mtest::waitUntil([&] { return cell(1, 1) == tr("DisConnect"); }, 20000));
    EXPECT_EQ(cell(2, 1), "");
    EXPECT_EQ(cell(3, 1), "");
    EXPECT_EQ(cell(0, 1), "Debian GNU/Linux 12 ");
    if (issue.empty())
        unlink(TQ_PATH_ETC_ISSUE);
    else
        tqtest::writeFile(TQ_PATH_ETC_ISSUE, issue);
}

TEST_F(KeyPagesE2e, BothPagesAndTheirMessagesInEveryLanguage)
{
    const std::string ini = tqtest::readFile(TQ_PATH_LANGUAGE_INI);
    Sim("mk11", {"--uninitialised"});
    Sim("mk12");
    Sim("mk13", {"--state", lockedState("mk13", "0A0001000001")});
    Sim("mk14", {"--pin-changed"});
    Published(4);
    QDir().mkpath(TQ_ARTIFACT_DIR);
    // The PIN of mk14 changes in each language.
    const std::map<std::string, std::pair<std::string, std::string>> pins = {
        {"2052", {kUserPin, "20522052"}},
        {"1028", {"20522052", "10281028"}},
        {"1033", {"10281028", "10331033"}}};
    const std::map<std::string, QString> labels = {{"2052", QString::fromUtf8("网银密钥")},
                                                   {"1028", QString::fromUtf8("網銀密鑰")},
                                                   {"1033", "Bank key"}};
    for (const char* code : {"2052", "1028", "1033"})
    {
        SCOPED_TRACE(code);
        stopWindow();
        tqtest::writeFile(TQ_PATH_LANGUAGE_INI, mtest::languageIni(code, mtest::threeLanguages()));
        DialogPlayer player;
        player.grabBoxesAs(QString("key-page-box-%1").arg(code));
        startWindow();
        ASSERT_TRUE(mtest::waitUntil(
            [&] { return ui()->statusbar->currentMessage() == trIn(code, "Enum_FoundDev"); },
            20000));
        ASSERT_TRUE(mtest::waitUntil([&] { return items().size() == 4; }, 20000));
        // The key page's messages: a key without a PIN, a locked PIN, a
        // verified PIN, a changed PIN and (last: it rebuilds the box) a new
        // label.
        choose("mk11");
        ui()->pushButton_VerifyPIn->click();
        choose("mk13");
        ui()->pushButton_VerifyPIn->click();
        choose("mk12");
        player.queue("Dialog_Verify_Pin", {{{"lineEdit_PIN", kUserPin}}, {}});
        ui()->pushButton_VerifyPIn->click();
        choose("mk14");
        const std::pair<std::string, std::string>& pin = pins.at(code);
        player.queue("Dialog_Change_Pin", {{{"lineEdit_OLD_PIN", pin.first},
                                            {"lineEdit_NEW_PIN", pin.second},
                                            {"lineEdit_NEW_PIN_REP", pin.second}},
                                           {},
                                           "pushButton_Ok"});
        ui()->pushButton_ChangePin->click();
        choose("mk12");
        for (int tab : {0, 2})
        {
            ui()->tabWidget->setCurrentIndex(tab);
            QTest::qWait(200);
            const QImage picture = tqtest::grabFromServer(m_window.get());
            EXPECT_TRUE(picture.save(
                QString("%1/manager-page%2-%3.png").arg(TQ_ARTIFACT_DIR).arg(tab).arg(code)));
        }
        EXPECT_EQ(cell(3, 1), trIn(code, "PinUnChanged"));
        EXPECT_EQ(ui()->tableWidget_SystemInfo->horizontalHeaderItem(0)->text(),
                  trIn(code, "System_Check"));
        // Every text of the check table and the buttons has its glyphs.
        QTableWidget* t = ui()->tableWidget_SystemInfo;
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 2; ++c)
            {
                const tqtest::Coverage cov = tqtest::coverage(cell(r, c), t->font());
                EXPECT_TRUE(cov.missing.isEmpty()) << cell(r, c).toStdString();
            }
        for (QPushButton* b : {ui()->pushButton_VerifyPIn, ui()->pushButton_ChangePin,
                               ui()->pushButton_ChangeLabel, ui()->pushButton_ViewInfo})
            EXPECT_TRUE(tqtest::coverage(b->text(), b->font()).missing.isEmpty())
                << b->text().toStdString();
        ui()->tabWidget->setCurrentIndex(0);
        player.queue("Dialog_Change_Devname", {{}, {{"lineEdit", labels.at(code)}}});
        ui()->pushButton_ChangeLabel->click();
        EXPECT_EQ(player.played(), (std::vector<QString>{"Dialog_Verify_Pin", "Dialog_Change_Pin",
                                                         "Dialog_Change_Devname"}));
        EXPECT_EQ(
            player.boxes(),
            (std::vector<QString>{trIn(code, "InitToken_Needed"), trIn(code, "Pin_Locked"),
                                  trIn(code, "VerifyPin_Success"), trIn(code, "ChangePin_Success"),
                                  trIn(code, "ChangeLabel_Success")}));
        for (const QString& text : player.boxes())
            EXPECT_TRUE(tqtest::coverage(text, QApplication::font("QMessageBox")).missing.isEmpty())
                << text.toStdString();
    }
    stopWindow();
    tqtest::writeFile(TQ_PATH_LANGUAGE_INI, ini);
}
// A key initialised with its holder's own PIN (never changed, not the
// default PIN): Change PIN's set window spends one try on the default PIN,
// the key's refusal closes it and the change window asks for the present
// PIN; every later Change PIN brings the change window at once and spends
// nothing on the default PIN; the present PIN then changes it. In each
// language, with pictures of both windows.
TEST_F(KeyPagesE2e, AHoldersOwnPinCostsOneTryOnTheDefaultThenThePresentPinIsAsked)
{
    const std::string ini = tqtest::readFile(TQ_PATH_LANGUAGE_INI);
    const char* const present = "13572468";
    const std::map<std::string, std::string> units = {
        {"2052", "mk21"}, {"1028", "mk22"}, {"1033", "mk23"}};
    std::map<std::string, keysim::KeysimClient*> keys;
    for (const auto& u : units)
        keys[u.first] = &Sim(u.second, {"--user-pin", present});
    Published(3);
    ktest::Worker& other = Worker();
    for (const char* code : {"2052", "1028", "1033"})
    {
        SCOPED_TRACE(code);
        keysim::KeysimClient& key = *keys[code];
        ASSERT_EQ(pinByte(key, 1), "0A");
        ASSERT_EQ(pinByte(key, 2), "00") << "never changed";
        stopWindow();
        tqtest::writeFile(TQ_PATH_LANGUAGE_INI, mtest::languageIni(code, mtest::threeLanguages()));
        DialogPlayer player;
        player.grabDialogsAs(QString("holder-pin-%1").arg(code));
        // A set window more (another try of the default PIN) is cancelled.
        player.refuseUnplayed("Dialog_Set_Pin");
        startWindow();
        ASSERT_TRUE(mtest::waitUntil(
            [&] { return ui()->statusbar->currentMessage() == trIn(code, "Enum_FoundDev"); },
            20000));
        ASSERT_TRUE(mtest::waitUntil([&] { return items().size() == 3; }, 20000));
        choose(units.at(code));

        player.queueSetPin("24681357");
        player.queue("Dialog_Change_Pin", {{}, {}, "pushButton_Cancel"});
        ui()->pushButton_ChangePin->click();
        EXPECT_EQ(player.played(), (std::vector<QString>{"Dialog_Set_Pin", "Dialog_Change_Pin"}));
        EXPECT_EQ(player.boxes(), std::vector<QString>{});
        EXPECT_EQ(player.unplayed(), std::vector<QString>{}) << "a set window more";
        EXPECT_EQ(pinByte(key, 1), "09") << "one try on the default PIN";
        player.grabDialogsAs(QString());
        for (int again = 0; again < 2; ++again)
        {
            SCOPED_TRACE(again);
            player.clear();
            player.queue("Dialog_Change_Pin", {{}, {}, "pushButton_Cancel"});
            ui()->pushButton_ChangePin->click();
            EXPECT_EQ(player.played(), std::vector<QString>{"Dialog_Change_Pin"});
            EXPECT_EQ(player.unplayed(), std::vector<QString>{}) << "a set window more";
            EXPECT_EQ(pinByte(key, 1), "09") << "no try more";
        }
        player.clear();
        player.queue("Dialog_Change_Pin", {{{"lineEdit_OLD_PIN", present},
                                            {"lineEdit_NEW_PIN", "24681357"},
                                            {"lineEdit_NEW_PIN_REP", "24681357"}},
                                           {},
                                           "pushButton_Ok"});
        ui()->pushButton_ChangePin->click();
        EXPECT_EQ(player.played(), std::vector<QString>{"Dialog_Change_Pin"});
        EXPECT_EQ(player.boxes(), std::vector<QString>{trIn(code, "ChangePin_Success")});
        EXPECT_EQ(player.unplayed(), std::vector<QString>{}) << "a set window more";
        EXPECT_EQ(pinByte(key, 2), "01");
        EXPECT_EQ(pinByte(key, 1), "0A");
        const std::vector<std::string> opened =
            ktest::words(other.Ask("open " + std::to_string(SlotOf(units.at(code)))));
        ASSERT_EQ(opened.size(), 2u);
        EXPECT_EQ(other.Ask("verify " + opened[1] + " 24681357"), "0");
        other.Ask("close " + opened[1]);
    }
    stopWindow();
    tqtest::writeFile(TQ_PATH_LANGUAGE_INI, ini);
}

// ForcedModifyPIN 1 and a key initialised with its holder's own PIN (with a
// certificate, so a validity record): the prompt at the start spends one
// try on the default PIN and then asks for the present PIN, which changes it.
TEST_F(KeyPagesE2e, AForcedPromptForAHoldersOwnPinAsksThePresentPinAfterOneTry)
{
    const char* const present = "13572468";
    std::string config = m_config;
    const size_t at = config.find("ForcedModifyPIN = 0");
    ASSERT_NE(at, std::string::npos);
    config.replace(at, strlen("ForcedModifyPIN = 0"), "ForcedModifyPIN = 1");
    tqtest::replaceFile(TQ_PATH_CONFIG_FILE, config);
    keysim::KeysimClient& key = Sim("mk24", {"--user-pin", present});
    Published(1);
    ktest::Worker& writer = Worker();
    const std::vector<std::string> opened = ktest::words(writer.Ask("open 0"));
    ASSERT_EQ(opened.size(), 2u);
    const std::vector<std::string> written = ktest::words(writer.Ask(
        "write " + opened[1] + " holder " + mtest::hexOf(certificateDer("holder")) + " " + present,
        60000));
    ASSERT_FALSE(written.empty());
    ASSERT_EQ(written[0], "0") << written.back();
    EXPECT_EQ(writer.Ask("close " + opened[1]), "0");
    ASSERT_EQ(pinByte(key, 1), "0A");
    ASSERT_EQ(pinByte(key, 2), "00");

    DialogPlayer player;
    player.refuseUnplayed("Dialog_Set_Pin");
    player.queueSetPin("24681357");
    player.queue("Dialog_Change_Pin", {{{"lineEdit_OLD_PIN", present},
                                        {"lineEdit_NEW_PIN", "24681357"},
                                        {"lineEdit_NEW_PIN_REP", "24681357"}},
                                       {},
                                       "pushButton_Ok"});
    startWindow();
    ASSERT_TRUE(mtest::waitUntil([&] { return !player.boxes().empty(); }, 40000))
        << player.played().size();
    EXPECT_EQ(player.played(), (std::vector<QString>{"Dialog_Set_Pin", "Dialog_Change_Pin"}));
    EXPECT_EQ(player.boxes(), std::vector<QString>{tr("ChangePin_Success")});
    EXPECT_EQ(pinByte(key, 2), "01");
    EXPECT_EQ(pinByte(key, 1), "0A");
}

// With [PIN] CachePIN 1 the PIN verified in the window's dialog is cached
// for the key's slot, where another process finds it; once the window is
// gone (every way out of the program destroys it), no process finds it.
TEST_F(KeyPagesE2e, ThePinTheWindowCachedGoesWithTheWindow)
{
    std::string config = m_config;
    const size_t at = config.find("CachePIN = 0");
    ASSERT_NE(at, std::string::npos);
    config.replace(at, strlen("CachePIN = 0"), "CachePIN = 1");
    tqtest::replaceFile(TQ_PATH_CONFIG_FILE, config);
    Sim("mk31");
    Published(1);
    ktest::Worker& other = Worker();
    DialogPlayer player;
    startWindow();
    ASSERT_TRUE(waitForStatus("Enum_FoundDev"));
    choose("mk31");
    player.queue("Dialog_Verify_Pin", {{{"lineEdit_PIN", kUserPin}}, {}});
    ui()->pushButton_VerifyPIn->click();
    ASSERT_EQ(player.boxes(), std::vector<QString>{tr("VerifyPin_Success")});
    const std::vector<std::string> opened = ktest::words(other.Ask("open 0"));
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(other.Ask(std::string("shmpin ") + opened[1] + " " + kUserPin), "0 same");

    m_window.reset();
    EXPECT_EQ(other.Ask(std::string("shmpin ") + opened[1] + " " + kUserPin),
              ktest::hexCode(TQ_ERROR_PIN_NOT_CACHED));
    other.Ask("close " + opened[1]);
    // (Released already by the window; what the next window binds is its own.)
    FreeTQUIExtendLib();
    FreeTQTokenLib(TQ_MODULE_MANAGER);
}

// The staged kfbukey with [PIN] CachePIN 1 on an X server of its own: the
// PIN verified in its dialog is cached for the key's slot, where another
// process finds it; whichever way the program ends that it can see
// (SIGTERM, SIGHUP, SIGINT, its X server gone, and the signals that end it
// at once: SIGQUIT, SIGABRT, a crash's SIGSEGV and SIGBUS), no process finds
// it once the program has ended, without waiting for a new program to clear
// it. The signals that end it at once still end it by that signal. Nor after
// SIGKILL, which it cannot see: the PIN left in the table is no live
// process's.
TEST_F(KeyPagesE2e, NoEndOfTheProgramLeavesItsCachedPinBehind)
{
    std::string config = m_config;
    const size_t at = config.find("CachePIN = 0");
    ASSERT_NE(at, std::string::npos);
    config.replace(at, strlen("CachePIN = 0"), "CachePIN = 1");
    tqtest::replaceFile(TQ_PATH_CONFIG_FILE, config);
    keysim::KeysimClient& key = Sim("mk32");
    Published(1);
    ktest::Worker& other = Worker();
    const std::vector<std::string> opened = ktest::words(other.Ask("open 0"));
    ASSERT_EQ(opened.size(), 2u);
    const std::string shmpin = std::string("shmpin ") + opened[1] + " " + kUserPin;
    // The crashes' ends leave no core file behind.
    const struct rlimit noCore = {0, 0};
    ASSERT_EQ(setrlimit(RLIMIT_CORE, &noCore), 0);
    // Window ids (lines of digits) that xdotool prints on the display.
    auto windows = [](const std::string& display, const std::vector<std::string>& args)
    {
        std::vector<std::string> argv = {TQ_XDOTOOL};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> ids;
        std::istringstream lines(tqtest::RunTool(argv, {"DISPLAY=" + display}, "", 10000).out);
        for (std::string l; std::getline(lines, l);)
            if (!l.empty() && std::all_of(l.begin(), l.end(), ::isdigit))
                ids.push_back(l);
        return ids;
    };
    auto xdo = [](const std::string& display, const std::vector<std::string>& args)
    {
        std::vector<std::string> argv = {"timeout", "10", TQ_XDOTOOL};
        argv.insert(argv.end(), args.begin(), args.end());
        tqtest::RunTool(argv, {"DISPLAY=" + display}, "", 15000);
    };
    const std::string program = TQ_PATH_KFBUKEY;
    struct End
    {
        const char* what;
        int signum;    // 0: the X server goes
        bool orderly;  // through the window's end, else by the signal at once
    };
    const std::vector<End> ends = {
        {"SIGTERM", SIGTERM, true},     {"SIGHUP", SIGHUP, true},    {"SIGINT", SIGINT, true},
        {"its X server gone", 0, true}, {"SIGQUIT", SIGQUIT, false}, {"SIGABRT", SIGABRT, false},
        {"SIGSEGV", SIGSEGV, false},    {"SIGBUS", SIGBUS, false},   {"SIGKILL", SIGKILL, false}};
    for (const End& end : ends)
    {
        SCOPED_TRACE(end.what);
        const std::string before = key.InfoValue("userpin").substr(2, 2);
        const std::string ours = getenv("DISPLAY") != nullptr ? getenv("DISPLAY") : "";
        std::unique_ptr<tqtest::XvfbServer> x(new tqtest::XvfbServer);
        ASSERT_TRUE(x->start(TQ_XVFB, "1024x768x24"));
        const std::string display = x->display();
        setenv("DISPLAY", ours.c_str(), 1);
        mtest::Child manager;
        mtest::Child::Options options;
        options.env = {"QT_QPA_PLATFORM=xcb", "DISPLAY=" + display};
        ASSERT_TRUE(manager.start({program}, options));
        std::string main;
        ASSERT_TRUE(mtest::waitFor(
            [&]
            {
                const std::vector<std::string> ids = windows(
                    display, {"search", "--onlyvisible", "--pid", std::to_string(manager.pid())});
                main = ids.empty() ? "" : ids.front();
                return !main.empty();
            },
            30000))
            << manager.output();
        // Verify PIN (the key page's first button) until its dialog comes:
        // the box lists the key once the program's first update has run.
        std::string dialog;
        ASSERT_TRUE(mtest::waitFor(
            [&]
            {
                xdo(display, {"mousemove", "--window", main, "126", "132", "click", "1"});
                return mtest::waitFor(
                    [&]
                    {
                        for (const std::string& id :
                             windows(display, {"search", "--onlyvisible", "--pid",
                                               std::to_string(manager.pid())}))
                            if (id != main)
                                dialog = id;
                        return !dialog.empty();
                    },
                    3000);
            },
            40000))
            << manager.output();
        xdo(display, {"windowfocus", "--sync", dialog});
        xdo(display, {"type", "--delay", "40", kUserPin});
        xdo(display, {"key", "Return"});
        ASSERT_TRUE(mtest::waitFor([&] { return other.Ask(shmpin) == "0 same"; }, 20000))
            << "cached while the program runs";
        if (end.signum != 0)
        {
            kill(manager.pid(), end.signum);
            // waitExit: -1 - the signal for an end by a signal.
            EXPECT_EQ(manager.waitExit(20000), end.orderly ? 0 : -1 - end.signum)
                << manager.output();
            if (end.orderly)
            {
                EXPECT_FALSE(holdsRecord(manager.pid())) << "the window's end ran";
            }
        }
        else
        {
            x.reset();
            EXPECT_EQ(manager.waitExit(20000), 1) << manager.output();
        }
        const std::string read = other.Ask(shmpin);
        printf("%s: the other process reads %s; tries %s -> %s\n", end.what, read.c_str(),
               before.c_str(), key.InfoValue("userpin").substr(2, 2).c_str());
        EXPECT_EQ(read, ktest::hexCode(TQ_ERROR_PIN_NOT_CACHED)) << "gone with it";
    }
    other.Ask("close " + opened[1]);
}

// ---- deleting certificates over the real chain --------------------------

// The key's button pressed once the flows' press-the-key window (GTK, in
// this process) is on the screen: what the key holds then is kept, a
// picture of the window is taken, and a control command may go to the key
// just before the press.
class PressWhenShown
{
public:
    PressWhenShown(keysim::KeysimClient& key, std::string picture, std::string before = "")
        : m_key(key), m_picture(std::move(picture)), m_before(std::move(before))
    {
        m_source = g_timeout_add(50, &PressWhenShown::tick, this);
    }
    ~PressWhenShown() { g_source_remove(m_source); }
    PressWhenShown(const PressWhenShown&) = delete;
    PressWhenShown& operator=(const PressWhenShown&) = delete;
    int shown() const { return m_shown; }
    // The key's pairs while the window was up.
    const std::string& pairsDuring() const { return m_pairs; }

private:
    static gboolean tick(gpointer p)
    {
        auto* self = static_cast<PressWhenShown*>(p);
        GtkWidget* w = p11uitest::shownPopup();
        if (w == nullptr || w == self->m_pressed)
        {
            if (w == nullptr)
                self->m_pressed = nullptr;
            return G_SOURCE_CONTINUE;
        }
        self->m_pressed = w;
        ++self->m_shown;
        // A picture once the window is drawn: until then the grab shows what
        // was on the screen below it.
        QTest::qWait(500);
        for (int i = 0; i < 30 && p11uitest::keepPicture(w, TQ_ARTIFACT_DIR, self->m_picture) <= 8;
             ++i)
            QTest::qWait(100);
        self->m_pairs = self->m_key.InfoValue("keypairs");
        if (!self->m_before.empty())
        {
            EXPECT_EQ(self->m_key.Control(self->m_before).substr(0, 2), "ok") << self->m_before;
        }
        EXPECT_EQ(self->m_key.Control("button press").substr(0, 2), "ok");
        return G_SOURCE_CONTINUE;
    }

    keysim::KeysimClient& m_key;
    std::string m_picture, m_before, m_pairs;
    guint m_source = 0;
    GtkWidget* m_pressed = nullptr;
    int m_shown = 0;
};

class CertDeletionE2e : public KeyPagesE2e
{
protected:
    QStringList listed()
    {
        QStringList out;
        for (int i = 0; i < ui()->m_listWidgetCert->count(); ++i)
            out << ui()->m_listWidgetCert->item(i)->text();
        return out;
    }
    static std::vector<unsigned char> file(keysim::KeysimClient& key, const std::string& fid)
    {
        const std::string text = key.Control("file " + fid);
        const size_t nl = text.find('\n');
        if (text.rfind("ok", 0) != 0 || nl == std::string::npos)
            return {};
        std::string hex = text.substr(nl + 1);
        hex.erase(std::remove_if(hex.begin(), hex.end(), [](char c) { return isspace(c); }),
                  hex.end());
        return tqtest::fromHex(hex);
    }
    // The pair indices the key's container records hold (signing, exchange).
    static std::set<int64_t> recordIndices(keysim::KeysimClient& key)
    {
        const std::vector<unsigned char> records = file(key, "0003");
        auto word = [&](size_t at)
        {
            return uint32_t(records[at]) | uint32_t(records[at + 1]) << 8 |
                   uint32_t(records[at + 2]) << 16 | uint32_t(records[at + 3]) << 24;
        };
        std::set<int64_t> out;
        for (size_t r = 0; r + 280 <= records.size(); r += 280)
        {
            if (word(r + 264) == 0xFFFFFFFFu)
                continue;
            for (size_t at : {r + 268, r + 272})
                if (word(at) != 0xFFFFFFFFu)
                    out.insert(word(at));
        }
        return out;
    }
    // The length word of the certificate file of the index.
    static int certLength(keysim::KeysimClient& key, int64_t index)
    {
        char fid[8];
        snprintf(fid, sizeof fid, "%04X", static_cast<unsigned>(0x8000 + index));
        const std::vector<unsigned char> bytes = file(key, fid);
        return bytes.size() < 2 ? -1 : bytes[0] << 8 | bytes[1];
    }
    // keysim's "keypairs" value names the pair.
    static bool hasPairIn(const std::string& pairs, int64_t index)
    {
        char pair[16];
        snprintf(pair, sizeof pair, " %02lld:", static_cast<long long>(index));
        return (" " + pairs).find(pair) != std::string::npos;
    }
    static bool hasPair(keysim::KeysimClient& key, int64_t index)
    {
        return hasPairIn(key.InfoValue("keypairs"), index);
    }
    // Commands of the key's log since the last clear, e.g. "C048".
    static size_t sent(keysim::KeysimClient& key, const std::string& command)
    {
        const std::string log = key.Control("log");
        size_t n = 0;
        for (size_t at = log.find(" " + command); at != std::string::npos;
             at = log.find(" " + command, at + 1))
            ++n;
        return n;
    }
    static Play typedPin() { return {{{"lineEdit_PIN", kUserPin}}, {}}; }
};

// A key with certificates written through the kernel for an SM2, an RSA-1024
// and two RSA-2048 pairs made on it, by OpenSSL for the pairs' public keys
// ("张三" under an SM2 root signing with SM3, "Doe, John", a DN over 1024
// bytes): listed in index order with the names and validity openssl reads;
// the viewer shows each pair's public key as the key gives it.
// Each deletion asks the PIN once in its window, shows the press-the-key
// window, and takes the pair (C0 48), its index in the container record and
// the certificate file; a key plugged while the PIN window is open keeps its
// pair of the same index. With the state reported as not met, a PIN another
// process cached verifies; without one the second window asks, and when it
// is cancelled, Delete again takes the certificate whose pair is gone.
// SIGXFSZ makes the staged program, on another tab, read the list anew.
TEST_F(CertDeletionE2e, CertificatesListedAndDeletedWithTheirPairsOverTheRealChain)
{
    std::string config = m_config;
    ASSERT_NE(config.find("CachePIN = 0"), std::string::npos);
    keysim::KeysimClient& a = Sim("mc01", {"--pin-changed"});
    keysim::KeysimClient& b = Sim("mc02", {"--pin-changed"});
    Published(2);
    // The key of the higher slot is listed; the other one comes back while
    // the PIN window is open and then stands first in the box.
    const bool aHigher = SlotOf("mc01") > SlotOf("mc02");
    keysim::KeysimClient& key = aHigher ? a : b;
    keysim::KeysimClient& plugged = aHigher ? b : a;
    const std::string unit = aHigher ? "mc01" : "mc02";
    const std::string pluggedUnit = aHigher ? "mc02" : "mc01";

    ktest::Worker& writer = Worker();
    const std::vector<std::string> opened =
        ktest::words(writer.Ask("open " + std::to_string(SlotOf(unit))));
    ASSERT_EQ(opened.size(), 2u);
    ASSERT_EQ(opened[0], "0");
    const std::string h = opened[1];
    std::vector<int64_t> indices;
    std::vector<pkref::Pkey> publics;
    std::vector<QByteArray> publicBytes;  // X || Y, or the modulus
    const char* kinds[] = {"sm2", "rsa1024", "rsa2048", "rsa2048"};
    for (int n = 0; n < 4; ++n)
    {
        const std::vector<std::string> made = ktest::words(
            writer.Ask("pair " + h + " delete" + std::to_string(n) + " " + kinds[n], 60000));
        ASSERT_EQ(made.size(), 3u) << (made.empty() ? "" : made[0] + " " + made.back());
        indices.push_back(std::stoll(made[1]));
        const std::vector<unsigned char> pub = tqtest::fromHex(made[2]);
        publicBytes.push_back(
            QByteArray(reinterpret_cast<const char*>(pub.data()), static_cast<int>(pub.size())));
        publics.push_back(n == 0 ? pkref::Sm2Public(pkref::Bytes(pub.begin(), pub.begin() + 32),
                                                    pkref::Bytes(pub.begin() + 32, pub.end()))
                                 : pkref::RsaPublic(pkref::Bytes(pub.begin(), pub.end())));
        ASSERT_TRUE(publics.back()) << kinds[n];
    }
    ASSERT_TRUE(std::is_sorted(indices.begin(), indices.end()));
    const mtest::Made m =
        mtest::makeCerts(publics[0].get(), publics[1].get(), publics[2].get(), publics[3].get());
    const std::vector<const tqtest::Der*> ders = {&m.sm2, &m.rsa1024, &m.rsa2048, &m.longDn};
    std::vector<std::string> owners;
    for (int n = 0; n < 4; ++n)
    {
        ASSERT_EQ(writer.Ask("cert " + h + " " + std::to_string(indices[n]) + " " +
                             tqtest::toHex(ders[n]->data(), ders[n]->size())),
                  "0")
            << n;
        std::string owner = mtest::nameField(*ders[n], "-subject", "CN");
        // The page cuts names to 511 bytes at a character boundary.
        owners.push_back(n == 3 ? owner.substr(0, 510) : owner);
    }
    EXPECT_EQ(writer.Ask("close " + h), "0");
    // The other key: a pair of the first index, with a certificate.
    const std::vector<std::string> other =
        ktest::words(writer.Ask("open " + std::to_string(SlotOf(pluggedUnit))));
    ASSERT_EQ(other.size(), 2u);
    const std::vector<std::string> written = ktest::words(writer.Ask(
        "write " + other[1] + " other " + mtest::hexOf(certificateDer(pluggedUnit)), 60000));
    ASSERT_EQ(written.size(), 2u);
    ASSERT_EQ(written[0], "0") << written[1];
    ASSERT_EQ(std::stoll(written[1]), indices[0]);
    EXPECT_EQ(writer.Ask("close " + other[1]), "0");
    ASSERT_EQ(plugged.Control("unplug").substr(0, 2), "ok");
    ASSERT_TRUE(dtest::waitFor([] { return dtest::presentCount() == 1; }, 20000));

    startWindow();
    ASSERT_TRUE(waitForStatus("Enum_FoundDev"));
    ui()->tabWidget->setCurrentIndex(1);
    const QStringList all = {QString::fromStdString(owners[0]), QString::fromStdString(owners[1]),
                             QString::fromStdString(owners[2]), QString::fromStdString(owners[3])};
    ASSERT_TRUE(mtest::waitUntil(
        [&]
        {
            m_window->refreshCertificatePage();
            return listed() == all;
        },
        20000))
        << listed().join(" | ").toStdString();
    for (int row = 0; row < 4; ++row)
    {
        SCOPED_TRACE(row);
        ui()->m_listWidgetCert->setCurrentRow(row);
        EXPECT_EQ(ui()->m_textedit_subject->toPlainText().toStdString(), owners[row]);
        EXPECT_EQ(ui()->m_textedit_issuer->toPlainText().toStdString(),
                  mtest::nameField(*ders[row], "-issuer", "CN"));
        EXPECT_EQ(ui()->m_label_date->text().toStdString(), mtest::dateText(*ders[row]));
    }
    EXPECT_TRUE(ui()->pushButton_ViewCert->isEnabled());
    EXPECT_TRUE(ui()->pushButton_DelCert->isEnabled());

    // The viewer: its header the common name, its key node the pair's public
    // key as the key gave it (SM2's X and Y; RSA-2048's modulus, which
    // openssl reads from the certificate, and the exponent).
    auto viewed = [&](int row)
    {
        ui()->m_listWidgetCert->setCurrentRow(row);
        QString header, keyNode = "<no viewer>";
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout,
                         [&]
                         {
                             for (QWidget* w : QApplication::topLevelWidgets())
                             {
                                 auto* v = qobject_cast<CDialogCertificateViewer*>(w);
                                 if (v == nullptr || !v->isVisible())
                                     continue;
                                 if (auto* tree = v->findChild<QTreeWidget*>("treeWidget"))
                                     header = tree->headerItem()->text(0);
                                 const int at = v->nodeNames().indexOf("Detail Public Key Info");
                                 keyNode = at >= 0 ? v->nodeContents()[at] : "<no key node>";
                                 v->reject();
                             }
                         });
        poll.start(50);
        ui()->pushButton_ViewCert->click();
        EXPECT_EQ(header.toStdString(), owners[row]) << row;
        return keyNode.toStdString();
    };
    EXPECT_EQ(viewed(0), publicBytes[0].toHex(':').toUpper().toStdString());
    const std::string modulus = mtest::openssl(*ders[2], {"-modulus"});
    EXPECT_EQ(modulus, "Modulus=" + publicBytes[2].toHex().toUpper().toStdString() + "\n");
    EXPECT_EQ(viewed(2), publicBytes[2].toHex(':').toUpper().toStdString() + ":00:01:00:01");
    EXPECT_EQ(publicBytes[2].size(), 256);

    ASSERT_EQ(key.Control("confirm 48 on").substr(0, 2), "ok");
    ASSERT_EQ(key.Control("button none").substr(0, 2), "ok");
    DialogPlayer player;
    player.refuseUnplayed("Dialog_Verify_Pin");
    auto deleteRow0 = [&](int64_t index, const std::string& picture, const std::string& beforePress)
    {
        ui()->m_listWidgetCert->setCurrentRow(0);
        ASSERT_EQ(key.Control("log clear").substr(0, 2), "ok");
        std::unique_ptr<PressWhenShown> press(new PressWhenShown(key, picture, beforePress));
        ui()->pushButton_DelCert->click();
        EXPECT_EQ(player.unplayed(), std::vector<QString>{}) << "a PIN window more";
        EXPECT_EQ(press->shown(), 1) << "the press-the-key window";
        EXPECT_TRUE(hasPairIn(press->pairsDuring(), index)) << "the pair before the press";
    };
    auto gone = [&](int64_t index)
    {
        EXPECT_FALSE(hasPair(key, index)) << key.InfoValue("keypairs");
        EXPECT_EQ(recordIndices(key).count(index), 0u);
        EXPECT_EQ(certLength(key, index), 0);
    };
    auto showing = [&](const std::string& u)
    {
        choose(u);
        return mtest::waitUntil(
            [&]
            {
                m_window->refreshCertificatePage();
                return ui()->m_listWidgetCert->count() > 0;
            },
            10000);
    };

    {
        SCOPED_TRACE("the PIN once, the button, another key plugged meanwhile");
        ASSERT_EQ(recordIndices(key).count(indices[0]), 1u);
        ASSERT_GT(certLength(key, indices[0]), 0);
        player.clear();
        player.queue("Dialog_Verify_Pin", typedPin());
        player.beforeNextPlay(
            [&]
            {
                EXPECT_EQ(plugged.Control("plug").substr(0, 2), "ok");
                EXPECT_TRUE(mtest::waitUntil([&] { return items().size() == 2; }, 20000));
            });
        deleteRow0(indices[0], "delete-presskey", "");
        EXPECT_EQ(player.played(), std::vector<QString>{"Dialog_Verify_Pin"});
        EXPECT_EQ(sent(key, "C048"), 1u) << key.Control("log");
        gone(indices[0]);
        // The other key, now first in the box, keeps its pair and certificate.
        EXPECT_TRUE(hasPair(plugged, indices[0])) << plugged.InfoValue("keypairs");
        EXPECT_GT(certLength(plugged, indices[0]), 0);
        EXPECT_EQ(items()[0].name, dtest::slots()[SlotOf(pluggedUnit)].name);
        // The list rebuilt for the key the box now shows.
        EXPECT_EQ(listed(), QStringList{QString::fromStdString(pluggedUnit)});
        ASSERT_TRUE(showing(unit));
        EXPECT_EQ(listed(), all.mid(1));
    }
    {
        SCOPED_TRACE("the state reported as not met: a PIN cached by another process");
        const std::vector<std::string> cacher =
            ktest::words(writer.Ask("open " + std::to_string(SlotOf(unit))));
        ASSERT_EQ(cacher.size(), 2u);
        ASSERT_EQ(writer.Ask("cachepin " + cacher[1] + " " + kUserPin), "0");
        const std::string tries = pinByte(key, 1);
        player.clear();
        player.queue("Dialog_Verify_Pin", typedPin());
        deleteRow0(indices[1], "delete-presskey-cached", "inject 6982 count 1 cla C0 ins 0C");
        EXPECT_EQ(player.dialogs(), 1);
        const std::string log = key.Control("log");
        EXPECT_NE(log.find("C00C"), std::string::npos) << log;
        EXPECT_NE(log.find("injected"), std::string::npos) << log;
        EXPECT_EQ(sent(key, "C020"), 2u) << "the window's PIN and the cached one\n" << log;
        EXPECT_EQ(pinByte(key, 1), tries) << "no try spent";
        gone(indices[1]);
        EXPECT_EQ(listed(), all.mid(2));
        EXPECT_EQ(writer.Ask("cachepin " + cacher[1]), "0");
        EXPECT_EQ(writer.Ask("close " + cacher[1]), "0");
    }
    {
        SCOPED_TRACE("no cached PIN, the second window cancelled, then Delete again");
        player.clear();
        player.queue("Dialog_Verify_Pin", typedPin());
        player.queue("Dialog_Verify_Pin", {{}, {}, "pushButton_cancel"});
        deleteRow0(indices[2], "delete-presskey-cancelled", "inject 6982 count 1 cla C0 ins 0C");
        EXPECT_EQ(player.dialogs(), 2);
        EXPECT_EQ(sent(key, "C048"), 1u);
        EXPECT_FALSE(hasPair(key, indices[2])) << key.InfoValue("keypairs");
        EXPECT_GT(certLength(key, indices[2]), 0) << "the certificate stays";
        EXPECT_EQ(listed(), all.mid(2));

        player.clear();
        player.queue("Dialog_Verify_Pin", typedPin());
        ui()->m_listWidgetCert->setCurrentRow(0);
        ASSERT_EQ(key.Control("log clear").substr(0, 2), "ok");
        {
            PressWhenShown press(key, "delete-presskey-again");
            ui()->pushButton_DelCert->click();
        }
        EXPECT_EQ(player.dialogs(), 1);
        EXPECT_EQ(player.unplayed(), std::vector<QString>{});
        gone(indices[2]);
        EXPECT_EQ(listed(), all.mid(3));
        // One certificate: it may be viewed, not deleted.
        EXPECT_TRUE(ui()->pushButton_ViewCert->isEnabled());
        EXPECT_FALSE(ui()->pushButton_DelCert->isEnabled());
        EXPECT_TRUE(hasPair(key, indices[3]));
        EXPECT_TRUE(hasPair(plugged, indices[0])) << "the other key still";
    }

    // The staged program with the key page on screen; a certificate written
    // meanwhile on the key it lists is read on SIGXFSZ.
    stopWindow();
    mtest::Child::Options xcb;
    xcb.env.push_back("QT_QPA_PLATFORM=xcb");
    mtest::Child program;
    ASSERT_TRUE(program.start({TQ_PATH_KFBUKEY}, xcb));
    ASSERT_TRUE(dtest::waitFor([&] { return holdsRecord(program.pid()); }, 15000))
        << program.output();
    ASSERT_TRUE(mtest::waitFor([&] { return mtest::visibleWindowOf(program.pid()) != 0; }, 10000));
    const std::string firstUnit = SlotOf(unit) < SlotOf(pluggedUnit) ? unit : pluggedUnit;
    const std::vector<std::string> late =
        ktest::words(writer.Ask("open " + std::to_string(SlotOf(firstUnit))));
    ASSERT_EQ(late.size(), 2u);
    const std::vector<std::string> lateWritten = ktest::words(writer.Ask(
        "write " + late[1] + " signalled " + mtest::hexOf(certificateDer("signalled")), 60000));
    ASSERT_EQ(lateWritten.size(), 2u);
    ASSERT_EQ(lateWritten[0], "0") << lateWritten[1];
    EXPECT_EQ(writer.Ask("close " + late[1]), "0");
    const std::string listedLine = "i = " + lateWritten[1] + ", GetCertName = signalled.";
    const size_t from = tqtest::readFile(TQ_PATH_LOG_FILE).size();
    auto logSince = [&]
    {
        const std::string all = tqtest::readFile(TQ_PATH_LOG_FILE);
        return all.size() > from ? all.substr(from) : std::string();
    };
    QTest::qWait(500);
    EXPECT_EQ(logSince().find(listedLine), std::string::npos) << "not listed before the signal";
    kill(program.pid(), SIGXFSZ);
    EXPECT_TRUE(
        mtest::waitFor([&] { return logSince().find(listedLine) != std::string::npos; }, 10000))
        << logSince();
    EXPECT_FALSE(program.lineStartingWith("+DEBUG: main receSignal() SIGXFSZ == signum").empty());
    kill(program.pid(), SIGUSR1);
    EXPECT_EQ(program.waitExit(5000), 0);
}
// Two certificates on a key; while Delete's PIN window is open another
// process deletes the other one: the count is taken again right before the
// erase, and nothing is erased or deleted: the key keeps its last
// certificate and its pair, and the list shows that one.
TEST_F(CertDeletionE2e, TheLastCertificateStaysWhenAnotherProcessDeletesOneMeanwhile)
{
    keysim::KeysimClient& key = Sim("mc21");
    Published(1);
    ktest::Worker& writer = Worker();
    const std::vector<std::string> opened = ktest::words(writer.Ask("open 0"));
    ASSERT_EQ(opened.size(), 2u);
    std::map<std::string, std::pair<int64_t, std::string>> certs;
    for (const std::string name : {"racea", "raceb"})
    {
        const std::string der = mtest::hexOf(certificateDer(name));
        const std::vector<std::string> written =
            ktest::words(writer.Ask("write " + opened[1] + " " + name + " " + der, 60000));
        ASSERT_EQ(written.size(), 2u);
        ASSERT_EQ(written[0], "0") << written[1];
        certs[name] = {std::stoll(written[1]), der};
    }
    const bool aFirst = certs["racea"].first < certs["raceb"].first;
    const auto kept = certs[aFirst ? "racea" : "raceb"];
    const auto other = certs[aFirst ? "raceb" : "racea"];
    startWindow();
    ASSERT_TRUE(waitForStatus("Enum_FoundDev"));
    ui()->tabWidget->setCurrentIndex(1);
    ASSERT_TRUE(mtest::waitUntil(
        [&]
        {
            m_window->refreshCertificatePage();
            return listed().size() == 2;
        },
        20000))
        << listed().join(",").toStdString();
    ui()->m_listWidgetCert->setCurrentRow(0);
    ASSERT_TRUE(ui()->pushButton_DelCert->isEnabled());

    DialogPlayer player;
    player.beforeNextPlay(
        [&]
        {
            EXPECT_EQ(writer.Ask("delete " + opened[1] + " " + std::to_string(other.first) + " " +
                                 other.second),
                      "0");
        });
    player.queue("Dialog_Verify_Pin", typedPin());
    ASSERT_EQ(key.Control("log clear").substr(0, 2), "ok");
    ui()->pushButton_DelCert->click();
    EXPECT_EQ(player.played(), std::vector<QString>{"Dialog_Verify_Pin"});
    EXPECT_EQ(certLength(key, other.first), 0) << "the other process deleted its certificate";
    EXPECT_EQ(sent(key, "C048"), 0u) << "no pair erased: " << key.Control("log");
    EXPECT_TRUE(hasPair(key, kept.first)) << key.InfoValue("keypairs");
    EXPECT_GT(certLength(key, kept.first), 0) << "the key's last certificate stays";
    EXPECT_TRUE(mtest::waitUntil([&] { return listed().size() == 1; }, 10000))
        << listed().join(",").toStdString();
    EXPECT_FALSE(ui()->pushButton_DelCert->isEnabled());
    EXPECT_EQ(writer.Ask("close " + opened[1]), "0");
}

// One certificate on each of two keys: the page lists the box key's one
// certificate; the other key pulled and plugged back while the page is
// shown (each update enables Delete again), a Delete takes nothing: no PIN
// window, no erase on the key, the pair and the certificate stay, and
// Delete is disabled. In each language, with a picture of the page.
TEST_F(CertDeletionE2e, ASingleCertificateStaysWhenAKeyIsPluggedOrPulledMeanwhile)
{
    const std::string ini = tqtest::readFile(TQ_PATH_LANGUAGE_INI);
    keysim::KeysimClient& a = Sim("mc11");
    keysim::KeysimClient& b = Sim("mc12");
    Published(2);
    ktest::Worker& writer = Worker();
    std::map<std::string, int64_t> index;
    for (const std::string unit : {"mc11", "mc12"})
    {
        const std::vector<std::string> opened =
            ktest::words(writer.Ask("open " + std::to_string(SlotOf(unit))));
        ASSERT_EQ(opened.size(), 2u);
        const std::vector<std::string> written = ktest::words(writer.Ask(
            "write " + opened[1] + " single " + mtest::hexOf(certificateDer(unit)), 60000));
        ASSERT_EQ(written.size(), 2u);
        ASSERT_EQ(written[0], "0") << written[1];
        index[unit] = std::stoll(written[1]);
        EXPECT_EQ(writer.Ask("close " + opened[1]), "0");
    }
    const bool aFirst = SlotOf("mc11") < SlotOf("mc12");
    keysim::KeysimClient& shown = aFirst ? a : b;
    keysim::KeysimClient& moved = aFirst ? b : a;
    const std::string shownUnit = aFirst ? "mc11" : "mc12";
    // The list rebuilt and the buttons set by the update of each change.
    auto settled = [&](size_t keys)
    {
        EXPECT_TRUE(mtest::waitUntil([&] { return items().size() == keys; }, 20000));
        QTest::qWait(2000);
    };
    for (const char* code : {"2052", "1028", "1033"})
    {
        SCOPED_TRACE(code);
        stopWindow();
        tqtest::writeFile(TQ_PATH_LANGUAGE_INI, mtest::languageIni(code, mtest::threeLanguages()));
        startWindow();
        ASSERT_TRUE(mtest::waitUntil(
            [&] { return ui()->statusbar->currentMessage() == trIn(code, "Enum_FoundDev"); },
            20000));
        ui()->tabWidget->setCurrentIndex(1);
        ASSERT_TRUE(mtest::waitUntil(
            [&]
            {
                m_window->refreshCertificatePage();
                return listed() == QStringList{QString::fromStdString(shownUnit)};
            },
            20000))
            << listed().join(",").toStdString();
        ASSERT_EQ(moved.Control("unplug").substr(0, 2), "ok");
        settled(1);
        EXPECT_EQ(listed(), QStringList{QString::fromStdString(shownUnit)});
        ASSERT_EQ(moved.Control("plug").substr(0, 2), "ok");
        settled(2);
        EXPECT_EQ(listed(), QStringList{QString::fromStdString(shownUnit)});
        QDir().mkpath(TQ_ARTIFACT_DIR);
        EXPECT_TRUE(tqtest::grabFromServer(m_window.get())
                        .save(QString("%1/single-certificate-%2.png").arg(TQ_ARTIFACT_DIR, code)));

        DialogPlayer player;
        player.queue("Dialog_Verify_Pin", typedPin());
        ASSERT_EQ(shown.Control("log clear").substr(0, 2), "ok");
        {
            PressWhenShown press(shown, "single-certificate-presskey");
            ui()->m_listWidgetCert->setCurrentRow(0);
            ui()->pushButton_DelCert->setEnabled(true);
            ui()->pushButton_DelCert->click();
            QTest::qWait(500);
        }
        EXPECT_EQ(player.played(), std::vector<QString>{}) << "no PIN window";
        EXPECT_EQ(sent(shown, "C048"), 0u) << shown.Control("log");
        EXPECT_TRUE(hasPair(shown, index[shownUnit])) << shown.InfoValue("keypairs");
        EXPECT_GT(certLength(shown, index[shownUnit]), 0);
        EXPECT_EQ(listed(), QStringList{QString::fromStdString(shownUnit)});
        EXPECT_FALSE(ui()->pushButton_DelCert->isEnabled());
        QTest::qWait(200);
        EXPECT_TRUE(tqtest::grabFromServer(m_window.get())
                        .save(QString("%1/single-certificate-after-delete-%2.png")
                                  .arg(TQ_ARTIFACT_DIR, code)));
    }
    stopWindow();
    tqtest::writeFile(TQ_PATH_LANGUAGE_INI, ini);
}
}  // namespace

int main(int argc, char** argv)
{
    return mtest::runOnXvfbWithOpenbox(argc, argv, std::string(DEVICE_E2E_WORK) + "/openbox-home");
}
