// SM2 against the example of GM/T 0003.5 on the recommended curve and OpenSSL 3.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>

#include "CryptoTestUtil.h"
#include "Sm2OpensslPeer.h"
#include "sm2.h"
#include "sm2_internal.h"
#include "sm3.h"

using namespace cryptotest;

namespace
{
// GM/T 0003.5, the example on the recommended curve.
const char* kD = "3945208F7B2144B13F36E38AC6D39F95889393692860B51A42FB81EF4DF7C5B8";
// The public point belonging to kD. The tests put 04 in front of the two coordinates to get the
// 65-byte uncompressed form.
const char* kPx = "09F9DF311E5421A150DD7D161E4BC5C672179FAD1833FC076BB08FF356F35020";
const char* kPy = "CCEA490CE26775A52DC6EA718CC1AA600AED05FBF35E084A6632F6072DA9AD13";
// The example's k, which FixedRng hands out to both signing and encryption, so that their results
// can be compared byte for byte.
const char* kK = "59276E27D506861A16680F3AD9C02DCCEF3CC1FA3CDBE4CE6D54B80DEAC1BC21";
// Sixteen bytes, that is 128 bits; the user id enters the hash together with this bit length.
const std::string kId = "1234567812345678";

// A random function that hands out given bytes: how a fixed k is injected.
struct FixedRng
{
    Bytes value;
    // Counted before the length check, so a refused request counts as well. The tests read it to
    // see how often a function drew.
    int calls = 0;
    static int fn(void* p, unsigned char* out, size_t len)
    {
        auto* self = static_cast<FixedRng*>(p);
        self->calls++;
        // The requested length must match the value exactly. KeyGeneration relies on this to
        // provoke an error of the source with a 31-byte value.
        if (len != self->value.size())
            return -1;
        memcpy(out, self->value.data(), len);
        return 0;
    }
};

// sm2_init also loads the curve, so ctx->grp can be used before any key is set. The arrow operator
// reaches the members of the context, and get() gives the pointer that the C functions take.
struct Sm2
{
    sm2_context ctx;
    Sm2() { EXPECT_EQ(0, sm2_init(&ctx)); }
    ~Sm2() { sm2_free(&ctx); }
    sm2_context* operator->() { return &ctx; }
    sm2_context* get() { return &ctx; }
};

// Loads d and the public point into ctx.
void loadKey(sm2_context* ctx, const Bytes& d, const Bytes& pub)
{
    // The point has the form 04, x, y, which puts x at offset 1 and y at offset 33. An empty d
    // leaves the private scalar as it was, enough for a context that only verifies. A failed
    // ASSERT in here ends this helper but not the calling test.
    ASSERT_EQ(65u, pub.size());
    ASSERT_EQ(0, sm2_pubkey_read_binary(ctx, pub.data() + 1, pub.data() + 33));
    if (!d.empty())
    {
        ASSERT_EQ(0, mbedtls_mpi_read_binary(&ctx->d, d.data(), d.size()));
    }
}

Bytes ourPublic(sm2_context* ctx)
{
    Bytes pub(65);
    // The length goes in as the capacity of the buffer and comes back as the bytes written.
    size_t len = pub.size();
    EXPECT_EQ(0, sm2_pubkey_write_binary(ctx, pub.data(), &len));
    return pub;
}

// The value that is signed, SM3 over Z and the message. Z contains the public key, so the key must
// be in ctx before this is called.
Bytes eOf(sm2_context* ctx, const Bytes& msg, const std::string& id = kId)
{
    Bytes e(32);
    EXPECT_EQ(0, hash_msg_with_user_id(ctx, msg.data(), msg.size(),
                                       reinterpret_cast<const unsigned char*>(id.data()), id.size(),
                                       e.data()));
    return e;
}
}  // namespace

TEST(Sm2, StandardSignatureVector)
{
    Sm2 ctx;
    Bytes pub = fromHex(std::string("04") + kPx + kPy);
    loadKey(ctx.get(), fromHex(kD), pub);

    // Z, e and the signature are compared one after the other, so the first mismatch shows which
    // stage went wrong.
    Bytes z(32);
    ASSERT_EQ(0, compute_Z(ctx.get(), reinterpret_cast<const unsigned char*>(kId.data()),
                           kId.size(), z.data()));
    EXPECT_EQ("b2e14c5c79c6df5b85f4fe7ed8db7a262b9da7e07ccb0ea9f4747b8ccda8a4f3", toHex(z));
    Bytes e = eOf(ctx.get(), bytesOf("message digest"));
    EXPECT_EQ("f0b43e94ba45accaace692ed534382eb17e6ab5a19ce7b31f4486fdfc0d28640", toHex(e));

    // With k fixed, signing has no randomness left, and r and s must equal the published numbers.
    FixedRng rng{fromHex(kK)};
    Bytes r(32), s(32);
    ASSERT_EQ(0, sm2_sign(ctx.get(), e.data(), e.size(), r.data(), s.data(), FixedRng::fn, &rng));
    EXPECT_EQ("f5a03b0648d2c4630eeac513e1bb81a15944da3827d5b74143ac7eaceee720b3", toHex(r));
    EXPECT_EQ("b1b6aa29df212fd8763182bc0d421ca1bb9038fd1f7f42d4840b69c485bbc1aa", toHex(s));
    EXPECT_EQ(0, sm2_verify(ctx.get(), e.data(), e.size(), r.data(), s.data()));

    // The same signature is OpenSSL's to check, over the digest and over the message.
    Pkey key = opensslSm2FromParts(pub);
    ASSERT_TRUE(key);
    EXPECT_TRUE(opensslVerifyDigest(key.get(), e, sigToDer(r, s)));
    EXPECT_TRUE(opensslVerifyMessage(key.get(), bytesOf("message digest"), sigToDer(r, s), kId));
}

// The ciphertext is laid out as C1, C2, C3: a 65-byte point, then as many bytes as the message,
// then a 32-byte SM3 value, hence the 97 extra bytes. The 19-byte message here gives 116 in all,
// with C2 at offsets 65 to 83 and C3 at 84 to 115.
TEST(Sm2, StandardEncryptionVector)
{
    Sm2 ctx;
    Bytes pub = fromHex(std::string("04") + kPx + kPy);
    loadKey(ctx.get(), fromHex(kD), pub);
    Bytes msg = bytesOf("encryption standard");

    FixedRng rng{fromHex(kK)};
    Bytes ct(msg.size() + 97);
    size_t len = ct.size();
    ASSERT_EQ(0,
              sm2_encrypt(ctx.get(), msg.data(), msg.size(), ct.data(), &len, FixedRng::fn, &rng));
    ASSERT_EQ(msg.size() + 97, len);
    EXPECT_EQ(
        "04"
        "04ebfc718e8d1798620432268e77feb6415e2ede0e073c0f4f640ecd2e149a73"
        "e858f9d81e5430a57b36daab8f950a3c64e6ee6a63094d99283aff767e124df0",
        toHex(Bytes(ct.begin(), ct.begin() + 65)))
        << "C1";
    EXPECT_EQ("21886ca989ca9c7d58087307ca93092d651efa",
              toHex(Bytes(ct.begin() + 65, ct.begin() + 65 + static_cast<long>(msg.size()))))
        << "C2";
    EXPECT_EQ("59983c18f809e262923c53aec295d30383b54e39d609d160afcb1908d0bd8766",
              toHex(Bytes(ct.end() - 32, ct.end())))
        << "C3";

    Bytes back(msg.size());
    len = back.size();
    ASSERT_EQ(0, sm2_decrypt(ctx.get(), ct.data(), ct.size(), back.data(), &len));
    EXPECT_EQ(msg, back);
    // OpenSSL gets the private key too, since it is to decrypt, and the ciphertext has to be
    // rewritten from the plain concatenation into the DER structure it expects.
    Pkey key = opensslSm2FromParts(pub, fromHex(kD));
    EXPECT_EQ(msg, opensslCrypt(key.get(), false, ciphertextToDer(ct)));
}

TEST(Sm2, SignaturesVerifyAcrossOpensslOnRandomInputs)
{
    Drbg drbg;
    for (int round = 0; round < 40; round++)
    {
        Pkey key = opensslSm2Generate();
        Sm2 ctx;
        loadKey(ctx.get(), opensslPrivate(key.get()), opensslPublic(key.get()));
        // The lengths run from 0 to 507 in steps of 13, so the first round signs an empty message.
        Bytes msg = randomBytes(static_cast<size_t>(round * 13));
        Bytes e = eOf(ctx.get(), msg);

        Bytes r(32), s(32);
        ASSERT_EQ(0, sm2_sign(ctx.get(), e.data(), e.size(), r.data(), s.data(), Drbg::fn, &drbg));
        ASSERT_TRUE(opensslVerifyDigest(key.get(), e, sigToDer(r, s))) << round;
        ASSERT_TRUE(opensslVerifyMessage(key.get(), msg, sigToDer(r, s), kId)) << round;

        // The other direction: OpenSSL's DER signature is split into r and s for sm2_verify, once
        // from a signature over the message and once from one over the finished digest e. Both
        // must verify against the same e, which ties our hashing with the user id to OpenSSL's.
        Bytes osr, oss;
        ASSERT_TRUE(derToSig(opensslSignMessage(key.get(), msg, kId), &osr, &oss));
        ASSERT_EQ(0, sm2_verify(ctx.get(), e.data(), e.size(), osr.data(), oss.data())) << round;
        ASSERT_TRUE(derToSig(opensslSignDigest(key.get(), e), &osr, &oss));
        ASSERT_EQ(0, sm2_verify(ctx.get(), e.data(), e.size(), osr.data(), oss.data())) << round;

        // Another message or another key does not verify.
        Bytes other = e;
        // The changed byte moves with the round, so the 40 rounds reach each of the 32 positions
        // of e at least once.
        other[round % 32] ^= 0x01;
        EXPECT_EQ(MBEDTLS_ERR_ECP_VERIFY_FAILED,
                  sm2_verify(ctx.get(), other.data(), other.size(), r.data(), s.data()));
    }
}

// The command line as the peer: pkeyutl over the digest, and over the message
// with the Z prefix of the default user id.
TEST(Sm2, SignaturesVerifyWithOpensslPkeyutl)
{
    std::string dir = workDir("sm2_pkeyutl");
    for (int round = 0; round < 3; round++)
    {
        Sm2 ctx;
        ASSERT_EQ(0, sm2_gen_keypair(ctx.get(), nullptr, nullptr));
        // Only the public point goes over to OpenSSL, as the command line has nothing but
        // verification to do.
        Pkey key = opensslSm2FromParts(ourPublic(ctx.get()));
        ASSERT_TRUE(key);
        tqtest::writeFile(dir + "/pub.pem", publicPem(key.get()));

        Bytes msg = randomBytes(100 + round);
        Bytes e = eOf(ctx.get(), msg);
        Bytes r(32), s(32);
        ASSERT_EQ(0, sm2_sign(ctx.get(), e.data(), e.size(), r.data(), s.data(), nullptr, nullptr));
        writeBytes(dir + "/msg.bin", msg);
        writeBytes(dir + "/e.bin", e);
        writeBytes(dir + "/sig.der", sigToDer(r, s));

        std::string out;
        // Without -rawin, pkeyutl takes the input file as the finished digest, so e.bin is used as
        // it stands.
        EXPECT_EQ(0, runOpenssl("pkeyutl -verify -pubin -inkey " + dir + "/pub.pem -in " + dir +
                                    "/e.bin -sigfile " + dir + "/sig.der",
                                &out))
            << out;
        // With -rawin it hashes the message itself, and the distid option supplies the user id
        // that goes into Z. The id must be the one eOf used, or the digests differ.
        EXPECT_EQ(0, runOpenssl("pkeyutl -verify -pubin -inkey " + dir +
                                    "/pub.pem -rawin -digest sm3 "
                                    "-pkeyopt distid:" +
                                    kId + " -in " + dir + "/msg.bin -sigfile " + dir + "/sig.der",
                                &out))
            << out;
        // A signature over another digest is refused by OpenSSL too.
        e[0] ^= 1;
        // The digest file is overwritten while the key and the signature stay the same, so the
        // refusal can only come from the digest.
        writeBytes(dir + "/e.bin", e);
        EXPECT_NE(0, runOpenssl("pkeyutl -verify -pubin -inkey " + dir + "/pub.pem -in " + dir +
                                    "/e.bin -sigfile " + dir + "/sig.der",
                                &out));
    }
}

// Every message length from 1 to 1000 bytes, both ways; a new key every 50.
TEST(Sm2, CiphertextsDecryptAcrossOpenssl)
{
    Drbg drbg;
    Pkey key;
    Sm2 ctx;
    for (size_t mlen = 1; mlen <= 1000; mlen++)
    {
        // The condition holds at 1, 51, 101 and so on up to 951, which makes 20 keys. It holds for
        // the first length, so the key and the context are set before they are used.
        if (mlen % 50 == 1)
        {
            key = opensslSm2Generate();
            loadKey(ctx.get(), opensslPrivate(key.get()), opensslPublic(key.get()));
        }
        Bytes msg = randomBytes(mlen);

        Bytes ct(mlen + 97);
        size_t len = ct.size();
        // Short messages need a source whose output changes between draws: for one byte the KDF
        // output is zero for about one k in 256, and encryption then has to try another.
        ASSERT_EQ(0, sm2_encrypt(ctx.get(), msg.data(), mlen, ct.data(), &len, Drbg::fn, &drbg));
        ASSERT_EQ(0x04, ct[0]);
        ASSERT_EQ(msg, opensslCrypt(key.get(), false, ciphertextToDer(ct))) << mlen;

        // OpenSSL's DER form is turned back into the plain concatenation, which must come out at
        // the message length plus 97, as our own does.
        Bytes theirs = derToCiphertext(opensslCrypt(key.get(), true, msg));
        ASSERT_EQ(mlen + 97, theirs.size());
        Bytes back(mlen);
        len = back.size();
        ASSERT_EQ(0, sm2_decrypt(ctx.get(), theirs.data(), theirs.size(), back.data(), &len));
        ASSERT_EQ(mlen, len);
        ASSERT_EQ(msg, back) << mlen;
    }
}

TEST(Sm2, DecryptionRefusesAndClears)
{
    Sm2 ctx;
    ASSERT_EQ(0, sm2_gen_keypair(ctx.get(), nullptr, nullptr));
    Bytes msg = randomBytes(40);
    // The 40-byte message gives 137 bytes: C2 at offsets 65 to 104 and C3 at 105 to 136. The
    // positions changed further down are the first and last byte of each.
    Bytes ct(msg.size() + 97);
    size_t len = ct.size();
    ASSERT_EQ(0, sm2_encrypt(ctx.get(), msg.data(), msg.size(), ct.data(), &len, nullptr, nullptr));

    // The first byte of C1 is not examined.
    Bytes first = ct;
    first[0] = 0x07;
    Bytes out(msg.size());
    len = out.size();
    EXPECT_EQ(0, sm2_decrypt(ctx.get(), first.data(), first.size(), out.data(), &len));
    EXPECT_EQ(msg, out);

    // A changed C3 or C2 fails the check and hands out nothing.
    for (size_t pos : {ct.size() - 1, ct.size() - 32, size_t(65), size_t(65 + 39)})
    {
        Bytes bad = ct;
        bad[pos] ^= 0x80;
        // The buffer starts as 0xEE so that the zeros expected afterwards prove that the call
        // cleared it. A failed check must also set the length to 0, so that a caller going by the
        // length sees no plaintext.
        Bytes o(msg.size(), 0xEE);
        len = o.size();
        EXPECT_EQ(MBEDTLS_ERR_ECP_BAD_INPUT_DATA,
                  sm2_decrypt(ctx.get(), bad.data(), bad.size(), o.data(), &len))
            << pos;
        EXPECT_EQ(Bytes(msg.size(), 0), o) << "output cleared, byte " << pos;
        EXPECT_EQ(0u, len);
    }

    // C1 off the curve.
    Bytes off = ct;
    // Offset 10 lies in the x coordinate of C1. The error is a different one from that of a failed
    // C3, because the point is refused before anything is decrypted with it.
    off[10] ^= 1;
    len = out.size();
    EXPECT_EQ(MBEDTLS_ERR_ECP_INVALID_KEY,
              sm2_decrypt(ctx.get(), off.data(), off.size(), out.data(), &len));

    // Lengths and sizes.
    len = 0;
    // A null output makes the call a size query, which succeeds and reports the 40 bytes needed
    // even though the length passed in is 0.
    EXPECT_EQ(0, sm2_decrypt(ctx.get(), ct.data(), ct.size(), nullptr, &len));
    EXPECT_EQ(msg.size(), len);
    len = msg.size() - 1;
    EXPECT_EQ(MBEDTLS_ERR_ECP_BUFFER_TOO_SMALL,
              sm2_decrypt(ctx.get(), ct.data(), ct.size(), out.data(), &len));
    len = out.size();
    // A ciphertext of 97 bytes would hold an empty message. That is refused as bad input, in line
    // with encryption, which takes no empty message either.
    EXPECT_EQ(MBEDTLS_ERR_ECP_BAD_INPUT_DATA,
              sm2_decrypt(ctx.get(), ct.data(), 97, out.data(), &len));
    EXPECT_EQ(MBEDTLS_ERR_ECP_BAD_INPUT_DATA, sm2_decrypt(ctx.get(), nullptr, 0, out.data(), &len));
}

TEST(Sm2, EncryptionSizes)
{
    Sm2 ctx;
    ASSERT_EQ(0, sm2_gen_keypair(ctx.get(), nullptr, nullptr));
    // Used here mainly for its call counter, which shows whether a size query touches the random
    // source.
    FixedRng counter{randomBytes(32)};
    // With a fixed k an all-zero KDF output cannot be retried away; 16 bytes
    // make that case impossible in practice (a 1-byte message hits it 1 in 256).
    Bytes m = randomBytes(16);
    size_t len = 0;
    EXPECT_EQ(0, sm2_encrypt(ctx.get(), m.data(), m.size(), nullptr, &len, FixedRng::fn, &counter));
    EXPECT_EQ(97u + m.size(), len);
    EXPECT_EQ(0, counter.calls) << "a size query draws no randomness";

    Bytes ct(97 + m.size());
    // One byte less than needed must be reported as too small; the exact size then succeeds, and
    // the length comes back unchanged.
    len = ct.size() - 1;
    EXPECT_EQ(MBEDTLS_ERR_ECP_BUFFER_TOO_SMALL,
              sm2_encrypt(ctx.get(), m.data(), m.size(), ct.data(), &len, FixedRng::fn, &counter));
    len = ct.size();
    EXPECT_EQ(0,
              sm2_encrypt(ctx.get(), m.data(), m.size(), ct.data(), &len, FixedRng::fn, &counter));
    EXPECT_EQ(ct.size(), len);
    // An empty message and a missing one are both bad input, even where the buffer would be large
    // enough.
    EXPECT_EQ(MBEDTLS_ERR_ECP_BAD_INPUT_DATA,
              sm2_encrypt(ctx.get(), m.data(), 0, ct.data(), &len, nullptr, nullptr));
    EXPECT_EQ(MBEDTLS_ERR_ECP_BAD_INPUT_DATA,
              sm2_encrypt(ctx.get(), nullptr, 1, ct.data(), &len, nullptr, nullptr));
}

TEST(Sm2, ZValue)
{
    Sm2 ctx;
    ASSERT_EQ(0, sm2_gen_keypair(ctx.get(), nullptr, nullptr));
    Bytes pub = ourPublic(ctx.get());

    // Z built independently: ENTL 0x0080, the id, a, b, G and the key, with
    // the curve taken from OpenSSL.
    EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_sm2);
    BIGNUM *p = BN_new(), *a = BN_new(), *b = BN_new();
    ASSERT_EQ(1, EC_GROUP_get_curve(g, p, a, b, nullptr));
    Bytes input(kId.begin(), kId.end());
    // The length of the id goes in front, in bits and big-endian: 16 bytes are 128 bits, 0x0080.
    input.insert(input.begin(), {0x00, 0x80});
    Bytes part(32);
    for (BIGNUM* v : {a, b})
    {
        // The padded form is needed because each field takes exactly 32 bytes in the hash; a
        // dropped leading zero would shift everything behind it.
        BN_bn2binpad(v, part.data(), 32);
        input.insert(input.end(), part.begin(), part.end());
    }
    Bytes gen(65);
    EC_POINT_point2oct(g, EC_GROUP_get0_generator(g), POINT_CONVERSION_UNCOMPRESSED, gen.data(), 65,
                       nullptr);
    // The leading 04 of both points is skipped, as only the coordinates are hashed. The whole
    // input is 2 + 16 + 4 * 32 + 64 = 210 bytes.
    input.insert(input.end(), gen.begin() + 1, gen.end());
    input.insert(input.end(), pub.begin() + 1, pub.end());
    BN_free(p);
    BN_free(a);
    BN_free(b);
    EC_GROUP_free(g);
    Bytes want(32);
    unsigned int wl = 0;
    EVP_Digest(input.data(), input.size(), want.data(), &wl, EVP_sm3(), nullptr);

    Bytes z(32);
    // The expected value was built from kId, so a match also shows that default_user_id holds
    // those same 16 bytes.
    ASSERT_EQ(0, compute_Z(ctx.get(), default_user_id, SM2_DEFAULT_USER_ID_LEN, z.data()));
    EXPECT_EQ(toHex(want), toHex(z));

    // e = SM3(Z || M)
    Bytes msg = randomBytes(77), zm = z;
    zm.insert(zm.end(), msg.begin(), msg.end());
    EVP_Digest(zm.data(), zm.size(), want.data(), &wl, EVP_sm3(), nullptr);
    EXPECT_EQ(toHex(want), toHex(eOf(ctx.get(), msg)));

    // The limit follows from the 16-bit length field, which counts bits: 8191 bytes are 65528 bits
    // and fit, while 8192 bytes are 65536 and do not. An empty id is refused as well.
    const struct
    {
        size_t idlen;
        int result;
    } lens[] = {{1, 0},
                {8191, 0},
                {8192, MBEDTLS_ERR_ECP_BAD_INPUT_DATA},
                {0, MBEDTLS_ERR_ECP_BAD_INPUT_DATA},
                {100000, MBEDTLS_ERR_ECP_BAD_INPUT_DATA}};
    // As long as the largest length in the table, so that no case points past the end of the
    // buffer.
    Bytes id(100000, 'x');
    for (const auto& c : lens)
        EXPECT_EQ(c.result, compute_Z(ctx.get(), id.data(), c.idlen, z.data())) << c.idlen;
}

TEST(Sm2, OtherCurvesAreRefused)
{
    Sm2 ctx;
    // The key is made while the curve is still SM2's, so the refusals below cannot be put down to
    // a missing key.
    ASSERT_EQ(0, sm2_gen_keypair(ctx.get(), nullptr, nullptr));
    Bytes pub = ourPublic(ctx.get());
    // r and s are filled with 0x01 bytes, which are in range on both curves, so a range check is
    // not what turns them down.
    Bytes e = randomBytes(32), r(32, 1), s(32, 1), z(32);

    // Only the group is exchanged, inside a context that was in working order. The other curve
    // also has 256 bits, so the sizes of the numbers do not give it away and the functions have to
    // look at the curve itself.
    ASSERT_EQ(0, mbedtls_ecp_group_load(&ctx->grp, MBEDTLS_ECP_DP_SECP256R1));
    EXPECT_EQ(MBEDTLS_ERR_ECP_INVALID_KEY,
              sm2_pubkey_read_binary(ctx.get(), pub.data() + 1, pub.data() + 33));
    EXPECT_EQ(MBEDTLS_ERR_ECP_INVALID_KEY, sm2_verify(ctx.get(), e.data(), 32, r.data(), s.data()));
    EXPECT_EQ(MBEDTLS_ERR_ECP_INVALID_KEY, compute_Z(ctx.get(), default_user_id, 16, z.data()));
    EXPECT_EQ(MBEDTLS_ERR_ECP_INVALID_KEY,
              sm2_sign(ctx.get(), e.data(), 32, r.data(), s.data(), nullptr, nullptr));
    EXPECT_EQ(MBEDTLS_ERR_ECP_INVALID_KEY, sm2_gen_keypair(ctx.get(), nullptr, nullptr));
}

TEST(Sm2, VerificationRefusals)
{
    Sm2 ctx;
    ASSERT_EQ(0, sm2_gen_keypair(ctx.get(), nullptr, nullptr));
    Bytes e = randomBytes(32), r(32), s(32);
    ASSERT_EQ(0, sm2_sign(ctx.get(), e.data(), 32, r.data(), s.data(), nullptr, nullptr));

    // The order n of the curve. Valid r and s lie in 1 to n - 1, so 0 and n are the nearest values
    // outside.
    Bytes n = fromHex("FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54123");
    mbedtls_mpi rn, sn;
    mbedtls_mpi_init(&rn);
    mbedtls_mpi_init(&sn);
    mbedtls_mpi_read_binary(&rn, r.data(), 32);
    mbedtls_mpi_read_binary(&sn, n.data(), 32);
    // Here s is in range on its own, but t = (r + s) mod n becomes 0, which verification has to
    // refuse separately. The scratch numbers can be freed once sFromR holds the bytes.
    mbedtls_mpi_sub_mpi(&sn, &sn, &rn);  // s = n - r, so r + s = n
    Bytes sFromR(32);
    mbedtls_mpi_write_binary(&sn, sFromR.data(), 32);
    mbedtls_mpi_free(&rn);
    mbedtls_mpi_free(&sn);

    // The cases keep copies, so r and s stay as signed. The last one reverses the bytes of r and
    // so reaches the signature equation instead of a range check.
    const struct
    {
        const char* what;
        Bytes r, s;
    } cases[] = {
        {"r zero", Bytes(32, 0), s},
        {"s zero", r, Bytes(32, 0)},
        {"r = n", n, s},
        {"s = n", r, n},
        {"r + s = n", r, sFromR},
        {"r changed", Bytes(r.rbegin(), r.rend()), s},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MBEDTLS_ERR_ECP_VERIFY_FAILED,
                  sm2_verify(ctx.get(), e.data(), 32, c.r.data(), c.s.data()))
            << c.what;
    // The untouched pair still verifies at the end, so the refusals came from the changes and left
    // the context usable.
    EXPECT_EQ(0, sm2_verify(ctx.get(), e.data(), 32, r.data(), s.data()));
}

TEST(Sm2, LongDigestIsUsedWhole)
{
    Pkey key = opensslSm2Generate();
    Sm2 ctx;
    loadKey(ctx.get(), opensslPrivate(key.get()), opensslPublic(key.get()));
    // At 48 bytes the digest is longer than n. The signature must depend on all of it: checking
    // against the first 32 bytes has to fail.
    Bytes e = randomBytes(48), r(32), s(32);
    ASSERT_EQ(0, sm2_sign(ctx.get(), e.data(), e.size(), r.data(), s.data(), nullptr, nullptr));
    EXPECT_EQ(0, sm2_verify(ctx.get(), e.data(), e.size(), r.data(), s.data()));
    EXPECT_EQ(MBEDTLS_ERR_ECP_VERIFY_FAILED,
              sm2_verify(ctx.get(), e.data(), 32, r.data(), s.data()));

    // OpenSSL takes 32-byte digests only; e enters the signature modulo n, so
    // its residue must verify there and its first 32 bytes must not.
    mbedtls_mpi big, n;
    mbedtls_mpi_init(&big);
    mbedtls_mpi_init(&n);
    mbedtls_mpi_read_binary(&big, e.data(), e.size());
    // Reduced modulo n the number fits 32 bytes, a length OpenSSL accepts, and it stands for the
    // same e in the signature equation.
    mbedtls_mpi_mod_mpi(&big, &big, &ctx->grp.N);
    Bytes residue(32);
    mbedtls_mpi_write_binary(&big, residue.data(), 32);
    mbedtls_mpi_free(&big);
    mbedtls_mpi_free(&n);
    EXPECT_TRUE(opensslVerifyDigest(key.get(), residue, sigToDer(r, s)));
    EXPECT_FALSE(opensslVerifyDigest(key.get(), Bytes(e.begin(), e.begin() + 32), sigToDer(r, s)));
}

TEST(Sm2, KeyGeneration)
{
    // A source that never yields a usable scalar gives up after 30 draws.
    FixedRng high{Bytes(32, 0xFF)};
    // The bytes 0xFF make 2^256 - 1, which is above n, and the zero source further down gives 0.
    // Neither is a usable private key, so the draws are used up from both sides of the range.
    Sm2 ctx;
    EXPECT_EQ(MBEDTLS_ERR_ECP_RANDOM_FAILED, sm2_gen_keypair(ctx.get(), FixedRng::fn, &high));
    EXPECT_EQ(30, high.calls);
    FixedRng zero{Bytes(32, 0)};
    EXPECT_EQ(MBEDTLS_ERR_ECP_RANDOM_FAILED, sm2_gen_keypair(ctx.get(), FixedRng::fn, &zero));
    // A random source error is passed on unchanged.
    FixedRng wrong{Bytes(31, 1)};
    // Key generation asks for 32 bytes, which the 31-byte source answers with -1. That code must
    // come through as it is and not as the error for exhausted draws.
    EXPECT_EQ(-1, sm2_gen_keypair(ctx.get(), FixedRng::fn, &wrong));

    // Generated keys are OpenSSL's keys: its public point from d equals ours.
    for (int i = 0; i < 5; i++)
    {
        ASSERT_EQ(0, sm2_gen_keypair(ctx.get(), nullptr, nullptr));
        // d is written with padding to 32 bytes, so a key with leading zero bytes reaches OpenSSL
        // in the same length as the others.
        Bytes d(32);
        ASSERT_EQ(0, mbedtls_mpi_write_binary(&ctx->d, d.data(), 32));
        Pkey key = opensslSm2FromParts(ourPublic(ctx.get()), d);
        ASSERT_TRUE(key);
        EXPECT_EQ(1,
                  [&]
                  {
                      // The pairwise check recomputes the public point from d and compares it with
                      // the one given. The lambda frees the check's context before the result is
                      // judged.
                      EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr);
                      int ok = EVP_PKEY_pairwise_check(c);
                      EVP_PKEY_CTX_free(c);
                      return ok;
                  }());
    }
}

TEST(Sm2, PublicKeyForms)
{
    Sm2 ctx;
    ASSERT_EQ(0, sm2_pubkey_read_string(ctx.get(), kPx, kPy));
    Bytes pub(65);
    // With a null buffer the call only reports the size, 65. A capacity of 64 is then refused, and
    // the exact size succeeds.
    size_t len = 0;
    EXPECT_EQ(0, sm2_pubkey_write_binary(ctx.get(), nullptr, &len));
    EXPECT_EQ(65u, len);
    len = 64;
    EXPECT_EQ(MBEDTLS_ERR_ECP_BUFFER_TOO_SMALL,
              sm2_pubkey_write_binary(ctx.get(), pub.data(), &len));
    len = 65;
    EXPECT_EQ(0, sm2_pubkey_write_binary(ctx.get(), pub.data(), &len));
    EXPECT_EQ(std::string("04") + kPx,
              [&]
              {
                  // toHex gives lower case and kPx is upper case, so the text is raised first. The
                  // first 66 digits are the 04 byte and the 32 bytes of x.
                  std::string h = toHex(pub);
                  for (char& c : h)
                      c = static_cast<char>(toupper(c));
                  return h.substr(0, 66);
              }());

    size_t need = 0;
    // The query tells how much room the text form takes, so the string can be made just that large
    // before it is written to.
    EXPECT_EQ(0, sm2_pubkey_write_string(ctx.get(), nullptr, &need));
    std::string text(need, '\0');
    len = 10;
    EXPECT_EQ(MBEDTLS_ERR_ECP_BUFFER_TOO_SMALL, sm2_pubkey_write_string(ctx.get(), &text[0], &len));
    // The length is set again because it is read as the capacity, and the call before passed 10.
    len = need;
    ASSERT_EQ(0, sm2_pubkey_write_string(ctx.get(), &text[0], &len));
    // Upper-case hex without leading zero bytes: X here starts with 09.
    EXPECT_EQ(std::string("04") + kPx + kPy, std::string(text.c_str()));
    // The reported length includes the terminating zero: 130 digits give 131.
    EXPECT_EQ(strlen(text.c_str()) + 1, len);

    // Points off the curve and missing arguments.
    Bytes x = fromHex(kPx), y = fromHex(kPy);
    // For one x the curve has just two points, with y and p - y. Changing the last bit moves y by
    // one and hits neither, so the pair is off the curve.
    y[31] ^= 1;
    EXPECT_EQ(MBEDTLS_ERR_ECP_INVALID_KEY, sm2_pubkey_read_binary(ctx.get(), x.data(), y.data()));
    EXPECT_EQ(MBEDTLS_ERR_ECP_BAD_INPUT_DATA, sm2_pubkey_read_binary(ctx.get(), nullptr, y.data()));
    EXPECT_EQ(MBEDTLS_ERR_ECP_BAD_INPUT_DATA, sm2_pubkey_write_string(ctx.get(), nullptr, nullptr));
}

TEST(Sm2, KdfMatchesReference)
{
    // 64 bytes is the size of x and y of a point together, which is what encryption derives its
    // key stream from.
    Bytes z = randomBytes(64);
    for (size_t klen : {0u, 1u, 31u, 32u, 33u, 64u, 100u, 1000u})
    {
        Bytes want;
        // The reference hashes the input followed by a counter that starts at 1 and collects 32
        // bytes a turn until there are enough. A length of 33 takes two turns and drops 31 bytes,
        // 1000 takes 32 turns, and 0 takes none.
        for (uint32_t ct = 1; want.size() < klen; ct++)
        {
            Bytes in = z;
            // The counter is appended as four bytes, highest first, so 1 becomes 00 00 00 01.
            for (int sh = 24; sh >= 0; sh -= 8)
                in.push_back(static_cast<unsigned char>(ct >> sh));
            Bytes blk(32);
            unsigned int bl = 0;
            EVP_Digest(in.data(), in.size(), blk.data(), &bl, EVP_sm3(), nullptr);
            want.insert(want.end(), blk.begin(), blk.end());
        }
        want.resize(klen);
        Bytes got(klen);
        EXPECT_EQ(0, sm2_kdf(z.data(), z.size(), got.data(), klen));
        EXPECT_EQ(toHex(want), toHex(got)) << klen;
    }

    // An empty buffer does not count as zero, although it holds no other byte. The mixed cases
    // place the one nonzero byte first and last, so that looking at one end only would be noticed.
    const struct
    {
        Bytes t;
        int zero;
    } cases[] = {{{}, 0}, {{0}, 1}, {{0, 0, 0}, 1}, {{0, 0, 1}, 0}, {{1, 0, 0}, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(c.zero, sm2_kdf_is_zero(c.t.data(), c.t.size())) << toHex(c.t);
}

// The verification multiplication against mbed TLS's own s*G + t*Q.
TEST(Sm2, DoubleMultiplicationMatchesLibrary)
{
    Drbg drbg;
    Sm2 ctx;
    ASSERT_EQ(0, sm2_gen_keypair(ctx.get(), Drbg::fn, &drbg));
    mbedtls_ecp_group* grp = &ctx->grp;
    mbedtls_mpi s, t, zi;
    mbedtls_ecp_point R, want;
    mbedtls_mpi_init(&s);
    mbedtls_mpi_init(&t);
    mbedtls_mpi_init(&zi);
    mbedtls_ecp_point_init(&R);
    mbedtls_ecp_point_init(&want);

    for (int round = 0; round < 60; round++)
    {
        switch (round)
        {
            case 0:  // t = 1, s = 1: Q + G
                mbedtls_mpi_lset(&s, 1);
                mbedtls_mpi_lset(&t, 1);
                break;
            case 1:  // s*G + t*Q with Q = G: the equal-point case inside the sum
                // This overwrites the public point of the key. Here the sum is 5*G + 7*G = 12*G; a
                // fresh key in round 2 then gives Q a value of its own again.
                ASSERT_EQ(0, mbedtls_ecp_copy(&ctx->Q, &grp->G));
                mbedtls_mpi_lset(&s, 5);
                mbedtls_mpi_lset(&t, 7);
                break;
            default:
                if (round == 2)
                {
                    ASSERT_EQ(0, sm2_gen_keypair(ctx.get(), Drbg::fn, &drbg));
                }
                mbedtls_mpi_fill_random(&s, 32, Drbg::fn, &drbg);
                mbedtls_mpi_fill_random(&t, 32, Drbg::fn, &drbg);
                mbedtls_mpi_mod_mpi(&s, &s, &grp->N);
                mbedtls_mpi_mod_mpi(&t, &t, &grp->N);
                // Rounds 3, 13 and so on up to 53 leave nothing of t*Q. The expected point is then
                // s*G alone and comes from mbedtls_ecp_mul instead of the two-term function.
                if (round % 10 == 3)
                    mbedtls_mpi_lset(&t, 0);
        }
        ASSERT_EQ(0, sm2_double_mul(grp, &R, &s, &t, &ctx->Q));
        if (mbedtls_mpi_cmp_int(&t, 0) == 0)
            ASSERT_EQ(0, mbedtls_ecp_mul(grp, &want, &s, &grp->G, Drbg::fn, &drbg));
        else
            ASSERT_EQ(0, mbedtls_ecp_muladd(grp, &want, &s, &grp->G, &t, &ctx->Q));
        // R to affine
        ASSERT_EQ(0, mbedtls_mpi_inv_mod(&zi, &R.Z, &grp->P));
        mbedtls_mpi zi2, x, y;
        mbedtls_mpi_init(&zi2);
        mbedtls_mpi_init(&x);
        mbedtls_mpi_init(&y);
        // R comes back in Jacobian coordinates, where the affine point is x = X / Z^2 and y = Y /
        // Z^3. zi2 first holds the inverse of Z^2 and is multiplied up to that of Z^3 for y, so x
        // has to be computed before that step.
        mbedtls_mpi_mul_mpi(&zi2, &zi, &zi);
        mbedtls_mpi_mod_mpi(&zi2, &zi2, &grp->P);
        mbedtls_mpi_mul_mpi(&x, &R.X, &zi2);
        mbedtls_mpi_mod_mpi(&x, &x, &grp->P);
        mbedtls_mpi_mul_mpi(&zi2, &zi2, &zi);
        mbedtls_mpi_mul_mpi(&y, &R.Y, &zi2);
        mbedtls_mpi_mod_mpi(&y, &y, &grp->P);
        EXPECT_EQ(0, mbedtls_mpi_cmp_mpi(&x, &want.X)) << round;
        EXPECT_EQ(0, mbedtls_mpi_cmp_mpi(&y, &want.Y)) << round;
        mbedtls_mpi_free(&zi2);
        mbedtls_mpi_free(&x);
        mbedtls_mpi_free(&y);
    }

    // s*G + t*Q = infinity: Q = G, s + t = n.
    ASSERT_EQ(0, mbedtls_ecp_copy(&ctx->Q, &grp->G));
    mbedtls_mpi_lset(&s, 12345);
    // With Q = G the sum is (12345 + n - 12345) * G = n * G, the point at infinity. It has no
    // affine form and Z has no inverse, so Z = 0 is checked directly.
    mbedtls_mpi_sub_mpi(&t, &grp->N, &s);
    ASSERT_EQ(0, sm2_double_mul(grp, &R, &s, &t, &ctx->Q));
    EXPECT_EQ(0, mbedtls_mpi_cmp_int(&R.Z, 0));

    mbedtls_mpi_free(&s);
    mbedtls_mpi_free(&t);
    mbedtls_mpi_free(&zi);
    mbedtls_ecp_point_free(&R);
    mbedtls_ecp_point_free(&want);
}

TEST(Sm2, FieldReductionMatchesLibrary)
{
    Drbg drbg;
    Sm2 ctx;
    // The prime is read from the group that sm2_init loaded; no key is needed for this test.
    const mbedtls_mpi* P = &ctx->grp.P;
    mbedtls_mpi a, want;
    mbedtls_mpi_init(&a);
    mbedtls_mpi_init(&want);
    auto check = [&](const char* what)
    {
        // The expected remainder is taken first because sm2_modp reduces a in place. An ASSERT in
        // the lambda leaves only the lambda, so the cases after a failure still run.
        mbedtls_mpi_mod_mpi(&want, &a, P);
        ASSERT_EQ(0, sm2_modp(&a)) << what;
        ASSERT_EQ(0, mbedtls_mpi_cmp_mpi(&a, &want)) << what;
    };
    for (int i = 0; i < 20000; i++)
    {
        // The sizes go from 1 to 64 bytes and start over. 64 bytes are 512 bits, the most that a
        // product of two field elements can take.
        mbedtls_mpi_fill_random(&a, 1 + i % 64, Drbg::fn, &drbg);
        check("random");
    }
    // Edges: 0, p - 1, p, 2p, p^2 - 1, 2^512 - 1, 2^256.
    mbedtls_mpi_lset(&a, 0);
    check("0");
    mbedtls_mpi_sub_int(&a, P, 1);
    check("p - 1");
    mbedtls_mpi_copy(&a, P);
    check("p");
    mbedtls_mpi_add_mpi(&a, P, P);
    check("2p");
    // p^2 - 1 lies just above (p - 1)^2, the largest product of two reduced numbers.
    mbedtls_mpi_mul_mpi(&a, P, P);
    mbedtls_mpi_sub_int(&a, &a, 1);
    check("p^2 - 1");
    mbedtls_mpi_lset(&a, 1);
    // The largest number of 512 bits. It is above p^2, so the reduction is tried beyond what a
    // product can reach.
    mbedtls_mpi_shift_l(&a, 512);
    mbedtls_mpi_sub_int(&a, &a, 1);
    check("2^512 - 1");
    mbedtls_mpi_lset(&a, 1);
    // The smallest number with a bit above the low 256, so the part to be folded back is a single
    // 1 and everything below it is zero.
    mbedtls_mpi_shift_l(&a, 256);
    check("2^256");
    mbedtls_mpi_free(&a);
    mbedtls_mpi_free(&want);
}

TEST(Sm2, SelfTests)
{
    // The output is captured because the self-test reports its steps as text. A failed EXPECT goes
    // on, so the capture is ended by the read below in either case.
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, sm2_self_test());
    std::string out = testing::internal::GetCapturedStdout();
    for (const char* line : {"---- sm2 sign/verify test ----", "  sm2 gen keypair success",
                             "hash msg success", "sm2 sign operation success",
                             "  sm2 verify operation success", "---- sm2 encrypt/decrypt test ----",
                             "  sm2 encrypt operation success", "  sm2 decrypt success"})
        EXPECT_NE(std::string::npos, out.find(line)) << line;
    // The return value and the expected lines might both be right while one step still printed a
    // failure, so the word itself must not appear.
    EXPECT_EQ(std::string::npos, out.find("failed"));
}
