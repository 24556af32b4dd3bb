#include "CardCrypto.h"

#include <fstream>
#include <iterator>
#include <mutex>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace keysim
{
namespace
{
struct Library
{
    OSSL_LIB_CTX* ctx = nullptr;
    EVP_CIPHER* des = nullptr;
    EVP_MD* sha1 = nullptr;
};

// Kept for the life of the process; single DES lives in the legacy provider.
const Library& Lib()
{
    static Library lib;
    static std::once_flag once;
    std::call_once(once,
                   []
                   {
                       lib.ctx = OSSL_LIB_CTX_new();
                       if (!lib.ctx)
                           return;
                       OSSL_PROVIDER_load(lib.ctx, "default");
                       OSSL_PROVIDER_load(lib.ctx, "legacy");
                       lib.des = EVP_CIPHER_fetch(lib.ctx, "DES-ECB", nullptr);
                       lib.sha1 = EVP_MD_fetch(lib.ctx, "SHA1", nullptr);
                   });
    return lib;
}

bool ReadFile(const std::string& path, Bytes& out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}
}  // namespace

namespace CardCrypto
{
OSSL_LIB_CTX* Context()
{
    return Lib().ctx;
}

Bytes Random(size_t count)
{
    Bytes out(count);
    if (count && RAND_bytes_ex(Lib().ctx, out.data(), count, 0) != 1)
        out.clear();
    return out;
}

bool DesEcb(bool encrypt, const Bytes& key, const Bytes& input, Bytes& output)
{
    output.clear();
    const Library& lib = Lib();
    if (!lib.des || key.size() != 8 || input.size() % 8 != 0)
        return false;
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    if (!c)
        return false;
    Bytes out(input.size() + 8);
    int n1 = 0, n2 = 0;
    bool ok =
        EVP_CipherInit_ex2(c, lib.des, key.data(), nullptr, encrypt ? 1 : 0, nullptr) == 1 &&
        EVP_CIPHER_CTX_set_padding(c, 0) == 1 &&
        EVP_CipherUpdate(c, out.data(), &n1, input.data(), static_cast<int>(input.size())) == 1 &&
        EVP_CipherFinal_ex(c, out.data() + n1, &n2) == 1;
    EVP_CIPHER_CTX_free(c);
    if (ok)
    {
        out.resize(static_cast<size_t>(n1 + n2));
        output.swap(out);
    }
    Wipe(out);
    return ok;
}

Bytes Sha1(const Bytes& data)
{
    Bytes out(20);
    unsigned int n = 0;
    if (!Lib().sha1 ||
        EVP_Digest(data.data(), data.size(), out.data(), &n, Lib().sha1, nullptr) != 1)
        out.clear();
    return out;
}

Bytes Digest(const char* name, const Bytes& data)
{
    EVP_MD* md = EVP_MD_fetch(Lib().ctx, name, nullptr);
    Bytes out(md ? static_cast<size_t>(EVP_MD_get_size(md)) : 0);
    unsigned int n = 0;
    if (!md || EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr) != 1)
        out.clear();
    EVP_MD_free(md);
    return out;
}

bool Cipher(const char* name, bool encrypt, const Bytes& key, const Bytes& input, Bytes& output)
{
    output.clear();
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(Lib().ctx, name, nullptr);
    EVP_CIPHER_CTX* c = cipher ? EVP_CIPHER_CTX_new() : nullptr;
    Bytes out(input.size() + 32);
    int n1 = 0, n2 = 0;
    bool ok =
        c && key.size() == static_cast<size_t>(EVP_CIPHER_get_key_length(cipher)) &&
        EVP_CipherInit_ex2(c, cipher, key.data(), nullptr, encrypt ? 1 : 0, nullptr) == 1 &&
        EVP_CIPHER_CTX_set_padding(c, 0) == 1 &&
        EVP_CipherUpdate(c, out.data(), &n1, input.data(), static_cast<int>(input.size())) == 1 &&
        EVP_CipherFinal_ex(c, out.data() + n1, &n2) == 1;
    EVP_CIPHER_CTX_free(c);
    EVP_CIPHER_free(cipher);
    if (ok)
    {
        out.resize(static_cast<size_t>(n1 + n2));
        output.swap(out);
    }
    Wipe(out);
    return ok;
}

void SetOddParity(Bytes& key)
{
    for (uint8_t& b : key)
    {
        int ones = __builtin_popcount(b & 0xFE);
        b = static_cast<uint8_t>((b & 0xFE) | (ones % 2 == 0 ? 1 : 0));
    }
}
}  // namespace CardCrypto

DeviceCredential::DeviceCredential() = default;

DeviceCredential::~DeviceCredential()
{
    EVP_PKEY_free(m_key);
}

bool DeviceCredential::Load(const std::string& certDerPath, const std::string& keyPemPath,
                            std::string& error)
{
    Bytes cert;
    if (!ReadFile(certDerPath, cert) || cert.empty())
    {
        error = "cannot read device certificate " + certDerPath;
        return false;
    }
    const unsigned char* p = cert.data();
    X509* x = X509_new_ex(Lib().ctx, nullptr);
    if (x && !d2i_X509(&x, &p, static_cast<long>(cert.size())))
        x = nullptr;  // d2i_X509 frees the object it was given on failure
    if (!x || p != cert.data() + cert.size())
    {
        X509_free(x);
        error = "device certificate is not one DER certificate: " + certDerPath;
        return false;
    }
    BIO* bio = BIO_new_file(keyPemPath.c_str(), "r");
    EVP_PKEY* key =
        bio ? PEM_read_bio_PrivateKey_ex(bio, nullptr, nullptr, nullptr, Lib().ctx, nullptr)
            : nullptr;
    BIO_free(bio);
    bool ok = key && EVP_PKEY_is_a(key, "RSA") && X509_check_private_key(x, key) == 1;
    X509_free(x);
    if (!ok)
    {
        EVP_PKEY_free(key);
        error = "device key " + keyPemPath + " is not the RSA key of " + certDerPath;
        return false;
    }
    EVP_PKEY_free(m_key);
    m_key = key;
    m_cert.swap(cert);
    return true;
}

int DeviceCredential::KeyBits() const
{
    return m_key ? EVP_PKEY_get_bits(m_key) : 0;
}

bool DeviceCredential::DecryptPkcs1(const Bytes& block, Bytes& plain) const
{
    plain.clear();
    if (!m_key)
        return false;
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_pkey(Lib().ctx, m_key, nullptr);
    size_t n = 0;
    bool ok = c && EVP_PKEY_decrypt_init(c) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_decrypt(c, nullptr, &n, block.data(), block.size()) == 1;
    if (ok)
    {
        plain.resize(n);
        ok = EVP_PKEY_decrypt(c, plain.data(), &n, block.data(), block.size()) == 1;
        plain.resize(ok ? n : 0);
    }
    EVP_PKEY_CTX_free(c);
    return ok;
}

bool DeviceCredential::SignSha1(const Bytes& data, Bytes& signature) const
{
    signature.clear();
    if (!m_key)
        return false;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pc = nullptr;
    size_t n = 0;
    bool ok = md &&
              EVP_DigestSignInit_ex(md, &pc, "SHA1", Lib().ctx, nullptr, m_key, nullptr) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(pc, RSA_PKCS1_PADDING) == 1 &&
              EVP_DigestSign(md, nullptr, &n, data.data(), data.size()) == 1;
    if (ok)
    {
        signature.resize(n);
        ok = EVP_DigestSign(md, signature.data(), &n, data.data(), data.size()) == 1;
        signature.resize(ok ? n : 0);
    }
    EVP_MD_CTX_free(md);
    return ok;
}
}  // namespace keysim
