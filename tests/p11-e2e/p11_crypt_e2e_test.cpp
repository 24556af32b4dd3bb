// Encryption and decryption of the staged libTQPKCS11 over the real chain
// (the staged key daemon, the private PC/SC daemon and reader driver, one
// simulated key set up once for the suite): RSA and SM2 keys imported from
// OpenSSL, the block ciphers with keys made by C_CreateObject, each checked
// by OpenSSL through pkcs11-tool and python3-pykcs11 in one script run; the
// combined update calls through a C host of the module.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <sstream>

#include "BankKeyWriter.h"
#include "DaemonE2e.h"
#include "RunTool.h"
#include "OtherUser.h"
#include "TQLockPath.h"
#include "TQPkcs11.h"
#include "TestHex.h"

using namespace tqtest;

namespace
{
const std::string kModule = TQ_PATH_LIB_TQPKCS11;
const std::string kPin = "12345678";
typedef std::vector<CK_BYTE> Bytes;

// ---- a C host of the module: the combined update calls ----
CK_FUNCTION_LIST_PTR g_p11 = nullptr;

// The calling thread's flock(2) calls: every lock the system takes between
// processes is an flock of a lock file (the card lock, the list, segment and
// slot-table locks).
thread_local unsigned long t_flocks = 0;
}  // namespace

// Exported by the test program alone (CMakeLists: a dynamic list of this one
// name), so that the module and the libraries it loads call it first.
extern "C" __attribute__((visibility("default"))) int flock(int fd, int operation) noexcept
{
    static const auto next = reinterpret_cast<int (*)(int, int)>(dlsym(RTLD_NEXT, "flock"));
    ++t_flocks;
    return next != nullptr ? next(fd, operation) : -1;
}

namespace
{

Bytes Evp(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& iv, const Bytes& in, bool enc)
{
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    Bytes out(in.size() + 16);
    int n = 0, f = 0;
    EVP_CipherInit_ex(c, cipher, nullptr, key.data(), iv.data(), enc);
    EVP_CipherUpdate(c, out.data(), &n, in.data(), static_cast<int>(in.size()));
    EVP_CipherFinal_ex(c, out.data() + n, &f);
    EVP_CIPHER_CTX_free(c);
    out.resize(n + f);
    return out;
}

Bytes Sha256(const Bytes& in)
{
    Bytes d(32);
    unsigned int n = 0;
    EVP_Digest(in.data(), in.size(), d.data(), &n, EVP_sha256(), nullptr);
    return d;
}

// C_DigestEncryptUpdate over random parts, then C_DecryptDigestUpdate over
// the ciphertext: OpenSSL's ciphertext and the plaintext's digest both times.
std::string Combined(CK_SESSION_HANDLE h)
{
    Bytes key(16), iv(16), data(1000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<CK_BYTE>(i * 7 + 1);
    for (size_t i = 0; i < 16; ++i)
        key[i] = static_cast<CK_BYTE>(0xA0 + i), iv[i] = static_cast<CK_BYTE>(i);
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_KEY_TYPE kt = CKK_AES;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},   {CKA_KEY_TYPE, &kt, sizeof kt},
                        {CKA_TOKEN, &no, sizeof no},     {CKA_ENCRYPT, &yes, sizeof yes},
                        {CKA_DECRYPT, &yes, sizeof yes}, {CKA_VALUE, key.data(), key.size()}};
    CK_OBJECT_HANDLE k = 0;
    if (g_p11->C_CreateObject(h, t, 6, &k) != CKR_OK)
        return "create";
    CK_MECHANISM cbc = {CKM_AES_CBC_PAD, iv.data(), iv.size()};
    CK_MECHANISM sha = {CKM_SHA256, nullptr, 0};
    const Bytes want = Evp(EVP_aes_128_cbc(), key, iv, data, true);
    const size_t cuts[] = {1, 15, 16, 17, 100, 351, 500};
    // Encrypt and digest.
    if (g_p11->C_DigestInit(h, &sha) != CKR_OK || g_p11->C_EncryptInit(h, &cbc, k) != CKR_OK)
        return "init";
    Bytes cipher, out(1100), digest(32);
    size_t at = 0;
    for (size_t c : cuts)
    {
        CK_ULONG n = out.size();
        if (g_p11->C_DigestEncryptUpdate(h, data.data() + at, c - at, out.data(), &n) != CKR_OK)
            return "digest-encrypt " + std::to_string(c);
        cipher.insert(cipher.end(), out.begin(), out.begin() + n);
        at = c;
    }
    CK_ULONG n = out.size();
    if (g_p11->C_DigestEncryptUpdate(h, data.data() + at, data.size() - at, out.data(), &n) !=
        CKR_OK)
        return "digest-encrypt last";
    cipher.insert(cipher.end(), out.begin(), out.begin() + n);
    n = out.size();
    CK_ULONG dn = digest.size();
    if (g_p11->C_EncryptFinal(h, out.data(), &n) != CKR_OK ||
        g_p11->C_DigestFinal(h, digest.data(), &dn) != CKR_OK)
        return "finals";
    cipher.insert(cipher.end(), out.begin(), out.begin() + n);
    if (cipher != want)
        return "ciphertext";
    if (digest != Sha256(data))
        return "digest";
    // Decrypt and digest the plaintext.
    if (g_p11->C_DigestInit(h, &sha) != CKR_OK || g_p11->C_DecryptInit(h, &cbc, k) != CKR_OK)
        return "init 2";
    Bytes plain;
    at = 0;
    for (size_t c : {size_t(5), size_t(16), size_t(300), cipher.size()})
    {
        n = out.size();
        if (g_p11->C_DecryptDigestUpdate(h, cipher.data() + at, c - at, out.data(), &n) != CKR_OK)
            return "decrypt-digest " + std::to_string(c);
        plain.insert(plain.end(), out.begin(), out.begin() + n);
        at = c;
    }
    n = out.size();
    if (g_p11->C_DecryptFinal(h, out.data(), &n) != CKR_OK)
        return "decrypt final";
    plain.insert(plain.end(), out.begin(), out.begin() + n);
    // The padding is removed by the final, after the digest saw the bytes
    // the updates gave: all but the last block.
    Bytes seen(plain.begin(), plain.end() - n);
    dn = digest.size();
    if (g_p11->C_DigestFinal(h, digest.data(), &dn) != CKR_OK)
        return "digest final 2";
    if (plain != data)
        return "plaintext";
    if (digest != Sha256(seen))
        return "digest 2";
    return "ok";
}

// The lengths an RSA decryption answers on the key's RSA-2048 exchange key
// (rsa2048#2): k to a query, the message's length to a buffer one byte short
// (the operation kept), then the message.
std::string RsaLengths(CK_SESSION_HANDLE h)
{
    CK_OBJECT_CLASS pubCls = CKO_PUBLIC_KEY, privCls = CKO_PRIVATE_KEY;
    const char id[] = "rsa2048#2";
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    for (auto want : {std::make_pair(&pubCls, &pub), std::make_pair(&privCls, &priv)})
    {
        CK_ATTRIBUTE t[] = {{CKA_CLASS, want.first, sizeof pubCls},
                            {CKA_ID, const_cast<char*>(id), sizeof id}};
        CK_ULONG n = 0;
        if (g_p11->C_FindObjectsInit(h, t, 2) != CKR_OK ||
            g_p11->C_FindObjects(h, want.second, 1, &n) != CKR_OK ||
            g_p11->C_FindObjectsFinal(h) != CKR_OK || n != 1)
            return "no rsa2048#2";
    }
    CK_MECHANISM pkcs = {CKM_RSA_PKCS, nullptr, 0};
    Bytes msg(40, 0x6B), cipher(256), out(256);
    CK_ULONG n = cipher.size();
    if (g_p11->C_EncryptInit(h, &pkcs, pub) != CKR_OK ||
        g_p11->C_Encrypt(h, msg.data(), msg.size(), cipher.data(), &n) != CKR_OK || n != 256)
        return "rsa encrypt";
    if (g_p11->C_DecryptInit(h, &pkcs, priv) != CKR_OK)
        return "rsa decrypt init";
    n = 0;
    if (g_p11->C_Decrypt(h, cipher.data(), 256, nullptr, &n) != CKR_OK || n != 256)
        return "rsa query " + std::to_string(n);
    n = 39;
    if (g_p11->C_Decrypt(h, cipher.data(), 256, out.data(), &n) != CKR_BUFFER_TOO_SMALL || n != 40)
        return "rsa short " + std::to_string(n);
    if (g_p11->C_Decrypt(h, cipher.data(), 256, out.data(), &n) != CKR_OK || n != 40 ||
        !std::equal(msg.begin(), msg.end(), out.begin()))
        return "rsa message";
    return "ok";
}

// Session secret keys of AES-128, triple DES and DES that may encrypt and
// decrypt; 0s when they cannot be made.
struct SecretKeys
{
    CK_OBJECT_HANDLE aes = 0, des3 = 0, des = 0;
};

SecretKeys MakeSecrets(CK_SESSION_HANDLE h)
{
    auto secret = [&](CK_KEY_TYPE type, const Bytes& value)
    {
        CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
        CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_KEY_TYPE, &type, sizeof type},
                            {CKA_TOKEN, &no, sizeof no},
                            {CKA_ENCRYPT, &yes, sizeof yes},
                            {CKA_DECRYPT, &yes, sizeof yes},
                            {CKA_VALUE, const_cast<CK_BYTE*>(value.data()), value.size()}};
        CK_OBJECT_HANDLE k = 0;
        return g_p11->C_CreateObject(h, t, 6, &k) == CKR_OK ? k : 0;
    };
    SecretKeys k;
    k.aes = secret(CKK_AES, Bytes(16, 0x3C));
    k.des3 = secret(CKK_DES3, Bytes(24, 0x5A));
    k.des = secret(CKK_DES, Bytes(8, 0x61));
    return k;
}

// The flocks each call of those keys takes ("name=count" words, the fewest
// of three tries, or "name=failed"), and (withKey) those of a call that has
// the key draw random bytes, which holds the card lock: "random=count".
std::string Locks(CK_SESSION_HANDLE h, const SecretKeys& keys, bool withKey)
{
    const Bytes iv(16, 0x24), data(4096, 0x77);
    if (keys.aes == 0 || keys.des3 == 0 || keys.des == 0)
        return "create";
    Bytes out(data.size() + 32);
    // One single-part encryption, or (parts) two updates and the final.
    auto encrypt = [&](CK_MECHANISM_TYPE type, CK_ULONG ivLen, CK_OBJECT_HANDLE key, bool parts)
    {
        CK_MECHANISM m = {type, ivLen != 0 ? const_cast<CK_BYTE*>(iv.data()) : nullptr, ivLen};
        CK_ULONG n = out.size(), half = data.size() / 2;
        CK_RV rv = g_p11->C_EncryptInit(h, &m, key);
        if (rv == CKR_OK && !parts)
            return g_p11->C_Encrypt(h, const_cast<CK_BYTE*>(data.data()), data.size(), out.data(),
                                    &n);
        for (int i = 0; i < 2 && rv == CKR_OK; ++i, n = out.size())
            rv = g_p11->C_EncryptUpdate(h, const_cast<CK_BYTE*>(data.data()) + i * half, half,
                                        out.data(), &n);
        return rv == CKR_OK ? g_p11->C_EncryptFinal(h, out.data(), &n) : rv;
    };
    auto decrypt = [&]
    {
        CK_MECHANISM m = {CKM_AES_CBC, const_cast<CK_BYTE*>(iv.data()), 16};
        CK_ULONG n = out.size();
        CK_RV rv = g_p11->C_DecryptInit(h, &m, keys.aes);
        return rv == CKR_OK ? g_p11->C_Decrypt(h, const_cast<CK_BYTE*>(data.data()), data.size(),
                                               out.data(), &n)
                            : rv;
    };
    auto digest = [&]
    {
        CK_MECHANISM m = {CKM_SHA256, nullptr, 0};
        CK_ULONG n = out.size();
        CK_RV rv = g_p11->C_DigestInit(h, &m);
        return rv == CKR_OK ? g_p11->C_Digest(h, const_cast<CK_BYTE*>(data.data()), data.size(),
                                              out.data(), &n)
                            : rv;
    };
    const std::vector<std::pair<std::string, std::function<CK_RV()>>> calls = {
        {"aes-cbc", [&] { return encrypt(CKM_AES_CBC, 16, keys.aes, false); }},
        {"aes-ecb", [&] { return encrypt(CKM_AES_ECB, 0, keys.aes, false); }},
        {"aes-cbc-pad-parts", [&] { return encrypt(CKM_AES_CBC_PAD, 16, keys.aes, true); }},
        {"aes-cbc-decrypt", decrypt},
        {"des3-cbc-parts", [&] { return encrypt(CKM_DES3_CBC, 8, keys.des3, true); }},
        {"des-ecb", [&] { return encrypt(CKM_DES_ECB, 0, keys.des, false); }},
        {"sha256", digest},
        {"random", [&] { return g_p11->C_GenerateRandom(h, out.data(), 64); }}};
    std::string r;
    for (const auto& c : calls)
    {
        if (c.first == "random" && !withKey)
            continue;
        unsigned long fewest = ~0UL;
        bool ok = true;
        for (int i = 0; i < 3 && ok; ++i)
        {
            const unsigned long before = t_flocks;
            ok = c.second() == CKR_OK;
            fewest = std::min(fewest, t_flocks - before);
        }
        r += (r.empty() ? "" : " ") + c.first + "=" + (ok ? std::to_string(fewest) : "failed");
    }
    return r;
}

std::string HostWork(const std::string& line)
{
    const std::vector<std::string> w = ktest::words(line);
    if (g_p11 == nullptr)
    {
        void* lib = dlopen(kModule.c_str(), RTLD_NOW);
        auto get =
            lib ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList")) : nullptr;
        if (get == nullptr || get(&g_p11) != CKR_OK)
            return "nolib";
    }
    // A session kept from "session SLOT" to "end", for "ciphers".
    static CK_SESSION_HANDLE kept = 0;
    static SecretKeys keptKeys;
    if (w.size() == 1 && w[0] == "ciphers")
        return Locks(kept, keptKeys, false);
    if (w.size() == 1 && w[0] == "end")
    {
        g_p11->C_CloseSession(kept);
        return std::to_string(g_p11->C_Finalize(nullptr));
    }
    if (w.size() != 2 || (w[0] != "combined" && w[0] != "locks" && w[0] != "session"))
        return "?";
    if (g_p11->C_Initialize(nullptr) != CKR_OK)
        return "init";
    CK_SESSION_HANDLE h = 0;
    std::string r = "open";
    if (g_p11->C_OpenSession(std::stoul(w[1]), CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                             nullptr, &h) == CKR_OK &&
        w[0] != "combined")
    {
        const SecretKeys keys = MakeSecrets(h);
        if (w[0] == "session")
        {
            kept = h;
            keptKeys = keys;
            return keys.aes != 0 && keys.des3 != 0 && keys.des != 0 ? "ok" : "create";
        }
        r = Locks(h, keys, true);
        g_p11->C_CloseSession(h);
    }
    else if (r == "open" && h != 0)
    {
        r = Combined(h);
        CK_RV login = g_p11->C_Login(
            h, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(kPin.c_str())),
            kPin.size());
        if (r == "ok")
            r = login == CKR_OK ? RsaLengths(h) : "login";
        g_p11->C_CloseSession(h);
    }
    g_p11->C_Finalize(nullptr);
    return r;
}

// Another user's process that holds the card lock's file and the device
// list's ("hold", "release"): any user may take a lock file it can read.
std::string HolderWork(const std::string& line)
{
    static int fds[2] = {-1, -1};
    if (line == "hold")
    {
        const std::string paths[2] = {TQ_PATH_CARD_LOCK_ALL, TQNamedLockPath("GLOBAL_VECTOR_LOCK")};
        for (int i = 0; i < 2; ++i)
        {
            fds[i] = open(paths[i].c_str(), O_RDONLY | O_CLOEXEC);
            if (fds[i] < 0 || flock(fds[i], LOCK_EX | LOCK_NB) != 0)
                return "not held: " + paths[i];
        }
        return "held";
    }
    if (line == "release")
    {
        for (int& fd : fds)
            if (fd >= 0)
                close(fd), fd = -1;
        return "released";
    }
    return "?";
}

// One simulated key and the key daemon for the whole suite.
class P11CryptE2e : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        PrepareEnvironment();
        ASSERT_TRUE(StopPrivateDaemon());
        dtest::removeStagedNames();
        unlink(TQ_PATH_KFB_FIFO);
        s_log.reset(new dtest::DaemonLog());
        s_work = std::string(DEVICE_E2E_WORK) + "/crypt";
        RunTool({"rm", "-rf", s_work});
        RunTool({"mkdir", "-p", s_work});
        s_sim = StartSim("cr01", {"--unit", "cr01", "--user-pin", kPin, "--pin-changed"});
        ASSERT_NE(s_sim, nullptr);
        s_daemon.reset(new dtest::Daemon());
        ASSERT_TRUE(s_daemon->Start());
        ASSERT_TRUE(dtest::waitFor([] { return dtest::presentCount() == 1; }, 20000))
            << s_daemon->Output() << s_log->Text();
        std::vector<dtest::Slot> t = dtest::slots();
        for (int n = 0; n < TQ_SLOT_COUNT; ++n)
            if (t[n].present && t[n].serial.rfind("KSIMcr01", 0) == 0)
                s_slot = n;
        ASSERT_GE(s_slot, 0);
        // OpenSSL's RSA-1024, RSA-2048 and SM2 keys imported (signature keys,
        // as C_CreateObject makes them), then an exchange key pair made on
        // the key beside each, in its container (the key holds five).
        ToolResult keys = RunTool({"/usr/bin/python3", P11_SIGN_SCRIPT, kModule, "keys",
                                   std::to_string(s_slot), kPin, s_work},
                                  {}, "", 300000);
        ASSERT_EQ(0, keys.status) << keys.out;
        ASSERT_EQ(std::string::npos, keys.out.find("=FAIL")) << keys.out;
        ktest::Worker writer(bankkeys::WriterWork);
        ASSERT_EQ("1", writer.Ask("bind"));
        ASSERT_EQ(0u, writer.Ask("enum", 30000).rfind("0 ", 0));
        ASSERT_EQ("0", writer.Ask("verify 0 " + kPin, 30000));
        for (const char* pair : {"rsa1024 20000 1 1024", "rsa2048 20000 1 2048", "sm2 10000 1"})
        {
            std::vector<std::string> w = ktest::words(pair);
            const std::string opened = writer.Ask("opencontainer 0 " + w[0], 30000);
            std::vector<std::string> c = ktest::words(opened);
            ASSERT_EQ(2u, c.size()) << pair << ": " << opened;
            std::vector<std::string> g = ktest::words(writer.Ask(
                "gen 0 " + w[1] + " " + w[2] + (w.size() > 3 ? " " + w[3] : ""), 120000));
            ASSERT_EQ(4u, g.size()) << pair;
            ASSERT_EQ("0", writer.Ask("bindkey " + c[1] + " " + g[1])) << pair;
        }
        EXPECT_EQ("0", writer.Ask("close"));
    }
    static void TearDownTestSuite()
    {
        s_daemon.reset();
        EXPECT_TRUE(StopPrivateDaemon());
        s_sim.reset();
        s_log.reset();
        dtest::removeStagedNames();
        unlink(TQ_PATH_KFB_FIFO);
    }

    static std::unique_ptr<dtest::DaemonLog> s_log;
    static std::unique_ptr<keysim::SimProcess> s_sim;
    static std::unique_ptr<dtest::Daemon> s_daemon;
    static std::string s_work;
    static int s_slot;
};

std::unique_ptr<dtest::DaemonLog> P11CryptE2e::s_log;
std::unique_ptr<keysim::SimProcess> P11CryptE2e::s_sim;
std::unique_ptr<dtest::Daemon> P11CryptE2e::s_daemon;
std::string P11CryptE2e::s_work;
int P11CryptE2e::s_slot = -1;
}  // namespace

// The script's checks, each a "name=ok" line: RSA-1024/2048 with OpenSSL's
// and the module's ciphertexts both ways, the buffer rules and spoilt
// ciphertexts; SM2 in both component orders, the lengths, 160 bytes;
// the block ciphers in one call (AES also through pkcs11-tool) and in 200
// chunkings against openssl enc,
// spoilt padding, AES-256 and SSF33, the state rules; pkcs11-tool --test.
TEST_F(P11CryptE2e, CiphersCheckedByOpensslThroughPkcs11ToolAndPykcs11)
{
    ASSERT_GE(s_slot, 0);
    ToolResult r = RunTool({"/usr/bin/python3", P11_CRYPT_SCRIPT, kModule, "checks",
                            std::to_string(s_slot), kPin, s_work, P11_KEY_SEED_MODULE},
                           {}, "", 900000);
    std::istringstream in(r.out);
    size_t checks = 0;
    for (std::string l; std::getline(in, l);)
    {
        size_t eq = l.find('=');
        if (eq == std::string::npos || l.compare(0, eq, "failures") == 0)
            continue;
        ++checks;
        if (l.compare(eq + 1, 2, "ok") != 0)
            ADD_FAILURE() << l;
    }
    EXPECT_EQ(0, r.status) << r.out;
    // RSA 2 x 24; SM2 3 x 8 + 5; block 12 + 6 + 2 + 6 + 1 + 2 + 4; the tool 1
    EXPECT_GE(checks, 48u + 29 + 33 + 1) << r.out;
    std::cout << checks << " checks\n";
}

// Through a C host: the combined update calls, and the lengths an RSA
// decryption answers.
TEST_F(P11CryptE2e, CombinedUpdateCallsAndRsaLengthsThroughACHost)
{
    ASSERT_GE(s_slot, 0);
    ktest::Worker host(HostWork);
    EXPECT_EQ("ok", host.Ask("combined " + std::to_string(s_slot), 120000));
}

// A cipher call of a session key and a digest reach neither the key nor
// anything another process shares: they take no lock between processes,
// where a call that has the key draw random bytes takes the card lock.
TEST_F(P11CryptE2e, SessionKeyCiphersTakeNoLockBetweenProcesses)
{
    ASSERT_GE(s_slot, 0);
    ktest::Worker host(HostWork);
    const std::string answer = host.Ask("locks " + std::to_string(s_slot), 120000);
    std::map<std::string, std::string> counts;
    for (const std::string& word : ktest::words(answer))
    {
        const size_t eq = word.find('=');
        if (eq != std::string::npos)
            counts[word.substr(0, eq)] = word.substr(eq + 1);
    }
    ASSERT_EQ(8u, counts.size()) << answer;
    for (const auto& c : counts)
        if (c.first == "random")
            EXPECT_NE("0", c.second) << answer;
        else
            EXPECT_EQ("0", c.second) << c.first << ": " << answer;
    std::cout << answer << "\n";
}

// Those calls go on while another user's process holds the card lock and
// the device list's lock file (before, each of them waited for the lock up
// to [TQTokenInfo] CardWaitTime, 120 s here, and failed).
TEST_F(P11CryptE2e, SessionKeyCiphersGoOnWhileAnotherUserHoldsTheCardLock)
{
    ASSERT_GE(s_slot, 0);
    // Run by a user who is not root (who can become nobody else), another
    // process of that user holds the locks.
    ktest::Worker holder(HolderWork,
                         geteuid() == 0 ? tqtest::OtherUserId() : static_cast<uid_t>(-1));
    ktest::Worker host(HostWork);
    ASSERT_EQ("ok", host.Ask("session " + std::to_string(s_slot), 60000));
    ASSERT_EQ("held", holder.Ask("hold"));
    const std::string answer = host.Ask("ciphers", 20000);
    EXPECT_EQ(
        "aes-cbc=0 aes-ecb=0 aes-cbc-pad-parts=0 aes-cbc-decrypt=0 des3-cbc-parts=0 "
        "des-ecb=0 sha256=0",
        answer);
    EXPECT_EQ("released", holder.Ask("release"));
    EXPECT_EQ("0", host.Ask("end", 60000));
}
