// The bank library's calls with an area for their answer, called by a local
// program of the library over the real chain (the private PC/SC daemon, the
// staged key daemon, a simulated key of program 1001 with an RSA and an SM2
// signature pair): an area too small for the answer is refused before the
// key or the holder is asked, with the length needed where the call gives
// one, and an area of that length then takes the answer. keysim's log shows
// what reached the key; its PIN record, the tries. kfbhost always passes
// 64 KiB: these areas come only from such local programs.
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "BankChain.h"
#include "BankKeyDaemon.h"
#include "BankKeyWriter.h"
#include "BankProcess.h"
#include "BankRequests.h"
#include "E2eSupport.h"
#include "KernelTestRoot.h"
#include "KfbResultCodes.h"
#include "LoadTQToken.h"
#include "TestFiles.h"
#include "UserCerts.h"
#include "keysim_paths.h"
#include "tq_paths.h"

namespace
{
using bankkeys::HexText;
using bankkeys::TextOf;
using bankkeys::Unhex;
using bankproc::Bank;
using bankproc::Kernel;
using ktest::words;
typedef std::vector<unsigned char> Bytes;
typedef unsigned long long u64;

const std::string kWork = DEVICE_E2E_WORK;
const std::string kBirthId = "0102A0B0C0D0E0F0112233445566778899AABBCCDDEEFF4B4C3031";

std::string Code(int rc)
{
    return std::to_string(rc);
}

// ---- the local program: one call of the library per line, with the area
// the line gives ----
void* g_device = nullptr;

// The area a line names: "-" for none.
struct Area
{
    explicit Area(const std::string& w) : given(w != "-"), len(given ? std::stoi(w) : 0)
    {
        bytes.assign(static_cast<size_t>(given && len > 0 ? len : 0) + 16, 'x');
    }
    char* Out() { return given ? bytes.data() : nullptr; }
    bool given;
    int len;
    std::vector<char> bytes;
};

std::string AreaWork(const std::string& line)
{
    std::vector<std::string> w = words(line);
    if (w.empty())
        return "?";
    const std::string& c = w[0];
    if (c == "connect" && w.size() == 2)
    {
        std::string serial = TextOf(w[1]);
        return Code(Bank<int (*)(char*, void**)>("IN_ConnectbyKeyID")(&serial[0], &g_device));
    }
    if (c == "getsig" && w.size() == 4)
    {
        // getsig DNHEX SIGROOM CERTROOM: the code and both lengths.
        std::string dn = TextOf(w[1]), data = "local data";
        Area sig(w[2]), cert(w[3]);
        int rc = Bank<int (*)(char*, int, char*, int, char*, void*, char*, int*, char*, int*)>(
            "GetSignature")(&data[0], static_cast<int>(data.size()), &dn[0],
                            static_cast<int>(dn.size()), nullptr, nullptr, sig.Out(), &sig.len,
                            cert.Out(), &cert.len);
        return Code(rc) + " " + std::to_string(sig.len) + " " + std::to_string(cert.len);
    }
    if (c == "signdata" && w.size() == 4)
    {
        // signdata CONTAINER HASHID ROOM: IN_SignData with the container's
        // signature key on the connected key; the code and the length.
        void* hc = nullptr;
        if (Kernel<PFN_TQToken_OpenContainer>("TQToken_OpenContainer")(g_device, w[1].c_str(),
                                                                       &hc) != 0)
            return "no container";
        unsigned char v[8] = {0};
        unsigned long n = sizeof v;
        int64_t k = 0;
        if (Kernel<PFN_TQToken_GetContainerAttr>("TQToken_GetContainerAttr")(hc, 3, v, &n) != 0)
            return "no key";
        memcpy(&k, v, 8);
        void* key = reinterpret_cast<void*>(static_cast<intptr_t>(k));
        unsigned char blob[4096];
        unsigned long blobLen = sizeof blob;
        if (Kernel<PFN_TQToken_GetKeyAttr>("TQToken_GetKeyAttr")(key, g_device, 2, blob,
                                                                 &blobLen) != 0)
            return "no blob";
        unsigned char data[] = {'a', 'r', 'e', 'a'};
        std::vector<unsigned char> sig(4096, 0);
        u64 sigLen = std::stoull(w[3]);
        int rc = Bank<int (*)(void*, void*, unsigned char*, int, unsigned char*, u64,
                              unsigned char*, u64*)>("IN_SignData")(
            g_device, key, blob, std::stoi(w[2]), data, sizeof data, sig.data(), &sigLen);
        Kernel<PFN_TQToken_CloseContainer>("TQToken_CloseContainer")(hc);
        return Code(rc) + " " + std::to_string(sigLen);
    }
    if ((c == "attest1" || c == "attest") && w.size() == 4)
    {
        // attest1|attest SERIALHEX BLOBHEX ROOM: IN_GetSinglePubKeySignValue
        // or GetPubKeySignValue; the code and the length.
        std::string serial = TextOf(w[1]);
        Bytes blob = Unhex(w[2]);
        char random4[4] = {1, 2, 3, 4};
        Area out(w[3]);
        typedef int (*Fn)(char*, char*, char*, int, char*, int*);
        int rc = Bank<Fn>(c == "attest1" ? "IN_GetSinglePubKeySignValue" : "GetPubKeySignValue")(
            random4, &serial[0], reinterpret_cast<char*>(blob.data()),
            static_cast<int>(blob.size()), out.Out(), &out.len);
        return Code(rc) + " " + std::to_string(out.len);
    }
    if (c == "p10" && w.size() == 4)
    {
        // p10 LISTHEX SERIALHEX ROOM: CreatePKCS10.
        std::string list = TextOf(w[1]), serial = TextOf(w[2]);
        Area out(w[3]);
        int rc = Bank<int (*)(char*, int, char*, char*, int*)>("CreatePKCS10")(
            &list[0], static_cast<int>(list.size()), &serial[0], out.Out(), &out.len);
        return Code(rc) + " " + std::to_string(out.len);
    }
    if (c == "single" && w.size() == 3)
    {
        // single GROUPHEX ROOM: IN_CreateSinglePKCS10 on the connected key.
        std::string group = TextOf(w[1]);
        Area out(w[2]);
        int rc = Bank<int (*)(char*, int, void*, char*, int*)>("IN_CreateSinglePKCS10")(
            &group[0], 0, g_device, out.Out(), &out.len);
        return Code(rc) + " " + std::to_string(out.len);
    }
    if (c == "genp10" && w.size() == 6)
    {
        // genp10 DNHEX ALG HASH USAGE ROOM: IN_GenP10 on the connected key.
        std::string dn = TextOf(w[1]), alg = w[2], hash = w[3], usage = w[4];
        Area out(w[5]);
        u64 len = static_cast<u64>(out.len);
        int rc = Bank<int (*)(void*, char*, char*, char*, char*, unsigned char*, u64*)>(
            "IN_GenP10")(g_device, &dn[0], &alg[0], &hash[0], &usage[0],
                         reinterpret_cast<unsigned char*>(out.Out()), &len);
        return Code(rc) + " " + std::to_string(len);
    }
    if (c == "call" && w.size() >= 3)
    {
        // call ROOM REQUESTHEX...: CallFunction with an output area of ROOM
        // bytes, each request in turn; the last one's code.
        int rc = -1;
        const unsigned int room = static_cast<unsigned int>(std::stoul(w[1]));
        for (size_t i = 2; i < w.size(); ++i)
        {
            std::string request = TextOf(w[i]);
            std::vector<char> out((room > 65536 ? room : 65536) + 16, 'x');
            rc = Bank<int (*)(const char*, char*, unsigned int)>("CallFunction")(
                request.c_str(), out.data(), i + 1 < w.size() ? 65536 : room);
        }
        return Code(rc);
    }
    if (c == "close")
    {
        if (g_device != nullptr)
            Kernel<PFN_TQToken_CloseDevice>("TQToken_CloseDevice")(g_device);
        g_device = nullptr;
        return "0";
    }
    return "unknown " + c;
}

// A request of CallFunction as one word of the local program's line.
std::string Request(const std::string& method, const std::vector<Json::Value>& elements)
{
    return HexText(tqtest::BankRequest(method, elements));
}

std::string Base64(const Bytes& der)
{
    std::string text(4 * ((der.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&text[0]), der.data(),
                            static_cast<int>(der.size()));
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return text;
}

// The settings with a PIN entered through the dialog just now and an
// interval of an hour (a transaction goes to the key's button without the
// dialog, which has no display here), and room for the containers the
// requests make.
std::string SuiteSettings(const std::string& ini)
{
    std::string out = ini;
    const std::string five = "MaxContainerCount = 5";
    size_t fiveAt = out.find(five);
    if (fiveAt != std::string::npos)
        out.replace(fiveAt, five.size(), "MaxContainerCount = 12");
    size_t at = out.find("[PIN]\n");
    if (at != std::string::npos)
        out.insert(at + 6, "CachePINTime = 60\nLastVerifyPinTime = " +
                               std::to_string(static_cast<long long>(time(nullptr))) + "\n");
    return out;
}

struct Signer
{
    Bytes der;
    std::string dn;
};

class BankAreaE2e : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        tqtest::PrepareEnvironment();
        ASSERT_TRUE(tqtest::StopPrivateDaemon());
        ktest::removeNames();
        mkdir(kWork.c_str(), 0755);
        std::ifstream in(TQ_PATH_CONFIG_FILE, std::ios::binary);
        s_settings.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        ASSERT_NE(s_settings.find("[PIN]\n"), std::string::npos);
        ASSERT_NE(s_settings.find("MaxContainerCount = 5"), std::string::npos);
        tqtest::replaceFile(TQ_PATH_CONFIG_FILE, SuiteSettings(s_settings));
        s_sim = tqtest::StartSim("ka61", {"--unit", "ka61", "--program-id", "1001", "--birth-id",
                                          kBirthId, "--containers", "12"})
                    .release();
        ASSERT_NE(s_sim, nullptr);
        ASSERT_EQ(tqtest::RunLauncher(), 0);
        ASSERT_TRUE(tqtest::WaitForKeys(1));
        ASSERT_TRUE(s_chain.StartDaemon());
        ASSERT_TRUE(s_chain.StartWriter());
        ASSERT_EQ(words(s_chain.writer->Ask("enum", 30000)).size(), 2u);
        ASSERT_EQ(s_chain.writer->Ask("verify 0", 30000), "0");
        tqtest::CertIssuer issuers[2] = {
            tqtest::LoadIssuer(KEYSIM_PKI_TRUSTED_DIR "/ca1.der",
                               KEYSIM_PKI_ISSUER_DIR "/ca1.key.pem", EVP_sha256()),
            tqtest::LoadIssuer(KEYSIM_PKI_ISSUER_DIR "/sm2root.cert.der",
                               KEYSIM_PKI_ISSUER_DIR "/sm2root.key.pem", EVP_sm3())};
        ASSERT_TRUE(issuers[0].cert && issuers[0].key && issuers[1].cert && issuers[1].key);
        const char* names[2] = {"rsa-area", "sm2-area"};
        for (int type = 1; type <= 2; ++type)
        {
            tqtest::CertSpec spec;
            spec.subject = {{"C", "CN"}, {"CN", std::string("area ") + names[type - 1]}};
            // The DN names an SM2 key by its title.
            if (type == 2)
                spec.subject.insert(spec.subject.begin() + 1, {"title", "SM2 signer"});
            spec.extensions = {{NID_key_usage, "critical,digitalSignature,nonRepudiation"}};
            std::string why;
            Signer& s = s_signers[type - 1];
            s.der = bankkeys::WriteSigningPair(*s_chain.writer, names[type - 1], type, spec,
                                               issuers[type - 1], &why);
            ASSERT_FALSE(s.der.empty()) << why;
            s.dn = bankkeys::NamesOf(s.der, kWork).subject;
        }
        s_local = new ktest::Worker(AreaWork);
    }
    static void TearDownTestSuite()
    {
        if (s_local != nullptr)
            s_local->Ask("close");
        delete s_local;
        s_local = nullptr;
        s_chain.Stop();
        EXPECT_TRUE(tqtest::StopPrivateDaemon());
        delete s_sim;
        s_sim = nullptr;
        ktest::removeNames();
        if (!s_settings.empty())
            tqtest::replaceFile(TQ_PATH_CONFIG_FILE, s_settings);
    }

    static std::string Control(const std::string& command)
    {
        keysim::KeysimClient k;
        return k.Connect(s_sim->SocketPath()) ? k.Control(command) : "";
    }
    static std::string Info(const std::string& key)
    {
        keysim::KeysimClient k;
        return k.Connect(s_sim->SocketPath()) ? k.InfoValue(key) : "";
    }
    static int TriesLeft()
    {
        Bytes record = Unhex(Info("userpin"));
        return record.size() == 6 ? static_cast<int>(record[1]) : -1;
    }
    static std::string Serial()
    {
        std::string text = TextOf(Info("serialtext"));
        return text.substr(0, text.find(';'));
    }
    // The SM2 pair's public key as the attestation takes it: 00 20 X 00 20 Y.
    static Bytes Sm2Blob()
    {
        tqtest::X509Ptr x = tqtest::CertOf(s_signers[1].der);
        unsigned char point[65];
        size_t n = 0;
        if (!x ||
            EVP_PKEY_get_octet_string_param(X509_get0_pubkey(x.get()), OSSL_PKEY_PARAM_PUB_KEY,
                                            point, sizeof point, &n) != 1 ||
            n != 65)
            return Bytes();
        Bytes blob = {0x00, 0x20};
        blob.insert(blob.end(), point + 1, point + 33);
        blob.push_back(0x00);
        blob.push_back(0x20);
        blob.insert(blob.end(), point + 33, point + 65);
        return blob;
    }
    // A certificate request for the SM2 pair's key, in Base64.
    static std::string Sm2Request()
    {
        tqtest::X509Ptr x = tqtest::CertOf(s_signers[1].der);
        tqtest::PkeyPtr signer = tqtest::NewKey("SM2", 0);
        if (!x || !signer)
            return "";
        return Base64(tqtest::RequestDer({{"CN", "area request"}}, X509_get0_pubkey(x.get()),
                                         signer.get(), EVP_sm3()));
    }

    static keysim::SimProcess* s_sim;
    static tqtest::BankChain s_chain;
    static Signer s_signers[2];
    static ktest::Worker* s_local;
    static std::string s_settings;
};
keysim::SimProcess* BankAreaE2e::s_sim = nullptr;
tqtest::BankChain BankAreaE2e::s_chain;
Signer BankAreaE2e::s_signers[2];
ktest::Worker* BankAreaE2e::s_local = nullptr;
std::string BankAreaE2e::s_settings;
}  // namespace

// Every call with an area for its answer, each with an area too small: the
// answer (with the length needed where the call gives one) and, in keysim's
// log, neither a PIN, a signature, a transaction, a key pair, an attestation
// nor a write; the tries as they were. Then an area of the length given back
// (or the host's 64 KiB) takes the answer, and the key was asked.
TEST_F(BankAreaE2e, AnAreaTooSmallIsRefusedBeforeTheKeyOrTheHolderIsAsked)
{
    const std::string serial = HexText(Serial());
    const std::string rsa = HexText(s_signers[0].dn), sm2 = HexText(s_signers[1].dn);
    const std::string rsaCert = std::to_string(s_signers[0].der.size());
    const std::string sm2Cert = std::to_string(s_signers[1].der.size());
    const Bytes blob = Sm2Blob();
    ASSERT_EQ(blob.size(), 68u);
    const std::string request = Sm2Request();
    ASSERT_FALSE(request.empty());
    const std::string group = "C=CN,CN=area request|SM2|SM3|2";
    const std::string addItem = Request("AddFormItem", {"1", "1", "Amount", "100.00"});
    const std::string fits = "65536";
    // What reaches the key when it is asked: a PIN (C0 20), a signature
    // (C0 86), a transaction (C0 36 to C0 3C), a key pair (C0 46, C0 48),
    // an attestation (C0 1C 02), a PIN change or set (C0 5E, C0 02) or a
    // write (00 D6).
    const char* const kAsked[] = {" C020", " C086", " C036",   " C038", " C03A", " C03C",
                                  " C046", " C048", " C01C02", " C05E", " C002", " 00D6"};
    struct Case
    {
        std::string what;
        std::string ask;       // the line, "%" standing for the area
        std::string small;     // the area too small
        std::string refused;   // the answer's first words then
        int needed;            // the word that gives the length needed (-1: none)
        std::string taken;     // the answer's first word with room (empty: not asked)
        std::string room;      // that room when no length is given back
        const char* keyAsked;  // what shows in the log once the key signed
        const char* button;    // the holder's next press (a transaction's, a key's set-up)
    };
    const std::vector<Case> cases = {
        {"GetSignature, RSA, signature area of 16", "getsig " + rsa + " % 4096", "16",
         "1004 256 " + rsaCert, 1, "0", "", " C086", "none"},
        {"GetSignature, RSA, certificate area of 100", "getsig " + rsa + " 256 %", "100",
         "1004 256 " + rsaCert, 2, "0", "", " C086", "none"},
        {"GetSignature, SM2, signature area of 16", "getsig " + sm2 + " % 4096", "16",
         "1004 64 " + sm2Cert, 1, "0", "", " C086", "none"},
        {"IN_SignData, RSA, SHA-256", "signdata rsa-area 5 %", "8", "105 256", 1, "0", "", " C086",
         "none"},
        {"IN_SignData, SM2, SM3", "signdata sm2-area 16 %", "8", "105 72", 1, "0", "", " C086",
         "none"},
        {"IN_GetSinglePubKeySignValue", "attest1 " + serial + " " + bankkeys::Hex(blob) + " %",
         "16", "105 67", 1, "0", "", " C01C02", "none"},
        {"GetPubKeySignValue", "attest " + serial + " " + bankkeys::Hex(blob) + " %", "16",
         "1004 67", 1, "0", "", " C01C02", "none"},
        {"CreatePKCS10", "p10 " + HexText(group) + " " + serial + " %", "100", "1004", 1, "0", "",
         " C046", "none"},
        {"IN_CreateSinglePKCS10", "single " + HexText(group) + " %", "100", "1004", 1, "0", "",
         " C046", "none"},
        {"IN_GenP10", "genp10 " + HexText("C=CN,CN=area genp10") + " SM2 SM3 2 %", "100", "1004", 1,
         "0", "", " C046", "none"},
        {"CallFunction GMDetachedSign",
         "call % " + Request("GMDetachedSign", {"eA==", s_signers[0].dn, "SHA256", "", "1"}), "100",
         "1004", -1, "0", fits, " C086", "none"},
        {"CallFunction GMAttachedSign",
         "call % " + addItem + " " + Request("GMAttachedSign", {s_signers[0].dn, "SHA1", "", "1"}),
         "100", "1004", -1, "0", fits, " C036", "press"},
        {"CallFunction GetPubKeySignValue",
         "call % " + Request("GetPubKeySignValue", {"", 16909060, request, Serial()}), "100",
         "1004", -1, "0", fits, " C01C02", "none"},
        {"CallFunction CreatePKCS10", "call % " + Request("CreatePKCS10", {group, "", Serial()}),
         "100", "1004", -1, "0", fits, " C046", "none"},
        {"CallFunction WritePKCS7",
         "call % " + Request("WritePKCS7", {Base64(s_signers[0].der), "", Serial()}), "1", "1004",
         -1, "0", fits, " 00D6", "none"},
        {"CallFunction ChangePIN",
         "call % " + Request("ChangePIN", {Serial(), bankkeys::kUserPin, "135790"}), "1", "1004",
         -1, "", "", nullptr, "none"},
        {"CallFunction initCardWithMediaID",
         "call % " + Request("initCardWithMediaID", {"580317", Serial()}), "1", "1004", -1, "", "",
         nullptr, "refuse"},
    };
    ASSERT_EQ(s_local->Ask("connect " + serial, 30000), "0");
    // The PIN, cached by the writer for the key's slot once the local
    // program has bound the kernel (a binding clears what others cached).
    ASSERT_EQ(s_chain.writer->Ask("cachepin 0"), "0");
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        auto with = [&](const std::string& room)
        {
            std::string line = c.ask;
            line.replace(line.find('%'), 1, room);
            return line;
        };
        // The key's security state dropped: a PIN step would reach it.
        ASSERT_EQ(Control("reset").rfind("ok", 0), 0u);
        ASSERT_EQ(Control(std::string("button ") + c.button).rfind("ok", 0), 0u);
        ASSERT_EQ(Control("log clear").rfind("ok", 0), 0u);
        const std::string held =
            Info("userpin") + " " + Info("keypairs") + " " + Control("file 0003");
        const int before = TriesLeft();
        const std::string answer = s_local->Ask(with(c.small), 180000);
        const std::string log = Control("log");
        const int after = TriesLeft();
        printf("%s, area %s: answer %s; tries %d -> %d\n", c.what.c_str(), c.small.c_str(),
               answer.c_str(), before, after);
        EXPECT_EQ(answer.rfind(c.refused, 0), 0u) << answer;
        for (const char* asked : kAsked)
            EXPECT_EQ(log.find(asked), std::string::npos) << "the key was asked:" << asked << "\n"
                                                          << log;
        EXPECT_EQ(after, before);
        EXPECT_EQ(Info("userpin") + " " + Info("keypairs") + " " + Control("file 0003"), held)
            << "the key as it was";
        if (c.taken.empty())
            continue;
        const std::vector<std::string> refused = words(answer);
        std::string room = c.room;
        if (c.needed >= 0)
        {
            ASSERT_GT(refused.size(), static_cast<size_t>(c.needed));
            room = refused[static_cast<size_t>(c.needed)];
        }
        ASSERT_EQ(Control("reset").rfind("ok", 0), 0u);
        ASSERT_EQ(Control(std::string("button ") + c.button).rfind("ok", 0), 0u);
        ASSERT_EQ(Control("log clear").rfind("ok", 0), 0u);
        const std::string taken = s_local->Ask(with(room), 180000);
        printf("%s, area %s: answer %s; tries %d\n", c.what.c_str(), room.c_str(), taken.c_str(),
               TriesLeft());
        const std::string signedLog = Control("log");
        EXPECT_EQ(words(taken).at(0), c.taken) << "with the length given back\n" << signedLog;
        EXPECT_NE(signedLog.find(c.keyAsked), std::string::npos) << "asked now";
    }
    ASSERT_EQ(Control("button none").rfind("ok", 0), 0u);
    EXPECT_EQ(s_local->Ask("close"), "0");
}
