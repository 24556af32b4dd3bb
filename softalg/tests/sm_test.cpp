// The national-algorithm parts against OpenSSL 3: the SM2 cipher object's
// ciphertexts decrypt in OpenSSL and OpenSSL's decrypt here; TQSM3Digest
// carries the Z prefix of GM/T 0009 (OpenSSL verifies a signature of it over
// the data); TQSM2VerifyHash accepts OpenSSL's signatures.
#include <cstring>
#include <memory>
#include <set>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "SoftAlgTestUtil.h"
#include "TQAlgIds.h"
#include "TQKeyBlobs.h"
#include "TQResultCodes.h"
#include "TQSoftAlgApi.h"
#include "sm2.h"
#include "sm3.h"

using sa::Bytes;

namespace
{
// Runs SM2 encryption and decryption, the Z-prefixed SM3 digest and SM2 signature verification
// with the openssl command line as the other party. Key() generates one key pair on first use and
// keeps it for the later tests, as PEM files for the command line and as raw bytes and a blob for
// the library. Ciphertexts cross over through OursToDer and DerToOurs, because the library uses
// flat fields where OpenSSL uses DER; signatures pass through SigDerToRs. Sm2() hands out a fresh
// cipher object per call, so tests share the key but no cipher state.
struct CipherDeleter
{
    void operator()(CCipher* c) const { TQDestroyCipher(c); }
};
typedef std::unique_ptr<CCipher, CipherDeleter> CipherPtr;

// One key pair in the forms the two sides need: d and xy feed Init, the blob feeds the digest and
// verify calls, and the PEM paths go on openssl command lines.
struct Sm2Key
{
    std::string pem, pubPem;
    Bytes d, xy;  // 32 and 64 bytes
    _SM2PUBLICKEYBLOB blob;
};

const Sm2Key& Key()
{
    static Sm2Key k;
    // A filled d marks the pair as built. It is assigned after the PEM has been parsed, so a
    // failed generation leaves it empty and the next caller tries again.
    if (!k.d.empty())
        return k;
    k.pem = sa::ScratchPath("sm2.pem");
    k.pubPem = sa::ScratchPath("sm2-pub.pem");
    EXPECT_TRUE(sa::Run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:SM2 -out '" +
                        k.pem + "'"));
    EXPECT_TRUE(sa::Run("openssl pkey -in '" + k.pem + "' -pubout -out '" + k.pubPem + "'"));
    FILE* f = fopen(k.pem.c_str(), "r");
    EVP_PKEY* pkey = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
    if (f)
        fclose(f);
    EXPECT_NE(pkey, nullptr);
    // EXPECT does not stop the function, and ASSERT cannot be used in one that returns a value, so
    // this return keeps a null key away from the calls below.
    if (!pkey)
        return k;
    BIGNUM* d = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_PRIV_KEY, &d), 1);
    k.d.assign(32, 0);
    // Pads on the left to exactly 32 bytes. A plain conversion would drop leading zero bytes, and
    // Init refuses a private key of 31 bytes.
    BN_bn2binpad(d, k.d.data(), 32);
    BN_free(d);
    // Room for an uncompressed point: the byte 0x04, then X and Y of 32 bytes each.
    unsigned char pub[65];
    size_t publen = 0;
    EXPECT_EQ(
        EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub, &publen),
        1);
    EXPECT_EQ(publen, 65u);
    // Skips the 0x04 byte, since the library takes X || Y alone.
    k.xy.assign(pub + 1, pub + 65);
    EVP_PKEY_free(pkey);
    memset(&k.blob, 0, sizeof k.blob);
    k.blob.BitLen = 256;
    // The blob's coordinate fields are 64 bytes wide and a 256-bit value sits right-aligned in
    // them, so X goes to bytes 32 to 63. The memset above supplies the zero bytes in front.
    memcpy(k.blob.XCoordinate + 32, k.xy.data(), 32);
    memcpy(k.blob.YCoordinate + 32, k.xy.data() + 32, 32);
    return k;
}

// The pointer refers into the key passed in, so it stays valid as long as that key does; Key()'s
// result lives until the program ends.
const unsigned char* Blob(const Sm2Key& k)
{
    return reinterpret_cast<const unsigned char*>(&k.blob);
}

// DER pieces for OpenSSL's SM2 ciphertext SEQUENCE { x, y, C3, C2 } and signatures.
void PutLen(Bytes* out, size_t len)
{
    if (len < 128)
    {
        out->push_back(static_cast<unsigned char>(len));
        return;
    }
    Bytes l;
    // Long form: the length in as few big-endian bytes as it needs, after a byte holding 0x80 plus
    // their count. For 300 the loop puts 2C in, then 01 before it, and the output is 82 01 2C.
    for (size_t v = len; v; v >>= 8)
        l.insert(l.begin(), static_cast<unsigned char>(v));
    out->push_back(static_cast<unsigned char>(0x80 | l.size()));
    out->insert(out->end(), l.begin(), l.end());
}
// Appends to whatever *out already holds, which lets OursToDer build a sequence body piece by
// piece.
void PutTlv(Bytes* out, unsigned char tag, const Bytes& v)
{
    out->push_back(tag);
    PutLen(out, v.size());
    out->insert(out->end(), v.begin(), v.end());
}
Bytes Integer(const unsigned char* p, size_t n)
{
    // DER wants the shortest form, so leading zeros go; one byte is kept so that the value zero
    // still has content.
    while (n > 1 && p[0] == 0)
        ++p, --n;
    Bytes v(p, p + n);
    // A DER INTEGER is signed. A coordinate starting with 0x9A would read as negative, so a zero
    // byte goes in front and the content grows to 33 bytes.
    if (v[0] & 0x80)
        v.insert(v.begin(), 0);
    Bytes out;
    PutTlv(&out, 0x02, v);
    return out;
}
// Reads one TLV at *at; returns its content.
Bytes Take(const Bytes& der, size_t* at, unsigned char tag)
{
    // Holds when at least two bytes are left, enough for the tag and the first length byte.
    EXPECT_LT(*at + 2, der.size() + 1);
    EXPECT_EQ(der[*at], tag);
    size_t p = *at + 1, len = der[p++];
    // Long form: the low seven bits count the length bytes that follow. 82 01 2C gives n = 2, then
    // len = 1, then 256 + 44 = 300.
    if (len & 0x80)
    {
        size_t n = len & 0x7F;
        len = 0;
        while (n--)
            len = (len << 8) | der[p++];
    }
    Bytes v(der.begin() + p, der.begin() + p + len);
    *at = p + len;
    // *at now stands behind this element, so repeated calls walk through a sequence in order.
    return v;
}
// Undoes Integer: a 33-byte value loses its sign byte and a 31-byte one gets a zero in front. The
// value must fit in 32 bytes, because 32 - v.size() is unsigned.
Bytes Fixed32(Bytes v)
{
    while (v.size() > 32 && v[0] == 0)
        v.erase(v.begin());
    v.insert(v.begin(), 32 - v.size(), 0);
    return v;
}

// The library's layout is x, y, C2, C3 with 96 bytes around the message, while the DER sequence
// has C3 before C2. In a 100-byte ciphertext m is 4, C2 is bytes 64 to 67 and C3 the last 32. The
// input must hold at least 96 bytes.
Bytes OursToDer(const Bytes& ct)
{
    size_t m = ct.size() - 96;
    Bytes body = Integer(ct.data(), 32);
    Bytes y = Integer(ct.data() + 32, 32);
    body.insert(body.end(), y.begin(), y.end());
    PutTlv(&body, 0x04, Bytes(ct.end() - 32, ct.end()));
    PutTlv(&body, 0x04, Bytes(ct.begin() + 64, ct.begin() + 64 + m));
    Bytes out;
    PutTlv(&out, 0x30, body);
    return out;
}

Bytes DerToOurs(const Bytes& der)
{
    size_t at = 0;
    Bytes seq = Take(der, &at, 0x30);
    // From here the offset counts inside the sequence's content, no longer inside der.
    at = 0;
    // Declarators in one declaration are evaluated from left to right, so x is taken before y, and
    // C3 before C2 on the next line.
    Bytes x = Fixed32(Take(seq, &at, 0x02)), y = Fixed32(Take(seq, &at, 0x02));
    Bytes c3 = Take(seq, &at, 0x04), c2 = Take(seq, &at, 0x04);
    Bytes out = x;
    out.insert(out.end(), y.begin(), y.end());
    out.insert(out.end(), c2.begin(), c2.end());
    out.insert(out.end(), c3.begin(), c3.end());
    return out;
}

// Turns SEQUENCE { r, s } into the fixed 64 bytes r || s that TQSM2VerifyHash takes.
Bytes SigDerToRs(const Bytes& der)
{
    size_t at = 0;
    Bytes seq = Take(der, &at, 0x30);
    at = 0;
    Bytes r = Fixed32(Take(seq, &at, 0x02)), s = Fixed32(Take(seq, &at, 0x02));
    r.insert(r.end(), s.begin(), s.end());
    return r;
}

// form 1 loads the public key for encryption; any other value loads d for decryption. The same
// number goes to Init as its sixth argument.
CipherPtr Sm2(unsigned long form)
{
    const Sm2Key& k = Key();
    CipherPtr c(TQCreateCipher(TQ_ALG_SM2));
    EXPECT_NE(c, nullptr);
    if (form == 1)
        EXPECT_EQ(c->Init(0, k.xy.data(), 64, nullptr, 0, 1, 0), TQ_OK);
    else
        EXPECT_EQ(c->Init(0, k.d.data(), 32, nullptr, 0, 0, 0), TQ_OK);
    return c;
}

Bytes Apply(CCipher* c, const Bytes& in, unsigned long want = TQ_OK)
{
    // An SM2 ciphertext is 96 bytes longer than its message, so 200 spare bytes rule out a short
    // buffer as the cause of a failure.
    Bytes out(in.size() + 200, 0);
    unsigned long len = out.size();
    EXPECT_EQ(c->Cipher(in.data(), in.size(), out.data(), &len), want);
    // When a failure is expected the result is empty, and callers of that kind ignore it.
    out.resize(want == TQ_OK ? len : 0);
    return out;
}

// Every message length up to 928 bytes goes both ways.
TEST(Sm2Cipher, InteroperatesWithOpenSsl)
{
    const Sm2Key& k = Key();
    // The lengths sit on both sides of 32 and 256 and end at 928, the longest message accepted;
    // Rules shows 929 refused.
    for (size_t n : {1UL, 31UL, 32UL, 33UL, 100UL, 256UL, 257UL, 500UL, 928UL})
    {
        SCOPED_TRACE(n);
        Bytes msg = sa::RandomBytes(n, static_cast<unsigned>(n));
        CipherPtr enc = Sm2(1);
        Bytes ct = Apply(enc.get(), msg);
        // 64 bytes of point and 32 bytes of C3, without the leading 0x04.
        ASSERT_EQ(ct.size(), 96 + n);
        EXPECT_EQ(sa::OpenSsl("pkeyutl -decrypt -inkey '" + k.pem + "'", OursToDer(ct)), msg);

        Bytes der = sa::OpenSsl("pkeyutl -encrypt -pubin -inkey '" + k.pubPem + "'", msg);
        Bytes theirs = DerToOurs(der);
        ASSERT_EQ(theirs.size(), 96 + n);
        CipherPtr dec = Sm2(0);
        EXPECT_EQ(Apply(dec.get(), theirs), msg);
    }
}

TEST(Sm2Cipher, Rules)
{
    const Sm2Key& k = Key();
    CipherPtr enc = Sm2(1);
    // The message limit of the ciphertext buffer.
    Apply(enc.get(), Bytes(929, 1), TQ_ERROR_INVALID_ARG);
    Bytes out(200);
    unsigned long len = out.size();
    unsigned char one = 1;
    // An empty message yields the general failure code, whereas the null pointers below yield the
    // invalid-argument code.
    EXPECT_EQ(enc->Cipher(&one, 0, out.data(), &len), TQ_ERROR_FAILED);
    EXPECT_EQ(enc->Cipher(nullptr, 1, out.data(), &len), TQ_ERROR_INVALID_ARG);
    EXPECT_EQ(enc->Cipher(&one, 1, nullptr, &len), TQ_ERROR_INVALID_ARG);
    // One byte short of the 96 + 1 needed. The call refuses and stores the needed size in len.
    len = 96;
    EXPECT_EQ(enc->Cipher(&one, 1, out.data(), &len), TQ_ERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 97u);

    // Key forms: 1 public X || Y, 0 private d, anything else refused.
    CipherPtr c(TQCreateCipher(TQ_ALG_SM2));
    EXPECT_EQ(c->Init(0, k.xy.data(), 64, nullptr, 0, 2, 0), TQ_ERROR_INVALID_ARG);
    EXPECT_EQ(c->Init(0, k.xy.data(), 65, nullptr, 0, 1, 0), TQ_ERROR_INVALID_ARG);
    EXPECT_EQ(c->Init(0, k.d.data(), 31, nullptr, 0, 0, 0), TQ_ERROR_INVALID_ARG);
    // A point off the curve is accepted by Init and fails at first use.
    Bytes bad = k.xy;
    // Changes the lowest bit of Y. Init checks form and length, not the curve equation, so its
    // TQ_OK does not prove that a public key is usable.
    bad[63] ^= 1;
    EXPECT_EQ(c->Init(0, bad.data(), 64, nullptr, 0, 1, 0), TQ_OK);
    Apply(c.get(), Bytes(10, 2), TQ_ERROR_FAILED);

    // Decryption: too short, a ciphertext with the 0x04 byte, a broken C3.
    CipherPtr dec = Sm2(0);
    // 96 bytes are the point and C3 with nothing left for C2.
    Apply(dec.get(), Bytes(96, 1), TQ_ERROR_FAILED);
    Bytes msg = sa::ToBytes("sixteen byte msg");
    Bytes ct = Apply(enc.get(), msg);
    Bytes with04 = ct;
    // At 113 bytes the input is long enough, but each field is shifted by one byte, so the failure
    // does not come from the length check.
    with04.insert(with04.begin(), 0x04);
    Apply(dec.get(), with04, TQ_ERROR_FAILED);
    Bytes broken = ct;
    // The last byte belongs to C3, so C2 still deciphers to the right text and the hash comparison
    // has to catch the change.
    broken.back() ^= 0x01;
    Bytes zeroed(msg.size(), 0xEE);
    len = zeroed.size();
    EXPECT_EQ(dec->Cipher(broken.data(), broken.size(), zeroed.data(), &len), TQ_ERROR_FAILED);
    EXPECT_EQ(zeroed, Bytes(msg.size(), 0xEE));  // no candidate plaintext handed out
    // out holds 200 bytes; the stated capacity alone makes this call too small. The decryption
    // after it shows that the refusals leave the object's key usable.
    len = msg.size() - 1;
    EXPECT_EQ(dec->Cipher(ct.data(), ct.size(), out.data(), &len), TQ_ERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, msg.size());
    EXPECT_EQ(Apply(dec.get(), ct), msg);
}

TEST(Sm2Cipher, UpdateCollectsAndGenKeyKeepsTheLastPair)
{
    const Sm2Key& k = Key();
    CipherPtr enc = Sm2(1);
    Bytes a = {1, 2}, b = {3, 4}, ignored = {9, 9, 9};
    // For SM2 an update stores its input and produces nothing, which is why null output and length
    // pointers are accepted.
    ASSERT_EQ(enc->CipherUpdate(a.data(), 2, nullptr, nullptr), TQ_OK);
    ASSERT_EQ(enc->CipherUpdate(b.data(), 2, nullptr, nullptr), TQ_OK);
    Bytes ct(200);
    unsigned long len = ct.size();
    // The final call enciphers what the updates stored and leaves its own input out: the length is
    // 96 + 4 = 100, not 103, and the decrypted text holds no 9.
    ASSERT_EQ(enc->CipherFinal(ignored.data(), ignored.size(), ct.data(), &len), TQ_OK);
    EXPECT_EQ(len, 100u);
    ct.resize(len);
    EXPECT_EQ(sa::OpenSsl("pkeyutl -decrypt -inkey '" + k.pem + "'", OursToDer(ct)),
              Bytes({1, 2, 3, 4}));

    CipherPtr g(TQCreateCipher(TQ_ALG_SM2));
    std::set<Bytes> pubs;
    Bytes pub(64), priv(32);
    EXPECT_EQ(g->GenKey(nullptr, priv.data()), TQ_ERROR_INVALID_ARG);
    for (int i = 0; i < 2; ++i)
    {
        // Each round overwrites pub and priv, so after the loop they hold the second pair, the one
        // the object keeps.
        ASSERT_EQ(g->GenKey(pub.data(), priv.data()), TQ_OK);
        pubs.insert(pub);
    }
    EXPECT_EQ(pubs.size(), 2u);
    // The object enciphers to the last pair; its d deciphers.
    Bytes m = sa::ToBytes("to the generated key");
    // No Init was called on g; GenKey alone gave it the public key used here.
    Bytes c2 = Apply(g.get(), m);
    CipherPtr dec(TQCreateCipher(TQ_ALG_SM2));
    ASSERT_EQ(dec->Init(0, priv.data(), 32, nullptr, 0, 0, 0), TQ_OK);
    EXPECT_EQ(Apply(dec.get(), c2), m);
    // And d really belongs to X || Y: crypto-sm's own encryption to X || Y
    // (with its 0x04 byte dropped) deciphers with it.
    sm2_context ctx;
    ASSERT_EQ(sm2_init(&ctx), 0);
    ASSERT_EQ(sm2_pubkey_read_binary(&ctx, pub.data(), pub.data() + 32), 0);
    // 97 is the 0x04 byte, 64 bytes of point and 32 bytes of C3.
    Bytes full(97 + m.size());
    size_t olen = full.size();
    ASSERT_EQ(sm2_encrypt(&ctx, m.data(), m.size(), full.data(), &olen, nullptr, nullptr), 0);
    sm2_free(&ctx);
    EXPECT_EQ(Apply(dec.get(), Bytes(full.begin() + 1, full.end())), m);
}

// Hands OpenSSL the raw data, not the digest: with -rawin and the distinguishing id it computes Z
// and the hash itself, so agreement proves the digest signed elsewhere. The result is a word so
// that a failed comparison prints readably.
std::string Verify(const Sm2Key& k, const Bytes& data, const Bytes& sigDer)
{
    std::string sig = sa::ScratchPath("sig.der");
    sa::WriteBytes(sig, sigDer);
    std::string in = sa::ScratchPath("data.bin");
    sa::WriteBytes(in, data);
    bool ok = sa::Run("openssl pkeyutl -verify -pubin -inkey '" + k.pubPem +
                      "' -rawin -digest sm3 -pkeyopt distid:1234567812345678 -in '" + in +
                      "' -sigfile '" + sig + "' > /dev/null");
    return ok ? "verified" : "refused";
}

// A signature by OpenSSL of TQSM3Digest's output verifies over the data with
// the default distinguishing id: the digest is SM3(Z || data).
TEST(Sm3Digest, CarriesTheZPrefix)
{
    const Sm2Key& k = Key();
    for (size_t n : {1UL, 31UL, 32UL, 100UL, 1000UL})
    {
        SCOPED_TRACE(n);
        Bytes data = sa::RandomBytes(n, static_cast<unsigned>(n + 3));
        Bytes e(32);
        unsigned long len = 32;
        ASSERT_EQ(TQSM3Digest(Blob(k), data.data(), n, e.data(), &len, 0, nullptr), TQ_OK);
        EXPECT_EQ(len, 32u);
        // Without -rawin the 32 bytes are signed as they stand; hashing them again would make
        // Verify refuse.
        Bytes sig = sa::OpenSsl("pkeyutl -sign -inkey '" + k.pem + "'", e);
        EXPECT_EQ(Verify(k, data, sig), "verified");
        Bytes other = data;
        other[0] ^= 1;
        EXPECT_EQ(Verify(k, other, sig), "refused");
    }
}

TEST(Sm3Digest, ChainingValueAndRules)
{
    const Sm2Key& k = Key();
    Bytes data = sa::RandomBytes(100, 5);
    Bytes e(32), st(32);
    unsigned long len = 32, remain = 0;
    ASSERT_EQ(TQSM3Digest(Blob(k), data.data(), 100, e.data(), &len, 0, nullptr), TQ_OK);
    // With the sixth argument 1 the call returns the unfinished state instead of the digest, and
    // stores in remain how many data bytes were not compressed.
    ASSERT_EQ(TQSM3Digest(Blob(k), data.data(), 100, st.data(), &len, 1, &remain), TQ_OK);
    // Z (32 bytes) fills half of the first block: 32 + 64 data bytes compressed, 4 left.
    EXPECT_EQ(remain, 4u);
    sm3_context c;
    sm3_init(&c);
    sm3_starts(&c);
    // Loads the returned bytes as eight big-endian words, so that crypto-sm can go on from that
    // state.
    for (int i = 0; i < 8; ++i)
        c.state[i] = (uint32_t(st[4 * i]) << 24) | (uint32_t(st[4 * i + 1]) << 16) |
                     (uint32_t(st[4 * i + 2]) << 8) | st[4 * i + 3];
    // Two blocks are already in the state: 32 bytes of Z and 96 of data. The count must be right,
    // since it places the next bytes in the block and enters the final length padding.
    c.total[0] = 128;
    sm3_update(&c, data.data() + 96, 4);
    Bytes done(32);
    sm3_finish(&c, done.data());
    EXPECT_EQ(done, e);

    // Fewer data bytes than the rest of the first block: nothing compressed.
    ASSERT_EQ(TQSM3Digest(Blob(k), data.data(), 20, st.data(), &len, 1, &remain), TQ_OK);
    // 32 + 20 = 52 bytes do not fill a block. remain counts the data bytes and leaves Z out, and
    // the state is still SM3's initial value.
    EXPECT_EQ(remain, 20u);
    EXPECT_EQ(sa::Hex(st), "7380166f4914b2b9172442d7da8a0600a96f30bc163138aae38dee4db0fb0e4e");

    // The output capacity is checked; missing arguments are refused.
    len = 31;
    EXPECT_EQ(TQSM3Digest(Blob(k), data.data(), 100, e.data(), &len, 0, nullptr),
              TQ_ERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 32u);
    len = 32;
    EXPECT_EQ(TQSM3Digest(nullptr, data.data(), 100, e.data(), &len, 0, nullptr),
              TQ_ERROR_INVALID_ARG);
    EXPECT_EQ(TQSM3Digest(Blob(k), nullptr, 100, e.data(), &len, 0, nullptr), TQ_ERROR_INVALID_ARG);
    EXPECT_EQ(TQSM3Digest(Blob(k), data.data(), 100, nullptr, &len, 0, nullptr),
              TQ_ERROR_INVALID_ARG);
    EXPECT_EQ(TQSM3Digest(Blob(k), data.data(), 100, e.data(), nullptr, 0, nullptr),
              TQ_ERROR_INVALID_ARG);
    // The remain pointer may be null for a finished digest, but not when the chaining value is
    // asked for.
    EXPECT_EQ(TQSM3Digest(Blob(k), data.data(), 100, e.data(), &len, 1, nullptr),
              TQ_ERROR_INVALID_ARG);
}

TEST(Sm2VerifyHash, AcceptsOpenSslSignatures)
{
    const Sm2Key& k = Key();
    Bytes data = sa::ToBytes("a message signed by OpenSSL with the default id");
    // OpenSSL signs the message itself here, so the verify call has to form the Z-prefixed digest
    // from the data and the key blob.
    Bytes sig = SigDerToRs(sa::OpenSsl(
        "pkeyutl -sign -inkey '" + k.pem + "' -rawin -digest sm3 -pkeyopt distid:1234567812345678",
        data));
    ASSERT_EQ(sig.size(), 64u);
    EXPECT_EQ(TQSM2VerifyHash(Blob(k), TQ_ALG_SM3, data.data(), data.size(), sig.data(), 64),
              TQ_OK);
    // The two 64-byte field layout.
    Bytes wide(128, 0);
    // r and s are right-aligned in their 64-byte fields, like the coordinates in the key blob: r
    // at 32 to 63, s at 96 to 127.
    memcpy(wide.data() + 32, sig.data(), 32);
    memcpy(wide.data() + 96, sig.data() + 32, 32);
    EXPECT_EQ(TQSM2VerifyHash(Blob(k), TQ_ALG_SM3, data.data(), data.size(), wide.data(), 128),
              TQ_OK);
    Bytes bad = sig;
    bad[10] ^= 1;
    EXPECT_EQ(TQSM2VerifyHash(Blob(k), TQ_ALG_SM3, data.data(), data.size(), bad.data(), 64),
              TQ_ERROR_FAILED);
    Bytes other = data;
    other[0] ^= 1;
    EXPECT_EQ(TQSM2VerifyHash(Blob(k), TQ_ALG_SM3, other.data(), other.size(), sig.data(), 64),
              TQ_ERROR_FAILED);

    // A signature of a 32-byte digest given as the data.
    Bytes e = sa::RandomBytes(32, 9);
    // OpenSSL signs these bytes as a ready digest, and the verify call accepts them without Z or
    // another hash.
    Bytes esig = SigDerToRs(sa::OpenSsl("pkeyutl -sign -inkey '" + k.pem + "'", e));
    EXPECT_EQ(TQSM2VerifyHash(Blob(k), TQ_ALG_SM3, e.data(), 32, esig.data(), 64), TQ_OK);

    EXPECT_EQ(TQSM2VerifyHash(Blob(k), TQ_ALG_SHA256, data.data(), data.size(), sig.data(), 64),
              TQ_ERROR_INVALID_ARG);
    // 64 and 128 are the signature lengths accepted above; a length between them is refused before
    // any verification result.
    EXPECT_EQ(TQSM2VerifyHash(Blob(k), TQ_ALG_SM3, data.data(), data.size(), sig.data(), 100),
              TQ_ERROR_INVALID_ARG);
    EXPECT_EQ(TQSM2VerifyHash(Blob(k), TQ_ALG_SM3, data.data(), 0, sig.data(), 64),
              TQ_ERROR_INVALID_ARG);
    EXPECT_EQ(TQSM2VerifyHash(nullptr, TQ_ALG_SM3, data.data(), data.size(), sig.data(), 64),
              TQ_ERROR_INVALID_ARG);
}
}  // namespace
