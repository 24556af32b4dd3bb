// The host's side of the key's protocols, written for the tests from the wire
// formats with OpenSSL alone, so that every exchange with the simulator is
// checked by code that shares nothing with it.
#ifndef KEYSIM_HOST_REFERENCE_H
#define KEYSIM_HOST_REFERENCE_H

#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "TestHex.h"

namespace hostref
{
using Bytes = std::vector<uint8_t>;
using Transmit = std::function<Bytes(const Bytes&)>;

inline Bytes Hex(const std::string& text)
{
    return tqtest::fromHex(text);
}

inline std::string ToHex(const Bytes& b)
{
    return tqtest::toHex(b, true);
}

inline Bytes Cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline uint16_t Sw(const Bytes& answer)
{
    return answer.size() < 2
               ? 0
               : static_cast<uint16_t>(answer[answer.size() - 2] << 8 | answer[answer.size() - 1]);
}

inline Bytes Data(const Bytes& answer)
{
    return answer.size() < 2 ? Bytes() : Bytes(answer.begin(), answer.end() - 2);
}

inline Bytes ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A library context of the tests' own, with the legacy provider for single DES.
inline OSSL_LIB_CTX* Ctx()
{
    static OSSL_LIB_CTX* ctx = []
    {
        OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
        OSSL_PROVIDER_load(c, "default");
        OSSL_PROVIDER_load(c, "legacy");
        return c;
    }();
    return ctx;
}

inline bool Des(bool encrypt, const Bytes& key, const Bytes& in, Bytes& out)
{
    static EVP_CIPHER* des = EVP_CIPHER_fetch(Ctx(), "DES-ECB", nullptr);
    out.assign(in.size() + 8, 0);
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int n1 = 0, n2 = 0;
    bool ok = des && key.size() == 8 &&
              EVP_CipherInit_ex2(c, des, key.data(), nullptr, encrypt, nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(c, 0) == 1 &&
              EVP_CipherUpdate(c, out.data(), &n1, in.data(), static_cast<int>(in.size())) == 1 &&
              EVP_CipherFinal_ex(c, out.data() + n1, &n2) == 1;
    EVP_CIPHER_CTX_free(c);
    out.resize(ok ? static_cast<size_t>(n1 + n2) : 0);
    return ok;
}

// Secure messaging as the host sends it: E0 2B 00 00, extended Lc, the DES-ECB
// encryption of (length LE16 || command || 80 00..), extended Le 00 00.
inline Bytes Wrap(const Bytes& key, const Bytes& command, uint8_t padByte = 0x80)
{
    Bytes p = {static_cast<uint8_t>(command.size()), static_cast<uint8_t>(command.size() >> 8)};
    p = Cat(p, command);
    p.push_back(padByte);
    while (p.size() % 8)
        p.push_back(0);
    Bytes c;
    Des(true, key, p, c);
    Bytes out = {0xE0,
                 0x2B,
                 0x00,
                 0x00,
                 0x00,
                 static_cast<uint8_t>(c.size() >> 8),
                 static_cast<uint8_t>(c.size())};
    out = Cat(out, c);
    out.push_back(0);
    out.push_back(0);
    return out;
}

// The inner answer (data and the card's status word); false when it does not open.
inline bool Unwrap(const Bytes& key, const Bytes& answer, Bytes& inner)
{
    inner.clear();
    if (answer.size() < 10 || (answer.size() - 2) % 8)
        return false;
    Bytes p;
    if (!Des(false, key, Bytes(answer.begin(), answer.end() - 2), p))
        return false;
    size_t end = p.size();
    while (end > 0 && p[end - 1] == 0)
        --end;
    if (end == 0 || p[end - 1] != 0x80)
        return false;
    size_t m = static_cast<size_t>(p[0] | p[1] << 8);
    if (m + 2 != end - 1)
        return false;
    inner.assign(p.begin() + 2, p.begin() + 2 + static_cast<long>(m));
    return true;
}

// The device certificate as the kernel reads it: the length, then pieces of 255.
inline Bytes ReadDeviceCert(const Transmit& tx)
{
    Bytes a = tx(Hex("C01A0000020001 02"));
    if (Sw(a) != 0x9000 || a.size() != 4)
        return Bytes();
    size_t length = static_cast<size_t>(a[0] << 8 | a[1]);
    Bytes cert;
    for (size_t off = 2; cert.size() < length;)
    {
        size_t left = length - cert.size();
        uint8_t le = static_cast<uint8_t>(left >= 255 ? 255 : left);
        Bytes cmd = {
            0xC0, 0x1A, static_cast<uint8_t>(off >> 8), static_cast<uint8_t>(off), 0x02, 0x00,
            0x01, le};
        Bytes piece = tx(cmd);
        if (Sw(piece) != 0x9000 || piece.size() != le + 2u)
            return Bytes();
        cert = Cat(cert, Data(piece));
        off += le;
    }
    return cert;
}

inline EVP_PKEY* PublicKeyOf(const Bytes& certDer)
{
    const unsigned char* p = certDer.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(certDer.size()));
    EVP_PKEY* k = x ? X509_get_pubkey(x) : nullptr;
    X509_free(x);
    return k;
}

struct Negotiation
{
    Bytes command;    // what was sent
    Bytes answer;     // what came back
    Bytes r;          // the host's random
    Bytes decrypted;  // R || K || S
    bool echoOk = false;
    bool signatureOk = false;
    Bytes sessionKey;  // K, when both checks passed
};

// The session-key negotiation as the host runs it, checked with OpenSSL: the
// echo of R and the device key's PKCS#1 v1.5 SHA-1 signature over R || K.
inline Negotiation Negotiate(const Transmit& tx, const Bytes& certDer, size_t blockBytes = 8)
{
    Negotiation n;
    n.r.assign(blockBytes, 0);
    RAND_bytes(n.r.data(), static_cast<int>(n.r.size()));
    EVP_PKEY* pub = PublicKeyOf(certDer);
    EVP_PKEY_CTX* ec = pub ? EVP_PKEY_CTX_new(pub, nullptr) : nullptr;
    Bytes block(128);
    size_t bn = block.size();
    bool ok = ec && EVP_PKEY_encrypt_init(ec) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(ec, RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_encrypt(ec, block.data(), &bn, n.r.data(), n.r.size()) == 1 && bn == 128;
    EVP_PKEY_CTX_free(ec);
    n.command = Cat(Hex("C01C010084 00010180"), block);
    n.command.push_back(0x90);
    if (ok)
        n.answer = tx(n.command);
    Bytes key8(n.r.begin(), n.r.begin() + 8);
    if (ok && Sw(n.answer) == 0x9000 && n.answer.size() == 146 &&
        Des(false, key8, Data(n.answer), n.decrypted) && n.decrypted.size() == 144)
    {
        n.echoOk = std::equal(n.r.begin(), n.r.begin() + 8, n.decrypted.begin());
        Bytes rk(n.decrypted.begin(), n.decrypted.begin() + 16);
        Bytes s(n.decrypted.begin() + 16, n.decrypted.end());
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        n.signatureOk = EVP_DigestVerifyInit(md, nullptr, EVP_sha1(), nullptr, pub) == 1 &&
                        EVP_DigestVerify(md, s.data(), s.size(), rk.data(), rk.size()) == 1;
        EVP_MD_CTX_free(md);
        if (n.echoOk && n.signatureOk)
            n.sessionKey.assign(n.decrypted.begin() + 8, n.decrypted.begin() + 16);
    }
    EVP_PKEY_free(pub);
    return n;
}

// The host channel's answer handling: 61 xx appends a GET RESPONSE, 6C xx
// fetches the answer with GET RESPONSE, 90 FD polls with E0 C0 00 00 00.
// Every exchange is counted; `wrapKey` non-empty wraps each command.
struct ChannelResult
{
    Bytes answer;
    std::vector<uint16_t> statusWords;  // of every exchange, in order
    bool ok = true;
};

inline ChannelResult Channel(const Transmit& tx, const Bytes& command, const Bytes& wrapKey = {})
{
    ChannelResult r;
    auto once = [&](const Bytes& cmd)
    {
        Bytes a = tx(wrapKey.empty() ? cmd : Wrap(wrapKey, cmd));
        if (!wrapKey.empty())
        {
            Bytes inner;
            if (!Unwrap(wrapKey, a, inner))
                r.ok = false;
            a = inner;
        }
        r.statusWords.push_back(Sw(a));
        return a;
    };
    Bytes kept;
    Bytes a = once(command);
    for (int guard = 0; guard < 1000 && r.ok; ++guard)
    {
        uint16_t sw = Sw(a);
        if ((sw >> 8) == 0x6C)
            a = once({0x00, 0xC0, 0x00, 0x00, static_cast<uint8_t>(sw)});
        else if (sw == 0x90FD)
            a = once(Hex("E0C0000000"));
        else if ((sw >> 8) == 0x61)
        {
            kept = Cat(kept, Data(a));
            a = once({0x00, 0xC0, 0x00, 0x00, static_cast<uint8_t>(sw)});
        }
        else
            break;
    }
    r.answer = Cat(kept, a);
    return r;
}
}  // namespace hostref

#endif
