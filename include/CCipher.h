// The two object interfaces of libTQSoftAlg, shared with the token kernel and
// the bank interface: CCipher (symmetric, RSA and SM2 ciphers) and
// MessageDigest (MD2 to SHA-512, SM3).
//
// Objects are made by id through TQCreateCipher / TQCreateMessageDigest and
// destroyed only through TQDestroyCipher / TQDestroyMessageDigest: memory is
// allocated and freed inside the library. Callers use the virtual operations;
// the token kernel also reads a digest object's two data members directly, so
// the slot order and the member offsets below are fixed.
//
// Results of CCipher are the system's result codes (TQResultCodes.h), except
// where an RSA operation passes the crypto library's negative code through.
// Results of MessageDigest are 0 for success and all ones for every failure.
#ifndef TQ_CCIPHER_H
#define TQ_CCIPHER_H

#include <stddef.h>

#include "TQResultCodes.h"  // TQ_ERROR_ALL_ONES, the failure of every MessageDigest operation

class CCipher
{
public:
    // mode 1 CBC, 2 ECB; bEncrypt 1 encrypt, 0 decrypt (SM2: 1 public key X || Y,
    // 0 private key d; RSA: the direction, the half chosen by the blob size);
    // padding 0..5 (RSA: 0 raw, 6 PKCS#1 v1.5).
    virtual unsigned long Init(unsigned long mode, const unsigned char* key, unsigned long keyLen,
                               const unsigned char* iv, unsigned long ivLen, unsigned long bEncrypt,
                               unsigned long padding) = 0;
    // One-shot: encryption pads, decryption strips. *outLen: capacity in, length out;
    // out NULL asks for the length.
    virtual unsigned long Cipher(const unsigned char* in, unsigned long inLen, unsigned char* out,
                                 unsigned long* outLen) = 0;
    // A middle part: whole blocks, no padding (RSA and SM2 collect the input).
    virtual unsigned long CipherUpdate(const unsigned char* in, unsigned long inLen,
                                       unsigned char* out, unsigned long* outLen) = 0;
    // The last part.
    virtual unsigned long CipherFinal(const unsigned char* in, unsigned long inLen,
                                      unsigned char* out, unsigned long* outLen) = 0;
    // SM2 only: a new key pair, pubOut X || Y (64 bytes), privOut d (32 bytes).
    // Every other class answers 0 and does nothing.
    virtual unsigned long GenKey(unsigned char* pubOut, unsigned char* privOut) = 0;
    virtual ~CCipher() {}

    // The factory behind TQCreateCipher / TQDestroyCipher (inside the library only).
    static CCipher* CreateInstance(unsigned long algId);
    static void DestoryInstance(CCipher* cipher);

    CCipher(const CCipher&) = delete;
    CCipher& operator=(const CCipher&) = delete;

protected:
    CCipher() {}
};

class MessageDigest
{
public:
    // One-shot digest of in (len > 0). out NULL: *outLen = digest length.
    virtual unsigned long Digest(const unsigned char* in, unsigned long len, unsigned char* out,
                                 unsigned long* outLen) = 0;
    virtual unsigned long DigestUpdate(const unsigned char* in, unsigned long len) = 0;
    // Absorbs in and exports the chaining value (*stateLen = digest length) and the
    // number of trailing input bytes not yet compressed (*remain). MD2 to SHA-512
    // start a fresh digest first; SM3 continues its running digest.
    virtual unsigned long DigestUpdate_WithMiddleOut(const unsigned char* in, unsigned long len,
                                                     unsigned char* stateOut,
                                                     unsigned long* stateLen,
                                                     unsigned long* remain) = 0;
    virtual unsigned long DigestFinal(unsigned char* out, unsigned long* outLen) = 0;
    virtual ~MessageDigest() {}
    // SM3 only: starts its running digest anew. Every other class answers the failure.
    virtual unsigned long DigestReset() { return TQ_ERROR_ALL_ONES; }

    // The factory behind TQCreateMessageDigest / TQDestroyMessageDigest (inside the
    // library only).
    static MessageDigest* CreateInstance(unsigned long hashId);
    static void DestoryInstance(MessageDigest* digest);

    MessageDigest(const MessageDigest&) = delete;
    MessageDigest& operator=(const MessageDigest&) = delete;

    // Read directly by the token kernel: the id the object was made for and its
    // output length in bytes (16, 20, 32, 48 or 64), set by every constructor.
    unsigned long m_ulHashAlgID;
    unsigned long m_ulDigestLen;

protected:
    MessageDigest(unsigned long hashId, unsigned long digestLen)
        : m_ulHashAlgID(hashId), m_ulDigestLen(digestLen)
    {
    }
};

// The kernel reads the two members behind the virtual-table pointer.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(sizeof(void*) == 8 && sizeof(unsigned long) == 8, "64-bit layout expected");
static_assert(offsetof(MessageDigest, m_ulHashAlgID) == 8, "hash id behind the vtable pointer");
static_assert(offsetof(MessageDigest, m_ulDigestLen) == 16, "digest length after the hash id");
static_assert(sizeof(MessageDigest) == 24, "MessageDigest holds two words of data");
static_assert(sizeof(CCipher) == 8, "CCipher holds no data of its own");
#pragma GCC diagnostic pop

#endif
