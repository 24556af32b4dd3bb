// Common part of the block-cipher objects (DES, triple DES, AES, SM4, RC2):
// argument checks, padding, CBC chaining across calls and the output rules.
// A derived class gives the block size, the key lengths and the primitives.
#ifndef TQ_SOFTALG_CCIPHER_BLOCK_H
#define TQ_SOFTALG_CCIPHER_BLOCK_H

#include <vector>

#include "CCipher.h"

class CCipherBlock : public CCipher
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
    ~CCipherBlock() override;

protected:
    explicit CCipherBlock(unsigned long blockSize) : m_ulBlockSize(blockSize) {}

    virtual bool IsKeyLenValid(unsigned long keyLen) const = 0;
    // Key schedule for the direction; 0 or the primitive's own code.
    virtual int SetKey(const unsigned char* key, unsigned long keyLen, bool encrypt) = 0;
    // One block in place-safe form.
    virtual int CryptEcb(bool encrypt, const unsigned char* in, unsigned char* out) = 0;
    // Whole blocks in place-safe form; one CryptEcb per block unless a class
    // does several at once.
    virtual int CryptEcbBlocks(bool encrypt, unsigned long len, const unsigned char* in,
                               unsigned char* out);
    // Whole blocks; iv is updated to the last ciphertext block.
    virtual int CryptCbc(bool encrypt, unsigned long len, unsigned char* iv,
                         const unsigned char* in, unsigned char* out) = 0;

    // Class differences in the argument checks.
    virtual unsigned long BadModeResult() const;
    virtual bool RefusesEmptyInput() const { return false; }
    virtual bool ChecksDirection() const { return false; }

private:
    bool Encrypting() const { return m_ulDirection == 1; }
    int Run(const unsigned char* in, unsigned long len, unsigned char* out);

    unsigned long m_ulBlockSize;
    unsigned long m_ulDirection = 0;
    unsigned long m_ulMode = 0;
    unsigned long m_ulPadding = 0;
    bool m_bKeyed = false;
    std::vector<unsigned char> m_chain;  // CBC chaining value, block size bytes
};

#endif
