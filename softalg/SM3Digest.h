// The SM3 digest object (hash id 16) over crypto-sm. Unlike the other digests
// its running digest is not restarted by DigestFinal or touched by Digest:
// DigestReset starts it anew.
#ifndef TQ_SOFTALG_SM3_DIGEST_H
#define TQ_SOFTALG_SM3_DIGEST_H

#include "CCipher.h"
#include "sm3.h"

class SM3 : public MessageDigest
{
public:
    SM3();
    ~SM3() override;
    unsigned long Digest(const unsigned char* in, unsigned long len, unsigned char* out,
                         unsigned long* outLen) override;
    unsigned long DigestUpdate(const unsigned char* in, unsigned long len) override;
    unsigned long DigestUpdate_WithMiddleOut(const unsigned char* in, unsigned long len,
                                             unsigned char* stateOut, unsigned long* stateLen,
                                             unsigned long* remain) override;
    unsigned long DigestFinal(unsigned char* out, unsigned long* outLen) override;
    unsigned long DigestReset() override;

private:
    sm3_context m_ctx;
};

#endif
