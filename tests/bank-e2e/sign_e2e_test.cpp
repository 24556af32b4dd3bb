// Bank signatures over the real chain: a simulated key of program 1001 with
// an RSA-2048 and an SM2 signature key pair and OpenSSL's certificates of
// them, written through the kernel; detached PKCS#7 signed data through
// Debian's chromium and the staged kfbhost, checked by OpenSSL (`openssl cms
// -verify` for RSA; the SM2 signature taken out with `openssl asn1parse` and
// checked with `openssl dgst -sm3` under the default SM2 id). The PIN comes
// from the kernel's cache, put there by another process; no display is
// given, so a PIN dialog cannot be answered here.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "BankChain.h"
#include "BankKeyDaemon.h"
#include "BankKeyWriter.h"
#include "BankRequests.h"
#include "E2eSupport.h"
#include "HostPipes.h"
#include "KernelTestRoot.h"
#include "KfbResultCodes.h"
#include "OtherUser.h"
#include "StageCopy.h"
#include "TestFiles.h"
#include "keysim_paths.h"
#include "tq_paths.h"

namespace
{
using bankkeys::Hex;
using bankkeys::TextOf;
using bankkeys::Unhex;
using ktest::words;
typedef std::vector<unsigned char> Bytes;

const std::string kWork = DEVICE_E2E_WORK;

std::string WriteFile(const std::string& name, const std::string& bytes)
{
    return tqtest::WriteWorkFile(kWork, name, bytes);
}

std::string Openssl(const std::string& command)
{
    return tqtest::CommandLine(command);
}

std::string Base64Of(const std::string& bytes)
{
    return Openssl("openssl base64 -A -in " + WriteFile("data.bin", bytes));
}

// The staged settings with a PIN entered through the dialog just now and an
// interval of an hour: no PIN dialog for a transaction in a stage of them.
std::string SettingsSparingTheDialog(const std::string& name)
{
    std::ifstream in(TQ_PATH_CONFIG_FILE, std::ios::binary);
    std::string ini((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t at = ini.find("[PIN]\n");
    EXPECT_NE(at, std::string::npos);
    if (at != std::string::npos)
        ini.insert(at + 6, "CachePINTime = 60\nLastVerifyPinTime = " +
                               std::to_string(static_cast<long long>(time(nullptr))) + "\n");
    return WriteFile(name, ini);
}

// One request through a host: the reply's error and data.
std::pair<int, std::string> AskHost(tqtest::HostPipes& host, const std::string& request)
{
    std::string reply;
    EXPECT_TRUE(host.Write(tqtest::Frame(request)));
    EXPECT_TRUE(host.Reply(&reply, 120000)) << request;
    Json::Value v;
    Json::Reader().parse(reply, v);
    return {v["error"].asInt(), v["data"].asString()};
}

struct Signer
{
    std::string container;
    unsigned long type = 1;  // 1 RSA, 2 SM2
    std::vector<tqtest::NameEntry> subject;
    Bytes der;
    bankkeys::OpensslNames names;
    std::string certFile;  // PEM
};

class BankSignE2e : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        tqtest::PrepareEnvironment();
        ASSERT_TRUE(tqtest::StopPrivateDaemon());
        ktest::removeNames();
        mkdir(kWork.c_str(), 0755);
        s_sim = tqtest::StartSim("ks51", {"--unit", "ks51", "--program-id", "1001"}).release();
        ASSERT_NE(s_sim, nullptr);
        ASSERT_EQ(tqtest::RunLauncher(), 0);
        ASSERT_TRUE(tqtest::WaitForKeys(1));
        ASSERT_TRUE(s_chain.StartDaemon());
        ASSERT_TRUE(s_chain.StartWriter());
        WriteSigners();
        ASSERT_TRUE(s_chain.StartBrowser(kWork + "/sign-browser"));
    }
    static void TearDownTestSuite()
    {
        s_chain.Stop();
        EXPECT_TRUE(tqtest::StopPrivateDaemon());
        delete s_sim;
        s_sim = nullptr;
        ktest::removeNames();
    }

    static void WriteSigners()
    {
        std::vector<std::string> e = words(s_chain.writer->Ask("enum", 30000));
        ASSERT_EQ(e.size(), 2u);
        ASSERT_EQ(s_chain.writer->Ask("verify 0", 30000), "0");
        tqtest::CertIssuer issuers[2] = {
            tqtest::LoadIssuer(KEYSIM_PKI_TRUSTED_DIR "/ca1.der",
                               KEYSIM_PKI_ISSUER_DIR "/ca1.key.pem", EVP_sha256()),
            tqtest::LoadIssuer(KEYSIM_PKI_ISSUER_DIR "/sm2root.cert.der",
                               KEYSIM_PKI_ISSUER_DIR "/sm2root.key.pem", EVP_sm3())};
        ASSERT_TRUE(issuers[0].cert && issuers[0].key && issuers[1].cert && issuers[1].key);
        s_signers.resize(2);
        s_signers[0].container = "rsa-sign";
        s_signers[0].type = 1;
        s_signers[0].subject = {{"C", "CN"}, {"O", "Bank"}, {"CN", "\xe7\xad\xbe\xe5\x90\x8d RSA"}};
        s_signers[1].container = "sm2-sign";
        s_signers[1].type = 2;
        s_signers[1].subject = {
            {"C", "CN"}, {"title", "SM2 signer"}, {"CN", "\xe7\xad\xbe\xe5\x90\x8d SM2"}};
        for (Signer& s : s_signers)
        {
            tqtest::CertSpec spec;
            spec.subject = s.subject;
            spec.extensions = {{NID_key_usage, "critical,digitalSignature,nonRepudiation"}};
            std::string why;
            s.der = bankkeys::WriteSigningPair(*s_chain.writer, s.container, s.type, spec,
                                               issuers[s.type - 1], &why);
            ASSERT_FALSE(s.der.empty()) << why;
            s.names = bankkeys::NamesOf(s.der, kWork);
            std::string der =
                WriteFile(s.container + ".der", std::string(s.der.begin(), s.der.end()));
            s.certFile = kWork + "/" + s.container + ".pem";
            Openssl("openssl x509 -inform DER -in " + der + " -out " + s.certFile);
        }
        // The PIN, cached by this other process for the key's slot.
        ASSERT_EQ(s_chain.writer->Ask("cachepin 0"), "0");
    }

    static std::pair<int, std::string> Method(const std::string& name,
                                              const std::vector<Json::Value>& elements)
    {
        Json::Value r;
        EXPECT_TRUE(s_chain.browser->Ask(tqtest::BankRequest(name, elements), &r, 120000)) << name;
        return {r["error"].asInt(), r["data"].asString()};
    }
    static std::string B64(const std::string& bytes) { return Base64Of(bytes); }
    // The signed data's DER in a file.
    static std::string P7File(const std::string& base64, const std::string& name)
    {
        std::string file = kWork + "/" + name;
        Openssl("openssl base64 -d -A -in " + WriteFile(name + ".b64", base64) + " -out " + file);
        return file;
    }
    static std::string UserPinRecord()
    {
        keysim::KeysimClient c;
        return c.Connect(s_sim->SocketPath()) ? c.InfoValue("userpin") : "";
    }

    static keysim::SimProcess* s_sim;
    static tqtest::BankChain s_chain;
    static std::vector<Signer> s_signers;
};
keysim::SimProcess* BankSignE2e::s_sim = nullptr;
tqtest::BankChain BankSignE2e::s_chain;
std::vector<Signer> BankSignE2e::s_signers;
}  // namespace

TEST_F(BankSignE2e, RsaDetachedSignaturesVerifyWithOpensslUnderTheirHash)
{
    const Signer& rsa = s_signers[0];
    const std::string data = "transfer 100.00 to \xe5\xbc\xa0\xe4\xb8\x89, ref 51";
    const std::string dataFile = WriteFile("rsa-data.bin", data);
    // keysim's test PKI: the root and its CA 1, which issued the certificate.
    const std::string ca = KEYSIM_PKI_TRUSTED_PEM;
    struct Case
    {
        std::string hash, flag, digest;  // the digest OpenSSL names
    } cases[] = {
        {"SHA1", "1", "sha1"}, {"SHA256", "1", "sha256"}, {"sha256", "", "sha256"},
        {"", "", "sha1"},      {"SHA512", "1", "sha512"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.hash + "/" + c.flag);
        std::pair<int, std::string> m =
            Method("GMDetachedSign", {B64(data), rsa.names.subject, c.hash, "", c.flag});
        ASSERT_EQ(m.first, KFB_OK) << m.second;
        std::string p7 = P7File(m.second, "rsa.p7");
        std::string verified =
            Openssl("openssl cms -verify -binary -inform DER -in " + p7 + " -content " + dataFile +
                    " -CAfile " + ca + " -purpose any -out /dev/null 2>&1");
        EXPECT_NE(verified.find("Verification successful"), std::string::npos) << verified;
        std::string dump = Openssl("openssl cms -cmsout -print -inform DER -in " + p7);
        EXPECT_NE(dump.find("algorithm: " + c.digest + " "), std::string::npos)
            << "the signed data names the hash that signed";
    }
}

TEST_F(BankSignE2e, Sm2DetachedSignaturesVerifyWithOpensslUnderTheDefaultId)
{
    const Signer& sm2 = s_signers[1];
    const std::string data = "\xe8\xbd\xac\xe8\xb4\xa6 200.00";
    const std::string dataFile = WriteFile("sm2-data.bin", data);
    const std::string pub = kWork + "/sm2-pub.pem";
    Openssl("openssl x509 -in " + sm2.certFile + " -noout -pubkey -out " + pub);
    for (const std::string hash : {"SM3", "sm3", ""})
    {
        SCOPED_TRACE(hash);
        std::pair<int, std::string> m =
            Method("GMDetachedSign", {B64(data), sm2.names.subject, hash, "", "1"});
        ASSERT_EQ(m.first, KFB_OK) << m.second;
        std::string p7 = P7File(m.second, "sm2.p7");
        std::string sig = kWork + "/sm2.sig";
        ASSERT_TRUE(bankkeys::Sm2SignatureOf(p7, sig));
        std::string verified =
            Openssl("openssl dgst -sm3 -sigopt distid:1234567812345678 -verify " + pub +
                    " -signature " + sig + " " + dataFile + " 2>&1");
        EXPECT_NE(verified.find("Verified OK"), std::string::npos) << verified;
        std::string without = Openssl("openssl dgst -sm3 -verify " + pub + " -signature " + sig +
                                      " " + dataFile + " 2>&1");
        EXPECT_EQ(without.find("Verified OK"), std::string::npos) << "the id is part of it";
    }
}

TEST_F(BankSignE2e, NamesAndArgumentsAreRefusedBeforeTheKeyIsAsked)
{
    const std::string rsaDn = s_signers[0].names.subject, sm2Dn = s_signers[1].names.subject;
    const std::string data = B64("x");
    struct Case
    {
        std::vector<Json::Value> elements;
        int code;
    } cases[] = {
        {{data, rsaDn, "Sha256", "", "1"}, KFB_ERR_HASH_NAME},
        {{data, rsaDn, "Sha256", "", ""}, KFB_ERR_HASH_NAME},
        {{data, rsaDn, "MD5", "", "1"}, KFB_ERR_HASH_NAME},
        {{data, rsaDn, "SM3", "", "1"}, KFB_ERR_PARAM},     // SM3 with an RSA key
        {{data, sm2Dn, "SHA256", "", "1"}, KFB_ERR_PARAM},  // SHA-256 with an SM2 key
        {{"!!not base64!!", rsaDn, "SHA1", "", "1"}, KFB_ERR_BASE64_DECODE},
        {{data, "C=CN, CN=nobody", "SHA1", "", "1"}, KFB_ERR_PARAM},
    };
    for (const Case& c : cases)
    {
        keysim::KeysimClient k;
        ASSERT_TRUE(k.Connect(s_sim->SocketPath()));
        ASSERT_EQ(k.Control("log clear").rfind("ok", 0), 0u);
        EXPECT_EQ(Method("GMDetachedSign", c.elements).first, c.code)
            << c.elements[2].asString() << " " << c.elements[1].asString();
        if (c.code == KFB_ERR_HASH_NAME || c.code == KFB_ERR_BASE64_DECODE)
        {
            EXPECT_TRUE(k.Log().empty()) << "the key was not asked";
        }
    }
    // No package: the attached signature has nothing to sign.
    EXPECT_EQ(Method("GMAttachedSign", {rsaDn, "SHA1", "", "1"}).first, KFB_ERR_NO_PACKAGE);
}

// The PIN step: a wrong cached PIN costs one try and no more, no cached PIN
// goes while a try is spent, a right one is taken at the full count, and once
// the key's state is met no PIN goes to it.
TEST_F(BankSignE2e, AWrongCachedPinCostsOneTryAndAMetStateNeedsNoPin)
{
    const Signer& rsa = s_signers[0];
    auto control = [&](const std::string& command)
    {
        keysim::KeysimClient k;
        return k.Connect(s_sim->SocketPath()) ? k.Control(command) : "";
    };
    auto triesLeft = [&]
    {
        Bytes record = Unhex(UserPinRecord());
        return record.size() == 6 ? static_cast<int>(record[1]) : -1;
    };
    auto verifies = [&]
    {
        std::string log = control("log");
        return log.find(" C02001") != std::string::npos;
    };
    // A fresh session: the key's state is not met.
    ASSERT_EQ(control("replug").rfind("ok", 0), 0u);
    long deadline = tqtest::NowMs() + 30000;
    while (Method("getMediaIDCounts", {}).second != "1" && tqtest::NowMs() < deadline)
        tqtest::SleepMs(200);
    ASSERT_EQ(s_chain.writer->Ask("close"), "0");
    ASSERT_EQ(words(s_chain.writer->Ask("enum", 30000)).size(), 2u);
    ASSERT_EQ(s_chain.writer->Ask("cachepin 0 111111"), "0");
    const int before = triesLeft();
    ASSERT_GT(before, 1);
    ASSERT_EQ(control("log clear").rfind("ok", 0), 0u);
    // No display: the dialog that follows the refused PIN cannot be answered.
    EXPECT_EQ(Method("GMDetachedSign", {B64("x"), rsa.names.subject, "SHA1", "", "1"}).first,
              KFB_ERR_PARAM);
    EXPECT_TRUE(verifies());
    EXPECT_EQ(triesLeft(), before - 1) << "one try, not more";

    // A try spent: no cached PIN goes, not even the right one; the holder
    // would be asked.
    ASSERT_EQ(s_chain.writer->Ask("cachepin 0"), "0");
    ASSERT_EQ(control("log clear").rfind("ok", 0), 0u);
    EXPECT_EQ(Method("GMDetachedSign", {B64("x"), rsa.names.subject, "SHA1", "", "1"}).first,
              KFB_ERR_PARAM);
    EXPECT_FALSE(verifies());
    EXPECT_EQ(triesLeft(), before - 1);
    // The holder's PIN gives the tries back; the cached one goes again.
    ASSERT_EQ(s_chain.writer->Ask("verify 0"), "0");
    ASSERT_EQ(control("reset").rfind("ok", 0), 0u);
    ASSERT_EQ(control("log clear").rfind("ok", 0), 0u);
    EXPECT_EQ(Method("GMDetachedSign", {B64("x"), rsa.names.subject, "SHA1", "", "1"}).first,
              KFB_OK);
    EXPECT_TRUE(verifies());
    EXPECT_EQ(triesLeft(), before) << "the right PIN gives the tries back";
    ASSERT_EQ(control("log clear").rfind("ok", 0), 0u);
    EXPECT_EQ(Method("GMDetachedSign", {B64("y"), rsa.names.subject, "SHA1", "", "1"}).first,
              KFB_OK);
    EXPECT_FALSE(verifies()) << "the key's state is met: no PIN step";
}

namespace
{
const std::string kChangedPin = "24681357";

std::string SimControl(keysim::SimProcess* sim, const std::string& command)
{
    keysim::KeysimClient k;
    return k.Connect(sim->SocketPath()) ? k.Control(command) : "";
}

int TriesOf(keysim::SimProcess* sim)
{
    keysim::KeysimClient k;
    Bytes record = Unhex(k.Connect(sim->SocketPath()) ? k.InfoValue("userpin") : "");
    return record.size() == 6 ? static_cast<int>(record[1]) : -1;
}

// Ten page signatures (GMDetachedSign) through the host with the key's
// state not met: their codes, and the PIN verifications that reached the
// key with the key's answers, printed with the tries before and after.
struct TenSignatures
{
    std::string codes;
    int verifies = 0;
    int before = -1, after = -1;
};

TenSignatures SignTenTimes(keysim::SimProcess* sim, tqtest::HostPipes& host,
                           const std::string& subject, const std::string& what)
{
    TenSignatures t;
    t.before = TriesOf(sim);
    SimControl(sim, "log clear");
    for (int i = 0; i < 10; ++i)
    {
        const std::pair<int, std::string> r = AskHost(
            host, tqtest::BankRequest("GMDetachedSign", {Base64Of("stale " + std::to_string(i)),
                                                         subject, "SHA1", "", "1"}));
        t.codes += (t.codes.empty() ? "" : " ") + std::to_string(r.first);
    }
    keysim::KeysimClient k;
    std::string answers;
    if (k.Connect(sim->SocketPath()))
        for (const keysim::LogLine& l : k.Log())
            if (l.command.rfind("C020", 0) == 0)
            {
                ++t.verifies;
                answers += " " + l.answer.substr(l.answer.size() >= 4 ? l.answer.size() - 4 : 0);
            }
    t.after = TriesOf(sim);
    std::cout << what << ": the key's tries " << t.before << " -> " << t.after
              << "; GMDetachedSign answered " << t.codes << "; " << t.verifies
              << " PIN verifications reached the key" << answers << "\n";
    return t;
}

// The stage's /tmp as a machine's is (sticky, open to every user) while it
// lives: the other user's programs make their files there.
struct OpenTmp
{
    mode_t mode = 0;
    OpenTmp()
    {
        struct stat st;
        if (stat(TQ_SYSROOT "/tmp", &st) == 0)
            mode = st.st_mode & 07777;
        chmod(TQ_SYSROOT "/tmp", 01777);
    }
    ~OpenTmp()
    {
        if (mode != 0)
            chmod(TQ_SYSROOT "/tmp", mode);
    }
};
}  // namespace

// A host started and bound to the library (the kernel's start clears the
// PINs cached by the user's programs: what is cached after it stays).
bool Ready(tqtest::HostPipes& host)
{
    return host.Started() &&
           AskHost(host, tqtest::BankRequest("getMediaIDCounts", {})).second == "1";
}

// The writer's (or another worker's) handles afresh, once the key answers.
bool Reopen(ktest::Worker& w)
{
    long deadline = tqtest::NowMs() + 30000;
    w.Ask("close");
    while (words(w.Ask("enum", 30000)).size() != 2u && tqtest::NowMs() < deadline)
    {
        w.Ask("close");
        tqtest::SleepMs(200);
    }
    return words(w.Ask("enum", 30000)).size() == 2u;
}

// A holder who is not root, beside root's key daemon: a program of the
// holder caches the PIN (P), then another user (root's program) changes it
// on the key (to Q). Pulled for 2 s and put back, the key no longer has the
// holder's P sent: the holder's page signatures (GMDetachedSign, ten, no
// display for the dialog) find no PIN cached for the key that came back and
// send none. Without a pull (the key reset, its state ended) the stale P goes
// once, on the full count of tries, is refused and dropped from every
// program of the holder; the other nine send nothing. At most one try.
TEST_F(BankSignE2e, AStaleCachedPinOfAHolderWhoIsNotRootCostsAtMostOneTry)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "acting as two users needs root";
    const Signer& rsa = s_signers[0];
    const std::string right = bankkeys::kUserPin;
    OpenTmp tmp;
    const uid_t other = tqtest::OtherUserId();
    const passwd* pw = getpwuid(other);
    const gid_t group = pw != nullptr ? pw->pw_gid : static_cast<gid_t>(other);
    const std::vector<std::string> asHolder = {"setpriv", "--reuid=" + std::to_string(other),
                                               "--regid=" + std::to_string(group), "--clear-groups",
                                               TQ_PATH_BIN_DIR "kfbhost"};
    ktest::Worker holder(bankkeys::WriterWork, other);
    ASSERT_EQ(holder.Ask("bind"), "1");
    ASSERT_TRUE(Reopen(holder));
    ASSERT_TRUE(Reopen(*s_chain.writer));
    ASSERT_EQ(TriesOf(s_sim), 10);

    // The pull.
    {
        tqtest::HostPipes host(asHolder);
        ASSERT_TRUE(Ready(host));
        ASSERT_EQ(holder.Ask("cachepin 0"), "0") << "the holder's P";
        ASSERT_EQ(s_chain.writer->Ask("changepin 0 " + right + " " + kChangedPin, 30000), "0");
        ASSERT_EQ(SimControl(s_sim, "unplug").rfind("ok", 0), 0u);
        ASSERT_TRUE(dtest::waitFor([] { return dtest::presentCount() == 0; }, 30000));
        tqtest::SleepMs(2000);
        ASSERT_EQ(SimControl(s_sim, "plug").rfind("ok", 0), 0u);
        ASSERT_TRUE(dtest::waitFor([] { return dtest::presentCount() == 1; }, 30000));
        ASSERT_TRUE(Reopen(*s_chain.writer));
        const TenSignatures t =
            SignTenTimes(s_sim, host, rsa.names.subject, "pulled for 2 s, put back");
        EXPECT_EQ(t.codes, "105 105 105 105 105 105 105 105 105 105");
        EXPECT_EQ(t.verifies, 0) << "no PIN cached before the pull goes to the key";
        EXPECT_EQ(t.after, 10);
        host.CloseInput();
        EXPECT_EQ(host.Wait(30000), 0);
    }
    ASSERT_EQ(s_chain.writer->Ask("changepin 0 " + kChangedPin + " " + right, 30000), "0");

    // No pull: the key reset.
    {
        tqtest::HostPipes host(asHolder);
        ASSERT_TRUE(Ready(host));
        ASSERT_TRUE(Reopen(holder));
        ASSERT_EQ(holder.Ask("cachepin 0"), "0") << "the holder's P";
        ASSERT_EQ(s_chain.writer->Ask("changepin 0 " + right + " " + kChangedPin, 30000), "0");
        ASSERT_EQ(SimControl(s_sim, "reset").rfind("ok", 0), 0u);
        const TenSignatures t = SignTenTimes(s_sim, host, rsa.names.subject, "reset, no pull");
        EXPECT_EQ(t.codes, "105 105 105 105 105 105 105 105 105 105");
        EXPECT_EQ(t.verifies, 1) << "the stale PIN once, on the full count of tries";
        EXPECT_EQ(t.after, 9) << "one try, not more";
        EXPECT_EQ(holder.Ask("readpin 0"), "10000200") << "dropped from the holder's programs";
        host.CloseInput();
        EXPECT_EQ(host.Wait(30000), 0);
    }

    // The PIN as it was, verified by its holder: the tries back.
    EXPECT_EQ(s_chain.writer->Ask("changepin 0 " + kChangedPin + " " + right, 30000), "0");
    EXPECT_EQ(TriesOf(s_sim), 10);
    holder.Ask("close");
}

// [PIN] CachePIN 0: a PIN that another process cached (P) and that a page
// of another kfbhost then changes (to Q) is not cached anew, so P goes stale.
// Page signatures of a third kfbhost (ten, the key's state ended, no
// display for the dialog) send the stale P once, on the full count of tries;
// refused, it is dropped from every process's cache and the other nine send
// nothing. At most one try.
TEST_F(BankSignE2e, APinAnotherProcessCachedThatAPageChangedCostsAtMostOneTry)
{
    const Signer& rsa = s_signers[0];
    const std::string right = bankkeys::kUserPin;
    tqtest::HostPipes changer({TQ_PATH_BIN_DIR "kfbhost"}), signer({TQ_PATH_BIN_DIR "kfbhost"});
    ASSERT_TRUE(Ready(changer));
    ASSERT_TRUE(Ready(signer));
    ASSERT_TRUE(Reopen(*s_chain.writer));
    ASSERT_EQ(s_chain.writer->Ask("cachepin 0"), "0") << "P, cached by this other process";
    ASSERT_EQ(TriesOf(s_sim), 10);
    const std::pair<int, std::string> changed =
        AskHost(changer, tqtest::BankRequest("ChangePIN", {"", right, kChangedPin}));
    ASSERT_EQ(changed.first, KFB_OK) << changed.second;
    EXPECT_EQ(s_chain.writer->Ask("readpin 0"), "0") << "P is still cached";
    ASSERT_EQ(SimControl(s_sim, "reset").rfind("ok", 0), 0u);
    const TenSignatures t =
        SignTenTimes(s_sim, signer, rsa.names.subject, "changed by a page, CachePIN 0");
    EXPECT_EQ(t.codes, "105 105 105 105 105 105 105 105 105 105");
    EXPECT_EQ(t.verifies, 1) << "the stale PIN once, on the full count of tries";
    EXPECT_EQ(t.after, 9) << "one try, not more";
    EXPECT_EQ(s_chain.writer->Ask("readpin 0"), "10000200") << "dropped from every process";
    for (tqtest::HostPipes* host : {&changer, &signer})
    {
        host->CloseInput();
        EXPECT_EQ(host->Wait(30000), 0);
    }

    // The PIN as it was and cached again, as the suite's other tests have it.
    EXPECT_EQ(s_chain.writer->Ask("changepin 0 " + kChangedPin + " " + right, 30000), "0");
    EXPECT_EQ(TriesOf(s_sim), 10);
    EXPECT_EQ(s_chain.writer->Ask("cachepin 0"), "0");
}

// The transaction package signed after the holder presses the key's button,
// through kfbhost in a stage whose settings spare it the PIN dialog (the
// interval not passed, the key's state met): attached signed data that
// OpenSSL verifies and whose content is the package; a refusal, a time-out,
// a wrong PIN reported during the confirmation and a package already used.
TEST_F(BankSignE2e, TheAttachedSignatureWaitsForTheButton)
{
    if (!tqtest::StageCopyAvailable())
        GTEST_SKIP() << "needs unshare and mount (root)";
    const Signer& rsa = s_signers[0];
    const std::string settings = SettingsSparingTheDialog("Config-sign.ini");
    keysim::KeysimClient key;
    ASSERT_TRUE(key.Connect(s_sim->SocketPath()));
    // The key's state met: the PIN verified in this session.
    ASSERT_EQ(Method("GMDetachedSign", {B64("x"), rsa.names.subject, "SHA1", "", "1"}).first,
              KFB_OK);

    tqtest::HostPipes host(
        tqtest::InStageCopy({{settings, TQ_PATH_CONFIG_FILE}}, {TQ_PATH_BIN_DIR "kfbhost"}));
    ASSERT_TRUE(host.Started());
    auto ask = [&](const std::string& request) { return AskHost(host, request); };
    const std::string package =
        "0200000000000000041001"
        "01" +
        std::string(16, '0') + "00" +
        "0000000000000028"
        "SN010006AmountSV010006100.00";
    auto assemble = [&]
    {
        EXPECT_EQ(ask(tqtest::BankRequest("AddFormItem", {"1", "1", "Amount", "100.00"})).first,
                  KFB_OK);
    };
    const std::vector<Json::Value> sign = {rsa.names.subject, "SHA1", "", "1"};

    assemble();
    ASSERT_EQ(key.Control("button press").rfind("ok", 0), 0u);
    std::pair<int, std::string> signed_ = ask(tqtest::BankRequest("GMAttachedSign", sign));
    ASSERT_EQ(signed_.first, KFB_OK) << signed_.second;
    std::string p7 = P7File(signed_.second, "attached.p7");
    std::string content = kWork + "/attached.content";
    std::string verified =
        Openssl("openssl cms -verify -inform DER -in " + p7 + " -CAfile " +
                KEYSIM_PKI_TRUSTED_PEM " -purpose any -out " + content + " 2>&1");
    EXPECT_NE(verified.find("Verification successful"), std::string::npos) << verified;
    std::ifstream got(content, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(got)), std::istreambuf_iterator<char>()),
              package);
    EXPECT_EQ(ask(tqtest::BankRequest("GMAttachedSign", sign)).first, KFB_ERR_NO_PACKAGE)
        << "the package is used up";

    assemble();
    ASSERT_EQ(key.Control("button refuse").rfind("ok", 0), 0u);
    EXPECT_EQ(ask(tqtest::BankRequest("GMAttachedSign", sign)).first, KFB_ERR_REFUSED);
    EXPECT_EQ(ask(tqtest::BankRequest("GMAttachedSign", sign)).first, KFB_ERR_NO_PACKAGE);

    assemble();
    ASSERT_EQ(key.Control("button timeout").rfind("ok", 0), 0u);
    EXPECT_EQ(ask(tqtest::BankRequest("GMAttachedSign", sign)).first, KFB_ERR_PARAM);

    // The key answers the confirmation's poll with a wrong PIN, tries left
    // (63 Cx): the page hears 2013, and the package is gone all the same.
    assemble();
    ASSERT_EQ(key.Control("button none").rfind("ok", 0), 0u);
    ASSERT_EQ(key.Control("log clear").rfind("ok", 0), 0u);
    ASSERT_EQ(key.Control("inject 63C2 count 1 ins 3C").rfind("ok", 0), 0u);
    EXPECT_EQ(ask(tqtest::BankRequest("GMAttachedSign", sign)).first, KFB_ERR_PIN_WRONG);
    EXPECT_NE(key.Control("log").find("63C2 injected"), std::string::npos) << key.Control("log");
    ASSERT_EQ(key.Control("inject clear").rfind("ok", 0), 0u);
    EXPECT_EQ(ask(tqtest::BankRequest("GMAttachedSign", sign)).first, KFB_ERR_NO_PACKAGE);
    host.CloseInput();
    EXPECT_EQ(host.Wait(30000), 0);
}

// A signer certificate of version 1, which the signed data cannot carry: the
// page hears 1007 before the key is asked, so neither the holder's button
// nor a signature is spent on it (through kfbhost in a stage that spares the
// PIN dialog, as above); the attached package is used up all the same.
TEST_F(BankSignE2e, ASignerCertificateThePkcs7CannotCarryIsRefusedBeforeTheKey)
{
    if (!tqtest::StageCopyAvailable())
        GTEST_SKIP() << "needs unshare and mount (root)";
    tqtest::CertIssuer ca = tqtest::LoadIssuer(KEYSIM_PKI_TRUSTED_DIR "/ca1.der",
                                               KEYSIM_PKI_ISSUER_DIR "/ca1.key.pem", EVP_sha256());
    ASSERT_TRUE(ca.cert && ca.key);
    ASSERT_EQ(s_chain.writer->Ask("close"), "0");
    ASSERT_EQ(words(s_chain.writer->Ask("enum", 30000)).size(), 2u);
    ASSERT_EQ(s_chain.writer->Ask("verify 0", 30000), "0");
    tqtest::CertSpec spec;
    spec.subject = {{"C", "CN"}, {"CN", "version one"}};
    spec.v1 = true;
    std::string why;
    const Bytes der = bankkeys::WriteSigningPair(*s_chain.writer, "rsa-v1", 1, spec, ca, &why);
    ASSERT_FALSE(der.empty()) << why;
    const std::string dn = bankkeys::NamesOf(der, kWork).subject;
    ASSERT_EQ(s_chain.writer->Ask("cachepin 0"), "0");

    tqtest::HostPipes host(
        tqtest::InStageCopy({{SettingsSparingTheDialog("Config-v1.ini"), TQ_PATH_CONFIG_FILE}},
                            {TQ_PATH_BIN_DIR "kfbhost"}));
    ASSERT_TRUE(host.Started());
    auto ask = [&](const std::string& request) { return AskHost(host, request).first; };
    keysim::KeysimClient key;
    ASSERT_TRUE(key.Connect(s_sim->SocketPath()));
    // Neither a signature (C0 86) nor a transaction (C0 36, C0 38, C0 3A, C0 3C).
    auto untouched = [&]
    {
        std::string log = key.Control("log");
        for (const char* ins : {" C086", " C036", " C038", " C03A", " C03C"})
            EXPECT_EQ(log.find(ins), std::string::npos) << ins << "\n" << log;
    };
    ASSERT_EQ(key.Control("log clear").rfind("ok", 0), 0u);
    EXPECT_EQ(ask(tqtest::BankRequest("GMDetachedSign", {Base64Of("x"), dn, "SHA1", "", "1"})),
              KFB_ERR_BASE64_ENCODE);
    untouched();

    EXPECT_EQ(ask(tqtest::BankRequest("AddFormItem", {"1", "1", "Amount", "100.00"})), KFB_OK);
    ASSERT_EQ(key.Control("button press").rfind("ok", 0), 0u);
    ASSERT_EQ(key.Control("log clear").rfind("ok", 0), 0u);
    EXPECT_EQ(ask(tqtest::BankRequest("GMAttachedSign", {dn, "SHA1", "", "1"})),
              KFB_ERR_BASE64_ENCODE);
    untouched();
    EXPECT_EQ(ask(tqtest::BankRequest("GMAttachedSign", {dn, "SHA1", "", "1"})),
              KFB_ERR_NO_PACKAGE);
    ASSERT_EQ(key.Control("button none").rfind("ok", 0), 0u);
    host.CloseInput();
    EXPECT_EQ(host.Wait(30000), 0);
}

namespace
{
// A key of program 1801 (keysim's default), which takes the bank's package
// as no transaction of its own.
class BankSign1801E2e : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        tqtest::PrepareEnvironment();
        ASSERT_TRUE(tqtest::StopPrivateDaemon());
        ktest::removeNames();
        s_sim = tqtest::StartSim("ks18", {"--unit", "ks18"}).release();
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
        spec.subject = {{"C", "CN"}, {"CN", "program 1801"}};
        std::string why;
        Bytes der = bankkeys::WriteSigningPair(*s_chain.writer, "rsa-1801", 1, spec, ca, &why);
        ASSERT_FALSE(der.empty()) << why;
        ASSERT_EQ(s_chain.writer->Ask("cachepin 0"), "0");
        s_dn = bankkeys::NamesOf(der, kWork).subject;
    }
    static void TearDownTestSuite()
    {
        s_chain.Stop();
        EXPECT_TRUE(tqtest::StopPrivateDaemon());
        delete s_sim;
        s_sim = nullptr;
        ktest::removeNames();
    }
    static keysim::SimProcess* s_sim;
    static tqtest::BankChain s_chain;
    static std::string s_dn;
};
keysim::SimProcess* BankSign1801E2e::s_sim = nullptr;
tqtest::BankChain BankSign1801E2e::s_chain;
std::string BankSign1801E2e::s_dn;
}  // namespace

TEST_F(BankSign1801E2e, ThePackageIsNotSignedByAKeyThatWouldNotConfirmIt)
{
    tqtest::HostPipes host({TQ_PATH_BIN_DIR "kfbhost"});
    ASSERT_TRUE(host.Started());
    auto ask = [&](const std::string& request) { return AskHost(host, request).first; };
    // Ordinary data: the key signs.
    EXPECT_EQ(ask(tqtest::BankRequest("GMDetachedSign", {Base64Of("x"), s_dn, "SHA1", "", "1"})),
              KFB_OK);
    keysim::KeysimClient key;
    ASSERT_TRUE(key.Connect(s_sim->SocketPath()));
    ASSERT_EQ(key.Control("button press").rfind("ok", 0), 0u);
    EXPECT_EQ(ask(tqtest::BankRequest("AddFormItem", {"1", "1", "Amount", "100.00"})), KFB_OK);
    ASSERT_EQ(key.Control("log clear").rfind("ok", 0), 0u);
    EXPECT_EQ(ask(tqtest::BankRequest("GMAttachedSign", {s_dn, "SHA1", "", "1"})), KFB_ERR_PARAM);
    // Neither a signature (C0 86) nor a transaction (C0 36, C0 38, C0 3A).
    std::string log = key.Control("log");
    for (const char* ins : {" C086", " C036", " C038", " C03A"})
        EXPECT_EQ(log.find(ins), std::string::npos) << ins << "\n" << log;
    EXPECT_EQ(ask(tqtest::BankRequest("GMAttachedSign", {s_dn, "SHA1", "", "1"})),
              KFB_ERR_NO_PACKAGE);
    ASSERT_EQ(key.Control("button none").rfind("ok", 0), 0u);
    host.CloseInput();
    EXPECT_EQ(host.Wait(30000), 0);
}

namespace
{
// GetSignature called by a local program: the size query, outputs too
// short for the signature or the certificate (1004 with both lengths,
// nothing copied), and room for both.
std::string GetSignatureWork(const std::string& line)
{
    std::vector<std::string> w = words(line);
    static void* bank = dlopen(TQ_PATH_BANK_LIBRARY, RTLD_LAZY);
    typedef int (*Fn)(char*, int, char*, int, char*, void*, char*, int*, char*, int*);
    Fn fn = bank != nullptr ? reinterpret_cast<Fn>(dlsym(bank, "GetSignature")) : nullptr;
    if (fn == nullptr || w.size() != 3 || w[0].size() % 2 != 0)
        return "?";
    // DNHEX SIGROOM CERTROOM ("-": no output)
    std::string dn = TextOf(w[0]);
    std::string data = "local data";
    std::vector<char> sig(4096, 'x'), cert(8192, 'x');
    int sigLen = w[1] == "-" ? 0 : std::stoi(w[1]);
    int certLen = w[2] == "-" ? 0 : std::stoi(w[2]);
    int rc = fn(&data[0], static_cast<int>(data.size()), &dn[0], static_cast<int>(dn.size()),
                const_cast<char*>("SHA256"), nullptr, w[1] == "-" ? nullptr : sig.data(), &sigLen,
                w[2] == "-" ? nullptr : cert.data(), &certLen);
    const bool untouched = sig[0] == 'x' && cert[0] == 'x';
    return std::to_string(rc) + " " + std::to_string(sigLen) + " " + std::to_string(certLen) +
           (untouched ? " untouched" : " written");
}
}  // namespace

TEST_F(BankSignE2e, GetSignatureAnswersLengthsAndCopiesOnlyWhatFits)
{
    const Signer& rsa = s_signers[0];
    ASSERT_EQ(s_chain.writer->Ask("cachepin 0"), "0");
    ktest::Worker local(GetSignatureWork);
    const std::string dn = bankkeys::HexText(rsa.names.subject);
    const std::string certLen = std::to_string(rsa.der.size());
    EXPECT_EQ(local.Ask(dn + " - 0", 60000), "0 256 5120 untouched") << "the size query";
    EXPECT_EQ(local.Ask(dn + " 255 8192", 60000), "1004 256 " + certLen + " untouched");
    EXPECT_EQ(local.Ask(dn + " 256 " + std::to_string(rsa.der.size() - 1), 60000),
              "1004 256 " + certLen + " untouched");
    EXPECT_EQ(local.Ask(dn + " 256 " + certLen, 60000), "0 256 " + certLen + " written");
}

namespace
{
// EXT_GMDetachedSign or EXT_GMAttachedSign (over a package of one form item
// added first) called by a local program with an area of ROOM bytes: the
// answer and the length it gave back.
std::string ExtSignWork(const std::string& line)
{
    std::vector<std::string> w = words(line);
    static void* bank = dlopen(TQ_PATH_BANK_LIBRARY, RTLD_LAZY);
    typedef int (*Detached)(char*, int, char*, int, char*, int, char*, int, char*, int, char*,
                            int*);
    typedef int (*Attached)(char*, int, char*, int, char*, int, char*, int, char*, int*);
    typedef int (*AddItem)(char, char*, int, char*, int, char*, int);
    if (bank == nullptr || w.size() != 4 || w[1].size() % 2 != 0)
        return "?";
    // detached|attached DNHEX HASH ROOM
    std::string dn = TextOf(w[1]);
    std::string hash = w[2] == "-" ? "" : w[2];
    int room = std::stoi(w[3]);
    std::vector<char> out(65536, 'x');
    int rc = -1;
    if (w[0] == "detached")
    {
        auto fn = reinterpret_cast<Detached>(dlsym(bank, "EXT_GMDetachedSign"));
        std::string data = "eA==";
        rc = fn(&data[0], static_cast<int>(data.size()), &dn[0], static_cast<int>(dn.size()),
                &hash[0], 0, nullptr, 0, const_cast<char*>("1"), 1, out.data(), &room);
    }
    else
    {
        auto add = reinterpret_cast<AddItem>(dlsym(bank, "EXT_AddFormItem"));
        auto fn = reinterpret_cast<Attached>(dlsym(bank, "EXT_GMAttachedSign"));
        if (add('1', const_cast<char*>("1"), 1, const_cast<char*>("Amount"), 6,
                const_cast<char*>("1.00"), 4) != 0)
            return "no package";
        rc = fn(&dn[0], static_cast<int>(dn.size()), &hash[0], 0, nullptr, 0,
                const_cast<char*>("1"), 1, out.data(), &room);
    }
    return std::to_string(rc) + " " + std::to_string(room);
}
}  // namespace

// An area too small for the signed data: 1004 and the length needed before
// the key is asked (no signature, no transaction, no button), for RSA and
// SM2 (whose signed data varies with r and s) and the attached package;
// an area of the length given back then takes it. The PIN is the one cached
// for the key's slot; the settings spare the transaction's PIN dialog.
TEST_F(BankSignE2e, AnAreaTooSmallForTheSignedDataIsRefusedBeforeTheKey)
{
    std::ifstream in(TQ_PATH_CONFIG_FILE, std::ios::binary);
    const std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ifstream spared(SettingsSparingTheDialog("Config-area.ini"), std::ios::binary);
    tqtest::replaceFile(TQ_PATH_CONFIG_FILE, std::string((std::istreambuf_iterator<char>(spared)),
                                                         std::istreambuf_iterator<char>()));
    ASSERT_EQ(s_chain.writer->Ask("cachepin 0"), "0");
    keysim::KeysimClient key;
    ASSERT_TRUE(key.Connect(s_sim->SocketPath()));
    ktest::Worker local(ExtSignWork);
    struct Case
    {
        const char* what;
        const char* kind;
        const Signer& signer;
        const char* hash;
        const char* keyCommand;  // the command the key would be asked first
    };
    const std::vector<Case> cases = {
        {"RSA, detached", "detached", s_signers[0], "SHA256", " C086"},
        {"SM2, detached", "detached", s_signers[1], "SM3", " C086"},
        {"RSA, the package attached", "attached", s_signers[0], "SHA1", " C036"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const std::string dn = bankkeys::HexText(c.signer.names.subject);
        const std::string ask = std::string(c.kind) + " " + dn + " " + c.hash + " ";
        ASSERT_EQ(key.Control("button press").rfind("ok", 0), 0u);
        for (const int room : {100, 0, -1})
        {
            SCOPED_TRACE(room);
            ASSERT_EQ(key.Control("log clear").rfind("ok", 0), 0u);
            const std::vector<std::string> refused =
                words(local.Ask(ask + std::to_string(room), 120000));
            ASSERT_EQ(refused.size(), 2u);
            EXPECT_EQ(refused[0], std::to_string(KFB_ERR_OUT_TOO_SMALL));
            EXPECT_GT(std::stoi(refused[1]), 100) << "the length the signed data needs";
            EXPECT_EQ(key.Control("log").find(c.keyCommand), std::string::npos)
                << "the key was asked: " << key.Control("log");
        }
        const std::string needed = words(local.Ask(ask + "100", 120000)).back();
        ASSERT_EQ(key.Control("log clear").rfind("ok", 0), 0u);
        const std::vector<std::string> taken = words(local.Ask(ask + needed, 120000));
        ASSERT_EQ(taken.size(), 2u);
        EXPECT_EQ(taken[0], "0");
        EXPECT_LT(std::stoi(taken[1]), std::stoi(needed)) << "the text without its terminator";
        EXPECT_NE(key.Control("log").find(c.keyCommand), std::string::npos) << "signed now";
    }
    ASSERT_EQ(key.Control("button none").rfind("ok", 0), 0u);
    tqtest::replaceFile(TQ_PATH_CONFIG_FILE, saved);
}
