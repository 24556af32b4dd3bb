// Hash objects (handle kind 4): a digest object of the software algorithm
// library for a hash id, fed by updates and finished once. An id without a
// software digest makes an object without one, whose updates and final
// answer 0x10000007 and touch nothing.
#ifndef TQ_HASH_H
#define TQ_HASH_H

#include "CCipher.h"
#include "core/KernelHandle.h"

class TQHash : public TQHandleObject
{
public:
    explicit TQHash(unsigned long hashAlgId);
    ~TQHash() override;

    unsigned long AlgId() const { return m_ulAlgID; }
    // The digest length in bytes; 0 without a digest object.
    unsigned long DigestLen() const { return m_ulDigestLen; }

    // 0, 0x10000007 without a digest object or data, or the digest's failure.
    unsigned long Update(const unsigned char* data, unsigned long len);
    // The two-call rule: a null out asks for the length; a short out gives
    // 0x10000005; otherwise the digest, which ends the object's message.
    unsigned long Final(unsigned char* out, unsigned long* outLen);

private:
    unsigned long m_ulAlgID;
    MessageDigest* m_pDigest;
    unsigned long m_ulDigestLen;
};

#endif
