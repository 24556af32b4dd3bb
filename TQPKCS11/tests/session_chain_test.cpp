// Sessions, login, PINs and random bytes of the staged libTQPKCS11 over the
// real chain: simulated keys behind the libusb stand-in, the private PC/SC
// daemon and reader driver, the staged token kernel and flow library, a
// key-daemon process (module 1) that made the kernel's segments and a slot
// table written as the key daemon writes it. Hosts: a worker process that
// loads the module, pkcs11-tool and python3-pykcs11.
#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "P11Chain.h"
#include "XvfbServer.h"

using namespace p11chain;

namespace
{
// ---- a host with the staged module ----
CK_FUNCTION_LIST_PTR g_p11 = nullptr;

// A PIN word: "-" empty, "*" the 10-byte marker that asks for the dialog,
// else the text.
std::string PinWord(const std::string& w)
{
    if (w == "*")
        return std::string("\x01\x08", 2) + "40917263";
    return w == "-" ? "" : w;
}

std::string HostWork(const std::string& line)
{
    const std::vector<std::string> w = ktest::words(line);
    if (w.empty())
        return "?";
    g_p11 = ModuleFunctions();
    if (g_p11 == nullptr)
        return "nolib";
    CK_FUNCTION_LIST_PTR f = g_p11;
    auto n = [&](size_t i) { return static_cast<CK_ULONG>(std::stoul(w.at(i), nullptr, 0)); };
    if (w[0] == "init")
        return Rv(f->C_Initialize(nullptr));
    if (w[0] == "fin")
        return Rv(f->C_Finalize(nullptr));
    if (w[0] == "open")  // open <slot> <flags>
    {
        CK_SESSION_HANDLE h = 999;
        CK_RV rv = f->C_OpenSession(n(1), n(2), nullptr, nullptr, &h);
        return Rv(rv) + " " + std::to_string(h);
    }
    if (w[0] == "close")
        return Rv(f->C_CloseSession(n(1)));
    if (w[0] == "closeall")
        return Rv(f->C_CloseAllSessions(n(1)));
    if (w[0] == "info")  // -> rv slot state flags
    {
        CK_SESSION_INFO si = {};
        CK_RV rv = f->C_GetSessionInfo(n(1), &si);
        if (rv != CKR_OK)
            return Rv(rv);
        return Rv(rv) + " " + std::to_string(si.slotID) + " " + std::to_string(si.state) + " " +
               ktest::hexCode(si.flags);
    }
    if (w[0] == "login")  // login <h> <type> <pin|->
    {
        std::string pin = PinWord(w.at(3));
        return Rv(f->C_Login(n(1), n(2), Pin(pin), pin.size()));
    }
    if (w[0] == "logout")
        return Rv(f->C_Logout(n(1)));
    if (w[0] == "setpin")  // setpin <h> <old|-> <new>
    {
        std::string o = PinWord(w.at(2)), nw = PinWord(w.at(3));
        return Rv(f->C_SetPIN(n(1), Pin(o), o.size(), Pin(nw), nw.size()));
    }
    if (w[0] == "initpin")
    {
        std::string p = PinWord(w.at(2));
        return Rv(f->C_InitPIN(n(1), Pin(p), p.size()));
    }
    if (w[0] == "inittoken")  // inittoken <slot> <sopin>
    {
        std::string p = w.at(2);
        CK_UTF8CHAR label[32];
        memset(label, ' ', sizeof label);
        memcpy(label, "relabelled", 10);
        return Rv(f->C_InitToken(n(1), Pin(p), p.size(), label));
    }
    if (w[0] == "random")  // random <h> <len> -> rv hex
    {
        std::vector<unsigned char> buf(n(2) + 1, 0);
        CK_RV rv = f->C_GenerateRandom(n(1), buf.data(), n(2));
        buf.resize(n(2));
        return Rv(rv) + ":" + tqtest::toHex(buf);
    }
    if (w[0] == "flags")
    {
        CK_TOKEN_INFO ti;
        CK_RV rv = f->C_GetTokenInfo(n(1), &ti);
        return Rv(rv) + " " + ktest::hexCode(ti.flags);
    }
    if (w[0] == "mechs")
    {
        CK_ULONG count = 0;
        return Rv(f->C_GetMechanismList(n(1), nullptr, &count));
    }
    if (w[0] == "objects")  // objects <h> -> rv count
    {
        CK_RV rv = f->C_FindObjectsInit(n(1), nullptr, 0);
        if (rv != CKR_OK)
            return Rv(rv);
        CK_OBJECT_HANDLE hs[64];
        CK_ULONG count = 0;
        rv = f->C_FindObjects(n(1), hs, 64, &count);
        f->C_FindObjectsFinal(n(1));
        return Rv(rv) + " " + std::to_string(count);
    }
    if (w[0] == "genrsa")  // genrsa <h> -> rv public private: an RSA-1024 token pair
    {
        CK_MECHANISM gen = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        CK_ULONG bits = 1024;
        CK_BYTE e[] = {1, 0, 1};
        CK_BBOOL yes = CK_TRUE;
        char label[] = "pulled";
        CK_ATTRIBUTE pub[] = {{CKA_TOKEN, &yes, 1},
                              {CKA_MODULUS_BITS, &bits, sizeof bits},
                              {CKA_PUBLIC_EXPONENT, e, sizeof e}};
        CK_ATTRIBUTE priv[] = {
            {CKA_TOKEN, &yes, 1}, {CKA_SIGN, &yes, 1}, {CKA_LABEL, label, sizeof label - 1}};
        CK_OBJECT_HANDLE hp = 0, hk = 0;
        CK_RV rv = f->C_GenerateKeyPair(n(1), &gen, pub, 3, priv, 3, &hp, &hk);
        return Rv(rv) + " " + std::to_string(hp) + " " + std::to_string(hk);
    }
    if (w[0] == "signinit")  // signinit <h> <key>: CKM_RSA_PKCS
    {
        CK_MECHANISM pkcs = {CKM_RSA_PKCS, nullptr, 0};
        return Rv(f->C_SignInit(n(1), &pkcs, n(2)));
    }
    if (w[0] == "digestinit")  // digestinit <h>: CKM_SHA256
    {
        CK_MECHANISM sha = {CKM_SHA256, nullptr, 0};
        return Rv(f->C_DigestInit(n(1), &sha));
    }
    if (w[0] == "sign")  // sign <h>: 32 bytes
    {
        CK_BYTE data[32] = {1}, sig[256];
        CK_ULONG len = sizeof sig;
        return Rv(f->C_Sign(n(1), data, sizeof data, sig, &len));
    }
    if (w[0] == "fds")  // open descriptors of this process
    {
        int count = 0;
        DIR* d = opendir("/proc/self/fd");
        for (dirent* e = d ? readdir(d) : nullptr; e != nullptr; e = readdir(d))
            count += e->d_name[0] != '.';
        if (d != nullptr)
            closedir(d);
        return std::to_string(count);
    }
    if (w[0] == "threads")  // threads <slot> <n> <seconds>: open/login/logout/close loops
    {
        CK_SLOT_ID slot = n(1);
        int count = static_cast<int>(n(2));
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(n(3));
        std::atomic<long> rounds{0};
        std::mutex m;
        std::map<std::string, int> wrong;
        auto fault = [&](const std::string& what, CK_RV rv)
        {
            std::lock_guard<std::mutex> g(m);
            ++wrong[what + "=" + Rv(rv)];
        };
        std::vector<std::thread> ts;
        for (int t = 0; t < count; ++t)
            ts.emplace_back(
                [&, t]
                {
                    const CK_FLAGS flags = CKF_SERIAL_SESSION | (t % 2 ? CKF_RW_SESSION : 0);
                    const bool rw = (flags & CKF_RW_SESSION) != 0;
                    while (std::chrono::steady_clock::now() < until)
                    {
                        CK_SESSION_HANDLE h = 0;
                        CK_RV rv = f->C_OpenSession(slot, flags, nullptr, nullptr, &h);
                        if (rv != CKR_OK)
                        {
                            fault("open", rv);
                            continue;
                        }
                        rv = f->C_Login(h, CKU_USER, Pin(kUserPin), 8);
                        if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN)
                            fault("login", rv);
                        // Another thread may have logged the slot out since.
                        CK_SESSION_INFO si = {};
                        rv = f->C_GetSessionInfo(h, &si);
                        if (rv != CKR_OK || si.slotID != slot ||
                            (si.flags & CKF_RW_SESSION) != (flags & CKF_RW_SESSION))
                            fault("info", rv);
                        if (rw ? si.state != CKS_RW_PUBLIC_SESSION &&
                                     si.state != CKS_RW_USER_FUNCTIONS
                               : si.state != CKS_RO_PUBLIC_SESSION &&
                                     si.state != CKS_RO_USER_FUNCTIONS)
                            fault("state", si.state);
                        rv = f->C_Logout(h);
                        if (rv != CKR_OK && rv != CKR_USER_NOT_LOGGED_IN)
                            fault("logout", rv);
                        rv = f->C_CloseSession(h);
                        if (rv != CKR_OK)
                            fault("close", rv);
                        ++rounds;
                    }
                });
        for (auto& t : ts)
            t.join();
        std::string faults;
        for (auto& w : wrong)
            faults += "," + w.first + "x" + std::to_string(w.second);
        return std::to_string(rounds.load()) + " " + (faults.empty() ? "none" : faults.substr(1));
    }
    return "?";
}

class SessionChain : public Chain
{
protected:
    ktest::Worker& Host() { return Chain::Host(HostWork); }
};
}  // namespace

TEST_F(SessionChain, HandlesStatesAndLoginsOfTwoKeys)
{
    Keys({{"ss01", kChanged}, {"ss02", kChanged}});
    ASSERT_EQ(2u, m_slots.size());
    const std::string a = std::to_string(m_slots[0]), b = std::to_string(m_slots[1]);
    ktest::Worker& h = Host();
    ASSERT_EQ("0", h.Ask("init"));
    // Handles 1 and 2, read-write and read-only.
    EXPECT_EQ("0 1", h.Ask("open " + a + " " + std::to_string(kRw), 30000));
    EXPECT_EQ("0 2", h.Ask("open " + b + " " + std::to_string(kRo), 30000));
    EXPECT_EQ("0 " + a + " 2 6", h.Ask("info 1"));
    EXPECT_EQ("0 " + b + " 0 4", h.Ask("info 2"));
    EXPECT_EQ("b4 999", h.Ask("open " + a + " 2"));  // no CKF_SERIAL_SESSION
    // Closed 1, the next is 1 again; closed 1 then 3, the next are 3 then 1.
    EXPECT_EQ("0 3", h.Ask("open " + a + " " + std::to_string(kRo), 30000));
    EXPECT_EQ("0", h.Ask("close 1"));
    EXPECT_EQ("0 1", h.Ask("open " + a + " " + std::to_string(kRw), 30000));
    EXPECT_EQ("0", h.Ask("close 1"));
    EXPECT_EQ("0", h.Ask("close 3"));
    EXPECT_EQ("0 3", h.Ask("open " + a + " " + std::to_string(kRw), 30000));
    EXPECT_EQ("0 1", h.Ask("open " + a + " " + std::to_string(kRo), 30000));

    // The officer: refused while a read-only session of the slot is open.
    EXPECT_EQ("b7", h.Ask("login 3 0 " + std::string(kSoPin), 30000));
    EXPECT_EQ("0", h.Ask("close 1"));
    EXPECT_EQ("0", h.Ask("login 3 0 " + std::string(kSoPin), 30000));
    EXPECT_EQ("0 " + a + " 4 6", h.Ask("info 3"));
    EXPECT_EQ("b8 999", h.Ask("open " + a + " " + std::to_string(kRo)));
    EXPECT_EQ("104", h.Ask("login 3 1 " + std::string(kUserPin), 30000));
    // The other key stays public; a user login there.
    EXPECT_EQ("0 " + b + " 0 4", h.Ask("info 2"));
    EXPECT_EQ("0", h.Ask("login 2 1 " + std::string(kUserPin), 30000));
    EXPECT_EQ("0 " + b + " 1 4", h.Ask("info 2"));
    EXPECT_EQ("100", h.Ask("login 2 1 " + std::string(kUserPin), 30000));
    EXPECT_EQ("0 1", h.Ask("open " + b + " " + std::to_string(kRw), 30000));
    EXPECT_EQ("0 " + b + " 3 6", h.Ask("info 1"));
    EXPECT_EQ("0", h.Ask("logout 3"));
    EXPECT_EQ("0 " + a + " 2 6", h.Ask("info 3"));
    EXPECT_EQ("101", h.Ask("logout 3"));
    EXPECT_EQ("0 " + b + " 3 6", h.Ask("info 1"));

    // C_GetMechanismList of one slot, then a session of the other: answered.
    EXPECT_EQ("0", h.Ask("mechs " + a));
    EXPECT_EQ("0 " + b + " 1 4", h.Ask("info 2"));
    // C_CloseAllSessions of one slot leaves the other's sessions.
    EXPECT_EQ("0", h.Ask("closeall " + b));
    EXPECT_EQ("b3", h.Ask("info 1"));
    EXPECT_EQ("b3", h.Ask("info 2"));
    EXPECT_EQ("0 " + a + " 2 6", h.Ask("info 3"));
    EXPECT_EQ("0", h.Ask("fin"));
    EXPECT_EQ("190", h.Ask("info 3"));

    // python3-pykcs11 in a process of its own.
    ToolResult py =
        Tool({"/usr/bin/python3", P11_SESSIONS_SCRIPT, kModule, "sessions", a, b, kUserPin, kSoPin},
             120000);
    ASSERT_EQ(0, py.status) << py.out;
    auto v = Values(py.out);
    EXPECT_EQ("1,2", v["handles"]) << py.out;
    EXPECT_EQ("2", v["reused"]) << py.out;
    EXPECT_EQ("2,0", v["states"]) << py.out;
    EXPECT_EQ("0", v["serialFlagMissing"]) << py.out;  // CKF_SERIAL_SESSION always given
    EXPECT_EQ("CKR_SESSION_READ_WRITE_SO_EXISTS", v["roWhileOfficer"]) << py.out;
    EXPECT_EQ("3,0", v["userOnFirstOtherPublic"]) << py.out;
    EXPECT_EQ("CKR_SESSION_HANDLE_INVALID,ok", v["closeAllSecond"]) << py.out;
    ExpectNoPin({kUserPin, kSoPin});
}

TEST_F(SessionChain, Pkcs11ToolLoginsCountTheTriesDownToTheLock)
{
    Keys({{"st01", kChanged}});
    const std::string s = std::to_string(m_slots[0]);
    auto login = [&](const std::string& pin)
    {
        return Tool({"pkcs11-tool", "--module", kModule, "--slot", s, "--login", "--pin", pin,
                     "--generate-random", "8", "--output-file", "/dev/null"});
    };
    auto flags = [&]
    {
        ToolResult r = Tool({"/usr/bin/python3", P11_SESSIONS_SCRIPT, kModule, "flags", s});
        return Values(r.out)["flags"];
    };
    ToolResult ok = login(kUserPin);
    EXPECT_EQ(0, ok.status) << ok.out;
    EXPECT_EQ("0A0A01000001", Key(0).InfoValue("userpin"));
    // Ten tries: wrong PINs count down, the right one fills them again.
    ToolResult bad = login("87654321");
    EXPECT_NE(0, bad.status);
    EXPECT_NE(std::string::npos, bad.out.find("CKR_PIN_INCORRECT")) << bad.out;
    EXPECT_EQ("0A0901000001", Key(0).InfoValue("userpin"));
    EXPECT_EQ(std::to_string(0x605 | CKF_USER_PIN_INITIALIZED | CKF_USER_PIN_COUNT_LOW), flags());
    EXPECT_EQ(0, login(kUserPin).status);
    EXPECT_EQ("0A0A01000001", Key(0).InfoValue("userpin"));
    for (int i = 0; i < 9; ++i)
        EXPECT_NE(std::string::npos, login("87654321").out.find("CKR_PIN_INCORRECT"));
    EXPECT_EQ("0A0101000001", Key(0).InfoValue("userpin"));
    EXPECT_EQ(std::to_string(0x605 | CKF_USER_PIN_INITIALIZED | CKF_USER_PIN_COUNT_LOW |
                             CKF_USER_PIN_FINAL_TRY),
              flags());
    // The last try's failure: the key answers locked.
    ToolResult last = login("87654321");
    EXPECT_NE(std::string::npos, last.out.find("CKR_PIN_LOCKED")) << last.out;
    EXPECT_EQ("0A0001000001", Key(0).InfoValue("userpin"));
    EXPECT_EQ(std::to_string(0x605 | CKF_USER_PIN_INITIALIZED | CKF_USER_PIN_COUNT_LOW |
                             CKF_USER_PIN_LOCKED),
              flags());
    // Locked: the right PIN too; the key is not asked again.
    ToolResult locked = login(kUserPin);
    EXPECT_NE(std::string::npos, locked.out.find("CKR_PIN_LOCKED")) << locked.out;
    EXPECT_EQ("0A0001000001", Key(0).InfoValue("userpin"));
    // The officer logs in on the key whose user PIN is locked (a read-write
    // session: pkcs11-tool opens read-only ones for listing).
    ktest::Worker& h = Host();
    ASSERT_EQ("0", h.Ask("init"));
    EXPECT_EQ("0 1", h.Ask("open " + s + " " + std::to_string(kRw), 30000));
    EXPECT_EQ("a4", h.Ask("login 1 1 " + std::string(kUserPin), 30000));
    EXPECT_EQ("0", h.Ask("login 1 0 " + std::string(kSoPin), 30000));
    EXPECT_EQ("0 " + s + " 4 6", h.Ask("info 1"));
    EXPECT_EQ("0F0F", Key(0).InfoValue("officerpin").substr(0, 4));
    // The logged-in officer changes the officer PIN: the user PIN's lock is
    // no test of the officer's session. The new PIN logs the officer in.
    const std::string newSoPin = "61738294";
    EXPECT_EQ("0", h.Ask("setpin 1 " + std::string(kSoPin) + " " + newSoPin, 30000));
    EXPECT_EQ("0", h.Ask("logout 1"));
    EXPECT_EQ("a0", h.Ask("login 1 0 " + std::string(kSoPin), 30000));
    EXPECT_EQ("0", h.Ask("login 1 0 " + newSoPin, 30000));
    EXPECT_EQ("0", h.Ask("fin"));
    ExpectNoPin({kUserPin, kSoPin, newSoPin});
}

TEST_F(SessionChain, AFreshKeysPinIsChangedBeforeItLogsIn)
{
    Keys({{"sf01", {}}, {"sf02", {}}});
    const int first = SlotOf(0), second = SlotOf(1);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    const std::string s = std::to_string(first);
    ktest::Worker& h = Host();
    ASSERT_EQ("0", h.Ask("init"));
    EXPECT_EQ("0 1", h.Ask("open " + s + " " + std::to_string(kRw), 30000));
    EXPECT_EQ("102", h.Ask("login 1 1 " + std::string(kFreshPin), 30000));
    std::string f = h.Ask("flags " + s, 30000);
    EXPECT_NE(0u, std::stoul(f.substr(2), nullptr, 16) & CKF_USER_PIN_TO_BE_CHANGED) << f;
    // C_InitPIN: the officer's session only; then the key's default PIN is
    // the old one, and the user PIN's tries stay as they were.
    EXPECT_EQ("101", h.Ask("initpin 1 " + std::string(kUserPin), 30000));
    EXPECT_EQ("0A0A00000001", Key(0).InfoValue("userpin"));
    EXPECT_EQ("0", h.Ask("login 1 0 " + std::string(kSoPin), 30000));
    EXPECT_EQ("0", h.Ask("initpin 1 " + std::string(kUserPin), 30000));
    EXPECT_EQ("0A0A01000001", Key(0).InfoValue("userpin"));
    EXPECT_EQ("0", h.Ask("logout 1"));
    EXPECT_EQ("0", h.Ask("login 1 1 " + std::string(kUserPin), 30000));
    EXPECT_EQ("0", h.Ask("fin"));

    // A second fresh key: pkcs11-tool changes its PIN in a read-write public
    // session (its --change-pin takes the old PIN from --so-pin without
    // logging in; --pin would log in first, which the fresh PIN refuses).
    const std::string f2 = std::to_string(second);
    ToolResult refused = Tool({"pkcs11-tool", "--module", kModule, "--slot", f2, "--login", "--pin",
                               kFreshPin, "--generate-random", "8", "--output-file", "/dev/null"});
    EXPECT_NE(std::string::npos, refused.out.find("CKR_USER_PIN_NOT_INITIALIZED")) << refused.out;
    ToolResult change = Tool({"pkcs11-tool", "--module", kModule, "--slot", f2, "--change-pin",
                              "--so-pin", kFreshPin, "--new-pin", kUserPin});
    EXPECT_EQ(0, change.status) << change.out;
    EXPECT_NE(std::string::npos, change.out.find("PIN successfully changed")) << change.out;
    EXPECT_EQ("0A0A01000001", Key(1).InfoValue("userpin"));
    ToolResult login = Tool({"pkcs11-tool", "--module", kModule, "--slot", f2, "--login", "--pin",
                             kUserPin, "--generate-random", "8", "--output-file", "/dev/null"});
    EXPECT_EQ(0, login.status) << login.out;
    ExpectNoPin({kUserPin, kFreshPin});
}

TEST_F(SessionChain, SetPinInitPinAndInitToken)
{
    Keys({{"sp01", kChanged}});
    const std::string s = std::to_string(m_slots[0]);
    ktest::Worker& h = Host();
    ASSERT_EQ("0", h.Ask("init"));
    EXPECT_EQ("0 1", h.Ask("open " + s + " " + std::to_string(kRo), 30000));
    EXPECT_EQ("b5", h.Ask("setpin 1 " + std::string(kUserPin) + " 87654321", 30000));
    EXPECT_EQ("0 2", h.Ask("open " + s + " " + std::to_string(kRw), 30000));
    EXPECT_EQ("a2", h.Ask("setpin 2 " + std::string(kUserPin) + " 12345", 30000));
    EXPECT_EQ("a2", h.Ask("setpin 2 " + std::string(kUserPin) + " " + std::string(33, '7'), 30000));
    EXPECT_EQ("0A0A01000001", Key(0).InfoValue("userpin"));
    // C_InitToken with a session open.
    EXPECT_EQ("b6", h.Ask("inittoken " + s + " " + kSoPin, 30000));
    // C_InitPIN in the officer's session: the user PIN was changed, so
    // nothing is sent and no try is used.
    EXPECT_EQ("0", h.Ask("close 1"));
    EXPECT_EQ("0", h.Ask("login 2 0 " + std::string(kSoPin), 30000));
    EXPECT_EQ("54", h.Ask("initpin 2 11223344", 30000));
    EXPECT_EQ("a2", h.Ask("initpin 2 11223", 30000));
    EXPECT_EQ("0A0A01000001", Key(0).InfoValue("userpin"));
    EXPECT_EQ("0", h.Ask("fin"));

    // No session: a wrong officer PIN gets the flows' code, the right one
    // the kernel's "not supported".
    ASSERT_EQ("0", h.Ask("init"));
    std::string wrong = h.Ask("inittoken " + s + " 11111111", 30000);
    EXPECT_NE("0", wrong);
    EXPECT_NE("10000008", wrong);
    EXPECT_EQ("10000008", h.Ask("inittoken " + s + " " + kSoPin, 30000));
    EXPECT_EQ("0", h.Ask("fin"));
    ExpectNoPin({kUserPin, kSoPin});
}

TEST_F(SessionChain, RandomFromTheKeyAndFromSoftware)
{
    Keys({{"sr01", kChanged}});
    const std::string s = std::to_string(m_slots[0]);
    auto challenges = [&]
    {
        std::string log = Key(0).Control("log");
        size_t count = 0;
        for (size_t at = log.find(" 00840000"); at != std::string::npos;
             at = log.find(" 00840000", at + 1))
            ++count;
        return count;
    };
    ASSERT_TRUE(Key(0).Control("log clear").rfind("ok", 0) == 0);
    size_t before = challenges();
    ToolResult r64 = Tool({"pkcs11-tool", "--module", kModule, "--slot", s, "--generate-random",
                           "64", "--output-file", DEVICE_E2E_WORK "/random64"});
    EXPECT_EQ(0, r64.status) << r64.out;
    EXPECT_EQ(64u, ReadFile(DEVICE_E2E_WORK "/random64").size());
    size_t fromKey = challenges() - before;
    EXPECT_GE(fromKey, 4u) << Key(0).Control("log 40");

    ktest::Worker& h = Host();
    ASSERT_EQ("0", h.Ask("init"));
    EXPECT_EQ("0 1", h.Ask("open " + s + " " + std::to_string(kRo), 30000));
    before = challenges();
    for (int len : {20, 256})
    {
        std::string a = h.Ask("random 1 " + std::to_string(len), 30000);
        std::string b = h.Ask("random 1 " + std::to_string(len), 30000);
        EXPECT_EQ(0u, a.rfind("0:", 0)) << a;
        EXPECT_EQ(2u + 2 * len, a.size());
        EXPECT_NE(a, b);
    }
    EXPECT_EQ(before, challenges());  // from software
    EXPECT_EQ("121:", h.Ask("random 1 0"));
    std::string k = h.Ask("random 1 64", 30000);
    EXPECT_EQ(0u, k.rfind("0:", 0)) << k;
    EXPECT_GT(challenges(), before);
    EXPECT_EQ("0", h.Ask("fin"));
}

TEST_F(SessionChain, AKeyThatCannotBeOpenedLeavesNoSession)
{
    Keys({{"sl01", kChanged}});
    const std::string s = std::to_string(m_slots[0]);
    ktest::Worker& h = Host();
    ASSERT_EQ("0", h.Ask("init"));
    EXPECT_EQ("0 1", h.Ask("open " + s + " " + std::to_string(kRo), 30000));
    EXPECT_EQ("0", h.Ask("close 1"));
    const std::string fds = h.Ask("fds");
    // Pulled while the slot table still lists it.
    ASSERT_EQ(0u, Key(0).Control("unplug").rfind("ok", 0));
    EXPECT_EQ("30 999", h.Ask("open " + s + " " + std::to_string(kRo), 30000));
    EXPECT_EQ("b3", h.Ask("info 1"));
    EXPECT_EQ(fds, h.Ask("fds"));
    ASSERT_EQ(0u, Key(0).Control("plug").rfind("ok", 0));
    ASSERT_TRUE(tqtest::WaitForKeys(1));
    std::string again;
    for (int i = 0; i < 50 && again != "0 1"; ++i, tqtest::SleepMs(200))
        again = h.Ask("open " + s + " " + std::to_string(kRo), 30000);
    EXPECT_EQ("0 1", again);
    EXPECT_EQ("0", h.Ask("fin"));
}

// What a call sends the key, while the key stays as it was: the token check
// reads nothing of it (F6 the serial number and 22 the PIN record of the
// token information); C_DigestInit sends nothing; C_Sign sends the signing
// command alone, its card key held from C_SignInit. The session's first
// C_SignInit of a pair it generated reads the pair once (its container and
// public values), and that read's card key is the one held; the next ones
// with the same key send nothing.
TEST_F(SessionChain, TheTokenCheckAsksTheKeyNothingWhileItStaysAsItWas)
{
    Keys({{"sa01", kChanged}});
    const std::string s = std::to_string(m_slots[0]);
    ktest::Worker& h = Host();
    ASSERT_EQ("0", h.Ask("init"));
    ASSERT_EQ("0 1", h.Ask("open " + s + " " + std::to_string(kRw), 30000));
    ASSERT_EQ("0", h.Ask("login 1 1 " + std::string(kUserPin), 30000));
    const std::vector<std::string> pair = ktest::words(h.Ask("genrsa 1", 120000));
    ASSERT_EQ(3u, pair.size());
    ASSERT_EQ("0", pair[0]);
    // The instruction bytes of what one host command sent the key.
    auto sent = [&](const std::string& command, const std::string& want)
    {
        Key(0).Control("log clear");
        EXPECT_EQ(want, h.Ask(command, 30000)) << command;
        std::string ins;
        for (const keysim::LogLine& l : Key(0).Log())
            if (l.command.size() >= 4)
                ins += (ins.empty() ? "" : " ") + l.command.substr(2, 2);
        return ins;
    };
    auto tokenInformation = [](const std::string& ins)
    { return ins.find("F6") != std::string::npos || ins.find("22") != std::string::npos; };
    EXPECT_EQ("", sent("digestinit 1", "0"));
    const std::string first = sent("signinit 1 " + pair[2], "0");
    EXPECT_FALSE(tokenInformation(first)) << first;
    EXPECT_EQ("86", sent("sign 1", "0"));
    const std::string again = sent("signinit 1 " + pair[2], "0");
    EXPECT_FALSE(tokenInformation(again)) << again;
    EXPECT_NE(first, again) << "the card key stays held";
    EXPECT_EQ("86", sent("sign 1", "0"));
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_EQ(again, sent("signinit 1 " + pair[2], "0")) << i;
        EXPECT_EQ("86", sent("sign 1", "0")) << i;
    }
    EXPECT_EQ("", sent("digestinit 1", "90")) << "the digest still runs";
    std::cout << "C_SignInit, the session's first: " << first << "\nC_SignInit again: " << again
              << "\n";
    EXPECT_EQ("0", h.Ask("fin"));
}

// Pulled while the slot table still lists it (no key daemon here to mark
// it absent): what needs the key answers CKR_DEVICE_REMOVED, none of the
// kernel's own codes, until the key answers again (then the old session is
// invalid); a session opened once it is back starts public and signs.
TEST_F(SessionChain, AKeyPulledWhileStillListedAnswersRemoved)
{
    Keys({{"sp01", kChanged}});
    const std::string s = std::to_string(m_slots[0]);
    ktest::Worker& h = Host();
    ASSERT_EQ("0", h.Ask("init"));
    ASSERT_EQ("0 1", h.Ask("open " + s + " " + std::to_string(kRw), 30000));
    ASSERT_EQ("0", h.Ask("login 1 1 " + std::string(kUserPin), 30000));
    const std::vector<std::string> pair = ktest::words(h.Ask("genrsa 1", 120000));
    ASSERT_EQ(3u, pair.size());
    ASSERT_EQ("0", pair[0]);
    ASSERT_EQ("0", h.Ask("signinit 1 " + pair[2], 30000));
    ASSERT_EQ("0", h.Ask("sign 1", 30000));
    ASSERT_EQ(0u, Key(0).Control("unplug").rfind("ok", 0));
    // The next signing's start takes what the session read of the key and
    // asks it nothing; its signature finds the key gone, and the session's
    // calls answer so from then on.
    EXPECT_EQ("0", h.Ask("signinit 1 " + pair[2], 30000));
    EXPECT_EQ("32", h.Ask("sign 1", 30000));
    EXPECT_EQ("32", h.Ask("signinit 1 " + pair[2], 30000)) << "no operation was left behind";
    EXPECT_EQ("32", h.Ask("flags " + s, 30000).substr(0, 2)) << "C_GetTokenInfo";
    EXPECT_EQ("32", h.Ask("login 1 1 " + std::string(kUserPin), 30000));
    ASSERT_EQ(0u, Key(0).Control("plug").rfind("ok", 0));
    ASSERT_TRUE(tqtest::WaitForKeys(1));
    std::string again;
    for (int i = 0; i < 50 && again != "0 2"; ++i, tqtest::SleepMs(200))
        again = h.Ask("open " + s + " " + std::to_string(kRw), 30000);
    ASSERT_EQ("0 2", again);
    // The old session's device does not reach the key that came back, and
    // the slot's login went with the key it was made on: the key came back
    // without its verified PIN, and the new session starts public.
    EXPECT_EQ("b3", h.Ask("signinit 1 " + pair[2], 30000));
    EXPECT_EQ("0 " + s + " 2 6", h.Ask("info 2"));
    EXPECT_EQ("101", h.Ask("logout 2", 30000));
    EXPECT_EQ("0", h.Ask("login 2 1 " + std::string(kUserPin), 30000));
    EXPECT_EQ("0", h.Ask("signinit 2 " + pair[2], 30000));
    EXPECT_EQ("0", h.Ask("sign 2", 30000));
    EXPECT_EQ("0", h.Ask("close 1"));
    EXPECT_EQ("0", h.Ask("fin"));
}

TEST_F(SessionChain, EightThreadsOpenLogInLogOutAndClose)
{
    Keys({{"sm01", kChanged}});
    const std::string s = std::to_string(m_slots[0]);
    ktest::Worker& h = Host();
    ASSERT_EQ("0", h.Ask("init"));
    std::vector<std::string> r = ktest::words(h.Ask("threads " + s + " 8 " THREAD_SECONDS, 600000));
    ASSERT_EQ(2u, r.size());
    EXPECT_GT(std::stol(r[0]), 8);
    EXPECT_EQ("none", r[1]);
    std::cout << "rounds: " << r[0] << "\n";
    // Every session closed: the next one (on the handle freed last) is public.
    std::vector<std::string> open =
        ktest::words(h.Ask("open " + s + " " + std::to_string(kRo), 30000));
    ASSERT_EQ(2u, open.size());
    EXPECT_EQ("0", open[0]);
    EXPECT_LE(std::stoul(open[1]), 8u);
    EXPECT_EQ("0 " + s + " 0 4", h.Ask("info " + open[1]));
    EXPECT_EQ("0", h.Ask("fin"));
    ExpectNoPin({kUserPin});
}

namespace
{
// A process of the stand-in: exe is the program, argv[0] what is given, as
// another user when uid is not -1 (root only).
pid_t StartStandIn(const std::string& program, const std::string& argv0, const std::string& out,
                   uid_t uid = static_cast<uid_t>(-1))
{
    pid_t pid = fork();
    if (pid == 0)
    {
        if (uid != static_cast<uid_t>(-1) && (setgid(uid) != 0 || setuid(uid) != 0))
            _exit(3);
        execl(program.c_str(), argv0.c_str(), out.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

int Lines(const std::string& path, const std::string& word)
{
    std::istringstream in(ReadFile(path));
    int n = 0;
    for (std::string l; std::getline(in, l);)
        n += l == word;
    return n;
}

// Stand-ins ended and the installed path given back on every way out.
struct StandIns
{
    std::vector<pid_t> pids;
    std::string installed, aside;
    bool had = false;
    ~StandIns()
    {
        for (pid_t p : pids)
        {
            kill(p, SIGTERM);
            waitpid(p, nullptr, 0);
        }
        unlink(installed.c_str());
        if (had)
            rename(aside.c_str(), installed.c_str());
    }
};

bool Ready(const std::string& path)
{
    for (int i = 0; i < 100; ++i, tqtest::SleepMs(50))
        if (Lines(path, "ready") == 1)
            return true;
    return false;
}
}  // namespace

TEST_F(SessionChain, AUserPinChangeSignalsTheKeyManagerOnly)
{
    Keys({{"sk01", kChanged}});
    const std::string s = std::to_string(m_slots[0]);
    const std::string work = DEVICE_E2E_WORK "/keymanager";
    RunTool({"rm", "-rf", work});
    ASSERT_EQ(0, mkdir(work.c_str(), 0700));
    chmod(work.c_str(), 0755);
    // The stand-in at the installed path (anything there is put back after).
    StandIns stand;
    const std::string installed = TQ_PATH_KFBUKEY;
    stand.installed = installed;
    stand.aside = installed + ".aside";
    if (access(installed.c_str(), F_OK) == 0)
    {
        ASSERT_EQ(0, rename(installed.c_str(), stand.aside.c_str()));
        stand.had = true;
    }
    RunTool({"mkdir", "-p", TQ_PATH_BIN_DIR});
    ASSERT_EQ(0, RunTool({"cp", KEY_MANAGER_STAND_IN, installed}).status);
    const std::string copy = work + "/kfbukey";
    ASSERT_EQ(0, RunTool({"cp", KEY_MANAGER_STAND_IN, copy}).status);
    // A fake ps and grep first in PATH leave a mark when they run.
    const std::string fakes = work + "/bin", mark = work + "/ran";
    mkdir(fakes.c_str(), 0755);
    for (const char* tool : {"ps", "grep"})
    {
        std::ofstream(fakes + "/" + tool) << "#!/bin/sh\necho " << tool << " >> " << mark << "\n";
        chmod((fakes + "/" + tool).c_str(), 0755);
    }
    const std::string oldPath = getenv("PATH");
    setenv("PATH", (fakes + ":" + oldPath).c_str(), 1);
    ktest::Worker& h = Host();
    setenv("PATH", oldPath.c_str(), 1);

    std::vector<pid_t>& pids = stand.pids;
    struct Proc
    {
        std::string what, out;
    };
    std::vector<Proc> procs = {{"installed", work + "/installed.out"},
                               {"copy elsewhere", work + "/copy.out"},
                               {"argv names the path", work + "/argv.out"}};
    pids.push_back(StartStandIn(installed, installed, procs[0].out));
    pids.push_back(StartStandIn(copy, copy, procs[1].out));
    pids.push_back(StartStandIn(copy, installed, procs[2].out));
    if (getuid() == 0)
    {
        procs.push_back({"another user's", work + "/other.out"});
        int fd = open(procs[3].out.c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(0, fchown(fd, 65534, 65534));
        close(fd);
        pids.push_back(StartStandIn(installed, installed, procs[3].out, 65534));
    }
    for (const Proc& p : procs)
        ASSERT_TRUE(Ready(p.out)) << p.what;

    ASSERT_EQ("0", h.Ask("init"));
    EXPECT_EQ("0 1", h.Ask("open " + s + " " + std::to_string(kRw), 30000));
    EXPECT_EQ("0", h.Ask("setpin 1 " + std::string(kUserPin) + " 87654321", 30000));
    tqtest::SleepMs(500);
    EXPECT_EQ(1, Lines(procs[0].out, "winch"));
    for (size_t i = 1; i < procs.size(); ++i)
        EXPECT_EQ(0, Lines(procs[i].out, "winch")) << procs[i].what;
    // A failed change and an officer's change signal nothing.
    EXPECT_NE("0", h.Ask("setpin 1 " + std::string(kUserPin) + " 11223344", 30000));
    EXPECT_EQ("0", h.Ask("login 1 0 " + std::string(kSoPin), 30000));
    EXPECT_EQ("0", h.Ask("setpin 1 " + std::string(kSoPin) + " " + kSoPin, 30000));
    EXPECT_EQ("0", h.Ask("logout 1"));
    // Two key managers: neither is signalled.
    procs.push_back({"second installed", work + "/second.out"});
    pids.push_back(StartStandIn(installed, installed, procs.back().out));
    ASSERT_TRUE(Ready(procs.back().out));
    EXPECT_EQ("0", h.Ask("setpin 1 87654321 " + std::string(kUserPin), 30000));
    tqtest::SleepMs(500);
    EXPECT_EQ(1, Lines(procs[0].out, "winch"));
    EXPECT_EQ(0, Lines(procs.back().out, "winch"));
    EXPECT_EQ("0", h.Ask("fin"));
    EXPECT_NE(0, access(mark.c_str(), F_OK)) << ReadFile(mark);

    ExpectNoPin({kUserPin, kSoPin, "87654321"});
}

TEST_F(SessionChain, SessionObjectsThroughTheObjectCalls)
{
    Keys({{"so01", kChanged}});
    const std::string s = std::to_string(m_slots[0]);
    ToolResult py =
        Tool({"/usr/bin/python3", P11_SESSIONS_SCRIPT, kModule, "objects", s, kUserPin}, 120000);
    ASSERT_EQ(0, py.status) << py.out;
    auto v = Values(py.out);
    EXPECT_EQ("1", v["created"]) << py.out;
    EXPECT_EQ("1", v["found"]) << py.out;
    EXPECT_EQ("010203", v["value"]) << py.out;
    EXPECT_EQ("renamed", v["label"]) << py.out;
    EXPECT_EQ("2", v["second"]) << py.out;
    EXPECT_EQ("CKR_OBJECT_HANDLE_INVALID", v["destroyed"]) << py.out;
    EXPECT_EQ("CKR_USER_NOT_LOGGED_IN", v["privatePublic"]) << py.out;
    EXPECT_EQ("ok", v["privateUser"]) << py.out;
    EXPECT_EQ("1", v["afterLogout"]) << py.out;  // the second; the private one went
    // pkcs11-tool lists the key's objects after a login (this key has none).
    ToolResult list =
        Tool({"pkcs11-tool", "--module", kModule, "--slot", s, "--login", "--pin", kUserPin, "-O"});
    EXPECT_EQ(0, list.status) << list.out;
    ExpectNoPin({kUserPin});
}

namespace
{
std::string Xdotool(std::vector<std::string> args, long ms = 20000)
{
    args.insert(args.begin(), TQ_XDOTOOL);
    return RunTool(args, {}, "", ms).out;
}

// The first visible window on the display (empty when none comes in time).
std::string AWindow(long ms = 60000)
{
    return tqtest::FirstWindowId(
        [] {
            return Xdotool({"search", "--onlyvisible", "--name", ".+"});
        },
        ms);
}

// Waits until the window stands still (the same geometry over 300 ms): a
// dialog just mapped may still be taking its size and place, and a click
// made by window coordinates before then lands beside the button. Its
// geometry, for a failure to print.
std::string Settled(const std::string& id)
{
    std::string last = Xdotool({"getwindowgeometry", id});
    for (int i = 0; i < 50; ++i)
    {
        tqtest::SleepMs(300);
        const std::string now = Xdotool({"getwindowgeometry", id});
        if (now == last && !now.empty())
            break;
        last = now;
    }
    return last;
}

bool Gone(const std::string& id)
{
    for (int i = 0; i < 100; ++i, tqtest::SleepMs(100))
        if (Xdotool({"search", "--onlyvisible", "--name", ".+"}).find(id) == std::string::npos)
            return true;
    return false;
}
}  // namespace

// An empty PIN and the marker PIN ask the holder in the flows' PIN dialog
// (on an X server of the test's own, typed into and cancelled with
// xdotool); a key that waits for its button shows the press-the-key window
// until the button is pressed.
TEST_F(SessionChain, TheDialogForAnEmptyOrMarkerPinAndTheButtonWindow)
{
    tqtest::XvfbServer x;
    ASSERT_TRUE(x.start(TQ_XVFB, "1024x768x24"));
    Keys({{"sd01", kChanged}});
    const std::string s = std::to_string(m_slots[0]);
    ktest::Worker& h = Host();  // on the display
    ASSERT_EQ("0", h.Ask("init"));
    EXPECT_EQ("0 1", h.Ask("open " + s + " " + std::to_string(kRw), 30000));
    auto login = [&](const std::string& pin) {
        return std::async(std::launch::async,
                          [&h, pin] { return h.Ask("login 1 1 " + pin, 120000); });
    };

    // Typed: the holder's PIN logs the session in.
    std::future<std::string> typed = login("-");
    std::string id = AWindow();
    ASSERT_FALSE(id.empty()) << "no PIN dialog";
    tqtest::SleepMs(500);
    Xdotool({"windowfocus", "--sync", id});
    Xdotool({"type", "--delay", "40", kUserPin});
    Xdotool({"key", "Return"});
    ASSERT_EQ(std::future_status::ready, typed.wait_for(std::chrono::seconds(60)));
    EXPECT_EQ("0", typed.get());
    EXPECT_EQ("0 " + s + " 3 6", h.Ask("info 1"));
    EXPECT_TRUE(Gone(id));
    EXPECT_EQ("0", h.Ask("logout 1"));

    // The marker, cancelled: CKR_PIN_INCORRECT, no try used.
    std::future<std::string> cancelled = login("*");
    id = AWindow();
    ASSERT_FALSE(id.empty()) << "no PIN dialog for the marker";
    const std::string at = Settled(id);
    Xdotool({"mousemove", "--window", id, "89", "124", "click", "1"});  // the cancel button
    ASSERT_EQ(std::future_status::ready, cancelled.wait_for(std::chrono::seconds(60)))
        << "clicked in " << at
        << "; visible now: " << Xdotool({"search", "--onlyvisible", "--name", ".+"})
        << Xdotool({"getwindowgeometry", id});
    EXPECT_EQ("a0", cancelled.get());
    EXPECT_EQ("0 " + s + " 2 6", h.Ask("info 1"));
    EXPECT_EQ("0A0A01000001", Key(0).InfoValue("userpin"));
    EXPECT_TRUE(Gone(id));

    // The key waits for its button: the window is up and the login waits
    // until the press.
    ASSERT_EQ(0u, Key(0).Control("confirm 20 on").rfind("ok", 0));
    ASSERT_EQ(0u, Key(0).Control("button none").rfind("ok", 0));
    std::future<std::string> button = login(kUserPin);
    id = AWindow();
    ASSERT_FALSE(id.empty()) << "no press-the-key window";
    tqtest::SleepMs(1000);
    EXPECT_EQ(std::future_status::timeout, button.wait_for(std::chrono::seconds(0)));
    ASSERT_EQ(0u, Key(0).Control("button press").rfind("ok", 0));
    ASSERT_EQ(std::future_status::ready, button.wait_for(std::chrono::seconds(60)));
    EXPECT_EQ("0", button.get());
    EXPECT_EQ("0 " + s + " 3 6", h.Ask("info 1"));
    EXPECT_TRUE(Gone(id)) << "the press-the-key window stays";
    EXPECT_EQ("0", h.Ask("fin"));
    ExpectNoPin({kUserPin});
}
