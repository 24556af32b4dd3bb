// The real chain under the staged libTQPKCS11, shared by its chain tests:
// simulated keys behind the libusb stand-in, the private PC/SC daemon and
// reader driver, the staged token kernel and flow library, a key-daemon
// process (module 1) that made the kernel's segments and a slot table
// written as the key daemon writes it; the peers run as processes of their
// own.
#ifndef TQ_P11_CHAIN_H
#define TQ_P11_CHAIN_H

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "E2eSupport.h"
#include "KernelTestRoot.h"
#include "KernelWorker.h"
#include "LoadTQToken.h"
#include "P11StandInTable.h"
#include "RunTool.h"
#include "TQPkcs11.h"
#include "TestFiles.h"
#include "TestHex.h"
#include "tq_paths.h"

namespace p11chain
{
using tqtest::RunTool;
using tqtest::ToolResult;

const std::string kModule = TQ_PATH_LIB_TQPKCS11;
const char* const kUserPin = "12345678";
const char* const kSoPin = "52937146";
const char* const kFreshPin = "907352";  // keysim's user PIN of a new key

// The staged Config.ini with [PIN] CachePIN set while it lives: a host's
// login is cached for the provider, which assures the PIN again before it
// writes a certificate or a record (else the PIN dialog asks for it).
struct CachedPins
{
    const std::string before = tqtest::readFile(TQ_PATH_CONFIG_FILE);
    bool ok = false;
    CachedPins()
    {
        const size_t at = before.find("\nCachePIN = 0\n");
        ok = at != std::string::npos;
        if (ok)
            tqtest::replaceFile(TQ_PATH_CONFIG_FILE,
                                before.substr(0, at) + "\nCachePIN = 1\n" + before.substr(at + 14));
    }
    ~CachedPins() { tqtest::replaceFile(TQ_PATH_CONFIG_FILE, before); }
};

// ---- a host of the staged module (in a worker process) ----
inline std::string Rv(CK_RV rv)
{
    return ktest::hexCode(rv);
}

inline CK_UTF8CHAR* Pin(const std::string& p)
{
    return reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(p.c_str()));
}

// The module's function list, loaded once in the host's process; null when
// it cannot be loaded.
inline CK_FUNCTION_LIST_PTR ModuleFunctions()
{
    static CK_FUNCTION_LIST_PTR list = nullptr;
    if (list == nullptr)
    {
        void* lib = dlopen(kModule.c_str(), RTLD_NOW);
        auto get =
            lib ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList")) : nullptr;
        if (get == nullptr || get(&list) != CKR_OK)
            list = nullptr;
    }
    return list;
}

// ---- the key daemon's part: the kernel's segments and the keys' names ----
inline std::string DaemonWork(const std::string& line)
{
    if (line == "bind")
        return std::to_string(LoadTQTokenLib(TQ_MODULE_DAEMON));
    if (line == "enum")
    {
        void* hs[10] = {nullptr};
        unsigned long n = 10;
        unsigned long rc = TQToken_EnumDevice(&n, hs);
        if (rc != 0)
            return "enum " + ktest::hexCode(rc);
        std::string out;
        for (unsigned long i = 0; i < n; ++i)
        {
            if (TQToken_OpenDeviceByHandle(hs[i]) != 0)
                return "open failed";
            char name[256] = {0};
            unsigned long len = sizeof name - 1;
            int64_t slot = -1;
            unsigned long slotLen = sizeof slot;
            if (TQToken_GetDeviceAttr(hs[i], 0, reinterpret_cast<unsigned char*>(name), &len) !=
                    0 ||
                TQToken_GetDeviceAttr(hs[i], 4, reinterpret_cast<unsigned char*>(&slot),
                                      &slotLen) != 0)
                return "attr failed";
            std::string n(name);
            out += std::to_string(slot) + "=" +
                   tqtest::toHex(std::vector<unsigned char>(n.begin(), n.end())) + " ";
        }
        return out;
    }
    return "?";
}

inline std::map<std::string, std::string> Values(const std::string& out)
{
    std::map<std::string, std::string> v;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);)
    {
        size_t eq = l.find('=');
        if (eq != std::string::npos)
            v[l.substr(0, eq)] = l.substr(eq + 1);
    }
    return v;
}

inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class Chain : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        tqtest::PrepareEnvironment();
        ktest::removeNames();
    }
    static void TearDownTestSuite() { ktest::removeNames(); }
    void SetUp() override
    {
        ASSERT_TRUE(tqtest::StopPrivateDaemon());
        ktest::removeNames();
        // The module's debug log and the runtime's (the kernel's and the
        // flows' traces), when their folders exist.
        mkdir(TQ_PATH_P11_LOG_DIR, 0700);
        unlink(TQ_PATH_P11_LOG_FILE);
        mkdir(TQ_PATH_LOG_DIR, 0700);
        unlink(TQ_PATH_LOG_FILE);
    }
    void TearDown() override
    {
        m_hosts.clear();
        m_daemon.reset();
        m_table.reset();
        EXPECT_TRUE(tqtest::StopPrivateDaemon());
        m_controls.clear();
        m_sims.clear();
        ktest::removeNames();
    }
    // Keys of the given units (their extra keysim options), the daemon's
    // part and the slot table with them.
    void Keys(const std::vector<std::pair<std::string, std::vector<std::string>>>& keys)
    {
        for (const auto& k : keys)
        {
            std::vector<std::string> args = {"--unit", k.first};
            args.insert(args.end(), k.second.begin(), k.second.end());
            m_sims.push_back(tqtest::StartSim(k.first, args));
            ASSERT_NE(nullptr, m_sims.back());
            m_controls.emplace_back(new keysim::KeysimClient());
            ASSERT_TRUE(m_controls.back()->Connect(m_sims.back()->SocketPath()));
        }
        ASSERT_EQ(0, tqtest::RunLauncher());
        ASSERT_TRUE(tqtest::WaitForKeys(keys.size()));
        m_table.reset(new p11test::SlotTable());
        ASSERT_TRUE(m_table->Ok());
        m_daemon.reset(new ktest::Worker(DaemonWork));
        ASSERT_EQ("1", m_daemon->Ask("bind"));
        std::vector<std::string> found = ktest::words(m_daemon->Ask("enum", 30000));
        ASSERT_EQ(keys.size(), found.size());
        for (const std::string& f : found)
        {
            size_t eq = f.find('=');
            ASSERT_NE(std::string::npos, eq) << f;
            int slot = std::stoi(f.substr(0, eq));
            std::vector<unsigned char> name = tqtest::fromHex(f.substr(eq + 1));
            ASSERT_GE(slot, 0);
            ASSERT_LT(slot, TQ_SLOT_COUNT);
            m_table->Present(slot, std::string(name.begin(), name.end()).c_str());
            m_slots.push_back(slot);
        }
        std::sort(m_slots.begin(), m_slots.end());
    }
    // The slot of a key: its serial number begins with keysim's prefix and unit.
    int SlotOf(size_t key)
    {
        std::string serial = m_controls.at(key)->InfoValue("serial");
        for (int s : m_slots)
        {
            ToolResult r = Tool(
                {"/usr/bin/python3", P11_SESSIONS_SCRIPT, kModule, "serial", std::to_string(s)});
            if (Values(r.out)["serial"].rfind(serial, 0) == 0)
                return s;
        }
        return -1;
    }
    // A host process that answers its commands with work.
    ktest::Worker& Host(const std::function<std::string(const std::string&)>& work)
    {
        m_hosts.emplace_back(new ktest::Worker(work));
        return *m_hosts.back();
    }
    keysim::KeysimClient& Key(size_t i) { return *m_controls.at(i); }
    ToolResult Tool(const std::vector<std::string>& argv, long ms = 60000)
    {
        ToolResult r = RunTool(argv, {}, "", ms);
        m_toolOutput += r.out;
        return r;
    }
    // What the hosts, the module's log and the keys' APDU logs hold.
    void ExpectNoPin(const std::vector<std::string>& pins)
    {
        std::string logs = ReadFile(TQ_PATH_P11_LOG_FILE);
        EXPECT_NE(std::string::npos, logs.find("C_OpenSession")) << "the module's log";
        logs += ReadFile(TQ_PATH_LOG_FILE);
        logs += m_toolOutput;
        for (auto& k : m_controls)
            logs += k->Control("log");
        for (const std::string& pin : pins)
        {
            EXPECT_EQ(std::string::npos, logs.find(pin)) << pin;
            std::string hex = tqtest::toHex(std::vector<unsigned char>(pin.begin(), pin.end()));
            EXPECT_EQ(std::string::npos, logs.find(hex)) << hex;
        }
    }

    std::vector<std::unique_ptr<keysim::SimProcess>> m_sims;
    std::vector<std::unique_ptr<keysim::KeysimClient>> m_controls;
    std::unique_ptr<p11test::SlotTable> m_table;
    std::unique_ptr<ktest::Worker> m_daemon;
    std::vector<std::unique_ptr<ktest::Worker>> m_hosts;
    std::vector<int> m_slots;
    std::string m_toolOutput;
};

const std::vector<std::string> kChanged = {"--user-pin", kUserPin, "--pin-changed"};
const CK_FLAGS kRo = CKF_SERIAL_SESSION;
const CK_FLAGS kRw = CKF_SERIAL_SESSION | CKF_RW_SESSION;
}  // namespace p11chain

#endif
