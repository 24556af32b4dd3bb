// Digest objects MD2, MD4, MD5, SHA1, SHA256, SHA384 and SHA512 over the
// crypto library's hashes (SHA1 and SHA256 through crypto-sm's updates at the
// processor's speed), with the chaining-value export of crypto-sm.
// Every failure answers TQ_ERROR_ALL_ONES.
#ifndef TQ_SOFTALG_MESSAGE_DIGESTS_H
#define TQ_SOFTALG_MESSAGE_DIGESTS_H

#include "CCipher.h"

// A hash as the digest objects drive it.
template <class Traits>
class CHashDigest : public MessageDigest
{
public:
    CHashDigest() : MessageDigest(Traits::kHashId, Traits::kDigestLen)
    {
        // Starting here lets DigestUpdate be the first call on a new object.
        Traits::Init(&m_ctx);
        Traits::Starts(&m_ctx);
    }
    ~CHashDigest() override { Traits::Free(&m_ctx); }

    unsigned long Digest(const unsigned char* in, unsigned long len, unsigned char* out,
                         unsigned long* outLen) override
    {
        // An empty message is refused here, even for a length query; its digest comes from
        // DigestFinal on a fresh object.
        if (!in || len == 0 || !outLen)
            return TQ_ERROR_ALL_ONES;
        if (!out)
        {
            *outLen = m_ulDigestLen;
            return 0;
        }
        // The caller learns the needed size and the context is not touched: SHA-256 with *outLen
        // 20 answers 32.
        if (*outLen < m_ulDigestLen)
        {
            *outLen = m_ulDigestLen;
            return TQ_ERROR_ALL_ONES;
        }
        // One-shot on the object's context, which then runs a new digest.
        bool ok = Traits::Starts(&m_ctx) == 0 && Traits::Update(&m_ctx, in, len) == 0 &&
                  Traits::Finish(&m_ctx, out) == 0;
        // Runs before ok is looked at, so a failed digest is followed by a restart too. Data from
        // earlier DigestUpdate calls is lost either way.
        Traits::Starts(&m_ctx);
        if (!ok)
            return TQ_ERROR_ALL_ONES;
        *outLen = m_ulDigestLen;
        return 0;
    }

    unsigned long DigestUpdate(const unsigned char* in, unsigned long len) override
    {
        if (!in && len)
            return TQ_ERROR_ALL_ONES;
        // No data counts as success, and in may be null then.
        if (len == 0)
            return 0;
        return Traits::Update(&m_ctx, in, len) == 0 ? 0 : TQ_ERROR_ALL_ONES;
    }

    unsigned long DigestUpdate_WithMiddleOut(const unsigned char* in, unsigned long len,
                                             unsigned char* stateOut, unsigned long* stateLen,
                                             unsigned long* remain) override
    {
        if (!stateLen)
            return TQ_ERROR_ALL_ONES;
        if (!stateOut)
        {
            *stateLen = m_ulDigestLen;
            return 0;
        }
        if (*stateLen < m_ulDigestLen || !remain || (!in && len))
        {
            *stateLen = m_ulDigestLen;
            return TQ_ERROR_ALL_ONES;
        }
        // Restarts the hash, so the exported state covers this call's input alone and not earlier
        // updates.
        if (Traits::Starts(&m_ctx) != 0)
            return TQ_ERROR_ALL_ONES;
        Traits::Middle(&m_ctx, in, len, stateOut, remain);
        *stateLen = m_ulDigestLen;
        return 0;
    }

    // Ends the digest that DigestUpdate has fed. A length query or a buffer that is too small
    // returns before Finish, so the caller can call again with the data still in the context.
    unsigned long DigestFinal(unsigned char* out, unsigned long* outLen) override
    {
        if (!outLen)
            return TQ_ERROR_ALL_ONES;
        if (!out)
        {
            *outLen = m_ulDigestLen;
            return 0;
        }
        if (*outLen < m_ulDigestLen)
        {
            *outLen = m_ulDigestLen;
            return TQ_ERROR_ALL_ONES;
        }
        bool ok = Traits::Finish(&m_ctx, out) == 0;
        // Finish leaves the context used up; the next DigestUpdate needs this restart to begin a
        // new message.
        Traits::Starts(&m_ctx);
        if (!ok)
            return TQ_ERROR_ALL_ONES;
        *outLen = m_ulDigestLen;
        return 0;
    }

private:
    typename Traits::Context m_ctx;
};

MessageDigest* NewMD2();
MessageDigest* NewMD4();
MessageDigest* NewMD5();
MessageDigest* NewSHA1();
MessageDigest* NewSHA256();
MessageDigest* NewSHA384();
MessageDigest* NewSHA512();

#endif
