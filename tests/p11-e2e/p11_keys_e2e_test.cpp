// Key generation, the SSL 3.0 key schedule and MACs, and the CFCA key import
// of the staged libTQPKCS11 over the real chain (the staged key daemon, the
// private PC/SC daemon and reader driver, a simulated key): pairs made
// through pkcs11-tool and python3-pykcs11 sign what OpenSSL verifies, the
// key's other containers and certificates stay as they were byte for byte,
// secret keys and the SSL 3.0 results are checked against OpenSSL, and
// envelopes built with OpenSSL are imported.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <sstream>

#include "BankKeyWriter.h"
#include "DaemonE2e.h"
#include "P11Host.h"
#include "RunTool.h"
#include "TQPkcs11.h"
#include "TestFiles.h"
#include "TestHex.h"

using namespace tqtest;
using p11host::g_p11;
using p11host::Script;
using p11host::Want;
using p11host::WantTrue;

namespace
{
const std::string kModule = TQ_PATH_LIB_TQPKCS11;
const std::string kPin = bankkeys::kUserPin;
typedef std::vector<CK_BYTE> Bytes;

// ---- a C host of the module: SSL 3.0 against OpenSSL's MD5 and SHA-1 ----

Bytes Hash(const char* name, const std::vector<Bytes>& parts)
{
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    EVP_DigestInit_ex(c, EVP_get_digestbyname(name), nullptr);
    for (const Bytes& p : parts)
        EVP_DigestUpdate(c, p.data(), p.size());
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    EVP_DigestFinal_ex(c, out.data(), &n);
    EVP_MD_CTX_free(c);
    out.resize(n);
    return out;
}

// SSL 3.0's blocks: MD5(secret || SHA-1(label || secret || r1 || r2)), the
// label i + 1 copies of 'A' + i.
Bytes Blocks(const Bytes& secret, const Bytes& r1, const Bytes& r2, size_t count)
{
    Bytes out;
    for (size_t i = 0; i < count; ++i)
    {
        Bytes label(i + 1, static_cast<CK_BYTE>('A' + i));
        Bytes b = Hash("MD5", {secret, Hash("SHA1", {label, secret, r1, r2})});
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

Bytes Ssl3Mac(const char* h, size_t pad, const Bytes& secret, const Bytes& data)
{
    Bytes p1(pad, 0x36), p2(pad, 0x5C);
    return Hash(h, {secret, p2, Hash(h, {secret, p1, data})});
}

Bytes Value(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o)
{
    Bytes v(512);
    CK_ATTRIBUTE a = {CKA_VALUE, v.data(), v.size()};
    if (g_p11->C_GetAttributeValue(h, o, &a, 1) != CKR_OK)
        return {};
    v.resize(a.ulValueLen);
    return v;
}

Bytes Range(const Bytes& b, size_t at, size_t n)
{
    return Bytes(b.begin() + at, b.begin() + at + n);
}

// CKM_SSL3_KEY_AND_MAC_DERIVE of 160-bit MACs, 128-bit keys and 128-bit IVs
// from the randoms: the four handles and the IVs come back in out.
struct KeyBlockMechanism
{
    Bytes ivc, ivs;
    CK_SSL3_KEY_MAT_OUT out;
    CK_SSL3_KEY_MAT_PARAMS params;
    CK_MECHANISM mech;
    KeyBlockMechanism(Bytes& client, Bytes& server)
        : ivc(16),
          ivs(16),
          out{0, 0, 0, 0, ivc.data(), ivs.data()},
          params{
              160, 128, 128, CK_FALSE, {client.data(), client.size(), server.data(), server.size()},
              &out},
          mech{CKM_SSL3_KEY_AND_MAC_DERIVE, &params, sizeof params}
    {
    }
    KeyBlockMechanism(const KeyBlockMechanism&) = delete;
    KeyBlockMechanism& operator=(const KeyBlockMechanism&) = delete;
};

void Ssl3(CK_SESSION_HANDLE h)
{
    CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
    CK_ATTRIBUTE open[] = {{CKA_SENSITIVE, &no, 1}, {CKA_EXTRACTABLE, &yes, 1}};
    CK_VERSION v30 = {3, 0};
    CK_MECHANISM pre = {CKM_SSL3_PRE_MASTER_KEY_GEN, &v30, sizeof v30};
    CK_OBJECT_HANDLE preKey = 0, masterKey = 0;
    Want("pre-master", CKR_OK, g_p11->C_GenerateKey(h, &pre, open, 2, &preKey));
    const Bytes preValue = Value(h, preKey);
    WantTrue("pre-master 03 00", preValue.size() == 48 && preValue[0] == 3 && preValue[1] == 0);
    CK_MECHANISM shortPre = {CKM_SSL3_PRE_MASTER_KEY_GEN, &v30, 1};
    CK_OBJECT_HANDLE none = 0;
    Want("pre-master param", CKR_MECHANISM_PARAM_INVALID,
         g_p11->C_GenerateKey(h, &shortPre, open, 2, &none));

    Bytes client(32), server(32);
    for (size_t i = 0; i < 32; ++i)
    {
        client[i] = static_cast<CK_BYTE>(i * 7 + 1);
        server[i] = static_cast<CK_BYTE>(200 - i);
    }
    CK_SSL3_MASTER_KEY_DERIVE_PARAMS mp = {
        {client.data(), client.size(), server.data(), server.size()}, &v30};
    CK_MECHANISM master = {CKM_SSL3_MASTER_KEY_DERIVE, &mp, sizeof mp};
    // The master secret derives the key block: CKA_DERIVE TRUE.
    CK_ATTRIBUTE openDerive[] = {
        {CKA_SENSITIVE, &no, 1}, {CKA_EXTRACTABLE, &yes, 1}, {CKA_DERIVE, &yes, 1}};
    Want("master", CKR_OK, g_p11->C_DeriveKey(h, &master, preKey, openDerive, 3, &masterKey));
    const Bytes masterValue = Value(h, masterKey);
    WantTrue("master equals SSL 3.0's",
             !preValue.empty() && masterValue == Blocks(preValue, client, server, 3));
    CK_ULONG len47 = 47;
    CK_ATTRIBUTE badLen[] = {{CKA_VALUE_LEN, &len47, sizeof len47}};
    Want("master length", CKR_TEMPLATE_INCONSISTENT,
         g_p11->C_DeriveKey(h, &master, preKey, badLen, 1, &none));

    // 160-bit MACs, 128-bit keys and IVs: 104 bytes, 7 blocks.
    CK_KEY_TYPE aes = CKK_AES;
    CK_ATTRIBUTE kt[] = {
        {CKA_KEY_TYPE, &aes, sizeof aes}, {CKA_SENSITIVE, &no, 1}, {CKA_EXTRACTABLE, &yes, 1}};
    KeyBlockMechanism block(client, server);
    Bytes &ivc = block.ivc, &ivs = block.ivs;
    CK_SSL3_KEY_MAT_OUT& out = block.out;
    CK_SSL3_KEY_MAT_PARAMS& kp = block.params;
    CK_MECHANISM& kmd = block.mech;
    Want("key block", CKR_OK, g_p11->C_DeriveKey(h, &kmd, masterKey, kt, 3, nullptr));
    const Bytes kb = Blocks(masterValue, server, client, 7);
    WantTrue("client mac", Value(h, out.hClientMacSecret) == Range(kb, 0, 20));
    WantTrue("server mac", Value(h, out.hServerMacSecret) == Range(kb, 20, 20));
    WantTrue("client key", Value(h, out.hClientKey) == Range(kb, 40, 16));
    WantTrue("server key", Value(h, out.hServerKey) == Range(kb, 56, 16));
    WantTrue("client iv", ivc == Range(kb, 72, 16));
    WantTrue("server iv", ivs == Range(kb, 88, 16));
    Want("template without key type", CKR_TEMPLATE_INCOMPLETE,
         g_p11->C_DeriveKey(h, &kmd, masterKey, open, 2, nullptr));
    // Export keys come from one MD5 result: 17 bytes are refused.
    CK_SSL3_KEY_MAT_PARAMS ex = kp;
    ex.bIsExport = CK_TRUE;
    ex.ulKeySizeInBits = 136;
    CK_MECHANISM exm = {CKM_SSL3_KEY_AND_MAC_DERIVE, &ex, sizeof ex};
    Want("export 17 bytes", CKR_MECHANISM_PARAM_INVALID,
         g_p11->C_DeriveKey(h, &exm, masterKey, kt, 3, nullptr));
    CK_KEY_TYPE generic = CKK_GENERIC_SECRET;
    CK_ATTRIBUTE gt[] = {{CKA_KEY_TYPE, &generic, sizeof generic},
                         {CKA_SENSITIVE, &no, 1},
                         {CKA_EXTRACTABLE, &yes, 1}};
    ex.ulKeySizeInBits = 40;
    ex.ulIVSizeInBits = 64;
    Want("export 5 bytes", CKR_OK, g_p11->C_DeriveKey(h, &exm, masterKey, gt, 3, nullptr));
    WantTrue("export client key", Value(h, out.hClientKey) ==
                                      Range(Hash("MD5", {Range(kb, 40, 5), client, server}), 0, 5));
    WantTrue("export client iv", Range(ivc, 0, 8) == Range(Hash("MD5", {client, server}), 0, 8));

    // The MACs, single and multi-part, against the reference.
    const Bytes secret = Range(kb, 0, 20);
    Bytes data(300);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<CK_BYTE>(i);
    struct MacCase
    {
        CK_MECHANISM_TYPE mech;
        const char* hash;
        size_t pad;
        CK_ULONG n;
    } macs[] = {{CKM_SSL3_SHA1_MAC, "SHA1", 40, 20},
                {CKM_SSL3_SHA1_MAC, "SHA1", 40, 8},
                {CKM_SSL3_MD5_MAC, "MD5", 48, 16}};
    for (MacCase& m : macs)
    {
        CK_MECHANISM mech = {m.mech, &m.n, sizeof m.n};
        const Bytes want = Range(Ssl3Mac(m.hash, m.pad, secret, data), 0, m.n);
        Bytes got(32);
        CK_ULONG n = got.size();
        Want("mac init", CKR_OK, g_p11->C_SignInit(h, &mech, out.hClientMacSecret));
        Want("mac", CKR_OK, g_p11->C_Sign(h, data.data(), data.size(), got.data(), &n));
        got.resize(n);
        WantTrue("mac equals SSL 3.0's", got == want);
        Bytes parts(32);
        n = parts.size();
        Want("mac init parts", CKR_OK, g_p11->C_SignInit(h, &mech, out.hClientMacSecret));
        Want("mac update", CKR_OK, g_p11->C_SignUpdate(h, data.data(), 7));
        Want("mac update 2", CKR_OK, g_p11->C_SignUpdate(h, data.data() + 7, data.size() - 7));
        Want("mac final", CKR_OK, g_p11->C_SignFinal(h, parts.data(), &n));
        parts.resize(n);
        WantTrue("parts equal single", parts == want);
        Want("verify init", CKR_OK, g_p11->C_VerifyInit(h, &mech, out.hClientMacSecret));
        Want("verify", CKR_OK, g_p11->C_Verify(h, data.data(), data.size(), got.data(), n));
        got[0] ^= 1;
        Want("verify init 2", CKR_OK, g_p11->C_VerifyInit(h, &mech, out.hClientMacSecret));
        Want("verify changed", CKR_SIGNATURE_INVALID,
             g_p11->C_Verify(h, data.data(), data.size(), got.data(), n));
    }
    CK_ULONG eight = 8, three = 3;
    CK_MECHANISM sha8 = {CKM_SSL3_SHA1_MAC, &eight, sizeof eight};
    CK_MECHANISM md5_3 = {CKM_SSL3_MD5_MAC, &three, sizeof three};
    Bytes mac10(10);
    Want("verify 10 for 8 init", CKR_OK, g_p11->C_VerifyInit(h, &sha8, out.hClientMacSecret));
    Want("verify 10 for 8", CKR_SIGNATURE_LEN_RANGE,
         g_p11->C_Verify(h, data.data(), 10, mac10.data(), 10));
    Want("verify final init", CKR_OK, g_p11->C_VerifyInit(h, &sha8, out.hClientMacSecret));
    Want("verify final update", CKR_OK, g_p11->C_VerifyUpdate(h, data.data(), 10));
    Want("verify final 10 for 8", CKR_SIGNATURE_INVALID, g_p11->C_VerifyFinal(h, mac10.data(), 10));
    Want("md5 mac of 3", CKR_MECHANISM_PARAM_INVALID,
         g_p11->C_SignInit(h, &md5_3, out.hClientMacSecret));
    Want("final without update init", CKR_OK, g_p11->C_SignInit(h, &sha8, out.hClientMacSecret));
    CK_ULONG n = mac10.size();
    Want("final without update", CKR_OPERATION_NOT_INITIALIZED,
         g_p11->C_SignFinal(h, mac10.data(), &n));
}

CK_BBOOL Flag(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type)
{
    CK_BBOOL v = 0xFF;
    CK_ATTRIBUTE a = {type, &v, sizeof v};
    return g_p11->C_GetAttributeValue(h, o, &a, 1) == CKR_OK ? v : 0xFF;
}

// A derivation takes only a base key that may derive; the key block of a
// protected master secret gives keys as protected, when the template names
// neither CKA_SENSITIVE nor CKA_EXTRACTABLE; an unprotected one, open keys.
void Ssl3Protection(CK_SESSION_HANDLE h)
{
    CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
    CK_VERSION v30 = {3, 0};
    Bytes client(32, 0x11), server(32, 0x22);
    CK_SSL3_MASTER_KEY_DERIVE_PARAMS mp = {
        {client.data(), client.size(), server.data(), server.size()}, &v30};
    CK_MECHANISM master = {CKM_SSL3_MASTER_KEY_DERIVE, &mp, sizeof mp};

    // A 48-byte secret of the host's: derives only with CKA_DERIVE TRUE.
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_KEY_TYPE generic = CKK_GENERIC_SECRET;
    Bytes secret(48, 0x30);
    for (int derive = 0; derive < 3; ++derive)
    {
        std::vector<CK_ATTRIBUTE> t = {{CKA_CLASS, &cls, sizeof cls},
                                       {CKA_KEY_TYPE, &generic, sizeof generic},
                                       {CKA_TOKEN, &no, 1},
                                       {CKA_VALUE, secret.data(), secret.size()}};
        if (derive < 2)
            t.push_back({CKA_DERIVE, derive == 1 ? &yes : &no, 1});
        CK_OBJECT_HANDLE base = 0, out = 0;
        Want("derive secret", CKR_OK, g_p11->C_CreateObject(h, t.data(), t.size(), &base));
        const char* what[] = {"CKA_DERIVE FALSE", "CKA_DERIVE TRUE", "no CKA_DERIVE"};
        Want(what[derive], derive == 1 ? CKR_OK : CKR_KEY_FUNCTION_NOT_PERMITTED,
             g_p11->C_DeriveKey(h, &master, base, nullptr, 0, &out));
    }

    CK_MECHANISM pre = {CKM_SSL3_PRE_MASTER_KEY_GEN, &v30, sizeof v30};
    CK_ATTRIBUTE closed[] = {{CKA_SENSITIVE, &yes, 1}, {CKA_EXTRACTABLE, &no, 1}};
    CK_ATTRIBUTE closedDerive[] = {
        {CKA_SENSITIVE, &yes, 1}, {CKA_EXTRACTABLE, &no, 1}, {CKA_DERIVE, &yes, 1}};
    CK_ATTRIBUTE openDerive[] = {
        {CKA_SENSITIVE, &no, 1}, {CKA_EXTRACTABLE, &yes, 1}, {CKA_DERIVE, &yes, 1}};
    CK_OBJECT_HANDLE preKey = 0, protectedMaster = 0, openMaster = 0, underived = 0;
    Want("closed pre-master", CKR_OK, g_p11->C_GenerateKey(h, &pre, closed, 2, &preKey));
    Want("closed master", CKR_OK,
         g_p11->C_DeriveKey(h, &master, preKey, closedDerive, 3, &protectedMaster));
    Want("open master", CKR_OK, g_p11->C_DeriveKey(h, &master, preKey, openDerive, 3, &openMaster));
    Want("master that may not derive", CKR_OK,
         g_p11->C_DeriveKey(h, &master, preKey, closed, 2, &underived));
    WantTrue("closed master always sensitive", Flag(h, protectedMaster, CKA_ALWAYS_SENSITIVE) == 1);

    CK_KEY_TYPE aes = CKK_AES;
    CK_ATTRIBUTE silent[] = {{CKA_KEY_TYPE, &aes, sizeof aes}};
    KeyBlockMechanism block(client, server);
    const CK_SSL3_KEY_MAT_OUT& out = block.out;
    CK_MECHANISM& kmd = block.mech;
    Want("key block of a master that may not derive", CKR_KEY_FUNCTION_NOT_PERMITTED,
         g_p11->C_DeriveKey(h, &kmd, underived, silent, 1, nullptr));
    for (int closedBase = 1; closedBase >= 0; --closedBase)
    {
        const std::string tag = closedBase ? "protected " : "open ";
        Want((tag + "key block").c_str(), CKR_OK,
             g_p11->C_DeriveKey(h, &kmd, closedBase ? protectedMaster : openMaster, silent, 1,
                                nullptr));
        const CK_OBJECT_HANDLE keys[] = {out.hClientMacSecret, out.hServerMacSecret, out.hClientKey,
                                         out.hServerKey};
        for (CK_OBJECT_HANDLE k : keys)
        {
            WantTrue((tag + "sensitive").c_str(), Flag(h, k, CKA_SENSITIVE) == closedBase);
            WantTrue((tag + "extractable").c_str(), Flag(h, k, CKA_EXTRACTABLE) == !closedBase);
            WantTrue((tag + "always sensitive").c_str(),
                     Flag(h, k, CKA_ALWAYS_SENSITIVE) == closedBase);
            WantTrue((tag + "never extractable").c_str(),
                     Flag(h, k, CKA_NEVER_EXTRACTABLE) == closedBase);
            Bytes v(64);
            CK_ATTRIBUTE value = {CKA_VALUE, v.data(), v.size()};
            Want((tag + "value").c_str(), closedBase ? CKR_ATTRIBUTE_SENSITIVE : CKR_OK,
                 g_p11->C_GetAttributeValue(h, k, &value, 1));
        }
    }
}

std::string HostWork(const std::string& line)
{
    const std::vector<std::string> w = ktest::words(line);
    if (w.size() != 2 || (w[0] != "ssl3" && w[0] != "ssl3protection"))
        return "?";
    return p11host::LoggedIn(kModule, std::stoul(w[1]), kPin,
                             w[0] == "ssl3" ? Ssl3 : Ssl3Protection);
}

// One key and one daemon for the whole suite.
class P11KeysE2e : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        PrepareEnvironment();
        ASSERT_TRUE(StopPrivateDaemon());
        dtest::removeStagedNames();
        unlink(TQ_PATH_KFB_FIFO);
        s_log = new dtest::DaemonLog();
        s_work = std::string(DEVICE_E2E_WORK) + "/keys";
        RunTool({"rm", "-rf", s_work});
        RunTool({"mkdir", "-p", s_work});
        s_sim = StartSim("kg01", {"--unit", "kg01", "--user-pin", kPin, "--pin-changed"}).release();
        ASSERT_NE(nullptr, s_sim);
        s_daemon = new dtest::Daemon();
        ASSERT_TRUE(s_daemon->Start());
        ASSERT_TRUE(dtest::waitFor([] { return dtest::presentCount() == 1; }, 20000))
            << s_daemon->Output() << s_log->Text();
        std::vector<dtest::Slot> t = dtest::slots();
        for (int n = 0; n < TQ_SLOT_COUNT; ++n)
            if (t[n].present && t[n].serial.rfind("KSIMkg01", 0) == 0)
                s_slot = n;
    }
    static void TearDownTestSuite()
    {
        delete s_daemon;
        s_daemon = nullptr;
        EXPECT_TRUE(StopPrivateDaemon());
        delete s_sim;
        s_sim = nullptr;
        delete s_log;
        s_log = nullptr;
        dtest::removeStagedNames();
        unlink(TQ_PATH_KFB_FIFO);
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
    // The hex content of a file (the control's answer after its "ok" line).
    static std::string File(const std::string& fid)
    {
        std::string r = Control("file " + fid);
        size_t nl = r.find('\n');
        r = nl == std::string::npos ? r : r.substr(nl + 1);
        for (char& c : r)
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        return r;
    }
    // The 280-byte record of the container of that name in file 0003.
    static std::string Record(const std::string& name)
    {
        const std::string f = File("0003");
        std::string hexName = bankkeys::Hex(Bytes(name.begin(), name.end())) + "00";
        for (char& c : hexName)
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        for (size_t at = 0; at + 560 <= f.size(); at += 560)
            if (f.compare(at, hexName.size(), hexName) == 0)
                return f.substr(at, 560);
        return "";
    }
    Script Run(const std::string& what, long ms = 600000)
    {
        return p11host::RunScript({"/usr/bin/python3", P11_KEYS_SCRIPT, kModule, what,
                                   std::to_string(s_slot), kPin, s_work, P11_KEY_SEED_MODULE},
                                  ms);
    }
    void ExpectAllOk(const std::string& what, size_t least)
    {
        Script s = Run(what);
        EXPECT_EQ(0, s.status) << s.out;
        EXPECT_GE(s.checks, least) << s.out;
        for (const std::string& f : s.failed)
            ADD_FAILURE() << what << ": " << f;
        std::cout << what << ": " << s.checks << " checks, " << s.failed.size() << " failed\n";
    }

    static dtest::DaemonLog* s_log;
    static keysim::SimProcess* s_sim;
    static dtest::Daemon* s_daemon;
    static std::string s_work;
    static int s_slot;
};

dtest::DaemonLog* P11KeysE2e::s_log = nullptr;
keysim::SimProcess* P11KeysE2e::s_sim = nullptr;
dtest::Daemon* P11KeysE2e::s_daemon = nullptr;
std::string P11KeysE2e::s_work;
int P11KeysE2e::s_slot = -1;
}  // namespace

// An RSA container with its certificate and an SM2 container of status 5
// are on the key before pairs are made: neither they nor their certificates
// change, and a container left empty stays (generation deletes no
// container).
TEST_F(P11KeysE2e, PairsAndSecretKeysLeaveTheOtherContainersAsTheyWere)
{
    ASSERT_GE(s_slot, 0);
    ktest::Worker writer(bankkeys::WriterWork);
    ASSERT_EQ("1", writer.Ask("bind"));
    ASSERT_EQ(0u, writer.Ask("enum", 30000).rfind("0 ", 0));
    ASSERT_EQ("0", writer.Ask("verify 0", 30000));
    std::vector<std::string> rsaC = ktest::words(writer.Ask("container 0 before-rsa 1", 30000));
    std::vector<std::string> sm2C = ktest::words(writer.Ask("container 0 before-sm2 2", 30000));
    ASSERT_EQ(2u, rsaC.size());
    ASSERT_EQ(2u, sm2C.size());
    ASSERT_EQ(0u, writer.Ask("container 0 left-empty 1", 30000).rfind("0 ", 0));
    std::vector<std::string> g = ktest::words(writer.Ask("gen 0 20000 1 1024", 120000));
    ASSERT_EQ(4u, g.size());
    ASSERT_EQ("0", writer.Ask("bindkey " + rsaC[1] + " " + g[1]));
    tqtest::PkeyPtr pub = bankkeys::PublicKeyOf(bankkeys::Unhex(g[3]));
    ASSERT_NE(nullptr, pub);
    tqtest::PkeyPtr caKey(EVP_RSA_gen(2048));
    tqtest::CertSpec caSpec;
    caSpec.subject = {{"CN", "keys test CA"}};
    tqtest::CertIssuer ca;
    ca.cert = tqtest::CertOf(tqtest::IssueCert(caSpec, caKey.get(), nullptr, EVP_sha256()));
    ca.key = std::move(caKey);
    ca.md = EVP_sha256();
    tqtest::CertSpec spec;
    spec.subject = {{"CN", "before"}};
    bankkeys::Bytes der = tqtest::IssueCert(spec, pub.get(), &ca);
    ASSERT_FALSE(der.empty());
    ASSERT_EQ("0", writer.Ask("wcert 0 " + g[2] + " " + bankkeys::Hex(der), 30000));
    std::vector<std::string> s = ktest::words(writer.Ask("gen 0 10000 2", 120000));
    ASSERT_EQ(4u, s.size());
    ASSERT_EQ("0", writer.Ask("bindkey " + sm2C[1] + " " + s[1]));
    ASSERT_EQ("0", writer.Ask("status " + sm2C[1] + " 5"));
    // A pair generated beside the empty container leaves it; both go again
    // (the key holds five containers), the pair stays on the key unbound.
    ASSERT_FALSE(Record("left-empty").empty());
    ToolResult probe =
        RunTool({"pkcs11-tool", "--module", kModule, "--slot", std::to_string(s_slot), "--login",
                 "--pin", kPin, "--keypairgen", "--key-type", "rsa:1024", "--label", "probe"},
                {}, "", 120000);
    EXPECT_EQ(0, probe.status) << probe.out;
    EXPECT_FALSE(Record("probe").empty());
    EXPECT_FALSE(Record("left-empty").empty()) << "the empty container stays";
    EXPECT_EQ("0", writer.Ask("delcontainer 0 probe", 30000));
    EXPECT_EQ("0", writer.Ask("delcontainer 0 left-empty", 30000));
    EXPECT_EQ("0", writer.Ask("close"));
    char certFid[8];
    snprintf(certFid, sizeof certFid, "%04X", 0x8000 + std::stoi(g[2]));
    const std::string rsaRecord = Record("before-rsa"), sm2Record = Record("before-sm2"),
                      cert = File(certFid);
    ASSERT_FALSE(rsaRecord.empty());
    ASSERT_FALSE(sm2Record.empty());

    const size_t pairs = ktest::words(Info("keypairs")).size();
    ExpectAllOk("pairs", 2 * 4 + 7);
    // Three pairs made; the refused ones wrote nothing.
    EXPECT_EQ(pairs + 3, ktest::words(Info("keypairs")).size()) << Info("keypairs");
    ExpectAllOk("secret", 3 + 13);
    ExpectAllOk("listed", 4);
    EXPECT_EQ(rsaRecord, Record("before-rsa")) << "the RSA container as it was";
    EXPECT_EQ(sm2Record, Record("before-sm2")) << "the SM2 container of status 5 as it was";
    EXPECT_EQ(cert, File(certFid)) << "its certificate as it was";
    EXPECT_FALSE(Record("k1024").empty());

    // pkcs11-tool's own test signs, verifies and decrypts with the generated
    // keys. Its two complaints are C_SignUpdate with CKM_RSA_PKCS, which is
    // single-part only, and C_GenerateRandom of no bytes.
    ToolResult t = RunTool({"pkcs11-tool", "--module", kModule, "--slot", std::to_string(s_slot),
                            "--test", "--login", "--pin", kPin},
                           {}, "", 600000);
    std::istringstream lines(t.out);
    std::vector<std::string> errors;
    for (std::string l; std::getline(lines, l);)
        if (l.find("ERR:") != std::string::npos)
            errors.push_back(l.substr(l.find("ERR:")));
    std::sort(errors.begin(), errors.end());
    const std::vector<std::string> known = {
        "ERR: C_GenerateRandom(buf1,0) failed: CKR_RANDOM_NO_RNG (0x121)",
        "ERR: C_SignUpdate failed: CKR_MECHANISM_INVALID (0x70)"};
    EXPECT_EQ(known, errors) << t.out;
    EXPECT_NE(std::string::npos, t.out.find("\n2 errors")) << t.out;
    const size_t decryption = t.out.find("Decryption (currently only for RSA)");
    ASSERT_NE(std::string::npos, decryption) << t.out;
    // The generated pair's own part of the decryptions.
    const size_t k1024 = t.out.find("(k1024)", decryption);
    ASSERT_NE(std::string::npos, k1024) << t.out;
    const std::string part = t.out.substr(k1024, t.out.find("testing key", k1024) - k1024);
    EXPECT_NE(std::string::npos, part.find("RSA-PKCS: OK")) << part;
    EXPECT_NE(std::string::npos, part.find("RSA-X-509: OK")) << part;

    ktest::Worker host(HostWork);
    EXPECT_EQ("ok", host.Ask("ssl3 " + std::to_string(s_slot), 300000));
}

// Pairs made and their objects destroyed in every order (pkcs11-tool's
// delete of the public key, then of the private key; python3-pykcs11's six
// orders of certificate, public key and private key, RSA and SM2), twice in
// a row with the same labels: the second run passes as the first, and after
// each the key holds the pairs it held before the first. A destroy assures
// the PIN although the host logged in (with [PIN] CachePIN 0, as staged, and
// no display it answers CKR_USER_NOT_LOGGED_IN), so these hosts run with
// CachePIN 1: the PIN cached at their login.
TEST_F(P11KeysE2e, PairsDestroyedInEveryOrderTwiceInARowLeaveTheKeysIndicesFree)
{
    ASSERT_GE(s_slot, 0);
    struct CachedPin
    {
        const std::string config = readFile(TQ_PATH_CONFIG_FILE);
        CachedPin()
        {
            std::string changed = config;
            const size_t at = changed.find("\nCachePIN = 0\n");
            if (at != std::string::npos)
                changed.replace(at, 14, "\nCachePIN = 1\n");
            replaceFile(TQ_PATH_CONFIG_FILE, changed);
        }
        ~CachedPin() { replaceFile(TQ_PATH_CONFIG_FILE, config); }
    } cached;
    ASSERT_NE(std::string::npos, readFile(TQ_PATH_CONFIG_FILE).find("\nCachePIN = 1\n"));
    // A key of its own, with room in its container table.
    std::unique_ptr<keysim::SimProcess> own =
        StartSim("kg03", {"--unit", "kg03", "--user-pin", kPin, "--pin-changed"});
    ASSERT_NE(nullptr, own);
    ASSERT_TRUE(dtest::waitFor([] { return dtest::presentCount() == 2; }, 20000))
        << s_daemon->Output() << s_log->Text();
    const int firstSlot = s_slot;
    keysim::SimProcess* first = s_sim;
    std::vector<dtest::Slot> t = dtest::slots();
    for (int n = 0; n < TQ_SLOT_COUNT; ++n)
        if (t[n].present && t[n].serial.rfind("KSIMkg03", 0) == 0)
            s_slot = n;
    s_sim = own.get();
    const std::string before = Info("keypairs");
    for (int run = 1; run <= 2; ++run)
    {
        SCOPED_TRACE("run " + std::to_string(run));
        ExpectAllOk("orders", 5 + 2 * (6 * 7 + 6));
        EXPECT_EQ(before, Info("keypairs"));
    }
    s_sim = first;
    s_slot = firstSlot;
    own.reset();
    EXPECT_TRUE(dtest::waitFor([] { return dtest::presentCount() == 1; }, 20000));
}

// CFCA envelopes built with OpenSSL: refusals leave the key as it was; the
// imported keys sign what OpenSSL verifies; other containers stay. Keys
// wrapped under the imported key, AES and DES open with OpenSSL.
TEST_F(P11KeysE2e, CfcaEnvelopesImportAndTheImportedKeyWraps)
{
    ASSERT_GE(s_slot, 0);
    // A second key, with room in its container table.
    std::unique_ptr<keysim::SimProcess> second =
        StartSim("kg02", {"--unit", "kg02", "--user-pin", kPin, "--pin-changed"});
    ASSERT_NE(nullptr, second);
    ASSERT_TRUE(dtest::waitFor([] { return dtest::presentCount() == 2; }, 20000))
        << s_daemon->Output() << s_log->Text();
    std::vector<dtest::Slot> t = dtest::slots();
    for (int n = 0; n < TQ_SLOT_COUNT; ++n)
        if (t[n].present && t[n].serial.rfind("KSIMkg02", 0) == 0)
            s_slot = n;
    keysim::SimProcess* first = s_sim;
    s_sim = second.get();
    const std::string pairsBefore = Info("keypairs");
    ExpectAllOk("unwrapbad", 11 + 7);
    // Three pairs made for the refusals, nothing imported.
    EXPECT_EQ(ktest::words(pairsBefore).size() + 3, ktest::words(Info("keypairs")).size())
        << pairsBefore << " / " << Info("keypairs");
    const std::string other = Record("other");
    ASSERT_FALSE(other.empty());
    ExpectAllOk("unwrap", 8 + 2 * 3);
    EXPECT_EQ(other, Record("other")) << "another container as it was";
    ExpectAllOk("wrap", 8);
    s_sim = first;
}

// SSL 3.0 derivations keep the base key's protection and take only a base
// key that may derive.
TEST_F(P11KeysE2e, Ssl3DerivationsKeepTheBaseKeysProtection)
{
    // The suite's first key (another test may have pointed the slot elsewhere).
    int slot = -1;
    std::vector<dtest::Slot> t = dtest::slots();
    for (int n = 0; n < TQ_SLOT_COUNT; ++n)
        if (t[n].present && t[n].serial.rfind("KSIMkg01", 0) == 0)
            slot = n;
    ASSERT_GE(slot, 0);
    ktest::Worker host(HostWork);
    EXPECT_EQ("ok", host.Ask("ssl3protection " + std::to_string(slot), 120000));
}
