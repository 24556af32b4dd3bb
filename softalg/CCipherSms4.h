// SM4 (0x600) over crypto-sm; the direction must be 0 or 1.
#ifndef TQ_SOFTALG_CCIPHER_SMS4_H
#define TQ_SOFTALG_CCIPHER_SMS4_H

#include "CCipherBlock.h"
#include "sm4.h"

// Overrides the key, ECB and CBC steps of CCipherBlock for SM4. Setting a key overwrites m_ctx, so
// an object serves one key and one direction at a time.
class CCipherSms4 : public CCipherBlock
{
public:
    CCipherSms4();
    ~CCipherSms4() override;

protected:
    bool IsKeyLenValid(unsigned long keyLen) const override { return keyLen == SM4_KEY_SIZE; }
    // Does not look at keyLen and relies on IsKeyLenValid having accepted it.
    int SetKey(const unsigned char* key, unsigned long keyLen, bool encrypt) override;
    int CryptEcb(bool encrypt, const unsigned char* in, unsigned char* out) override;
    int CryptCbc(bool encrypt, unsigned long len, unsigned char* iv, const unsigned char* in,
                 unsigned char* out) override;
    bool ChecksDirection() const override { return true; }

private:
    sm4_context m_ctx;
};

#endif
