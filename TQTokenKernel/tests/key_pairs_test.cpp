// The key-pair objects against the simulated key's card model in the test
// process, every signature, ciphertext and Z value checked by OpenSSL with the
// public key read back through the object: generation, import, signing by
// input length, decryption in each form, the user PIN's part, Z and the
// birth-ID signature, temporary keys.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>

#include "ApduTestSupport.h"
#include "KeyPairReference.h"
#include "TQAlgIds.h"
#include "TQResultCodes.h"
#include "card/CryptoAlgAPDU.h"
#include "container/Container.h"
#include "core/KernelConfig.h"
#include "key/TQAsymKey.h"
#include "pin/Pins.h"
#include "tq_paths.h"

using pkref::Bytes;

namespace
{
const std::string kUser = "907352";

// The container table as the container layer hands it to the index choice
// (that layer is not linked into this test).
unsigned long readTable(CTQDevice* device, unsigned char* out, unsigned long len)
{
    // A read that succeeds with another length than asked for becomes an error, so the index
    // choice does not work on a partial table. Other error codes pass through unchanged.
    unsigned long got = len;
    unsigned long rc = Container::GetContianerInKey(device, 0, g_ulMaxContainerCount, out, &got);
    return rc == 0 && got != len ? TQ_ERROR_READ_CONTAINER_TABLE : rc;
}

// Each test gets its own card with a device on top of it. The expected summaries, which start at
// index 01, depend on that card holding no pairs at the start.
class KeyPairs : public ktest::BoundKernel
{
protected:
    void SetUp() override
    {
        ktest::BoundKernel::SetUp();
        // The reader must be in place before a test calls ChooseIndex, which looks for a free
        // index through it.
        TokenHelp::SetContainerTableReader(readTable);
        keysim::CardConfig c = ktest::cardConfig("P001");
        c.settingsFile = TQ_PATH_CONFIG_FILE;
        card.reset(new keysim::Card);
        std::string error;
        ASSERT_TRUE(card->Init(c, error)) << error;
        device.reset(new ktest::CardDevice(*card));
    }
    void TearDown() override
    {
        // The device was built on the card, so it is released first and cannot outlive it. The
        // members are declared in the order that gives the same result on destruction.
        device.reset();
        card.reset();
        ktest::BoundKernel::TearDown();
    }
    CTQDevice* dev() { return device.get(); }
    unsigned long Login() { return pins::VerifyPin(dev(), 1, kUser.c_str(), kUser.size()); }
    // A card pair generated in the index the object chooses.
    template <typename K>
    std::unique_ptr<K> Generate(unsigned long bits, unsigned long usage, unsigned long* rc)
    {
        // Device, length and usage are set before the index is chosen, and the index before the
        // pair is generated. The object comes back even when a step fails, so callers must check
        // rc and not the pointer.
        std::unique_ptr<K> key(new K());
        key->SetDevice(dev());
        key->SetKeyLenBits(bits);
        key->SetKeyUsage(usage);
        unsigned long index = 0;
        *rc = key->ChooseIndex(&index);
        if (*rc == 0)
        {
            key->SetIndex(index);
            *rc = key->GenerateKey(nullptr, 0);
        }
        return key;
    }
    std::unique_ptr<keysim::Card> card;
    std::unique_ptr<ktest::CardDevice> device;
};

Bytes blobOf(TQKey& key)
{
    // The first call asks for the length, the second fills the buffer, and the final resize keeps
    // to what the second call reported.
    unsigned long n = 0;
    EXPECT_EQ(key.GetKeyBuffer(nullptr, &n), 0u);
    Bytes b(n);
    EXPECT_EQ(key.GetKeyBuffer(b.data(), &n), 0u);
    b.resize(n);
    return b;
}

// OpenSSL's public key of what the object answers.
pkref::Pkey rsaPublicOf(TQRSAKey& key)
{
    Bytes b = blobOf(key);
    // An answer of another size gives a null key, which the callers' assertions catch before
    // OpenSSL uses it.
    if (b.size() != sizeof(R_RSA_PUBLIC_KEY))
        return nullptr;
    R_RSA_PUBLIC_KEY blob;
    memcpy(&blob, b.data(), sizeof blob);
    // Numbers are right-aligned in their 256-byte fields. For 1024 bits k is 128, so the modulus
    // is bytes 128 to 255; the exponent is read from the last four bytes.
    size_t k = blob.bits / 8;
    Bytes modulus(blob.modulus + 256 - k, blob.modulus + 256);
    Bytes e(blob.exponent + 252, blob.exponent + 256);
    return pkref::RsaPublic(modulus, e);
}

Bytes sm2XY(TQSM2Key& key)
{
    Bytes b = blobOf(key);
    if (b.size() != sizeof(_SM2PUBLICKEYBLOB))
        return b;  // a software key answers X || Y
    // The card's blob has 8 bytes in front of two 64-byte fields, each with its 32-byte coordinate
    // in the second half. X is therefore bytes 40 to 71 and Y bytes 104 to 135.
    Bytes xy(b.begin() + 8 + 32, b.begin() + 8 + 64);
    xy.insert(xy.end(), b.begin() + 8 + 64 + 32, b.end());
    return xy;
}

pkref::Pkey sm2PublicOf(TQSM2Key& key)
{
    Bytes xy = sm2XY(key);
    // Anything but two 32-byte coordinates, including the empty result of a failed read, gives a
    // null key.
    if (xy.size() != 64)
        return nullptr;
    return pkref::Sm2Public(Bytes(xy.begin(), xy.begin() + 32), Bytes(xy.begin() + 32, xy.end()));
}

Bytes sign(TQAsymKey& key, const Bytes& hash, unsigned long* rc)
{
    // 256 bytes hold the longest signature used here, from a 2048-bit RSA key; SM2 fills 64 of
    // them. On failure the result is empty and rc carries the reason, so tests can also expect
    // errors.
    Bytes sig(256);
    unsigned long n = sig.size();
    *rc = key.SignHash(0, 0, hash.data(), hash.size(), sig.data(), &n);
    sig.resize(*rc == 0 ? n : 0);
    return sig;
}

Bytes decrypt(TQKey& key, const Bytes& in, unsigned long* rc)
{
    Bytes out(in.size() + 16);
    unsigned long n = out.size();
    *rc = key.Decrypt(1, in.data(), in.size(), out.data(), &n);
    out.resize(*rc == 0 ? n : 0);
    return out;
}

Bytes encrypt(TQKey& key, const Bytes& in, unsigned long* rc)
{
    // The allowance covers both algorithms: RSA gives up to 256 bytes whatever the input length,
    // and SM2 adds 96 to the message.
    Bytes out(in.size() + 300);
    unsigned long n = out.size();
    *rc = key.Encrypt(1, in.data(), in.size(), out.data(), &n);
    out.resize(*rc == 0 ? n : 0);
    return out;
}

// Builds the import blob from OpenSSL's parts with each number right-aligned and zeros in front.
// For 1024 bits k is 128 and h is 64, so the modulus starts at byte 128 of its field and each
// prime at byte 64. The copies take fixed lengths, so PartsOf must deliver every part padded to
// full width.
R_RSA_PRIVATE_KEY rsaBlob(EVP_PKEY* key, int bits)
{
    pkref::RsaParts p = pkref::PartsOf(key);
    R_RSA_PRIVATE_KEY b;
    memset(&b, 0, sizeof b);
    b.bits = static_cast<uint64_t>(bits);
    size_t k = bits / 8, h = k / 2;
    memcpy(b.modulus + 256 - k, p.n.data(), k);
    memcpy(b.publicExponent + 252, p.e.data(), 4);
    memcpy(b.exponent + 256 - k, p.d.data(), k);
    memcpy(b.prime[0] + 128 - h, p.p.data(), h);
    memcpy(b.prime[1] + 128 - h, p.q.data(), h);
    memcpy(b.primeExponent[0] + 128 - h, p.dp.data(), h);
    memcpy(b.primeExponent[1] + 128 - h, p.dq.data(), h);
    memcpy(b.coefficient + 128 - h, p.qinv.data(), h);
    return b;
}

// Each 32-byte value goes into the second half of its 64-byte field, the same layout that sm2XY
// reads back.
_SM2KEYPAIRBLOB sm2Blob(EVP_PKEY* key)
{
    pkref::Sm2Parts p = pkref::PartsOfSm2(key);
    _SM2KEYPAIRBLOB b;
    memset(&b, 0, sizeof b);
    b.BitLen = 256;
    memcpy(b.XCoordinate + 32, p.x.data(), 32);
    memcpy(b.YCoordinate + 32, p.y.data(), 32);
    memcpy(b.PrivateKey + 32, p.d.data(), 32);
    return b;
}

// The order matters: the RSA test adds an entry's position to the first hash identifier to get
// that entry's own.
const struct
{
    const char* md;
    size_t len;
} kDigests[] = {{"SHA1", 20}, {"SHA256", 32}, {"SHA384", 48}, {"SHA512", 64}};
}  // namespace

TEST_F(KeyPairs, RsaPairsGeneratedOnTheKeySignDigestsOpenSSLVerifies)
{
    ASSERT_EQ(Login(), 0u);
    for (unsigned long bits : {1024UL, 2048UL})
    {
        unsigned long rc = 0;
        std::unique_ptr<TQRSAKey> key = Generate<TQRSAKey>(bits, 2, &rc);
        ASSERT_EQ(rc, 0u) << bits;
        pkref::Pkey pub = rsaPublicOf(*key);
        ASSERT_TRUE(pub) << bits;
        EXPECT_EQ(EVP_PKEY_get_bits(pub.get()), static_cast<int>(bits));
        EXPECT_EQ(key->VerifyKeyPair(), 0u);

        // A fresh object for the same index (as a container gives it) reads
        // its length from the key before signing.
        TQRSAKey fresh;
        // The length is cleared to 0 after binding, so the signature size checked below can be
        // right only if the object fetched the length from the card.
        fresh.BindCardPair(dev(), key->Index(), 2);
        fresh.SetKeyLenBits(0);
        for (const auto& d : kDigests)
        {
            Bytes hash = pkref::Digest(d.md, pkref::Random(40));
            ASSERT_EQ(hash.size(), d.len);
            Bytes sig = sign(fresh, hash, &rc);
            ASSERT_EQ(rc, 0u) << d.md << " " << bits;
            EXPECT_EQ(sig.size(), bits / 8);
            EXPECT_TRUE(pkref::RsaVerifyDigest(pub.get(), d.md, hash, sig)) << d.md << " " << bits;
            // With no flag and no identifier, the digest is told by its length alone: 20 bytes
            // mean SHA-1, 32 SHA-256, and so on. The fresh object signed and the generating one
            // verifies, so both must refer to the same pair.
            EXPECT_EQ(key->VerifyHash(0, 0, hash.data(), hash.size(), sig.data(), sig.size()), 0u)
                << "by input length: " << d.md;
            // The kernel's hash ids with the flag: 4 to 7 and 20 to 23 alike.
            unsigned long ids[] = {static_cast<unsigned long>(TQ_ALG_SHA1 + (&d - kDigests)),
                                   static_cast<unsigned long>(TQ_ALG_SIG_SHA1 + (&d - kDigests))};
            // For SHA-384, at position 2, the identifiers are 6 and 22. The position is a pointer
            // difference, which works because the loop binds d by reference to the table entry.
            for (unsigned long id : ids)
                EXPECT_EQ(key->VerifyHash(1, id, hash.data(), hash.size(), sig.data(), sig.size()),
                          0u)
                    << d.md << " id " << id;
            Bytes changed = hash;
            // One changed bit in the digest, and then one in the signature, must both give the
            // verification error. This shows that the successes above depend on the data.
            changed[3] ^= 0x20;
            EXPECT_EQ(key->VerifyHash(0, 0, changed.data(), changed.size(), sig.data(), sig.size()),
                      TQ_ERROR_ALL_ONES);
            Bytes bad = sig;
            bad[10] ^= 1;
            EXPECT_EQ(key->VerifyHash(1, ids[0], hash.data(), hash.size(), bad.data(), bad.size()),
                      TQ_ERROR_ALL_ONES);
        }
    }
    // The chosen indexes follow each other, and the fresh objects and signatures added no pairs.
    EXPECT_EQ(card->KeyPairSummary(), "01:rsa1024 02:rsa2048");
}

TEST_F(KeyPairs, RsaDecryptsOpenSSLCiphertextsPkcs1AndRaw)
{
    ASSERT_EQ(Login(), 0u);
    unsigned long rc = 0;
    std::unique_ptr<TQRSAKey> key = Generate<TQRSAKey>(2048, 1, &rc);
    ASSERT_EQ(rc, 0u);
    pkref::Pkey pub = rsaPublicOf(*key);
    ASSERT_TRUE(pub);
    Bytes message = pkref::Random(48);
    EXPECT_EQ(decrypt(*key, pkref::RsaEncrypt(pub.get(), message), &rc), message);
    EXPECT_EQ(rc, 0u);

    // Raw: the whole block comes back.
    key->SetPadding(0);
    Bytes block = pkref::Random(256);
    // A raw RSA input must be smaller than the modulus. A 2048-bit modulus has its top bit set, so
    // a zero first byte guarantees this for any random remainder.
    block[0] = 0;
    EXPECT_EQ(decrypt(*key, pkref::RsaPublicRaw(pub.get(), block), &rc), block);
    EXPECT_EQ(rc, 0u);

    // A block that is no type-2 block is refused under padding 6. Each is made
    // so (a random block forms a type-2 block about once in 500).
    key->SetPadding(6);
    struct
    {
        const char* what;
        Bytes from1;       // the bytes from offset 1 on
        bool noZeroAfter;  // no zero byte after them
    } notType2[] = {
        {"type 1", {0x01}, false},
        {"seven padding bytes", {0x02, 1, 2, 3, 4, 5, 6, 7, 0x00}, false},
        {"no zero after the padding", {0x02}, true},
    };
    for (const auto& c : notType2)
    {
        Bytes b = block;
        // This runs just for the case without a terminator: from offset 2 on, each zero byte
        // becomes 0x5A, so no end of padding can be found.
        for (size_t i = 1 + c.from1.size(); c.noZeroAfter && i < b.size(); ++i)
            b[i] = b[i] == 0 ? 0x5A : b[i];
        // Byte 0 is already zero from the raw block. In the second case offset 1 holds 2, offsets
        // 2 to 8 hold seven padding bytes and offset 9 the zero, one short of the eight that
        // PKCS#1 requires.
        std::copy(c.from1.begin(), c.from1.end(), b.begin() + 1);
        decrypt(*key, pkref::RsaPublicRaw(pub.get(), b), &rc);
        EXPECT_EQ(rc, TQ_ERROR_PRIVATE_KEY_OP) << c.what;
    }
    // One byte less than the 256-byte modulus is refused as an argument error, distinct from the
    // private key error given for bad padding.
    Bytes shortInput(255, 1);
    decrypt(*key, shortInput, &rc);
    EXPECT_EQ(rc, TQ_ERROR_INVALID_ARG) << "the input is the modulus length";
}

TEST_F(KeyPairs, Sm2PairSignsDecryptsInEveryFormAndGivesZ)
{
    ASSERT_EQ(Login(), 0u);
    unsigned long rc = 0;
    std::unique_ptr<TQSM2Key> key = Generate<TQSM2Key>(256, 2, &rc);
    ASSERT_EQ(rc, 0u);
    Bytes xy = sm2XY(*key);
    ASSERT_EQ(xy.size(), 64u);
    pkref::Pkey pub = sm2PublicOf(*key);
    ASSERT_TRUE(pub);

    for (int i = 0; i < 3; ++i)
    {
        // Each round signs a new random digest, and both OpenSSL and the object's own check must
        // accept it. The digest is altered only after that, so the last check must fail.
        Bytes e = pkref::Digest("SM3", pkref::Random(50));
        Bytes sig = sign(*key, e, &rc);
        ASSERT_EQ(rc, 0u);
        ASSERT_EQ(sig.size(), 64u);
        EXPECT_TRUE(pkref::Sm2VerifyDigest(pub.get(), e, sig));
        EXPECT_EQ(key->VerifyHash(0, TQ_ALG_SM3, e.data(), e.size(), sig.data(), 64), 0u);
        e[0] ^= 1;
        EXPECT_EQ(key->VerifyHash(0, TQ_ALG_SM3, e.data(), e.size(), sig.data(), 64),
                  TQ_ERROR_ALL_ONES);
    }

    // Z by the key and on the host equal OpenSSL's.
    Bytes z(32);
    unsigned long zn = z.size();
    ASSERT_EQ(key->ComputeZA(z.data(), &zn), 0u);
    Bytes expectedZ =
        pkref::Sm2Z(Bytes(xy.begin(), xy.begin() + 32), Bytes(xy.begin() + 32, xy.end()));
    EXPECT_EQ(z, expectedZ);
    // This object has no device, so Z can come only from the public key imported into it.
    // Agreement with the card's value shows that both routes hash the same data.
    TQSM2Key hostOnly;
    _SM2PUBLICKEYBLOB pubBlob;
    memset(&pubBlob, 0, sizeof pubBlob);
    pubBlob.BitLen = 256;
    memcpy(pubBlob.XCoordinate + 32, xy.data(), 32);
    memcpy(pubBlob.YCoordinate + 32, xy.data() + 32, 32);
    ASSERT_EQ(hostOnly.ImportKey(nullptr, 0, 2, reinterpret_cast<unsigned char*>(&pubBlob),
                                 sizeof pubBlob),
              0u);
    Bytes hostZ(32);
    zn = hostZ.size();
    ASSERT_EQ(hostOnly.ComputeZA(hostZ.data(), &zn), 0u);
    EXPECT_EQ(hostZ, expectedZ);

    // Decryption: OpenSSL's DER converted, both component orders, the
    // envelope's 96 bytes; a wrong C3 is refused.
    Bytes message = pkref::Random(96);
    Bytes c1c3c2 = pkref::DerToC1C3C2(pkref::Sm2EncryptDer(pub.get(), message));
    // The ciphertext is 64 bytes of C1, 32 of C3 and as many of C2 as the message has, here 96, so
    // 192 in all.
    ASSERT_EQ(c1c3c2.size(), 96u + 96u);
    EXPECT_EQ(decrypt(*key, c1c3c2, &rc), message);
    EXPECT_EQ(rc, 0u);
    EXPECT_EQ(decrypt(*key, pkref::C1C3C2ToC1C2C3(c1c3c2), &rc), message);
    EXPECT_EQ(rc, 0u) << "the other order is tried once";
    Bytes wrong = c1c3c2;
    // Offset 69 lies inside C3, which follows the 64 bytes of C1. The retry in the other component
    // order must not turn the damaged input into a success, and no plaintext may come back.
    wrong[64 + 5] ^= 1;
    EXPECT_TRUE(decrypt(*key, wrong, &rc).empty());
    EXPECT_EQ(rc, TQ_ERROR_ALL_ONES);

    // Host encryption to the card's key: OpenSSL decrypts nothing without the
    // private key, so the key itself opens it; the form is C1 || C3 || C2.
    Bytes secret = pkref::Random(32);
    Bytes sealed = encrypt(*key, secret, &rc);
    ASSERT_EQ(rc, 0u);
    EXPECT_EQ(decrypt(*key, sealed, &rc), secret);
    // The helper's buffer holds 460 bytes, more than the 256 such a ciphertext would need, so the
    // refusal concerns the message length and not the space for the result.
    Bytes tooLong(160, 7);
    encrypt(*key, tooLong, &rc);
    EXPECT_EQ(rc, TQ_ERROR_INVALID_ARG);
}

TEST_F(KeyPairs, ImportedOpenSSLKeysSignAndMismatchesStoreNothing)
{
    ASSERT_EQ(Login(), 0u);
    for (int bits : {1024, 2048})
    {
        pkref::Pkey ref = pkref::RsaGenerate(bits);
        ASSERT_TRUE(ref);
        R_RSA_PRIVATE_KEY blob = rsaBlob(ref.get(), bits);
        TQRSAKey key;
        key.SetDevice(dev());
        // The object needs just a device for an import: no length or index is set beforehand, and
        // the length is taken from the blob.
        ASSERT_EQ(
            key.ImportKey(nullptr, 0, 2, reinterpret_cast<unsigned char*>(&blob), sizeof blob), 0u)
            << bits;
        EXPECT_EQ(key.KeyLenBits(), static_cast<unsigned long>(bits));
        Bytes hash = pkref::Digest("SHA256", pkref::Random(20));
        unsigned long rc = 0;
        Bytes sig = sign(key, hash, &rc);
        ASSERT_EQ(rc, 0u);
        // OpenSSL verifies with the original key, not one read back from the card, so the card
        // must hold exactly the private key that was imported.
        EXPECT_TRUE(pkref::RsaVerifyDigest(ref.get(), "SHA256", hash, sig)) << bits;
        // Host encryption, opened by OpenSSL with the imported key.
        Bytes secret = pkref::Random(24);
        Bytes sealed = encrypt(key, secret, &rc);
        ASSERT_EQ(rc, 0u);
        EXPECT_EQ(pkref::RsaDecrypt(ref.get(), sealed), secret);

        // A prime of another key: the card refuses at the end, stores nothing.
        const std::string before = card->KeyPairSummary();
        pkref::Pkey other = pkref::RsaGenerate(bits);
        R_RSA_PRIVATE_KEY mixed = rsaBlob(other.get(), bits);
        // Only the modulus comes from the first key; the primes and exponents all belong to the
        // other. Both keys have the same length, so no size check can reveal the mismatch.
        memcpy(mixed.modulus, blob.modulus, sizeof blob.modulus);
        TQRSAKey bad;
        bad.SetDevice(dev());
        EXPECT_EQ(
            bad.ImportKey(nullptr, 0, 2, reinterpret_cast<unsigned char*>(&mixed), sizeof mixed),
            TQ_ERROR_IMPORT_KEYPAIR);
        EXPECT_EQ(card->KeyPairSummary(), before);
        // Another public exponent is refused before anything is sent.
        R_RSA_PRIVATE_KEY e3 = blob;
        // The usual exponent 65537 is stored as 01 00 01 in bytes 253 to 255. Writing 3 in the
        // last byte and 0 in byte 253 leaves the value 3.
        e3.publicExponent[255] = 3;
        e3.publicExponent[253] = 0;
        EXPECT_EQ(bad.ImportKey(nullptr, 0, 2, reinterpret_cast<unsigned char*>(&e3), sizeof e3),
                  TQ_ERROR_INVALID_ARG);
    }

    pkref::Pkey sm2 = pkref::Sm2Generate();
    _SM2KEYPAIRBLOB pair = sm2Blob(sm2.get());
    TQSM2Key key;
    key.SetDevice(dev());
    ASSERT_EQ(key.ImportKey(nullptr, 0, 1, reinterpret_cast<unsigned char*>(&pair), sizeof pair),
              0u);
    Bytes e = pkref::Digest("SM3", pkref::Random(10));
    unsigned long rc = 0;
    Bytes sig = sign(key, e, &rc);
    ASSERT_EQ(rc, 0u);
    EXPECT_TRUE(pkref::Sm2VerifyDigest(sm2.get(), e, sig));
    const std::string before = card->KeyPairSummary();
    _SM2KEYPAIRBLOB mismatched = pair;
    // Flipping the lowest bit moves the private value by one, so it no longer belongs to the
    // public point in the blob. The import must then fail and leave the card's pairs as they were.
    mismatched.PrivateKey[63] ^= 1;
    TQSM2Key bad;
    bad.SetDevice(dev());
    EXPECT_EQ(bad.ImportKey(nullptr, 0, 1, reinterpret_cast<unsigned char*>(&mismatched),
                            sizeof mismatched),
              TQ_ERROR_IMPORT_KEYPAIR);
    EXPECT_EQ(card->KeyPairSummary(), before);
    _SM2PRIVATEKEYBLOB alone;
    memset(&alone, 0, sizeof alone);
    EXPECT_EQ(bad.ImportKey(nullptr, 0, 1, reinterpret_cast<unsigned char*>(&alone), sizeof alone),
              TQ_ERROR_NOT_SUPPORTED)
        << "nothing would be imported";
}

TEST_F(KeyPairs, WithoutTheUserPinEveryKeyPairOperationAsksForIt)
{
    // Pairs made while logged in, then a fresh key state.
    ASSERT_EQ(Login(), 0u);
    unsigned long rc = 0;
    std::unique_ptr<TQRSAKey> rsa = Generate<TQRSAKey>(1024, 1, &rc);
    ASSERT_EQ(rc, 0u);
    std::unique_ptr<TQSM2Key> sm2 = Generate<TQSM2Key>(256, 1, &rc);
    ASSERT_EQ(rc, 0u);
    // The public keys are read while the setup login is still in force, so the ciphertexts for the
    // decryption steps can be prepared on the host.
    pkref::Pkey rsaPub = rsaPublicOf(*rsa);
    pkref::Pkey sm2Pub = sm2PublicOf(*sm2);
    // The reset drops the PIN state but keeps the stored pairs, as the summary further down
    // confirms.
    card->WarmReset();

    pkref::Pkey ref = pkref::RsaGenerate(1024);
    R_RSA_PRIVATE_KEY blob = rsaBlob(ref.get(), 1024);
    Bytes hash = pkref::Digest("SHA1", Bytes{1, 2, 3});
    Bytes e = pkref::Digest("SM3", Bytes{1, 2, 3});
    Bytes rsaCipher = pkref::RsaEncrypt(rsaPub.get(), Bytes{9, 9});
    Bytes sm2Cipher = pkref::DerToC1C3C2(pkref::Sm2EncryptDer(sm2Pub.get(), Bytes{9, 9}));
    CryptoAlgAPDU layer(dev());
    // The steps are kept as callables so that the same list can run once without the PIN and once
    // with it. They capture by reference and share rc; the comma operator makes the helper store
    // its result there before it is returned.
    struct Step
    {
        const char* name;
        std::function<unsigned long()> run;
    } steps[] = {
        {"generate RSA", [&] { return Generate<TQRSAKey>(2048, 2, &rc), rc; }},
        {"generate SM2", [&] { return Generate<TQSM2Key>(256, 2, &rc), rc; }},
        {"import RSA",
         [&]
         {
             TQRSAKey k;
             k.SetDevice(dev());
             return k.ImportKey(nullptr, 0, 1, reinterpret_cast<unsigned char*>(&blob),
                                sizeof blob);
         }},
        {"sign RSA", [&] { return sign(*rsa, hash, &rc), rc; }},
        {"sign SM2", [&] { return sign(*sm2, e, &rc), rc; }},
        {"decrypt RSA", [&] { return decrypt(*rsa, rsaCipher, &rc), rc; }},
        {"decrypt SM2", [&] { return decrypt(*sm2, sm2Cipher, &rc), rc; }},
        {"birth-ID signature",
         [&]
         {
             unsigned char v[4] = {1, 2, 3, 4}, out[66];
             unsigned long n = sizeof out;
             return layer.SM2BirthIDSignHash(sm2->Index(), v, 4, out, &n);
         }},
    };
    for (const Step& s : steps)
        EXPECT_EQ(s.run(), TQ_ERROR_SECURITY_STATUS) << s.name;
    EXPECT_EQ(card->KeyPairSummary(), "01:rsa1024 02:sm2") << "nothing made without the PIN";
    // The same objects and inputs must now succeed in every step. This shows that the missing PIN
    // alone caused the refusals, and not a bad blob, digest or ciphertext.
    ASSERT_EQ(Login(), 0u);
    for (const Step& s : steps)
        EXPECT_EQ(s.run(), 0u) << s.name;
}

TEST_F(KeyPairs, BirthIdSignatureAndTemporaryKeys)
{
    ASSERT_EQ(Login(), 0u);
    unsigned long rc = 0;
    std::unique_ptr<TQSM2Key> key = Generate<TQSM2Key>(256, 2, &rc);
    ASSERT_EQ(rc, 0u);
    pkref::Pkey pub = sm2PublicOf(*key);
    Bytes v = {0xDE, 0xAD, 0xBE, 0xEF}, out(66);
    unsigned long n = out.size();
    // The call takes the message itself and not a digest. OpenSSL therefore verifies it as a
    // message with the default SM2 identifier, which brings Z into the hash.
    ASSERT_EQ(CryptoAlgAPDU(dev()).SM2BirthIDSignHash(key->Index(), v.data(), 4, out.data(), &n),
              0u);
    ASSERT_EQ(n, 66u);
    // The answer starts with a two-byte length, 00 40, which is 64, followed by the 64 signature
    // bytes. That makes 66 in all, and the verification skips the first two.
    EXPECT_EQ(out[0], 0x00);
    EXPECT_EQ(out[1], 0x40);
    EXPECT_TRUE(pkref::Sm2VerifyMessage(pub.get(), "1234567812345678", v,
                                        Bytes(out.begin() + 2, out.end())));

    // A temporary key: software SM2, X || Y out, OpenSSL's ciphertexts opened.
    TQSM2Key temp(false);
    // No device or index is set: this pair is generated and held in software.
    ASSERT_EQ(temp.GenerateKey(nullptr, 0), 0u);
    Bytes xy(64);
    n = xy.size();
    // A temporary key answers with the bare 64 bytes of X and Y, without the header and filler of
    // the card pair's blob.
    ASSERT_EQ(temp.GetKeyBuffer(xy.data(), &n), 0u);
    ASSERT_EQ(n, 64u);
    pkref::Pkey tempPub =
        pkref::Sm2Public(Bytes(xy.begin(), xy.begin() + 32), Bytes(xy.begin() + 32, xy.end()));
    ASSERT_TRUE(tempPub) << "a point on the curve";
    Bytes message = pkref::Random(40);
    Bytes c = pkref::DerToC1C3C2(pkref::Sm2EncryptDer(tempPub.get(), message));
    EXPECT_EQ(decrypt(temp, c, &rc), message);
    EXPECT_EQ(decrypt(temp, pkref::C1C3C2ToC1C2C3(c), &rc), message);
    // A round trip through the object's own encryption, in addition to opening OpenSSL's
    // ciphertexts in both component orders.
    Bytes sealed = encrypt(temp, message, &rc);
    ASSERT_EQ(rc, 0u);
    EXPECT_EQ(decrypt(temp, sealed, &rc), message);
    // The caller owns the duplicate. It opens a ciphertext sealed before it was made, so it must
    // carry the private half of the pair and not just the public point.
    std::unique_ptr<TQKey> copy(temp.Duplicate());
    ASSERT_TRUE(copy);
    EXPECT_EQ(decrypt(*copy, sealed, &rc), message) << "the copy holds the same pair";
    EXPECT_EQ(card->KeyPairSummary(), "01:sm2") << "a temporary key is not on the card";
}
