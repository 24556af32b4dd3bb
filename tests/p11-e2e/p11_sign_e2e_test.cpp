// Signatures, verification, digests and HMACs of the staged libTQPKCS11 over
// the real chain (the staged key daemon, the private PC/SC daemon and reader
// driver, a simulated key): keys imported by python3-pykcs11, signatures
// made through pkcs11-tool and python3-pykcs11 and checked by OpenSSL,
// OpenSSL's signatures checked by the module, digests against openssl dgst,
// pkcs11-tool's own test, two processes signing at once, and the length and
// state rules through a C host of the module.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "BankKeyWriter.h"
#include "DaemonE2e.h"
#include "P11Host.h"
#include "RunTool.h"
#include "TQPkcs11.h"
#include "TQPkcs11Vendor.h"
#include "TestHex.h"

using namespace tqtest;
using p11host::g_p11;
using p11host::Script;
using p11host::Want;
using p11host::WantTrue;

namespace
{
const std::string kModule = TQ_PATH_LIB_TQPKCS11;
const std::string kPin = "12345678";

// ---- a C host of the module: the length and state rules ----
CK_OBJECT_HANDLE Find(CK_SESSION_HANDLE h, CK_OBJECT_CLASS cls, const std::string& label)
{
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
    CK_OBJECT_HANDLE o = 0;
    CK_ULONG n = 0;
    if (g_p11->C_FindObjectsInit(h, t, 2) != CKR_OK)
        return 0;
    g_p11->C_FindObjects(h, &o, 1, &n);
    g_p11->C_FindObjectsFinal(h);
    return n == 1 ? o : 0;
}

typedef std::vector<CK_BYTE> Bytes;

void RsaRules(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE priv, CK_OBJECT_HANDLE pub)
{
    CK_MECHANISM pkcs = {CKM_RSA_PKCS, nullptr, 0};
    CK_MECHANISM sha = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    Bytes data(100, 0x5A), sig(512);
    CK_ULONG n = 0;
    // A length query and a short buffer keep the operation; too long an
    // input ends it.
    Want("init pkcs", CKR_OK, g_p11->C_SignInit(h, &pkcs, priv));
    Want("query", CKR_OK, g_p11->C_Sign(h, data.data(), 32, nullptr, &n));
    WantTrue("query 256", n == 256);
    n = 100;
    Want("short", CKR_BUFFER_TOO_SMALL, g_p11->C_Sign(h, data.data(), 32, sig.data(), &n));
    WantTrue("short 256", n == 256);
    Bytes longInput(256 - 10, 1);
    n = sig.size();
    Want("k-10", CKR_DATA_LEN_RANGE,
         g_p11->C_Sign(h, longInput.data(), longInput.size(), sig.data(), &n));
    Want("ended", CKR_OPERATION_NOT_INITIALIZED, g_p11->C_Sign(h, data.data(), 32, sig.data(), &n));
    // No update for the raw mechanism: refused, and the operation is over.
    Want("init pkcs 2", CKR_OK, g_p11->C_SignInit(h, &pkcs, priv));
    Want("update raw", CKR_MECHANISM_INVALID, g_p11->C_SignUpdate(h, data.data(), 10));
    Want("ended 2", CKR_OPERATION_NOT_INITIALIZED, g_p11->C_SignFinal(h, sig.data(), &n));

    // Hash-then-sign: single part and in parts with a length query and a
    // short buffer in the final give the same signature (PKCS#1 v1.5 is
    // deterministic).
    Bytes single(256), parts(256);
    n = single.size();
    Want("init sha", CKR_OK, g_p11->C_SignInit(h, &sha, priv));
    Want("sign sha", CKR_OK, g_p11->C_Sign(h, data.data(), data.size(), single.data(), &n));
    Want("init sha 2", CKR_OK, g_p11->C_SignInit(h, &sha, priv));
    for (size_t at = 0; at < data.size(); at += 30)
        Want("update", CKR_OK,
             g_p11->C_SignUpdate(h, data.data() + at, std::min<size_t>(30, data.size() - at)));
    n = 0;
    Want("final query", CKR_OK, g_p11->C_SignFinal(h, nullptr, &n));
    WantTrue("final query 256", n == 256);
    n = 10;
    Want("final short", CKR_BUFFER_TOO_SMALL, g_p11->C_SignFinal(h, parts.data(), &n));
    n = parts.size();
    Want("final", CKR_OK, g_p11->C_SignFinal(h, parts.data(), &n));
    WantTrue("parts equal single", parts == single && n == 256);
    // A single part after an update: refused, and the operation is over.
    Want("init sha 3", CKR_OK, g_p11->C_SignInit(h, &sha, priv));
    Want("update 3", CKR_OK, g_p11->C_SignUpdate(h, data.data(), 10));
    n = parts.size();
    Want("single after update", CKR_OPERATION_ACTIVE,
         g_p11->C_Sign(h, data.data(), 1, parts.data(), &n));
    Want("ended 3", CKR_OPERATION_NOT_INITIALIZED, g_p11->C_SignFinal(h, parts.data(), &n));
    // Verification in parts; a changed byte is invalid.
    Want("verify init", CKR_OK, g_p11->C_VerifyInit(h, &sha, pub));
    Want("verify update", CKR_OK, g_p11->C_VerifyUpdate(h, data.data(), 50));
    Want("verify update 2", CKR_OK, g_p11->C_VerifyUpdate(h, data.data() + 50, 50));
    Want("verify final", CKR_OK, g_p11->C_VerifyFinal(h, single.data(), 256));
    single[7] ^= 1;
    Want("verify init 2", CKR_OK, g_p11->C_VerifyInit(h, &sha, pub));
    Want("changed", CKR_SIGNATURE_INVALID,
         g_p11->C_Verify(h, data.data(), data.size(), single.data(), 256));
    Want("verify ended", CKR_OPERATION_NOT_INITIALIZED,
         g_p11->C_Verify(h, data.data(), data.size(), single.data(), 256));
    Want("short signature", CKR_OK, g_p11->C_VerifyInit(h, &sha, pub));
    Want("short signature len", CKR_SIGNATURE_LEN_RANGE,
         g_p11->C_Verify(h, data.data(), data.size(), single.data(), 255));

    // Parameters: the sign side keeps one, the verify side refuses it; a
    // length without a pointer is refused by both.
    CK_ULONG p = 7;
    CK_MECHANISM withParam = {CKM_SHA1_RSA_PKCS, &p, sizeof p};
    CK_MECHANISM nullParam = {CKM_SHA1_RSA_PKCS, nullptr, 8};
    Want("sign param", CKR_OK, g_p11->C_SignInit(h, &withParam, priv));
    n = 0;
    Want("sign param query", CKR_OK, g_p11->C_Sign(h, data.data(), 1, nullptr, &n));
    g_p11->C_Sign(h, data.data(), 1, sig.data(), &n);
    Want("verify param", CKR_MECHANISM_PARAM_INVALID, g_p11->C_VerifyInit(h, &withParam, pub));
    Want("null param", CKR_MECHANISM_PARAM_INVALID, g_p11->C_SignInit(h, &nullParam, priv));
    // Keys of the wrong kind.
    CK_MECHANISM mac = {CKM_SHA384_HMAC, nullptr, 0};
    Want("hmac on rsa", CKR_KEY_TYPE_INCONSISTENT, g_p11->C_SignInit(h, &mac, priv));
    Want("verify with private", CKR_KEY_TYPE_INCONSISTENT, g_p11->C_VerifyInit(h, &pkcs, priv));
    Want("unknown key", CKR_KEY_HANDLE_INVALID, g_p11->C_SignInit(h, &pkcs, 0x7FFF));

    // Recovery: the data of a CKM_RSA_PKCS signature through a short buffer.
    n = sig.size();
    Want("recover sign init", CKR_OK, g_p11->C_SignRecoverInit(h, &pkcs, priv));
    Want("recover sign", CKR_OK, g_p11->C_SignRecover(h, data.data(), 40, sig.data(), &n));
    Bytes got(300);
    CK_ULONG m = 0;
    Want("recover init", CKR_OK, g_p11->C_VerifyRecoverInit(h, &pkcs, pub));
    Want("recover query", CKR_OK, g_p11->C_VerifyRecover(h, sig.data(), n, nullptr, &m));
    WantTrue("recover query k-11", m == 245);
    m = 10;
    Want("recover short", CKR_BUFFER_TOO_SMALL,
         g_p11->C_VerifyRecover(h, sig.data(), n, got.data(), &m));
    WantTrue("recover short 40", m == 40);
    m = got.size();
    Want("recover", CKR_OK, g_p11->C_VerifyRecover(h, sig.data(), n, got.data(), &m));
    WantTrue("recovered", m == 40 && std::equal(got.begin(), got.begin() + 40, data.begin()));
    Want("normal call on recovery", CKR_OK, g_p11->C_SignRecoverInit(h, &pkcs, priv));
    Want("sign on recovery", CKR_OPERATION_NOT_INITIALIZED,
         g_p11->C_Sign(h, data.data(), 10, sig.data(), &n));
}

void Sm2Rules(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE priv, CK_OBJECT_HANDLE pub)
{
    CK_MECHANISM sm2 = {CKM_SM2_SIGN, nullptr, 0};
    Bytes msg(33, 7), sig(80);
    CK_ULONG n = 0;
    Want("sm2 init", CKR_OK, g_p11->C_SignInit(h, &sm2, priv));
    Want("sm2 query", CKR_OK, g_p11->C_Sign(h, msg.data(), msg.size(), nullptr, &n));
    WantTrue("sm2 72", n == 72);
    n = 71;
    Want("sm2 short", CKR_BUFFER_TOO_SMALL,
         g_p11->C_Sign(h, msg.data(), msg.size(), sig.data(), &n));
    WantTrue("sm2 short 72", n == 72);
    Want("sm2 update", CKR_MECHANISM_INVALID, g_p11->C_SignUpdate(h, msg.data(), 3));
    Want("sm2 init 2", CKR_OK, g_p11->C_SignInit(h, &sm2, priv));
    n = sig.size();
    Want("sm2 sign", CKR_OK, g_p11->C_Sign(h, msg.data(), msg.size(), sig.data(), &n));
    WantTrue("sm2 der", n >= 8 && n <= 72 && sig[0] == 0x30 && sig[1] == n - 2);
    Want("sm2 verify init", CKR_OK, g_p11->C_VerifyInit(h, &sm2, pub));
    Want("sm2 verify", CKR_OK, g_p11->C_Verify(h, msg.data(), msg.size(), sig.data(), n));
    // The empty message, handed over as a buffer of no bytes.
    Want("sm2 init empty", CKR_OK, g_p11->C_SignInit(h, &sm2, priv));
    n = sig.size();
    Want("sm2 sign empty", CKR_OK, g_p11->C_Sign(h, msg.data(), 0, sig.data(), &n));
    Want("sm2 verify init empty", CKR_OK, g_p11->C_VerifyInit(h, &sm2, pub));
    Want("sm2 verify empty", CKR_OK, g_p11->C_Verify(h, msg.data(), 0, sig.data(), n));
    Want("sm2 verify init empty 2", CKR_OK, g_p11->C_VerifyInit(h, &sm2, pub));
    Want("sm2 verify not empty", CKR_SIGNATURE_INVALID,
         g_p11->C_Verify(h, msg.data(), 1, sig.data(), n));
    Bytes rs(64, 1);
    Want("sm2 verify init 2", CKR_OK, g_p11->C_VerifyInit(h, &sm2, pub));
    Want("sm2 bare r||s", CKR_SIGNATURE_INVALID,
         g_p11->C_Verify(h, msg.data(), msg.size(), rs.data(), rs.size()));
}

void DigestRules(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE priv)
{
    CK_MECHANISM sha = {CKM_SHA256, nullptr, 0};
    Bytes data(1000, 3), out(64), whole(64);
    CK_ULONG n = 0;
    Want("digest init", CKR_OK, g_p11->C_DigestInit(h, &sha));
    Want("digest query", CKR_OK, g_p11->C_Digest(h, data.data(), data.size(), nullptr, &n));
    WantTrue("digest 32", n == 32);
    n = 16;
    Want("digest short", CKR_BUFFER_TOO_SMALL,
         g_p11->C_Digest(h, data.data(), data.size(), out.data(), &n));
    WantTrue("digest short 32", n == 32);
    n = whole.size();
    Want("digest", CKR_OK, g_p11->C_Digest(h, data.data(), data.size(), whole.data(), &n));
    Want("digest ended", CKR_OPERATION_NOT_INITIALIZED,
         g_p11->C_Digest(h, data.data(), data.size(), whole.data(), &n));
    Want("digest init 2", CKR_OK, g_p11->C_DigestInit(h, &sha));
    Want("digest update", CKR_OK, g_p11->C_DigestUpdate(h, data.data(), 999));
    Want("digest update 2", CKR_OK, g_p11->C_DigestUpdate(h, data.data() + 999, 1));
    n = 31;
    Want("final short", CKR_BUFFER_TOO_SMALL, g_p11->C_DigestFinal(h, out.data(), &n));
    n = out.size();
    Want("final", CKR_OK, g_p11->C_DigestFinal(h, out.data(), &n));
    WantTrue("parts equal whole",
             n == 32 && std::equal(out.begin(), out.begin() + 32, whole.begin()));
    Want("digest init 3", CKR_OK, g_p11->C_DigestInit(h, &sha));
    Want("update 3", CKR_OK, g_p11->C_DigestUpdate(h, data.data(), 1));
    Want("single after update", CKR_FUNCTION_FAILED,
         g_p11->C_Digest(h, data.data(), 1, out.data(), &n));
    Want("digest init 4", CKR_OK, g_p11->C_DigestInit(h, &sha));
    Want("private key", CKR_KEY_INDIGESTIBLE, g_p11->C_DigestKey(h, priv));
    Want("key digest ended", CKR_OPERATION_NOT_INITIALIZED,
         g_p11->C_DigestFinal(h, out.data(), &n));
    // A digest's state, and a hash-then-sign's, lies in a kernel hash object:
    // never saved.
    Want("digest init 5", CKR_OK, g_p11->C_DigestInit(h, &sha));
    CK_ULONG stateLen = 0;
    Want("digest state", CKR_STATE_UNSAVEABLE, g_p11->C_GetOperationState(h, nullptr, &stateLen));
    Want("digest 5", CKR_OK, g_p11->C_DigestFinal(h, out.data(), &(n = out.size())));
    CK_MECHANISM shaSign = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    Want("sign init state", CKR_OK, g_p11->C_SignInit(h, &shaSign, priv));
    Want("sign state", CKR_STATE_UNSAVEABLE, g_p11->C_GetOperationState(h, nullptr, &stateLen));
    Bytes sig(256);
    Want("sign after state", CKR_OK, g_p11->C_Sign(h, data.data(), 10, sig.data(), &(n = 256)));
    CK_MECHANISM param = {CKM_SHA256, data.data(), 4};
    Want("digest param", CKR_MECHANISM_PARAM_INVALID, g_p11->C_DigestInit(h, &param));
}

// ---- saved operation states over the chain ----
tqtest::PkeyPtr PemKey(const std::string& path)
{
    FILE* in = fopen(path.c_str(), "r");
    EVP_PKEY* k = in != nullptr ? PEM_read_PrivateKey(in, nullptr, nullptr, nullptr) : nullptr;
    if (in != nullptr)
        fclose(in);
    return tqtest::PkeyPtr(k);
}

// OpenSSL's signature of data: RSA PKCS#1 v1.5 over the bytes as given, or
// SM2 with SM3 and the default user id (DER).
Bytes OpensslSign(EVP_PKEY* key, const Bytes& data, bool sm2)
{
    Bytes sig(512);
    size_t n = sig.size();
    bool ok = false;
    if (sm2)
    {
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        EVP_PKEY_CTX* pc = nullptr;
        ok = EVP_DigestSignInit_ex(md, &pc, "SM3", nullptr, nullptr, key, nullptr) == 1 &&
             EVP_PKEY_CTX_set1_id(pc, "1234567812345678", 16) == 1 &&
             EVP_DigestSign(md, sig.data(), &n, data.data(), data.size()) == 1;
        EVP_MD_CTX_free(md);
    }
    else
    {
        EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new(key, nullptr);
        ok = EVP_PKEY_sign_init(pc) == 1 &&
             EVP_PKEY_CTX_set_rsa_padding(pc, RSA_PKCS1_PADDING) == 1 &&
             EVP_PKEY_sign(pc, sig.data(), &n, data.data(), data.size()) == 1;
        EVP_PKEY_CTX_free(pc);
    }
    sig.resize(ok ? n : 0);
    return sig;
}

Bytes SaveState(CK_SESSION_HANDLE h, const char* what)
{
    Bytes st(512);
    CK_ULONG n = st.size();
    Want(what, CKR_OK, g_p11->C_GetOperationState(h, st.data(), &n));
    st.resize(n <= st.size() ? n : 0);
    return st;
}

CK_RV RestoreState(CK_SESSION_HANDLE h, Bytes st, CK_OBJECT_HANDLE auth)
{
    return g_p11->C_SetOperationState(h, st.data(), st.size(), 0, auth);
}

// Signatures and verifications saved after their init in one session and
// continued in another give OpenSSL's results; what is never saved.
void StateRules(CK_SESSION_HANDLE h, CK_SESSION_HANDLE h2, CK_OBJECT_HANDLE rsaPriv,
                CK_OBJECT_HANDLE rsaPub, CK_OBJECT_HANDLE sm2Pub, const std::string& work)
{
    tqtest::PkeyPtr rsa = PemKey(work + "/rsa2048.pem"), sm2 = PemKey(work + "/sm2.pem");
    WantTrue("state pem keys", rsa != nullptr && sm2 != nullptr);
    if (rsa == nullptr || sm2 == nullptr)
        return;
    const Bytes info = tqtest::fromHex(
        "3031300d060960864801650304020105000420"
        "000102030405060708090a0b0c0d0e0f101112131415161718191a1b"
        "1c1d1e1f");
    CK_MECHANISM pkcs = {CKM_RSA_PKCS, nullptr, 0}, sm2Mech = {CKM_SM2_SIGN, nullptr, 0};
    // An RSA signature: the restored session signs what OpenSSL signs.
    Want("state sign init", CKR_OK, g_p11->C_SignInit(h, &pkcs, rsaPriv));
    Bytes st = SaveState(h, "state sign save");
    Want("state sign restore", CKR_OK, RestoreState(h2, st, rsaPriv));
    Bytes sig(256);
    CK_ULONG n = sig.size();
    Want("state sign", CKR_OK,
         g_p11->C_Sign(h2, const_cast<CK_BYTE*>(info.data()), info.size(), sig.data(), &n));
    WantTrue("state sign = openssl", n == 256 && sig == OpensslSign(rsa.get(), info, false));
    n = sig.size();
    Want("state sign in the first", CKR_OK,
         g_p11->C_Sign(h, const_cast<CK_BYTE*>(info.data()), info.size(), sig.data(), &n));
    // Verifications of OpenSSL's signatures, restored; a changed one fails.
    const Bytes rsaSig = OpensslSign(rsa.get(), info, false);
    Bytes msg(1000, 0x42);
    const Bytes sm2Sig = OpensslSign(sm2.get(), msg, true);
    CK_MECHANISM sha = {CKM_SHA256, nullptr, 0};
    for (CK_BYTE changed = 0; changed < 2; ++changed)
    {
        Want("state verify init", CKR_OK, g_p11->C_VerifyInit(h, &pkcs, rsaPub));
        st = SaveState(h, "state verify save");
        Want("state verify restore", CKR_OK, RestoreState(h2, st, rsaPub));
        Bytes s = rsaSig;
        s[100] ^= changed;
        Want(changed ? "state verify changed" : "state verify",
             changed ? CKR_SIGNATURE_INVALID : CKR_OK,
             g_p11->C_Verify(h2, const_cast<CK_BYTE*>(info.data()), info.size(), s.data(),
                             s.size()));
        // The saving session's verification runs on.
        Want("state verify in the first", CKR_OK,
             g_p11->C_Verify(h, const_cast<CK_BYTE*>(info.data()), info.size(),
                             const_cast<CK_BYTE*>(rsaSig.data()), rsaSig.size()));
        // An SM2 verification saved in the second session ends the digest
        // running in the first, where it is restored.
        Want("state sm2 init", CKR_OK, g_p11->C_VerifyInit(h2, &sm2Mech, sm2Pub));
        st = SaveState(h2, "state sm2 save");
        Want("state digest init", CKR_OK, g_p11->C_DigestInit(h, &sha));
        Want("state sm2 restore", CKR_OK, RestoreState(h, st, sm2Pub));
        Bytes out(32);
        CK_ULONG m = out.size();
        Want("state digest ended", CKR_OPERATION_NOT_INITIALIZED,
             g_p11->C_DigestFinal(h, out.data(), &m));
        Bytes changedMsg = msg;
        changedMsg[0] ^= changed;
        Want(changed ? "state sm2 verify changed" : "state sm2 verify",
             changed ? CKR_SIGNATURE_INVALID : CKR_OK,
             g_p11->C_Verify(h, changedMsg.data(), changedMsg.size(),
                             const_cast<CK_BYTE*>(sm2Sig.data()), sm2Sig.size()));
        Want("state sm2 verify in the second", CKR_OK,
             g_p11->C_Verify(h2, msg.data(), msg.size(), const_cast<CK_BYTE*>(sm2Sig.data()),
                             sm2Sig.size()));
    }
    // Never saved: a digest, an HMAC, a hash-then-sign, a search.
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_KEY_TYPE type = CKK_GENERIC_SECRET;
    CK_BBOOL yes = CK_TRUE;
    CK_BYTE value[32] = {1};
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_KEY_TYPE, &type, sizeof type},
                        {CKA_SIGN, &yes, sizeof yes},
                        {CKA_VALUE, value, sizeof value}};
    CK_OBJECT_HANDLE secret = 0;
    Want("state secret", CKR_OK, g_p11->C_CreateObject(h, t, 4, &secret));
    CK_MECHANISM mac = {CKM_SHA256_HMAC, nullptr, 0}, shaRsa = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    CK_ULONG len = 0;
    const struct
    {
        const char* what;
        std::function<CK_RV()> start;
        std::function<void()> end;
    } never[] = {
        {"state digest", [&] { return g_p11->C_DigestInit(h2, &sha); },
         [&]
         {
             Bytes out(32);
             CK_ULONG m = out.size();
             g_p11->C_DigestFinal(h2, out.data(), &m);
         }},
        {"state hmac", [&] { return g_p11->C_SignInit(h2, &mac, secret); },
         [&]
         {
             Bytes out(32);
             CK_ULONG m = out.size();
             g_p11->C_Sign(h2, msg.data(), 1, out.data(), &m);
         }},
        {"state sha256-rsa", [&] { return g_p11->C_SignInit(h2, &shaRsa, rsaPriv); },
         [&]
         {
             Bytes out(256);
             CK_ULONG m = out.size();
             g_p11->C_Sign(h2, msg.data(), 1, out.data(), &m);
         }},
        {"state search", [&] { return g_p11->C_FindObjectsInit(h2, nullptr, 0); },
         [&] { g_p11->C_FindObjectsFinal(h2); }},
    };
    for (const auto& c : never)
    {
        Want(c.what, CKR_OK, c.start());
        Want(c.what, CKR_STATE_UNSAVEABLE, g_p11->C_GetOperationState(h2, nullptr, &len));
        c.end();
    }
}

// OpenSSL's cipher of the whole data in one go.
Bytes OpensslCipher(const char* name, const Bytes& key, const Bytes& iv, const Bytes& in, bool enc,
                    bool pad)
{
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    Bytes out(in.size() + 32);
    int n = 0, f = 0;
    bool ok = EVP_CipherInit_ex(c, EVP_get_cipherbyname(name), nullptr, key.data(), iv.data(),
                                enc ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_set_padding(c, pad ? 1 : 0) == 1 &&
              EVP_CipherUpdate(c, out.data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
              EVP_CipherFinal_ex(c, out.data() + n, &f) == 1;
    EVP_CIPHER_CTX_free(c);
    out.resize(ok ? static_cast<size_t>(n + f) : 0);
    return out;
}

// A cipher operation begun in one session (init and two updates), saved,
// and finished in the other: what both updates and the final give.
Bytes CipherAcross(CK_SESSION_HANDLE h, CK_SESSION_HANDLE h2, CK_MECHANISM* m, CK_OBJECT_HANDLE key,
                   const Bytes& in, bool enc, const char* what)
{
    Bytes out;
    // The call first, then the length it stored.
    auto take = [&](const std::function<CK_RV()>& call, const Bytes& part, const CK_ULONG& n)
    {
        CK_RV rv = call();
        Want(what, CKR_OK, rv);
        if (rv == CKR_OK)
            out.insert(out.end(), part.begin(), part.begin() + n);
    };
    Want(what, CKR_OK, enc ? g_p11->C_EncryptInit(h, m, key) : g_p11->C_DecryptInit(h, m, key));
    const CK_ULONG cuts[] = {13, 33, in.size()};
    CK_ULONG at = 0;
    for (int i = 0; i < 3; ++i)
    {
        if (i == 2)
        {
            Bytes st = SaveState(h, what);
            Want(what, CKR_OK, g_p11->C_SetOperationState(h2, st.data(), st.size(), key, 0));
        }
        Bytes part(in.size() + 32);
        CK_ULONG n = part.size();
        CK_BYTE* p = const_cast<CK_BYTE*>(in.data()) + at;
        CK_SESSION_HANDLE s = i == 2 ? h2 : h;
        take(
            [&]
            {
                return enc ? g_p11->C_EncryptUpdate(s, p, cuts[i] - at, part.data(), &n)
                           : g_p11->C_DecryptUpdate(s, p, cuts[i] - at, part.data(), &n);
            },
            part, n);
        at = cuts[i];
    }
    Bytes part(32);
    CK_ULONG n = part.size();
    take(
        [&]
        {
            return enc ? g_p11->C_EncryptFinal(h2, part.data(), &n)
                       : g_p11->C_DecryptFinal(h2, part.data(), &n);
        },
        part, n);
    // The saving session's operation is still its own.
    enc ? g_p11->C_EncryptFinal(h, part.data(), &(n = part.size()))
        : g_p11->C_DecryptFinal(h, part.data(), &(n = part.size()));
    return out;
}

// Triple-DES with padding and AES-CBC encryptions and decryptions saved in
// one session after some updates and finished in the other, against OpenSSL.
void CipherStateRules(CK_SESSION_HANDLE h, CK_SESSION_HANDLE h2)
{
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_BBOOL yes = CK_TRUE;
    const Bytes des3Value = tqtest::fromHex("0123456789abcdeffedcba987654321089abcdef01234567"),
                aesValue = tqtest::fromHex("000102030405060708090a0b0c0d0e0f"),
                iv = tqtest::fromHex("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
    Bytes data(80);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<CK_BYTE>(i * 7 + 1);
    const struct
    {
        const char* what;
        CK_KEY_TYPE type;
        const Bytes& value;
        CK_MECHANISM_TYPE mech;
        CK_ULONG ivLen;
        const char* evp;
        bool pad;
        size_t dataLen;
    } cases[] = {
        {"state des3-cbc-pad", CKK_DES3, des3Value, CKM_DES3_CBC_PAD, 8, "des-ede3-cbc", true, 77},
        {"state aes-cbc", CKK_AES, aesValue, CKM_AES_CBC, 16, "aes-128-cbc", false, 80},
    };
    for (const auto& c : cases)
    {
        CK_KEY_TYPE type = c.type;
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_KEY_TYPE, &type, sizeof type},
                            {CKA_ENCRYPT, &yes, sizeof yes},
                            {CKA_DECRYPT, &yes, sizeof yes},
                            {CKA_VALUE, const_cast<CK_BYTE*>(c.value.data()), c.value.size()}};
        CK_OBJECT_HANDLE key = 0;
        Want(c.what, CKR_OK, g_p11->C_CreateObject(h, t, 5, &key));
        CK_MECHANISM m = {c.mech, const_cast<CK_BYTE*>(iv.data()), c.ivLen};
        const Bytes plain(data.begin(), data.begin() + c.dataLen);
        const Bytes theirs = OpensslCipher(c.evp, c.value, iv, plain, true, c.pad);
        WantTrue(c.what, !theirs.empty());
        WantTrue(c.what, CipherAcross(h, h2, &m, key, plain, true, c.what) == theirs);
        WantTrue(c.what, CipherAcross(h, h2, &m, key, theirs, false, c.what) == plain);
    }
}

// An RSA decryption with the container's exchange key (the one key of the
// key that decrypts) saved after its init and finished in the other session:
// OpenSSL's PKCS#1 v1.5 ciphertext under the key's public key, read through
// the module.
void RsaDecryptState(CK_SESSION_HANDLE h, CK_SESSION_HANDLE h2)
{
    CK_OBJECT_CLASS privClass = CKO_PRIVATE_KEY, pubClass = CKO_PUBLIC_KEY;
    CK_KEY_TYPE rsaType = CKK_RSA;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE find[] = {{CKA_CLASS, &privClass, sizeof privClass},
                           {CKA_KEY_TYPE, &rsaType, sizeof rsaType},
                           {CKA_DECRYPT, &yes, sizeof yes}};
    CK_OBJECT_HANDLE priv = 0, pub = 0;
    CK_ULONG found = 0;
    g_p11->C_FindObjectsInit(h, find, 3);
    g_p11->C_FindObjects(h, &priv, 1, &found);
    g_p11->C_FindObjectsFinal(h);
    Bytes id(128), n(512), e(16);
    CK_ATTRIBUTE idAttr = {CKA_ID, id.data(), id.size()};
    WantTrue("rsadec key", found == 1 && g_p11->C_GetAttributeValue(h, priv, &idAttr, 1) == CKR_OK);
    CK_ATTRIBUTE findPub[] = {{CKA_CLASS, &pubClass, sizeof pubClass},
                              {CKA_ID, id.data(), idAttr.ulValueLen}};
    found = 0;
    g_p11->C_FindObjectsInit(h, findPub, 2);
    g_p11->C_FindObjects(h, &pub, 1, &found);
    g_p11->C_FindObjectsFinal(h);
    CK_ATTRIBUTE ne[] = {{CKA_MODULUS, n.data(), n.size()},
                         {CKA_PUBLIC_EXPONENT, e.data(), e.size()}};
    WantTrue("rsadec public key",
             found == 1 && g_p11->C_GetAttributeValue(h, pub, ne, 2) == CKR_OK);
    if (!p11host::g_wrong.empty())
        return;
    BIGNUM* bn = BN_bin2bn(n.data(), static_cast<int>(ne[0].ulValueLen), nullptr);
    BIGNUM* be = BN_bin2bn(e.data(), static_cast<int>(ne[1].ulValueLen), nullptr);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* fc = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_fromdata_init(fc);
    EVP_PKEY_fromdata(fc, &key, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(fc);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(bn);
    BN_free(be);
    tqtest::PkeyPtr rsa(key);
    const Bytes secret(40, 0x3C);
    Bytes ct(512);
    size_t ctLen = ct.size();
    EVP_PKEY_CTX* pc = rsa != nullptr ? EVP_PKEY_CTX_new(rsa.get(), nullptr) : nullptr;
    WantTrue("rsadec openssl",
             pc != nullptr && EVP_PKEY_encrypt_init(pc) == 1 &&
                 EVP_PKEY_CTX_set_rsa_padding(pc, RSA_PKCS1_PADDING) == 1 &&
                 EVP_PKEY_encrypt(pc, ct.data(), &ctLen, secret.data(), secret.size()) == 1);
    EVP_PKEY_CTX_free(pc);
    CK_MECHANISM pkcs = {CKM_RSA_PKCS, nullptr, 0};
    Want("rsadec init", CKR_OK, g_p11->C_DecryptInit(h, &pkcs, priv));
    Bytes st = SaveState(h, "rsadec save");
    Want("rsadec restore", CKR_OK, g_p11->C_SetOperationState(h2, st.data(), st.size(), priv, 0));
    Bytes plain(512);
    CK_ULONG len = plain.size();
    Want("rsadec decrypt", CKR_OK, g_p11->C_Decrypt(h2, ct.data(), ctLen, plain.data(), &len));
    plain.resize(len <= plain.size() ? len : 0);
    WantTrue("rsadec = openssl", plain == secret);
    len = plain.size();
    g_p11->C_Decrypt(h, ct.data(), ctLen, plain.data(), &len);
}

// What OpenSSL recovers from an RSA PKCS#1 v1.5 signature with the key.
Bytes OpensslRecover(EVP_PKEY* key, const Bytes& sig, bool* ok)
{
    Bytes out(512);
    size_t n = out.size();
    EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new(key, nullptr);
    *ok = pc != nullptr && EVP_PKEY_verify_recover_init(pc) == 1 &&
          EVP_PKEY_CTX_set_rsa_padding(pc, RSA_PKCS1_PADDING) == 1 &&
          EVP_PKEY_verify_recover(pc, out.data(), &n, sig.data(), sig.size()) == 1;
    EVP_PKEY_CTX_free(pc);
    out.resize(*ok ? n : 0);
    return out;
}

// CKM_RSA_PKCS of the empty message (a buffer of no bytes) verifies and
// recovers to no bytes, as OpenSSL recovers it; a general-length HMAC of no
// bytes is refused at its init, one of one byte signs and verifies.
void EdgeRules(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE priv, CK_OBJECT_HANDLE pub,
               const std::string& work)
{
    tqtest::PkeyPtr rsa = PemKey(work + "/rsa2048.pem");
    WantTrue("edge pem key", rsa != nullptr);
    CK_MECHANISM pkcs = {CKM_RSA_PKCS, nullptr, 0};
    CK_BYTE none[1] = {0};
    Bytes sig(256), out(256);
    CK_ULONG n = sig.size(), m = out.size();
    Want("empty sign init", CKR_OK, g_p11->C_SignInit(h, &pkcs, priv));
    Want("empty sign", CKR_OK, g_p11->C_Sign(h, none, 0, sig.data(), &n));
    sig.resize(n <= sig.size() ? n : 0);
    bool recovered = false;
    const Bytes byOpenssl = rsa != nullptr ? OpensslRecover(rsa.get(), sig, &recovered) : Bytes{1};
    WantTrue("empty openssl recovers no bytes", recovered && byOpenssl.empty());
    Want("empty verify init", CKR_OK, g_p11->C_VerifyInit(h, &pkcs, pub));
    Want("empty verify", CKR_OK, g_p11->C_Verify(h, none, 0, sig.data(), sig.size()));
    Want("empty recover init", CKR_OK, g_p11->C_VerifyRecoverInit(h, &pkcs, pub));
    Want("empty recover", CKR_OK,
         g_p11->C_VerifyRecover(h, sig.data(), sig.size(), out.data(), &m));
    WantTrue("empty recovered", m == 0);
    Want("empty verify init 2", CKR_OK, g_p11->C_VerifyInit(h, &pkcs, pub));
    Want("not empty", CKR_SIGNATURE_INVALID, g_p11->C_Verify(h, none, 1, sig.data(), sig.size()));

    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_KEY_TYPE type = CKK_GENERIC_SECRET;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CK_BYTE value[32] = {7, 1, 7};
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},  {CKA_KEY_TYPE, &type, sizeof type},
                        {CKA_TOKEN, &no, sizeof no},    {CKA_SIGN, &yes, sizeof yes},
                        {CKA_VERIFY, &yes, sizeof yes}, {CKA_VALUE, value, sizeof value}};
    CK_OBJECT_HANDLE secret = 0;
    Want("mac key", CKR_OK, g_p11->C_CreateObject(h, t, 6, &secret));
    Bytes data(50, 0x61), mac(64);
    for (CK_MECHANISM_TYPE general :
         {CKM_MD5_HMAC_GENERAL, CKM_SHA_1_HMAC_GENERAL, CKM_SHA256_HMAC_GENERAL})
    {
        CK_ULONG zero = 0, one = 1;
        CK_MECHANISM m0 = {general, &zero, sizeof zero}, m1 = {general, &one, sizeof one};
        CK_ULONG len = mac.size();
        CK_RV init = g_p11->C_SignInit(h, &m0, secret);
        Want("mac 0 sign init", CKR_MECHANISM_PARAM_INVALID, init);
        if (init == CKR_OK)
            g_p11->C_Sign(h, data.data(), data.size(), mac.data(), &len);
        init = g_p11->C_VerifyInit(h, &m0, secret);
        Want("mac 0 verify init", CKR_MECHANISM_PARAM_INVALID, init);
        if (init == CKR_OK)
            Want("an empty MAC verifies nothing", CKR_SIGNATURE_LEN_RANGE,
                 g_p11->C_Verify(h, data.data(), data.size(), none, 0));
        len = mac.size();
        Want("mac 1 sign init", CKR_OK, g_p11->C_SignInit(h, &m1, secret));
        Want("mac 1 sign", CKR_OK, g_p11->C_Sign(h, data.data(), data.size(), mac.data(), &len));
        WantTrue("mac 1 byte", len == 1);
        Want("mac 1 verify init", CKR_OK, g_p11->C_VerifyInit(h, &m1, secret));
        Want("mac 1 verify", CKR_OK, g_p11->C_Verify(h, data.data(), data.size(), mac.data(), 1));
    }
}

// For another process: a verification's saved state in hex (the module
// stays initialised), and the answer to a restore of one.
std::string SavedElsewhere(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE pub)
{
    CK_MECHANISM sm2Mech = {CKM_SM2_SIGN, nullptr, 0};
    Want("other init", CKR_OK, g_p11->C_VerifyInit(h, &sm2Mech, pub));
    Bytes st = SaveState(h, "other save");
    return tqtest::toHex(st);
}

std::string HostWork(const std::string& line)
{
    const std::vector<std::string> w = ktest::words(line);
    if (!p11host::Load(kModule))
        return "nolib";
    // rules SLOT WORK: the length, state and saved-state rules;
    // save SLOT: an SM2 verification's saved state, the module left
    // initialised; restore SLOT HEX: the code of its restore here;
    // rsadec SLOT PIN: a saved RSA decryption with the exchange key;
    // edges SLOT WORK: the empty message and MACs of no bytes.
    if (w.size() < 2 || (w[0] != "rules" && w[0] != "save" && w[0] != "restore" &&
                         w[0] != "rsadec" && w[0] != "edges"))
        return "?";
    const std::string pin = w[0] == "rsadec" && w.size() == 3 ? w[2] : kPin;
    p11host::g_wrong.clear();
    CK_RV first = g_p11->C_Initialize(nullptr);
    WantTrue("init",
             first == CKR_OK || (w[0] == "restore" && first == CKR_CRYPTOKI_ALREADY_INITIALIZED));
    CK_SESSION_HANDLE h = 0, h2 = 0;
    Want("open", CKR_OK,
         g_p11->C_OpenSession(std::stoul(w[1]), CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                              nullptr, &h));
    Want("open 2", CKR_OK,
         g_p11->C_OpenSession(std::stoul(w[1]), CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                              nullptr, &h2));
    CK_RV login = g_p11->C_Login(
        h, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin.c_str())), pin.size());
    WantTrue("login", login == CKR_OK || login == CKR_USER_ALREADY_LOGGED_IN);
    if (w[0] == "rsadec" && p11host::g_wrong.empty())
        RsaDecryptState(h, h2);
    CK_OBJECT_HANDLE rsaPriv = Find(h, CKO_PRIVATE_KEY, "rsa2048");
    CK_OBJECT_HANDLE rsaPub = Find(h, CKO_PUBLIC_KEY, "rsa2048");
    CK_OBJECT_HANDLE sm2Priv = Find(h, CKO_PRIVATE_KEY, "sm2");
    CK_OBJECT_HANDLE sm2Pub = Find(h, CKO_PUBLIC_KEY, "sm2");
    WantTrue("keys found",
             w[0] == "rsadec" || (rsaPriv != 0 && rsaPub != 0 && sm2Priv != 0 && sm2Pub != 0));
    if (w[0] == "save" && p11host::g_wrong.empty())
    {
        std::string hex = SavedElsewhere(h, sm2Pub);
        if (p11host::g_wrong.empty())
            return hex;
    }
    if (w[0] == "restore" && p11host::g_wrong.empty() && w.size() == 3)
    {
        CK_RV rv = RestoreState(h2, tqtest::fromHex(w[2]), sm2Pub);
        g_p11->C_CloseSession(h);
        g_p11->C_CloseSession(h2);
        return ktest::hexCode(rv);
    }
    if (w[0] == "rules" && p11host::g_wrong.empty() && w.size() == 3)
    {
        RsaRules(h, rsaPriv, rsaPub);
        Sm2Rules(h, sm2Priv, sm2Pub);
        DigestRules(h, rsaPriv);
        StateRules(h, h2, rsaPriv, rsaPub, sm2Pub, w[2]);
        CipherStateRules(h, h2);
    }
    if (w[0] == "edges" && p11host::g_wrong.empty() && w.size() == 3)
        EdgeRules(h, rsaPriv, rsaPub, w[2]);
    g_p11->C_CloseSession(h);
    g_p11->C_CloseSession(h2);
    Want("fin", CKR_OK, g_p11->C_Finalize(nullptr));
    std::string out;
    for (const std::string& s : p11host::g_wrong)
        out += (out.empty() ? "" : " ") + s;
    return out.empty() ? "ok" : out;
}

// ---- a key pulled while a signature is under way ----
struct Pulled
{
    CK_SESSION_HANDLE h = 0;
    CK_OBJECT_HANDLE priv = 0;
};
Pulled g_pulled;

const Bytes& PulledInfo()
{
    static const Bytes info = tqtest::fromHex(
        "3031300d060960864801650304020105000420"
        "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f");
    return info;
}

// A logged-in session of the slot, its RSA-2048 key found and a CKM_RSA_PKCS
// signature begun with it.
void BeginPulledSign(unsigned long slot)
{
    CK_MECHANISM pkcs = {CKM_RSA_PKCS, nullptr, 0};
    Want("open", CKR_OK,
         g_p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                              &g_pulled.h));
    std::string pin = kPin;
    CK_RV login =
        g_p11->C_Login(g_pulled.h, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(&pin[0]), pin.size());
    WantTrue("login", login == CKR_OK || login == CKR_USER_ALREADY_LOGGED_IN);
    g_pulled.priv = Find(g_pulled.h, CKO_PRIVATE_KEY, "rsa2048");
    WantTrue("key", g_pulled.priv != 0);
    Want("sign init", CKR_OK, g_p11->C_SignInit(g_pulled.h, &pkcs, g_pulled.priv));
}

// The codes of calls on the pulled key's session, as "name=code ...".
std::string PulledCalls()
{
    const CK_SESSION_HANDLE h = g_pulled.h;
    CK_MECHANISM pkcs = {CKM_RSA_PKCS, nullptr, 0}, sha = {CKM_SHA256, nullptr, 0};
    CK_SESSION_INFO si = {};
    Bytes buf(256);
    CK_ULONG n = buf.size();
    CK_ATTRIBUTE label = {CKA_LABEL, buf.data(), buf.size()};
    std::string pin = kPin;
    CK_BYTE* info = const_cast<CK_BYTE*>(PulledInfo().data());
    const std::pair<const char*, std::function<CK_RV()>> calls[] = {
        {"info", [&] { return g_p11->C_GetSessionInfo(h, &si); }},
        {"sign", [&] { return g_p11->C_Sign(h, info, PulledInfo().size(), buf.data(), &n); }},
        {"signinit", [&] { return g_p11->C_SignInit(h, &pkcs, g_pulled.priv); }},
        {"digestinit", [&] { return g_p11->C_DigestInit(h, &sha); }},
        {"attribute", [&] { return g_p11->C_GetAttributeValue(h, g_pulled.priv, &label, 1); }},
        {"find", [&] { return g_p11->C_FindObjectsInit(h, nullptr, 0); }},
        {"random", [&] { return g_p11->C_GenerateRandom(h, buf.data(), 8); }},
        {"login",
         [&] {
             return g_p11->C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(&pin[0]),
                                   pin.size());
         }},
        {"logout", [&] { return g_p11->C_Logout(h); }},
    };
    std::string out;
    for (const auto& c : calls)
        out += std::string(out.empty() ? "" : " ") + c.first + "=" + ktest::hexCode(c.second());
    return out;
}

// The serial number of the slot's token, as C_GetTokenInfo gives it.
std::string TokenSerial(unsigned long slot)
{
    CK_TOKEN_INFO ti = {};
    CK_RV rv = g_p11->C_GetTokenInfo(slot, &ti);
    return rv != CKR_OK ? ktest::hexCode(rv)
                        : std::string(reinterpret_cast<const char*>(ti.serialNumber),
                                      sizeof ti.serialNumber);
}

// init SLOT: the module initialised and a signature begun; sign: the codes
// of C_Sign, of a second C_Sign and of the session's close; again SLOT WORK:
// a new session's signature, which must be OpenSSL's with the imported key,
// then the module finalised; calls: PulledCalls; close: the code of the
// session's close; begin SLOT: a new session with a signature begun;
// serial SLOT: TokenSerial.
std::string PulledWork(const std::string& line)
{
    const std::vector<std::string> w = ktest::words(line);
    if (!p11host::Load(kModule))
        return "nolib";
    p11host::g_wrong.clear();
    Bytes sig(256);
    CK_ULONG n = sig.size();
    CK_BYTE* info = const_cast<CK_BYTE*>(PulledInfo().data());
    if (w.size() == 2 && w[0] == "init")
    {
        Want("initialize", CKR_OK, g_p11->C_Initialize(nullptr));
        BeginPulledSign(std::stoul(w[1]));
    }
    else if (w.size() == 1 && w[0] == "sign")
    {
        const CK_RV first = g_p11->C_Sign(g_pulled.h, info, PulledInfo().size(), sig.data(), &n);
        n = sig.size();
        const CK_RV second = g_p11->C_Sign(g_pulled.h, info, PulledInfo().size(), sig.data(), &n);
        const CK_RV closed = g_p11->C_CloseSession(g_pulled.h);
        return ktest::hexCode(first) + " " + ktest::hexCode(second) + " " + ktest::hexCode(closed);
    }
    else if (w.size() == 1 && w[0] == "calls")
        return PulledCalls();
    else if (w.size() == 1 && w[0] == "close")
        return ktest::hexCode(g_p11->C_CloseSession(g_pulled.h));
    else if (w.size() == 2 && w[0] == "begin")
        BeginPulledSign(std::stoul(w[1]));
    else if (w.size() == 2 && w[0] == "serial")
        return TokenSerial(std::stoul(w[1]));
    else if (w.size() == 3 && w[0] == "again")
    {
        BeginPulledSign(std::stoul(w[1]));
        Want("sign", CKR_OK, g_p11->C_Sign(g_pulled.h, info, PulledInfo().size(), sig.data(), &n));
        tqtest::PkeyPtr rsa = PemKey(w[2] + "/rsa2048.pem");
        WantTrue("pem key", rsa != nullptr);
        WantTrue("= openssl",
                 rsa != nullptr && n == 256 && sig == OpensslSign(rsa.get(), PulledInfo(), false));
        g_p11->C_CloseSession(g_pulled.h);
        Want("fin", CKR_OK, g_p11->C_Finalize(nullptr));
    }
    else
        return "?";
    std::string out;
    for (const std::string& s : p11host::g_wrong)
        out += (out.empty() ? "" : " ") + s;
    return out.empty() ? "ok" : out;
}

class P11SignE2e : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { PrepareEnvironment(); }
    void SetUp() override
    {
        ASSERT_TRUE(StopPrivateDaemon());
        dtest::removeStagedNames();
        unlink(TQ_PATH_KFB_FIFO);
        m_log.reset(new dtest::DaemonLog());
        m_work = std::string(DEVICE_E2E_WORK) + "/sign-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name();
        RunTool({"rm", "-rf", m_work});
        RunTool({"mkdir", "-p", m_work});
    }
    void TearDown() override
    {
        m_workers.clear();
        m_daemon.reset();
        EXPECT_TRUE(StopPrivateDaemon());
        m_sims.clear();
        dtest::removeStagedNames();
        unlink(TQ_PATH_KFB_FIFO);
    }
    // One key with the user PIN set and changed, published by the daemon;
    // its slot.
    int OneKey(const std::string& unit, const std::string& pin = kPin)
    {
        m_pin = pin;
        m_sims.push_back(StartSim(unit, {"--unit", unit, "--user-pin", pin, "--pin-changed"}));
        EXPECT_NE(m_sims.back(), nullptr) << unit;
        m_daemon.reset(new dtest::Daemon());
        EXPECT_TRUE(m_daemon->Start());
        EXPECT_TRUE(dtest::waitFor([] { return dtest::presentCount() == 1; }, 20000))
            << m_daemon->Output() << m_log->Text();
        std::vector<dtest::Slot> t = dtest::slots();
        for (int n = 0; n < TQ_SLOT_COUNT; ++n)
            if (t[n].present && t[n].serial.rfind("KSIM" + unit, 0) == 0)
                return n;
        return -1;
    }
    Script Run(const std::string& what, int slot, const std::vector<std::string>& more = {},
               long ms = 600000)
    {
        std::vector<std::string> argv = {"/usr/bin/python3",   P11_SIGN_SCRIPT, kModule, what,
                                         std::to_string(slot), m_pin,           m_work};
        argv.insert(argv.end(), more.begin(), more.end());
        return p11host::RunScript(argv, ms);
    }
    // Every check of the script passed, and there were at least `least`.
    void ExpectAllOk(const std::string& what, int slot, size_t least)
    {
        Script s = Run(what, slot);
        EXPECT_EQ(0, s.status) << s.out;
        EXPECT_GE(s.checks, least) << s.out;
        for (const std::string& f : s.failed)
            ADD_FAILURE() << what << ": " << f;
        std::cout << what << ": " << s.checks << " checks, " << s.failed.size() << " failed\n";
    }
    ktest::Worker& Worker(std::string (*work)(const std::string&))
    {
        m_workers.emplace_back(new ktest::Worker(work));
        return *m_workers.back();
    }

    std::unique_ptr<dtest::DaemonLog> m_log;
    std::vector<std::unique_ptr<keysim::SimProcess>> m_sims;
    std::unique_ptr<dtest::Daemon> m_daemon;
    std::vector<std::unique_ptr<ktest::Worker>> m_workers;
    std::string m_work;
    std::string m_pin;
};
}  // namespace

TEST_F(P11SignE2e, SignaturesDigestsAndMacsCheckedByOpenssl)
{
    const int slot = OneKey("sg01");
    ASSERT_GE(slot, 0);
    ExpectAllOk("keys", slot, 9);
    // Per key: 13 RSA-PKCS and X.509 signatures x 2 checks, 15 hash-then-sign
    // x 4 (3 for the empty file), 2 of OpenSSL's signatures.
    ExpectAllOk("rsa", slot, 2 * (13 * 2 + 15 * 4 - 5 + 2));
    ExpectAllOk("sm2", slot, 2 + 3 * 4);
    ExpectAllOk("digest", slot, 15 + 2 + 4 + 3 + 4 + 4);
    ExpectAllOk("hmac", slot, 6 * 4 * 6 + 5 * 3 + 2);

    // pkcs11-tool's own test: every digest, signature and verification it
    // tries is OK. Its two complaints are C_SignUpdate with CKM_RSA_PKCS,
    // which is single-part only (CKR_MECHANISM_INVALID), and
    // C_GenerateRandom of no bytes.
    ToolResult t = RunTool({"pkcs11-tool", "--module", kModule, "--slot", std::to_string(slot),
                            "--test", "--login", "--pin", kPin},
                           {}, "", 600000);
    std::cout << t.out;
    std::istringstream lines(t.out);
    size_t oks = 0;
    std::vector<std::string> errors;
    for (std::string l; std::getline(lines, l);)
    {
        if (l.find("ERR:") != std::string::npos)
            errors.push_back(l.substr(l.find("ERR:")));
        oks += l.size() > 4 && l.compare(l.size() - 4, 4, ": OK") == 0;
    }
    std::sort(errors.begin(), errors.end());
    const std::vector<std::string> known = {
        "ERR: C_GenerateRandom(buf1,0) failed: CKR_RANDOM_NO_RNG (0x121)",
        "ERR: C_SignUpdate failed: CKR_MECHANISM_INVALID (0x70)"};
    EXPECT_EQ(known, errors) << t.out;
    EXPECT_NE(std::string::npos, t.out.find("all 4 digest functions seem to work")) << t.out;
    EXPECT_GE(oks, 3u + 6 + 5) << t.out;  // 3 digests, 6 signatures, 5 verifications
}

TEST_F(P11SignE2e, TwoProcessesSignAtOnceAndTheRulesOfLengthsAndStates)
{
    const int slot = OneKey("sg02");
    ASSERT_GE(slot, 0);
    ExpectAllOk("keys", slot, 9);
    // Two processes signing with the same keys at once.
    Script a, b;
    std::thread ta([&] { a = Run("loop", slot, {"25"}); });
    std::thread tb([&] { b = Run("loop", slot, {"25"}); });
    ta.join();
    tb.join();
    for (const Script* s : {&a, &b})
    {
        EXPECT_EQ(0, s->status) << s->out;
        EXPECT_EQ(1u, s->checks) << s->out;
        EXPECT_TRUE(s->failed.empty()) << s->out;
    }
    ktest::Worker& host = Worker(HostWork);
    EXPECT_EQ("ok", host.Ask("rules " + std::to_string(slot) + " " + m_work, 300000));
    // A saved state is good only in the process that saved it.
    ktest::Worker& saver = Worker(HostWork);
    ktest::Worker& other = Worker(HostWork);
    const std::string state = saver.Ask("save " + std::to_string(slot), 60000);
    // Header, record, the SM2 signature's mechanism record, tag; in hex.
    ASSERT_EQ(2u * (24 + 56 + 56 + 32), state.size()) << state;
    EXPECT_EQ("160", other.Ask("restore " + std::to_string(slot) + " " + state, 60000));
    EXPECT_EQ("0", saver.Ask("restore " + std::to_string(slot) + " " + state, 60000));
}

TEST_F(P11SignE2e, P11toolAndTheOpensslEngineSignWithTheKey)
{
    const int slot = OneKey("sg03");
    ASSERT_GE(slot, 0);
    ExpectAllOk("rsakeys", slot, 6);
    ExpectAllOk("peers", slot, 7);
}

// A container with an exchange and a signature key pair, each with its
// certificate, written as the key manager writes them: each key signs under
// its own certificate, not under the other's.
TEST_F(P11SignE2e, BothKeysOfAContainerVerifyUnderTheirOwnCertificates)
{
    const int slot = OneKey("sg04", bankkeys::kUserPin);
    ASSERT_GE(slot, 0);
    ktest::Worker& writer = Worker(bankkeys::WriterWork);
    ASSERT_EQ("1", writer.Ask("bind"));
    ASSERT_EQ(0u, writer.Ask("enum", 30000).rfind("0 ", 0));
    ASSERT_EQ("0", writer.Ask("verify 0", 30000));
    std::vector<std::string> c = ktest::words(writer.Ask("container 0 dual 1", 30000));
    ASSERT_EQ(2u, c.size());
    tqtest::PkeyPtr caKey(EVP_RSA_gen(2048));
    ASSERT_NE(nullptr, caKey);
    tqtest::CertSpec caSpec;
    caSpec.subject = {{"CN", "p11 test CA"}};
    tqtest::CertIssuer ca;
    ca.cert = tqtest::CertOf(tqtest::IssueCert(caSpec, caKey.get(), nullptr, EVP_sha256()));
    ASSERT_NE(nullptr, ca.cert);
    ca.key = std::move(caKey);
    ca.md = EVP_sha256();
    for (const std::string usage : {"1", "2"})
    {
        std::vector<std::string> g = ktest::words(writer.Ask("gen 0 20000 " + usage, 120000));
        ASSERT_EQ(4u, g.size()) << usage;
        ASSERT_EQ("0", writer.Ask("bindkey " + c[1] + " " + g[1]));
        tqtest::PkeyPtr pub = bankkeys::PublicKeyOf(bankkeys::Unhex(g[3]));
        ASSERT_NE(nullptr, pub);
        tqtest::CertSpec spec;
        spec.subject = {{"CN", "dual " + usage}};
        bankkeys::Bytes der = tqtest::IssueCert(spec, pub.get(), &ca);
        ASSERT_FALSE(der.empty());
        ASSERT_EQ("0", writer.Ask("wcert 0 " + g[2] + " " + bankkeys::Hex(der), 30000));
    }
    ASSERT_EQ("0", writer.Ask("status " + c[1] + " 5"));
    EXPECT_EQ("0", writer.Ask("close"));
    ExpectAllOk("dual", slot, 2 + 2 * 3);
    // A decryption with the exchange key, saved and continued in another
    // session.
    EXPECT_EQ("ok", Worker(HostWork).Ask("rsadec " + std::to_string(slot) + " " + m_pin, 120000));
}

// A key pulled between C_SignInit and C_Sign: the signature answers that the
// key was removed, again at a second try, and the session closes; plugged
// back, a new session signs as OpenSSL does with the same key.
TEST_F(P11SignE2e, AKeyPulledBetweenSignInitAndSignFailsAndSignsWhenBack)
{
    const int slot = OneKey("sg05");
    ASSERT_GE(slot, 0);
    ExpectAllOk("rsakeys", slot, 6);
    keysim::KeysimClient control;
    ASSERT_TRUE(control.Connect(m_sims.back()->SocketPath()));
    ktest::Worker& host = Worker(PulledWork);
    ASSERT_EQ("ok", host.Ask("init " + std::to_string(slot), 60000));
    ASSERT_EQ(0u, control.Control("unplug").rfind("ok", 0));
    ASSERT_TRUE(dtest::waitFor([] { return dtest::presentCount() == 0; }, 20000));
    EXPECT_EQ("32 32 0", host.Ask("sign", 60000));
    ASSERT_EQ(0u, control.Control("plug").rfind("ok", 0));
    ASSERT_TRUE(dtest::waitFor([] { return dtest::presentCount() == 1; }, 20000));
    int back = -1;
    std::vector<dtest::Slot> t = dtest::slots();
    for (int i = 0; i < TQ_SLOT_COUNT; ++i)
        if (t[i].present)
            back = i;
    EXPECT_EQ("ok", host.Ask("again " + std::to_string(back) + " " + m_work, 60000));
}

// A pulled key's sessions answer CKR_DEVICE_REMOVED while its slot is empty
// and CKR_SESSION_HANDLE_INVALID once the slot holds a key again, the same
// key or another: an old session never reaches the slot's key again, and it
// closes as any session does. A new session works with the key there.
TEST_F(P11SignE2e, APulledKeysSessionsAnswerRemovedThenInvalidAndReachNoOtherKey)
{
    const int slot = OneKey("sg07");
    ASSERT_GE(slot, 0);
    ExpectAllOk("rsakeys", slot, 6);
    keysim::KeysimClient control;
    ASSERT_TRUE(control.Connect(m_sims.back()->SocketPath()));
    const std::string s = std::to_string(slot);
    ktest::Worker& host = Worker(PulledWork);
    ASSERT_EQ("ok", host.Ask("init " + s, 60000));
    const std::string removed =
        "info=32 sign=32 signinit=32 digestinit=32 attribute=32 find=32 "
        "random=32 login=32 logout=32";
    const std::string invalid =
        "info=b3 sign=b3 signinit=b3 digestinit=b3 attribute=b3 find=b3 "
        "random=b3 login=b3 logout=b3";
    ASSERT_EQ(0u, control.Control("unplug").rfind("ok", 0));
    ASSERT_TRUE(dtest::waitFor([] { return dtest::presentCount() == 0; }, 20000));
    EXPECT_EQ(removed, host.Ask("calls", 60000));
    EXPECT_EQ(removed, host.Ask("calls", 60000)) << "as long as the key is gone";
    ASSERT_EQ(0u, control.Control("plug").rfind("ok", 0));
    ASSERT_TRUE(dtest::waitFor([] { return dtest::presentCount() == 1; }, 20000));
    EXPECT_EQ(invalid, host.Ask("calls", 60000)) << "the same key back";
    EXPECT_EQ("0", host.Ask("close"));

    // Another key takes the slot of a pulled one that the session never saw go.
    int back = -1;
    std::vector<dtest::Slot> t = dtest::slots();
    for (int i = 0; i < TQ_SLOT_COUNT; ++i)
        if (t[i].present)
            back = i;
    ASSERT_GE(back, 0);
    ASSERT_EQ("ok", host.Ask("begin " + std::to_string(back), 60000));
    ASSERT_EQ(0u, control.Control("unplug").rfind("ok", 0));
    ASSERT_TRUE(dtest::waitFor([] { return dtest::presentCount() == 0; }, 20000));
    m_sims.push_back(StartSim("sg08", {"--unit", "sg08", "--user-pin", kPin, "--pin-changed"}));
    ASSERT_NE(nullptr, m_sims.back());
    ASSERT_TRUE(dtest::waitFor([] { return dtest::presentCount() == 1; }, 20000));
    t = dtest::slots();
    int other = -1;
    for (int i = 0; i < TQ_SLOT_COUNT; ++i)
        if (t[i].present && t[i].serial.rfind("KSIMsg08", 0) == 0)
            other = i;
    ASSERT_EQ(back, other) << "the new key in the pulled key's slot";
    EXPECT_EQ(invalid, host.Ask("calls", 60000)) << "another key in the slot";
    EXPECT_EQ(0u, host.Ask("serial " + std::to_string(other), 60000).rfind("KSIMsg08", 0));
    EXPECT_EQ("0", host.Ask("close"));
}

// A peer's RSA or SM2 public key made a session object verifies the peer's
// OpenSSL signatures and encrypts what OpenSSL decrypts with the peer's key;
// a key whose values make no key fails its verification, never calling the
// signature invalid.
TEST_F(P11SignE2e, PeersPublicKeysAsSessionObjectsVerifyAndEncryptAsOpensslDoes)
{
    const int slot = OneKey("sg09");
    ASSERT_GE(slot, 0);
    ExpectAllOk("sessionkeys", slot, 2 * 6 + 2 * 3 + 2);
}

// The empty message under CKM_RSA_PKCS and a general-length MAC of no bytes.
TEST_F(P11SignE2e, TheEmptyMessageVerifiesAndAMacOfNoBytesIsRefused)
{
    const int slot = OneKey("sg10");
    ASSERT_GE(slot, 0);
    ExpectAllOk("keys", slot, 9);
    EXPECT_EQ("ok", Worker(HostWork).Ask("edges " + std::to_string(slot) + " " + m_work, 120000));
}
