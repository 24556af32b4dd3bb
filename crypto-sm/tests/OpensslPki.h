// Certificates and keys made with the OpenSSL command line, once per test
// program, in the build tree.
#ifndef TQ_CRYPTOSM_OPENSSL_PKI_H
#define TQ_CRYPTOSM_OPENSSL_PKI_H

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <string>

#include "CryptoTestUtil.h"

namespace cryptotest
{
class OpensslPki
{
public:
    static OpensslPki& get()
    {
        static OpensslPki pki;
        return pki;
    }

    const std::string dir;

    std::string path(const std::string& name) const { return dir + "/" + name; }
    // A certificate in DER.
    Bytes der(const std::string& name) const { return readBytes(path(name + ".der")); }

    // Runs an OpenSSL command in the folder; fails the test on error.
    std::string run(const std::string& args) const
    {
        std::string out;
        int st = runOpenssl(args, &out);
        EXPECT_EQ(0, st) << "openssl " << args << "\n" << out;
        return out;
    }

    // `openssl x509 <args>` on a certificate, its output.
    std::string x509(const std::string& name, const std::string& args) const
    {
        return run("x509 -inform DER -in " + path(name + ".der") + " " + args);
    }

    // The public point 04 || X || Y as `openssl x509 -text` shows it.
    Bytes textPublicPoint(const std::string& name) const
    {
        std::string text = x509(name, "-noout -text");
        size_t at = text.find("pub:");
        Bytes out;
        if (at == std::string::npos)
            return out;
        std::string hex;
        size_t line = text.find('\n', at) + 1;
        while (line < text.size())
        {
            size_t eol = text.find('\n', line);
            std::string l = text.substr(line, eol - line);
            size_t first = l.find_first_not_of(' ');
            if (first == std::string::npos ||
                l.find_first_not_of("0123456789abcdef:", first) != std::string::npos)
                break;
            hex += l.substr(first);
            line = eol + 1;
        }
        return fromHex(hex);
    }

private:
    OpensslPki() : dir(workDir(std::string("pki-") + program_invocation_short_name))
    {
        const std::string id = "-sigopt distid:1234567812345678";
        const std::string vid = "-vfyopt distid:1234567812345678";
        // An RSA root, and a second root with the same serial number.
        run("req -x509 -newkey rsa:2048 -nodes -keyout " + path("rsaca.key") +
            " -sha256 -subj '/C=CN/O=Test RSA CA/CN=RSA Root' -days 30 -set_serial 0x1000 -outform "
            "DER -out " +
            path("rsaca.der"));
        run("req -x509 -newkey rsa:2048 -nodes -keyout " + path("rsaother.key") +
            " -sha256 -subj '/C=CN/O=Other CA/CN=Other Root' -days 30 -set_serial 0x1000 -outform "
            "DER -out " +
            path("rsaother.der"));
        // An SM2 root with a Chinese subject.
        run("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:SM2 -out " + path("sm2ca.key"));
        run("req -x509 -new -key " + path("sm2ca.key") + " -sm3 " + id +
            " -utf8 -subj '/C=CN/O=测试机构/CN=中文根证书' -days 30 -set_serial 0x1234ABCD "
            "-outform DER -out " +
            path("sm2ca.der"));
        // An SM2 key certified by the RSA root and by the SM2 root.
        run("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:SM2 -out " + path("sm2leaf.key"));
        run("req -new -key " + path("sm2leaf.key") + " -sm3 " + id +
            " -utf8 -subj '/C=CN/O=Bank/OU=Branch/CN=张三' -out " + path("sm2leaf.csr"));
        run("x509 -req -in " + path("sm2leaf.csr") + " " + vid + " -CA " + path("rsaca.der") +
            " -CAform DER -CAkey " + path("rsaca.key") +
            " -set_serial 0x2000 -days 30 -sha256 -outform DER -out " + path("sm2rsa.der"));
        run("x509 -req -in " + path("sm2leaf.csr") + " " + vid + " -CA " + path("sm2ca.der") +
            " -CAform DER -CAkey " + path("sm2ca.key") + " -set_serial 0x00F0 -days 30 -sm3 " + id +
            " -outform DER -out " + path("sm2sm2.der"));
        // An RSA signer under the RSA root, and an ECDSA P-256 certificate.
        run("req -new -newkey rsa:2048 -nodes -keyout " + path("rsaleaf.key") +
            " -subj '/C=CN/O=Bank/CN=RSA Signer' -out " + path("rsaleaf.csr"));
        run("x509 -req -in " + path("rsaleaf.csr") + " -CA " + path("rsaca.der") +
            " -CAform DER -CAkey " + path("rsaca.key") +
            " -set_serial 0x3001 -days 30 -sha256 -outform DER -out " + path("rsaleaf.der"));
        run("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
            path("p256.key") +
            " -sha256 -subj '/C=US/O=NIST/CN=P-256' -days 30 -set_serial 7 -outform DER -out " +
            path("p256.der"));
        for (const char* c : {"rsaca", "rsaother", "sm2ca", "sm2rsa", "sm2sm2", "rsaleaf", "p256"})
            run(std::string("x509 -inform DER -in ") + path(std::string(c) + ".der") + " -out " +
                path(std::string(c) + ".pem"));
    }
};
}  // namespace cryptotest

#endif
