// SM4 against GM/T 0002's examples and OpenSSL 3.
#include <gtest/gtest.h>

#include <cstring>

#include <openssl/evp.h>

#include "CryptoTestUtil.h"
#include "sm4.h"

using namespace cryptotest;

namespace
{
// Serves as both the key and the plaintext block in the standard's example, which is why
// decryption is expected to give this same string back.
const char* kKey = "0123456789abcdeffedcba9876543210";

// OpenSSL's SM4 in the given mode without padding.
Bytes opensslSm4(const EVP_CIPHER* cipher, bool enc, const Bytes& key, const Bytes& iv,
                 const Bytes& in)
{
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    // EVP_CipherUpdate may need up to one block more than the input length, hence the 16 spare
    // bytes. The resize at the end cuts the result to what was really written.
    Bytes out(in.size() + 16);
    int n1 = 0, n2 = 0;
    EXPECT_EQ(1, EVP_CipherInit_ex(c, cipher, nullptr, key.data(), iv.empty() ? nullptr : iv.data(),
                                   enc ? 1 : 0));
    // With padding left on, encryption would append a whole extra block and decryption would try
    // to strip one. With it off, the final call fails on a partial block, so input must be a
    // multiple of 16 bytes.
    EVP_CIPHER_CTX_set_padding(c, 0);
    EXPECT_EQ(1, EVP_CipherUpdate(c, out.data(), &n1, in.data(), static_cast<int>(in.size())));
    EXPECT_EQ(1, EVP_CipherFinal_ex(c, out.data() + n1, &n2));
    EVP_CIPHER_CTX_free(c);
    out.resize(n1 + n2);
    return out;
}

// Takes data by value because the blocks are overwritten in place and the copy is returned. The
// size must be a multiple of 16, as each call handles a full block.
Bytes ecb(const Bytes& key, bool enc, Bytes data)
{
    sm4_context ctx;
    sm4_init(&ctx);
    // The key schedule alone decides the direction: the same sm4_crypt_ecb call below encrypts or
    // decrypts depending on which one was set.
    enc ? sm4_setkey_enc(&ctx, key.data()) : sm4_setkey_dec(&ctx, key.data());
    for (size_t off = 0; off < data.size(); off += 16)
        EXPECT_EQ(0, sm4_crypt_ecb(&ctx, data.data() + off, data.data() + off));  // in place
    sm4_free(&ctx);
    return data;
}
}  // namespace

TEST(Sm4, StandardBlockAndMillionFold)
{
    Bytes key = fromHex(kKey);
    sm4_context enc, dec;
    sm4_init(&enc);
    sm4_init(&dec);
    sm4_setkey_enc(&enc, key.data());
    sm4_setkey_dec(&dec, key.data());

    Bytes out(16);
    EXPECT_EQ(0, sm4_crypt_ecb(&enc, key.data(), out.data()));
    EXPECT_EQ("681edf34d206965e86b3e94f536e4246", toHex(out));
    EXPECT_EQ(0, sm4_crypt_ecb(&dec, out.data(), out.data()));
    EXPECT_EQ(kKey, toHex(out));

    Bytes buf = key;
    // Each output is the next input, so a single wrong bit in any round spreads over the whole
    // final block. The second loop walks the same chain back to the start.
    for (int i = 0; i < 1000000; i++)
        sm4_crypt_ecb(&enc, buf.data(), buf.data());
    EXPECT_EQ("595298c7c6fd271f0402f804c33d3f66", toHex(buf));
    for (int i = 0; i < 1000000; i++)
        sm4_crypt_ecb(&dec, buf.data(), buf.data());
    EXPECT_EQ(kKey, toHex(buf));

    sm4_free(&enc);
    const sm4_context zero = {};
    EXPECT_EQ(0, memcmp(&zero, &enc, sizeof(enc))) << "free wipes the round keys";
    sm4_free(&dec);
}

TEST(Sm4, SelfTest)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, sm4_self_test(1));
    // The blank before each newline is part of the expected text.
    EXPECT_EQ(
        "  sm4 encryption passed \n  sm4 decryption passed \n"
        "  sm4 encryption passed \n  sm4 decryption passed \n",
        testing::internal::GetCapturedStdout());
}

TEST(Sm4, EcbMatchesOpensslBothWays)
{
    for (int round = 0; round < 200; round++)
    {
        Bytes key = randomBytes(16);
        // One to nine blocks, 16 to 144 bytes. The empty IV passed below turns into a null
        // pointer, as ECB takes none.
        Bytes data = randomBytes(16 * (1 + round % 9));
        Bytes ct = opensslSm4(EVP_sm4_ecb(), true, key, {}, data);
        ASSERT_EQ(toHex(ct), toHex(ecb(key, true, data)));
        ASSERT_EQ(toHex(data), toHex(ecb(key, false, ct)));
    }
}

TEST(Sm4, CbcMatchesOpensslBothWays)
{
    for (int round = 0; round < 200; round++)
    {
        Bytes key = randomBytes(16), iv = randomBytes(16);
        // Zero to 19 blocks, so every twentieth round covers an empty message.
        Bytes data = randomBytes(16 * (round % 20));
        Bytes want = opensslSm4(EVP_sm4_cbc(), true, key, iv, data);

        sm4_context enc, dec;
        sm4_setkey_enc(&enc, key.data());
        sm4_setkey_dec(&dec, key.data());

        // Encrypt in two calls: the IV carries the chain across them.
        Bytes out(data.size()), chain = iv;
        // Half the blocks, rounded down, to stay on a block boundary: round 7 splits into 48 and
        // 64 bytes. Round 1 gives 0 and 16, so a zero-length first call must leave the chain
        // intact.
        size_t first = 16 * ((round % 20) / 2);
        ASSERT_EQ(0,
                  sm4_crypt_cbc(&enc, SM4_ENCRYPT, first, chain.data(), data.data(), out.data()));
        ASSERT_EQ(0, sm4_crypt_cbc(&enc, SM4_ENCRYPT, data.size() - first, chain.data(),
                                   data.data() + first, out.data() + first));
        ASSERT_EQ(toHex(want), toHex(out));
        if (!data.empty())
        {
            // After encryption the IV buffer holds the last ciphertext block. An empty message has
            // no such block, hence the guard.
            EXPECT_EQ(toHex(Bytes(out.end() - 16, out.end())), toHex(chain));
        }

        // Decrypt OpenSSL's ciphertext in place.
        Bytes inplace = want;
        // Encryption changed chain, so decryption has to start again from the original IV.
        chain = iv;
        // Working in place is the harder case for CBC decryption: each ciphertext block is still
        // needed for the XOR of the next one after its plaintext has overwritten it.
        ASSERT_EQ(0, sm4_crypt_cbc(&dec, SM4_DECRYPT, inplace.size(), chain.data(), inplace.data(),
                                   inplace.data()));
        ASSERT_EQ(toHex(data), toHex(inplace));
        ASSERT_EQ(toHex(opensslSm4(EVP_sm4_cbc(), false, key, iv, want)), toHex(inplace));
        if (!data.empty())
        {
            // The last ciphertext block is taken from want, because inplace holds plaintext by
            // now.
            EXPECT_EQ(toHex(Bytes(want.end() - 16, want.end())), toHex(chain));
        }
    }
}

TEST(Sm4, CbcEdgeCases)
{
    Bytes key = fromHex(kKey), iv = randomBytes(16);
    sm4_context enc, dec;
    sm4_setkey_enc(&enc, key.data());
    sm4_setkey_dec(&dec, key.data());
    Bytes in = randomBytes(32), out(32, 0x5A);

    const struct
    {
        size_t length;
        int result;
    } cases[] = {{0, 0},
                 {17, SM4_ERR_INVALID_INPUT_LENGTH},
                 {1, SM4_ERR_INVALID_INPUT_LENGTH},
                 {31, SM4_ERR_INVALID_INPUT_LENGTH}};
    for (const auto& c : cases)
    {
        // Fresh copies for each case, so a write made by one length cannot hide or cause a failure
        // in the next.
        Bytes chain = iv, o = out;
        EXPECT_EQ(c.result,
                  sm4_crypt_cbc(&enc, SM4_ENCRYPT, c.length, chain.data(), in.data(), o.data()));
        EXPECT_EQ(iv, chain) << "length " << c.length << " leaves the IV alone";
        EXPECT_EQ(out, o) << "length " << c.length << " writes nothing";
    }

    // Direction needs both the schedule and the mode: a decryption schedule in
    // encryption chaining does not give the plaintext back.
    Bytes chain = iv, ct(32), back(32);
    sm4_crypt_cbc(&enc, SM4_ENCRYPT, 32, chain.data(), in.data(), ct.data());
    chain = iv;
    // Encryption mode XORs the chain in before the block function. With the decryption schedule
    // this computes D(ct ^ iv), while the plaintext is D(ct) ^ iv.
    sm4_crypt_cbc(&dec, SM4_ENCRYPT, 32, chain.data(), ct.data(), back.data());
    EXPECT_NE(in, back);
    chain = iv;
    sm4_crypt_cbc(&dec, SM4_DECRYPT, 32, chain.data(), ct.data(), back.data());
    EXPECT_EQ(in, back);
}
