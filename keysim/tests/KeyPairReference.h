// The host's side of RSA and SM2 for the key-pair tests, by OpenSSL 3 alone in
// a library context of the tests' own: keys and their parts, verification
// with public keys built from what the key answers, encryption towards it, and
// the SM2 forms (r || s against DER, C1 || C3 || C2 against DER, Z).
#ifndef KEYSIM_KEY_PAIR_REFERENCE_H
#define KEYSIM_KEY_PAIR_REFERENCE_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

namespace pkref
{
using Bytes = std::vector<uint8_t>;

inline OSSL_LIB_CTX* Ctx()
{
    static OSSL_LIB_CTX* ctx = []
    {
        OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
        OSSL_PROVIDER_load(c, "default");
        return c;
    }();
    return ctx;
}

struct PkeyFree
{
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct CtxFree
{
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

inline PkeyCtx CtxOf(EVP_PKEY* key)
{
    return PkeyCtx(EVP_PKEY_CTX_new_from_pkey(Ctx(), key, nullptr));
}

inline Bytes Digest(const char* name, const Bytes& data)
{
    EVP_MD* md = EVP_MD_fetch(Ctx(), name, nullptr);
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    if (!md || EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr) != 1)
        n = 0;
    EVP_MD_free(md);
    out.resize(n);
    return out;
}

inline Bytes Random(size_t n)
{
    Bytes out(n);
    RAND_bytes_ex(Ctx(), out.data(), n, 0);
    return out;
}

inline Bytes Fixed(const BIGNUM* b, size_t width)
{
    Bytes out(width);
    if (!b || BN_bn2binpad(b, out.data(), static_cast<int>(width)) < 0)
        out.clear();
    return out;
}

inline Bytes BnParam(EVP_PKEY* key, const char* name, size_t width)
{
    BIGNUM* b = nullptr;
    Bytes out;
    if (EVP_PKEY_get_bn_param(key, name, &b) == 1)
        out = Fixed(b, width);
    BN_clear_free(b);
    return out;
}

inline Pkey Generate(const char* type, int rsaBits = 0)
{
    PkeyCtx c(EVP_PKEY_CTX_new_from_name(Ctx(), type, nullptr));
    EVP_PKEY* key = nullptr;
    bool ok = c && EVP_PKEY_keygen_init(c.get()) == 1 &&
              (rsaBits ? EVP_PKEY_CTX_set_rsa_keygen_bits(c.get(), rsaBits) == 1
                       : EVP_PKEY_CTX_set_group_name(c.get(), "SM2") == 1) &&
              EVP_PKEY_generate(c.get(), &key) == 1;
    return Pkey(ok ? key : nullptr);
}

inline Pkey RsaGenerate(int bits)
{
    return Generate("RSA", bits);
}

inline Pkey Sm2Generate()
{
    return Generate("SM2");
}

// The parts an import sends: n (k bytes), e (4 bytes), p, q, dp, dq, qinv (k / 2).
struct RsaParts
{
    Bytes n, e, p, q, dp, dq, qinv, d;
};

inline RsaParts PartsOf(EVP_PKEY* rsa)
{
    size_t k = static_cast<size_t>(EVP_PKEY_get_size(rsa)), h = (k + 1) / 2;
    RsaParts r;
    r.n = BnParam(rsa, OSSL_PKEY_PARAM_RSA_N, k);
    r.e = BnParam(rsa, OSSL_PKEY_PARAM_RSA_E, 4);
    r.d = BnParam(rsa, OSSL_PKEY_PARAM_RSA_D, k);
    r.p = BnParam(rsa, OSSL_PKEY_PARAM_RSA_FACTOR1, h);
    r.q = BnParam(rsa, OSSL_PKEY_PARAM_RSA_FACTOR2, h);
    r.dp = BnParam(rsa, OSSL_PKEY_PARAM_RSA_EXPONENT1, h);
    r.dq = BnParam(rsa, OSSL_PKEY_PARAM_RSA_EXPONENT2, h);
    r.qinv = BnParam(rsa, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, h);
    return r;
}

// X, Y and D, 32 bytes each.
struct Sm2Parts
{
    Bytes x, y, d;
};

inline Sm2Parts PartsOfSm2(EVP_PKEY* sm2)
{
    Sm2Parts s;
    Bytes pub(65);
    size_t n = 0;
    if (EVP_PKEY_get_octet_string_param(sm2, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size(), &n) ==
            1 &&
        n == 65)
    {
        s.x.assign(pub.begin() + 1, pub.begin() + 33);
        s.y.assign(pub.begin() + 33, pub.end());
    }
    s.d = BnParam(sm2, OSSL_PKEY_PARAM_PRIV_KEY, 32);
    return s;
}

template <typename Fill>
Pkey FromData(const char* type, int selection, Fill fill)
{
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM* params = bld && fill(bld) ? OSSL_PARAM_BLD_to_param(bld) : nullptr;
    PkeyCtx c(EVP_PKEY_CTX_new_from_name(Ctx(), type, nullptr));
    EVP_PKEY* key = nullptr;
    bool ok = params && c && EVP_PKEY_fromdata_init(c.get()) == 1 &&
              EVP_PKEY_fromdata(c.get(), &key, selection, params) == 1;
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    return Pkey(ok ? key : nullptr);
}

// The RSA public key of a modulus the key answered (e = 65537 unless given).
inline Pkey RsaPublic(const Bytes& modulus, const Bytes& e = {0x01, 0x00, 0x01})
{
    BIGNUM* n = BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr);
    BIGNUM* eb = BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr);
    Pkey k = FromData("RSA", EVP_PKEY_PUBLIC_KEY,
                      [&](OSSL_PARAM_BLD* b)
                      {
                          return OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_N, n) &&
                                 OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_E, eb);
                      });
    BN_free(n);
    BN_free(eb);
    return k;
}

// The SM2 public key of X and Y as the key answers them.
inline Pkey Sm2Public(const Bytes& x, const Bytes& y)
{
    Bytes pub = {0x04};
    pub.insert(pub.end(), x.begin(), x.end());
    pub.insert(pub.end(), y.begin(), y.end());
    return FromData("SM2", EVP_PKEY_PUBLIC_KEY,
                    [&](OSSL_PARAM_BLD* b)
                    {
                        return OSSL_PARAM_BLD_push_utf8_string(b, OSSL_PKEY_PARAM_GROUP_NAME, "SM2",
                                                               0) &&
                               OSSL_PARAM_BLD_push_octet_string(b, OSSL_PKEY_PARAM_PUB_KEY,
                                                                pub.data(), pub.size());
                    });
}

// PKCS#1 v1.5 verification of a digest under the named hash (its DigestInfo).
inline bool RsaVerifyDigest(EVP_PKEY* pub, const char* mdName, const Bytes& hash, const Bytes& sig)
{
    PkeyCtx c = CtxOf(pub);
    EVP_MD* md = EVP_MD_fetch(Ctx(), mdName, nullptr);
    bool ok = c && md && EVP_PKEY_verify_init(c.get()) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(c.get(), RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_CTX_set_signature_md(c.get(), md) == 1 &&
              EVP_PKEY_verify(c.get(), sig.data(), sig.size(), hash.data(), hash.size()) == 1;
    EVP_MD_free(md);
    return ok;
}

// PKCS#1 v1.5 verification of a block signed as given (no DigestInfo added).
inline bool RsaVerifyPlain(EVP_PKEY* pub, const Bytes& data, const Bytes& sig)
{
    PkeyCtx c = CtxOf(pub);
    return c && EVP_PKEY_verify_init(c.get()) == 1 &&
           EVP_PKEY_CTX_set_rsa_padding(c.get(), RSA_PKCS1_PADDING) == 1 &&
           EVP_PKEY_verify(c.get(), sig.data(), sig.size(), data.data(), data.size()) == 1;
}

// The raw public-key operation (encryption without padding) on k bytes.
// One RSA operation of OpenSSL: the public key's encryption or the private
// key's decryption, under the padding given.
inline Bytes RsaOp(EVP_PKEY* key, bool decrypt, int padding, const Bytes& in)
{
    PkeyCtx c = CtxOf(key);
    Bytes out(static_cast<size_t>(EVP_PKEY_get_size(key)));
    size_t n = out.size();
    bool ok = c &&
              (decrypt ? EVP_PKEY_decrypt_init(c.get()) : EVP_PKEY_encrypt_init(c.get())) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(c.get(), padding) == 1 &&
              (decrypt ? EVP_PKEY_decrypt(c.get(), out.data(), &n, in.data(), in.size())
                       : EVP_PKEY_encrypt(c.get(), out.data(), &n, in.data(), in.size())) == 1;
    out.resize(ok ? n : 0);
    return out;
}

inline Bytes RsaPublicRaw(EVP_PKEY* pub, const Bytes& in)
{
    return RsaOp(pub, false, RSA_NO_PADDING, in);
}

// PKCS#1 v1.5 (block type 2) encryption.
inline Bytes RsaEncrypt(EVP_PKEY* pub, const Bytes& msg)
{
    return RsaOp(pub, false, RSA_PKCS1_PADDING, msg);
}

// r || s to the DER SEQUENCE of two INTEGERs.
inline Bytes RsToDer(const Bytes& rs)
{
    ECDSA_SIG* sig = ECDSA_SIG_new();
    BIGNUM* r = BN_bin2bn(rs.data(), 32, nullptr);
    BIGNUM* s = BN_bin2bn(rs.data() + 32, 32, nullptr);
    Bytes out;
    if (rs.size() == 64 && sig && ECDSA_SIG_set0(sig, r, s) == 1)
    {
        unsigned char* p = nullptr;
        int n = i2d_ECDSA_SIG(sig, &p);
        if (n > 0)
            out.assign(p, p + n);
        OPENSSL_free(p);
    }
    ECDSA_SIG_free(sig);
    return out;
}

// SM2 verification of r || s over e taken as the digest.
inline bool Sm2VerifyDigest(EVP_PKEY* pub, const Bytes& e, const Bytes& rs)
{
    Bytes der = RsToDer(rs);
    PkeyCtx c = CtxOf(pub);
    return !der.empty() && c && EVP_PKEY_verify_init(c.get()) == 1 &&
           EVP_PKEY_verify(c.get(), der.data(), der.size(), e.data(), e.size()) == 1;
}

// SM2 verification of r || s over SM3(Z(id) || msg), OpenSSL computing Z.
inline bool Sm2VerifyMessage(EVP_PKEY* pub, const std::string& id, const Bytes& msg,
                             const Bytes& rs)
{
    Bytes der = RsToDer(rs);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new_from_pkey(Ctx(), pub, nullptr);
    bool ok = !der.empty() && md && pc &&
              EVP_PKEY_CTX_set1_id(pc, id.data(), static_cast<int>(id.size())) == 1;
    if (ok)
    {
        EVP_MD_CTX_set_pkey_ctx(md, pc);
        ok = EVP_DigestVerifyInit_ex(md, nullptr, "SM3", Ctx(), nullptr, pub, nullptr) == 1 &&
             EVP_DigestVerify(md, der.data(), der.size(), msg.data(), msg.size()) == 1;
    }
    EVP_MD_CTX_free(md);
    EVP_PKEY_CTX_free(pc);
    return ok;
}

// OpenSSL's SM2 ciphertext, DER: SEQUENCE { x1, y1, C3, C2 }.
inline Bytes Sm2EncryptDer(EVP_PKEY* pub, const Bytes& msg)
{
    PkeyCtx c = CtxOf(pub);
    size_t n = 0;
    if (!c || EVP_PKEY_encrypt_init(c.get()) != 1 ||
        EVP_PKEY_encrypt(c.get(), nullptr, &n, msg.data(), msg.size()) != 1)
        return Bytes();
    Bytes out(n);
    if (EVP_PKEY_encrypt(c.get(), out.data(), &n, msg.data(), msg.size()) != 1)
        return Bytes();
    out.resize(n);
    return out;
}

inline Bytes Sm2DecryptDer(EVP_PKEY* key, const Bytes& der)
{
    PkeyCtx c = CtxOf(key);
    size_t n = 0;
    if (!c || EVP_PKEY_decrypt_init(c.get()) != 1 ||
        EVP_PKEY_decrypt(c.get(), nullptr, &n, der.data(), der.size()) != 1)
        return Bytes();
    Bytes out(n);
    if (EVP_PKEY_decrypt(c.get(), out.data(), &n, der.data(), der.size()) != 1)
        return Bytes();
    out.resize(n);
    return out;
}

// One DER TLV at `at`: its tag, content offset and length; false past the end.
inline bool ReadTlv(const Bytes& der, size_t& at, uint8_t& tag, size_t& from, size_t& len)
{
    if (at + 2 > der.size())
        return false;
    tag = der[at];
    size_t l = der[at + 1], head = 2;
    if (l & 0x80)
    {
        size_t count = l & 0x7F;
        if (count == 0 || count > 2 || at + 2 + count > der.size())
            return false;
        l = 0;
        for (size_t i = 0; i < count; ++i)
            l = l << 8 | der[at + 2 + i];
        head += count;
    }
    if (at + head + l > der.size())
        return false;
    from = at + head;
    len = l;
    at = from + l;
    return true;
}

// OpenSSL's DER ciphertext to x1 || y1 || C3 || C2 (empty when it is not one).
inline Bytes DerToC1C3C2(const Bytes& der)
{
    size_t at = 0, from = 0, len = 0;
    uint8_t tag = 0;
    if (!ReadTlv(der, at, tag, from, len) || tag != 0x30)
        return Bytes();
    at = from;
    Bytes out;
    const uint8_t want[] = {0x02, 0x02, 0x04, 0x04};
    for (int i = 0; i < 4; ++i)
    {
        if (!ReadTlv(der, at, tag, from, len) || tag != want[i])
            return Bytes();
        if (i < 2)
        {
            while (len > 32 && der[from] == 0)
                ++from, --len;
            if (len > 32)
                return Bytes();
            out.insert(out.end(), 32 - len, 0);
        }
        out.insert(out.end(), der.begin() + static_cast<long>(from),
                   der.begin() + static_cast<long>(from + len));
    }
    return out;
}

// C1 || C3 || C2 to C1 || C2 || C3.
inline Bytes C1C3C2ToC1C2C3(const Bytes& c)
{
    Bytes out(c.begin(), c.begin() + 64);
    out.insert(out.end(), c.begin() + 96, c.end());
    out.insert(out.end(), c.begin() + 64, c.begin() + 96);
    return out;
}

// Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA) with the curve of OpenSSL's SM2 group.
inline Bytes Sm2Z(const Bytes& x, const Bytes& y, const std::string& id = "1234567812345678")
{
    EC_GROUP* g = EC_GROUP_new_by_curve_name_ex(Ctx(), nullptr, NID_sm2);
    BIGNUM *p = BN_new(), *a = BN_new(), *b = BN_new(), *gx = BN_new(), *gy = BN_new();
    Bytes in = {static_cast<uint8_t>(id.size() * 8 >> 8), static_cast<uint8_t>(id.size() * 8)};
    in.insert(in.end(), id.begin(), id.end());
    bool ok = g && EC_GROUP_get_curve(g, p, a, b, nullptr) == 1 &&
              EC_POINT_get_affine_coordinates(g, EC_GROUP_get0_generator(g), gx, gy, nullptr) == 1;
    for (BIGNUM* v : {a, b, gx, gy})
    {
        Bytes f = Fixed(v, 32);
        in.insert(in.end(), f.begin(), f.end());
    }
    in.insert(in.end(), x.begin(), x.end());
    in.insert(in.end(), y.begin(), y.end());
    for (BIGNUM* v : {p, a, b, gx, gy})
        BN_free(v);
    EC_GROUP_free(g);
    return ok ? Digest("SM3", in) : Bytes();
}

// x1 || y1 || C3 || C2 to OpenSSL's DER form.
inline Bytes C1C3C2ToDer(const Bytes& c)
{
    auto tlv = [](Bytes& out, uint8_t tag, Bytes content)
    {
        out.push_back(tag);
        if (content.size() >= 0x100)
        {
            out.push_back(0x82);
            out.push_back(static_cast<uint8_t>(content.size() >> 8));
        }
        else if (content.size() >= 0x80)
            out.push_back(0x81);
        out.push_back(static_cast<uint8_t>(content.size()));
        out.insert(out.end(), content.begin(), content.end());
    };
    auto integer = [](const uint8_t* p)
    {
        size_t n = 32;
        while (n > 1 && *p == 0)
            ++p, --n;
        Bytes v(p, p + n);
        if (v[0] & 0x80)
            v.insert(v.begin(), 0x00);
        return v;
    };
    if (c.size() < 97)
        return Bytes();
    Bytes body, der;
    tlv(body, 0x02, integer(c.data()));
    tlv(body, 0x02, integer(c.data() + 32));
    tlv(body, 0x04, Bytes(c.begin() + 64, c.begin() + 96));
    tlv(body, 0x04, Bytes(c.begin() + 96, c.end()));
    tlv(der, 0x30, body);
    return der;
}

// SM2 signature r || s of a 32-byte e by OpenSSL.
inline Bytes Sm2SignDigest(EVP_PKEY* key, const Bytes& e)
{
    PkeyCtx c = CtxOf(key);
    Bytes der(80);
    size_t n = der.size();
    if (!c || EVP_PKEY_sign_init(c.get()) != 1 ||
        EVP_PKEY_sign(c.get(), der.data(), &n, e.data(), e.size()) != 1)
        return Bytes();
    const unsigned char* p = der.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(n));
    Bytes rs;
    if (sig)
    {
        rs = Fixed(ECDSA_SIG_get0_r(sig), 32);
        Bytes s = Fixed(ECDSA_SIG_get0_s(sig), 32);
        rs.insert(rs.end(), s.begin(), s.end());
    }
    ECDSA_SIG_free(sig);
    return rs;
}

// RSA signature by OpenSSL: PKCS#1 v1.5 over a digest under the named hash,
// or over the data as given when mdName is null.
inline Bytes RsaSign(EVP_PKEY* key, const char* mdName, const Bytes& data)
{
    PkeyCtx c = CtxOf(key);
    EVP_MD* md = mdName ? EVP_MD_fetch(Ctx(), mdName, nullptr) : nullptr;
    Bytes sig(static_cast<size_t>(EVP_PKEY_get_size(key)));
    size_t n = sig.size();
    bool ok = c && (md || !mdName) && EVP_PKEY_sign_init(c.get()) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(c.get(), RSA_PKCS1_PADDING) == 1 &&
              (!md || EVP_PKEY_CTX_set_signature_md(c.get(), md) == 1) &&
              EVP_PKEY_sign(c.get(), sig.data(), &n, data.data(), data.size()) == 1;
    EVP_MD_free(md);
    sig.resize(ok ? n : 0);
    return sig;
}

// The raw private-key operation (decryption without padding) of k bytes.
inline Bytes RsaPrivateRaw(EVP_PKEY* key, const Bytes& in)
{
    return RsaOp(key, true, RSA_NO_PADDING, in);
}

// PKCS#1 v1.5 decryption.
inline Bytes RsaDecrypt(EVP_PKEY* key, const Bytes& in)
{
    return RsaOp(key, true, RSA_PKCS1_PADDING, in);
}
}  // namespace pkref

#endif
