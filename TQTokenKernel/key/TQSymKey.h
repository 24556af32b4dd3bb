// Symmetric keys. Host ciphers (DES, triple DES, AES, SM4, RC2, RC4) run
// through a cipher object of the software algorithm library; SM1 and SSF33
// run on the card, whose temporary-key load this card set does not have.
#ifndef TQ_SYM_KEY_H
#define TQ_SYM_KEY_H

#include "key/TQKey.h"

class TQSymKey : public TQKey
{
public:
    unsigned long GenerateKey(const unsigned char* seed, unsigned long seedLen) override;
    unsigned long Encrypt(unsigned long bFinal, const unsigned char* in, unsigned long inLen,
                          unsigned char* out, unsigned long* outLen) override;
    unsigned long Decrypt(unsigned long bFinal, const unsigned char* in, unsigned long inLen,
                          unsigned char* out, unsigned long* outLen) override;
    unsigned long GetKeyBuffer(unsigned char* out, unsigned long* outLen) override;
    unsigned long ImportKey(TQKey* wrapKey, unsigned long flag, unsigned long keyUsage,
                            const unsigned char* data, unsigned long len) override;
    TQKey* Duplicate() const override;
    // Adds the key bytes (set), 6 auxiliary value, 7 IV, 9 mode, 10 feedback
    // value (modes 3 and 4) and 11 stream value (algorithm byte 0x10 and up).
    unsigned long GetAttr(unsigned long id, unsigned char* out, unsigned long* outLen) override;
    unsigned long SetAttr(unsigned long id, const unsigned char* in, unsigned long inLen) override;
    bool ComputesOnHost() const override { return true; }

    unsigned long Mode() const { return m_ulMode; }
    void SetMode(unsigned long mode);
    // A new IV (block length bytes); false when the length does not match.
    bool SetIV(const unsigned char* iv, unsigned long len);
    // Sets the key length for the classes whose length the caller chooses.
    void SetKeyLenBits(unsigned long bits) { m_dwKeyLenBit = bits; }

protected:
    TQSymKey(unsigned long algId, unsigned long keyBits, unsigned long blockBits,
             unsigned long mode, unsigned long padding, bool onToken);

    // The IV and the auxiliary value, block length bytes of zeros.
    bool allocateBlocks();
    unsigned long hostCipher(bool encrypt, unsigned long bFinal, const unsigned char* in,
                             unsigned long inLen, unsigned char* out, unsigned long* outLen);

    TQSecretBytes m_aux;
    TQSecretBytes m_iv;
    unsigned long m_ulMode;
    unsigned long m_ulFeedback = 0;
    unsigned long m_ulStream = 0;
    // The cipher object is initialised for the current message, in this direction.
    bool m_bInitialised = false;
    bool m_bInitEncrypt = false;
};

class TQDESKey : public TQSymKey
{
public:
    TQDESKey();
};

class TQ3DES112Key : public TQSymKey
{
public:
    TQ3DES112Key();
};

class TQ3DESKey : public TQSymKey
{
public:
    TQ3DESKey();
};

class TQAESKey : public TQSymKey
{
public:
    TQAESKey();
};

// Its key is what GenerateKey is given; every call is a whole message.
class TQSM4Key : public TQSymKey
{
public:
    TQSM4Key();
    unsigned long GenerateKey(const unsigned char* seed, unsigned long seedLen) override;
    unsigned long Encrypt(unsigned long bFinal, const unsigned char* in, unsigned long inLen,
                          unsigned char* out, unsigned long* outLen) override;
    unsigned long Decrypt(unsigned long bFinal, const unsigned char* in, unsigned long inLen,
                          unsigned char* out, unsigned long* outLen) override;
};

class TQRC2Key : public TQSymKey
{
public:
    TQRC2Key();
};

class TQRC4Key : public TQSymKey
{
public:
    TQRC4Key();
};

// Ciphers of the card: the key goes to a temporary key slot first.
class TQCardSymKey : public TQSymKey
{
public:
    unsigned long Encrypt(unsigned long bFinal, const unsigned char* in, unsigned long inLen,
                          unsigned char* out, unsigned long* outLen) override;
    unsigned long Decrypt(unsigned long bFinal, const unsigned char* in, unsigned long inLen,
                          unsigned char* out, unsigned long* outLen) override;
    bool ComputesOnHost() const override { return false; }

protected:
    TQCardSymKey(unsigned long algId, unsigned long slot);
    unsigned long loadKey();

    unsigned long m_ulSlot;
};

class TQSM1Key : public TQCardSymKey
{
public:
    TQSM1Key();
};

class TQSSF33Key : public TQCardSymKey
{
public:
    TQSSF33Key();
};

#endif
