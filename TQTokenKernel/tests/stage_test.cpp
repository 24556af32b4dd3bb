// The staged libTQTokenKernel.so as the other deliverables meet it: its
// dynamic symbols, the kernel loader of the common runtime, a second binding
// in the same process, and the staged settings of the key's maker.
#include <gtest/gtest.h>

#include <cxxabi.h>
#include <dlfcn.h>
#include <malloc.h>
#include <openssl/x509.h>
#include <sys/mman.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "TQLockPath.h"
#include "CTQMutex.h"
#include "KernelReference.h"
#include "LoadTQToken.h"
#include "ShmNames.h"
#include "TQResultCodes.h"
#include "TestFiles.h"
#include "tq_paths.h"

namespace
{
std::vector<std::string> listedExports()
{
    std::vector<std::string> names;
    std::ifstream in(TQ_KERNEL_EXPORTS_FILE);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty() && line[0] != '#')
            names.push_back(line);
    return names;
}

// The defined (or, when asked, the undefined) dynamic symbols of a library.
std::set<std::string> dynamicSymbols(const std::string& path, bool defined = true)
{
    std::set<std::string> names;
    const std::string which = defined ? "--defined-only" : "--undefined-only";
    FILE* p = popen(("nm -D " + which + " --format=posix '" + path + "'").c_str(), "r");
    if (p == nullptr)
        return names;
    char line[4096];
    while (fgets(line, sizeof line, p))
    {
        std::string sym(line);
        sym = sym.substr(0, sym.find(' '));
        sym = sym.substr(0, sym.find('@'));
        if (sym != "_init" && sym != "_fini")
            names.insert(sym);
    }
    pclose(p);
    return names;
}

std::string demangle(const std::string& name)
{
    int status = 0;
    char* d = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    std::string out = status == 0 && d ? d : name;
    free(d);
    return out;
}

// [section] key = value of the staged Config.ini (UTF-8 with signature).
std::map<std::string, std::string> stagedSection(const std::string& section)
{
    std::map<std::string, std::string> values;
    std::istringstream in(tqtest::readFile(TQ_PATH_CONFIG_FILE));
    std::string line, current;
    while (std::getline(in, line))
    {
        if (line.rfind("\xEF\xBB\xBF", 0) == 0)
            line.erase(0, 3);
        if (!line.empty() && line[0] == '[')
            current = line.substr(1, line.find(']') - 1);
        size_t eq = line.find('=');
        if (current != section || eq == std::string::npos || line[0] == ';')
            continue;
        auto trim = [](std::string s)
        {
            s.erase(0, s.find_first_not_of(" \t"));
            s.erase(s.find_last_not_of(" \t\r") + 1);
            return s;
        };
        values[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
    }
    return values;
}

// The staged kernel started as a module in a fresh process: 0 started, 3 no
// segments, other values for other failures.
int probe(unsigned long module)
{
    pid_t pid = fork();
    if (pid == 0)
    {
        setenv("KTEST_PROBE", std::to_string(module).c_str(), 1);
        execl("/proc/self/exe", "probe", "--gtest_filter=StageProbe.Init", "--gtest_brief=1",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

typedef unsigned long (*StartFn)(unsigned long);
typedef void (*StopFn)(unsigned long);

// The staged kernel's lock and its owner record outlive every stop (named
// objects of the machine): this build's names go when the tests end.
class StagedLockRemoval : public ::testing::Environment
{
public:
    void TearDown() override
    {
        std::string name = TQ_EXPECTED_CSP_NAME;
        simpleCSPName(&name[0], name.size());
        name.resize(strlen(name.c_str()));
        name += TQ_SUFFIX_TOKEN_SHM_LOCK;
        unlink(TQNamedLockPath(name).c_str());
    }
};
const ::testing::Environment* const g_lockRemoval =
    ::testing::AddGlobalTestEnvironment(new StagedLockRemoval);
}  // namespace

TEST(KernelStage, DynamicSymbolsAreExactlyTheExportList)
{
    std::vector<std::string> listed = listedExports();
    ASSERT_EQ(listed.size(), 123u);
    std::set<std::string> have = dynamicSymbols(TQ_PATH_LIB_TQTOKENKERNEL);
    EXPECT_EQ(have, std::set<std::string>(listed.begin(), listed.end()));

    void* h = dlopen(TQ_PATH_LIB_TQTOKENKERNEL, RTLD_LAZY | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    int decorated = 0;
    for (const std::string& name : listed)
    {
        ASSERT_NE(dlsym(h, name.c_str()), nullptr) << name;
        if (name.rfind("_Z", 0) != 0)
            continue;
        ++decorated;
        // Found by its decorated name only, and that name carries C++ parameter types.
        std::string readable = demangle(name);
        std::string plain = readable.substr(0, readable.find('('));
        EXPECT_NE(readable.find('('), std::string::npos) << name;
        EXPECT_EQ(dlsym(h, plain.c_str()), nullptr) << plain;
    }
    EXPECT_EQ(decorated, 12);
    EXPECT_NE(dlsym(h, "MasterKeyGen"), nullptr);
    dlclose(h);
}

// The software SM2 provider and crypto-sm are inside the kernel: nothing of
// them is left for the run-time linker to find elsewhere. What the kernel
// imports of mbed TLS is mbed TLS's own (no SM addition bound from another
// library).
TEST(KernelStage, NoCryptographyIsImported)
{
    std::set<std::string> imported = dynamicSymbols(TQ_PATH_LIB_TQTOKENKERNEL, false);
    ASSERT_FALSE(imported.empty()) << "nm read the library";
    void* mbed = dlopen("libmbedcrypto.so.7", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(mbed, nullptr) << dlerror();
    // The certificate parse comes from mbed TLS's X.509 library.
    void* x509 = dlopen("libmbedx509.so.1", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(x509, nullptr) << dlerror();
    for (std::string name : imported)
    {
        name = name.substr(0, name.find('@'));
        for (const char* prefix : {"SM2_", "sm2_", "sm3", "sm4", "compute_Z", "hash_msg"})
            EXPECT_NE(name.rfind(prefix, 0), 0u) << name;
        if (name.rfind("mbedtls_", 0) == 0)
        {
            EXPECT_TRUE(dlsym(mbed, name.c_str()) != nullptr ||
                        dlsym(x509, name.c_str()) != nullptr)
                << name << " is no mbed TLS name";
        }
    }
    dlclose(x509);
    dlclose(mbed);
}

TEST(KernelStage, TheKernelLoaderBindsItWithItsStart)
{
    ASSERT_EQ(LoadTQTokenLib(TQ_MODULE_DAEMON), 1);
    int bound = 0;
#define TQ_COUNT_(name) bound += name != nullptr ? 1 : 0;
    TQTOKEN_LOADER_NAMES(TQ_COUNT_, TQ_COUNT_)
#undef TQ_COUNT_
    EXPECT_EQ(bound, 104);  // 103 required and TQToken_SetPKCSObjectInfo
    EXPECT_EQ(TQToken_DeleteADF, nullptr);
    EXPECT_EQ(TQToken_InitTokenEx, nullptr);
    EXPECT_EQ(TQToken_SCSISvr, nullptr);
    EXPECT_NE(TQToken_SetPKCSObjectInfo, nullptr);

    char name[300];
    unsigned long len = sizeof name;
    ASSERT_EQ(TQToken_GetProviderName(name, &len), 0u);
    EXPECT_STREQ(name, TQ_EXPECTED_CSP_NAME);
    EXPECT_EQ(len, sizeof(TQ_EXPECTED_CSP_NAME));
    // A bound call refuses a handle that is none.
    unsigned char info[160];
    len = sizeof info;
    EXPECT_EQ(TQToken_GetTokenInfo(nullptr, info, &len), TQ_ERROR_INVALID_HANDLE);
    unsigned char value[4] = {0};
    EXPECT_EQ(TQToken_BirthIDSignHash(nullptr, 1, value, 4, info, &len), TQ_ERROR_INVALID_HANDLE);

    EXPECT_EQ(probe(TQ_MODULE_PKCS11), 0);
    FreeTQTokenLib(TQ_MODULE_DAEMON);
    EXPECT_EQ(probe(TQ_MODULE_PKCS11), 3);
}

TEST(KernelStage, ASecondBindingSurvivesTheFirstsUnbinding)
{
    // A host (here the daemon) and its flow library both bind the one library.
    void* host = dlopen(TQ_PATH_LIB_TQTOKENKERNEL, RTLD_LAZY | RTLD_LOCAL);
    void* flows = dlopen(TQ_PATH_LIB_TQTOKENKERNEL, RTLD_LAZY | RTLD_LOCAL);
    ASSERT_NE(host, nullptr);
    ASSERT_EQ(host, flows);
    auto start = reinterpret_cast<StartFn>(dlsym(host, "InitTQToken"));
    auto stop = reinterpret_cast<StopFn>(dlsym(host, "FreeTQToken"));
    auto winLock = reinterpret_cast<unsigned long (*)()>(dlsym(host, "TQToken_WinLock"));
    auto winUnLock = reinterpret_cast<unsigned long (*)()>(dlsym(host, "TQToken_WinUnLock"));
    auto keyGen = reinterpret_cast<PFN_MasterKeyGen>(dlsym(host, "MasterKeyGen"));
    ASSERT_TRUE(start && stop && winLock && winUnLock && keyGen);

    ASSERT_EQ(start(TQ_MODULE_DAEMON), 0u);
    ASSERT_EQ(start(TQ_MODULE_UIEXTEND), 0u);
    stop(TQ_MODULE_UIEXTEND);
    dlclose(flows);

    // The host's binding keeps its segments, its lock and its settings.
    EXPECT_EQ(winLock(), 0u);
    EXPECT_EQ(winUnLock(), 0u);
    unsigned char key[16];
    const unsigned char id[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(keyGen("label", id, sizeof id, 0x3F01, 16, key), 1);
    EXPECT_EQ(probe(TQ_MODULE_BANK), 0);

    stop(TQ_MODULE_DAEMON);
    EXPECT_EQ(winLock(), TQ_ERROR_INVALID_ARG);
    EXPECT_EQ(probe(TQ_MODULE_BANK), 3);
    dlclose(host);
}

TEST(KernelStage, StagedMakerSettingsServeTheDerivation)
{
    std::map<std::string, std::string> maker = stagedSection("KeyMaker");
    EXPECT_EQ(maker["SerialPrefix"], "KSIM");
    EXPECT_EQ(maker["RandomPersonalization"].size(), 10u);
    for (const char* key : {"CACertFile", "RootCertFile", "PTRootCertFile", "PTCACertFile"})
    {
        // A staged DER certificate of the test PKI.
        std::string path = maker[key];
        EXPECT_EQ(path.rfind(TQ_SYSROOT, 0), 0u) << key << " = " << path;
        std::string der = tqtest::readFile(path);
        const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
        X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        EXPECT_NE(cert, nullptr) << key << " = " << path;
        X509_free(cert);
    }
    std::set<std::string> seeds;
    for (int i = 0; i < 16; ++i)
    {
        std::string seed = maker["DerivationSeed" + std::to_string(i)];
        EXPECT_FALSE(seed.empty());
        EXPECT_LE(seed.size(), 32u);
        seeds.insert(seed);
    }
    EXPECT_EQ(seeds.size(), 16u);
    for (int i = 1; i <= 10; ++i)
        EXPECT_FALSE(maker["PurposeText" + std::to_string(i)].empty()) << i;

    // The staged kernel derives with exactly these seeds.
    void* h = dlopen(TQ_PATH_LIB_TQTOKENKERNEL, RTLD_LAZY | RTLD_LOCAL);
    ASSERT_NE(h, nullptr);
    auto start = reinterpret_cast<StartFn>(dlsym(h, "InitTQToken"));
    auto stop = reinterpret_cast<StopFn>(dlsym(h, "FreeTQToken"));
    auto keyGen = reinterpret_cast<PFN_MasterKeyGen>(dlsym(h, "MasterKeyGen"));
    ASSERT_EQ(start(TQ_MODULE_DAEMON), 0u);
    const std::string label = std::string(TQ_EXPECTED_CSP_NAME) + maker["PurposeText4"];
    const kref::Bytes id = kref::random(32);
    const unsigned long level = 0x3F01;
    kref::Bytes got(16);
    ASSERT_EQ(keyGen(label.c_str(), id.data(), id.size(), level, 16, got.data()), 1);
    std::string seed = maker["DerivationSeed" + std::to_string((32 + 16 + label.size()) % 16)];
    kref::Bytes lv = {static_cast<unsigned char>(level), static_cast<unsigned char>(level >> 8)};
    kref::Bytes k =
        kref::md5(kref::concat(kref::concat(kref::bytes(label), lv), kref::bytes(seed)));
    kref::Bytes hsh = kref::sha1(kref::concat(id, lv));
    kref::Bytes k1 = kref::slice(k, 0, 8), k2 = kref::slice(k, 8, 8);
    auto eee = [&](const kref::Bytes& b)
    { return kref::desEcb(k1, kref::desEcb(k2, kref::desEcb(k1, b))); };
    EXPECT_EQ(got, kref::concat(eee(kref::slice(hsh, 0, 8)), eee(kref::slice(hsh, 12, 8))));
    stop(TQ_MODULE_DAEMON);
    dlclose(h);
}

namespace
{
// The lines of /proc/self/maps and the heap's bytes in use.
size_t mappingCount()
{
    std::ifstream maps("/proc/self/maps");
    size_t n = 0;
    for (std::string line; std::getline(maps, line);)
        ++n;
    return n;
}

size_t heapInUse()
{
    return mallinfo2().uordblks;
}

long residentKb()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

// The kernel bound as the key daemon in a process of its own (its segments
// stay while it runs), as long as the object lives.
class DaemonBinding
{
public:
    DaemonBinding()
    {
        int ready[2], stop[2];
        if (pipe(ready) != 0 || pipe(stop) != 0)
            return;
        m_pid = fork();
        if (m_pid == 0)
        {
            close(ready[0]);
            close(stop[1]);
            void* h = dlopen(TQ_PATH_LIB_TQTOKENKERNEL, RTLD_LAZY | RTLD_LOCAL);
            auto start = h ? reinterpret_cast<StartFn>(dlsym(h, "InitTQToken")) : nullptr;
            auto end = h ? reinterpret_cast<StopFn>(dlsym(h, "FreeTQToken")) : nullptr;
            char c = start != nullptr && start(TQ_MODULE_DAEMON) == 0 ? '1' : '0';
            ssize_t ignored = write(ready[1], &c, 1);
            (void)ignored;
            ignored = read(stop[0], &c, 1);
            if (end != nullptr)
                end(TQ_MODULE_DAEMON);
            _exit(0);
        }
        close(ready[1]);
        close(stop[0]);
        char c = 0;
        m_ready = read(ready[0], &c, 1) == 1 && c == '1';
        close(ready[0]);
        m_stop = stop[1];
    }
    ~DaemonBinding()
    {
        if (m_stop >= 0)
            close(m_stop);
        if (m_pid > 0)
            waitpid(m_pid, nullptr, 0);
    }
    bool Ready() const { return m_ready; }

private:
    pid_t m_pid = -1;
    int m_stop = -1;
    bool m_ready = false;
};

// One start and stop of a host that loads the kernel for it (a PKCS#11 host's
// C_Initialize and C_Finalize), with the calls that make the kernel's
// per-process objects.
bool hostRound()
{
    if (LoadTQTokenLib(TQ_MODULE_PKCS11) != 1)
        return false;
    bool ok = TQToken_CloseAllContainer(nullptr) == 0;
    void* hash = nullptr;
    ok = ok && TQToken_CreateHashObject(5, &hash) == 0 && TQToken_DestoryObject(hash) == 0;
    TQToken_WriteShmPin(nullptr, nullptr, 0);
    FreeTQTokenLib(TQ_MODULE_PKCS11);
    return ok;
}
}  // namespace

// A host that loads and unloads the kernel at every start and end keeps
// nothing of it: memory and mappings stay flat over 1,000 rounds.
TEST(KernelStage, AThousandLoadsAndUnloadsLeaveNothingBehind)
{
    DaemonBinding daemon;
    ASSERT_TRUE(daemon.Ready());
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(hostRound()) << i;
    const size_t maps0 = mappingCount(), heap0 = heapInUse();
    const long rss0 = residentKb();
    for (int i = 0; i < 1000; ++i)
        ASSERT_TRUE(hostRound()) << i;
    const size_t maps1 = mappingCount(), heap1 = heapInUse();
    const long rss1 = residentKb();
    printf(
        "over 1000 rounds: mappings %zu -> %zu, heap in use %zu -> %zu bytes, resident %ld -> "
        "%ld kB\n",
        maps0, maps1, heap0, heap1, rss0, rss1);
    EXPECT_LE(maps1, maps0 + 2);
    EXPECT_LT(heap1, heap0 + 64 * 1024) << "bytes kept per round: " << (heap1 - heap0) / 1000.0;
    EXPECT_LT(rss1, rss0 + 2048);
}

// Run by probe() in a process of its own.
TEST(StageProbe, Init)
{
    const char* arg = getenv("KTEST_PROBE");
    if (arg == nullptr)
        GTEST_SKIP() << "run by the tests that need a fresh process";
    void* h = dlopen(TQ_PATH_LIB_TQTOKENKERNEL, RTLD_LAZY | RTLD_LOCAL);
    if (h == nullptr)
        _exit(8);
    auto start = reinterpret_cast<StartFn>(dlsym(h, "InitTQToken"));
    auto stop = reinterpret_cast<StopFn>(dlsym(h, "FreeTQToken"));
    unsigned long module = strtoul(arg, nullptr, 10);
    unsigned long rc = start(module);
    if (rc == 0)
        stop(module);
    _exit(rc == 0 ? 0 : rc == TQ_ERROR_MEMORY ? 3 : 9);
}
