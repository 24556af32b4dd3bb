// The bank's keys, their certificates and the certificate of a DN over the
// real chain: three simulated keys behind the private PC/SC daemon, key pairs
// made on them and certificates written through the kernel (a worker bound as
// module 3), RSA-2048 and SM2 user certificates made by OpenSSL under
// keysim's test CA and SM2 root. The bank's pages ask through Debian's
// chromium and the staged kfbhost; the library's internal calls run in a
// process of their own that binds the staged library. Names are checked
// against what `openssl x509 -noout -subject -issuer -nameopt utf8` prints,
// serial numbers against what the keys say through their control channels.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <openssl/core_names.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "BankChain.h"
#include "BankKeyWriter.h"
#include "BankKeyDaemon.h"
#include "BankProcess.h"
#include "BankRequests.h"
#include "E2eSupport.h"
#include "HostPipes.h"
#include "KernelTestRoot.h"
#include "KernelWorker.h"
#include "KfbResultCodes.h"
#include "LoadTQToken.h"
#include "StageCopy.h"
#include "TestHex.h"
#include "UserCerts.h"
#include "keysim_paths.h"
#include "tq_paths.h"

namespace
{
// Checks what the bank's pages and the library's internal calls say about the keys against records
// kept while the certificates were written. Set-up starts the simulators, turns the plan into
// pairs and certificates, and notes each certificate with its names and card index; the expected
// answers are built from those notes. One path sends JSON requests through the browser, the other
// sends one-line commands to a worker process and compares its one-line answers as whole strings.
// A key number is a place in the kernel's enumeration at set-up, so a simulator is found by serial
// number and not by start order. The tests share the keys, the chain and the records, so a test
// that unplugs keys has to plug them back.
const std::string kWork = DEVICE_E2E_WORK;
const std::string kCsp = "Korvel Orvato CSP KFB V2.0";

using bankkeys::Hex;
using bankkeys::HexText;
using bankkeys::TextOf;
using bankkeys::Unhex;
using ktest::words;
typedef std::vector<unsigned char> Bytes;

// ---- a bank process: the staged library's calls that no method reaches ----
using bankproc::Bank;
using bankproc::Kernel;

// A call that cannot be resolved or that fails gives "?" instead of a crash, and the "?" then
// shows up in the worker's answer where a serial number was expected.
std::string SerialOf(void* h)
{
    char serial[260] = {0};
    unsigned long len = sizeof serial;
    auto fn = Kernel<PFN_TQToken_GetDeviceSerialNumber>("TQToken_GetDeviceSerialNumber");
    return fn != nullptr && fn(h, serial, &len) == 0 ? serial : "?";
}

void CloseDevice(void* h)
{
    if (auto fn = Kernel<PFN_TQToken_CloseDevice>("TQToken_CloseDevice"))
        fn(h);
}

// A room of "-" is no output area.
int Room(const std::string& w)
{
    return w == "-" ? 0 : std::stoi(w);
}

// Runs in the worker process: one command line in, one answer line out. Words are split at spaces,
// so names and serial numbers come in as hex, and texts that may hold spaces go back as hex too.
// The result code is the first word of the answer, except for counts, which has no code.
std::string BankWork(const std::string& line)
{
    std::vector<std::string> w = words(line);
    if (w.empty())
        return "?";
    const std::string& c = w[0];
    if (c == "certbydn")
    {
        // certbydn DNHEX ROOM: rc, container type, key attribute, the key's
        // card index, the key's serial number, the certificate.
        std::string dn = TextOf(w[1]);
        void *hDevice = nullptr, *hContainer = nullptr, *hKey = nullptr;
        // len goes in as the room and comes back as the certificate's length. The buffer behind it
        // is fixed at 4096 bytes, so a command must not name a larger room.
        unsigned long long type = 0, keyAttr = 0, len = std::stoull(w[2]);
        std::vector<unsigned char> cert(4096, 0);
        int rc =
            Bank<int (*)(char*, void**, void**, void**, unsigned long long*, unsigned long long*,
                         unsigned char*, unsigned long long*)>("IN_GetCertByDN")(
                &dn[0], &hDevice, &hContainer, &hKey, &type, &keyAttr, cert.data(), &len);
        // A failure answers with the bare code, which is why the tests compare with "105" or
        // "2005" and nothing after it.
        if (rc != 0)
            return std::to_string(rc);
        unsigned char v[8] = {0};
        unsigned long n = sizeof v;
        // Stays -1 when the attribute cannot be read, a value that cannot pass for a card index in
        // the comparison.
        int64_t index = -1;
        if (Kernel<PFN_TQToken_GetKeyAttr>("TQToken_GetKeyAttr")(hKey, nullptr, 5, v, &n) == 0)
            memcpy(&index, v, 8);
        // The serial number is asked for while the device handle is open; the key handle is then
        // closed before the device it belongs to.
        std::string serial = SerialOf(hDevice);
        Kernel<PFN_TQToken_CloseKey>("TQToken_CloseKey")(hKey);
        CloseDevice(hDevice);
        // For an SM2 signature certificate with index 3 the answer reads "0 2 3 3 SERIAL DERHEX".
        // The word nocontainer is added only when the container handle stayed null, so a missing
        // handle breaks the comparison as well.
        return "0 " + std::to_string(type) + " " + std::to_string(keyAttr) + " " +
               std::to_string(index) + " " + serial + " " + tqtest::toHex(cert.data(), len) +
               (hContainer != nullptr ? "" : " nocontainer");
    }
    if (c == "mediaid" || c == "allcertdn" || c == "devicesn" || c == "cspname")
    {
        // NAME [ARGHEX] ROOM: rc, the length, the text written.
        int len = Room(w.back());
        // Filled with x and holding no zero byte, so the text read back below ends only where the
        // call itself wrote a terminator. The 16 bytes are slack beyond the room the call is told
        // of.
        std::vector<char> out(static_cast<size_t>(len) + 16, 'x');
        // A room of "-" passes a null pointer and length 0, the length query; a number passes a
        // real buffer with exactly that room.
        char* o = w.back() == "-" ? nullptr : out.data();
        // The argument is there only when three words came: "mediaid 27" has a room and no
        // argument, "cspname HEX 27" has both.
        std::string arg = w.size() > 2 ? TextOf(w[1]) : "";
        int count = -1;
        int rc = 0;
        if (c == "mediaid")
            rc = Bank<int (*)(char*, int*, int*)>("IN_GetMediaID")(o, &len, &count);
        else if (c == "allcertdn")
            rc = Bank<int (*)(char*, char*, int*)>("IN_GetAllCertDN")(&arg[0], o, &len);
        else if (c == "devicesn")
            rc = Bank<int (*)(char*, char*, int*)>("GetDeviceSN")(&arg[0], o, &len);
        else
            rc = Bank<int (*)(char*, char*, int*)>("GetCSPName")(&arg[0], o, &len);
        // The buffer is read only after success. A length query or a failure gives "-", so the
        // tests expect HexText("-") there, while the length the call left is reported in every
        // case.
        std::string text = o != nullptr && rc == 0 ? std::string(o) : "-";
        return std::to_string(rc) + " " + std::to_string(len) +
               (c == "mediaid" ? " " + std::to_string(count) : "") + " " + HexText(text);
    }
    if (c == "connect")
    {
        // Without an argument an empty serial number is passed on, which the tests expect to pick
        // the last key enumerated.
        std::string serial = w.size() > 1 ? TextOf(w[1]) : "";
        void* h = nullptr;
        int rc = Bank<int (*)(char*, void**)>("IN_ConnectbyKeyID")(&serial[0], &h);
        std::string s = rc == 0 ? SerialOf(h) : "-";
        if (rc == 0)
            CloseDevice(h);
        return std::to_string(rc) + " " + s;
    }
    if (c == "counts")
        return std::to_string(Bank<int (*)()>("GetListNum")()) + " " +
               std::to_string(Bank<int (*)()>("CheckDevice")()) + " " +
               std::to_string(Bank<int (*)()>("CheckWorkStatus")());
    return "unknown " + c;
}

using bankkeys::OpensslNames;

OpensslNames NamesOf(const Bytes& der)
{
    return bankkeys::NamesOf(der, kWork);
}

// ---- what the keys hold ----
const std::string kA10 = "A10", kA1 = "A1";
// Two Chinese characters each in UTF-8, three bytes to a character. So kZhang.substr(0, 3) in the
// lookup test is one whole character, a valid but partial name.
const std::string kZhang = "\xe5\xbc\xa0\xe4\xb8\x89", kLi = "\xe6\x9d\x8e\xe5\x9b\x9b",
                  kWang = "\xe7\x8e\x8b\xe4\xba\x94", kBank = "\xe9\x93\xb6\xe8\xa1\x8c";

// The first two values index the issuers array in WriteCertificates, so their order must match it.
// kNone is 2, one past the end of that array, and has to be skipped before any indexing.
enum IssuerId
{
    kCa1,
    kSm2Root,
    kNone
};

struct PlannedPair
{
    unsigned long usage;  // 1 exchange, 2 signature
    IssuerId issuer;      // kNone: no certificate
};

// One container to be made. The subject is shared by the certificates of all its pairs, so a
// container with two certificates has one DN for both.
struct PlannedContainer
{
    // Index into s_serials, the kernel's order, not the order in which the simulators were
    // started.
    size_t key;
    const char* name;
    unsigned long type;  // 1 RSA, 2 SM2
    std::vector<tqtest::NameEntry> subject;
    std::vector<PlannedPair> pairs;  // in the order they are made
};

// The helpers and tests lean on this data. Container names are unique over all keys because ForDn
// searches by name alone, and each container has at least one pair because pairs[0] is read.
// Common names differ between containers so that a DN leads to one key. The exchange pair stands
// before the signature pair because ExpectedList follows the order of writing.
std::vector<PlannedContainer> Plan()
{
    return {
        // The first key: two RSA containers, one with both certificates.
        {0,
         "rsa-both",
         1,
         {{"C", "CN"}, {"ST", "Shanghai"}, {"O", "Bank"}, {"CN", kA10}},
         {{1, kSm2Root}, {2, kCa1}}},
        {0, "rsa-two", 1, {{"C", "CN"}, {"O", kBank}, {"CN", kZhang}}, {{2, kCa1}}},
        // The second: an RSA container, then SM2 ones (the first key has none).
        {1, "rsa-b", 1, {{"C", "CN"}, {"ST", "Shanghai"}, {"CN", kA1}}, {{2, kCa1}}},
        {1,
         "sm2-both",
         2,
         {{"C", "CN"}, {"ST", "Shanghai"}, {"O", kBank}, {"title", "SM2 user"}, {"CN", kLi}},
         {{1, kCa1}, {2, kSm2Root}}},
        {1, "sm2-exch", 2, {{"C", "CN"}, {"title", "Staff"}, {"CN", kWang}}, {{1, kSm2Root}}},
        // The third: a key pair and no certificate.
        {2, "no-cert", 2, {}, {{2, kNone}}},
    };
}

// What is known of one certificate that a key has accepted; pairs without a certificate leave no
// record.
struct Written
{
    size_t key;
    std::string container;
    unsigned long usage;
    long index;  // the card key index, the certificate's id
    Bytes der;
    OpensslNames names;
};

// Set-up fills s_serials first and s_written after it. SimOf and Control need the former,
// ExpectedList and ForDn the latter. Neither changes afterwards, so the references ForDn hands out
// stay valid through the tests.
class BankKeysE2e : public ::testing::Test
{
protected:
    // The order matters: old daemon and names are cleared first, the simulators run before the
    // launcher, and the keys must be seen before anything is written. The certificates are on the
    // keys before the browser and the bank worker start.
    static void SetUpTestSuite()
    {
        tqtest::PrepareEnvironment();
        ASSERT_TRUE(tqtest::StopPrivateDaemon());
        ktest::removeNames();
        for (const char* unit : {"kb01", "kb02", "kb03"})
        {
            std::unique_ptr<keysim::SimProcess> sim =
                tqtest::StartSim(unit, {"--unit", unit, "--program-id", "1001"});
            ASSERT_NE(sim, nullptr);
            // s_sims takes over ownership here; TearDownTestSuite deletes the pointers.
            s_sims.push_back(sim.release());
        }
        ASSERT_EQ(tqtest::RunLauncher(), 0);
        ASSERT_TRUE(tqtest::WaitForKeys(3));
        ASSERT_TRUE(s_chain.StartDaemon(3));
        WriteCertificates();
        ASSERT_TRUE(s_chain.StartBrowser(kWork + "/keys-browser"));
        s_bank = new ktest::Worker(BankWork);
    }
    // Goes from the outside in: the bank worker and the chain end first, then the daemon, and the
    // simulators they talked to last.
    static void TearDownTestSuite()
    {
        delete s_bank;
        s_bank = nullptr;
        s_chain.Stop();
        EXPECT_TRUE(tqtest::StopPrivateDaemon());
        for (keysim::SimProcess* s : s_sims)
            delete s;
        s_sims.clear();
        ktest::removeNames();
    }

    // Key pairs made on the keys, containers, and OpenSSL's certificates of
    // the pairs written, through the writer's kernel.
    static void WriteCertificates()
    {
        ASSERT_TRUE(s_chain.StartWriter());
        // The answer is the code followed by one serial number for each key, hence four words for
        // three keys.
        std::vector<std::string> e = words(s_chain.writer->Ask("enum", 30000));
        ASSERT_EQ(e.size(), 4u) << "three keys";
        ASSERT_EQ(e[0], "0");
        // This order fixes the key numbers for the whole suite: key 1 in the plan, in Control and
        // in the tests is s_serials[1].
        s_serials.assign(e.begin() + 1, e.end());
        for (size_t k = 0; k < 3; ++k)
            ASSERT_EQ(s_chain.writer->Ask("verify " + std::to_string(k), 30000), "0");
        // In IssuerId order. The digest goes with the issuer's own key, not with the certified
        // one: the SM2 root signs with SM3 even over the RSA exchange key of rsa-both, and ca1
        // signs with SHA-256 even over the SM2 exchange key of sm2-both.
        tqtest::CertIssuer issuers[2] = {
            tqtest::LoadIssuer(KEYSIM_PKI_TRUSTED_DIR "/ca1.der",
                               KEYSIM_PKI_ISSUER_DIR "/ca1.key.pem", EVP_sha256()),
            tqtest::LoadIssuer(KEYSIM_PKI_ISSUER_DIR "/sm2root.cert.der",
                               KEYSIM_PKI_ISSUER_DIR "/sm2root.key.pem", EVP_sm3())};
        ASSERT_TRUE(issuers[0].cert && issuers[0].key && issuers[1].cert && issuers[1].key);
        for (const PlannedContainer& c : Plan())
        {
            const std::string key = std::to_string(c.key);
            // Two words come back, the code and a value that names the container in the bindkey
            // and status commands below.
            std::vector<std::string> made = words(s_chain.writer->Ask(
                "container " + key + " " + c.name + " " + std::to_string(c.type)));
            ASSERT_EQ(made.size(), 2u) << c.name;
            ASSERT_EQ(made[0], "0");
            for (const PlannedPair& p : c.pairs)
            {
                // Four words come back: the code, the value bindkey takes, the card key index and
                // the public key in hex. Making a pair gets the longest wait of the writer's
                // commands, two minutes.
                std::vector<std::string> g = words(s_chain.writer->Ask(
                    "gen " + key + (c.type == 1 ? " 20000 " : " 10000 ") + std::to_string(p.usage),
                    120000));
                ASSERT_EQ(g.size(), 4u) << c.name << ": " << (g.empty() ? "" : g[0]);
                ASSERT_EQ(s_chain.writer->Ask("bindkey " + made[1] + " " + g[1]), "0");
                // The pair is made and bound all the same, so the third key holds a pair without a
                // certificate. Leaving here also keeps kNone from being used as an index below.
                if (p.issuer == kNone)
                    continue;
                tqtest::PkeyPtr pub = bankkeys::PublicKeyOf(Unhex(g[3]));
                ASSERT_TRUE(pub) << c.name;
                tqtest::CertSpec spec;
                spec.subject = c.subject;
                spec.extensions = {{NID_key_usage, p.usage == 2
                                                       ? "critical,digitalSignature,nonRepudiation"
                                                       : "critical,keyEncipherment,keyAgreement"}};
                Written wr;
                wr.key = c.key;
                wr.container = c.name;
                wr.usage = p.usage;
                wr.index = std::stol(g[2]);
                wr.der = tqtest::IssueCert(spec, pub.get(), &issuers[p.issuer]);
                ASSERT_FALSE(wr.der.empty());
                // The certificate is written under the index its pair received, so one number
                // stands for both; the tests expect that number back from certbydn.
                ASSERT_EQ(
                    s_chain.writer->Ask("wcert " + key + " " + g[2] + " " + Hex(wr.der), 30000),
                    "0");
                wr.names = NamesOf(wr.der);
                ASSERT_FALSE(wr.names.subjectCN.empty());
                // Recorded only once the key has accepted the certificate, so s_written is in
                // writing order, which ExpectedList relies on.
                s_written.push_back(wr);
            }
            // Certificates written: the container's status says so.
            if (c.pairs[0].issuer != kNone)
            {
                ASSERT_EQ(s_chain.writer->Ask("status " + made[1] + " 5"), "0");
            }
        }
        // Closes what the enum above opened. A test that uses the writer's keys later has to ask
        // for enum again and close afterwards.
        ASSERT_EQ(s_chain.writer->Ask("close"), "0");
    }

    static Json::Value Ask(const std::string& request)
    {
        // EXPECT is used because ASSERT cannot return from a function that gives a value. After a
        // failure the reply goes back as it stands, with the failure already recorded.
        Json::Value reply;
        EXPECT_TRUE(s_chain.browser != nullptr && s_chain.browser->Ask(request, &reply, 60000))
            << request.substr(0, 80);
        return reply;
    }
    // One method through the browser: its error and data.
    static std::pair<int, std::string> Method(const std::string& name,
                                              const std::vector<Json::Value>& elements = {},
                                              bool withParam = false)
    {
        Json::Value r = Ask(tqtest::BankRequest(name, elements, withParam || !elements.empty()));
        // The reply has to name the method asked for, so an answer that belongs to another request
        // is noticed.
        EXPECT_EQ(r["Method"].asString(), name);
        return {r["error"].asInt(), r["data"].asString()};
    }
    // The serial number a key gives itself: its serial text up to the ';'
    // that ends the program id.
    static std::string SimSerial(keysim::SimProcess* s)
    {
        keysim::KeysimClient c;
        std::string text = c.Connect(s->SocketPath()) ? TextOf(c.InfoValue("serialtext")) : "";
        return text.substr(0, text.find(';'));
    }
    static std::vector<std::string> SimSerials()
    {
        // Sorted, because the simulators' start order need not be the kernel's order; only the
        // sets of serial numbers can be compared.
        std::vector<std::string> serials;
        for (keysim::SimProcess* s : s_sims)
            serials.push_back(SimSerial(s));
        std::sort(serials.begin(), serials.end());
        return serials;
    }
    static std::vector<std::string> Sorted(std::vector<std::string> v)
    {
        std::sort(v.begin(), v.end());
        return v;
    }
    static std::vector<std::string> Split(const std::string& list)
    {
        std::vector<std::string> out;
        std::istringstream in(list);
        for (std::string s; std::getline(in, s, '|');)
            out.push_back(s);
        return out;
    }
    static keysim::SimProcess* SimOf(size_t key)
    {
        // Asks each simulator for its serial text at each call. That works for an unplugged key
        // too, since the control channel still answers, and this is how a key gets plugged back.
        for (keysim::SimProcess* s : s_sims)
            if (SimSerial(s) == s_serials.at(key))
                return s;
        return nullptr;
    }
    static std::string Control(size_t key, const std::string& command)
    {
        keysim::KeysimClient c;
        keysim::SimProcess* s = SimOf(key);
        // An empty string when no simulator matches or the connection fails, so a caller that
        // looks for "ok" at the start fails instead of going on.
        return s != nullptr && c.Connect(s->SocketPath()) ? c.Control(command) : "";
    }
    // "issuer|subject" of a key's certificates, as OpenSSL names them, in the
    // order they were written (containers in creation order, the exchange
    // certificate first).
    static std::string ExpectedList(size_t key)
    {
        // Certificates are joined by "||", issuer and subject by "|". With R for the SM2 root's
        // name and C for ca1's, key 0 gives "R|A10||C|A10||C|" and then kZhang. A key without
        // certificates gives an empty string.
        std::string list;
        for (const Written& w : s_written)
            if (w.key == key)
                list += (list.empty() ? "" : "||") + w.names.issuerCN + "|" + w.names.subjectCN;
        return list;
    }
    // The certificate IN_GetCertByDN must give for a container's DN: the
    // signature certificate, else the exchange certificate.
    static const Written& ForDn(const std::string& container)
    {
        // The first match is taken and a signature certificate replaces it: for sm2-both the
        // exchange certificate is found first and then gives way, for sm2-exch it stays. The
        // container must have a written certificate, since the pointer is followed unchecked;
        // "no-cert" must not be asked for.
        const Written* found = nullptr;
        for (const Written& w : s_written)
            if (w.container == container && (found == nullptr || w.usage == 2))
                found = &w;
        return *found;
    }
    // Waits until the browser sees the number of keys.
    static void WaitForBankKeys(size_t n)
    {
        long deadline = tqtest::NowMs() + 30000;
        std::pair<int, std::string> m;
        do
        {
            m = Method("getMediaIDCounts");
            // Compares a single digit, so n must lie between 0 and 9. Only the data is looked at,
            // because with no key the method answers "0" together with an error code.
            if (m.second == std::string(1, static_cast<char>('0' + n)))
                return;
            tqtest::SleepMs(200);
        } while (tqtest::NowMs() < deadline);
        FAIL() << "the bank never saw " << n << " keys: " << m.second;
    }

    // Owned here and kept in start order; use SimOf to get from a key number to its simulator.
    static std::vector<keysim::SimProcess*> s_sims;
    static tqtest::BankChain s_chain;
    static ktest::Worker* s_bank;
    static std::vector<std::string> s_serials;  // in the kernel's order
    static std::vector<Written> s_written;
};
std::vector<keysim::SimProcess*> BankKeysE2e::s_sims;
tqtest::BankChain BankKeysE2e::s_chain;
ktest::Worker* BankKeysE2e::s_bank = nullptr;
std::vector<std::string> BankKeysE2e::s_serials;
std::vector<Written> BankKeysE2e::s_written;
}  // namespace

TEST_F(BankKeysE2e, TheBrowserListsTheBankKeysAndTheirCertificates)
{
    ASSERT_EQ(s_serials.size(), 3u);
    EXPECT_EQ(Sorted(s_serials), SimSerials()) << "the keys' own serial texts";
    const std::string all = s_serials[0] + "|" + s_serials[1] + "|" + s_serials[2];
    EXPECT_EQ(Method("getMediaID"), std::make_pair(KFB_OK, all));
    EXPECT_EQ(Method("checkDevice"), std::make_pair(KFB_OK, std::string("1")));
    EXPECT_EQ(Method("getMediaIDCounts"), std::make_pair(KFB_OK, std::string("3")));
    EXPECT_EQ(Method("checkWorkStatus"), std::make_pair(KFB_OK, std::string("1")));

    // Each key's certificates: issuer and subject names, the exchange
    // certificate of a container first.
    for (size_t k = 0; k < 2; ++k)
    {
        std::string expected = ExpectedList(k);
        // Makes sure that the key has more than one certificate, as the order of the list would
        // otherwise not be tested.
        ASSERT_NE(expected.find("||"), std::string::npos);
        EXPECT_EQ(Method("GetAllCertDN", {"", s_serials[k]}), std::make_pair(KFB_OK, expected))
            << "key " << k;
    }
    const std::string sm2RootCn = NamesOf(ForDn("sm2-exch").der).issuerCN;
    const std::string ca1Cn = NamesOf(ForDn("rsa-b").der).issuerCN;
    // rfind with position 0 tests for a prefix. This pins the order with names written out,
    // independently of the loop that built the list.
    EXPECT_EQ(ExpectedList(0).rfind(sm2RootCn + "|" + kA10 + "||" + ca1Cn + "|" + kA10 + "||", 0),
              0u)
        << "the exchange certificate (under the SM2 root) before the signature certificate";
    EXPECT_NE(ExpectedList(1).find(ca1Cn + "|" + kLi + "||" + sm2RootCn + "|" + kLi),
              std::string::npos);
    // If both issuers had the same name, the two order checks above would hold for either order.
    EXPECT_NE(sm2RootCn, ca1Cn);
    EXPECT_EQ(Method("GetAllCertDN", {"", s_serials[2]}),
              std::make_pair(KFB_ERR_NO_CERT, std::string()))
        << "a key without certificates";
    // The last key is the one without certificates, so this code shows that the empty serial
    // number reached that key; either other key would have returned a list.
    EXPECT_EQ(Method("GetAllCertDN", {"", ""}).first, KFB_ERR_NO_CERT)
        << "no serial number: the last key enumerated";
    EXPECT_EQ(Method("GetAllCertDN", {""}).first, KFB_ERR_NO_CERT) << "no element 1";
    EXPECT_EQ(Method("GetAllCertDN", {"", "KSIMzz991001;"}).first, KFB_ERR_NOT_LOADED);

    // The key of every subject, by the DN OpenSSL prints.
    for (const Written& w : s_written)
    {
        SCOPED_TRACE(w.names.subject);
        EXPECT_EQ(Method("getDeviceID", {"", w.names.subject}),
                  std::make_pair(KFB_OK, s_serials[w.key]));
        EXPECT_EQ(Method("getDeviceID", {"", w.names.subjectCN}),
                  std::make_pair(KFB_OK, s_serials[w.key]))
            << "a common name alone";
        EXPECT_EQ(Method("getCSPName", {"", w.names.subject}), std::make_pair(KFB_OK, kCsp));
    }
    // Common names compared whole: no subject is found by a part of its name.
    for (const std::string& dn :
         {std::string("C=CN, CN=A"), std::string("C=CN, ST=Shanghai, CN=A100"),
          std::string("C=CN, CN="), std::string(""), std::string("Shanghai"),
          std::string("CN=") + kZhang.substr(0, 3)})
    {
        // "A" is the beginning of A1 and A10, "A100" goes beyond A10, "Shanghai" is a value of ST
        // and not a common name, and the last entry is the first character of kZhang.
        EXPECT_EQ(Method("getDeviceID", {"", dn}),
                  std::make_pair(KFB_ERR_NO_SUBJECT, std::string()))
            << dn;
        EXPECT_EQ(Method("getCSPName", {"", dn}).first, KFB_ERR_NO_SUBJECT) << dn;
    }
    // The first key is enumerated first and A1 is the beginning of A10, so a comparison by prefix
    // would answer with s_serials[0] here.
    EXPECT_EQ(Method("getDeviceID", {"", "C=CN, CN=" + kA1}), std::make_pair(KFB_OK, s_serials[1]))
        << "A1 is on the second key, A10 on the first";
}

TEST_F(BankKeysE2e, TheCertificateOfEachDnIsTheOneOpensslMade)
{
    for (const char* container : {"rsa-both", "rsa-two", "rsa-b", "sm2-both", "sm2-exch"})
    {
        const Written& w = ForDn(container);
        SCOPED_TRACE(std::string(container) + ": " + w.names.subject);
        // Container type 2 for SM2 and 1 for RSA, then key attribute 3 for a signature certificate
        // and 4 for an exchange one. So rsa-both starts with "0 1 3", since its signature
        // certificate is preferred, and sm2-exch with "0 2 4".
        std::string expected = "0 " + std::string(strstr(container, "sm2") ? "2" : "1") + " " +
                               (w.usage == 2 ? "3" : "4") + " " + std::to_string(w.index) + " " +
                               s_serials[w.key] + " " + Hex(w.der);
        EXPECT_EQ(s_bank->Ask("certbydn " + HexText(w.names.subject) + " 4096", 30000), expected);
        // The common name alone, with a title for the SM2 ones.
        std::string byName =
            (strstr(container, "sm2") ? "title=S, CN=" : "CN=") + w.names.subjectCN;
        EXPECT_EQ(s_bank->Ask("certbydn " + HexText(byName) + " 4096", 30000), expected);
        // Too little room for the certificate.
        EXPECT_EQ(s_bank->Ask("certbydn " + HexText(w.names.subject) + " " +
                                  std::to_string(w.der.size() - 1),
                              30000),
                  "105");
    }
    // An SM2 DN looks in SM2 containers only, an RSA DN in RSA ones.
    EXPECT_EQ(s_bank->Ask("certbydn " + HexText("C=CN, CN=" + kLi) + " 4096", 30000), "2005");
    EXPECT_EQ(s_bank->Ask("certbydn " + HexText("title=SM2, CN=" + kA10) + " 4096", 30000), "2005");
    EXPECT_EQ(s_bank->Ask("certbydn " + HexText("CN=A") + " 4096", 30000), "2005");
    EXPECT_EQ(s_bank->Ask("certbydn " + HexText("CN=") + " 4096", 30000), "2005");
    // With no room at all the answer is still 2005 and not 105: an unknown name is reported ahead
    // of the missing room.
    EXPECT_EQ(s_bank->Ask("certbydn " + HexText("CN=x") + " 0", 30000), "2005");

    // The slot's cache entry of a lower index deleted: each certificate still
    // comes from its own entry, and the deleted one from the key.
    const Written& low = ForDn("rsa-b");
    const Written& high = ForDn("sm2-both");
    // The deleted entry must be the lower one on the same key. Only then would a lookup that
    // counts entries, instead of going by index, slip to the wrong certificate.
    ASSERT_LT(low.index, high.index);
    ASSERT_EQ(low.key, high.key);
    // The writer was closed at the end of set-up, so the keys are enumerated again before delmem
    // can name one.
    ASSERT_EQ(words(s_chain.writer->Ask("enum", 30000)).size(), 4u);
    ASSERT_EQ(s_chain.writer->Ask("delmem " + std::to_string(low.key) + " " +
                                  std::to_string(low.index) + " " + Hex(low.der)),
              "0");
    ASSERT_EQ(s_chain.writer->Ask("close"), "0");
    auto certFileRead = [&](long index)
    {
        char select[32];
        // The command that selects the certificate's file, as it appears in the key's log: the
        // file id is 0x8000 plus the index, so index 3 gives 00A40200028003.
        snprintf(select, sizeof select, "00A4020002%04lX", 0x8000 + index);
        std::string log = Control(low.key, "log");
        return log.find(select) != std::string::npos;
    };
    // Earlier reads would leave the same select commands in the log. Clearing it here makes the
    // log speak only for the two requests that follow.
    ASSERT_EQ(Control(low.key, "log clear").rfind("ok", 0), 0u);
    EXPECT_EQ(
        s_bank->Ask("certbydn " + HexText(high.names.subject) + " 4096", 30000),
        "0 2 3 " + std::to_string(high.index) + " " + s_serials[high.key] + " " + Hex(high.der));
    EXPECT_FALSE(certFileRead(high.index)) << "taken from the cache entry of its index";
    EXPECT_EQ(s_bank->Ask("certbydn " + HexText(low.names.subject) + " 4096", 30000),
              "0 1 3 " + std::to_string(low.index) + " " + s_serials[low.key] + " " + Hex(low.der));
    EXPECT_TRUE(certFileRead(low.index)) << "an empty entry: read from the key";
}

TEST_F(BankKeysE2e, TheInternalCallsAnswerLengthsAndStayInTheirRoom)
{
    const std::string all = s_serials[0] + "|" + s_serials[1] + "|" + s_serials[2];
    // n counts the text alone and n1 the text with its terminator. n1 is the room that is needed
    // and the length reported by a query or a refusal; after success the length comes back as n.
    const std::string n = std::to_string(all.size());
    const std::string n1 = std::to_string(all.size() + 1);
    EXPECT_EQ(s_bank->Ask("mediaid -", 30000), "0 " + n1 + " 3 " + HexText("-"))
        << "the exact length with the terminator";
    EXPECT_EQ(s_bank->Ask("mediaid " + n, 30000), "1004 " + n1 + " 3 " + HexText("-"));
    EXPECT_EQ(s_bank->Ask("mediaid " + n1, 30000), "0 " + n + " 3 " + HexText(all));
    EXPECT_EQ(s_bank->Ask("counts", 30000), "3 1 1");

    const std::string list = ExpectedList(1);
    std::string got = s_bank->Ask("allcertdn " + HexText(s_serials[1]) + " -", 30000);
    EXPECT_EQ(words(got)[0], "0");
    // Only a lower bound: the length query may ask for more than the list needs, whereas the
    // refusal below gives the exact size.
    EXPECT_GE(std::stoul(words(got)[1]), list.size() + 1) << "the length query holds the list";
    EXPECT_EQ(s_bank->Ask("allcertdn " + HexText(s_serials[1]) + " " + std::to_string(list.size()),
                          30000),
              "1004 " + std::to_string(list.size() + 1) + " " + HexText("-"));
    EXPECT_EQ(s_bank->Ask("allcertdn " + HexText(s_serials[1]) + " 65536", 30000),
              "0 " + std::to_string(list.size()) + " " + HexText(list));

    const Written& w = ForDn("sm2-exch");
    const std::string serialLen = std::to_string(s_serials[w.key].size());
    const std::string serialLen1 = std::to_string(s_serials[w.key].size() + 1);
    EXPECT_EQ(s_bank->Ask("devicesn " + HexText(w.names.subject) + " -", 30000),
              "0 " + serialLen1 + " " + HexText("-"))
        << "the length query asks for the terminator too";
    EXPECT_EQ(s_bank->Ask("devicesn " + HexText(w.names.subject) + " " + serialLen, 30000),
              "1004 " + serialLen1 + " " + HexText("-"));
    EXPECT_EQ(s_bank->Ask("devicesn " + HexText(w.names.subject) + " " + serialLen1, 30000),
              "0 " + serialLen + " " + HexText(s_serials[w.key]))
        << "the length the query gave is enough";
    EXPECT_EQ(s_bank->Ask("devicesn " + HexText(w.names.subject) + " 260", 30000),
              "0 " + serialLen + " " + HexText(s_serials[w.key]));
    // The name has 26 characters, 27 with the terminator. Unlike the serial number call, this one
    // still reports 27 after success.
    EXPECT_EQ(s_bank->Ask("cspname " + HexText(w.names.subject) + " -", 30000),
              "0 27 " + HexText("-"));
    EXPECT_EQ(s_bank->Ask("cspname " + HexText(w.names.subject) + " 27", 30000),
              "0 27 " + HexText(kCsp));
    EXPECT_EQ(s_bank->Ask("cspname " + HexText("CN=nobody") + " 27", 30000),
              "1006 27 " + HexText("-"));

    for (size_t k = 0; k < 3; ++k)
        EXPECT_EQ(s_bank->Ask("connect " + HexText(s_serials[k]), 30000), "0 " + s_serials[k]);
    // No argument means an empty serial number; the serial number in the answer shows which key
    // was opened.
    EXPECT_EQ(s_bank->Ask("connect", 30000), "0 " + s_serials[2]) << "the last key enumerated";
    EXPECT_EQ(s_bank->Ask("connect " + HexText("KSIMzz991001;"), 30000), "101 -");
}

TEST_F(BankKeysE2e, AStagedPrefixThatNoKeyHasListsNoKey)
{
    if (!tqtest::StageCopyAvailable())
        GTEST_SKIP() << "needs unshare and mount (root)";
    std::ifstream in(TQ_PATH_CONFIG_FILE, std::ios::binary);
    std::string ini((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The exact line is searched for and its absence ends the test, since an unchanged file would
    // leave the keys listed and prove nothing about the prefix.
    size_t at = ini.find("BankSerialPrefix = KS");
    ASSERT_NE(at, std::string::npos) << "the staged prefix";
    ini.replace(at, strlen("BankSerialPrefix = KS"), "BankSerialPrefix = XX");
    std::string file = tqtest::WriteWorkFile(kWork, "Config-XX.ini", ini);
    // The changed settings go to a kfbhost started just for this test and spoken to over pipes,
    // not to the one behind the browser.
    tqtest::HostPipes host(
        tqtest::InStageCopy({{file, TQ_PATH_CONFIG_FILE}}, {TQ_PATH_BIN_DIR "kfbhost"}));
    ASSERT_TRUE(host.Started());
    const std::string list = ExpectedList(0);
    // The replies are compared as whole texts. Here getMediaID succeeds with an empty list,
    // because keys are present but do not match the prefix; with no key plugged in, the last test
    // expects an error from the same method.
    struct Case
    {
        std::string request;
        std::string reply;
    } cases[] = {
        {R"({"Method":"getMediaID"})", R"({"Method":"getMediaID","error":0,"data":""})"},
        {R"({"Method":"checkDevice"})", R"({"Method":"checkDevice","error":268435457,"data":"0"})"},
        {R"({"Method":"getMediaIDCounts"})",
         R"({"Method":"getMediaIDCounts","error":268435457,"data":"0"})"},
        {R"({"Method":"checkWorkStatus"})",
         R"({"Method":"checkWorkStatus","error":268435457,"data":"0"})"},
        // A key named by its serial number is still found.
        {tqtest::BankRequest("GetAllCertDN", {"", s_serials[0]}),
         R"({"Method":"GetAllCertDN","error":0,"data":")" + list + "\"}"},
    };
    // All requests are written before a reply is read, so the loop below also checks that the host
    // answers in the order of the requests.
    for (const Case& c : cases)
        ASSERT_TRUE(host.Write(tqtest::Frame(c.request)));
    for (const Case& c : cases)
    {
        std::string got;
        ASSERT_TRUE(host.Reply(&got, 60000));
        EXPECT_EQ(got, c.reply);
    }
    // The end of its input is the host's signal to finish; it must then exit by itself with code
    // 0.
    host.CloseInput();
    EXPECT_EQ(host.Wait(30000), 0);
}

// Defined last for a reason: plugging keys back may change their order in the kernel, while
// earlier tests compare lists in the order of s_serials. A new test that depends on that order
// belongs above this one.
TEST_F(BankKeysE2e, AKeyUnpluggedBetweenCallsAndNoKeyAtAll)
{
    const Written& onB = ForDn("rsa-b");
    ASSERT_EQ(Control(1, "unplug").rfind("ok", 0), 0u);
    WaitForBankKeys(2);
    EXPECT_EQ(Method("getMediaID"), std::make_pair(KFB_OK, s_serials[0] + "|" + s_serials[2]));
    EXPECT_EQ(Method("GetAllCertDN", {"", s_serials[1]}).first, KFB_ERR_NOT_LOADED);
    EXPECT_EQ(Method("GetAllCertDN", {"", s_serials[0]}), std::make_pair(KFB_OK, ExpectedList(0)));
    // Other keys are still there, so the name is simply not found. The same request with no key at
    // all answers KFB_ERR_NOT_LOADED further down.
    EXPECT_EQ(Method("getDeviceID", {"", onB.names.subject}).first, KFB_ERR_NO_SUBJECT);
    EXPECT_EQ(s_bank->Ask("certbydn " + HexText(onB.names.subject) + " 4096", 30000), "2005");

    ASSERT_EQ(Control(1, "plug").rfind("ok", 0), 0u);
    WaitForBankKeys(3);
    // The key plugged back may sit on another reader now.
    std::pair<int, std::string> back = Method("getMediaID");
    EXPECT_EQ(back.first, KFB_OK);
    // Compared as sets, because the order may have changed; the requests after this name the key
    // by serial number or DN and do not depend on it.
    EXPECT_EQ(Sorted(Split(back.second)), Sorted(s_serials)) << back.second;
    EXPECT_EQ(Method("GetAllCertDN", {"", s_serials[1]}), std::make_pair(KFB_OK, ExpectedList(1)));
    EXPECT_EQ(Method("getDeviceID", {"", onB.names.subject}), std::make_pair(KFB_OK, s_serials[1]));

    for (size_t k = 0; k < 3; ++k)
        ASSERT_EQ(Control(k, "unplug").rfind("ok", 0), 0u);
    WaitForBankKeys(0);
    struct Case
    {
        std::string name;
        std::vector<Json::Value> elements;
        int code;
        std::string data;
    } cases[] = {
        {"getMediaID", {}, KFB_ERR_NOT_LOADED, ""},
        {"checkDevice", {}, KFB_ERR_REQUEST, "0"},
        {"getMediaIDCounts", {}, KFB_ERR_REQUEST, "0"},
        {"checkWorkStatus", {}, KFB_ERR_REQUEST, "0"},
        {"GetAllCertDN", {"", s_serials[0]}, KFB_ERR_NOT_LOADED, ""},
        {"getDeviceID", {"", onB.names.subject}, KFB_ERR_NOT_LOADED, ""},
        {"getCSPName", {"", onB.names.subject}, KFB_ERR_NOT_LOADED, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Method(c.name, c.elements), std::make_pair(c.code, c.data)) << c.name;
    // The internal call gives 2005 here just as it did with two keys left; it does not tell an
    // absent key from an unknown name as the page's methods do.
    EXPECT_EQ(s_bank->Ask("certbydn " + HexText(onB.names.subject) + " 4096", 30000), "2005");
    EXPECT_EQ(s_bank->Ask("counts", 30000), "0 0 0");

    for (size_t k = 0; k < 3; ++k)
        ASSERT_EQ(Control(k, "plug").rfind("ok", 0), 0u);
    // Waits for the count so that the test ends with the keys visible to the bank again, not
    // merely told to plug in.
    WaitForBankKeys(3);
}
