// SM3 and HMAC-SM3 against GM/T 0004's examples and OpenSSL 3.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "CryptoTestUtil.h"
#include "sm3.h"

using namespace cryptotest;

namespace
{
// Gives the reference digest. EVP_Digest's return value is checked, so a build of OpenSSL without
// SM3 shows up here and not as a puzzling digest mismatch.
Bytes opensslSm3(const Bytes& in)
{
    Bytes out(32);
    unsigned int len = 0;
    EXPECT_EQ(1, EVP_Digest(in.data(), in.size(), out.data(), &len, EVP_sm3(), nullptr));
    return out;
}

Bytes opensslHmacSm3(const Bytes& key, const Bytes& in)
{
    Bytes out(32);
    unsigned int len = 0;
    // An empty vector's data() may be null, so a zero-length key gets the address of a real byte
    // instead. The length passed stays 0, so the byte's value does not matter.
    static const unsigned char none = 0;
    EXPECT_NE(nullptr, HMAC(EVP_sm3(), key.empty() ? &none : key.data(),
                            static_cast<int>(key.size()), in.data(), in.size(), out.data(), &len));
    return out;
}

Bytes ourSm3(const Bytes& in)
{
    Bytes out(32);
    sm3(in.data(), in.size(), out.data());
    return out;
}
}  // namespace

TEST(Sm3, PublishedVectors)
{
    std::string abcd16;
    // 16 times 4 characters make 64 bytes, exactly one block, so the padding has to go into a
    // second block of its own.
    for (int i = 0; i < 16; i++)
        abcd16 += "abcd";
    const struct
    {
        std::string msg;
        const char* digest;
    } cases[] = {
        {"", "1ab21d8355cfa17f8e61194831e81a8f22bec8c728fefb747ed035eb5082aa2b"},
        {"abc", "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"},
        {abcd16, "debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.digest, toHex(ourSm3(bytesOf(c.msg)))) << c.msg;
}

// Only one stdout capture can be open at a time in googletest. Each capture is therefore closed by
// GetCapturedStdout before the next one starts.
TEST(Sm3, SelfTestPrintsEachVector)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, sm3_self_test(1));
    EXPECT_EQ("  SM3 test #1: passed\n  SM3 test #2: passed\n",
              testing::internal::GetCapturedStdout());
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, sm3_self_test(0));
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
}

// Every length 0..200 (both padding forms, 55/56/63/64/65 included) and larger
// ones, one-shot and fed in pieces of every size.
TEST(Sm3, MatchesOpensslAtEveryLength)
{
    std::vector<size_t> lens;
    for (size_t n = 0; n <= 200; n++)
        lens.push_back(n);
    for (size_t n : {255u, 256u, 1000u, 1024u, 4095u, 65536u, 100001u})
        lens.push_back(n);

    for (size_t n : lens)
    {
        Bytes data = randomBytes(n);
        Bytes want = opensslSm3(data);
        ASSERT_EQ(toHex(want), toHex(ourSm3(data))) << "length " << n;

        // The piece size cycles through 1 to 97 as n grows, so pieces fall below, on and above the
        // 64-byte block. For n = 200 it is 1 + 6 = 7: 28 full pieces and a last one of 4 bytes.
        size_t piece = 1 + n % 97;
        sm3_context ctx;
        sm3_init(&ctx);
        sm3_starts(&ctx);
        // For n = 0 the body is skipped, so finish directly after starts has to give the digest of
        // the empty message.
        for (size_t off = 0; off < n; off += piece)
            sm3_update(&ctx, data.data() + off, std::min(piece, n - off));
        Bytes got(32);
        sm3_finish(&ctx, got.data());
        sm3_free(&ctx);
        ASSERT_EQ(toHex(want), toHex(got)) << "length " << n << " in pieces of " << piece;
    }
}

TEST(Sm3, ContextRules)
{
    sm3_context ctx, copy;
    sm3_init(&ctx);
    sm3_starts(&ctx);
    Bytes data = randomBytes(40);
    sm3_update(&ctx, data.data(), data.size());
    // A byte copy taken with 40 bytes pending. Copying with memcpy takes any padding bytes along
    // too, which the memcmp below relies on.
    memcpy(&copy, &ctx, sizeof(ctx));
    sm3_update(&ctx, data.data(), 0);
    EXPECT_EQ(0, memcmp(&copy, &ctx, sizeof(ctx))) << "an empty update changes nothing";

    Bytes first(32), second(32);
    sm3_finish(&ctx, first.data());
    EXPECT_EQ(toHex(opensslSm3(data)), toHex(first));
    sm3_finish(&ctx, second.data());
    EXPECT_NE(toHex(first), toHex(second)) << "finish does not restart the context";

    // One compression of a block equals the state an update of that block leaves.
    Bytes block = randomBytes(64);
    // The context has been through finish, so starts is needed to bring back the initial state
    // before a new message.
    sm3_starts(&ctx);
    sm3_process(&ctx, block.data());
    sm3_starts(&copy);
    sm3_update(&copy, block.data(), 64);
    // Only the chaining state is compared, since the two contexts reached this point by different
    // calls and their other fields may differ.
    EXPECT_EQ(0, memcmp(ctx.state, copy.state, sizeof(ctx.state)));

    sm3_free(&ctx);
    const unsigned char zero[sizeof(ctx)] = {0};
    EXPECT_EQ(0, memcmp(&ctx, zero, sizeof(ctx))) << "free leaves no state behind";
}

TEST(Sm3, HmacMatchesOpenssl)
{
    // Keys around the block size: 64 used as it is, 65 hashed first.
    for (size_t klen : {0u, 1u, 16u, 32u, 63u, 64u, 65u, 100u, 200u})
    {
        Bytes key = randomBytes(klen);
        // The step depends on the key length: 63 gives 0 + 1 and tries every data length, 64 gives
        // 1 + 1 and tries the even ones.
        for (size_t n = 0; n <= 200; n += (klen % 7) + 1)
        {
            Bytes data = randomBytes(n);
            Bytes got(32);
            sm3_hmac(key.data(), key.size(), data.data(), data.size(), got.data());
            ASSERT_EQ(toHex(opensslHmacSm3(key, data)), toHex(got))
                << "key " << klen << " data " << n;
        }
    }
}

TEST(Sm3, HmacResetServesTheNextMessage)
{
    Bytes key = randomBytes(20);
    Bytes m1 = randomBytes(150), m2 = randomBytes(33);
    sm3_context ctx;
    sm3_init(&ctx);
    sm3_hmac_starts(&ctx, key.data(), key.size());
    Bytes out(32);
    // 70 + 80 bytes make up m1. The split is off the 64-byte block boundary, so the second call
    // has to continue a partly filled block.
    sm3_hmac_update(&ctx, m1.data(), 70);
    sm3_hmac_update(&ctx, m1.data() + 70, 80);
    sm3_hmac_finish(&ctx, out.data());
    EXPECT_EQ(toHex(opensslHmacSm3(key, m1)), toHex(out));

    // No key is passed again: reset has to work from what hmac_starts stored in the context, and
    // that must have survived finish.
    sm3_hmac_reset(&ctx);
    sm3_hmac_update(&ctx, m2.data(), m2.size());
    sm3_hmac_finish(&ctx, out.data());
    EXPECT_EQ(toHex(opensslHmacSm3(key, m2)), toHex(out));
    sm3_free(&ctx);
}

TEST(Sm3, FileDigest)
{
    std::string dir = workDir("sm3_file");
    Bytes data = randomBytes(5000);  // several 1024-byte reads and a tail
    writeBytes(dir + "/data.bin", data);

    // The 0xAA fill makes a digest that was never written stand out. 5000 bytes are four reads of
    // 1024 and a tail of 904.
    Bytes out(32, 0xAA);
    EXPECT_EQ(0, sm3_file((dir + "/data.bin").c_str(), out.data()));
    EXPECT_EQ(toHex(opensslSm3(data)), toHex(out));

    Bytes untouched(32, 0xAA);
    // Puts the fill back over the good digest, so the comparisons below can tell whether a failing
    // call wrote to the output.
    out = untouched;
    EXPECT_EQ(SM3_FILE_ERR_OPEN, sm3_file((dir + "/missing.bin").c_str(), out.data()));
    EXPECT_EQ(untouched, out);

    // A folder opens for reading but every read fails.
    EXPECT_EQ(SM3_FILE_ERR_READ, sm3_file(dir.c_str(), out.data()));
    EXPECT_EQ(untouched, out);
}
