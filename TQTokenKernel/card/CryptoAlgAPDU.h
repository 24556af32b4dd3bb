// Key pairs, private-key operations, transaction signing, the button and the
// display language as kernel results (n = key-pair number, 0 to 30; above 30
// gives 0x10000007 everywhere).
#ifndef TQ_CRYPTO_ALG_APDU_H
#define TQ_CRYPTO_ALG_APDU_H

#include "TQKeyBlobs.h"
#include "apdu/KorvelAPDU.h"

class CTQDevice;

class CryptoAlgAPDU
{
public:
    explicit CryptoAlgAPDU(CTQDevice* device) : m_korvelAPDU(device) {}
    virtual ~CryptoAlgAPDU() {}

    // The card's code for a kernel hash id (3 to 7, 16, 20 to 23), or 0.
    static unsigned short CardHashCode(unsigned long hashId);

    unsigned long GenerateRSAKey(unsigned long n, unsigned long bits, unsigned long flags);
    unsigned long GenerateSM2Key(unsigned long n, unsigned long bits, unsigned long flags);
    unsigned long UpdateRSAKeyPairInit(unsigned long n, unsigned long bits);
    unsigned long UpdateSM2KeyPairInit(unsigned long n);
    unsigned long UpdateKeyPairEnd();
    unsigned long UpdateRSAPubKey(unsigned long n, const R_RSA_PUBLIC_KEY* key);
    unsigned long UpdateRSAPriKey(unsigned long n, const R_RSA_PRIVATE_KEY* key);
    unsigned long UpdateSM2PubKey(unsigned long n, const _SM2PUBLICKEYBLOB* blob);
    unsigned long UpdateSM2KeyPair(unsigned long n, const _SM2KEYPAIRBLOB* blob);
    // 00 01 00 01 (the exponent 65537) and the modulus; null out asks the size.
    unsigned long ReadRSAPubKey(unsigned long n, unsigned long bits, unsigned char* out,
                                unsigned long* len);
    // X then Y, 64 bytes.
    unsigned long ReadSM2PubKey(unsigned long n, unsigned long bits, unsigned char* out,
                                unsigned long* len);
    // mode 1 signs, 0 decrypts; padding 0, 6 or 7.
    unsigned long RSAPriKeyCipher(unsigned long mode, unsigned long padding, unsigned long n,
                                  unsigned long bits, const unsigned char* in, unsigned long inLen,
                                  unsigned char* out, unsigned long* outLen);
    unsigned long SM2Signature(unsigned long n, unsigned long bits, const unsigned char* hash,
                               unsigned long len, unsigned char* out, unsigned long* outLen);
    // mode 1: the Z value of key pair n from [length byte][user id].
    unsigned long SM3Hash(unsigned long mode, unsigned long n, const unsigned char* data,
                          unsigned long len, unsigned char* out, unsigned long* outLen);
    unsigned long TransSignInit(unsigned long n, unsigned long hashId);
    unsigned long SendTransactionData(unsigned long tag, const unsigned char* data,
                                      unsigned long len, unsigned char* out, unsigned long* outLen);
    unsigned long GetTransactionSignature(unsigned char* out, unsigned long* outLen);
    unsigned long GetDevicePressStatus(unsigned char* out, unsigned long* outLen);
    unsigned long TransactionEnd();
    unsigned long SetDisplayLang(unsigned char lang);
    unsigned long ChangeLifeCycle(unsigned char state);
    // Also left in the last error.
    unsigned long VerifyKeyPair(unsigned long n);
    unsigned long SM2BirthIDSignHash(unsigned long n, const unsigned char* value, unsigned long len,
                                     unsigned char* out, unsigned long* outLen);
    unsigned long WriteTmpSymKey(unsigned long alg, const unsigned char* key, unsigned long len);

private:
    CryptoAlgAPDU(const CryptoAlgAPDU&) = delete;
    CryptoAlgAPDU& operator=(const CryptoAlgAPDU&) = delete;

    KorvelAPDU m_korvelAPDU;
};

#endif
