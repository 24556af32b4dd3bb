// Two processes on one key over the real chain, for the chain tests of the
// provider's objects: a PKCS#11 host of the staged module (HostWork) and a
// program on the token kernel (KernelWork) that changes the key as the key
// manager and the bank interface do: it erases and makes pairs, renews and
// deletes certificates, reads the container table. Each runs in a worker
// process of its own and answers one line per command.
#ifndef TQ_P11_TWO_PROCESSES_H
#define TQ_P11_TWO_PROCESSES_H

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/param_build.h>

#include "KeyPairReference.h"
#include "P11Chain.h"
#include "TQAlgIds.h"
#include "TQKeyBlobs.h"
#include "TQPkcs11Vendor.h"
#include "UserCerts.h"

namespace p11two
{
using namespace p11chain;

inline CK_FUNCTION_LIST_PTR g_p11 = nullptr;

const CK_BYTE kData[] = "objects of one key and another";

// C_GenerateKeyPair: RSA-1024 or SM2, the private key a token object or not
// (token -1: no CKA_TOKEN in the private template), the public key one; the
// private key CKA_PRIVATE TRUE unless named (named false: no CKA_PRIVATE
// given, as hosts that leave it to the default).
inline CK_RV Generate(CK_SESSION_HANDLE h, bool sm2, const std::string& label, int token,
                      CK_OBJECT_HANDLE* pub, CK_OBJECT_HANDLE* priv, bool named = true)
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
    if (!named)
        vt.erase(vt.begin());
    CK_MECHANISM m = {sm2 ? CKM_SM2_KEY_PAIR_GEN : CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    return g_p11->C_GenerateKeyPair(h, &m, pt.data(), pt.size(), vt.data(), vt.size(), pub, priv);
}

// An exchange pair (CKA_DECRYPT and CKA_UNWRAP TRUE) of the label, token
// objects both: RSA-1024 or SM2.
inline CK_RV GenerateExchange(CK_SESSION_HANDLE h, bool sm2, const std::string& label,
                              CK_OBJECT_HANDLE* pub, CK_OBJECT_HANDLE* priv)
{
    CK_BBOOL yes = CK_TRUE;
    CK_ULONG bits = sm2 ? 256 : 1024, type = sm2 ? CKK_SM2 : CKK_RSA;
    CK_BYTE e[] = {1, 0, 1};
    std::vector<CK_ATTRIBUTE> pt = {
        {CKA_TOKEN, &yes, 1}, {CKA_KEY_TYPE, &type, sizeof type}, {CKA_ENCRYPT, &yes, 1}};
    if (sm2)
        pt.push_back({CKA_SM2_BITS, &bits, sizeof bits});
    else
    {
        pt.push_back({CKA_MODULUS_BITS, &bits, sizeof bits});
        pt.push_back({CKA_PUBLIC_EXPONENT, e, sizeof e});
    }
    std::vector<CK_ATTRIBUTE> vt = {
        {CKA_TOKEN, &yes, 1},  {CKA_PRIVATE, &yes, 1},
        {CKA_SIGN, &yes, 1},   {CKA_DECRYPT, &yes, 1},
        {CKA_UNWRAP, &yes, 1}, {CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
    CK_MECHANISM m = {sm2 ? CKM_SM2_KEY_PAIR_GEN : CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    return g_p11->C_GenerateKeyPair(h, &m, pt.data(), pt.size(), vt.data(), vt.size(), pub, priv);
}

// A session public key of a key object's public values (the host computes
// with it): CKR_OK and its handle, or the first failure.
inline CK_RV SessionPublicOf(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE key, CK_OBJECT_HANDLE* out)
{
    CK_ULONG type = 0;
    CK_ATTRIBUTE kt = {CKA_KEY_TYPE, &type, sizeof type};
    CK_RV rv = g_p11->C_GetAttributeValue(h, key, &kt, 1);
    if (rv != CKR_OK)
        return rv;
    const bool sm2 = type == CKK_SM2;
    CK_BYTE first[512], second[512];
    CK_ATTRIBUTE v[] = {{sm2 ? CKA_SM2_X : CKA_MODULUS, first, sizeof first},
                        {sm2 ? CKA_SM2_Y : CKA_PUBLIC_EXPONENT, second, sizeof second}};
    rv = g_p11->C_GetAttributeValue(h, key, v, 2);
    if (rv != CKR_OK)
        return rv;
    CK_ULONG cls = CKO_PUBLIC_KEY, bits = 256;
    CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
    char curve[] = "sm2p256v1";
    std::vector<CK_ATTRIBUTE> t = {{CKA_CLASS, &cls, sizeof cls},
                                   {CKA_KEY_TYPE, &type, sizeof type},
                                   {CKA_TOKEN, &no, 1},
                                   {CKA_ENCRYPT, &yes, 1},
                                   {CKA_VERIFY, &yes, 1},
                                   v[0],
                                   v[1]};
    if (sm2)
    {
        t.push_back({CKA_SM2_CURVE, curve, sizeof curve - 1});
        t.push_back({CKA_SM2_BITS, &bits, sizeof bits});
    }
    return g_p11->C_CreateObject(h, t.data(), t.size(), out);
}

// The message encrypted with the key object's public values on the host
// (mechanism 1 RSA PKCS, 3 RSA X.509, CKM_SM2).
inline CK_RV EncryptFor(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mech,
                        const std::vector<unsigned char>& msg, std::vector<unsigned char>* out)
{
    CK_OBJECT_HANDLE pub = 0;
    CK_RV rv = SessionPublicOf(h, key, &pub);
    if (rv != CKR_OK)
        return rv;
    CK_MECHANISM m = {mech, nullptr, 0};
    out->assign(512, 0);
    CK_ULONG len = out->size();
    rv = g_p11->C_EncryptInit(h, &m, pub);
    if (rv == CKR_OK)
        rv = g_p11->C_Encrypt(h, const_cast<unsigned char*>(msg.data()), msg.size(), out->data(),
                              &len);
    out->resize(rv == CKR_OK ? len : 0);
    g_p11->C_DestroyObject(h, pub);
    return rv;
}

// A CFCA SM2 key envelope for the exchange key object: a new SM2 pair's X, Y
// and D encrypted with the key object's public values.
inline CK_RV Sm2EnvelopeFor(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE key,
                            std::vector<unsigned char>* out)
{
    pkref::Sm2Parts e = pkref::PartsOfSm2(pkref::Sm2Generate().get());
    std::vector<unsigned char> plain(e.x.begin(), e.x.end());
    plain.insert(plain.end(), e.y.begin(), e.y.end());
    plain.insert(plain.end(), e.d.begin(), e.d.end());
    std::vector<unsigned char> c;
    CK_RV rv = EncryptFor(h, key, CKM_SM2, plain, &c);
    if (rv != CKR_OK)
        return rv;
    if (c.size() > 255)
        return CKR_GENERAL_ERROR;
    out->assign({0x04, 0x81, static_cast<unsigned char>(c.size())});
    out->insert(out->end(), c.begin(), c.end());
    return CKR_OK;
}

// C_UnwrapKey of an SM2 envelope with the exchange key -> the code (the
// handle of the new private key in *made).
inline CK_RV UnwrapWith(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE key,
                        const std::vector<unsigned char>& envelope, CK_OBJECT_HANDLE* made)
{
    CK_MECHANISM m = {CKM_SM2, nullptr, 0};
    CK_ULONG cls = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}};
    return g_p11->C_UnwrapKey(h, &m, key, const_cast<unsigned char*>(envelope.data()),
                              envelope.size(), t, 1, made);
}

// The private key of the label in a new session of the slot (which reads
// the key anew); 0 when there is none.
inline CK_OBJECT_HANDLE FreshKey(CK_SLOT_ID slot, const std::string& label, CK_SESSION_HANDLE* h);

// Rounds on the key of the label while another process replaces its pair:
// each round a new session, the private key found, then its operations four
// times (letters: s sign, d decrypt, u SM2 unwrap), each one's codes counted
// ("step:code"); a signature its key object's public values do not verify,
// or a decryption that is not the message, counts as "step:bad".
inline std::string Hammer(CK_SLOT_ID slot, bool sm2, const std::string& label, int rounds,
                          const std::string& ops)
{
    std::map<std::string, int> seen;
    auto count = [&](const std::string& step, CK_RV rv)
    {
        char code[24];
        snprintf(code, sizeof code, "%lx", static_cast<unsigned long>(rv));
        ++seen[step + ":" + code];
    };
    const std::vector<unsigned char> msg(kData, kData + 20);
    for (int i = 0; i < rounds; ++i)
    {
        CK_SESSION_HANDLE h = 0;
        const CK_OBJECT_HANDLE key = FreshKey(slot, label, &h);
        if (key == 0)
        {
            ++seen["find:-"];
            g_p11->C_CloseSession(h);
            continue;
        }
        for (size_t at = 0; at < 4 * ops.size(); ++at)
        {
            const char op = ops[at % ops.size()];
            CK_RV rv = CKR_OK;
            if (op == 's')
            {
                CK_MECHANISM m = {sm2 ? CKM_SM2_SIGN : CKM_SHA256_RSA_PKCS, nullptr, 0};
                CK_OBJECT_HANDLE pub = 0;
                if (SessionPublicOf(h, key, &pub) != CKR_OK)
                    continue;
                count("sinit", rv = g_p11->C_SignInit(h, &m, key));
                CK_BYTE sig[512];
                CK_ULONG len = sizeof sig;
                if (rv == CKR_OK)
                    count("sign", rv = g_p11->C_Sign(h, const_cast<CK_BYTE*>(msg.data()),
                                                     msg.size(), sig, &len));
                if (rv == CKR_OK && (g_p11->C_VerifyInit(h, &m, pub) != CKR_OK ||
                                     g_p11->C_Verify(h, const_cast<CK_BYTE*>(msg.data()),
                                                     msg.size(), sig, len) != CKR_OK))
                    ++seen["sign:bad"];
                g_p11->C_DestroyObject(h, pub);
            }
            else if (op == 'd')
            {
                const CK_MECHANISM_TYPE mech = sm2 ? CKM_SM2 : CKM_RSA_PKCS;
                std::vector<unsigned char> c;
                if (EncryptFor(h, key, mech, msg, &c) != CKR_OK)
                    continue;
                CK_MECHANISM m = {mech, nullptr, 0};
                count("dinit", rv = g_p11->C_DecryptInit(h, &m, key));
                std::vector<unsigned char> out(512);
                CK_ULONG len = out.size();
                if (rv == CKR_OK)
                    count("dec", rv = g_p11->C_Decrypt(h, c.data(), c.size(), out.data(), &len));
                if (rv == CKR_OK && std::vector<unsigned char>(out.data(), out.data() + len) != msg)
                    ++seen["dec:bad"];
            }
            else if (op == 'u' && sm2)
            {
                std::vector<unsigned char> env;
                CK_OBJECT_HANDLE made = 0;
                if (Sm2EnvelopeFor(h, key, &env) == CKR_OK)
                    count("unwrap", UnwrapWith(h, key, env, &made));
            }
        }
        g_p11->C_CloseSession(h);
    }
    std::string out;
    for (const auto& e : seen)
        out += (out.empty() ? "" : " ") + e.first + "=" + std::to_string(e.second);
    return out.empty() ? "-" : out;
}

// The handles of a search, optionally by class and label.
inline std::vector<CK_OBJECT_HANDLE> Find(CK_SESSION_HANDLE h, std::vector<CK_ATTRIBUTE> t,
                                          CK_RV* rv)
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

inline CK_OBJECT_HANDLE FreshKey(CK_SLOT_ID slot, const std::string& label, CK_SESSION_HANDLE* h)
{
    *h = 0;
    if (g_p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, h) !=
        CKR_OK)
        return 0;
    CK_RV rv = g_p11->C_Login(*h, CKU_USER, Pin(kUserPin), strlen(kUserPin));
    if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN)
        return 0;
    CK_ULONG cls = CKO_PRIVATE_KEY;
    std::vector<CK_OBJECT_HANDLE> keys = Find(
        *h,
        {{CKA_CLASS, &cls, sizeof cls}, {CKA_LABEL, const_cast<char*>(label.data()), label.size()}},
        &rv);
    return rv == CKR_OK && keys.size() == 1 ? keys[0] : 0;
}

inline std::string Joined(const std::vector<CK_OBJECT_HANDLE>& hs)
{
    std::string s;
    for (CK_OBJECT_HANDLE x : hs)
        s += (s.empty() ? "" : ",") + std::to_string(x);
    return s.empty() ? "-" : s;
}

inline CK_RV Sign(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE key, bool sm2)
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
inline int ChildSigns(CK_SLOT_ID slot, const std::string& label, bool sm2, int rounds)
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

// C_CreateObject of a token certificate of the DER (its subject read by
// OpenSSL) and label -> rv handle.
inline std::string CreateCertificate(CK_SESSION_HANDLE h, const std::vector<unsigned char>& der,
                                     const std::string& label)
{
    tqtest::X509Ptr x = tqtest::CertOf(der);
    unsigned char* subject = nullptr;
    const int subjectLen = x ? i2d_X509_NAME(X509_get_subject_name(x.get()), &subject) : 0;
    if (subjectLen <= 0)
        return "nocert";
    CK_ULONG cls = CKO_CERTIFICATE, type = CKC_X_509;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_CERTIFICATE_TYPE, &type, sizeof type},
                        {CKA_TOKEN, &yes, 1},
                        {CKA_SUBJECT, subject, static_cast<CK_ULONG>(subjectLen)},
                        {CKA_VALUE, const_cast<unsigned char*>(der.data()), der.size()},
                        {CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
    CK_OBJECT_HANDLE o = 0;
    CK_RV rv = g_p11->C_CreateObject(h, t, 6, &o);
    OPENSSL_free(subject);
    return Rv(rv) + " " + std::to_string(o);
}

inline std::string HostWork(const std::string& line)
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
    if (w[0] == "logout")
        return Rv(f->C_Logout(n(1)));
    if (w[0] == "gen")  // gen <h> <rsa|sm2> <label> <token 1|0|-1> [default] -> rv pub priv
    {
        CK_OBJECT_HANDLE pub = 0, priv = 0;
        CK_RV rv = Generate(n(1), w.at(2) == "sm2", w.at(3), std::stoi(w.at(4)), &pub, &priv,
                            w.size() < 6 || w[5] != "default");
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
    if (w[0] == "findcls")  // findcls <h> <class> [<label>] -> rv handles
    {
        CK_ULONG cls = n(2);
        std::vector<CK_ATTRIBUTE> t = {{CKA_CLASS, &cls, sizeof cls}};
        if (w.size() > 3)
            t.push_back({CKA_LABEL, const_cast<char*>(w[3].data()), w[3].size()});
        CK_RV rv = CKR_OK;
        std::vector<CK_OBJECT_HANDLE> hs = Find(n(1), t, &rv);
        return Rv(rv) + " " + Joined(hs);
    }
    if (w[0] == "genx")  // genx <h> <rsa|sm2> <label>: an exchange pair -> rv pub priv
    {
        CK_OBJECT_HANDLE pub = 0, priv = 0;
        CK_RV rv = GenerateExchange(n(1), w.at(2) == "sm2", w.at(3), &pub, &priv);
        return Rv(rv) + " " + std::to_string(pub) + " " + std::to_string(priv);
    }
    if (w[0] == "encfor")  // encfor <h> <key> <mechanism>: kData with the key's public values
    {
        std::vector<unsigned char> c;
        CK_RV rv = EncryptFor(n(1), n(2), n(3), std::vector<unsigned char>(kData, kData + 20), &c);
        return Rv(rv) + " " + (c.empty() ? "-" : tqtest::toHex(c));
    }
    if (w[0] == "dinit")  // dinit <h> <key> <mechanism>
    {
        CK_MECHANISM m = {n(3), nullptr, 0};
        return Rv(f->C_DecryptInit(n(1), &m, n(2)));
    }
    if (w[0] == "dec")  // dec <h> <hex> -> rv hex
    {
        std::vector<unsigned char> c = tqtest::fromHex(w.at(2)), out(512);
        CK_ULONG len = out.size();
        CK_RV rv = f->C_Decrypt(n(1), c.data(), c.size(), out.data(), &len);
        out.resize(rv == CKR_OK ? len : 0);
        return Rv(rv) + " " + (out.empty() ? "-" : tqtest::toHex(out));
    }
    if (w[0] == "envfor")  // envfor <h> <sm2 key>: an SM2 envelope for it -> rv hex
    {
        std::vector<unsigned char> env;
        CK_RV rv = Sm2EnvelopeFor(n(1), n(2), &env);
        return Rv(rv) + " " + (env.empty() ? "-" : tqtest::toHex(env));
    }
    if (w[0] == "unwrap")  // unwrap <h> <key> <hex envelope> -> rv handle
    {
        CK_OBJECT_HANDLE made = 0;
        CK_RV rv = UnwrapWith(n(1), n(2), tqtest::fromHex(w.at(3)), &made);
        return Rv(rv) + " " + std::to_string(made);
    }
    if (w[0] == "hammer")  // hammer <slot> <rsa|sm2> <label> <rounds> <ops>: Hammer's counts
        return Hammer(n(1), w.at(2) == "sm2", w.at(3), std::stoi(w.at(4)), w.at(5));
    if (w[0] == "churn")  // churn <slot> <rsa|sm2> <label> <rounds>: the exchange pair of the
    {                     // label destroyed and generated again, a new session each round
        std::map<std::string, int> seen;
        for (int i = 0; i < std::stoi(w.at(4)); ++i)
        {
            CK_SESSION_HANDLE h = 0;
            const CK_OBJECT_HANDLE key = FreshKey(n(1), w.at(3), &h);
            CK_RV rv = key != 0 ? f->C_DestroyObject(h, key) : CKR_OK;
            ++seen["destroy:" + Rv(rv)];
            CK_OBJECT_HANDLE pub = 0, priv = 0;
            ++seen["gen:" + Rv(GenerateExchange(h, w[2] == "sm2", w[3], &pub, &priv))];
            f->C_CloseSession(h);
        }
        std::string out;
        for (const auto& e : seen)
            out += (out.empty() ? "" : " ") + e.first + "=" + std::to_string(e.second);
        return out;
    }
    if (w[0] == "cert")  // cert <h> <hex DER> <label> -> rv handle
        return CreateCertificate(n(1), tqtest::fromHex(w.at(2)), w.at(3));
    if (w[0] == "closeall")  // closeall <slot>
        return Rv(f->C_CloseAllSessions(n(1)));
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
    if (w[0] == "copy")  // copy <h> <object> [<token 0|1> [<label>]] -> rv handle
    {
        CK_OBJECT_HANDLE o = 0;
        if (w.size() < 4)
            return Rv(f->C_CopyObject(n(1), n(2), nullptr, 0, &o));
        CK_BBOOL token = w[3] == "1" ? CK_TRUE : CK_FALSE;
        std::vector<CK_ATTRIBUTE> t = {{CKA_TOKEN, &token, 1}};
        if (w.size() > 4)
            t.push_back({CKA_LABEL, const_cast<char*>(w[4].data()), w[4].size()});
        CK_RV rv = f->C_CopyObject(n(1), n(2), t.data(), t.size(), &o);
        return Rv(rv) + " " + std::to_string(o);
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
    if (w[0] ==
        "pubkey")  // pubkey <h> <rsa|sm2> <hex n|x> <hex e|y> <token 0|1> <label> -> rv handle
    {
        const bool sm2 = w.at(2) == "sm2";
        std::vector<unsigned char> first = tqtest::fromHex(w.at(3)),
                                   second = tqtest::fromHex(w.at(4));
        CK_ULONG cls = CKO_PUBLIC_KEY, type = sm2 ? CKK_SM2 : CKK_RSA;
        CK_BBOOL token = w.at(5) == "1" ? CK_TRUE : CK_FALSE, yes = CK_TRUE;
        CK_ULONG bits = 256;
        char curve[] = "sm2p256v1";
        std::vector<CK_ATTRIBUTE> t = {
            {CKA_CLASS, &cls, sizeof cls},
            {CKA_KEY_TYPE, &type, sizeof type},
            {CKA_TOKEN, &token, 1},
            {CKA_VERIFY, &yes, 1},
            {sm2 ? CKA_SM2_X : CKA_MODULUS, first.data(), first.size()},
            {sm2 ? CKA_SM2_Y : CKA_PUBLIC_EXPONENT, second.data(), second.size()},
            {CKA_LABEL, const_cast<char*>(w.at(6).data()), w[6].size()}};
        if (sm2)
        {
            t.push_back({CKA_SM2_CURVE, curve, sizeof curve - 1});
            t.push_back({CKA_SM2_BITS, &bits, sizeof bits});
        }
        CK_OBJECT_HANDLE o = 0;
        CK_RV rv = f->C_CreateObject(n(1), t.data(), t.size(), &o);
        return Rv(rv) + " " + std::to_string(o);
    }
    if (w[0] == "import")  // import <h> <rsa|sm2> <label> [session]: a token (session)
    {                      // private key of OpenSSL's -> rv handle <hex n|x> <hex e|y>
        const bool sm2 = w.at(2) == "sm2";
        const std::string& label = w.at(3);
        CK_ULONG cls = CKO_PRIVATE_KEY, type = sm2 ? CKK_SM2 : CKK_RSA, bits = 256;
        CK_BBOOL yes = CK_TRUE, token = w.size() > 4 && w[4] == "session" ? CK_FALSE : CK_TRUE;
        char curve[] = "sm2p256v1";
        std::vector<CK_ATTRIBUTE> t = {{CKA_CLASS, &cls, sizeof cls},
                                       {CKA_KEY_TYPE, &type, sizeof type},
                                       {CKA_TOKEN, &token, 1},
                                       {CKA_PRIVATE, &yes, 1},
                                       {CKA_SIGN, &yes, 1},
                                       {CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
        pkref::RsaParts r;
        pkref::Sm2Parts e;
        std::string first, second;
        auto add = [&](CK_ATTRIBUTE_TYPE a, pkref::Bytes& v) {
            t.push_back({a, v.data(), v.size()});
        };
        if (sm2)
        {
            e = pkref::PartsOfSm2(pkref::Sm2Generate().get());
            add(CKA_SM2_X, e.x);
            add(CKA_SM2_Y, e.y);
            add(CKA_SM2_D, e.d);
            t.push_back({CKA_SM2_CURVE, curve, sizeof curve - 1});
            t.push_back({CKA_SM2_BITS, &bits, sizeof bits});
            first = tqtest::toHex(e.x);
            second = tqtest::toHex(e.y);
        }
        else
        {
            r = pkref::PartsOf(pkref::RsaGenerate(1024).get());
            add(CKA_MODULUS, r.n);
            add(CKA_PUBLIC_EXPONENT, r.e);
            add(CKA_PRIVATE_EXPONENT, r.d);
            add(CKA_PRIME_1, r.p);
            add(CKA_PRIME_2, r.q);
            add(CKA_EXPONENT_1, r.dp);
            add(CKA_EXPONENT_2, r.dq);
            add(CKA_COEFFICIENT, r.qinv);
            first = tqtest::toHex(r.n);
            second = tqtest::toHex(r.e);
        }
        CK_OBJECT_HANDLE o = 0;
        CK_RV rv = f->C_CreateObject(n(1), t.data(), t.size(), &o);
        return Rv(rv) + " " + std::to_string(o) + " " + first + " " + second;
    }
    // Signing and verification in steps, of kData: sinit/vinit <h> <key>
    // <mechanism>; sone <h> and sfin <h> -> rv hex; supd/vupd <h>; vone/vfin
    // <h> <hex signature>.
    if (w[0] == "sinit" || w[0] == "vinit")
    {
        CK_MECHANISM m = {n(3), nullptr, 0};
        return Rv(w[0] == "sinit" ? f->C_SignInit(n(1), &m, n(2))
                                  : f->C_VerifyInit(n(1), &m, n(2)));
    }
    if (w[0] == "sone" || w[0] == "sfin")
    {
        CK_BYTE sig[512];
        CK_ULONG len = sizeof sig;
        CK_RV rv = w[0] == "sone"
                       ? f->C_Sign(n(1), const_cast<CK_BYTE*>(kData), sizeof kData, sig, &len)
                       : f->C_SignFinal(n(1), sig, &len);
        return Rv(rv) + " " +
               (rv == CKR_OK ? tqtest::toHex(std::vector<unsigned char>(sig, sig + len)) : "-");
    }
    if (w[0] == "supd" || w[0] == "vupd")
    {
        CK_BYTE* d = const_cast<CK_BYTE*>(kData);
        return Rv(w[0] == "supd" ? f->C_SignUpdate(n(1), d, sizeof kData)
                                 : f->C_VerifyUpdate(n(1), d, sizeof kData));
    }
    if (w[0] == "vone" || w[0] == "vfin")
    {
        std::vector<unsigned char> sig = tqtest::fromHex(w.at(2));
        return Rv(w[0] == "vone" ? f->C_Verify(n(1), const_cast<CK_BYTE*>(kData), sizeof kData,
                                               sig.data(), sig.size())
                                 : f->C_VerifyFinal(n(1), sig.data(), sig.size()));
    }
    if (w[0] == "getstate")  // getstate <h> -> rv hex
    {
        CK_ULONG len = 0;
        CK_RV rv = f->C_GetOperationState(n(1), nullptr, &len);
        std::vector<unsigned char> st(len);
        if (rv == CKR_OK)
            rv = f->C_GetOperationState(n(1), st.data(), &len);
        st.resize(rv == CKR_OK ? len : 0);
        return Rv(rv) + " " + (st.empty() ? "-" : tqtest::toHex(st));
    }
    if (w[0] == "setstate")  // setstate <h> <hex> <encryption key> <authentication key>
    {
        std::vector<unsigned char> st = tqtest::fromHex(w.at(2));
        return Rv(f->C_SetOperationState(n(1), st.data(), st.size(), n(3), n(4)));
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

// ---- the kernel's view: the key manager's and the bank interface's part ----
inline void* g_kernelDevice = nullptr;

// A CA of the kernel program's own, made once: the certificates it issues
// for the key's pairs, as the bank's CA does.
inline const tqtest::CertIssuer& KernelCa()
{
    static const tqtest::CertIssuer ca = []
    {
        tqtest::CertIssuer is;
        is.key = tqtest::NewKey("RSA", 2048);
        is.md = EVP_sha256();
        tqtest::CertSpec spec;
        spec.subject = {{"C", "CN"}, {"O", "Keysim"}, {"CN", "objects test CA"}};
        is.cert = tqtest::CertOf(tqtest::IssueCert(spec, is.key.get(), nullptr, EVP_sha256()));
        return is;
    }();
    return ca;
}

// The key of a container's role (3 signature, 4 exchange) and its card key
// index; the caller closes key and container.
struct KernelKey
{
    unsigned long rc = 1;
    void* container = nullptr;
    void* key = nullptr;
    uint64_t index = 0, type = 0;
    ~KernelKey()
    {
        if (key != nullptr)
            TQToken_CloseKey(key);
        if (container != nullptr)
            TQToken_CloseContainer(container);
    }
};
inline void OpenKernelKey(const std::string& name, int role, KernelKey* k);
// The container's signature pair (role 3), else its exchange pair (role 4).
inline void OpenKernelPair(const std::string& name, KernelKey* k)
{
    OpenKernelKey(name, 3, k);
    if (k->rc == 0)
        return;
    if (k->container != nullptr)
        TQToken_CloseContainer(k->container);
    k->container = nullptr;
    OpenKernelKey(name, 4, k);
}
inline void OpenKernelKey(const std::string& name, int role, KernelKey* k)
{
    uint64_t handle = 0;
    unsigned long hl = sizeof handle, il = sizeof k->index, tl = sizeof k->type;
    k->rc = TQToken_OpenContainer(g_kernelDevice, name.c_str(), &k->container);
    if (k->rc == 0)
        k->rc = TQToken_GetContainerAttr(k->container, 1,
                                         reinterpret_cast<unsigned char*>(&k->type), &tl);
    if (k->rc == 0)
        k->rc = TQToken_GetContainerAttr(k->container, static_cast<unsigned long>(role),
                                         reinterpret_cast<unsigned char*>(&handle), &hl);
    if (k->rc == 0)
    {
        k->key = reinterpret_cast<void*>(handle);
        k->rc = TQToken_GetKeyAttr(k->key, nullptr, 5, reinterpret_cast<unsigned char*>(&k->index),
                                   &il);
    }
}

// The card key's public key as OpenSSL's.
inline tqtest::PkeyPtr KernelPublicKey(const KernelKey& k)
{
    unsigned char blob[sizeof(R_RSA_PUBLIC_KEY)];
    unsigned long n = sizeof blob;
    if (TQToken_GetKeyAttr(k.key, nullptr, 2, blob, &n) != 0)
        return nullptr;
    OSSL_PARAM_BLD* b = OSSL_PARAM_BLD_new();
    BIGNUM* modulus = nullptr;
    BIGNUM* exponent = nullptr;
    unsigned char point[65] = {0x04};
    const bool sm2 = k.type == 2;
    if (sm2 && n == sizeof(_SM2PUBLICKEYBLOB))
    {
        const _SM2PUBLICKEYBLOB* p = reinterpret_cast<const _SM2PUBLICKEYBLOB*>(blob);
        memcpy(point + 1, p->XCoordinate + 32, 32);
        memcpy(point + 33, p->YCoordinate + 32, 32);
        OSSL_PARAM_BLD_push_utf8_string(b, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
        OSSL_PARAM_BLD_push_octet_string(b, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point);
    }
    else if (!sm2 && n == sizeof(R_RSA_PUBLIC_KEY))
    {
        const R_RSA_PUBLIC_KEY* p = reinterpret_cast<const R_RSA_PUBLIC_KEY*>(blob);
        modulus = BN_bin2bn(p->modulus + 256 - p->bits / 8, static_cast<int>(p->bits / 8), nullptr);
        exponent = BN_bin2bn(p->exponent + 252, 4, nullptr);
        OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_N, modulus);
        OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_E, exponent);
    }
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(b);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, sm2 ? "SM2" : "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    if (params != nullptr && ctx != nullptr && EVP_PKEY_fromdata_init(ctx) == 1)
        EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(b);
    BN_free(modulus);
    BN_free(exponent);
    return tqtest::PkeyPtr(key);
}

// A new certificate of the container's signature pair from the kernel
// program's CA (a serial of its own each time), and its card key index.
inline tqtest::Der KernelIssue(const std::string& name, const std::string& cn, KernelKey* k)
{
    OpenKernelPair(name, k);
    tqtest::PkeyPtr pub = k->rc == 0 ? KernelPublicKey(*k) : nullptr;
    if (!pub)
        return {};
    tqtest::CertSpec spec;
    spec.subject = {{"C", "CN"}, {"O", "Keysim"}, {"CN", cn}};
    spec.extensions = {{NID_key_usage, "critical,digitalSignature"}};
    return tqtest::IssueCert(spec, pub.get(), &KernelCa());
}

inline std::string KernelWork(const std::string& line)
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
    if (w[0] == "erase")  // erase <container>: its signature (else exchange) pair, as another
    {                     // program does
        unsigned long index = 0;
        {
            KernelKey k;
            OpenKernelPair(w.at(1), &k);
            if (k.rc != 0)
                return "noopen";
            index = static_cast<unsigned long>(k.index);
        }
        unsigned long rc = TQToken_DeleteKeyPair(g_kernelDevice, index, 1);
        if (rc == 0)
            rc = TQToken_DeleteUserCert(g_kernelDevice, index, nullptr, 0);
        return ktest::hexCode(rc) + " " + std::to_string(index);
    }
    if (w[0] == "drop")  // drop <container>: its signature pair's index out of it, the pair
    {                    // left on the key (as earlier builds' destroys did) -> rc index
        KernelKey k;
        OpenKernelPair(w.at(1), &k);
        if (k.rc != 0)
            return "noopen " + ktest::hexCode(k.rc);
        const unsigned long index = static_cast<unsigned long>(k.index);
        return ktest::hexCode(TQToken_DeleteUserCert(g_kernelDevice, index, nullptr, 0)) + " " +
               std::to_string(index);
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
    // The steps of another program's replacement of a pair, one at a time:
    // cardoff <container> <role 3|4>: the role's pair erased on the card, the
    // index left in the container; cutidx <container> <role>: the role's
    // index out of the container (it goes with its last); mkcontainer <name>
    // [sm2]: an empty container; newpair <container> <usage 1 exchange|2
    // signature> [sm2]: a new pair bound into it -> rc [index]
    if (w[0] == "cardoff" || w[0] == "cutidx")
    {
        KernelKey k;
        OpenKernelKey(w.at(1), std::stoi(w.at(2)), &k);
        if (k.rc != 0)
            return "noopen " + ktest::hexCode(k.rc);
        const unsigned long index = static_cast<unsigned long>(k.index);
        TQToken_CloseKey(k.key);
        TQToken_CloseContainer(k.container);
        const unsigned long rc = w[0] == "cardoff"
                                     ? TQToken_DeleteKeyPair(g_kernelDevice, index, 1)
                                     : TQToken_DeleteUserCert(g_kernelDevice, index, nullptr, 0);
        return ktest::hexCode(rc) + " " + std::to_string(index);
    }
    if (w[0] == "mkcontainer")
    {
        void* c = nullptr;
        const bool sm2 = w.size() > 2 && w[2] == "sm2";
        unsigned long rc =
            TQToken_CreateContainer(g_kernelDevice, w.at(1).c_str(), sm2 ? 2 : 1, &c);
        if (c != nullptr)
            TQToken_CloseContainer(c);
        return ktest::hexCode(rc);
    }
    if (w[0] == "rmcontainer")
        return ktest::hexCode(TQToken_DeleteContainerByName(g_kernelDevice, w.at(1).c_str()));
    if (w[0] == "newpair")
    {
        const bool sm2 = w.size() > 3 && w[3] == "sm2";
        void* c = nullptr;
        unsigned long rc = TQToken_OpenContainer(g_kernelDevice, w.at(1).c_str(), &c);
        void* key = nullptr;
        if (rc == 0)
            rc = TQToken_GenAsymKey(g_kernelDevice, sm2 ? TQ_ALG_SM2 : TQ_ALG_RSA, sm2 ? 256 : 1024,
                                    std::stoul(w.at(2)), 1, &key);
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
    if (w[0] == "replace")  // replace <container> <rounds> [sm2]: its signature pair erased
    {                       // and made again, rounds times -> the failures' count
        int failed = 0;
        const std::string sm2 = w.size() > 3 && w[3] == "sm2" ? " sm2" : "";
        for (int i = 0; i < std::stoi(w.at(2)); ++i)
        {
            failed += ktest::words(KernelWork("erase " + w[1])).at(0) != "0";
            failed += ktest::words(KernelWork("pair " + w[1] + sm2)).at(0) != "0";
        }
        return std::to_string(failed);
    }
    if (w[0] == "issue")  // issue <container> <cn>: a certificate of its signature pair -> 0 hex
    {
        KernelKey k;
        tqtest::Der der = KernelIssue(w.at(1), w.at(2), &k);
        return der.empty() ? "noissue " + ktest::hexCode(k.rc) : "0 " + tqtest::toHex(der);
    }
    if (w[0] == "certify")  // certify <container> <cn>: issued, written at the pair's index and
    {                       // the container marked certified, as the bank writes it -> rc hex
        KernelKey k;
        tqtest::Der der = KernelIssue(w.at(1), w.at(2), &k);
        if (der.empty())
            return "noissue " + ktest::hexCode(k.rc);
        unsigned long rc = TQToken_WriteCert(g_kernelDevice, static_cast<unsigned long>(k.index),
                                             der.data(), static_cast<unsigned long>(der.size()));
        const uint64_t certified = 5;
        if (rc == 0)
            rc = TQToken_SetContainerAttr(k.container, 8,
                                          reinterpret_cast<const unsigned char*>(&certified), 8);
        return ktest::hexCode(rc) + " " + tqtest::toHex(der);
    }
    if (w[0] == "readcert")  // readcert <container>: the certificate at its signature pair's index
    {
        KernelKey k;
        OpenKernelPair(w.at(1), &k);
        if (k.rc != 0)
            return "noopen " + ktest::hexCode(k.rc);
        std::vector<unsigned char> der(4096);
        unsigned long len = static_cast<unsigned long>(der.size());
        unsigned long rc =
            TQToken_ReadCert(g_kernelDevice, static_cast<unsigned long>(k.index), der.data(), &len);
        der.resize(rc == 0 ? len : 0);
        return ktest::hexCode(rc) + " " + (der.empty() ? "-" : tqtest::toHex(der));
    }
    if (w[0] == "public")  // public <container>: its signature pair -> 0 <type> <hex n|x> <hex e|y>
    {
        KernelKey k;
        OpenKernelPair(w.at(1), &k);
        if (k.rc != 0)
            return "noopen " + ktest::hexCode(k.rc);
        unsigned char blob[sizeof(R_RSA_PUBLIC_KEY)];
        unsigned long n = sizeof blob;
        unsigned long rc = TQToken_GetKeyAttr(k.key, nullptr, 2, blob, &n);
        if (rc != 0)
            return "noread " + ktest::hexCode(rc);
        std::vector<unsigned char> first, second;
        if (k.type == 2 && n == sizeof(_SM2PUBLICKEYBLOB))
        {
            const _SM2PUBLICKEYBLOB* p = reinterpret_cast<const _SM2PUBLICKEYBLOB*>(blob);
            first.assign(p->XCoordinate + 32, p->XCoordinate + 64);
            second.assign(p->YCoordinate + 32, p->YCoordinate + 64);
        }
        else if (k.type == 1 && n == sizeof(R_RSA_PUBLIC_KEY))
        {
            const R_RSA_PUBLIC_KEY* p = reinterpret_cast<const R_RSA_PUBLIC_KEY*>(blob);
            first.assign(p->modulus + 256 - p->bits / 8, p->modulus + 256);
            second.assign(p->exponent + 252, p->exponent + 256);
        }
        else
            return "noblob " + std::to_string(n);
        return "0 " + std::to_string(k.type) + " " + tqtest::toHex(first) + " " +
               tqtest::toHex(second);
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
}  // namespace p11two

#endif
