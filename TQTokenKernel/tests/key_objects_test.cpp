// The symmetric key objects against OpenSSL: host ciphers in one shot and in
// parts, keys from seeds, wrapped imports, SM4's own rules and the card
// ciphers that end at the temporary-key load.
#include <gtest/gtest.h>

#include <memory>

#include "ApduTestSupport.h"
#include "KernelReference.h"
#include "TQAlgIds.h"
#include "TQSoftAlgApi.h"
#include "key/TQSymKey.h"

using kref::Bytes;

namespace
{
class KeyObjects : public ktest::BoundKernel
{
};

// The returned object owns what CreateInstance allocates; an identifier the factory does not serve
// gives a null pointer, which the card cipher test checks.
std::unique_ptr<TQKey> make(unsigned long alg)
{
    return std::unique_ptr<TQKey>(TQKey::CreateInstance(alg));
}

// OpenSSL with PKCS#7 padding.
Bytes opensslEncrypt(const char* name, const Bytes& key, const Bytes& iv, const Bytes& in)
{
    return kref::cipher(true, name, key, iv, in, true);
}

// The 32 spare bytes leave room for a whole block of padding with either block size. A failed call
// is recorded here and gives an empty result, so the caller's comparison normally fails too.
Bytes run(TQKey& key, bool encrypt, unsigned long bFinal, const Bytes& in)
{
    Bytes out(in.size() + 32);
    unsigned long n = static_cast<unsigned long>(out.size());
    unsigned long rc = encrypt ? key.Encrypt(bFinal, in.data(), in.size(), out.data(), &n)
                               : key.Decrypt(bFinal, in.data(), in.size(), out.data(), &n);
    EXPECT_EQ(rc, 0u);
    out.resize(rc == 0 ? n : 0);
    return out;
}
}  // namespace

TEST_F(KeyObjects, HostCiphersMatchOpenSSL)
{
    struct
    {
        unsigned long alg;
        const char* name;
        size_t keyLen, block;
        bool cbc;
    } cases[] = {
        {TQ_ALG_DES, "DES-ECB", 8, 8, false},
        {TQ_ALG_3DES112, "DES-EDE-CBC", 16, 8, true},
        {TQ_ALG_3DES168, "DES-EDE3-ECB", 24, 8, false},
        {TQ_ALG_AES, "AES-128-ECB", 16, 16, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto key = make(c.alg);
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(key->HandleKind(), TQ_HANDLE_KEY);
        Bytes k = kref::random(c.keyLen);
        ASSERT_EQ(key->ImportKey(nullptr, 0, 0, k.data(), k.size()), 0u);
        EXPECT_EQ(key->KeyLenBits(), 8 * c.keyLen);
        // The lengths fall on both sides of the block edges. 16 is whole blocks for every cipher
        // here, so padding adds a full block: 24 bytes out with 8-byte blocks, 32 with AES. 200 is
        // whole for 8-byte blocks but leaves 8 bytes over for AES.
        for (size_t len : {1u, 15u, 16u, 33u, 200u})
        {
            Bytes plain = kref::random(len);
            // The key object is given no IV in this test, so the CBC case matches only if its
            // chain starts from zeros.
            Bytes iv = c.cbc ? Bytes(c.block, 0) : Bytes();
            Bytes expected = opensslEncrypt(c.name, k, iv, plain);
            EXPECT_EQ(run(*key, true, 1, plain), expected) << len;
            EXPECT_EQ(run(*key, false, 1, expected), plain) << len;
            // In parts: whole blocks first, the rest with the padding.
            size_t head = len / c.block * c.block;
            // 33 bytes with 8-byte blocks split into 32 and 1. When head equals len, or no whole
            // block exists, there is nothing to split.
            if (head > 0 && head < len)
            {
                // The first call must add no padding and must keep the CBC chain for the second.
                // The final call must put the chain back to its start, because the same object is
                // used again for the next length.
                Bytes a = run(*key, true, 0, Bytes(plain.begin(), plain.begin() + head));
                Bytes b = run(*key, true, 1, Bytes(plain.begin() + head, plain.end()));
                EXPECT_EQ(kref::concat(a, b), expected) << len;
            }
        }
    }
}

TEST_F(KeyObjects, KeysFromSeedsAndFromTheRandomSource)
{
    Bytes seed = kref::bytes("a seed of the caller");
    Bytes md5 = kref::md5(seed), sha1 = kref::sha1(seed);
    struct
    {
        unsigned long alg;
        // The key is cut from digests of the seed: DES takes the first 8 bytes of MD5, AES all 16,
        // and three-key DES needs 24, so it appends the first 8 bytes of SHA-1.
        Bytes expected;
    } cases[] = {
        {TQ_ALG_DES, kref::slice(md5, 0, 8)},
        {TQ_ALG_AES, md5},
        {TQ_ALG_3DES168, kref::concat(md5, kref::slice(sha1, 0, 8))},
    };
    for (const auto& c : cases)
    {
        auto key = make(c.alg);
        ASSERT_EQ(key->GenerateKey(seed.data(), seed.size()), 0u);
        EXPECT_TRUE(key->HasKey());
        unsigned long n = 0;
        // A null buffer asks for the length alone, which sizes the buffer for the real read.
        ASSERT_EQ(key->GetKeyBuffer(nullptr, &n), 0u);
        ASSERT_EQ(n, c.expected.size());
        Bytes got(n);
        // With one byte too few the call must fail and write the needed length back. A separate
        // variable is used so that n still holds the full length for the read that follows.
        unsigned long small = n - 1;
        EXPECT_EQ(key->GetKeyBuffer(got.data(), &small), TQ_ERROR_BUFFER_TOO_SMALL);
        EXPECT_EQ(small, n);
        ASSERT_EQ(key->GetKeyBuffer(got.data(), &n), 0u);
        EXPECT_EQ(got, c.expected) << c.alg;
    }
    auto a = make(TQ_ALG_AES), b = make(TQ_ALG_AES);
    // Without a seed the key comes from the random source, so two objects must end up with
    // different keys.
    ASSERT_EQ(a->GenerateKey(nullptr, 0), 0u);
    ASSERT_EQ(b->GenerateKey(nullptr, 0), 0u);
    Bytes ka(16), kb(16);
    unsigned long n = 16;
    a->GetKeyBuffer(ka.data(), &n);
    // The length is both input and output, so the capacity is set again before each read.
    n = 16;
    b->GetKeyBuffer(kb.data(), &n);
    EXPECT_NE(ka, kb);
    auto empty = make(TQ_ALG_DES);
    EXPECT_EQ(empty->GetKeyBuffer(nullptr, &n), TQ_ERROR_INVALID_ARG) << "no key yet";
}

TEST_F(KeyObjects, WrappedImportAndSm4)
{
    auto wrap = make(TQ_ALG_DES);
    Bytes wk = kref::random(8);
    ASSERT_EQ(wrap->ImportKey(nullptr, 0, 0, wk.data(), 8), 0u);
    Bytes secret = kref::random(16);
    // The padded ciphertext of the 16-byte secret is 24 bytes long. The import must therefore
    // decrypt with the wrapping key and strip the padding to arrive at a 16-byte AES key.
    Bytes wrapped = opensslEncrypt("DES-ECB", wk, {}, secret);
    auto aes = make(TQ_ALG_AES);
    ASSERT_EQ(aes->ImportKey(wrap.get(), 0, 0, wrapped.data(), wrapped.size()), 0u);
    Bytes got(16);
    unsigned long n = 16;
    ASSERT_EQ(aes->GetKeyBuffer(got.data(), &n), 0u);
    EXPECT_EQ(got, secret);

    auto sm4 = make(TQ_ALG_SMS4);
    // Unlike AES above, SM4 has no random fallback and does not hash its seed: it takes exactly 16
    // bytes, so both no seed and 15 bytes are refused.
    EXPECT_EQ(sm4->GenerateKey(nullptr, 0), TQ_ERROR_INVALID_ARG);
    EXPECT_EQ(sm4->GenerateKey(secret.data(), 15), TQ_ERROR_INVALID_ARG);
    ASSERT_EQ(sm4->GenerateKey(secret.data(), 16), 0u);
    n = 16;
    ASSERT_EQ(sm4->GetKeyBuffer(got.data(), &n), 0u);
    EXPECT_EQ(got, secret) << "the seed is the key";
    Bytes plain = kref::random(32);
    EXPECT_EQ(run(*sm4, true, 0, plain), kref::encrypt("SM4-ECB", secret, {}, plain))
        << "a whole message whatever bFinal says";
}

TEST_F(KeyObjects, CardCiphersEndAtTheTemporaryKeyLoad)
{
    for (unsigned long alg : {TQ_ALG_SM1, TQ_ALG_SSF33})
    {
        auto key = make(alg);
        ASSERT_NE(key, nullptr);
        EXPECT_TRUE(key->OnToken());
        Bytes k = kref::random(16);
        // The import succeeds before a device is set, so at this point the key is merely held by
        // the object.
        ASSERT_EQ(key->ImportKey(nullptr, 0, 0, k.data(), 16), 0u);
        ktest::ScriptedDevice device;
        key->SetDevice(&device);
        Bytes in = kref::random(20), out(64);
        unsigned long n = static_cast<unsigned long>(out.size());
        EXPECT_EQ(key->Encrypt(0, in.data(), 20, out.data(), &n), TQ_ERROR_INVALID_ARG)
            << "not whole blocks";
        // Padding removes the length objection to 20 bytes, so encryption now gets as far as the
        // key load and returns that step's error. Decryption is given 16 bytes, a whole block, for
        // the same reason.
        key->SetPadding(TQ_PADDING_PKCS5);
        EXPECT_EQ(key->Encrypt(1, in.data(), 20, out.data(), &n), TQ_ERROR_GEN_KEYPAIR);
        EXPECT_EQ(key->Decrypt(1, in.data(), 16, out.data(), &n), TQ_ERROR_GEN_KEYPAIR);
        // Neither the length refusal nor the failed key load may have sent a command to the
        // device.
        EXPECT_TRUE(device.commands.empty());
    }
    // The factory refuses an unknown identifier and also a known one that names a digest, not a
    // cipher.
    EXPECT_EQ(make(0x999), nullptr);
    EXPECT_EQ(make(TQ_ALG_SHA1), nullptr);
}
