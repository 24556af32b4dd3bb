// AES-128/192/256 (0x400) over the crypto library.
#ifndef TQ_SOFTALG_CCIPHER_AES_H
#define TQ_SOFTALG_CCIPHER_AES_H

#include <mbedtls/aes.h>

#include "CCipherBlock.h"

class CCipherAes : public CCipherBlock
{
public:
    CCipherAes();
    ~CCipherAes() override;

protected:
    bool IsKeyLenValid(unsigned long keyLen) const override
    {
        return keyLen == 16 || keyLen == 24 || keyLen == 32;
    }
    int SetKey(const unsigned char* key, unsigned long keyLen, bool encrypt) override;
    int CryptEcb(bool encrypt, const unsigned char* in, unsigned char* out) override;
    int CryptCbc(bool encrypt, unsigned long len, unsigned char* iv, const unsigned char* in,
                 unsigned char* out) override;

private:
    mbedtls_aes_context m_ctx;
};

#endif
