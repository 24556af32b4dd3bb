// The certificate validity record and the check of a certificate before it
// is written to the key, against certificates made and read by OpenSSL.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "CryptoTestUtil.h"
#include "OpensslPki.h"
#include "cert/CertValidity.h"

using cryptotest::Bytes;
using cryptotest::OpensslPki;

namespace
{
// The tests compare certvalidity's results with values worked out independently: by hand for the
// record's bytes, by OpenSSL for the certificate's dates. The record tests go both ways, through
// record() and field(): texts are packed into a fixed-size record, then records are parsed back
// into terminated texts. The time tests feed DER certificates to CertValidityTimes and expect
// thirteen-character texts with two-digit years. The last test hands it input that is no complete
// DER certificate and expects a refusal.
std::string record(const std::string& nb, const std::string& na)
{
    unsigned char rec[TQ_VALIDITY_RECORD_SIZE];
    // The fill makes a byte that BuildRecord leaves unwritten show up as 0xEE instead of passing
    // as a zero by chance.
    memset(rec, 0xEE, sizeof rec);
    certvalidity::BuildRecord(nb.data(), nb.size(), na.data(), na.size(), rec);
    return std::string(reinterpret_cast<char*>(rec), sizeof rec);
}

// The expected form of one text field: cut at the field's width, then filled up with NULs. A text
// of exactly 20 characters fills the field and leaves no terminator in it.
std::string field(const std::string& text)
{
    std::string f = text.substr(0, TQ_VALIDITY_TEXT_FIELD);
    f.resize(TQ_VALIDITY_TEXT_FIELD, '\0');
    return f;
}

// "notBefore=Mar  5 08:09:10 2024 GMT" as YYMMDDhhmmssZ.
std::string opensslDate(const std::string& out, const std::string& key)
{
    size_t at = out.find(key + "=");
    EXPECT_NE(at, std::string::npos) << out;
    if (at == std::string::npos)
        return "";
    // The value runs from behind the '=' to the line's end. For the line "notBefore=Mar  5
    // 08:09:10 2024 GMT" at position 0, the newline is at 34 and the length is 34 - 0 - 9 - 1 =
    // 24.
    std::string text = out.substr(at + key.size() + 1, out.find('\n', at) - at - key.size() - 1);
    struct tm tm;
    // strptime sets just the fields its format names, so the rest must start from a known value.
    memset(&tm, 0, sizeof tm);
    const char* end = strptime(text.c_str(), "%b %d %H:%M:%S %Y GMT", &tm);
    // The end pointer must stand on the NUL; otherwise text behind "GMT" would go unnoticed.
    EXPECT_TRUE(end != nullptr && *end == '\0') << text;
    char buf[TQ_VALIDITY_TIME_SIZE];
    strftime(buf, sizeof buf, "%y%m%d%H%M%SZ", &tm);
    return buf;
}

// A self-signed P-256 certificate with the given validity, made with
// OpenSSL's own calls (its command line cannot choose the start).
Bytes certWithValidity(const char* notBefore, const char* notAfter)
{
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    // X.509 numbers its versions from zero, so 2 stands for a version 3 certificate.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 77);
    ASN1_TIME* t = ASN1_TIME_new();
    // This call picks the encoding by the year: UTCTime up to 2049, GeneralizedTime after that.
    // The callers can therefore pass four-digit years throughout.
    EXPECT_EQ(1, ASN1_TIME_set_string_X509(t, notBefore));
    // set1 copies the time, which is why the same object can be refilled for the end date and
    // freed afterwards.
    X509_set1_notBefore(x, t);
    EXPECT_EQ(1, ASN1_TIME_set_string_X509(t, notAfter));
    X509_set1_notAfter(x, t);
    ASN1_TIME_free(t);
    // The name still belongs to the certificate: adding an entry changes the subject in place, and
    // it must not be freed here.
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Validity"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509_set_pubkey(x, key);
    // Signing comes after the fields are set, because the signature covers them all.
    EXPECT_GT(X509_sign(x, key, EVP_sha256()), 0);
    unsigned char* der = nullptr;
    int len = i2d_X509(x, &der);
    // A failed encoding has a length of zero or less and gives an empty result, which the caller
    // has to check.
    Bytes out(der, der + (len > 0 ? len : 0));
    OPENSSL_free(der);
    X509_free(x);
    EVP_PKEY_free(key);
    return out;
}
}  // namespace

TEST(CertValidityRecord, BuildsFieldsCutAtTwentyBytes)
{
    const std::string head("\x11\x15\x01", 3);
    const std::string t13 = "240305080910Z";
    const std::string t20(20, 'a');
    const std::string t21 = std::string(20, 'b') + "c";
    const std::string t260(260, 'd');
    struct Case
    {
        // The 21-character text must lose its final 'c'. The length 260 would be 4 if it were
        // narrowed to one byte, so that case also shows that the whole length is used.
        std::string nb, na;
    } cases[] = {{t13, "250305080910Z"}, {t20, t13}, {t21, t260}, {"", "x"}, {t260, t20}};
    for (const Case& c : cases)
        EXPECT_EQ(record(c.nb, c.na), head + field(c.nb) + field(c.na)) << c.nb << " / " << c.na;

    unsigned char rec[TQ_VALIDITY_RECORD_SIZE];
    // Null texts count as empty even when a length comes with them: both fields must be zero.
    certvalidity::BuildRecord(nullptr, 5, nullptr, 7, rec);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(rec), sizeof rec), head + std::string(40, '\0'));
}

TEST(CertValidityRecord, ParsesTextsUpToTheirNulOrField)
{
    struct Case
    {
        std::string rec;
        bool ok;
        std::string nb, na;
    } cases[] = {
        {record("240305080910Z", "340305080910Z"), true, "240305080910Z", "340305080910Z"},
        {record(std::string(20, 'n'), std::string(25, 'a')), true, std::string(20, 'n'),
         std::string(20, 'a')},
        {record("", ""), true, "", ""},
        // The third byte is not checked; the first two are.
        {std::string("\x11\x15\x07", 3) + field("a") + field("b"), true, "a", "b"},
        {std::string("\x11\x16\x01", 3) + field("a") + field("b"), false, "", ""},
        {std::string("\x12\x15\x01", 3) + field("a") + field("b"), false, "", ""},
        {std::string(43, '\0'), false, "", ""},
    };
    for (const Case& c : cases)
    {
        // One byte more than the field, since a 20-character text has no NUL in the record and its
        // terminator goes to index 20.
        char nb[TQ_VALIDITY_TEXT_FIELD + 1];
        char na[TQ_VALIDITY_TEXT_FIELD + 1];
        // 99 is longer than a field can be, so a length the parser leaves unset cannot pass as a
        // result.
        size_t nbLen = 99, naLen = 99;
        bool ok = certvalidity::ParseRecord(reinterpret_cast<const unsigned char*>(c.rec.data()),
                                            nb, &nbLen, na, &naLen);
        EXPECT_EQ(ok, c.ok) << c.nb;
        if (!ok || !c.ok)
            continue;
        EXPECT_EQ(std::string(nb, nbLen), c.nb);
        EXPECT_EQ(std::string(na, naLen), c.na);
        EXPECT_EQ(nb[nbLen], '\0');
        EXPECT_EQ(na[naLen], '\0');
    }
}

TEST(CertValidityTimes, EqualOpensslDatesForRsaAndSm2Certificates)
{
    OpensslPki& pki = OpensslPki::get();
    for (const char* name : {"rsaca", "rsaleaf", "sm2ca", "sm2rsa", "sm2sm2", "p256"})
    {
        // The binary certificate and OpenSSL's printed dates come from the same named certificate,
        // so the expected values do not depend on when the certificates were made.
        Bytes der = pki.der(name);
        std::string dates = pki.x509(name, "-noout -dates");
        char nb[TQ_VALIDITY_TIME_SIZE], na[TQ_VALIDITY_TIME_SIZE];
        ASSERT_TRUE(certvalidity::CertValidityTimes(der.data(), der.size(), nb, na)) << name;
        EXPECT_EQ(std::string(nb), opensslDate(dates, "notBefore")) << name;
        EXPECT_EQ(std::string(na), opensslDate(dates, "notAfter")) << name;
    }
}

TEST(CertValidityTimes, ChosenDatesInBothTimeForms)
{
    // The inputs have four-digit years, the expected texts two-digit ones. The century is lost:
    // 2101 comes out as "01", just as 2001 would.
    struct Case
    {
        const char *nb, *na, *wantNb, *wantNa;
    } cases[] = {
        {"20240305080910Z", "20340305080910Z", "240305080910Z", "340305080910Z"},
        {"19991231235959Z", "20000101000000Z", "991231235959Z", "000101000000Z"},
        // From 2050 on the certificate holds a GeneralizedTime.
        {"20491231235959Z", "20500101000000Z", "491231235959Z", "500101000000Z"},
        {"20700607010203Z", "21010101000000Z", "700607010203Z", "010101000000Z"},
    };
    for (const Case& c : cases)
    {
        Bytes der = certWithValidity(c.nb, c.na);
        ASSERT_FALSE(der.empty());
        char nb[TQ_VALIDITY_TIME_SIZE], na[TQ_VALIDITY_TIME_SIZE];
        ASSERT_TRUE(certvalidity::CertValidityTimes(der.data(), der.size(), nb, na)) << c.nb;
        EXPECT_STREQ(nb, c.wantNb);
        EXPECT_STREQ(na, c.wantNa);
    }
}

TEST(CertValidityTimes, RefusesWhatIsNoCertificate)
{
    OpensslPki& pki = OpensslPki::get();
    char nb[TQ_VALIDITY_TIME_SIZE], na[TQ_VALIDITY_TIME_SIZE];
    for (const char* name : {"rsaleaf", "sm2sm2"})
    {
        // The loop stops one short of the full size, as the whole certificate is valid and must
        // not be among the refused lengths.
        Bytes der = pki.der(name);
        // Every cut of the certificate, down to its first byte.
        for (size_t cut = 1; cut < der.size(); ++cut)
            EXPECT_FALSE(certvalidity::CertValidityTimes(der.data(), cut, nb, na))
                << name << " cut to " << cut;
    }
    Bytes request = cryptotest::readBytes(pki.path("rsaleaf.csr"));
    Bytes text = cryptotest::bytesOf("not a certificate at all");
    // The same certificate is accepted as DER in the test above; its PEM text must be refused.
    Bytes pem = cryptotest::readBytes(pki.path("rsaleaf.pem"));
    for (const Bytes* b : {&request, &text, &pem})
        EXPECT_FALSE(certvalidity::CertValidityTimes(b->data(), b->size(), nb, na));
    // A null pointer with a length and a good pointer with length zero are refused separately, so
    // neither check can stand in for the other.
    EXPECT_FALSE(certvalidity::CertValidityTimes(nullptr, 100, nb, na));
    EXPECT_FALSE(certvalidity::CertValidityTimes(pki.der("rsaleaf").data(), 0, nb, na));
}
