// The request builder: for RSA 1024, RSA 2048 and SM2 the request's
// signature is made by OpenSSL over what TQGenP10Context hands out (a
// stand-in for the key), and `openssl req -verify` accepts what TQGenP10Csr
// assembles; subject tags, the T= rewrite, and the argument rules.
#include <cstring>
#include <map>

#include <gtest/gtest.h>
#include <mbedtls/x509.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "DerWalk.h"
#include "SoftAlgTestUtil.h"
#include "TQAlgIds.h"
#include "TQResultCodes.h"
#include "TQSoftAlgApi.h"

using sa::Bytes;

namespace
{
// One test key. The PEM path serves the openssl command line, while the raw public parts go
// straight to TQGenP10Context, so a request and its signature can be made from the same key by two
// separate routes.
struct KeyPair
{
    std::string pem;
    bool sm2 = false;
    Bytes part1, part2;  // RSA modulus and 4-byte exponent, or SM2 X and Y
};

// Gives nullptr both when the file cannot be opened and when it holds no readable private key. The
// caller owns the result and releases it with EVP_PKEY_free.
EVP_PKEY* ReadKey(const std::string& pem)
{
    FILE* f = fopen(pem.c_str(), "r");
    EVP_PKEY* k = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
    if (f)
        fclose(f);
    return k;
}

// The value comes back big-endian at a fixed width, with zeros in front: an exponent of 65537
// asked for at 4 bytes becomes 00 01 00 01.
Bytes BnParam(EVP_PKEY* k, const char* name, size_t len)
{
    // Must start as nullptr: OpenSSL then allocates the number itself, which is why it is freed
    // here.
    BIGNUM* bn = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(k, name, &bn), 1);
    Bytes b(len);
    BN_bn2binpad(bn, b.data(), static_cast<int>(len));
    BN_free(bn);
    return b;
}

// Makes the key on first use and keeps it for the rest of the run, since RSA generation is slow.
// The returned reference stays valid while other sizes are added, because std::map does not move
// its elements; ArgumentRulesAndLimits holds two at once. A size of 256 selects SM2, anything else
// is an RSA modulus length.
const KeyPair& Key(int bits)
{
    static std::map<int, KeyPair> keys;
    KeyPair& k = keys[bits];
    // The path doubles as the mark that this entry is already filled; a new map entry has an empty
    // one.
    if (!k.pem.empty())
        return k;
    k.pem = sa::ScratchPath("key" + std::to_string(bits) + ".pem");
    k.sm2 = bits == 256;
    if (k.sm2)
        EXPECT_TRUE(sa::Run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:SM2 -out '" +
                            k.pem + "'"));
    else
        EXPECT_TRUE(sa::Run("openssl genrsa -out '" + k.pem + "' " + std::to_string(bits)));
    EVP_PKEY* pkey = ReadKey(k.pem);
    EXPECT_NE(pkey, nullptr);
    if (k.sm2)
    {
        // The public key is read as an uncompressed point: one form byte, then 32 bytes of X and
        // 32 of Y, 65 in all. That is why X starts at offset 1 and Y at 33.
        unsigned char pub[65];
        size_t n = 0;
        EXPECT_EQ(EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, pub, 65, &n), 1);
        k.part1.assign(pub + 1, pub + 33);
        k.part2.assign(pub + 33, pub + 65);
    }
    else
    {
        // The modulus fills its whole width, so bits / 8 is its exact size: 128 bytes for 1024
        // bits, 256 for 2048.
        k.part1 = BnParam(pkey, OSSL_PKEY_PARAM_RSA_N, static_cast<size_t>(bits / 8));
        k.part2 = BnParam(pkey, OSSL_PKEY_PARAM_RSA_E, 4);
    }
    EVP_PKEY_free(pkey);
    return k;
}

// Calls TQGenP10Context with roomy buffers and trims both to the lengths it reports. After a
// failure both vectors are empty, so a test cannot mistake leftover buffer bytes for output.
long Context(const std::string& subject, int bits, unsigned long hashId, const KeyPair& k,
             Bytes* info, Bytes* oid)
{
    info->assign(4096, 0);
    oid->assign(64, 0);
    // Both lengths work in two directions: the capacity goes in, the number of bytes written comes
    // out.
    unsigned int infoLen = info->size();
    unsigned long oidLen = oid->size();
    long rc = TQGenP10Context(subject.c_str(), static_cast<unsigned long>(bits), 2, hashId,
                              k.part1.data(), k.part1.size(), k.part2.data(), k.part2.size(),
                              info->data(), &infoLen, oid->data(), &oidLen);
    info->resize(rc == 0 ? infoLen : 0);
    oid->resize(rc == 0 ? oidLen : 0);
    return rc;
}

// Maps the hash ids used with RSA to the openssl option; 7 is served by the default branch. The
// SM2 id 16 does not get here from Sign, which handles SM2 keys first.
const char* Dgst(unsigned long hashId)
{
    switch (hashId)
    {
        case 3:
            return "-md5";
        case 4:
            return "-sha1";
        case 5:
            return "-sha256";
        case 6:
            return "-sha384";
        default:
            return "-sha512";
    }
}

// The key's signature over the CertificationRequestInfo, made by OpenSSL.
Bytes Sign(const KeyPair& k, unsigned long hashId, const Bytes& info)
{
    // With -rawin, pkeyutl hashes the message itself. For SM2 the signer's id is hashed in ahead
    // of the message, so this distid must be the same as the one given in OpenSslVerifies or the
    // signature would not verify.
    if (k.sm2)
        return sa::OpenSsl("pkeyutl -sign -inkey '" + k.pem +
                               "' -rawin -digest sm3 -pkeyopt distid:1234567812345678",
                           info);
    return sa::OpenSslFileArg(std::string("dgst ") + Dgst(hashId) + " -sign '" + k.pem + "'", info);
}

// Assembles the request text. On success the return value is the text length itself, equal to the
// length written back through the last argument; a failure records a test error and yields an
// empty string.
std::string Csr(const Bytes& info, const Bytes& sig, const Bytes& oid)
{
    std::string text(4096, '\0');
    unsigned int len = text.size();
    long rc = TQGenP10Csr(info.data(), info.size(), sig.data(), sig.size(), oid.data(), oid.size(),
                          &text[0], &len);
    EXPECT_GT(rc, 0);
    EXPECT_EQ(static_cast<unsigned long>(rc), len);
    text.resize(rc > 0 ? len : 0);
    return text;
}

Bytes Unbase64(const std::string& text)
{
    // Base64 turns four characters into at most three bytes, so a buffer as long as the text is
    // large enough.
    Bytes out(text.size());
    unsigned int len = out.size();
    EXPECT_EQ(TQBase64Decode(text.data(), text.size(), out.data(), &len), TQ_OK);
    out.resize(len);
    return out;
}

// Leaves the request in req.der, which later steps of the same test can read again. The check
// covers the request's own signature, made with the key inside it.
bool OpenSslVerifies(const Bytes& der, bool sm2)
{
    std::string f = sa::ScratchPath("req.der");
    sa::WriteBytes(f, der);
    return sa::Run("openssl req -inform DER -in '" + f + "' -verify -noout" +
                   (sm2 ? " -vfyopt distid:1234567812345678" : "") + " > /dev/null");
}

// RFC 2253 output lists the name parts last to first, so a subject given as CN=x,O=y reads back as
// O=y,CN=x. The expected strings in the tests are reversed for this reason.
std::string SubjectText(const Bytes& der)
{
    std::string f = sa::ScratchPath("req.der"), t = sa::ScratchPath("subject.txt");
    sa::WriteBytes(f, der);
    EXPECT_TRUE(sa::Run("openssl req -inform DER -in '" + f +
                        "' -noout -subject -nameopt RFC2253 > '" + t + "'"));
    std::string s = tqtest::readFile(t);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

struct ReqCase
{
    // Also the argument to Key, so 256 means an SM2 key here as well.
    int bits;
    unsigned long hashId;
    const char* oidHex;  // content bytes of the signature algorithm OID
};

const ReqCase kReqCases[] = {
    {1024, 4, "2a864886f70d010105"}, {1024, 5, "2a864886f70d01010b"},
    {2048, 3, "2a864886f70d010104"}, {2048, 5, "2a864886f70d01010b"},
    {2048, 6, "2a864886f70d01010c"}, {2048, 7, "2a864886f70d01010d"},
    {256, 16, "2a811ccf55018375"},
};

// Follows one request through the whole path for each row: context, signature by OpenSSL,
// assembly, base64 decoding, then checks on the DER and by the openssl tool.
TEST(P10, OpenSslVerifiesTheRequest)
{
    const std::string subject = "CN=Test User 01,OU=Unit,O=Test Bank,C=CN";
    for (const ReqCase& c : kReqCases)
    {
        SCOPED_TRACE(std::to_string(c.bits) + " bits, hash " + std::to_string(c.hashId));
        const KeyPair& k = Key(c.bits);
        Bytes info, oid;
        ASSERT_EQ(Context(subject, c.bits, c.hashId, k, &info, &oid), 0);
        EXPECT_EQ(sa::Hex(oid), c.oidHex);
        dw::Node ri = dw::Parse(info);
        ASSERT_TRUE(ri.ok);
        // The four parts are version, subject, public key and attributes. The version is INTEGER
        // 0, and the attributes field is present as an empty [0] element although nothing is put
        // into it.
        ASSERT_EQ(ri.kids.size(), 4u);
        EXPECT_EQ(sa::Hex(ri[0].whole), "020100");
        EXPECT_EQ(sa::Hex(ri[3].whole), "a000");

        Bytes sig = Sign(k, c.hashId, info);
        Bytes req = Unbase64(Csr(info, sig, oid));
        dw::Node r = dw::Parse(req);
        ASSERT_TRUE(r.ok);
        // The signature covers these exact bytes, so the assembler has to copy them unchanged;
        // encoding them again in another form would break verification.
        EXPECT_EQ(r[0].whole, info);
        EXPECT_EQ(sa::Hex(r[1][0].content), c.oidHex);
        // The algorithm parameters are an explicit NULL in every row, SM2 included.
        EXPECT_EQ(sa::Hex(r[1][1].whole), "0500");
        EXPECT_EQ(r[2].tag, 0x03);
        // The first content byte of a BIT STRING counts the unused bits in its last byte. A
        // signature is whole bytes, so it is 0 and the signature begins at offset 1.
        EXPECT_EQ(r[2].content[0], 0);
        EXPECT_EQ(Bytes(r[2].content.begin() + 1, r[2].content.end()), sig);
        EXPECT_TRUE(OpenSslVerifies(req, k.sm2));
        EXPECT_EQ(SubjectText(req), "subject=C=CN,O=Test Bank,OU=Unit,CN=Test User 01");
        // The request's key is the key that signed.
        std::string f = sa::ScratchPath("req.der"), pub = sa::ScratchPath("req-pub.pem"),
                    want = sa::ScratchPath("want-pub.pem");
        // Nothing is written here first: req.der still holds this request from the SubjectText
        // call above.
        ASSERT_TRUE(
            sa::Run("openssl req -inform DER -in '" + f + "' -noout -pubkey > '" + pub + "'"));
        ASSERT_TRUE(sa::Run("openssl pkey -in '" + k.pem + "' -pubout > '" + want + "'"));
        EXPECT_EQ(tqtest::readFile(pub), tqtest::readFile(want));
    }
}

// The tags of the name parts: the SM2 form writes UTF8String everywhere; the
// RSA form PrintableString, IA5String for e-mail, and UTF8String for a value
// PrintableString cannot hold.
TEST(P10, SubjectTags)
{
    const std::string subject =
        "CN=Zhang San,OU=Retail,O=Test Bank,L=Beijing,ST=Beijing,C=CN,emailAddress=zs@test.cn";
    struct T
    {
        int bits;
        unsigned long hashId;
        std::vector<unsigned char> tags;  // in the order of the text
    };
    const T cases[] = {
        {2048, 5, {0x13, 0x13, 0x13, 0x13, 0x13, 0x13, 0x16}},
        {256, 16, {0x0C, 0x0C, 0x0C, 0x0C, 0x0C, 0x0C, 0x0C}},
    };
    for (const T& c : cases)
    {
        Bytes info, oid;
        ASSERT_EQ(Context(subject, c.bits, c.hashId, Key(c.bits), &info, &oid), 0);
        dw::Node ri = dw::Parse(info);
        // The subject is the second part of the info. Below it, name[i] is the SET for one name
        // part, name[i][0] its type and value pair, and name[i][0][1] the value, whose tag is
        // under test.
        const dw::Node& name = ri[1];
        ASSERT_EQ(name.kids.size(), c.tags.size());
        for (size_t i = 0; i < c.tags.size(); ++i)
        {
            ASSERT_EQ(name[i].tag, 0x31);
            EXPECT_EQ(name[i][0][1].tag, c.tags[i]) << c.bits << " part " << i;
        }
        // CN comes first in the text and first in the encoding, so the builder keeps the caller's
        // order; only OpenSSL's printed form is reversed.
        EXPECT_EQ(sa::ToBytes("Zhang San"), name[0][0][1].content);
    }
    // UTF-8 text in the RSA form.
    Bytes info, oid;
    // The string type is chosen value by value: in this one subject the first two parts become
    // UTF8String while C=CN stays PrintableString.
    ASSERT_EQ(
        Context("CN=\xE5\xBC\xA0\xE4\xB8\x89,O=Test_Bank,C=CN", 2048, 5, Key(2048), &info, &oid),
        0);
    dw::Node ri = dw::Parse(info);
    const dw::Node& name = ri[1];
    EXPECT_EQ(name[0][0][1].tag, 0x0C);
    EXPECT_EQ(name[1][0][1].tag, 0x0C);  // '_' is not in PrintableString
    EXPECT_EQ(name[2][0][1].tag, 0x13);
    Bytes sig = Sign(Key(2048), 5, info);
    Bytes req = Unbase64(Csr(info, sig, oid));
    EXPECT_TRUE(OpenSslVerifies(req, false));
}

// The SM2 form renames an attribute named T to title; ST and escaped text stay.
TEST(P10, TitleRewrite)
{
    struct R
    {
        const char* subject;
        int bits;
        unsigned long hashId;
        const char* want;  // openssl's RFC 2253 text, or nullptr for a refusal
    };
    // In the escaped row the subject reads CN=a\,T=b, so the comma belongs to the CN value and the
    // T= after it starts no new attribute. A plain text replacement of ",T=" would damage that
    // value.
    const R cases[] = {
        {"CN=Li Si,T=Manager,O=Test Bank", 256, 16, "subject=O=Test Bank,title=Manager,CN=Li Si"},
        {"T=Boss,CN=Wang Wu", 256, 16, "subject=CN=Wang Wu,title=Boss"},
        {"CN=Zhao,ST=Beijing,C=CN", 256, 16, "subject=C=CN,ST=Beijing,CN=Zhao"},
        {"CN=Zhao,ST=Beijing,T=Clerk", 256, 16, "subject=title=Clerk,ST=Beijing,CN=Zhao"},
        {"CN=a\\,T=b,O=c", 256, 16, "subject=O=c,CN=a\\,T=b"},
        {"CN=Li Si,title=Manager", 2048, 5, "subject=title=Manager,CN=Li Si"},
        // The RSA form is not rewritten: the library does not know T, and a
        // subject it cannot read whole is refused, not cut short.
        {"CN=Li Si,T=Manager,O=Test Bank", 2048, 5, nullptr},
    };
    for (const R& c : cases)
    {
        SCOPED_TRACE(c.subject);
        // The caller's text is not written to.
        std::vector<char> buffer(c.subject, c.subject + strlen(c.subject) + 1);
        const KeyPair& k = Key(c.bits);
        Bytes info(4096), oid(64);
        unsigned int infoLen = info.size();
        unsigned long oidLen = oid.size();
        long rc =
            TQGenP10Context(buffer.data(), c.bits, 2, c.hashId, k.part1.data(), k.part1.size(),
                            k.part2.data(), 4, info.data(), &infoLen, oid.data(), &oidLen);
        EXPECT_EQ(std::string(buffer.data()), c.subject);
        if (!c.want)
        {
            // Only a negative code is required; which one is left open.
            EXPECT_LT(rc, 0);
            continue;
        }
        ASSERT_EQ(rc, 0);
        info.resize(infoLen);
        oid.resize(oidLen);
        Bytes req = Unbase64(Csr(info, Sign(k, c.hashId, info), oid));
        EXPECT_TRUE(OpenSslVerifies(req, k.sm2));
        EXPECT_EQ(SubjectText(req), c.want);
    }
}

// Subject values must be UTF-8 (they go out as UTF8String): anything else is
// refused with the code for a bad subject before anything is built, in both
// forms. OpenSSL's own UTF-8 reading decides alike on every value.
TEST(P10, SubjectValuesMustBeUtf8)
{
    struct U
    {
        const char* what;
        std::string value;
        bool ok;
    };
    // Some literals are split because a hex escape takes in every hex digit that follows: "\xFFcd"
    // in one piece would be a single oversized escape, not FF followed by the letters c and d. The
    // last two limits are neighbours: F4 8F BF BF is U+10FFFF, and F4 90 80 80 would be U+110000.
    const U cases[] = {
        {"ASCII", "Zhang San", true},
        {"two-byte characters", "Jos\xC3\xA9 M\xC3\xBCller", true},
        {"three-byte characters", "\xE5\xBC\xA0\xE4\xB8\x89", true},
        {"a four-byte character", "smile \xF0\x9F\x98\x80", true},
        {"the last code point", "\xF4\x8F\xBF\xBF", true},
        {"a byte FF",
         "ab\xFF"
         "cd",
         false},
        {"half a character at the end", "\xE5\xBC\xA0\xE4\xB8", false},
        {"half a character in the middle",
         "\xE5\xBC"
         "abc",
         false},
        {"a lone continuation byte",
         "a\x80"
         "b",
         false},
        {"an overlong slash", "\xC0\xAF", false},
        {"an overlong three-byte form", "\xE0\x80\xAF", false},
        {"a surrogate", "\xED\xA0\x80", false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false},
        {"a five-byte form", "\xF8\x88\x80\x80\x80", false},
    };
    struct Form
    {
        int bits;
        unsigned long hashId;
    };
    const Form forms[] = {{256, 16}, {2048, 5}};
    for (const U& c : cases)
    {
        SCOPED_TRACE(c.what);
        ASN1_STRING* peer = nullptr;
        // Returns the type of the string it made, a positive number, or a negative one for invalid
        // text. peer starts as nullptr so that the call allocates it, and it can still be nullptr
        // when freed, which ASN1_STRING_free accepts.
        int peerRc =
            ASN1_mbstring_copy(&peer, reinterpret_cast<const unsigned char*>(c.value.data()),
                               static_cast<int>(c.value.size()), MBSTRING_UTF8, B_ASN1_UTF8STRING);
        ASN1_STRING_free(peer);
        EXPECT_EQ(peerRc > 0, c.ok);

        // More text follows the value on purpose: a character cut short at its end is met by a
        // comma, which must not be taken as its missing byte.
        const std::string subject = "CN=" + c.value + ",O=Test Bank,C=CN";
        for (const Form& f : forms)
        {
            SCOPED_TRACE(f.bits);
            const KeyPair& k = Key(f.bits);
            // The 0xEE fill makes any write by a refused call visible.
            Bytes info(4096, 0xEE), oid(64, 0xEE);
            unsigned int infoLen = info.size();
            unsigned long oidLen = oid.size();
            long rc = TQGenP10Context(subject.c_str(), f.bits, 2, f.hashId, k.part1.data(),
                                      k.part1.size(), k.part2.data(), 4, info.data(), &infoLen,
                                      oid.data(), &oidLen);
            if (!c.ok)
            {
                EXPECT_EQ(rc, MBEDTLS_ERR_X509_INVALID_NAME);
                // A bad subject leaves even the lengths alone, unlike a short buffer, where the
                // needed length is reported back.
                EXPECT_EQ(infoLen, 4096u);
                EXPECT_EQ(oidLen, 64u);
                EXPECT_EQ(info, Bytes(4096, 0xEE));
                EXPECT_EQ(oid, Bytes(64, 0xEE));
                continue;
            }
            ASSERT_EQ(rc, 0);
            info.resize(infoLen);
            oid.resize(oidLen);
            dw::Node ri = dw::Parse(info);
            // The value must arrive byte for byte, with no conversion or normalising on the way.
            EXPECT_EQ(ri[1][0][0][1].content, sa::ToBytes(c.value));
            Bytes req = Unbase64(Csr(info, Sign(k, f.hashId, info), oid));
            EXPECT_TRUE(OpenSslVerifies(req, k.sm2));
        }
    }
}

TEST(P10, ArgumentRulesAndLimits)
{
    const KeyPair& k = Key(1024);
    Bytes info(4096, 0xEE), oid(64, 0xEE);
    unsigned int infoLen = info.size();
    unsigned long oidLen = oid.size();
    // An even public exponent fails the key check; nothing is written.
    unsigned char even[4] = {0, 0, 0, 2};
    EXPECT_EQ(TQGenP10Context("CN=x", 1024, 2, 5, k.part1.data(), 128, even, 4, info.data(),
                              &infoLen, oid.data(), &oidLen),
              TQ_P10_INVALID);
    EXPECT_EQ(infoLen, 4096u);
    EXPECT_EQ(info, Bytes(4096, 0xEE));
    EXPECT_EQ(TQGenP10Context(nullptr, 1024, 2, 5, k.part1.data(), 128, k.part2.data(), 4,
                              info.data(), &infoLen, oid.data(), &oidLen),
              TQ_P10_INVALID);
    EXPECT_EQ(TQGenP10Context("CN=x", 1024, 2, 5, nullptr, 128, k.part2.data(), 4, info.data(),
                              &infoLen, oid.data(), &oidLen),
              TQ_P10_INVALID);
    EXPECT_EQ(TQGenP10Context("CN=x", 1024, 2, 5, k.part1.data(), 128, k.part2.data(), 4, nullptr,
                              &infoLen, oid.data(), &oidLen),
              TQ_P10_INVALID);
    // An SM2 point off the curve.
    const KeyPair& s = Key(256);
    Bytes y = s.part2;
    // For a given X only two values of Y lie on the curve, so flipping the lowest bit of a valid Y
    // takes the point off it.
    y[31] ^= 1;
    EXPECT_EQ(TQGenP10Context("CN=x", 256, 2, 16, s.part1.data(), 32, y.data(), 32, info.data(),
                              &infoLen, oid.data(), &oidLen),
              TQ_P10_INVALID);
    // A hash id without an RSA signature OID: the lookup's negative code.
    EXPECT_LT(TQGenP10Context("CN=x", 1024, 2, 16, k.part1.data(), 128, k.part2.data(), 4,
                              info.data(), &infoLen, oid.data(), &oidLen),
              0);
    // Short output capacities: the lengths needed, nothing written.
    Bytes full, fullOid;
    ASSERT_EQ(Context("CN=x", 1024, 5, k, &full, &fullOid), 0);
    info.assign(4096, 0xEE);
    // One byte less than needed, while the OID buffer keeps its full capacity, so only the info
    // buffer can cause the refusal.
    infoLen = full.size() - 1;
    oidLen = oid.size();
    EXPECT_LT(TQGenP10Context("CN=x", 1024, 2, 5, k.part1.data(), 128, k.part2.data(), 4,
                              info.data(), &infoLen, oid.data(), &oidLen),
              0);
    EXPECT_EQ(infoLen, full.size());
    EXPECT_EQ(info, Bytes(4096, 0xEE));
    // A subject too long for the 2048-byte work area is refused.
    std::string longSubject;
    // Twelve parts of 203 characters and eleven commas make 2447 characters, well past 2048. The
    // letters run from a to l, so the values differ.
    for (int i = 0; i < 12; ++i)
        longSubject += std::string(i ? "," : "") + "OU=" + std::string(200, 'a' + i);
    EXPECT_LT(Context(longSubject, 1024, 5, k, &info, &oid), 0) << info.size();
    // Parts with the same attribute are all kept, in order.
    ASSERT_EQ(Context("CN=x,OU=first,OU=second,O=y", 1024, 5, k, &info, &oid), 0);
    Bytes req = Unbase64(Csr(info, Sign(k, 5, info), oid));
    EXPECT_TRUE(OpenSslVerifies(req, false));
    EXPECT_EQ(SubjectText(req), "subject=O=y,OU=second,OU=first,CN=x");
    // Text the library's syntax does not allow.
    EXPECT_LT(Context("CN=a,XX=b", 1024, 5, k, &info, &oid), 0);
    EXPECT_LT(Context("CN=a\\x", 1024, 5, k, &info, &oid), 0);

    // TQGenP10Csr: a 70-byte signature ends the request as BIT STRING 00 || sig.
    ASSERT_EQ(Context("CN=x", 256, 16, s, &info, &oid), 0);
    // Random bytes are enough because the assembler does not check the signature. In the expected
    // text 47 hex is 71: the unused-bits byte and 70 bytes of signature.
    Bytes sig70 = sa::RandomBytes(70, 7);
    req = Unbase64(Csr(info, sig70, oid));
    dw::Node r = dw::Parse(req);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(sa::Hex(r[2].whole), "034700" + sa::Hex(sig70));
    // Its output capacity.
    std::string text(4096, '#');
    // Far below what the text needs, and the '#' fill shows that not even a part of it is written.
    unsigned int len = 10;
    EXPECT_LT(TQGenP10Csr(info.data(), info.size(), sig70.data(), 70, oid.data(), oid.size(),
                          &text[0], &len),
              0);
    EXPECT_EQ(text, std::string(4096, '#'));
    // An info too large for the request's work area.
    Bytes bigInfo(2040, 0x30);
    len = text.size();
    EXPECT_LT(TQGenP10Csr(bigInfo.data(), bigInfo.size(), sig70.data(), 70, oid.data(), oid.size(),
                          &text[0], &len),
              0);
    // A null info with a non-zero length must give an error code, not a read through the pointer.
    EXPECT_LT(TQGenP10Csr(nullptr, 10, sig70.data(), 70, oid.data(), oid.size(), &text[0], &len),
              0);
}
}  // namespace
