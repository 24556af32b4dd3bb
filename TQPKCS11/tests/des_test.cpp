// The provider's DES and triple DES against OpenSSL's EVP (single DES from
// the legacy provider) on random keys and messages, and against the FIPS 81
// examples; the properties the callers rely on: parity bits ignored, CBC
// chains across calls through the IV, only whole blocks touched.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>

#include <openssl/evp.h>
#include <openssl/provider.h>

#include "P11TestUtil.h"
#include "des/TriDes.h"

using namespace p11test;

namespace
{
// Single DES lives in OpenSSL's legacy provider.
struct Providers
{
    // Loading any provider by name switches off OpenSSL's automatic loading of the default one, so
    // both are loaded here. With "legacy" alone the triple DES fetches would find no cipher.
    OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    OSSL_PROVIDER* standard = OSSL_PROVIDER_load(nullptr, "default");
    ~Providers()
    {
        OSSL_PROVIDER_unload(legacy);
        OSSL_PROVIDER_unload(standard);
    }
};

// Runs one whole message through OpenSSL as the reference for the routines under test. The input
// must be a whole number of 8-byte blocks, since padding is off and the final step fails on a
// remainder. An empty iv means the cipher takes none. A failure is recorded under the cipher's
// name but does not stop the test, and the caller still gets whatever was produced.
Bytes Evp(const char* name, bool encrypt, const Bytes& key, const Bytes& iv, const Bytes& in)
{
    // A function-local static, so the providers are loaded once on the first call, before the
    // fetch below needs them, and stay loaded until the process exits.
    static Providers providers;
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(in.size() + 16);
    int n = 0, m = 0;
    // The && chain stops at the first failing step, so a cipher that could not be fetched is not
    // used for the init. Padding is on by default. Left on, 24 bytes would encrypt to 32, and
    // decrypting random blocks would nearly always fail at the final step.
    bool ok = c != nullptr &&
              EVP_CipherInit_ex2(ctx, c, key.data(), iv.empty() ? nullptr : iv.data(),
                                 encrypt ? 1 : 0, nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
              EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
              EVP_CipherFinal_ex(ctx, out.data() + n, &m) == 1;
    // Both free functions accept null, so the path where the fetch failed needs no branch of its
    // own.
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(c);
    EXPECT_TRUE(ok) << name;
    out.resize(static_cast<size_t>(n + m));
    return out;
}

// The one signature that all routines are adapted to, so that a test can loop over them. The iv is
// both input and output for the CBC rows. The ECB adapters drop it, so it may be null for them.
typedef std::function<void(int mode, const unsigned char* key, size_t len, const unsigned char* in,
                           unsigned char* out, unsigned char* iv)>
    Routine;

// One row of the test table: a routine under test, the OpenSSL cipher it has to match, and what a
// test needs to make input for it.
struct Cipher
{
    const char* name;
    const char* evp;
    // The K1 K2 K1 rows have 16 here although the routine they call reads 24 bytes, because their
    // adapters build the longer key. Tests draw random keys of this length.
    size_t keyLen;  // of the routine's key
    bool cbc;
    Routine run;
};

const std::vector<Cipher>& Ciphers()
{
    // Fips81Examples picks rows 0 and 1 by index, so the single DES rows must stay first and in
    // this order. The other tests walk the whole table, and a new row is covered by them without
    // further changes.
    static const std::vector<Cipher> all = {
        {"DesECB", "DES-ECB", 8, false,
         [](int mode, const unsigned char* key, size_t len, const unsigned char* in,
            unsigned char* out, unsigned char*) { DesECB(mode, key, len, in, out); }},
        {"DesCBC", "DES-CBC", 8, true,
         [](int mode, const unsigned char* key, size_t len, const unsigned char* in,
            unsigned char* out, unsigned char* iv) { DesCBC(mode, key, len, in, out, iv); }},
        {"TriDesECB", "DES-EDE3-ECB", 24, false,
         [](int mode, const unsigned char* key, size_t len, const unsigned char* in,
            unsigned char* out, unsigned char*) { TriDesECB(mode, key, len, in, out); }},
        {"TriDesCBC", "DES-EDE3-CBC", 24, true,
         [](int mode, const unsigned char* key, size_t len, const unsigned char* in,
            unsigned char* out, unsigned char* iv) { TriDesCBC(mode, key, len, in, out, iv); }},
        {"TriDes_112ECB", "DES-EDE-ECB", 16, false,
         [](int mode, const unsigned char* key, size_t len, const unsigned char* in,
            unsigned char* out, unsigned char*) { TriDes_112ECB(mode, key, len, in, out); }},
        // A two-key key object reaches the three-key routines as K1 K2 K1.
        {"TriDesECB K1K2K1", "DES-EDE-ECB", 16, false,
         [](int mode, const unsigned char* key, size_t len, const unsigned char* in,
            unsigned char* out, unsigned char*)
         {
             // K1 and K2 fill bytes 0 to 15 and K1 again fills 16 to 23, which is the layout that
             // the two-key EDE cipher of OpenSSL stands for.
             unsigned char k[24];
             memcpy(k, key, 16);
             memcpy(k + 16, key, 8);
             TriDesECB(mode, k, len, in, out);
         }},
        {"TriDesCBC K1K2K1", "DES-EDE-CBC", 16, true,
         [](int mode, const unsigned char* key, size_t len, const unsigned char* in,
            unsigned char* out, unsigned char* iv)
         {
             unsigned char k[24];
             memcpy(k, key, 16);
             memcpy(k + 16, key, 8);
             TriDesCBC(mode, k, len, in, out, iv);
         }},
    };
    return all;
}

// Runs one row over the whole input and returns an output of the same size. The caller's iv is
// updated in place for CBC, so a test that needs the starting value again must keep a copy.
Bytes Ours(const Cipher& c, int mode, const Bytes& key, Bytes* iv, const Bytes& in)
{
    Bytes out(in.size());
    c.run(mode, key.data(), in.size(), in.data(), out.data(), iv ? iv->data() : nullptr);
    return out;
}

TEST(TriDes, Fips81Examples)
{
    Bytes key = FromHex("0123456789abcdef");
    // With the trailing space the text is 24 characters, exactly three blocks, so no padding is
    // needed.
    std::string text = "Now is the time for all ";
    Bytes plain(text.begin(), text.end());
    struct Case
    {
        const Cipher* c;
        const char* cipher;
    } cases[] = {
        {&Ciphers()[0], "3fa40e8a984d48156a271787ab8883f9893d51ec4b563b53"},
        {&Ciphers()[1], "e5c7cdde872bf27c43e934008c389c0f683788499a7c05f6"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.c->name);
        Bytes iv = FromHex("1234567890abcdef");
        Bytes enc = Ours(*c.c, DES_ENCRYPT, key, &iv, plain);
        EXPECT_EQ(c.cipher, Hex(enc));
        // The IV is built afresh for OpenSSL because the call above has already moved iv on to the
        // last ciphertext block.
        EXPECT_EQ(Hex(enc), Hex(Evp(c.c->evp, true, key,
                                    c.c->cbc ? FromHex("1234567890abcdef") : Bytes(), plain)));
        if (c.c->cbc)
        {
            // For the CBC row this is 683788499a7c05f6, the last 8 bytes of the expected
            // ciphertext.
            EXPECT_EQ(Hex(Bytes(enc.end() - 8, enc.end())), Hex(iv));
        }
        // Decryption has to start from the original IV. With the chained value left in place the
        // first 8 characters would come out wrong and the rest right.
        iv = FromHex("1234567890abcdef");
        Bytes dec = Ours(*c.c, DES_DECRYPT, key, &iv, enc);
        EXPECT_EQ(text, std::string(dec.begin(), dec.end()));
    }
    // The worked example of one block: key 133457799BBCDFF1.
    Bytes out(8);
    DesECB(DES_ENCRYPT, FromHex("133457799bbcdff1").data(), 8, FromHex("0123456789abcdef").data(),
           out.data());
    EXPECT_EQ("85e813540f0ab405", Hex(out));
}

TEST(TriDes, AThousandRandomKeysAndMessagesAsOpensslInBothDirections)
{
    // A fixed seed makes each run draw the same keys and messages, so a failure can be repeated.
    std::mt19937 gen(1000);
    for (const Cipher& c : Ciphers())
    {
        SCOPED_TRACE(c.name);
        for (int i = 0; i < 1000; ++i)
        {
            Bytes key = RandomBytes(gen, c.keyLen);
            // 1 to 32 blocks, that is 8 to 256 bytes.
            Bytes in = RandomBytes(gen, 8 * (1 + gen() % 32));
            Bytes iv0 = c.cbc ? RandomBytes(gen, 8) : Bytes();
            // The same random bytes serve as plaintext and then as ciphertext. Without padding any
            // run of whole blocks is valid input for decryption.
            for (bool encrypt : {true, false})
            {
                Bytes iv = iv0;
                Bytes ours = Ours(c, encrypt ? DES_ENCRYPT : DES_DECRYPT, key, &iv, in);
                ASSERT_EQ(Hex(Evp(c.evp, encrypt, key, iv0, in)), Hex(ours))
                    << (encrypt ? "encrypt" : "decrypt") << " key " << Hex(key);
                if (c.cbc)
                {
                    // CBC chains on ciphertext in both directions: that is the output when
                    // encrypting and the input when decrypting.
                    const Bytes& last = encrypt ? ours : in;
                    ASSERT_EQ(Hex(Bytes(last.end() - 8, last.end())), Hex(iv));
                }
            }
        }
    }
}

TEST(TriDes, ParityBitsAreIgnored)
{
    std::mt19937 gen(7);
    for (const Cipher& c : Ciphers())
    {
        SCOPED_TRACE(c.name);
        for (int i = 0; i < 100; ++i)
        {
            Bytes key = RandomBytes(gen, c.keyLen), other = key;
            // DES takes seven key bits from each byte and leaves out the lowest, so key bytes 0x12
            // and 0x13 are equivalent. About half of the bytes get that bit flipped.
            for (auto& b : other)
                if (gen() % 2)
                    b ^= 0x01;
            // With an 8-byte key no byte is flipped once in 256 draws on average. This forces a
            // difference, so a key is not compared with itself.
            if (other == key)
                other[0] ^= 0x01;
            Bytes in = RandomBytes(gen, 32), iv0 = RandomBytes(gen, 8);
            for (int mode : {DES_ENCRYPT, DES_DECRYPT})
            {
                // Each call gets its own copy, as a CBC call overwrites the IV it is given.
                Bytes iv1 = iv0, iv2 = iv0;
                ASSERT_EQ(Hex(Ours(c, mode, key, &iv1, in)), Hex(Ours(c, mode, other, &iv2, in)));
                ASSERT_EQ(Hex(iv1), Hex(iv2));
            }
        }
    }
}

TEST(TriDes, CbcChainedOverSeveralCallsEqualsOneCall)
{
    std::mt19937 gen(3);
    for (const Cipher& c : Ciphers())
    {
        if (!c.cbc)
            continue;
        SCOPED_TRACE(c.name);
        for (int i = 0; i < 50; ++i)
        {
            Bytes key = RandomBytes(gen, c.keyLen), iv0 = RandomBytes(gen, 8);
            // 2 to 21 blocks, so there is at least one block boundary at which the message can be
            // split.
            Bytes in = RandomBytes(gen, 8 * (2 + gen() % 20));
            for (int mode : {DES_ENCRYPT, DES_DECRYPT})
            {
                Bytes ivWhole = iv0, ivParts = iv0;
                Bytes whole = Ours(c, mode, key, &ivWhole, in);
                Bytes parts(in.size());
                for (size_t at = 0; at < in.size();)
                {
                    // Takes 1 up to all of the remaining blocks. With 40 bytes left the modulus is
                    // 5 and n is 8 to 40. Both at and the size are multiples of 8, so the modulus
                    // is at least 1 inside the loop and the last piece ends exactly at the end of
                    // the input.
                    size_t n = 8 * (1 + gen() % ((in.size() - at) / 8));
                    // ivParts is handed on from piece to piece without a reset, which is the
                    // chaining under test.
                    c.run(mode, key.data(), n, in.data() + at, parts.data() + at, ivParts.data());
                    at += n;
                }
                ASSERT_EQ(Hex(whole), Hex(parts));
                ASSERT_EQ(Hex(ivWhole), Hex(ivParts));
            }
        }
    }
}

TEST(TriDes, OnlyWholeBlocksAreTouched)
{
    std::mt19937 gen(12);
    for (const Cipher& c : Ciphers())
    {
        SCOPED_TRACE(c.name);
        Bytes key = RandomBytes(gen, c.keyLen), in = RandomBytes(gen, 16),
              iv0 = RandomBytes(gen, 8);
        for (int mode : {DES_ENCRYPT, DES_DECRYPT})
        {
            Bytes ivBlock = iv0;
            // The reference: the same first block given alone, with the IV that results from it.
            Bytes block = Ours(c, mode, key, &ivBlock, Bytes(in.begin(), in.begin() + 8));
            // 12 bytes: one block; the last 4 bytes of the output untouched.
            Bytes out(16, 0xee), iv = iv0;
            c.run(mode, key.data(), 12, in.data(), out.data(), iv.data());
            EXPECT_EQ(Hex(block) + "eeeeeeeeeeeeeeee", Hex(out));
            if (c.cbc)
            {
                EXPECT_EQ(Hex(ivBlock), Hex(iv));
            }
            // Below one block: nothing written, the IV as it was.
            for (size_t len : {0, 1, 7})
            {
                Bytes none(16, 0xee), ivNone = iv0;
                c.run(mode, key.data(), len, in.data(), none.data(), ivNone.data());
                EXPECT_EQ(Bytes(16, 0xee), none) << len;
                EXPECT_EQ(Hex(iv0), Hex(ivNone)) << len;
            }
        }
    }
}

// CBC decryption is the delicate case: each ciphertext block is needed to chain the next one, but
// in place it is overwritten by its own plaintext, so a routine has to save it first.
TEST(TriDes, InPlaceEqualsSeparateBuffers)
{
    std::mt19937 gen(5);
    for (const Cipher& c : Ciphers())
        for (int mode : {DES_ENCRYPT, DES_DECRYPT})
        {
            Bytes key = RandomBytes(gen, c.keyLen), in = RandomBytes(gen, 64),
                  iv0 = RandomBytes(gen, 8);
            Bytes iv1 = iv0, iv2 = iv0, buf = in;
            Bytes separate = Ours(c, mode, key, &iv1, in);
            c.run(mode, key.data(), buf.size(), buf.data(), buf.data(), iv2.data());
            EXPECT_EQ(Hex(separate), Hex(buf)) << c.name;
            EXPECT_EQ(Hex(iv1), Hex(iv2)) << c.name;
        }
}

// Triple DES encrypts, decrypts and encrypts again. With three equal keys the first two steps
// cancel out and one single DES encryption remains. The same test checks that the two-key routine
// equals the three-key one given K1 K2 K1.
TEST(TriDes, TripleDesWithEqualKeysIsSingleDes)
{
    std::mt19937 gen(9);
    for (int i = 0; i < 50; ++i)
    {
        Bytes k1 = RandomBytes(gen, 8), k2 = RandomBytes(gen, 8), in = RandomBytes(gen, 40);
        Bytes k111 = k1, k121 = k1, k12 = k1;
        k111.insert(k111.end(), k1.begin(), k1.end());
        k111.insert(k111.end(), k1.begin(), k1.end());
        k12.insert(k12.end(), k2.begin(), k2.end());
        k121 = k12;
        k121.insert(k121.end(), k1.begin(), k1.end());
        // The plain numbers 0 and 7 go through as well, so the routines must agree on the
        // direction for them too.
        for (int mode : {DES_ENCRYPT, DES_DECRYPT, 0, 7})
        {
            Bytes single(40), triple(40), twoKey(40), threeKey(40);
            DesECB(mode, k1.data(), 40, in.data(), single.data());
            TriDesECB(mode, k111.data(), 40, in.data(), triple.data());
            EXPECT_EQ(Hex(single), Hex(triple)) << mode;
            TriDes_112ECB(mode, k12.data(), 40, in.data(), twoKey.data());
            TriDesECB(mode, k121.data(), 40, in.data(), threeKey.data());
            EXPECT_EQ(Hex(twoKey), Hex(threeKey)) << mode;
        }
        // Any mode but 1 decrypts.
        Bytes enc(40), back0(40), back7(40);
        DesECB(DES_ENCRYPT, k1.data(), 40, in.data(), enc.data());
        DesECB(0, k1.data(), 40, enc.data(), back0.data());
        DesECB(7, k1.data(), 40, enc.data(), back7.data());
        EXPECT_EQ(Hex(in), Hex(back0));
        EXPECT_EQ(Hex(in), Hex(back7));
    }
}

TEST(TriDes, SingleBlockRoutinesUseOneSubkeyTableBothWays)
{
    std::mt19937 gen(11);
    for (int i = 0; i < 100; ++i)
    {
        Bytes key = RandomBytes(gen, 8), in = RandomBytes(gen, 8);
        // One table is built from the key and used for encryption and decryption alike, so a
        // caller does not need a second one for the other direction.
        DES_SUBKEYS k;
        DESsubkey(&k, key.data());
        Bytes ecb(8), crypt(8), enc(8), dec(8), other(8);
        DesECB(DES_ENCRYPT, key.data(), 8, in.data(), ecb.data());
        // The single-block routines take the output before the input, the reverse of DesECB. Both
        // are byte pointers, so the compiler would not notice a swap.
        DEScrypt(&k, crypt.data(), in.data(), DES_ENCRYPT);
        DESencrypt(&k, enc.data(), in.data());
        EXPECT_EQ(Hex(ecb), Hex(crypt));
        EXPECT_EQ(Hex(ecb), Hex(enc));
        DESdecrypt(&k, dec.data(), enc.data());
        DEScrypt(&k, other.data(), enc.data(), 0);
        EXPECT_EQ(Hex(in), Hex(dec));
        EXPECT_EQ(Hex(in), Hex(other));
    }
}

// ---- what a call leaves on the stack ----

#if defined(__SANITIZE_ADDRESS__)
TEST(TriDes, NoSubkeysAreLeftOnTheStack)
{
    GTEST_SKIP() << "AddressSanitizer lays frames out apart";
}
#else
// A probe over the stack below the caller, where the routine called just
// before had its frame: whether the bytes are found there.
__attribute__((noinline)) bool OnStack(const unsigned char* what, size_t n)
{
    // Left uninitialised on purpose, since clearing it would erase what is being looked for. The
    // search reaches as far as these 32 KB. The asm makes the compiler assume that the array has
    // been written, so it cannot reason from the contents being undefined.
    unsigned char probe[32768];
    // The probe's bytes are what earlier frames left; nothing writes them.
    asm volatile("" : : "r"(probe) : "memory");
    return memmem(probe, sizeof probe, what, n) != nullptr;
}

// Plays the part of a routine that returns without wiping its subkeys. It must not be inlined, or
// the copy would lie in the caller's frame instead of below it, where the probe looks.
__attribute__((noinline)) void LeaveCopy(const DES_SUBKEYS& k)
{
    DES_SUBKEYS copy = k;
    // Passing the address to the asm makes the copy count as used. Otherwise the compiler could
    // drop it and nothing would be left to find.
    asm volatile("" : : "r"(&copy) : "memory");
}

// The single DES call reads the first 8 bytes of the 24-byte key, so all three calls expand the
// same first key, the one whose subkeys the test searches for. Not inlining it keeps their frames
// below the test's own.
__attribute__((noinline)) void CallRoutines(const unsigned char* key, const unsigned char* in,
                                            unsigned char* out, unsigned char* iv)
{
    TriDesCBC(DES_DECRYPT, key, 64, in, out, iv);
    TriDesECB(DES_ENCRYPT, key, 64, in, out);
    DesCBC(DES_ENCRYPT, key, 64, in, out, iv);
}

TEST(TriDes, NoSubkeysAreLeftOnTheStack)
{
    std::mt19937 gen(21);
    Bytes key = RandomBytes(gen, 24), in = RandomBytes(gen, 64), out(64), iv(8);
    // The subkeys of the first key and its bit array, made on the heap so that
    // this test leaves none of them on the stack itself.
    std::unique_ptr<DES_SUBKEYS> k(new DES_SUBKEYS);
    DESsubkey(k.get(), key.data());
    std::unique_ptr<unsigned char[]> bits(new unsigned char[64]);
    Byte8_Bit64(bits.get(), key.data());
    const unsigned char* words = reinterpret_cast<const unsigned char*>(k->word);
    // The probe sees what a routine that does not wipe leaves behind.
    LeaveCopy(*k);
    // If the probe cannot find a copy known to be there, not finding one later would prove
    // nothing, so this stops the test.
    ASSERT_TRUE(OnStack(words + 32, 32));
    CallRoutines(key.data(), in.data(), out.data(), iv.data());
    // The planted copy lies in the same stretch of stack, so these checks also depend on later
    // calls having overwritten it. Two slices of the table are searched separately, so a partly
    // overwritten table still shows if either slice survives.
    EXPECT_FALSE(OnStack(words + 32, 32));
    EXPECT_FALSE(OnStack(words + 64, 16));
    // The expanded key bits reveal the key as directly as the subkeys do, so they are searched for
    // too.
    EXPECT_FALSE(OnStack(bits.get(), 64));
}
#endif

TEST(TriDes, BlocksExpandToOneBytePerBitMostSignificantFirst)
{
    unsigned char bits[64];
    // Bytes a5, ff, 00, 7e and 3c read the same in either bit order. It is 01 and 80 that tell the
    // orders apart: 01 must give 00000001 and 80 must give 10000000.
    Bytes block = FromHex("a50180ff00017e3c");
    Byte8_Bit64(bits, block.data());
    std::string s;
    for (unsigned char b : bits)
        s += static_cast<char>('0' + b);
    EXPECT_EQ(
        "10100101000000011000000011111111"
        "00000000000000010111111000111100",
        s);
}
}  // namespace
