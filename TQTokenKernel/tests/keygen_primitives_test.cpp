// The derivation's own MD5, SHA-1 and DES against OpenSSL and published vectors.
#include <gtest/gtest.h>

#include "KernelReference.h"
#include "keygen/KeyGenPrimitives.h"

using kref::Bytes;

namespace
{
// The chunk size must not be 0, or the loop would never advance on non-empty data. Empty data
// skips the loop, so the digest comes from Final alone.
Bytes ownMd5(const Bytes& data, size_t chunk)
{
    keygen::Md5 md5;
    // The last piece is cut to what is left: 120 bytes in chunks of 13 give nine full updates and
    // one of 3.
    for (size_t at = 0; at < data.size(); at += chunk)
        md5.Update(data.data() + at, std::min(chunk, data.size() - at));
    Bytes out(16);
    md5.Final(out.data());
    return out;
}

Bytes ownSha1(const Bytes& data, size_t chunk)
{
    keygen::Sha1 sha1;
    for (size_t at = 0; at < data.size(); at += chunk)
        sha1.Update(data.data() + at, std::min(chunk, data.size() - at));
    Bytes out(20);
    sha1.Final(out.data());
    return out;
}
}  // namespace

TEST(KeyGenPrimitives, DigestsMatchPublishedVectors)
{
    EXPECT_EQ(kref::hex(ownMd5({}, 1)), "D41D8CD98F00B204E9800998ECF8427E");
    EXPECT_EQ(kref::hex(ownMd5(kref::bytes("abc"), 1)), "900150983CD24FB0D6963F7D28E17F72");
    EXPECT_EQ(kref::hex(ownSha1({}, 1)), "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709");
    EXPECT_EQ(kref::hex(ownSha1(kref::bytes("abc"), 1)),
              "A9993E364706816ABA3E25717850C26C9CD0D89D");
    // These 56 bytes, fed as eight updates of 7, leave no room in the 64-byte block for the 0x80
    // byte and the 8-byte length, so the padding runs into a second block.
    EXPECT_EQ(kref::hex(ownSha1(
                  kref::bytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"), 7)),
              "84983E441C3BD26EBAAE4AA1F95129E5E54670F1");
}

TEST(KeyGenPrimitives, DigestsMatchOpenSslAcrossBlockBoundaries)
{
    // Lengths around the 55/56/64-byte padding edges, in several chunk sizes.
    for (size_t len : {1u, 55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 128u, 1000u, 4099u})
    {
        Bytes data = kref::random(len);
        // 13 makes updates straddle block edges, 64 hits them exactly, and 5000 exceeds the
        // longest input, so everything goes in at once.
        for (size_t chunk : {1u, 13u, 64u, 5000u})
        {
            EXPECT_EQ(ownMd5(data, chunk), kref::md5(data)) << len << "/" << chunk;
            EXPECT_EQ(ownSha1(data, chunk), kref::sha1(data)) << len << "/" << chunk;
        }
    }
}

TEST(KeyGenPrimitives, DesMatchesPublishedVectorAndOpenSsl)
{
    // FIPS 81 example: key 0123456789ABCDEF, "Now is t".
    Bytes out(8);
    Bytes key = kref::unhex("0123456789ABCDEF");
    // The temporary plaintext lives until the end of this full expression, so its pointer is valid
    // throughout the call.
    keygen::DesEncrypt(key.data(), kref::bytes("Now is t").data(), out.data());
    EXPECT_EQ(kref::hex(out), "3FA40E8A984D4815");

    for (int i = 0; i < 200; ++i)
    {
        Bytes k = kref::random(8), in = kref::random(8);
        keygen::DesEncrypt(k.data(), in.data(), out.data());
        // The inputs are random, so a mismatch prints key and block to make it repeatable, and the
        // loop stops there.
        ASSERT_EQ(out, kref::desEcb(k, in)) << kref::hex(k) << " " << kref::hex(in);
    }
}

TEST(KeyGenPrimitives, DesIgnoresParityBits)
{
    Bytes k = kref::random(8), in = kref::random(8);
    Bytes flipped = k;
    // The lowest bit of each DES key byte is parity and takes no part in the key schedule: 0x23
    // and 0x22 act alike.
    for (auto& b : flipped)
        b ^= 0x01;
    Bytes a(8), b(8);
    keygen::DesEncrypt(k.data(), in.data(), a.data());
    keygen::DesEncrypt(flipped.data(), in.data(), b.data());
    EXPECT_EQ(a, b);
}
