// OpenSSL 3 as the SM2 peer of the tests: keys, signatures, ciphertexts.
#ifndef TQ_CRYPTOSM_SM2_OPENSSL_PEER_H
#define TQ_CRYPTOSM_SM2_OPENSSL_PEER_H

#include <string>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include "CryptoTestUtil.h"

namespace cryptotest
{
// Gives the tests OpenSSL's side of SM2: it makes or rebuilds keys, moves them out as raw bytes or
// PEM, and signs, verifies, encrypts and decrypts with them. Functions borrow a plain EVP_PKEY
// pointer, and those that create a key return an owning Pkey. OpenSSL uses DER for signatures and
// ciphertexts, so the conversion helpers sit between its output and the concatenated form with
// 32-byte fields. The helpers that return raw key bytes, signatures or crypt output give an empty
// vector when the OpenSSL operation fails.
struct PkeyDeleter
{
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

inline Pkey opensslSm2Generate()
{
    // Key generation returns null on failure, which leaves the Pkey empty, so a caller has to test
    // it before use.
    return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
}

// d (32 bytes) and the public point 04 || X || Y of an OpenSSL key.
inline Bytes opensslPrivate(EVP_PKEY* k)
{
    // Starting from null makes OpenSSL allocate the number, which this function then owns. A key
    // without a private part has no such parameter and gives an empty result.
    BIGNUM* d = nullptr;
    Bytes out(32);
    // The padded conversion keeps the width at 32 bytes even when the scalar has leading zero
    // bytes, and reports an error if the number does not fit.
    if (EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_PRIV_KEY, &d) != 1 ||
        BN_bn2binpad(d, out.data(), 32) != 32)
        out.clear();
    // Wipes the scalar before releasing it, and accepts null when the lookup failed.
    BN_clear_free(d);
    return out;
}

inline Bytes opensslPublic(EVP_PKEY* k)
{
    // 65 bytes are the 04 marker plus two coordinates of 32 bytes.
    Bytes out(65);
    size_t len = 0;
    if (EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_PUB_KEY, out.data(), out.size(), &len) !=
        1)
        len = 0;
    out.resize(len);
    return out;
}

// An OpenSSL SM2 key from its public point and, when given, its private scalar.
inline Pkey opensslSm2FromParts(const Bytes& pub, const Bytes& priv = {})
{
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    BIGNUM* d =
        priv.empty() ? nullptr : BN_bin2bn(priv.data(), static_cast<int>(priv.size()), nullptr);
    // The builder keeps references to pushed values until OSSL_PARAM_BLD_to_param runs, so pub and
    // d must stay alive up to there. The size 0 lets it measure the string itself.
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size());
    if (d != nullptr)
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, d);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
    EVP_PKEY* key = nullptr;
    // The selection has to agree with what was pushed: a key pair when d exists, otherwise the
    // public part alone.
    if (EVP_PKEY_fromdata_init(ctx) != 1 ||
        EVP_PKEY_fromdata(ctx, &key, d ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params) != 1)
        key = nullptr;
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_clear_free(d);
    return Pkey(key);
}

inline std::string publicPem(EVP_PKEY* k)
{
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(b, k);
    char* p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    // The pointer refers to the BIO's own buffer, which has no terminating zero, so the text is
    // copied by length before the BIO is freed.
    std::string s(p, static_cast<size_t>(n));
    BIO_free(b);
    return s;
}

inline std::string privatePem(EVP_PKEY* k)
{
    BIO* b = BIO_new(BIO_s_mem());
    // Without a cipher or passphrase the private key is written unencrypted.
    PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
    char* p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    std::string s(p, static_cast<size_t>(n));
    BIO_free(b);
    return s;
}

// DER SEQUENCE { INTEGER r, INTEGER s } <-> r || s.
inline Bytes sigToDer(const Bytes& r, const Bytes& s)
{
    ECDSA_SIG* sig = ECDSA_SIG_new();
    // The signature object takes ownership of both numbers, so freeing it releases them as well.
    ECDSA_SIG_set0(sig, BN_bin2bn(r.data(), static_cast<int>(r.size()), nullptr),
                   BN_bin2bn(s.data(), static_cast<int>(s.size()), nullptr));
    // A null output pointer makes the encoder allocate the buffer, which then needs OPENSSL_free.
    unsigned char* der = nullptr;
    int n = i2d_ECDSA_SIG(sig, &der);
    Bytes out(der, der + (n > 0 ? n : 0));
    OPENSSL_free(der);
    ECDSA_SIG_free(sig);
    return out;
}

inline bool derToSig(const Bytes& der, Bytes* r, Bytes* s)
{
    // The decoder advances the pointer it is given, so it works on a local copy.
    const unsigned char* p = der.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
    if (sig == nullptr)
        return false;
    // DER drops leading zeros, so both halves are padded back to 32 bytes. An r with 31
    // significant bytes comes out with one zero in front, and a value over 32 bytes makes the
    // result false.
    r->assign(32, 0);
    s->assign(32, 0);
    bool ok = BN_bn2binpad(ECDSA_SIG_get0_r(sig), r->data(), 32) == 32 &&
              BN_bn2binpad(ECDSA_SIG_get0_s(sig), s->data(), 32) == 32;
    ECDSA_SIG_free(sig);
    return ok;
}

// OpenSSL's verification of a DER signature over a digest taken as it is.
inline bool opensslVerifyDigest(EVP_PKEY* k, const Bytes& e, const Bytes& der)
{
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_pkey(nullptr, k, nullptr);
    // Verification returns 1 for a match, 0 for a mismatch and a negative value for an error, so
    // only 1 counts as success.
    bool ok = EVP_PKEY_verify_init(c) == 1 &&
              EVP_PKEY_verify(c, der.data(), der.size(), e.data(), e.size()) == 1;
    EVP_PKEY_CTX_free(c);
    return ok;
}

inline Bytes opensslSignDigest(EVP_PKEY* k, const Bytes& e)
{
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_pkey(nullptr, k, nullptr);
    // Two integers of at most 33 content bytes need 2 + 2 * (2 + 33) = 72 bytes, so 80 are enough.
    // len carries the capacity in and the real length out.
    Bytes der(80);
    size_t len = der.size();
    if (EVP_PKEY_sign_init(c) != 1 || EVP_PKEY_sign(c, der.data(), &len, e.data(), e.size()) != 1)
        len = 0;
    EVP_PKEY_CTX_free(c);
    der.resize(len);
    return der;
}

// SM3 with the Z prefix of the user id, as OpenSSL's digest signing does it.
inline Bytes opensslSignMessage(EVP_PKEY* k, const Bytes& msg, const std::string& id)
{
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new_from_pkey(nullptr, k, nullptr);
    EVP_PKEY_CTX_set1_id(pc, id.data(), id.size());
    // The context holding the id is attached before initialisation, so that the Z prefix is
    // computed with this id. Attaching does not pass ownership, which is why both contexts are
    // freed below.
    EVP_MD_CTX_set_pkey_ctx(md, pc);
    Bytes der(80);
    size_t len = der.size();
    if (EVP_DigestSignInit(md, nullptr, EVP_sm3(), nullptr, k) != 1 ||
        EVP_DigestSign(md, der.data(), &len, msg.data(), msg.size()) != 1)
        len = 0;
    EVP_MD_CTX_free(md);
    EVP_PKEY_CTX_free(pc);
    der.resize(len);
    return der;
}

inline bool opensslVerifyMessage(EVP_PKEY* k, const Bytes& msg, const Bytes& der,
                                 const std::string& id)
{
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new_from_pkey(nullptr, k, nullptr);
    EVP_PKEY_CTX_set1_id(pc, id.data(), id.size());
    EVP_MD_CTX_set_pkey_ctx(md, pc);
    // The id must equal the one used for signing, since another id changes Z and with it the
    // digest.
    bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sm3(), nullptr, k) == 1 &&
              EVP_DigestVerify(md, der.data(), der.size(), msg.data(), msg.size()) == 1;
    EVP_MD_CTX_free(md);
    EVP_PKEY_CTX_free(pc);
    return ok;
}

inline Bytes opensslCrypt(EVP_PKEY* k, bool enc, const Bytes& in)
{
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_pkey(nullptr, k, nullptr);
    size_t len = 0;
    Bytes out;
    int ok = enc ? EVP_PKEY_encrypt_init(c) : EVP_PKEY_decrypt_init(c);
    // With a null output the first call only reports the size needed, which is an upper bound.
    if (ok == 1)
        ok = enc ? EVP_PKEY_encrypt(c, nullptr, &len, in.data(), in.size())
                 : EVP_PKEY_decrypt(c, nullptr, &len, in.data(), in.size());
    if (ok == 1)
    {
        out.resize(len);
        ok = enc ? EVP_PKEY_encrypt(c, out.data(), &len, in.data(), in.size())
                 : EVP_PKEY_decrypt(c, out.data(), &len, in.data(), in.size());
        // The second call sets the real length, which can be below the bound. An empty result
        // means failure or an empty plaintext.
        out.resize(ok == 1 ? len : 0);
    }
    EVP_PKEY_CTX_free(c);
    return out;
}

// --- the SM2 ciphertext in OpenSSL's DER (GM/T 0009) and as 04||x1||y1||C2||C3 ---
inline void derLen(Bytes& out, size_t n)
{
    // Lengths below 0x80 take one byte, and longer ones start with a count byte: 200 becomes 81 C8
    // and 300 becomes 82 01 2C. The two-byte form holds lengths up to 65535.
    if (n < 0x80)
        out.push_back(static_cast<unsigned char>(n));
    else if (n < 0x100)
    {
        out.push_back(0x81);
        out.push_back(static_cast<unsigned char>(n));
    }
    else
    {
        out.push_back(0x82);
        out.push_back(static_cast<unsigned char>(n >> 8));
        out.push_back(static_cast<unsigned char>(n));
    }
}

inline void derTlv(Bytes& out, unsigned char tag, const Bytes& v)
{
    out.push_back(tag);
    derLen(out, v.size());
    out.insert(out.end(), v.begin(), v.end());
}

// Gives the shortest DER INTEGER content that stays positive: 00 00 7F becomes 7F, 00 80 stays,
// and FF becomes 00 FF. The input must not be empty.
inline Bytes derUnsigned(Bytes v)
{
    while (v.size() > 1 && v[0] == 0 && !(v[1] & 0x80))
        v.erase(v.begin());
    if (v[0] & 0x80)
        v.insert(v.begin(), 0);
    return v;
}

inline Bytes ciphertextToDer(const Bytes& ct)
{
    // The fixed parts are 1 + 64 + 32 = 97 bytes, and ct must hold at least that many. A
    // ciphertext of 113 bytes has mlen 16.
    size_t mlen = ct.size() - 97;
    Bytes body;
    derTlv(body, 0x02, derUnsigned(Bytes(ct.begin() + 1, ct.begin() + 33)));
    derTlv(body, 0x02, derUnsigned(Bytes(ct.begin() + 33, ct.begin() + 65)));
    // The DER form puts the hash C3 before C2, the reverse of the concatenated form.
    derTlv(body, 0x04, Bytes(ct.begin() + 65 + mlen, ct.end()));
    derTlv(body, 0x04, Bytes(ct.begin() + 65, ct.begin() + 65 + mlen));
    Bytes out;
    derTlv(out, 0x30, body);
    return out;
}

// Reads one TLV at *p; returns false on anything unexpected.
inline bool derRead(const Bytes& in, size_t* p, unsigned char tag, Bytes* v)
{
    if (*p + 2 > in.size() || in[*p] != tag)
        return false;
    size_t i = *p + 1, n = in[i++];
    // In the long form the low seven bits count the length bytes that follow, so 82 01 2C reads as
    // 300.
    if (n & 0x80)
    {
        size_t k = n & 0x7F;
        n = 0;
        while (k-- > 0 && i < in.size())
            n = (n << 8) | in[i++];
    }
    // The content must lie inside the input, and *p moves only on success, to the byte after this
    // element.
    if (i + n > in.size())
        return false;
    v->assign(in.begin() + static_cast<long>(i), in.begin() + static_cast<long>(i + n));
    *p = i + n;
    return true;
}

inline Bytes fixed32(const Bytes& v)
{
    Bytes b = v;
    // Drops the sign zero DER puts before a high first byte, so 33 bytes become 32. Shorter values
    // are then padded on the left.
    while (b.size() > 32 && b[0] == 0)
        b.erase(b.begin());
    Bytes out(32 - std::min<size_t>(32, b.size()), 0);
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

inline Bytes derToCiphertext(const Bytes& der)
{
    Bytes seq, x, y, c3, c2;
    size_t p = 0, q = 0;
    // p walks the outer buffer and q the content of the sequence. The elements must come in
    // exactly this order, or the result is empty.
    if (!derRead(der, &p, 0x30, &seq) || !derRead(seq, &q, 0x02, &x) ||
        !derRead(seq, &q, 0x02, &y) || !derRead(seq, &q, 0x04, &c3) || !derRead(seq, &q, 0x04, &c2))
        return {};
    Bytes out{0x04};
    for (const Bytes& part : {fixed32(x), fixed32(y), c2, c3})
        out.insert(out.end(), part.begin(), part.end());
    return out;
}
}  // namespace cryptotest

#endif
