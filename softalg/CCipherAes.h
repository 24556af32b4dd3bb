// AES-128/192/256 (0x400) over crypto-sm's AES: the processor's AES
// instructions, several blocks at a time, or the crypto library's code.
#ifndef TQ_SOFTALG_CCIPHER_AES_H
#define TQ_SOFTALG_CCIPHER_AES_H

#include "CCipherBlock.h"
#include "aes_accel.h"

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
    int CryptEcbBlocks(bool encrypt, unsigned long len, const unsigned char* in,
                       unsigned char* out) override;
    int CryptCbc(bool encrypt, unsigned long len, unsigned char* iv, const unsigned char* in,
                 unsigned char* out) override;

private:
    aes_accel_context m_ctx;
};

#endif
