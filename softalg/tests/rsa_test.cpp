// RSA cipher objects with key blobs made from `openssl genrsa`: every
// direction and padding interoperates with `openssl pkeyutl`.
#include <cstring>
#include <memory>

#include <gtest/gtest.h>
#include <mbedtls/rsa.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "SoftAlgTestUtil.h"
#include "TQAlgIds.h"
#include "TQKeyBlobs.h"
#include "TQResultCodes.h"
#include "TQSoftAlgApi.h"

using sa::Bytes;

namespace
{
struct CipherDeleter
{
    void operator()(CCipher* c) const { TQDestroyCipher(c); }
};
typedef std::unique_ptr<CCipher, CipherDeleter> CipherPtr;

// Right-aligns a big number in its field.
void PutNumber(const EVP_PKEY* pkey, const char* param, unsigned char* field, size_t fieldLen,
               size_t len)
{
    BIGNUM* bn = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(pkey, param, &bn), 1) << param;
    memset(field, 0, fieldLen);
    ASSERT_EQ(BN_bn2binpad(bn, field + fieldLen - len, static_cast<int>(len)),
              static_cast<int>(len))
        << param;
    BN_free(bn);
}

struct RsaKey
{
    int bits = 0;
    std::string pem;     // private key file
    std::string pubPem;  // public key file
    R_RSA_PUBLIC_KEY pub;
    R_RSA_PRIVATE_KEY pri;
};

void MakeKey(int bits, RsaKey* key)
{
    key->bits = bits;
    key->pem = sa::ScratchPath("rsa" + std::to_string(bits) + ".pem");
    key->pubPem = sa::ScratchPath("rsa" + std::to_string(bits) + "-pub.pem");
    ASSERT_TRUE(sa::Run("openssl genrsa -out '" + key->pem + "' " + std::to_string(bits)));
    ASSERT_TRUE(sa::Run("openssl rsa -in '" + key->pem + "' -pubout -out '" + key->pubPem + "'"));

    FILE* f = fopen(key->pem.c_str(), "r");
    ASSERT_NE(f, nullptr);
    EVP_PKEY* pkey = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    fclose(f);
    ASSERT_NE(pkey, nullptr);

    const size_t k = static_cast<size_t>(bits / 8), half = k / 2;
    memset(&key->pri, 0, sizeof key->pri);
    key->pri.bits = static_cast<uint64_t>(bits);
    PutNumber(pkey, OSSL_PKEY_PARAM_RSA_N, key->pri.modulus, 256, k);
    PutNumber(pkey, OSSL_PKEY_PARAM_RSA_E, key->pri.publicExponent, 256, 4);
    PutNumber(pkey, OSSL_PKEY_PARAM_RSA_D, key->pri.exponent, 256, k);
    PutNumber(pkey, OSSL_PKEY_PARAM_RSA_FACTOR1, key->pri.prime[0], 128, half);
    PutNumber(pkey, OSSL_PKEY_PARAM_RSA_FACTOR2, key->pri.prime[1], 128, half);
    PutNumber(pkey, OSSL_PKEY_PARAM_RSA_EXPONENT1, key->pri.primeExponent[0], 128, half);
    PutNumber(pkey, OSSL_PKEY_PARAM_RSA_EXPONENT2, key->pri.primeExponent[1], 128, half);
    PutNumber(pkey, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, key->pri.coefficient, 128, half);
    EVP_PKEY_free(pkey);
    memcpy(&key->pub, &key->pri, sizeof key->pub);
}

const RsaKey& Key(int bits)
{
    static RsaKey k1024, k2048;
    RsaKey& k = bits == 1024 ? k1024 : k2048;
    if (k.bits == 0)
        MakeKey(bits, &k);
    return k;
}

CipherPtr Init(const RsaKey& key, bool privateHalf, unsigned long encrypt, unsigned long padding)
{
    CipherPtr c(TQCreateCipher(TQ_ALG_RSA));
    EXPECT_NE(c, nullptr);
    const unsigned char* blob = privateHalf ? reinterpret_cast<const unsigned char*>(&key.pri)
                                            : reinterpret_cast<const unsigned char*>(&key.pub);
    unsigned long len = privateHalf ? sizeof key.pri : sizeof key.pub;
    EXPECT_EQ(c->Init(0, blob, len, nullptr, 0, encrypt, padding), TQ_OK);
    return c;
}

Bytes Apply(CCipher* c, const Bytes& in, unsigned long* rc = nullptr)
{
    Bytes out(512, 0);
    unsigned long len = out.size();
    unsigned long r = c->Cipher(in.data(), in.size(), out.data(), &len);
    if (rc)
        *rc = r;
    else
        EXPECT_EQ(r, TQ_OK);
    out.resize(r == TQ_OK ? len : 0);
    return out;
}

// A raw input below the modulus: a leading zero byte.
Bytes RawInput(size_t k, unsigned seed)
{
    Bytes b = sa::RandomBytes(k, seed);
    b[0] = 0;
    return b;
}

class RsaInterop : public ::testing::TestWithParam<int>
{
};

TEST_P(RsaInterop, PublicHalfWithOpenSsl)
{
    const RsaKey& key = Key(GetParam());
    const size_t k = key.bits / 8;
    const std::string priv = " -inkey '" + key.pem + "'";

    // PKCS#1 v1.5 encryption to the public key: OpenSSL decrypts.
    for (size_t n : {1UL, 20UL, k - 11})
    {
        Bytes msg = sa::RandomBytes(n, static_cast<unsigned>(n));
        CipherPtr enc = Init(key, false, 1, 6);
        Bytes ct = Apply(enc.get(), msg);
        ASSERT_EQ(ct.size(), k);
        EXPECT_EQ(sa::OpenSsl("pkeyutl -decrypt" + priv, ct), msg) << n;
    }
    // Raw public operation.
    Bytes raw = RawInput(k, 5);
    CipherPtr rawEnc = Init(key, false, 1, 0);
    Bytes rawCt = Apply(rawEnc.get(), raw);
    EXPECT_EQ(sa::OpenSsl("pkeyutl -decrypt -pkeyopt rsa_padding_mode:none" + priv, rawCt), raw);

    // Public decryption of what OpenSSL signed (block type 1), with the length reported.
    Bytes data = sa::RandomBytes(35, 6);
    Bytes sig = sa::OpenSsl("pkeyutl -sign" + priv, data);
    CipherPtr dec = Init(key, false, 0, 6);
    Bytes out(512, 0xEE);
    unsigned long len = out.size();
    ASSERT_EQ(dec->Cipher(sig.data(), sig.size(), out.data(), &len), TQ_OK);
    EXPECT_EQ(len, data.size());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + len), data);
    // Raw public decryption of OpenSSL's raw private operation.
    Bytes rawSig = sa::OpenSsl("pkeyutl -decrypt -pkeyopt rsa_padding_mode:none" + priv, raw);
    CipherPtr rawDec = Init(key, false, 0, 0);
    EXPECT_EQ(Apply(rawDec.get(), rawSig), raw);
}

TEST_P(RsaInterop, PrivateHalfWithOpenSsl)
{
    const RsaKey& key = Key(GetParam());
    const size_t k = key.bits / 8;
    const std::string pub = " -pubin -inkey '" + key.pubPem + "'";

    // Private decryption of OpenSSL's PKCS#1 v1.5 encryption reports the message length.
    for (size_t n : {1UL, 16UL, k - 11})
    {
        Bytes msg = sa::RandomBytes(n, static_cast<unsigned>(100 + n));
        Bytes ct = sa::OpenSsl("pkeyutl -encrypt" + pub, msg);
        CipherPtr dec = Init(key, true, 0, 6);
        Bytes out(512, 0xEE);
        unsigned long len = out.size();
        ASSERT_EQ(dec->Cipher(ct.data(), ct.size(), out.data(), &len), TQ_OK);
        EXPECT_EQ(len, n);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + len), msg);
    }
    // Raw private decryption.
    Bytes raw = RawInput(k, 11);
    Bytes rawCt = sa::OpenSsl("pkeyutl -encrypt -pkeyopt rsa_padding_mode:none" + pub, raw);
    CipherPtr rawDec = Init(key, true, 0, 0);
    EXPECT_EQ(Apply(rawDec.get(), rawCt), raw);

    // Private encryption with PKCS#1 v1.5 (exactly k - 11 bytes): OpenSSL recovers it.
    Bytes block = sa::RandomBytes(k - 11, 12);
    CipherPtr enc = Init(key, true, 1, 6);
    Bytes sig = Apply(enc.get(), block);
    ASSERT_EQ(sig.size(), k);
    EXPECT_EQ(sa::OpenSsl("pkeyutl -verifyrecover" + pub, sig), block);
    // Raw private operation with blinding.
    CipherPtr rawEnc = Init(key, true, 1, 0);
    Bytes rawSig = Apply(rawEnc.get(), raw);
    EXPECT_EQ(sa::OpenSsl("pkeyutl -verifyrecover -pkeyopt rsa_padding_mode:none" + pub, rawSig),
              raw);
}

INSTANTIATE_TEST_SUITE_P(Bits, RsaInterop, ::testing::Values(1024, 2048));

TEST(Rsa, ArgumentRules)
{
    const RsaKey& key = Key(1024);
    const unsigned char* pub = reinterpret_cast<const unsigned char*>(&key.pub);
    const unsigned char* pri = reinterpret_cast<const unsigned char*>(&key.pri);
    Bytes big(600, 0);

    CipherPtr c(TQCreateCipher(TQ_ALG_RSA));
    // Nothing runs before Init.
    Bytes out(256);
    unsigned long len = out.size();
    EXPECT_EQ(c->Cipher(out.data(), 10, out.data(), &len), TQ_ERROR_INVALID_ARG);
    EXPECT_EQ(c->Init(0, big.data(), 600, nullptr, 0, 1, 6), TQ_ERROR_INVALID_ARG);
    EXPECT_EQ(c->Init(0, pub, 520, nullptr, 0, 1, 1), TQ_ERROR_INVALID_ARG);
    EXPECT_EQ(c->Init(0, pri, 1416, nullptr, 0, 1, 5), TQ_ERROR_INVALID_ARG);
    EXPECT_EQ(c->GenKey(nullptr, nullptr), TQ_OK);

    // Raw public operation of 127 bytes on a 1024-bit key.
    ASSERT_EQ(c->Init(0, pub, 520, nullptr, 0, 1, 0), TQ_OK);
    len = out.size();
    EXPECT_EQ(c->Cipher(out.data(), 127, out.data(), &len), TQ_ERROR_INVALID_ARG);
    // PKCS#1 v1.5 to the public key gives 128 bytes; a size query and a short buffer say so.
    ASSERT_EQ(c->Init(0, pub, 520, nullptr, 0, 1, 6), TQ_OK);
    Bytes msg(20, 0x42);
    len = 0;
    EXPECT_EQ(c->Cipher(msg.data(), msg.size(), nullptr, &len), TQ_OK);
    EXPECT_EQ(len, 128u);
    len = 127;
    EXPECT_EQ(c->Cipher(msg.data(), msg.size(), out.data(), &len), TQ_ERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 128u);
    // Message lengths around k - 11: above it the crypto library refuses the
    // message, its code passes through and nothing is written.
    const unsigned long kLibraryBadInput =
        static_cast<unsigned long>(static_cast<long>(MBEDTLS_ERR_RSA_BAD_INPUT_DATA));
    struct Length
    {
        size_t n;
        unsigned long rc;
    };
    const Length lengths[] = {
        {117, TQ_OK}, {118, kLibraryBadInput}, {128, kLibraryBadInput}, {245, kLibraryBadInput}};
    Bytes longMsg(245, 0x42);
    for (const Length& l : lengths)
    {
        Bytes o(256, 0xEE);
        len = o.size();
        EXPECT_EQ(c->Cipher(longMsg.data(), l.n, o.data(), &len), l.rc) << l.n;
        if (l.rc == TQ_OK)
        {
            EXPECT_EQ(len, 128u) << l.n;
            continue;
        }
        EXPECT_EQ(len, o.size()) << l.n;
        EXPECT_EQ(o, Bytes(256, 0xEE)) << l.n;
    }
    // Private half with padding 6 needs exactly k - 11 bytes.
    ASSERT_EQ(c->Init(0, pri, 1416, nullptr, 0, 1, 6), TQ_OK);
    Bytes hundred(100, 1);
    len = out.size();
    EXPECT_EQ(c->Cipher(hundred.data(), 100, out.data(), &len), TQ_ERROR_INVALID_ARG);
    // Decryption needs k bytes.
    ASSERT_EQ(c->Init(0, pri, 1416, nullptr, 0, 0, 6), TQ_OK);
    len = out.size();
    EXPECT_EQ(c->Cipher(hundred.data(), 100, out.data(), &len), TQ_ERROR_INVALID_ARG);
    // A broken PKCS#1 block passes the crypto library's negative code through.
    Bytes junk = RawInput(128, 3);
    len = out.size();
    unsigned long rc = c->Cipher(junk.data(), junk.size(), out.data(), &len);
    EXPECT_NE(rc, TQ_OK);
    EXPECT_LT(static_cast<long>(rc), 0);

    // A blob whose bit count does not fit its fields is refused.
    R_RSA_PUBLIC_KEY odd = key.pub;
    odd.bits = 4096;
    EXPECT_EQ(c->Init(0, reinterpret_cast<unsigned char*>(&odd), 520, nullptr, 0, 1, 6),
              TQ_ERROR_INVALID_ARG);
}

// CipherUpdate collects; CipherFinal runs over what was collected and drops
// it on success (a size query keeps it).
TEST(Rsa, UpdateCollectsForFinal)
{
    const RsaKey& key = Key(1024);
    CipherPtr c = Init(key, false, 1, 6);
    Bytes a = sa::ToBytes("first part,"), b = sa::ToBytes(" second part");
    Bytes out(256, 0);
    unsigned long len = out.size();
    ASSERT_EQ(c->CipherUpdate(a.data(), a.size(), nullptr, nullptr), TQ_OK);
    ASSERT_EQ(c->CipherUpdate(b.data(), b.size(), nullptr, nullptr), TQ_OK);
    len = 0;
    ASSERT_EQ(c->CipherFinal(nullptr, 0, nullptr, &len), TQ_OK);
    EXPECT_EQ(len, 128u);
    len = out.size();
    Bytes ignored = sa::ToBytes("not used");
    ASSERT_EQ(c->CipherFinal(ignored.data(), ignored.size(), out.data(), &len), TQ_OK);
    out.resize(len);
    Bytes whole = a;
    whole.insert(whole.end(), b.begin(), b.end());
    EXPECT_EQ(sa::OpenSsl("pkeyutl -decrypt -inkey '" + key.pem + "'", out), whole);
    // The collected bytes are gone: the next final enciphers nothing.
    out.assign(256, 0);
    len = out.size();
    ASSERT_EQ(c->CipherFinal(nullptr, 0, out.data(), &len), TQ_OK);
    out.resize(len);
    EXPECT_TRUE(sa::OpenSsl("pkeyutl -decrypt -inkey '" + key.pem + "'", out).empty());
}
}  // namespace
