// The provider's token layer and binding in-process over the real chain: the
// staged token kernel (module 3) over the private PC/SC daemon, the reader
// driver and a simulated key, a key-daemon process (module 1) beside it. Key
// pairs are made on the key through the binding, certificates for them are
// issued by the test PKI with OpenSSL and written as token objects; the
// objects read back, the key's signatures and decryptions, the CFCA import
// and the destruction rules are checked against OpenSSL and the key's own
// state. The flow library's PIN calls are stood in for by calls that verify
// the PIN on the kernel (the key's PIN rules are the kernel's).
#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "E2eSupport.h"
#include "KernelReference.h"
#include "KernelTestRoot.h"
#include "KernelWorker.h"
#include "KeyPairReference.h"
#include "LoadTQToken.h"
#include "LoadTQUIExtend.h"
#include "P11TestUtil.h"
#include "TQAlgIds.h"
#include "TQKeyBlobs.h"
#include "TQResultCodes.h"
#include "binding/TokenCfca.h"
#include "binding/TokenCiphers.h"
#include "binding/TokenContainer.h"
#include "binding/TokenKernel.h"
#include "binding/TokenKeyPair.h"
#include "keysim_paths.h"
#include "obj_mgr/KeyHoldings.h"
#include "obj_mgr/ObjMgr.h"
#include "obj_mgr/ObjMgrState.h"
#include "obj_mgr/ObjectMap.h"
#include "obj_mgr/ObjMgrToken.h"
#include "token/LoadTokenObjects.h"
#include "util/P11Log.h"

using p11test::Bytes;
using p11test::Hex;

namespace
{
const char* const kUserPin = "246813";
const char* const kDefaultId = "1234567812345678";

// ------------------------------------------------------------ the key daemon

std::vector<void*> g_daemonHandles;

std::string daemonWork(const std::string& line)
{
    const std::vector<std::string> w = ktest::words(line);
    if (w.empty())
        return "?";
    if (w[0] == "bind")
        return std::to_string(LoadTQTokenLib(TQ_MODULE_DAEMON));
    if (w[0] == "open")
    {
        void* hs[10] = {nullptr};
        unsigned long n = 10;
        unsigned long rc = TQToken_EnumDevice(&n, hs);
        if (rc != 0 || n != 1)
            return "enum " + ktest::hexCode(rc) + " " + std::to_string(n);
        g_daemonHandles.push_back(hs[0]);
        return ktest::hexCode(TQToken_OpenDeviceByHandle(hs[0]));
    }
    return "unknown";
}

// ------------------------------------------------------------ the PIN calls

int g_dialogs = 0;

// The PIN dialog as a holder who types the right PIN.
unsigned long dialogVerify(void* device, unsigned long pinType)
{
    ++g_dialogs;
    return TQToken_VerifyPin(device, pinType, kUserPin, strlen(kUserPin));
}

unsigned long verifyGiven(void* device, unsigned long pinType, const char* pin, unsigned long len)
{
    return TQToken_VerifyPin(device, pinType, pin, len);
}

// Key handles the binding takes out of containers (their attributes 3 and
// 4) and the handles it closes, counted by a table wrapped around the
// loaders' one.
int g_keysOut = 0;
int g_keysClosed = 0;
decltype(p11_token_kernel::TQToken_GetContainerAttr) g_getContainerAttr = nullptr;
decltype(p11_token_kernel::TQToken_CloseKey) g_closeKey = nullptr;

unsigned long countedGetContainerAttr(void* c, unsigned long attr, unsigned char* out,
                                      unsigned long* len)
{
    unsigned long rc = g_getContainerAttr(c, attr, out, len);
    uint64_t handle = 0;
    if (rc == 0 && (attr == 3 || attr == 4) && out != nullptr && len != nullptr && *len == 8)
    {
        memcpy(&handle, out, sizeof handle);
        g_keysOut += handle != 0;
    }
    return rc;
}

unsigned long countedCloseKey(void* key)
{
    ++g_keysClosed;
    return g_closeKey(key);
}

// ------------------------------------------------------------ values

Bytes Value(const p11_object* obj, CK_ATTRIBUTE_TYPE type)
{
    attr_entry* e = nullptr;
    if (!template_attribute_find(obj->tmpl, type, &e))
        return Bytes{0xDE, 0xAD};  // absent
    const CK_BYTE* p = static_cast<const CK_BYTE*>(e->pValue);
    return Bytes(p, p + e->ulValueLen);
}

Bytes Text(const std::string& s, bool nul = false)
{
    Bytes b(s.begin(), s.end());
    if (nul)
        b.push_back(0);
    return b;
}

Bytes Ulong(CK_ULONG v)
{
    Bytes b(sizeof v);
    memcpy(b.data(), &v, sizeof v);
    return b;
}

Bytes Concat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes Flag(bool v)
{
    return Bytes{static_cast<unsigned char>(v ? 1 : 0)};
}

std::vector<p11_object*> Listed(dl_node* list)
{
    std::vector<p11_object*> out;
    for (dl_node* n = list; n != nullptr; n = n->next)
        out.push_back(static_cast<p11_object*>(n->data));
    return out;
}

// The objects of one class and label (the container name and a zero byte,
// or a host's label as it gave it).
std::vector<p11_object*> Objects(CK_ULONG cls, const std::string& name)
{
    std::vector<p11_object*> out;
    for (dl_node* list : {publ_token_obj_list, priv_token_obj_list})
        for (p11_object* o : Listed(list))
            if (Value(o, CKA_CLASS) == Ulong(cls) &&
                (Value(o, CKA_LABEL) == Text(name, true) || Value(o, CKA_LABEL) == Text(name)))
                out.push_back(o);
    return out;
}

p11_object* One(CK_ULONG cls, const std::string& name, const std::string& id = "")
{
    p11_object* found = nullptr;
    int count = 0;
    for (p11_object* o : Objects(cls, name))
        if (id.empty() || Value(o, CKA_ID) == Text(id, true) || Value(o, CKA_ID) == Text(id))
        {
            found = o;
            ++count;
        }
    EXPECT_EQ(1, count) << name << " " << id << " class " << cls;
    return found;
}

struct Generated
{
    CK_RV rv;
    CK_ULONG index;
    std::string container;
    Bytes first, second;  // modulus and exponent, or X and Y
};

// Public-key objects for OpenSSL.
pkref::Pkey PublicOf(const p11_object* pub)
{
    if (Value(pub, CKA_KEY_TYPE) == Ulong(CKK_SM2))
        return pkref::Sm2Public(Value(pub, CKA_SM2_X), Value(pub, CKA_SM2_Y));
    return pkref::RsaPublic(Value(pub, CKA_MODULUS), Value(pub, CKA_PUBLIC_EXPONENT));
}

bool WritePublicPem(EVP_PKEY* key, const std::string& path)
{
    FILE* f = fopen(path.c_str(), "w");
    if (f == nullptr)
        return false;
    const bool ok = PEM_write_PUBKEY(f, key) == 1;
    fclose(f);
    return ok;
}

// What OpenSSL reads of a certificate: its public key in the forms of the
// objects (the modulus, or X and Y), its serial INTEGER and its Names.
struct OpensslView
{
    Bytes modulus, exponent, x, y, serial, subject, issuer;
};

OpensslView View(const Bytes& der)
{
    OpensslView v;
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    EXPECT_NE(nullptr, x);
    if (x == nullptr)
        return v;
    auto i2d = [](auto f, const auto* obj)
    {
        unsigned char* out = nullptr;
        int n = f(obj, &out);
        Bytes b(out, out + (n > 0 ? n : 0));
        OPENSSL_free(out);
        return b;
    };
    v.serial = i2d(i2d_ASN1_INTEGER, X509_get0_serialNumber(x));
    v.subject = i2d(i2d_X509_NAME, X509_get_subject_name(x));
    v.issuer = i2d(i2d_X509_NAME, X509_get_issuer_name(x));
    EVP_PKEY* k = X509_get0_pubkey(x);
    if (EVP_PKEY_get_base_id(k) == EVP_PKEY_RSA)
    {
        v.modulus = pkref::BnParam(k, OSSL_PKEY_PARAM_RSA_N, EVP_PKEY_get_size(k));
        v.exponent = pkref::BnParam(k, OSSL_PKEY_PARAM_RSA_E, 4);
    }
    else
    {
        Bytes pub(65);
        size_t n = 0;
        EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size(), &n);
        v.x.assign(pub.begin() + 1, pub.begin() + 33);
        v.y.assign(pub.begin() + 33, pub.end());
    }
    X509_free(x);
    return v;
}

class TokenChain : public ::testing::Test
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
        m_sim =
            tqtest::StartSim("pk01", {"--unit", "pk01", "--user-pin", kUserPin, "--pin-changed"});
        ASSERT_TRUE(m_sim != nullptr);
        ASSERT_TRUE(m_control.Connect(m_sim->SocketPath()));
        ASSERT_EQ(tqtest::RunLauncher(), 0);
        ASSERT_TRUE(tqtest::WaitForKeys(1));
        m_daemon.reset(new ktest::Worker(daemonWork));
        ASSERT_EQ(m_daemon->Ask("bind"), "1");
        ASSERT_EQ(m_daemon->Ask("open"), "0");
        ASSERT_EQ(LoadTQTokenLib(TQ_MODULE_PKCS11), 1);
        m_kernelBound = true;
        void* hs[10] = {nullptr};
        unsigned long n = 10;
        ASSERT_EQ(TQToken_EnumDevice(&n, hs), 0u);
        ASSERT_EQ(n, 1u);
        m_dev = hs[0];
        ASSERT_EQ(TQToken_OpenDeviceByHandle(m_dev), 0u);
        bind(0);
        g_dialogs = 0;
        // The provider's debug lines go to the test's output.
        p11_log_set_sink([](const char* line) { fprintf(stderr, "p11: %s\n", line); });
    }

    void TearDown() override
    {
        for (obj_session* s : m_sessions)
        {
            object_mgr_find_final(s);
            object_mgr_purge_session_objects(s, OBJ_KIND_ALL);
            delete s;
        }
        m_sessions.clear();
        object_mgr_purge_token_objects();
        p11_kernel_unbind();
        if (m_dev != nullptr)
            TQToken_CloseDevice(m_dev);
        m_dev = nullptr;
        if (m_kernelBound)
            FreeTQTokenLib(TQ_MODULE_PKCS11);
        m_kernelBound = false;
        m_daemon.reset();
        EXPECT_TRUE(tqtest::StopPrivateDaemon());
        m_sim.reset();
    }

    // The binding's table from the loaders, the PIN calls stood in for.
    void bind(CK_ULONG cachePin)
    {
        fn_TQUIEx_VerifyPin = dialogVerify;
        fn_TQUIEx_VerifyPinForCSPKCS = verifyGiven;
        p11_token_kernel t;
        ASSERT_TRUE(p11_kernel_from_loaders(&t, cachePin));
        ASSERT_TRUE(p11_kernel_bind(&t));
    }

    // The bound table with its key handles counted from here on.
    void countKeys()
    {
        p11_token_kernel t = *p11_kernel();
        g_getContainerAttr = t.TQToken_GetContainerAttr;
        g_closeKey = t.TQToken_CloseKey;
        t.TQToken_GetContainerAttr = countedGetContainerAttr;
        t.TQToken_CloseKey = countedCloseKey;
        p11_kernel_unbind();
        ASSERT_TRUE(p11_kernel_bind(&t));
        g_keysOut = g_keysClosed = 0;
    }

    // The instruction bytes of the commands the key got since the log was
    // cleared.
    std::string instructions()
    {
        std::string ins;
        for (const keysim::LogLine& l : m_control.Log())
            if (l.command.size() >= 4)
                ins += (ins.empty() ? "" : " ") + l.command.substr(2, 2);
        return ins;
    }

    void login() { ASSERT_EQ(TQToken_VerifyPin(m_dev, 1, kUserPin, strlen(kUserPin)), 0u); }
    // Ends the key's security state (the kernel's next call sees it unmet).
    void logout() { ASSERT_EQ(0u, m_control.Control("reset").rfind("ok", 0)); }

    obj_session* open(CK_STATE state = CKS_RW_USER_FUNCTIONS, bool load = true)
    {
        obj_session* s = new obj_session();
        s->session_info.slotID = 0;
        s->session_info.state = state;
        s->session_info.flags =
            CKF_SERIAL_SESSION | (state >= CKS_RW_PUBLIC_SESSION ? CKF_RW_SESSION : 0);
        s->device = m_dev;
        m_sessions.push_back(s);
        if (load)
        {
            EXPECT_EQ(CKR_OK, load_token_objects(s, m_dev, 0, 0));
        }
        return s;
    }
    // The slot's last session closed: its token objects go.
    void closeAll()
    {
        for (obj_session* s : m_sessions)
        {
            object_mgr_find_final(s);
            object_mgr_purge_session_objects(s, OBJ_KIND_ALL);
            delete s;
        }
        m_sessions.clear();
        object_mgr_slot_closed(0);
    }

    Generated generate(CK_ULONG alg, const std::string& label, CK_ULONG bits, bool sign,
                       const std::string& id = "")
    {
        obj_session* s = m_sessions.empty() ? open(CKS_RW_USER_FUNCTIONS, false) : m_sessions[0];
        attr_template* publ = template_new();
        attr_template* priv = template_new();
        const CK_BYTE e[] = {1, 0, 1};
        if (alg == TQ_ALG_RSA)
        {
            template_set_ulong(publ, CKA_MODULUS_BITS, bits);
            template_set_value(publ, CKA_PUBLIC_EXPONENT, e, sizeof e);
        }
        else
            template_set_ulong(publ, CKA_SM2_BITS, bits);
        template_set_value(priv, CKA_LABEL, label.data(), label.size());
        template_set_bool(priv, CKA_SIGN, CK_TRUE);
        template_set_bool(priv, CKA_DECRYPT, sign ? CK_FALSE : CK_TRUE);
        if (!id.empty())
            template_set_value(priv, CKA_ID, id.data(), id.size());
        Generated g = {};
        char container[260] = {0};
        g.rv = alg == TQ_ALG_RSA
                   ? token_specific_rsa_generate_keypair(s, publ, priv, &g.index, container)
                   : token_specific_sm2_generate_keypair(s, publ, priv, &g.index, container);
        g.container = container;
        if (g.rv == CKR_OK)
        {
            p11_object tmp = {};
            tmp.tmpl = publ;
            g.first = Value(&tmp, alg == TQ_ALG_RSA ? CKA_MODULUS : CKA_SM2_X);
            g.second = Value(&tmp, alg == TQ_ALG_RSA ? CKA_PUBLIC_EXPONENT : CKA_SM2_Y);
            EXPECT_EQ(Text(g.container), Value(&tmp, CKA_LABEL));
        }
        template_free(publ);
        template_free(priv);
        return g;
    }

    // A certificate for the key, issued by the test PKI's RSA CA 1 (RSA keys)
    // or its SM2 root (SM2 keys).
    Bytes issue(const Generated& g, bool sm2, const std::string& cn, int serial)
    {
        pkref::Pkey pub =
            sm2 ? pkref::Sm2Public(g.first, g.second) : pkref::RsaPublic(g.first, g.second);
        const std::string name = "cert-" + cn;
        EXPECT_TRUE(WritePublicPem(pub.get(), p11test::Scratch(name + ".pub")));
        const std::string issuer =
            sm2 ? std::string("-CA ") + KEYSIM_PKI_ISSUER_DIR "/sm2root.cert.pem -CAkey " +
                      KEYSIM_PKI_ISSUER_DIR "/sm2root.key.pem -sm3 -sigopt distid:" + kDefaultId
                : std::string("-CA ") + KEYSIM_PKI_TRUSTED_DIR "/ca1.pem -CAkey " +
                      KEYSIM_PKI_ISSUER_DIR "/ca1.key.pem -sha256";
        // Version 3, as the bank's CAs issue them.
        p11test::WriteBytes(p11test::Scratch("user.ext"),
                            Text("[user]\nkeyUsage = critical, digitalSignature\n"));
        p11test::Openssl("x509 -new -subj '/C=CN/O=Keysim/CN=" + cn + "' -force_pubkey " + name +
                         ".pub " + issuer + " -set_serial " + std::to_string(serial) +
                         " -extfile user.ext -extensions user -days 30 -outform DER -out " + name +
                         ".der");
        return p11test::ReadBytes(p11test::Scratch(name + ".der"));
    }

    CK_RV writeCert(obj_session* s, const Bytes& der, const std::string& label)
    {
        OpensslView v = View(der);
        const CK_ULONG cls = CKO_CERTIFICATE, type = CKC_X_509;
        const CK_BBOOL yes = CK_TRUE;
        CK_ATTRIBUTE a[] = {{CKA_CLASS, const_cast<CK_ULONG*>(&cls), sizeof cls},
                            {CKA_CERTIFICATE_TYPE, const_cast<CK_ULONG*>(&type), sizeof type},
                            {CKA_TOKEN, const_cast<CK_BBOOL*>(&yes), 1},
                            {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
                            {CKA_SUBJECT, v.subject.data(), v.subject.size()},
                            {CKA_VALUE, const_cast<unsigned char*>(der.data()), der.size()}};
        CK_OBJECT_HANDLE h = 0;
        return object_mgr_add(s, a, 6, &h);
    }

    // C_CreateObject of a token object from (type, value) pairs.
    CK_RV create(obj_session* s, const std::vector<std::pair<CK_ATTRIBUTE_TYPE, Bytes>>& values,
                 CK_OBJECT_HANDLE* handle = nullptr)
    {
        std::vector<CK_ATTRIBUTE> a;
        for (const auto& v : values)
            a.push_back({v.first, const_cast<unsigned char*>(v.second.data()), v.second.size()});
        CK_OBJECT_HANDLE h = 0;
        const CK_RV rv = object_mgr_add(s, a.data(), a.size(), &h);
        if (handle != nullptr)
            *handle = h;
        return rv;
    }

    CK_ULONG containerStatus(const std::string& name)
    {
        CK_ULONG status = 0;
        EXPECT_EQ(0u, TQGetContainerStatus(m_dev, name.c_str(), &status)) << name;
        return status;
    }

    std::vector<std::string> containers()
    {
        std::vector<std::string> names;
        unsigned long index = 0;
        void* c = nullptr;
        while (TQToken_EnumContainer(m_dev, 0xFF, &index, &c) == 0)
        {
            char name[260] = {0};
            unsigned long n = sizeof name;
            if (TQToken_GetContainerAttr(c, 0, reinterpret_cast<unsigned char*>(name), &n) == 0)
                names.push_back(name);
        }
        return names;
    }

    // The key's own list of its key pairs ("NN:type ...").
    std::string keyPairs() { return m_control.InfoValue("keypairs"); }
    bool hasPair(CK_ULONG index)
    {
        char nn[8];
        snprintf(nn, sizeof nn, "%02lu:", index);
        return (" " + keyPairs()).find(std::string(" ") + nn) != std::string::npos;
    }
    std::unique_ptr<keysim::SimProcess> m_sim;
    keysim::KeysimClient m_control;
    std::unique_ptr<ktest::Worker> m_daemon;
    void* m_dev = nullptr;
    bool m_kernelBound = false;
    std::vector<obj_session*> m_sessions;
};
}  // namespace

// Containers with RSA-1024, RSA-2048 and SM2 pairs made through the binding
// and certificates of the test PKI written as token objects: a new session
// lists each key as the tables say, each certificate byte for byte, the key
// values as OpenSSL reads them from the certificates; a second session adds
// no duplicates.
TEST_F(TokenChain, ContainersBecomeTheObjectsOfTheirTables)
{
    login();
    struct Made
    {
        const char* name;
        CK_ULONG alg, bits;
        Generated g;
        Bytes der;
    } made[] = {{"rsa1k", TQ_ALG_RSA, 1024, {}, {}},
                {"rsa2k", TQ_ALG_RSA, 2048, {}, {}},
                {"sm2c", TQ_ALG_SM2, 256, {}, {}}};
    int serial = 101;
    for (Made& m : made)
    {
        m.g = generate(m.alg, m.name, m.bits, true);
        ASSERT_EQ(CKR_OK, m.g.rv) << m.name;
        EXPECT_EQ(m.name, m.g.container);
        EXPECT_EQ(4u, containerStatus(m.name)) << "a key pair bound";
        m.der = issue(m.g, m.alg == TQ_ALG_SM2, m.name, serial++);
    }
    closeAll();
    obj_session* s = open();
    // Status 4: key objects only, the private keys without a subject.
    EXPECT_EQ(3u, dlist_length(publ_token_obj_list));
    EXPECT_EQ(3u, dlist_length(priv_token_obj_list));
    for (Made& m : made)
    {
        ASSERT_NE(nullptr, One(CKO_PRIVATE_KEY, m.name));
        EXPECT_EQ(Bytes(), Value(One(CKO_PRIVATE_KEY, m.name), CKA_SUBJECT));
        ASSERT_EQ(CKR_OK, writeCert(s, m.der, m.name)) << m.name;
        EXPECT_EQ(5u, containerStatus(m.name)) << "the signature key's certificate";
    }
    closeAll();
    open();
    open();  // a second session on the slot
    EXPECT_EQ(6u, dlist_length(publ_token_obj_list));
    EXPECT_EQ(3u, dlist_length(priv_token_obj_list));
    for (Made& m : made)
    {
        SCOPED_TRACE(m.name);
        const bool sm2 = m.alg == TQ_ALG_SM2;
        const std::string id = std::string(m.name) + "#1";
        p11_object* pub = One(CKO_PUBLIC_KEY, m.name);
        p11_object* priv = One(CKO_PRIVATE_KEY, m.name);
        p11_object* cert = One(CKO_CERTIFICATE, m.name);
        ASSERT_TRUE(pub && priv && cert);
        const OpensslView v = View(m.der);
        EXPECT_EQ(sm2 ? 19u : 18u, template_get_count(pub->tmpl));
        // The table's 21 or 20, and CKA_ALWAYS_SENSITIVE and
        // CKA_NEVER_EXTRACTABLE that object creation derives.
        EXPECT_EQ(sm2 ? 23u : 22u, template_get_count(priv->tmpl));
        EXPECT_EQ(Flag(true), Value(priv, CKA_ALWAYS_SENSITIVE));
        EXPECT_EQ(Flag(false), Value(priv, CKA_NEVER_EXTRACTABLE));
        EXPECT_EQ(11u, template_get_count(cert->tmpl));
        for (p11_object* o : {pub, priv, cert})
        {
            EXPECT_EQ(Text(m.name), Value(o, CKA_LABEL)) << "the name's characters alone";
            EXPECT_EQ(Text(id, true), Value(o, CKA_ID));
            EXPECT_EQ(Flag(true), Value(o, CKA_TOKEN));
            EXPECT_EQ(m.g.index, o->key_index);
            EXPECT_STREQ(m.name, o->container_name);
        }
        EXPECT_EQ(Ulong(sm2 ? CKK_SM2 : CKK_RSA), Value(pub, CKA_KEY_TYPE));
        EXPECT_EQ(Flag(false), Value(pub, CKA_ENCRYPT)) << "a signature key";
        EXPECT_EQ(Flag(true), Value(pub, CKA_VERIFY));
        EXPECT_EQ(Flag(false), Value(priv, CKA_DECRYPT));
        EXPECT_EQ(Flag(true), Value(priv, CKA_SIGN));
        EXPECT_EQ(Flag(true), Value(priv, CKA_PRIVATE));
        EXPECT_EQ(Bytes(), Value(pub, CKA_START_DATE));
        if (sm2)
        {
            EXPECT_EQ(Hex(v.x), Hex(Value(pub, CKA_SM2_X)));
            EXPECT_EQ(Hex(v.y), Hex(Value(pub, CKA_SM2_Y)));
            EXPECT_EQ(Hex(v.x), Hex(Value(priv, CKA_SM2_X)));
            EXPECT_EQ(Ulong(256), Value(pub, CKA_SM2_BITS));
            EXPECT_EQ(Text("ChinaSM2Curve"), Value(pub, CKA_SM2_CURVE));
        }
        else
        {
            EXPECT_EQ(Hex(v.modulus), Hex(Value(pub, CKA_MODULUS)));
            EXPECT_EQ(Hex(v.modulus), Hex(Value(priv, CKA_MODULUS)));
            EXPECT_EQ("00010001", Hex(Value(pub, CKA_PUBLIC_EXPONENT)));
            EXPECT_EQ(Ulong(m.bits), Value(pub, CKA_MODULUS_BITS));
        }
        EXPECT_EQ(Hex(m.der), Hex(Value(cert, CKA_VALUE))) << "byte for byte";
        EXPECT_EQ(Hex(v.serial), Hex(Value(cert, CKA_SERIAL_NUMBER)));
        EXPECT_EQ(Hex(v.subject), Hex(Value(cert, CKA_SUBJECT)));
        EXPECT_EQ(Hex(v.issuer), Hex(Value(cert, CKA_ISSUER)));
        EXPECT_EQ(Hex(v.subject), Hex(Value(priv, CKA_SUBJECT)));
        EXPECT_EQ(Ulong(CKC_X_509), Value(cert, CKA_CERTIFICATE_TYPE));
    }
}

// The key signs and decrypts with the key of the object's card key index:
// RSA and SM2 signatures verified by OpenSSL (SM2 with Z of the default id),
// OpenSSL's ciphertexts decrypted; an exchange-key object signs with the
// exchange key.
TEST_F(TokenChain, SignaturesAndDecryptionsAreCheckedByOpenssl)
{
    login();
    for (CK_ULONG alg : {TQ_ALG_RSA, TQ_ALG_SM2})
    {
        const std::string name = alg == TQ_ALG_RSA ? "ops" : "sm2ops";
        const CK_ULONG bits = alg == TQ_ALG_RSA ? 2048 : 256;
        ASSERT_EQ(CKR_OK, generate(alg, name, bits, true).rv);
        ASSERT_EQ(CKR_OK, generate(alg, name, bits, false, name + "#2").rv)
            << "the exchange pair joins the container";
    }
    closeAll();
    obj_session* s = open();
    const Bytes msg = pkref::Random(100);
    const Bytes digest = pkref::Digest("SHA256", msg);
    for (const char* role : {"#1", "#2"})
    {
        SCOPED_TRACE(role);
        p11_object* priv = One(CKO_PRIVATE_KEY, "ops", std::string("ops") + role);
        p11_object* pub = One(CKO_PUBLIC_KEY, "ops", std::string("ops") + role);
        p11_object* other = One(CKO_PUBLIC_KEY, "ops", role[1] == '1' ? "ops#2" : "ops#1");
        ASSERT_TRUE(priv && pub && other);
        Bytes sig(256);
        CK_ULONG len = sig.size();
        ASSERT_EQ(CKR_OK, token_specific_rsa_sign(s, TQ_ALG_SHA256, digest.data(), digest.size(),
                                                  sig.data(), &len, priv));
        sig.resize(len);
        EXPECT_TRUE(pkref::RsaVerifyDigest(PublicOf(pub).get(), "SHA256", digest, sig));
        EXPECT_FALSE(pkref::RsaVerifyDigest(PublicOf(other).get(), "SHA256", digest, sig))
            << "the object's own key signed";

        p11_object* sm2priv = One(CKO_PRIVATE_KEY, "sm2ops", std::string("sm2ops") + role);
        p11_object* sm2pub = One(CKO_PUBLIC_KEY, "sm2ops", std::string("sm2ops") + role);
        ASSERT_TRUE(sm2priv && sm2pub);
        for (const Bytes& m : {msg, Bytes()})
        {
            Bytes rs(64);
            len = rs.size();
            ASSERT_EQ(CKR_OK,
                      token_specific_sm2_sign(s, 0, m.data(), m.size(), rs.data(), &len, sm2priv));
            ASSERT_EQ(64u, len);
            EXPECT_TRUE(pkref::Sm2VerifyMessage(PublicOf(sm2pub).get(), kDefaultId, m, rs))
                << m.size();
            EXPECT_EQ(CKR_OK,
                      token_specific_sm2_verify(s, m.data(), m.size(), rs.data(), 64, sm2pub));
            // A signature that does not verify is invalid (no failure).
            rs[10] ^= 1;
            EXPECT_EQ(CKR_SIGNATURE_INVALID,
                      token_specific_sm2_verify(s, m.data(), m.size(), rs.data(), 64, sm2pub));
        }
    }
    // Decryption by the exchange keys of OpenSSL's ciphertexts.
    p11_object* rsaExchange = One(CKO_PRIVATE_KEY, "ops", "ops#2");
    const Bytes secret = pkref::Random(40);
    const Bytes c = pkref::RsaEncrypt(PublicOf(One(CKO_PUBLIC_KEY, "ops", "ops#2")).get(), secret);
    Bytes plain(256);
    CK_ULONG len = plain.size();
    ASSERT_EQ(CKR_OK, token_specific_rsa_crypt(s, 6, c.data(), c.size(), plain.data(), &len,
                                               rsaExchange, 2));
    plain.resize(len);
    EXPECT_EQ(Hex(secret), Hex(plain));

    p11_object* sm2Exchange = One(CKO_PRIVATE_KEY, "sm2ops", "sm2ops#2");
    const Bytes sc = pkref::DerToC1C3C2(
        pkref::Sm2EncryptDer(PublicOf(One(CKO_PUBLIC_KEY, "sm2ops", "sm2ops#2")).get(), secret));
    ASSERT_FALSE(sc.empty());
    plain.assign(256, 0);
    len = plain.size();
    ASSERT_EQ(CKR_OK, token_specific_sm2_crypt(s, sc.data(), sc.size(), plain.data(), &len,
                                               sm2Exchange, 2));
    plain.resize(len);
    EXPECT_EQ(Hex(secret), Hex(plain));

    // SM3 through the kernel is OpenSSL's.
    Bytes sm3(32);
    len = sm3.size();
    ASSERT_EQ(CKR_OK, token_specific_sm3_hash(s, msg.data(), msg.size(), sm3.data(), &len));
    EXPECT_EQ(Hex(pkref::Digest("SM3", msg)), Hex(sm3));

    // Without the PIN state the PIN is assured first: with CachePIN 0 the
    // dialog once, and the same call signs.
    logout();
    g_dialogs = 0;
    Bytes sig(256);
    len = sig.size();
    EXPECT_EQ(CKR_OK, token_specific_rsa_sign(s, TQ_ALG_SHA256, digest.data(), digest.size(),
                                              sig.data(), &len, rsaExchange));
    EXPECT_EQ(1, g_dialogs);
    // With CachePIN 1 and no PIN cached: a failure at once, no dialog; a
    // decryption reports the host's code.
    logout();
    bind(1);
    ASSERT_EQ(0u, TQToken_WriteShmPin(m_dev, nullptr, 0));
    g_dialogs = 0;
    len = sig.size();
    EXPECT_EQ(CKR_FUNCTION_FAILED,
              token_specific_rsa_sign(s, TQ_ALG_SHA256, digest.data(), digest.size(), sig.data(),
                                      &len, rsaExchange));
    plain.assign(256, 0);
    len = plain.size();
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, token_specific_rsa_crypt(s, 6, c.data(), c.size(),
                                                               plain.data(), &len, rsaExchange, 2));
    EXPECT_EQ(0, g_dialogs);
    EXPECT_EQ("0", m_control.InfoValue("security")) << "nothing verified";
}

// A signing's card key held open: the container file, the length and the
// point are read once, then each RSA and SM2 signature sends the key its
// signing command alone and OpenSSL verifies it. A key reset since (by
// another process) gets the PIN assured and signs in the same call; an
// object that names another card key does not use the held one; a pulled
// key fails the signature. Every key handle taken out is closed.
TEST_F(TokenChain, AHeldKeySignsWithTheSigningCommandAlone)
{
    login();
    ASSERT_EQ(CKR_OK, generate(TQ_ALG_RSA, "held", 2048, true).rv);
    ASSERT_EQ(CKR_OK, generate(TQ_ALG_SM2, "heldsm2", 256, true).rv);
    closeAll();
    obj_session* s = open();
    countKeys();
    p11_object* priv = One(CKO_PRIVATE_KEY, "held");
    p11_object* pub = One(CKO_PUBLIC_KEY, "held");
    p11_object* sm2priv = One(CKO_PRIVATE_KEY, "heldsm2");
    p11_object* sm2pub = One(CKO_PUBLIC_KEY, "heldsm2");
    ASSERT_TRUE(priv && pub && sm2priv && sm2pub);
    p11_held_key rsa = {}, sm2 = {};
    ASSERT_EQ(CKR_OK, p11_held_key_open(s, priv, false, &rsa));
    EXPECT_EQ(2048u, rsa.bits);
    ASSERT_EQ(CKR_OK, p11_held_key_open(s, sm2priv, true, &sm2));

    const Bytes msg = pkref::Random(100);
    const Bytes digest = pkref::Digest("SHA256", msg);
    auto signRsa = [&](p11_object* key, CK_RV want)
    {
        Bytes sig(256);
        CK_ULONG len = sig.size();
        ASSERT_EQ(want, token_specific_rsa_sign(s, TQ_ALG_SHA256, digest.data(), digest.size(),
                                                sig.data(), &len, key, &rsa));
        sig.resize(len);
        if (want == CKR_OK)
        {
            EXPECT_TRUE(pkref::RsaVerifyDigest(PublicOf(pub).get(), "SHA256", digest, sig));
        }
    };
    ASSERT_EQ(0u, m_control.Control("log clear").rfind("ok", 0));
    for (const Bytes& m : {msg, Bytes(), msg})
    {
        signRsa(priv, CKR_OK);
        Bytes rs(64);
        CK_ULONG len = rs.size();
        ASSERT_EQ(CKR_OK, token_specific_sm2_sign(s, 0, m.data(), m.size(), rs.data(), &len,
                                                  sm2priv, &sm2));
        EXPECT_TRUE(pkref::Sm2VerifyMessage(PublicOf(sm2pub).get(), kDefaultId, m, rs)) << m.size();
    }
    EXPECT_EQ("86 86 86 86 86 86", instructions());

    // Reset: refused, the PIN dialog once, signed in the same call.
    logout();
    g_dialogs = 0;
    ASSERT_EQ(0u, m_control.Control("log clear").rfind("ok", 0));
    signRsa(priv, CKR_OK);
    EXPECT_EQ(1, g_dialogs);
    const std::string ins = instructions();
    EXPECT_EQ(0u, ins.rfind("86 0C ", 0)) << ins;
    EXPECT_EQ(ins.size() - 3, ins.rfind(" 86")) << ins;

    // An object of another card key index: the held key is not its key.
    p11_object other = *priv;
    other.key_index = P11_KEY_INDEX_MAX;
    signRsa(&other, CKR_FUNCTION_FAILED);

    p11_held_key_close(&rsa);
    p11_held_key_close(&sm2);
    EXPECT_EQ(nullptr, rsa.handle);
    EXPECT_GT(g_keysOut, 0);
    EXPECT_EQ(g_keysOut, g_keysClosed);

    // Pulled after the key was opened: the signature fails, the handle
    // still closes.
    ASSERT_EQ(CKR_OK, p11_held_key_open(s, priv, false, &rsa));
    ASSERT_EQ(0u, m_control.Control("unplug").rfind("ok", 0));
    signRsa(priv, CKR_FUNCTION_FAILED);
    p11_held_key_close(&rsa);
    EXPECT_EQ(g_keysOut, g_keysClosed);
    ASSERT_EQ(0u, m_control.Control("plug").rfind("ok", 0));
}

// A session's load keeps the card key of each pair it reads: the start of
// a signature with such a pair reads nothing, and the kept card key signs
// with the signing command alone (OpenSSL verifies), RSA and SM2; each card
// key is taken once. A pair forgotten (either half names it) is read again
// at the next start. Every card key handle the load and the reads took out
// is closed once the session ends.
TEST_F(TokenChain, ThePairsALoadReadSignWithoutAnotherRead)
{
    login();
    ASSERT_EQ(CKR_OK, generate(TQ_ALG_RSA, "once", 2048, true).rv);
    ASSERT_EQ(CKR_OK, generate(TQ_ALG_SM2, "oncesm2", 256, true).rv);
    closeAll();
    countKeys();
    obj_session* s = open();
    p11_object* priv = One(CKO_PRIVATE_KEY, "once");
    p11_object* pub = One(CKO_PUBLIC_KEY, "once");
    p11_object* sm2priv = One(CKO_PRIVATE_KEY, "oncesm2");
    p11_object* sm2pub = One(CKO_PUBLIC_KEY, "oncesm2");
    ASSERT_TRUE(priv && pub && sm2priv && sm2pub);
    CK_OBJECT_HANDLE hPriv = 0, hSm2 = 0;
    ASSERT_EQ(CKR_OK, object_map_add(priv, &hPriv));
    ASSERT_EQ(CKR_OK, object_map_add(sm2priv, &hSm2));

    ASSERT_EQ(0u, m_control.Control("log clear").rfind("ok", 0));
    EXPECT_EQ(CKR_OK, object_mgr_check_signing_key(s, hPriv));
    EXPECT_EQ(CKR_OK, object_mgr_check_signing_key(s, hSm2));
    p11_held_key rsa = {}, sm2 = {}, again = {};
    ASSERT_TRUE(p11_holdings_take(s, priv, &rsa));
    ASSERT_EQ(CKR_OK, p11_held_key_ready(s, &rsa, false));
    EXPECT_EQ(2048u, rsa.bits);
    ASSERT_TRUE(p11_holdings_take(s, sm2priv, &sm2));
    ASSERT_EQ(CKR_OK, p11_held_key_ready(s, &sm2, true));
    EXPECT_FALSE(p11_holdings_take(s, pub, &again)) << "the pair's card key is taken once";
    EXPECT_EQ("", instructions()) << "the load read both pairs";

    const Bytes msg = pkref::Random(100);
    const Bytes digest = pkref::Digest("SHA256", msg);
    Bytes sig(256), rs(64);
    CK_ULONG len = sig.size();
    ASSERT_EQ(CKR_OK, token_specific_rsa_sign(s, TQ_ALG_SHA256, digest.data(), digest.size(),
                                              sig.data(), &len, priv, &rsa));
    sig.resize(len);
    EXPECT_TRUE(pkref::RsaVerifyDigest(PublicOf(pub).get(), "SHA256", digest, sig));
    len = rs.size();
    ASSERT_EQ(CKR_OK, token_specific_sm2_sign(s, 0, msg.data(), msg.size(), rs.data(), &len,
                                              sm2priv, &sm2));
    EXPECT_TRUE(pkref::Sm2VerifyMessage(PublicOf(sm2pub).get(), kDefaultId, msg, rs));
    EXPECT_EQ("86 86", instructions());

    // Back into the holdings, then forgotten through the other half: the
    // next start reads the pair again (and keeps what it opened).
    p11_identity id;
    ASSERT_TRUE(p11_identity_of(priv, &id));
    p11_holdings_note(s, id, &rsa);
    EXPECT_EQ(nullptr, rsa.handle) << "the holdings took it";
    p11_holdings_forget_object(pub);
    EXPECT_FALSE(p11_holdings_known(s, priv));
    ASSERT_EQ(0u, m_control.Control("log clear").rfind("ok", 0));
    EXPECT_EQ(CKR_OK, object_mgr_check_signing_key(s, hPriv));
    EXPECT_NE("", instructions()) << "the pair is read again";
    EXPECT_TRUE(p11_holdings_known(s, priv));

    p11_held_key_close(&sm2);
    closeAll();
    EXPECT_GT(g_keysOut, 0);
    EXPECT_EQ(g_keysOut, g_keysClosed);
}

// A generation beside two RSA containers, an SM2 container of status 5 and
// the container a host made for a token public key (no key pair in it yet)
// keeps all four; a label naming a container that holds the role is refused
// before anything is generated, the old pair bound as before.
TEST_F(TokenChain, GenerationDeletesNoContainer)
{
    login();
    const Generated a = generate(TQ_ALG_RSA, "rsa-a", 1024, true);
    ASSERT_EQ(CKR_OK, a.rv);
    ASSERT_EQ(CKR_OK, generate(TQ_ALG_RSA, "rsa-b", 1024, true).rv);
    ASSERT_EQ(CKR_OK, generate(TQ_ALG_SM2, "sm2-c", 256, true).rv);
    ASSERT_EQ(0u, TQSetContainerStatus(m_dev, "sm2-c", 5));
    Bytes modulus = pkref::Random(128);
    modulus[0] |= 0x80;
    // A token public key without its pair on the key is refused and makes
    // no container; another program's container without keys fills a place.
    EXPECT_EQ(CKR_FUNCTION_FAILED, create(m_sessions[0], {{CKA_CLASS, Ulong(CKO_PUBLIC_KEY)},
                                                          {CKA_KEY_TYPE, Ulong(CKK_RSA)},
                                                          {CKA_TOKEN, Flag(true)},
                                                          {CKA_LABEL, Text("host-pub")},
                                                          {CKA_MODULUS, modulus},
                                                          {CKA_PUBLIC_EXPONENT, Bytes{1, 0, 1}}}));
    ASSERT_EQ((std::vector<std::string>{"rsa-a", "rsa-b", "sm2-c"}), containers());
    void* made = nullptr;
    ASSERT_EQ(0u, TQToken_CreateContainer(m_dev, "host-pub", 1, &made));
    TQToken_CloseContainer(made);
    ASSERT_EQ((std::vector<std::string>{"rsa-a", "rsa-b", "sm2-c", "host-pub"}), containers());
    const Generated d = generate(TQ_ALG_RSA, "rsa-d", 1024, false);
    ASSERT_EQ(CKR_OK, d.rv);
    EXPECT_EQ((std::vector<std::string>{"rsa-a", "rsa-b", "sm2-c", "host-pub", "rsa-d"}),
              containers());
    // The key holds five containers: the empty one makes room for the last.
    void* hostPub = nullptr;
    ASSERT_EQ(0u, TQToken_OpenContainer(m_dev, "host-pub", &hostPub));
    ASSERT_EQ(0u, TQToken_DeleteContainerByHandle(hostPub));
    EXPECT_EQ(5u, containerStatus("sm2-c"));

    // A label whose container holds a pair in the role names no new one.
    const std::string before = keyPairs();
    const Generated again = generate(TQ_ALG_RSA, "rsa-a", 1024, true);
    EXPECT_EQ(CKR_TEMPLATE_INCONSISTENT, again.rv);
    EXPECT_EQ(before, keyPairs()) << "nothing generated";
    closeAll();
    open();
    p11_object* pub = One(CKO_PUBLIC_KEY, "rsa-a");
    ASSERT_NE(nullptr, pub);
    EXPECT_EQ(a.index, pub->key_index);
    EXPECT_EQ(Hex(a.first), Hex(Value(pub, CKA_MODULUS))) << "the old binding";
    // A 129-byte label: the first 127 bytes name the container.
    const std::string longLabel(129, 'L');
    const Generated cut = generate(TQ_ALG_SM2, longLabel, 256, true);
    ASSERT_EQ(CKR_OK, cut.rv);
    EXPECT_EQ(std::string(127, 'L'), cut.container);
}

// A CFCA SM2 envelope made with OpenSSL under the container's exchange key
// imports its key pair into the key; plaintexts of 95 and 97 bytes and
// envelopes of the wrong length are refused before anything is imported.
TEST_F(TokenChain, CfcaSm2EnvelopesImport)
{
    login();
    ASSERT_EQ(CKR_OK, generate(TQ_ALG_SM2, "cfca", 256, false).rv);
    closeAll();
    open();
    p11_object* exchPub = One(CKO_PUBLIC_KEY, "cfca");
    ASSERT_NE(nullptr, exchPub);
    void* c = nullptr;
    ASSERT_EQ(0u, TQToken_OpenContainer(m_dev, "cfca", &c));
    CK_ULONG handle = 0;
    ASSERT_EQ(0u, p11_container_number(c, 4, &handle));
    TQToken_CloseContainer(c);
    void* exch = reinterpret_cast<void*>(handle);

    pkref::Pkey pair = pkref::Sm2Generate();
    const pkref::Sm2Parts parts = pkref::PartsOfSm2(pair.get());
    const Bytes plain = Concat(Concat(parts.x, parts.y), parts.d);
    auto envelope = [&](const Bytes& p, int extra)
    {
        Bytes ct = pkref::DerToC1C3C2(pkref::Sm2EncryptDer(PublicOf(exchPub).get(), p));
        Bytes e = {0x04, 0x81, static_cast<unsigned char>(ct.size())};
        e.insert(e.end(), ct.begin(), ct.end());
        if (extra > 0)
            e.push_back(0);
        if (extra < 0)
            e.pop_back();
        return e;
    };
    const std::string before = keyPairs();
    struct Refused
    {
        const char* what;
        Bytes envelope;
    } refused[] = {{"95-byte plaintext", envelope(Bytes(plain.begin(), plain.end() - 1), 0)},
                   {"97-byte plaintext", envelope(Concat(plain, Bytes{7}), 0)},
                   {"one byte more", envelope(plain, 1)},
                   {"one byte less", envelope(plain, -1)}};
    for (const Refused& r : refused)
    {
        CK_BYTE blob[200];
        CK_ULONG blobLen = sizeof blob;
        void* key = nullptr;
        EXPECT_EQ(CKR_ARGUMENTS_BAD,
                  ImportEncKeyPairs_CFCA(m_dev, exch, TQ_ALG_SM2, 256, 1, r.envelope.data(),
                                         r.envelope.size(), blob, &blobLen, &key))
            << r.what;
        EXPECT_EQ(nullptr, key);
    }
    EXPECT_EQ(before, keyPairs()) << "nothing imported";

    const Bytes good = envelope(plain, 0);
    CK_BYTE blob[200];
    CK_ULONG blobLen = sizeof blob;
    void* key = nullptr;
    ASSERT_EQ(CKR_OK, ImportEncKeyPairs_CFCA(m_dev, exch, TQ_ALG_SM2, 256, 1, good.data(),
                                             good.size(), blob, &blobLen, &key));
    ASSERT_EQ(200u, blobLen);
    _SM2KEYPAIRBLOB b;
    memcpy(&b, blob, sizeof b);
    EXPECT_EQ(256u, b.BitLen);
    EXPECT_EQ(Hex(parts.d), Hex(Bytes(b.PrivateKey + 32, b.PrivateKey + 64)));
    // The key holds the pair: its public point is the envelope's.
    _SM2PUBLICKEYBLOB pub;
    unsigned long n = sizeof pub;
    ASSERT_EQ(0u, TQToken_GetKeyAttr(key, nullptr, 2, reinterpret_cast<unsigned char*>(&pub), &n));
    EXPECT_EQ(Hex(parts.x), Hex(Bytes(pub.XCoordinate + 32, pub.XCoordinate + 64)));
    EXPECT_EQ(Hex(parts.y), Hex(Bytes(pub.YCoordinate + 32, pub.YCoordinate + 64)));
    CK_ULONG index = 0;
    ASSERT_EQ(0u, p11_key_number(key, 5, &index));
    EXPECT_TRUE(hasPair(index)) << keyPairs();
    TQToken_CloseKey(key);
    TQToken_CloseKey(exch);
}

// Destroying token objects: refused in a read-only session; a refused PIN
// keeps the object and the key's pair; a destroyed private key's pair is
// erased from the key (its index answers "no key pair", 6A 82) and its
// container goes with its last pair.
TEST_F(TokenChain, DestroyRules)
{
    login();
    const Generated g = generate(TQ_ALG_RSA, "del", 1024, true);
    ASSERT_EQ(CKR_OK, g.rv);
    closeAll();
    obj_session* ro = open(CKS_RO_USER_FUNCTIONS);
    ASSERT_EQ(CKR_OK, object_mgr_find_init(ro, nullptr, 0));
    ASSERT_EQ(2u, ro->find_count);
    CK_OBJECT_HANDLE privHandle = 0;
    for (CK_ULONG i = 0; i < ro->find_count; ++i)
    {
        p11_object* o = nullptr;
        ASSERT_EQ(CKR_OK, object_mgr_find_in_map1(ro->find_list[i], &o));
        if (object_is_priKey_object(o))
            privHandle = ro->find_list[i];
    }
    object_mgr_find_final(ro);
    ASSERT_NE(0u, privHandle);
    EXPECT_EQ(CKR_SESSION_READ_ONLY, object_mgr_destroy_object(ro, privHandle));

    obj_session* rw = open(CKS_RW_USER_FUNCTIONS, false);
    bind(1);  // the process's cached PIN, of which there is none
    ASSERT_EQ(0u, TQToken_WriteShmPin(m_dev, nullptr, 0));
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, object_mgr_destroy_object(rw, privHandle));
    p11_object* still = nullptr;
    EXPECT_EQ(CKR_OK, object_mgr_find_in_map1(privHandle, &still)) << "the object stays";
    EXPECT_TRUE(hasPair(g.index));

    ASSERT_EQ(0u, TQToken_WriteShmPin(m_dev, kUserPin, strlen(kUserPin)));
    EXPECT_EQ(CKR_OK, object_mgr_destroy_object(rw, privHandle));
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, object_mgr_find_in_map1(privHandle, &still));
    EXPECT_FALSE(hasPair(g.index)) << keyPairs();
    EXPECT_EQ(std::vector<std::string>{}, containers()) << "the container went with its pair";
    // The public key of that index stands for nothing on the key any more.
    p11_object* pub = One(CKO_PUBLIC_KEY, "del");
    ASSERT_NE(nullptr, pub);
    CK_OBJECT_HANDLE pubHandle = 0;
    ASSERT_EQ(CKR_OK, object_mgr_find_init(rw, nullptr, 0));
    object_mgr_find_final(rw);
    ASSERT_EQ(CKR_OK, object_mgr_find_in_map2_forPublicObj(pub, &pubHandle));
    EXPECT_EQ(CKR_OK, object_mgr_destroy_object(rw, pubHandle));
    closeAll();
    open();
    EXPECT_EQ(0u, dlist_length(publ_token_obj_list));
    EXPECT_EQ(0u, dlist_length(priv_token_obj_list));
    // The index is free again: the next pair takes it.
    login();
    const Generated next = generate(TQ_ALG_RSA, "next", 1024, true);
    ASSERT_EQ(CKR_OK, next.rv);
    EXPECT_EQ(g.index, next.index);
}

// CKA_ID set on a token public key goes into the key's record: the next
// session's three objects carry it, each once; searches by CKA_LABEL and
// CKA_ID without the names' zero byte find the objects. Each flag of the
// public key changed in turn reads back after the key is read again, and so
// do the flags not changed (the record held none of them: the pair was made
// on the key). One of CKA_ENCRYPT, CKA_VERIFY, CKA_WRAP and
// CKA_VERIFY_RECOVER stays TRUE throughout: a record without any of them
// reads as one its private key wrote alone.
TEST_F(TokenChain, RecordsCarryTheIdAndFlagsAndSearchesFindTheNames)
{
    login();
    const Generated g = generate(TQ_ALG_RSA, "L", 1024, true);
    ASSERT_EQ(CKR_OK, g.rv);
    obj_session* s = open();
    ASSERT_EQ(CKR_OK, writeCert(s, issue(g, false, "L", 7), "L"));
    closeAll();
    s = open();
    p11_object* pub = One(CKO_PUBLIC_KEY, "L");
    ASSERT_NE(nullptr, pub);
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(CKR_OK, object_mgr_find_init(s, nullptr, 0));
    object_mgr_find_final(s);
    ASSERT_EQ(CKR_OK, object_mgr_find_in_map2_forPublicObj(pub, &h));
    CK_BYTE newId[] = {'x', '#', '1'};
    CK_ATTRIBUTE set = {CKA_ID, newId, sizeof newId};
    ASSERT_EQ(CKR_OK, object_mgr_set_attribute_values(s, h, &set, 1));
    CK_BYTE record[P11_RECORD_LEN];
    ASSERT_EQ(CKR_OK, p11_record_read(m_dev, g.index, record));
    EXPECT_EQ("78233100", Hex(record, 4)) << "the stored ID";

    // A second session on the slot: the objects are updated in place.
    open();
    EXPECT_EQ(2u, dlist_length(publ_token_obj_list));
    EXPECT_EQ(1u, dlist_length(priv_token_obj_list));
    closeAll();
    s = open();
    open();
    EXPECT_EQ(2u, dlist_length(publ_token_obj_list)) << "no duplicates";
    EXPECT_EQ(1u, dlist_length(priv_token_obj_list));
    for (CK_ULONG cls : {CKO_PUBLIC_KEY, CKO_PRIVATE_KEY, CKO_CERTIFICATE})
    {
        p11_object* o = One(cls, "L");
        ASSERT_NE(nullptr, o);
        EXPECT_EQ(Text("x#1"), Value(o, CKA_ID)) << cls;
    }
    struct Search
    {
        CK_ATTRIBUTE_TYPE type;
        Bytes value;
        CK_ULONG found;
    } searches[] = {{CKA_LABEL, Text("L"), 3},
                    {CKA_LABEL, Text("L", true), 3},
                    {CKA_LABEL, Text("L#"), 0},
                    {CKA_ID, Text("x#1"), 3},
                    {CKA_ID, Text("x#"), 0}};
    for (const Search& q : searches)
    {
        CK_ATTRIBUTE a = {q.type, const_cast<unsigned char*>(q.value.data()), q.value.size()};
        ASSERT_EQ(CKR_OK, object_mgr_find_init(s, &a, 1));
        EXPECT_EQ(q.found, s->find_count) << Hex(q.value);
        object_mgr_find_final(s);
    }

    // The flags a public key takes from its record, in this order; a
    // signature key's as its table gives them first.
    const CK_ATTRIBUTE_TYPE flags[] = {CKA_ENCRYPT,    CKA_VERIFY, CKA_WRAP, CKA_VERIFY_RECOVER,
                                       CKA_MODIFIABLE, CKA_DERIVE, CKA_LOCAL};
    std::string want = "0111101";
    struct Change
    {
        CK_ATTRIBUTE_TYPE type;
        bool value;
        CK_RV rv;
    } changes[] = {{CKA_ENCRYPT, true, CKR_OK},
                   {CKA_VERIFY, false, CKR_OK},
                   {CKA_WRAP, false, CKR_OK},
                   {CKA_DERIVE, true, CKR_OK},
                   {CKA_ENCRYPT, false, CKR_OK},
                   {CKA_VERIFY, true, CKR_OK},
                   {CKA_WRAP, true, CKR_OK},
                   {CKA_VERIFY_RECOVER, false, CKR_OK},
                   {CKA_DERIVE, false, CKR_OK},
                   {CKA_VERIFY_RECOVER, true, CKR_OK},
                   {CKA_LOCAL, false, CKR_ATTRIBUTE_READ_ONLY},
                   {CKA_MODIFIABLE, false, CKR_ATTRIBUTE_READ_ONLY}};
    const size_t rounds = sizeof changes / sizeof changes[0];
    for (size_t round = 0; round <= rounds; ++round)
    {
        closeAll();
        s = open();
        pub = One(CKO_PUBLIC_KEY, "L");
        ASSERT_NE(nullptr, pub);
        std::string got;
        for (CK_ATTRIBUTE_TYPE t : flags)
            got += Value(pub, t) == Flag(true) ? '1' : '0';
        EXPECT_EQ(want, got) << "after " << round << " changes";
        if (round == rounds)
            break;
        const Change& c = changes[round];
        ASSERT_EQ(CKR_OK, object_mgr_find_init(s, nullptr, 0));
        object_mgr_find_final(s);
        ASSERT_EQ(CKR_OK, object_mgr_find_in_map2_forPublicObj(pub, &h));
        CK_BBOOL v = c.value ? CK_TRUE : CK_FALSE;
        CK_ATTRIBUTE a = {c.type, &v, 1};
        EXPECT_EQ(c.rv, object_mgr_set_attribute_values(s, h, &a, 1)) << std::hex << c.type;
        for (size_t i = 0; c.rv == CKR_OK && i < sizeof flags / sizeof flags[0]; ++i)
            if (flags[i] == c.type)
                want[i] = c.value ? '1' : '0';
    }
}

// The session-key ciphers through the kernel: AES and SMS4 equal OpenSSL's
// AES-128 and SM4 in ECB and CBC both ways. SSF33 and SM1 run on the key,
// whose command set has no such cipher (the kernel's call ends after loading
// the key): the binding reports their failure. Lengths that are not whole
// blocks are refused before the kernel is asked, and a key of another length
// than the session key's 16 bytes fails.
TEST_F(TokenChain, SessionKeyCiphers)
{
    login();
    obj_session* s = open();
    typedef CK_RV (*Ecb)(obj_session*, const CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*,
                         const CK_BYTE*, CK_ULONG, CK_ULONG);
    typedef CK_RV (*Cbc)(obj_session*, const CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*,
                         const CK_BYTE*, CK_ULONG, const CK_BYTE*, CK_ULONG);
    struct Cipher
    {
        const char* name;
        Ecb ecb;
        Cbc cbc;
        const char* openssl;  // null: computed on the key
    } ciphers[] = {{"aes", token_specific_aes_ecb, token_specific_aes_cbc, "AES-128"},
                   {"sms4", token_specific_sms4_ecb, token_specific_sms4_cbc, "SM4"},
                   {"ssf33", token_specific_ssf33_ecb, token_specific_ssf33_cbc, nullptr},
                   {"sm1", token_specific_sm1_ecb, token_specific_sm1_cbc, nullptr}};
    const Bytes key = pkref::Random(16), iv = pkref::Random(16), data = pkref::Random(64);
    for (const Cipher& c : ciphers)
    {
        SCOPED_TRACE(c.name);
        for (bool cbc : {false, true})
        {
            Bytes enc(64), dec(64);
            CK_ULONG n = enc.size();
            const CK_RV rv =
                cbc ? c.cbc(s, data.data(), 64, enc.data(), &n, key.data(), 16, iv.data(), 1)
                    : c.ecb(s, data.data(), 64, enc.data(), &n, key.data(), 16, 1);
            if (c.openssl == nullptr)
            {
                EXPECT_EQ(CKR_FUNCTION_FAILED, rv) << cbc;
                continue;
            }
            ASSERT_EQ(CKR_OK, rv) << cbc;
            ASSERT_EQ(64u, n);
            EXPECT_NE(data, enc);
            if (c.openssl != nullptr)
            {
                const std::string name = std::string(c.openssl) + (cbc ? "-CBC" : "-ECB");
                EXPECT_EQ(Hex(kref::encrypt(name.c_str(), key, cbc ? iv : Bytes(), data)), Hex(enc))
                    << name;
            }
            n = dec.size();
            ASSERT_EQ(CKR_OK,
                      cbc ? c.cbc(s, enc.data(), 64, dec.data(), &n, key.data(), 16, iv.data(), 2)
                          : c.ecb(s, enc.data(), 64, dec.data(), &n, key.data(), 16, 2));
            EXPECT_EQ(Hex(data), Hex(dec));
        }
        Bytes out(64);
        CK_ULONG n = out.size();
        EXPECT_EQ(CKR_DATA_LEN_RANGE, c.ecb(s, data.data(), 15, out.data(), &n, key.data(), 16, 1));
    }
    const Bytes longKey = pkref::Random(24);
    Bytes out(64);
    CK_ULONG n = out.size();
    EXPECT_EQ(CKR_FUNCTION_FAILED,
              token_specific_aes_ecb(s, data.data(), 64, out.data(), &n, longKey.data(), 24, 1));
}

namespace
{
std::vector<std::pair<CK_ATTRIBUTE_TYPE, Bytes>> RsaPrivate(const pkref::RsaParts& k,
                                                            const std::string& label,
                                                            const Bytes& id)
{
    return {{CKA_CLASS, Ulong(CKO_PRIVATE_KEY)},
            {CKA_KEY_TYPE, Ulong(CKK_RSA)},
            {CKA_TOKEN, Flag(true)},
            {CKA_PRIVATE, Flag(true)},
            {CKA_LABEL, Text(label)},
            {CKA_ID, id},
            {CKA_SIGN, Flag(true)},
            {CKA_DECRYPT, Flag(true)},
            {CKA_MODULUS, k.n},
            {CKA_PUBLIC_EXPONENT, k.e},
            {CKA_PRIVATE_EXPONENT, k.d},
            {CKA_PRIME_1, k.p},
            {CKA_PRIME_2, k.q},
            {CKA_EXPONENT_1, k.dp},
            {CKA_EXPONENT_2, k.dq},
            {CKA_COEFFICIENT, k.qinv}};
}
}  // namespace

// Keys and certificates a host creates as token objects go into containers:
// an OpenSSL RSA key and its public key and certificate under one label and
// ID, an SM2 key; the key pairs, records, containers and certificates are on
// the key, a new session lists each once, and the key signs with the keys as
// OpenSSL made them. A key with e = 3, and a label naming a container that
// holds a signature pair, are refused with nothing stored.
TEST_F(TokenChain, HostKeysAndCertificatesGoIntoContainers)
{
    login();
    obj_session* s = open();
    pkref::Pkey rsa = pkref::RsaGenerate(2048);
    const pkref::RsaParts k = pkref::PartsOf(rsa.get());
    const Bytes id = {0x01};
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(CKR_OK, create(s, RsaPrivate(k, "host", id), &h));
    p11_object* priv = nullptr;
    ASSERT_EQ(CKR_OK, object_mgr_find_in_map1(h, &priv));
    // Its components are on the key: the object is what a reload shows,
    // sensitive, and holds none of them.
    EXPECT_EQ(Flag(true), Value(priv, CKA_SENSITIVE));
    for (CK_ATTRIBUTE_TYPE t : {CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1,
                                CKA_EXPONENT_2, CKA_COEFFICIENT})
    {
        EXPECT_EQ((Bytes{0xDE, 0xAD}), Value(priv, t)) << "kept: " << t;
        CK_BYTE buf[512];
        CK_ATTRIBUTE a = {t, buf, sizeof buf};
        EXPECT_NE(CKR_OK, object_mgr_get_attribute_values(s, h, &a, 1)) << t;
        EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, a.ulValueLen) << t;
    }
    const CK_ULONG index = priv->key_index;
    EXPECT_TRUE(hasPair(index)) << keyPairs();
    EXPECT_STREQ("host", priv->container_name);
    EXPECT_EQ(4u, containerStatus("host"));
    CK_BYTE record[P11_RECORD_LEN];
    ASSERT_EQ(CKR_OK, p11_record_read(m_dev, index, record));
    EXPECT_EQ("0100", Hex(record, 2)) << "the record's ID";
    // CKA_SIGN (bit 10) and CKA_DECRYPT (bit 9) in the usage word.
    EXPECT_EQ(0x06, record[P11_RECORD_USAGE_AT + 1] & 0x06);
    ASSERT_EQ(CKR_OK, create(s, {{CKA_CLASS, Ulong(CKO_PUBLIC_KEY)},
                                 {CKA_KEY_TYPE, Ulong(CKK_RSA)},
                                 {CKA_TOKEN, Flag(true)},
                                 {CKA_LABEL, Text("host")},
                                 {CKA_ID, id},
                                 {CKA_VERIFY, Flag(true)},
                                 {CKA_MODULUS, k.n},
                                 {CKA_PUBLIC_EXPONENT, k.e}}));
    p11_object* pub = One(CKO_PUBLIC_KEY, "host");
    ASSERT_NE(nullptr, pub);
    EXPECT_EQ(index, pub->key_index) << "paired with its private key";
    Generated g = {CKR_OK, index, "host", k.n, k.e};
    const Bytes der = issue(g, false, "host", 31);
    // Refused certificates leave nothing on the key: one whose key is not
    // listed, and one whose PIN is not given (CachePIN 1, none cached): in a
    // session without the login, and in the logged-in one once the key's PIN
    // state is gone.
    pkref::Pkey stranger = pkref::RsaGenerate(1024);
    const pkref::RsaParts sk = pkref::PartsOf(stranger.get());
    EXPECT_EQ(CKR_FUNCTION_FAILED,
              writeCert(s, issue({CKR_OK, 0, "x", sk.n, sk.e}, false, "stranger", 32), "x"));
    bind(1);
    ASSERT_EQ(0u, TQToken_WriteShmPin(m_dev, nullptr, 0));
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, writeCert(open(CKS_RW_PUBLIC_SESSION, false), der, "host"))
        << "the key's PIN state is another login's";
    logout();
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, writeCert(s, der, "host"));
    unsigned char stored[4096];
    unsigned long storedLen = sizeof stored;
    ASSERT_EQ(0u, TQToken_ReadCert(m_dev, index, stored, &storedLen));
    EXPECT_EQ(0u, storedLen) << "no certificate written";
    EXPECT_EQ(4u, containerStatus("host"));
    // The logged-in session writes under the key's PIN state: no PIN.
    login();
    ASSERT_EQ(CKR_OK, writeCert(s, der, "host"));
    bind(0);
    EXPECT_EQ(5u, containerStatus("host"));

    // e = 3: refused, nothing stored.
    p11test::Openssl(
        "genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -pkeyopt "
        "rsa_keygen_pubexp:3 -out e3.pem");
    FILE* f = fopen(p11test::Scratch("e3.pem").c_str(), "r");
    ASSERT_NE(nullptr, f);
    pkref::Pkey e3(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
    fclose(f);
    ASSERT_NE(nullptr, e3);
    const std::string pairsBefore = keyPairs();
    EXPECT_EQ(CKR_FUNCTION_FAILED, create(s, RsaPrivate(pkref::PartsOf(e3.get()), "e3", {0x02})));
    EXPECT_EQ(pairsBefore, keyPairs());
    EXPECT_EQ(std::vector<std::string>{"host"}, containers()) << "no container left behind";
    // Another signature key under the label of a container that holds one.
    pkref::Pkey other = pkref::RsaGenerate(1024);
    EXPECT_EQ(CKR_TEMPLATE_INCONSISTENT,
              create(s, RsaPrivate(pkref::PartsOf(other.get()), "host", {0x03})));
    EXPECT_EQ(pairsBefore, keyPairs());

    // An SM2 key.
    pkref::Pkey sm2 = pkref::Sm2Generate();
    const pkref::Sm2Parts sp = pkref::PartsOfSm2(sm2.get());
    ASSERT_EQ(CKR_OK, create(s, {{CKA_CLASS, Ulong(CKO_PRIVATE_KEY)},
                                 {CKA_KEY_TYPE, Ulong(CKK_SM2)},
                                 {CKA_TOKEN, Flag(true)},
                                 {CKA_PRIVATE, Flag(true)},
                                 {CKA_LABEL, Text("hsm2")},
                                 {CKA_SIGN, Flag(true)},
                                 {CKA_SM2_CURVE, Text("ChinaSM2Curve")},
                                 {CKA_SM2_BITS, Ulong(256)},
                                 {CKA_SM2_X, sp.x},
                                 {CKA_SM2_Y, sp.y},
                                 {CKA_SM2_D, sp.d}}));
    p11_object* madeSm2 = One(CKO_PRIVATE_KEY, "hsm2");
    ASSERT_NE(nullptr, madeSm2);
    EXPECT_EQ((Bytes{0xDE, 0xAD}), Value(madeSm2, CKA_SM2_D)) << "D is on the key only";
    EXPECT_EQ(Flag(true), Value(madeSm2, CKA_SENSITIVE));

    closeAll();
    s = open();
    EXPECT_EQ(3u, dlist_length(publ_token_obj_list));
    EXPECT_EQ(2u, dlist_length(priv_token_obj_list));
    p11_object* rsaPriv = One(CKO_PRIVATE_KEY, "host", "host#1");
    p11_object* rsaPub = One(CKO_PUBLIC_KEY, "host", "host#1");
    p11_object* cert = One(CKO_CERTIFICATE, "host", "host#1");
    ASSERT_TRUE(rsaPriv && rsaPub && cert);
    EXPECT_EQ(Hex(k.n), Hex(Value(rsaPub, CKA_MODULUS)));
    EXPECT_EQ(Hex(der), Hex(Value(cert, CKA_VALUE)));
    const Bytes digest = pkref::Digest("SHA256", Text("a host's key"));
    Bytes sig(256);
    CK_ULONG len = sig.size();
    ASSERT_EQ(CKR_OK, token_specific_rsa_sign(s, TQ_ALG_SHA256, digest.data(), digest.size(),
                                              sig.data(), &len, rsaPriv));
    sig.resize(len);
    EXPECT_TRUE(pkref::RsaVerifyDigest(rsa.get(), "SHA256", digest, sig)) << "the host's key";

    p11_object* sm2Priv = One(CKO_PRIVATE_KEY, "hsm2");
    p11_object* sm2Pub = One(CKO_PUBLIC_KEY, "hsm2");
    ASSERT_TRUE(sm2Priv && sm2Pub);
    EXPECT_EQ(Hex(sp.x), Hex(Value(sm2Pub, CKA_SM2_X)));
    EXPECT_EQ(Hex(sp.y), Hex(Value(sm2Pub, CKA_SM2_Y)));
    const Bytes msg = Text("an SM2 key of the host");
    Bytes rs(64);
    len = rs.size();
    ASSERT_EQ(CKR_OK,
              token_specific_sm2_sign(s, 0, msg.data(), msg.size(), rs.data(), &len, sm2Priv));
    EXPECT_TRUE(pkref::Sm2VerifyMessage(sm2.get(), kDefaultId, msg, rs));
}

// A key without containers, and a container made without keys (status 1),
// give no objects.
TEST_F(TokenChain, EmptyKeysAndContainersGiveNoObjects)
{
    open();
    EXPECT_EQ(0u, dlist_length(publ_token_obj_list));
    EXPECT_EQ(0u, dlist_length(priv_token_obj_list));
    login();
    void* c = nullptr;
    ASSERT_EQ(0u, TQToken_CreateContainer(m_dev, "empty", 1, &c));
    TQToken_CloseContainer(c);
    EXPECT_EQ(1u, containerStatus("empty"));
    closeAll();
    open();
    EXPECT_EQ(0u, dlist_length(publ_token_obj_list));
    EXPECT_EQ(0u, dlist_length(priv_token_obj_list));
}

namespace
{
// A DER element of a tag and its content (lengths up to 65535).
Bytes Tlv(unsigned char tag, const Bytes& content)
{
    Bytes out = {tag};
    const size_t n = content.size();
    if (n < 0x80)
        out.push_back(static_cast<unsigned char>(n));
    else if (n < 0x100)
        out.insert(out.end(), {0x81, static_cast<unsigned char>(n)});
    else
        out.insert(out.end(),
                   {0x82, static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)});
    return Concat(out, content);
}
}  // namespace

// A CFCA RSA envelope made with OpenSSL (a three-key triple-DES session key
// under the container's RSA exchange key, the PKCS#8 key under the session
// key) imports its key pair into the key, which then signs as OpenSSL's key;
// a size the key's numbers do not fit fails with nothing imported.
TEST_F(TokenChain, CfcaRsaEnvelopesImport)
{
    login();
    ASSERT_EQ(CKR_OK, generate(TQ_ALG_RSA, "cfcarsa", 2048, false).rv);
    closeAll();
    open();
    p11_object* exchPub = One(CKO_PUBLIC_KEY, "cfcarsa");
    ASSERT_NE(nullptr, exchPub);
    void* c = nullptr;
    ASSERT_EQ(0u, TQToken_OpenContainer(m_dev, "cfcarsa", &c));
    CK_ULONG handle = 0;
    ASSERT_EQ(0u, p11_container_number(c, 4, &handle));
    TQToken_CloseContainer(c);
    void* exch = reinterpret_cast<void*>(handle);

    p11test::Openssl("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out cfca.pem");
    p11test::Openssl("pkcs8 -topk8 -nocrypt -in cfca.pem -outform DER -out cfca.p8");
    const Bytes p8 = p11test::ReadBytes(p11test::Scratch("cfca.p8"));
    const Bytes sessionKey = pkref::Random(24);
    const Bytes encKey = pkref::RsaEncrypt(PublicOf(exchPub).get(), sessionKey);
    const Bytes encPriv = kref::cipher(true, "DES-EDE3-ECB", sessionKey, {}, p8, true);
    const Bytes oid1 = {0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x66};  // 1.2.156.10197.1.102
    const Bytes oid2 = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x03, 0x07};
    const Bytes envelope =
        Tlv(0x30, Concat(Concat(Concat(Concat(Tlv(0x02, {0x01}), Tlv(0x06, oid1)), Tlv(0x06, oid2)),
                                Tlv(0x04, encKey)),
                         Tlv(0x04, encPriv)));
    const std::string before = keyPairs();
    R_RSA_PRIVATE_KEY blob;
    CK_ULONG blobLen = sizeof blob;
    void* key = nullptr;
    EXPECT_EQ(
        CKR_FUNCTION_FAILED,
        ImportEncKeyPairs_CFCA(m_dev, exch, TQ_ALG_RSA, 1016, 1, envelope.data(), envelope.size(),
                               reinterpret_cast<CK_BYTE*>(&blob), &blobLen, &key))
        << "a modulus beyond its field";
    EXPECT_EQ(before, keyPairs());
    blobLen = sizeof blob;
    ASSERT_EQ(CKR_OK, ImportEncKeyPairs_CFCA(m_dev, exch, TQ_ALG_RSA, 1024, 1, envelope.data(),
                                             envelope.size(), reinterpret_cast<CK_BYTE*>(&blob),
                                             &blobLen, &key));
    ASSERT_NE(nullptr, key);
    EXPECT_EQ(sizeof blob, blobLen);
    FILE* f = fopen(p11test::Scratch("cfca.pem").c_str(), "r");
    ASSERT_NE(nullptr, f);
    pkref::Pkey original(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
    fclose(f);
    ASSERT_NE(nullptr, original);
    const pkref::RsaParts parts = pkref::PartsOf(original.get());
    EXPECT_EQ(Hex(parts.n), Hex(Bytes(blob.modulus + 128, blob.modulus + 256)));
    // The key signs with the imported pair.
    const Bytes digest = pkref::Digest("SHA256", Text("imported"));
    Bytes sig(256);
    unsigned long n = sig.size();
    ASSERT_EQ(
        0u, TQToken_SignHash(key, 0, TQ_ALG_SHA256, digest.data(), digest.size(), sig.data(), &n));
    sig.resize(n);
    EXPECT_TRUE(pkref::RsaVerifyDigest(original.get(), "SHA256", digest, sig));
    TQToken_CloseKey(key);
    TQToken_CloseKey(exch);
}
