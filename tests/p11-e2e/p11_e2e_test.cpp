// The staged libTQPKCS11 over the real chain: the staged key daemon, the
// private PC/SC daemon and reader driver, simulated keys behind the libusb
// stand-in. Outside hosts load the staged module (pkcs11-tool, p11tool, NSS's
// modutil, the OpenSSL engine, python3-pykcs11); a worker process loads it as
// a host does to wait for slot events while keys are pulled and plugged back.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "DaemonE2e.h"
#include "MechList.h"
#include "ObjectCases.h"
#include "ObjectRounds.h"
#include "PcscIntruder.h"
#include "RunTool.h"
#include "TestHex.h"
#include "TQPkcs11.h"

using namespace tqtest;

namespace
{
const std::string kModule = TQ_PATH_LIB_TQPKCS11;
const char* const kUserPin = "12345678";
const std::vector<std::string> kPinSet = {"--user-pin", kUserPin, "--pin-changed"};

bool ok(const std::string& reply)
{
    return reply.rfind("ok", 0) == 0;
}

// Lines a host must never see from the module.
void ExpectNoProviderLine(const std::string& out)
{
    for (const char* mark : {"GenAPI_", "+Debug", "TQPKCS11 :", "LoadTQTokenLib", "findpid"})
        EXPECT_EQ(std::string::npos, out.find(mark)) << mark << " in:\n" << out;
}

// key=value lines.
std::map<std::string, std::string> Values(const std::string& out)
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

std::string Padded(const std::string& text, size_t n)
{
    return text + std::string(n - text.size(), ' ');
}

// ---- a host process with the staged module ----
CK_FUNCTION_LIST_PTR g_p11 = nullptr;
std::thread g_waiter;
std::string g_waitAnswer;

// The object cases' host on one slot: its sessions and the user's login
// through the function list.
p11test::ObjectHost ChainHost(CK_SLOT_ID slot, const std::string& pin)
{
    return p11test::ObjectHost(
        g_p11,
        [slot](bool rw, CK_SESSION_HANDLE* h)
        {
            CK_FLAGS flags = CKF_SERIAL_SESSION | (rw ? CKF_RW_SESSION : 0);
            return g_p11->C_OpenSession(slot, flags, nullptr, nullptr, h);
        },
        [pin](CK_SESSION_HANDLE h)
        {
            std::string p = pin;
            return g_p11->C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(&p[0]), p.size());
        });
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
    if (w[0] == "init")
        return ktest::hexCode(g_p11->C_Initialize(nullptr));
    if (w[0] == "fin")
        return ktest::hexCode(g_p11->C_Finalize(nullptr));
    if (w[0] == "waitbg")
    {
        g_waitAnswer.clear();
        g_waiter = std::thread(
            []
            {
                CK_SLOT_ID slot = 99;
                CK_RV rv = g_p11->C_WaitForSlotEvent(0, &slot, nullptr);
                g_waitAnswer = ktest::hexCode(rv) + " " + std::to_string(slot);
            });
        return "ok";
    }
    if (w[0] == "waitresult")
    {
        g_waiter.join();
        return g_waitAnswer;
    }
    if (w[0] == "dontblock")
    {
        CK_SLOT_ID slot = 99;
        CK_RV rv = g_p11->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr);
        return ktest::hexCode(rv) + " " + std::to_string(slot);
    }
    if (w[0] == "open")
    {
        CK_SESSION_HANDLE h = 0;
        CK_RV rv = g_p11->C_OpenSession(std::stoul(w[1]), CKF_SERIAL_SESSION, nullptr, nullptr, &h);
        if (rv == CKR_OK)
            g_p11->C_CloseSession(h);
        return ktest::hexCode(rv);
    }
    if (w[0] == "session")  // session <slot>: a session kept open -> rv handle
    {
        CK_SESSION_HANDLE h = 0;
        CK_RV rv = g_p11->C_OpenSession(std::stoul(w[1]), CKF_SERIAL_SESSION, nullptr, nullptr, &h);
        return ktest::hexCode(rv) + " " + std::to_string(h);
    }
    if (w[0] == "digest")  // digest <session>: C_DigestInit's answer (SHA-256, then ended)
    {
        CK_MECHANISM sha = {CKM_SHA256, nullptr, 0};
        CK_RV rv = g_p11->C_DigestInit(std::stoul(w[1]), &sha);
        if (rv == CKR_OK)
        {
            CK_BYTE data[4] = {1, 2, 3, 4}, out[32];
            CK_ULONG len = sizeof out;
            g_p11->C_Digest(std::stoul(w[1]), data, sizeof data, out, &len);
        }
        return ktest::hexCode(rv);
    }
    if (w[0] == "present")
    {
        CK_SLOT_INFO si;
        CK_RV rv = g_p11->C_GetSlotInfo(std::stoul(w[1]), &si);
        return ktest::hexCode(rv) + " " + std::to_string(si.flags);
    }
    if (w[0] == "firsthandle")  // firsthandle <slot>
    {
        p11test::ObjectHost host = ChainHost(std::stoul(w[1]), "");
        CK_OBJECT_HANDLE o = 0;
        std::string rv = host.Create(host.Open(true), {{CKA_CLASS, p11test::U(CKO_DATA)}}, &o);
        return rv == "0x0" ? std::to_string(o) : rv;
    }
    if (w[0] == "objcase")  // objcase <index> <slot> <pin>
    {
        static const std::vector<p11test::ObjectCase> cases = p11test::ObjectCases();
        p11test::ObjectHost host = ChainHost(std::stoul(w[2]), w[3]);
        return cases.at(std::stoul(w[1])).run(host);
    }
    if (w[0] == "twoslots")  // twoslots <slot a> <slot b> <pin>
    {
        p11test::ObjectHost a = ChainHost(std::stoul(w[1]), w[3]);
        p11test::ObjectHost b = ChainHost(std::stoul(w[2]), w[3]);
        return p11test::TwoSlots(a, b);
    }
    if (w[0] == "rounds")  // rounds <slot> <pin>: ms of ours, then of SoftHSM2, twice
    {
        p11test::ObjectHost ours = ChainHost(std::stoul(w[1]), w[2]);
        CK_SESSION_HANDLE s = ours.Open(true);
        if (s == 0 || ours.Login(s) != CKR_OK)
            return "no session";
        p11rounds::SoftHsmToken peer(std::string(DEVICE_E2E_WORK) + "/softhsm", SOFTHSM2_MODULE);
        if (!peer.error.empty())
            return peer.error;
        CK_SESSION_HANDLE ps = 0;
        if (peer.f->C_OpenSession(peer.slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                  &ps) != CKR_OK ||
            peer.f->C_Login(ps, CKU_USER, (CK_UTF8CHAR_PTR)p11rounds::kUserPin,
                            strlen(p11rounds::kUserPin)) != CKR_OK)
            return "no SoftHSM2 session";
        std::vector<p11rounds::Item> items = p11rounds::Items();
        std::string out;
        for (int i = 0; i < 4; ++i)
        {
            auto t0 = std::chrono::steady_clock::now();
            std::string failed = i % 2 == 0 ? p11rounds::Round(g_p11, s, items)
                                            : p11rounds::Round(peer.f, ps, items);
            if (!failed.empty())
                return failed;
            out += (out.empty() ? "" : " ") +
                   std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - t0)
                                      .count());
        }
        peer.f->C_CloseSession(ps);
        return out;
    }
    if (w[0] == "random")  // random <slot>: C_GenerateRandom's answer in a new session
    {
        CK_SESSION_HANDLE h = 0;
        CK_RV rv = g_p11->C_OpenSession(std::stoul(w[1]), CKF_SERIAL_SESSION, nullptr, nullptr, &h);
        if (rv != CKR_OK)
            return "open " + ktest::hexCode(rv);
        CK_BYTE bytes[8];
        rv = g_p11->C_GenerateRandom(h, bytes, sizeof bytes);
        g_p11->C_CloseSession(h);
        return ktest::hexCode(rv);
    }
    if (w[0] == "randomon")  // randomon <session>: C_GenerateRandom's answer on it
    {
        CK_BYTE bytes[8];
        return ktest::hexCode(g_p11->C_GenerateRandom(std::stoul(w[1]), bytes, sizeof bytes));
    }
    if (w[0] == "timed")  // timed <command...>: its answer, then the milliseconds it took
    {
        const long start = tqtest::NowMs();
        const std::string answer = HostWork(line.substr(line.find(' ') + 1));
        return answer + " " + std::to_string(tqtest::NowMs() - start);
    }
    if (w[0] == "label")
    {
        CK_TOKEN_INFO ti;
        CK_RV rv = g_p11->C_GetTokenInfo(std::stoul(w[1]), &ti);
        if (rv != CKR_OK)
            return ktest::hexCode(rv);
        std::string label(reinterpret_cast<char*>(ti.label), 32);
        return "0 " + tqtest::toHex(std::vector<unsigned char>(label.begin(), label.end()));
    }
    return "?";
}

// ---- the kernel, bound as the key manager binds it, to set a label ----
std::string KernelWork(const std::string& line)
{
    const std::vector<std::string> w = ktest::words(line);
    if (w[0] == "bind")
        return std::to_string(LoadTQTokenLib(TQ_MODULE_MANAGER));
    if (w[0] == "setlabel")
    {
        // setlabel <slot> <device name hex> <UTF-16LE label hex>
        std::vector<unsigned char> name = tqtest::fromHex(w[2]);
        name.push_back(0);
        std::vector<unsigned char> label = tqtest::fromHex(w[3]);
        void* h = nullptr;
        unsigned long rc = TQToken_OpenDeviceByNameAndSetSlotID(
            reinterpret_cast<const char*>(name.data()), &h, std::stoul(w[1]));
        if (rc == 0)
            rc = TQToken_SetTokenLabel(h, reinterpret_cast<const char*>(label.data()),
                                       static_cast<unsigned long>(label.size()));
        if (h != nullptr)
            TQToken_CloseDevice(h);
        return ktest::hexCode(rc);
    }
    return "?";
}

// The slot table's process records of hosts in C_WaitForSlotEvent: how many
// wait with no event pending, and how many have one pending.
struct Waiters
{
    int idle = 0, pending = 0;
};

Waiters WaitingHosts()
{
    Waiters w;
    const std::string bytes = dtest::tableBytes();
    if (bytes.size() != sizeof(TQ_SLOT_TABLE))
        return w;
    const auto* t = reinterpret_cast<const TQ_SLOT_TABLE*>(bytes.data());
    for (const TQ_SLOT_PROCESS_RECORD& r : t->processes)
        if (r.inUse == 1 && r.waiting == 1)
            ++(r.slotmap == TQ_SLOT_EVENT_NONE ? w.idle : w.pending);
    return w;
}

std::string Utf16Hex(const std::u16string& s)
{
    std::vector<unsigned char> b;
    for (char16_t c : s)
    {
        b.push_back(static_cast<unsigned char>(c & 0xFF));
        b.push_back(static_cast<unsigned char>(c >> 8));
    }
    return tqtest::toHex(b);
}

class P11E2e : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { PrepareEnvironment(); }
    void SetUp() override
    {
        ASSERT_TRUE(StopPrivateDaemon());
        dtest::removeStagedNames();
        unlink(TQ_PATH_KFB_FIFO);
        m_log.reset(new dtest::DaemonLog());
    }
    void TearDown() override
    {
        m_workers.clear();
        m_daemon.reset();
        EXPECT_TRUE(StopPrivateDaemon());
        m_controls.clear();
        m_sims.clear();
        dtest::removeStagedNames();
        unlink(TQ_PATH_KFB_FIFO);
    }
    keysim::SimProcess* Sim(const std::string& unit, std::vector<std::string> args = {})
    {
        args.insert(args.begin(), {"--unit", unit});
        m_sims.push_back(StartSim(unit, args));
        EXPECT_NE(m_sims.back(), nullptr) << unit;
        return m_sims.back().get();
    }
    keysim::KeysimClient& Control(keysim::SimProcess* sim)
    {
        m_controls.emplace_back(new keysim::KeysimClient());
        EXPECT_TRUE(m_controls.back()->Connect(sim->SocketPath()));
        return *m_controls.back();
    }
    void Published(int keys)
    {
        m_daemon.reset(new dtest::Daemon());
        ASSERT_TRUE(m_daemon->Start());
        ASSERT_TRUE(dtest::waitFor([keys] { return dtest::presentCount() == keys; }, 20000))
            << m_daemon->Output() << m_log->Text();
    }
    static int SlotOf(const std::string& unit)
    {
        std::vector<dtest::Slot> t = dtest::slots();
        for (int n = 0; n < TQ_SLOT_COUNT; ++n)
            if (t[n].present && t[n].serial.rfind("KSIM" + unit, 0) == 0)
                return n;
        return -1;
    }
    ktest::Worker& Worker(std::string (*work)(const std::string&))
    {
        m_workers.emplace_back(new ktest::Worker(work));
        return *m_workers.back();
    }
    // Whether the module opens sessions yet (the sessions calls).
    bool SessionsBuilt()
    {
        ktest::Worker& host = Worker(HostWork);
        EXPECT_EQ("0", host.Ask("init"));
        std::string open = host.Ask("open 0");
        EXPECT_EQ("0", host.Ask("fin"));
        return open != "54";
    }
    ToolResult Tool(const std::vector<std::string>& argv, long ms = 60000)
    {
        ToolResult r = RunTool(argv, {}, "", ms);
        ExpectNoProviderLine(r.out);
        return r;
    }

    std::unique_ptr<dtest::DaemonLog> m_log;
    std::vector<std::unique_ptr<keysim::SimProcess>> m_sims;
    std::vector<std::unique_ptr<keysim::KeysimClient>> m_controls;
    std::unique_ptr<dtest::Daemon> m_daemon;
    std::vector<std::unique_ptr<ktest::Worker>> m_workers;
};
}  // namespace

TEST_F(P11E2e, TwoKeysSeenByPkcs11ToolP11toolAndNss)
{
    Sim("pa01");
    Sim("pa02");
    Published(2);
    const int s1 = SlotOf("pa01"), s2 = SlotOf("pa02");
    ASSERT_GE(s1, 0);
    ASSERT_GE(s2, 0);

    ToolResult info = Tool({"pkcs11-tool", "--module", kModule, "-I"});
    EXPECT_EQ(0, info.status) << info.out;
    EXPECT_NE(std::string::npos, info.out.find("Cryptoki version 2.10")) << info.out;
    EXPECT_NE(std::string::npos, info.out.find("Korvel")) << info.out;
    EXPECT_NE(std::string::npos, info.out.find("PKCS#11 cryptoki module")) << info.out;
    EXPECT_NE(std::string::npos, info.out.find("3.10")) << info.out;

    ToolResult list = Tool({"pkcs11-tool", "--module", kModule, "-L"});
    EXPECT_EQ(0, list.status) << list.out;
    for (const std::string unit : {"pa01", "pa02"})
        EXPECT_NE(std::string::npos, list.out.find("token label        : KEYSIM " + unit))
            << list.out;
    EXPECT_NE(std::string::npos, list.out.find("The Cryptographic Device")) << list.out;

    ToolResult mechs =
        Tool({"pkcs11-tool", "--module", kModule, "-M", "--slot", std::to_string(s2)});
    EXPECT_EQ(0, mechs.status) << mechs.out;
    EXPECT_NE(std::string::npos, mechs.out.find("RSA-PKCS, keySize={1024,2048}")) << mechs.out;
    EXPECT_NE(std::string::npos, mechs.out.find("SHA256")) << mechs.out;
    size_t lines = std::count(mechs.out.begin(), mechs.out.end(), '\n');
    EXPECT_EQ(58u, lines) << mechs.out;  // a heading and 57 mechanisms

    ToolResult tokens = Tool({"p11tool", "--provider", kModule, "--list-tokens"});

    EXPECT_EQ(0, tokens.status) << tokens.out;
    EXPECT_EQ(std::string::npos, tokens.out.find("%00")) << tokens.out;
    // GnuTLS lists a token only once it can open a session on it.
    if (!SessionsBuilt())
        std::cout << "p11tool lists no token: C_OpenSession answers CKR_FUNCTION_NOT_SUPPORTED\n";
    else
        for (const std::string unit : {"pa01", "pa02"})
        {
            EXPECT_NE(std::string::npos, tokens.out.find("token=KEYSIM%20" + unit)) << tokens.out;
            ToolResult byUrl = Tool({"p11tool", "--provider", kModule, "--list-mechanisms",
                                     "pkcs11:token=KEYSIM%20" + unit});
            EXPECT_EQ(0, byUrl.status) << byUrl.out;
            EXPECT_NE(std::string::npos, byUrl.out.find("CKM_RSA_PKCS")) << byUrl.out;
        }

    const std::string db = std::string(DEVICE_E2E_WORK) + "/nssdb";
    RunTool({"rm", "-rf", db});
    mkdir(db.c_str(), 0700);
    EXPECT_EQ(0, Tool({"certutil", "-N", "-d", "sql:" + db, "--empty-password"}).status);
    ToolResult add =
        Tool({"modutil", "-dbdir", "sql:" + db, "-add", "tq", "-libfile", kModule, "-force"});
    EXPECT_EQ(0, add.status) << add.out;
    ToolResult mod = Tool({"modutil", "-dbdir", "sql:" + db, "-list", "tq", "-force"});
    EXPECT_NE(std::string::npos, mod.out.find("Korvel")) << mod.out;
    EXPECT_NE(std::string::npos, mod.out.find("PKCS #11 Version 2.10")) << mod.out;
    for (const std::string unit : {"pa01", "pa02"})
        EXPECT_NE(std::string::npos, mod.out.find("Token Name: KEYSIM " + unit)) << mod.out;
    auto count = [&](const std::string& what)
    {
        size_t n = 0;
        for (size_t at = mod.out.find(what); at != std::string::npos;
             at = mod.out.find(what, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(4u, count("Slot: The Cryptographic Device")) << mod.out;
    // The two slots without a key answer C_GetTokenInfo with
    // CKR_FUNCTION_FAILED, which modutil reports (and ends with 32).
    EXPECT_EQ(2u, count("Unable to get information about token")) << mod.out;
    EXPECT_EQ(32, mod.status) << mod.out;

    // The OpenSSL engine loads the module and reads its slots.
    ToolResult engine =
        Tool({"openssl", "engine", "-t", "-pre", "MODULE_PATH:" + kModule, "pkcs11"});
    EXPECT_EQ(0, engine.status) << engine.out;
    EXPECT_NE(std::string::npos, engine.out.find("[ available ]")) << engine.out;
}

// Another local user holds the card lock (an flock on its file, which that
// user may only read): a PKCS#11 call of root's host that reaches the key
// ends once, CardWaitTime after its start, however many kernel calls it
// makes, with that call's failure code (none of them CKR_DEVICE_REMOVED: the
// key is there), and the key serves the host again once the lock is free,
// also in the session kept open meanwhile.
TEST_F(P11E2e, ACardLockAnotherUserHoldsEndsEachPkcs11CallAtOneDeadline)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "acting as two users needs root";
    const long waitMs = 2000;
    const std::string config = tqtest::readFile(TQ_PATH_CONFIG_FILE);
    const size_t at = config.find("CardWaitTime = ");
    ASSERT_NE(at, std::string::npos);
    const size_t eol = config.find('\n', at);
    tqtest::replaceFile(TQ_PATH_CONFIG_FILE, config.substr(0, at) + "CardWaitTime = " +
                                                 std::to_string(waitMs) + config.substr(eol));
    struct Restore
    {
        const std::string& text;
        ~Restore() { tqtest::replaceFile(TQ_PATH_CONFIG_FILE, text); }
    } restore{config};
    Sim("pq01");
    Published(1);
    const int slot = SlotOf("pq01");
    ASSERT_GE(slot, 0);
    ktest::Worker& host = Worker(HostWork);
    ASSERT_EQ("0", host.Ask("init"));
    ASSERT_EQ("0", host.Ask("random " + std::to_string(slot)));
    const std::vector<std::string> kept = ktest::words(host.Ask("session " + std::to_string(slot)));
    ASSERT_EQ(kept.size(), 2u);
    ASSERT_EQ(kept[0], "0");
    const std::string session = kept[1];

    m_workers.emplace_back(new ktest::Worker(
        [](const std::string& line)
        {
            static int held = -1;
            if (line == "hold")
            {
                held = tqtest::HoldLockFile(TQ_PATH_CARD_LOCK_ALL);
                return std::string(held >= 0 ? "held" : "failed");
            }
            close(held);
            held = -1;
            return std::string("released");
        },
        tqtest::OtherUserId()));
    ktest::Worker& other = *m_workers.back();
    ASSERT_EQ(other.Ask("hold"), "held");
    const struct
    {
        std::string call;
        std::string answer;  // without the milliseconds
    } calls[] = {
        {"random " + std::to_string(slot), "open " + ktest::hexCode(CKR_DEVICE_ERROR)},
        {"label " + std::to_string(slot), ktest::hexCode(CKR_FUNCTION_FAILED)},
        {"randomon " + session, ktest::hexCode(CKR_RANDOM_NO_RNG)},
    };
    for (const auto& c : calls)
    {
        SCOPED_TRACE(c.call);
        const std::string text = host.Ask("timed " + c.call, static_cast<int>(waitMs) * 20);
        const size_t space = text.rfind(' ');
        ASSERT_NE(space, std::string::npos) << text;
        const long took = std::stol(text.substr(space + 1));
        EXPECT_EQ(text.substr(0, space), c.answer);
        EXPECT_GE(took, waitMs - 200);
        EXPECT_LT(took, waitMs + 1500) << "the kernel calls' waits added up";
    }
    ASSERT_EQ(other.Ask("release"), "released");
    EXPECT_EQ("0", host.Ask("random " + std::to_string(slot)));
    EXPECT_EQ("0", host.Ask("randomon " + session)) << "the session kept open is gone";
    EXPECT_EQ("0", host.Ask("fin"));
}

// Another local user holds the kernel-segment lock, then the slot-table lock
// (an flock on each lock file, which that user may only read): root's
// host's C_Initialize ends CardWaitTime after its start with
// CKR_FUNCTION_FAILED, although the locks' own wait limit is 5 s, and so does
// a PKCS#11 call that reads the slot table; once the lock is free,
// C_Initialize works.
TEST_F(P11E2e, ASegmentOrTableLockAnotherUserHoldsEndsC_InitializeAtTheDeadline)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "acting as two users needs root";
    const long waitMs = 1000;
    const std::string config = tqtest::readFile(TQ_PATH_CONFIG_FILE);
    const size_t at = config.find("CardWaitTime = ");
    ASSERT_NE(at, std::string::npos);
    const size_t eol = config.find('\n', at);
    tqtest::replaceFile(TQ_PATH_CONFIG_FILE, config.substr(0, at) + "CardWaitTime = " +
                                                 std::to_string(waitMs) + config.substr(eol));
    struct Restore
    {
        const std::string& text;
        ~Restore() { tqtest::replaceFile(TQ_PATH_CONFIG_FILE, text); }
    } restore{config};
    Sim("pq02");
    Published(1);
    const int slot = SlotOf("pq02");
    ASSERT_GE(slot, 0);

    m_workers.emplace_back(new ktest::Worker(
        [](const std::string& line)
        {
            static int held = -1;
            const std::vector<std::string> w = ktest::words(line);
            if (w[0] == "hold")
            {
                held = tqtest::HoldLockFile(
                    TQNamedLockPath(ktest::simpleName(TQ_TEST_CSP_NAME) + w[1]));
                return std::string(held >= 0 ? "held" : "failed");
            }
            close(held);
            held = -1;
            return std::string("released");
        },
        tqtest::OtherUserId()));
    ktest::Worker& other = *m_workers.back();
    const std::string failed = ktest::hexCode(CKR_FUNCTION_FAILED);
    auto timed = [](ktest::Worker& host, const std::string& call)
    {
        const std::string text = host.Ask("timed " + call, 30000);
        const size_t space = text.rfind(' ');
        return std::make_pair(text.substr(0, space),
                              space == std::string::npos ? -1L : std::stol(text.substr(space + 1)));
    };
    for (const char* lock : {"TKSHMLOCK", "P11SHMLOCK"})
    {
        SCOPED_TRACE(lock);
        ktest::Worker& host = Worker(HostWork);
        ASSERT_EQ(other.Ask(std::string("hold ") + lock), "held");
        const auto init = timed(host, "init");
        std::cout << lock << " held: C_Initialize answered " << init.first << " after "
                  << init.second << " ms\n";
        EXPECT_EQ(init.first, failed);
        EXPECT_GE(init.second, waitMs - 200);
        EXPECT_LT(init.second, waitMs + 1500) << "C_Initialize waited for the lock's own limit";
        ASSERT_EQ(other.Ask("release"), "released");
        ASSERT_EQ("0", host.Ask("init"));
        if (strcmp(lock, "P11SHMLOCK") == 0)
        {
            ASSERT_EQ(other.Ask(std::string("hold ") + lock), "held");
            const auto info = timed(host, "present " + std::to_string(slot));
            std::cout << lock << " held: C_GetSlotInfo answered " << info.first << " after "
                      << info.second << " ms\n";
            EXPECT_EQ(info.first.substr(0, info.first.find(' ')), failed);
            EXPECT_GE(info.second, waitMs - 200);
            EXPECT_LT(info.second, waitMs + 1500)
                << "C_GetSlotInfo waited for the lock's own limit";
            ASSERT_EQ(other.Ask("release"), "released");
        }
        EXPECT_EQ("0 3", host.Ask("present " + std::to_string(slot)));
        EXPECT_EQ("0", host.Ask("fin"));
    }
}

// Root's private daemon serves every user, so another user's own PC/SC
// client can connect to the key's reader exclusively (while no other
// connection is open), or take every context the daemon gives: while it
// holds them, root's host opens the key no more (its calls end at once with
// their failure codes; pkcs11-tool lists no token; a session kept open goes
// on through its own connection), and it reaches the key again once the
// hold ends.
TEST_F(P11E2e, AnotherUsersExclusiveConnectionOrAllContextsHideTheKeyWhileHeld)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "acting as two users needs root";
    const long waitMs = 2000;
    const std::string config = tqtest::readFile(TQ_PATH_CONFIG_FILE);
    const size_t at = config.find("CardWaitTime = ");
    ASSERT_NE(at, std::string::npos);
    const size_t eol = config.find('\n', at);
    tqtest::replaceFile(TQ_PATH_CONFIG_FILE, config.substr(0, at) + "CardWaitTime = " +
                                                 std::to_string(waitMs) + config.substr(eol));
    struct Restore
    {
        const std::string& text;
        ~Restore() { tqtest::replaceFile(TQ_PATH_CONFIG_FILE, text); }
    } restore{config};
    Sim("pq03");
    Published(1);
    const int slot = SlotOf("pq03");
    ASSERT_GE(slot, 0);
    const std::string s = std::to_string(slot);
    const std::string listed = "token label        : KEYSIM pq03";
    for (const char* mode : {"exclusive", "contexts"})
    {
        SCOPED_TRACE(mode);
        ktest::Worker& host = Worker(HostWork);
        ASSERT_EQ("0", host.Ask("init"));
        // A session kept open from before (its connection would keep an
        // exclusive one out).
        std::string session;
        if (strcmp(mode, "contexts") == 0)
        {
            const std::vector<std::string> kept = ktest::words(host.Ask("session " + s));
            ASSERT_EQ(kept.size(), 2u);
            ASSERT_EQ(kept[0], "0");
            session = kept[1];
        }
        std::unique_ptr<tqtest::IntruderHold> hold(
            new tqtest::IntruderHold(tqtest::OtherUserId(), mode, 60000));
        const std::string held = hold->Held(20000);
        ASSERT_EQ(held.find("held"), held.find('\n') + 1) << held;
        std::cout << mode << ": the other user's client " << held;
        std::vector<std::string> calls = {"random " + s, "label " + s};
        if (!session.empty())
            calls.push_back("randomon " + session);
        for (const std::string& call : calls)
        {
            const std::string text = host.Ask("timed " + call, 60000);
            const size_t space = text.rfind(' ');
            ASSERT_NE(space, std::string::npos) << text;
            const long took = std::stol(text.substr(space + 1));
            std::cout << mode << ": " << call << " answered " << text.substr(0, space) << " after "
                      << took << " ms\n";
            // A session kept open goes on through its own connection.
            EXPECT_EQ(text.substr(0, space) == "0", call.rfind("randomon", 0) == 0) << call;
            EXPECT_LT(took, waitMs + 1500) << call << " waited past the deadline";
        }
        const ToolResult list = Tool({"pkcs11-tool", "--module", kModule, "-L"});
        EXPECT_EQ(list.out.find(listed), std::string::npos) << list.out;
        hold.reset();
        EXPECT_EQ("0", host.Ask("random " + s));
        if (!session.empty())
        {
            EXPECT_EQ("0", host.Ask("randomon " + session));
        }
        const ToolResult again = Tool({"pkcs11-tool", "--module", kModule, "-L"});
        EXPECT_NE(again.out.find(listed), std::string::npos) << again.out;
        EXPECT_EQ("0", host.Ask("fin"));
    }
}

// Another user who runs the key daemon first starts the private PC/SC daemon
// as that user (its socket that user's alone), once while that user's key
// daemon runs on and once after it ended (the private daemon stays 60 s
// after its last client). Root's key daemon then has root's launcher end
// that daemon and start root's, which serves root's hosts and, from then on,
// the other user's programs too; that user's launcher leaves root's be.
TEST_F(P11E2e, AnotherUsersPrivateDaemonGivesWayToRootsWhichServesBoth)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "acting as two users needs root";
    // The stage's /tmp as a machine's is: sticky, open to every user (the
    // other user's key daemon makes its request pipe there).
    struct stat tmp;
    ASSERT_EQ(stat(TQ_SYSROOT "/tmp", &tmp), 0);
    ASSERT_EQ(chmod(TQ_SYSROOT "/tmp", 01777), 0);
    struct Restore
    {
        mode_t mode;
        ~Restore() { chmod(TQ_SYSROOT "/tmp", mode); }
    } restore{tmp.st_mode & 07777};
    keysim::SimProcess* sim = Sim("pu01");
    ASSERT_NE(sim, nullptr);
    ASSERT_EQ(chmod(sim->SocketPath().c_str(), 0666), 0);  // a key any user's daemon may reach
    const uid_t other = tqtest::OtherUserId();
    const std::vector<std::string> asOther = {"setpriv", "--reuid=" + std::to_string(other),
                                              "--regid=" + std::to_string(other), "--clear-groups"};
    auto ownerOf = [](const std::string& path)
    {
        struct stat st;
        return lstat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_uid) : -1L;
    };
    auto rootsTableLists = [](int keys)
    {
        struct stat st;
        const int fd = shm_open(dtest::slotTableName().c_str(), O_RDONLY, 0);
        const bool roots = fd >= 0 && fstat(fd, &st) == 0 && st.st_uid == 0;
        if (fd >= 0)
            close(fd);
        return roots && dtest::presentCount() == keys;
    };
    for (const bool theirsRuns : {true, false})
    {
        SCOPED_TRACE(theirsRuns ? "the other user's key daemon runs on"
                                : "the other user's key daemon has ended");
        std::unique_ptr<dtest::Daemon> theirs(new dtest::Daemon());
        ASSERT_TRUE(theirs->Start(TQ_PATH_KFBDAEMON, "", "", {}, other));
        ASSERT_TRUE(dtest::waitFor(
            [&] {
                return ownerOf(TQ_PATH_PCSC_SOCKET) == static_cast<long>(other) &&
                       dtest::presentCount() == 1;
            },
            20000))
            << theirs->Output();
        const pid_t theirDaemon = PrivateDaemonPid();
        ASSERT_TRUE(IsPrivateDaemon(theirDaemon));
        ASSERT_EQ(ownerOf("/proc/" + std::to_string(theirDaemon)), static_cast<long>(other));
        if (!theirsRuns)
            theirs->Kill();
        ASSERT_TRUE(ProcessAlive(theirDaemon));

        // Meanwhile the other user's launcher runs again and again, as that
        // user's programs run it while their daemon goes.
        std::atomic<bool> stop(false);
        std::vector<std::string> racing;
        int races = 0;
        std::thread racer(
            [&]
            {
                std::vector<std::string> argv = asOther;
                argv.insert(argv.end(), {TQ_PATH_PCSCD_BN, "-x"});
                while (!stop.load())
                {
                    const ToolResult r = RunTool(argv, {}, "", 20000);
                    ++races;
                    if (r.status != 0)
                        racing.push_back(r.out);
                }
            });
        m_daemon.reset(new dtest::Daemon());
        ASSERT_TRUE(m_daemon->Start());
        EXPECT_TRUE(dtest::waitFor([&] { return rootsTableLists(1); }, 20000))
            << "root's table lists no key\n"
            << m_daemon->Output() << m_log->Text();
        stop.store(true);
        racer.join();
        EXPECT_GT(races, 0);
        EXPECT_TRUE(racing.empty())
            << racing.size() << " of the other user's launches failed: " << racing.front();
        const int slot = SlotOf("pu01");
        ToolResult list = Tool({"pkcs11-tool", "--module", kModule, "-L"});
        EXPECT_NE(std::string::npos, list.out.find("token label        : KEYSIM pu01")) << list.out;
        ktest::Worker& host = Worker(HostWork);
        ASSERT_EQ("0", host.Ask("init"));
        EXPECT_EQ("0 ", host.Ask("label " + std::to_string(slot)).substr(0, 2));
        EXPECT_EQ("0", host.Ask("random " + std::to_string(slot)));
        EXPECT_EQ("0", host.Ask("fin"));

        // The other user's daemon has gone; root's listens at the path.
        EXPECT_FALSE(ProcessAlive(theirDaemon));
        EXPECT_EQ(ownerOf(TQ_PATH_PCSC_SOCKET), 0L);
        const pid_t roots = PrivateDaemonPid();
        EXPECT_TRUE(IsPrivateDaemon(roots));
        EXPECT_EQ(ownerOf("/proc/" + std::to_string(roots)), 0L);

        // The other user's launcher starts none beside it, and that user's
        // host uses the key through root's daemon.
        std::vector<std::string> argv = asOther;
        argv.insert(argv.end(), {TQ_PATH_PCSCD_BN, "-x"});
        const ToolResult launch = RunTool(argv, {}, "", 20000);
        EXPECT_EQ(launch.status, 0) << launch.out;
        EXPECT_EQ(ownerOf(TQ_PATH_PCSC_SOCKET), 0L);
        EXPECT_EQ(PrivateDaemonPid(), roots);
        argv = asOther;
        argv.insert(argv.end(), {"pkcs11-tool", "--module", kModule, "-L"});
        const ToolResult theirList = RunTool(argv, {}, "", 60000);
        EXPECT_NE(std::string::npos, theirList.out.find("token label        : KEYSIM pu01"))
            << theirList.out;

        theirs.reset();
        m_workers.clear();
        m_daemon.reset();
        ASSERT_TRUE(StopPrivateDaemon());
        tqtest::RemoveOtherUsersAt({TQ_PATH_PCSC_PIDFILE, TQ_PATH_PCSC_SOCKET});
        dtest::removeStagedNames();
        unlink(TQ_PATH_KFB_FIFO);
    }
}

TEST_F(P11E2e, PyKcs11ReadsInfoTokensAndMechanisms)
{
    Sim("pb01");
    Sim("pb02");
    Published(2);
    ToolResult py = Tool({"/usr/bin/python3", P11_HOST_SCRIPT, kModule, "info"});
    ASSERT_EQ(0, py.status) << py.out;
    auto v = Values(py.out);
    EXPECT_EQ("2.10", v["cryptokiVersion"]);
    EXPECT_EQ("3.10", v["libraryVersion"]);
    EXPECT_EQ("0,1,2,3", v["allSlots"]);
    std::vector<dtest::Slot> table = dtest::slots();
    std::string mechanisms;
    for (const mech_list_entry& e : mech_list)
    {
        char t[24];
        snprintf(t, sizeof t, "0x%lx", static_cast<unsigned long>(e.type));
        mechanisms += (mechanisms.empty() ? "" : ",") + std::string(t);
    }
    int seen = 0;
    for (const std::string unit : {"pb01", "pb02"})
    {
        const int s = SlotOf(unit);
        ASSERT_GE(s, 0);
        const std::string t = "token" + std::to_string(s) + ".";
        SCOPED_TRACE(unit);
        ++seen;
        EXPECT_EQ("[" + Padded("KEYSIM " + unit, 32) + "]", v[t + "label"]);
        // The card's counters as the kernel read them (4 bytes each).
        const std::string& rec = table[s].bytes;
        auto counter = [&](size_t at)
        {
            uint32_t x;
            memcpy(&x, rec.data() + 384 + at, 4);
            return std::to_string(x);
        };
        EXPECT_EQ(counter(100), v[t + "ulMaxSessionCount"]);
        EXPECT_EQ(counter(104), v[t + "ulSessionCount"]);
        EXPECT_EQ(counter(108), v[t + "ulMaxRwSessionCount"]);
        EXPECT_EQ(counter(112), v[t + "ulRwSessionCount"]);
        EXPECT_EQ(counter(128), v[t + "ulTotalPublicMemory"]);
        EXPECT_EQ("0", v[t + "ulFreePublicMemory"]);
        EXPECT_EQ("8", v[t + "ulMaxPinLen"]);  // the staged Config.ini
        EXPECT_EQ("6", v[t + "ulMinPinLen"]);
        // keysim's defaults: the user PIN set, never changed, all tries left.
        EXPECT_EQ(std::to_string(0x605 | CKF_USER_PIN_INITIALIZED | CKF_USER_PIN_TO_BE_CHANGED),
                  v[t + "flags"]);
        EXPECT_EQ(mechanisms, v[t + "mechanisms"]);
        EXPECT_EQ("1024,2048,0x67b01", v[t + "rsaInfo"]);
        EXPECT_EQ("256,256,0x67b01", v[t + "sm2Info"]);
        EXPECT_EQ("0,0,0x401", v[t + "sha1Info"]);
        std::cout << unit << ": counters " << v[t + "ulMaxSessionCount"] << " "
                  << v[t + "ulSessionCount"] << " " << v[t + "ulMaxRwSessionCount"] << " "
                  << v[t + "ulRwSessionCount"] << " " << v[t + "ulTotalPublicMemory"] << ", serial "
                  << v[t + "serial"] << "\n";
    }
    EXPECT_EQ(2, seen);
}

TEST_F(P11E2e, ChineseAndOutsideTheBmpLabelsComeBackWhole)
{
    Sim("pc01");
    Published(1);
    const int s = SlotOf("pc01");
    ASSERT_GE(s, 0);
    ktest::Worker& kernel = Worker(KernelWork);
    ASSERT_EQ("1", kernel.Ask("bind"));
    const std::string name = dtest::slots()[s].name;
    const std::string nameHex = tqtest::toHex(std::vector<unsigned char>(name.begin(), name.end()));
    struct Case
    {
        std::u16string label;
        std::string utf8;
    } cases[] = {
        {u"\u4e2d\u6587\u6807\u7b7e", "\u4e2d\u6587\u6807\u7b7e"},
        {u"Key \U0001F511 \u94f6\u884c", "Key \U0001F511 \u94f6\u884c"},
        // Eleven Chinese characters: ten fit in 32 bytes.
        {u"\u4e2d\u6587\u6807\u7b7e\u6d4b\u8bd5\u5bc6\u94a5\u94f6\u884c\u5361",
         "\u4e2d\u6587\u6807\u7b7e\u6d4b\u8bd5\u5bc6\u94a5\u94f6\u884c"},
    };
    for (const Case& c : cases)
    {
        ASSERT_EQ("0", kernel.Ask("setlabel " + std::to_string(s) + " " + nameHex + " " +
                                  Utf16Hex(c.label)));
        ktest::Worker& host = Worker(HostWork);
        ASSERT_EQ("0", host.Ask("init"));
        std::string want = Padded(c.utf8, 32);
        EXPECT_EQ("0 " + tqtest::toHex(std::vector<unsigned char>(want.begin(), want.end())),
                  host.Ask("label " + std::to_string(s), 30000));
        ToolResult py = Tool({"/usr/bin/python3", P11_HOST_SCRIPT, kModule, "info"});
        EXPECT_EQ("[" + want + "]", Values(py.out)["token" + std::to_string(s) + ".label"])
            << py.out;
        EXPECT_EQ("0", host.Ask("fin"));
    }
}

TEST_F(P11E2e, AKeyPulledAndPluggedBackWakesTheWaitsOfTwoHostsWithItsSlot)
{
    keysim::SimProcess* a = Sim("pd01");
    Sim("pd02");
    Published(2);
    const int slot = SlotOf("pd01");
    ASSERT_GE(slot, 0);
    keysim::KeysimClient& ca = Control(a);

    ktest::Worker& host = Worker(HostWork);
    ASSERT_EQ("0", host.Ask("init"));
    EXPECT_EQ("8 99", host.Ask("dontblock"));
    ASSERT_EQ("ok", host.Ask("waitbg"));
    ASSERT_TRUE(ok(ca.Control("unplug")));
    EXPECT_EQ("0 " + std::to_string(slot), host.Ask("waitresult", 20000));
    EXPECT_EQ("0 2", host.Ask("present " + std::to_string(slot)));
    ASSERT_EQ("ok", host.Ask("waitbg"));
    ASSERT_TRUE(ok(ca.Control("plug")));
    EXPECT_EQ("0 " + std::to_string(slot), host.Ask("waitresult", 20000));
    EXPECT_EQ("0 3", host.Ask("present " + std::to_string(slot)));
    EXPECT_EQ("0", host.Ask("fin"));

    // Two hosts at once: each is woken by the same pull.
    ktest::Worker& h1 = Worker(HostWork);
    ktest::Worker& h2 = Worker(HostWork);
    ASSERT_EQ("0", h1.Ask("init"));
    ASSERT_EQ("0", h2.Ask("init"));
    ASSERT_EQ("ok", h1.Ask("waitbg"));
    ASSERT_EQ("ok", h2.Ask("waitbg"));
    ASSERT_TRUE(ok(ca.Control("unplug")));
    EXPECT_EQ("0 " + std::to_string(slot), h1.Ask("waitresult", 20000));
    EXPECT_EQ("0 " + std::to_string(slot), h2.Ask("waitresult", 20000));
    ASSERT_TRUE(ok(ca.Control("plug")));
    ASSERT_TRUE(dtest::waitFor([&] { return dtest::slots()[slot].present; }, 20000));
    EXPECT_EQ("0 " + std::to_string(slot), h1.Ask("dontblock"));
    EXPECT_EQ("0 " + std::to_string(slot), h2.Ask("dontblock"));
    EXPECT_EQ("0", h1.Ask("fin"));
    EXPECT_EQ("0", h2.Ask("fin"));

    // python3-pykcs11's waitForSlotEvent in a process of its own.
    ktest::Worker& py = Worker(
        [](const std::string&)
        {
            ToolResult r =
                RunTool({"/usr/bin/python3", P11_HOST_SCRIPT, kModule, "wait"}, {}, "", 60000);
            std::string out = r.out;
            std::replace(out.begin(), out.end(), '\n', ';');
            return std::to_string(r.status) + " " + out;
        });
    ASSERT_TRUE(py.Send("go"));
    ASSERT_TRUE(dtest::waitFor([] { return WaitingHosts().idle == 1; }, 30000))
        << "the host is waiting";
    ASSERT_TRUE(ok(ca.Control("unplug")));
    // The plug only once the host has taken the pull and waits again: an
    // event still pending would swallow the next. (The host looks every
    // second, so the pending pull is seen unless the look came at once.)
    dtest::waitFor([] { return WaitingHosts().pending == 1; }, 5000);
    ASSERT_TRUE(dtest::waitFor(
        []
        {
            const Waiters w = WaitingHosts();
            return w.idle == 1 && w.pending == 0;
        },
        30000))
        << "the host waits again";
    ASSERT_TRUE(ok(ca.Control("plug")));
    const std::string s = std::to_string(slot);
    EXPECT_EQ("0 event=" + s + ";again=" + s + ";dontblock=0x8;", py.Receive(60000));
}

// A new daemon makes the table and the kernel's segments anew: a host and a
// process like the key manager, started before it, take the new daemon's
// events (its start's, then a pull's) and see the pulled key absent, and the
// kernel they bound uses the new daemon's session key with the key.
TEST_F(P11E2e, HostsAndTheKeyManagerFollowWhatARestartedDaemonMadeAnew)
{
    keysim::SimProcess* a = Sim("pr01");
    keysim::KeysimClient& ca = Control(a);
    Published(1);
    const std::string slot = std::to_string(SlotOf("pr01"));
    ASSERT_NE(slot, "-1");
    ktest::Worker& host = Worker(HostWork);
    ASSERT_EQ("0", host.Ask("init"));
    ktest::Worker& manager = Worker(dtest::probeWork);
    ASSERT_EQ("0", manager.Ask("attach"));
    ASSERT_EQ("1", manager.Ask("register"));
    ASSERT_EQ("1", manager.Ask("bind"));

    // The daemon ends, leaving its table and segments; the next one makes
    // them anew and publishes the key again.
    long took = 0;
    ASSERT_EQ(0, m_daemon->Signal(SIGINT, 10000, &took));
    Published(1);
    ASSERT_EQ(slot, std::to_string(SlotOf("pr01")));
    EXPECT_EQ("added " + slot, manager.Ask("event 10000", 15000));
    EXPECT_EQ("0 " + slot, host.Ask("dontblock"));

    ASSERT_TRUE(ok(ca.Control("log clear")));
    EXPECT_EQ("0 0", manager.Ask("open " + slot));
    EXPECT_EQ("9000", manager.Ask("ctype 0"));
    size_t negotiations = 0;
    for (const keysim::LogLine& l : ca.Log())
        negotiations += l.command.rfind("C01C0100", 0) == 0 ? 1 : 0;
    EXPECT_EQ(0u, negotiations) << "the old segment's session key was tried";
    EXPECT_EQ("0", manager.Ask("close 0"));

    ASSERT_EQ("ok", host.Ask("waitbg"));
    ASSERT_TRUE(ok(ca.Control("unplug")));
    EXPECT_EQ("removed " + slot, manager.Ask("event 15000", 20000));
    EXPECT_EQ("0 " + slot, host.Ask("waitresult", 20000));
    EXPECT_EQ("0 2", host.Ask("present " + slot));
    EXPECT_EQ("0", host.Ask("fin"));
}

// A session opened before the daemon made the table anew: its key pulled
// afterwards is seen gone from the new table, though nothing of the host
// took the table's lock in between (a call that asks the key nothing).
TEST_F(P11E2e, ASessionSeesItsKeyPulledAfterTheDaemonMadeTheTableAnew)
{
    keysim::SimProcess* a = Sim("ps01");
    keysim::KeysimClient& ca = Control(a);
    Published(1);
    const std::string slot = std::to_string(SlotOf("ps01"));
    ASSERT_NE(slot, "-1");
    ktest::Worker& host = Worker(HostWork);
    ASSERT_EQ("0", host.Ask("init"));
    const std::vector<std::string> opened = ktest::words(host.Ask("session " + slot, 30000));
    ASSERT_EQ(2u, opened.size());
    ASSERT_EQ("0", opened[0]);
    ASSERT_EQ("0", host.Ask("digest " + opened[1]));
    ktest::Worker& manager = Worker(dtest::probeWork);
    ASSERT_EQ("0", manager.Ask("attach"));
    ASSERT_EQ("1", manager.Ask("register"));

    long took = 0;
    ASSERT_EQ(0, m_daemon->Signal(SIGINT, 10000, &took));
    Published(1);
    EXPECT_EQ("added " + slot, manager.Ask("event 10000", 15000));
    ASSERT_TRUE(ok(ca.Control("unplug")));
    EXPECT_EQ("removed " + slot, manager.Ask("event 15000", 20000));
    EXPECT_EQ("32", host.Ask("digest " + opened[1]));
    EXPECT_EQ("32", host.Ask("digest " + opened[1]));
    EXPECT_EQ("0", host.Ask("fin"));
}

TEST_F(P11E2e, ObjectCallsThroughTheFunctionListFollowTheirRules)
{
    Sim("pe01", kPinSet);
    Published(1);
    const std::string s = std::to_string(SlotOf("pe01"));
    ktest::Worker& host = Worker(HostWork);
    ASSERT_EQ("0", host.Ask("init"));
    // The process's first object: handles start at 1.
    EXPECT_EQ("1", host.Ask("firsthandle " + s, 30000));
    const std::vector<p11test::ObjectCase> cases = p11test::ObjectCases();
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(cases[i].want,
                  host.Ask("objcase " + std::to_string(i) + " " + s + " " + kUserPin, 60000))
            << cases[i].what;
    EXPECT_EQ("0", host.Ask("fin"));
}

TEST_F(P11E2e, ObjectsThroughPyKcs11)
{
    Sim("pf01", kPinSet);
    Published(1);
    const std::string s = std::to_string(SlotOf("pf01"));
    ToolResult py =
        Tool({"/usr/bin/python3", P11_HOST_SCRIPT, kModule, "objects", s, kUserPin}, 120000);
    ASSERT_EQ(0, py.status) << py.out;
    auto v = Values(py.out);
    const std::map<std::string, std::string> want = {
        {"first", "1"},
        {"next", "2"},
        {"defaults", "False,False,True,[]"},
        {"setClass", "CKR_ATTRIBUTE_READ_ONLY"},
        {"setToken", "CKR_ATTRIBUTE_READ_ONLY"},
        {"setLabel", "ok"},
        {"objectId", "CKR_TEMPLATE_INCONSISTENT"},
        {"vendorClass", "CKR_ATTRIBUTE_TYPE_INVALID"},
        {"roPrivate", "CKR_USER_NOT_LOGGED_IN"},
        {"roToken", "CKR_SESSION_READ_ONLY"},
        {"rwPrivate", "CKR_USER_NOT_LOGGED_IN"},
        {"roUserToken", "CKR_SESSION_READ_ONLY"},
        {"kind.data", "0,changed,ok"},
        {"kind.x509", "1,changed,ok"},
        {"kind.rsaPublic", "2,changed,ok"},
        {"kind.rsaPrivate", "3,changed,ok"},
        {"kind.ecPublic", "2,changed,ok"},
        {"kind.aes", "4,changed,ok"},
        {"kind.des3", "4,changed,ok"},
        {"kind.generic", "4,changed,ok"},
        {"sensitive", "None,secret,False"},
        {"unextractable", "None,True"},
        {"rsaSensitive", "None,128"},
        {"setSensitiveFalse", "CKR_ATTRIBUTE_READ_ONLY"},
        {"hw", "0,1"},
        {"userSees", "2"},
        {"publicSees", "1"},
        {"keptPrivate", "ok"},
    };
    for (const auto& w : want)
        EXPECT_EQ(w.second, v[w.first]) << w.first << "\n" << py.out;
}

TEST_F(P11E2e, TwoKeysALogoutAndACloseTouchOnlyTheirSlot)
{
    Sim("pg01", kPinSet);
    Sim("pg02", kPinSet);
    Published(2);
    const std::string a = std::to_string(SlotOf("pg01")), b = std::to_string(SlotOf("pg02"));
    ktest::Worker& host = Worker(HostWork);
    ASSERT_EQ("0", host.Ask("init"));
    EXPECT_EQ(p11test::TwoSlotsWant(), host.Ask("twoslots " + a + " " + b + " " + kUserPin, 60000));
    EXPECT_EQ("0", host.Ask("fin"));

    ToolResult py =
        Tool({"/usr/bin/python3", P11_HOST_SCRIPT, kModule, "twoslots", a, b, kUserPin}, 120000);
    ASSERT_EQ(0, py.status) << py.out;
    auto v = Values(py.out);
    EXPECT_EQ("CKR_OBJECT_HANDLE_INVALID,CKR_OBJECT_HANDLE_INVALID", v["aAfterLogout"]) << py.out;
    EXPECT_EQ("ok,ok,2", v["bAfterLogout"]) << py.out;
    EXPECT_EQ("1,new", v["aRelogin"]) << py.out;
    EXPECT_EQ("ok,ok,2", v["bAfterClose"]) << py.out;
}

// 1,000 session data objects created, found and read through the staged
// module over the chain and through SoftHSM2 in the same host process, twice
// each in turn; the ratio printed (the goal: at most 3 times SoftHSM2's time).
TEST_F(P11E2e, ObjectRoundsBesideSoftHsm2)
{
    if (std::string(SOFTHSM2_MODULE).empty())
        GTEST_SKIP() << "no libsofthsm2.so";
    Sim("ph01", kPinSet);
    Published(1);
    ktest::Worker& host = Worker(HostWork);
    ASSERT_EQ("0", host.Ask("init"));
    std::vector<std::string> ms =
        ktest::words(host.Ask("rounds " + std::to_string(SlotOf("ph01")) + " " + kUserPin, 300000));
    ASSERT_EQ(4u, ms.size()) << (ms.empty() ? "" : ms[0]);
    const double ours = std::min(std::stod(ms[0]), std::stod(ms[2]));
    const double peer = std::min(std::stod(ms[1]), std::stod(ms[3]));
    std::cout << "1000 objects over the chain: ours " << ours << " ms, SoftHSM2 " << peer
              << " ms, ours / SoftHSM2 = " << (peer > 0 ? ours / peer : 0) << "\n";
    EXPECT_EQ("0", host.Ask("fin"));
}
