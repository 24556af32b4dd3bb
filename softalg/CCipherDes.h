// DES (0x100), two-key triple DES (0x200, K1 K2 K1) and three-key triple DES
// (0x300) over the crypto library; parity bits are ignored.
#ifndef TQ_SOFTALG_CCIPHER_DES_H
#define TQ_SOFTALG_CCIPHER_DES_H

#include <mbedtls/des.h>

#include "CCipherBlock.h"

// Single DES; the fixed 8-byte block size goes to the base class in the constructor.
class CCipherDes : public CCipherBlock
{
public:
    CCipherDes();
    ~CCipherDes() override;

protected:
    bool IsKeyLenValid(unsigned long keyLen) const override { return keyLen == 8; }
    int SetKey(const unsigned char* key, unsigned long keyLen, bool encrypt) override;
    int CryptEcb(bool encrypt, const unsigned char* in, unsigned char* out) override;
    int CryptCbc(bool encrypt, unsigned long len, unsigned char* iv, const unsigned char* in,
                 unsigned char* out) override;
    bool RefusesEmptyInput() const override { return true; }

private:
    // Holds the schedule for one direction only, so changing direction needs another SetKey.
    mbedtls_des_context m_ctx;
};

// Triple DES with a two- or three-key schedule.
class CCipherDes3 : public CCipherBlock
{
public:
    ~CCipherDes3() override;

protected:
    explicit CCipherDes3(unsigned long keyLen);
    // Accepts just the length fixed at construction: an object made for 16 bytes refuses a 24-byte
    // key, and the reverse.
    bool IsKeyLenValid(unsigned long keyLen) const override { return keyLen == m_ulKeyLen; }
    int SetKey(const unsigned char* key, unsigned long keyLen, bool encrypt) override;
    int CryptEcb(bool encrypt, const unsigned char* in, unsigned char* out) override;
    int CryptCbc(bool encrypt, unsigned long len, unsigned char* iv, const unsigned char* in,
                 unsigned char* out) override;

private:
    // Set once by the derived class, 16 or 24, and never changed afterwards.
    unsigned long m_ulKeyLen;
    mbedtls_des3_context m_ctx;
};

// Two-key form; it keeps the base class default for empty input, unlike the three-key form.
class CCipherDes112 : public CCipherDes3
{
public:
    CCipherDes112() : CCipherDes3(16) {}
};

class CCipherDes168 : public CCipherDes3
{
public:
    CCipherDes168() : CCipherDes3(24) {}

protected:
    // Replaces the base default of false, as single DES does.
    bool RefusesEmptyInput() const override { return true; }
};

#endif
