// The kernel's host-side key pieces against OpenSSL: hash objects and the
// one-shot digest through the exported calls, the software SM2 provider,
// host SM2 verification and Z, the RSA public-key operation, the block a
// valid signature opens to and the removal of a type-2 block.
#include <gtest/gtest.h>

#include <cstring>

#include "KernelReference.h"
#include "KernelTestRoot.h"
#include "KeyPairReference.h"
#include "LoadTQSoftAlg.h"
#include "LoadTQUtil.h"
#include "TQAlgIds.h"
#include "TQKeyBlobs.h"
#include "TQResultCodes.h"
#include "TQTokenKernelApi.h"
#include "core/HostCipher.h"
#include "core/KernelHandle.h"
#include "key/RsaHost.h"
#include "key/SoftSM2.h"

using pkref::Bytes;

namespace
{
// Gives the tests a handle of a chosen kind with no real key or device behind it, which is enough
// to exercise the kind checks in the exported calls.
class TestObject : public TQHandleObject
{
public:
    explicit TestObject(unsigned long kind) : TQHandleObject(kind) {}
};

// Takes the first operand by value, so the caller's buffer stays as it was while the copy grows
// and is returned.
Bytes Concat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class KeyHost : public ::testing::Test
{
protected:
    // Runs once before the first test of the suite. The utility library is loaded in either
    // configuration, the algorithm library just when the real one is in use.
    static void SetUpTestSuite()
    {
        ASSERT_EQ(LoadTQUtilLib(), 1);
        if (TQ_TEST_REAL_SOFTALG)
        {
            ASSERT_EQ(LoadTQSoftAlgLib(), 1);
        }
    }
    // A skip raised in SetUp keeps the test body from running, so without the real library each
    // test of this fixture is reported as skipped rather than failed.
    void SetUp() override
    {
        if (!TQ_TEST_REAL_SOFTALG)
            GTEST_SKIP() << "needs the real libTQSoftAlg";
    }
};

// Ties a kernel algorithm id to the name that fetches the reference digest and to the length the
// kernel must report for it.
struct DigestRow
{
    unsigned long id;
    const char* name;  // OpenSSL's name
    unsigned long len;
};
const DigestRow kDigests[] = {
    {TQ_ALG_MD4, "MD4", 16},       {TQ_ALG_MD5, "MD5", 16},       {TQ_ALG_SHA1, "SHA1", 20},
    {TQ_ALG_SHA256, "SHA256", 32}, {TQ_ALG_SHA384, "SHA384", 48}, {TQ_ALG_SHA512, "SHA512", 64},
    {TQ_ALG_SM3, "SM3", 32},
};

// Fed in pieces across block boundaries, a hash object gives OpenSSL's
// digest; after its final the next message starts afresh.
TEST_F(KeyHost, HashObjectsEqualOpenSsl)
{
    const Bytes data = kref::random(1000);
    for (const DigestRow& row : kDigests)
    {
        void* h = nullptr;
        ASSERT_EQ(TQToken_CreateHashObject(row.id, &h), 0u) << row.name;
        size_t at = 0;
        // The running totals are 1, 64, 128, 193, 193 and 493. For a 64-byte block that means a
        // partial block, one filled exactly, a whole block, a piece that crosses a boundary, an
        // empty piece that must change nothing, and several blocks at once.
        for (size_t piece : {size_t(1), size_t(63), size_t(64), size_t(65), size_t(0), size_t(300)})
        {
            ASSERT_EQ(TQToken_HashUpdate(h, data.data() + at, piece), 0u) << row.name;
            at += piece;
        }
        // The remaining 507 of the 1000 bytes.
        ASSERT_EQ(TQToken_HashUpdate(h, data.data() + at, data.size() - at), 0u);
        unsigned long n = 0;
        // A null output asks for the length. It must not finish the hash, because the same message
        // is still to be finalised below.
        EXPECT_EQ(TQToken_HashFinal(h, nullptr, &n), 0u);
        EXPECT_EQ(n, row.len) << row.name;
        Bytes out(row.len, 0xAA);
        // One byte short. The call has to replace n with the needed length and keep the hash state
        // intact, since the final that follows must still give the digest of the whole message.
        n = row.len - 1;
        EXPECT_EQ(TQToken_HashFinal(h, out.data(), &n), TQ_ERROR_BUFFER_TOO_SMALL);
        EXPECT_EQ(n, row.len);
        EXPECT_EQ(out, Bytes(row.len, 0xAA)) << "nothing written";
        n = row.len;
        ASSERT_EQ(TQToken_HashFinal(h, out.data(), &n), 0u);
        EXPECT_EQ(out, kref::digest(row.name, data)) << row.name;
        const Bytes abc = {'a', 'b', 'c'};
        // The handle is reused without a new create call. n is not reset either, so the next final
        // takes as its capacity what the successful one left there.
        ASSERT_EQ(TQToken_HashUpdate(h, abc.data(), abc.size()), 0u);
        ASSERT_EQ(TQToken_HashFinal(h, out.data(), &n), 0u);
        EXPECT_EQ(out, kref::digest(row.name, abc)) << row.name << ": a second message";
        EXPECT_EQ(TQToken_DestoryObject(h), 0u);
    }
    // MD2 (not in OpenSSL 3): RFC 1319's vector.
    void* h = nullptr;
    ASSERT_EQ(TQToken_CreateHashObject(TQ_ALG_MD2, &h), 0u);
    ASSERT_EQ(TQToken_HashUpdate(h, reinterpret_cast<const unsigned char*>("abc"), 3), 0u);
    Bytes out(16);
    unsigned long n = 16;
    ASSERT_EQ(TQToken_HashFinal(h, out.data(), &n), 0u);
    EXPECT_EQ(kref::hex(out), "DA853B0D3F88D99B30283A69E6DED6BB");
    EXPECT_EQ(TQToken_DestoryObject(h), 0u);
}

// Creating an object succeeds even for an id that has no digest; the refusal comes with update and
// final. Such an object is still a valid handle and has to be destroyed like the others.
TEST_F(KeyHost, HashObjectsWithoutDigestAndWrongHandles)
{
    const unsigned char data[4] = {1, 2, 3, 4};
    for (unsigned long id : {8UL, 9UL, 17UL, 0x100UL})
    {
        void* h = nullptr;
        ASSERT_EQ(TQToken_CreateHashObject(id, &h), 0u) << id;
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(TQToken_HashUpdate(h, data, 4), TQ_ERROR_INVALID_ARG) << id;
        unsigned long n = 99;
        EXPECT_EQ(TQToken_HashFinal(h, nullptr, &n), TQ_ERROR_INVALID_ARG) << id;
        EXPECT_EQ(TQToken_DestoryObject(h), 0u);
    }
    EXPECT_EQ(TQToken_CreateHashObject(TQ_ALG_SHA1, nullptr), TQ_ERROR_INVALID_ARG);
    // These live on the stack, so the destroy call below must refuse them by their kind. Deleting
    // one would be undefined behaviour.
    TestObject key(TQ_HANDLE_KEY), device(TQ_HANDLE_DEVICE);
    unsigned char out[64];
    unsigned long n = sizeof out;
    for (void* h : {static_cast<void*>(nullptr), key.AsHandle(), device.AsHandle()})
    {
        EXPECT_EQ(TQToken_HashUpdate(h, data, 4), TQ_ERROR_INVALID_HANDLE);
        EXPECT_EQ(TQToken_HashFinal(h, out, &n), TQ_ERROR_INVALID_HANDLE);
        EXPECT_EQ(TQToken_DestoryObject(h), TQ_ERROR_INVALID_HANDLE);
    }
    void* h = nullptr;
    ASSERT_EQ(TQToken_CreateHashObject(TQ_ALG_SHA256, &h), 0u);
    // The handle is good here, so the error must come from the argument: null data with a non-zero
    // length, then a missing length pointer.
    EXPECT_EQ(TQToken_HashUpdate(h, nullptr, 4), TQ_ERROR_INVALID_ARG);
    EXPECT_EQ(TQToken_HashFinal(h, out, nullptr), TQ_ERROR_INVALID_ARG);
    EXPECT_EQ(TQToken_DestoryObject(h), 0u);
}

// The one-shot digest; with the on-card flag the device handle is checked and
// the digest computed all the same.
TEST_F(KeyHost, MessageDigestEqualsOpenSsl)
{
    const Bytes data = kref::random(777);
    TestObject device(TQ_HANDLE_DEVICE), key(TQ_HANDLE_KEY);
    for (const DigestRow& row : kDigests)
    {
        // Three accepted ways to call. The last has a non-zero flag and no device yet succeeds,
        // whereas flag 1 without a device is refused further down, so the kernel must not treat
        // every non-zero flag as a request for the card.
        struct Way
        {
            void* device;
            unsigned long onCard;
        } ways[] = {{nullptr, 0}, {device.AsHandle(), 1}, {nullptr, 0x10000}};
        for (const Way& onCard : ways)
        {
            // Larger than the longest digest, 64 bytes, so n has to be cut down to the real length
            // for the check to pass.
            Bytes out(128, 0);
            unsigned long n = out.size();
            ASSERT_EQ(TQToken_MessageDigest(onCard.device, data.data(), data.size(), row.id,
                                            onCard.onCard, out.data(), &n),
                      0u)
                << row.name;
            ASSERT_EQ(n, row.len);
            out.resize(n);
            EXPECT_EQ(out, kref::digest(row.name, data)) << row.name << " " << onCard.onCard;
        }
        // Unlike TQToken_HashFinal, which returns 0 for a null output, the one-shot call answers
        // this length query with the too-small error. Both put the length in n.
        unsigned long n = 0;
        EXPECT_EQ(TQToken_MessageDigest(nullptr, data.data(), 3, row.id, 0, nullptr, &n),
                  TQ_ERROR_BUFFER_TOO_SMALL);
        EXPECT_EQ(n, row.len);
        Bytes out(row.len, 0xAA);
        n = row.len - 1;
        EXPECT_EQ(TQToken_MessageDigest(nullptr, data.data(), 3, row.id, 0, out.data(), &n),
                  TQ_ERROR_BUFFER_TOO_SMALL);
        EXPECT_EQ(n, row.len);
        EXPECT_EQ(out, Bytes(row.len, 0xAA));
    }
    Bytes out(64, 0xAA);
    unsigned long n = out.size();
    // Each row departs from an accepted call in one respect, so the error can be traced to it. An
    // empty message is refused here, although an empty piece is fine for TQToken_HashUpdate.
    struct Refused
    {
        const char* what;
        void* device;
        const unsigned char* data;
        unsigned long len, id, onCard;
    } refused[] = {
        {"on card without a device", nullptr, data.data(), 3, TQ_ALG_SHA1, 1},
        {"on card with a key handle", key.AsHandle(), data.data(), 3, TQ_ALG_SHA1, 1},
        {"no data", nullptr, nullptr, 3, TQ_ALG_SHA1, 0},
        {"nothing to digest", nullptr, data.data(), 0, TQ_ALG_SHA1, 0},
        {"no digest for the id", nullptr, data.data(), 3, 9, 0},
        {"hash id 8", nullptr, data.data(), 3, TQ_ALG_HASH8, 0},
    };
    for (const Refused& r : refused)
    {
        EXPECT_EQ(TQToken_MessageDigest(r.device, r.data, r.len, r.id, r.onCard, out.data(), &n),
                  TQ_ERROR_INVALID_ARG)
            << r.what;
        EXPECT_EQ(out, Bytes(64, 0xAA)) << r.what;
    }
    EXPECT_EQ(TQToken_MessageDigest(nullptr, data.data(), 3, TQ_ALG_SHA1, 0, out.data(), nullptr),
              TQ_ERROR_INVALID_ARG);
}

// The provider's ciphertexts open in OpenSSL, OpenSSL's open in the
// provider (C1 || C3 || C2 both ways, DER converted); a wrong C3 and the
// other order fail with nothing written; generated pairs belong together.
TEST_F(KeyHost, SoftwareSm2AgainstOpenSsl)
{
    pkref::Pkey key = pkref::Sm2Generate();
    pkref::Sm2Parts parts = pkref::PartsOfSm2(key.get());
    // The provider takes the public key as X || Y, 64 bytes with no leading format byte.
    const Bytes pub = Concat(parts.x, parts.y);
    // The key stream that masks the message is made of 32-byte SM3 outputs, so 31, 32 and 33 lie
    // around the first output's end, 96 uses exactly three and 1000 needs 32 with the last one
    // cut.
    for (size_t len : {1, 31, 32, 33, 96, 200, 1000})
    {
        const Bytes msg = kref::random(len);
        // With a null output the call succeeds and gives the size: 64 bytes of C1, 32 of C3 and
        // the message length.
        unsigned long n = 0;
        ASSERT_EQ(SM2_Encrypt(pub.data(), msg.data(), len, nullptr, &n), 1);
        ASSERT_EQ(n, len + 96);
        Bytes c(n);
        ASSERT_EQ(SM2_Encrypt(pub.data(), msg.data(), len, c.data(), &n), 1);
        // Encryption is randomised, so the ciphertext can't be compared with a reference; opening
        // it with OpenSSL is the proof.
        EXPECT_EQ(pkref::Sm2DecryptDer(key.get(), pkref::C1C3C2ToDer(c)), msg) << len;

        Bytes theirs = pkref::DerToC1C3C2(pkref::Sm2EncryptDer(key.get(), msg));
        ASSERT_EQ(theirs.size(), len + 96);
        Bytes plain(len, 0);
        n = len;
        ASSERT_EQ(SM2_Decrypt(parts.d.data(), theirs.data(), theirs.size(), plain.data(), &n), 1);
        EXPECT_EQ(plain, msg) << len;

        Bytes wrong = theirs;
        // Byte 64 is the first of C3, right after C1. The message would still decrypt correctly,
        // so the refusal must come from the hash check, and that has to happen before anything
        // reaches the output.
        wrong[64] ^= 0x01;
        Bytes untouched(len, 0xAA);
        n = len;
        EXPECT_EQ(SM2_Decrypt(parts.d.data(), wrong.data(), wrong.size(), untouched.data(), &n), 0);
        EXPECT_EQ(untouched, Bytes(len, 0xAA)) << "nothing of a refused ciphertext";
        Bytes other = pkref::C1C3C2ToC1C2C3(theirs);
        if (len != 32)
        {
            EXPECT_EQ(SM2_Decrypt(parts.d.data(), other.data(), other.size(), untouched.data(), &n),
                      0)
                << len;
        }
        Bytes back(other.size());
        // True turns C1 || C2 || C3 into C1 || C3 || C2 and false goes back. For a 200-byte
        // message C3 moves between offset 264 and offset 64.
        SoftSM2Reorder(other.data(), other.size(), back.data(), true);
        EXPECT_EQ(back, theirs);
        SoftSM2Reorder(theirs.data(), theirs.size(), back.data(), false);
        EXPECT_EQ(back, other);
    }
    Bytes c(200);
    // Too small for 20 message bytes, which need 20 + 96 = 116. The call must fail and still
    // report that size.
    unsigned long n = 10;
    EXPECT_EQ(SM2_Encrypt(pub.data(), c.data(), 20, c.data() + 50, &n), 0) << "short output";
    EXPECT_EQ(n, 116u);
    // 96 bytes hold C1 and C3 alone, which leaves an empty message part.
    EXPECT_EQ(SM2_Decrypt(parts.d.data(), c.data(), 96, c.data(), &n), 0) << "no C2";
    Bytes offCurve = pub;
    // A given X has at most two matching Y values, so changing Y's lowest bit takes the point off
    // the curve in practice. Encryption must check the point before using it.
    offCurve[63] ^= 0x01;
    n = 200;
    EXPECT_EQ(SM2_Encrypt(offCurve.data(), c.data(), 20, c.data() + 50, &n), 0);

    unsigned char d1[32], p1[64], d2[32], p2[64];
    // Two pairs, to show that the generator does not repeat itself and to have a wrong private key
    // for the last check.
    ASSERT_EQ(SM2_GenKey(d1, p1), 1);
    ASSERT_EQ(SM2_GenKey(d2, p2), 1);
    EXPECT_NE(Bytes(p1, p1 + 64), Bytes(p2, p2 + 64));
    pkref::Pkey generated = pkref::Sm2Public(Bytes(p1, p1 + 32), Bytes(p1 + 32, p1 + 64));
    ASSERT_TRUE(generated) << "the public key is on the curve";
    const Bytes msg = kref::random(48);
    Bytes theirs = pkref::DerToC1C3C2(pkref::Sm2EncryptDer(generated.get(), msg));
    Bytes plain(48);
    n = 48;
    // OpenSSL encrypted to p1, so success with d1 shows that the two halves belong together, and
    // the failure with d2 shows that the check can tell pairs apart.
    ASSERT_EQ(SM2_Decrypt(d1, theirs.data(), theirs.size(), plain.data(), &n), 1);
    EXPECT_EQ(plain, msg);
    EXPECT_EQ(SM2_Decrypt(d2, theirs.data(), theirs.size(), plain.data(), &n), 0);
}

TEST_F(KeyHost, Sm2VerificationAndZ)
{
    pkref::Pkey key = pkref::Sm2Generate();
    pkref::Sm2Parts parts = pkref::PartsOfSm2(key.get());
    const Bytes pub = Concat(parts.x, parts.y);
    for (int i = 0; i < 8; ++i)
    {
        Bytes e = kref::random(32);
        Bytes rs = pkref::Sm2SignDigest(key.get(), e);
        ASSERT_EQ(rs.size(), 64u);
        EXPECT_TRUE(SoftSM2Verify(pub.data(), e.data(), e.size(), rs.data()));
        Bytes changed = rs;
        // Byte 40 lies in s, the second 32 bytes of the signature.
        changed[40] ^= 0x04;
        EXPECT_FALSE(SoftSM2Verify(pub.data(), e.data(), e.size(), changed.data()));
        // Now the signature is intact and the digest differs by one bit.
        e[31] ^= 0x01;
        EXPECT_FALSE(SoftSM2Verify(pub.data(), e.data(), e.size(), rs.data()));
    }
    pkref::Sm2Parts other = pkref::PartsOfSm2(pkref::Sm2Generate().get());
    Bytes e = kref::random(32);
    Bytes rs = pkref::Sm2SignDigest(key.get(), e);
    // Signature and digest match each other here; the public key alone is wrong.
    EXPECT_FALSE(SoftSM2Verify(Concat(other.x, other.y).data(), e.data(), 32, rs.data()));

    // The ids are 16, 18 and 1 bytes long. Z also hashes the id's length, so a fixed length in the
    // code would show up here.
    for (const std::string id : {"1234567812345678", "ALICE123@YAHOO.COM", "A"})
    {
        unsigned char z[32];
        ASSERT_TRUE(SoftSM2ComputeZ(pub.data(), reinterpret_cast<const unsigned char*>(id.data()),
                                    id.size(), z))
            << id;
        EXPECT_EQ(Bytes(z, z + 32), pkref::Sm2Z(parts.x, parts.y, id)) << id;
    }
    // e = SM3(Z || M) with the host's Z: OpenSSL's own Z computation accepts it.
    const std::string id = "1234567812345678";
    const Bytes msg = kref::random(100);
    unsigned char z[32];
    ASSERT_TRUE(
        SoftSM2ComputeZ(pub.data(), reinterpret_cast<const unsigned char*>(id.data()), 16, z));
    Bytes digest = kref::digest("SM3", Concat(Bytes(z, z + 32), msg));
    // Signing takes the finished digest, while verification takes the id and the message and
    // derives Z itself. Agreement therefore depends on the host's Z being right.
    EXPECT_TRUE(
        pkref::Sm2VerifyMessage(key.get(), id, msg, pkref::Sm2SignDigest(key.get(), digest)));
    Bytes offCurve = pub;
    offCurve[0] ^= 0x01;
    // z merely supplies 16 id bytes here; the call must fail because of the public key.
    EXPECT_FALSE(SoftSM2ComputeZ(offCurve.data(), z, 16, z));
    EXPECT_FALSE(SoftSM2ComputeZ(pub.data(), z, 0, z)) << "an empty id";
    // ENTL is a 16-bit count of bits. 8191 bytes are 65528 bits and fit, but 8192 bytes are 65536
    // and would wrap to 0.
    std::string huge(8192, 'x');
    EXPECT_FALSE(SoftSM2ComputeZ(pub.data(), reinterpret_cast<const unsigned char*>(huge.data()),
                                 huge.size(), z))
        << "ENTL holds at most 8191 bytes";
}

// The card's answer, the exponent's 4 bytes and the modulus, becomes the blob.
TEST_F(KeyHost, RsaBlobOfTheCardsAnswer)
{
    const Bytes e = {0x00, 0x01, 0x00, 0x01};
    // A 100-byte modulus is accepted and reported as 1024 bits, not 800, so the size is rounded up
    // to a supported one. 129 bytes would fit the 256-byte field and are refused all the same.
    struct Case
    {
        size_t modulus;
        unsigned long rc;
        uint64_t bits;
    } cases[] = {{128, 0, 1024},
                 {256, 0, 2048},
                 {100, 0, 1024},
                 {0, TQ_ERROR_READ_PUBKEY, 0},
                 {257, TQ_ERROR_READ_PUBKEY, 0},
                 {129, TQ_ERROR_READ_PUBKEY, 0}};
    for (const Case& c : cases)
    {
        Bytes n = kref::random(c.modulus);
        // A random first byte could be zero, which BlobFromCard refuses, as the end of this test
        // shows. The empty modulus has no first byte to set.
        if (!n.empty())
            n[0] |= 0x80;
        Bytes answer = Concat(e, n);
        R_RSA_PUBLIC_KEY blob;
        // A non-zero fill makes the padding checks meaningful: the zeros must have been written by
        // BlobFromCard.
        memset(&blob, 0x5A, sizeof blob);
        EXPECT_EQ(rsahost::BlobFromCard(answer.data(), answer.size(), &blob), c.rc) << c.modulus;
        if (c.rc != 0)
            continue;
        EXPECT_EQ(blob.bits, c.bits);
        // Numbers are right-aligned in their 256-byte fields. A 128-byte modulus occupies bytes
        // 128 to 255 with zeros before it, and the exponent occupies the last four.
        EXPECT_EQ(Bytes(blob.modulus + 256 - c.modulus, blob.modulus + 256), n);
        EXPECT_EQ(Bytes(blob.modulus, blob.modulus + 256 - c.modulus), Bytes(256 - c.modulus, 0));
        EXPECT_EQ(Bytes(blob.exponent + 252, blob.exponent + 256), e);
        EXPECT_EQ(Bytes(blob.exponent, blob.exponent + 252), Bytes(252, 0));
    }
    // 128 bytes, a length accepted above, so the zero first byte is the sole cause of the refusal.
    Bytes leadingZero = Concat(e, Concat({0x00}, kref::random(127)));
    R_RSA_PUBLIC_KEY blob;
    EXPECT_EQ(rsahost::BlobFromCard(leadingZero.data(), leadingZero.size(), &blob),
              TQ_ERROR_READ_PUBKEY);
}

// Builds the layout BlobFromCard produces, but from an OpenSSL key. The modulus must be at most
// 256 bytes, or the offset would wrap, and the exponent must come as at least four bytes.
R_RSA_PUBLIC_KEY BlobOf(EVP_PKEY* key)
{
    pkref::RsaParts p = pkref::PartsOf(key);
    R_RSA_PUBLIC_KEY blob;
    memset(&blob, 0, sizeof blob);
    blob.bits = p.n.size() * 8;
    memcpy(blob.modulus + 256 - p.n.size(), p.n.data(), p.n.size());
    memcpy(blob.exponent + 252, p.e.data(), 4);
    return blob;
}

// OpenSSL's signatures open through the blob to the block SignedBlock
// expects, for every hash id the callers pass; encryption opens in OpenSSL.
TEST_F(KeyHost, RsaPublicOperationAndSignedBlocks)
{
    hostcipher::Cipher rsa(TQ_ALG_RSA);
    ASSERT_TRUE(rsa);
    for (int bits : {1024, 2048})
    {
        const size_t k = static_cast<size_t>(bits / 8);
        pkref::Pkey key = pkref::RsaGenerate(bits);
        R_RSA_PUBLIC_KEY blob = BlobOf(key.get());
        // Applies the public key without removing any padding, so the result is the entire k-byte
        // block, padding included, ready to compare with SignedBlock.
        auto publicRaw = [&](const Bytes& sig)
        {
            Bytes out(k);
            unsigned long n = k;
            EXPECT_EQ(rsahost::PublicOp(rsa.operator->(), blob, rsahost::kPaddingRaw, sig.data(),
                                        sig.size(), out.data(), &n),
                      0u);
            out.resize(n);
            return out;
        };
        // A refusal comes back as an empty buffer, so the checks below can test for it by
        // comparing with Bytes().
        auto expected = [&](unsigned long flag, unsigned long id, const Bytes& hash)
        {
            Bytes out(k);
            unsigned long n = k;
            unsigned long rc =
                rsahost::SignedBlock(flag, id, bits, hash.data(), hash.size(), out.data(), &n);
            out.resize(rc == 0 ? n : 0);
            return out;
        };

        const Bytes msg = kref::random(40);
        Bytes c(k);
        unsigned long n = k;
        ASSERT_EQ(rsahost::PublicOp(rsa.operator->(), blob, rsahost::kPaddingPkcs1, msg.data(),
                                    msg.size(), c.data(), &n),
                  0u);
        EXPECT_EQ(pkref::RsaDecrypt(key.get(), c), msg);

        // Most digests appear under two ids, a plain one and a signature one. Both must lead to
        // the same block.
        struct Row
        {
            unsigned long id;
            const char* md;
        } rows[] = {{TQ_ALG_MD5, "MD5"},           {TQ_ALG_SHA1, "SHA1"},
                    {TQ_ALG_SIG_SHA1, "SHA1"},     {TQ_ALG_SHA256, "SHA256"},
                    {TQ_ALG_SIG_SHA256, "SHA256"}, {TQ_ALG_SHA384, "SHA384"},
                    {TQ_ALG_SIG_SHA384, "SHA384"}, {TQ_ALG_SHA512, "SHA512"},
                    {TQ_ALG_SIG_SHA512, "SHA512"}};
        for (const Row& r : rows)
        {
            Bytes hash = kref::digest(r.md, msg);
            // PKCS #1 v1.5 signing padding has no random part, so the opened block can be compared
            // byte for byte.
            Bytes block = publicRaw(pkref::RsaSign(key.get(), r.md, hash));
            ASSERT_EQ(block.size(), k);
            EXPECT_EQ(expected(1, r.id, hash), block) << r.id << " " << bits;
            // With flag 0 and id 0 the digest is inferred from the length alone: 16 bytes for MD5,
            // 20 for SHA1, 32, 48 and 64 for the SHA-2 ones.
            EXPECT_EQ(expected(0, 0, hash), block) << r.md << ": by its length";
            hash[0] ^= 0x01;
            // Shows that the hash itself is part of the block and that the match above did not
            // come from padding and prefix alone.
            EXPECT_NE(expected(1, r.id, hash), block) << r.id;
        }
        // Lengths that match none of the digests above are padded as they are, with no digest
        // prefix. k - 11 is the longest such input, 117 bytes for 1024 bits and 245 for 2048, and
        // leaves the minimum of eight padding bytes.
        for (size_t len : {size_t(36), size_t(35), k - 11})
        {
            Bytes data = kref::random(len);
            EXPECT_EQ(expected(0, 0, data), publicRaw(pkref::RsaSign(key.get(), nullptr, data)))
                << len;
        }
        // Input as long as the modulus counts as a complete block and passes through unchanged.
        Bytes raw = kref::random(k);
        EXPECT_EQ(expected(0, 0, raw), raw);
        EXPECT_EQ(expected(1, TQ_ALG_SM3, msg), Bytes()) << "no RSA block for SM3";
        EXPECT_EQ(expected(1, 9, msg), Bytes());
        // One byte past the limit: 118 bytes in a 128-byte block would leave seven padding bytes.
        // Lengths between k - 11 and k fit neither the padded nor the raw form.
        EXPECT_EQ(expected(0, 0, kref::random(k - 10)), Bytes()) << "too long for a block";
    }
}

TEST_F(KeyHost, Type2BlockRemoval)
{
    pkref::Pkey key = pkref::RsaGenerate(1024);
    for (size_t len : {0, 1, 24, 117})
    {
        Bytes msg = kref::random(len);
        // OpenSSL pads and encrypts, then the raw private operation undoes the RSA step alone and
        // leaves the padded block that StripType2 has to open.
        Bytes block = pkref::RsaPrivateRaw(key.get(), pkref::RsaEncrypt(key.get(), msg));
        ASSERT_EQ(block.size(), 128u);
        Bytes out(128, 0);
        unsigned long n = out.size();
        ASSERT_EQ(rsahost::StripType2(block.data(), 128, out.data(), &n), 0u) << len;
        out.resize(n);
        EXPECT_EQ(out, msg);
        // The empty message is left out because len - 1 would wrap around.
        if (len > 0)
        {
            n = len - 1;
            EXPECT_EQ(rsahost::StripType2(block.data(), 128, out.data(), &n),
                      TQ_ERROR_BUFFER_TOO_SMALL);
            EXPECT_EQ(n, len);
        }
    }
    // Lays out two header bytes, the non-zero padding, the optional zero separator, and 0x33 as
    // the message up to 128 bytes. With 126 padding bytes the block is already full, so no zero
    // follows the header.
    auto make = [](uint8_t b0, uint8_t b1, size_t pad, bool separator)
    {
        Bytes b = {b0, b1};
        b.insert(b.end(), pad, 0x5C);
        if (separator)
            b.push_back(0x00);
        b.resize(128, 0x33);
        return b;
    };
    // Eight padding bytes are the minimum: 2 + 8 + 1 leaves a message of 117. The malformed blocks
    // all give the same error code, whatever is wrong with them.
    struct Case
    {
        const char* what;
        Bytes block;
        unsigned long rc;
    } cases[] = {
        {"eight padding bytes", make(0x00, 0x02, 8, true), 0},
        {"seven padding bytes", make(0x00, 0x02, 7, true), TQ_ERROR_PRIVATE_KEY_OP},
        {"block type 1", make(0x00, 0x01, 20, true), TQ_ERROR_PRIVATE_KEY_OP},
        {"first byte not zero", make(0x01, 0x02, 20, true), TQ_ERROR_PRIVATE_KEY_OP},
        {"no separator", make(0x00, 0x02, 126, false), TQ_ERROR_PRIVATE_KEY_OP},
    };
    for (const Case& c : cases)
    {
        Bytes out(128);
        unsigned long n = out.size();
        EXPECT_EQ(rsahost::StripType2(c.block.data(), 128, out.data(), &n), c.rc) << c.what;
    }
}
}  // namespace
