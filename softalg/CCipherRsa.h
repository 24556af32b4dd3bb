// RSA (0x20000): a public half and a private half, chosen at Init by the size
// of the key blob (520-byte R_RSA_PUBLIC_KEY or 1416-byte R_RSA_PRIVATE_KEY).
// Padding 0 is the raw operation, 6 PKCS#1 v1.5.
#ifndef TQ_SOFTALG_CCIPHER_RSA_H
#define TQ_SOFTALG_CCIPHER_RSA_H

#include <vector>

#include <mbedtls/rsa.h>

#include "CCipher.h"

// What the two halves share: the context, the direction and padding, and the
// bytes that CipherUpdate collects for CipherFinal.
class CCipherRsaHalf : public CCipher
{
public:
    unsigned long Cipher(const unsigned char* in, unsigned long inLen, unsigned char* out,
                         unsigned long* outLen) override;
    unsigned long CipherUpdate(const unsigned char* in, unsigned long inLen, unsigned char* out,
                               unsigned long* outLen) override;
    unsigned long CipherFinal(const unsigned char* in, unsigned long inLen, unsigned char* out,
                              unsigned long* outLen) override;
    unsigned long GenKey(unsigned char* pubOut, unsigned char* privOut) override;
    ~CCipherRsaHalf() override;

protected:
    explicit CCipherRsaHalf(bool isPrivate);
    // Reads the blob's modulus (k bytes) and exponent into a fresh context.
    bool LoadPublicPart(const unsigned char* blob);
    bool Finish();
    void Reset();

    bool m_bPrivate;
    unsigned long m_ulDirection = 0;
    unsigned long m_ulPadding = 0;
    unsigned long m_ulModulusLen = 0;  // k
    bool m_bKeyed = false;
    mbedtls_rsa_context m_rsa;
    std::vector<unsigned char> m_collected;

private:
    long RunOperation(const unsigned char* in, unsigned long inLen, unsigned char* out,
                      unsigned long* outLen);
};

class CCipherRsaPub : public CCipherRsaHalf
{
public:
    CCipherRsaPub() : CCipherRsaHalf(false) {}
    unsigned long Init(unsigned long mode, const unsigned char* key, unsigned long keyLen,
                       const unsigned char* iv, unsigned long ivLen, unsigned long bEncrypt,
                       unsigned long padding) override;
};

class CCipherRsaPri : public CCipherRsaHalf
{
public:
    CCipherRsaPri() : CCipherRsaHalf(true) {}
    unsigned long Init(unsigned long mode, const unsigned char* key, unsigned long keyLen,
                       const unsigned char* iv, unsigned long ivLen, unsigned long bEncrypt,
                       unsigned long padding) override;
};

class CCipherRsa : public CCipher
{
public:
    unsigned long Init(unsigned long mode, const unsigned char* key, unsigned long keyLen,
                       const unsigned char* iv, unsigned long ivLen, unsigned long bEncrypt,
                       unsigned long padding) override;
    unsigned long Cipher(const unsigned char* in, unsigned long inLen, unsigned char* out,
                         unsigned long* outLen) override;
    unsigned long CipherUpdate(const unsigned char* in, unsigned long inLen, unsigned char* out,
                               unsigned long* outLen) override;
    unsigned long CipherFinal(const unsigned char* in, unsigned long inLen, unsigned char* out,
                              unsigned long* outLen) override;
    unsigned long GenKey(unsigned char* pubOut, unsigned char* privOut) override;

private:
    CCipherRsaPub m_pub;
    CCipherRsaPri m_pri;
    CCipher* m_pActive = nullptr;
};

#endif
