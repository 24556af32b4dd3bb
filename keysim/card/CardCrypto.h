// The card's cryptography, all of it OpenSSL 3 in a library context of its own
// (default and legacy providers), so loading the simulator into a test process
// changes nothing in that process's OpenSSL setup.
#ifndef KEYSIM_CARD_CRYPTO_H
#define KEYSIM_CARD_CRYPTO_H

#include <memory>
#include <string>

#include "Bytes.h"

typedef struct evp_pkey_st EVP_PKEY;
typedef struct ossl_lib_ctx_st OSSL_LIB_CTX;

namespace keysim
{
namespace CardCrypto
{
// The card's library context, for the key pairs' arithmetic.
OSSL_LIB_CTX* Context();

// Random bytes of the card (GET CHALLENGE, session keys).
Bytes Random(size_t count);

// Single DES in ECB mode without padding; the input must be whole blocks.
bool DesEcb(bool encrypt, const Bytes& key, const Bytes& input, Bytes& output);

Bytes Sha1(const Bytes& data);

// A digest of the library context by name ("MD5", "SHA1", ...); empty on failure.
Bytes Digest(const char* name, const Bytes& data);

// A block cipher of the library context by name ("DES-EDE-ECB", ...) without
// padding; the input must be whole blocks.
bool Cipher(const char* name, bool encrypt, const Bytes& key, const Bytes& input, Bytes& output);

// SM3 finished from a chaining value: `state` (32 bytes) after `processed`
// bytes (a multiple of 64), then the `tail`; empty when the sizes do not fit.
Bytes Sm3Complete(const Bytes& state, uint64_t processed, const Bytes& tail);

// Sets the low bit of each byte so that every byte has odd parity.
void SetOddParity(Bytes& key);
}  // namespace CardCrypto

// The key pair and certificate the key proves itself with.
class DeviceCredential
{
public:
    DeviceCredential();
    ~DeviceCredential();
    DeviceCredential(const DeviceCredential&) = delete;
    DeviceCredential& operator=(const DeviceCredential&) = delete;

    // Reads a DER certificate and a PEM private key and checks that they belong together.
    bool Load(const std::string& certDerPath, const std::string& keyPemPath, std::string& error);

    const Bytes& CertificateDer() const { return m_cert; }
    int KeyBits() const;

    // RSA with PKCS#1 v1.5 block type 2 removal; false on a block that does not open.
    bool DecryptPkcs1(const Bytes& block, Bytes& plain) const;
    // PKCS#1 v1.5 signature (block type 1 over the SHA-1 DigestInfo).
    bool SignSha1(const Bytes& data, Bytes& signature) const;

private:
    Bytes m_cert;
    EVP_PKEY* m_key = nullptr;
};
}  // namespace keysim

#endif
