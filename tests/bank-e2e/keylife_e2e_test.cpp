// The key's own life from the bank's pages, over the real chain: a bank key
// of program 1001 with a factory identity and a foreign key behind the
// private PC/SC daemon and the staged key daemon, the methods through
// Debian's chromium and the staged kfbhost. A certificate's names, the
// factory identity, the key's attestation of an SM2 request's key pair
// (checked by OpenSSL under the default SM2 id with the request's key), the
// PIN change that keysim then verifies, and the initialisation on the key's
// button; with a second bank key and no serial number nothing is touched.
#include <gtest/gtest.h>

#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>

#include "BankChain.h"
#include "BankKeyDaemon.h"
#include "BankKeyWriter.h"
#include "BankProcess.h"
#include "BankRequests.h"
#include "CommonCertInfo.h"
#include "LoadTQToken.h"
#include "E2eSupport.h"
#include "HostPipes.h"
#include "KernelTestRoot.h"
#include "KfbResultCodes.h"
#include "TQPkcs11.h"
#include "TQResultCodes.h"
#include "UserCerts.h"
#include "keysim_paths.h"
#include "tq_paths.h"

namespace
{
using bankkeys::Hex;
using bankkeys::Unhex;
using ktest::words;
typedef std::vector<unsigned char> Bytes;

const std::string kWork = DEVICE_E2E_WORK;
const std::string kBirthId = "0102A0B0C0D0E0F0112233445566778899AABBCCDDEEFF4B4C3031";
const std::string kPin = bankkeys::kUserPin;

std::string Openssl(const std::string& command)
{
    return tqtest::CommandLine(command);
}

std::string WriteFile(const std::string& name, const Bytes& bytes)
{
    return tqtest::WriteWorkFile(kWork, name, std::string(bytes.begin(), bytes.end()));
}

std::string Base64(const Bytes& der)
{
    std::string text(4 * ((der.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&text[0]), der.data(),
                            static_cast<int>(der.size()));
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return text;
}

// A request for the public key, signed by a key of its own (the attestation
// reads only the request's key).
Bytes RequestFor(EVP_PKEY* pub)
{
    tqtest::PkeyPtr signer = tqtest::NewKey("SM2", 0);
    return signer ? tqtest::RequestDer({{"CN", "\xe7\x94\xb3\xe8\xaf\xb7"}}, pub, signer.get(),
                                       EVP_sm3())
                  : Bytes();
}

// r || s (after the key's 00 40, when it is there) as a DER signature.
Bytes DerSignature(Bytes raw)
{
    if (raw.size() == 66 && raw[0] == 0x00 && raw[1] == 0x40)
        raw.erase(raw.begin(), raw.begin() + 2);
    Bytes der;
    if (raw.size() != 64)
        return der;
    ECDSA_SIG* sig = ECDSA_SIG_new();
    ECDSA_SIG_set0(sig, BN_bin2bn(raw.data(), 32, nullptr),
                   BN_bin2bn(raw.data() + 32, 32, nullptr));
    unsigned char* p = nullptr;
    int n = i2d_ECDSA_SIG(sig, &p);
    if (n > 0)
        der.assign(p, p + n);
    OPENSSL_free(p);
    ECDSA_SIG_free(sig);
    return der;
}

// The running kfbhost processes (the browser starts one per port).
std::vector<pid_t> HostPids()
{
    std::vector<pid_t> pids;
    char want[4096];
    if (realpath(TQ_PATH_BIN_DIR "kfbhost", want) == nullptr)
        return pids;
    DIR* d = opendir("/proc");
    if (d == nullptr)
        return pids;
    while (dirent* e = readdir(d))
    {
        char exe[4096];
        const std::string link = std::string("/proc/") + e->d_name + "/exe";
        ssize_t n = readlink(link.c_str(), exe, sizeof exe - 1);
        if (n > 0 && std::string(exe, static_cast<size_t>(n)) == want)
            pids.push_back(static_cast<pid_t>(atoi(e->d_name)));
    }
    closedir(d);
    return pids;
}

// Whether the process's private writable memory holds the text.
bool MemoryHolds(pid_t pid, const std::string& text)
{
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    int fd = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY);
    if (fd < 0)
        return false;
    bool found = false;
    std::vector<char> buf(1 << 20);
    for (std::string line; !found && std::getline(maps, line);)
    {
        unsigned long from = 0, to = 0;
        char perms[8] = {0};
        if (sscanf(line.c_str(), "%lx-%lx %7s", &from, &to, perms) != 3 || perms[1] != 'w' ||
            perms[3] != 'p')
            continue;
        for (unsigned long at = from; !found && at < to;)
        {
            const size_t want = std::min<unsigned long>(buf.size(), to - at);
            ssize_t got = pread(fd, buf.data(), want, static_cast<off_t>(at));
            if (got <= 0)
                break;
            found =
                memmem(buf.data(), static_cast<size_t>(got), text.data(), text.size()) != nullptr;
            // Overlap the chunks by the text's length.
            at += static_cast<unsigned long>(got) > text.size()
                      ? static_cast<unsigned long>(got) - text.size()
                      : static_cast<unsigned long>(got);
            if (static_cast<size_t>(got) < want)
                break;
        }
    }
    close(fd);
    return found;
}

std::string FirstPieceWritten(const Bytes& der);
size_t Occurrences(const std::string& text, const std::string& what);

// ---- a bank process of the test's own: the library's calls that no method
// of the pages reaches, on the key it opened ----
using bankproc::Bank;
using bankproc::Kernel;
typedef unsigned long long u64;
void* g_device = nullptr;

std::string Code(int rc)
{
    return std::to_string(rc);
}

std::string BankWork(const std::string& line)
{
    std::vector<std::string> w = words(line);
    if (w.empty())
        return "?";
    const std::string& c = w[0];
    if (c == "connect")
    {
        // connect SERIALHEX
        std::string serial = bankkeys::TextOf(w[1]);
        return Code(Bank<int (*)(char*, void**)>("IN_ConnectbyKeyID")(&serial[0], &g_device));
    }
    if (c == "names")
    {
        // The names of the key's containers.
        std::string out;
        unsigned long index = 0;
        void* hc = nullptr;
        while (Kernel<PFN_TQToken_EnumContainer>("TQToken_EnumContainer")(g_device, 255, &index,
                                                                          &hc) == 0)
        {
            char name[260] = {0};
            unsigned long n = sizeof name - 1;
            if (Kernel<PFN_TQToken_GetContainerAttr>("TQToken_GetContainerAttr")(
                    hc, 0, reinterpret_cast<unsigned char*>(name), &n) == 0)
                out += std::string(out.empty() ? "" : " ") + name;
        }
        Kernel<PFN_TQToken_CloseAllContainer>("TQToken_CloseAllContainer")(g_device);
        return out;
    }
    if (c == "single")
    {
        // single GROUPHEX ROOM: rc, the length, the request.
        std::string group = bankkeys::TextOf(w[1]);
        int len = std::stoi(w[2]);
        std::vector<char> out(static_cast<size_t>(len) + 16, '\0');
        int rc = Bank<int (*)(char*, int, void*, char*, int*)>("IN_CreateSinglePKCS10")(
            &group[0], 0, g_device, out.data(), &len);
        return Code(rc) + " " + std::to_string(len) +
               (rc == 0 ? " " + std::string(out.data()) : "");
    }
    if (c == "genp10")
    {
        // genp10 DNHEX ALG HASH USAGE: rc, the length, the request.
        std::string dn = bankkeys::TextOf(w[1]), alg = w[2], hash = w[3], usage = w[4];
        std::vector<unsigned char> out(4096, 0);
        u64 len = out.size();
        int rc = Bank<int (*)(void*, char*, char*, char*, char*, unsigned char*, u64*)>(
            "IN_GenP10")(g_device, &dn[0], &alg[0], &hash[0], &usage[0], out.data(), &len);
        return Code(rc) + " " + std::to_string(len) +
               (rc == 0 ? " " + std::string(reinterpret_cast<char*>(out.data())) : "");
    }
    if (c == "pair")
    {
        // pair NAME ALG BITS HASH DATAHEX: an exchange pair made by IN_GenKey
        // in the container of that name, its public key by IN_GetPubKey and
        // the data signed by IN_SignData. The codes of those three, of
        // IN_GetPubKey with a first area a byte short and of IN_SignData
        // with an area of 8 bytes; the kernel's blob, the two parts and the
        // signature.
        void* hc = nullptr;
        unsigned long rc =
            Kernel<PFN_TQToken_OpenContainer>("TQToken_OpenContainer")(g_device, w[1].c_str(), &hc);
        if (rc != 0)
            return "open " + ktest::hexCode(rc);
        const int alg = std::stoi(w[2], nullptr, 16), bits = std::stoi(w[3]),
                  hash = std::stoi(w[4]);
        void* key = nullptr;
        const int gen = Bank<int (*)(void*, void*, int, int, int, void**)>("IN_GenKey")(
            g_device, hc, alg, bits, 1, &key);
        if (gen != 0)
        {
            Kernel<PFN_TQToken_CloseContainer>("TQToken_CloseContainer")(hc);
            return Code(gen);
        }
        unsigned char p1[300], p2[300];
        u64 l1 = sizeof p1, l2 = sizeof p2;
        auto getPub =
            Bank<int (*)(void*, void*, int, int, unsigned char*, u64*, unsigned char*, u64*)>(
                "IN_GetPubKey");
        const int pub = getPub(key, g_device, alg, bits, p1, &l1, p2, &l2);
        unsigned char q1[300], q2[300];
        u64 s1 = l1 - 1, s2 = sizeof q2;
        const int shortPub = getPub(key, g_device, alg, bits, q1, &s1, q2, &s2);
        unsigned char blob[4096];
        unsigned long blobLen = sizeof blob;
        Kernel<PFN_TQToken_GetKeyAttr>("TQToken_GetKeyAttr")(key, g_device, 2, blob, &blobLen);
        Bytes data = bankkeys::Unhex(w[5]);
        auto sign = Bank<int (*)(void*, void*, unsigned char*, int, unsigned char*, u64,
                                 unsigned char*, u64*)>("IN_SignData");
        unsigned char sig[300];
        u64 sigLen = sizeof sig;
        const int signedRc =
            sign(g_device, key, blob, hash, data.data(), data.size(), sig, &sigLen);
        unsigned char tiny[8];
        u64 tinyLen = sizeof tiny;
        const int tinyRc =
            sign(g_device, key, blob, hash, data.data(), data.size(), tiny, &tinyLen);
        Kernel<PFN_TQToken_CloseKey>("TQToken_CloseKey")(key);
        Kernel<PFN_TQToken_CloseContainer>("TQToken_CloseContainer")(hc);
        return "0 " + Code(pub) + " " + Code(shortPub) + " " + Code(signedRc) + " " + Code(tinyRc) +
               " " + tqtest::toHex(blob, blobLen) + " " + tqtest::toHex(p1, l1) + " " +
               tqtest::toHex(p2, l2) + " " + tqtest::toHex(sig, sigLen);
    }
    if (c == "certinfo")
    {
        // certinfo FROMCACHE: rc, index, key spec, key type, the card index
        // of the record's key, the container name, the subject and the
        // certificate.
        std::unique_ptr<common_cert_info> r(new common_cert_info);
        memset(r.get(), 0xEE, sizeof *r);
        int rc = Bank<int (*)(void*, common_cert_info*, short)>("IN_GetCertInfo")(
            g_device, r.get(), static_cast<short>(std::stoi(w[1])));
        if (rc != 0)
            return Code(rc);
        unsigned char v[8] = {0};
        unsigned long n = sizeof v;
        int64_t index = -1;
        if (r->hKey != nullptr &&
            Kernel<PFN_TQToken_GetKeyAttr>("TQToken_GetKeyAttr")(r->hKey, g_device, 5, v, &n) == 0)
            memcpy(&index, v, 8);
        if (r->hKey != nullptr)
            Kernel<PFN_TQToken_CloseKey>("TQToken_CloseKey")(r->hKey);
        if (r->certLength > sizeof r->certificate)
            return "bad length";
        return "0 " + std::to_string(r->certIndex) + " " + std::to_string(r->keySpec) + " " +
               std::to_string(r->keyType) + " " + std::to_string(index) + " " +
               bankkeys::HexText(std::string(r->containerName, strnlen(r->containerName, 256))) +
               " " + bankkeys::HexText(std::string(r->subject, strnlen(r->subject, 512))) + " " +
               tqtest::toHex(r->certificate, r->certLength);
    }
    if (c == "checkcert")
    {
        Bytes der = bankkeys::Unhex(w[1]);
        return Code(Bank<int (*)(void*, char*, u64)>("IN_CheckCert")(
            g_device, reinterpret_cast<char*>(der.data()), der.size()));
    }
    if (c == "cachepin")
    {
        // The user PIN cached for the key's slot as this process's kernel
        // sees it.
        return ktest::hexCode(Kernel<PFN_TQToken_WriteShmPin>("TQToken_WriteShmPin")(
            g_device, bankkeys::kUserPin.c_str(), bankkeys::kUserPin.size()));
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

// ---- a local program that never ran the library's start-up: the kernel
// bound by its own loader and the key opened through it, then one call of
// the library on that key ----
void* g_fresh = nullptr;

std::string FreshWork(const std::string& line)
{
    std::vector<std::string> w = words(line);
    if (w.size() != 2)
        return "?";
    if (w[0] == "open")
    {
        // open SERIALHEX
        if (LoadTQTokenLib(3) == 0)
            return "bind failed";
        void* hs[10] = {nullptr};
        unsigned long n = 10;
        if (TQToken_EnumDevice(&n, hs) != 0)
            return "enum failed";
        const std::string serial = bankkeys::TextOf(w[1]);
        for (unsigned long i = 0; i < n && i < 10; ++i)
        {
            char s[260] = {0};
            unsigned long len = sizeof s;
            if (TQToken_OpenDeviceByHandle(hs[i]) == 0 &&
                TQToken_GetDeviceSerialNumber(hs[i], s, &len) == 0 && serial == s)
            {
                g_fresh = hs[i];
                return "0";
            }
        }
        return "no key";
    }
    if (w[0] == "writecert")
    {
        // writecert DERHEX
        Bytes der = Unhex(w[1]);
        return Code(Bank<int (*)(void*, char*, u64)>("IN_WriteCert")(
            g_fresh, reinterpret_cast<char*>(der.data()), der.size()));
    }
    if (w[0] == "writep7")
    {
        // writep7 LISTS
        std::string lists = w[1];
        return Code(
            Bank<int (*)(void*, char*, u64)>("IN_WritePKCS7")(g_fresh, &lists[0], lists.size()));
    }
    if (w[0] == "signdata")
    {
        // signdata CONTAINER: SHA-256 over a few bytes with its signature key.
        void* hc = nullptr;
        if (TQToken_OpenContainer(g_fresh, w[1].c_str(), &hc) != 0)
            return "no container";
        unsigned char v[8] = {0};
        unsigned long n = sizeof v;
        int64_t k = 0;
        if (TQToken_GetContainerAttr(hc, 3, v, &n) != 0)
            return "no key";
        memcpy(&k, v, 8);
        void* key = reinterpret_cast<void*>(static_cast<intptr_t>(k));
        unsigned char blob[4096];
        unsigned long blobLen = sizeof blob;
        if (TQToken_GetKeyAttr(key, g_fresh, 2, blob, &blobLen) != 0)
            return "no blob";
        unsigned char data[] = {'f', 'r', 'e', 's', 'h'};
        unsigned char sig[512];
        u64 sigLen = sizeof sig;
        return Code(Bank<int (*)(void*, void*, unsigned char*, int, unsigned char*, u64,
                                 unsigned char*, u64*)>("IN_SignData")(g_fresh, key, blob, 5, data,
                                                                       sizeof data, sig, &sigLen));
    }
    return "unknown " + w[0];
}

// ---- a PKCS#11 host of the staged module beside the pages ----

CK_FUNCTION_LIST_PTR g_p11 = nullptr;

// Commands: init; login UNIT PIN (C_Login as the user on a new session of
// the slot whose token is keysim's key of that unit: the code in hex).
std::string P11Work(const std::string& line)
{
    const std::vector<std::string> w = words(line);
    if (g_p11 == nullptr)
    {
        void* lib = dlopen(TQ_PATH_LIB_TQPKCS11, RTLD_NOW);
        auto get =
            lib ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList")) : nullptr;
        if (get == nullptr || get(&g_p11) != CKR_OK)
            return "nolib";
    }
    if (w.size() == 1 && w[0] == "init")
        return ktest::hexCode(g_p11->C_Initialize(nullptr));
    if (w.size() == 3 && w[0] == "login")
    {
        CK_SLOT_ID slots[16];
        CK_ULONG n = 16;
        CK_RV rv = g_p11->C_GetSlotList(CK_TRUE, slots, &n);
        for (CK_ULONG i = 0; rv == CKR_OK && i < n; ++i)
        {
            CK_TOKEN_INFO info;
            if (g_p11->C_GetTokenInfo(slots[i], &info) != CKR_OK)
                continue;
            std::string label(reinterpret_cast<const char*>(info.label), sizeof info.label);
            label.erase(label.find_last_not_of(' ') + 1);
            if (label != "KEYSIM " + w[1])
                continue;
            CK_SESSION_HANDLE h = 0;
            rv = g_p11->C_OpenSession(slots[i], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                      nullptr, &h);
            if (rv != CKR_OK)
                return ktest::hexCode(rv);
            std::string pin = w[2];
            return ktest::hexCode(
                g_p11->C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(&pin[0]), pin.size()));
        }
        return "noslot " + ktest::hexCode(rv);
    }
    return "?";
}

class BankKeyLifeE2e : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        tqtest::PrepareEnvironment();
        ASSERT_TRUE(tqtest::StopPrivateDaemon());
        ktest::removeNames();
        mkdir(kWork.c_str(), 0755);
        s_bank = tqtest::StartSim(
                     "kl01", {"--unit", "kl01", "--program-id", "1001", "--birth-id", kBirthId})
                     .release();
        s_foreign = tqtest::StartSim("kf09", {"--unit", "kf09", "--prefix", "XKEY"}).release();
        ASSERT_TRUE(s_bank != nullptr && s_foreign != nullptr);
        ASSERT_EQ(tqtest::RunLauncher(), 0);
        ASSERT_TRUE(tqtest::WaitForKeys(2));
        ASSERT_TRUE(s_chain.StartDaemon(1));
        ASSERT_TRUE(s_chain.StartWriter());
        ASSERT_TRUE(s_chain.StartBrowser(kWork + "/life-browser"));
        s_process = new ktest::Worker(BankWork);
    }
    static void TearDownTestSuite()
    {
        delete s_process;
        s_process = nullptr;
        s_chain.Stop();
        EXPECT_TRUE(tqtest::StopPrivateDaemon());
        delete s_bank;
        delete s_foreign;
        s_bank = s_foreign = nullptr;
        ktest::removeNames();
    }

    static std::pair<int, std::string> Method(const std::string& name,
                                              const std::vector<Json::Value>& elements)
    {
        Json::Value r;
        EXPECT_TRUE(s_chain.browser->Ask(tqtest::BankRequest(name, elements), &r, 150000)) << name;
        return {r["error"].asInt(), r["data"].asString()};
    }
    static std::string Control(keysim::SimProcess* sim, const std::string& command)
    {
        keysim::KeysimClient k;
        return k.Connect(sim->SocketPath()) ? k.Control(command) : "";
    }
    static std::string Info(keysim::SimProcess* sim, const std::string& key)
    {
        keysim::KeysimClient k;
        return k.Connect(sim->SocketPath()) ? k.InfoValue(key) : "";
    }
    static int TriesLeft(keysim::SimProcess* sim)
    {
        Bytes record = Unhex(Info(sim, "userpin"));
        return record.size() == 6 ? static_cast<int>(record[1]) : -1;
    }
    // The serial number the kernel reads off the key.
    static std::string Serial(keysim::SimProcess* sim)
    {
        std::string text = bankkeys::TextOf(Info(sim, "serialtext"));
        return text.substr(0, text.find(';'));
    }
    // The writer's handles afresh; the index of the key with the serial.
    static int WriterKey(keysim::SimProcess* sim)
    {
        s_chain.writer->Ask("close");
        std::vector<std::string> e = words(s_chain.writer->Ask("enum", 30000));
        for (size_t i = 1; i < e.size(); ++i)
            if (e[i] == Serial(sim))
                return static_cast<int>(i - 1);
        return -1;
    }
    // A bank key of the test's own beside the suite's, once the pages see
    // both.
    static std::unique_ptr<keysim::SimProcess> SecondKey(const char* unit,
                                                         const std::vector<std::string>& more = {})
    {
        std::vector<std::string> args = {"--unit", unit, "--program-id", "1001"};
        args.insert(args.end(), more.begin(), more.end());
        std::unique_ptr<keysim::SimProcess> sim(tqtest::StartSim(unit, args));
        if (!sim || !dtest::waitFor([] { return dtest::presentCount() == 2; }, 30000))
            return nullptr;
        long deadline = tqtest::NowMs() + 30000;
        while (Method("getMediaIDCounts", {}).second != "2" && tqtest::NowMs() < deadline)
            tqtest::SleepMs(200);
        return sim;
    }
    static void EndSecondKey(std::unique_ptr<keysim::SimProcess>* sim)
    {
        sim->reset();
        EXPECT_TRUE(dtest::waitFor([] { return dtest::presentCount() == 1; }, 30000));
    }
    // A container of the key (the writer's index d) with a new signature key
    // pair and no certificate, marked as a request's container is (status
    // 4): its card index and OpenSSL's form of its public key.
    struct NewPair
    {
        unsigned long index = 0;
        tqtest::PkeyPtr pub;
    };
    static bool MakePair(int d, const std::string& name, int type, NewPair* p)
    {
        const std::string dev = std::to_string(d);
        std::vector<std::string> c = words(
            s_chain.writer->Ask("container " + dev + " " + name + " " + std::to_string(type)));
        std::vector<std::string> g = words(
            s_chain.writer->Ask("gen " + dev + (type == 1 ? " 20000 2" : " 10000 2"), 120000));
        if (c.size() != 2 || g.size() != 4 ||
            s_chain.writer->Ask("bindkey " + c[1] + " " + g[1]) != "0" ||
            s_chain.writer->Ask("status " + c[1] + " 4") != "0")
            return false;
        p->index = std::stoul(g[2]);
        p->pub = bankkeys::PublicKeyOf(Unhex(g[3]));
        return p->pub != nullptr;
    }
    // keysim's CA 1 (RSA) and SM2 root, the issuers of the tests'
    // certificates.
    static bool LoadIssuers(tqtest::CertIssuer (&issuers)[2])
    {
        issuers[0] = tqtest::LoadIssuer(KEYSIM_PKI_TRUSTED_DIR "/ca1.der",
                                        KEYSIM_PKI_ISSUER_DIR "/ca1.key.pem", EVP_sha256());
        issuers[1] = tqtest::LoadIssuer(KEYSIM_PKI_ISSUER_DIR "/sm2root.cert.der",
                                        KEYSIM_PKI_ISSUER_DIR "/sm2root.key.pem", EVP_sm3());
        return issuers[0].cert && issuers[0].key && issuers[1].cert && issuers[1].key;
    }
    // The certificate file of a card index as keysim holds it.
    static std::string CertFile(keysim::SimProcess* sim, unsigned long index)
    {
        char fid[8];
        snprintf(fid, sizeof fid, "80%02lX", index);
        return Control(sim, std::string("file ") + fid);
    }
    // What a key holds that an initialisation or a PIN change would alter.
    static std::string Contents(keysim::SimProcess* sim)
    {
        return Info(sim, "userpin") + " " + Info(sim, "keypairs") + " " + Control(sim, "file 0003");
    }

    static keysim::SimProcess* s_bank;
    static keysim::SimProcess* s_foreign;
    static tqtest::BankChain s_chain;
    static ktest::Worker* s_process;  // the bank process of the test's own
};
ktest::Worker* BankKeyLifeE2e::s_process = nullptr;
keysim::SimProcess* BankKeyLifeE2e::s_bank = nullptr;
keysim::SimProcess* BankKeyLifeE2e::s_foreign = nullptr;
tqtest::BankChain BankKeyLifeE2e::s_chain;
}  // namespace

TEST_F(BankKeyLifeE2e, TheFactoryIdentityIsTheKeysOwn)
{
    std::pair<int, std::string> id = Method("GetIDValue", {"", Serial(s_bank)});
    EXPECT_EQ(id.first, KFB_OK);
    EXPECT_EQ(id.second, kBirthId);
    EXPECT_EQ(Method("GetIDValue", {"", "KSIMzz99"}).first, KFB_ERR_PARAM) << "no such key";
    EXPECT_EQ(Method("GetIDValue", {"", Serial(s_foreign)}).first, KFB_ERR_PARAM)
        << "a key without one";
}

// The names of a Base64 certificate, as OpenSSL reads them.
TEST_F(BankKeyLifeE2e, TheSignerCertificatesNamesAreOpensslsCommonNames)
{
    tqtest::CertIssuer ca = tqtest::LoadIssuer(KEYSIM_PKI_TRUSTED_DIR "/ca1.der",
                                               KEYSIM_PKI_ISSUER_DIR "/ca1.key.pem", EVP_sha256());
    ASSERT_TRUE(ca.cert && ca.key);
    tqtest::PkeyPtr key = tqtest::NewKey("RSA", 2048);
    tqtest::CertSpec spec;
    spec.subject = {{"C", "CN"}, {"ST", "Shanghai"}, {"CN", "\xe5\xbc\xa0\xe4\xb8\x89 signer"}};
    const Bytes der = tqtest::IssueCert(spec, key.get(), &ca);
    ASSERT_FALSE(der.empty());
    const bankkeys::OpensslNames names = bankkeys::NamesOf(der, kWork);
    ASSERT_FALSE(names.subjectCN.empty());
    struct Case
    {
        std::string cert;
        Json::Value type;
        int code;
        std::string data;
    } cases[] = {
        {Base64(der), 1, KFB_OK, names.subjectCN},
        {Base64(der), 2, KFB_OK, names.issuerCN},
        {Base64(der), 3, KFB_OK, ""},
        {Base64(der), 4, KFB_OK, ""},
        {Base64(der), 5, KFB_OK, ""},
        {Base64(der), 6, KFB_ERR_PARAM, ""},
        {Base64(der), 0, KFB_ERR_PARAM, ""},
        {"", 1, KFB_ERR_PARAM, ""},
        {"!!not Base64!!", 1, KFB_ERR_BASE64_ENCODE, ""},
        {Base64({0x30, 0x03, 0x02, 0x01, 0x05}), 1, KFB_ERR_EMPTY_CERT, ""},
    };
    for (const Case& c : cases)
    {
        std::pair<int, std::string> m = Method("GetSignerCertInfo", {c.cert, c.type});
        EXPECT_EQ(m.first, c.code) << c.cert.substr(0, 16) << " " << c.type.asInt();
        EXPECT_EQ(m.second, c.data) << c.type.asInt();
    }
}

TEST_F(BankKeyLifeE2e, TheKeyAttestsTheKeyPairOfAnSm2Request)
{
    const int d = WriterKey(s_bank);
    ASSERT_GE(d, 0);
    const std::string dev = std::to_string(d);
    ASSERT_EQ(s_chain.writer->Ask("verify " + dev, 30000), "0");
    std::vector<std::string> c = words(s_chain.writer->Ask("container " + dev + " attest-sm2 2"));
    ASSERT_EQ(c.size(), 2u);
    std::vector<std::string> g = words(s_chain.writer->Ask("gen " + dev + " 10000 2", 120000));
    ASSERT_EQ(g.size(), 4u);
    ASSERT_EQ(s_chain.writer->Ask("bindkey " + c[1] + " " + g[1]), "0");
    ASSERT_EQ(s_chain.writer->Ask("cachepin " + dev), "0");
    tqtest::PkeyPtr pub = bankkeys::PublicKeyOf(Unhex(g[3]));
    ASSERT_TRUE(pub);
    const Bytes request = RequestFor(pub.get());
    ASSERT_FALSE(request.empty());

    const uint32_t random = 0x9A3C5E71;
    std::pair<int, std::string> m =
        Method("GetPubKeySignValue", {"", random, Base64(request), Serial(s_bank)});
    ASSERT_EQ(m.first, KFB_OK) << m.second;
    ASSERT_EQ(m.second.find("||"), std::string::npos);
    const Bytes sig = DerSignature(Unhex(m.second));
    ASSERT_FALSE(sig.empty()) << m.second;
    const std::string pem = kWork + "/attest-pub.pem";
    FILE* f = fopen(pem.c_str(), "w");
    ASSERT_NE(f, nullptr);
    PEM_write_PUBKEY(f, pub.get());
    fclose(f);
    const std::string challenge = WriteFile("challenge.bin", {0x9A, 0x3C, 0x5E, 0x71});
    const std::string sigFile = WriteFile("attest.sig", sig);
    std::string verified = Openssl("openssl dgst -sm3 -sigopt distid:1234567812345678 -verify " +
                                   pem + " -signature " + sigFile + " " + challenge + " 2>&1");
    EXPECT_NE(verified.find("Verified OK"), std::string::npos) << verified;
    const std::string other = WriteFile("other.bin", {0x9A, 0x3C, 0x5E, 0x72});
    verified = Openssl("openssl dgst -sm3 -sigopt distid:1234567812345678 -verify " + pem +
                       " -signature " + sigFile + " " + other + " 2>&1");
    EXPECT_EQ(verified.find("Verified OK"), std::string::npos) << "over those four bytes";

    // Two requests of the same key: two signatures.
    m = Method("GetPubKeySignValue",
               {"", random, Base64(request) + "||" + Base64(request), Serial(s_bank)});
    EXPECT_EQ(m.first, KFB_OK);
    EXPECT_NE(m.second.find("||"), std::string::npos);

    // An RSA pair on the key: found, but the key signs the challenge with
    // SM2 pairs only.
    c = words(s_chain.writer->Ask("container " + dev + " attest-rsa 1"));
    ASSERT_EQ(c.size(), 2u);
    g = words(s_chain.writer->Ask("gen " + dev + " 20000 2", 120000));
    ASSERT_EQ(g.size(), 4u);
    ASSERT_EQ(s_chain.writer->Ask("bindkey " + c[1] + " " + g[1]), "0");
    tqtest::PkeyPtr rsa = bankkeys::PublicKeyOf(Unhex(g[3]));
    ASSERT_TRUE(rsa);
    ASSERT_EQ(Control(s_bank, "log clear").rfind("ok", 0), 0u);
    m = Method("GetPubKeySignValue", {"", random, Base64(RequestFor(rsa.get())), Serial(s_bank)});
    EXPECT_EQ(m.first, KFB_ERR_PARAM);
    EXPECT_NE(Control(s_bank, "log").find("6A86"), std::string::npos) << "the key was asked";

    // A request whose key the key does not hold, nine requests, a request
    // that is not Base64, and one that names no key.
    tqtest::PkeyPtr stranger = tqtest::NewKey("SM2", 0);
    const std::string unmatched = Base64(RequestFor(stranger.get()));
    std::string nine = Base64(request);
    for (int i = 0; i < 8; ++i)
        nine += "||" + Base64(request);
    struct Case
    {
        const char* name;
        std::string requests;
        int code;
    } cases[] = {
        {"unmatched", unmatched, KFB_ERR_PARAM},
        {"matched then unmatched", Base64(request) + "||" + unmatched, KFB_ERR_PARAM},
        {"nine", nine, KFB_ERR_PARAM},
        {"not Base64", "!!!", KFB_ERR_BASE64_DECODE},
        {"no request", Base64({0x30, 0x03, 0x02, 0x01, 0x00}), KFB_ERR_PARAM},
    };
    for (const Case& k : cases)
    {
        ASSERT_EQ(Control(s_bank, "log clear").rfind("ok", 0), 0u);
        m = Method("GetPubKeySignValue", {"", random, k.requests, Serial(s_bank)});
        EXPECT_EQ(m.first, k.code) << k.name;
        EXPECT_EQ(m.second, "1") << k.name;
        if (std::string(k.name) != "matched then unmatched")
        {
            EXPECT_EQ(Control(s_bank, "log").find(" C01C02"), std::string::npos)
                << k.name << ": nothing signed";
        }
    }
}

TEST_F(BankKeyLifeE2e, ThePinChangeIsTheOneKeysimVerifies)
{
    const std::string serial = Serial(s_bank);
    const std::string foreign = Contents(s_foreign);
    std::pair<int, std::string> m = Method("ChangePIN", {serial, kPin, "135790"});
    ASSERT_EQ(m.first, KFB_OK);
    EXPECT_EQ(m.second, "0");
    int d = WriterKey(s_bank);
    ASSERT_GE(d, 0);
    EXPECT_EQ(s_chain.writer->Ask("verify " + std::to_string(d) + " 135790", 30000), "0");

    // A wrong old PIN: 105, one try.
    const int before = TriesLeft(s_bank);
    ASSERT_GT(before, 1);
    m = Method("ChangePIN", {serial, "000000", "111111"});
    EXPECT_EQ(m.first, KFB_ERR_PARAM);
    EXPECT_EQ(m.second, "1");
    EXPECT_EQ(TriesLeft(s_bank), before - 1);

    // No serial number: the one bank key present.
    m = Method("ChangePIN", {"", "135790", kPin});
    EXPECT_EQ(m.first, KFB_OK);
    d = WriterKey(s_bank);
    EXPECT_EQ(s_chain.writer->Ask("verify " + std::to_string(d), 30000), "0");
    EXPECT_EQ(Contents(s_foreign), foreign) << "the foreign key is not touched";
}

// A page's PIN never spends the key's last try: eleven ChangePIN requests
// with a wrong old PIN, framed as a browser sends them to kfbhost, spend
// the key's tries down to one (105 each) and then answer 2013 with data "1"
// (the one try left) and send nothing to the key, the right old PIN too;
// the key's PIN never locks and the holder's own verification still works.
TEST_F(BankKeyLifeE2e, APagesPinNeverSpendsTheKeysLastTry)
{
    const std::string serial = Serial(s_bank);
    int d = WriterKey(s_bank);
    ASSERT_GE(d, 0);
    ASSERT_EQ(s_chain.writer->Ask("verify " + std::to_string(d) + " " + kPin, 30000), "0");
    ASSERT_EQ(TriesLeft(s_bank), 10);
    tqtest::HostPipes host({TQ_PATH_BIN_DIR "kfbhost"});
    ASSERT_TRUE(host.Started());
    auto ask = [&](const std::string& oldPin)
    {
        std::string reply;
        EXPECT_TRUE(host.Write(
            tqtest::Frame(tqtest::BankRequest("ChangePIN", {serial, oldPin, "135790"}))));
        EXPECT_TRUE(host.Reply(&reply, 60000));
        Json::Value v;
        Json::Reader().parse(reply, v);
        return std::make_pair(v["error"].asInt(), v["data"].asString());
    };
    for (int request = 1; request <= 11; ++request)
    {
        SCOPED_TRACE(request);
        const int before = TriesLeft(s_bank);
        ASSERT_EQ(Control(s_bank, "log clear").rfind("ok", 0), 0u);
        const std::pair<int, std::string> r = ask("000000");
        if (before > 1)
        {
            EXPECT_EQ(r, std::make_pair(KFB_ERR_PARAM, std::string("1")));
            EXPECT_EQ(TriesLeft(s_bank), before - 1);
        }
        else
        {
            EXPECT_EQ(r, std::make_pair(KFB_ERR_PIN_WRONG, std::string("1")));
            EXPECT_EQ(TriesLeft(s_bank), 1);
            EXPECT_EQ(Control(s_bank, "log").find(" C05E"), std::string::npos)
                << "no PIN change reached the key";
        }
    }
    EXPECT_EQ(ask(kPin), std::make_pair(KFB_ERR_PIN_WRONG, std::string("1")))
        << "the right PIN from a page does not go to the key's last try either";
    EXPECT_EQ(TriesLeft(s_bank), 1) << "never locked";
    host.CloseInput();
    EXPECT_EQ(host.Wait(30000), 0);

    d = WriterKey(s_bank);
    ASSERT_GE(d, 0);
    EXPECT_EQ(s_chain.writer->Ask("verify " + std::to_string(d) + " " + kPin, 30000), "0")
        << "the holder's program still verifies the PIN, which never changed";
    EXPECT_EQ(TriesLeft(s_bank), 10);
}

// Two pages on the key's last two tries, two kfbhost processes (two browser
// windows) each asked to change the PIN with a wrong old one: the second
// asks while the first one's change waits on the key's button, not yet
// counted, and would take effect at once. One PIN is sent (105, one try
// left), the other only once the first has been counted, so not at all
// (2013, "1"): the two never spend the last try together.
TEST_F(BankKeyLifeE2e, TwoPagesNeverSpendTheKeysLastTryTogether)
{
    std::unique_ptr<keysim::SimProcess> key = SecondKey("kl05");
    ASSERT_NE(key, nullptr);
    const std::string serial = Serial(key.get());
    const int d = WriterKey(key.get());
    ASSERT_GE(d, 0);
    const std::string dev = std::to_string(d);
    for (int i = 0; i < 8; ++i)
        s_chain.writer->Ask("verify " + dev + " 000000", 30000);
    ASSERT_EQ(TriesLeft(key.get()), 2);
    tqtest::HostPipes first({TQ_PATH_BIN_DIR "kfbhost"}), second({TQ_PATH_BIN_DIR "kfbhost"});
    auto reply = [](tqtest::HostPipes& host)
    {
        std::string text;
        EXPECT_TRUE(host.Reply(&text, 90000));
        Json::Value v;
        Json::Reader().parse(text, v);
        return std::make_pair(v["error"].asInt(), v["data"].asString());
    };
    // Both processes running, their libraries bound.
    for (tqtest::HostPipes* host : {&first, &second})
    {
        ASSERT_TRUE(host->Started());
        ASSERT_TRUE(host->Write(tqtest::Frame(tqtest::BankRequest("getMediaIDCounts", {}))));
        ASSERT_EQ(reply(*host).second, "2");
    }
    auto changes = [&]
    {
        const std::string log = Control(key.get(), "log");
        int n = 0;
        for (size_t at = log.find(" C05E"); at != std::string::npos; at = log.find(" C05E", at + 1))
            ++n;
        return n;
    };
    const std::string request =
        tqtest::Frame(tqtest::BankRequest("ChangePIN", {serial, "000000", "135790"}));
    ASSERT_EQ(Control(key.get(), "confirm 5E on").rfind("ok", 0), 0u);
    ASSERT_EQ(Control(key.get(), "log clear").rfind("ok", 0), 0u);
    ASSERT_TRUE(first.Write(request));
    ASSERT_TRUE(dtest::waitFor([&] { return changes() == 1; }, 30000))
        << "the first page's change waits on the button";
    ASSERT_EQ(Control(key.get(), "confirm 5E off").rfind("ok", 0), 0u);
    ASSERT_TRUE(second.Write(request));
    // Bounded: a second change, were it sent, comes at once.
    dtest::waitFor([&] { return changes() == 2; }, 5000);
    ASSERT_EQ(Control(key.get(), "button press").rfind("ok", 0), 0u);
    std::pair<int, std::string> r[2] = {reply(first), reply(second)};
    EXPECT_EQ(r[0], std::make_pair(KFB_ERR_PARAM, std::string("1")));
    EXPECT_EQ(r[1], std::make_pair(KFB_ERR_PIN_WRONG, std::string("1")));
    EXPECT_EQ(changes(), 1) << "one page's PIN reached the key";
    EXPECT_EQ(TriesLeft(key.get()), 1) << "never locked";
    for (tqtest::HostPipes* host : {&first, &second})
    {
        host->CloseInput();
        EXPECT_EQ(host->Wait(30000), 0);
    }
    EXPECT_EQ(s_chain.writer->Ask("verify " + dev + " " + kPin, 30000), "0");
    EndSecondKey(&key);
}

// A page's PIN and a PKCS#11 host's beside it, on the key's last two tries:
// a page's change of the PIN (a wrong old one) passes the tries check and
// waits on the key's button; meanwhile a PKCS#11 host logs in with a
// mistyped PIN. The page's read of the tries, its PIN and the key's answer
// are one step against the key, under the card lock: the host's login waits
// for the step's end, so the page's PIN is counted on two tries (105, one
// left) and never takes the last; the host's typed PIN comes after it.
TEST_F(BankKeyLifeE2e, APagesPinNeverTakesTheLastTryBesideAPkcs11Login)
{
    // Its user PIN changed once (a PKCS#11 login needs that).
    std::unique_ptr<keysim::SimProcess> key = SecondKey("kl06", {"--pin-changed"});
    ASSERT_NE(key, nullptr);
    const std::string serial = Serial(key.get());
    const int d = WriterKey(key.get());
    ASSERT_GE(d, 0);
    for (int i = 0; i < 8; ++i)
        s_chain.writer->Ask("verify " + std::to_string(d) + " 000000", 30000);
    const int before = TriesLeft(key.get());
    ASSERT_EQ(before, 2);
    ktest::Worker host(P11Work);
    ASSERT_EQ(host.Ask("init", 60000), "0");
    tqtest::HostPipes page({TQ_PATH_BIN_DIR "kfbhost"});
    auto reply = [&]
    {
        std::string text;
        EXPECT_TRUE(page.Reply(&text, 90000));
        Json::Value v;
        Json::Reader().parse(text, v);
        return std::make_pair(v["error"].asInt(), v["data"].asString());
    };
    ASSERT_TRUE(page.Started());
    ASSERT_TRUE(page.Write(tqtest::Frame(tqtest::BankRequest("getMediaIDCounts", {}))));
    ASSERT_EQ(reply().second, "2");
    // What reached the key: each PIN command's instruction and the key's
    // last answer to it (a change held for the button is answered at the
    // press, in the answer to the poll).
    auto pinCommands = [&]
    {
        keysim::KeysimClient k;
        std::string out;
        if (!k.Connect(key->SocketPath()))
            return out;
        for (const keysim::LogLine& l : k.Log())
        {
            const std::string sw = l.answer.substr(l.answer.size() >= 4 ? l.answer.size() - 4 : 0);
            if (l.command.rfind("C05E", 0) == 0)
                out += " change:" + sw;
            else if (l.command.rfind("C020", 0) == 0)
                out += " verify:" + sw;
            else if (l.command.size() >= 2 &&
                     (std::stoi(l.command.substr(0, 2), nullptr, 16) & 0x10) != 0 && sw != "9001")
                out += " press:" + sw;
        }
        return out;
    };
    ASSERT_EQ(Control(key.get(), "confirm 5E on").rfind("ok", 0), 0u);
    ASSERT_EQ(Control(key.get(), "log clear").rfind("ok", 0), 0u);
    ASSERT_TRUE(
        page.Write(tqtest::Frame(tqtest::BankRequest("ChangePIN", {serial, "000000", "135790"}))));
    ASSERT_TRUE(
        dtest::waitFor([&] { return pinCommands().find(" change:") != std::string::npos; }, 30000))
        << "the page's change waits on the button";
    ASSERT_TRUE(host.Send("login kl06 11112222"));
    // Bounded: a login that does not wait sends its PIN at once.
    dtest::waitFor([&] { return pinCommands().find(" verify:") != std::string::npos; }, 5000);
    const std::string whileHeld = pinCommands();
    ASSERT_EQ(Control(key.get(), "button press").rfind("ok", 0), 0u);
    const std::pair<int, std::string> r = reply();
    const std::string login = host.Receive(90000);
    const std::string sent = pinCommands();
    const int after = TriesLeft(key.get());
    std::cout << "the key's tries " << before << " -> " << after << "; the page's ChangePIN "
              << r.first << " \"" << r.second << "\", the host's C_Login " << login
              << "; while the button was held the key got" << whileHeld
              << "; in all, in order:" << sent << "\n";
    EXPECT_EQ(whileHeld.find(" verify:"), std::string::npos)
        << "the host's PIN waits for the page's step";
    EXPECT_EQ(r, std::make_pair(KFB_ERR_PARAM, std::string("1")))
        << "the page's PIN counted on two tries: one left";
    EXPECT_EQ(sent.rfind(" change:", 0), 0u) << "the page's PIN first" << sent;
    EXPECT_NE(sent.find(" verify:"), std::string::npos) << "then the host's" << sent;
    EXPECT_NE(login, "0");
    for (tqtest::HostPipes* h : {&page})
    {
        h->CloseInput();
        EXPECT_EQ(h->Wait(30000), 0);
    }
    EndSecondKey(&key);
}

// The bank's certificates for two new key pairs, as PKCS#7 certificate
// lists OpenSSL makes, joined by "||" with a list for a key pair the key does
// not hold: each written under its pair's card index, the containers marked
// certified, listed by their DNs and signing.
TEST_F(BankKeyLifeE2e, IssuedCertificatesAreWrittenBesideTheirKeyPairs)
{
    const int d = WriterKey(s_bank);
    ASSERT_GE(d, 0);
    const std::string dev = std::to_string(d);
    ASSERT_EQ(s_chain.writer->Ask("verify " + dev, 30000), "0");
    ASSERT_EQ(s_chain.writer->Ask("cachepin " + dev), "0");
    tqtest::CertIssuer issuers[2];
    ASSERT_TRUE(LoadIssuers(issuers));
    struct Pair
    {
        std::string container, alg;
        int type;
        std::string cn;
        unsigned long index = 0;
        Bytes der;
    } pairs[] = {{"enrol-rsa", "20000", 1, "\xe6\x9d\x8e\xe5\x9b\x9b RSA", 0, {}},
                 {"enrol-sm2", "10000", 2, "\xe6\x9d\x8e\xe5\x9b\x9b SM2", 0, {}}};
    std::string lists;
    for (Pair& p : pairs)
    {
        std::vector<std::string> c = words(s_chain.writer->Ask(
            "container " + dev + " " + p.container + " " + std::to_string(p.type)));
        ASSERT_EQ(c.size(), 2u);
        std::vector<std::string> g =
            words(s_chain.writer->Ask("gen " + dev + " " + p.alg + " 2", 120000));
        ASSERT_EQ(g.size(), 4u);
        ASSERT_EQ(s_chain.writer->Ask("bindkey " + c[1] + " " + g[1]), "0");
        p.index = std::stoul(g[2]);
        tqtest::PkeyPtr pub = bankkeys::PublicKeyOf(Unhex(g[3]));
        ASSERT_TRUE(pub);
        tqtest::CertSpec spec;
        spec.subject = {{"C", "CN"}, {"ST", "Beijing"}, {"CN", p.cn}};
        if (p.type == 2)
            spec.subject.insert(spec.subject.begin() + 1, {"title", "SM2"});
        spec.extensions = {{NID_key_usage, "critical,digitalSignature,nonRepudiation"}};
        p.der = tqtest::IssueCert(spec, pub.get(), &issuers[p.type - 1]);
        ASSERT_FALSE(p.der.empty());
        const std::string der = WriteFile(p.container + ".der", p.der);
        const std::string p7b = kWork + "/" + p.container + ".p7b";
        Openssl("openssl x509 -inform DER -in " + der + " -out " + der + ".pem");
        Openssl("openssl crl2pkcs7 -nocrl -certfile " + der + ".pem -outform DER -out " + p7b);
        lists += Openssl("openssl base64 -A -in " + p7b) + "||";
    }
    tqtest::PkeyPtr stranger = tqtest::NewKey("RSA", 2048);
    tqtest::CertSpec strangerSpec;
    strangerSpec.subject = {{"CN", "no pair here"}};
    lists += Base64(tqtest::IssueCert(strangerSpec, stranger.get(), &issuers[0]));

    EXPECT_EQ(Method("WritePKCS7", {"QUJD||!!!", "", Serial(s_bank)}).first, KFB_ERR_PARAM);
    std::pair<int, std::string> m = Method("WritePKCS7", {lists, "", Serial(s_bank)});
    ASSERT_EQ(m.first, KFB_OK);
    EXPECT_EQ(m.second, "2") << "two written, the third passed over";
    const int w = WriterKey(s_bank);
    ASSERT_GE(w, 0);
    std::string listed = Method("GetAllCertDN", {"", Serial(s_bank)}).second;
    for (const Pair& p : pairs)
    {
        SCOPED_TRACE(p.container);
        char fid[8];
        snprintf(fid, sizeof fid, "80%02lX", p.index);
        const Bytes len = {static_cast<unsigned char>(p.der.size() >> 8),
                           static_cast<unsigned char>(p.der.size())};
        std::string file = Control(s_bank, std::string("file ") + fid);
        std::string expected = "\n" + Hex(len) + Hex(p.der);
        std::transform(expected.begin(), expected.end(), expected.begin(), ::toupper);
        EXPECT_NE(file.find(expected), std::string::npos) << "file " << fid << " holds it";
        EXPECT_EQ(s_chain.writer->Ask("cstatus " + std::to_string(w) + " " + p.container), "2");
        const bankkeys::OpensslNames names = bankkeys::NamesOf(p.der, kWork);
        EXPECT_NE(listed.find(names.subjectCN), std::string::npos) << listed;
        // A signature with the written certificate's DN.
        m = Method("GMDetachedSign", {Base64({'e', 'n', 'r', 'o', 'l'}), names.subject,
                                      p.type == 1 ? "SHA256" : "SM3", "", "1"});
        EXPECT_EQ(m.first, KFB_OK) << names.subject;
        if (p.type == 1 && m.first == KFB_OK)
        {
            const std::string p7 = WriteFile("enrol.p7", Unhex(""));
            Openssl("openssl base64 -d -A -out " + p7 + " -in " +
                    tqtest::WriteWorkFile(kWork, "enrol.b64", m.second));
            const std::string content = WriteFile("enrol.txt", {'e', 'n', 'r', 'o', 'l'});
            std::string verified = Openssl(
                "openssl cms -verify -binary -inform DER -in " + p7 + " -content " + content +
                " -CAfile " KEYSIM_PKI_TRUSTED_PEM " -purpose any -out /dev/null 2>&1");
            EXPECT_NE(verified.find("Verification successful"), std::string::npos) << verified;
        }
    }
}

// A request list that fails makes nothing that stays: a bad third group
// before anything is made, and the key's container table full at the second
// group (four of its five containers are taken) after the first group's
// container and key pair were made; a pair generated whose binding to its
// container fails.
TEST_F(BankKeyLifeE2e, ARequestListThatFailsLeavesTheKeyAsItWas)
{
    const int d = WriterKey(s_bank);
    ASSERT_GE(d, 0);
    ASSERT_EQ(s_chain.writer->Ask("cachepin " + std::to_string(d)), "0");
    const std::string good = "C=CN,CN=left over|SM2|SM3|2";
    const std::string table = Control(s_bank, "file 0003"), pairs = Info(s_bank, "keypairs");
    ASSERT_EQ(Control(s_bank, "log clear").rfind("ok", 0), 0u);
    EXPECT_EQ(
        Method("CreatePKCS10", {good + "||" + good + "||CN=x|RSA4096|SHA1|2", "", Serial(s_bank)})
            .first,
        KFB_ERR_PARAM);
    EXPECT_EQ(Control(s_bank, "log").find(" C046"), std::string::npos) << "nothing generated";
    // An algorithm with a hash its signature does not take.
    for (const char* pair : {"SM2|SHA256", "RSA2048|SM3"})
    {
        EXPECT_EQ(Method("CreatePKCS10", {good + "||C=CN,CN=mismatch|" + std::string(pair) + "|2",
                                          "", Serial(s_bank)})
                      .first,
                  KFB_ERR_PARAM)
            << pair;
        EXPECT_EQ(Control(s_bank, "log").find(" C046"), std::string::npos) << pair;
    }
    EXPECT_EQ(Method("CreatePKCS10", {good + "||" + good, "", Serial(s_bank)}).first,
              KFB_ERR_PARAM);
    EXPECT_NE(Control(s_bank, "log").find(" C046"), std::string::npos) << "the first was made";
    EXPECT_EQ(Control(s_bank, "file 0003"), table) << "the container table as it was";
    EXPECT_EQ(Info(s_bank, "keypairs"), pairs) << "the key pairs as they were";

    // A pair generated and then not bound to its container: the key refuses
    // the binding's write of the container's record (the record's two pieces
    // written at its creation run), through CreatePKCS10 and through IN_GenKey
    // into a container that is there. 105, and the pair is erased again.
    ASSERT_EQ(s_process->Ask("connect " + bankkeys::HexText(Serial(s_bank)), 30000), "0");
    ASSERT_EQ(s_process->Ask("cachepin"), "0");
    const std::vector<std::string> names = words(s_process->Ask("names"));
    ASSERT_FALSE(names.empty());
    struct Unbound
    {
        const char* what;
        const char* injection;
        std::function<std::string()> call;
    } unbound[] = {
        {"CreatePKCS10", "inject 6A84 skip 2 count 1 ins D6",
         [&] {
             return Code(Method("CreatePKCS10", {good, "", Serial(s_bank)}).first);
         }},
        {"IN_GenKey", "inject 6A84 count 1 ins D6",
         [&] { return s_process->Ask("pair " + names[0] + " 10000 256 16 00", 120000); }},
    };
    for (const Unbound& u : unbound)
    {
        SCOPED_TRACE(u.what);
        ASSERT_EQ(Control(s_bank, "log clear").rfind("ok", 0), 0u);
        ASSERT_EQ(Control(s_bank, u.injection).rfind("ok", 0), 0u);
        EXPECT_EQ(u.call(), Code(KFB_ERR_PARAM));
        std::vector<keysim::LogLine> log;
        {
            keysim::KeysimClient k;
            ASSERT_TRUE(k.Connect(s_bank->SocketPath()));
            log = k.Log();
        }
        Control(s_bank, "inject clear");
        auto at = [&](size_t from, const std::function<bool(const keysim::LogLine&)>& is)
        {
            for (size_t i = from; i < log.size(); ++i)
                if (is(log[i]))
                    return i;
            return log.size();
        };
        const size_t generated =
            at(0, [](const keysim::LogLine& e)
               { return e.command.rfind("C046", 0) == 0 && e.answer == "9000"; });
        const size_t refused = at(0, [](const keysim::LogLine& e) { return e.injected; });
        const size_t erased = at(refused, [](const keysim::LogLine& e)
                                 { return e.command.rfind("C048", 0) == 0 && e.answer == "9000"; });
        ASSERT_LT(refused, log.size()) << "the binding refused";
        EXPECT_EQ(log[refused].command.substr(0, 4), "00D6");
        if (std::string(u.what) == "CreatePKCS10")
        {
            const size_t created =
                at(0, [](const keysim::LogLine& e) { return e.command.rfind("00D6", 0) == 0; });
            EXPECT_EQ(log[refused].command, log[created].command)
                << "the container's record written again";
        }
        EXPECT_LT(generated, refused) << "after the generation";
        EXPECT_LT(erased, log.size()) << "the pair erased after the refusal";
        EXPECT_EQ(Control(s_bank, "file 0003"), table) << "the container table as it was";
        EXPECT_EQ(Info(s_bank, "keypairs"), pairs) << "the key pairs as they were";
    }
    EXPECT_EQ(s_process->Ask("close"), "0");
}

TEST_F(BankKeyLifeE2e, TheInitialisationWaitsForTheKeysButton)
{
    const std::string newPin = "580317";
    ASSERT_NE(Info(s_bank, "keypairs"), "") << "the attestation's pair is there";
    struct Case
    {
        const char* button;
        int code;
    } cases[] = {{"refuse", KFB_ERR_INIT_REFUSED}, {"timeout", KFB_ERR_INIT_TIMEOUT}};
    for (const Case& c : cases)
    {
        const std::string before = Contents(s_bank);
        ASSERT_EQ(Control(s_bank, std::string("button ") + c.button).rfind("ok", 0), 0u);
        std::pair<int, std::string> m = Method("initCard", {newPin});
        EXPECT_EQ(m.first, c.code) << c.button;
        EXPECT_EQ(m.second, "1");
        EXPECT_EQ(Contents(s_bank), before) << c.button;
    }
    ASSERT_EQ(Control(s_bank, "button press").rfind("ok", 0), 0u);
    std::pair<int, std::string> m = Method("initCard", {newPin});
    EXPECT_EQ(m.first, KFB_OK);
    EXPECT_EQ(m.second, "0");
    ASSERT_EQ(Control(s_bank, "button none").rfind("ok", 0), 0u);
    EXPECT_EQ(Info(s_bank, "keypairs"), "") << "the key pairs are gone";
    const int d = WriterKey(s_bank);
    ASSERT_GE(d, 0);
    EXPECT_EQ(s_chain.writer->Ask("verify " + std::to_string(d) + " " + newPin, 30000), "0");
    EXPECT_NE(s_chain.writer->Ask("verify " + std::to_string(d) + " " + kPin, 30000), "0");
    // Back to keysim's PIN for what follows.
    EXPECT_EQ(Method("ChangePIN", {Serial(s_bank), newPin, kPin}).first, KFB_OK);
}

namespace
{
// The UPDATE BINARY of a certificate's first piece (after its 2-byte length)
// as keysim's log shows it.
std::string FirstPieceWritten(const Bytes& der)
{
    const size_t piece = std::min<size_t>(der.size(), 224);
    std::string mark = "00D60002" + Hex({static_cast<unsigned char>(piece)}) +
                       Hex(Bytes(der.begin(), der.begin() + 16));
    std::transform(mark.begin(), mark.end(), mark.begin(), ::toupper);
    return mark;
}

size_t Occurrences(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// A public key as PEM text.
std::string PemOf(EVP_PKEY* key)
{
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key);
    char* p = nullptr;
    long n = BIO_get_mem_data(bio, &p);
    std::string pem(p, static_cast<size_t>(n));
    BIO_free(bio);
    return pem;
}
}  // namespace

// Enrolment: requests for new RSA-1024, RSA-2048 and SM2 key pairs that
// OpenSSL verifies and whose keys are the key's; OpenSSL's CA issues them,
// and the lists come back beside their key pairs and sign.
TEST_F(BankKeyLifeE2e, EnrolmentRequestsVerifyAndTheirCertificatesComeBack)
{
    int d = WriterKey(s_bank);
    ASSERT_GE(d, 0);
    ASSERT_EQ(s_chain.writer->Ask("verify " + std::to_string(d), 30000), "0");
    ASSERT_EQ(s_chain.writer->Ask("cachepin " + std::to_string(d)), "0");
    const std::string cn = "\xe7\x8e\x8b\xe4\xba\x94";
    struct Group
    {
        std::string group, verifyOptions, caCert, caKey, digest;
        int type;
    } groups[] = {
        {"C=CN,ST=Shanghai,CN=" + cn + " 1024|RSA1024|SHA1|2", "",
         KEYSIM_PKI_TRUSTED_DIR "/ca1.der", KEYSIM_PKI_ISSUER_DIR "/ca1.key.pem", "-sha256", 1},
        {"C=CN,ST=Shanghai,CN=" + cn + " 2048|RSA2048|SHA256|2", "",
         KEYSIM_PKI_TRUSTED_DIR "/ca1.der", KEYSIM_PKI_ISSUER_DIR "/ca1.key.pem", "-sha256", 1},
        {"C=CN,ST=Shanghai,T=SM2,CN=" + cn + " SM2|SM2|SM3|3", " -vfyopt distid:1234567812345678",
         KEYSIM_PKI_ISSUER_DIR "/sm2root.cert.der", KEYSIM_PKI_ISSUER_DIR "/sm2root.key.pem",
         "-sm3 -sigopt distid:1234567812345678 -vfyopt distid:1234567812345678", 2},
    };
    std::string list;
    for (const Group& g : groups)
        list += (list.empty() ? "" : "||") + g.group;
    std::pair<int, std::string> m = Method("CreatePKCS10", {list, "", Serial(s_bank)});
    ASSERT_EQ(m.first, KFB_OK) << m.second;
    const std::vector<std::string> requests = [&]
    {
        std::vector<std::string> parts;
        size_t from = 0;
        for (size_t at; (at = m.second.find("||", from)) != std::string::npos; from = at + 2)
            parts.push_back(m.second.substr(from, at - from));
        parts.push_back(m.second.substr(from));
        return parts;
    }();
    ASSERT_EQ(requests.size(), 3u);
    d = WriterKey(s_bank);
    std::vector<std::string> keys = words(s_chain.writer->Ask("pubkeys " + std::to_string(d)));
    std::string lists;
    std::vector<std::pair<unsigned long, Bytes>> written;
    const std::string extensions = tqtest::WriteWorkFile(
        kWork, "enrol.ext", "keyUsage = critical, digitalSignature, nonRepudiation\n");
    for (size_t i = 0; i < 3; ++i)
    {
        const Group& g = groups[i];
        SCOPED_TRACE(g.group);
        const std::string b64 = tqtest::WriteWorkFile(kWork, "req.b64", requests[i]);
        const std::string req = kWork + "/req" + std::to_string(i) + ".pem";
        Openssl("openssl base64 -d -A -in " + b64 + " | openssl req -inform DER -out " + req);
        std::string verified =
            Openssl("openssl req -in " + req + " -verify -noout" + g.verifyOptions + " 2>&1");
        EXPECT_NE(verified.find("verify OK"), std::string::npos) << verified;
        std::string subject = Openssl("openssl req -in " + req + " -noout -subject -nameopt utf8");
        EXPECT_NE(subject.find("CN=" + cn), std::string::npos) << subject;
        EXPECT_NE(subject.find("ST=Shanghai"), std::string::npos) << subject;
        // The request's key is one of the key's signature keys.
        const std::string pem = Openssl("openssl req -in " + req + " -noout -pubkey");
        bool found = false;
        unsigned long index = 0;
        for (size_t k = 0; k + 2 < keys.size(); k += 3)
        {
            tqtest::PkeyPtr pub = bankkeys::PublicKeyOf(Unhex(keys[k + 2]));
            if (pub && PemOf(pub.get()) == pem + "\n")
            {
                found = true;
                index = std::stoul(keys[k + 1]);
            }
        }
        EXPECT_TRUE(found) << pem;
        if (i == 0)
            continue;
        // OpenSSL issues the certificate; its list goes back.
        const std::string ca = kWork + "/ca" + std::to_string(i) + ".pem";
        Openssl("openssl x509 -inform DER -in " + g.caCert + " -out " + ca);
        const std::string cert = kWork + "/cert" + std::to_string(i) + ".pem";
        Openssl("openssl x509 -req -in " + req + " -CA " + ca + " -CAkey " + g.caKey +
                " -set_serial " + std::to_string(5200 + i) + " -days 30 " + g.digest +
                " -extfile " + extensions + " -out " + cert + " 2>&1");
        const std::string p7b = kWork + "/list" + std::to_string(i) + ".p7b";
        Openssl("openssl crl2pkcs7 -nocrl -certfile " + cert + " -outform DER -out " + p7b);
        // The later list first (see below).
        lists = Openssl("openssl base64 -A -in " + p7b) + (lists.empty() ? "" : "||") + lists;
        const std::string der = kWork + "/cert" + std::to_string(i) + ".der";
        Openssl("openssl x509 -in " + cert + " -outform DER -out " + der);
        std::string bytes = tqtest::readFile(der);
        ASSERT_FALSE(bytes.empty());
        written.push_back({index, Bytes(bytes.begin(), bytes.end())});
    }
    ASSERT_EQ(Control(s_bank, "log clear").rfind("ok", 0), 0u);
    m = Method("WritePKCS7", {lists, "", Serial(s_bank)});
    ASSERT_EQ(m.first, KFB_OK);
    // A certificate is written once more when the key's certificate record
    // (the last certificate of its containers) is then that one: the SM2
    // certificate, written first into the last container, twice; the RSA
    // one, whose container comes before it, once.
    ASSERT_EQ(written.size(), 2u);
    const std::string log = Control(s_bank, "log");
    EXPECT_EQ(Occurrences(log, FirstPieceWritten(written[0].second)), 1u) << "RSA-2048";
    EXPECT_EQ(Occurrences(log, FirstPieceWritten(written[1].second)), 2u) << "SM2";
    const std::string listed = Method("GetAllCertDN", {"", Serial(s_bank)}).second;
    for (const auto& w : written)
    {
        char fid[8];
        snprintf(fid, sizeof fid, "80%02lX", w.first);
        const Bytes len = {static_cast<unsigned char>(w.second.size() >> 8),
                           static_cast<unsigned char>(w.second.size())};
        std::string expected = "\n" + Hex(len) + Hex(w.second);
        std::transform(expected.begin(), expected.end(), expected.begin(), ::toupper);
        EXPECT_NE(Control(s_bank, std::string("file ") + fid).find(expected), std::string::npos)
            << fid;
        const bankkeys::OpensslNames names = bankkeys::NamesOf(w.second, kWork);
        EXPECT_NE(listed.find(names.subjectCN), std::string::npos) << listed;
        const bool sm2 = names.subject.find("SM2") != std::string::npos;
        m = Method("GMDetachedSign",
                   {Base64({'p', 'a', 'y'}), names.subject, sm2 ? "SM3" : "SHA256", "", "1"});
        EXPECT_EQ(m.first, KFB_OK) << names.subject;
        if (m.first != KFB_OK)
            continue;
        const std::string p7 = kWork + "/enrol-sig.p7";
        Openssl("openssl base64 -d -A -out " + p7 + " -in " +
                tqtest::WriteWorkFile(kWork, "enrol-sig.b64", m.second));
        const std::string content = WriteFile("pay.txt", {'p', 'a', 'y'});
        if (!sm2)
        {
            std::string verified = Openssl(
                "openssl cms -verify -binary -inform DER -in " + p7 + " -content " + content +
                " -CAfile " KEYSIM_PKI_TRUSTED_PEM " -purpose any -out /dev/null 2>&1");
            EXPECT_NE(verified.find("Verification successful"), std::string::npos) << verified;
            continue;
        }
        // SM2: the SignerInfo's signature over the content under the
        // certificate's key and the default id.
        const std::string sig = kWork + "/enrol-sig.sig", pub = kWork + "/enrol-sig.pub";
        ASSERT_TRUE(bankkeys::Sm2SignatureOf(p7, sig));
        Openssl("openssl x509 -inform DER -in " + WriteFile("enrol-sig.der", w.second) +
                " -noout -pubkey -out " + pub);
        std::string verified =
            Openssl("openssl dgst -sm3 -sigopt distid:1234567812345678 -verify " + pub +
                    " -signature " + sig + " " + content + " 2>&1");
        EXPECT_NE(verified.find("Verified OK"), std::string::npos) << verified;
    }
}

namespace
{
// Whether the signature over data verifies under the key (SM2 with the
// default id).
bool Verifies(EVP_PKEY* pub, const EVP_MD* md, const Bytes& data, const Bytes& sig)
{
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(pub, nullptr);
    bool ok = ctx != nullptr && pctx != nullptr;
    if (ok && EVP_PKEY_is_a(pub, "SM2"))
        ok = EVP_PKEY_CTX_set1_id(pctx, "1234567812345678", 16) == 1;
    if (ok)
    {
        EVP_MD_CTX_set_pkey_ctx(ctx, pctx);
        ok = EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, pub) == 1 &&
             EVP_DigestVerify(ctx, sig.data(), sig.size(), data.data(), data.size()) == 1;
    }
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_CTX_free(pctx);
    return ok;
}

// The parts a request carries of the key: the RSA modulus and 00 01 00 01,
// or SM2's X and Y.
std::pair<Bytes, Bytes> PartsOf(EVP_PKEY* pub)
{
    BIGNUM* n = nullptr;
    if (EVP_PKEY_get_bn_param(pub, "n", &n) == 1)
    {
        Bytes modulus(static_cast<size_t>(BN_num_bytes(n)));
        BN_bn2bin(n, modulus.data());
        BN_free(n);
        return {modulus, {0x00, 0x01, 0x00, 0x01}};
    }
    unsigned char point[65];
    size_t len = 0;
    if (EVP_PKEY_get_octet_string_param(pub, "pub", point, sizeof point, &len) != 1 || len != 65)
        return {};
    return {Bytes(point + 1, point + 33), Bytes(point + 33, point + 65)};
}

std::vector<std::string> NewNames(const std::string& before, const std::string& after)
{
    std::vector<std::string> was = words(before), made;
    for (const std::string& n : words(after))
        if (std::find(was.begin(), was.end(), n) == was.end())
            made.push_back(n);
    return made;
}
}  // namespace

// The calls that no method reaches, in a bank process of the test's own on
// the enrolled key: the certificate record of its containers (the last
// certificate of the walk, the enrolment's SM2 one) from the key and from
// the kernel's cache and the certificate check; a request of four fields
// and one of a group, verified by OpenSSL, with the key's own key; exchange
// pairs made in their containers, read and signing through the single
// calls, checked by OpenSSL; a request list whose second generation the key
// refuses and a request that cannot be returned make nothing that stays,
// and groups that are not valid make nothing.
TEST_F(BankKeyLifeE2e, TheSingleCallsMakeRequestsAndReadTheCertificateRecord)
{
    const Bytes sm2Cert = []
    {
        std::string b = tqtest::readFile(kWork + "/cert2.der");
        return Bytes(b.begin(), b.end());
    }();
    const Bytes rsaCert = []
    {
        std::string b = tqtest::readFile(kWork + "/cert1.der");
        return Bytes(b.begin(), b.end());
    }();
    ASSERT_FALSE(sm2Cert.empty() || rsaCert.empty()) << "the enrolment wrote them";
    const int d = WriterKey(s_bank);
    ASSERT_GE(d, 0);
    {
        // A request list whose second generation the key refuses: 105, and
        // the first group's container and key pair are gone again.
        const std::string table = Control(s_bank, "file 0003"), pairs = Info(s_bank, "keypairs");
        const std::string good = "C=CN,CN=second refused|SM2|SM3|2";
        ASSERT_EQ(Control(s_bank, "log clear").rfind("ok", 0), 0u);
        ASSERT_EQ(Control(s_bank, "inject 6A86 skip 1 count 1 ins 46").rfind("ok", 0), 0u);
        EXPECT_EQ(Method("CreatePKCS10", {good + "||" + good, "", Serial(s_bank)}).first,
                  KFB_ERR_PARAM);
        const std::string log = Control(s_bank, "log");
        Control(s_bank, "inject clear");
        EXPECT_EQ(Occurrences(log, " C046"), 2u) << log;
        EXPECT_EQ(Occurrences(log, " 6A86 injected"), 1u) << "the second generation refused";
        EXPECT_EQ(Control(s_bank, "file 0003"), table) << "the container table as it was";
        EXPECT_EQ(Info(s_bank, "keypairs"), pairs) << "the key pairs as they were";
    }
    ASSERT_EQ(s_process->Ask("connect " + bankkeys::HexText(Serial(s_bank)), 30000), "0");

    ASSERT_EQ(s_process->Ask("cachepin"), "0");
    const std::vector<std::string> names = words(s_process->Ask("names"));
    ASSERT_FALSE(names.empty());
    const bankkeys::OpensslNames sm2Names = bankkeys::NamesOf(sm2Cert, kWork);
    for (const char* fromCache : {"0", "1"})
    {
        SCOPED_TRACE(fromCache);
        std::vector<std::string> r = words(s_process->Ask(std::string("certinfo ") + fromCache));
        ASSERT_EQ(r.size(), 8u);
        EXPECT_EQ(r[0], "0");
        EXPECT_EQ(r[2], "2") << "a signature pair";
        EXPECT_EQ(r[3], "3") << "SM2";
        EXPECT_EQ(r[4], r[1]) << "the record's key has the certificate's index";
        EXPECT_EQ(bankkeys::TextOf(r[5]), names.back()) << "the last container";
        EXPECT_EQ(bankkeys::TextOf(r[6]), sm2Names.subject);
        EXPECT_EQ(Unhex(r[7]), sm2Cert);
        char fid[8];
        snprintf(fid, sizeof fid, "80%02lX", std::stoul(r[1]));
        std::string file = Control(s_bank, std::string("file ") + fid);
        std::string held = Hex(sm2Cert);
        std::transform(held.begin(), held.end(), held.begin(), ::toupper);
        EXPECT_NE(file.find(held), std::string::npos) << fid;
    }
    Bytes changed = sm2Cert;
    changed.back() ^= 1;
    EXPECT_EQ(s_process->Ask("checkcert " + Hex(sm2Cert)), "1");
    EXPECT_EQ(s_process->Ask("checkcert " + Hex(rsaCert)), "0") << "not the record's";
    EXPECT_EQ(s_process->Ask("checkcert " + Hex(changed)), "0");

    // A request, its key, and an exchange pair in its container.
    const std::string cn = "\xe8\xb5\xb5\xe5\x85\xad";
    struct Made
    {
        const char* what;
        std::string command, subject, verifyOptions;
        const char* alg;
        int bits, hash;
        const EVP_MD* md;
        size_t part1;
    } made[] = {
        {"IN_GenP10",
         "genp10 " + bankkeys::HexText("C=CN,ST=Beijing,CN=" + cn + " P10") + " SM2 SM3 3",
         cn + " P10", " -vfyopt distid:1234567812345678", "10000", 256, 16, EVP_sm3(), 32},
        {"IN_CreateSinglePKCS10",
         "single " + bankkeys::HexText("C=CN,ST=Beijing,CN=" + cn + " single|RSA1024|SHA256|1") +
             " 4096",
         cn + " single", "", "20000", 1024, 5, EVP_sha256(), 128},
    };
    const Bytes data = {'s', 'i', 'n', 'g', 'l', 'e', 0x00, 0xFF};
    for (const Made& m : made)
    {
        SCOPED_TRACE(m.what);
        if (std::string(m.what) == "IN_CreateSinglePKCS10")
        {
            // Too small an area for the request: 1004, and the container and
            // pair it made are gone again.
            const std::string table = Control(s_bank, "file 0003"),
                              pairs = Info(s_bank, "keypairs");
            std::string small = m.command.substr(0, m.command.rfind(' ')) + " 16";
            std::vector<std::string> r = words(s_process->Ask(small, 120000));
            ASSERT_GE(r.size(), 2u);
            EXPECT_EQ(r[0], "1004");
            EXPECT_GT(std::stoi(r[1]), 16);
            EXPECT_EQ(Control(s_bank, "file 0003"), table);
            EXPECT_EQ(Info(s_bank, "keypairs"), pairs);
        }
        const std::string before = s_process->Ask("names");
        std::vector<std::string> r = words(s_process->Ask(m.command, 120000));
        ASSERT_EQ(r.size(), 3u) << (r.empty() ? "" : r[0]);
        EXPECT_EQ(r[0], "0");
        EXPECT_EQ(r[1], std::to_string(r[2].size()));
        const std::string req = kWork + "/single.pem";
        Openssl("openssl base64 -d -A -in " + tqtest::WriteWorkFile(kWork, "single.b64", r[2]) +
                " | openssl req -inform DER -out " + req);
        std::string verified =
            Openssl("openssl req -in " + req + " -verify -noout" + m.verifyOptions + " 2>&1");
        EXPECT_NE(verified.find("verify OK"), std::string::npos) << verified;
        EXPECT_NE(Openssl("openssl req -in " + req + " -noout -subject -nameopt utf8")
                      .find("CN=" + m.subject),
                  std::string::npos);
        const std::string pem = Openssl("openssl req -in " + req + " -noout -pubkey");
        std::vector<std::string> keys = words(s_chain.writer->Ask("pubkeys " + std::to_string(d)));
        bool found = false;
        for (size_t k = 0; k + 2 < keys.size(); k += 3)
        {
            tqtest::PkeyPtr pub = bankkeys::PublicKeyOf(Unhex(keys[k + 2]));
            found = found || (pub && PemOf(pub.get()) == pem + "\n");
        }
        EXPECT_TRUE(found) << "the request's key is a signature key of the key";
        std::vector<std::string> fresh = NewNames(before, s_process->Ask("names"));
        ASSERT_EQ(fresh.size(), 1u);
        EXPECT_EQ(fresh[0].size(), 36u) << "a UUID";

        std::vector<std::string> p =
            words(s_process->Ask("pair " + fresh[0] + " " + m.alg + " " + std::to_string(m.bits) +
                                     " " + std::to_string(m.hash) + " " + Hex(data),
                                 120000));
        ASSERT_EQ(p.size(), 9u) << (p.empty() ? "" : p[0]);
        EXPECT_EQ(p[0], "0") << "IN_GenKey";
        EXPECT_EQ(p[1], "0") << "IN_GetPubKey";
        EXPECT_EQ(p[2], "105") << "IN_GetPubKey into an area a byte short";
        EXPECT_EQ(p[3], "0") << "IN_SignData";
        EXPECT_EQ(p[4], "105") << "IN_SignData into 8 bytes";
        tqtest::PkeyPtr pub = bankkeys::PublicKeyOf(Unhex(p[5]));
        ASSERT_TRUE(pub);
        EXPECT_EQ(Unhex(p[6]).size(), m.part1);
        EXPECT_EQ(std::make_pair(Unhex(p[6]), Unhex(p[7])), PartsOf(pub.get()));
        EXPECT_TRUE(Verifies(pub.get(), m.md, data, Unhex(p[8]))) << p[8];
        if (m.hash == 16)
        {
            const Bytes sig = Unhex(p[8]);
            const unsigned char* at = sig.data();
            ECDSA_SIG* e = d2i_ECDSA_SIG(nullptr, &at, static_cast<long>(sig.size()));
            EXPECT_NE(e, nullptr) << "DER";
            EXPECT_EQ(at, sig.data() + sig.size());
            ECDSA_SIG_free(e);
        }
    }

    // Groups that are not valid: their codes, and nothing generated.
    struct Bad
    {
        std::string command, code;
    } bad[] = {
        {"single " + bankkeys::HexText("CN=x|SM2|SM3|2|5") + " 4096", "1009"},
        {"single " + bankkeys::HexText("CN=x|SM2|SM3") + " 4096", "1009"},
        {"single " + bankkeys::HexText("|||") + " 4096", "105"},
        {"single " + bankkeys::HexText("CN=x|RSA4096|SHA1|2") + " 4096", "105"},
        {"genp10 " + bankkeys::HexText("CN=x") + " RSA4096 SHA1 2", "105"},
        {"genp10 " + bankkeys::HexText("CN=x") + " SM2 MD5 2", "105"},
        {"genp10 " + bankkeys::HexText("CN=x") + " SM2 SM3 4", "105"},
        {"genp10 " + bankkeys::HexText("CN=x") + " SM2 SHA256 2", "105"},
        {"single " + bankkeys::HexText("CN=x|RSA1024|SM3|2") + " 4096", "105"},
    };
    ASSERT_EQ(Control(s_bank, "log clear").rfind("ok", 0), 0u);
    for (const Bad& b : bad)
        EXPECT_EQ(words(s_process->Ask(b.command, 30000)).at(0), b.code) << b.command;
    EXPECT_EQ(Control(s_bank, "log").find(" C046"), std::string::npos) << "nothing generated";
    EXPECT_EQ(s_process->Ask("close"), "0");

    // The record's certificate once more, as a bare DER certificate: its
    // second write failing (the key refuses the third piece, at offset 450,
    // of the second write only) answers 105; written whole again, 0.
    ASSERT_GT(sm2Cert.size(), 448u);
    ASSERT_EQ(Control(s_bank, "log clear").rfind("ok", 0), 0u);
    ASSERT_EQ(Control(s_bank, "inject 6A84 skip 1 count 1 ins D6 p1 01").rfind("ok", 0), 0u);
    EXPECT_EQ(Method("WritePKCS7", {Base64(sm2Cert), "", Serial(s_bank)}).first, KFB_ERR_PARAM);
    const std::string log = Control(s_bank, "log");
    Control(s_bank, "inject clear");
    EXPECT_EQ(Occurrences(log, FirstPieceWritten(sm2Cert)), 2u) << "both writes began";
    const size_t injected = log.find(" injected");
    ASSERT_NE(injected, std::string::npos);
    const size_t line = log.rfind('\n', injected);
    EXPECT_NE(log.substr(line, injected - line).find(" 00D601C2"), std::string::npos)
        << log.substr(line, injected - line);
    EXPECT_EQ(Method("WritePKCS7", {Base64(sm2Cert), "", Serial(s_bank)}).first, KFB_OK);
}

TEST_F(BankKeyLifeE2e, WithTwoBankKeysAndNoSerialNothingIsTouched)
{
    std::unique_ptr<keysim::SimProcess> second(
        tqtest::StartSim("kl02", {"--unit", "kl02", "--program-id", "1001"}));
    ASSERT_NE(second, nullptr);
    ASSERT_TRUE(dtest::waitFor([] { return dtest::presentCount() == 2; }, 30000));
    long deadline = tqtest::NowMs() + 30000;
    while (Method("getMediaIDCounts", {}).second != "2" && tqtest::NowMs() < deadline)
        tqtest::SleepMs(200);
    ASSERT_EQ(Method("getMediaIDCounts", {}).second, "2");
    const std::string a = Contents(s_bank), b = Contents(second.get());
    for (keysim::SimProcess* sim : {s_bank, second.get()})
        ASSERT_EQ(Control(sim, "button press").rfind("ok", 0), 0u);
    EXPECT_EQ(Method("initCard", {"580317"}).first, KFB_ERR_PARAM);
    EXPECT_EQ(Method("ChangePIN", {"", kPin, "135790"}).first, KFB_ERR_PARAM);
    EXPECT_EQ(Contents(s_bank), a);
    EXPECT_EQ(Contents(second.get()), b);

    // With its serial number the second key is the one initialised.
    std::pair<int, std::string> m = Method("initCardWithMediaID", {"580317", Serial(second.get())});
    EXPECT_EQ(m.first, KFB_OK);
    EXPECT_EQ(Contents(s_bank), a) << "the other key is not touched";
    const int d = WriterKey(second.get());
    ASSERT_GE(d, 0);
    EXPECT_EQ(s_chain.writer->Ask("verify " + std::to_string(d) + " 580317", 30000), "0")
        << "its new PIN";
    for (keysim::SimProcess* sim : {s_bank, second.get()})
        Control(sim, "button none");
    second.reset();
    EXPECT_TRUE(dtest::waitFor([] { return dtest::presentCount() == 1; }, 30000));
}

// Once the host has answered, neither the old nor the new PIN of a change,
// nor an initialisation's PIN, is left in its private memory or the debug
// log (the kernel's PIN cache lies in shared memory and is not scanned).
// keysim's PIN is the flow library's default PIN, which its data holds: the
// PINs scanned for are others, and that one shows the scan reads the memory.
TEST_F(BankKeyLifeE2e, NoPinOfAChangeOrInitialisationStaysInTheHost)
{
    const std::string serial = Serial(s_bank);
    const std::string first = "729461", second = "418270", initial = "364085";
    const std::string log = tqtest::readFile(TQ_PATH_LOG_FILE);
    ASSERT_EQ(Method("ChangePIN", {serial, kPin, first}).first, KFB_OK);
    ASSERT_EQ(Method("ChangePIN", {serial, first, second}).first, KFB_OK);
    ASSERT_EQ(Control(s_bank, "button press").rfind("ok", 0), 0u);
    ASSERT_EQ(Method("initCardWithMediaID", {initial, serial}).first, KFB_OK);
    Control(s_bank, "button none");
    std::vector<pid_t> hosts = HostPids();
    ASSERT_FALSE(hosts.empty());
    for (pid_t pid : hosts)
    {
        EXPECT_TRUE(MemoryHolds(pid, kPin)) << "the scan reads the flow library's data";
        for (const std::string& pin : {first, second, initial})
            EXPECT_FALSE(MemoryHolds(pid, pin)) << pin << " in kfbhost " << pid;
    }
    const std::string all = tqtest::readFile(TQ_PATH_LOG_FILE);
    const std::string added = all.size() > log.size() ? all.substr(log.size()) : all;
    for (const std::string& pin : {first, second, initial})
        EXPECT_EQ(added.find(pin), std::string::npos) << pin << " in the debug log";
    // Back to keysim's PIN.
    EXPECT_EQ(Method("ChangePIN", {serial, initial, kPin}).first, KFB_OK);
}

// A local program that never ran the start-up calls IN_WriteCert,
// IN_WritePKCS7 and IN_SignData on a key it opened through its own kernel
// (no PIN cached, the key's state not met): each binds what it uses and
// answers; no PIN can be entered without a display, so nothing is written or
// signed.
TEST_F(BankKeyLifeE2e, CallsOfAProgramThatSkippedTheStartUpBindWhatTheyUse)
{
    std::unique_ptr<keysim::SimProcess> key = SecondKey("kl03");
    ASSERT_NE(key, nullptr);
    const int d = WriterKey(key.get());
    ASSERT_GE(d, 0);
    ASSERT_EQ(s_chain.writer->Ask("verify " + std::to_string(d), 30000), "0");
    NewPair pair;
    ASSERT_TRUE(MakePair(d, "fresh-rsa", 1, &pair));
    tqtest::CertIssuer ca = tqtest::LoadIssuer(KEYSIM_PKI_TRUSTED_DIR "/ca1.der",
                                               KEYSIM_PKI_ISSUER_DIR "/ca1.key.pem", EVP_sha256());
    ASSERT_TRUE(ca.cert && ca.key);
    tqtest::CertSpec spec;
    spec.subject = {{"C", "CN"}, {"CN", "fresh start"}};
    const Bytes der = tqtest::IssueCert(spec, pair.pub.get(), &ca);
    ASSERT_FALSE(der.empty());
    // A fresh session: the writer's verification gone.
    ASSERT_EQ(Control(key.get(), "replug").rfind("ok", 0), 0u);
    long deadline = tqtest::NowMs() + 30000;
    while (WriterKey(key.get()) < 0 && tqtest::NowMs() < deadline)
        tqtest::SleepMs(200);
    const std::string file = CertFile(key.get(), pair.index);
    const std::string serial = bankkeys::HexText(Serial(key.get()));
    struct Case
    {
        std::string call;
        std::string code;
    } cases[] = {
        {"writecert " + Hex(der), Code(static_cast<int>(TQ_ERROR_FAILED))},
        {"writep7 " + Base64(der), Code(KFB_ERR_PARAM)},
        {"signdata fresh-rsa", Code(KFB_ERR_PARAM)},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.call.substr(0, c.call.find(' ')));
        ktest::Worker fresh(FreshWork);
        ASSERT_EQ(fresh.Ask("open " + serial, 30000), "0");
        ASSERT_EQ(Control(key.get(), "log clear").rfind("ok", 0), 0u);
        EXPECT_EQ(fresh.Ask(c.call, 60000), c.code) << "<gone>: the program crashed";
        const std::string log = Control(key.get(), "log");
        EXPECT_EQ(log.find(" 00D6"), std::string::npos) << "nothing written";
        EXPECT_EQ(log.find(" C086"), std::string::npos) << "nothing signed";
    }
    EXPECT_TRUE(CertFile(key.get(), pair.index) == file) << "no certificate written";
    EndSecondKey(&key);
}

// Certificates written by WritePKCS7: a key that refuses the write answers
// 105 and the container keeps its status; without a PIN (none cached, no
// display for the dialog) nothing is written; with the cached PIN one call
// for two certificates verifies it once and says how many it wrote, and a
// certificate of a pair the key does not hold is passed over.
TEST_F(BankKeyLifeE2e, ACertificateWriteTakesOnePinStepAndAnswersWhatItWrote)
{
    std::unique_ptr<keysim::SimProcess> key = SecondKey("kl04");
    ASSERT_NE(key, nullptr);
    const int d = WriterKey(key.get());
    ASSERT_GE(d, 0);
    const std::string dev = std::to_string(d);
    ASSERT_EQ(s_chain.writer->Ask("verify " + dev, 30000), "0");
    tqtest::CertIssuer issuers[2];
    ASSERT_TRUE(LoadIssuers(issuers));
    const char* names[2] = {"write-rsa", "write-sm2"};
    NewPair pairs[2];
    Bytes certs[2];
    for (int i = 0; i < 2; ++i)
    {
        ASSERT_TRUE(MakePair(d, names[i], i + 1, &pairs[i])) << names[i];
        tqtest::CertSpec spec;
        spec.subject = {{"C", "CN"}, {"CN", std::string("written ") + names[i]}};
        if (i == 1)
            spec.subject.insert(spec.subject.begin() + 1, {"title", "SM2"});
        certs[i] = tqtest::IssueCert(spec, pairs[i].pub.get(), &issuers[i]);
        ASSERT_FALSE(certs[i].empty());
    }
    tqtest::PkeyPtr stranger = tqtest::NewKey("RSA", 2048);
    tqtest::CertSpec strangerSpec;
    strangerSpec.subject = {{"CN", "no pair here"}};
    const std::string unmatched =
        Base64(tqtest::IssueCert(strangerSpec, stranger.get(), &issuers[0]));
    const std::string both = Base64(certs[0]) + "||" + Base64(certs[1]);
    const std::string serial = Serial(key.get());
    auto status = [&](int i)
    {
        const int w = WriterKey(key.get());
        return s_chain.writer->Ask("cstatus " + std::to_string(w) + " " + names[i]);
    };
    const std::string empty[2] = {CertFile(key.get(), pairs[0].index),
                                  CertFile(key.get(), pairs[1].index)};

    // The key refuses the certificate's first piece.
    ASSERT_EQ(s_chain.writer->Ask("cachepin " + dev), "0");
    ASSERT_EQ(Control(key.get(), "inject 6A84 count 1 ins D6").rfind("ok", 0), 0u);
    EXPECT_EQ(Method("WritePKCS7", {Base64(certs[0]), "", serial}),
              std::make_pair(KFB_ERR_PARAM, std::string("0")));
    Control(key.get(), "inject clear");
    EXPECT_EQ(status(0), "4") << "not marked certified";
    EXPECT_TRUE(CertFile(key.get(), pairs[0].index) == empty[0]) << "no certificate written";

    // No PIN to be had: nothing written.
    ASSERT_EQ(s_chain.writer->Ask("cachepin " + std::to_string(WriterKey(key.get())) + " -"), "0");
    ASSERT_EQ(Control(key.get(), "log clear").rfind("ok", 0), 0u);
    EXPECT_EQ(Method("WritePKCS7", {both, "", serial}),
              std::make_pair(KFB_ERR_PARAM, std::string("0")));
    EXPECT_EQ(Control(key.get(), "log").find(" 00D6"), std::string::npos) << "nothing written";
    for (int i = 0; i < 2; ++i)
    {
        EXPECT_EQ(status(i), "4") << names[i];
        EXPECT_TRUE(CertFile(key.get(), pairs[i].index) == empty[i]) << names[i];
    }

    // The PIN cached: both written after one verification.
    ASSERT_EQ(s_chain.writer->Ask("cachepin " + std::to_string(WriterKey(key.get()))), "0");
    ASSERT_EQ(Control(key.get(), "log clear").rfind("ok", 0), 0u);
    EXPECT_EQ(Method("WritePKCS7", {both + "||" + unmatched, "", serial}),
              std::make_pair(KFB_OK, std::string("2")));
    EXPECT_EQ(Occurrences(Control(key.get(), "log"), " C02001"), 1u) << "one PIN step";
    for (int i = 0; i < 2; ++i)
    {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(status(i), "2");
        const Bytes len = {static_cast<unsigned char>(certs[i].size() >> 8),
                           static_cast<unsigned char>(certs[i].size())};
        std::string expected = "\n" + Hex(len) + Hex(certs[i]);
        std::transform(expected.begin(), expected.end(), expected.begin(), ::toupper);
        EXPECT_NE(CertFile(key.get(), pairs[i].index).find(expected), std::string::npos);
    }
    // Nothing of the key's: nothing written, no PIN asked.
    ASSERT_EQ(Control(key.get(), "log clear").rfind("ok", 0), 0u);
    EXPECT_EQ(Method("WritePKCS7", {unmatched, "", serial}),
              std::make_pair(KFB_OK, std::string("0")));
    EXPECT_EQ(Control(key.get(), "log").find(" C02001"), std::string::npos);
    EXPECT_EQ(Method("WritePKCS7", {unmatched + "||" + Base64(certs[0]), "", serial}),
              std::make_pair(KFB_OK, std::string("1")));
    ASSERT_EQ(s_chain.writer->Ask("cachepin " + std::to_string(WriterKey(key.get())) + " -"), "0");
    EndSecondKey(&key);
}
