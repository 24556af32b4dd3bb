// The software algorithm library's digests and ciphers as the kernel's helpers
// use them: scoped objects and one-shot calls.
#ifndef TQ_HOST_CIPHER_H
#define TQ_HOST_CIPHER_H

#include "CCipher.h"
#include "LoadTQSoftAlg.h"

namespace hostcipher
{
// Objects of the software algorithm library, destroyed by it.
class Digest
{
public:
    explicit Digest(unsigned long hashId)
        : m_p(fn_TQCreateMessageDigest ? fn_TQCreateMessageDigest(hashId) : nullptr)
    {
    }
    ~Digest()
    {
        if (m_p != nullptr && fn_TQDestroyMessageDigest)
            fn_TQDestroyMessageDigest(m_p);
    }
    MessageDigest* operator->() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }

private:
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;
    MessageDigest* m_p;
};

class Cipher
{
public:
    explicit Cipher(unsigned long algId)
        : m_p(fn_TQCreateCipher ? fn_TQCreateCipher(algId) : nullptr)
    {
    }
    ~Cipher()
    {
        if (m_p != nullptr && fn_TQDestroyCipher)
            fn_TQDestroyCipher(m_p);
    }
    CCipher* operator->() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }

private:
    Cipher(const Cipher&) = delete;
    Cipher& operator=(const Cipher&) = delete;
    CCipher* m_p;
};

const unsigned long kCipherEcb = 2;
const unsigned long kCipherCbc = 1;
const unsigned long kPaddingNone = 0;
const unsigned long kPadding80 = 5;

// SHA-1 of data into out (20 bytes). 0 or TQ_ERROR_ALL_ONES.
unsigned long Sha1Of(const unsigned char* data, unsigned long len, unsigned char* out);

// One shot of a block cipher. 0, 0x10000003 without the cipher,
// 0x10000005, or 0x10000401.
unsigned long RunCipher(unsigned long algId, unsigned long mode, const unsigned char* key,
                        unsigned long keyLen, const unsigned char* iv, unsigned long padding,
                        const unsigned char* in, unsigned long inLen, unsigned char* out,
                        unsigned long* outLen);
}  // namespace hostcipher

#endif
