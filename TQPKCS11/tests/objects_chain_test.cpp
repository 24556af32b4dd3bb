// Objects of the staged libTQPKCS11 over the real chain, where one key's
// objects meet another's: two keys in two slots, hosts in processes of their
// own (a second host stands for another process that changes the key), a
// forked child of a host, and a kernel-bound worker that reads the keys'
// container tables and writes their labels as the key manager does.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "P11Chain.h"
#include "TQAlgIds.h"
#include "TQPkcs11Vendor.h"

using namespace p11chain;

namespace
{
CK_FUNCTION_LIST_PTR g_p11 = nullptr;

const CK_BYTE kData[] = "objects of one key and another";

// C_GenerateKeyPair: RSA-1024 or SM2, the private key a token object or not
// (token -1: no CKA_TOKEN in the private template), the public key one.
CK_RV Generate(CK_SESSION_HANDLE h, bool sm2, const std::string& label, int token,
               CK_OBJECT_HANDLE* pub, CK_OBJECT_HANDLE* priv)
{
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CK_BBOOL tok = token == 1 ? CK_TRUE : CK_FALSE;
    CK_ULONG bits = sm2 ? 256 : 1024, type = sm2 ? CKK_SM2 : CKK_RSA;
    CK_BYTE e[] = {1, 0, 1};
    std::vector<CK_ATTRIBUTE> pt = {{CKA_TOKEN, &yes, 1}, {CKA_KEY_TYPE, &type, sizeof type}};
    if (sm2)
        pt.push_back({CKA_SM2_BITS, &bits, sizeof bits});
    else
    {
        pt.push_back({CKA_MODULUS_BITS, &bits, sizeof bits});
        pt.push_back({CKA_PUBLIC_EXPONENT, e, sizeof e});
    }
    std::vector<CK_ATTRIBUTE> vt = {{CKA_PRIVATE, &yes, 1},
                                    {CKA_SIGN, &yes, 1},
                                    {CKA_DECRYPT, &no, 1},
                                    {CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
    if (token >= 0)
        vt.push_back({CKA_TOKEN, &tok, 1});
    CK_MECHANISM m = {sm2 ? CKM_SM2_KEY_PAIR_GEN : CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    return g_p11->C_GenerateKeyPair(h, &m, pt.data(), pt.size(), vt.data(), vt.size(), pub, priv);
}

// The handles of a search, optionally by class and label.
std::vector<CK_OBJECT_HANDLE> Find(CK_SESSION_HANDLE h, std::vector<CK_ATTRIBUTE> t, CK_RV* rv)
{
    std::vector<CK_OBJECT_HANDLE> out;
    *rv = g_p11->C_FindObjectsInit(h, t.empty() ? nullptr : t.data(), t.size());
    if (*rv != CKR_OK)
        return out;
    CK_OBJECT_HANDLE hs[64];
    CK_ULONG n = 0;
    *rv = g_p11->C_FindObjects(h, hs, 64, &n);
    g_p11->C_FindObjectsFinal(h);
    out.assign(hs, hs + n);
    return out;
}

std::string Joined(const std::vector<CK_OBJECT_HANDLE>& hs)
{
    std::string s;
    for (CK_OBJECT_HANDLE x : hs)
        s += (s.empty() ? "" : ",") + std::to_string(x);
    return s.empty() ? "-" : s;
}

CK_RV Sign(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE key, bool sm2)
{
    CK_MECHANISM m = {sm2 ? CKM_SM2_SIGN : CKM_SHA256_RSA_PKCS, nullptr, 0};
    CK_RV rv = g_p11->C_SignInit(h, &m, key);
    if (rv != CKR_OK)
        return rv;
    CK_BYTE sig[512];
    CK_ULONG len = sizeof sig;
    return g_p11->C_Sign(h, const_cast<CK_BYTE*>(kData), sizeof kData, sig, &len);
}

// A child of the host: initialises, opens the slot, logs in, signs rounds
// times with the key of the label and finalises; its exit status counts the
// failures (100 + the step when a step before the signatures fails).
int ChildSigns(CK_SLOT_ID slot, const std::string& label, bool sm2, int rounds)
{
    if (g_p11->C_Initialize(nullptr) != CKR_OK)
        return 101;
    CK_SESSION_HANDLE h = 0;
    if (g_p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h) !=
        CKR_OK)
        return 102;
    CK_RV rv = g_p11->C_Login(h, CKU_USER, Pin(kUserPin), strlen(kUserPin));
    if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN)
        return 103;
    CK_ULONG cls = CKO_PRIVATE_KEY;
    std::vector<CK_OBJECT_HANDLE> keys = Find(
        h,
        {{CKA_CLASS, &cls, sizeof cls}, {CKA_LABEL, const_cast<char*>(label.data()), label.size()}},
        &rv);
    if (rv != CKR_OK || keys.size() != 1)
        return 104;
    int failed = 0;
    for (int i = 0; i < rounds; ++i)
        failed += Sign(h, keys[0], sm2) != CKR_OK;
    if (g_p11->C_Finalize(nullptr) != CKR_OK)
        return 105;
    return failed;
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
    if (w[0] == "open")  // open <slot>: a read-write session, logged in
    {
        CK_SESSION_HANDLE h = 0;
        CK_RV rv = f->C_OpenSession(n(1), kRw, nullptr, nullptr, &h);
        if (rv != CKR_OK)
            return Rv(rv);
        rv = f->C_Login(h, CKU_USER, Pin(kUserPin), strlen(kUserPin));
        return Rv(rv == CKR_USER_ALREADY_LOGGED_IN ? CKR_OK : rv) + " " + std::to_string(h);
    }
    if (w[0] == "public")  // public <slot>: a read-write session, not logged in
    {
        CK_SESSION_HANDLE h = 0;
        CK_RV rv = f->C_OpenSession(n(1), kRw, nullptr, nullptr, &h);
        return Rv(rv) + " " + std::to_string(h);
    }
    if (w[0] == "close")
        return Rv(f->C_CloseSession(n(1)));
    if (w[0] == "gen")  // gen <h> <rsa|sm2> <label> <token 1|0|-1> -> rv pub priv
    {
        CK_OBJECT_HANDLE pub = 0, priv = 0;
        CK_RV rv = Generate(n(1), w.at(2) == "sm2", w.at(3), std::stoi(w.at(4)), &pub, &priv);
        return Rv(rv) + " " + std::to_string(pub) + " " + std::to_string(priv);
    }
    if (w[0] == "data")  // data <h>: a session data object
    {
        CK_ULONG cls = CKO_DATA;
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}};
        CK_OBJECT_HANDLE o = 0;
        CK_RV rv = f->C_CreateObject(n(1), t, 1, &o);
        return Rv(rv) + " " + std::to_string(o);
    }
    if (w[0] == "find")  // find <h> [<label>] -> rv handles
    {
        std::vector<CK_ATTRIBUTE> t;
        if (w.size() > 2)
            t.push_back({CKA_LABEL, const_cast<char*>(w[2].data()), w[2].size()});
        CK_RV rv = CKR_OK;
        std::vector<CK_OBJECT_HANDLE> hs = Find(n(1), t, &rv);
        return Rv(rv) + " " + Joined(hs);
    }
    if (w[0] == "findby")  // findby <h> <type> <hex value> -> rv count
    {
        std::vector<unsigned char> v = tqtest::fromHex(w.size() > 3 ? w[3] : "");
        CK_RV rv = CKR_OK;
        std::vector<CK_OBJECT_HANDLE> hs =
            Find(n(1), {{n(2), v.empty() ? nullptr : v.data(), v.size()}}, &rv);
        return Rv(rv) + " " + std::to_string(hs.size());
    }
    if (w[0] == "setid")  // setid <h> <object> <hex>
    {
        std::vector<unsigned char> v = tqtest::fromHex(w.at(3));
        CK_ATTRIBUTE a = {CKA_ID, v.data(), v.size()};
        return Rv(f->C_SetAttributeValue(n(1), n(2), &a, 1));
    }
    if (w[0] == "get")  // get <h> <object> <type> -> rv hex
    {
        unsigned char buf[4096];
        CK_ATTRIBUTE a = {n(3), buf, sizeof buf};
        CK_RV rv = f->C_GetAttributeValue(n(1), n(2), &a, 1);
        if (rv != CKR_OK)
            return Rv(rv);
        return Rv(rv) + " " + tqtest::toHex(std::vector<unsigned char>(buf, buf + a.ulValueLen));
    }
    if (w[0] == "size")
    {
        CK_ULONG size = 0;
        return Rv(f->C_GetObjectSize(n(1), n(2), &size));
    }
    if (w[0] == "copy")
    {
        CK_OBJECT_HANDLE o = 0;
        return Rv(f->C_CopyObject(n(1), n(2), nullptr, 0, &o));
    }
    if (w[0] == "destroy")
        return Rv(f->C_DestroyObject(n(1), n(2)));
    if (w[0] == "sign")  // sign <h> <key> <rsa|sm2>
        return Rv(Sign(n(1), n(2), w.at(3) == "sm2"));
    if (w[0] == "init-op")  // init-op <h> <key> <sign|verify|encrypt|decrypt>: then ended
    {
        CK_MECHANISM m = {CKM_RSA_PKCS, nullptr, 0};
        CK_RV rv;
        CK_BYTE out[512];
        CK_ULONG len = sizeof out;
        if (w.at(3) == "sign")
        {
            rv = f->C_SignInit(n(1), &m, n(2));
            if (rv == CKR_OK)
                f->C_Sign(n(1), const_cast<CK_BYTE*>(kData), 20, out, &len);
        }
        else if (w[3] == "verify")
        {
            rv = f->C_VerifyInit(n(1), &m, n(2));
            if (rv == CKR_OK)
                f->C_Verify(n(1), const_cast<CK_BYTE*>(kData), 20, out, 128);
        }
        else if (w[3] == "encrypt")
        {
            rv = f->C_EncryptInit(n(1), &m, n(2));
            if (rv == CKR_OK)
                f->C_Encrypt(n(1), const_cast<CK_BYTE*>(kData), 20, out, &len);
        }
        else
        {
            rv = f->C_DecryptInit(n(1), &m, n(2));
            if (rv == CKR_OK)
                f->C_Decrypt(n(1), out, 128, out, &len);
        }
        return Rv(rv);
    }
    if (w[0] == "random")  // random <h>
    {
        CK_BYTE b[16];
        return Rv(f->C_GenerateRandom(n(1), b, sizeof b));
    }
    if (w[0] == "label")  // label <slot> -> rv hex of the 32 label bytes
    {
        CK_TOKEN_INFO ti;
        CK_RV rv = f->C_GetTokenInfo(n(1), &ti);
        return Rv(rv) + " " + tqtest::toHex(std::vector<unsigned char>(ti.label, ti.label + 32));
    }
    if (w[0] == "fork")  // fork <h> <key> <slot> <label> <rounds>: the parent signs meanwhile
    {
        pid_t child = fork();
        if (child == 0)
            _exit(ChildSigns(n(3), w.at(4), false, static_cast<int>(n(5))));
        if (child < 0)
            return "nofork";
        int parentSigned = 0, parentFailed = 0, status = 0;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (waitpid(child, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < until)
        {
            ++parentSigned;
            parentFailed += Sign(n(1), n(2), false) != CKR_OK;
        }
        if (std::chrono::steady_clock::now() >= until)
        {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
        }
        // After the child's C_Finalize the parent's session still works.
        CK_BYTE b[16];
        CK_RV after = f->C_GenerateRandom(n(1), b, sizeof b);
        CK_RV sign = Sign(n(1), n(2), false);
        return "child=" + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) +
               " parent=" + std::to_string(parentFailed) + "/" +
               std::to_string(parentSigned > 0 ? 1 : 0) + " random=" + Rv(after) +
               " sign=" + Rv(sign);
    }
    if (w[0] == "childfin")  // a child that finalises without C_Initialize
    {
        pid_t child = fork();
        if (child == 0)
        {
            CK_SESSION_INFO si;
            const bool refused =
                g_p11->C_GetSessionInfo(n(1), &si) == CKR_CRYPTOKI_NOT_INITIALIZED &&
                g_p11->C_Finalize(nullptr) == CKR_CRYPTOKI_NOT_INITIALIZED;
            _exit(refused ? 0 : 1);
        }
        int status = 0;
        waitpid(child, &status, 0);
        return "child=" + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
    return "?";
}

// ---- the kernel's view: the key manager's part (module 2) ----
void* g_kernelDevice = nullptr;

std::string KernelWork(const std::string& line)
{
    const std::vector<std::string> w = ktest::words(line);
    if (w.empty())
        return "?";
    if (w[0] == "bind")  // bind: the first key opened
    {
        if (LoadTQTokenLib(TQ_MODULE_MANAGER) != 1)
            return "nobind";
        void* hs[10] = {nullptr};
        unsigned long count = 10;
        if (TQToken_EnumDevice(&count, hs) != 0 || count < 1)
            return "noenum";
        g_kernelDevice = hs[0];
        return ktest::hexCode(TQToken_OpenDeviceByHandle(g_kernelDevice));
    }
    if (w[0] == "containers")  // the container table: name:type:status ...
    {
        std::string out;
        unsigned long index = 0;
        void* c = nullptr;
        while (TQToken_EnumContainer(g_kernelDevice, 0xFF, &index, &c) == 0)
        {
            char name[260] = {0};
            unsigned long len = sizeof name;
            uint64_t type = 0, status = 0;
            unsigned long tl = sizeof type, sl = sizeof status;
            TQToken_GetContainerAttr(c, 0, reinterpret_cast<unsigned char*>(name), &len);
            TQToken_GetContainerAttr(c, 1, reinterpret_cast<unsigned char*>(&type), &tl);
            TQToken_GetContainerAttr(c, 8, reinterpret_cast<unsigned char*>(&status), &sl);
            out += std::string(out.empty() ? "" : " ") + name + ":" + std::to_string(type) + ":" +
                   std::to_string(status);
        }
        return out.empty() ? "-" : out;
    }
    if (w[0] == "erase")  // erase <container>: its signature pair, as another program does
    {
        void* c = nullptr;
        uint64_t key = 0, index = 0;
        unsigned long kl = sizeof key, il = sizeof index;
        if (TQToken_OpenContainer(g_kernelDevice, w.at(1).c_str(), &c) != 0 ||
            TQToken_GetContainerAttr(c, 3, reinterpret_cast<unsigned char*>(&key), &kl) != 0 ||
            TQToken_GetKeyAttr(reinterpret_cast<void*>(key), nullptr, 5,
                               reinterpret_cast<unsigned char*>(&index), &il) != 0)
            return "noopen";
        TQToken_CloseKey(reinterpret_cast<void*>(key));
        TQToken_CloseContainer(c);
        unsigned long rc = TQToken_DeleteKeyPair(g_kernelDevice, index, 1);
        if (rc == 0)
            rc = TQToken_DeleteUserCert(g_kernelDevice, index, nullptr, 0);
        return ktest::hexCode(rc) + " " + std::to_string(index);
    }
    if (w[0] == "pair")  // pair <container> [sm2]: a new RSA-1024 (SM2) signature pair in it
    {
        const bool sm2 = w.size() > 2 && w[2] == "sm2";
        void* c = nullptr;
        unsigned long rc =
            TQToken_CreateContainer(g_kernelDevice, w.at(1).c_str(), sm2 ? 2 : 1, &c);
        if (rc == 0x10000604UL)
            rc = TQToken_OpenContainer(g_kernelDevice, w.at(1).c_str(), &c);
        void* key = nullptr;
        if (rc == 0)
            rc = TQToken_GenAsymKey(g_kernelDevice, sm2 ? TQ_ALG_SM2 : TQ_ALG_RSA, sm2 ? 256 : 1024,
                                    2, 1, &key);
        uint64_t handle = reinterpret_cast<uintptr_t>(key), index = 0;
        unsigned long il = sizeof index;
        if (rc == 0)
            rc = TQToken_SetContainerAttr(c, 2, reinterpret_cast<unsigned char*>(&handle), 8);
        if (rc == 0)
            rc = TQToken_GetKeyAttr(key, nullptr, 5, reinterpret_cast<unsigned char*>(&index), &il);
        if (key != nullptr)
            TQToken_CloseKey(key);
        if (c != nullptr)
            TQToken_CloseContainer(c);
        return ktest::hexCode(rc) + " " + std::to_string(index);
    }
    if (w[0] == "setlabel")  // setlabel <hex of the UTF-16LE label>
    {
        std::vector<unsigned char> l = tqtest::fromHex(w.at(1));
        return ktest::hexCode(TQToken_SetTokenLabel(
            g_kernelDevice, reinterpret_cast<const char*>(l.data()), l.size()));
    }
    return "?";
}

class ObjectsChain : public Chain
{
protected:
    ktest::Worker& Host() { return Chain::Host(HostWork); }
    ktest::Worker& Kernel()
    {
        ktest::Worker& k = Chain::Host(KernelWork);
        EXPECT_EQ("0", k.Ask("bind", 30000));
        return k;
    }
    // "0 <handle>" answers: the handle.
    static std::string Second(const std::string& answer, size_t i = 1)
    {
        std::vector<std::string> w = ktest::words(answer);
        return i < w.size() ? w[i] : "?";
    }
};
}  // namespace

// A session of one slot reaches none of another slot's objects: every object
// call answers CKR_OBJECT_HANDLE_INVALID, every operation's key
// CKR_KEY_HANDLE_INVALID, and its searches list none of them, session
// objects included. Both keys' pairs are as they were and sign.
TEST_F(ObjectsChain, AnotherSlotsHandlesAreRefusedInEveryCall)
{
    Keys({{"oa01", kChanged}, {"oa02", kChanged}});
    ASSERT_EQ(2u, m_slots.size());
    const std::string a = std::to_string(m_slots[0]), b = std::to_string(m_slots[1]);
    ktest::Worker& h = Host();
    ASSERT_EQ("0", h.Ask("init"));
    const std::string ha = Second(h.Ask("open " + a, 30000));
    const std::string hb = Second(h.Ask("open " + b, 30000));
    const std::vector<std::string> ga = ktest::words(h.Ask("gen " + ha + " rsa pa 1", 60000));
    const std::vector<std::string> gb = ktest::words(h.Ask("gen " + hb + " rsa pb 1", 60000));
    ASSERT_EQ(3u, ga.size());
    ASSERT_EQ(3u, gb.size());
    ASSERT_EQ("0", ga[0]);
    ASSERT_EQ("0", gb[0]);
    const std::string pubB = gb[1], privB = gb[2];
    const std::string dataB = Second(h.Ask("data " + hb));
    const std::string beforeA = h.Ask("find " + ha, 30000);
    const std::string pairsA = Key(0).InfoValue("keypairs"), pairsB = Key(1).InfoValue("keypairs");

    for (const std::string& o : {pubB, privB, dataB})
    {
        SCOPED_TRACE(o);
        EXPECT_EQ("82", h.Ask("get " + ha + " " + o + " 3"));
        EXPECT_EQ("82", h.Ask("size " + ha + " " + o));
        EXPECT_EQ("82", h.Ask("copy " + ha + " " + o));
        EXPECT_EQ("82", h.Ask("setid " + ha + " " + o + " 41423132", 30000));
        EXPECT_EQ("82", h.Ask("destroy " + ha + " " + o, 30000));
    }
    for (const char* op : {"sign", "decrypt"})
        EXPECT_EQ("60", h.Ask("init-op " + ha + " " + privB + " " + op, 30000)) << op;
    for (const char* op : {"verify", "encrypt"})
        EXPECT_EQ("60", h.Ask("init-op " + ha + " " + pubB + " " + op, 30000)) << op;
    // The search of slot A lists what it listed before, none of B's.
    EXPECT_EQ(beforeA, h.Ask("find " + ha, 30000));
    for (const std::string& o : {pubB, privB, dataB})
        EXPECT_EQ(std::string::npos, ("," + Second(beforeA) + ",").find("," + o + ",")) << o;

    EXPECT_EQ(pairsA, Key(0).InfoValue("keypairs")) << "key A as it was";
    EXPECT_EQ(pairsB, Key(1).InfoValue("keypairs")) << "key B as it was";
    EXPECT_EQ("0", h.Ask("sign " + ha + " " + ga[2] + " rsa", 30000));
    EXPECT_EQ("0", h.Ask("sign " + hb + " " + privB + " rsa", 30000));
    // B's own session still reaches them; its public key's ID is B's.
    EXPECT_EQ("0", h.Ask("setid " + hb + " " + pubB + " 41423132", 30000));
    EXPECT_EQ("0 41423132", h.Ask("get " + hb + " " + pubB + " 258"));
    EXPECT_NE("0 41423132", h.Ask("get " + ha + " " + ga[1] + " 258"));
    EXPECT_EQ("0", h.Ask("fin"));
}

// A key pair whose private key would be a session object is refused before
// anything is written (a host that ends without closing its session would
// leave it on the key): the container table and the key pairs stay as they
// were. A session public key of a token private key is generated.
TEST_F(ObjectsChain, SessionKeyPairsAreRefusedBeforeTheKeyIsWritten)
{
    Keys({{"ob01", kChanged}});
    const std::string s = std::to_string(m_slots[0]);
    ktest::Worker& k = Kernel();
    ktest::Worker& h = Host();
    ASSERT_EQ("0", h.Ask("init"));
    const std::string hs = Second(h.Ask("open " + s, 30000));
    const std::string containers = k.Ask("containers", 30000);
    const std::string pairs = Key(0).InfoValue("keypairs");
    for (const char* token : {"0", "-1"})
        for (const char* alg : {"rsa", "sm2"})
        {
            SCOPED_TRACE(std::string(alg) + " token " + token);
            EXPECT_EQ("d1 0 0",
                      h.Ask("gen " + hs + " " + alg + " sess" + alg + " " + token, 60000));
            EXPECT_EQ(containers, k.Ask("containers", 30000));
            EXPECT_EQ(pairs, Key(0).InfoValue("keypairs"));
        }
    EXPECT_EQ("-", Second(h.Ask("find " + hs + " sessrsa", 30000)));
    // The NSS way: a token private key, a session public key.
    EXPECT_EQ("0", ktest::words(h.Ask("gen " + hs + " rsa tokpriv 1", 60000)).at(0));
    EXPECT_NE(containers, k.Ask("containers", 30000));
    EXPECT_EQ("0", h.Ask("fin"));
    // Without a verified PIN: not logged in, not a failure of the key.
    ASSERT_EQ("0", h.Ask("init"));
    Key(0).Control("reset");
    const std::string pub = Second(h.Ask("public " + s, 30000));
    EXPECT_EQ("101 0 0", h.Ask("gen " + pub + " rsa nopin 1", 60000));
    EXPECT_EQ("0", h.Ask("fin"));
}

// Another process (a program on the kernel, as the bank interface) erases a
// pair and makes a new one in its container, which takes the same card key
// index: the host's old handles answer CKR_KEY_HANDLE_INVALID and
// CKR_OBJECT_HANDLE_INVALID and never reach the new pair, and its next search
// lists the old pair no more; a new session lists the new pair under new
// handles. Once the other process has erased that one too, the search lists
// nothing of it.
TEST_F(ObjectsChain, StaleHandlesNeverReachANewPair)
{
    Keys({{"oc01", kChanged}});
    const std::string s = std::to_string(m_slots[0]);
    ktest::Worker& k = Kernel();
    ktest::Worker& h = Host();
    ASSERT_EQ("0", h.Ask("init"));
    const std::string hs = Second(h.Ask("open " + s, 30000));
    const std::vector<std::string> g = ktest::words(h.Ask("gen " + hs + " rsa st 1", 60000));
    ASSERT_EQ(3u, g.size());
    ASSERT_EQ("0", g[0]);
    ASSERT_EQ("0", h.Ask("sign " + hs + " " + g[2] + " rsa", 30000));
    const std::string first = h.Ask("get " + hs + " " + g[1] + " " + std::to_string(CKA_MODULUS));

    const std::vector<std::string> erased = ktest::words(k.Ask("erase st", 30000));
    ASSERT_EQ("0", erased.at(0));
    const std::vector<std::string> made = ktest::words(k.Ask("pair st", 60000));
    ASSERT_EQ("0", made.at(0));
    EXPECT_EQ(erased.at(1), made.at(1)) << "the new pair took the same index";
    const std::string pairs = Key(0).InfoValue("keypairs");

    EXPECT_EQ("60", h.Ask("sign " + hs + " " + g[2] + " rsa", 30000));
    EXPECT_EQ("60", h.Ask("init-op " + hs + " " + g[1] + " verify", 30000));
    EXPECT_EQ("82", h.Ask("destroy " + hs + " " + g[2], 30000));
    EXPECT_EQ("82", h.Ask("setid " + hs + " " + g[1] + " 4142", 30000));
    EXPECT_EQ(pairs, Key(0).InfoValue("keypairs")) << "nothing erased by the old handles";
    EXPECT_EQ("0 -", h.Ask("find " + hs + " st", 30000)) << "the old pair is listed no more";
    // A new session reads the key: the new pair, under new handles.
    const std::string hs2 = Second(h.Ask("open " + s, 30000));
    const std::vector<std::string> now = ktest::words(h.Ask("find " + hs2 + " st", 30000));
    ASSERT_EQ(2u, now.size());
    const std::vector<std::string> handles =
        ktest::words(std::string(now[1]).replace(now[1].find(','), 1, " "));
    ASSERT_EQ(2u, handles.size()) << now[1];
    for (const std::string& o : handles)
    {
        EXPECT_NE(g[1], o);
        EXPECT_NE(g[2], o);
    }
    // The new public key is the new pair's; its private key signs.
    std::string newPub, newPriv;
    for (const std::string& o : handles)
        (h.Ask("get " + hs2 + " " + o + " 0") == "0 0200000000000000" ? newPub : newPriv) = o;
    EXPECT_NE(first, h.Ask("get " + hs2 + " " + newPub + " " + std::to_string(CKA_MODULUS)));
    EXPECT_EQ("0", h.Ask("sign " + hs2 + " " + newPriv + " rsa", 30000));

    ASSERT_EQ("0", ktest::words(k.Ask("erase st", 30000)).at(0));
    EXPECT_EQ("0 -", h.Ask("find " + hs2 + " st", 30000));
    EXPECT_EQ("60", h.Ask("sign " + hs2 + " " + newPriv + " rsa", 30000));
    EXPECT_EQ("0", h.Ask("fin"));
}

// A session that signed with a key starts its next signing with that key
// without reading the key's pair again: a pair replaced in between (another
// process erased it and made a new one at the same index) still never
// yields a signature. The signature the key makes is checked against the
// object's public values and the old handle answers CKR_KEY_HANDLE_INVALID,
// its objects dropped, for RSA and SM2 alike.
TEST_F(ObjectsChain, APairReplacedBetweenASessionsSigningsSignsNothingForTheOldHandle)
{
    Keys({{"og01", kChanged}});
    const std::string s = std::to_string(m_slots[0]);
    ktest::Worker& k = Kernel();
    ktest::Worker& h = Host();
    ASSERT_EQ("0", h.Ask("init"));
    for (const std::string alg : {"rsa", "sm2"})
    {
        SCOPED_TRACE(alg);
        const std::string label = "rp" + alg;
        const std::string hs = Second(h.Ask("open " + s, 30000));
        const std::vector<std::string> g =
            ktest::words(h.Ask("gen " + hs + " " + alg + " " + label + " 1", 60000));
        ASSERT_EQ(3u, g.size());
        ASSERT_EQ("0", g[0]);
        ASSERT_EQ("0", h.Ask("sign " + hs + " " + g[2] + " " + alg, 30000));
        ASSERT_EQ("0", h.Ask("sign " + hs + " " + g[2] + " " + alg, 30000));
        const std::vector<std::string> erased = ktest::words(k.Ask("erase " + label, 30000));
        ASSERT_EQ("0", erased.at(0));
        const std::vector<std::string> made =
            ktest::words(k.Ask("pair " + label + (alg == "sm2" ? " sm2" : ""), 60000));
        ASSERT_EQ("0", made.at(0));
        EXPECT_EQ(erased.at(1), made.at(1)) << "the new pair took the same index";
        EXPECT_EQ("60", h.Ask("sign " + hs + " " + g[2] + " " + alg, 30000));
        EXPECT_EQ("60", h.Ask("sign " + hs + " " + g[2] + " " + alg, 30000));
        EXPECT_EQ("0 -", h.Ask("find " + hs + " " + label, 30000)) << "the old pair is dropped";
        // The new pair signs under its own handle in a session opened now.
        const std::string hs2 = Second(h.Ask("open " + s, 30000));
        const std::vector<std::string> now =
            ktest::words(h.Ask("find " + hs2 + " " + label, 30000));
        ASSERT_EQ(2u, now.size());
        bool signedOnce = false;
        for (const std::string& o :
             ktest::words(std::string(now[1]).replace(now[1].find(','), 1, " ")))
            if (h.Ask("get " + hs2 + " " + o + " 0") == "0 0300000000000000")
            {
                EXPECT_EQ("0", h.Ask("sign " + hs2 + " " + o + " " + alg, 30000));
                EXPECT_EQ("0", h.Ask("sign " + hs2 + " " + o + " " + alg, 30000));
                signedOnce = true;
            }
        EXPECT_TRUE(signedOnce) << now[1];
        ASSERT_EQ("0", ktest::words(k.Ask("erase " + label, 30000)).at(0));
    }
    EXPECT_EQ("0", h.Ask("fin"));
}

// A host forks while it signs: the child initialises (the parent's state is
// not its own), signs and finalises while the parent keeps signing; the
// parent's session works on afterwards. A child that finalises without
// initialising is refused and leaves the parent's record alone.
TEST_F(ObjectsChain, AForkedChildInitialisesSignsAndFinalisesBesideItsParent)
{
    Keys({{"od01", kChanged}});
    const std::string s = std::to_string(m_slots[0]);
    ktest::Worker& h = Host();
    ASSERT_EQ("0", h.Ask("init"));
    const std::string hs = Second(h.Ask("open " + s, 30000));
    const std::vector<std::string> g = ktest::words(h.Ask("gen " + hs + " rsa fk 1", 60000));
    ASSERT_EQ("0", g.at(0));
    EXPECT_EQ("child=0", h.Ask("childfin " + hs, 30000));
    EXPECT_EQ("0", h.Ask("random " + hs, 30000));
    EXPECT_EQ("child=0 parent=0/1 random=0 sign=0",
              h.Ask("fork " + hs + " " + g[2] + " " + s + " fk 20", 150000));
    EXPECT_EQ("0", h.Ask("fin"));
}

// Labels whose characters have a blank high byte (U+2000 to U+20FF) come
// back whole through C_GetTokenInfo, blank-padded in UTF-8.
TEST_F(ObjectsChain, LabelsRoundTripThroughTheTokenInformation)
{
    Keys({{"oe01", kChanged}});
    const std::string s = std::to_string(m_slots[0]);
    ktest::Worker& k = Kernel();
    ktest::Worker& h = Host();
    ASSERT_EQ("0", h.Ask("init"));
    for (const std::u16string& label : {std::u16string(u"Bank\u20ac"), std::u16string(u"A\u2020"),
                                        std::u16string(u"\u201cKey\u201d")})
    {
        std::vector<unsigned char> utf16;
        std::string utf8;
        for (char16_t c : label)
        {
            utf16.push_back(static_cast<unsigned char>(c & 0xFF));
            utf16.push_back(static_cast<unsigned char>(c >> 8));
            if (c < 0x80)
                utf8 += static_cast<char>(c);
            else
            {
                utf8 += static_cast<char>(0xE0 | (c >> 12));
                utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                utf8 += static_cast<char>(0x80 | (c & 0x3F));
            }
        }
        utf8.resize(32, ' ');
        ASSERT_EQ("0", k.Ask("setlabel " + tqtest::toHex(utf16), 30000));
        EXPECT_EQ("0 " + tqtest::toHex(std::vector<unsigned char>(utf8.begin(), utf8.end())),
                  h.Ask("label " + s, 30000));
    }
    EXPECT_EQ("0", h.Ask("fin"));
}

// Searches by a part of a value find nothing: a one-byte CKA_ID, a CKA_LABEL
// of the first letters or empty, the first bytes of a CKA_ID; the whole
// values find the objects.
TEST_F(ObjectsChain, SearchesByShortValuesFindNothing)
{
    Keys({{"of01", kChanged}});
    const std::string s = std::to_string(m_slots[0]);
    ktest::Worker& h = Host();
    ASSERT_EQ("0", h.Ask("init"));
    const std::string hs = Second(h.Ask("open " + s, 30000));
    const std::vector<std::string> g = ktest::words(h.Ask("gen " + hs + " rsa abcdefgh 1", 60000));
    ASSERT_EQ("0", g.at(0));
    for (const std::string& o : {g[1], g[2]})
        ASSERT_EQ("0", h.Ask("setid " + hs + " " + o + " 0102030405060708", 30000));
    const std::string id = std::to_string(CKA_ID), label = std::to_string(CKA_LABEL);
    struct Case
    {
        std::string type, hex, want;
    } cases[] = {
        {id, "0102030405060708", "0 2"},
        {id, "01", "0 0"},
        {id, "01020304050607", "0 0"},
        {label, tqtest::toHex(std::vector<unsigned char>{'a', 'b'}), "0 0"},
        {label, "", "0 0"},
        {label, tqtest::toHex(std::vector<unsigned char>{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}),
         "0 2"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.want, h.Ask("findby " + hs + " " + c.type + " " + c.hex, 30000))
            << c.type << " " << c.hex;
    EXPECT_EQ("0", h.Ask("fin"));
}
