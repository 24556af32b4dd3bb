// The provider's DER codec against OpenSSL: element headers as asn1parse reads
// them, PKCS#8 RSA and DSA keys byte for byte as `openssl pkcs8` writes them
// and their values as `openssl pkey -text` prints them, the PKCS#1
// DigestInfo as OpenSSL recovers it from a signature, and the CFCA envelope
// as `openssl asn1parse -genconf` builds it. Every truncation and every
// overlong element of these inputs is refused; each decode reads from a heap
// copy of exactly the length given, so that AddressSanitizer sees any read
// outside it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "P11TestUtil.h"
#include "TestDer.h"
#include "der/BerCodec.h"
#include "der/BerPrivateKey.h"
#include "der/CfcaEnvelope.h"

using namespace p11test;

namespace
{
// What an encoder allocated, freed at the end of the test.
struct Owned
{
    // The encoders fill p through its address and it is released with free, so an Owned takes one
    // allocation in its life. A second successful encode into the same object would lose the first
    // buffer, and a copy of the object would free p twice.
    CK_BYTE* p = nullptr;
    CK_ULONG len = 0;
    ~Owned() { free(p); }
    Bytes bytes() const { return p == nullptr ? Bytes() : Bytes(p, p + len); }
};

// Attribute entries a decoder built.
struct Entries
{
    // Slots start as null and a decoder writes a pointer into each one it is given. The vector is
    // never resized after construction, so the slot addresses from at() stay valid during the
    // decode.
    std::vector<attr_entry*> e;
    explicit Entries(size_t n) : e(n, nullptr) {}
    ~Entries()
    {
        // Slots that no decoder filled are passed here as null, for example the last four of eight
        // when a DSA key is decoded.
        for (attr_entry* a : e)
            free_attribute_wiped(a);
    }
    attr_entry** at(size_t i) { return &e[i]; }
    // Reads through e[i], so call it only for a slot that a successful decode has filled. An entry
    // without a value gives empty Bytes.
    Bytes value(size_t i) const
    {
        const CK_BYTE* v = static_cast<const CK_BYTE*>(e[i]->pValue);
        return v == nullptr ? Bytes() : Bytes(v, v + e[i]->ulValueLen);
    }
};

// Arguments in order: length only, where the buffer goes, where the element's length goes, the
// content and its length. With length only set to CK_TRUE the buffer argument may be null, as the
// tests use it.
typedef CK_RV (*Encoder)(CK_BBOOL, CK_BYTE**, CK_ULONG*, const CK_BYTE*, CK_ULONG);
// Arguments in order: the input and its length, then where to store the start of the content, the
// length of the content and the length of the whole element. For 02 01 05 the two lengths are 1
// and 3.
typedef CK_RV (*Decoder)(const CK_BYTE*, CK_ULONG, const CK_BYTE**, CK_ULONG*, CK_ULONG*);

// Pairs an element's tag with its encoder and decoder, so that one test body runs over the three
// kinds.
struct Kind
{
    const char* name;  // as asn1parse names it
    CK_BYTE tag;
    Encoder encode;
    Decoder decode;
};

const Kind kKinds[] = {
    {"INTEGER", 0x02, ber_encode_INTEGER, ber_decode_INTEGER},
    {"OCTET STRING", 0x04, ber_encode_OCTET_STRING, ber_decode_OCTET_STRING},
    {"SEQUENCE", 0x30, ber_encode_SEQUENCE, ber_decode_SEQUENCE},
};

using tqtest::Cat;
using tqtest::Tlv;

// A content of n bytes that is valid DER inside an element of the tag: an
// INTEGER beginning 01, any bytes in an OCTET STRING, one OCTET STRING inside
// a SEQUENCE.
Bytes ContentOf(CK_BYTE tag, size_t n)
{
    Bytes c(n);
    for (size_t i = 0; i < n; ++i)
        c[i] = static_cast<CK_BYTE>(i * 7 + 1);
    // The first byte must have its top bit clear, otherwise the encoder puts a 00 in front and the
    // element is one byte longer than the n the tests expect.
    if (tag == BER_TAG_INTEGER && n > 0)
        c[0] = 0x01;
    if (tag == BER_TAG_SEQUENCE && n > 0)
    {
        // Finds the header size whose header and content together fill exactly n. For 255, two
        // header bytes would leave 253, which needs three, so header 3 with 252 bytes fits. Some
        // sizes have no answer: 130 would leave 128 or 127, which need three and two header bytes.
        // n must be at least 2, since n - header would wrap below that.
        for (size_t header = 2; header <= 5; ++header)
            if (ber_header_length(n - header) == header)
                return Tlv(BER_TAG_OCTET_STRING, Bytes(c.begin(), c.end() - header));
        ADD_FAILURE() << "no inner element of " << n << " bytes";
    }
    return c;
}

// The decoder on a heap copy of exactly n bytes of data.
template <typename F>
CK_RV OnCopy(const Bytes& data, size_t n, F decode)
{
    // The copy is destroyed on return, so a pointer that the decoder stored into it must not be
    // followed afterwards. Callers look at such pointers inside the callback, or decode again on a
    // buffer that lives longer. n must not exceed data.size(), and an n of 0 hands the decoder a
    // null pointer.
    Bytes copy(data.begin(), data.begin() + n);
    return decode(copy.empty() ? nullptr : copy.data(), static_cast<CK_ULONG>(n));
}

// Every prefix of data shorter than it is refused with the code.
void EveryTruncationRefused(const Bytes& data, CK_RV code,
                            const std::function<CK_RV(const CK_BYTE*, CK_ULONG)>& decode)
{
    // Starts at the empty prefix, which reaches the decoder as null with length 0. A failed
    // ASSERT_EQ leaves this helper but not the test that called it.
    for (size_t n = 0; n < data.size(); ++n)
        ASSERT_EQ(code, OnCopy(data, n, decode)) << "prefix of " << n << " of " << data.size();
}

// ---- OpenSSL's keys, made once per test program ----

// The value after "label:" in `openssl pkey -text`: the hex lines below it, or
// the hex in "(0x...)" on its line.
Bytes TextValue(const std::string& text, const std::string& label)
{
    // The newline in front ties the label to the start of a line, so a label as short as P cannot
    // match in the middle of another word. A label on the very first line of the text would not be
    // found.
    size_t at = text.find("\n" + label + ":");
    if (at == std::string::npos)
    {
        ADD_FAILURE() << label << " not in\n" << text;
        return Bytes();
    }
    size_t eol = text.find('\n', at + 1);
    std::string line = text.substr(at + 1, eol - at - 1);
    size_t paren = line.find("(0x");
    if (paren != std::string::npos)
    {
        std::string hex = line.substr(paren + 3, line.find(')') - paren - 3);
        // A number is printed without a leading zero digit, so it can have an odd count of digits:
        // 65537 appears as 0x10001 and becomes 010001, the bytes 01 00 01.
        if (hex.size() % 2)
            hex = "0" + hex;
        return FromHex(hex);
    }
    std::string hex;
    // The lines of a value are indented and the next label is not, so the first line without a
    // leading space ends the value. Indentation and the colons between bytes stay in the string
    // that FromHex gets.
    for (size_t pos = eol + 1; pos < text.size() && text[pos] == ' ';)
    {
        size_t end = text.find('\n', pos);
        hex += text.substr(pos, end - pos);
        pos = end + 1;
    }
    return FromHex(hex);
}

// Drops leading zero bytes but keeps the last byte, so 00 c3 becomes c3 while 00 00 becomes 00. An
// empty input stays empty.
Bytes StripZeros(const Bytes& b)
{
    size_t i = 0;
    while (i + 1 < b.size() && b[i] == 0)
        ++i;
    return Bytes(b.begin() + i, b.end());
}

// The attribute borrows the bytes of v, so v must outlive it and must not be resized meanwhile.
// The const_cast is there because pValue in CK_ATTRIBUTE is a pointer to non-const.
CK_ATTRIBUTE Attr(CK_ATTRIBUTE_TYPE type, const Bytes& v)
{
    return CK_ATTRIBUTE{type, const_cast<CK_BYTE*>(v.data()), v.size()};
}

// The order here, in kRsaTypes and in the argument lists of the RSA encoder and decoder is the
// same. One index i therefore names the same component in Key::raw, in the parts given to
// EncodeKey and in Entries.
const char* const kRsaLabels[8] = {"modulus", "publicExponent", "privateExponent", "prime1",
                                   "prime2",  "exponent1",      "exponent2",       "coefficient"};
const CK_ATTRIBUTE_TYPE kRsaTypes[8] = {CKA_MODULUS,    CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT,
                                        CKA_PRIME_1,    CKA_PRIME_2,         CKA_EXPONENT_1,
                                        CKA_EXPONENT_2, CKA_COEFFICIENT};
// Same rule as for RSA: labels, types and arguments of the DSA functions share one order, with the
// private value last.
const char* const kDsaLabels[4] = {"P", "Q", "G", "priv"};
const CK_ATTRIBUTE_TYPE kDsaTypes[4] = {CKA_PRIME, CKA_SUBPRIME, CKA_BASE, CKA_VALUE};

struct Key
{
    std::string name;  // the PEM file in the scratch folder
    bool rsa;
    std::string text;        // `openssl pkey -text`
    Bytes pkcs8;             // `openssl pkcs8 -topk8 -nocrypt -outform DER`
    std::vector<Bytes> raw;  // the components as printed (DER INTEGER contents)

    // The PEM file must exist before this runs. The text and the PKCS#8 file both come from that
    // one PEM, so the printed components and the DER bytes describe the same key.
    Key(const std::string& n, bool isRsa) : name(n), rsa(isRsa)
    {
        text = Openssl("pkey -in " + name + ".pem -noout -text");
        Openssl("pkcs8 -topk8 -nocrypt -outform DER -in " + name + ".pem -out " + name + ".p8");
        pkcs8 = ReadBytes(Scratch(name + ".p8"));
        // The components keep the leading 00 that OpenSSL prints when the top bit is set, which is
        // what makes raw comparable with decoded INTEGER contents.
        for (int i = 0; i < (rsa ? 8 : 4); ++i)
            raw.push_back(TextValue(text, rsa ? kRsaLabels[i] : kDsaLabels[i]));
    }
};

// Holds the generated keys by position: 0 is the 1024-bit RSA key, 1 the 2048-bit RSA key and 2
// the DSA key. Tests index all[0] and all[2] directly, so a new key belongs at the end.
struct Keys
{
    std::vector<Key> all;
    static Keys& get()
    {
        // The static local runs the constructor on the first call only. Later tests reuse the keys
        // and the PEM files, which matters because generating DSA parameters is slow.
        static Keys k;
        return k;
    }

private:
    Keys()
    {
        Openssl("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out rsa1024.pem");
        Openssl("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa2048.pem");
        // DSA needs two steps: the domain parameters P, Q and G first, then a key made from them.
        // The second command reads the file that the first one wrote.
        Openssl("genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:2048 -out dsa.param");
        Openssl("genpkey -paramfile dsa.param -out dsa2048.pem");
        all.emplace_back("rsa1024", true);
        all.emplace_back("rsa2048", true);
        all.emplace_back("dsa2048", false);
    }
};

// out needs eight slots, one for each component in the order of kRsaTypes.
CK_RV DecodeRsa(const CK_BYTE* p, CK_ULONG n, Entries& out)
{
    return ber_decode_RSAPrivateKey(p, n, out.at(0), out.at(1), out.at(2), out.at(3), out.at(4),
                                    out.at(5), out.at(6), out.at(7));
}

CK_RV DecodeDsa(const CK_BYTE* p, CK_ULONG n, Entries& out)
{
    return ber_decode_DSAPrivateKey(p, n, out.at(0), out.at(1), out.at(2), out.at(3));
}

// The decoder of the key's kind on bytes, with fresh entries each time.
CK_RV DecodeKey(bool rsa, const CK_BYTE* p, CK_ULONG n)
{
    // The entries go out of scope on return, so whatever the decoder had built is released on
    // success and on failure. That lets the truncation tests call this for each prefix without
    // piling up memory.
    Entries e(8);
    return rsa ? DecodeRsa(p, n, e) : DecodeDsa(p, n, e);
}

// Expects eight parts for an RSA key and four for a DSA key, in the order of the type tables. Of k
// only the kind is used, so parts may hold values that have nothing to do with that key.
CK_RV EncodeKey(const Key& k, const std::vector<Bytes>& parts, CK_BBOOL length_only, Owned* out)
{
    // The addresses of the elements are taken only after the loop, because push_back may move the
    // vector's storage.
    std::vector<CK_ATTRIBUTE> a;
    for (size_t i = 0; i < parts.size(); ++i)
        a.push_back(Attr(k.rsa ? kRsaTypes[i] : kDsaTypes[i], parts[i]));
    if (k.rsa)
        return ber_encode_RSAPrivateKey(length_only, &out->p, &out->len, &a[0], &a[1], &a[2], &a[3],
                                        &a[4], &a[5], &a[6], &a[7]);
    return ber_encode_DSAPrivateKey(length_only, &out->p, &out->len, &a[0], &a[1], &a[2], &a[3]);
}

// ---- element headers ----

struct HeaderCase
{
    size_t content;
    const char* header;  // the length bytes
};

// Sizes on both sides of each change of length form: 127 still fits the single byte 7f, 128 needs
// 81 80, 256 needs 82 01 00 and 65536 needs 83 01 00 00. Zero is the shortest content possible.
const HeaderCase kHeaders[] = {
    {0, "00"},       {127, "7f"},       {128, "8180"},       {255, "81ff"},
    {256, "820100"}, {65535, "82ffff"}, {65536, "83010000"},
};

TEST(BerElements, EncodersWriteTheLengthFormsThatOpensslReads)
{
    // Captures the header length, the content length, primitive or constructed, and the type name.
    // The name must start and end with a capital, so the padding that asn1parse prints after
    // INTEGER or OCTET STRING is left out of the match.
    std::regex first(R"(^\s*0:d=0\s+hl=(\d+)\s+l=\s*(\d+)\s+(prim|cons):\s*([A-Z][A-Z ]*[A-Z]))");
    for (const Kind& kind : kKinds)
        for (const HeaderCase& c : kHeaders)
        {
            SCOPED_TRACE(std::string(kind.name) + " of " + std::to_string(c.content));
            Bytes content = ContentOf(kind.tag, c.content);
            Bytes header = Cat({{kind.tag}, FromHex(c.header)});
            // The length query runs first with no buffer at all, and its answer is later compared
            // with the length of the real encoding. A caller that allocates by the queried length
            // depends on the two being equal.
            CK_ULONG queried = 0;
            ASSERT_EQ(CKR_OK,
                      kind.encode(CK_TRUE, nullptr, &queried, content.data(), content.size()));
            Owned e;
            ASSERT_EQ(CKR_OK, kind.encode(CK_FALSE, &e.p, &e.len, content.data(), content.size()));
            EXPECT_EQ(header.size() + c.content, e.len);
            EXPECT_EQ(e.len, queried);
            EXPECT_EQ(Hex(Cat({header, content})), Hex(e.bytes()));

            WriteBytes(Scratch("element.der"), e.bytes());
            std::string parsed = Openssl("asn1parse -inform DER -in element.der");
            std::smatch m;
            ASSERT_TRUE(std::regex_search(parsed, m, first)) << parsed.substr(0, 200);
            EXPECT_EQ(std::to_string(header.size()), m[1].str());
            EXPECT_EQ(std::to_string(c.content), m[2].str());
            EXPECT_EQ(kind.name, m[4].str());
            // An INTEGER must have at least one content byte, so the empty one is not valid DER
            // and is left out of the check for BAD.
            if (c.content > 0)
            {
                EXPECT_EQ(std::string::npos, parsed.find("BAD")) << parsed.substr(0, 200);
            }

            const CK_BYTE* got = nullptr;
            CK_ULONG len = 0, field = 0;
            ASSERT_EQ(CKR_OK, kind.decode(e.p, e.len, &got, &len, &field));
            // The decoder returns a pointer into its input and makes no copy: the content begins
            // right behind the header, 2 bytes in for a content of 127 and 5 bytes in for 65536.
            EXPECT_EQ(e.p + header.size(), got);
            EXPECT_EQ(c.content, len);
            EXPECT_EQ(e.len, field);
        }
}

TEST(BerElements, ContentsBeyondThreeLengthBytesAreRefused)
{
    // 16777216 is 2 to the power 24, one more than the largest length that three bytes can hold,
    // ff ff ff or 16777215.
    Bytes big(16777216, 0x01);
    for (const Kind& kind : kKinds)
    {
        SCOPED_TRACE(kind.name);
        // Both modes must refuse, so that a length query never promises a size that the real
        // encoding then cannot deliver.
        for (CK_BBOOL lengthOnly : {CK_TRUE, CK_FALSE})
        {
            Owned e;
            EXPECT_EQ(CKR_FUNCTION_FAILED,
                      kind.encode(lengthOnly, &e.p, &e.len, big.data(), big.size()));
            EXPECT_EQ(nullptr, e.p);
        }
        Owned e;
        // One byte less is the largest content that is accepted, which places the limit exactly.
        // Only the five header bytes are compared, as the content is 16 MB.
        ASSERT_EQ(CKR_OK, kind.encode(CK_FALSE, &e.p, &e.len, big.data(), big.size() - 1));
        EXPECT_EQ(Hex(Bytes{kind.tag, 0x83, 0xff, 0xff, 0xff}), Hex(e.p, 5));
    }
    // An INTEGER whose top bit is set needs one byte more.
    big[0] = 0x80;
    // The content is now 16777215 bytes and would fit by itself, but the 00 in front makes it
    // 16777216. The limit has to be checked after the sign byte is counted.
    CK_ULONG len = 0;
    EXPECT_EQ(CKR_FUNCTION_FAILED,
              ber_encode_INTEGER(CK_TRUE, nullptr, &len, big.data(), big.size() - 1));
}

TEST(BerElements, IntegersGetTheSignByteOfDer)
{
    // The encoder takes its input as an unsigned number. 80 gets a 00 in front and becomes 02 02
    // 00 80, while 00 80 already has one and gets no second. Zero stays a single 00 byte.
    struct Case
    {
        const char* value;
        const char* element;
    } cases[] = {
        {"01", "020101"},       {"7f", "02017f"},     {"80", "02020080"},
        {"ff01", "020300ff01"}, {"0080", "02020080"}, {"00", "020100"},
    };
    for (const Case& c : cases)
    {
        Bytes v = FromHex(c.value);
        Owned e;
        ASSERT_EQ(CKR_OK, ber_encode_INTEGER(CK_FALSE, &e.p, &e.len, v.data(), v.size()));
        EXPECT_EQ(c.element, Hex(e.bytes())) << c.value;
    }
}

TEST(BerElements, DecodersRefuseWhatTheyCannotRead)
{
    struct Case
    {
        const char* element;  // the tag is replaced by each kind's
        CK_RV rv;
        // On success, field is the header plus the content. In TT 82 00 01 05 05 the header takes
        // 4 bytes and the content 1, so field is 5 and the last 05 lies outside the element.
        size_t content, field;
    } cases[] = {
        {"TT00", CKR_OK, 0, 2},
        {"TT0105", CKR_OK, 1, 3},
        {"TT810105", CKR_OK, 1, 4},  // BER's longer forms are read
        {"TT8200010505", CKR_OK, 1, 5},
        {"TT830000010505", CKR_OK, 1, 6},
        {"TT0205aa", CKR_OK, 2, 4},  // bytes after the element are not its own
        {"TT80050000", CKR_FUNCTION_FAILED, 0, 0},
        {"TT840000000105", CKR_FUNCTION_FAILED, 0, 0},
        {"TT85000000000105", CKR_FUNCTION_FAILED, 0, 0},
        {"TT", CKR_FUNCTION_FAILED, 0, 0},
        {"TT81", CKR_FUNCTION_FAILED, 0, 0},
        {"TT8201", CKR_FUNCTION_FAILED, 0, 0},
        {"TT02aa", CKR_FUNCTION_FAILED, 0, 0},
        {"TT81ff"
         "00",
         CKR_FUNCTION_FAILED, 0, 0},
        {"TT83ffffff00", CKR_FUNCTION_FAILED, 0, 0},
    };
    Decoder decoders[] = {ber_decode_INTEGER, ber_decode_OCTET_STRING, ber_decode_SEQUENCE,
                          ber_decode_OBJECT_IDENTIFIER};
    CK_BYTE tags[] = {0x02, 0x04, 0x30, 0x06};
    for (int d = 0; d < 4; ++d)
        for (const Case& c : cases)
        {
            // The two characters TT are a placeholder and not hex, so they have to be replaced
            // before FromHex sees the string.
            std::string hex = c.element;
            char t[3];
            snprintf(t, sizeof t, "%02x", tags[d]);
            hex.replace(0, 2, t);
            Bytes in = FromHex(hex);
            SCOPED_TRACE(hex);
            const CK_BYTE* got = nullptr;
            // 99 is a length that no case produces, so finding it unchanged after a failure shows
            // that the decoder did not write to its outputs.
            CK_ULONG len = 99, field = 99;
            CK_RV rv = OnCopy(in, in.size(),
                              [&](const CK_BYTE* p, CK_ULONG n)
                              { return decoders[d](p, n, &got, &len, &field); });
            EXPECT_EQ(c.rv, rv);
            if (rv == CKR_OK)
            {
                EXPECT_EQ(c.content, len);
                EXPECT_EQ(c.field, field);
            }
            else
            {
                EXPECT_EQ(99u, len);  // nothing stored on a failure
                EXPECT_EQ(99u, field);
            }
            // Another tag, and no element at all.
            in[0] ^= 0x01;
            EXPECT_EQ(CKR_FUNCTION_FAILED, decoders[d](in.data(), in.size(), &got, &len, &field));
            // A null input with a nonzero length must be refused on the pointer, since the length
            // alone would allow a read.
            EXPECT_EQ(CKR_FUNCTION_FAILED, decoders[d](nullptr, 4, &got, &len, &field));
        }
}

TEST(BerElements, BitStringsSkipTheirUnusedBitsOctet)
{
    Bytes in = FromHex("030400abcdef");
    const CK_BYTE* bits = nullptr;
    CK_ULONG declared = 0, field = 0;
    ASSERT_EQ(CKR_OK, pass_bit_string(in.data(), in.size(), &bits, &declared, &field));
    // Three bytes are skipped: tag, length and the octet that counts unused bits.
    EXPECT_EQ(in.data() + 3, bits);
    // The declared length still includes the unused-bits octet, although the pointer is already
    // past it. The bits themselves are therefore declared - 1 bytes, here 3 for ab cd ef.
    EXPECT_EQ(4u, declared);
    EXPECT_EQ(6u, field);
    EveryTruncationRefused(in, CKR_FUNCTION_FAILED,
                           [&](const CK_BYTE* p, CK_ULONG n)
                           { return pass_bit_string(p, n, &bits, &declared, &field); });
    // In turn: no room for the unused-bits octet, a declared 3 with only 2 bytes there, the tag of
    // an OCTET STRING on an otherwise complete element, and the length byte 80.
    for (const char* bad : {"0300", "0303aabb", "0403000102", "0380"})
    {
        Bytes b = FromHex(bad);
        EXPECT_EQ(CKR_FUNCTION_FAILED,
                  pass_bit_string(b.data(), b.size(), &bits, &declared, &field))
            << bad;
    }
}

// ---- fixed encodings ----

TEST(BerFixedEncodings, AreWhatOpensslEncodes)
{
    struct Case
    {
        const char* genstr;
        const CK_BYTE* bytes;
        CK_ULONG len;
    } cases[] = {
        {"OID:rsaEncryption", ber_rsaEncryption, ber_rsaEncryptionLen},
        {"OID:1.2.840.10040.4.1", ber_idDSA, ber_idDSALen},
    };
    // The tables hold whole elements and not just the OID's content: 2 header bytes and 9 of
    // content make 11 here, and 2 and 7 make 9 for DSA.
    EXPECT_EQ(11u, ber_rsaEncryptionLen);
    EXPECT_EQ(9u, ber_idDSALen);
    for (const Case& c : cases)
    {
        Openssl(std::string("asn1parse -genstr '") + c.genstr + "' -noout -out fixed.der");
        EXPECT_EQ(Hex(ReadBytes(Scratch("fixed.der"))), Hex(c.bytes, c.len)) << c.genstr;
    }
    tqtest::writeFile(Scratch("algid.cnf"),
                      "asn1 = SEQUENCE:alg\n[alg]\nalgorithm = OID:rsaEncryption\n"
                      "parameters = NULL\n");
    Openssl("asn1parse -genconf algid.cnf -noout -out algid.der");
    EXPECT_EQ(Hex(ReadBytes(Scratch("algid.der"))),
              Hex(ber_AlgIdRSAEncryption, ber_AlgIdRSAEncryptionLen));
    // 2 bytes of SEQUENCE header, 11 of OID and 2 for the NULL, 05 00.
    EXPECT_EQ(15u, ber_AlgIdRSAEncryptionLen);
}

// The DigestInfo that the RSA mechanisms build: the table's AlgorithmIdentifier
// and the digest as OCTET STRING in a SEQUENCE.
Bytes DigestInfo(const CK_BYTE* alg, CK_ULONG algLen, const Bytes& digest)
{
    // Both buffers belong to this function, and the result is a copy made before they are freed.
    // The checks below are EXPECT because ASSERT can only be used in a function that returns void.
    Owned octet, seq;
    EXPECT_EQ(CKR_OK, ber_encode_OCTET_STRING(CK_FALSE, &octet.p, &octet.len, digest.data(),
                                              digest.size()));
    Bytes content = Cat({Bytes(alg, alg + algLen), octet.bytes()});
    EXPECT_EQ(CKR_OK,
              ber_encode_SEQUENCE(CK_FALSE, &seq.p, &seq.len, content.data(), content.size()));
    return seq.bytes();
}

TEST(BerFixedEncodings, DigestInfoIsWhatOpensslSignsWithPkcs1)
{
    struct Case
    {
        const char* md;
        const CK_BYTE* alg;
        CK_ULONG len;
        // The expected length is written out separately from the exported one, so a wrong length
        // is reported as such and not just as a differing signature. For sha1 it is 2 for the
        // SEQUENCE header, 7 for the OID and 2 for the NULL, 11 in all.
        CK_ULONG tableLen;
    } cases[] = {
        {"md5", ber_AlgMd5, ber_AlgMd5Len, 14},
        {"sha1", ber_AlgSha1, ber_AlgSha1Len, 11},
        {"sha256", ber_AlgSha256, ber_AlgSha256Len, 15},
        {"sha384", ber_AlgSha384, ber_AlgSha384Len, 15},
        {"sha512", ber_AlgSha512, ber_AlgSha512Len, 15},
    };
    // Called for its side effect: it makes sure that rsa2048.pem is in the scratch folder, even
    // when this test runs alone.
    Keys::get();
    tqtest::writeFile(Scratch("signed.txt"), "the data that is signed\n");
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.md);
        EXPECT_EQ(c.tableLen, c.len);
        std::string md = c.md;
        Openssl("dgst -" + md + " -binary -out digest.bin signed.txt");
        Openssl("dgst -" + md + " -sign rsa2048.pem -out signature.bin signed.txt");
        // Recovery undoes the RSA operation and strips the PKCS#1 padding, which leaves the
        // DigestInfo that was signed. The digest is computed separately above, so the two sides
        // meet only in the final comparison.
        Openssl("pkeyutl -verifyrecover -inkey rsa2048.pem -in signature.bin -out recovered.bin");
        EXPECT_EQ(Hex(ReadBytes(Scratch("recovered.bin"))),
                  Hex(DigestInfo(c.alg, c.len, ReadBytes(Scratch("digest.bin")))));
    }
    // OpenSSL 3 has no MD2; the DigestInfo prefix of PKCS#1 (RFC 8017, 9.2).
    EXPECT_EQ(14u, ber_AlgMd2Len);
    // The length byte 20 in the expected prefix is 32: 14 for the identifier, 2 for the OCTET
    // STRING header and 16 for this digest. The digest's value does not matter, only its size.
    Bytes digest(16, 0x5a);
    EXPECT_EQ("3020300c06082a864886f70d020205000410" + Hex(digest),
              Hex(DigestInfo(ber_AlgMd2, ber_AlgMd2Len, digest)));
}

// ---- PKCS#8 private keys ----

TEST(BerPrivateKeys, EncodedKeysAreWhatOpensslWritesAndReadsBack)
{
    for (const Key& k : Keys::get().all)
    {
        SCOPED_TRACE(k.name);
        // The components as a token holds them: no leading zero byte, so that
        // every top bit set asks for DER's sign byte.
        std::vector<Bytes> parts;
        for (const Bytes& r : k.raw)
            parts.push_back(StripZeros(r));
        // Guards the point of the test: the first component, the modulus or P, must really need a
        // sign byte. Without one, an encoder that forgot the 00 could pass.
        ASSERT_EQ(0x80, parts[0][0] & 0x80) << "a modulus or prime with its top bit set";
        Owned query, der;
        ASSERT_EQ(CKR_OK, EncodeKey(k, parts, CK_TRUE, &query));
        ASSERT_EQ(CKR_OK, EncodeKey(k, parts, CK_FALSE, &der));
        // The query leaves query.p null and fills only the length, which must match the real
        // encoding.
        EXPECT_EQ(query.len, der.len);
        EXPECT_EQ(Hex(k.pkcs8), Hex(der.bytes()));
        WriteBytes(Scratch("ours.der"), der.bytes());
        EXPECT_EQ(k.text, Openssl("pkey -inform DER -in ours.der -noout -text"));
    }
}

TEST(BerPrivateKeys, EncodersRefuseComponentsTheyCannotWrite)
{
    // The first key is RSA, so there are eight components to replace. Its own values fill the
    // other positions, so that the oversized one is the sole reason to refuse.
    const Key& k = Keys::get().all[0];
    std::vector<Bytes> parts = k.raw;
    Bytes huge(16777216, 0x01);
    for (size_t i = 0; i < parts.size(); ++i)
    {
        std::vector<Bytes> p = parts;
        p[i] = huge;
        Owned out;
        EXPECT_EQ(CKR_FUNCTION_FAILED, EncodeKey(k, p, CK_TRUE, &out)) << i;
        EXPECT_EQ(CKR_FUNCTION_FAILED, EncodeKey(k, p, CK_FALSE, &out)) << i;
        EXPECT_EQ(nullptr, out.p);
    }
    // Components that fit one by one but not together.
    std::vector<Bytes> p(8, Bytes(3000000, 0x01));
    // Eight components of 3000000 bytes make 24000000, past the 16777215 that the enclosing
    // SEQUENCE can declare. The limit must thus be checked on the sums as well as on each INTEGER.
    Owned out;
    EXPECT_EQ(CKR_FUNCTION_FAILED, EncodeKey(k, p, CK_FALSE, &out));
    CK_ATTRIBUTE a[8];
    for (int i = 0; i < 8; ++i)
        a[i] = Attr(kRsaTypes[i], parts[i]);
    // The third component is passed as a null pointer, and the encoder must refuse it and not
    // leave it out.
    EXPECT_EQ(CKR_FUNCTION_FAILED,
              ber_encode_RSAPrivateKey(CK_FALSE, &out.p, &out.len, &a[0], &a[1], nullptr, &a[3],
                                       &a[4], &a[5], &a[6], &a[7]));
}

TEST(BerPrivateKeys, OpensslKeysDecodeToTheComponentsItPrints)
{
    for (const Key& k : Keys::get().all)
    {
        SCOPED_TRACE(k.name);
        // As written, with a NULL after the private key inside the SEQUENCE
        // (the four-element form), and with bytes after the whole.
        Bytes inner(k.pkcs8.begin() + (k.pkcs8[1] & 0x80 ? 2 + (k.pkcs8[1] & 0x7f) : 2),
                    k.pkcs8.end());
        // inner begins after the outer header. With 30 82 and two length bytes that is 2 + 2 = 4
        // bytes in; a length byte below 80 would give 2. Wrapping it again makes the outer length
        // cover the added NULL, whereas the last form leaves its extra bytes outside.
        Bytes forms[] = {k.pkcs8, Tlv(0x30, Cat({inner, {0x05, 0x00}})),
                         Cat({k.pkcs8, {0x05, 0x00, 0xde, 0xad}})};
        for (const Bytes& in : forms)
        {
            Entries e(8);
            CK_RV rv = OnCopy(in, in.size(),
                              [&](const CK_BYTE* p, CK_ULONG n)
                              { return k.rsa ? DecodeRsa(p, n, e) : DecodeDsa(p, n, e); });
            ASSERT_EQ(CKR_OK, rv);
            for (size_t i = 0; i < k.raw.size(); ++i)
            {
                EXPECT_EQ(k.rsa ? kRsaTypes[i] : kDsaTypes[i], e.e[i]->type);
                // The decoded value is the INTEGER's content with its sign byte, so it is compared
                // with raw and not with a stripped component.
                EXPECT_EQ(Hex(k.raw[i]), Hex(e.value(i))) << (k.rsa ? kRsaLabels : kDsaLabels)[i];
            }
        }
        // The other algorithm's decoder refuses the key.
        EXPECT_EQ(CKR_FUNCTION_FAILED, DecodeKey(!k.rsa, k.pkcs8.data(), k.pkcs8.size()));
    }
}

TEST(BerPrivateKeys, EveryTruncationIsRefused)
{
    for (const Key& k : Keys::get().all)
    {
        SCOPED_TRACE(k.name);
        EveryTruncationRefused(k.pkcs8, CKR_FUNCTION_FAILED,
                               [&](const CK_BYTE* p, CK_ULONG n)
                               { return DecodeKey(k.rsa, p, n); });
        // The outer decoder is tried alone too, because a refusal by the full key decoder could
        // come from a later step and hide that this one accepted a short input.
        EveryTruncationRefused(k.pkcs8, CKR_FUNCTION_FAILED,
                               [&](const CK_BYTE* p, CK_ULONG n)
                               {
                                   const CK_BYTE *alg, *key;
                                   CK_ULONG algLen, keyLen;
                                   return ber_decode_PrivateKeyInfo(p, n, &alg, &algLen, &key,
                                                                    &keyLen);
                               });
    }
}

TEST(BerPrivateKeys, MalformedKeysAreRefusedInsideTheirBytes)
{
    const Key& rsa = Keys::get().all[0];
    const Key& dsa = Keys::get().all[2];
    Bytes v0 = FromHex("020100");
    Bytes rsaAlg(ber_AlgIdRSAEncryption, ber_AlgIdRSAEncryption + ber_AlgIdRSAEncryptionLen);
    // Builds n INTEGERs of value 5. The decoders look at structure here, not at whether the
    // numbers form a usable key.
    auto ints = [](int n)
    {
        Bytes b;
        for (int i = 0; i < n; ++i)
            b = Cat({b, FromHex("020105")});
        return b;
    };
    struct Case
    {
        const char* what;
        bool isRsa;
        // Most cases break one rule and keep the lengths around it consistent. With four length
        // bytes, 30 84 00 00 is followed by the key's own two length bytes, so the declared length
        // is right and only its form is refused. In the case with the key outside its string, 04
        // 01 claims a single byte of the SEQUENCE that follows.
        Bytes der;
    } cases[] = {
        // An AlgorithmIdentifier too short to hold the OID it is compared with.
        {"short identifier, RSA", true, Tlv(0x30, Cat({v0, FromHex("300306012a"), Tlv(0x04, {})}))},
        {"short identifier, DSA", false,
         Tlv(0x30, Cat({v0, FromHex("300306012a"), Tlv(0x04, {})}))},
        {"seven components", true,
         Tlv(0x30, Cat({v0, rsaAlg, Tlv(0x04, Tlv(0x30, Cat({v0, ints(7)})))}))},
        {"components past their SEQUENCE", true,
         Tlv(0x30, Cat({v0, rsaAlg,
                        Tlv(0x04, Cat({Tlv(0x30, Cat({v0, ints(7)})), FromHex("020105")}))}))},
        {"RSA key outside its OCTET STRING", true,
         Tlv(0x30, Cat({v0, rsaAlg, FromHex("0401"), Tlv(0x30, Cat({v0, ints(8)}))}))},
        {"no OCTET STRING", true, Tlv(0x30, Cat({v0, rsaAlg}))},
        {"indefinite outer length", true,
         Cat({FromHex("3080"), Bytes(rsa.pkcs8.begin() + 4, rsa.pkcs8.end())})},
        {"four length bytes", true,
         Cat({FromHex("30840000"), Bytes(rsa.pkcs8.begin() + 2, rsa.pkcs8.end())})},
        {"DSA parameters missing", false,
         Tlv(0x30, Cat({v0, Tlv(0x30, Bytes(ber_idDSA, ber_idDSA + ber_idDSALen)),
                        Tlv(0x04, FromHex("020105"))}))},
        {"DSA key not an INTEGER", false,
         Tlv(0x30,
             Cat({v0,
                  Tlv(0x30, Cat({Bytes(ber_idDSA, ber_idDSA + ber_idDSALen), Tlv(0x30, ints(3))})),
                  Tlv(0x04, FromHex("040105"))}))},
        {"two DSA parameters", false,
         Tlv(0x30,
             Cat({v0,
                  Tlv(0x30, Cat({Bytes(ber_idDSA, ber_idDSA + ber_idDSALen), Tlv(0x30, ints(2))})),
                  Tlv(0x04, FromHex("020105"))}))},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(CKR_FUNCTION_FAILED,
                  OnCopy(c.der, c.der.size(),
                         [&](const CK_BYTE* p, CK_ULONG n) { return DecodeKey(c.isRsa, p, n); }));
    }
    // The well-formed neighbours of the last cases decode.
    Bytes goodDsa = Tlv(
        0x30,
        Cat({v0, Tlv(0x30, Cat({Bytes(ber_idDSA, ber_idDSA + ber_idDSALen), Tlv(0x30, ints(3))})),
             Tlv(0x04, FromHex("020105"))}));
    // Differs from the refused cases only in having three parameters and an INTEGER as the key.
    // Its success shows that those cases failed for the reason they name and not because of a
    // mistake in how they were built.
    EXPECT_EQ(CKR_OK, DecodeKey(false, goodDsa.data(), goodDsa.size()));
    // Eight components after the version where the refused case had seven.
    Bytes goodRsa = Tlv(0x30, Cat({v0, rsaAlg, Tlv(0x04, Tlv(0x30, Cat({v0, ints(8)})))}));
    EXPECT_EQ(CKR_OK, DecodeKey(true, goodRsa.data(), goodRsa.size()));
    // The length bytes 0x80 and 0x84 in the OCTET STRING of a real key.
    for (const Key* k : {&rsa, &dsa})
        for (CK_BYTE form : {0x80, 0x84})
        {
            // Works on a copy, because the keys are shared by the tests of this program.
            Bytes der = k->pkcs8;
            const CK_BYTE *alg, *key;
            CK_ULONG algLen, keyLen;
            ASSERT_EQ(CKR_OK, ber_decode_PrivateKeyInfo(der.data(), der.size(), &alg, &algLen, &key,
                                                        &keyLen));
            // The OCTET STRING follows the AlgorithmIdentifier's content.
            size_t at = static_cast<size_t>(alg + algLen - der.data());
            // Confirms that the computed offset is the tag of the OCTET STRING before the byte
            // behind it is overwritten. Otherwise the test could damage some other byte and pass
            // for the wrong reason.
            ASSERT_EQ(0x04, der[at]);
            der[at + 1] = form;
            EXPECT_EQ(CKR_FUNCTION_FAILED, DecodeKey(k->rsa, der.data(), der.size()));
        }
}

TEST(BerPrivateKeys, RandomComponentsComeBackAsDerIntegers)
{
    // The fixed seed gives the same components on each run, so a failure can be repeated.
    std::mt19937 gen(40);
    const Key& rsa = Keys::get().all[0];
    const Key& dsa = Keys::get().all[2];
    for (int round = 0; round < 200; ++round)
    {
        const Key& k = round % 2 ? rsa : dsa;
        std::vector<Bytes> parts;
        for (size_t i = 0; i < k.raw.size(); ++i)
        {
            // Lengths from 1 to 300 cover contents with one, two and three length bytes, as the
            // form changes at 128 and at 256.
            Bytes b = RandomBytes(gen, 1 + gen() % 300);
            if (gen() % 4 == 0)
                b[0] = 0x00;  // given with a leading zero: kept
            parts.push_back(b);
        }
        Owned der;
        ASSERT_EQ(CKR_OK, EncodeKey(k, parts, CK_FALSE, &der));
        Entries e(8);
        ASSERT_EQ(CKR_OK, k.rsa ? DecodeRsa(der.p, der.len, e) : DecodeDsa(der.p, der.len, e));
        for (size_t i = 0; i < parts.size(); ++i)
        {
            // A component that starts with 80 or more comes back with one 00 in front, so 80 01
            // returns as 00 80 01. One that already starts with 00 returns unchanged, since the
            // encoder does not trim it.
            Bytes expect = parts[i][0] & 0x80 ? Cat({{0x00}, parts[i]}) : parts[i];
            ASSERT_EQ(Hex(expect), Hex(e.value(i)));
        }
    }
}

// ---- CFCA envelopes ----

struct Envelope
{
    // The input of one envelope: the version number and the two OIDs in dotted form, the sizes of
    // the two random OCTET STRINGs in bytes, and the OIDs' expected contents in hex.
    std::string version, first, second;
    size_t sessionKey, privateKey;
    const char* firstContent;
    const char* secondContent;
};

const Envelope kEnvelopes[] = {
    {"1", "1.2.156.10197.1.102", "1.2.840.113549.3.7", 128, 656, "2a811ccf550166",
     "2a864886f70d0307"},
    {"0", "1.2.3.4", "2.999", 256, 1232, "2a0304", "8837"},
    {"99", "1.2.840.113549.1.1.1", "1.2.840.113549.1.1.1", 100, 40, "2a864886f70d010101",
     "2a864886f70d010101"},
};

struct BuiltEnvelope
{
    Bytes der, sessionKey, privateKey;
};

// Builds the envelope with OpenSSL and not with the test's own Tlv, so the decoder is measured
// against an independent encoder. The random contents are returned with it for comparison; the
// same seed gives the same envelope.
BuiltEnvelope BuildEnvelope(const Envelope& e, unsigned seed)
{
    std::mt19937 gen(seed);
    BuiltEnvelope b;
    b.sessionKey = RandomBytes(gen, e.sessionKey);
    b.privateKey = RandomBytes(gen, e.privateKey);
    tqtest::writeFile(Scratch("cfca.cnf"),
                      "asn1 = SEQUENCE:envelope\n[envelope]\nversion = INTEGER:" + e.version +
                          "\nfirst = OID:" + e.first + "\nsecond = OID:" + e.second +
                          "\nsessionKey = FORMAT:HEX,OCTETSTRING:" + Hex(b.sessionKey) +
                          "\nprivateKey = FORMAT:HEX,OCTETSTRING:" + Hex(b.privateKey) + "\n");
    Openssl("asn1parse -genconf cfca.cnf -noout -out cfca.der");
    b.der = ReadBytes(Scratch("cfca.der"));
    return b;
}

struct CfcaParts
{
    // Index 0 is the content of the first OID, 1 that of the second, 2 the session key and 3 the
    // private key. The pointers lead into the envelope that was decoded, which must outlive them.
    // The version is not returned.
    const CK_BYTE* p[4] = {};
    CK_ULONG len[4] = {};
};

CK_RV DecodeCfca(const CK_BYTE* env, CK_ULONG n, CfcaParts* out)
{
    return ber_decode_EVPPrivateKey_CFCA(env, n, &out->p[0], &out->len[0], &out->p[1], &out->len[1],
                                         &out->p[2], &out->len[2], &out->p[3], &out->len[3]);
}

TEST(CfcaEnvelope, AnOpensslBuiltEnvelopeDecodesWhateverItsOids)
{
    unsigned seed = 1;
    for (const Envelope& e : kEnvelopes)
    {
        SCOPED_TRACE(e.first + " " + e.second);
        BuiltEnvelope b = BuildEnvelope(e, seed++);
        // Filled twice: the pointers from the decode inside OnCopy are checked in the callback
        // only, since the copy is gone once it returns.
        CfcaParts parts;
        ASSERT_EQ(CKR_OK,
                  OnCopy(b.der, b.der.size(),
                         [&](const CK_BYTE* p, CK_ULONG n)
                         {
                             CK_RV rv = DecodeCfca(p, n, &parts);
                             // Offsets into the copy, as hex of what they point at.
                             for (int i = 0; i < 4; ++i)
                                 EXPECT_TRUE(parts.p[i] >= p && parts.p[i] + parts.len[i] <= p + n);
                             return rv;
                         }));
        // Decoded again on the envelope itself, to compare the bytes.
        ASSERT_EQ(CKR_OK, DecodeCfca(b.der.data(), b.der.size(), &parts));
        EXPECT_EQ(e.firstContent, Hex(parts.p[0], parts.len[0]));
        EXPECT_EQ(e.secondContent, Hex(parts.p[1], parts.len[1]));
        EXPECT_EQ(Hex(b.sessionKey), Hex(parts.p[2], parts.len[2]));
        EXPECT_EQ(Hex(b.privateKey), Hex(parts.p[3], parts.len[3]));
        // Bytes after the envelope are not read.
        Bytes longer = Cat({b.der, {0x00, 0x00}});
        EXPECT_EQ(CKR_OK, DecodeCfca(longer.data(), longer.size(), &parts));
    }
}

TEST(CfcaEnvelope, TruncatedAndOverlongFormsAreRefused)
{
    BuiltEnvelope b = BuildEnvelope(kEnvelopes[0], 7);
    CfcaParts parts;
    EveryTruncationRefused(b.der, CKR_FUNCTION_FAILED,
                           [&](const CK_BYTE* p, CK_ULONG n) { return DecodeCfca(p, n, &parts); });

    // The five elements as OpenSSL wrote them.
    Bytes content(b.der.begin() + 4, b.der.end());
    // The content was cut off after 4 bytes, which is right only for a header of the form 30 82
    // and two length bytes. This envelope has 813 bytes of content, 03 2d, so that form applies.
    ASSERT_EQ(0x82, b.der[1]);
    std::vector<Bytes> elements;
    // Walks the elements by their full field length, header included, so each step lands on the
    // next tag. The tag at that place selects the decoder.
    for (size_t at = 0; at < content.size();)
    {
        const CK_BYTE* c;
        CK_ULONG len, field;
        Decoder d = content[at] == 0x02   ? ber_decode_INTEGER
                    : content[at] == 0x06 ? ber_decode_OBJECT_IDENTIFIER
                                          : ber_decode_OCTET_STRING;
        ASSERT_EQ(CKR_OK, d(content.data() + at, content.size() - at, &c, &len, &field));
        elements.push_back(Bytes(content.begin() + at, content.begin() + at + field));
        at += field;
    }
    ASSERT_EQ(5u, elements.size());
    // Element i declares a content that runs one byte past the SEQUENCE, with
    // bytes enough behind the SEQUENCE that it stays within the envelope.
    for (size_t i = 0; i < 5; ++i)
    {
        SCOPED_TRACE("element " + std::to_string(i));
        Bytes before, after;
        for (size_t j = 0; j < i; ++j)
            before = Cat({before, elements[j]});
        for (size_t j = i + 1; j < 5; ++j)
            after = Cat({after, elements[j]});
        const Bytes& el = elements[i];
        // The size of the header that OpenSSL wrote: 2 for a length below 80, otherwise 2 plus the
        // number of length bytes, so 4 for 82.
        size_t header = el[1] < 0x80 ? 2 : 2 + (el[1] & 0x7f);
        Bytes rest = Cat({Bytes(el.begin() + header, el.end()), after});
        Bytes overlong = {el[0], 0x83, 0, 0, 0};
        // rest is what remains of the SEQUENCE behind the new header, so one more ends just
        // outside it. For the last element, 656 bytes remain and 657 is declared, written 83 00 02
        // 91.
        size_t declared = rest.size() + 1;
        overlong[2] = static_cast<CK_BYTE>(declared >> 16);
        overlong[3] = static_cast<CK_BYTE>(declared >> 8);
        overlong[4] = static_cast<CK_BYTE>(declared);
        // Sixteen further bytes follow the SEQUENCE. A decoder that compared the element with the
        // end of the envelope alone would accept it, so the refusal has to come from the end of
        // the SEQUENCE.
        Bytes env = Cat({Tlv(0x30, Cat({before, overlong, rest})), Bytes(16, 0x04)});
        EXPECT_EQ(CKR_FUNCTION_FAILED,
                  OnCopy(env, env.size(),
                         [&](const CK_BYTE* p, CK_ULONG n) { return DecodeCfca(p, n, &parts); }));
    }
    // The last element in the three-byte form, ending with the SEQUENCE, is read.
    const Bytes& last = elements[4];
    // Skips the 4 header bytes of the private key's element; the check on the next line confirms
    // that it has two length bytes. Encoded again, the same 656 bytes get the header 04 83 00 02
    // 90.
    Bytes body(last.begin() + 4, last.end());
    ASSERT_EQ(0x82, last[1]);
    Bytes lastLong = Tlv(0x04, body, 3);
    Bytes fits = Tlv(0x30, Cat({elements[0], elements[1], elements[2], elements[3], lastLong}));
    ASSERT_EQ(CKR_OK, DecodeCfca(fits.data(), fits.size(), &parts));
    EXPECT_EQ(Hex(b.privateKey), Hex(parts.p[3], parts.len[3]));
    // The SEQUENCE longer than the envelope length given, the buffer longer.
    Bytes longer = Cat({b.der, Bytes(8, 0x00)});
    // The missing byte is there in memory, but the length given says that it is not. The decoder
    // must go by that length, and the extra zeros keep a wrong read inside the buffer.
    EXPECT_EQ(CKR_FUNCTION_FAILED, DecodeCfca(longer.data(), b.der.size() - 1, &parts));
    Bytes seqPlus = longer;
    // Raises the low length byte from 2d to 2e, so the SEQUENCE claims one byte more than the
    // envelope length passed in.
    seqPlus[3] = static_cast<CK_BYTE>(seqPlus[3] + 1);
    EXPECT_EQ(CKR_FUNCTION_FAILED, DecodeCfca(seqPlus.data(), b.der.size(), &parts));
    // Length bytes 0x80 and 0x84, wrong tags, nothing.
    for (const char* head : {"3080", "30840000"})
    {
        Bytes bad = Cat({FromHex(head), Bytes(b.der.begin() + 4, b.der.end())});
        EXPECT_EQ(CKR_FUNCTION_FAILED, DecodeCfca(bad.data(), bad.size(), &parts)) << head;
    }
    for (size_t i = 0; i < 5; ++i)
    {
        std::vector<Bytes> e = elements;
        // Each element gets a tag that is wrong for its place: an OCTET STRING becomes an INTEGER,
        // and the INTEGER and the OIDs become OCTET STRINGs. Lengths stay correct, so the tag
        // alone can cause the refusal.
        e[i][0] = e[i][0] == 0x04 ? 0x02 : 0x04;
        Bytes all;
        for (const Bytes& x : e)
            all = Cat({all, x});
        Bytes bad = Tlv(0x30, all);
        EXPECT_EQ(CKR_FUNCTION_FAILED, DecodeCfca(bad.data(), bad.size(), &parts)) << i;
    }
    // A null pointer with a nonzero length and a good pointer with length 0 are separate cases,
    // and each must be refused before the first byte is read.
    EXPECT_EQ(CKR_FUNCTION_FAILED, DecodeCfca(nullptr, 10, &parts));
    EXPECT_EQ(CKR_FUNCTION_FAILED, DecodeCfca(b.der.data(), 0, &parts));
}

TEST(CfcaEnvelope, TheSm2FormIsAnOctetStringOfOneLengthByte)
{
    std::mt19937 gen(96);
    struct Case
    {
        size_t length;     // L
        size_t available;  // bytes after 04 81 L
        const char* head;  // when not 04 81 L
        // Refusals here carry CKR_ARGUMENTS_BAD, unlike the CKR_FUNCTION_FAILED of the other
        // decoders in these tests. The cases place the smallest accepted length at 60: 5f is
        // refused even though it is complete, and 70 is refused because one byte is missing.
        CK_RV rv;
    } cases[] = {
        {0x60, 0x60, nullptr, CKR_OK},
        {0xd3, 0xd3, nullptr, CKR_OK},
        {0xff, 0x100, nullptr, CKR_OK},  // a byte after the string is not read
        {0x5f, 0x5f, nullptr, CKR_ARGUMENTS_BAD},
        {0x70, 0x6f, nullptr, CKR_ARGUMENTS_BAD},
        {0x60, 0x60, "0460", CKR_ARGUMENTS_BAD},
        {0x60, 0x60, "04820060", CKR_ARGUMENTS_BAD},
        {0x60, 0x60, "308160", CKR_ARGUMENTS_BAD},
        {0x60, 0x60, "0480", CKR_ARGUMENTS_BAD},
    };
    for (const Case& c : cases)
    {
        Bytes body = RandomBytes(gen, c.available);
        // Without a head of its own, a case gets 04 81 and its length byte. The heads written out
        // keep a full body behind them, so the form of the header is what gets refused.
        Bytes head = c.head ? FromHex(c.head) : Bytes{0x04, 0x81, static_cast<CK_BYTE>(c.length)};
        Bytes env = Cat({head, body});
        SCOPED_TRACE(Hex(head) + " and " + std::to_string(c.available));
        const CK_BYTE* ct = nullptr;
        CK_ULONG len = 0;
        CK_RV rv = OnCopy(env, env.size(),
                          [&](const CK_BYTE* p, CK_ULONG n)
                          { return ber_decode_SM2Envelope_CFCA(p, n, &ct, &len); });
        EXPECT_EQ(c.rv, rv);
        if (rv == CKR_OK)
        {
            // Decoded again on env itself, as ct still points into the copy that OnCopy has
            // released.
            ASSERT_EQ(CKR_OK, ber_decode_SM2Envelope_CFCA(env.data(), env.size(), &ct, &len));
            EXPECT_EQ(env.data() + 3, ct);
            EXPECT_EQ(c.length, len);
            // The input is first cut to exactly 3 + L bytes. In the case with a byte behind the
            // string, dropping only that byte would still decode, and the claim that each shorter
            // prefix is refused would be false.
            EveryTruncationRefused(Bytes(env.begin(), env.begin() + 3 + c.length),
                                   CKR_ARGUMENTS_BAD,
                                   [&](const CK_BYTE* p, CK_ULONG n)
                                   { return ber_decode_SM2Envelope_CFCA(p, n, &ct, &len); });
        }
    }
    // As OpenSSL writes an OCTET STRING of 200 bytes.
    Bytes ct200 = RandomBytes(gen, 200);
    // A content of 200 bytes, c8, needs the form 81 with one length byte, so OpenSSL's own
    // encoding starts with the 04 81 that this decoder requires.
    Openssl("asn1parse -genstr FORMAT:HEX,OCTETSTRING:" + Hex(ct200) + " -noout -out sm2.der");
    Bytes env = ReadBytes(Scratch("sm2.der"));
    const CK_BYTE* ct = nullptr;
    CK_ULONG len = 0;
    ASSERT_EQ(CKR_OK, ber_decode_SM2Envelope_CFCA(env.data(), env.size(), &ct, &len));
    EXPECT_EQ(Hex(ct200), Hex(ct, len));
}
}  // namespace
