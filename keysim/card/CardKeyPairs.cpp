#include "CardKeyPairs.h"

#include <cstdio>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include "CardCrypto.h"

namespace keysim
{
namespace
{
struct BnDeleter
{
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;

struct PkeyCtxDeleter
{
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;

struct GroupDeleter
{
    void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};
struct PointDeleter
{
    void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
struct BnCtxDeleter
{
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct BldDeleter
{
    void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamsDeleter
{
    void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};

Bn BnOf(const Bytes& b)
{
    return Bn(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr));
}

Bn NewBn()
{
    return Bn(BN_new());
}

// Big-endian in exactly `width` bytes; empty when it does not fit.
Bytes Fixed(const BIGNUM* b, size_t width)
{
    Bytes out(width);
    if (!b || BN_bn2binpad(b, out.data(), static_cast<int>(width)) < 0)
        out.clear();
    return out;
}

Bytes Minimal(const BIGNUM* b)
{
    Bytes out(static_cast<size_t>(BN_num_bytes(b)));
    BN_bn2bin(b, out.data());
    return out;
}

std::shared_ptr<EVP_PKEY> Own(EVP_PKEY* key)
{
    return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

PkeyCtx CtxOf(EVP_PKEY* key)
{
    return PkeyCtx(EVP_PKEY_CTX_new_from_pkey(CardCrypto::Context(), key, nullptr));
}

std::unique_ptr<EC_GROUP, GroupDeleter> Sm2Group()
{
    return std::unique_ptr<EC_GROUP, GroupDeleter>(
        EC_GROUP_new_by_curve_name_ex(CardCrypto::Context(), nullptr, NID_sm2));
}

int RsaBits(KeyType type)
{
    return type == KeyType::Rsa2048 ? 2048 : 1024;
}

// The uncompressed point D G, 04 || X || Y; empty when D is not in [1, order - 2].
Bytes Sm2PublicOf(const BIGNUM* d)
{
    auto group = Sm2Group();
    std::unique_ptr<BN_CTX, BnCtxDeleter> bc(BN_CTX_new_ex(CardCrypto::Context()));
    if (!group || !bc)
        return Bytes();
    Bn top = NewBn();
    if (!top || !BN_copy(top.get(), EC_GROUP_get0_order(group.get())) ||
        !BN_sub_word(top.get(), 1) || BN_is_zero(d) || BN_cmp(d, top.get()) >= 0)
        return Bytes();
    std::unique_ptr<EC_POINT, PointDeleter> q(EC_POINT_new(group.get()));
    Bytes pub(65);
    if (!q || EC_POINT_mul(group.get(), q.get(), d, nullptr, nullptr, bc.get()) != 1 ||
        EC_POINT_point2oct(group.get(), q.get(), POINT_CONVERSION_UNCOMPRESSED, pub.data(),
                           pub.size(), bc.get()) != pub.size())
        return Bytes();
    return pub;
}

// The pair from parameters built by `fill`; null when OpenSSL refuses them.
template <typename Fill>
std::shared_ptr<EVP_PKEY> FromData(const char* keyType, Fill fill)
{
    std::unique_ptr<OSSL_PARAM_BLD, BldDeleter> bld(OSSL_PARAM_BLD_new());
    if (!bld || !fill(bld.get()))
        return nullptr;
    std::unique_ptr<OSSL_PARAM, ParamsDeleter> params(OSSL_PARAM_BLD_to_param(bld.get()));
    PkeyCtx c(EVP_PKEY_CTX_new_from_name(CardCrypto::Context(), keyType, nullptr));
    EVP_PKEY* key = nullptr;
    if (!params || !c || EVP_PKEY_fromdata_init(c.get()) != 1 ||
        EVP_PKEY_fromdata(c.get(), &key, EVP_PKEY_KEYPAIR, params.get()) != 1)
        return nullptr;
    return Own(key);
}

std::shared_ptr<EVP_PKEY> RsaFromNumbers(KeyType type, const std::vector<Bytes>& v)
{
    if (v.size() != 7)
        return nullptr;
    Bn n = BnOf(v[0]), e = BnOf(v[1]), p = BnOf(v[2]), q = BnOf(v[3]);
    Bn dp = BnOf(v[4]), dq = BnOf(v[5]), qinv = BnOf(v[6]);
    Bn p1 = NewBn(), q1 = NewBn(), t = NewBn(), g = NewBn(), lcm = NewBn(), d = NewBn();
    std::unique_ptr<BN_CTX, BnCtxDeleter> bc(BN_CTX_new_ex(CardCrypto::Context()));
    if (!n || !e || !p || !q || !dp || !dq || !qinv || !p1 || !q1 || !t || !g || !lcm || !d || !bc)
        return nullptr;
    BN_CTX* x = bc.get();
    // n of the type's size, n = p q, e odd above 1.
    if (BN_num_bits(n.get()) != RsaBits(type) || !BN_mul(t.get(), p.get(), q.get(), x) ||
        BN_cmp(t.get(), n.get()) != 0 || !BN_is_odd(e.get()) || BN_is_one(e.get()))
        return nullptr;
    // dp e = 1 mod p - 1, dq e = 1 mod q - 1, qinv q = 1 mod p.
    if (!BN_sub(p1.get(), p.get(), BN_value_one()) || !BN_sub(q1.get(), q.get(), BN_value_one()) ||
        !BN_mod_mul(t.get(), dp.get(), e.get(), p1.get(), x) || !BN_is_one(t.get()) ||
        !BN_mod_mul(t.get(), dq.get(), e.get(), q1.get(), x) || !BN_is_one(t.get()) ||
        !BN_mod_mul(t.get(), qinv.get(), q.get(), p.get(), x) || !BN_is_one(t.get()))
        return nullptr;
    // d = e^-1 mod lcm(p - 1, q - 1); the import carries no d.
    if (!BN_gcd(g.get(), p1.get(), q1.get(), x) || !BN_mul(t.get(), p1.get(), q1.get(), x) ||
        !BN_div(lcm.get(), nullptr, t.get(), g.get(), x) ||
        !BN_mod_inverse(d.get(), e.get(), lcm.get(), x))
        return nullptr;
    return FromData("RSA",
                    [&](OSSL_PARAM_BLD* b)
                    {
                        return OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_N, n.get()) &&
                               OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_E, e.get()) &&
                               OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_D, d.get()) &&
                               OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()) &&
                               OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()) &&
                               OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get()) &&
                               OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get()) &&
                               OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_COEFFICIENT1,
                                                      qinv.get());
                    });
}

std::shared_ptr<EVP_PKEY> Sm2FromNumbers(const std::vector<Bytes>& v)
{
    if (v.size() != 3 || v[0].size() > 32 || v[1].size() > 32 || v[2].size() > 32)
        return nullptr;
    Bn d = BnOf(v[2]), x = BnOf(v[0]), y = BnOf(v[1]);
    if (!d || !x || !y)
        return nullptr;
    Bytes pub = Sm2PublicOf(d.get());
    Bytes given = Fixed(x.get(), 32), gy = Fixed(y.get(), 32);
    given.insert(given.begin(), 0x04);
    given.insert(given.end(), gy.begin(), gy.end());
    if (pub.empty() || pub != given)
        return nullptr;
    return FromData("SM2",
                    [&](OSSL_PARAM_BLD* b)
                    {
                        return OSSL_PARAM_BLD_push_utf8_string(b, OSSL_PKEY_PARAM_GROUP_NAME, "SM2",
                                                               0) &&
                               OSSL_PARAM_BLD_push_octet_string(b, OSSL_PKEY_PARAM_PUB_KEY,
                                                                pub.data(), pub.size()) &&
                               OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_PRIV_KEY, d.get());
                    });
}

Bytes BnParam(EVP_PKEY* key, const char* name)
{
    BIGNUM* b = nullptr;
    Bytes out;
    if (EVP_PKEY_get_bn_param(key, name, &b) == 1)
        out = Minimal(b);
    BN_clear_free(b);
    return out;
}

Bytes Sm2Point(EVP_PKEY* key)
{
    Bytes pub(65);
    size_t n = 0;
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size(), &n) !=
            1 ||
        n != 65 || pub[0] != 0x04)
        pub.clear();
    return pub;
}

// DER of a tag, its length and content.
void PutTlv(Bytes& out, uint8_t tag, const Bytes& content)
{
    out.push_back(tag);
    size_t n = content.size();
    if (n < 0x80)
        out.push_back(static_cast<uint8_t>(n));
    else if (n < 0x100)
    {
        out.push_back(0x81);
        out.push_back(static_cast<uint8_t>(n));
    }
    else
    {
        out.push_back(0x82);
        out.push_back(static_cast<uint8_t>(n >> 8));
        out.push_back(static_cast<uint8_t>(n));
    }
    out.insert(out.end(), content.begin(), content.end());
}

// A non-negative DER INTEGER's content from big-endian bytes.
Bytes IntegerContent(const uint8_t* p, size_t n)
{
    while (n > 1 && *p == 0)
        ++p, --n;
    Bytes c(p, p + n);
    if (c.empty() || c[0] & 0x80)
        c.insert(c.begin(), 0x00);
    return c;
}
}  // namespace

bool KeyTypeOfCode(uint8_t code, KeyType& type)
{
    switch (code)
    {
        case 0x01:
        case 0x02:
        case 0x04:
            type = static_cast<KeyType>(code);
            return true;
        default:
            return false;
    }
}

const char* KeyTypeName(KeyType type)
{
    switch (type)
    {
        case KeyType::Rsa1024:
            return "rsa1024";
        case KeyType::Rsa2048:
            return "rsa2048";
        case KeyType::Sm2:
            break;
    }
    return "sm2";
}

size_t KeyPair::Size() const
{
    return m_type == KeyType::Sm2 ? 32 : static_cast<size_t>(RsaBits(m_type) / 8);
}

Bytes KeyPair::PublicPart(int which) const
{
    if (IsRsa())
    {
        if (which != 1)
            return Bytes();
        Bytes n = BnParam(m_key.get(), OSSL_PKEY_PARAM_RSA_N);
        Bn b = BnOf(n);
        return Fixed(b.get(), Size());
    }
    Bytes pub = Sm2Point(m_key.get());
    if (pub.empty() || (which != 1 && which != 2))
        return Bytes();
    auto from = pub.begin() + 1 + (which - 1) * 32;
    return Bytes(from, from + 32);
}

bool KeyPair::RsaPrivate(const Bytes& block, Bytes& out) const
{
    out.clear();
    PkeyCtx c = CtxOf(m_key.get());
    size_t n = Size();
    Bytes result(n);
    bool ok = IsRsa() && block.size() == n && c && EVP_PKEY_decrypt_init(c.get()) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(c.get(), RSA_NO_PADDING) == 1 &&
              EVP_PKEY_decrypt(c.get(), result.data(), &n, block.data(), block.size()) == 1 &&
              n == Size();
    if (ok)
        out.swap(result);
    Wipe(result);
    return ok;
}

bool KeyPair::Sm2Sign(const Bytes& e, Bytes& rs) const
{
    rs.clear();
    PkeyCtx c = CtxOf(m_key.get());
    Bytes der(80);
    size_t n = der.size();
    if (IsRsa() || e.size() != 32 || !c || EVP_PKEY_sign_init(c.get()) != 1 ||
        EVP_PKEY_sign(c.get(), der.data(), &n, e.data(), e.size()) != 1)
        return false;
    const unsigned char* p = der.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(n));
    if (!sig)
        return false;
    Bytes r = Fixed(ECDSA_SIG_get0_r(sig), 32), s = Fixed(ECDSA_SIG_get0_s(sig), 32);
    ECDSA_SIG_free(sig);
    if (r.empty() || s.empty())
        return false;
    rs = r;
    rs.insert(rs.end(), s.begin(), s.end());
    return true;
}

bool KeyPair::Sm2Decrypt(const Bytes& ciphertext, Bytes& plain) const
{
    plain.clear();
    if (IsRsa() || ciphertext.size() < 97)
        return false;
    // OpenSSL takes the DER form: SEQUENCE { x1, y1, C3, C2 }.
    const uint8_t* c = ciphertext.data();
    Bytes body, der;
    PutTlv(body, 0x02, IntegerContent(c, 32));
    PutTlv(body, 0x02, IntegerContent(c + 32, 32));
    PutTlv(body, 0x04, Bytes(c + 64, c + 96));
    PutTlv(body, 0x04, Bytes(c + 96, c + ciphertext.size()));
    PutTlv(der, 0x30, body);
    PkeyCtx ctx = CtxOf(m_key.get());
    size_t n = 0;
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_decrypt(ctx.get(), nullptr, &n, der.data(), der.size()) != 1)
        return false;
    Bytes out(n);
    if (EVP_PKEY_decrypt(ctx.get(), out.data(), &n, der.data(), der.size()) != 1)
    {
        Wipe(out);
        return false;
    }
    out.resize(n);
    plain.swap(out);
    return true;
}

Bytes KeyPair::Sm2Z(const Bytes& id) const
{
    Bytes pub = IsRsa() ? Bytes() : Sm2Point(m_key.get());
    auto group = Sm2Group();
    std::unique_ptr<BN_CTX, BnCtxDeleter> bc(BN_CTX_new_ex(CardCrypto::Context()));
    Bn p = NewBn(), a = NewBn(), b = NewBn(), gx = NewBn(), gy = NewBn();
    if (pub.empty() || id.size() > 8191 || !group || !bc || !p || !a || !b || !gx || !gy ||
        EC_GROUP_get_curve(group.get(), p.get(), a.get(), b.get(), bc.get()) != 1 ||
        EC_POINT_get_affine_coordinates(group.get(), EC_GROUP_get0_generator(group.get()), gx.get(),
                                        gy.get(), bc.get()) != 1)
        return Bytes();
    Bytes in;
    PutBe16(in, static_cast<unsigned>(id.size() * 8));
    in.insert(in.end(), id.begin(), id.end());
    for (const BIGNUM* v : {a.get(), b.get(), gx.get(), gy.get()})
    {
        Bytes f = Fixed(v, 32);
        in.insert(in.end(), f.begin(), f.end());
    }
    in.insert(in.end(), pub.begin() + 1, pub.end());
    return CardCrypto::Digest("SM3", in);
}

bool KeyPair::Check() const
{
    PkeyCtx c = CtxOf(m_key.get());
    return c && EVP_PKEY_pairwise_check(c.get()) == 1;
}

std::vector<Bytes> KeyPair::Numbers() const
{
    std::vector<Bytes> v;
    EVP_PKEY* k = m_key.get();
    if (IsRsa())
    {
        for (const char* name :
             {OSSL_PKEY_PARAM_RSA_N, OSSL_PKEY_PARAM_RSA_E, OSSL_PKEY_PARAM_RSA_FACTOR1,
              OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_EXPONENT1,
              OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1})
            v.push_back(BnParam(k, name));
        return v;
    }
    Bytes pub = Sm2Point(k);
    if (pub.empty())
        return v;
    v.emplace_back(pub.begin() + 1, pub.begin() + 33);
    v.emplace_back(pub.begin() + 33, pub.end());
    v.push_back(BnParam(k, OSSL_PKEY_PARAM_PRIV_KEY));
    return v;
}

std::shared_ptr<KeyPair> KeyPair::FromNumbers(KeyType type, uint8_t usage,
                                              const std::vector<Bytes>& numbers)
{
    std::shared_ptr<EVP_PKEY> key =
        type == KeyType::Sm2 ? Sm2FromNumbers(numbers) : RsaFromNumbers(type, numbers);
    return key ? std::make_shared<KeyPair>(type, usage, key) : nullptr;
}

std::shared_ptr<KeyPair> KeyPair::Generate(KeyType type, uint8_t usage)
{
    const bool sm2 = type == KeyType::Sm2;
    PkeyCtx c(EVP_PKEY_CTX_new_from_name(CardCrypto::Context(), sm2 ? "SM2" : "RSA", nullptr));
    EVP_PKEY* key = nullptr;
    if (!c || EVP_PKEY_keygen_init(c.get()) != 1)
        return nullptr;
    bool ok = sm2 ? EVP_PKEY_CTX_set_group_name(c.get(), "SM2") == 1
                  : EVP_PKEY_CTX_set_rsa_keygen_bits(c.get(), RsaBits(type)) == 1;
    if (!ok || EVP_PKEY_generate(c.get(), &key) != 1)
        return nullptr;
    return std::make_shared<KeyPair>(type, usage, Own(key));
}

const KeyPair* CardKeyPairs::Find(int n) const
{
    return n >= 0 && n < kPairs ? m_pairs[n].get() : nullptr;
}

void CardKeyPairs::Store(int n, std::shared_ptr<KeyPair> pair)
{
    if (n >= 0 && n < kPairs)
        m_pairs[n] = std::move(pair);
}

void CardKeyPairs::Erase(int n)
{
    Store(n, nullptr);
}

void CardKeyPairs::EraseAll()
{
    for (auto& p : m_pairs)
        p.reset();
    ImportCancel();
}

std::string CardKeyPairs::Summary() const
{
    std::string out;
    for (int n = 0; n < kPairs; ++n)
    {
        if (!m_pairs[n])
            continue;
        char head[8];
        snprintf(head, sizeof head, "%02d:", n);
        out += (out.empty() ? "" : " ") + std::string(head) + KeyTypeName(m_pairs[n]->Type());
    }
    return out;
}

void CardKeyPairs::ImportStart(int n, KeyType type, uint8_t usage)
{
    ImportCancel();
    m_import.active = true;
    m_import.n = n;
    m_import.type = type;
    m_import.usage = usage;
}

CardKeyPairs::Part CardKeyPairs::ImportPart(uint8_t code, const Bytes& value)
{
    static const uint8_t rsa[] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40};
    static const uint8_t sm2[] = {0x01, 0x02, 0x04};
    const bool isSm2 = m_import.type == KeyType::Sm2;
    bool known = false;
    for (uint8_t c : isSm2 ? Bytes(sm2, sm2 + 3) : Bytes(rsa, rsa + 7))
        known = known || c == code;
    if (!known)
        return Part::Unknown;
    // The modulus (and e) at most the key's size; the other parts half of it.
    size_t k = isSm2 ? 32 : static_cast<size_t>(RsaBits(m_import.type) / 8);
    size_t limit = isSm2 || code <= 0x02 ? k : k / 2;
    if (value.size() > limit)
        return Part::TooLong;
    Wipe(m_import.parts[code]);
    m_import.parts[code] = value;
    return Part::Taken;
}

bool CardKeyPairs::ImportEnd()
{
    const bool isSm2 = m_import.type == KeyType::Sm2;
    const size_t count = isSm2 ? 3 : 7;
    std::vector<Bytes> numbers;
    for (size_t i = 0; i < count; ++i)
    {
        auto it = m_import.parts.find(static_cast<uint8_t>(1u << i));
        if (it == m_import.parts.end())
            break;
        numbers.push_back(it->second);
    }
    std::shared_ptr<KeyPair> pair;
    if (m_import.active && numbers.size() == count)
        pair = KeyPair::FromNumbers(m_import.type, m_import.usage, numbers);
    for (Bytes& b : numbers)
        Wipe(b);
    const int n = m_import.n;
    ImportCancel();
    if (!pair)
        return false;
    Store(n, pair);
    return true;
}

void CardKeyPairs::ImportCancel()
{
    for (auto& part : m_import.parts)
        Wipe(part.second);
    m_import = Import();
}

void CardKeyPairs::Write(std::vector<std::string>& lines) const
{
    for (int n = 0; n < kPairs; ++n)
    {
        if (!m_pairs[n])
            continue;
        char head[32];
        snprintf(head, sizeof head, "%s %02d %s %02X", Kind(), n, KeyTypeName(m_pairs[n]->Type()),
                 m_pairs[n]->Usage());
        std::string line = head;
        std::vector<Bytes> numbers = m_pairs[n]->Numbers();
        for (Bytes& b : numbers)
        {
            line += " " + ToHex(b);
            Wipe(b);
        }
        lines.push_back(line);
    }
}

bool CardKeyPairs::Read(const std::vector<std::string>& words, std::string& error)
{
    error = "is not \"keypair N rsa1024|rsa2048|sm2 USAGE HEX...\" of a pair that checks";
    if (words.size() < 4 || words[1].size() != 2 || words[1][0] < '0' || words[1][0] > '9' ||
        words[1][1] < '0' || words[1][1] > '9')
        return false;
    int n = (words[1][0] - '0') * 10 + (words[1][1] - '0');
    KeyType type = KeyType::Sm2;
    if (words[2] == "rsa1024")
        type = KeyType::Rsa1024;
    else if (words[2] == "rsa2048")
        type = KeyType::Rsa2048;
    else if (words[2] != "sm2")
        return false;
    Bytes usage;
    if (n >= kPairs || words[3].size() != 2 || !FromHex(words[3], usage))
        return false;
    std::vector<Bytes> numbers(words.size() - 4);
    bool ok = true;
    for (size_t i = 4; i < words.size() && ok; ++i)
        ok = FromHex(words[i], numbers[i - 4]);
    std::shared_ptr<KeyPair> pair = ok ? KeyPair::FromNumbers(type, usage[0], numbers) : nullptr;
    for (Bytes& b : numbers)
        Wipe(b);
    if (!pair)
        return false;
    m_pairs[n] = pair;
    error.clear();
    return true;
}
}  // namespace keysim
