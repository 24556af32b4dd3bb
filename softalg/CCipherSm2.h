// SM2 (0x10000): encryption to X || Y or decryption with d, over crypto-sm.
// The ciphertext is x1 || y1 || C2 || C3 (C1 without its 0x04 byte), 96 + n
// bytes, for messages of 1 to 928 bytes.
#ifndef TQ_SOFTALG_CCIPHER_SM2_H
#define TQ_SOFTALG_CCIPHER_SM2_H

#include <vector>

#include "CCipher.h"
#include "sm2.h"

class CCipherSm2 : public CCipher
{
public:
    // NULL when the curve cannot be loaded: no half-built object.
    static CCipherSm2* Create();
    ~CCipherSm2() override;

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

    static const unsigned long kMaxMessage = 928;
    static const unsigned long kOverhead = 96;

private:
    CCipherSm2();
    unsigned long Encrypt(const unsigned char* in, unsigned long inLen, unsigned char* out,
                          unsigned long* outLen);
    unsigned long Decrypt(const unsigned char* in, unsigned long inLen, unsigned char* out,
                          unsigned long* outLen);
    void DropCollected();

    sm2_context m_ctx;
    bool m_bLoaded = false;
    unsigned long m_ulKeyForm = 1;  // 1 public, 0 private
    bool m_bPublicValid = false;
    bool m_bPrivateValid = false;
    std::vector<unsigned char> m_collected;
};

#endif
