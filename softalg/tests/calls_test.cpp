// The plain calls without national algorithms: the factory's id table,
// Base64 against `base64 -w0` both ways and OpenSSL's decoder, host random.
#include <cstring>
#include <set>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "SoftAlgTestUtil.h"
#include "TQAlgIds.h"
#include "TQResultCodes.h"
#include "TQSoftAlgApi.h"

using sa::Bytes;

namespace
{
// Checks which ids the create calls turn into objects, how Base64 text passes between the library
// and two outside decoders, and how bad arguments are refused. The Base64 calls share one length
// variable with the caller: it goes in as the capacity and comes back as the size needed or
// written, so the tests set it again wherever the old value would matter. Buffers are prefilled
// with 0xEE to show which bytes a call touched. ShellBase64 passes its data through scratch files
// with fixed names, so two runs sharing that folder must not overlap.
TEST(Factory, CipherIdTable)
{
    const unsigned long made[] = {TQ_ALG_DES, TQ_ALG_3DES112, TQ_ALG_3DES168,
                                  TQ_ALG_AES, TQ_ALG_SMS4,    TQ_ALG_RC2,
                                  TQ_ALG_RC4, TQ_ALG_SM2,     TQ_ALG_RSA};
    for (unsigned long id : made)
    {
        CCipher* c = TQCreateCipher(id);
        EXPECT_NE(c, nullptr) << std::hex << id;
        // This also runs after a failed expectation above, which is harmless because the destroy
        // call takes null, as the end of the test checks.
        TQDestroyCipher(c);
    }
    // SM1 and SSF33 are computed only on the key; hash and unknown ids make nothing.
    const unsigned long none[] = {0,      TQ_ALG_SM1, TQ_ALG_SSF33, 0x900,      0x1000,
                                  0x1200, 0x30000,    TQ_ALG_SHA1,  TQ_ALG_SM3, 0xFFFFFFFFUL};
    for (unsigned long id : none)
        EXPECT_EQ(TQCreateCipher(id), nullptr) << std::hex << id;
    TQDestroyCipher(nullptr);
}

TEST(Factory, DigestIdTable)
{
    struct D
    {
        unsigned long id;
        unsigned long len;
    };
    const D made[] = {{TQ_ALG_MD2, 16},    {TQ_ALG_MD4, 16},    {TQ_ALG_MD5, 16},
                      {TQ_ALG_SHA1, 20},   {TQ_ALG_SHA256, 32}, {TQ_ALG_SHA384, 48},
                      {TQ_ALG_SHA512, 64}, {TQ_ALG_SM3, 32}};
    for (const D& d : made)
    {
        MessageDigest* m = TQCreateMessageDigest(d.id);
        ASSERT_NE(m, nullptr) << d.id;
        // The members the token kernel reads straight from the object.
        const unsigned long* words = reinterpret_cast<const unsigned long*>(m);
        // The object is read as an array of unsigned long: the id has to be the second word and
        // the digest length the third. Adding or moving a member ahead of them breaks this layout
        // even though m_ulDigestLen would still read correctly by name.
        EXPECT_EQ(words[1], d.id);
        EXPECT_EQ(words[2], d.len);
        EXPECT_EQ(m->m_ulDigestLen, d.len);
        TQDestroyMessageDigest(m);
    }
    const unsigned long none[] = {0,  TQ_ALG_HASH8, 9,     10,         15,          17,
                                  20, 21,           0x100, TQ_ALG_SM2, 0xFFFFFFFFUL};
    for (unsigned long id : none)
        EXPECT_EQ(TQCreateMessageDigest(id), nullptr) << id;
    TQDestroyMessageDigest(nullptr);
}

std::string ShellBase64(const Bytes& data, bool decode)
{
    // Each call overwrites the same two files, so the result has to be read back before the next
    // call.
    std::string in = sa::ScratchPath("b64-in"), out = sa::ScratchPath("b64-out");
    sa::WriteBytes(in, data);
    // With -w0 the tool neither wraps the text nor ends it with a newline, so its output can be
    // compared byte for byte.
    EXPECT_TRUE(sa::Run(std::string("base64 ") + (decode ? "-d" : "-w0") + " < '" + in + "' > '" +
                        out + "'"));
    return tqtest::readFile(out);
}

TEST(Base64, MatchesShellBothWays)
{
    // The lengths cover each remainder modulo 3, hence no, one and two padding characters. 57
    // bytes give 76 characters, the width at which the tool would wrap by default, and 58 go past
    // it.
    for (size_t n : {0UL, 1UL, 2UL, 3UL, 4UL, 5UL, 57UL, 58UL, 100UL, 1000UL, 4099UL})
    {
        Bytes data = sa::RandomBytes(n, static_cast<unsigned>(n + 1));
        data.reserve(1);  // a valid pointer also for no bytes
        std::string want = ShellBase64(data, false);

        unsigned int len = 0;
        EXPECT_EQ(TQBase64Encode(data.data(), n, nullptr, &len), TQ_ERROR_BUFFER_TOO_SMALL);
        // The size query asks for one character more than the text: 4 bytes need (4 + 2) / 3 * 4 +
        // 1 = 9, while the successful call reports 8.
        EXPECT_EQ(len, (n + 2) / 3 * 4 + 1);
        std::string text(len, '\xEE');
        ASSERT_EQ(TQBase64Encode(data.data(), n, &text[0], &len), TQ_OK) << n;
        EXPECT_EQ(len, want.size());
        // No terminator is written.
        EXPECT_EQ(text[len], '\xEE');
        text.resize(len);
        EXPECT_EQ(text, want) << n;

        // The shell's text decodes here.
        unsigned int dlen = 0;
        // Empty text has nothing to size, so a null output is an argument error there; with a real
        // buffer the same text decodes to zero bytes below.
        ASSERT_EQ(TQBase64Decode(want.data(), want.size(), nullptr, &dlen),
                  n ? TQ_ERROR_BUFFER_TOO_SMALL : TQ_ERROR_INVALID_ARG);
        EXPECT_EQ(dlen, n);
        // One spare byte keeps the pointer valid and the capacity above zero when n is 0.
        Bytes back(n + 1, 0xEE);
        dlen = back.size();
        ASSERT_EQ(TQBase64Decode(want.data(), want.size(), back.data(), &dlen), TQ_OK);
        EXPECT_EQ(dlen, n);
        back.resize(dlen);
        EXPECT_EQ(back, data);
        // And what is encoded here decodes in the shell.
        std::string decoded = ShellBase64(sa::ToBytes(text), true);
        EXPECT_EQ(decoded, std::string(data.begin(), data.end()));
    }
}

TEST(Base64, LengthRules)
{
    // These three bytes encode to AQID, the text that the decoding half of this test uses.
    unsigned char data[3] = {1, 2, 3};
    char out[8];
    unsigned int len = 0;
    // Size query first: out may be NULL.
    EXPECT_EQ(TQBase64Encode(data, 0, nullptr, &len), TQ_ERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 1u);
    len = 1;
    EXPECT_EQ(TQBase64Encode(data, 0, out, &len), TQ_OK);
    EXPECT_EQ(len, 0u);
    // Four characters would hold the text itself, but the encoder insists on the extra one and
    // reports 5.
    len = 4;
    EXPECT_EQ(TQBase64Encode(data, 3, out, &len), TQ_ERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 5u);
    len = 5;
    EXPECT_EQ(TQBase64Encode(nullptr, 3, out, &len), TQ_ERROR_INVALID_ARG);
    // Null is a size query only while the given capacity is too small. Here 5 is enough, so the
    // missing buffer is an error.
    EXPECT_EQ(TQBase64Encode(data, 3, nullptr, &len), TQ_ERROR_INVALID_ARG);
    EXPECT_EQ(TQBase64Encode(data, 3, out, nullptr), TQ_ERROR_INVALID_ARG);
    // A text too long for a 32-bit length is refused.
    len = 0xFFFFFFFFu;
    // The size needed would be 5,726,623,041, which wraps in 32 bits to a value that looks
    // plausible. The array holds only three bytes, so the refusal has to come before the input is
    // read.
    EXPECT_EQ(TQBase64Encode(data, 0xFFFFFFF0u, out, &len), TQ_ERROR_INVALID_ARG);

    unsigned char bin[8];
    unsigned int blen = sizeof bin;
    EXPECT_EQ(TQBase64Decode(nullptr, 4, bin, &blen), TQ_ERROR_INVALID_ARG);
    EXPECT_EQ(TQBase64Decode("AQID", 4, bin, nullptr), TQ_ERROR_INVALID_ARG);
    blen = sizeof bin;
    // Bad text gives TQ_ERROR_FAILED, which keeps it apart from the bad pointers above.
    EXPECT_EQ(TQBase64Decode("AQ*D", 4, bin, &blen), TQ_ERROR_FAILED);
    // Decoding needs no extra byte: two are too few for AQID and exactly three are enough.
    blen = 2;
    EXPECT_EQ(TQBase64Decode("AQID", 4, bin, &blen), TQ_ERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(blen, 3u);
    blen = 3;
    EXPECT_EQ(TQBase64Decode("AQID", 4, nullptr, &blen), TQ_ERROR_INVALID_ARG);
    EXPECT_EQ(TQBase64Decode("AQID", 4, bin, &blen), TQ_OK);
    EXPECT_EQ(blen, 3u);
    EXPECT_EQ(memcmp(bin, data, 3), 0);
}

// OpenSSL's decoder: whether it takes the text, and what it makes of it.
bool OpensslDecodes(const std::string& text, Bytes* out)
{
    EVP_ENCODE_CTX* ctx = EVP_ENCODE_CTX_new();
    // Decoded data is shorter than its text; the three extra bytes also give empty text a real
    // buffer.
    out->assign(text.size() + 3, 0);
    int n = 0, m = 0;
    EVP_DecodeInit(ctx);
    // EVP_DecodeUpdate returns 0 once it has met the end of the data, for instance padding, so
    // only a negative result is an error. An incomplete last group shows up in EVP_DecodeFinal.
    bool ok =
        EVP_DecodeUpdate(ctx, out->data(), &n, reinterpret_cast<const unsigned char*>(text.data()),
                         static_cast<int>(text.size())) >= 0 &&
        EVP_DecodeFinal(ctx, out->data() + n, &m) == 1;
    EVP_ENCODE_CTX_free(ctx);
    out->resize(ok ? static_cast<size_t>(n + m) : 0);
    return ok;
}

// Only whole groups of four characters with sound padding decode; anything
// else is refused with 0x10000001 and nothing written, also on a size query.
TEST(Base64, DecodingTakesWholeGroupsOnly)
{
    Bytes hundred = sa::RandomBytes(100, 5);
    unsigned int tlen = 200;
    std::string full(tlen, '\0');
    ASSERT_EQ(TQBase64Encode(hundred.data(), hundred.size(), &full[0], &tlen), TQ_OK);
    full.resize(tlen);
    // 100 bytes are 33 groups of three and one byte over, so the text has 136 characters and ends
    // in two padding characters. The cuts below by 1, 2 and 3 therefore leave a broken last group.
    ASSERT_EQ(full.substr(full.size() - 2), "==");

    struct Case
    {
        std::string what, text;
        bool ok;
        bool peer;  // OpenSSL decides alike (it also skips spaces inside a line)
    };
    const Case cases[] = {
        {"100 bytes", full, true, true},
        {"100 bytes cut by 1", full.substr(0, full.size() - 1), false, true},
        {"100 bytes cut by 2", full.substr(0, full.size() - 2), false, true},
        {"100 bytes cut by 3", full.substr(0, full.size() - 3), false, true},
        {"one group", "QUJD", true, true},
        {"two bytes", "QUI=", true, true},
        {"one byte", "QQ==", true, true},
        {"empty", "", true, true},
        {"three characters", "QUJ", false, true},
        {"one character", "A", false, true},
        {"padding short by one", "QUJDRA=", false, true},
        {"no padding", "QUJDRA", false, true},
        {"three padding characters", "Q===", false, true},
        {"padding inside a group", "QU=D", false, true},
        {"data after padding", "QQ==QUJD", false, true},
        {"lines", "QUJD\nRA==", true, true},
        {"lines ending CR LF", "QUJD\r\nRA==\r\n", true, true},
        {"lines, last group short", "QUJD\nRA=", false, true},
        {"space inside a line", "QU JD", false, false},
        {"a character outside the alphabet", "QU*D", false, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        Bytes peer;
        bool peerOk = OpensslDecodes(c.text, &peer);
        // Where the two decoders differ by design, only the library's own answer is checked.
        if (c.peer)
        {
            EXPECT_EQ(peerOk, c.ok);
        }

        Bytes out(200, 0xEE);
        unsigned int len = out.size();
        unsigned long rc = TQBase64Decode(c.text.data(), c.text.size(), out.data(), &len);
        if (!c.ok)
        {
            EXPECT_EQ(rc, TQ_ERROR_FAILED);
            // A refusal leaves the capacity in len as it was, unlike a buffer that is too small,
            // where the needed size is stored.
            EXPECT_EQ(len, out.size());
            EXPECT_EQ(out, Bytes(200, 0xEE));
            unsigned int query = 0;
            EXPECT_EQ(TQBase64Decode(c.text.data(), c.text.size(), nullptr, &query),
                      TQ_ERROR_FAILED);
            EXPECT_EQ(query, 0u);
            continue;
        }
        ASSERT_EQ(rc, TQ_OK);
        out.resize(len);
        // Each case that should decode also has peer set, so OpenSSL's bytes are a real reference
        // here.
        EXPECT_EQ(out, peer);
    }
}

TEST(HostRandom, GenerateRandFillsFromTheSystemSource)
{
    // A call that left the zeroed buffer alone would put the same value in the set each time and
    // end with size 1. Eight random draws of 32 bytes practically cannot collide.
    std::set<Bytes> seen;
    for (int i = 0; i < 8; ++i)
    {
        Bytes b(32, 0);
        ASSERT_EQ(TQGenerateRand(b.data(), b.size()), TQ_OK);
        seen.insert(b);
    }
    EXPECT_EQ(seen.size(), 8u);
    EXPECT_EQ(TQGenerateRand(nullptr, 16), TQ_ERROR_INVALID_ARG);
    unsigned char one;
    EXPECT_EQ(TQGenerateRand(&one, 0), TQ_ERROR_INVALID_ARG);
}
}  // namespace
