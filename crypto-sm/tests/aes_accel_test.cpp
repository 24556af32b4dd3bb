// AES of crypto-sm on both paths (the processor's AES instructions and the
// library's code): the published vectors of FIPS 197 and SP 800-38A, every
// block count around the steps of eight, four, two and one blocks in both
// modes and directions against OpenSSL, in place and across calls, the
// refusals, the path a key keeps, and the wipe.
//
// Under Valgrind (the test cryptosm_aes_accel_valgrind) the key, the IV and
// the data are marked undefined before each call on the instructions' path.
// Memcheck then reports every conditional jump or move and every memory
// address computed from them, and the test counts those reports around each
// call: none may appear. Planted leaks (a branch, a table index, and a
// branch on the output of an AES instruction) show that all are seen. Every length to over 4 KiB
// and several MiB are in softalg's host paths test, through the objects.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <immintrin.h>
#include <openssl/evp.h>
#include <valgrind/memcheck.h>

#include "CryptoTestUtil.h"
#include "HostPath.h"
#include "aes_accel.h"

using cryptotest::Bytes;
using cryptotest::fromHex;
using cryptotest::toHex;
using tqtest::HostPath;
using tqtest::HostPathScope;

namespace
{
// Runs the aes_accel calls against fixed vectors and against OpenSSL, whose result Evp computes. A
// context is initialised, keyed for one direction, used through Crypt and freed by the Aes holder.
// Tests on the AesPaths fixture run once for each HostPath, with a HostPathScope held for the
// whole test. The tests after them choose the path themselves: one changes it between keying and
// use, and the last ones mark secrets undefined and count Memcheck's reports around single calls.
const int kEncrypt = MBEDTLS_AES_ENCRYPT, kDecrypt = MBEDTLS_AES_DECRYPT;

// Ties the context's init and free to a scope, so an ASSERT that leaves a test early still frees
// it. Copying is deleted because each context must have a single owner.
struct Aes
{
    aes_accel_context ctx;
    Aes() { aes_accel_init(&ctx); }
    ~Aes() { aes_accel_free(&ctx); }
    Aes(const Aes&) = delete;
    Aes& operator=(const Aes&) = delete;
    // The mode chooses the encryption or the decryption schedule, and the crypt calls refuse a
    // direction the key was not made for. The bit count comes from the key's size, so 24 bytes
    // give 192.
    int SetKey(const Bytes& key, int mode)
    {
        unsigned bits = static_cast<unsigned>(key.size() * 8);
        return mode == kEncrypt ? aes_accel_setkey_enc(&ctx, key.data(), bits)
                                : aes_accel_setkey_dec(&ctx, key.data(), bits);
    }
};

// mode: "ECB" or "CBC"; OpenSSL without padding.
Bytes Evp(const std::string& mode, int direction, const Bytes& key, const Bytes& iv,
          const Bytes& in)
{
    // A 24-byte key in CBC mode gives the name AES-192-CBC.
    std::string name = "AES-" + std::to_string(key.size() * 8) + "-" + mode;
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name.c_str(), nullptr);
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    Bytes out(in.size() + 16);
    int len = 0, tail = 0;
    // These are EXPECT checks because ASSERT can only be used in functions that return void.
    EXPECT_EQ(1, EVP_CipherInit_ex2(c, cipher, key.data(), mode == "CBC" ? iv.data() : nullptr,
                                    direction == kEncrypt, nullptr));
    // With padding left on, encryption would append a block and decryption would try to check and
    // strip one, so neither would match the raw block calls.
    EVP_CIPHER_CTX_set_padding(c, 0);
    EXPECT_EQ(1, EVP_CipherUpdate(c, out.data(), &len, in.data(), static_cast<int>(in.size())));
    EXPECT_EQ(1, EVP_CipherFinal_ex(c, out.data() + len, &tail));
    EVP_CIPHER_CTX_free(c);
    EVP_CIPHER_free(cipher);
    out.resize(static_cast<size_t>(len + tail));
    return out;
}

// One call of either mode; iv is carried.
int Crypt(Aes& a, const std::string& mode, int direction, Bytes* iv, const unsigned char* in,
          size_t n, unsigned char* out)
{
    // CBC overwrites the IV with the value the next call continues from. ECB does not touch it, so
    // callers can pass the same arguments for both modes.
    return mode == "CBC" ? aes_accel_crypt_cbc(&a.ctx, direction, n, iv->data(), in, out)
                         : aes_accel_crypt_ecb(&a.ctx, direction, n, in, out);
}

class AesPaths : public ::testing::TestWithParam<HostPath>
{
protected:
    // A skip raised here keeps the test body from running, so the bodies can rely on the requested
    // path being available.
    void SetUp() override
    {
        m_path.reset(new HostPathScope(GetParam(), HostPathScope::Aes));
        if (!m_path->ok())
            GTEST_SKIP() << "this processor has no AES instructions";
    }
    // A member rather than a local of SetUp, so that the scope also covers the test body.
    std::unique_ptr<HostPathScope> m_path;
};

struct Vector
{
    const char* what;
    const char* mode;
    const char* key;
    // Used only by the CBC entries, since Crypt does not read it for ECB.
    const char* iv;
    const char* plain;
    const char* cipher;
};

// Four blocks of plaintext, shared by the SP 800-38A entries of both modes and of the three key
// sizes.
const char* const kPlain38a =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
const char* const kIv38a = "000102030405060708090a0b0c0d0e0f";
const char* const kKey128 = "2b7e151628aed2a6abf7158809cf4f3c";
const char* const kKey192 = "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b";
const char* const kKey256 = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";

const Vector kVectors[] = {
    {"FIPS 197 C.1", "ECB", "000102030405060708090a0b0c0d0e0f", "",
     "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"FIPS 197 C.2", "ECB", "000102030405060708090a0b0c0d0e0f1011121314151617", "",
     "00112233445566778899aabbccddeeff", "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"FIPS 197 C.3", "ECB", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "",
     "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
    {"SP 800-38A F.1.1", "ECB", kKey128, "", kPlain38a,
     "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"
     "43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4"},
    {"SP 800-38A F.1.3", "ECB", kKey192, "", kPlain38a,
     "bd334f1d6e45f25ff712a214571fa5cc974104846d0ad3ad7734ecb3ecee4eef"
     "ef7afd2270e2e60adce0ba2face6444e9a4b41ba738d6c72fb16691603c18e0e"},
    {"SP 800-38A F.1.5", "ECB", kKey256, "", kPlain38a,
     "f3eed1bdb5d2a03c064b5a7e3db181f8591ccb10d410ed26dc5ba74a31362870"
     "b6ed21b99ca6f4f9f153e7b1beafed1d23304b7a39f9f3ff067d8d8f9e24ecc7"},
    {"SP 800-38A F.2.1", "CBC", kKey128, kIv38a, kPlain38a,
     "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
     "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
    {"SP 800-38A F.2.3", "CBC", kKey192, kIv38a, kPlain38a,
     "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
     "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd"},
    {"SP 800-38A F.2.5", "CBC", kKey256, kIv38a, kPlain38a,
     "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
     "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
};

TEST_P(AesPaths, PublishedVectorsBothWays)
{
    for (const Vector& v : kVectors)
    {
        Bytes key = fromHex(v.key), plain = fromHex(v.plain), cipher = fromHex(v.cipher);
        // Each entry is used twice: the plaintext must give the ciphertext and the ciphertext must
        // give the plaintext back.
        for (int direction : {kEncrypt, kDecrypt})
        {
            const Bytes& in = direction == kEncrypt ? plain : cipher;
            const Bytes& want = direction == kEncrypt ? cipher : plain;
            // The IV is decoded again for each direction because a CBC call changes it.
            Bytes iv = fromHex(v.iv), out(in.size());
            // A fresh context for each direction, as the schedule serves just the one it was set
            // for.
            Aes a;
            ASSERT_EQ(0, a.SetKey(key, direction)) << v.what;
            ASSERT_EQ(0, Crypt(a, v.mode, direction, &iv, in.data(), in.size(), out.data()));
            EXPECT_EQ(toHex(want), toHex(out))
                << v.what << (direction == kEncrypt ? ", encryption" : ", decryption");
        }
    }
}

// 0 to 40 blocks cover every mix of the steps of eight, four, two and one,
// and 255 to 257 long runs of eight; in one call out of place, in one call in
// place, and in two calls that carry the chain.
TEST_P(AesPaths, EveryStepMixAgainstOpenSsl)
{
    std::vector<size_t> counts;
    for (size_t n = 0; n <= 40; n++)
        counts.push_back(n);
    // With 0 to 40 this makes 44 block counts, and three key sizes, two modes and two directions
    // turn them into 528 combinations.
    counts.insert(counts.end(), {255, 256, 257});
    for (size_t keyLen : {16, 24, 32})
        for (const char* mode : {"ECB", "CBC"})
            for (int direction : {kEncrypt, kDecrypt})
                for (size_t blocks : counts)
                {
                    std::string what = std::string(mode) + ", " + std::to_string(keyLen * 8) +
                                       "-bit key, " + std::to_string(blocks) + " blocks, " +
                                       (direction == kEncrypt ? "encryption" : "decryption");
                    // iv0 stays unchanged, because each of the three runs below has to start from
                    // the same IV.
                    Bytes key = cryptotest::randomBytes(keyLen), iv0 = cryptotest::randomBytes(16);
                    Bytes in = cryptotest::randomBytes(16 * blocks);
                    Bytes want = Evp(mode, direction, key, iv0, in);
                    Aes a;
                    ASSERT_EQ(0, a.SetKey(key, direction));

                    Bytes iv = iv0, out(in.size());
                    ASSERT_EQ(0, Crypt(a, mode, direction, &iv, in.data(), in.size(), out.data()));
                    ASSERT_EQ(toHex(want), toHex(out)) << what;
                    // After a CBC call the IV must hold the last ciphertext block, which is in the
                    // output when encrypting and in the input when decrypting. With no blocks
                    // there is no such block, and end() - 16 would point before the buffer.
                    if (std::string(mode) == "CBC" && blocks != 0)
                    {
                        const Bytes& c = direction == kEncrypt ? out : in;
                        EXPECT_EQ(toHex(Bytes(c.end() - 16, c.end())), toHex(iv))
                            << what << ": the IV after the call";
                    }

                    // In place, CBC decryption overwrites ciphertext that the following block
                    // still needs for chaining, so the code has to keep it before writing. This
                    // run shows a mistake there.
                    Bytes inPlace = in;
                    iv = iv0;
                    ASSERT_EQ(0, Crypt(a, mode, direction, &iv, inPlace.data(), inPlace.size(),
                                       inPlace.data()));
                    ASSERT_EQ(toHex(want), toHex(inPlace)) << what << ", in place";

                    // Splits the input at a block boundary after about a third: 40 blocks become
                    // 13 and 27. With fewer than three blocks the first call is empty and must
                    // leave the IV as it was.
                    size_t first = 16 * (blocks / 3);
                    iv = iv0;
                    ASSERT_EQ(0, Crypt(a, mode, direction, &iv, in.data(), first, out.data()));
                    // The IV is deliberately not reset here, since the second call has to continue
                    // the chain from the first.
                    ASSERT_EQ(0, Crypt(a, mode, direction, &iv, in.data() + first,
                                       in.size() - first, out.data() + first));
                    ASSERT_EQ(toHex(want), toHex(out)) << what << ", in two calls";
                }
}

TEST_P(AesPaths, RefusalsAreTheLibrarys)
{
    Bytes key(16, 7), iv(16, 0), buf(64, 0);
    Aes a;
    // None of these is 128, 192 or 256. The key buffer has only 16 bytes, so the refusal of 512
    // bits must come before the key is read.
    for (unsigned bits : {0u, 64u, 127u, 129u, 512u})
    {
        EXPECT_EQ(MBEDTLS_ERR_AES_INVALID_KEY_LENGTH,
                  aes_accel_setkey_enc(&a.ctx, key.data(), bits))
            << bits;
        EXPECT_EQ(MBEDTLS_ERR_AES_INVALID_KEY_LENGTH,
                  aes_accel_setkey_dec(&a.ctx, key.data(), bits))
            << bits;
    }
    // A valid key is set first, so that the errors below come from the data length and not from an
    // unkeyed context.
    ASSERT_EQ(0, a.SetKey(key, kEncrypt));
    // No value here is a multiple of 16, and all of them fit in the 64-byte buffer.
    for (size_t n : {1, 15, 17, 63})
    {
        EXPECT_EQ(MBEDTLS_ERR_AES_INVALID_INPUT_LENGTH,
                  aes_accel_crypt_ecb(&a.ctx, kEncrypt, n, buf.data(), buf.data()))
            << n;
        EXPECT_EQ(MBEDTLS_ERR_AES_INVALID_INPUT_LENGTH,
                  aes_accel_crypt_cbc(&a.ctx, kEncrypt, n, iv.data(), buf.data(), buf.data()))
            << n;
    }
    // A key made for one direction does not run the other.
    EXPECT_EQ(MBEDTLS_ERR_AES_BAD_INPUT_DATA,
              aes_accel_crypt_ecb(&a.ctx, kDecrypt, 16, buf.data(), buf.data()));
    EXPECT_EQ(MBEDTLS_ERR_AES_BAD_INPUT_DATA,
              aes_accel_crypt_cbc(&a.ctx, kDecrypt, 16, iv.data(), buf.data(), buf.data()));
}

TEST_P(AesPaths, FreeWipesTheContext)
{
    Bytes key = cryptotest::randomBytes(32);
    for (int direction : {kEncrypt, kDecrypt})
    {
        Aes a;
        ASSERT_EQ(0, a.SetKey(key, direction));
        // Called by hand while the object still exists, so that its bytes can be inspected
        // afterwards.
        aes_accel_free(&a.ctx);
        const unsigned char* p = reinterpret_cast<const unsigned char*>(&a.ctx);
        // The count of zero bytes must equal the size of the whole structure, so a single byte
        // left over fails the test.
        EXPECT_EQ(sizeof(a.ctx), static_cast<size_t>(std::count(p, p + sizeof(a.ctx), 0)));
        // Initialises the context again because the destructor of Aes will free it a second time.
        aes_accel_init(&a.ctx);
    }
}

// The generated name becomes part of each test's name, so PathName must give distinct strings that
// GoogleTest accepts there.
INSTANTIATE_TEST_SUITE_P(Both, AesPaths,
                         ::testing::Values(HostPath::Instructions, HostPath::Portable),
                         [](const ::testing::TestParamInfo<HostPath>& i)
                         { return std::string(tqtest::PathName(i.param)); });

// The path is the one the key was set on, whatever the switch says later.
TEST(AesPathsTogether, AKeyKeepsItsPath)
{
    // The temporary scope ends with this condition and serves only as a probe. The loop below sets
    // the switch directly.
    if (!HostPathScope(HostPath::Instructions, HostPathScope::Aes).ok())
        GTEST_SKIP() << "this processor has no AES instructions";
    // 160 bytes are ten blocks, a step of eight and one of two.
    Bytes key = cryptotest::randomBytes(16), iv0(16, 0), in = cryptotest::randomBytes(160);
    Bytes want = Evp("CBC", kEncrypt, key, iv0, in);
    for (int portableAtKey = 0; portableAtKey < 2; portableAtKey++)
    {
        Aes a;
        cpu_features_force_portable(portableAtKey);
        ASSERT_EQ(0, a.SetKey(key, kEncrypt));
        // Flips the switch after keying, so a call that looked at it again would run on the path
        // the schedule was not made for.
        cpu_features_force_portable(!portableAtKey);
        Bytes iv = iv0, out(in.size());
        ASSERT_EQ(0, Crypt(a, "CBC", kEncrypt, &iv, in.data(), in.size(), out.data()));
        // Turns the forcing off again before the results are compared.
        cpu_features_force_portable(0);
        // The round count shows which path keyed the context: 10 rounds for a 128-bit key with the
        // instructions, and 0 on the portable path.
        EXPECT_EQ(portableAtKey ? 0 : 10, a.ctx.nr) << "the instructions' rounds";
        EXPECT_EQ(toHex(want), toHex(out)) << "keyed " << (portableAtKey ? "portable" : "fast");
    }
}

// ---- constant time, under Valgrind ----

bool UnderValgrind()
{
    return RUNNING_ON_VALGRIND != 0;
}

unsigned long Reports()
{
    // Outside Valgrind this request yields 0, so every difference between two calls is 0 as well.
    return static_cast<unsigned long>(VALGRIND_COUNT_ERRORS);
}

void MarkSecret(const void* p, size_t n)
{
    // Changes only Memcheck's record of the bytes and not their values, so the computation still
    // gives correct results. Outside Valgrind it does nothing.
    VALGRIND_MAKE_MEM_UNDEFINED(p, n);
}

void MarkPublic(const void* p, size_t n)
{
    // Needed before test code compares or prints a result, because those steps branch on the bytes
    // and would cause reports of their own.
    VALGRIND_MAKE_MEM_DEFINED(p, n);
}

// Reports seen while f runs; what f computed is marked defined by f itself.
template <typename F>
unsigned long ReportsDuring(F f)
{
    // Taking the difference leaves out whatever was reported before f started.
    unsigned long before = Reports();
    f();
    return Reports() - before;
}

TEST(AesConstantTime, NoBranchOrAddressFromKeyOrData)
{
    // In a native run the report counts stay at 0 and only the comparison with OpenSSL has any
    // force. The variable turns a run that was meant for Valgrind but is not under it into a
    // failure.
    if (getenv("TQ_REQUIRE_VALGRIND") != nullptr)
    {
        ASSERT_TRUE(UnderValgrind()) << "this run is meant to be under Valgrind";
    }
    HostPathScope path(HostPath::Instructions, HostPathScope::Aes);
    ASSERT_TRUE(path.ok()) << "the AES instructions are not offered here: nothing to check";

    // The block counts mix the step sizes: 7 is 4 + 2 + 1, 15 is 8 + 4 + 2 + 1, and 17 is two
    // eights and one.
    for (size_t keyLen : {16, 24, 32})
        for (const char* mode : {"ECB", "CBC"})
            for (int direction : {kEncrypt, kDecrypt})
                for (size_t blocks : {1, 2, 3, 4, 7, 8, 9, 15, 16, 17})
                {
                    std::string what = std::string(mode) + ", " + std::to_string(keyLen * 8) +
                                       "-bit key, " + std::to_string(blocks) + " blocks, " +
                                       (direction == kEncrypt ? "encryption" : "decryption");
                    Bytes key = cryptotest::randomBytes(keyLen), iv = cryptotest::randomBytes(16);
                    Bytes in = cryptotest::randomBytes(16 * blocks), out(in.size());
                    // Computed before anything is marked, so OpenSSL works on defined data.
                    Bytes want = Evp(mode, direction, key, iv, in);
                    Aes a;
                    int ret = -1;

                    MarkSecret(key.data(), key.size());
                    EXPECT_EQ(0u, ReportsDuring(
                                      [&]
                                      {
                                          ret = a.SetKey(key, direction);
                                          // The return value may have inherited undefinedness, and
                                          // the assertion on it below would then be reported.
                                          MarkPublic(&ret, sizeof ret);
                                      }))
                        << "key schedule, " << what;
                    MarkPublic(key.data(), key.size());
                    ASSERT_EQ(0, ret);

                    // Marks the whole round key array, whatever state the key setup left it in.
                    // The round count stays defined, because the code may branch on the key size.
                    MarkSecret(a.ctx.rk, sizeof a.ctx.rk);
                    MarkSecret(in.data(), in.size());
                    MarkSecret(iv.data(), iv.size());
                    EXPECT_EQ(0u, ReportsDuring(
                                      [&]
                                      {
                                          ret = Crypt(a, mode, direction, &iv, in.data(), in.size(),
                                                      out.data());
                                          MarkPublic(&ret, sizeof ret);
                                      }))
                        << what;
                    // The output inherits undefinedness from key and data, so it is cleared before
                    // toHex and the comparison look at it.
                    MarkPublic(out.data(), out.size());
                    MarkPublic(in.data(), in.size());
                    MarkPublic(iv.data(), iv.size());
                    ASSERT_EQ(0, ret);
                    EXPECT_EQ(toHex(want), toHex(out)) << what;
                }
}

__attribute__((noinline)) int PlantedBranch(const unsigned char* key)
{
    // The volatile store may happen only when the bit is set, which keeps the compiler from
    // replacing the branch with arithmetic.
    volatile int x = 0;
    if (key[0] & 1)
        x = 1;
    return x;
}

__attribute__((noinline)) int PlantedIndex(const unsigned char* key)
{
    // The volatile table forces a real load, whose address depends on the key byte.
    static volatile unsigned char table[256];
    return table[key[0]];
}

// A branch on what an AES round made of the key: Memcheck carries the
// key's undefinedness through the instruction, so the check sees past it.
__attribute__((noinline, target("aes"))) int PlantedBranchAfterRound(const unsigned char* key)
{
    // One AES round with a zero round key, so what it returns depends only on the key bytes.
    __m128i x = _mm_aesenc_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(key)),
                                 _mm_setzero_si128());
    volatile int y = 0;
    if (_mm_cvtsi128_si32(x) & 1)
        y = 1;
    return y;
}

TEST(AesConstantTime, ValgrindReportsPlantedLeaks)
{
    // Without Valgrind the counts would stay at 0 and the checks for more than 0 would fail, so
    // the test is skipped unless the environment demands Valgrind.
    if (!UnderValgrind())
    {
        if (getenv("TQ_REQUIRE_VALGRIND") != nullptr)
            FAIL() << "this run is meant to be under Valgrind";
        GTEST_SKIP() << "only meaningful under Valgrind";
    }
    Bytes key = cryptotest::randomBytes(16);
    MarkSecret(key.data(), key.size());
    // The returned values are ignored on purpose, since they depend on undefined bytes and
    // checking them would add a report.
    EXPECT_GT(ReportsDuring([&] { PlantedBranch(key.data()); }), 0u) << "a branch";
    EXPECT_GT(ReportsDuring([&] { PlantedIndex(key.data()); }), 0u) << "a table index";
    EXPECT_GT(ReportsDuring([&] { PlantedBranchAfterRound(key.data()); }), 0u)
        << "a branch on an AES round's output";
    MarkPublic(key.data(), key.size());
}
}  // namespace
