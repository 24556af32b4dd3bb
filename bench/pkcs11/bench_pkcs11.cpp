// The staged libTQPKCS11 over the real chain (a simulated key behind the
// libusb stand-in, the private PC/SC daemon and reader driver, the staged key
// daemon) beside SoftHSM2 on a token of its own (SOFTHSM2_CONF in this
// folder's build directory), in one run:
//   - C_DigestUpdate of SHA-256 in 64 KiB parts, beside SoftHSM2's and beside
//     libTQSoftAlg's own digest object (the staged library, as the kernel
//     loads it); once as three benchmarks, once in turns (wall and CPU time);
//   - C_SignInit + C_Sign with RSA-2048 on the key (CKM_RSA_PKCS over a
//     SHA-256 DigestInfo), and C_Sign alone (its init not timed), beside
//     TQToken_SignHash of the same digest with the same key, from a kernel
//     bound in a worker process; once as benchmarks, once in alternating
//     pairs (wall and CPU time);
//   - one C_DigestInit + C_Digest of 1 KiB and of 1 MiB, and one
//     C_SignInit + C_Sign (CKM_SHA256_RSA_PKCS) of 1 KiB, beside SoftHSM2's;
//   - C_EncryptUpdate in 64 KiB parts with AES-128-CBC and DES3-CBC, and one
//     C_EncryptInit + C_Encrypt of 4 KiB with AES-128-CBC, beside SoftHSM2's
//     (the same secret keys made by C_CreateObject in both tokens).
// One RSA-2048 key made by OpenSSL is imported into both tokens. The debug
// logs (written while their folders exist, as the chain tests leave them) are
// moved aside for the run, as a shipped system has none.
// Run by hand after staging (cmake --install): it starts the private daemon
// and the key daemon of the staged tree, as the chain tests do.
#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "BenchSupport.h"
#include "DaemonE2e.h"
#include "LoadTQSoftAlg.h"
#include "ObjectRounds.h"
#include "TQAlgIds.h"
#include "TQPkcs11.h"

namespace
{
typedef std::vector<CK_BYTE> Bytes;
const std::string kModule = TQ_PATH_LIB_TQPKCS11;
const char kPin[] = "12345678";  // the simulated key's user PIN
const size_t kPart = 64 * 1024;
const size_t kMessage = 1024;
const size_t kLongMessage = 1024 * 1024;
const size_t kCipherMessage = 4096;

double Seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// The calling thread's CPU time in seconds.
double ThreadCpu()
{
    timespec t = {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty()      ? 0
           : v.size() % 2 ? v[v.size() / 2]
                          : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

Bytes Data(size_t n)
{
    Bytes v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<CK_BYTE>(i * 131 + 7);
    return v;
}

// A SHA-256 DigestInfo of the message.
Bytes DigestInfo()
{
    Bytes info = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                  0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    Bytes msg = Data(kMessage), md(32);
    unsigned int n = 0;
    EVP_Digest(msg.data(), msg.size(), md.data(), &n, EVP_sha256(), nullptr);
    info.insert(info.end(), md.begin(), md.end());
    return info;
}

// ---- the kernel's own signature, in a worker with a kernel of its own ----
void* g_device = nullptr;
void* g_key = nullptr;

std::string KernelWork(const std::string& line)
{
    std::vector<std::string> w = ktest::words(line);
    if (w.empty())
        return "?";
    if (w[0] == "open")
    {
        // open: the key's RSA-2048 key under the user PIN.
        if (LoadTQTokenLib(3) != 1)
            return "bind failed";
        void* hs[4] = {nullptr};
        unsigned long n = 4;
        if (TQToken_EnumDevice(&n, hs) != 0 || n != 1 || TQToken_OpenDeviceByHandle(hs[0]) != 0)
            return "no key";
        g_device = hs[0];
        if (TQToken_VerifyPin(g_device, 1, kPin, strlen(kPin)) != 0)
            return "PIN refused";
        unsigned long index = 0;
        void* hc = nullptr;
        while (g_key == nullptr && TQToken_EnumContainer(g_device, 255, &index, &hc) == 0)
            for (unsigned long attr : {2UL, 3UL})
            {
                int64_t handle = 0, bits = 0;
                unsigned long len = sizeof handle, blen = sizeof bits;
                if (g_key != nullptr ||
                    TQToken_GetContainerAttr(hc, attr, reinterpret_cast<unsigned char*>(&handle),
                                             &len) != 0 ||
                    handle == 0)
                    continue;
                void* k = reinterpret_cast<void*>(static_cast<intptr_t>(handle));
                if (TQToken_GetKeyAttr(k, g_device, 3, reinterpret_cast<unsigned char*>(&bits),
                                       &blen) == 0 &&
                    bits == 2048)
                    g_key = k;
                else
                    TQToken_CloseKey(k);
            }
        return g_key != nullptr ? "ok" : "no RSA-2048 key";
    }
    if (w[0] == "sign")
    {
        // sign: seconds of one TQToken_SignHash of the DigestInfo's digest
        // (as the provider hands it over), wall and the thread's CPU.
        static const Bytes info = DigestInfo();
        unsigned char sig[512];
        unsigned long n = sizeof sig;
        const double cpu = ThreadCpu();
        auto t = std::chrono::steady_clock::now();
        unsigned long rc = TQToken_SignHash(g_key, 0, 0, info.data() + 19, 32, sig, &n);
        double s = Seconds(t);
        const double used = ThreadCpu() - cpu;
        if (rc != 0 || n != 256)
            return "failed " + ktest::hexCode(rc);
        char out[64];
        snprintf(out, sizeof out, "%.9f %.9f", s, used);
        return out;
    }
    return "?";
}

// ---- the provider's own signature in a worker of its own, like the kernel's ----
CK_FUNCTION_LIST_PTR g_workerP11 = nullptr;
CK_SESSION_HANDLE g_workerSession = 0;
CK_OBJECT_HANDLE g_workerKey = 0;

std::string ProviderWork(const std::string& line)
{
    std::vector<std::string> w = ktest::words(line);
    if (w.size() == 2 && w[0] == "open")
    {
        // open SLOT: the provider loaded, a session logged in, the one RSA
        // private key of the token found.
        void* lib = dlopen(kModule.c_str(), RTLD_NOW | RTLD_LOCAL);
        auto get =
            lib ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList")) : nullptr;
        if (get == nullptr || get(&g_workerP11) != CKR_OK ||
            g_workerP11->C_Initialize(nullptr) != CKR_OK)
            return "no provider";
        std::string pin = kPin;
        CK_RV login = CKR_OK;
        if (g_workerP11->C_OpenSession(std::stoul(w[1]), CKF_SERIAL_SESSION | CKF_RW_SESSION,
                                       nullptr, nullptr, &g_workerSession) != CKR_OK ||
            ((login = g_workerP11->C_Login(g_workerSession, CKU_USER,
                                           reinterpret_cast<CK_UTF8CHAR*>(&pin[0]), pin.size())) !=
                 CKR_OK &&
             login != CKR_USER_ALREADY_LOGGED_IN))
            return "no session";
        CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
        CK_KEY_TYPE type = CKK_RSA;
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_KEY_TYPE, &type, sizeof type}};
        CK_ULONG n = 0;
        if (g_workerP11->C_FindObjectsInit(g_workerSession, t, 2) != CKR_OK)
            return "no search";
        g_workerP11->C_FindObjects(g_workerSession, &g_workerKey, 1, &n);
        g_workerP11->C_FindObjectsFinal(g_workerSession);
        return n == 1 ? "ok" : "no key";
    }
    if (w.size() == 1 && w[0] == "sign" && g_workerP11 != nullptr)
    {
        // sign: seconds of a C_SignInit and its C_Sign, wall and CPU.
        static const Bytes info = DigestInfo();
        CK_MECHANISM pkcs = {CKM_RSA_PKCS, nullptr, 0};
        Bytes sig(256);
        CK_ULONG n = sig.size();
        const double cpu = ThreadCpu();
        auto t = std::chrono::steady_clock::now();
        if (g_workerP11->C_SignInit(g_workerSession, &pkcs, g_workerKey) != CKR_OK)
            return "init failed";
        CK_RV rv = g_workerP11->C_Sign(g_workerSession, const_cast<CK_BYTE*>(info.data()),
                                       info.size(), sig.data(), &n);
        double s = Seconds(t);
        const double used = ThreadCpu() - cpu;
        if (rv != CKR_OK || n != 256)
            return "failed " + ktest::hexCode(rv);
        char out[64];
        snprintf(out, sizeof out, "%.9f %.9f", s, used);
        return out;
    }
    if (w.size() == 1 && w[0] == "close" && g_workerP11 != nullptr)
    {
        g_workerP11->C_CloseSession(g_workerSession);
        g_workerP11->C_Finalize(nullptr);
        g_workerP11 = nullptr;
        return "ok";
    }
    return "?";
}

// ---- one host command in a fresh process (what a command-line tool pays) ----
// The shared objects mapped into this process, and how many of them are of
// Qt's widgets, GTK or X11 (with their names).
std::string MappedLibraries()
{
    FILE* maps = fopen("/proc/self/maps", "r");
    std::vector<std::string> seen;
    char line[4096];
    while (maps != nullptr && fgets(line, sizeof line, maps) != nullptr)
    {
        const char* path = strchr(line, '/');
        if (path == nullptr || strstr(path, ".so") == nullptr)
            continue;
        std::string p(path);
        p.erase(p.find_last_not_of("\n") + 1);
        if (std::find(seen.begin(), seen.end(), p) == seen.end())
            seen.push_back(p);
    }
    if (maps != nullptr)
        fclose(maps);
    int windowing = 0;
    std::string names;
    for (const std::string& p : seen)
        for (const char* name : {"libQt5Widgets", "libQt5Gui", "libgtk", "libgdk", "libX11"})
            if (p.find(name) != std::string::npos)
            {
                ++windowing;
                names += (names.empty() ? "" : ",") + p.substr(p.rfind('/') + 1);
                break;
            }
    return std::to_string(seen.size()) + " " + std::to_string(windowing) + " " +
           (names.empty() ? "-" : names);
}

// In a process of its own: load a module, C_Initialize, then what a host
// command does (list the slots with a token, open a session on the first
// initialised one, log in, find the private key by its label, sign once), and
// C_Finalize. Answers "dlopen init command libraries windowing names"
// (seconds; the libraries mapped after C_Initialize) or why not.
std::string FreshRound(const std::string& module, const std::string& pin)
{
    static const Bytes info = DigestInfo();
    auto t = std::chrono::steady_clock::now();
    void* lib = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    auto get =
        lib ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList")) : nullptr;
    CK_FUNCTION_LIST_PTR f = nullptr;
    if (get == nullptr || get(&f) != CKR_OK)
        return "cannot load " + module;
    const double opened = Seconds(t);
    t = std::chrono::steady_clock::now();
    if (f->C_Initialize(nullptr) != CKR_OK)
        return "C_Initialize failed";
    const double init = Seconds(t);
    const std::string libraries = MappedLibraries();
    t = std::chrono::steady_clock::now();
    CK_SESSION_HANDLE s = 0;
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    char label[] = "bench2048";
    CK_ATTRIBUTE find[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_LABEL, label, strlen(label)}};
    CK_OBJECT_HANDLE key = 0;
    CK_ULONG found = 0, n = 256;
    CK_MECHANISM pkcs = {CKM_RSA_PKCS, nullptr, 0};
    Bytes sig(n);
    // The first slot whose token is initialised (SoftHSM2 lists an empty
    // token beside its own).
    CK_ULONG slots = 0;
    CK_RV rv = f->C_GetSlotList(CK_TRUE, nullptr, &slots);
    std::vector<CK_SLOT_ID> list(slots);
    if (rv == CKR_OK)
        rv = f->C_GetSlotList(CK_TRUE, list.data(), &slots);
    CK_TOKEN_INFO token = {};
    size_t at = 0;
    while (rv == CKR_OK && at < slots &&
           (f->C_GetTokenInfo(list[at], &token) != CKR_OK ||
            (token.flags & CKF_TOKEN_INITIALIZED) == 0))
        ++at;
    if (rv == CKR_OK && at == slots)
        rv = CKR_TOKEN_NOT_PRESENT;
    if (rv == CKR_OK)
        rv = f->C_OpenSession(list[at], CKF_SERIAL_SESSION, nullptr, nullptr, &s);
    if (rv == CKR_OK)
        rv = f->C_Login(s, CKU_USER, (CK_UTF8CHAR_PTR)pin.c_str(), pin.size());
    if (rv == CKR_OK)
        rv = f->C_FindObjectsInit(s, find, 2);
    if (rv == CKR_OK)
        rv = f->C_FindObjects(s, &key, 1, &found);
    if (rv == CKR_OK)
        rv = f->C_FindObjectsFinal(s);
    if (rv == CKR_OK && found == 1)
        rv = f->C_SignInit(s, &pkcs, key);
    if (rv == CKR_OK && found == 1)
        rv = f->C_Sign(s, const_cast<CK_BYTE*>(info.data()), info.size(), sig.data(), &n);
    const double command = Seconds(t);
    f->C_Finalize(nullptr);
    if (rv != CKR_OK || found != 1 || n != 256)
        return "the command failed: " + ktest::hexCode(rv) + " found " + std::to_string(found);
    char out[64];
    snprintf(out, sizeof out, "%.9f %.9f %.9f ", opened, init, command);
    return out + libraries;
}

// The spawner: forked before this process loads anything of either module;
// "round MODULE PIN CONF" forks a child that runs FreshRound (with
// SOFTHSM2_CONF set to CONF unless it is "-") and answers the child's line.
std::string SpawnerWork(const std::string& line)
{
    std::vector<std::string> w = ktest::words(line);
    if (w.size() != 4 || w[0] != "round")
        return "?";
    int p[2];
    if (pipe(p) != 0)
        return "no pipe";
    pid_t child = fork();
    if (child == 0)
    {
        close(p[0]);
        if (w[3] != "-")
            setenv("SOFTHSM2_CONF", w[3].c_str(), 1);
        std::string out = FreshRound(w[1], w[2]);
        ssize_t written = write(p[1], out.data(), out.size());
        _exit(written == static_cast<ssize_t>(out.size()) ? 0 : 1);
    }
    close(p[1]);
    std::string out;
    char buf[512];
    ssize_t got = 0;
    while (child > 0 && (got = read(p[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(got));
    close(p[0]);
    if (child > 0)
        waitpid(child, nullptr, 0);
    return out.empty() ? "the child answered nothing" : out;
}

std::unique_ptr<ktest::Worker> g_spawner;

// ---- the chain: a simulated key, the private daemon, the key daemon ----
struct LogsAside
{
    std::vector<std::string> moved;
    LogsAside()
    {
        for (std::string d : {std::string(TQ_PATH_P11_LOG_DIR), std::string(TQ_PATH_LOG_DIR)})
            if (rename(d.c_str(), (d + ".bench-aside").c_str()) == 0)
                moved.push_back(d);
    }
    ~LogsAside()
    {
        for (const std::string& d : moved)
            rename((d + ".bench-aside").c_str(), d.c_str());
    }
};

struct Chain
{
    LogsAside logs;
    std::unique_ptr<keysim::SimProcess> sim;
    std::unique_ptr<dtest::Daemon> daemon;
    keysim::KeysimClient control;
    int slot = -1;

    bool Start()
    {
        tqtest::PrepareEnvironment();
        if (!dtest::freshStage())
            return Fail("the private daemon does not stop");
        sim = tqtest::StartSim("bp01", {"--unit", "bp01", "--user-pin", kPin, "--pin-changed"});
        if (sim == nullptr || !control.Connect(sim->SocketPath()))
            return Fail("keysim does not start");
        daemon.reset(new dtest::Daemon());
        if (!daemon->Start() || !dtest::waitFor([] { return dtest::presentCount() == 1; }, 20000))
            return Fail("the key daemon does not publish the key");
        std::vector<dtest::Slot> t = dtest::slots();
        for (int n = 0; n < TQ_SLOT_COUNT; ++n)
            if (t[n].present)
                slot = n;
        return slot >= 0;
    }
    bool Fail(const char* why)
    {
        fprintf(stderr, "bench_pkcs11: %s\n", why);
        return false;
    }
    ~Chain()
    {
        daemon.reset();
        tqtest::StopPrivateDaemon();
        sim.reset();
        dtest::removeStagedNames();
        unlink(TQ_PATH_KFB_FIFO);
    }
};

// ---- both tokens through their function lists ----
struct Token
{
    CK_FUNCTION_LIST_PTR f = nullptr;
    CK_SESSION_HANDLE s = 0;
    CK_OBJECT_HANDLE priv = 0;
    CK_OBJECT_HANDLE aes = 0, des3 = 0;  // session secret keys
};

Token g_ours, g_hsm;
std::unique_ptr<p11rounds::SoftHsmToken> g_softhsm;

// The RSA-2048 key's private-key template values, from OpenSSL.
struct RsaKey
{
    std::vector<Bytes> v;  // n e d p q dp dq qinv
    explicit RsaKey(EVP_PKEY* k)
    {
        for (const char* name : {OSSL_PKEY_PARAM_RSA_N, OSSL_PKEY_PARAM_RSA_E,
                                 OSSL_PKEY_PARAM_RSA_D, OSSL_PKEY_PARAM_RSA_FACTOR1,
                                 OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_EXPONENT1,
                                 OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1})
        {
            BIGNUM* bn = nullptr;
            EVP_PKEY_get_bn_param(k, name, &bn);
            Bytes b(bn != nullptr ? BN_num_bytes(bn) : 0);
            if (bn != nullptr)
                BN_bn2bin(bn, b.data());
            BN_clear_free(bn);
            v.push_back(b);
        }
    }
};

CK_RV Import(Token& t, const RsaKey& key)
{
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_KEY_TYPE type = CKK_RSA;
    CK_BBOOL yes = CK_TRUE;
    char label[] = "bench2048";
    CK_BYTE id = 1;
    std::vector<CK_ATTRIBUTE> a = {{CKA_CLASS, &cls, sizeof cls},
                                   {CKA_KEY_TYPE, &type, sizeof type},
                                   {CKA_TOKEN, &yes, sizeof yes},
                                   {CKA_PRIVATE, &yes, sizeof yes},
                                   {CKA_SIGN, &yes, sizeof yes},
                                   {CKA_LABEL, label, strlen(label)},
                                   {CKA_ID, &id, 1}};
    const CK_ATTRIBUTE_TYPE types[] = {CKA_MODULUS,    CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT,
                                       CKA_PRIME_1,    CKA_PRIME_2,         CKA_EXPONENT_1,
                                       CKA_EXPONENT_2, CKA_COEFFICIENT};
    for (size_t i = 0; i < key.v.size(); ++i)
        a.push_back({types[i], const_cast<CK_BYTE*>(key.v[i].data()), key.v[i].size()});
    return t.f->C_CreateObject(t.s, a.data(), a.size(), &t.priv);
}

bool Open(Token& t, CK_SLOT_ID slot, const char* pin)
{
    return t.f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &t.s) ==
               CKR_OK &&
           t.f->C_Login(t.s, CKU_USER, (CK_UTF8CHAR_PTR)pin, strlen(pin)) == CKR_OK;
}

using benchsupport::Check;

// ---- the benchmarks ----
void DigestUpdate(benchmark::State& st, Token* t)
{
    CK_MECHANISM sha = {CKM_SHA256, nullptr, 0};
    Bytes part = Data(kPart), out(32);
    if (!Check(st, t->f->C_DigestInit(t->s, &sha), "C_DigestInit"))
        return;
    for (auto _ : st)
        if (!Check(st, t->f->C_DigestUpdate(t->s, part.data(), part.size()), "C_DigestUpdate"))
            break;
    CK_ULONG n = out.size();
    t->f->C_DigestFinal(t->s, out.data(), &n);
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kPart));
}

void SoftAlgUpdate(benchmark::State& st)
{
    Bytes part = Data(kPart), out(32);
    MessageDigest* d = fn_TQCreateMessageDigest(TQ_ALG_SHA256);
    if (d == nullptr)
        return st.SkipWithError("no SHA-256 object");
    for (auto _ : st)
        if (d->DigestUpdate(part.data(), part.size()) != 0)
        {
            st.SkipWithError("DigestUpdate");
            break;
        }
    unsigned long n = out.size();
    d->DigestFinal(out.data(), &n);
    fn_TQDestroyMessageDigest(d);
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kPart));
}

// C_SignInit and C_Sign of the DigestInfo, both timed.
void SignInitAndSign(benchmark::State& st)
{
    static const Bytes info = DigestInfo();
    CK_MECHANISM pkcs = {CKM_RSA_PKCS, nullptr, 0};
    Bytes sig(256);
    for (auto _ : st)
    {
        CK_ULONG n = sig.size();
        auto t = std::chrono::steady_clock::now();
        CK_RV init = g_ours.f->C_SignInit(g_ours.s, &pkcs, g_ours.priv);
        CK_RV rv = init == CKR_OK ? g_ours.f->C_Sign(g_ours.s, const_cast<CK_BYTE*>(info.data()),
                                                     info.size(), sig.data(), &n)
                                  : init;
        st.SetIterationTime(Seconds(t));
        if (!Check(st, rv, "C_SignInit + C_Sign"))
            break;
    }
}

// C_Sign of the DigestInfo, its init not timed.
void SignOnly(benchmark::State& st)
{
    static const Bytes info = DigestInfo();
    CK_MECHANISM pkcs = {CKM_RSA_PKCS, nullptr, 0};
    Bytes sig(256);
    for (auto _ : st)
    {
        if (!Check(st, g_ours.f->C_SignInit(g_ours.s, &pkcs, g_ours.priv), "C_SignInit"))
            break;
        CK_ULONG n = sig.size();
        auto t = std::chrono::steady_clock::now();
        CK_RV rv = g_ours.f->C_Sign(g_ours.s, const_cast<CK_BYTE*>(info.data()), info.size(),
                                    sig.data(), &n);
        st.SetIterationTime(Seconds(t));
        if (!Check(st, rv, "C_Sign"))
            break;
    }
}

std::unique_ptr<ktest::Worker> g_kernel;

void KernelSign(benchmark::State& st)
{
    for (auto _ : st)
    {
        std::string s = g_kernel->Ask("sign", 60000);
        char* end = nullptr;
        double seconds = strtod(s.c_str(), &end);
        if (end == s.c_str())
        {
            st.SkipWithError(("TQToken_SignHash: " + s).c_str());
            break;
        }
        st.SetIterationTime(seconds);
    }
}

std::unique_ptr<ktest::Worker> g_provider;

// The wall and CPU seconds a worker answers.
bool Timed(ktest::Worker& worker, std::vector<double>* wall, std::vector<double>* cpu)
{
    double w = 0, c = 0;
    if (sscanf(worker.Ask("sign", 60000).c_str(), "%lf %lf", &w, &c) != 2)
        return false;
    wall->push_back(w);
    cpu->push_back(c);
    return true;
}

// C_SignInit + C_Sign and TQToken_SignHash in turns, the order changing
// from pair to pair, so that a busy moment of the shared machine falls on
// both alike: the medians of each side's wall and CPU time, and their ratios
// (peer / ours). The provider signs in this process, or in a worker process
// of its own as the kernel does.
bool PairedSign(int pairs, bool inWorker)
{
    static const Bytes info = DigestInfo();
    CK_MECHANISM pkcs = {CKM_RSA_PKCS, nullptr, 0};
    std::vector<double> ourWall, ourCpu, kernelWall, kernelCpu;
    Bytes sig(256);
    auto ours = [&]
    {
        if (inWorker)
            return Timed(*g_provider, &ourWall, &ourCpu);
        CK_ULONG n = sig.size();
        const double cpu = ThreadCpu();
        auto t = std::chrono::steady_clock::now();
        if (g_ours.f->C_SignInit(g_ours.s, &pkcs, g_ours.priv) != CKR_OK)
            return false;
        CK_RV rv = g_ours.f->C_Sign(g_ours.s, const_cast<CK_BYTE*>(info.data()), info.size(),
                                    sig.data(), &n);
        ourWall.push_back(Seconds(t));
        ourCpu.push_back(ThreadCpu() - cpu);
        return rv == CKR_OK && n == 256;
    };
    auto kernel = [&] { return Timed(*g_kernel, &kernelWall, &kernelCpu); };
    for (int i = 0; i < pairs; ++i)
        if (!(i % 2 == 0 ? ours() && kernel() : kernel() && ours()))
        {
            fprintf(stderr, "bench_pkcs11: a paired signature failed\n");
            return false;
        }
    const double ow = Median(ourWall), oc = Median(ourCpu), kw = Median(kernelWall),
                 kc = Median(kernelCpu);
    printf(
        "C_SignInit + C_Sign RSA-2048 (%s) / TQToken_SignHash (a worker), %d alternating "
        "pairs, medians:\n",
        inWorker ? "a worker" : "this process", pairs);
    printf("  wall  %.3f ms / %.3f ms   ratio %.2f\n", ow * 1e3, kw * 1e3, kw / ow);
    printf("  CPU   %.3f ms / %.3f ms   ratio %.2f\n", oc * 1e3, kc * 1e3, kc / oc);
    return true;
}

// C_DigestUpdate of 64 KiB on the provider and on SoftHSM2, and libTQSoftAlg's
// DigestUpdate of the same part, in turns whose order changes from round to
// round: the medians of each call's wall and CPU time and their ratios (peer
// / ours), as for the signatures.
bool PairedDigest(int rounds)
{
    CK_MECHANISM sha = {CKM_SHA256, nullptr, 0};
    const Bytes part = Data(kPart);
    Bytes out(32);
    MessageDigest* soft = fn_TQCreateMessageDigest(TQ_ALG_SHA256);
    if (soft == nullptr || g_ours.f->C_DigestInit(g_ours.s, &sha) != CKR_OK ||
        g_hsm.f->C_DigestInit(g_hsm.s, &sha) != CKR_OK)
    {
        fprintf(stderr, "bench_pkcs11: the paired digests did not start\n");
        if (soft != nullptr)
            fn_TQDestroyMessageDigest(soft);
        return false;
    }
    std::vector<double> wall[3], cpu[3];
    auto timed = [&](int which)
    {
        const double c = ThreadCpu();
        auto t = std::chrono::steady_clock::now();
        bool ok = which == 2 ? soft->DigestUpdate(part.data(), part.size()) == 0
                             : (which == 0 ? g_ours : g_hsm)
                                       .f->C_DigestUpdate((which == 0 ? g_ours : g_hsm).s,
                                                          const_cast<CK_BYTE*>(part.data()),
                                                          part.size()) == CKR_OK;
        wall[which].push_back(Seconds(t));
        cpu[which].push_back(ThreadCpu() - c);
        return ok;
    };
    bool ok = true;
    for (int i = 0; i < rounds && ok; ++i)
        for (int k = 0; k < 3 && ok; ++k)
            ok = timed((i + k) % 3);
    for (Token* t : {&g_ours, &g_hsm})
    {
        CK_ULONG n = out.size();
        t->f->C_DigestFinal(t->s, out.data(), &n);
    }
    unsigned long n = out.size();
    soft->DigestFinal(out.data(), &n);
    fn_TQDestroyMessageDigest(soft);
    if (!ok)
    {
        fprintf(stderr, "bench_pkcs11: a paired digest failed\n");
        return false;
    }
    const double ow = Median(wall[0]), oc = Median(cpu[0]);
    printf("C_DigestUpdate SHA-256 64 KiB, %d rounds in turns, medians:\n", rounds);
    const char* names[] = {"", "SoftHSM2", "TQSoftAlg"};
    for (int k = 1; k < 3; ++k)
        printf("  / %-9s wall %.1f us / %.1f us ratio %.2f, CPU %.1f us / %.1f us ratio %.2f\n",
               names[k], ow * 1e6, Median(wall[k]) * 1e6, Median(wall[k]) / ow, oc * 1e6,
               Median(cpu[k]) * 1e6, Median(cpu[k]) / oc);
    return true;
}

void SingleDigest(benchmark::State& st, Token* t, size_t size)
{
    CK_MECHANISM sha = {CKM_SHA256, nullptr, 0};
    Bytes msg = Data(size), out(32);
    for (auto _ : st)
    {
        CK_ULONG n = out.size();
        if (!Check(st, t->f->C_DigestInit(t->s, &sha), "C_DigestInit") ||
            !Check(st, t->f->C_Digest(t->s, msg.data(), msg.size(), out.data(), &n), "C_Digest"))
            break;
    }
}

void SingleSign(benchmark::State& st, Token* t)
{
    CK_MECHANISM mech = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    Bytes msg = Data(kMessage), sig(256);
    for (auto _ : st)
    {
        CK_ULONG n = sig.size();
        if (!Check(st, t->f->C_SignInit(t->s, &mech, t->priv), "C_SignInit") ||
            !Check(st, t->f->C_Sign(t->s, msg.data(), msg.size(), sig.data(), &n), "C_Sign"))
            break;
    }
}

// A session secret key of the token that may encrypt.
CK_RV SecretKey(Token& t, CK_KEY_TYPE type, const Bytes& value, CK_OBJECT_HANDLE* h)
{
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CK_ATTRIBUTE a[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_KEY_TYPE, &type, sizeof type},
                        {CKA_TOKEN, &no, sizeof no},
                        {CKA_ENCRYPT, &yes, sizeof yes},
                        {CKA_VALUE, const_cast<CK_BYTE*>(value.data()), value.size()}};
    return t.f->C_CreateObject(t.s, a, sizeof a / sizeof a[0], h);
}

// C_EncryptUpdate of 64 KiB parts, the init not timed.
void EncryptUpdate(benchmark::State& st, Token* t, CK_MECHANISM_TYPE mech)
{
    Bytes iv(mech == CKM_AES_CBC ? 16 : 8, 0x24), part = Data(kPart), out(kPart + 16);
    CK_MECHANISM m = {mech, iv.data(), iv.size()};
    if (!Check(st, t->f->C_EncryptInit(t->s, &m, mech == CKM_AES_CBC ? t->aes : t->des3),
               "C_EncryptInit"))
        return;
    for (auto _ : st)
    {
        CK_ULONG n = out.size();
        if (!Check(st, t->f->C_EncryptUpdate(t->s, part.data(), part.size(), out.data(), &n),
                   "C_EncryptUpdate"))
            break;
    }
    CK_ULONG n = out.size();
    t->f->C_EncryptFinal(t->s, out.data(), &n);
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kPart));
}

void SingleEncrypt(benchmark::State& st, Token* t)
{
    Bytes iv(16, 0x24), msg = Data(kCipherMessage), out(kCipherMessage);
    CK_MECHANISM m = {CKM_AES_CBC, iv.data(), iv.size()};
    for (auto _ : st)
    {
        CK_ULONG n = out.size();
        if (!Check(st, t->f->C_EncryptInit(t->s, &m, t->aes), "C_EncryptInit") ||
            !Check(st, t->f->C_Encrypt(t->s, msg.data(), msg.size(), out.data(), &n), "C_Encrypt"))
            break;
    }
}

// Both tokens set up, the key imported in both, the kernel's worker ready.
bool SetUp(const Chain& chain)
{
    // The workers fork before this process loads anything of the system.
    g_spawner.reset(new ktest::Worker(SpawnerWork));
    g_kernel.reset(new ktest::Worker(KernelWork));
    g_provider.reset(new ktest::Worker(ProviderWork));
    g_softhsm.reset(new p11rounds::SoftHsmToken(SOFTHSM2_FOLDER, SOFTHSM2_MODULE));
    if (!g_softhsm->error.empty())
    {
        fprintf(stderr, "bench_pkcs11: %s\n", g_softhsm->error.c_str());
        return false;
    }
    g_hsm.f = g_softhsm->f;
    void* lib = dlopen(kModule.c_str(), RTLD_NOW | RTLD_LOCAL);
    auto get =
        lib ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList")) : nullptr;
    if (get == nullptr || get(&g_ours.f) != CKR_OK || g_ours.f->C_Initialize(nullptr) != CKR_OK)
    {
        fprintf(stderr, "bench_pkcs11: cannot load %s\n", kModule.c_str());
        return false;
    }
    if (LoadTQSoftAlgLib() != 1)
    {
        fprintf(stderr, "bench_pkcs11: cannot load libTQSoftAlg\n");
        return false;
    }
    if (!Open(g_ours, static_cast<CK_SLOT_ID>(chain.slot), kPin) ||
        !Open(g_hsm, g_softhsm->slot, p11rounds::kUserPin))
    {
        fprintf(stderr, "bench_pkcs11: cannot open a session and log in\n");
        return false;
    }
    EVP_PKEY* k = EVP_RSA_gen(2048);
    RsaKey key(k);
    EVP_PKEY_free(k);
    CK_RV a = Import(g_ours, key), b = Import(g_hsm, key);
    if (a != CKR_OK || b != CKR_OK)
    {
        fprintf(stderr, "bench_pkcs11: import failed: ours %lu, SoftHSM2 %lu\n", a, b);
        return false;
    }
    const Bytes aes = Data(16), des3 = Data(24);
    for (Token* t : {&g_ours, &g_hsm})
        if (SecretKey(*t, CKK_AES, aes, &t->aes) != CKR_OK ||
            SecretKey(*t, CKK_DES3, des3, &t->des3) != CKR_OK)
        {
            fprintf(stderr, "bench_pkcs11: the secret keys are not made\n");
            return false;
        }
    std::string opened = g_kernel->Ask("open", 60000);
    if (opened != "ok")
    {
        fprintf(stderr, "bench_pkcs11: kernel worker: %s\n", opened.c_str());
        return false;
    }
    opened = g_provider->Ask("open " + std::to_string(chain.slot), 60000);
    if (opened != "ok")
    {
        fprintf(stderr, "bench_pkcs11: provider worker: %s\n", opened.c_str());
        return false;
    }
    return true;
}
// The APDUs the key saw during one call: their count and instruction bytes.
std::string ApdusOf(keysim::KeysimClient& control, const std::function<void()>& call)
{
    control.Control("log clear");
    call();
    std::string ins;
    size_t n = 0;
    for (const keysim::LogLine& l : control.Log())
        if (l.command.size() >= 4)
        {
            ++n;
            ins += " " + l.command.substr(2, 2);
        }
    return std::to_string(n) + " (INS" + ins + ")";
}

// What each timed call asks of the key, printed before the figures.
void PrintApdus(keysim::KeysimClient& control)
{
    static const Bytes info = DigestInfo();
    CK_MECHANISM pkcs = {CKM_RSA_PKCS, nullptr, 0}, sha = {CKM_SHA256, nullptr, 0};
    Bytes sig(256), part = Data(kPart), out(32);
    CK_ULONG n = sig.size();
    auto init = [&] { g_ours.f->C_SignInit(g_ours.s, &pkcs, g_ours.priv); };
    auto sign = [&]
    {
        n = sig.size();
        g_ours.f->C_Sign(g_ours.s, const_cast<CK_BYTE*>(info.data()), info.size(), sig.data(), &n);
    };
    printf("APDUs to the key per call:\n");
    // The session's first signing opens its card key; the next one keeps it.
    printf("  C_SignInit        %s\n", ApdusOf(control, init).c_str());
    printf("  C_Sign            %s\n", ApdusOf(control, sign).c_str());
    printf("  C_SignInit again  %s\n", ApdusOf(control, init).c_str());
    printf("  C_Sign            %s\n", ApdusOf(control, sign).c_str());
    printf("  TQToken_SignHash  %s\n",
           ApdusOf(control, [&] { g_kernel->Ask("sign", 60000); }).c_str());
    printf("  C_DigestInit      %s\n",
           ApdusOf(control, [&] { g_ours.f->C_DigestInit(g_ours.s, &sha); }).c_str());
    printf("  C_DigestUpdate    %s\n",
           ApdusOf(control, [&] { g_ours.f->C_DigestUpdate(g_ours.s, part.data(), part.size()); })
               .c_str());
    n = out.size();
    printf("  C_DigestFinal     %s\n",
           ApdusOf(control, [&] { g_ours.f->C_DigestFinal(g_ours.s, out.data(), &n); }).c_str());
}

// One host command in a fresh process, ours and SoftHSM2's in turns, the
// order changing from round to round: the medians of the module's dlopen, of
// C_Initialize and of the command (open, login, find, sign), their ratios
// (peer / ours), and the libraries mapped once C_Initialize returned.
bool FreshProcesses(keysim::KeysimClient& control, int rounds)
{
    const std::string ask[2] = {"round " + kModule + " " + kPin + " -",
                                std::string("round ") + SOFTHSM2_MODULE + " " +
                                    p11rounds::kUserPin + " " + SOFTHSM2_FOLDER + "/softhsm2.conf"};
    std::vector<double> load[2], init[2], command[2], whole[2];
    int libraries[2] = {0, 0}, windowing[2] = {0, 0};
    std::string names[2];
    auto run = [&](int which)
    {
        std::string a = g_spawner->Ask(ask[which], 60000);
        double l = 0, i = 0, c = 0;
        char windows[1024] = "";
        if (sscanf(a.c_str(), "%lf %lf %lf %d %d %1023s", &l, &i, &c, &libraries[which],
                   &windowing[which], windows) != 6)
        {
            fprintf(stderr, "bench_pkcs11: a fresh process (%s): %s\n",
                    which == 0 ? "ours" : "SoftHSM2", a.c_str());
            return false;
        }
        names[which] = windows;
        load[which].push_back(l);
        init[which].push_back(i);
        command[which].push_back(c);
        whole[which].push_back(l + i + c);
        return true;
    };
    std::string apdus = ApdusOf(control, [&] { run(0); });
    bool ok = true;
    for (int i = 0; i < rounds && ok; ++i)
        ok = i % 2 == 0 ? run(0) && run(1) : run(1) && run(0);
    if (!ok)
        return false;
    printf(
        "One host command in a fresh process (load, C_Initialize, slot list, open + login + "
        "find + sign RSA-2048, C_Finalize), %d rounds each in turns, medians, ours / SoftHSM2, "
        "ratio peer / ours:\n",
        rounds);
    const char* steps[] = {"dlopen", "C_Initialize", "slots+open+login+find+sign",
                           "dlopen+init+command"};
    const std::vector<double>* figures[] = {load, init, command, whole};
    for (int k = 0; k < 4; ++k)
    {
        const double o = Median(figures[k][0]), h = Median(figures[k][1]);
        printf("  %-26s %8.1f ms / %8.1f ms   ratio %.2f\n", steps[k], o * 1e3, h * 1e3,
               o > 0 ? h / o : 0);
    }
    printf(
        "  libraries mapped after C_Initialize: %d / %d; of Qt widgets, GTK or X11: %d (%s) / "
        "%d (%s)\n",
        libraries[0], libraries[1], windowing[0], names[0].c_str(), windowing[1], names[1].c_str());
    printf("  APDUs to the key of one such process of ours: %s\n", apdus.c_str());
    return true;
}
}  // namespace

int main(int argc, char** argv)
{
    int status = 1;
    {
        Chain chain;
        if (chain.Start() && SetUp(chain))
        {
            PrintApdus(chain.control);
            if (!FreshProcesses(chain.control, 15))
                status = 1;
            benchmark::RegisterBenchmark("digestupdate/ours", DigestUpdate, &g_ours);
            benchmark::RegisterBenchmark("digestupdate/softhsm2", DigestUpdate, &g_hsm);
            benchmark::RegisterBenchmark("digestupdate/softalg", SoftAlgUpdate);
            benchmark::RegisterBenchmark("sign/ours", SignOnly)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark("signinit/ours", SignInitAndSign)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark("sign/kernel", KernelSign)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark("digest1k/ours", SingleDigest, &g_ours, kMessage)
                ->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark("digest1k/softhsm2", SingleDigest, &g_hsm, kMessage)
                ->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark("digest1m/ours", SingleDigest, &g_ours, kLongMessage)
                ->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark("digest1m/softhsm2", SingleDigest, &g_hsm, kLongMessage)
                ->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark("sign1k/ours", SingleSign, &g_ours)
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark("sign1k/softhsm2", SingleSign, &g_hsm)
                ->Unit(benchmark::kMillisecond);
            for (CK_MECHANISM_TYPE m : {CKM_AES_CBC, CKM_DES3_CBC})
            {
                const std::string name = m == CKM_AES_CBC ? "aes" : "des3";
                benchmark::RegisterBenchmark(("encryptupdate-" + name + "/ours").c_str(),
                                             EncryptUpdate, &g_ours, m);
                benchmark::RegisterBenchmark(("encryptupdate-" + name + "/softhsm2").c_str(),
                                             EncryptUpdate, &g_hsm, m);
            }
            benchmark::RegisterBenchmark("encrypt4k/ours", SingleEncrypt, &g_ours)
                ->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark("encrypt4k/softhsm2", SingleEncrypt, &g_hsm)
                ->Unit(benchmark::kMicrosecond);
            status = benchsupport::RunAndPrintRatios(
                argc, argv,
                {{"C_DigestUpdate 64 KiB / SoftHSM2", "digestupdate/ours", "digestupdate/softhsm2"},
                 {"C_DigestUpdate 64 KiB / TQSoftAlg", "digestupdate/ours", "digestupdate/softalg"},
                 {"C_Sign RSA-2048 / TQToken_SignHash", "sign/ours/manual_time",
                  "sign/kernel/manual_time", false},
                 {"Init+C_Sign RSA-2048 / TQToken_SignHash", "signinit/ours/manual_time",
                  "sign/kernel/manual_time", false},
                 {"Init+C_Digest 1 KiB / SoftHSM2", "digest1k/ours", "digest1k/softhsm2", false},
                 {"Init+C_Digest 1 MiB / SoftHSM2", "digest1m/ours", "digest1m/softhsm2", false},
                 {"Init+C_Sign RSA-2048 / SoftHSM2", "sign1k/ours", "sign1k/softhsm2", false},
                 {"C_EncryptUpdate AES-128-CBC 64 KiB / SoftHSM2", "encryptupdate-aes/ours",
                  "encryptupdate-aes/softhsm2"},
                 {"C_EncryptUpdate DES3-CBC 64 KiB / SoftHSM2", "encryptupdate-des3/ours",
                  "encryptupdate-des3/softhsm2"},
                 {"Init+C_Encrypt AES-128-CBC 4 KiB / SoftHSM2", "encrypt4k/ours",
                  "encrypt4k/softhsm2", false}},
                "peer time / our time (above 1: ours is faster; goals: C_DigestUpdate at least "
                "0.9 of both, C_Sign and Init+C_Sign at least 0.9 of TQToken_SignHash, "
                "Init+C_Digest at least 0.5 of SoftHSM2 with 1 KiB and 0.9 with 1 MiB, "
                "C_EncryptUpdate at least 0.35 of SoftHSM2 with AES-128-CBC and 0.25 with "
                "DES3-CBC); CPU: the thread's CPU time, for the calls that only compute:",
                true);
            if (!PairedDigest(2000) || !PairedSign(400, false) || !PairedSign(400, true))
                status = 1;
        }
        if (g_provider != nullptr)
            g_provider->Ask("close", 60000);
        if (g_ours.f != nullptr)
        {
            g_ours.f->C_CloseAllSessions(static_cast<CK_SLOT_ID>(chain.slot));
            g_ours.f->C_Finalize(nullptr);
        }
        g_kernel.reset();
        g_provider.reset();
        g_spawner.reset();
        g_softhsm.reset();
    }
    return status;
}
