// Certificates made with OpenSSL for the certificate page's tests: an SM2
// root signing with SM3 and an RSA root; under them an SM2 holder with the
// common name "张三", RSA-1024 "Doe, John", RSA-2048, and an RSA-2048 one
// whose DN is over 1024 bytes with a common name of 600 bytes. Made once
// per test program.
#ifndef TQ_MANAGER_CERT_MAKER_H
#define TQ_MANAGER_CERT_MAKER_H

#include <string>

#include "UserCerts.h"

namespace mtest
{
using tqtest::Der;

struct Made
{
    Der rsa1024, rsa2048, sm2, longDn, sm2Root;
    std::string longCn;
};

inline const Made& certs()
{
    static Made m;
    static bool done = false;
    if (done)
        return m;
    done = true;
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
    tqtest::PkeyPtr sm2 = tqtest::NewKey("SM2", 0);
    m.sm2 = tqtest::IssueCert(spec, sm2.get(), &root);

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
    tqtest::PkeyPtr rsa1 = tqtest::NewKey("RSA", 1024);
    m.rsa1024 = tqtest::IssueCert(spec, rsa1.get(), &rsaRoot);

    spec.subject = {{"C", "CN"}, {"O", "Test"}, {"CN", "RSA 2048 Holder"}};
    tqtest::PkeyPtr rsa2 = tqtest::NewKey("RSA", 2048);
    m.rsa2048 = tqtest::IssueCert(spec, rsa2.get(), &rsaRoot);

    // 200 three-byte characters: a name past the page's 511 bytes.
    for (int i = 0; i < 200; ++i)
        m.longCn += "长";
    spec.subject = {{"C", "CN"},
                    {"OU", std::string(300, 'u'), V_ASN1_UTF8STRING},
                    {"OU", std::string(300, 'v'), V_ASN1_UTF8STRING},
                    {"CN", m.longCn, V_ASN1_UTF8STRING}};
    m.longDn = tqtest::IssueCert(spec, rsa2.get(), &rsaRoot);
    return m;
}

inline std::string str(const Der& d)
{
    return std::string(d.begin(), d.end());
}

}  // namespace mtest

#endif
