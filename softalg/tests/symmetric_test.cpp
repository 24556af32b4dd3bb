// Block and stream cipher objects against OpenSSL 3 (command line, -nopad),
// the padding schemes both ways, CBC chaining across calls, and the
// argument rules of the objects.
#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "SoftAlgTestUtil.h"
#include "TQAlgIds.h"
#include "TQResultCodes.h"
#include "TQSoftAlgApi.h"

using sa::Bytes;

namespace
{
// Compares the library's block and stream cipher objects with the openssl command line, and the
// padding calls with fixed tables. The block tests run once per row of kBlockCases: EncArgs builds
// the OpenSSL side and RunCipher does Init and one Cipher call on the object. Where the command
// line does not offer the wanted key lengths, RC2 and RC4 are checked against implementations
// written here, which are themselves first compared with published vectors or with OpenSSL. Init
// restarts key, chain and key stream, so several tests reuse one object. The random inputs take a
// seed that changes from case to case.
struct CipherDeleter
{
    void operator()(CCipher* c) const { TQDestroyCipher(c); }
};
typedef std::unique_ptr<CCipher, CipherDeleter> CipherPtr;

// A failed creation is reported here but does not stop the caller, which then holds a null
// pointer.
CipherPtr Make(unsigned long id)
{
    CipherPtr c(TQCreateCipher(id));
    EXPECT_NE(c, nullptr) << std::hex << id;
    return c;
}

// One row is a cipher at one key size. Lengths are in bytes, and block is also the IV length for
// CBC.
struct BlockCase
{
    const char* name;
    unsigned long id;
    unsigned long keyLen;
    unsigned long block;
    const char* ecb;  // OpenSSL names
    const char* cbc;
};

// The three AES rows share one id, because the key length passed to Init selects the variant. The
// names become test names, so they must be distinct and made of letters and digits.
const BlockCase kBlockCases[] = {
    {"DES", TQ_ALG_DES, 8, 8, "des-ecb", "des-cbc"},
    {"3DES112", TQ_ALG_3DES112, 16, 8, "des-ede-ecb", "des-ede-cbc"},
    {"3DES168", TQ_ALG_3DES168, 24, 8, "des-ede3-ecb", "des-ede3-cbc"},
    {"AES128", TQ_ALG_AES, 16, 16, "aes-128-ecb", "aes-128-cbc"},
    {"AES192", TQ_ALG_AES, 24, 16, "aes-192-ecb", "aes-192-cbc"},
    {"AES256", TQ_ALG_AES, 32, 16, "aes-256-ecb", "aes-256-cbc"},
    {"RC2", TQ_ALG_RC2, 16, 8, "rc2-ecb", "rc2-cbc"},
    {"SM4", TQ_ALG_SMS4, 16, 16, "sm4-ecb", "sm4-cbc"},
};

// googletest finds this by argument lookup; without it a failing case would print the struct as
// raw bytes.
void PrintTo(const BlockCase& c, std::ostream* os)
{
    *os << c.name;
}

std::string EncArgs(const char* cipher, bool encrypt, const Bytes& key, const Bytes* iv,
                    bool nopad = true)
{
    // DES, RC2 and RC4 live in OpenSSL 3's legacy provider. Once a provider is named, the default
    // one is no longer loaded by itself, so AES and SM4 need it named too.
    std::string a = std::string("enc -provider legacy -provider default -") + cipher +
                    (encrypt ? " -e" : " -d") + " -K " + sa::Hex(key);
    if (iv)
        a += " -iv " + sa::Hex(*iv);
    // Without this option openssl enc adds and removes PKCS#7 padding itself, which would hide the
    // bytes the tests want to see.
    if (nopad)
        a += " -nopad";
    return a;
}

// One-shot operation of an object set up for the case.
unsigned long RunCipher(CCipher* c, unsigned long mode, const Bytes& key, const Bytes& iv,
                        unsigned long encrypt, unsigned long padding, const Bytes& in, Bytes* out)
{
    // Init comes first on each run, so no chain or key from an earlier run on the same object
    // carries over.
    unsigned long rc =
        c->Init(mode, key.data(), key.size(), iv.data(), iv.size(), encrypt, padding);
    if (rc != TQ_OK)
        return rc;
    // Padding adds at most one block of 16 bytes, so 64 spare bytes always suffice.
    out->assign(in.size() + 64, 0);
    unsigned long len = out->size();
    rc = c->Cipher(in.data(), in.size(), out->data(), &len);
    // After a failed call *out keeps its enlarged size, so callers look at the return code before
    // using it.
    if (rc == TQ_OK)
        out->resize(len);
    return rc;
}

class BlockCipherKat : public ::testing::TestWithParam<BlockCase>
{
};

// Known answers: every class and mode against OpenSSL without padding, both directions.
TEST_P(BlockCipherKat, MatchesOpenSslBothWays)
{
    const BlockCase& bc = GetParam();
    // Adding the key length gives the three AES rows different data although they share an id.
    unsigned seed = static_cast<unsigned>(bc.id + bc.keyLen);
    for (unsigned long mode : {TQ_CIPHER_MODE_ECB, TQ_CIPHER_MODE_CBC})
    {
        for (unsigned long blocks : {1UL, 3UL, 17UL})
        {
            SCOPED_TRACE(std::string(bc.name) + (mode == 1 ? " CBC " : " ECB ") +
                         std::to_string(blocks));
            Bytes key = sa::RandomBytes(bc.keyLen, seed++);
            Bytes iv = sa::RandomBytes(bc.block, seed++);
            Bytes plain = sa::RandomBytes(blocks * bc.block, seed++);
            // OpenSSL gets no IV for ECB, while the object is still given one below; equal output
            // shows that the object ignores it in that mode.
            const Bytes* ivp = mode == TQ_CIPHER_MODE_CBC ? &iv : nullptr;
            const char* name = mode == TQ_CIPHER_MODE_CBC ? bc.cbc : bc.ecb;

            Bytes want = sa::OpenSsl(EncArgs(name, true, key, ivp), plain);
            ASSERT_EQ(want.size(), plain.size());

            CipherPtr c = Make(bc.id);
            Bytes got;
            ASSERT_EQ(RunCipher(c.get(), mode, key, iv, 1, 0, plain, &got), TQ_OK);
            EXPECT_EQ(sa::Hex(got), sa::Hex(want));

            Bytes back;
            // Deciphers OpenSSL's ciphertext rather than the object's own, so an error made the
            // same way in both directions cannot cancel out.
            ASSERT_EQ(RunCipher(c.get(), mode, key, iv, 0, 0, want, &back), TQ_OK);
            EXPECT_EQ(sa::Hex(back), sa::Hex(plain));
        }
    }
}

// The padding the objects add and remove, against OpenSSL without padding:
// what OpenSSL deciphers is the data followed by the scheme's bytes, and what
// OpenSSL enciphers (data and padding) the object strips again.
TEST_P(BlockCipherKat, PaddingSchemesBothWays)
{
    const BlockCase& bc = GetParam();
    const unsigned long b = bc.block;
    unsigned seed = 1000 + static_cast<unsigned>(bc.id);
    for (unsigned long scheme = 1; scheme <= 5; ++scheme)
    {
        // These lengths cover the smallest input, one byte either side of a block, and whole
        // blocks, where a full block of padding is added.
        for (unsigned long len : {1UL, b - 1, b, b + 1, 3 * b})
        {
            SCOPED_TRACE(std::string(bc.name) + " scheme " + std::to_string(scheme) + " len " +
                         std::to_string(len));
            Bytes key = sa::RandomBytes(bc.keyLen, seed++);
            Bytes iv = sa::RandomBytes(b, seed++);
            Bytes plain = sa::RandomBytes(len, seed++);
            // Scheme 3 strips trailing zero bytes of the data as well.
            plain.back() = 0x5A;

            CipherPtr c = Make(bc.id);
            Bytes ct;
            ASSERT_EQ(RunCipher(c.get(), TQ_CIPHER_MODE_CBC, key, iv, 1, scheme, plain, &ct),
                      TQ_OK);
            // n runs from 1 to b and is never 0. With 8-byte blocks, 7 bytes get 1 byte of
            // padding, 8 get 8 and 9 get 7.
            unsigned long n = b - len % b;
            ASSERT_EQ(ct.size(), len + n);

            // Deciphering without padding removal makes the object's padding bytes visible behind
            // the data.
            Bytes padded = sa::OpenSsl(EncArgs(bc.cbc, false, key, &iv), ct);
            ASSERT_EQ(padded.size(), len + n);
            EXPECT_EQ(Bytes(padded.begin(), padded.begin() + len), plain);
            Bytes pad(padded.begin() + len, padded.end());
            switch (scheme)
            {
                case 1:
                    EXPECT_EQ(pad, Bytes(n, static_cast<unsigned char>(n)));
                    break;
                case 2:
                    // Scheme 2 fills with random bytes, so the count in the last byte is the one
                    // value that can be predicted.
                    EXPECT_EQ(pad.back(), n);
                    break;
                case 3:
                    // Zeros carry no count, so removal cannot tell them from zeros that end the
                    // data; hence the last data byte set above.
                    EXPECT_EQ(pad, Bytes(n, 0));
                    break;
                case 4:
                {
                    Bytes want(n, 0);
                    // With n = 1 the count is the whole padding and no zero comes before it.
                    want.back() = static_cast<unsigned char>(n);
                    EXPECT_EQ(pad, want);
                    break;
                }
                case 5:
                {
                    Bytes want(n, 0);
                    // The marker comes first, so a single padding byte is just 0x80.
                    want[0] = 0x80;
                    EXPECT_EQ(pad, want);
                    break;
                }
            }

            Bytes back;
            ASSERT_EQ(RunCipher(c.get(), TQ_CIPHER_MODE_CBC, key, iv, 0, scheme, ct, &back), TQ_OK);
            EXPECT_EQ(back, plain);

            // OpenSSL enciphers the padded data; the object removes the padding.
            Bytes ossl = sa::OpenSsl(EncArgs(bc.cbc, true, key, &iv), padded);
            ASSERT_EQ(RunCipher(c.get(), TQ_CIPHER_MODE_CBC, key, iv, 0, scheme, ossl, &back),
                      TQ_OK);
            EXPECT_EQ(back, plain);
        }
    }
    // OpenSSL's own PKCS#7 padding is scheme 1.
    Bytes key = sa::RandomBytes(bc.keyLen, seed++);
    Bytes iv = sa::RandomBytes(b, seed++);
    Bytes plain = sa::RandomBytes(2 * b + 3, seed++);
    // The last argument leaves out -nopad, so OpenSSL pads this input by its own rule: 2 * b + 3
    // bytes grow to 3 * b.
    Bytes ossl = sa::OpenSsl(EncArgs(bc.cbc, true, key, &iv, false), plain);
    CipherPtr c = Make(bc.id);
    Bytes back;
    ASSERT_EQ(RunCipher(c.get(), TQ_CIPHER_MODE_CBC, key, iv, 0, 1, ossl, &back), TQ_OK);
    EXPECT_EQ(back, plain);
    Bytes ours;
    ASSERT_EQ(RunCipher(c.get(), TQ_CIPHER_MODE_CBC, key, iv, 1, 1, plain, &ours), TQ_OK);
    // Equal ciphertexts mean equal padding bytes too, not merely padding that both sides can
    // remove.
    EXPECT_EQ(ours, ossl);
}

// The chaining value carries over: updates of any split equal one call, a
// final call continues the chain, and neither a size query nor a short
// buffer moves it.
TEST_P(BlockCipherKat, CbcChainAcrossCalls)
{
    const BlockCase& bc = GetParam();
    const unsigned long b = bc.block;
    Bytes key = sa::RandomBytes(bc.keyLen, 7);
    Bytes iv = sa::RandomBytes(b, 8);
    Bytes plain = sa::RandomBytes(4 * b, 9);
    // Decryption uses the same random bytes as its input. With no padding to check, any whole
    // blocks decipher to something, and the single-call result is the yardstick.
    for (unsigned long dir : {1UL, 0UL})
    {
        SCOPED_TRACE(dir ? "encrypt" : "decrypt");
        CipherPtr whole = Make(bc.id);
        Bytes want;
        ASSERT_EQ(RunCipher(whole.get(), TQ_CIPHER_MODE_CBC, key, iv, dir, 0, plain, &want), TQ_OK);

        CipherPtr c = Make(bc.id);
        ASSERT_EQ(c->Init(TQ_CIPHER_MODE_CBC, key.data(), key.size(), iv.data(), iv.size(), dir, 0),
                  TQ_OK);
        Bytes got(4 * b);
        // A null output pointer turns the call into a size query, and the needed size comes back
        // in len.
        unsigned long len = 0;
        // A size query and a short buffer leave the chain where it is.
        ASSERT_EQ(c->CipherUpdate(plain.data(), b, nullptr, &len), TQ_OK);
        EXPECT_EQ(len, b);
        len = b - 1;
        ASSERT_EQ(c->CipherUpdate(plain.data(), b, got.data(), &len), TQ_ERROR_BUFFER_TOO_SMALL);
        EXPECT_EQ(len, b);
        len = 0;
        ASSERT_EQ(c->Cipher(plain.data(), b, nullptr, &len), TQ_OK);
        EXPECT_EQ(len, b);
        // Had one of these four calls moved the chaining value, the first block written below
        // would differ from the single-call result.
        len = b - 1;
        ASSERT_EQ(c->Cipher(plain.data(), b, got.data(), &len), TQ_ERROR_BUFFER_TOO_SMALL);

        // Splits the four blocks as 1, 2 and 1, each part written at its own offset. In CBC each
        // block depends on the one before it, so a lost chain shows at the start of the next part.
        len = b;
        ASSERT_EQ(c->CipherUpdate(plain.data(), b, got.data(), &len), TQ_OK);
        len = 2 * b;
        ASSERT_EQ(c->CipherUpdate(plain.data() + b, 2 * b, got.data() + b, &len), TQ_OK);
        len = b;
        ASSERT_EQ(c->CipherFinal(plain.data() + 3 * b, b, got.data() + 3 * b, &len), TQ_OK);
        EXPECT_EQ(sa::Hex(got), sa::Hex(want));
    }
}

// googletest allows just letters, digits and underscores in these generated names, so the row's
// own name replaces the default index.
INSTANTIATE_TEST_SUITE_P(Classes, BlockCipherKat, ::testing::ValuesIn(kBlockCases),
                         [](const ::testing::TestParamInfo<BlockCase>& i)
                         { return std::string(i.param.name); });

// RC2 by RFC 2268, with the key-expansion table read out of OpenSSL's
// schedule (a 128-byte key with 1024 effective bits turns only its first byte
// through the table) and the whole checked against the RFC's vectors.
class Rc2Reference
{
public:
    // Fills the table with one OpenSSL key schedule per entry. It does not depend on the key, so
    // one object serves any number of SetKey calls.
    Rc2Reference()
    {
        for (int v = 0; v < 256; ++v)
            m_pi[v] = PiFromOpenSsl(static_cast<unsigned char>(v));
    }

    // Expands 1 to 128 key bytes to 128, then cuts the strength down to effBits. The key must not
    // be empty, since the expansion looks back T bytes.
    void SetKey(const Bytes& key, unsigned effBits)
    {
        unsigned char L[128];
        size_t T = key.size();
        memcpy(L, key.data(), T);
        for (size_t i = T; i < 128; ++i)
            L[i] = m_pi[(L[i - 1] + L[i - T]) & 255];
        // T8 is the number of bytes that hold the effective bits, and TM masks the unused top bits
        // of the first of them. 63 bits give T8 = 8 and TM = 0x7F; 129 bits give T8 = 17 and TM =
        // 0x01.
        unsigned T8 = (effBits + 7) / 8;
        unsigned TM = 0xFFu >> (8 * T8 - effBits);
        L[128 - T8] = m_pi[L[128 - T8] & TM];
        // Works downward because each byte depends on its right neighbour and on the byte T8
        // places on. With 128 effective bits it runs from 111 to 0; with 1024 it starts at -1 and
        // does nothing.
        for (int i = 127 - static_cast<int>(T8); i >= 0; --i)
            L[i] = m_pi[L[i + 1] ^ L[i + T8]];
        // The 64 key words are read low byte first, as are the data words in Encrypt.
        for (int i = 0; i < 64; ++i)
            m_k[i] = static_cast<uint16_t>(L[2 * i] | (L[2 * i + 1] << 8));
    }

    // Enciphers a single 8-byte block; SetKey must have run before.
    void Encrypt(const unsigned char in[8], unsigned char out[8]) const
    {
        uint16_t R[4];
        for (int i = 0; i < 4; ++i)
            R[i] = static_cast<uint16_t>(in[2 * i] | (in[2 * i + 1] << 8));
        // Runs on through the 16 mixing rounds, which use four words each, so each of the 64 key
        // words is added once.
        int j = 0;
        static const int s[4] = {1, 2, 3, 5};
        auto mix = [&]()
        {
            for (int i = 0; i < 4; ++i)
            {
                // Each bit of the word before R[i] picks from the two words before that one: a 1
                // takes R[i-2], a 0 takes R[i-3]. The indices add 3, 2 and 1 modulo 4 so as not to
                // go negative.
                uint16_t x =
                    static_cast<uint16_t>(R[i] + m_k[j++] + (R[(i + 3) % 4] & R[(i + 2) % 4]) +
                                          (~R[(i + 3) % 4] & R[(i + 1) % 4]));
                // Rotates left by s[i] within 16 bits. x is widened to int, and the cast drops
                // what moves past bit 15: 0x8001 rotated by 1 gives 0x10002 | 1, cut to 0x0003.
                R[i] = static_cast<uint16_t>((x << s[i]) | (x >> (16 - s[i])));
            }
        };
        auto mash = [&]()
        {
            // The low six bits of the neighbouring word choose the key word, so this step depends
            // on the data and leaves j where it was.
            for (int i = 0; i < 4; ++i)
                R[i] = static_cast<uint16_t>(R[i] + m_k[R[(i + 3) % 4] & 63]);
        };
        // The rounds go 5, 6 and 5, with a mashing step after the fifth and the eleventh.
        for (int r = 0; r < 5; ++r)
            mix();
        mash();
        for (int r = 0; r < 6; ++r)
            mix();
        mash();
        for (int r = 0; r < 5; ++r)
            mix();
        for (int i = 0; i < 4; ++i)
        {
            out[2 * i] = static_cast<unsigned char>(R[i]);
            out[2 * i + 1] = static_cast<unsigned char>(R[i] >> 8);
        }
    }

private:
    // Defined further down, after the OpenSSL RC2 header has been included.
    static unsigned char PiFromOpenSsl(unsigned char v);
    unsigned char m_pi[256];
    // Replaced by each SetKey call and read by Encrypt, unlike the table above, which stays.
    uint16_t m_k[64];
};
}  // namespace

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/rc2.h>

unsigned char Rc2Reference::PiFromOpenSsl(unsigned char v)
{
    // The other 127 bytes are zero. A 128-byte key needs no expansion, and the full 1024 bits need
    // no downward pass.
    unsigned char key[128] = {v};
    RC2_KEY ks;
    RC2_set_key(&ks, 128, key, 1024);
    // The first schedule word holds the first key byte in its low half, which is the table entry
    // for v.
    return static_cast<unsigned char>(ks.data[0] & 0xFF);
}

namespace
{
// Proves the reference, including the table taken from OpenSSL, before the next test relies on it.
// The vectors cover keys of 1, 7, 8, 16 and 33 bytes and effective bits that do and do not fill a
// byte.
TEST(Rc2, ReferenceMatchesRfc2268Vectors)
{
    struct V
    {
        const char* key;
        unsigned eff;
        const char* pt;
        const char* ct;
    };
    const V vectors[] = {
        {"0000000000000000", 63, "0000000000000000", "ebb773f993278eff"},
        {"ffffffffffffffff", 64, "ffffffffffffffff", "278b27e42e2f0d49"},
        {"3000000000000000", 64, "1000000000000001", "30649edf9be7d2c2"},
        {"88", 64, "0000000000000000", "61a8a244adacccf0"},
        {"88bca90e90875a", 64, "0000000000000000", "6ccf4308974c267f"},
        {"88bca90e90875a7f0f79c384627bafb2", 64, "0000000000000000", "1a807d272bbe5db1"},
        {"88bca90e90875a7f0f79c384627bafb2", 128, "0000000000000000", "2269552ab0f85ca6"},
        {"88bca90e90875a7f0f79c384627bafb216f80a6f85920584c42fceb0be255daf1e", 129,
         "0000000000000000", "5b78d3a43dfff1f1"},
    };
    Rc2Reference ref;
    for (const V& v : vectors)
    {
        ref.SetKey(sa::FromHex(v.key), v.eff);
        Bytes pt = sa::FromHex(v.pt);
        Bytes ct(8);
        ref.Encrypt(pt.data(), ct.data());
        EXPECT_EQ(sa::Hex(ct), v.ct) << v.key << " " << v.eff;
    }
}

// Every key length 1 to 128 with 128 effective bits.
TEST(Rc2, EveryKeyLengthMatchesReference)
{
    // The command-line RC2 names used above are fixed at 16-byte keys, so other lengths are
    // compared with the reference.
    Rc2Reference ref;
    for (unsigned long keyLen = 1; keyLen <= 128; ++keyLen)
    {
        Bytes key = sa::RandomBytes(keyLen, static_cast<unsigned>(keyLen));
        Bytes plain = sa::RandomBytes(24, static_cast<unsigned>(keyLen + 500));
        // The objects use 128 effective bits at each key length, not eight times the length.
        ref.SetKey(key, 128);
        Bytes want(24);
        // ECB treats the three blocks independently, so the single-block reference is called once
        // per block.
        for (int i = 0; i < 3; ++i)
            ref.Encrypt(plain.data() + 8 * i, want.data() + 8 * i);
        CipherPtr c = Make(TQ_ALG_RC2);
        Bytes got;
        ASSERT_EQ(RunCipher(c.get(), TQ_CIPHER_MODE_ECB, key, Bytes(), 1, 0, plain, &got), TQ_OK)
            << keyLen;
        EXPECT_EQ(sa::Hex(got), sa::Hex(want)) << "key length " << keyLen;
        Bytes back;
        ASSERT_EQ(RunCipher(c.get(), TQ_CIPHER_MODE_ECB, key, Bytes(), 0, 0, got, &back), TQ_OK);
        EXPECT_EQ(back, plain);
    }
    CipherPtr c = Make(TQ_ALG_RC2);
    // One byte over the limit. The second call passes the same pointer with length 0, so the
    // length alone is at fault there.
    Bytes k129(129, 1);
    EXPECT_EQ(c->Init(TQ_CIPHER_MODE_ECB, k129.data(), 129, nullptr, 0, 1, 0),
              TQ_ERROR_INVALID_ARG);
    EXPECT_EQ(c->Init(TQ_CIPHER_MODE_ECB, k129.data(), 0, nullptr, 0, 1, 0), TQ_ERROR_INVALID_ARG);
}

// RC4: the key schedule and stream of the algorithm's definition.
Bytes Rc4Reference(const Bytes& key, const Bytes& data)
{
    unsigned char S[256];
    for (int i = 0; i < 256; ++i)
        S[i] = static_cast<unsigned char>(i);
    // The key repeats over the 256 steps through the modulo, so it must not be empty.
    for (int i = 0, j = 0; i < 256; ++i)
    {
        j = (j + S[i] + key[i % key.size()]) & 255;
        std::swap(S[i], S[j]);
    }
    Bytes out(data.size());
    // n counts the data bytes, while i and j wrap at 256 and index the state. The data is XORed
    // with the stream, so the same function enciphers and deciphers.
    for (size_t n = 0, i = 0, j = 0; n < data.size(); ++n)
    {
        i = (i + 1) & 255;
        j = (j + S[i]) & 255;
        std::swap(S[i], S[j]);
        out[n] = data[n] ^ S[(S[i] + S[j]) & 255];
    }
    return out;
}

TEST(Rc4, MatchesOpenSslAndReferenceAcrossCalls)
{
    Bytes key = sa::RandomBytes(16, 31);
    Bytes plain = sa::RandomBytes(1000, 32);
    Bytes want =
        sa::OpenSsl("enc -provider legacy -provider default -rc4 -e -K " + sa::Hex(key), plain);
    // Ties the reference to OpenSSL at 16 bytes before it judges the other key lengths below.
    EXPECT_EQ(want, Rc4Reference(key, plain));

    CipherPtr c = Make(TQ_ALG_RC4);
    ASSERT_EQ(c->Init(0, key.data(), key.size(), nullptr, 0, 1, 0), TQ_OK);
    // The key stream runs on across Cipher, CipherUpdate and CipherFinal.
    Bytes got(plain.size());
    unsigned long len = 0;
    ASSERT_EQ(c->Cipher(plain.data(), 10, nullptr, &len), TQ_OK);  // size query: no stream used
    EXPECT_EQ(len, 10u);
    // Like the size query, a refused short buffer must consume no key stream, or the comparison at
    // the end of the three calls would fail.
    len = 9;
    EXPECT_EQ(c->Cipher(plain.data(), 10, got.data(), &len), TQ_ERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 10u);
    len = 10;
    ASSERT_EQ(c->Cipher(plain.data(), 10, got.data(), &len), TQ_OK);
    // The three calls take 10, 500 and 490 bytes of the same 1000, each going on where the stream
    // stopped.
    len = 500;
    ASSERT_EQ(c->CipherUpdate(plain.data() + 10, 500, got.data() + 10, &len), TQ_OK);
    len = 490;
    ASSERT_EQ(c->CipherFinal(plain.data() + 510, 490, got.data() + 510, &len), TQ_OK);
    EXPECT_EQ(sa::Hex(got), sa::Hex(want));

    for (size_t keyLen : {1, 5, 100, 255, 256})
    {
        Bytes k = sa::RandomBytes(keyLen, static_cast<unsigned>(keyLen));
        // Init starts a new stream on the used object. The direction here is 0, and the result
        // still equals the reference, because RC4 is the same both ways.
        ASSERT_EQ(c->Init(0, k.data(), keyLen, nullptr, 0, 0, 0), TQ_OK) << keyLen;
        len = plain.size();
        ASSERT_EQ(c->Cipher(plain.data(), plain.size(), got.data(), &len), TQ_OK);
        EXPECT_EQ(got, Rc4Reference(k, plain)) << keyLen;
    }
    Bytes k257(257, 3);
    EXPECT_EQ(c->Init(0, k257.data(), 257, nullptr, 0, 1, 0), TQ_ERROR_INVALID_ARG);
    EXPECT_EQ(c->Init(0, k257.data(), 0, nullptr, 0, 1, 0), TQ_ERROR_INVALID_ARG);
}

// The argument rules of Init and the calls, class by class.
TEST(BlockCipher, InitRules)
{
    // Long enough for the largest key and IV length in the table, so a refused row fails by its
    // stated lengths and not by missing bytes.
    Bytes key(32, 0x11), iv(16, 0x22);
    struct R
    {
        unsigned long id;
        unsigned long mode;
        unsigned long keyLen;
        unsigned long ivLen;
        unsigned long dir;
        unsigned long want;
    };
    // Mode 1 is CBC, where the IV length must equal the block size, and mode 2 is ECB. For an
    // unknown mode AES, DES and SM4 answer TQ_ERROR_NOT_SUPPORTED, while RC2 answers
    // TQ_ERROR_INVALID_ARG.
    const R rules[] = {
        {TQ_ALG_AES, 1, 16, 16, 1, TQ_OK},
        {TQ_ALG_AES, 2, 24, 0, 0, TQ_OK},
        {TQ_ALG_AES, 2, 20, 0, 1, TQ_ERROR_INVALID_ARG},
        {TQ_ALG_AES, 3, 16, 16, 1, TQ_ERROR_NOT_SUPPORTED},
        {TQ_ALG_AES, 0, 16, 16, 1, TQ_ERROR_NOT_SUPPORTED},
        {TQ_ALG_AES, 1, 16, 8, 1, TQ_ERROR_INVALID_ARG},
        {TQ_ALG_DES, 2, 8, 0, 1, TQ_OK},
        {TQ_ALG_DES, 2, 16, 0, 1, TQ_ERROR_INVALID_ARG},
        {TQ_ALG_DES, 1, 8, 16, 1, TQ_ERROR_INVALID_ARG},
        {TQ_ALG_DES, 3, 8, 8, 1, TQ_ERROR_NOT_SUPPORTED},
        {TQ_ALG_3DES112, 1, 16, 8, 0, TQ_OK},
        {TQ_ALG_3DES112, 1, 24, 8, 0, TQ_ERROR_INVALID_ARG},
        {TQ_ALG_3DES168, 2, 24, 0, 0, TQ_OK},
        {TQ_ALG_3DES168, 2, 16, 0, 0, TQ_ERROR_INVALID_ARG},
        {TQ_ALG_RC2, 3, 16, 8, 1, TQ_ERROR_INVALID_ARG},
        {TQ_ALG_RC2, 1, 16, 16, 1, TQ_ERROR_INVALID_ARG},
        {TQ_ALG_SMS4, 2, 16, 0, 1, TQ_OK},
        {TQ_ALG_SMS4, 2, 16, 0, 2, TQ_ERROR_INVALID_ARG},
        {TQ_ALG_SMS4, 2, 24, 0, 1, TQ_ERROR_INVALID_ARG},
        {TQ_ALG_SMS4, 3, 16, 0, 1, TQ_ERROR_NOT_SUPPORTED},
    };
    for (const R& r : rules)
    {
        // A new object per row keeps an accepted Init from affecting the next one.
        CipherPtr c = Make(r.id);
        EXPECT_EQ(c->Init(r.mode, key.data(), r.keyLen, iv.data(), r.ivLen, r.dir, 0), r.want)
            << std::hex << r.id << " mode " << r.mode << " key " << std::dec << r.keyLen << " iv "
            << r.ivLen << " dir " << r.dir;
    }
}

TEST(BlockCipher, CallRules)
{
    Bytes key(24, 0x33), iv(16, 0x44), data(64, 0x55), out(128);
    unsigned long len;

    // Before Init nothing runs.
    CipherPtr fresh = Make(TQ_ALG_AES);
    len = out.size();
    EXPECT_EQ(fresh->Cipher(data.data(), 16, out.data(), &len), TQ_ERROR_INVALID_ARG);

    CipherPtr des = Make(TQ_ALG_DES);
    ASSERT_EQ(des->Init(2, key.data(), 8, nullptr, 0, 1, 0), TQ_OK);
    len = out.size();
    // 12 bytes are not a multiple of DES's 8-byte block, and an update does not hold back the
    // remainder for later.
    EXPECT_EQ(des->CipherUpdate(data.data(), 12, out.data(), &len), TQ_ERROR_INVALID_ARG);
    EXPECT_EQ(des->CipherUpdate(data.data(), 0, out.data(), &len), TQ_ERROR_INVALID_ARG);
    EXPECT_EQ(des->CipherUpdate(nullptr, 8, out.data(), &len), TQ_ERROR_INVALID_ARG);
    EXPECT_EQ(des->Cipher(nullptr, 8, out.data(), &len), TQ_ERROR_INVALID_ARG);
    // Without padding only whole blocks are enciphered.
    EXPECT_EQ(des->Cipher(data.data(), 12, out.data(), &len), TQ_ERROR_INVALID_ARG);
    // Decryption needs whole blocks.
    ASSERT_EQ(des->Init(2, key.data(), 8, nullptr, 0, 0, 1), TQ_OK);
    EXPECT_EQ(des->Cipher(data.data(), 12, out.data(), &len), TQ_ERROR_INVALID_ARG);

    // A short output buffer: 0x10000005, *outLen unchanged, nothing written.
    ASSERT_EQ(des->Init(2, key.data(), 8, nullptr, 0, 1, 1), TQ_OK);
    std::fill(out.begin(), out.end(), 0xEE);
    // 16 bytes are already whole blocks, so scheme 1 adds another 8 and 24 are needed.
    len = 16;
    EXPECT_EQ(des->Cipher(data.data(), 16, out.data(), &len), TQ_ERROR_BUFFER_TOO_SMALL);
    // Here len does not receive the needed size, unlike RC4's short-buffer answer above. A caller
    // learns it from a size query with a null output, as below.
    EXPECT_EQ(len, 16u);
    EXPECT_EQ(out[0], 0xEE);
    len = 0;
    EXPECT_EQ(des->Cipher(data.data(), 16, nullptr, &len), TQ_OK);
    EXPECT_EQ(len, 24u);

    // Empty input: DES and three-key triple DES refuse it; the others give an
    // empty result without padding and refuse it with padding.
    struct E
    {
        unsigned long id;
        unsigned long keyLen;
        unsigned long padding;
        unsigned long want;
    };
    const E empties[] = {
        {TQ_ALG_DES, 8, 0, TQ_ERROR_INVALID_ARG},
        {TQ_ALG_3DES168, 24, 0, TQ_ERROR_INVALID_ARG},
        {TQ_ALG_3DES112, 16, 0, TQ_OK},
        {TQ_ALG_AES, 16, 0, TQ_OK},
        {TQ_ALG_RC2, 16, 0, TQ_OK},
        {TQ_ALG_AES, 16, 1, TQ_ERROR_INVALID_ARG},
        {TQ_ALG_AES, 16, 5, TQ_ERROR_INVALID_ARG},
        {TQ_ALG_3DES112, 16, 3, TQ_ERROR_INVALID_ARG},
    };
    for (const E& e : empties)
    {
        // The result for empty input is the same in both directions.
        for (unsigned long dir : {1UL, 0UL})
        {
            CipherPtr c = Make(e.id);
            ASSERT_EQ(c->Init(2, key.data(), e.keyLen, nullptr, 0, dir, e.padding), TQ_OK);
            len = out.size();
            // The data pointer is valid and the length is 0, so a refusal is due to the length.
            EXPECT_EQ(c->Cipher(data.data(), 0, out.data(), &len), e.want)
                << std::hex << e.id << " padding " << e.padding << " dir " << dir;
            if (e.want == TQ_OK)
            {
                EXPECT_EQ(len, 0u);
            }
        }
    }

    // The generation call does nothing for a symmetric cipher.
    EXPECT_EQ(des->GenKey(nullptr, nullptr), TQ_OK);
}

// The decryption cases of schemes 1, 3 and 5 through an object.
TEST(BlockCipher, StripOnDecryption)
{
    Bytes key(16, 0x66);
    CipherPtr c = Make(TQ_ALG_AES);
    // Enciphers without padding, so the test decides the exact bytes that decryption finds at the
    // end. The input must be whole 16-byte blocks.
    auto encipherRaw = [&](const Bytes& plain)
    {
        Bytes ct;
        EXPECT_EQ(RunCipher(c.get(), 2, key, Bytes(), 1, 0, plain, &ct), TQ_OK);
        return ct;
    };
    auto decipher = [&](unsigned long scheme, const Bytes& ct)
    {
        Bytes out;
        EXPECT_EQ(RunCipher(c.get(), 2, key, Bytes(), 0, scheme, ct, &out), TQ_OK);
        return out;
    };
    // 16 bytes: the second half 0x80 then zeros, scheme 5 gives the first 8 bytes... of a 16-byte
    // block.
    Bytes p80 = sa::FromHex("0102030405060708800000000000000000");
    // Brings the text to exactly one block, which encipherRaw needs.
    p80.resize(16);
    // The seven zeros and the 0x80 before them go, and 8 of the 16 bytes remain.
    EXPECT_EQ(decipher(5, encipherRaw(p80)), sa::FromHex("0102030405060708"));
    // Scheme 3 removes trailing zeros of the data too: an all-zero text comes back empty.
    Bytes zeros(16, 0);
    Bytes ctZeros;
    ASSERT_EQ(RunCipher(c.get(), 2, key, Bytes(), 1, 3, zeros, &ctZeros), TQ_OK);
    // The 16 data bytes get a full block of zeros. All 32 bytes then look like padding, and
    // removal leaves nothing.
    EXPECT_EQ(ctZeros.size(), 32u);
    EXPECT_TRUE(decipher(3, ctZeros).empty());
    // Malformed PKCS#5 padding stays in place.
    Bytes bad = sa::RandomBytes(32, 77);
    // The last byte claims nine bytes of 0x09, which the random bytes before it do not bear out.
    // The object then returns all 32 bytes with TQ_OK, so success does not prove that padding was
    // present.
    bad.back() = 0x09;
    EXPECT_EQ(decipher(1, encipherRaw(bad)), bad);
}

// TQAddPadding and TQStripPadding on their own: the table of schemes.
TEST(Padding, AddTable)
{
    struct A
    {
        unsigned long scheme;
        const char* data;
        unsigned long block;
        unsigned long bufSize;
        unsigned long want;
        const char* result;  // nullptr: only the result code is checked
    };
    // Whole blocks of data need room for one block more: 8 bytes succeed with 16 available and
    // fail with 8. Schemes 1 and 5 refuse empty data, which scheme 0 accepts.
    const A cases[] = {
        {0, "0102", 8, 8, TQ_OK, "0102"},
        {1, "0102030405060708", 8, 16, TQ_OK, "01020304050607080808080808080808"},
        {1, "010203", 8, 8, TQ_OK, "0102030505050505"},
        {3, "010203", 8, 8, TQ_OK, "0102030000000000"},
        {4, "010203", 8, 8, TQ_OK, "0102030000000005"},
        {5, "010203", 8, 8, TQ_OK, "0102038000000000"},
        {5, "01020304050607", 8, 8, TQ_OK, "0102030405060780"},
        {4, "0102030405060708", 8, 16, TQ_OK, "01020304050607080000000000000008"},
        {1, "010203", 8, 7, TQ_ERROR_GENERAL, nullptr},
        {1, "0102030405060708", 8, 8, TQ_ERROR_GENERAL, nullptr},
        {1, "", 8, 8, TQ_ERROR_GENERAL, nullptr},
        {5, "", 8, 8, TQ_ERROR_GENERAL, nullptr},
        {1, "01", 0, 8, TQ_ERROR_GENERAL, nullptr},
        {1, "01", 8, 0, TQ_ERROR_GENERAL, nullptr},
        {6, "01", 8, 8, TQ_ERROR_INVALID_ARG, nullptr},
        {0, "", 8, 8, TQ_OK, ""},
    };
    for (const A& a : cases)
    {
        Bytes buf = sa::FromHex(a.data);
        // Taken before the resize: the call reads the data length from len and puts the padded
        // length there.
        unsigned long len = buf.size();
        // The 0xEE filler shows a padding byte that was not written. The buffer keeps at least one
        // byte, so a capacity of 0 is tested with a valid pointer.
        buf.resize(std::max<unsigned long>(a.bufSize, 1), 0xEE);
        EXPECT_EQ(TQAddPadding(a.scheme, buf.data(), a.block, &len, a.bufSize), a.want)
            << a.scheme << " " << a.data;
        if (a.result)
        {
            buf.resize(len);
            EXPECT_EQ(sa::Hex(buf), a.result) << a.scheme << " " << a.data;
        }
    }
    // Scheme 2: random filler, count last.
    Bytes buf(16, 0);
    unsigned long len = 3;
    ASSERT_EQ(TQAddPadding(2, buf.data(), 16, &len, 16), TQ_OK);
    EXPECT_EQ(len, 16u);
    // 16 - 3 = 13 bytes were added, counting the last one.
    EXPECT_EQ(buf[15], 13);
    unsigned long dummy = 1;
    // Missing pointers yield TQ_ERROR_GENERAL, as do bad sizes; an unknown scheme yields
    // TQ_ERROR_INVALID_ARG.
    EXPECT_EQ(TQAddPadding(1, nullptr, 8, &dummy, 8), TQ_ERROR_GENERAL);
    EXPECT_EQ(TQAddPadding(1, buf.data(), 8, nullptr, 8), TQ_ERROR_GENERAL);
}

TEST(Padding, StripTable)
{
    struct S
    {
        unsigned long scheme;
        const char* data;
        unsigned long want;
        unsigned long outLen;  // after the call, preset to the data length
    };
    // Scheme 2 trusts its last byte: 5 on a 4-byte input is refused, yet the length becomes 4 - 5,
    // wrapped to the largest unsigned long, so it must not be used after a failure. Scheme 5
    // returns the input whole when something other than zeros follows the marker.
    const S cases[] = {
        {0, "0102030404040404", TQ_OK, 8},
        {1, "0102030404040404", TQ_OK, 4},
        {1, "01020304050607080808080808080808", TQ_OK, 8},
        {1, "01020304050607080102030405060709", TQ_OK, 16},  // malformed: whole
        {1, "0808080808080808", TQ_OK, 8},                   // v not below the length: whole
        {1, "0102030405060700", TQ_OK, 8},
        {2, "01aabbcc04", TQ_OK, 1},
        {2, "01aabb05", TQ_ERROR_INVALID_ARG, static_cast<unsigned long>(-1)},
        {3, "0102000000", TQ_OK, 2},
        {3, "00000000", TQ_OK, 0},
        {3, "01020304", TQ_OK, 4},
        {4, "0102000003", TQ_OK, 2},
        {4, "0102030400", TQ_OK, 5},
        {5, "0102800000", TQ_OK, 2},
        {5, "01028000aa", TQ_OK, 5},
        {5, "8000000000", TQ_OK, 5},  // the first byte is never examined
        {5, "0180", TQ_OK, 1},
        {5, "80", TQ_OK, 1},
        {6, "01", TQ_ERROR_INVALID_ARG, 1},
        {1, "", TQ_ERROR_GENERAL, 0},
    };
    for (const S& s : cases)
    {
        Bytes buf = sa::FromHex(s.data);
        unsigned long len = buf.size();
        // The data pointer of an empty vector may be null. This byte supplies a valid one, so the
        // empty row tests the length and not the pointer.
        unsigned char one = 0;
        EXPECT_EQ(TQStripPadding(s.scheme, buf.empty() ? &one : buf.data(), buf.size(), &len),
                  s.want)
            << s.scheme << " " << s.data;
        // Checked after failures as well: the unknown scheme leaves the preset length as it was.
        EXPECT_EQ(len, s.outLen) << s.scheme << " " << s.data;
    }
    unsigned long len = 3;
    EXPECT_EQ(TQStripPadding(1, nullptr, 3, &len), TQ_ERROR_GENERAL);
    Bytes b = sa::FromHex("0102");
    EXPECT_EQ(TQStripPadding(1, b.data(), 2, nullptr), TQ_ERROR_GENERAL);

    // TrimRight80 is scheme 5 in place on the length.
    Bytes t = sa::FromHex("0102038000");
    len = t.size();
    // Passes over the last zero, finds 0x80 at index 3 and sets the length to 3.
    EXPECT_EQ(TrimRight80(t.data(), &len), TQ_OK);
    EXPECT_EQ(len, 3u);
    len = t.size();
    // With 0x81 in that place the first non-zero byte from the end is not the marker, so the
    // length stays 5 and the call still succeeds.
    t[3] = 0x81;
    EXPECT_EQ(TrimRight80(t.data(), &len), TQ_OK);
    EXPECT_EQ(len, 5u);
}
}  // namespace
