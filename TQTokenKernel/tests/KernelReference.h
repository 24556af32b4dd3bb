// Reference computations of the kernel's tests, by OpenSSL 3 (single DES from
// its legacy provider, in a library context of the tests' own).
#ifndef TQ_KERNEL_REFERENCE_H
#define TQ_KERNEL_REFERENCE_H

#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "TestHex.h"

namespace kref
{
using Bytes = std::vector<unsigned char>;

// The context is built on the first call and kept for the life of the process; C++ runs that
// initialisation once even when several threads arrive together. Providers loaded into it do not
// change the default library context.
inline OSSL_LIB_CTX* context()
{
    static OSSL_LIB_CTX* ctx = []
    {
        OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
        // Once a provider is loaded explicitly into a context, OpenSSL no longer falls back to its
        // default provider there. "default" therefore has to be named beside "legacy", or SHA1 and
        // AES would not be found.
        OSSL_PROVIDER_load(c, "default");
        OSSL_PROVIDER_load(c, "legacy");
        return c;
    }();
    return ctx;
}

inline Bytes digest(const char* name, const Bytes& data)
{
    EVP_MD* md = EVP_MD_fetch(context(), name, nullptr);
    if (md == nullptr)
        throw std::runtime_error(std::string("no digest ") + name);
    // Sized for the largest digest, then cut to the length reported: 20 bytes for SHA1, 16 for
    // MD5.
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr);
    EVP_MD_free(md);
    out.resize(len);
    return out;
}

inline Bytes md5(const Bytes& data)
{
    return digest("MD5", data);
}

inline Bytes sha1(const Bytes& data)
{
    return digest("SHA1", data);
}

// One pass of an OpenSSL cipher ("DES-ECB", "DES-CBC", "DES-EDE-ECB",
// "AES-128-ECB", "SM4-ECB", ...), with PKCS#7 padding or without.
inline Bytes cipher(bool encrypt, const char* cipherName, const Bytes& key, const Bytes& iv,
                    const Bytes& in, bool padding)
{
    EVP_CIPHER* c = EVP_CIPHER_fetch(context(), cipherName, nullptr);
    if (c == nullptr)
        throw std::runtime_error(std::string("no cipher ") + cipherName);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // An empty iv is passed as null, which suits the ECB modes. The key's length is not passed on,
    // so the key must be as long as the cipher reads, 8 bytes for DES-ECB.
    EVP_CipherInit_ex(ctx, c, nullptr, key.data(), iv.empty() ? nullptr : iv.data(),
                      encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx, padding ? 1 : 0);
    // The extra room covers a padding block. With padding, 24 bytes under DES come out as 32;
    // without it they stay 24.
    Bytes out(in.size() + 32);
    int n = 0, m = 0;
    EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
    EVP_CipherFinal_ex(ctx, out.data() + n, &m);
    out.resize(static_cast<size_t>(n + m));
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(c);
    return out;
}

// Without padding.
inline Bytes encrypt(const char* cipherName, const Bytes& key, const Bytes& iv, const Bytes& in)
{
    return cipher(true, cipherName, key, iv, in, false);
}

inline Bytes decrypt(const char* cipherName, const Bytes& key, const Bytes& iv, const Bytes& in)
{
    return cipher(false, cipherName, key, iv, in, false);
}

inline Bytes desEcb(const Bytes& key, const Bytes& in)
{
    return encrypt("DES-ECB", key, {}, in);
}

inline Bytes random(size_t n)
{
    Bytes b(n);
    RAND_bytes(b.data(), static_cast<int>(n));
    return b;
}

inline Bytes bytes(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

inline Bytes concat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The caller keeps at + n within b; the range is not checked.
inline Bytes slice(const Bytes& b, size_t at, size_t n)
{
    return Bytes(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + n));
}

// The 0x80 is added even when b already fills its blocks: with block 8, 5 bytes become 8 and 8
// bytes become 16.
inline Bytes pad80(Bytes b, size_t block)
{
    b.push_back(0x80);
    while (b.size() % block != 0)
        b.push_back(0);
    return b;
}

inline std::string hex(const Bytes& b)
{
    return tqtest::toHex(b, true);
}

inline Bytes unhex(const std::string& s)
{
    return tqtest::fromHex(s);
}
}  // namespace kref

#endif
