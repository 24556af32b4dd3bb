// The bank's PIN dialog over the real chain: an Xvfb whose DISPLAY the
// browser passes on to kfbhost, the dialog found and typed into with
// xdotool, a simulated key of program 1001 with an RSA signature pair and
// OpenSSL's certificate. No PIN cached: the dialog is typed into; a wrong
// cached PIN: one try lost on the key, then the dialog.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <fstream>
#include <future>
#include <sstream>
#include <tuple>

#include "BankChain.h"
#include "BankKeyDaemon.h"
#include "BankKeyWriter.h"
#include "BankRequests.h"
#include "E2eSupport.h"
#include "HostPipes.h"
#include "KernelTestRoot.h"
#include "KfbResultCodes.h"
#include "StageCopy.h"
#include "XvfbServer.h"
#include "keysim_paths.h"
#include "tq_paths.h"

namespace
{
using bankkeys::Hex;
using bankkeys::Unhex;
using ktest::words;
typedef std::vector<unsigned char> Bytes;

const std::string kWork = DEVICE_E2E_WORK;

std::string Shell(const std::string& command)
{
    return tqtest::CommandLine(command);
}

class BankPinE2e : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        tqtest::PrepareEnvironment();
        ASSERT_TRUE(tqtest::StopPrivateDaemon());
        ktest::removeNames();
        mkdir(kWork.c_str(), 0755);
        s_x = new tqtest::XvfbServer;
        ASSERT_TRUE(s_x->start(TQ_XVFB, "1024x768x24"));
        s_sim = tqtest::StartSim("kp51", {"--unit", "kp51", "--program-id", "1001"}).release();
        ASSERT_NE(s_sim, nullptr);
        ASSERT_EQ(tqtest::RunLauncher(), 0);
        ASSERT_TRUE(tqtest::WaitForKeys(1));
        ASSERT_TRUE(s_chain.StartDaemon());
        ASSERT_TRUE(s_chain.StartWriter());
        ASSERT_EQ(words(s_chain.writer->Ask("enum", 30000)).size(), 2u);
        ASSERT_EQ(s_chain.writer->Ask("verify 0", 30000), "0");
        tqtest::CertIssuer ca = tqtest::LoadIssuer(
            KEYSIM_PKI_TRUSTED_DIR "/ca1.der", KEYSIM_PKI_ISSUER_DIR "/ca1.key.pem", EVP_sha256());
        ASSERT_TRUE(ca.cert && ca.key);
        tqtest::CertSpec spec;
        spec.subject = {{"C", "CN"}, {"CN", "\xe5\xaf\x86\xe7\xa0\x81 dialog"}};
        std::string why;
        Bytes der = bankkeys::WriteSigningPair(*s_chain.writer, "rsa-pin", 1, spec, ca, &why);
        ASSERT_FALSE(der.empty()) << why;
        s_dn = bankkeys::NamesOf(der, kWork).subject;
        s_der = der;
        ASSERT_TRUE(s_chain.StartBrowser(kWork + "/pin-browser"));
    }
    static void TearDownTestSuite()
    {
        s_chain.Stop();
        EXPECT_TRUE(tqtest::StopPrivateDaemon());
        delete s_sim;
        s_sim = nullptr;
        delete s_x;
        s_x = nullptr;
        ktest::removeNames();
    }
    static std::string Control(const std::string& command)
    {
        keysim::KeysimClient k;
        return k.Connect(s_sim->SocketPath()) ? k.Control(command) : "";
    }
    // A fresh session on the key (its state not met), the writer's handles
    // opened again.
    static void Replug()
    {
        ASSERT_EQ(Control("replug").rfind("ok", 0), 0u);
        ASSERT_EQ(s_chain.writer->Ask("close"), "0");
        long deadline = tqtest::NowMs() + 30000;
        while (words(s_chain.writer->Ask("enum", 30000)).size() != 2u && tqtest::NowMs() < deadline)
        {
            s_chain.writer->Ask("close");
            tqtest::SleepMs(200);
        }
    }
    // The first visible window on the display, "" when none comes in 60 s.
    static std::string FirstWindow()
    {
        return tqtest::FirstWindowId(
            [] {
                return Shell(std::string(TQ_XDOTOOL) +
                             " search --onlyvisible --name '.+' 2>/dev/null");
            },
            60000);
    }
    // Waits for the first window on the display and types the PIN into it,
    // again (field emptied) while the window stays: false when none comes.
    static bool TypeIntoDialog(const std::string& pin)
    {
        const std::string xdotool = TQ_XDOTOOL;
        const std::string id = FirstWindow();
        if (id.empty())
            return false;
        for (int attempt = 0; attempt < 4; ++attempt)
        {
            tqtest::SleepMs(1000);
            Shell("timeout 10 " + xdotool + " windowfocus --sync " + id +
                  " key --clearmodifiers ctrl+a BackSpace");
            Shell(xdotool + " type --delay 40 " + pin);
            Shell(xdotool + " key Return");
            // The window gone: the dialog took the PIN.
            long deadline = tqtest::NowMs() + 5000;
            while (tqtest::NowMs() < deadline)
            {
                if (Shell(xdotool + " search --onlyvisible --name '.+' 2>/dev/null").find(id) ==
                    std::string::npos)
                    return true;
                tqtest::SleepMs(200);
            }
        }
        return true;
    }
    // The signature while another thread waits for the dialog and types
    // into it: the code, and whether a window came.
    static std::pair<int, bool> SignTyping(const std::string& pin)
    {
        std::future<bool> typist =
            std::async(std::launch::async, [pin] { return TypeIntoDialog(pin); });
        Json::Value r;
        std::string data = Shell("printf x | openssl base64 -A");
        EXPECT_TRUE(s_chain.browser->Ask(
            tqtest::BankRequest("GMDetachedSign", {data, s_dn, "SHA1", "", "1"}), &r, 120000));
        bool window =
            typist.wait_for(std::chrono::seconds(70)) == std::future_status::ready && typist.get();
        return {r["error"].asInt(), window};
    }

    // Every dialog that comes while the call runs answered by act (its
    // window id): how many came.
    static int AnswerDialogs(const std::function<void(const std::string&)>& act,
                             const std::atomic<bool>& done)
    {
        const std::string xdotool = TQ_XDOTOOL;
        int count = 0;
        while (!done)
        {
            std::string id = Shell(xdotool + " search --onlyvisible --name '.+' 2>/dev/null");
            id = id.substr(0, id.find('\n'));
            if (id.empty())
            {
                tqtest::SleepMs(200);
                continue;
            }
            ++count;
            tqtest::SleepMs(1000);
            act(id);
            long deadline = tqtest::NowMs() + 10000;
            while (tqtest::NowMs() < deadline &&
                   Shell(xdotool + " search --onlyvisible --name '.+' 2>/dev/null").find(id) !=
                       std::string::npos)
                tqtest::SleepMs(200);
        }
        return count;
    }

    static tqtest::XvfbServer* s_x;
    static keysim::SimProcess* s_sim;
    static tqtest::BankChain s_chain;
    static std::string s_dn;
    static Bytes s_der;
};
tqtest::XvfbServer* BankPinE2e::s_x = nullptr;
keysim::SimProcess* BankPinE2e::s_sim = nullptr;
tqtest::BankChain BankPinE2e::s_chain;
std::string BankPinE2e::s_dn;
Bytes BankPinE2e::s_der;
}  // namespace

TEST_F(BankPinE2e, WithoutACachedPinTheDialogIsTypedInto)
{
    Replug();
    ASSERT_EQ(Control("log clear").rfind("ok", 0), 0u);
    std::pair<int, bool> got = SignTyping(bankkeys::kUserPin);
    EXPECT_TRUE(got.second) << "the dialog came";
    EXPECT_EQ(got.first, KFB_OK);
    EXPECT_NE(Control("log").find(" C02001"), std::string::npos) << "the PIN went to the key";
}

TEST_F(BankPinE2e, AWrongCachedPinCostsOneTryThenTheDialogComes)
{
    Replug();
    ASSERT_EQ(s_chain.writer->Ask("cachepin 0 111111"), "0");
    ASSERT_EQ(Control("log clear").rfind("ok", 0), 0u);
    std::pair<int, bool> got = SignTyping(bankkeys::kUserPin);
    EXPECT_TRUE(got.second) << "the dialog came";
    EXPECT_EQ(got.first, KFB_OK);
    std::string log = Control("log");
    // The cached PIN refused once (status 63 Cx: the answer's last two bytes,
    // not answer data that happens to begin with them), then the typed one taken.
    size_t refused = 0;
    std::istringstream lines(log);
    for (std::string l; std::getline(lines, l);)
    {
        const std::string answer = l.substr(l.rfind(' ') + 1);
        refused += answer.size() >= 4 && answer.compare(answer.size() - 4, 3, "63C") == 0;
    }
    EXPECT_EQ(refused, 1u) << log;
    ASSERT_EQ(s_chain.writer->Ask("cachepin 0 " + bankkeys::kUserPin), "0");
}

// The re-entry interval of transaction signatures, through kfbhost in a stage
// of its own settings (on the same display), the key's state met: entered 4
// minutes ago with CachePINTime 5, no PIN step; 6 minutes ago, the dialog,
// each time, since this settings file cannot be replaced and keeps its time.
TEST_F(BankPinE2e, TheDialogComesBackOnceTheIntervalHasPassed)
{
    if (!tqtest::StageCopyAvailable())
        GTEST_SKIP() << "needs unshare and mount (root)";
    std::ifstream in(TQ_PATH_CONFIG_FILE, std::ios::binary);
    std::string ini((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const long long now = static_cast<long long>(time(nullptr));
    auto settings = [&](long long ago)
    {
        std::string text = ini;
        size_t at = text.find("[PIN]\n");
        EXPECT_NE(at, std::string::npos);
        text.insert(at + 6,
                    "CachePINTime = 5\nLastVerifyPinTime = " + std::to_string(now - ago) + "\n");
        return tqtest::WriteWorkFile(kWork, "Config-interval.ini", text);
    };
    auto signWith = [&](const std::string& file, bool typePin)
    {
        tqtest::HostPipes host(
            tqtest::InStageCopy({{file, TQ_PATH_CONFIG_FILE}}, {TQ_PATH_BIN_DIR "kfbhost"}));
        EXPECT_TRUE(host.Started());
        auto ask = [&](const std::string& request)
        {
            std::string reply;
            EXPECT_TRUE(host.Write(tqtest::Frame(request)));
            EXPECT_TRUE(host.Reply(&reply, 120000)) << request;
            Json::Value v;
            Json::Reader().parse(reply, v);
            return v["error"].asInt();
        };
        EXPECT_EQ(ask(tqtest::BankRequest("AddFormItem", {"1", "1", "Amount", "1.00"})), KFB_OK);
        EXPECT_EQ(Control("button press").rfind("ok", 0), 0u);
        EXPECT_EQ(Control("log clear").rfind("ok", 0), 0u);
        std::future<bool> typist;
        if (typePin)
            typist =
                std::async(std::launch::async, [] { return TypeIntoDialog(bankkeys::kUserPin); });
        int code = ask(tqtest::BankRequest("GMAttachedSign", {s_dn, "SHA1", "", "1"}));
        if (typePin)
        {
            EXPECT_TRUE(typist.get()) << "the dialog came";
        }
        host.CloseInput();
        EXPECT_EQ(host.Wait(30000), 0);
        EXPECT_EQ(Control("button none").rfind("ok", 0), 0u);
        return std::make_pair(code, Control("log").find(" C02001") != std::string::npos);
    };
    // The key's state met in this session, by the cached PIN.
    ASSERT_EQ(s_chain.writer->Ask("cachepin 0 " + bankkeys::kUserPin), "0");
    Json::Value r;
    ASSERT_TRUE(s_chain.browser->Ask(
        tqtest::BankRequest("GMDetachedSign",
                            {Shell("printf x | openssl base64 -A"), s_dn, "SHA1", "", "1"}),
        &r, 120000));
    ASSERT_EQ(r["error"].asInt(), KFB_OK);
    // The cached PIN gone: a PIN step past the interval can only be the dialog.
    ASSERT_EQ(s_chain.writer->Ask("cachepin 0 -"), "0");

    EXPECT_EQ(signWith(settings(240), false), std::make_pair(KFB_OK, false))
        << "within the interval: no PIN";
    const std::string late = settings(360);
    for (int round = 0; round < 2; ++round)
        EXPECT_EQ(signWith(late, true), std::make_pair(KFB_OK, true))
            << "past it: the dialog, round " << round;
    std::ifstream back(late, std::ios::binary);
    std::string kept((std::istreambuf_iterator<char>(back)), std::istreambuf_iterator<char>());
    EXPECT_NE(kept.find("LastVerifyPinTime = " + std::to_string(now - 360)), std::string::npos)
        << "the settings file keeps its time";
}

// A PIN entered in the host's dialog with [PIN] CachePIN 1 is cached for the
// key's slot while the host runs, and gone once it ends.
TEST_F(BankPinE2e, APinCachedByTheHostGoesWithIt)
{
    if (!tqtest::StageCopyAvailable())
        GTEST_SKIP() << "needs unshare and mount (root)";
    std::ifstream in(TQ_PATH_CONFIG_FILE, std::ios::binary);
    std::string ini((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t at = ini.find("\nCachePIN = 0\n");
    ASSERT_NE(at, std::string::npos);
    ini.replace(at, strlen("\nCachePIN = 0\n"), "\nCachePIN = 1\n");
    const std::string file = tqtest::WriteWorkFile(kWork, "Config-cachepin.ini", ini);
    Replug();
    ASSERT_EQ(s_chain.writer->Ask("cachepin 0 -"), "0");
    ASSERT_EQ(s_chain.writer->Ask("readpin 0"), "10000200") << "no PIN cached anywhere";
    {
        tqtest::HostPipes host(
            tqtest::InStageCopy({{file, TQ_PATH_CONFIG_FILE}}, {TQ_PATH_BIN_DIR "kfbhost"}));
        ASSERT_TRUE(host.Started());
        std::future<bool> typist =
            std::async(std::launch::async, [] { return TypeIntoDialog(bankkeys::kUserPin); });
        std::string reply;
        ASSERT_TRUE(host.Write(tqtest::Frame(tqtest::BankRequest(
            "GMDetachedSign", {Shell("printf x | openssl base64 -A"), s_dn, "SHA1", "", "1"}))));
        ASSERT_TRUE(host.Reply(&reply, 120000));
        EXPECT_TRUE(typist.get()) << "the dialog came";
        EXPECT_NE(reply.find("\"error\":0"), std::string::npos) << reply;
        EXPECT_EQ(s_chain.writer->Ask("readpin 0"), "0") << "cached while the host runs";
        host.CloseInput();
        EXPECT_EQ(host.Wait(30000), 0);
    }
    EXPECT_EQ(s_chain.writer->Ask("readpin 0"), "10000200") << "gone with the host";
}

// An initialisation without a PIN opens the secure-keyboard initialisation
// window on the browser's display; cancelled (Escape), the page hears -202
// and the key keeps its PIN and key pairs.
TEST_F(BankPinE2e, ACancelledSecureKeyboardInitialisationAnswersMinus202)
{
    const std::string before = Control("info");
    auto keep = [](const std::string& info)
    {
        std::string kept;
        std::istringstream lines(info);
        for (std::string l; std::getline(lines, l);)
            if (l.rfind("userpin=", 0) == 0 || l.rfind("keypairs=", 0) == 0)
                kept += l + "\n";
        return kept;
    };
    std::future<bool> canceller = std::async(
        std::launch::async,
        []
        {
            const std::string xdotool = TQ_XDOTOOL;
            const std::string id = FirstWindow();
            if (id.empty())
                return false;
            // Again while the window stays: a focus asked for while it was
            // still being mapped may not come, and the key then goes nowhere.
            for (int attempt = 0; attempt < 5; ++attempt)
            {
                tqtest::SleepMs(1000);
                Shell("timeout 10 " + xdotool + " windowfocus --sync " + id + " key Escape");
                bool gone = false;
                for (long end = tqtest::NowMs() + 5000; !gone && tqtest::NowMs() < end;
                     tqtest::SleepMs(200))
                    gone =
                        Shell(xdotool + " search --onlyvisible --name '.+' 2>/dev/null").find(id) ==
                        std::string::npos;
                if (gone)
                    break;
            }
            return true;
        });
    Json::Value r;
    EXPECT_TRUE(s_chain.browser->Ask(tqtest::BankRequest("initCard", {""}), &r, 120000));
    EXPECT_TRUE(canceller.wait_for(std::chrono::seconds(70)) == std::future_status::ready &&
                canceller.get())
        << "the window came";
    EXPECT_EQ(r["error"].asInt(), KFB_ERR_INIT_CANCELLED);
    EXPECT_EQ(r["data"].asString(), "1");
    EXPECT_EQ(keep(Control("info")), keep(before));
}

// A certificate written for the key's pair (a new one of the same key) when
// no PIN is cached: one PIN dialog for the call; cancelled, the page hears
// 105 and the key keeps its certificate; the PIN typed, it is written.
TEST_F(BankPinE2e, ACertificateWriteAsksOnceAndACancelledDialogWritesNothing)
{
    const unsigned char* p = s_der.data();
    X509* old = d2i_X509(nullptr, &p, static_cast<long>(s_der.size()));
    ASSERT_NE(old, nullptr);
    EVP_PKEY* pub = X509_get_pubkey(old);
    X509_free(old);
    ASSERT_NE(pub, nullptr);
    tqtest::CertIssuer ca = tqtest::LoadIssuer(KEYSIM_PKI_TRUSTED_DIR "/ca1.der",
                                               KEYSIM_PKI_ISSUER_DIR "/ca1.key.pem", EVP_sha256());
    tqtest::CertSpec spec;
    spec.subject = {{"C", "CN"}, {"CN", "\xe5\xaf\x86\xe7\xa0\x81 reissued"}};
    const Bytes reissued = tqtest::IssueCert(spec, pub, &ca);
    EVP_PKEY_free(pub);
    ASSERT_FALSE(reissued.empty());
    const std::string list =
        Shell("openssl base64 -A -in " +
              tqtest::WriteWorkFile(kWork, "reissued.der",
                                    std::string(reissued.begin(), reissued.end())));
    Replug();
    ASSERT_EQ(s_chain.writer->Ask("cachepin 0 -"), "0");
    std::vector<std::string> keys = words(s_chain.writer->Ask("pubkeys 0"));
    ASSERT_EQ(keys.size(), 3u);
    char fid[8];
    snprintf(fid, sizeof fid, "80%02lX", std::stoul(keys[1]));
    const std::string file = Control(std::string("file ") + fid);
    keysim::KeysimClient k;
    ASSERT_TRUE(k.Connect(s_sim->SocketPath()));
    std::string serial = bankkeys::TextOf(k.InfoValue("serialtext"));
    serial = serial.substr(0, serial.find(';'));
    auto write = [&](const std::function<void(const std::string&)>& act)
    {
        std::atomic<bool> done{false};
        std::future<int> dialogs =
            std::async(std::launch::async, [&] { return AnswerDialogs(act, done); });
        Json::Value r;
        EXPECT_TRUE(s_chain.browser->Ask(tqtest::BankRequest("WritePKCS7", {list, "", serial}), &r,
                                         180000));
        done = true;
        return std::make_tuple(r["error"].asInt(), r["data"].asString(), dialogs.get());
    };
    const std::string xdotool = TQ_XDOTOOL;
    EXPECT_EQ(
        write([&](const std::string& id)
              { Shell("timeout 10 " + xdotool + " windowfocus --sync " + id + " key Escape"); }),
        std::make_tuple(KFB_ERR_PARAM, std::string("0"), 1));
    EXPECT_TRUE(Control(std::string("file ") + fid) == file) << "the certificate kept";

    EXPECT_EQ(write(
                  [&](const std::string& id)
                  {
                      Shell("timeout 10 " + xdotool + " windowfocus --sync " + id +
                            " key --clearmodifiers ctrl+a BackSpace");
                      Shell(xdotool + " type --delay 40 " + bankkeys::kUserPin);
                      Shell(xdotool + " key Return");
                  }),
              std::make_tuple(KFB_OK, std::string("1"), 1));
    std::string expected = Hex(reissued);
    std::transform(expected.begin(), expected.end(), expected.begin(), ::toupper);
    EXPECT_NE(Control(std::string("file ") + fid).find(expected), std::string::npos) << "written";
    // The suite's certificate back for what follows.
    ASSERT_EQ(s_chain.writer->Ask("cachepin 0"), "0");
    Json::Value r;
    ASSERT_TRUE(s_chain.browser->Ask(
        tqtest::BankRequest("WritePKCS7",
                            {Shell("openssl base64 -A -in " +
                                   tqtest::WriteWorkFile(kWork, "suite.der",
                                                         std::string(s_der.begin(), s_der.end()))),
                             "", serial}),
        &r, 120000));
    EXPECT_EQ(r["error"].asInt(), KFB_OK);
}
