// RC4 (0x1100) over OpenSSL: keys of 1 to 256 bytes; the key stream runs on
// across calls until the next Init.
#ifndef TQ_SOFTALG_CCIPHER_RC4_H
#define TQ_SOFTALG_CCIPHER_RC4_H

#include <memory>
#include <vector>

#include "CCipher.h"

// Derives from CCipher directly: a stream cipher has no blocks, chaining or padding, and its
// output is as long as its input.
class CCipherRc4 : public CCipher
{
public:
    CCipherRc4();
    ~CCipherRc4() override;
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
    // Wipes the key copy and clears m_bKeyed, which bars the use of m_state until Init rebuilds
    // it.
    void DropKey();

    struct State;
    // Holds the running stream position as well as the key setup, so data calls change it.
    std::unique_ptr<State> m_state;
    std::vector<unsigned char> m_key;
    bool m_bKeyed = false;
};

#endif
