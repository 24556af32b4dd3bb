// Hosts of the staged libTQPKCS11 over the real chain (the staged key
// daemon, the private PC/SC daemon and reader driver, simulated keys, the
// module in worker processes): hosts that keep their sessions while the key
// is pulled, plugged back, replugged at once or swapped for another key, and
// what each call of one host command sends the key. Keys are imported by
// python3-pykcs11 (p11_sign.py); every signature is compared with OpenSSL's.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "DaemonE2e.h"
#include "NextPid.h"
#include "P11Host.h"
#include "RunTool.h"
#include "TQPkcs11.h"
#include "TQResultCodes.h"
#include "TestHex.h"
#include "UserCerts.h"
#include "shm/TokenKernelShm.h"

using namespace tqtest;
using p11host::g_p11;

namespace
{
typedef std::vector<CK_BYTE> Bytes;
const std::string kModule = TQ_PATH_LIB_TQPKCS11;
const std::string kPin = "12345678";

const Bytes& Info()
{
    static const Bytes info = fromHex(
        "3031300d060960864801650304020105000420"
        "505152535455565758595a5b5c5d5e5f606162636465666768696a6b6c6d6e6f");
    return info;
}

// ---- a host that keeps its sessions ----
PkeyPtr PemKey(const std::string& path)
{
    FILE* in = fopen(path.c_str(), "r");
    EVP_PKEY* k = in != nullptr ? PEM_read_PrivateKey(in, nullptr, nullptr, nullptr) : nullptr;
    if (in != nullptr)
        fclose(in);
    return PkeyPtr(k);
}

Bytes OpensslSign(EVP_PKEY* key, const Bytes& data)
{
    Bytes sig(512);
    size_t n = sig.size();
    EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new(key, nullptr);
    bool ok = pc != nullptr && EVP_PKEY_sign_init(pc) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(pc, RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_sign(pc, sig.data(), &n, data.data(), data.size()) == 1;
    EVP_PKEY_CTX_free(pc);
    sig.resize(ok ? n : 0);
    return sig;
}

CK_OBJECT_HANDLE FindKey(CK_SESSION_HANDLE h, const std::string& label, CK_RV* rv)
{
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
    CK_OBJECT_HANDLE o = 0;
    CK_ULONG n = 0;
    *rv = g_p11->C_FindObjectsInit(h, t, 2);
    if (*rv != CKR_OK)
        return 0;
    *rv = g_p11->C_FindObjects(h, &o, 1, &n);
    g_p11->C_FindObjectsFinal(h);
    return n == 1 ? o : 0;
}

std::string Code(CK_RV rv)
{
    return ktest::hexCode(rv);
}

// An RSA-2048 token pair of that label.
CK_RV GeneratePair(CK_SESSION_HANDLE h, const std::string& label)
{
    CK_MECHANISM gen = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_ULONG bits = 2048;
    CK_BBOOL yes = CK_TRUE;
    CK_BYTE f4[] = {0x01, 0x00, 0x01};
    CK_ATTRIBUTE pub[] = {{CKA_TOKEN, &yes, sizeof yes},
                          {CKA_MODULUS_BITS, &bits, sizeof bits},
                          {CKA_PUBLIC_EXPONENT, f4, sizeof f4},
                          {CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
    CK_ATTRIBUTE priv[] = {{CKA_TOKEN, &yes, sizeof yes},
                           {CKA_PRIVATE, &yes, sizeof yes},
                           {CKA_SIGN, &yes, sizeof yes},
                           {CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
    CK_OBJECT_HANDLE pk = 0, sk = 0;
    return g_p11->C_GenerateKeyPair(h, &gen, pub, 4, priv, 4, &pk, &sk);
}

// A new RSA-2048 private key of OpenSSL's as a token object's template
// holds it (each component big-endian).
struct RsaParts
{
    Bytes n, e, d, p, q, dp, dq, qinv;
};

RsaParts NewRsa()
{
    RsaParts r;
    PkeyPtr key(EVP_RSA_gen(2048));
    auto get = [&](const char* name)
    {
        BIGNUM* b = nullptr;
        Bytes v;
        if (key != nullptr && EVP_PKEY_get_bn_param(key.get(), name, &b) == 1)
        {
            v.resize(BN_num_bytes(b));
            BN_bn2bin(b, v.data());
        }
        BN_free(b);
        return v;
    };
    r.n = get(OSSL_PKEY_PARAM_RSA_N);
    r.e = get(OSSL_PKEY_PARAM_RSA_E);
    r.d = get(OSSL_PKEY_PARAM_RSA_D);
    r.p = get(OSSL_PKEY_PARAM_RSA_FACTOR1);
    r.q = get(OSSL_PKEY_PARAM_RSA_FACTOR2);
    r.dp = get(OSSL_PKEY_PARAM_RSA_EXPONENT1);
    r.dq = get(OSSL_PKEY_PARAM_RSA_EXPONENT2);
    r.qinv = get(OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
    return r;
}

// C_CreateObject of a token RSA private key of that label and CKA_ID (the
// label without one).
CK_RV CreateRsaPrivate(CK_SESSION_HANDLE h, const std::string& label, std::string id = "")
{
    if (id.empty())
        id = label;
    const RsaParts r = NewRsa();
    if (r.n.empty() || r.qinv.empty())
        return CKR_GENERAL_ERROR;
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_KEY_TYPE type = CKK_RSA;
    CK_BBOOL yes = CK_TRUE;
    auto bytes = [](const Bytes& b) { return const_cast<CK_BYTE*>(b.data()); };
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_KEY_TYPE, &type, sizeof type},
                        {CKA_TOKEN, &yes, sizeof yes},
                        {CKA_PRIVATE, &yes, sizeof yes},
                        {CKA_SIGN, &yes, sizeof yes},
                        {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
                        {CKA_ID, const_cast<char*>(id.data()), id.size()},
                        {CKA_MODULUS, bytes(r.n), r.n.size()},
                        {CKA_PUBLIC_EXPONENT, bytes(r.e), r.e.size()},
                        {CKA_PRIVATE_EXPONENT, bytes(r.d), r.d.size()},
                        {CKA_PRIME_1, bytes(r.p), r.p.size()},
                        {CKA_PRIME_2, bytes(r.q), r.q.size()},
                        {CKA_EXPONENT_1, bytes(r.dp), r.dp.size()},
                        {CKA_EXPONENT_2, bytes(r.dq), r.dq.size()},
                        {CKA_COEFFICIENT, bytes(r.qinv), r.qinv.size()}};
    CK_OBJECT_HANDLE o = 0;
    return g_p11->C_CreateObject(h, t, sizeof t / sizeof t[0], &o);
}

// The codes of the calls on a kept session, as "name=code ...".
std::string Calls(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE key)
{
    CK_MECHANISM pkcs = {CKM_RSA_PKCS, nullptr, 0}, sha = {CKM_SHA256, nullptr, 0};
    CK_SESSION_INFO si = {};
    Bytes buf(256), data(64, 0x33);
    CK_ULONG n = buf.size();
    CK_ATTRIBUTE label = {CKA_LABEL, buf.data(), buf.size()};
    CK_OBJECT_HANDLE found = 0;
    std::string pin = kPin;
    CK_BYTE* info = const_cast<CK_BYTE*>(Info().data());
    const std::pair<const char*, std::function<CK_RV()>> calls[] = {
        {"info", [&] { return g_p11->C_GetSessionInfo(h, &si); }},
        {"signinit", [&] { return g_p11->C_SignInit(h, &pkcs, key); }},
        {"sign", [&] { return g_p11->C_Sign(h, info, Info().size(), buf.data(), &n); }},
        {"random", [&] { return g_p11->C_GenerateRandom(h, buf.data(), 8); }},
        {"digest",
         [&]
         {
             CK_RV rv = g_p11->C_DigestInit(h, &sha);
             n = buf.size();
             return rv != CKR_OK ? rv
                                 : g_p11->C_Digest(h, data.data(), data.size(), buf.data(), &n);
         }},
        {"attribute", [&] { return g_p11->C_GetAttributeValue(h, key, &label, 1); }},
        {"find",
         [&]
         {
             CK_ULONG k = 0;
             CK_RV rv = g_p11->C_FindObjects(h, &found, 1, &k);
             return rv;
         }},
        {"login",
         [&] {
             return g_p11->C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(&pin[0]),
                                   pin.size());
         }},
        {"generate", [&] { return GeneratePair(h, "calls"); }},
    };
    std::string out;
    for (const auto& c : calls)
        out += std::string(out.empty() ? "" : " ") + c.first + "=" + Code(c.second());
    return out;
}

// The RSA public key of that label on the key, as OpenSSL's.
PkeyPtr PublicOf(CK_SESSION_HANDLE h, const std::string& label)
{
    CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
    CK_OBJECT_HANDLE o = 0;
    CK_ULONG count = 0;
    if (g_p11->C_FindObjectsInit(h, t, 2) != CKR_OK)
        return PkeyPtr();
    g_p11->C_FindObjects(h, &o, 1, &count);
    g_p11->C_FindObjectsFinal(h);
    CK_BYTE n[512], e[16];
    CK_ATTRIBUTE a[] = {{CKA_MODULUS, n, sizeof n}, {CKA_PUBLIC_EXPONENT, e, sizeof e}};
    if (count != 1 || g_p11->C_GetAttributeValue(h, o, a, 2) != CKR_OK)
        return PkeyPtr();
    BIGNUM* bn = BN_bin2bn(n, static_cast<int>(a[0].ulValueLen), nullptr);
    BIGNUM* be = BN_bin2bn(e, static_cast<int>(a[1].ulValueLen), nullptr);
    OSSL_PARAM_BLD* b = OSSL_PARAM_BLD_new();
    OSSL_PARAM* params = nullptr;
    if (b != nullptr && OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_N, bn) == 1 &&
        OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_E, be) == 1)
        params = OSSL_PARAM_BLD_to_param(b);
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    if (params == nullptr || c == nullptr || EVP_PKEY_fromdata_init(c) != 1 ||
        EVP_PKEY_fromdata(c, &key, EVP_PKEY_PUBLIC_KEY, params) != 1)
        key = nullptr;
    EVP_PKEY_CTX_free(c);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(b);
    BN_free(bn);
    BN_free(be);
    return PkeyPtr(key);
}

// OpenSSL's RSA PKCS #1 v1.5 encryption of the plain text with that key.
Bytes OpensslEncrypt(EVP_PKEY* key, const Bytes& plain)
{
    Bytes out(512);
    size_t n = out.size();
    EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new(key, nullptr);
    const bool ok = pc != nullptr && EVP_PKEY_encrypt_init(pc) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(pc, RSA_PKCS1_PADDING) == 1 &&
                    EVP_PKEY_encrypt(pc, out.data(), &n, plain.data(), plain.size()) == 1;
    EVP_PKEY_CTX_free(pc);
    out.resize(ok ? n : 0);
    return out;
}

// C_DecryptInit and C_Decrypt (CKM_RSA_PKCS) with the private key of that
// label of what OpenSSL encrypted for its public key -> code, and "=plain"
// or "!=plain".
std::string DecryptWith(CK_SESSION_HANDLE h, const std::string& label)
{
    const Bytes plain(32, 0x3C);
    PkeyPtr pub = PublicOf(h, label);
    const Bytes secret = pub ? OpensslEncrypt(pub.get(), plain) : Bytes();
    if (secret.empty())
        return "nopub";
    CK_RV rv = CKR_OK;
    const CK_OBJECT_HANDLE k = FindKey(h, label, &rv);
    if (k == 0)
        return ktest::hexCode(rv) + " nokey";
    CK_MECHANISM m = {CKM_RSA_PKCS, nullptr, 0};
    rv = g_p11->C_DecryptInit(h, &m, k);
    if (rv != CKR_OK)
        return ktest::hexCode(rv);
    Bytes out(512);
    CK_ULONG len = out.size();
    rv = g_p11->C_Decrypt(h, const_cast<CK_BYTE*>(secret.data()), secret.size(), out.data(), &len);
    if (rv != CKR_OK)
        return ktest::hexCode(rv);
    out.resize(len);
    return ktest::hexCode(rv) + (out == plain ? " =plain" : " !=plain");
}

// The private keys found, by session and label.
std::map<std::pair<CK_SESSION_HANDLE, std::string>, CK_OBJECT_HANDLE> g_keys;

// An AES-128 session key of each session (secret H), and what a cipher of
// it (cipher H) is compared with.
std::map<CK_SESSION_HANDLE, CK_OBJECT_HANDLE> g_secrets;
const Bytes kSecret(16, 0x4D), kSecretIv(16, 0x21), kPlain(4096, 0x5E);

Bytes OpensslAesCbc()
{
    Bytes out(kPlain.size() + 16);
    int n = 0, f = 0;
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    bool ok =
        c != nullptr &&
        EVP_EncryptInit_ex(c, EVP_aes_128_cbc(), nullptr, kSecret.data(), kSecretIv.data()) == 1 &&
        EVP_CIPHER_CTX_set_padding(c, 0) == 1 &&
        EVP_EncryptUpdate(c, out.data(), &n, kPlain.data(), static_cast<int>(kPlain.size())) == 1 &&
        EVP_EncryptFinal_ex(c, out.data() + n, &f) == 1;
    EVP_CIPHER_CTX_free(c);
    out.resize(ok ? n + f : 0);
    return out;
}

// Commands: init; fin; open SLOT (-> code handle); login H [PIN]; logout
// H; state H (-> code state); find H [LABEL] (the private key of that
// label, rsa2048 by default); sign H [PEM] (found, begun and signed -> code,
// and "=openssl" or "!=openssl" with the key's PEM file); signinit H
// [LABEL]; signed H [PEM] (C_Sign of the signature begun); id H [LABEL]
// (the CKA_ID of the private key of that label, rsa2048 by default, in
// hex); digestinit H; search H (a search left
// running); random H; calls H; generate H LABEL (an RSA-2048 token pair of
// that label); decrypt H LABEL (its private key's RSA decryption of what
// OpenSSL encrypted for its public key -> code, "=plain" or "!=plain");
// destroy H LABEL; secret H (an AES-128 session key made);
// cipher H (C_EncryptInit and C_Encrypt of 4 KiB with it in CBC -> code,
// and "=openssl" or "!=openssl"); creatersa H LABEL [ID] (C_CreateObject
// of a token RSA private key of that label and CKA_ID, the label without
// one); setpin H OLD NEW (C_SetPIN); close H.
std::string HostWork(const std::string& line)
{
    const std::vector<std::string> w = ktest::words(line);
    if (!p11host::Load(kModule))
        return "nolib";
    auto h = [&] { return static_cast<CK_SESSION_HANDLE>(std::stoul(w.at(1))); };
    if (w.size() == 1 && w[0] == "init")
        return Code(g_p11->C_Initialize(nullptr));
    if (w.size() == 1 && w[0] == "fin")
        return Code(g_p11->C_Finalize(nullptr));
    if (w.size() < 2)
        return "?";
    if (w.size() == 2 && w[0] == "open")
    {
        CK_SESSION_HANDLE s = 0;
        CK_RV rv = g_p11->C_OpenSession(std::stoul(w[1]), CKF_SERIAL_SESSION | CKF_RW_SESSION,
                                        nullptr, nullptr, &s);
        return Code(rv) + " " + std::to_string(s);
    }
    if ((w.size() == 2 || w.size() == 3) && w[0] == "login")
    {
        std::string pin = w.size() == 3 ? w[2] : kPin;
        return Code(
            g_p11->C_Login(h(), CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(&pin[0]), pin.size()));
    }
    if (w.size() == 2 && w[0] == "logout")
        return Code(g_p11->C_Logout(h()));
    if (w.size() == 2 && w[0] == "state")
    {
        CK_SESSION_INFO si = {};
        CK_RV rv = g_p11->C_GetSessionInfo(h(), &si);
        return Code(rv) + " " + std::to_string(rv == CKR_OK ? si.state : 99);
    }
    const bool labelled = w.size() == 3 && (w[0] == "find" || w[0] == "signinit" || w[0] == "id");
    const std::string label = labelled ? w[2] : "rsa2048";
    CK_RV rv = CKR_OK;
    auto key = [&]
    {
        CK_OBJECT_HANDLE& k = g_keys[{h(), label}];
        if (k == 0)
            k = FindKey(h(), label, &rv);
        return k;
    };
    // C_Sign of the signature begun, compared with OpenSSL's when a PEM file
    // is named.
    auto signBegun = [&](bool withPem)
    {
        Bytes sig(512);
        CK_ULONG n = sig.size();
        rv = g_p11->C_Sign(h(), const_cast<CK_BYTE*>(Info().data()), Info().size(), sig.data(), &n);
        if (rv != CKR_OK || !withPem)
            return Code(rv);
        PkeyPtr pem = PemKey(w.at(2));
        sig.resize(n);
        return Code(rv) + (pem != nullptr && sig == OpensslSign(pem.get(), Info()) ? " =openssl"
                                                                                   : " !=openssl");
    };
    if ((w.size() == 2 || labelled) && w[0] == "find")
    {
        // Found anew: a login that ended took the handles of private objects.
        g_keys.erase({h(), label});
        return key() != 0 ? Code(rv) : Code(rv) + " nokey";
    }
    if ((w.size() == 2 || labelled) && w[0] == "id")
    {
        Bytes id(64);
        CK_ATTRIBUTE a = {CKA_ID, id.data(), id.size()};
        if (key() == 0)
            return Code(rv) + " nokey";
        rv = g_p11->C_GetAttributeValue(h(), key(), &a, 1);
        id.resize(rv == CKR_OK ? a.ulValueLen : 0);
        return Code(rv) + " " + toHex(id);
    }
    if ((w.size() == 2 || w.size() == 3) && (w[0] == "sign" || w[0] == "signinit"))
    {
        if (key() == 0)
            return Code(rv) + " nokey";
        CK_MECHANISM pkcs = {CKM_RSA_PKCS, nullptr, 0};
        rv = g_p11->C_SignInit(h(), &pkcs, key());
        if (rv != CKR_OK || w[0] == "signinit")
            return Code(rv);
        return signBegun(w.size() == 3);
    }
    if ((w.size() == 2 || w.size() == 3) && w[0] == "signed")
        return signBegun(w.size() == 3);
    if (w.size() == 2 && w[0] == "digestinit")
    {
        CK_MECHANISM sha = {CKM_SHA256, nullptr, 0};
        return Code(g_p11->C_DigestInit(h(), &sha));
    }
    if (w.size() == 2 && w[0] == "search")
    {
        CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}};
        return Code(g_p11->C_FindObjectsInit(h(), t, 1));
    }
    if (w.size() == 2 && w[0] == "random")
    {
        Bytes buf(8);
        return Code(g_p11->C_GenerateRandom(h(), buf.data(), buf.size()));
    }
    if (w.size() == 2 && w[0] == "calls")
        return Calls(h(), g_keys[{h(), label}]);
    if (w.size() == 2 && w[0] == "secret")
    {
        CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
        CK_KEY_TYPE type = CKK_AES;
        CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_KEY_TYPE, &type, sizeof type},
                            {CKA_TOKEN, &no, sizeof no},
                            {CKA_ENCRYPT, &yes, sizeof yes},
                            {CKA_VALUE, const_cast<CK_BYTE*>(kSecret.data()), kSecret.size()}};
        return Code(g_p11->C_CreateObject(h(), t, 5, &g_secrets[h()]));
    }
    if (w.size() == 2 && w[0] == "cipher")
    {
        CK_MECHANISM cbc = {CKM_AES_CBC, const_cast<CK_BYTE*>(kSecretIv.data()), kSecretIv.size()};
        Bytes out(kPlain.size());
        CK_ULONG n = out.size();
        rv = g_p11->C_EncryptInit(h(), &cbc, g_secrets[h()]);
        if (rv == CKR_OK)
            rv = g_p11->C_Encrypt(h(), const_cast<CK_BYTE*>(kPlain.data()), kPlain.size(),
                                  out.data(), &n);
        out.resize(rv == CKR_OK ? n : 0);
        return rv != CKR_OK ? Code(rv)
                            : Code(rv) + (out == OpensslAesCbc() ? " =openssl" : " !=openssl");
    }
    if (w.size() == 3 && w[0] == "generate")
        return Code(GeneratePair(h(), w[2]));
    if ((w.size() == 3 || w.size() == 4) && w[0] == "creatersa")
        return Code(CreateRsaPrivate(h(), w[2], w.size() == 4 ? w[3] : ""));
    if (w.size() == 4 && w[0] == "setpin")
    {
        std::string was = w[2], now = w[3];
        return Code(g_p11->C_SetPIN(h(), reinterpret_cast<CK_UTF8CHAR*>(&was[0]), was.size(),
                                    reinterpret_cast<CK_UTF8CHAR*>(&now[0]), now.size()));
    }
    if (w.size() == 3 && w[0] == "decrypt")
        return DecryptWith(h(), w[2]);
    if (w.size() == 3 && w[0] == "destroy")
    {
        const CK_OBJECT_HANDLE k = FindKey(h(), w[2], &rv);
        return Code(k != 0 ? g_p11->C_DestroyObject(h(), k) : rv) + (k != 0 ? "" : " nokey");
    }
    if (w.size() == 2 && w[0] == "close")
    {
        for (auto i = g_keys.begin(); i != g_keys.end();)
            i = i->first.first == h() ? g_keys.erase(i) : std::next(i);
        g_secrets.erase(h());
        return Code(g_p11->C_CloseSession(h()));
    }
    return "?";
}

class P11HostsE2e : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { PrepareEnvironment(); }
    void SetUp() override
    {
        ASSERT_TRUE(StopPrivateDaemon());
        dtest::removeStagedNames();
        m_log.reset(new dtest::DaemonLog());
        // The module's debug log, printed at the end.
        mkdir(TQ_PATH_P11_LOG_DIR, 0700);
        unlink(TQ_PATH_P11_LOG_FILE);
        m_work = std::string(DEVICE_E2E_WORK) + "/pulls-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name();
        RunTool({"rm", "-rf", m_work});
        RunTool({"mkdir", "-p", m_work});
    }
    void TearDown() override
    {
        if (getenv("P11_HOSTS_PRINT_LOG") != nullptr)
            std::cout << readFile(TQ_PATH_P11_LOG_FILE);
        m_hosts.clear();
        m_daemon.reset();
        EXPECT_TRUE(StopPrivateDaemon());
        m_controls.clear();
        m_sims.clear();
        dtest::removeStagedNames();
    }
    // A key with its user PIN set and changed, and its control.
    keysim::KeysimClient& AddKey(const std::string& unit, const std::vector<std::string>& more = {})
    {
        std::vector<std::string> args = {"--unit", unit, "--user-pin", kPin, "--pin-changed"};
        args.insert(args.end(), more.begin(), more.end());
        m_sims.push_back(StartSim(unit, args));
        EXPECT_NE(m_sims.back(), nullptr) << unit;
        m_controls.emplace_back(new keysim::KeysimClient());
        EXPECT_TRUE(m_controls.back()->Connect(m_sims.back()->SocketPath()));
        return *m_controls.back();
    }
    // The slot the daemon lists the key of that unit in, within the time.
    int SlotOf(const std::string& unit, long ms = 20000)
    {
        int slot = -1;
        dtest::waitFor(
            [&]
            {
                std::vector<dtest::Slot> t = dtest::slots();
                for (int n = 0; n < TQ_SLOT_COUNT; ++n)
                    if (t[n].present && t[n].serial.rfind("KSIM" + unit, 0) == 0)
                        slot = n;
                return slot >= 0;
            },
            ms);
        return slot;
    }
    // The slot table's object under its name: device and inode, zeros for
    // none.
    static std::pair<dev_t, ino_t> TableObject()
    {
        std::pair<dev_t, ino_t> id(0, 0);
        const int fd = shm_open(dtest::slotTableName().c_str(), O_RDONLY, 0);
        struct stat st;
        if (fd >= 0 && fstat(fd, &st) == 0)
            id = {st.st_dev, st.st_ino};
        if (fd >= 0)
            close(fd);
        return id;
    }
    // The key daemon started, and the slot it lists the key of that unit in:
    // in a table of its own (the one a daemon that ended left behind lists
    // what that daemon saw, and the new one starts empty).
    int StartDaemon(const std::string& unit)
    {
        const std::pair<dev_t, ino_t> before = TableObject();
        m_daemon.reset(new dtest::Daemon());
        EXPECT_TRUE(m_daemon->Start());
        int slot = -1;
        dtest::waitFor([&] { return TableObject() != before && (slot = SlotOf(unit, 0)) >= 0; },
                       20000);
        EXPECT_GE(slot, 0) << m_daemon->Output() << m_log->Text();
        return slot;
    }
    // RSA keys imported into the key of the slot; their PEM files in a
    // folder of the unit.
    std::string Import(int slot, const std::string& unit)
    {
        const std::string dir = m_work + "/" + unit;
        RunTool({"mkdir", "-p", dir});
        p11host::Script s = p11host::RunScript({"/usr/bin/python3", P11_SIGN_SCRIPT, kModule,
                                                "rsakeys", std::to_string(slot), kPin, dir},
                                               300000);
        EXPECT_EQ(0, s.status) << s.out;
        EXPECT_TRUE(s.failed.empty()) << s.out;
        return dir + "/rsa2048.pem";
    }
    // One key of the unit, the key daemon, and RSA keys imported into it:
    // its slot.
    int KeyWithPairs(const std::string& unit, std::string* pem)
    {
        AddKey(unit);
        const int slot = StartDaemon(unit);
        if (slot >= 0)
            *pem = Import(slot, unit);
        return slot;
    }
    // A host process, the module initialised unless asked not to.
    ktest::Worker& Host(bool initialised = true)
    {
        m_hosts.emplace_back(new ktest::Worker(HostWork));
        if (initialised)
        {
            EXPECT_EQ("0", m_hosts.back()->Ask("init", 60000));
        }
        return *m_hosts.back();
    }
    // The table's add counter.
    static int Additions() { return static_cast<unsigned char>(dtest::tableBytes().at(0)); }
    static bool WaitPresent(int count)
    {
        return dtest::waitFor([count] { return dtest::presentCount() == count; }, 20000);
    }

    std::unique_ptr<dtest::DaemonLog> m_log;
    std::vector<std::unique_ptr<keysim::SimProcess>> m_sims;
    std::vector<std::unique_ptr<keysim::KeysimClient>> m_controls;
    std::unique_ptr<dtest::Daemon> m_daemon;
    std::vector<std::unique_ptr<ktest::Worker>> m_hosts;
    std::string m_work;
};

bool Ok(const std::string& answer)
{
    return answer.rfind("ok", 0) == 0;
}

// The second word of "code handle".
std::string Handle(const std::string& opened)
{
    std::vector<std::string> w = ktest::words(opened);
    return w.size() == 2 && w[0] == "0" ? w[1] : "0";
}

// The codes of calls ("name=code ...") on a session whose key was replugged
// unseen: CKR_OK from the calls that ask nothing of the key (C_SignInit
// takes what the session read of the key), until the first that asks it
// (at the latest the signature); from then on CKR_SESSION_HANDLE_INVALID.
bool GoneFromTheFirstCallThatAsks(const std::string& calls)
{
    bool gone = false;
    for (const std::string& c : ktest::words(calls))
    {
        const std::string code = c.substr(c.find('=') + 1);
        const std::string name = c.substr(0, c.find('='));
        if (code == "b3")
            gone = true;
        else if (code != "0" || gone || name == "sign" || name == "signed")
            return false;
    }
    return gone;
}

// A host that reopens: a new session of the slot as soon as the key answers
// (within 20 s), its handle or "0".
std::string OpenOnceItAnswers(ktest::Worker& host, int slot)
{
    std::string h = "0";
    for (long end = NowMs() + 20000; h == "0" && NowMs() < end; SleepMs(50))
        h = Handle(host.Ask("open " + std::to_string(slot), 60000));
    return h;
}
}  // namespace

// A slot's login belongs to the key it was made with. A host keeps a logged-in
// session open while its key is pulled and plugged back, replugged at once,
// or swapped for another key in the same slot: a new session of that slot
// starts public, logs in and signs, and the kept session never reaches the
// key that is there now.
TEST_F(P11HostsE2e, ANewSessionBesideAKeptOneLogsInOnTheKeyThatIsBack)
{
    std::string pem;
    ASSERT_GE(KeyWithPairs("pl01", &pem), 0);
    keysim::KeysimClient& x = *m_controls.back();
    ktest::Worker& host = Host();
    for (const std::string how : {"plug", "replug", "swap"})
    {
        SCOPED_TRACE(how);
        const int slot = SlotOf("pl01");
        ASSERT_GE(slot, 0);
        const std::string kept = Handle(host.Ask("open " + std::to_string(slot), 60000));
        ASSERT_NE("0", kept);
        ASSERT_EQ("0", host.Ask("login " + kept, 60000));
        ASSERT_EQ("0 =openssl", host.Ask("sign " + kept + " " + pem, 60000));

        std::string unit = "pl01", keyPem = pem;
        if (how == "replug")
            ASSERT_TRUE(Ok(x.Control("replug")));
        else
        {
            ASSERT_TRUE(Ok(x.Control("unplug")));
            ASSERT_TRUE(WaitPresent(0));
            if (how == "plug")
                ASSERT_TRUE(Ok(x.Control("plug")));
            else
            {
                unit = "pl02";
                AddKey(unit);
            }
        }
        const int back = SlotOf(unit);
        ASSERT_EQ(slot, back) << "the key back in its slot";
        // Opened beside the kept session as soon as the key answers (after a
        // replug, before the slot table has caught up).
        const std::string fresh = OpenOnceItAnswers(host, back);
        ASSERT_NE("0", fresh);
        EXPECT_EQ("0 " + std::to_string(CKS_RW_PUBLIC_SESSION), host.Ask("state " + fresh))
            << "a new session starts public";
        EXPECT_EQ("0", host.Ask("login " + fresh, 60000));
        EXPECT_EQ("b3 99", host.Ask("state " + kept)) << "the kept session is not logged in again";
        if (how == "swap")
        {
            // The other key gets keys of its own; a session opened after
            // that lists them, logged in by the login above.
            keyPem = Import(back, unit);
            EXPECT_EQ("0", host.Ask("close " + fresh));
            const std::string third = Handle(host.Ask("open " + std::to_string(back), 60000));
            EXPECT_EQ("0 " + std::to_string(CKS_RW_USER_FUNCTIONS), host.Ask("state " + third));
            EXPECT_EQ("0 =openssl", host.Ask("sign " + third + " " + keyPem, 60000));
            EXPECT_EQ("0", host.Ask("close " + third));
        }
        else
        {
            EXPECT_EQ("0 =openssl", host.Ask("sign " + fresh + " " + keyPem, 60000));
            EXPECT_EQ("0", host.Ask("close " + fresh));
        }
        EXPECT_EQ("0", host.Ask("close " + kept));
    }
}

// A key put back within about half a second: the key daemon counts it as
// never pulled (no event; at most one more addition in the slot table), or
// posts nothing at all while it does not run. A session kept over it is gone
// as after a longer pull: CKR_DEVICE_REMOVED while the key is out,
// CKR_SESSION_HANDLE_INVALID from every call once the key answers again, for
// as long as the host keeps it; a new session logs in and signs.
TEST_F(P11HostsE2e, ASessionKeptOverAQuickReplugIsGoneOnceTheKeyAnswersAgain)
{
    std::string pem;
    const int slot = KeyWithPairs("pl03", &pem);
    ASSERT_GE(slot, 0);
    keysim::KeysimClient& x = *m_controls.back();
    ktest::Worker& host = Host();
    const std::string gone =
        "info=b3 signinit=b3 sign=b3 random=b3 digest=b3 attribute=b3 find=b3 login=b3 "
        "generate=b3";
    struct Case
    {
        const char* what;
        bool daemon;        // the key daemon runs
        bool callWhileOut;  // the kept session asks the key while it is out
    };
    const Case cases[] = {{"back after 150 ms, a call while out", true, true},
                          {"back after 150 ms", true, false},
                          {"key daemon not running", false, true}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const std::string kept = Handle(host.Ask("open " + std::to_string(slot), 60000));
        ASSERT_NE("0", kept);
        ASSERT_EQ("0", host.Ask("login " + kept, 60000));
        ASSERT_EQ("0 =openssl", host.Ask("sign " + kept + " " + pem, 60000));
        if (!c.daemon)
            m_daemon->Kill();
        const int additions = Additions();
        const long out = NowMs();
        ASSERT_TRUE(Ok(x.Control("unplug")));
        if (c.callWhileOut)
        {
            EXPECT_EQ("32", host.Ask("sign " + kept, 60000)) << "the key is out";
        }
        SleepMs(std::max(0L, 150 - (NowMs() - out)));
        ASSERT_TRUE(Ok(x.Control("plug")));
        // A host that reopens: once the key answers, a new session logs in
        // and signs.
        const std::string fresh = OpenOnceItAnswers(host, slot);
        ASSERT_NE("0", fresh);
        EXPECT_EQ("0", host.Ask("login " + fresh, 60000));
        EXPECT_EQ("0 =openssl", host.Ask("sign " + fresh + " " + pem, 60000));
        EXPECT_EQ(gone, host.Ask("calls " + kept, 60000));
        EXPECT_EQ(gone, host.Ask("calls " + kept, 60000)) << "for as long as it is kept";
        std::cout << c.what << ": the slot table counted " << Additions() - additions
                  << " more additions and lists the key: "
                  << (dtest::slots()[slot].present ? "yes" : "no") << "\n";
        EXPECT_EQ("0", host.Ask("close " + kept));
        EXPECT_EQ("0", host.Ask("close " + fresh));
    }
}

// The codes before the slot table catches up with a pull: once a call finds
// the key gone (C_GenerateRandom among them), every call of that session
// answers CKR_DEVICE_REMOVED, those that do not ask the key too.
TEST_F(P11HostsE2e, CallsBeforeTheTableCatchesUpWithAPullAnswerRemoved)
{
    std::string pem;
    const int slot = KeyWithPairs("pl04", &pem);
    ASSERT_GE(slot, 0);
    keysim::KeysimClient& x = *m_controls.back();
    ktest::Worker& host = Host();
    const std::string a = Handle(host.Ask("open " + std::to_string(slot), 60000));
    const std::string b = Handle(host.Ask("open " + std::to_string(slot), 60000));
    ASSERT_EQ("0", host.Ask("login " + a, 60000));
    const std::string c = Handle(host.Ask("open " + std::to_string(slot), 60000));
    ASSERT_EQ("0", host.Ask("signinit " + b, 60000));
    ASSERT_EQ("0", host.Ask("search " + b, 60000));
    ASSERT_TRUE(Ok(x.Control("unplug")));
    // The first call after the pull generates a key pair, which finds no
    // PIN verified on a key that is gone; the next asks the key for random
    // bytes; the third is the signature begun before.
    EXPECT_EQ("32", host.Ask("generate " + c + " removed", 60000));
    EXPECT_EQ("32", host.Ask("random " + a, 60000));
    EXPECT_EQ("32", host.Ask("signed " + b, 60000));
    const std::string removed =
        "info=32 signinit=32 sign=32 random=32 digest=32 attribute=32 find=32 login=32 "
        "generate=32";
    EXPECT_EQ(removed, host.Ask("calls " + a, 60000));
    EXPECT_EQ(removed, host.Ask("calls " + b, 60000));
    EXPECT_EQ(removed, host.Ask("calls " + c, 60000));
    std::cout << "the slot table still listed the key after these calls: "
              << (dtest::slots()[slot].present ? "yes" : "no") << "\n";
    ASSERT_TRUE(WaitPresent(0));
    EXPECT_EQ(removed, host.Ask("calls " + a, 60000));
    EXPECT_EQ("0", host.Ask("close " + a));
    EXPECT_EQ("0", host.Ask("close " + b));
    EXPECT_EQ("0", host.Ask("close " + c));
    // A slot without a key opens no session (the open's own code).
    EXPECT_EQ("30 0", host.Ask("open " + std::to_string(slot), 60000));
}

// What each call of one host command sends the key: a fresh process that
// opens a session, logs in, finds its key and signs once (what pkcs11-tool
// and most scripts do per command), then a repeated signature, one with
// another key and two keys in turn, a digest and a second session beside
// the login; and pkcs11-tool's whole command; then the host command again on
// the key holding one pair (at most 25 APDUs), and a signature's start once
// the slot table moved (another key listed: the pair read once, at most 13).
// Printed per call with the instruction bytes; every signature is OpenSSL's.
// A pair the session has read is not read again to start its signature:
// C_SignInit after the search, again with the same key and with two keys in
// turn sends nothing.
TEST_F(P11HostsE2e, WhatEachCallOfAHostCommandSendsTheKey)
{
    std::string pem;
    const int slot = KeyWithPairs("pl05", &pem);
    ASSERT_GE(slot, 0);
    const std::string pem1024 = pem.substr(0, pem.size() - strlen("rsa2048.pem")) + "rsa1024.pem";
    keysim::KeysimClient& key = *m_controls.back();
    ktest::Worker* host = &Host(false);
    size_t command = 0, count = 0;
    std::string sent;  // the instruction bytes of the last call, count their number
    // The call's answer; its APDUs printed (and added to the host command's).
    auto callOn = [&](keysim::KeysimClient& on, const std::string& what, const std::string& line,
                      bool ofTheCommand)
    {
        on.Control("log clear");
        const std::string got = host->Ask(line, 60000);
        size_t n = 0;
        std::string ins, heads;
        for (const keysim::LogLine& l : on.Log())
            if (l.command.size() >= 4)
            {
                ++n;
                ins += " " + l.command.substr(2, 2);
                // The header and the first two data bytes: the file a select
                // names, the key a public-key read asks for.
                heads += " " + l.command.substr(0, 14);
            }
        if (ofTheCommand)
            command += n;
        std::cout << "  " << what << ": " << n << " APDUs (INS" << ins << ")\n";
        if (n > 0)
            std::cout << "   " << heads << "\n";
        sent = ins;
        count = n;
        return got;
    };
    auto call = [&](const std::string& what, const std::string& line, bool ofTheCommand)
    { return callOn(key, what, line, ofTheCommand); };
    const std::string s = std::to_string(slot);
    EXPECT_EQ("0", call("C_Initialize", "init", true));
    const std::string h = Handle(call("C_OpenSession", "open " + s, true));
    ASSERT_NE("0", h);
    EXPECT_EQ("0", call("C_Login", "login " + h, true));
    EXPECT_EQ("0", call("C_FindObjectsInit, C_FindObjects, C_FindObjectsFinal", "find " + h, true));
    // Another process may have changed the key since the open: the search
    // reads each pair's container record and public key, once for both
    // halves of the pair.
    EXPECT_EQ(" A4 B0 B0 78 A4 B0 B0 78", sent) << "the search";
    // The pair the search has just read is not read again.
    EXPECT_EQ("0", call("C_SignInit", "signinit " + h, true));
    EXPECT_EQ("", sent) << "C_SignInit after the search";
    EXPECT_EQ("0 =openssl", call("C_Sign", "signed " + h + " " + pem, true));
    EXPECT_EQ(" 86", sent) << "the signing command alone";
    std::cout << "one host command (open, login, search, sign): " << command << " APDUs\n";
    EXPECT_EQ("0", call("C_SignInit with the same key", "signinit " + h, false));
    EXPECT_EQ("", sent) << "a repeated C_SignInit";
    EXPECT_EQ("0 =openssl", call("C_Sign", "signed " + h + " " + pem, false));
    EXPECT_EQ("0", call("the other key's search", "find " + h + " rsa1024", false));
    // The kernel forgot the containers once the first search closed them:
    // the search reads the container table to find each, once in the call.
    size_t selects = 0;
    for (size_t at = sent.find(" A4"); at != std::string::npos; at = sent.find(" A4", at + 1))
        ++selects;
    EXPECT_EQ(1u, selects) << "the other key's search:" << sent;
    // Two keys in turn: each signature sends the key its signing command
    // alone.
    for (int turn = 0; turn < 2; ++turn)
    {
        EXPECT_EQ("0", call("C_SignInit with the other key", "signinit " + h + " rsa1024", false));
        EXPECT_EQ("", sent) << "C_SignInit with the other key";
        EXPECT_EQ("0 =openssl", call("C_Sign", "signed " + h + " " + pem1024, false));
        EXPECT_EQ("0", call("C_SignInit with the first key", "signinit " + h + " rsa2048", false));
        EXPECT_EQ("", sent) << "C_SignInit with the first key";
        EXPECT_EQ("0 =openssl", call("C_Sign", "signed " + h + " " + pem, false));
    }
    EXPECT_EQ("0", call("C_DigestInit", "digestinit " + h, false));
    const std::vector<std::string> id = ktest::words(host->Ask("id " + h, 60000));
    ASSERT_EQ(2u, id.size());
    ASSERT_EQ("0", id[0]);
    const std::string beside = Handle(call("C_OpenSession beside the login", "open " + s, false));
    EXPECT_NE("0", beside);
    EXPECT_EQ("0", call("C_CloseSession", "close " + beside, false));
    EXPECT_EQ("0", call("C_CloseSession", "close " + h, false));
    EXPECT_EQ("0", call("C_Finalize", "fin", false));

    // pkcs11-tool signs once in a process of its own.
    const std::string in = m_work + "/info.bin", out = m_work + "/info.sig";
    writeFile(in, std::string(Info().begin(), Info().end()));
    key.Control("log clear");
    ToolResult t =
        RunTool({"pkcs11-tool", "--module", kModule, "--slot", s, "--login", "--pin", kPin,
                 "--sign", "--mechanism", "RSA-PKCS", "--id", id[1], "-i", in, "-o", out},
                {}, "", 120000);
    EXPECT_EQ(0, t.status) << t.out;
    std::cout << "pkcs11-tool --sign: " << key.Log().size() << " APDUs\n";
    PkeyPtr rsa = PemKey(pem);
    ASSERT_NE(nullptr, rsa);
    const std::string sig = readFile(out);
    EXPECT_EQ(OpensslSign(rsa.get(), Info()), Bytes(sig.begin(), sig.end()));

    // The same host command in a fresh process on a key that holds one pair
    // (generated there first): at most 25 APDUs.
    keysim::KeysimClient& single = AddKey("pl15");
    const std::string s1 = std::to_string(SlotOf("pl15"));
    ASSERT_NE("-1", s1);
    ktest::Worker& maker = Host();
    const std::string m = Handle(maker.Ask("open " + s1, 60000));
    ASSERT_NE("0", m);
    ASSERT_EQ("0", maker.Ask("login " + m, 60000));
    ASSERT_EQ("0", maker.Ask("generate " + m + " one2048", 120000));
    EXPECT_EQ("0", maker.Ask("close " + m));
    EXPECT_EQ("0", maker.Ask("fin"));
    keysim::KeysimClient* measured = &single;
    host = &Host(false);
    command = 0;
    std::cout << "a key holding one pair:\n";
    EXPECT_EQ("0", callOn(*measured, "C_Initialize", "init", true));
    const std::string one = Handle(callOn(*measured, "C_OpenSession", "open " + s1, true));
    ASSERT_NE("0", one);
    EXPECT_EQ("0", callOn(*measured, "C_Login", "login " + one, true));
    EXPECT_EQ("0", callOn(*measured, "C_FindObjectsInit, C_FindObjects, C_FindObjectsFinal",
                          "find " + one + " one2048", true));
    EXPECT_EQ("0", callOn(*measured, "C_SignInit", "signinit " + one + " one2048", true));
    EXPECT_EQ("", sent) << "C_SignInit after the search";
    EXPECT_EQ("0", callOn(*measured, "C_Sign", "signed " + one, true));
    EXPECT_EQ(" 86", sent);
    std::cout << "one host command with one pair (open, login, search, sign): " << command
              << " APDUs\n";
    EXPECT_LE(command, 25u);
    // Another key listed: the table moved, and the session's next signature
    // reads the key and its pair again, once.
    AddKey("pl16");
    ASSERT_GE(SlotOf("pl16"), 0);
    EXPECT_EQ("0", callOn(*measured, "C_SignInit once the table moved",
                          "signinit " + one + " one2048", false));
    EXPECT_LE(count, 13u);
    EXPECT_EQ("0", callOn(*measured, "C_Sign", "signed " + one, false));
    EXPECT_EQ(" 86", sent);
    EXPECT_EQ("0", callOn(*measured, "C_SignInit again", "signinit " + one + " one2048", false));
    EXPECT_EQ("", sent);
    EXPECT_EQ("0", call("C_Finalize", "fin", false));
}

// A pull at each step of a host command (after the open, the login, the
// search, the signature's init), the key plugged back once the slot table
// showed it out, replugged at once, or replugged while the key daemon does
// not run (the table shows nothing of it); another process keeps a logged-in
// session all along. While the key is out a step answers CKR_DEVICE_REMOVED
// (or CKR_OK when it asks nothing of the key); once the key is back the kept
// sessions of both processes are gone, new ones start public, log in and
// sign; no PIN try is spent.
TEST_F(P11HostsE2e, APullAtEachStepOfAHostCommandLeavesNoSessionOnTheKeyThatIsBack)
{
    std::string pem;
    const int slot = KeyWithPairs("pl06", &pem);
    ASSERT_GE(slot, 0);
    keysim::KeysimClient& x = *m_controls.back();
    const std::string s = std::to_string(slot);
    const std::string gone =
        "info=b3 signinit=b3 sign=b3 random=b3 digest=b3 attribute=b3 find=b3 login=b3 "
        "generate=b3";
    const std::string userPin = x.InfoValue("userpin");
    ktest::Worker& other = Host();
    const std::vector<std::string> steps = {"login", "find", "signinit", "signed"};
    for (const std::string how : {"pull", "replug", "unseen replug"})
        for (size_t pulled = 0; pulled < steps.size(); ++pulled)
        {
            const bool replug = how != "pull", unseen = how == "unseen replug";
            const std::string what = how + " before " + steps[pulled];
            SCOPED_TRACE(what);
            const std::string first = other.Ask("open " + s, 60000);
            std::string otherKept = Handle(first);
            if (otherKept == "0")
            {
                const long since = NowMs();
                otherKept = OpenOnceItAnswers(other, slot);
                std::cout << "the other process's open answered " << first << ", then opened "
                          << NowMs() - since << " ms later\n";
            }
            ASSERT_NE("0", otherKept);
            ASSERT_EQ("0", other.Ask("login " + otherKept, 60000));
            ASSERT_EQ("0", other.Ask("find " + otherKept, 60000));
            ktest::Worker& host = Host();
            const std::string opened = host.Ask("open " + s, 60000);
            const std::string h = Handle(opened);
            ASSERT_NE("0", h) << opened;
            auto step = [&](size_t k)
            {
                const std::string line = steps[k] + " " + h + (k == 3 ? " " + pem : "");
                return ktest::words(host.Ask(line, 60000)).at(0);
            };
            for (size_t k = 0; k < pulled; ++k)
                ASSERT_EQ("0", step(k)) << steps[k];
            if (unseen)
                m_daemon->Kill();
            const int additions = Additions();
            std::string whileOut;
            if (replug)
            {
                ASSERT_TRUE(Ok(x.Control("replug")));
                whileOut = step(pulled);
            }
            else
            {
                ASSERT_TRUE(Ok(x.Control("unplug")));
                whileOut = step(pulled);
                EXPECT_TRUE(whileOut == "32" || whileOut == "0") << whileOut;
                ASSERT_TRUE(WaitPresent(0));
                ASSERT_TRUE(Ok(x.Control("plug")));
            }
            // A replug the key daemon may count as no pull at all: the slot
            // table then shows nothing of it.
            const bool listed = dtest::waitFor(
                [&] { return Additions() != additions && dtest::slots()[slot].present; },
                unseen   ? 0
                : replug ? 3000
                         : 20000);
            ASSERT_TRUE(listed || replug) << "the key listed again";
            if (unseen)
            {
                // Back once a process of its own opens a session on it.
                ktest::Worker& probe = Host();
                const std::string opened = OpenOnceItAnswers(probe, slot);
                ASSERT_NE("0", opened) << "the key answers again";
                EXPECT_EQ("0", probe.Ask("close " + opened));
            }
            std::cout << what << ": the step at once answered " << whileOut
                      << "; the slot table counted " << Additions() - additions
                      << " more additions\n";
            // The later steps of the kept session: invalid, but of a replug
            // the table does not show, what asks nothing of the key.
            std::string later, allGone;
            for (size_t k = pulled + 1; k < steps.size(); ++k)
            {
                later += (later.empty() ? "" : " ") + steps[k] + "=" + step(k);
                allGone += (allGone.empty() ? "" : " ") + steps[k] + "=b3";
            }
            if (listed || later.empty())
            {
                EXPECT_EQ(allGone, later) << "on the kept session";
            }
            else
            {
                EXPECT_TRUE(GoneFromTheFirstCallThatAsks(later)) << later << " on the kept session";
            }
            EXPECT_EQ(gone, host.Ask("calls " + h, 60000));
            // Of a replug the table does not show, the other process knows
            // nothing until a call of its session asks the key: the calls
            // before answer what they knew.
            const std::string others = other.Ask("calls " + otherKept, 60000);
            if (!listed)
            {
                EXPECT_TRUE(GoneFromTheFirstCallThatAsks(others)) << others;
            }
            else
            {
                EXPECT_EQ(gone, others) << "the other process's";
            }
            EXPECT_EQ(gone, other.Ask("calls " + otherKept, 60000)) << "the other process's";
            for (ktest::Worker* w : {&host, &other})
            {
                const std::string fresh = OpenOnceItAnswers(*w, slot);
                ASSERT_NE("0", fresh);
                EXPECT_EQ("0 " + std::to_string(CKS_RW_PUBLIC_SESSION), w->Ask("state " + fresh));
                EXPECT_EQ("0", w->Ask("login " + fresh, 60000));
                EXPECT_EQ("0 =openssl", w->Ask("sign " + fresh + " " + pem, 60000));
                EXPECT_EQ("0", w->Ask("close " + fresh));
            }
            EXPECT_EQ("0", host.Ask("close " + h));
            EXPECT_EQ("0", other.Ask("close " + otherKept));
            EXPECT_EQ(userPin, x.InfoValue("userpin")) << "no PIN try spent";
            if (unseen)
            {
                ASSERT_EQ(slot, StartDaemon("pl06"));
                const long listedAt = NowMs();
                ktest::Worker& probe = Host();
                const std::string opened = OpenOnceItAnswers(probe, slot);
                ASSERT_NE("0", opened);
                std::cout << "a new process opened a session " << NowMs() - listedAt
                          << " ms after the restarted key daemon listed the key\n";
                EXPECT_EQ("0", probe.Ask("close " + opened));
            }
        }
}

// A key daemon that starts makes the kernel's segments anew: the new
// session-key segment knows no session key of a key that holds one. A
// process that bound the kernel as the key daemon does stands for a start
// held there (before it has opened the key, as a start on a slow machine is
// for a while, or one that ends there): a host's session kept open from
// before searches, signs and stays logged in, a session opened then in
// another process logs in and signs, and so do both once the restarted key
// daemon lists the key; no PIN try is spent.
TEST_F(P11HostsE2e, SessionsGoOnOverTheKernelSegmentsOfAKeyDaemonThatStartsAgain)
{
    std::string pem;
    const int slot = KeyWithPairs("pl17", &pem);
    ASSERT_GE(slot, 0);
    keysim::KeysimClient& x = *m_controls.back();
    const std::string s = std::to_string(slot);
    const std::string userPin = x.InfoValue("userpin");
    ktest::Worker& host = Host();
    const std::string kept = Handle(host.Ask("open " + s, 60000));
    ASSERT_NE("0", kept);
    ASSERT_EQ("0", host.Ask("login " + kept, 60000));
    ASSERT_EQ("0", host.Ask("find " + kept, 60000));
    ASSERT_EQ("0 =openssl", host.Ask("sign " + kept + " " + pem, 60000));
    ktest::Worker& other = Host();

    m_daemon->Kill();
    ktest::Worker starting(
        [](const std::string& line)
        {
            if (line != "bind")
                return std::string("?");
            return std::string(LoadTQUtilLib() && LoadTQTokenLib(TQ_MODULE_DAEMON) ? "1" : "0");
        });
    ASSERT_EQ("1", starting.Ask("bind", 60000)) << "the kernel bound as the key daemon binds it";
    for (const char* when : {"the new key daemon held after its segments", "the key listed again"})
    {
        SCOPED_TRACE(when);
        EXPECT_EQ("0", host.Ask("find " + kept, 60000)) << "the kept session's search";
        EXPECT_EQ("0 =openssl", host.Ask("sign " + kept + " " + pem, 60000));
        EXPECT_EQ("0 " + std::to_string(CKS_RW_USER_FUNCTIONS), host.Ask("state " + kept));
        const std::string fresh = Handle(other.Ask("open " + s, 60000));
        ASSERT_NE("0", fresh);
        EXPECT_EQ("0", other.Ask("login " + fresh, 60000));
        EXPECT_EQ("0 =openssl", other.Ask("sign " + fresh + " " + pem, 60000));
        EXPECT_EQ("0", other.Ask("close " + fresh));
        if (m_daemon->Running())
            break;
        starting.Kill();
        ASSERT_EQ(slot, StartDaemon("pl17"));
    }
    EXPECT_EQ("0", host.Ask("close " + kept));
    EXPECT_EQ(userPin, x.InfoValue("userpin")) << "no PIN try spent";
}

namespace
{
// The instruction bytes of the commands in the key's log (two hex digits
// each, blank-separated).
std::string Instructions(keysim::KeysimClient& key)
{
    std::string ins;
    for (const keysim::LogLine& l : key.Log())
        if (l.command.size() >= 4)
            ins += " " + l.command.substr(2, 2);
    return ins;
}

// [PIN] CachePIN of the staged settings, for the hosts initialised from now.
void SetCachePin(const std::string& config, int mode)
{
    std::string changed = config;
    const size_t at = changed.find("CachePIN = 0");
    ASSERT_NE(at, std::string::npos);
    changed.replace(at, strlen("CachePIN = 0"), "CachePIN = " + std::to_string(mode));
    replaceFile(TQ_PATH_CONFIG_FILE, changed);
}
}  // namespace

// The key's own verified PIN state ends under hosts that are logged in:
// another process gives one wrong PIN, or the key is reset without a pull.
// A host's next call that needs the PIN on the key (a signature, a
// key pair's generation, a decryption, a destroy) answers CKR_USER_NOT_LOGGED_IN and ends the
// slot's login: its kept and new sessions read the public state and C_Login works again (also as
// the first call: it asks the key whether a login stands). Another process logged in on the key
// learns the same from its own next such call. A PIN cached at the login ([PIN] CachePIN 1 or 2)
// goes to the key in its place only while the key's PIN has all its tries: after the reset the call
// succeeds with it, after the wrong PIN nothing is sent.
TEST_F(P11HostsE2e, ALoginTheKeyDroppedEndsAtTheKeysAnswer)
{
    std::string pem;
    const int slot = KeyWithPairs("pl07", &pem);
    ASSERT_GE(slot, 0);
    keysim::KeysimClient& x = *m_controls.back();
    const std::string s = std::to_string(slot);
    const std::string config = readFile(TQ_PATH_CONFIG_FILE);
    const std::string fullTries = x.InfoValue("userpin");
    const std::string rwPublic = "0 " + std::to_string(CKS_RW_PUBLIC_SESSION);
    const std::string rwUser = "0 " + std::to_string(CKS_RW_USER_FUNCTIONS);
    int round = 0;
    for (int cachePin : {0, 1, 2})
    {
        SetCachePin(config, cachePin);
        ktest::Worker& host = Host();
        ktest::Worker& peer = Host();
        ktest::Worker& other = Host();
        for (const std::string how : {"wrong PIN", "reset"})
            for (const std::string call : {"sign", "generate", "decrypt", "destroy", "login"})
            {
                const std::string what =
                    "CachePIN " + std::to_string(cachePin) + ", " + how + ", " + call;
                SCOPED_TRACE(what);
                const std::string kept = Handle(host.Ask("open " + s, 60000));
                const std::string peers = Handle(peer.Ask("open " + s, 60000));
                ASSERT_NE("0", kept);
                ASSERT_NE("0", peers);
                ASSERT_EQ("0", host.Ask("login " + kept, 60000));
                ASSERT_EQ("0", peer.Ask("login " + peers, 60000));
                ASSERT_EQ("0 =openssl", host.Ask("sign " + kept + " " + pem, 60000));
                const std::string label = "dropped" + std::to_string(++round);
                // A pair of the host's own to decrypt with or destroy.
                const bool made = call == "decrypt" || call == "destroy";
                if (made)
                {
                    ASSERT_EQ("0", host.Ask("generate " + kept + " " + label, 120000));
                    ASSERT_EQ("0 =plain", host.Ask("decrypt " + kept + " " + label, 60000));
                }
                if (how == "reset")
                    ASSERT_TRUE(Ok(x.Control("reset")));
                else
                {
                    const std::string o = Handle(other.Ask("open " + s, 60000));
                    EXPECT_EQ("a0", other.Ask("login " + o + " 11112222", 60000));
                    EXPECT_EQ("0", other.Ask("close " + o));
                }
                EXPECT_EQ("0", x.InfoValue("security")) << "the key's PIN state ended";
                x.Control("log clear");
                const std::string line = call + " " + kept +
                                         (call == "sign"    ? " " + pem
                                          : call != "login" ? " " + label
                                                            : "");
                const std::string done = call == "sign"      ? "0 =openssl"
                                         : call == "decrypt" ? "0 =plain"
                                                             : "0";
                const std::string got = host.Ask(line, 60000);
                const std::string sent = Instructions(x);
                std::cout << what << ": " << got << ", the key was sent INS" << sent << "\n";
                if (call == "login")
                {
                    // The host's PIN, given again: no longer "already logged
                    // in" (the ended login took the key's handle), and the
                    // key's PIN verified for every host.
                    EXPECT_EQ("0", got);
                    EXPECT_EQ(rwUser, host.Ask("state " + kept));
                    EXPECT_EQ("0", host.Ask("find " + kept, 60000));
                    EXPECT_EQ("0 =openssl", host.Ask("sign " + kept + " " + pem, 60000));
                    EXPECT_EQ("0 =openssl", peer.Ask("sign " + peers + " " + pem, 60000));
                }
                else if (cachePin != 0 && how == "reset")
                {
                    // Every try left: the cached PIN verified in place of the
                    // login, which stands.
                    EXPECT_EQ(done, got);
                    EXPECT_NE(std::string::npos, sent.find(" 20")) << "the cached PIN" << sent;
                    EXPECT_EQ(rwUser, host.Ask("state " + kept));
                    EXPECT_EQ("0 =openssl", peer.Ask("sign " + peers + " " + pem, 60000));
                }
                else
                {
                    EXPECT_EQ("101", got);
                    EXPECT_EQ(std::string::npos, sent.find(" 20")) << "no PIN sent:" << sent;
                    EXPECT_EQ(rwPublic, host.Ask("state " + kept)) << "the kept session";
                    const std::string fresh = Handle(host.Ask("open " + s, 60000));
                    EXPECT_EQ(rwPublic, host.Ask("state " + fresh)) << "a new session";
                    EXPECT_EQ("101", peer.Ask("sign " + peers, 60000)) << "the other host";
                    EXPECT_EQ(rwPublic, peer.Ask("state " + peers)) << "the other host";
                    // Logged in again, the private key found again (the
                    // login's end took its handle, as C_Logout does).
                    EXPECT_EQ("0", host.Ask("login " + fresh, 60000));
                    EXPECT_EQ(rwUser, host.Ask("state " + kept));
                    EXPECT_EQ("0", host.Ask("find " + kept, 60000));
                    EXPECT_EQ(done, host.Ask(line, 60000));
                    EXPECT_EQ("0", peer.Ask("login " + peers, 60000));
                    EXPECT_EQ("0", peer.Ask("find " + peers, 60000));
                    EXPECT_EQ("0 =openssl", peer.Ask("sign " + peers + " " + pem, 60000));
                    EXPECT_EQ("0", host.Ask("close " + fresh));
                }
                if (call == "generate" || call == "decrypt")
                {
                    EXPECT_EQ("0", host.Ask("destroy " + kept + " " + label, 60000));
                }
                EXPECT_EQ(fullTries, x.InfoValue("userpin")) << "every try back";
                EXPECT_EQ("0", host.Ask("close " + kept));
                EXPECT_EQ("0", peer.Ask("close " + peers));
            }
    }
    replaceFile(TQ_PATH_CONFIG_FILE, config);
}

// The key goes while C_Login waits for its verify (the key holds the verify
// for its button): the call answers CKR_DEVICE_REMOVED, as every later call
// of that session, and no try is spent; once the key is back, a new session
// logs in and signs.
TEST_F(P11HostsE2e, ALoginWhoseKeyGoesDuringItsVerifyAnswersRemoved)
{
    std::string pem;
    const int slot = KeyWithPairs("pl08", &pem);
    ASSERT_GE(slot, 0);
    keysim::KeysimClient& x = *m_controls.back();
    const std::string s = std::to_string(slot);
    const std::string tries = x.InfoValue("userpin");
    ktest::Worker& host = Host();
    const std::string h = Handle(host.Ask("open " + s, 60000));
    ASSERT_NE("0", h);
    ASSERT_TRUE(Ok(x.Control("confirm 20 on")));
    ASSERT_TRUE(Ok(x.Control("button none")));
    x.Control("log clear");
    ASSERT_TRUE(host.Send("login " + h));
    // The verify has reached the key, which waits for its button.
    const bool waiting = dtest::waitFor(
        [&]
        {
            for (const keysim::LogLine& l : x.Log())
                if (l.command.size() >= 4 && l.command.substr(2, 2) == "20" && l.answer == "9001")
                    return true;
            return false;
        },
        20000);
    ASSERT_TRUE(waiting) << "the verify held for the button";
    ASSERT_TRUE(Ok(x.Control("unplug")));
    EXPECT_EQ("32", host.Receive(60000)) << "C_Login";
    EXPECT_EQ(
        "info=32 signinit=32 sign=32 random=32 digest=32 attribute=32 find=32 login=32 "
        "generate=32",
        host.Ask("calls " + h, 60000));
    ASSERT_TRUE(WaitPresent(0));
    ASSERT_TRUE(Ok(x.Control("confirm 20 off")));
    ASSERT_TRUE(Ok(x.Control("plug")));
    EXPECT_EQ(tries, x.InfoValue("userpin")) << "no try spent";
    ASSERT_EQ(slot, SlotOf("pl08"));
    const std::string fresh = OpenOnceItAnswers(host, slot);
    ASSERT_NE("0", fresh);
    EXPECT_EQ("0", host.Ask("login " + fresh, 60000));
    EXPECT_EQ("0 =openssl", host.Ask("sign " + fresh + " " + pem, 60000));
    EXPECT_EQ("0", host.Ask("close " + fresh));
    EXPECT_EQ("0", host.Ask("close " + h));
}

// A cipher of a session key asks nothing of the key nor of another process,
// and answers as the session's other calls do: on a session kept over a
// pull CKR_DEVICE_REMOVED once a call found the key gone, also after the
// slot table caught up; over a pull, a quick replug or a swap
// CKR_SESSION_HANDLE_INVALID once the slot's key answers again. It never
// ciphers for a session whose key went; a new session of the slot does.
TEST_F(P11HostsE2e, ASessionKeyCipherOfAKeptSessionAnswersAsItsOtherCalls)
{
    std::string pem;
    ASSERT_GE(KeyWithPairs("pl07", &pem), 0);
    keysim::KeysimClient& x = *m_controls.back();
    ktest::Worker& host = Host();
    std::string unit = "pl07";
    for (const std::string how : {"pull", "replug", "swap"})
    {
        SCOPED_TRACE(how);
        const int slot = SlotOf(unit);
        ASSERT_GE(slot, 0);
        const std::string kept = Handle(host.Ask("open " + std::to_string(slot), 60000));
        ASSERT_NE("0", kept);
        ASSERT_EQ("0", host.Ask("login " + kept, 60000));
        ASSERT_EQ("0", host.Ask("secret " + kept, 60000));
        ASSERT_EQ("0 =openssl", host.Ask("cipher " + kept, 60000));
        if (how == "replug")
            ASSERT_TRUE(Ok(x.Control("replug")));
        else
        {
            ASSERT_TRUE(Ok(x.Control("unplug")));
            if (how == "pull")
            {
                // Before the table catches up: the call that asks the key
                // finds it gone, the cipher after it answers so.
                EXPECT_EQ("32", host.Ask("random " + kept, 60000));
                EXPECT_EQ("32", host.Ask("cipher " + kept, 60000));
            }
            ASSERT_TRUE(WaitPresent(0));
            EXPECT_EQ("32", host.Ask("cipher " + kept, 60000)) << "the slot is empty";
            if (how == "pull")
                ASSERT_TRUE(Ok(x.Control("plug")));
            else
            {
                unit = "pl08";
                AddKey(unit);
            }
        }
        ASSERT_EQ(slot, SlotOf(unit)) << "the key back in its slot";
        const std::string fresh = OpenOnceItAnswers(host, slot);
        ASSERT_NE("0", fresh);
        EXPECT_EQ("0", host.Ask("login " + fresh, 60000));
        EXPECT_EQ("b3", host.Ask("cipher " + kept, 60000)) << "the key answers again";
        EXPECT_EQ("b3", host.Ask("cipher " + kept, 60000)) << "for as long as it is kept";
        EXPECT_EQ("0", host.Ask("secret " + fresh, 60000));
        EXPECT_EQ("0 =openssl", host.Ask("cipher " + fresh, 60000));
        EXPECT_EQ("0", host.Ask("close " + kept));
        EXPECT_EQ("0", host.Ask("close " + fresh));
    }
}

namespace
{
// The processes the slot table holds records of.
std::vector<long> Registered()
{
    std::vector<long> pids;
    const std::string bytes = dtest::tableBytes();
    if (bytes.size() < sizeof(TQ_SLOT_TABLE))
        return pids;
    TQ_SLOT_TABLE table;
    memcpy(&table, bytes.data(), sizeof table);
    for (const TQ_SLOT_PROCESS_RECORD& r : table.processes)
        if (r.inUse != 0)
            pids.push_back(r.pid);
    return pids;
}

// A program run under a shell that tells how it ended: its output, then
// "status=N" (128 + the signal that ended it).
tqtest::ToolResult RunTold(const std::vector<std::string>& argv,
                           const std::vector<std::string>& env = {})
{
    std::vector<std::string> line = {"/bin/sh", "-c", "\"$@\"; echo \"status=$?\"", "sh"};
    line.insert(line.end(), argv.begin(), argv.end());
    return tqtest::RunTool(line, env, "", 120000);
}
}  // namespace

// A host that finalises the module at its own exit, the way the OpenSSL
// engine does from OpenSSL's exit handler: from an exit handler registered
// before the module is loaded or after C_Initialize, from a static object's
// destructor, from a library's destructor (both after the module's own
// static objects are gone), and while another thread waits for a slot event;
// after a signature, and after a search that found no key (a failed
// command), with [PIN] CachePIN 0 and 1. C_Finalize returns CKR_OK, the host
// ends as it would without the module, and nothing of it is left: no record
// in the slot table, no PIN cached in the kernel's table. The OpenSSL engine
// then loads a key the key lacks, and signs with one it has.
TEST_F(P11HostsE2e, AHostThatFinalisesAtItsExitEndsAsItWould)
{
    std::string pem;
    const int slot = KeyWithPairs("pl09", &pem);
    ASSERT_GE(slot, 0);
    const std::string s = std::to_string(slot);
    const std::string config = readFile(TQ_PATH_CONFIG_FILE);
    ktest::Worker probe(dtest::probeWork);
    ASSERT_EQ("0", probe.Ask("attach"));
    ASSERT_EQ("1", probe.Ask("bind"));
    ASSERT_EQ("0 0", probe.Ask("open " + s, 60000));
    const std::string nothingCached = ktest::hexCode(TQ_ERROR_PIN_NOT_CACHED);
    const std::vector<long> records = Registered();
    // What a host that ended left: a record in the slot table, a PIN in the
    // kernel's table.
    auto leftBehind = [&]
    {
        std::string left;
        if (Registered() != records)
            left += " a slot-table record";
        const std::string cached = probe.Ask("cached 0 2 " + kPin, 60000);
        if (cached != nothingCached)
            left += " a cached PIN (" + cached + ")";
        return left;
    };
    for (int cachePin : {0, 1})
    {
        SetCachePin(config, cachePin);
        for (const std::string how : {"atexit", "late", "static", "library", "waiting"})
            for (const std::string label : {"rsa2048", "absent"})
            {
                const std::string what =
                    "CachePIN " + std::to_string(cachePin) + ", " + how + ", " + label;
                SCOPED_TRACE(what);
                const tqtest::ToolResult r = RunTold({P11_EXIT_HOST, kModule, s, kPin, label, how});
                const std::string ended = label == "absent" ? "status=1" : "status=0";
                EXPECT_NE(std::string::npos, r.out.find("C_Finalize=0\n")) << r.out;
                EXPECT_NE(std::string::npos, r.out.find(ended + "\n")) << r.out;
                EXPECT_EQ("", leftBehind());
                std::cout << what << ": " << r.out;
            }
        // The OpenSSL engine, where it is installed: a key the key lacks (the
        // command fails, and OpenSSL's exit handler finalises the module),
        // then a signature that OpenSSL verifies (that command ends without
        // C_Finalize: the last, as it leaves its record and cached PIN).
        if (access("/usr/lib/x86_64-linux-gnu/engines-3/pkcs11.so", F_OK) != 0)
            continue;
        const std::string conf = m_work + "/engine.cnf";
        writeFile(conf,
                  "openssl_conf = init\n[init]\nengines = engines\n[engines]\n"
                  "pkcs11 = pkcs11\n[pkcs11]\nengine_id = pkcs11\nMODULE_PATH = " +
                      kModule + "\nPIN = " + kPin + "\ninit = 0\n");
        const std::string in = m_work + "/engine.in", sig = m_work + "/engine.sig";
        writeFile(in, "signed by the engine");
        for (const std::string label : {"absent", "rsa2048"})
        {
            SCOPED_TRACE("CachePIN " + std::to_string(cachePin) + ", the OpenSSL engine, " + label);
            unlink(sig.c_str());
            const tqtest::ToolResult r = RunTold(
                {"openssl", "pkeyutl", "-sign", "-engine", "pkcs11", "-keyform", "engine", "-inkey",
                 "pkcs11:object=" + label + ";type=private", "-in", in, "-out", sig},
                {"OPENSSL_CONF=" + conf});
            std::cout << "CachePIN " << cachePin << ", the OpenSSL engine, " << label << ": "
                      << r.out.substr(r.out.rfind("status="));
            if (label == "absent")
            {
                EXPECT_NE(std::string::npos, r.out.find("status=1\n")) << r.out;
                EXPECT_EQ("", leftBehind());
                continue;
            }
            EXPECT_NE(std::string::npos, r.out.find("status=0\n")) << r.out;
            const tqtest::ToolResult v = tqtest::RunTool(
                {"openssl", "pkeyutl", "-verify", "-inkey", pem, "-in", in, "-sigfile", sig});
            EXPECT_NE(std::string::npos, v.out.find("Signature Verified Successfully")) << v.out;
        }
    }
    replaceFile(TQ_PATH_CONFIG_FILE, config);
}

namespace
{
// The user PIN's tries left on the key (byte 1 of its record).
int TriesLeft(keysim::KeysimClient& key)
{
    const std::string record = key.InfoValue("userpin");
    return record.size() >= 4 ? std::stoi(record.substr(2, 2), nullptr, 16) : -1;
}

// The PIN verifications in the key's log, and their answers.
std::string Verifications(keysim::KeysimClient& key, int* count)
{
    std::string answers;
    *count = 0;
    for (const keysim::LogLine& l : key.Log())
        if (l.command.rfind("C020", 0) == 0)
        {
            ++*count;
            answers += " " + l.answer.substr(l.answer.size() >= 4 ? l.answer.size() - 4 : 0);
        }
    return answers;
}

// What the key holds of its token objects: its key pairs, its container
// file and its object records.
std::string KeyHolds(keysim::KeysimClient& key)
{
    return key.InfoValue("keypairs") + "\n" + key.Control("file 0003") + key.Control("file 0004");
}

// The UPDATE BINARY commands in the key's log.
int Updates(keysim::KeysimClient& key)
{
    int n = 0;
    for (const keysim::LogLine& l : key.Log())
        if (l.command.size() >= 4 && l.command.compare(2, 2, "D6") == 0)
            ++n;
    return n;
}
}  // namespace

// A PIN cached at the login ([PIN] CachePIN 1) that a program with CachePIN
// 0 then changes on the key goes stale in the host, which generates a pair
// and writes ten token objects (C_CreateObject of an RSA private key). The
// change left the key's user PIN verified, and the host is logged in: its
// writes need no PIN, and none goes (the tries stay full); each writes its
// key and its object record, which another process lists (the CKA_ID the
// host gave, from the record). Once the key's PIN state is gone (a reset of the key, which
// costs no try) the stale PIN goes once, on the full count of tries, is
// refused and dropped: that write and the ones after it answer
// CKR_USER_NOT_LOGGED_IN and leave the key as it was.
TEST_F(P11HostsE2e, AStaleCachedPinCostsAtMostOneTryOfTheHostsWrites)
{
    // Room for a container of each write.
    AddKey("pl09", {"--containers", "14"});
    const int slot = StartDaemon("pl09");
    ASSERT_GE(slot, 0);
    keysim::KeysimClient& x = *m_controls.back();
    const std::string s = std::to_string(slot);
    const std::string config = readFile(TQ_PATH_CONFIG_FILE);
    std::string roomy = config;
    const size_t at = roomy.find("MaxContainerCount = 5");
    ASSERT_NE(std::string::npos, at);
    roomy.replace(at, strlen("MaxContainerCount = 5"), "MaxContainerCount = 14");
    const std::string changed = "24681357";
    SetCachePin(roomy, 1);
    ktest::Worker& host = Host();
    SetCachePin(roomy, 0);
    ktest::Worker& other = Host();
    const std::string h = Handle(host.Ask("open " + s, 60000));
    ASSERT_NE("0", h);
    ASSERT_EQ("0", host.Ask("login " + h, 60000)) << "the PIN cached at the login";
    // Another program changes the PIN: the host's cached one is stale.
    const std::string o = Handle(other.Ask("open " + s, 60000));
    ASSERT_EQ("0", other.Ask("setpin " + o + " " + kPin + " " + changed, 60000));
    EXPECT_EQ("0", other.Ask("close " + o));
    const int before = TriesLeft(x);
    ASSERT_EQ(10, before);
    ASSERT_EQ("3", x.InfoValue("security")) << "the change left the user PIN verified";
    auto id = [](const std::string& label) { return "w-" + label + "#1"; };
    x.Control("log clear");
    // A pair generated on the key writes its records as well.
    std::string codes = host.Ask("generate " + h + " stalepair", 120000);
    for (int i = 1; i <= 10; ++i)
    {
        const std::string label = "stale" + std::to_string(i);
        codes += (codes.empty() ? "" : " ") +
                 host.Ask("creatersa " + h + " " + label + " " + id(label), 120000);
    }
    int verifies = -1;
    std::string answers = Verifications(x, &verifies);
    const int updates = Updates(x);
    std::cout << "state met: the key's tries " << before << " -> " << TriesLeft(x)
              << "; C_GenerateKeyPair and C_CreateObject answered " << codes << "; " << verifies
              << " PIN verifications reached the key" << answers << "; " << updates
              << " UPDATE BINARY\n";
    EXPECT_EQ("0 0 0 0 0 0 0 0 0 0 0", codes);
    EXPECT_EQ(0, verifies) << "no PIN while the key holds it verified";
    EXPECT_EQ(10, TriesLeft(x));
    // Another process lists what the host wrote, each key's CKA_ID from its
    // object record.
    const std::string l = Handle(other.Ask("open " + s, 60000));
    ASSERT_EQ("0", other.Ask("login " + l + " " + changed, 60000));
    std::string listed;
    for (int i = 1; i <= 10; ++i)
    {
        const std::string label = "stale" + std::to_string(i);
        const std::string got = other.Ask("id " + l + " " + label, 60000);
        listed += " " + got;
        const std::string want = id(label);
        EXPECT_EQ("0 " + toHex(Bytes(want.begin(), want.end())), got) << label;
    }
    std::cout << "another process lists:" << listed << "\n";
    const std::string holds = KeyHolds(x);

    // The key's PIN state gone: the stale PIN once, on the full count.
    ASSERT_EQ("ok\n", x.Control("reset"));
    x.Control("log clear");
    codes.clear();
    for (int i = 1; i <= 3; ++i)
        codes += (codes.empty() ? "" : " ") +
                 host.Ask("creatersa " + h + " reset" + std::to_string(i), 120000);
    answers = Verifications(x, &verifies);
    std::cout << "state gone: the key's tries 10 -> " << TriesLeft(x)
              << "; C_CreateObject answered " << codes << "; " << verifies
              << " PIN verifications reached the key" << answers << "\n";
    EXPECT_EQ("101 101 101", codes);
    EXPECT_EQ(1, verifies) << "the stale PIN once, on the full count, then dropped";
    EXPECT_EQ(9, TriesLeft(x)) << "one try, not more";
    EXPECT_EQ(holds, KeyHolds(x)) << "the key as it was";

    // The holder's PIN, typed: the tries back, the PIN as it was.
    EXPECT_EQ("0", host.Ask("login " + h + " " + changed, 60000));
    EXPECT_EQ(10, TriesLeft(x));
    EXPECT_EQ("0", host.Ask("setpin " + h + " " + changed + " " + kPin, 60000));
    EXPECT_EQ("0", host.Ask("close " + h));
    EXPECT_EQ("0", other.Ask("close " + l));
    replaceFile(TQ_PATH_CONFIG_FILE, config);
}

namespace
{
// The processes whose records in the user's PIN table hold a cached PIN, in
// the table's order, with the number of slots they hold one for.
typedef std::vector<std::pair<long, int>> Holders;
Holders PinHolders()
{
    Holders holders;
    const int fd = shm_open(ktest::pinTableName(geteuid()).c_str(), O_RDONLY, 0);
    void* p =
        fd >= 0 ? mmap(nullptr, TQ_SHM_PIN_TABLE_SIZE, PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;
    if (fd >= 0)
        close(fd);
    if (p == MAP_FAILED)
        return holders;
    const TQShmPinRecord* table = static_cast<const TQShmPinRecord*>(p);
    for (long r = 0; r < TQ_SHM_PROCESS_RECORDS; ++r)
    {
        int held = 0;
        for (unsigned long slot = 0; slot < TQ_SHM_SLOT_COUNT; ++slot)
            held += table[r].entry[slot].pin[0] != 0;
        if (held > 0)
            holders.emplace_back(static_cast<long>(table[r].processId), held);
    }
    munmap(p, TQ_SHM_PIN_TABLE_SIZE);
    return holders;
}

std::string Text(const Holders& holders)
{
    std::string text;
    for (const auto& h : holders)
        text +=
            (text.empty() ? "" : " ") + std::to_string(h.first) + ":" + std::to_string(h.second);
    return text.empty() ? "none" : text;
}

}  // namespace

// [PIN] CachePIN 1 or 2: a host's login caches its PIN, which the user's other
// programs read while the host lives (any process's PIN, as the key manager
// and the bank library read it: ReadShmPin mode 2 and a cached PIN's step).
// A host that ends without C_Finalize (_exit, SIGKILL, the OpenSSL engine
// after a signature that worked) leaves its record in the user's PIN table
// with the PIN in it. A reader then finds no PIN, sends none to the key (no
// VERIFY in its log, the tries stay full) and wipes what the record held;
// the same when another process of the user has taken the ended host's pid
// meanwhile. A live host's PIN is still found when a record of an ended one
// comes before it in the table. Another user's reader never finds the PIN.
TEST_F(P11HostsE2e, ACachedPinIsReadOnlyWhileTheHostThatCachedItLives)
{
    std::string pem;
    const int slot = KeyWithPairs("pl10", &pem);
    ASSERT_GE(slot, 0);
    keysim::KeysimClient& x = *m_controls.back();
    const std::string s = std::to_string(slot);
    const std::string config = readFile(TQ_PATH_CONFIG_FILE);
    const std::string none = ktest::hexCode(TQ_ERROR_PIN_NOT_CACHED);
    ktest::Worker probe(dtest::probeWork);
    ASSERT_EQ("0", probe.Ask("attach"));
    ASSERT_EQ("1", probe.Ask("bind"));
    ASSERT_EQ("0 0", probe.Ask("open " + s, 60000));
    std::unique_ptr<ktest::Worker> stranger;
    if (geteuid() == 0)
    {
        stranger.reset(new ktest::Worker(dtest::probeWork, tqtest::OtherUserId()));
        ASSERT_EQ("0", stranger->Ask("attach"));
        ASSERT_EQ("1", stranger->Ask("bind"));
        ASSERT_EQ("0 0", stranger->Ask("open " + s, 60000));
    }
    // What a reader of the user finds, what reached the key for it, and the
    // tries after.
    auto read = [&](const std::string& what)
    {
        x.Control("log clear");
        const std::string cached = probe.Ask("cached 0 2 " + kPin, 60000);
        const std::string step = probe.Ask("step 0 2", 60000);
        int verifies = 0;
        const std::string answers = Verifications(x, &verifies);
        const std::string r = cached + ", step " + step + ", VERIFY " + std::to_string(verifies) +
                              ", tries " + std::to_string(TriesLeft(x));
        std::cout << what << ": the user's reader: " << r << answers << "\n";
        return r;
    };
    const std::string found = "same, step 0 sent 0, VERIFY 1, tries 10";
    const std::string nothing = none + ", step " + none + ", VERIFY 0, tries 10";
    auto loggedIn = [&](ktest::Worker& host)
    {
        const std::string h = Handle(host.Ask("open " + s, 60000));
        return h != "0" && host.Ask("login " + h, 60000) == "0";
    };
    for (int cachePin : {1, 2})
    {
        SetCachePin(config, cachePin);
        for (const std::string end : {"_exit", "SIGKILL", "SIGKILL, its pid taken"})
        {
            const std::string what = "CachePIN " + std::to_string(cachePin) + ", " + end;
            SCOPED_TRACE(what);
            std::unique_ptr<ktest::Worker> host(new ktest::Worker(HostWork));
            ASSERT_EQ("0", host->Ask("init", 60000));
            ASSERT_TRUE(loggedIn(*host));
            const long pid = host->Pid();
            EXPECT_EQ(found, read(what + ", the host alive"));
            if (stranger)
            {
                EXPECT_EQ(none, stranger->Ask("cached 0 2 " + kPin, 60000)) << "another user";
            }
            // The worker's "exit" ends it with _exit: no exit handler, no
            // C_Finalize.
            if (end != "_exit")
                host->Kill();
            host.reset();
            pid_t taken = -1;
            if (end == "SIGKILL, its pid taken")
            {
                taken = tqtest::ChildAtPid(static_cast<pid_t>(pid));
                if (taken < 0)
                {
                    std::cout << what << ": not run, the pid cannot be chosen here\n";
                    continue;
                }
                std::cout << what << ": pid " << taken << " is another process's now\n";
            }
            const std::string left = Text(PinHolders());
            std::cout << what << ": left in the table: " << left << "\n";
            EXPECT_EQ(std::to_string(pid) + ":1", left) << "the ended host's record, with its PIN";
            EXPECT_EQ(nothing, read(what));
            EXPECT_EQ("none", Text(PinHolders())) << "wiped by the reader";
            if (stranger)
            {
                EXPECT_EQ(none, stranger->Ask("cached 0 2 " + kPin, 60000)) << "another user";
            }
            if (taken > 0)
            {
                kill(taken, SIGKILL);
                waitpid(taken, nullptr, 0);
            }
        }

        // A host that ends before another that lives, its record first.
        {
            const std::string what = "CachePIN " + std::to_string(cachePin) + ", two hosts";
            SCOPED_TRACE(what);
            std::unique_ptr<ktest::Worker> ended(new ktest::Worker(HostWork));
            ASSERT_EQ("0", ended->Ask("init", 60000));
            ktest::Worker& lives = Host();
            ASSERT_TRUE(loggedIn(*ended));
            ASSERT_TRUE(loggedIn(lives));
            const long gone = ended->Pid();
            ended->Kill();
            ended.reset();
            const std::string left = Text(PinHolders());
            std::cout << what << ": left in the table: " << left << "\n";
            ASSERT_EQ(std::to_string(gone) + ":1 " + std::to_string(lives.Pid()) + ":1", left)
                << "the ended host's record first";
            EXPECT_EQ(found, read(what + ", one ended"));
            EXPECT_EQ(std::to_string(lives.Pid()) + ":1", Text(PinHolders()));
            EXPECT_EQ("0", lives.Ask("fin", 60000));
            EXPECT_EQ(nothing, read(what + ", both ended"));
            m_hosts.clear();
        }

        // The OpenSSL engine's signature that worked, which never calls
        // C_Finalize.
        if (access("/usr/lib/x86_64-linux-gnu/engines-3/pkcs11.so", F_OK) != 0)
        {
            std::cout << "the OpenSSL engine is not installed: not run\n";
            continue;
        }
        const std::string what = "CachePIN " + std::to_string(cachePin) + ", the OpenSSL engine";
        SCOPED_TRACE(what);
        const std::string conf = m_work + "/engine.cnf";
        writeFile(conf,
                  "openssl_conf = init\n[init]\nengines = engines\n[engines]\n"
                  "pkcs11 = pkcs11\n[pkcs11]\nengine_id = pkcs11\nMODULE_PATH = " +
                      kModule + "\nPIN = " + kPin + "\ninit = 0\n");
        const std::string in = m_work + "/engine.in", sig = m_work + "/engine.sig";
        writeFile(in, "signed by the engine");
        unlink(sig.c_str());
        const tqtest::ToolResult r =
            RunTold({"openssl", "pkeyutl", "-sign", "-engine", "pkcs11", "-keyform", "engine",
                     "-inkey", "pkcs11:object=rsa2048;type=private", "-in", in, "-out", sig},
                    {"OPENSSL_CONF=" + conf});
        ASSERT_NE(std::string::npos, r.out.find("status=0\n")) << r.out;
        const tqtest::ToolResult v = tqtest::RunTool(
            {"openssl", "pkeyutl", "-verify", "-inkey", pem, "-in", in, "-sigfile", sig});
        EXPECT_NE(std::string::npos, v.out.find("Signature Verified Successfully")) << v.out;
        const Holders left = PinHolders();
        std::cout << what << ": left in the table: " << Text(left) << "\n";
        EXPECT_EQ(1u, left.size()) << "the engine's record, with its PIN";
        EXPECT_EQ(nothing, read(what));
        EXPECT_EQ("none", Text(PinHolders())) << "wiped by the reader";
    }
    replaceFile(TQ_PATH_CONFIG_FILE, config);
}
