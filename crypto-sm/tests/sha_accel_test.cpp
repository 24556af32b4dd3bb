// SHA-1 and SHA-256/224 of crypto-sm on both paths (the processor's SHA
// instructions and the library's code): the published examples of FIPS 180,
// a context handed between the paths at any point of a message, the layer's
// digest records and the chaining-value export. Every length to over 4 KiB
// and several MiB are in softalg's host paths test, through the objects.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "CryptoTestUtil.h"
#include "HostPath.h"
#include "digest_middle.h"
#include "sha_accel.h"
#include "sm_entries.h"

using cryptotest::Bytes;
using tqtest::HostPath;
using tqtest::HostPathScope;

namespace
{
// Both sides of the digest comparisons go through this as text, so a mismatch prints two hex
// strings instead of two byte vectors.
std::string toHexOf(const Bytes& b)
{
    return cryptotest::toHex(b);
}

enum Sha
{
    kSha1,
    kSha224,
    kSha256
};

const char* EvpName(Sha s)
{
    return s == kSha1 ? "SHA1" : s == kSha224 ? "SHA224" : "SHA256";
}

mbedtls_md_type_t MdType(Sha s)
{
    return s == kSha1 ? MBEDTLS_MD_SHA1 : s == kSha224 ? MBEDTLS_MD_SHA224 : MBEDTLS_MD_SHA256;
}

size_t SizeOf(Sha s)
{
    return s == kSha1 ? 20 : s == kSha224 ? 28 : 32;
}

// The reference digest comes from OpenSSL. Only the first n bytes of m are hashed, and the buffer,
// sized for the largest digest EVP knows, is cut to the reported length so that it compares equal
// to a 20, 28 or 32 byte result.
Bytes Evp(Sha s, const Bytes& m, size_t n)
{
    EVP_MD* md = EVP_MD_fetch(nullptr, EvpName(s), nullptr);
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    EXPECT_EQ(1, EVP_Digest(m.data(), n, out.data(), &len, md, nullptr));
    EVP_MD_free(md);
    out.resize(len);
    return out;
}

// SHA-224 has no entry of its own: it shares sha256_accel and is picked by the last argument.
// Which path runs is decided outside, by the scope or the force call in effect when this is
// called.
Bytes OneShot(Sha s, const unsigned char* p, size_t n)
{
    Bytes out(SizeOf(s));
    int ret =
        s == kSha1 ? sha1_accel(p, n, out.data()) : sha256_accel(p, n, out.data(), s == kSha224);
    EXPECT_EQ(0, ret);
    return out;
}

// A running digest on the library's context, of either hash.
struct Running
{
    // Both contexts are initialised whichever hash is chosen, so that the destructor can free both
    // without asking; only the chosen one is started. The start is the library's own function,
    // while updates and the end go through the accelerated entries, which therefore have to work
    // on the library's state as they find it.
    explicit Running(Sha s) : sha(s)
    {
        mbedtls_sha1_init(&c1);
        mbedtls_sha256_init(&c256);
        EXPECT_EQ(0, s == kSha1 ? mbedtls_sha1_starts_ret(&c1)
                                : mbedtls_sha256_starts_ret(&c256, s == kSha224));
    }
    ~Running()
    {
        mbedtls_sha1_free(&c1);
        mbedtls_sha256_free(&c256);
    }
    void Update(const unsigned char* p, size_t n)
    {
        EXPECT_EQ(0,
                  sha == kSha1 ? sha1_accel_update(&c1, p, n) : sha256_accel_update(&c256, p, n));
    }
    Bytes Finish()
    {
        Bytes out(SizeOf(sha));
        EXPECT_EQ(0, sha == kSha1 ? sha1_accel_finish(&c1, out.data())
                                  : sha256_accel_finish(&c256, out.data()));
        return out;
    }
    Sha sha;
    mbedtls_sha1_context c1;
    mbedtls_sha256_context c256;
};

// Through the layer's record: one-shot, and started, updated in two parts
// and finished.
void ExpectLayer(Sha s, const Bytes& m, const Bytes& want, const std::string& what)
{
    const sm_md_info_t* info = sm_md_info_from_type(MdType(s));
    ASSERT_NE(nullptr, info);
    Bytes out(SizeOf(s));
    ASSERT_EQ(0, sm_md(info, m.data(), m.size(), out.data()));
    EXPECT_EQ(toHexOf(want), toHexOf(out)) << what << ", one-shot";

    sm_md_context_t ctx;
    sm_md_init(&ctx);
    ASSERT_EQ(0, sm_md_setup(&ctx, info, 0));
    ASSERT_EQ(0, sm_md_starts(&ctx));
    // The half rounds down: 4099 bytes are split into 2049 and 2050, a single byte into 0 and 1,
    // and an empty message gives two empty updates.
    size_t half = m.size() / 2;
    ASSERT_EQ(0, sm_md_update(&ctx, m.data(), half));
    ASSERT_EQ(0, sm_md_update(&ctx, m.data() + half, m.size() - half));
    ASSERT_EQ(0, sm_md_finish(&ctx, out.data()));
    sm_md_free(&ctx);
    EXPECT_EQ(toHexOf(want), toHexOf(out)) << what << ", in two parts";
}

struct Vector
{
    Sha sha;
    std::string message;
    const char* digest;
};

// These 56 bytes plus the 0x80 byte and the 8-byte length make 65, one more than a block, so the
// padding spills into a second block.
const std::string kTwoBlocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

std::vector<Vector> Vectors()
{
    // A million bytes are exactly 15625 blocks of 64, so the padding forms a block of its own.
    const std::string million(1000000, 'a');
    return {
        {kSha1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {kSha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {kSha1, kTwoBlocks, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {kSha1, million, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {kSha224, "", "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f"},
        {kSha224, "abc", "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
        {kSha224, kTwoBlocks, "75388b16512776cc5dba5da1fd890150b0c6455cb4f58b1952522525"},
        {kSha224, million, "20794655980c91d8bbb4c1ea97618a4bf03f42581948b2ee4ee7ad67"},
        {kSha256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {kSha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {kSha256, kTwoBlocks, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {kSha256, million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
}

class ShaPaths : public ::testing::TestWithParam<HostPath>
{
protected:
    void SetUp() override
    {
        // The scope is kept in the fixture so that the chosen path holds for the whole test body
        // and not just for SetUp. A skip raised here also keeps the body from running.
        m_path.reset(new HostPathScope(GetParam(), HostPathScope::Sha));
        if (!m_path->ok())
            GTEST_SKIP() << "this processor has no SHA instructions";
    }
    std::unique_ptr<HostPathScope> m_path;
};

TEST_P(ShaPaths, PublishedExamples)
{
    for (const Vector& v : Vectors())
    {
        Bytes m = cryptotest::bytesOf(v.message);
        std::string what =
            std::string(EvpName(v.sha)) + " of " + std::to_string(m.size()) + " bytes";
        EXPECT_EQ(v.digest, toHexOf(OneShot(v.sha, m.data(), m.size()))) << what;
        ExpectLayer(v.sha, m, cryptotest::fromHex(v.digest), what);
    }
}

TEST_P(ShaPaths, LayerRecordsAtBlockEdges)
{
    // The lengths sit around the points where the padding changes. 55 bytes are the most that fit
    // one block (55 + 1 + 8 = 64) and 56 need a second; 119 and 120 are the same pair one block
    // later. 4099 is 64 blocks and 3 bytes.
    Bytes data = cryptotest::randomBytes(4099);
    for (Sha s : {kSha1, kSha224, kSha256})
        for (size_t n : {0, 1, 55, 56, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 4099})
        {
            Bytes m(data.begin(), data.begin() + static_cast<long>(n));
            ExpectLayer(s, m, Evp(s, m, n), std::string(EvpName(s)) + ", " + std::to_string(n));
        }
}

INSTANTIATE_TEST_SUITE_P(Both, ShaPaths,
                         ::testing::Values(HostPath::Instructions, HostPath::Portable),
                         [](const ::testing::TestParamInfo<HostPath>& i)
                         { return std::string(tqtest::PathName(i.param)); });

// Both paths keep the library's layout: a message started on one, continued
// on the other from any point and finished on either gives the digest.
TEST(ShaPathsTogether, AContextPassesBetweenThePathsAtAnyPoint)
{
    // This scope is a temporary that ends with the condition, so it only asks whether the
    // instructions exist. From here on the test switches paths itself.
    if (!HostPathScope(HostPath::Instructions, HostPathScope::Sha).ok())
        GTEST_SKIP() << "this processor has no SHA instructions";
    Bytes m = cryptotest::randomBytes(300);
    for (Sha s : {kSha1, kSha224, kSha256})
    {
        Bytes want = Evp(s, m, m.size());
        // Both ends are included: a cut at 0 makes the first update empty and a cut at 300 the
        // second, so an empty update on either path must leave the context intact.
        for (size_t cut = 0; cut <= m.size(); cut++)
            for (int first = 0; first < 2; first++)
            {
                Running r(s);
                cpu_features_force_portable(first);
                r.Update(m.data(), cut);
                cpu_features_force_portable(!first);
                r.Update(m.data() + cut, m.size() - cut);
                // The finishing path follows the parity of the cut, so it is sometimes the path of
                // the second part and sometimes the other one: a cut at 64 finishes on the
                // instructions, a cut at 65 on the portable code.
                cpu_features_force_portable(cut % 2);
                Bytes got = r.Finish();
                // The switch is put back before the assertion, since a failed ASSERT leaves the
                // test at once and would carry the forced path into later tests.
                cpu_features_force_portable(0);
                ASSERT_EQ(toHexOf(want), toHexOf(got))
                    << EvpName(s) << ", cut at " << cut << ", first part "
                    << (first ? "portable" : "on the instructions");
            }
    }
}

// The exported chaining value and the bytes left are those of the library,
// on both paths, whatever was pending before.
TEST(ShaPathsTogether, ChainingValueExportIsTheSame)
{
    if (!HostPathScope(HostPath::Instructions, HostPathScope::Sha).ok())
        GTEST_SKIP() << "this processor has no SHA instructions";
    Bytes m = cryptotest::randomBytes(400);
    for (Sha s : {kSha1, kSha224, kSha256})
        for (size_t pending : {0, 1, 63})
            for (size_t n = 0; n <= 200; n++)
            {
                // Index 0 holds the result on the instructions and index 1 the portable one, which
                // serves as the expected value below.
                Bytes state[2];
                size_t remain[2] = {999, 999};
                for (int portable = 0; portable < 2; portable++)
                {
                    cpu_features_force_portable(portable);
                    Running r(s);
                    r.Update(m.data(), pending);
                    // Both hashes get 32 zeroed bytes although a SHA-1 chaining value has 20;
                    // bytes that neither path writes then compare equal.
                    state[portable].assign(32, 0);
                    if (s == kSha1)
                        sha1_update_middle(&r.c1, m.data() + pending, n, state[portable].data(),
                                           &remain[portable]);
                    else
                        sha256_update_middle(&r.c256, m.data() + pending, n, state[portable].data(),
                                             &remain[portable]);
                    cpu_features_force_portable(0);
                }
                ASSERT_EQ(toHexOf(state[1]), toHexOf(state[0]))
                    << EvpName(s) << ", " << pending << " pending, " << n << " more";
                ASSERT_EQ(remain[1], remain[0]) << EvpName(s) << ", " << pending << ", " << n;
            }
}
}  // namespace
