// Certificates made with OpenSSL 3 read through the layer's one parse call:
// the fields equal what `openssl x509` shows, SM2 signatures verify.
#include <gtest/gtest.h>

#include <cstring>

#include <mbedtls/oid.h>

#include "CryptoTestUtil.h"
#include "OpensslPki.h"
#include "sm_entries.h"

using namespace cryptotest;

namespace
{
// Ties init and free to scope, so a failed ASSERT that returns early still frees the certificate
// and whatever was chained to it. Pass it by pointer or reference: an implicit copy would share
// the inner pointers and free them twice.
struct Crt
{
    mbedtls_x509_crt crt;
    Crt() { mbedtls_x509_crt_init(&crt); }
    ~Crt() { mbedtls_x509_crt_free(&crt); }
    mbedtls_x509_crt* operator->() { return &crt; }
    mbedtls_x509_crt* get() { return &crt; }
};

std::string dnText(const mbedtls_x509_name* dn)
{
    char buf[1024];
    // The returned count becomes the string's length. A failure is recorded without stopping the
    // test, since ASSERT cannot be used in a function that returns a value; the empty result then
    // fails the caller's comparison too.
    int n = sm_x509_dn_gets(buf, sizeof(buf), dn);
    EXPECT_GT(n, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::string afterEquals(const std::string& line)
{
    // Cuts at the first '=' only, so "subject=C=CN, O=Bank" gives "C=CN, O=Bank". Without any '=',
    // npos + 1 wraps to 0 and the whole line is kept.
    std::string s = line.substr(line.find('=') + 1);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

std::string serialHex(const mbedtls_x509_crt* c)
{
    // OpenSSL prints the serial without leading zero bytes.
    size_t i = 0;
    // Stopping one byte short of the end keeps a zero serial as "00"; bytes 00 8F become "8F".
    while (i + 1 < c->serial.len && c->serial.p[i] == 0)
        i++;
    std::string h = toHex(c->serial.p + i, c->serial.len - i);
    for (char& ch : h)
        ch = static_cast<char>(toupper(ch));
    return h;
}

std::string isoTime(const mbedtls_x509_time& t)
{
    char buf[32];
    snprintf(buf, sizeof(buf), "%04d-%02d-%02d %02d:%02d:%02dZ", t.year, t.mon, t.day, t.hour,
             t.min, t.sec);
    return buf;
}
}  // namespace

// Every certificate's serial, names, validity and key against OpenSSL's view.
TEST(X509, FieldsEqualOpensslText)
{
    OpensslPki& pki = OpensslPki::get();
    // key is the certificate's own key, sig_pk and sig_md are what its issuer signed with. They
    // differ for sm2rsa, an SM2 key under an RSA signature, and for p256, where mbedtls names the
    // key ECKEY and the signature ECDSA.
    const struct
    {
        const char* name;
        mbedtls_pk_type_t key;
        mbedtls_pk_type_t sig_pk;
        mbedtls_md_type_t sig_md;
    } cases[] = {
        {"sm2ca", SM_PK_SM2, SM_PK_SM2, SM_MD_SM3},
        {"sm2sm2", SM_PK_SM2, SM_PK_SM2, SM_MD_SM3},
        {"sm2rsa", SM_PK_SM2, MBEDTLS_PK_RSA, MBEDTLS_MD_SHA256},
        {"rsaca", MBEDTLS_PK_RSA, MBEDTLS_PK_RSA, MBEDTLS_MD_SHA256},
        {"p256", MBEDTLS_PK_ECKEY, MBEDTLS_PK_ECDSA, MBEDTLS_MD_SHA256},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Bytes der = pki.der(c.name);
        // A fresh object for each case: parsing into a used one would append, and the checks below
        // would still read the first certificate.
        Crt crt;
        ASSERT_EQ(0, sm_x509_crt_parse_der(crt.get(), der.data(), der.size()));
        EXPECT_EQ(c.key, mbedtls_pk_get_type(&crt->pk));
        EXPECT_EQ(c.sig_pk, crt->sig_pk);
        EXPECT_EQ(c.sig_md, crt->sig_md);
        EXPECT_EQ(der, Bytes(crt->raw.p, crt->raw.p + crt->raw.len))
            << "raw is the real certificate";

        // These options bring OpenSSL's text to the form of dnText and isoTime: raw UTF-8, ", "
        // between RDNs, " + " inside one, and times such as "2025-01-02 03:04:05Z".
        const std::string opt = "-noout -nameopt utf8,sep_comma_plus_space -dateopt iso_8601";
        EXPECT_EQ(afterEquals(pki.x509(c.name, opt + " -serial")), serialHex(crt.get()));
        EXPECT_EQ(afterEquals(pki.x509(c.name, opt + " -subject")), dnText(&crt->subject));
        EXPECT_EQ(afterEquals(pki.x509(c.name, opt + " -issuer")), dnText(&crt->issuer));
        EXPECT_EQ(afterEquals(pki.x509(c.name, opt + " -startdate")), isoTime(crt->valid_from));
        EXPECT_EQ(afterEquals(pki.x509(c.name, opt + " -enddate")), isoTime(crt->valid_to));

        // The subject and issuer raw parts are the DER Names of the certificate.
        EXPECT_NE(nullptr,
                  memmem(der.data(), der.size(), crt->subject_raw.p, crt->subject_raw.len));

        Bytes point = pki.textPublicPoint(c.name);
        if (c.key == SM_PK_SM2)
        {
            sm2_context* key = sm_pk_sm2(&crt->pk);
            ASSERT_NE(nullptr, key);
            // An uncompressed point takes 65 bytes: the 04 prefix, then 32 each for X and Y. An
            // RSA key enters neither branch, so its point is not compared.
            Bytes ours(65);
            size_t len = ours.size();
            ASSERT_EQ(0, sm2_pubkey_write_binary(key, ours.data(), &len));
            EXPECT_EQ(toHex(point), toHex(ours)) << "X and Y";
        }
        else if (c.key == MBEDTLS_PK_ECKEY)
        {
            Bytes ours(65);
            size_t len = 0;
            ASSERT_EQ(0, mbedtls_ecp_point_write_binary(
                             &mbedtls_pk_ec(crt->pk)->grp, &mbedtls_pk_ec(crt->pk)->Q,
                             MBEDTLS_ECP_PF_UNCOMPRESSED, &len, ours.data(), ours.size()));
            // The encoding has the same 65-byte form for SM2 and P-256, so the group id is checked
            // as well.
            EXPECT_EQ(MBEDTLS_ECP_DP_SECP256R1, mbedtls_pk_ec(crt->pk)->grp.id)
                << "NIST keys stay ECDSA";
            EXPECT_EQ(toHex(point), toHex(ours));
        }
    }
}

TEST(X509, ChineseSubjectKeepsItsCharacters)
{
    OpensslPki& pki = OpensslPki::get();
    Bytes der = pki.der("sm2rsa");
    Crt crt;
    ASSERT_EQ(0, sm_x509_crt_parse_der(crt.get(), der.data(), der.size()));
    EXPECT_EQ("C=CN, O=Bank, OU=Branch, CN=张三", dnText(&crt->subject));
    EXPECT_EQ("C=CN, O=Test RSA CA, CN=RSA Root", dnText(&crt->issuer));

    // The library's own text of an ASCII name is the same; of UTF-8 it is not.
    char lib[256];
    ASSERT_GT(mbedtls_x509_dn_gets(lib, sizeof(lib), &crt->issuer), 0);
    EXPECT_EQ(std::string(lib), dnText(&crt->issuer));
    ASSERT_GT(mbedtls_x509_dn_gets(lib, sizeof(lib), &crt->subject), 0);
    EXPECT_NE(std::string(lib), dnText(&crt->subject));

    // Ten bytes cannot hold even "C=CN, O=Bank". The array starts uninitialised, so the terminator
    // expected in its last byte has to come from the failing call.
    char small[10];
    EXPECT_EQ(MBEDTLS_ERR_X509_BUFFER_TOO_SMALL,
              sm_x509_dn_gets(small, sizeof(small), &crt->subject));
    EXPECT_EQ('\0', small[sizeof(small) - 1]);
}

// Names with RFC 1779 specials, a multi-valued RDN and control bytes are laid
// out exactly as the library does it.
TEST(X509, DnLayoutMatchesTheLibraryForAscii)
{
    OpensslPki& pki = OpensslPki::get();
    pki.run(
        "req -x509 -newkey rsa:1024 -nodes -keyout " + pki.path("dn.key") +
        " -subj '/C=CN/O=a\\,b\\+c=d\"e\\\\f#g;h<i>/OU=x+OU=y/CN=plain' -multivalue-rdn -days 1 "
        "-outform DER -out " +
        pki.path("dn.der"));
    Bytes der = pki.der("dn");
    Crt crt;
    ASSERT_EQ(0, sm_x509_crt_parse_der(crt.get(), der.data(), der.size()));
    char lib[512];
    ASSERT_GT(mbedtls_x509_dn_gets(lib, sizeof(lib), &crt->subject), 0);
    EXPECT_EQ(std::string(lib), dnText(&crt->subject));
    // Equality alone would also hold if OpenSSL had written two separate RDNs; this proves the
    // multi-valued case was really tested.
    EXPECT_NE(std::string::npos, dnText(&crt->subject).find("OU=x + OU=y"));
}

TEST(X509, Sm2SignaturesVerify)
{
    OpensslPki& pki = OpensslPki::get();
    Crt ca, leaf, underRsa, rsa;
    const struct
    {
        Crt* crt;
        const char* name;
    } load[] = {{&ca, "sm2ca"}, {&leaf, "sm2sm2"}, {&underRsa, "sm2rsa"}, {&rsa, "rsaca"}};
    for (const auto& l : load)
    {
        // d dies at the end of each round while the certificates are used further down, so the
        // test relies on the parse keeping its own copy of the bytes.
        Bytes d = pki.der(l.name);
        ASSERT_EQ(0, sm_x509_crt_parse_der(l.crt->get(), d.data(), d.size())) << l.name;
    }

    EXPECT_EQ(0, sm_x509_crt_check_signature(ca.get(), ca.get())) << "self-signed SM2 root";
    EXPECT_EQ(0, sm_x509_crt_check_signature(leaf.get(), ca.get()))
        << "SM2 leaf under the SM2 root";
    EXPECT_EQ(0, sm_x509_crt_check_signature(underRsa.get(), rsa.get()))
        << "SM2 key under an RSA root";
    EXPECT_EQ(0, sm_x509_crt_check_signature(rsa.get(), rsa.get()));

    // Three kinds of mismatch: the right algorithm with the wrong key, an RSA signature against an
    // SM2 key, and an SM2 signature against an RSA key.
    EXPECT_NE(0, sm_x509_crt_check_signature(leaf.get(), leaf.get())) << "wrong issuer key";
    EXPECT_NE(0, sm_x509_crt_check_signature(underRsa.get(), ca.get()));
    EXPECT_NE(0, sm_x509_crt_check_signature(leaf.get(), rsa.get()));

    // A changed byte of the signed part no longer verifies.
    Bytes bad = pki.der("sm2sm2");
    Crt tampered;
    ASSERT_EQ(0, sm_x509_crt_parse_der(tampered.get(), bad.data(), bad.size()));
    // Flipped after parsing, so the parser cannot be what refuses it; the check has to hash tbs as
    // it now stands. The exact error code tells a failed verification from a mismatch of
    // algorithms.
    tampered->tbs.p[tampered->tbs.len - 40] ^= 0x01;
    EXPECT_EQ(MBEDTLS_ERR_ECP_VERIFY_FAILED, sm_x509_crt_check_signature(tampered.get(), ca.get()));

    char text[64];
    ASSERT_GT(sm_x509_sig_alg_gets(text, sizeof(text), &leaf->sig_oid, leaf->sig_pk, leaf->sig_md,
                                   leaf->sig_opts),
              0);
    EXPECT_STREQ("SM2 with SM3", text);
    ASSERT_GT(sm_x509_sig_alg_gets(text, sizeof(text), &rsa->sig_oid, rsa->sig_pk, rsa->sig_md,
                                   rsa->sig_opts),
              0);
    EXPECT_STREQ("RSA with SHA-256", text);
}

// The subjectPublicKeyInfo written here is OpenSSL's, byte for byte.
TEST(X509, SubjectPublicKeyInfoEqualsOpenssl)
{
    OpensslPki& pki = OpensslPki::get();
    for (const char* name : {"sm2ca", "sm2rsa", "rsaca", "p256"})
    {
        SCOPED_TRACE(name);
        pki.run(std::string("x509 -in ") + pki.path(std::string(name) + ".pem") +
                " -noout -pubkey -out " + pki.path("pub.pem"));
        pki.run("pkey -pubin -in " + pki.path("pub.pem") + " -pubout -outform DER -out " +
                pki.path("pub.der"));
        // Read within the round, because the next name overwrites pub.pem and pub.der.
        Bytes want = readBytes(pki.path("pub.der"));

        Bytes der = pki.der(name);
        Crt crt;
        ASSERT_EQ(0, sm_x509_crt_parse_der(crt.get(), der.data(), der.size()));
        Bytes buf(1024);
        int n = sm_pk_write_pubkey_der(&crt->pk, buf.data(), buf.size());
        ASSERT_GT(n, 0);
        // The DER is written at the end of the buffer: with n = 91 it starts at offset 933 of
        // 1024.
        EXPECT_EQ(toHex(want), toHex(Bytes(buf.end() - n, buf.end())));
        if (sm_pk_sm2(&crt->pk) != nullptr)
        {
            // 91 = 2 for the outer header + 21 for the algorithm with its two OIDs + 68 for the
            // bit string (2 header, 1 unused-bits byte, 65 point).
            EXPECT_EQ(91, n);
        }
        // The slice kept by the parse must span the whole structure, header included, not just the
        // key bits.
        EXPECT_EQ(toHex(want), toHex(crt->pk_raw.p, crt->pk_raw.len));
    }
}

// Certificates append to a chain; malformed and truncated ones are refused
// and leave the chain as it was.
TEST(X509, ChainsAndRefusals)
{
    OpensslPki& pki = OpensslPki::get();
    Crt chain;
    for (const char* name : {"rsaca", "sm2ca", "sm2sm2", "p256"})
    {
        Bytes d = pki.der(name);
        // The first parse fills the head itself and later ones link behind it in call order, so
        // four parses give four nodes and chain->next is sm2ca.
        ASSERT_EQ(0, sm_x509_crt_parse_der(chain.get(), d.data(), d.size())) << name;
    }
    int count = 0;
    for (mbedtls_x509_crt* c = chain.get(); c != nullptr; c = c->next)
        count++;
    EXPECT_EQ(4, count);
    EXPECT_EQ(SM_PK_SM2, mbedtls_pk_get_type(&chain->next->pk));

    for (const char* name : {"sm2ca", "sm2rsa"})
    {
        Bytes der = pki.der(name);
        // Tries every length from 0 to 200, then each seventh to limit the run time; the full
        // length is never reached.
        for (size_t n = 0; n < der.size(); n += (n < 200 ? 1 : 7))
        {
            Bytes cut(der.begin(), der.begin() + static_cast<long>(n));
            Crt c;
            EXPECT_NE(0, sm_x509_crt_parse_der(c.get(), cut.data(), cut.size()))
                << name << " cut at " << n;
            // A parsed certificate has version 1 to 3, so 0 shows that the head was left as
            // initialised.
            EXPECT_EQ(0, c->version);
        }
    }

    // An SM2 key that is not on the curve.
    Bytes der = pki.der("sm2ca");
    Crt probe;
    ASSERT_EQ(0, sm_x509_crt_parse_der(probe.get(), der.data(), der.size()));
    // raw equals the input, so the distance from raw.p is also an offset into der. The last byte
    // of pk_raw is the lowest byte of Y; changing it leaves all DER lengths valid, so only the
    // point itself can be refused. For one X, only Y and p - Y lie on the curve.
    size_t keyAt = static_cast<size_t>(probe->pk_raw.p - probe->raw.p) + probe->pk_raw.len - 1;
    der[keyAt] ^= 0x01;
    Crt bad;
    EXPECT_NE(0, sm_x509_crt_parse_der(bad.get(), der.data(), der.size()));
    EXPECT_EQ(0, bad->version);
    // The refused certificate must not leave an empty node linked behind the head.
    EXPECT_EQ(nullptr, bad->next);
}
