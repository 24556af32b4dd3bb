// User certificates made with OpenSSL for tests: a subject of chosen
// attributes (UTF-8 values, or another string type), version 1 or 3, chosen
// validity times, an optional keyUsage extension, signed by a given issuer
// (keysim's test CA or SM2 root) or by the subject's own key; certificate
// requests of a key.
#ifndef TQ_USER_CERTS_H
#define TQ_USER_CERTS_H

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tqtest
{
struct OsslFree
{
    void operator()(X509* x) const { X509_free(x); }
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
typedef std::unique_ptr<X509, OsslFree> X509Ptr;
typedef std::unique_ptr<EVP_PKEY, OsslFree> PkeyPtr;
typedef std::vector<unsigned char> Der;

struct NameEntry
{
    std::string field;  // OpenSSL's short name: C, ST, O, OU, title, CN, ...
    std::string value;
    int type = MBSTRING_UTF8;
};

struct CertSpec
{
    std::vector<NameEntry> subject;
    bool v1 = false;
    // ASN1_TIME_set_string texts: YYMMDDhhmmssZ (UTCTime) or
    // YYYYMMDDhhmmssZ (GeneralizedTime); empty: from a day ago for a year.
    std::string notBefore, notAfter;
    // Extensions by NID and OpenSSL's configuration text, e.g.
    // {NID_key_usage, "critical,digitalSignature"} (none in version 1).
    std::vector<std::pair<int, std::string>> extensions;
};

struct CertIssuer
{
    X509Ptr cert;
    PkeyPtr key;
    const EVP_MD* md = nullptr;
};

inline Der DerOf(X509* x)
{
    unsigned char* p = nullptr;
    int n = i2d_X509(x, &p);
    Der der(p, p + (n > 0 ? n : 0));
    OPENSSL_free(p);
    return der;
}

inline X509Ptr CertOf(const Der& der)
{
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (x != nullptr && p != der.data() + der.size())
    {
        X509_free(x);
        x = nullptr;
    }
    return X509Ptr(x);
}

// certFile: DER; keyFile: PEM.
inline CertIssuer LoadIssuer(const std::string& certFile, const std::string& keyFile,
                             const EVP_MD* md)
{
    CertIssuer is;
    is.md = md;
    if (FILE* f = fopen(certFile.c_str(), "rb"))
    {
        is.cert.reset(d2i_X509_fp(f, nullptr));
        fclose(f);
    }
    if (FILE* f = fopen(keyFile.c_str(), "r"))
    {
        is.key.reset(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
        fclose(f);
    }
    return is;
}

inline PkeyPtr NewKey(const char* type, int bitsOrZero)
{
    EVP_PKEY* k = bitsOrZero > 0 ? EVP_PKEY_Q_keygen(nullptr, nullptr, type, (size_t)bitsOrZero)
                                 : EVP_PKEY_Q_keygen(nullptr, nullptr, type);
    return PkeyPtr(k);
}

inline bool SetTime(ASN1_TIME* t, const std::string& text, long defaultDays)
{
    if (text.empty())
        return X509_gmtime_adj(t, defaultDays * 86400) != nullptr;
    return ASN1_TIME_set_string(t, text.c_str()) == 1;
}

// The DER of a certificate of the key; by: null for one the key signs itself
// (with md).
inline Der IssueCert(const CertSpec& spec, EVP_PKEY* key, const CertIssuer* by,
                     const EVP_MD* md = nullptr)
{
    X509Ptr x(X509_new());
    X509_set_version(x.get(), spec.v1 ? 0 : 2);
    unsigned char serial[9];
    RAND_bytes(serial, sizeof serial);
    serial[0] &= 0x7F;
    serial[0] |= 0x01;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get()));
    BN_free(bn);
    bool ok = SetTime(X509_getm_notBefore(x.get()), spec.notBefore, -1) &&
              SetTime(X509_getm_notAfter(x.get()), spec.notAfter, 365);
    X509_NAME* name = X509_get_subject_name(x.get());
    for (const NameEntry& e : spec.subject)
        ok =
            ok && X509_NAME_add_entry_by_txt(name, e.field.c_str(), e.type,
                                             reinterpret_cast<const unsigned char*>(e.value.data()),
                                             static_cast<int>(e.value.size()), -1, 0) == 1;
    X509* issuerCert = by != nullptr ? by->cert.get() : x.get();
    ok = ok && X509_set_issuer_name(x.get(), X509_get_subject_name(issuerCert)) == 1 &&
         X509_set_pubkey(x.get(), key) == 1;
    for (const auto& ext : spec.v1 ? std::vector<std::pair<int, std::string>>() : spec.extensions)
    {
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, issuerCert, x.get(), nullptr, nullptr, 0);
        X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, ext.first, ext.second.c_str());
        ok = ok && e != nullptr && X509_add_ext(x.get(), e, -1) == 1;
        X509_EXTENSION_free(e);
    }
    EVP_PKEY* signer = by != nullptr ? by->key.get() : key;
    const EVP_MD* digest = by != nullptr ? by->md : md;
    ok = ok && X509_sign(x.get(), signer, digest) > 0;
    return ok ? DerOf(x.get()) : Der();
}
// The DER of a certificate request for the key with the subject, signed by
// signer (the key itself when null) with md.
inline Der RequestDer(const std::vector<NameEntry>& subject, EVP_PKEY* key, EVP_PKEY* signer,
                      const EVP_MD* md)
{
    X509_REQ* req = X509_REQ_new();
    bool ok = req != nullptr && X509_REQ_set_version(req, 0) == 1;
    X509_NAME* name = ok ? X509_REQ_get_subject_name(req) : nullptr;
    for (const NameEntry& e : subject)
        ok =
            ok && X509_NAME_add_entry_by_txt(name, e.field.c_str(), e.type,
                                             reinterpret_cast<const unsigned char*>(e.value.data()),
                                             static_cast<int>(e.value.size()), -1, 0) == 1;
    ok = ok && X509_REQ_set_pubkey(req, key) == 1 &&
         X509_REQ_sign(req, signer != nullptr ? signer : key, md) > 0;
    Der der;
    unsigned char* p = nullptr;
    int n = ok ? i2d_X509_REQ(req, &p) : 0;
    if (n > 0)
        der.assign(p, p + n);
    OPENSSL_free(p);
    X509_REQ_free(req);
    return der;
}
}  // namespace tqtest

#endif
