// The provider's readers of what the key holds and the rules of its names:
// certificates (their key, serial and Names, checked against OpenSSL's
// reading of the same files), container names from labels, the object-info
// record's usage word and fields, the RSA key-pair blob of a PKCS#8 key, and
// the random source.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "P11TestUtil.h"
#include "TQKeyBlobs.h"
#include "binding/TokenCfca.h"
#include "binding/TokenCiphers.h"
#include "binding/TokenContainer.h"
#include "binding/TokenKernel.h"
#include "der/BerCodec.h"
#include "obj_mgr/ObjMgrToken.h"
#include "object/AttrTemplate.h"
#include "object/CertModulus.h"
#include "token/DecodeCert.h"

using namespace p11test;

namespace
{
// Both commands here that sign with the SM2 key pass this option, since the identifier goes into
// the hash that an SM2 signature covers.
const char* const kId = "-sigopt distid:1234567812345678";

// A self-signed certificate of a new key made with OpenSSL: its DER.
Bytes MakeCert(const std::string& name, const std::string& keyArgs, const std::string& sign = "")
{
    // The key and the certificate stay in the scratch directory as name.key and name.der. The
    // compressed-point test uses sm2.key and sm2.der again, so these names are part of what the
    // helper provides. The fixed serial number is the one the decoding test spells out byte by
    // byte.
    Openssl("genpkey " + keyArgs + " -out " + name + ".key");
    Openssl("req -x509 -new -key " + name + ".key " + sign + " -subj '/C=CN/O=Test/CN=" + name +
            "' -set_serial 0x00C0FFEE01 -days 30 -outform DER -out " + name + ".der");
    return ReadBytes(Scratch(name + ".der"));
}

// The serial and the two Names are whole DER elements with their tag and length, while the key is
// bare number bytes without any DER around them.
struct Expected
{
    Bytes serial, subject, issuer, key;  // key: the modulus, or X || Y
};

// With a null output pointer an i2d function allocates the buffer itself, and it has to go back
// through OPENSSL_free. A negative result, its sign of failure, gives empty bytes instead of a
// wrong range.
Bytes DerOf(int (*i2d)(const void*, unsigned char**), const void* v)
{
    unsigned char* p = nullptr;
    int n = i2d(v, &p);
    Bytes b(p, p + (n > 0 ? n : 0));
    OPENSSL_free(p);
    return b;
}

// A certificate OpenSSL cannot parse records a test failure and gives an empty Expected, so the
// caller goes on without a null pointer being followed.
Expected ReadWithOpenssl(const Bytes& der)
{
    Expected e;
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    EXPECT_NE(nullptr, x);
    if (x == nullptr)
        return e;
    e.serial = DerOf(reinterpret_cast<int (*)(const void*, unsigned char**)>(i2d_ASN1_INTEGER),
                     X509_get0_serialNumber(x));
    e.subject = DerOf(reinterpret_cast<int (*)(const void*, unsigned char**)>(i2d_X509_NAME),
                      X509_get_subject_name(x));
    e.issuer = DerOf(reinterpret_cast<int (*)(const void*, unsigned char**)>(i2d_X509_NAME),
                     X509_get_issuer_name(x));
    // The get0 call lends the key, which still belongs to the certificate: it is not freed here,
    // and x must live until the key's numbers have been copied.
    EVP_PKEY* k = X509_get0_pubkey(x);
    if (EVP_PKEY_get_base_id(k) == EVP_PKEY_RSA)
    {
        // The null BIGNUM makes OpenSSL allocate one, freed below. BN_num_bytes counts no leading
        // zero, so a 2048-bit modulus gives exactly 256 bytes, without the sign byte that DER puts
        // before it.
        BIGNUM* n = nullptr;
        EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_RSA_N, &n);
        e.key.resize(BN_num_bytes(n));
        BN_bn2bin(n, e.key.data());
        BN_free(n);
    }
    else
    {
        // An uncompressed point on a 256-bit curve is 04, X and Y: 1 + 32 + 32 = 65 bytes. Only
        // the 64 bytes after the form byte are kept; with any other length the expected key stays
        // empty.
        unsigned char point[200];
        size_t len = 0;
        EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &len);
        if (len == 65)
            e.key.assign(point + 1, point + 65);
    }
    X509_free(x);
    return e;
}

class Certificates : public ::testing::Test
{
protected:
    // Runs once for the whole suite, because making keys is slow. The tests share the results, so
    // a test that needs a changed certificate works on its own copy.
    static void SetUpTestSuite()
    {
        s_rsa1024 = MakeCert("rsa1024", "-algorithm RSA -pkeyopt rsa_keygen_bits:1024");
        s_rsa2048 = MakeCert("rsa2048", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048");
        s_sm2 = MakeCert("sm2", "-algorithm EC -pkeyopt ec_paramgen_curve:SM2",
                         std::string("-sm3 ") + kId);
        s_p256 = MakeCert("p256", "-algorithm EC -pkeyopt ec_paramgen_curve:prime256v1");
        s_ed25519 = MakeCert("ed25519", "-algorithm ED25519");
    }
    static Bytes s_rsa1024, s_rsa2048, s_sm2, s_p256, s_ed25519;
};
Bytes Certificates::s_rsa1024, Certificates::s_rsa2048, Certificates::s_sm2, Certificates::s_p256,
    Certificates::s_ed25519;

// Calls the reader with a given room and returns what it wrote. The reader's answer goes out
// through the pointer; a reported length above the room gives empty bytes.
Bytes Modulus(const Bytes& der, CK_BBOOL* answer, CK_ULONG room = 512)
{
    // The buffer has one byte more than the reader is told of. That byte must still be EE
    // afterwards, which shows a write one past the end even where the memory itself would allow
    // it.
    Bytes out(room + 1, 0xEE);
    CK_ULONG len = room;
    *answer = cert_x509_get_modulus(der.data(), der.size(), out.data(), &len);
    EXPECT_EQ(0xEE, out[room]) << "written beyond the room";
    out.resize(len <= room ? len : 0);
    return out;
}
}  // namespace

TEST_F(Certificates, TheKeyOfEachCertificateIsWhatOpensslReads)
{
    // The length is checked beside the bytes: 1024 / 8 = 128 and 2048 / 8 = 256 for the RSA
    // moduli, 32 + 32 = 64 for X and Y of either curve.
    struct Case
    {
        const char* name;
        const Bytes* der;
        size_t len;
    } cases[] = {{"rsa1024", &s_rsa1024, 128},
                 {"rsa2048", &s_rsa2048, 256},
                 {"sm2", &s_sm2, 64},
                 {"p256", &s_p256, 64}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CK_BBOOL answer = CK_FALSE;
        Bytes key = Modulus(*c.der, &answer);
        EXPECT_EQ(CK_TRUE, answer);
        EXPECT_EQ(c.len, key.size());
        EXPECT_EQ(Hex(ReadWithOpenssl(*c.der).key), Hex(key));
    }
    // Another algorithm: TRUE, nothing written, the length as it was.
    Bytes out(8, 0xEE);
    // Eight bytes would be too few for an Ed25519 key of 32, yet the answer is TRUE: a key of this
    // kind is passed over before the room matters.
    CK_ULONG len = 8;
    EXPECT_EQ(CK_TRUE, cert_x509_get_modulus(s_ed25519.data(), s_ed25519.size(), out.data(), &len));
    EXPECT_EQ(8u, len);
    EXPECT_EQ(Bytes(8, 0xEE), out);
}

namespace
{
// A DER element's header length and content length at p.
bool Element(const Bytes& d, size_t at, size_t* header, size_t* len)
{
    // A tag byte and a first length byte must be there before either is read. The tag is taken to
    // be a single byte, which holds for the elements walked here.
    if (at + 2 > d.size())
        return false;
    size_t n = d[at + 1];
    *header = 2;
    if (n >= 0x80)
    {
        // In the long form the low seven bits count the length bytes that follow, highest first:
        // 82 03 10 means two bytes, a length of 0x310 = 784 and a header of 4. The at() access
        // throws if these bytes run past the end.
        const size_t bytes = n & 0x7F;
        n = 0;
        for (size_t i = 0; i < bytes; ++i)
            n = (n << 8) | d.at(at + 2 + i);
        *header += bytes;
    }
    *len = n;
    // The header and length are set even when the content would pass the end of the data; only the
    // return value tells, so callers check it before using them.
    return at + *header + n <= d.size();
}

// Writes the shortest length form DER allows: 100 bytes of content give 64, 200 give 81 C8, 784
// give 82 03 10. Two length bytes are the most it writes, so the content must stay below 65536
// bytes.
Bytes Wrap(CK_BYTE tag, const Bytes& content)
{
    Bytes out = {tag};
    const size_t n = content.size();
    if (n < 0x80)
        out.push_back(static_cast<CK_BYTE>(n));
    else if (n < 0x100)
        out.insert(out.end(), {0x81, static_cast<CK_BYTE>(n)});
    else
        out.insert(out.end(), {0x82, static_cast<CK_BYTE>(n >> 8), static_cast<CK_BYTE>(n)});
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

// The certificate as version 1: its TBS without the [0] version field (the
// signature no longer fits, which the key's reading does not check).
Bytes Version1(const Bytes& der)
{
    // The pairs are header and content lengths of the outer SEQUENCE (h, n), the TBS inside it
    // (th, tn) and the version field at the start of the TBS (vh, vn). Each offset builds on the
    // ones before, so the order of the calls matters.
    size_t h = 0, n = 0, th = 0, tn = 0, vh = 0, vn = 0;
    EXPECT_TRUE(Element(der, 0, &h, &n));
    EXPECT_TRUE(Element(der, h, &th, &tn));
    EXPECT_EQ(0xA0, der.at(h + th));
    EXPECT_TRUE(Element(der, h + th, &vh, &vn));
    // Everything in the TBS behind the version field is kept; rest is the signature algorithm and
    // the signature. Both enclosing lengths shrink, so the TBS and the certificate are each
    // wrapped anew instead of having bytes cut out.
    const Bytes tbs(der.begin() + h + th + vh + vn, der.begin() + h + th + tn);
    const Bytes rest(der.begin() + h + th + tn, der.begin() + h + n);
    Bytes cert = Wrap(0x30, tbs);
    cert.insert(cert.end(), rest.begin(), rest.end());
    return Wrap(0x30, cert);
}
}  // namespace

// A version-1 certificate has no version field: its key reads as well.
TEST_F(Certificates, AVersion1CertificatesKeyIsRead)
{
    for (const Bytes* der : {&s_rsa1024, &s_rsa2048, &s_sm2})
    {
        const Bytes v1 = Version1(*der);
        // Makes sure the field was really taken out; otherwise the test would only read the
        // version-3 certificate once more.
        ASSERT_LT(v1.size(), der->size());
        CK_BBOOL answer = CK_FALSE;
        const Bytes key = Modulus(v1, &answer);
        EXPECT_EQ(CK_TRUE, answer);
        // The expected key comes from the untouched certificate, as taking out the version field
        // leaves the key's bytes alone.
        EXPECT_EQ(Hex(ReadWithOpenssl(*der).key), Hex(key));
    }
}

TEST_F(Certificates, KeysBeyondTheRoomAndOtherPointFormsAreRefused)
{
    CK_BBOOL answer = CK_TRUE;
    Modulus(s_rsa2048, &answer, 255);
    EXPECT_EQ(CK_FALSE, answer) << "a 256-byte modulus in 255 bytes";
    // Room for exactly the modulus is enough. Together with the 255 above, this pins the limit to
    // the byte.
    Modulus(s_rsa2048, &answer, 256);
    EXPECT_EQ(CK_TRUE, answer);
    Modulus(s_sm2, &answer, 63);
    EXPECT_EQ(CK_FALSE, answer);
    // The same certificate with its point compressed (02/03 and X only).
    Openssl("ec -in sm2.key -pubout -conv_form compressed -out sm2c.pub");
    // Signs the certificate again with its own key but puts in the public key from the file, so
    // that the point's form is the difference the reader has to notice.
    Openssl("x509 -in sm2.der -inform DER -force_pubkey sm2c.pub -signkey sm2.key -sm3 " +
            std::string(kId) + " -outform DER -out sm2c.der");
    Bytes compressed = ReadBytes(Scratch("sm2c.der"));
    ASSERT_FALSE(compressed.empty());
    Modulus(compressed, &answer);
    EXPECT_EQ(CK_FALSE, answer);
    CK_ULONG len = 8;
    // The bytes of the compressed certificate serve in these calls only as an output buffer that
    // is not null.
    EXPECT_EQ(CK_FALSE, cert_x509_get_modulus(nullptr, 10, compressed.data(), &len));
    EXPECT_EQ(CK_FALSE, cert_x509_get_modulus(s_sm2.data(), s_sm2.size(), nullptr, &len));
    EXPECT_EQ(CK_FALSE,
              cert_x509_get_modulus(s_sm2.data(), s_sm2.size(), compressed.data(), nullptr));
}

TEST_F(Certificates, CutCertificatesAreRefusedAtEveryLength)
{
    for (const Bytes* der : {&s_rsa2048, &s_sm2})
    {
        // The key lies in the first part: every cut before its end fails.
        CK_BBOOL whole = CK_FALSE;
        // The uncut certificate has to read first, otherwise the refusals below would prove
        // nothing about the cuts.
        const Bytes key = Modulus(*der, &whole);
        ASSERT_EQ(CK_TRUE, whole);
        for (size_t n = 0; n < 60; ++n)
        {
            CK_BBOOL answer = CK_TRUE;
            // A copy of exactly n bytes, so that a read past the cut also leaves the vector's
            // contents, where a sanitizer can see it.
            Bytes cut(der->begin(), der->begin() + n);
            Modulus(cut, &answer);
            EXPECT_EQ(CK_FALSE, answer) << n;
        }
        p11_cert_fields f;
        // DecodeCert wants the whole certificate, so lengths up to the full size are tried, in
        // steps of 7 to save time. The buffer stays complete here: only the length argument tells
        // the decoder where to stop.
        for (size_t n = 0; n < der->size(); n += 7)
            EXPECT_EQ(-1, DecodeCert(der->data(), n, &f)) << n;
    }
}

// A certificate of an RSA key with the given modulus contents, built by hand
// (no tool writes an empty modulus); the signature is not read.
Bytes RsaCertWithModulus(const Bytes& modulus)
{
    auto tlv = [](CK_BYTE tag, const Bytes& v)
    {
        // One length byte in the short form, so a value must stay below 128 bytes. With the moduli
        // of one or two bytes used here, the whole certificate remains under that.
        Bytes out{tag, static_cast<CK_BYTE>(v.size())};
        out.insert(out.end(), v.begin(), v.end());
        return out;
    };
    auto cat = [](std::initializer_list<Bytes> parts)
    {
        Bytes out;
        for (const Bytes& p : parts)
            out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    // The constant goes into the algorithm SEQUENCE without tlv around it, so it has to bring its
    // own tag and length.
    const Bytes oid(ber_rsaEncryption, ber_rsaEncryption + ber_rsaEncryptionLen);
    const Bytes rsaKey = tlv(0x30, cat({tlv(0x02, modulus), tlv(0x02, {0x01, 0x00, 0x01})}));
    const Bytes spki =
        tlv(0x30,
            cat({tlv(0x30, cat({oid, Bytes{0x05, 0x00}})), tlv(0x03, cat({Bytes{0x00}, rsaKey}))}));
    const Bytes empty = tlv(0x30, {});
    // In the order of a TBS: version 3 (written as 2), serial number 1, then four empty SEQUENCEs
    // in the places of signature algorithm, issuer, validity and subject, and last the key. The
    // reader must step over these four without looking for content.
    const Bytes tbs = tlv(0x30, cat({tlv(0xA0, tlv(0x02, {0x02})), tlv(0x02, {0x01}), empty, empty,
                                     empty, empty, spki}));
    return tlv(0x30, cat({tbs, empty, tlv(0x03, {0x00})}));
}

TEST_F(Certificates, AnEmptyModulusIsNoKey)
{
    // The sign byte is dropped before the length counts: 00 alone leaves nothing and is refused
    // like an empty INTEGER, while 00 81 leaves the one byte 81, a key. The bytes are compared
    // only where a key is expected.
    struct Case
    {
        Bytes modulus;
        CK_BBOOL answer;
        Bytes key;
    } cases[] = {{{}, CK_FALSE, {}}, {{0x00}, CK_FALSE, {}}, {{0x00, 0x81}, CK_TRUE, {0x81}}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(Hex(c.modulus));
        CK_BBOOL answer = CK_TRUE;
        const Bytes key = Modulus(RsaCertWithModulus(c.modulus), &answer);
        EXPECT_EQ(c.answer, answer);
        if (c.answer == CK_TRUE)
        {
            EXPECT_EQ(Hex(c.key), Hex(key));
        }
    }
}

TEST_F(Certificates, DecodedSerialAndNamesAreWhatOpensslReads)
{
    for (const Bytes* der : {&s_rsa1024, &s_rsa2048, &s_sm2})
    {
        p11_cert_fields f;
        ASSERT_EQ(0, DecodeCert(der->data(), der->size(), &f));
        Expected e = ReadWithOpenssl(*der);
        const Bytes serial(f.serial, f.serial + f.serial_len);
        EXPECT_EQ(Hex(e.serial), Hex(serial));
        EXPECT_EQ("020500c0ffee01", Hex(serial)) << "the sign byte DER puts before C0";
        EXPECT_EQ(Hex(e.subject), Hex(Bytes(f.subject, f.subject + f.subject_len)));
        EXPECT_EQ(Hex(e.issuer), Hex(Bytes(f.issuer, f.issuer + f.issuer_len)));
    }
    // One certificate and nothing after it.
    Bytes longer = s_sm2;
    // A single zero byte behind the certificate is enough for a refusal: the outer SEQUENCE must
    // end exactly where the input does.
    longer.push_back(0);
    p11_cert_fields f;
    EXPECT_EQ(-1, DecodeCert(longer.data(), longer.size(), &f));
    Bytes spoilt = s_sm2;
    // The tag of a SET in place of the SEQUENCE's 0x30, with the length and content still right,
    // so only a check of the tag can refuse it.
    spoilt[0] = 0x31;
    EXPECT_EQ(-1, DecodeCert(spoilt.data(), spoilt.size(), &f));
    EXPECT_EQ(-1, DecodeCert(nullptr, 10, &f));
}

TEST(ContainerNames, LabelsGiveOneRuleOfNames)
{
    const std::string han = "\xE4\xB8\xAD";             // one 3-byte character
    std::string long126 = std::string(126, 'a') + han;  // 129 bytes, the cut inside the character
    // A name ends at the label's first zero byte and holds at most 127 bytes, cut only between
    // characters. 126 letters and a 3-byte character make 129 bytes; a cut at 127 would keep one
    // byte of the character, so all of it goes and 126 remain. 124 letters and the character fill
    // 127 exactly, and only the b is lost.
    struct Case
    {
        std::string label;
        std::string name;
    } cases[] = {
        {"", ""},
        {std::string("\0abc", 4), ""},
        {std::string("abc\0def", 7), "abc"},
        {"abc", "abc"},
        {std::string(127, 'x'), std::string(127, 'x')},
        {std::string(129, 'x'), std::string(127, 'x')},
        {std::string(300, 'x'), std::string(127, 'x')},
        {long126, std::string(126, 'a')},
        {std::string(124, 'a') + han + "b", std::string(124, 'a') + han},
    };
    for (const Case& c : cases)
    {
        char out[P11_CONTAINER_NAME_MAX + 1];
        // Filled with a byte that is not zero, so the terminator found at out[n] must have been
        // written by the call.
        memset(out, 0x55, sizeof out);
        const CK_ULONG n = p11_container_name(reinterpret_cast<const CK_BYTE*>(c.label.data()),
                                              c.label.size(), out);
        EXPECT_EQ(c.name.size(), n) << c.label.size();
        EXPECT_EQ(c.name, std::string(out, n));
        EXPECT_EQ('\0', out[n]);
    }
    // 36 characters in the text form of a UUID and the terminating zero.
    char uuid[37];
    GenContainerName(uuid);
    EXPECT_EQ(36u, strlen(uuid));
    char other[37];
    GenContainerName(other);
    EXPECT_STRNE(uuid, other);
    for (char ch : std::string(uuid))
        EXPECT_TRUE(ch == '-' || (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f')) << uuid;
}

namespace
{
// Builds a record as the key stores it: the ID at the start, the subject at its offset and the
// usage word in eight bytes, lowest first, so 0x408 is stored as 08 04 and six zeros. The strings
// are copied without a length check; an ID may fill its 64 bytes but not more.
Bytes Record(const std::string& id, const std::string& subject, uint64_t usage)
{
    Bytes r(P11_RECORD_LEN, 0);
    memcpy(r.data(), id.data(), id.size());
    memcpy(r.data() + P11_RECORD_SUBJECT_AT, subject.data(), subject.size());
    for (int i = 0; i < 8; ++i)
        r[P11_RECORD_USAGE_AT + i] = static_cast<unsigned char>(usage >> (8 * i));
    return r;
}
}  // namespace

TEST(ObjectInfoRecords, TheStoredIdAndFlagsOverTheObjectsValues)
{
    EXPECT_TRUE(p11_record_usage_unset(Record("", "", 0).data()));
    EXPECT_TRUE(p11_record_usage_unset(Record("", "", 0xFFFFFFFFULL).data()));
    // Only the low 32 bits decide: all ones there mean unset whatever stands above them, as the
    // 0x12 shows. A word of zero is unset too.
    EXPECT_TRUE(p11_record_usage_unset(Record("", "", 0x12FFFFFFFFULL).data()));
    EXPECT_FALSE(p11_record_usage_unset(Record("", "", 0x20).data()));

    // The flags start as 7, neither CK_TRUE nor CK_FALSE, so a 7 afterwards proves that the record
    // left the flag alone. Bit 0x20 gives CKA_VERIFY and 0x10 CKA_ENCRYPT, hence both for 0x30.
    struct Case
    {
        Bytes record;
        bool key;
        std::string id;  // what CKA_ID holds afterwards
        CK_BBOOL verify, encrypt;
    } cases[] = {
        // A stored ID with "#1" or "#2" counts; the flags from the usage bits.
        {Record("x#1", "", 0x20), true, "x#1", CK_TRUE, CK_FALSE},
        {Record("y#2", "", 0x10), true, "y#2", CK_FALSE, CK_TRUE},
        // Without it the generated ID stays.
        {Record("plain", "", 0x30), true, "gen#1", CK_TRUE, CK_TRUE},
        // Unset usage bits leave the flags.
        {Record("x#1", "", 0xFFFFFFFFULL), true, "x#1", 7, 7},
        // So do the bits of a private key written alone (CKA_SIGN,
        // CKA_LOCAL): none of the public key's own.
        {Record("x#1", "", 0x408), true, "x#1", 7, 7},
        {Record("", "", 0), true, "gen#1", 7, 7},
        // A certificate takes the ID only.
        {Record("z#2", "", 0x30), false, "z#2", 7, 7},
    };
    for (const Case& c : cases)
    {
        CK_BYTE id[64] = {0};
        memcpy(id, "gen#1", 5);
        CK_BBOOL verify = 7, encrypt = 7;
        CK_ATTRIBUTE a[3] = {
            {CKA_ID, id, sizeof id}, {CKA_VERIFY, &verify, 1}, {CKA_ENCRYPT, &encrypt, 1}};
        ASSERT_EQ(CKR_OK, p11_record_apply(c.record.data(), c.key, a, 3));
        // An ID taken from the record sets the length, 3 for "x#1". If the length is still the
        // buffer's 64, nothing was taken and only the five bytes of "gen#1" are compared.
        const std::string got(reinterpret_cast<char*>(id),
                              a[0].ulValueLen == sizeof id ? 5 : a[0].ulValueLen);
        EXPECT_EQ(c.id, got);
        EXPECT_EQ(c.verify, verify) << c.id;
        EXPECT_EQ(c.encrypt, encrypt) << c.id;
    }
    // An ID buffer too short for the stored one keeps its own value.
    Bytes r = Record("abcdef#1", "", 0);
    // The stored ID has 8 bytes and the buffer 4. The call still returns CKR_OK, and neither a cut
    // ID nor a new length may appear.
    CK_BYTE shortId[4] = {'a', 'b', 'c', 'd'};
    CK_ATTRIBUTE a = {CKA_ID, shortId, sizeof shortId};
    ASSERT_EQ(CKR_OK, p11_record_apply(r.data(), true, &a, 1));
    EXPECT_EQ(4u, a.ulValueLen);
    EXPECT_EQ(0, memcmp(shortId, "abcd", 4));
    // A full 64-byte ID without a zero byte is read as 64 bytes.
    Bytes full = Record(std::string(62, 'q') + "#1", "", 0);
    // Larger than the stored field, so a reader that looked for a zero byte beyond the 64 would
    // return too long an ID.
    CK_BYTE room[80];
    CK_ATTRIBUTE b = {CKA_ID, room, sizeof room};
    ASSERT_EQ(CKR_OK, p11_record_apply(full.data(), false, &b, 1));
    EXPECT_EQ(64u, b.ulValueLen);
}

namespace
{
// The key's record of one index, as a kernel stand-in reads and writes it.
Bytes g_stored;

// Ignores the key index and the length passed in and always copies a full record, so g_stored must
// hold P11_RECORD_LEN bytes before a call.
unsigned long storedGet(void*, unsigned long, unsigned char* out, unsigned long* len)
{
    memcpy(out, g_stored.data(), P11_RECORD_LEN);
    *len = P11_RECORD_LEN;
    return 0;
}

unsigned long storedSet(void*, unsigned long, const unsigned char* data, unsigned long len)
{
    g_stored.assign(data, data + len);
    return 0;
}

// Stands in for the kernel calls the test does not expect. They return an error code this way,
// where an empty entry would be a call through a null pointer.
unsigned long refused()
{
    return 0x10000001UL;
}
}  // namespace

// A flag a host changes on a token public key is written to its record; the
// record, read again, gives every flag of the key as it then is. A record
// that holds none of the public key's flags (never written, erased, or
// written by its private key alone) first takes them all from the key; a
// record that holds them changes in the one bit only.
TEST(ObjectInfoRecords, AChangedFlagLeavesTheOthersAsTheyWere)
{
    p11_token_kernel t = {};
// Points every entry named by the two lists at refused. The record's get and set are assigned
// after the lists have been expanded, since the other order would let the lists overwrite them.
#define P11_REFUSED_(name) \
    t.name = reinterpret_cast<PFN_##name>(reinterpret_cast<void (*)(void)>(&refused));
    P11_KERNEL_CALLS(P11_REFUSED_)
    P11_FLOW_CALLS(P11_REFUSED_)
#undef P11_REFUSED_
    t.TQToken_GetPKCSObjectInfo = storedGet;
    t.TQToken_SetPKCSObjectInfo = storedSet;
    ASSERT_TRUE(p11_kernel_bind(&t));
    // The flags a public key takes from its record, in this order, and a
    // signature key's values as the container gives them.
    const CK_ATTRIBUTE_TYPE flags[] = {CKA_ENCRYPT,    CKA_VERIFY, CKA_WRAP, CKA_VERIFY_RECOVER,
                                       CKA_MODIFIABLE, CKA_DERIVE, CKA_LOCAL};
    const std::string table = "0111101";
    // With a usage of 0, all ones, or only private-key bits such as 0x609, the result is the
    // object's flags with the change in them: 0111101 with CKA_ENCRYPT on is 1111101. With 0x29
    // the record counts: CKA_WRAP adds 0x80, and 0xA9 reads back as 0110101, although the object
    // had every flag set.
    struct Case
    {
        uint64_t usage;
        std::string key;  // the object's flags before the change
        CK_ATTRIBUTE_TYPE type;
        CK_BBOOL value;
        std::string want;
    } cases[] = {
        {0, table, CKA_ENCRYPT, CK_TRUE, "1111101"},
        {0, table, CKA_VERIFY, CK_FALSE, "0011101"},
        {0, table, CKA_WRAP, CK_FALSE, "0101101"},
        {0, table, CKA_VERIFY_RECOVER, CK_FALSE, "0110101"},
        {0, table, CKA_DERIVE, CK_TRUE, "0111111"},
        {0xFFFFFFFFULL, table, CKA_ENCRYPT, CK_TRUE, "1111101"},
        {0xFFFFFFFFULL, table, CKA_ENCRYPT, CK_FALSE, "0111101"},
        {0xFFFFFFFFULL, table, CKA_DERIVE, CK_FALSE, "0111101"},
        // CKA_MODIFIABLE, CKA_LOCAL, CKA_DECRYPT, CKA_SIGN of the private key.
        {0x609, table, CKA_ENCRYPT, CK_TRUE, "1111101"},
        {0x609, table, CKA_VERIFY, CK_FALSE, "0011101"},
        // Flags the record holds already stay as stored.
        {0x29, "1111111", CKA_WRAP, CK_TRUE, "0110101"},
        {0xB9, "0000000", CKA_ENCRYPT, CK_FALSE, "0110101"},
    };
    for (const Case& c : cases)
    {
        p11_object key = {};
        key.tmpl = template_new();
        key.key_index = 3;
        template_set_ulong(key.tmpl, CKA_CLASS, CKO_PUBLIC_KEY);
        // The object already carries the new value when its record is updated, so a record filled
        // from the object's flags includes the change.
        std::string now = c.key;
        for (size_t i = 0; i < sizeof flags / sizeof flags[0]; ++i)
        {
            if (flags[i] == c.type)
                now[i] = c.value ? '1' : '0';
            template_set_bool(key.tmpl, flags[i], now[i] == '1' ? CK_TRUE : CK_FALSE);
        }
        g_stored = Record("k#1", "", c.usage);
        char device = 0;
        obj_session sess = {};
        sess.device = &device;
        CK_BBOOL v = c.value;
        CK_ATTRIBUTE a = {c.type, &v, 1};
        EXPECT_EQ(CKR_OK, object_mgr_update_key_record(&sess, &key, &a, 1));
        // The object's flags are gone before the reading back, which therefore rests on the stored
        // record alone.
        template_free(key.tmpl);
        CK_BBOOL read[7];
        CK_ATTRIBUTE back[7];
        for (int i = 0; i < 7; ++i)
        {
            // A flag the record does not give keeps its 7 and shows as '-' in the text, so it
            // cannot pass for a stored 0.
            read[i] = 7;
            back[i] = {flags[i], &read[i], 1};
        }
        ASSERT_EQ(CKR_OK, p11_record_apply(g_stored.data(), true, back, 7));
        std::string got;
        for (CK_BBOOL r : read)
            got += r == 7 ? '-' : static_cast<char>('0' + r);
        EXPECT_EQ(c.want, got) << std::hex << c.usage << " " << c.type << " " << int(c.value);
    }
    p11_kernel_unbind();
}

TEST(RsaKeyPairBlob, APkcs8KeyGivesTheKernelsBlob)
{
    for (int bits : {1024, 2048})
    {
        SCOPED_TRACE(bits);
        const std::string name = "k" + std::to_string(bits);
        Openssl("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:" + std::to_string(bits) +
                " -out " + name + ".pem");
        Openssl("pkcs8 -topk8 -nocrypt -in " + name + ".pem -outform DER -out " + name + ".p8");
        Bytes der = ReadBytes(Scratch(name + ".p8"));
        // The blob has one size for both key lengths; the bits field tells how much of each
        // number's room is in use.
        R_RSA_PRIVATE_KEY blob;
        CK_ULONG len = sizeof blob;
        ASSERT_EQ(CKR_OK, CFCARSAKeyPairBlob2CardKeyPair(der.data(), der.size(), bits,
                                                         reinterpret_cast<CK_BYTE*>(&blob), &len));
        EXPECT_EQ(sizeof blob, len);
        EXPECT_EQ(static_cast<uint64_t>(bits), blob.bits);
        // The same numbers as OpenSSL reads, right-aligned.
        const unsigned char* p = der.data();
        EVP_PKEY* k = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size()));
        ASSERT_NE(nullptr, k);
        // The room is that of a 2048-bit key: 256 bytes for the modulus and both exponents, 128
        // for each prime and the numbers derived from the primes. A 1024-bit modulus thus has 128
        // zero bytes before it.
        struct Field
        {
            const char* param;
            const unsigned char* at;
            size_t room;
        } fields[] = {{OSSL_PKEY_PARAM_RSA_N, blob.modulus, 256},
                      {OSSL_PKEY_PARAM_RSA_E, blob.publicExponent, 256},
                      {OSSL_PKEY_PARAM_RSA_D, blob.exponent, 256},
                      {OSSL_PKEY_PARAM_RSA_FACTOR1, blob.prime[0], 128},
                      {OSSL_PKEY_PARAM_RSA_FACTOR2, blob.prime[1], 128},
                      {OSSL_PKEY_PARAM_RSA_EXPONENT1, blob.primeExponent[0], 128},
                      {OSSL_PKEY_PARAM_RSA_EXPONENT2, blob.primeExponent[1], 128},
                      {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, blob.coefficient, 128}};
        for (const Field& f : fields)
        {
            BIGNUM* bn = nullptr;
            ASSERT_EQ(1, EVP_PKEY_get_bn_param(k, f.param, &bn)) << f.param;
            Bytes want(f.room);
            // Pads with zeros on the left up to the full room, so the comparison covers the unused
            // bytes too: a public exponent of 65537 is 253 zeros and then 01 00 01.
            BN_bn2binpad(bn, want.data(), static_cast<int>(f.room));
            BN_free(bn);
            EXPECT_EQ(Hex(want), Hex(f.at, f.room)) << f.param;
        }
        EVP_PKEY_free(k);
        // A smaller size than the key's: its numbers do not fit.
        EXPECT_EQ(CKR_FUNCTION_FAILED,
                  CFCARSAKeyPairBlob2CardKeyPair(der.data(), der.size(), bits - 8,
                                                 reinterpret_cast<CK_BYTE*>(&blob), &len));
        // One byte less than the blob needs is refused; the length has to be set anew because the
        // calls before may have changed it.
        len = sizeof blob - 1;
        EXPECT_EQ(CKR_FUNCTION_FAILED,
                  CFCARSAKeyPairBlob2CardKeyPair(der.data(), der.size(), bits,
                                                 reinterpret_cast<CK_BYTE*>(&blob), &len));
    }
}

TEST(RandomSource, FillsWithNewBytesAndRefusesNothingToFill)
{
    // Two draws of 64 bytes agree by chance only once in 2^512, so equal buffers mean a source
    // that repeats itself. The comparison with zeros catches a call that returns CKR_OK without
    // filling anything.
    Bytes a(64), b(64);
    ASSERT_EQ(CKR_OK, token_rng(a.data(), a.size()));
    ASSERT_EQ(CKR_OK, token_rng(b.data(), b.size()));
    EXPECT_NE(a, b);
    EXPECT_NE(Bytes(64, 0), a);
    EXPECT_EQ(CKR_ARGUMENTS_BAD, token_rng(nullptr, 8));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, token_rng(a.data(), 0));
}

// The DES wrappers against OpenSSL's DES and three-key triple DES: whole
// blocks only, CBC carrying its chain in the IV from one call to the next.
TEST(DesWrappers, AreWhatOpensslComputes)
{
    // The fixed seed gives the same data, keys and IVs in each run, so a failure can be repeated.
    // 48 bytes are six DES blocks.
    std::mt19937 gen(44);
    const Bytes data = RandomBytes(gen, 48);
    // The names are put behind "enc -", so provider options can follow them. OpenSSL 3 keeps
    // single DES in the legacy provider, and loading that one by name stops the default provider
    // from loading by itself, so both are listed.
    struct Case
    {
        const char* ecbName;
        const char* cbcName;
        size_t keyLen;
    } cases[] = {{"des-ecb -provider legacy -provider default",
                  "des-cbc -provider legacy -provider default", 8},
                 {"des-ede3", "des-ede3-cbc", 24}};
    WriteBytes(Scratch("des.in"), data);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.keyLen);
        const Bytes key = RandomBytes(gen, c.keyLen), iv = RandomBytes(gen, 8);
        // Without -nopad the tool would add a ninth group of eight bytes' worth of padding logic
        // to whole blocks; with it, 48 bytes stay 48. Both commands write des.out, so the ECB
        // result is read before the CBC command runs.
        const std::string k = " -K " + Hex(key) + " -nopad -in des.in -out des.out";
        Openssl(std::string("enc -") + c.ecbName + k);
        const Bytes ecb = ReadBytes(Scratch("des.out"));
        Openssl(std::string("enc -") + c.cbcName + k + " -iv " + Hex(iv));
        const Bytes cbc = ReadBytes(Scratch("des.out"));
        Bytes out(48), back(48);
        CK_ULONG n = out.size();
        const bool single = c.keyLen == 8;
        // The last argument selects the direction: 1 encrypts, and 2 further down turns the result
        // back into the data. n is the room on the way in and is set again before each call.
        ASSERT_EQ(CKR_OK,
                  single ? token_specific_des_ecb(data.data(), 48, out.data(), &n, key.data(), 1)
                         : token_specific_tdes_ecb(data.data(), 48, out.data(), &n, key.data(), 1));
        EXPECT_EQ(Hex(ecb), Hex(out));
        n = back.size();
        ASSERT_EQ(CKR_OK,
                  single ? token_specific_des_ecb(out.data(), 48, back.data(), &n, key.data(), 2)
                         : token_specific_tdes_ecb(out.data(), 48, back.data(), &n, key.data(), 2));
        EXPECT_EQ(Hex(data), Hex(back));
        // CBC in two calls of 16 and 32 bytes.
        Bytes chain = iv;
        n = 16;
        // This call leaves its last ciphertext block in chain, and the next one starts from it.
        // The 16 and 32 bytes together must equal what OpenSSL computes over all 48 in one pass; a
        // chain left at the IV would spoil the third block.
        ASSERT_EQ(CKR_OK, single ? token_specific_des_cbc(data.data(), 16, out.data(), &n,
                                                          key.data(), chain.data(), 1)
                                 : token_specific_tdes_cbc(data.data(), 16, out.data(), &n,
                                                           key.data(), chain.data(), 1));
        n = 32;
        ASSERT_EQ(CKR_OK, single ? token_specific_des_cbc(data.data() + 16, 32, out.data() + 16, &n,
                                                          key.data(), chain.data(), 1)
                                 : token_specific_tdes_cbc(data.data() + 16, 32, out.data() + 16,
                                                           &n, key.data(), chain.data(), 1));
        EXPECT_EQ(Hex(cbc), Hex(out));
        n = out.size();
        // 12 bytes are one block and a half; the wrapper neither pads nor drops the rest.
        EXPECT_EQ(CKR_DATA_LEN_RANGE,
                  token_specific_des_ecb(data.data(), 12, out.data(), &n, key.data(), 1));
        n = 8;
        // The refusal also reports the room needed: n goes in as 8 and comes back as 16.
        EXPECT_EQ(CKR_BUFFER_TOO_SMALL,
                  token_specific_tdes_ecb(data.data(), 16, out.data(), &n, key.data(), 1));
        EXPECT_EQ(16u, n);
    }
}
