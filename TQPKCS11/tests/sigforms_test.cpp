// The signature forms read from and written to callers: SM2 signatures in
// DER against OpenSSL's ECDSA_SIG encoding and in the fixed form, the
// DigestInfo recogniser and the PKCS#1 type-1 block.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/rand.h>

#include <string>
#include <vector>

#include "sign/SigForms.h"

namespace
{
typedef std::vector<CK_BYTE> Bytes;

// Turns each pair of hex digits into one byte. An odd last digit is dropped, an empty string gives
// an empty vector, and std::stoul throws on a pair that doesn't start with a hex digit.
Bytes Unhex(const std::string& h)
{
    Bytes b;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        b.push_back(static_cast<CK_BYTE>(std::stoul(h.substr(i, 2), nullptr, 16)));
    return b;
}

// OpenSSL's minimal DER of r || s.
Bytes OpensslDer(const CK_BYTE rs[64])
{
    ECDSA_SIG* sig = ECDSA_SIG_new();
    // ECDSA_SIG_set0 takes over both numbers, so ECDSA_SIG_free releases them and they must not be
    // freed here. BN_bin2bn drops leading zero bytes, which is what makes the encoding minimal.
    ECDSA_SIG_set0(sig, BN_bin2bn(rs, 32, nullptr), BN_bin2bn(rs + 32, 32, nullptr));
    unsigned char* der = nullptr;
    int n = i2d_ECDSA_SIG(sig, &der);
    Bytes out(der, der + (n > 0 ? n : 0));
    OPENSSL_free(der);
    ECDSA_SIG_free(sig);
    return out;
}

TEST(Sm2Signature, DerAsOpensslWritesItAndReadBack)
{
    // r and s with the top bit set, with leading zero bytes, and small.
    std::vector<Bytes> cases;
    for (int i = 0; i < 200; ++i)
    {
        Bytes rs(64);
        RAND_bytes(rs.data(), 64);
        cases.push_back(rs);
    }
    // The edges that random bytes would hardly reach: high needs a 00 before both integers, low is
    // r = 1 and s = 0x80 (30 07 02 01 01 02 02 00 80), and zeros leaves 27 bytes of r and a single
    // byte of s.
    Bytes high(64, 0xFF), low(64, 0), zeros(64, 0x11);
    low[31] = 1;
    low[63] = 0x80;
    memset(zeros.data(), 0, 5);
    memset(zeros.data() + 32, 0, 31);
    cases.insert(cases.end(), {high, low, zeros});
    for (const Bytes& rs : cases)
    {
        CK_BYTE der[P11_SM2_DER_MAX];
        CK_ULONG n = p11_sm2_der_write(rs.data(), der);
        ASSERT_LE(n, 72u);
        EXPECT_EQ(OpensslDer(rs.data()), Bytes(der, der + n));
        CK_BYTE back[64];
        ASSERT_TRUE(p11_sm2_sig_read(der, n, back));
        // The integers lose their leading zeros in DER, so this holds only if the reader pads each
        // back to 32 bytes on the left.
        EXPECT_EQ(rs, Bytes(back, back + 64));
    }
    // The longest encoding: two integers of 2 + 33 bytes make 70, and the sequence header adds 2.
    EXPECT_EQ(72u, OpensslDer(high.data()).size());
}

TEST(Sm2Signature, TheFixedFormIsReadAndBrokenFormsAreNot)
{
    Bytes r(32, 0xC3), s(32, 0x05);
    // The fixed form gives both integers exactly 32 bytes: 0x44 = 68 = 2 * (2 + 32). With r
    // starting at 0xC3, strict DER would read it as negative, yet here it must be taken as
    // unsigned.
    Bytes fixed = Unhex("30440220");
    fixed.insert(fixed.end(), r.begin(), r.end());
    fixed.push_back(0x02);
    fixed.push_back(0x20);
    fixed.insert(fixed.end(), s.begin(), s.end());
    CK_BYTE rs[64];
    ASSERT_TRUE(p11_sm2_sig_read(fixed.data(), fixed.size(), rs));
    EXPECT_EQ(r, Bytes(rs, rs + 32));
    EXPECT_EQ(s, Bytes(rs + 32, rs + 64));

    // Most refused inputs break one rule of the minimal case, whose sequence holds 6 bytes; the
    // length cases claim 7 and 5 for the same content. The negative r shows that the fixed form's
    // tolerance does not extend to other lengths.
    struct Case
    {
        const char* what;
        std::string hex;
        bool read;
    } cases[] = {
        {"minimal", "3006020101020102", true},
        {"leading zeros kept by the writer", "300802020001020200ff", true},
        {"negative r", "3006020181020101", false},
        {"a byte after the sequence", "300602010102010100", false},
        {"outer length too long", "3007020101020101", false},
        {"outer length too short", "3005020101020101", false},
        {"one integer", "3003020101", false},
        {"three integers", "3009020101020101020101", false},
        {"empty integer", "30050200020101", false},
        {"33 significant bytes", "3026022101" + std::string(64, '1') + "020101", false},
        {"long-form length", "30810602010102010100", false},
        {"an octet string", "3006040101020101", false},
        {"empty", "", false},
        {"bare r || s", std::string(128, '4'), false},
        {"fixed head, wrong middle",
         "30440220" + std::string(64, '1') + "0221" + std::string(64, '2'), false},
    };
    for (const Case& c : cases)
    {
        Bytes b = Unhex(c.hex);
        EXPECT_EQ(c.read, p11_sm2_sig_read(b.data(), b.size(), rs)) << c.what;
    }
}

TEST(DigestInfo, OnlyAWholeDigestInfoOfTheFiveHashesIsRecognised)
{
    // The last prefix byte is the digest length and the second byte counts all that follows it:
    // for SHA-256, 0x31 = 49 = 17 + 32. The form without NULL has consistent lengths too, but is
    // still not recognised.
    struct Case
    {
        const char* what;
        std::string prefix;
        size_t digest;
        bool recognised;
    } cases[] = {
        {"MD5", "3020300c06082a864886f70d020505000410", 16, true},
        {"SHA-1", "3021300906052b0e03021a05000414", 20, true},
        {"SHA-256", "3031300d060960864801650304020105000420", 32, true},
        {"SHA-384", "3041300d060960864801650304020205000430", 48, true},
        {"SHA-512", "3051300d060960864801650304020305000440", 64, true},
        {"MD2", "3020300c06082a864886f70d020205000410", 16, false},
        {"SHA-256 with a byte too many", "3031300d060960864801650304020105000420", 33, false},
        {"SHA-1 with a byte too few", "3021300906052b0e03021a05000414", 19, false},
        {"a raw SHA-1 digest", "", 20, false},
        {"SHA-256 without NULL parameters", "302f300b0609608648016503040201040420", 32, false},
    };
    for (const Case& c : cases)
    {
        Bytes b = Unhex(c.prefix);
        // Taken before the resize, since this is the offset at which the digest must be reported.
        const size_t prefix = b.size();
        b.resize(prefix + c.digest, 0xAB);
        CK_ULONG offset = 0, len = 0;
        EXPECT_EQ(c.recognised, p11_digest_info_digest(b.data(), b.size(), &offset, &len))
            << c.what;
        if (c.recognised)
        {
            EXPECT_EQ(prefix, offset) << c.what;
            EXPECT_EQ(c.digest, len) << c.what;
        }
    }
}

TEST(TypeOneBlock, BuiltBlocksParseBackAndBrokenOnesAreRefused)
{
    // Each block spends 3 bytes on 00, 01 and the separator and at least 8 on FF, so the longest
    // message is k - 11. With k = 128 and len = 20, the separator sits at index 107.
    for (CK_ULONG k : {128UL, 256UL})
        for (CK_ULONG len = 0; len <= k - 11; ++len)
        {
            Bytes data(len, static_cast<CK_BYTE>(len)), block(k);
            ASSERT_EQ(CKR_OK, p11_type1_build(data.data(), len, block.data(), k));
            EXPECT_EQ(0x00, block[0]);
            EXPECT_EQ(0x01, block[1]);
            EXPECT_EQ(0x00, block[k - len - 1]);
            Bytes out(k);
            CK_ULONG n = out.size();
            // An empty message opens to no bytes.
            ASSERT_EQ(CKR_OK, p11_type1_parse(block.data(), k, out.data(), &n)) << len;
            EXPECT_EQ(data, Bytes(out.begin(), out.begin() + n));
        }
    Bytes data(20, 7), block(128);
    // One byte over the limit of 117 for a 128-byte block. The vector holds only 20 bytes, so the
    // length has to be refused before the data is read.
    EXPECT_EQ(CKR_DATA_LEN_RANGE, p11_type1_build(data.data(), 118, block.data(), 128));

    // The room is passed in through n and the message length comes back through it. The real
    // buffer is 256 bytes whatever room is claimed.
    auto parse = [](const Bytes& b, CK_ULONG room, CK_ULONG* n)
    {
        Bytes out(256);
        *n = room;
        return p11_type1_parse(b.data(), b.size(), out.data(), n);
    };
    ASSERT_EQ(CKR_OK, p11_type1_build(data.data(), data.size(), block.data(), 128));
    CK_ULONG n = 0;
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, parse(block, 19, &n));
    EXPECT_EQ(19u, n) << "the length is left as it was";
    // Apart from the last case these are at least 12 bytes long, so their content decides. Eight
    // FF and a separator make 11 bytes and are refused, while the empty message accepted below has
    // nine FF.
    struct Case
    {
        const char* what;
        std::string hex;
    } broken[] = {
        {"seven FF",
         "0001ffffffffffffff00"
         "0102"},
        {"no separator", "0001ffffffffffffffffffffffff"},
        {"type 2", "0002ffffffffffffffff000102"},
        {"no leading zero", "0101ffffffffffffffff000102"},
        {"a padding byte not FF", "0001fffffffffffffffffe00010203"},
        {"eleven bytes", "0001ffffffffffffffff00"},
    };
    for (const Case& c : broken)
        EXPECT_EQ(CKR_ENCRYPTED_DATA_INVALID, parse(Unhex(c.hex), 256, &n)) << c.what;
    // The separator with nothing behind it: the empty message, also into no room.
    EXPECT_EQ(CKR_OK, parse(Unhex("0001ffffffffffffffffff00"), 0, &n));
    EXPECT_EQ(0u, n);
}

TEST(EqualBytes, ComparesEveryByte)
{
    Bytes a(64, 1), b(64, 1);
    EXPECT_TRUE(p11_equal_bytes(a.data(), b.data(), 64));
    // First, middle and last byte, one changed at a time in a fresh copy, so a comparison that
    // stops early or misses an end would show.
    for (size_t i : {0, 31, 63})
    {
        Bytes c = a;
        c[i] ^= 0x80;
        EXPECT_FALSE(p11_equal_bytes(a.data(), c.data(), 64)) << i;
    }
}
}  // namespace
