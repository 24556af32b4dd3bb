// Certificates made with OpenSSL for the certificate page's tests: an SM2
// root signing with SM3 and an RSA root; under them an SM2 holder with the
// common name "张三", RSA-1024 "Doe, John", RSA-2048, and an RSA-2048 one
// whose DN is over 1024 bytes with a common name of 600 bytes: of keys made
// for them (once per test program) or of given holders' keys. Also what the
// openssl command reads of a certificate.
#ifndef TQ_MANAGER_CERT_MAKER_H
#define TQ_MANAGER_CERT_MAKER_H

#include <ctime>
#include <string>
#include <vector>

#include "RunTool.h"
#include "UserCerts.h"

namespace mtest
{
using tqtest::Der;

struct Made
{
    Der rsa1024, rsa2048, sm2, longDn, sm2Root;
    std::string longCn;
};

// The holders' keys: SM2, RSA-1024, RSA-2048, and the long DN's (any).
inline Made makeCerts(EVP_PKEY* sm2, EVP_PKEY* rsa1, EVP_PKEY* rsa2, EVP_PKEY* longDnKey)
{
    Made m;
    tqtest::CertIssuer root;
    root.key = tqtest::NewKey("SM2", 0);
    root.md = EVP_sm3();
    tqtest::CertSpec rootSpec;
    rootSpec.subject = {{"C", "CN"}, {"O", "Test Root"}, {"CN", "SM2 Root CA"}};
    rootSpec.extensions = {{NID_basic_constraints, "critical,CA:TRUE"}};
    m.sm2Root = tqtest::IssueCert(rootSpec, root.key.get(), nullptr, EVP_sm3());
    root.cert = tqtest::CertOf(m.sm2Root);

    tqtest::CertSpec spec;
    spec.subject = {{"C", "CN"}, {"O", "测试单位"}, {"CN", "张三"}};
    spec.notBefore = "20260101080910Z";
    spec.notAfter = "20300709101112Z";
    m.sm2 = tqtest::IssueCert(spec, sm2, &root);

    tqtest::CertIssuer rsaRoot;
    rsaRoot.key = tqtest::NewKey("RSA", 2048);
    rsaRoot.md = EVP_sha256();
    tqtest::CertSpec rsaRootSpec;
    rsaRootSpec.subject = {{"C", "CN"}, {"O", "Test Root"}, {"CN", "RSA Root CA"}};
    rsaRoot.cert =
        tqtest::CertOf(tqtest::IssueCert(rsaRootSpec, rsaRoot.key.get(), nullptr, EVP_sha256()));

    spec.subject = {{"C", "CN"}, {"O", "Test"}, {"CN", "Doe, John"}};
    spec.notBefore = "20250203040506Z";
    spec.notAfter = "20270304050607Z";
    m.rsa1024 = tqtest::IssueCert(spec, rsa1, &rsaRoot);

    spec.subject = {{"C", "CN"}, {"O", "Test"}, {"CN", "RSA 2048 Holder"}};
    m.rsa2048 = tqtest::IssueCert(spec, rsa2, &rsaRoot);

    // 200 three-byte characters: a name past the page's 511 bytes.
    for (int i = 0; i < 200; ++i)
        m.longCn += "长";
    spec.subject = {{"C", "CN"},
                    {"OU", std::string(300, 'u'), V_ASN1_UTF8STRING},
                    {"OU", std::string(300, 'v'), V_ASN1_UTF8STRING},
                    {"CN", m.longCn, V_ASN1_UTF8STRING}};
    m.longDn = tqtest::IssueCert(spec, longDnKey, &rsaRoot);
    return m;
}

inline const Made& certs()
{
    static const Made m = []
    {
        tqtest::PkeyPtr sm2 = tqtest::NewKey("SM2", 0);
        tqtest::PkeyPtr rsa1 = tqtest::NewKey("RSA", 1024);
        tqtest::PkeyPtr rsa2 = tqtest::NewKey("RSA", 2048);
        return makeCerts(sm2.get(), rsa1.get(), rsa2.get(), rsa2.get());
    }();
    return m;
}

inline std::string str(const Der& d)
{
    return std::string(d.begin(), d.end());
}

// The openssl command over a DER certificate.
inline std::string openssl(const Der& der, std::vector<std::string> args)
{
    args.insert(args.begin(), {"openssl", "x509", "-inform", "DER", "-noout"});
    return tqtest::RunTool(args, {}, str(der)).out;
}

// "KEY=value" lines of openssl's multiline name: the value of the first KEY.
inline std::string nameField(const Der& der, const char* which, const std::string& key)
{
    const std::string out = openssl(der, {which, "-nameopt", "utf8,sep_multiline,sname"});
    const std::string at = "    " + key + "=";
    const size_t p = out.find(at);
    if (p == std::string::npos)
        return "<none>";
    const size_t end = out.find('\n', p);
    return out.substr(p + at.size(), end - p - at.size());
}

// openssl's notBefore / notAfter as broken-down time.
inline struct tm opensslTime(const Der& der, const char* which)
{
    const std::string out = openssl(der, {which});
    struct tm t = {};
    const size_t eq = out.find('=');
    strptime(out.c_str() + eq + 1, "%b %d %H:%M:%S %Y", &t);
    return t;
}

// The page's validity text of openssl's dates.
inline std::string dateText(const Der& der)
{
    const struct tm b = opensslTime(der, "-startdate"), a = opensslTime(der, "-enddate");
    return std::to_string(b.tm_year + 1900) + "/" + std::to_string(b.tm_mon + 1) + "/" +
           std::to_string(b.tm_mday) + "-" + std::to_string(a.tm_year + 1900) + "/" +
           std::to_string(a.tm_mon + 1) + "/" + std::to_string(a.tm_mday);
}

}  // namespace mtest

#endif
