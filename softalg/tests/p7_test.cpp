// The signed-data builder: RSA outputs verify with `openssl cms -verify`, SM2
// outputs have the structure of their oid set and mode (read here and by
// `openssl asn1parse`) and their signatures verify over SM3(Z || content) in
// OpenSSL; certificates in every length form, malformed certificates, short
// buffers and oversized inputs give their result codes without writing out
// of bounds.
#include <cstring>
#include <map>

#include <gtest/gtest.h>

#include "DerWalk.h"
#include "SoftAlgTestUtil.h"
#include "TestDer.h"
#include "TQAlgIds.h"
#include "TQResultCodes.h"
#include "TQSoftAlgApi.h"
#include "pkcs7.h"

using sa::Bytes;

namespace
{
// A key file with its certificate, kept both as files for the openssl tool and as the DER bytes
// that TQCreateP7 takes.
struct Signer
{
    // For the SM2 signer certPem names a file with only the public key, not a certificate; only
    // RsaSigner stores a real one there.
    std::string key, certPem;
    Bytes cert;  // DER
};

// Creates key and self-signed certificate once for each size. A filled cert marks a finished
// entry, and references stay valid because std::map does not move its elements.
const Signer& RsaSigner(int bits)
{
    static std::map<int, Signer> signers;
    Signer& s = signers[bits];
    if (!s.cert.empty())
        return s;
    std::string b = std::to_string(bits);
    s.key = sa::ScratchPath("rsa" + b + ".pem");
    s.certPem = sa::ScratchPath("rsa" + b + "-cert.pem");
    std::string der = sa::ScratchPath("rsa" + b + "-cert.der");
    // -nodes leaves the key unencrypted; otherwise openssl would ask for a passphrase here and at
    // each later signing.
    EXPECT_TRUE(sa::Run("openssl req -x509 -newkey rsa:" + b + " -nodes -subj '/CN=RSA " + b +
                        " signer/O=Test Bank/C=CN' -days 2 -keyout '" + s.key + "' -out '" +
                        s.certPem + "'"));
    EXPECT_TRUE(sa::Run("openssl x509 -in '" + s.certPem + "' -outform DER -out '" + der + "'"));
    s.cert = sa::ReadBytes(der);
    return s;
}

// Makes the single SM2 signer of the run on first use and returns the same one afterwards.
const Signer& Sm2Signer()
{
    static Signer s;
    if (!s.cert.empty())
        return s;
    s.key = sa::ScratchPath("sm2.pem");
    s.certPem = sa::ScratchPath("sm2-pub.pem");
    std::string der = sa::ScratchPath("sm2-cert.der");
    EXPECT_TRUE(sa::Run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:SM2 -out '" +
                        s.key + "'"));
    EXPECT_TRUE(sa::Run("openssl req -new -x509 -key '" + s.key +
                        "' -subj '/CN=SM2 signer/O=Test Bank/C=CN' -sm3 -days 2 -outform DER "
                        "-out '" +
                        der + "'"));
    s.cert = sa::ReadBytes(der);
    // The public key is taken out of the certificate and not from the key file, so a signature
    // that verifies with it also shows that certificate and private key belong together.
    EXPECT_TRUE(
        sa::Run("openssl x509 -inform DER -in '" + der + "' -noout -pubkey > '" + s.certPem + "'"));
    return s;
}

Bytes FromBase64(const std::string& text)
{
    Bytes out(text.size());
    unsigned int len = out.size();
    EXPECT_EQ(TQBase64Decode(text.data(), text.size(), out.data(), &len), TQ_OK);
    out.resize(len);
    return out;
}

// Wraps TQCreateP7 and trims the text to the reported length, or empties it after a failure. The
// certificate is passed as a bare pointer, so the builder has to find its end from the DER header;
// the certificate tests below depend on this. The default capacity of 1 MiB leaves room for the
// 70000-byte filler after base64.
unsigned long CreateP7(unsigned long oidSet, unsigned long mode, unsigned long alg,
                       unsigned long hashId, const Bytes& content, const Bytes& cert,
                       const Bytes& sig, std::string* text, unsigned long capacity = 1 << 20)
{
    text->assign(capacity, '\0');
    unsigned long len = capacity;
    unsigned long rc = TQCreateP7(oidSet, mode, alg, hashId, content.data(), content.size(),
                                  cert.data(), sig.data(), sig.size(), &(*text)[0], &len);
    text->resize(rc == TQ_OK ? len : 0);
    return rc;
}

// Id 7 is served by the default branch. The unknown ids tried in P7Rules go directly to the
// builder and do not pass through here.
const char* DgstName(unsigned long hashId)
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

// Attached and detached RSA signed data of every hash verify in OpenSSL.
TEST(P7Rsa, VerifiesWithOpenSslCms)
{
    struct C
    {
        int bits;
        unsigned long hashId;
    };
    // All five RSA hash ids run at 2048 bits; the other rows vary the key size, from 1024 to 4096
    // bits.
    const C cases[] = {{2048, 3}, {2048, 4}, {2048, 5}, {2048, 6}, {2048, 7},
                       {1024, 5}, {3072, 5}, {4096, 5}, {4096, 7}};
    for (const C& c : cases)
    {
        const Signer& s = RsaSigner(c.bits);
        // Length and seed both depend on the row, so the contents differ: 2048 bits with hash 5
        // gives 305 bytes from seed 2053.
        Bytes content = sa::RandomBytes(300 + c.hashId, static_cast<unsigned>(c.bits + c.hashId));
        Bytes sig = sa::OpenSslFileArg(
            std::string("dgst ") + DgstName(c.hashId) + " -sign '" + s.key + "'", content);
        // An RSA signature is as long as the modulus, 256 bytes for 2048 bits. A failed signing
        // command is caught here and not later as a puzzling builder error.
        ASSERT_EQ(sig.size(), static_cast<size_t>(c.bits / 8));
        std::string contentFile = sa::ScratchPath("content.bin");
        sa::WriteBytes(contentFile, content);
        for (unsigned long mode : {TQ_P7_MODE_ATTACHED, TQ_P7_MODE_DETACHED})
        {
            SCOPED_TRACE(std::to_string(c.bits) + " bits, hash " + std::to_string(c.hashId) +
                         (mode == 1 ? " attached" : " detached"));
            std::string text;
            // The GM oid set is passed on purpose: with the RSA algorithm the result must still be
            // something openssl cms can read.
            ASSERT_EQ(CreateP7(TQ_P7_OIDSET_GM, mode, TQ_P7_ALG_RSA, c.hashId, content, s.cert, sig,
                               &text),
                      TQ_OK);
            Bytes p7 = FromBase64(text);
            ASSERT_TRUE(dw::Parse(p7).ok) << "not strict DER";
            // -noverify skips only the check of the certificate chain, which a self-signed test
            // certificate would fail; the signature is still verified. -binary keeps openssl from
            // converting line ends in the random content.
            std::string args = "cms -verify -inform DER -noverify -binary";
            if (mode == TQ_P7_MODE_DETACHED)
                args += " -content '" + contentFile + "'";
            // On success cms prints the content it verified, so this comparison also shows that an
            // attached content was embedded unchanged.
            EXPECT_EQ(sa::OpenSsl(args, p7), content);
        }
    }
}

// What an SM2 output must look like for one oid set. The strings are hex of complete DER elements,
// tag and length included, so they can be compared with a node's whole bytes.
struct Sm2Shape
{
    unsigned long oidSet;
    const char* contentType;
    // The data type can differ between the two modes within one oid set, hence two fields.
    const char* detachedData;
    const char* attachedData;
    const char* encryptionAlg;
    // True when the r, s SEQUENCE stands directly in the signer info, false when it is wrapped in
    // an OCTET STRING.
    bool bareSignature;
};

// The OID elements begin with 06 and their length. The algorithm strings further down are
// SEQUENCEs of 12 bytes (0c): a 10-byte OID element and a 2-byte NULL.
const char* kGmSignedData = "060a2a811ccf550601040202";
const char* kP7SignedData = "06092a864886f70d010702";
const char* kGmData = "060a2a811ccf550601040201";
const char* kP7Data = "06092a864886f70d010701";
const char* kSm3Alg = "300c06082a811ccf550183110500";
const char* kSm2Sm3Alg = "300c06082a811ccf550183750500";
const char* kSm2Alg = "300c06082a811ccf5501822d0500";

// Set 1001 is the odd one out: it alone uses the GM data type when detached, its own encryption
// algorithm and a bare signature. Sets 0 and 7 expect the same result and differ from the three
// middle rows only in the outer content type.
const Sm2Shape kShapes[] = {
    {1001, kGmSignedData, kGmData, kGmData, kSm2Sm3Alg, true},
    {1201, kGmSignedData, kP7Data, kGmData, kSm2Alg, false},
    {1401, kGmSignedData, kP7Data, kGmData, kSm2Alg, false},
    {1501, kGmSignedData, kP7Data, kGmData, kSm2Alg, false},
    {0, kP7SignedData, kP7Data, kGmData, kSm2Alg, false},
    {7, kP7SignedData, kP7Data, kGmData, kSm2Alg, false},
};

// Turns OpenSSL's SEQUENCE of two INTEGERs into the 64 bytes r || s that TQCreateP7 takes for SM2.
Bytes RsFromDer(const Bytes& der)
{
    dw::Node n = dw::Parse(der);
    EXPECT_TRUE(n.ok);
    auto fixed = [](Bytes v)
    {
        // A DER INTEGER has no fixed size: a value with its top bit set carries a 00 in front and
        // is 33 bytes long, a small one may be 31 or less. Dropping that 00 first keeps 32 -
        // v.size() below from wrapping round, as r and s fit in 32 bytes.
        while (v.size() > 32 && v[0] == 0)
            v.erase(v.begin());
        v.insert(v.begin(), 32 - v.size(), 0);
        return v;
    };
    Bytes rs = fixed(n[0].content), s = fixed(n[1].content);
    rs.insert(rs.end(), s.begin(), s.end());
    return rs;
}

// Every oid set and mode: the structure of the table, strict DER, accepted by
// `openssl asn1parse`, and a signature that verifies over SM3(Z || content).
TEST(P7Sm2, StructureOfEachOidSetAndMode)
{
    const Signer& s = Sm2Signer();
    dw::Node cert = dw::Parse(s.cert);
    ASSERT_TRUE(cert.ok);
    // Index 0 of the TBSCertificate is the explicit version, so the serial number is at 1, the
    // signature algorithm at 2 and the issuer at 3.
    const dw::Node& tbs = cert[0];
    Bytes serial = tbs[1].whole, issuer = tbs[3].whole;

    Bytes content = sa::ToBytes("transaction package: amount=100.00;payee=Test");
    // One signature serves every shape and mode, because it covers only the content and nothing of
    // the structure around it.
    Bytes sigDer = sa::OpenSsl(
        "pkeyutl -sign -inkey '" + s.key + "' -rawin -digest sm3 -pkeyopt distid:1234567812345678",
        content);
    Bytes rs = RsFromDer(sigDer);
    for (const Sm2Shape& shape : kShapes)
    {
        for (unsigned long mode : {TQ_P7_MODE_ATTACHED, TQ_P7_MODE_DETACHED})
        {
            SCOPED_TRACE("oid set " + std::to_string(shape.oidSet) +
                         (mode == 1 ? " attached" : " detached"));
            std::string text;
            // The hash id 99 belongs to no hash in these tests. For SM2 the builder must accept it
            // and still write SM3 as the digest algorithm, which the checks below confirm.
            ASSERT_EQ(CreateP7(shape.oidSet, mode, TQ_P7_ALG_SM2, 99, content, s.cert, rs, &text),
                      TQ_OK);
            Bytes p7 = FromBase64(text);
            // The lambda writes the file while the command string is being put together, so it
            // exists before the command runs.
            ASSERT_TRUE(sa::Run("openssl asn1parse -inform DER -in '" +
                                [&]
                                {
                                    std::string f = sa::ScratchPath("p7.der");
                                    sa::WriteBytes(f, p7);
                                    return f;
                                }() +
                                "' > /dev/null"));
            dw::Node ci = dw::Parse(p7);
            ASSERT_TRUE(ci.ok);
            EXPECT_EQ(sa::Hex(ci[0].whole), shape.contentType);
            ASSERT_EQ(ci[1].tag, 0xA0);
            const dw::Node& sd = ci[1][0];
            ASSERT_EQ(sd.tag, 0x30);
            // The five parts are version, digest algorithms, content info, certificates and signer
            // infos; there is no field for revocation lists.
            ASSERT_EQ(sd.kids.size(), 5u);
            EXPECT_EQ(sa::Hex(sd[0].whole), "020101");
            // A SET with one algorithm in it: 0e is 14, the 12 bytes of the SEQUENCE and its
            // 2-byte header.
            EXPECT_EQ(sa::Hex(sd[1].whole), std::string("310e") + kSm3Alg);
            const dw::Node& encap = sd[2];
            if (mode == TQ_P7_MODE_ATTACHED)
            {
                ASSERT_EQ(encap.kids.size(), 2u);
                EXPECT_EQ(sa::Hex(encap[0].whole), shape.attachedData);
                EXPECT_EQ(encap[1].tag, 0xA0);
                EXPECT_EQ(encap[1][0].tag, 0x04);
                EXPECT_EQ(encap[1][0].content, content);
            }
            else
            {
                // Detached means that the content field is left out altogether, not that it is
                // present and empty.
                ASSERT_EQ(encap.kids.size(), 1u);
                EXPECT_EQ(sa::Hex(encap[0].whole), shape.detachedData);
            }
            EXPECT_EQ(sd[3].tag, 0xA0);
            // The certificate is carried byte for byte; encoding it again could invalidate its own
            // signature.
            EXPECT_EQ(sd[3].content, s.cert);
            ASSERT_EQ(sd[4].tag, 0x31);
            const dw::Node& si = sd[4][0];
            // Version, issuer with serial number, digest algorithm, encryption algorithm and
            // signature. With no signed attributes among them, the signature is over the content
            // itself.
            ASSERT_EQ(si.kids.size(), 5u);
            EXPECT_EQ(sa::Hex(si[0].whole), "020101");
            EXPECT_EQ(si[1][0].whole, issuer);
            EXPECT_EQ(si[1][1].whole, serial);
            EXPECT_EQ(sa::Hex(si[2].whole), kSm3Alg);
            EXPECT_EQ(sa::Hex(si[3].whole), shape.encryptionAlg);
            // Bare, or the content of an OCTET STRING.
            dw::Node sigSeq = shape.bareSignature ? si[4] : dw::Parse(si[4].content);
            if (!shape.bareSignature)
            {
                EXPECT_EQ(si[4].tag, 0x04);
            }
            ASSERT_EQ(sigSeq.tag, 0x30);
            EXPECT_TRUE(dw::MinimalInteger(sigSeq[0]));
            EXPECT_TRUE(dw::MinimalInteger(sigSeq[1]));
            // The signature in the structure verifies over the content with Z.
            std::string sigFile = sa::ScratchPath("inner-sig.der");
            sa::WriteBytes(sigFile, sigSeq.whole);
            std::string dataFile = sa::ScratchPath("content.bin");
            sa::WriteBytes(dataFile, content);
            // pkeyutl expects the DER SEQUENCE as signature file, which is why the sequence is
            // taken out of the OCTET STRING first. The distid must be the one used for signing.
            EXPECT_TRUE(sa::Run("openssl pkeyutl -verify -pubin -inkey '" + s.certPem +
                                "' -rawin -digest sm3 -pkeyopt distid:1234567812345678 -in '" +
                                dataFile + "' -sigfile '" + sigFile + "' > /dev/null"));
        }
    }
}

// The system's own signed-data reader reads every output back and verifies it.
TEST(P7Reader, ReadsAndVerifiesWhatTheBuilderWrites)
{
    // One built output with what the reader should find in it. They are collected first so that
    // SM2 and RSA results go through the same checks.
    struct Out
    {
        std::string what;
        Bytes der;
        unsigned long mode;
        Bytes content;
        // Content bytes only, without tag and length, as the reader stores the serial number.
        Bytes serial;
    };
    std::vector<Out> outs;
    Bytes content = sa::ToBytes("signed by the key, read by the reader");

    const Signer& sm2 = Sm2Signer();
    Bytes rs = RsFromDer(sa::OpenSsl("pkeyutl -sign -inkey '" + sm2.key +
                                         "' -rawin -digest sm3 -pkeyopt distid:1234567812345678",
                                     content));
    Bytes sm2Serial = dw::Parse(sm2.cert)[0][1].content;
    // Six oid sets in two modes give twelve SM2 outputs; the RSA pair below brings the total to
    // fourteen.
    for (const Sm2Shape& shape : kShapes)
        for (unsigned long mode : {TQ_P7_MODE_ATTACHED, TQ_P7_MODE_DETACHED})
        {
            std::string text;
            EXPECT_EQ(CreateP7(shape.oidSet, mode, TQ_P7_ALG_SM2, 16, content, sm2.cert, rs, &text),
                      TQ_OK);
            outs.push_back({"SM2 oid set " + std::to_string(shape.oidSet), FromBase64(text), mode,
                            content, sm2Serial});
        }
    const Signer& rsa = RsaSigner(2048);
    Bytes rsaSig = sa::OpenSslFileArg("dgst -sha256 -sign '" + rsa.key + "'", content);
    for (unsigned long mode : {TQ_P7_MODE_ATTACHED, TQ_P7_MODE_DETACHED})
    {
        std::string text;
        EXPECT_EQ(CreateP7(1001, mode, TQ_P7_ALG_RSA, 5, content, rsa.cert, rsaSig, &text), TQ_OK);
        outs.push_back({"RSA", FromBase64(text), mode, content, dw::Parse(rsa.cert)[0][1].content});
    }

    for (const Out& o : outs)
    {
        SCOPED_TRACE(o.what + (o.mode == 1 ? " attached" : " detached"));
        pkcs7_context ctx;
        pkcs7_init(&ctx);
        ASSERT_EQ(pkcs7_parse(&ctx, o.der.data(), o.der.size()), 0);
        EXPECT_EQ(pkcs7_get_type(&ctx), PKCS7_TYPE_SIGNED_DATA);
        int count = 0;
        EXPECT_EQ(pkcs7_get_singer_info_count(&ctx, &count), 0);
        EXPECT_EQ(count, 1);
        EXPECT_EQ(pkcs7_get_signed_data_content_type(&ctx),
                  o.mode == 1 ? PKCS7_CONTENT_ATTACHED : PKCS7_CONTENT_DETACHED);
        const pkcs7_signer_info* si = ctx.signed_data->signers;
        ASSERT_NE(si, nullptr);
        EXPECT_EQ(Bytes(si->serial.p, si->serial.p + si->serial.len), o.serial);
        // An attached output carries the content to verify, while a detached one needs it handed
        // in again.
        if (o.mode == 1)
            EXPECT_EQ(pkcs7_verify_signed_data(&ctx), 0);
        else
            EXPECT_EQ(pkcs7_verify_signed_data_detached(&ctx, o.content.data(), o.content.size()),
                      0);
        // A changed content does not verify.
        Bytes other = o.content;
        other[0] ^= 1;
        // The detached call is used for both modes, so the copy inside an attached output must not
        // be verified in place of the content given here.
        EXPECT_NE(pkcs7_verify_signed_data_detached(&ctx, other.data(), other.size()), 0);
        pkcs7_free(&ctx);
    }
}

// INTEGERs of the SM2 signature in minimal DER.
TEST(P7Sm2, SignatureIntegersAreMinimal)
{
    const Signer& s = Sm2Signer();
    struct C
    {
        unsigned char r0, r1;
        const char* rHead;  // tag, length and first content bytes
    };
    // The rows set the first two bytes of r. With 9A in front 33 bytes are needed (21 hex); with
    // 00 9A the zero has to stay as sign byte, which makes 32 (20); with 00 11 the zero goes and
    // 31 remain (1f).
    const C cases[] = {
        {0x9A, 0x11, "0221009a11"},  // top bit set: one 00 in front
        {0x7F, 0x11, "02207f11"},
        {0x00, 0x9A, "0220009a"},  // a leading zero stays only as the sign byte
        {0x00, 0x11, "021f11"},
    };
    Bytes content = sa::ToBytes("x");
    for (const C& c : cases)
    {
        Bytes rs = sa::RandomBytes(64, c.r0 + c.r1);
        rs[0] = c.r0;
        rs[1] = c.r1;
        // Fixes the start of s at a byte that is neither zero nor has its top bit set, so s is a
        // plain 32-byte INTEGER in every row.
        rs[32] = 0x55;
        std::string text;
        // Random bytes will do as a signature, since the builder encodes r and s without verifying
        // them. Set 1001 leaves the SEQUENCE unwrapped, so it can be reached by index below.
        ASSERT_EQ(CreateP7(1001, 2, TQ_P7_ALG_SM2, 16, content, s.cert, rs, &text), TQ_OK);
        dw::Node ci = dw::Parse(FromBase64(text));
        // Reading the indexes from the left: the explicit field, the SignedData, its signer infos,
        // the first of them, and its signature.
        const dw::Node& sig = ci[1][0][4][0][4];
        ASSERT_EQ(sig.tag, 0x30);
        EXPECT_EQ(sa::Hex(sig[0].whole).substr(0, strlen(c.rHead)), c.rHead);
        EXPECT_TRUE(dw::MinimalInteger(sig[0]));
        EXPECT_TRUE(dw::MinimalInteger(sig[1]));
    }
    // The detached GM/T 0010 form: encapContentInfo is the GM data type alone.
    Bytes rs = sa::RandomBytes(64, 1);
    std::string text;
    ASSERT_EQ(CreateP7(1001, 2, TQ_P7_ALG_SM2, 16, content, s.cert, rs, &text), TQ_OK);
    EXPECT_EQ(sa::Hex(dw::Parse(FromBase64(text))[1][0][2].whole), "300c060a2a811ccf550601040201");
}

using tqtest::Cat;
using tqtest::Tlv;

// A certificate built for its length form: the structure the builder reads,
// padded by an extension-like filler inside the TBSCertificate.
struct SynthCert
{
    Bytes serial, issuer, whole;
};

// filler sets the size and so the length form that results. outerLenBytes forces that many length
// bytes on the outermost SEQUENCE, with -1 for the usual shortest form. withVersion = false leaves
// out the [0] field, as in a version 1 certificate. Validity, subject and key are absent: the
// builder accepts the result, so it does not need them.
SynthCert MakeCert(size_t filler, int outerLenBytes = -1, bool withVersion = true)
{
    SynthCert c;
    c.serial = Tlv(0x02, {0x01, 0x23, 0x45});
    Bytes alg = Tlv(0x30, sa::FromHex("06082a811ccf55018375"));
    c.issuer = Tlv(0x30, Tlv(0x31, Tlv(0x30, Cat({sa::FromHex("0603550403"),
                                                  Tlv(0x0C, sa::ToBytes("Synthetic CA"))}))));
    Bytes tbsBody = Cat({withVersion ? Tlv(0xA0, sa::FromHex("020102")) : Bytes(), c.serial, alg,
                         c.issuer, Tlv(0x04, Bytes(filler, 0x5A))});
    Bytes body = Cat({Tlv(0x30, tbsBody), alg, Tlv(0x03, sa::FromHex("0001020304"))});
    c.whole = Tlv(0x30, body, outerLenBytes);
    return c;
}

TEST(P7Certificates, EveryLengthFormOfTheCertificate)
{
    Bytes content = sa::ToBytes("content"), rs = sa::RandomBytes(64, 3);
    struct C
    {
        size_t filler;
        int lenBytes;
        unsigned char second;  // the certificate's second byte
    };
    // Fillers of 10, 100, 1000 and 70000 bytes need zero, one, two and three extra length bytes.
    // The last two rows force four and two bytes on a small certificate, a longer form than DER
    // allows.
    const C cases[] = {{10, -1, 0x5A},    {100, -1, 0x81}, {1000, -1, 0x82},
                       {70000, -1, 0x83}, {10, 4, 0x84},   {10, 2, 0x82}};
    for (const C& c : cases)
    {
        SynthCert cert = MakeCert(c.filler, c.lenBytes);
        // The mask keeps the high four bits, so this tells the short form from the long ones,
        // while 81 to 84 compare alike.
        ASSERT_EQ(cert.whole[1] & 0xF0, c.second & 0xF0);
        // Bytes after the certificate are not part of it.
        Bytes buffer = cert.whole;
        buffer.insert(buffer.end(), {0xDE, 0xAD});
        std::string text;
        ASSERT_EQ(CreateP7(1001, 1, TQ_P7_ALG_SM2, 16, content, buffer, rs, &text), TQ_OK)
            << c.filler << " " << c.lenBytes;
        // A certificate in a non-minimal length form is carried as it stands.
        dw::Node ci = dw::Parse(FromBase64(text), c.lenBytes < 0);
        ASSERT_TRUE(ci.ok);
        EXPECT_EQ(ci[1][0][3].content, cert.whole);
        EXPECT_EQ(ci[1][0][4][0][1][0].whole, cert.issuer);
        EXPECT_EQ(ci[1][0][4][0][1][1].whole, cert.serial);
    }
}

TEST(P7Certificates, MalformedCertificatesAreRefused)
{
    Bytes content = sa::ToBytes("content"), rs = sa::RandomBytes(64, 4);
    // Small enough for one-byte lengths throughout, which fixes the offsets changed below: b[1] is
    // the outer length (90), b[2] the TBSCertificate's tag, b[3] its length (69) and b[4] the
    // version tag. A larger filler would move them.
    SynthCert good = MakeCert(20);
    std::vector<std::pair<std::string, Bytes>> bad;
    bad.push_back({"version 1 certificate", MakeCert(20, -1, false).whole});
    Bytes b = good.whole;
    b[0] = 0x31;
    bad.push_back({"not a SEQUENCE", b});
    b = good.whole;
    // The header now declares 91 bytes where the parts make up 90.
    b[1] = static_cast<unsigned char>(b[1] + 1);
    bad.push_back({"outer length beyond its parts", b});
    b = good.whole;
    // With 89 bytes declared, the last part runs one byte past the end of the certificate.
    b[1] = static_cast<unsigned char>(b[1] - 1);
    bad.push_back({"outer length cuts the signature", b});
    b = good.whole;
    // 69 + 40 is 109, more than the 90 bytes of the whole; it also stays under 128, so the byte is
    // still read as a short length.
    b[3] = static_cast<unsigned char>(b[3] + 40);
    bad.push_back({"TBSCertificate longer than the certificate", b});
    bad.push_back({"indefinite length",
                   Cat({Bytes{0x30, 0x80}, Bytes(good.whole.begin() + 2, good.whole.end())})});
    // 85 announces five length bytes. The value they hold is just 16, so a refusal has to come
    // from their number and not from an enormous length.
    bad.push_back({"five length bytes", sa::FromHex("3085000000001000")});
    bad.push_back({"empty SEQUENCE", sa::FromHex("3000")});
    b = good.whole;
    b[4] = 0xA1;  // version field with another tag
    bad.push_back({"no explicit version", b});
    for (const auto& c : bad)
    {
        std::string text;
        EXPECT_EQ(CreateP7(1001, 1, TQ_P7_ALG_SM2, 16, content, c.second, rs, &text), TQ_P7_FAILED)
            << c.first;
    }
}

TEST(P7Rules, ArgumentsAndOutputCapacity)
{
    const Signer& s = Sm2Signer();
    Bytes content = sa::ToBytes("some content"), rs = sa::RandomBytes(64, 5);
    std::string text;
    // An unknown algorithm is an argument error, whereas a bad mode, signature size or hash id
    // gives the general failure code. Callers can tell the two apart.
    EXPECT_EQ(CreateP7(1001, 1, 3, 16, content, s.cert, rs, &text), TQ_ERROR_INVALID_ARG);
    EXPECT_EQ(CreateP7(1001, 0, TQ_P7_ALG_SM2, 16, content, s.cert, rs, &text), TQ_P7_FAILED);
    // Mode 3 would not be well-formed SignedData.
    EXPECT_EQ(CreateP7(1001, 3, TQ_P7_ALG_SM2, 16, content, s.cert, rs, &text), TQ_P7_FAILED);
    // An SM2 signature is exactly 64 bytes, r and s of 32 each; 63 cannot be split.
    EXPECT_EQ(CreateP7(1001, 1, TQ_P7_ALG_SM2, 16, content, s.cert, Bytes(63, 1), &text),
              TQ_P7_FAILED);
    const Signer& r = RsaSigner(2048);
    // The right size for a 2048-bit key, so the hash id alone is wrong in the next two calls. Id
    // 16 is accepted with SM2 but not with RSA.
    Bytes rsaSig(256, 7);
    EXPECT_EQ(CreateP7(1001, 1, TQ_P7_ALG_RSA, 8, content, r.cert, rsaSig, &text), TQ_P7_FAILED);
    EXPECT_EQ(CreateP7(1001, 1, TQ_P7_ALG_RSA, 16, content, r.cert, rsaSig, &text), TQ_P7_FAILED);

    // The length is the capacity: a text one byte longer is refused with the
    // needed length, nothing written past the capacity.
    std::string full;
    ASSERT_EQ(CreateP7(1001, 1, TQ_P7_ALG_SM2, 16, content, s.cert, rs, &full), TQ_OK);
    for (unsigned long cap : {0UL, 10UL, static_cast<unsigned long>(full.size() - 1)})
    {
        // The 16 extra bytes are a guard zone behind the stated capacity. They also keep the
        // vector non-empty for capacity 0, so the call gets a real pointer and the capacity is
        // what it refuses.
        std::vector<char> out(cap + 16, '#');
        unsigned long len = cap;
        EXPECT_EQ(TQCreateP7(1001, 1, TQ_P7_ALG_SM2, 16, content.data(), content.size(),
                             s.cert.data(), rs.data(), 64, out.data(), &len),
                  TQ_ERROR_BUFFER_TOO_SMALL);
        EXPECT_EQ(len, full.size());
        EXPECT_EQ(std::string(out.begin(), out.end()), std::string(cap + 16, '#'));
    }
    std::vector<char> exact(full.size() + 4, '#');
    unsigned long len = full.size();
    ASSERT_EQ(TQCreateP7(1001, 1, TQ_P7_ALG_SM2, 16, content.data(), content.size(), s.cert.data(),
                         rs.data(), 64, exact.data(), &len),
              TQ_OK);
    // A buffer of exactly the text's length is enough. The untouched bytes behind it show that no
    // terminating zero is added, so callers must go by the length.
    EXPECT_EQ(std::string(exact.data(), len), full);
    EXPECT_EQ(std::string(exact.end() - 4, exact.end()), "####");

    // Content too long for a DER length is refused before it is read.
    len = 1 << 20;
    std::vector<char> out(len);
    // 0x100000000 is 2^32, one more than four length bytes can express. The buffer behind the
    // pointer has only 12 bytes, so the size must be rejected before the content is touched.
    EXPECT_EQ(TQCreateP7(1001, 1, TQ_P7_ALG_SM2, 16, content.data(), 0x100000000UL, s.cert.data(),
                         rs.data(), 64, out.data(), &len),
              TQ_P7_FAILED);
    // The length is both input and output, so it is set again and does not depend on what the
    // refused call left in it.
    len = out.size();
    EXPECT_EQ(TQCreateP7(1001, 1, TQ_P7_ALG_SM2, 16, nullptr, 5, s.cert.data(), rs.data(), 64,
                         out.data(), &len),
              TQ_ERROR_INVALID_ARG);
    EXPECT_EQ(TQCreateP7(1001, 1, TQ_P7_ALG_SM2, 16, content.data(), content.size(), nullptr,
                         rs.data(), 64, out.data(), &len),
              TQ_ERROR_INVALID_ARG);
    EXPECT_EQ(TQCreateP7(1001, 1, TQ_P7_ALG_SM2, 16, content.data(), content.size(), s.cert.data(),
                         rs.data(), 64, out.data(), nullptr),
              TQ_ERROR_INVALID_ARG);
}
}  // namespace
