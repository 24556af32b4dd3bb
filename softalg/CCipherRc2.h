// RC2 (0x800) over OpenSSL: keys of 1 to 128 bytes, always 128 effective bits.
#ifndef TQ_SOFTALG_CCIPHER_RC2_H
#define TQ_SOFTALG_CCIPHER_RC2_H

#include <memory>

#include "CCipherBlock.h"

class CCipherRc2 : public CCipherBlock
{
public:
    CCipherRc2();
    // Defined in the source file because unique_ptr needs the complete Schedule type to delete it.
    ~CCipherRc2() override;

protected:
    // RC2 key expansion takes at most 128 bytes; the bound also keeps the cast to int in SetKey
    // exact.
    bool IsKeyLenValid(unsigned long keyLen) const override { return keyLen >= 1 && keyLen <= 128; }
    int SetKey(const unsigned char* key, unsigned long keyLen, bool encrypt) override;
    int CryptEcb(bool encrypt, const unsigned char* in, unsigned char* out) override;
    int CryptCbc(bool encrypt, unsigned long len, unsigned char* iv, const unsigned char* in,
                 unsigned char* out) override;
    unsigned long BadModeResult() const override;

private:
    struct Schedule;
    std::unique_ptr<Schedule> m_key;
};

#endif
