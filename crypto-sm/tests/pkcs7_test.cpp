// The signed-data reader against OpenSSL's output: certificate bundles, RSA
// signatures without signed attributes, SM2 signed data made with OpenSSL
// primitives in the encodings of GM/T 0010 and of the system's own builder;
// every result code from a fixture that causes it; truncated and malformed
// input.
#include <gtest/gtest.h>

#include <cstring>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "CryptoTestUtil.h"
#include "OpensslPki.h"
#include "Sm2OpensslPeer.h"
#include "pkcs7.h"

using namespace cryptotest;

namespace
{
// Pairs pkcs7_init with pkcs7_free, so the context is released even when a fatal ASSERT returns
// from the middle of a test. Tests that need two parsed inputs side by side declare two of these.
struct P7
{
    pkcs7_context ctx;
    P7() { pkcs7_init(&ctx); }
    ~P7() { pkcs7_free(&ctx); }
    pkcs7_context* get() { return &ctx; }
    pkcs7_context* operator->() { return &ctx; }
    // Returns the reader's result code unchanged. Tests pass temporaries here and go on reading
    // the context after the temporary is destroyed, so they depend on the parse keeping no pointer
    // into der.
    int parse(const Bytes& der) { return pkcs7_parse(&ctx, der.data(), der.size()); }
};

// Builds one complete DER element. The length precedes the value, so callers work from the inside
// out: the innermost value is finished first and then passed as v of the enclosing element.
Bytes tlv(unsigned char tag, const Bytes& v)
{
    Bytes out;
    derTlv(out, tag, v);
    return out;
}
// Joins finished elements into the contents of a SEQUENCE or SET; the enclosing header comes from
// tlv. A braced byte list such as {0x02, 0x01, 0x01} becomes one part, here INTEGER 1.
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes oidTlv(const Bytes& contents)
{
    return tlv(0x06, contents);
}
// AlgorithmIdentifier with explicit NULL parameters: the two bytes 05 00 are the NULL element
// after the OID.
Bytes algNull(const Bytes& oid)
{
    return tlv(0x30, cat({oidTlv(oid), {0x05, 0x00}}));
}

// Contents octets of the OIDs, without tag and length; oidTlv adds those. Keeping them bare lets
// the same constants serve as search patterns for patchedLast.
const Bytes kP7Data = fromHex("2A864886F70D010701");
const Bytes kP7Signed = fromHex("2A864886F70D010702");
const Bytes kGmData = fromHex("2A811CCF5506010402 01");
const Bytes kGmSigned = fromHex("2A811CCF5506010402 02");
const Bytes kSm3 = fromHex("2A811CCF55018311");
const Bytes kSm2WithSm3 = fromHex("2A811CCF55018375");
// Arcs are base-128 with the high bit set on all but the last byte: 82 2D is 2 * 128 + 45 = 301.
// The signature OID below is this one plus a final arc 1.
const Bytes kSm2 = fromHex("2A811CCF5501822D");
const Bytes kSm2Sign = fromHex("2A811CCF5501822D01");

// issuerAndSerialNumber of a certificate, taken by OpenSSL.
Bytes issuerAndSerial(const Bytes& cert)
{
    // d2i_X509 advances the pointer it is given, so it gets a copy and not the vector's own
    // pointer.
    const unsigned char* p = cert.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(cert.size()));
    // A null output pointer makes the i2d functions allocate the buffer themselves, which is then
    // owned here and released with OPENSSL_free.
    unsigned char* der = nullptr;
    int n = i2d_X509_NAME(X509_get_issuer_name(x), &der);
    Bytes issuer(der, der + n);
    OPENSSL_free(der);
    // Must be null again before the next i2d call; otherwise OpenSSL would write the serial into
    // the buffer just freed.
    der = nullptr;
    n = i2d_ASN1_INTEGER(X509_get_serialNumber(x), &der);
    Bytes serial(der, der + n);
    OPENSSL_free(der);
    X509_free(x);
    // Issuer and serial are already complete DER elements, so the SEQUENCE header is all that is
    // added.
    return tlv(0x30, cat({issuer, serial}));
}

Pkey loadKey(const std::string& path)
{
    // The BIO is needed just while the PEM text is read; the key does not refer to it afterwards.
    // No passphrase is supplied, so the key file has to be unencrypted.
    BIO* b = BIO_new_file(path.c_str(), "r");
    EVP_PKEY* k = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    return Pkey(k);
}

// The encodings of SM2 signed data that the reader takes.
enum class Sm2Form
{
    Gm1001,   // GM/T 0010 types, SM2-with-SM3, the bare signature SEQUENCE (the builder's set 1001)
    GmOctet,  // GM/T 0010 signedData, SM2 algorithm, OCTET STRING (the builder's other sets)
    Pkcs7Sign,  // PKCS#7 types, SM2 signature 1.2.156.10197.1.301.1, OCTET STRING
};

// Choices for sm2SignedData. The defaults give a message that parses and verifies; a test changes
// one field to get one deviation.
struct Sm2Options
{
    Sm2Form form = Sm2Form::Gm1001;
    bool attached = true;
    // Empty selects the default, here and in signedOver, so neither an empty certificate set nor a
    // signature over empty data in place of other content can be requested.
    std::vector<Bytes> certs;  // default: the signer's
    Bytes signedOver;          // default: the content
};

// SM2 signed data assembled here around OpenSSL's SM2 signature over
// SM3(Z || content) with the default user id.
Bytes sm2SignedData(const Bytes& content, const Sm2Options& o = Sm2Options())
{
    OpensslPki& pki = OpensslPki::get();
    Bytes cert = pki.der("sm2sm2");
    Pkey key = loadKey(pki.path("sm2leaf.key"));
    // The signature covers the content bytes directly, as there are no signed attributes. With
    // signedOver set, the message carries one content and a signature over another, which is well
    // formed but must not verify.
    Bytes sig = opensslSignMessage(key.get(), o.signedOver.empty() ? content : o.signedOver,
                                   "1234567812345678");
    EXPECT_FALSE(sig.empty());

    // Selects the OID family for both the outer content type and the inner data type; the GmOctet
    // detached case below is the exception that mixes the two.
    bool gm = o.form != Sm2Form::Pkcs7Sign;
    Bytes dataType = gm ? kGmData : kP7Data;
    if (o.form == Sm2Form::GmOctet && !o.attached)
        dataType = kP7Data;  // the builder's detached form of those sets
    // Attached content is an OCTET STRING inside an explicit [0]. Detached means that the whole
    // [0] is absent, not that it holds an empty string.
    Bytes encap = o.attached ? tlv(0x30, cat({oidTlv(dataType), tlv(0xA0, tlv(0x04, content))}))
                             : tlv(0x30, oidTlv(dataType));
    Bytes encAlg = o.form == Sm2Form::Gm1001    ? algNull(kSm2WithSm3)
                   : o.form == Sm2Form::GmOctet ? algNull(kSm2)
                                                : algNull(kSm2Sign);
    // sig is itself a DER SEQUENCE. Gm1001 places it directly in the SignerInfo; the other forms
    // wrap it in an OCTET STRING, so the reader has to accept both tags for SM2.
    Bytes encDigest = o.form == Sm2Form::Gm1001 ? sig : tlv(0x04, sig);
    // SignerInfo in its fixed field order: version 1, issuer and serial, digest algorithm,
    // signature algorithm, signature. It names the sm2sm2 certificate whatever o.certs holds,
    // which is how a message without its signer's certificate is made.
    Bytes signer = tlv(
        0x30, cat({{0x02, 0x01, 0x01}, issuerAndSerial(cert), algNull(kSm3), encAlg, encDigest}));
    Bytes certSet;
    for (const Bytes& c : o.certs.empty() ? std::vector<Bytes>{cert} : o.certs)
        certSet.insert(certSet.end(), c.begin(), c.end());
    // SignedData in its fixed order. The certificates' [0] is implicit: tag A0 stands in place of
    // the SET tag, so the concatenated certificates follow its header directly.
    Bytes sd = tlv(0x30, cat({{0x02, 0x01, 0x01},
                              tlv(0x31, algNull(kSm3)),
                              encap,
                              tlv(0xA0, certSet),
                              tlv(0x31, signer)}));
    return tlv(0x30, cat({oidTlv(gm ? kGmSigned : kP7Signed), tlv(0xA0, sd)}));
}

// `openssl smime -sign -noattr -binary` with an RSA signer.
Bytes smimeSign(const Bytes& content, bool attached, const std::string& md,
                const std::string& signer = "rsaleaf", const std::string& extra = "")
{
    // The files content.bin and smime.der are overwritten by each call. The result is read back
    // before returning, so consecutive calls do not disturb each other.
    OpensslPki& pki = OpensslPki::get();
    writeBytes(pki.path("content.bin"), content);
    // -binary keeps OpenSSL from converting line ends, so the signed bytes are exactly content.
    // -noattr makes the signature cover the content itself, and -nodetach embeds it. A non-empty
    // extra adds a second certificate beside the signer's.
    pki.run("smime -sign -noattr -binary -md " + md + (attached ? " -nodetach" : "") + " -in " +
            pki.path("content.bin") + " -signer " + pki.path(signer + ".pem") + " -inkey " +
            pki.path(signer + ".key") +
            (extra.empty() ? "" : " -certfile " + pki.path(extra + ".pem")) +
            " -outform DER -out " + pki.path("smime.der"));
    return readBytes(pki.path("smime.der"));
}

// Replaces the first occurrence of from by to (same length).
Bytes patched(Bytes in, const Bytes& from, const Bytes& to)
{
    // Equal lengths keep the enclosing DER lengths valid, so the patch changes just the field
    // under test; a longer replacement could also write past the end of the vector.
    auto it = std::search(in.begin(), in.end(), from.begin(), from.end());
    // A missing pattern fails the test without stopping it, since a fatal ASSERT cannot be used in
    // a function that returns a value. The input then comes back unchanged.
    EXPECT_NE(in.end(), it) << toHex(from);
    if (it != in.end())
        std::copy(to.begin(), to.end(), it);
    return in;
}

// The same for the last occurrence: the SignerInfo comes after the certificates.
Bytes patchedLast(Bytes in, const Bytes& from, const Bytes& to)
{
    auto it = std::find_end(in.begin(), in.end(), from.begin(), from.end());
    EXPECT_NE(in.end(), it) << toHex(from);
    if (it != in.end())
        std::copy(to.begin(), to.end(), it);
    return in;
}
}  // namespace

TEST(Pkcs7, CertificateBundle)
{
    OpensslPki& pki = OpensslPki::get();
    std::string conf = pki.path("ca.cnf");
    // openssl ca needs a certificate database and a CRL number file even to issue a CRL. The empty
    // database gives a CRL that revokes nothing.
    tqtest::writeFile(pki.path("index.txt"), "");
    tqtest::writeFile(pki.path("crlnumber"), "01\n");
    tqtest::writeFile(conf, "[ca]\ndefault_ca = d\n[d]\ndatabase = " + pki.path("index.txt") +
                                "\ncrlnumber = " + pki.path("crlnumber") +
                                "\ndefault_md = sha256\ndefault_crl_days = 30\n");
    pki.run("ca -config " + conf + " -gencrl -keyfile " + pki.path("rsaca.key") + " -cert " +
            pki.path("rsaca.pem") + " -out " + pki.path("crl.pem"));

    for (bool withCrl : {false, true})
    {
        SCOPED_TRACE(withCrl ? "with a CRL" : "certificates only");
        pki.run(std::string("crl2pkcs7 ") + (withCrl ? "-in " + pki.path("crl.pem") : "-nocrl") +
                " -certfile " + pki.path("rsaca.pem") + " -certfile " + pki.path("sm2ca.pem") +
                " -certfile " + pki.path("sm2rsa.pem") + " -outform DER -out " +
                pki.path("bundle.der"));
        Bytes der = readBytes(pki.path("bundle.der"));
        P7 p7;
        ASSERT_EQ(0, p7.parse(der));
        EXPECT_EQ(PKCS7_TYPE_SIGNED_DATA, pkcs7_get_type(p7.get()));
        // Starts at -1 so that the 0 expected below proves the call wrote the count.
        int count = -1;
        ASSERT_EQ(0, pkcs7_get_singer_info_count(p7.get(), &count));
        EXPECT_EQ(0, count);
        EXPECT_EQ(PKCS7_CONTENT_DETACHED, pkcs7_get_signed_data_content_type(p7.get()));

        // The certificate set: its raw bytes are the three certificates, and
        // each is in the chain, the SM2 ones as SM2 keys.
        const pkcs7_signed_data* sd = p7->signed_data;
        // Compares the contents of the set without its header, so this also fixes the order: the
        // -certfile order of the command above.
        EXPECT_EQ(toHex(cat({pki.der("rsaca"), pki.der("sm2ca"), pki.der("sm2rsa")})),
                  toHex(sd->certs_raw.p, sd->certs_raw.len));
        const char* names[] = {"rsaca", "sm2ca", "sm2rsa"};
        const mbedtls_x509_crt* c = &sd->certs;
        for (const char* name : names)
        {
            ASSERT_NE(nullptr, c);
            EXPECT_EQ(pki.der(name), Bytes(c->raw.p, c->raw.p + c->raw.len)) << name;
            c = c->next;
        }
        EXPECT_EQ(nullptr, c);
        // The second entry of the chain is sm2ca. An SM2 key is an EC key on a particular curve,
        // so this checks that it was not classed as a general EC key.
        EXPECT_EQ(SM_PK_SM2, mbedtls_pk_get_type(&sd->certs.next->pk));
        // A null raw pointer is the sign that the message held no CRL.
        EXPECT_EQ(withCrl, sd->crls.raw.p != nullptr);
        // Having no signers must be a failure: checking each signer in an empty list would
        // otherwise pass for any data.
        EXPECT_EQ(PKCS7_ERR_VERIFY_FAIL, pkcs7_verify_signed_data_detached(p7.get(), der.data(), 1))
            << "no signer, nothing verified";
    }
}

TEST(Pkcs7, RsaSignaturesWithoutSignedAttributes)
{
    // Four digests with the same RSA key; SHA-384 is refused by the reader and is tested in
    // ResultCodes.
    for (const char* md : {"sha1", "sha256", "sha512", "md5"})
    {
        SCOPED_TRACE(md);
        Bytes content = randomBytes(1000);
        P7 attached;
        ASSERT_EQ(0, attached.parse(smimeSign(content, true, md)));
        EXPECT_EQ(PKCS7_CONTENT_ATTACHED, pkcs7_get_signed_data_content_type(attached.get()));
        int count = 0;
        ASSERT_EQ(0, pkcs7_get_singer_info_count(attached.get(), &count));
        EXPECT_EQ(1, count);
        EXPECT_EQ(0, pkcs7_verify_signed_data(attached.get()));
        EXPECT_EQ(MBEDTLS_PK_RSA, attached->signed_data->signers->pk_type);

        P7 detached;
        ASSERT_EQ(0, detached.parse(smimeSign(content, false, md)));
        EXPECT_EQ(PKCS7_CONTENT_DETACHED, pkcs7_get_signed_data_content_type(detached.get()));
        EXPECT_EQ(
            0, pkcs7_verify_signed_data_detached(detached.get(), content.data(), content.size()));
        Bytes other = content;
        // Flips one bit in the middle of the 1000 bytes; the length stays the same, so just the
        // digest can reveal the change.
        other[500] ^= 1;
        EXPECT_EQ(PKCS7_ERR_VERIFY_FAIL,
                  pkcs7_verify_signed_data_detached(detached.get(), other.data(), other.size()));
        // A different code from a bad signature: asking for the embedded content of a detached
        // message is a format error, not a failed verification.
        EXPECT_EQ(PKCS7_ERR_INVALID_FORMAT, pkcs7_verify_signed_data(detached.get()))
            << "no content to verify";
    }
}

// Two certificates with the same serial number from different issuers: the
// signer's is the second of the set and is found by issuer and serial.
TEST(Pkcs7, SignerFoundByIssuerAndSerial)
{
    OpensslPki& pki = OpensslPki::get();
    Bytes content = randomBytes(64);
    Bytes der = smimeSign(content, true, "sha256", "rsaother", "rsaca");
    P7 p7;
    ASSERT_EQ(0, p7.parse(der));
    const mbedtls_x509_crt& first = p7->signed_data->certs;
    Bytes rsaca = pki.der("rsaca"), rsaother = pki.der("rsaother");
    // Precondition of the test: if the serials differed, a lookup by serial alone would also find
    // the right certificate and the test would prove nothing.
    ASSERT_EQ(first.serial.len, first.next->serial.len);
    ASSERT_EQ(0, memcmp(first.serial.p, first.next->serial.p, first.serial.len)) << "same serial";

    // Put the other root first, whatever order OpenSSL chose.
    Bytes set = cat({rsaca, rsaother});
    Bytes swapped = cat({rsaother, rsaca});
    // Both orders have the same total length, so exchanging the certificates in place leaves the
    // DER lengths valid. The signature covers the content and not the certificate set, so it still
    // holds. If the pattern is absent, the order is already the wanted one.
    auto it = std::search(der.begin(), der.end(), swapped.begin(), swapped.end());
    if (it != der.end())
        std::copy(set.begin(), set.end(), it);
    P7 ordered;
    ASSERT_EQ(0, ordered.parse(der));
    EXPECT_EQ(rsaca,
              Bytes(ordered->signed_data->certs.raw.p,
                    ordered->signed_data->certs.raw.p + ordered->signed_data->certs.raw.len));
    // Succeeds just when the second certificate's key is used: taking the first with a matching
    // serial would select rsaca's key and the signature would not verify.
    EXPECT_EQ(0, pkcs7_verify_signed_data(ordered.get()));
}

TEST(Pkcs7, Sm2SignedDataInEveryForm)
{
    const struct
    {
        const char* what;
        Sm2Form form;
    } forms[] = {
        {"GM/T 0010, bare signature (builder set 1001)", Sm2Form::Gm1001},
        {"GM/T 0010, SM2 algorithm, OCTET STRING (builder's other sets)", Sm2Form::GmOctet},
        {"PKCS#7, SM2 signature, OCTET STRING", Sm2Form::Pkcs7Sign}};
    for (const auto& f : forms)
    {
        SCOPED_TRACE(f.what);
        Bytes content = randomBytes(300);
        // One options object serves the three messages of a form; later steps change its fields,
        // so their order matters.
        Sm2Options o;
        o.form = f.form;
        P7 attached;
        ASSERT_EQ(0, attached.parse(sm2SignedData(content, o)));
        EXPECT_EQ(PKCS7_CONTENT_ATTACHED, pkcs7_get_signed_data_content_type(attached.get()));
        EXPECT_EQ(SM_PK_SM2, attached->signed_data->signers->pk_type);
        EXPECT_EQ(SM_MD_SM3, attached->signed_data->signers->md_type);
        // The digest algorithm appears twice, in the SignedData's set and in the SignerInfo, and
        // both must be read as SM3.
        EXPECT_EQ(SM_MD_SM3, attached->signed_data->digest_algos.md_type);
        EXPECT_EQ(0, pkcs7_verify_signed_data(attached.get()));

        o.attached = false;
        P7 detached;
        ASSERT_EQ(0, detached.parse(sm2SignedData(content, o)));
        EXPECT_EQ(PKCS7_CONTENT_DETACHED, pkcs7_get_signed_data_content_type(detached.get()));
        EXPECT_EQ(
            0, pkcs7_verify_signed_data_detached(detached.get(), content.data(), content.size()));
        // Changes the content after signing, with the parsed message left as it is. The next
        // message is built from this changed content.
        content[0] ^= 1;
        EXPECT_EQ(PKCS7_ERR_VERIFY_FAIL, pkcs7_verify_signed_data_detached(
                                             detached.get(), content.data(), content.size()));

        o.attached = true;
        o.signedOver = randomBytes(10);
        P7 wrong;
        // The parse succeeds although the signature does not match: it checks the structure, and
        // the signature is judged by the verify call.
        ASSERT_EQ(0, wrong.parse(sm2SignedData(content, o)));
        EXPECT_EQ(PKCS7_ERR_VERIFY_FAIL, pkcs7_verify_signed_data(wrong.get()));
    }
}

// Every result code of the reader, each from input that causes it.
TEST(Pkcs7, ResultCodes)
{
    OpensslPki& pki = OpensslPki::get();
    Bytes content = randomBytes(100);
    Bytes rsa = smimeSign(content, true, "sha256");
    Bytes sm2 = sm2SignedData(content);

    Bytes seqTooLong = rsa;
    seqTooLong.pop_back();  // the outer SEQUENCE now claims one byte more than given
    Bytes envelope = tlv(0x30, oidTlv(fromHex("2A864886F70D010703")));  // envelopedData
    Bytes notSeq = rsa;
    // Tag 31 is SET; the length and the contents remain valid, so the tag alone causes the
    // refusal.
    notSeq[0] = 0x31;
    // The content type is recognised but the [0] element is absent, hence a different code from
    // the unknown type above.
    Bytes signedNoContent = tlv(0x30, oidTlv(kP7Signed));
    Bytes dataOnly = tlv(0x30, cat({oidTlv(kP7Data), tlv(0xA0, tlv(0x04, content))}));

    // SignedData version 2, SignerInfo version 3, SHA-384, an unknown SM OID
    Bytes sdVersion2 = patched(rsa, fromHex("02010131"), fromHex("02010231"));
    Bytes sha384 = smimeSign(content, true, "sha384");
    // The last occurrence is needed because a certificate may carry the same signature OID;
    // patching that one would leave the SignerInfo intact.
    Bytes unknownAlg = patchedLast(sm2, kSm2WithSm3, fromHex("2A811CCF55018376"));
    Bytes sm2NoFinalArc = sm2SignedData(content,
                                        []
                                        {
                                            Sm2Options o;
                                            o.form = Sm2Form::Pkcs7Sign;
                                            return o;
                                        }());
    sm2NoFinalArc = patchedLast(sm2NoFinalArc, kSm2Sign, fromHex("2A811CCF5501822D02"));

    // RSA encryptedDigest as a bare SEQUENCE: the OCTET STRING header 04 82 01 00
    // of the 256-byte signature turned into 30 82 01 00.
    Bytes rsaBareSeq = patched(rsa, fromHex("04820100"), fromHex("30820100"));

    // The signer's certificate missing from the set: another one in its place.
    Sm2Options other;
    // The SignerInfo still names sm2sm2, so the message parses and the failure comes at
    // verification, when no certificate fits.
    other.certs = {pki.der("sm2ca")};
    Bytes noSignerCert = sm2SignedData(content, other);

    const struct
    {
        const char* what;
        Bytes der;
        int parse;
        int verify;  // when the parse succeeds
    } cases[] = {
        {"RSA attached", rsa, 0, 0},
        {"SM2 attached", sm2, 0, 0},
        {"SEQUENCE longer than the data", seqTooLong, PKCS7_ERR_LENGTH_MISMATCH, 0},
        {"not a SEQUENCE", notSeq, PKCS7_ERR_INVALID_FORMAT, 0},
        {"unknown content type", envelope, PKCS7_ERR_INVALID_FORMAT, 0},
        {"signedData without content", signedNoContent, PKCS7_ERR_BAD_INPUT_DATA, 0},
        {"SignedData version 2", sdVersion2, PKCS7_ERR_INVALID_VERSION, 0},
        {"SHA-384", sha384, PKCS7_ERR_INVALID_ALG, 0},
        {"unknown SM OID", unknownAlg, PKCS7_ERR_INVALID_ALG, 0},
        {"SM2 signature OID with another final arc", sm2NoFinalArc, PKCS7_ERR_INVALID_ALG, 0},
        {"RSA encryptedDigest bare SEQUENCE", rsaBareSeq,
         PKCS7_ERR_INVALID_FORMAT + MBEDTLS_ERR_ASN1_UNEXPECTED_TAG, 0},
        {"data, not signed data", dataOnly, 0, PKCS7_ERR_VERIFY_FAIL},
        {"signer certificate not in the set", noSignerCert, 0, PKCS7_ERR_INVALID_FORMAT},
    };
    for (const auto& c : cases)
    {
        P7 p7;
        ASSERT_EQ(c.parse, p7.parse(c.der)) << c.what;
        if (c.parse != 0)
        {
            // A failed parse must leave the context empty, with no partly filled signed data that
            // a caller could go on to use.
            EXPECT_EQ(PKCS7_TYPE_NONE, pkcs7_get_type(p7.get())) << c.what;
            continue;
        }
        EXPECT_EQ(c.verify, pkcs7_verify_signed_data(p7.get())) << c.what;
    }

    // Input and count refusals.
    P7 p7;
    // Null data, zero length and a null context are each refused with the same code before any
    // parsing.
    EXPECT_EQ(PKCS7_ERR_BAD_INPUT_DATA, pkcs7_parse(p7.get(), nullptr, 10));
    EXPECT_EQ(PKCS7_ERR_BAD_INPUT_DATA, pkcs7_parse(p7.get(), rsa.data(), 0));
    EXPECT_EQ(PKCS7_ERR_BAD_INPUT_DATA, pkcs7_parse(nullptr, rsa.data(), rsa.size()));
    ASSERT_EQ(0, p7.parse(dataOnly));
    int count = 0;
    // Plain data has no signers to count: the query returns an error instead of a count of 0,
    // unlike the certificate bundle, which is signed data and gives 0.
    EXPECT_EQ(PKCS7_ERR_INVALID_FORMAT, pkcs7_get_singer_info_count(p7.get(), &count));
    EXPECT_EQ(0, pkcs7_get_signed_data_content_type(p7.get()));
    EXPECT_EQ(PKCS7_TYPE_DATA, pkcs7_get_type(p7.get()));
    EXPECT_EQ(toHex(content), toHex(p7->data->content, p7->data->content_len));
    EXPECT_EQ(PKCS7_ERR_VERIFY_FAIL,
              pkcs7_verify_signed_data_detached(p7.get(), content.data(), 1));

    // A SignerInfo whose version is not 1, through its own parse.
    pkcs7_signer_info si;
    pkcs7_signer_info_init(&si);
    // This SignerInfo stops after issuer and serial. The version error is expected all the same,
    // so the version has to be checked before the missing fields are noticed.
    Bytes v3 = tlv(0x30, cat({{0x02, 0x01, 0x03}, issuerAndSerial(pki.der("sm2sm2"))}));
    EXPECT_EQ(PKCS7_ERR_INVALID_VERSION,
              pkcs7_signer_info_parse(&si, v3.data(), v3.data() + v3.size()));
    pkcs7_signer_info_free(&si);
    pkcs7_signer_info_init(&si);
    Bytes longer = v3;
    // One byte after the SEQUENCE, inside the range passed. The version is still 3, so getting the
    // length error shows that the length is checked before the version.
    longer.push_back(0);
    EXPECT_EQ(PKCS7_ERR_LENGTH_MISMATCH,
              pkcs7_signer_info_parse(&si, longer.data(), longer.data() + longer.size()));
    pkcs7_signer_info_free(&si);

    // A parse into a context that holds one replaces it.
    ASSERT_EQ(0, p7.parse(rsa));
    // The same call gave PKCS7_ERR_VERIFY_FAIL for plain data, so success here shows that the new
    // content is the one in use.
    EXPECT_EQ(0, pkcs7_verify_signed_data(p7.get()));
}

// Deeply nested encapsulated content is refused, not recursed into: four
// levels of signed data are read, more are not.
TEST(Pkcs7, NestingIsBounded)
{
    Bytes inner = tlv(0x30, cat({oidTlv(kP7Data), tlv(0xA0, tlv(0x04, {1, 2, 3}))}));
    for (int depth = 1; depth <= 20; depth++)
    {
        // Minimal signed data around the previous message: version 1, an empty digest set, the
        // encapsulated content and an empty signer set. Certificates are optional and left out.
        Bytes sd = tlv(0x30, cat({{0x02, 0x01, 0x01}, tlv(0x31, {}), inner, tlv(0x31, {})}));
        // inner grows by one level per pass, so at depth 3 the message is three signed-data layers
        // around the plain data.
        inner = tlv(0x30, cat({oidTlv(kP7Signed), tlv(0xA0, sd)}));
        P7 p7;
        int ret = p7.parse(inner);
        // Tests both sides of the limit: depth 4 is accepted, depth 5 is the first refusal, and
        // depths up to 20 must give the same code.
        if (depth <= 4)
        {
            EXPECT_EQ(0, ret) << depth;
        }
        else
        {
            EXPECT_EQ(PKCS7_ERR_INVALID_FORMAT, ret) << depth;
        }
    }
}

// Every prefix of valid input is refused, and byte changes anywhere never
// read outside the input (each case in a buffer of exactly its size, so that
// the sanitizer pass sees any overread).
TEST(Pkcs7, TruncatedAndMalformedInput)
{
    OpensslPki& pki = OpensslPki::get();
    Bytes content = randomBytes(77);
    pki.run("crl2pkcs7 -nocrl -certfile " + pki.path("sm2ca.pem") + " -certfile " +
            pki.path("rsaca.pem") + " -outform DER -out " + pki.path("bundle2.der"));
    // Three shapes of input: RSA signed data, SM2 signed data and a bundle without signers, so
    // that the cuts and changes below reach the different branches of the reader.
    const Bytes fixtures[] = {smimeSign(content, true, "sha256"), sm2SignedData(content),
                              readBytes(pki.path("bundle2.der"))};
    // A fixed start value makes the generator below yield the same numbers on each run, although
    // the fixtures contain random content.
    unsigned seed = 12345;
    for (const Bytes& der : fixtures)
    {
        // Runs from the empty input to one byte short of the whole message; the complete message
        // is left out because it is valid.
        for (size_t n = 0; n < der.size(); n++)
        {
            std::unique_ptr<unsigned char[]> exact(new unsigned char[n + 1]);
            memcpy(exact.get(), der.data(), n);
            P7 p7;
            ASSERT_NE(0, pkcs7_parse(p7.get(), exact.get(), n)) << "prefix " << n;
        }
        for (int round = 0; round < 400; round++)
        {
            Bytes m = der;
            // One to three changed bytes per round: rounds 0, 1 and 2 change 1, 2 and 3 bytes, and
            // round 3 starts again at 1.
            for (int k = 0; k < 1 + round % 3; k++)
            {
                // Linear congruential step; unsigned arithmetic wraps, so the overflow is well
                // defined.
                seed = seed * 1103515245u + 12345u;
                // The lowest bits of such a generator repeat after very few steps, so the position
                // skips the low 8 bits and the new value comes from the top byte. The new byte may
                // equal the old one, which leaves it unchanged.
                size_t at = (seed >> 8) % m.size();
                m[at] = static_cast<unsigned char>(seed >> 24);
            }
            std::unique_ptr<unsigned char[]> exact(new unsigned char[m.size()]);
            memcpy(exact.get(), m.data(), m.size());
            P7 p7;
            // A changed message may still parse, for instance when the change falls inside the
            // content or the signature, so neither outcome is asserted.
            if (pkcs7_parse(p7.get(), exact.get(), m.size()) == 0)
            {
                // Results are ignored on purpose: a change in a certificate field that is not used
                // here could leave the signature valid. The calls are made so that the later
                // stages also run over the changed data.
                pkcs7_verify_signed_data(p7.get());
                pkcs7_verify_signed_data_detached(p7.get(), content.data(), content.size());
                pkcs7_get_signed_data_content_type(p7.get());
            }
        }
    }
}
