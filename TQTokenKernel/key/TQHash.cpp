/*
 * Runs one message at a time through a digest object of the software algorithm library. The object
 * is made in the constructor and freed in the destructor; Update feeds it and Final ends the
 * message.
 */
#include "key/TQHash.h"

#include "LoadTQSoftAlg.h"
#include "TQResultCodes.h"
#include "TQTwoCall.h"

TQHash::TQHash(unsigned long hashAlgId)
    : TQHandleObject(TQ_HANDLE_HASH),
      m_ulAlgID(hashAlgId),
      m_pDigest(fn_TQCreateMessageDigest ? fn_TQCreateMessageDigest(hashAlgId) : nullptr),
      m_ulDigestLen(m_pDigest ? m_pDigest->m_ulDigestLen : 0)
{
}

TQHash::~TQHash()
{
    if (m_pDigest != nullptr && fn_TQDestroyMessageDigest)
        fn_TQDestroyMessageDigest(m_pDigest);
}

unsigned long TQHash::Update(const unsigned char* data, unsigned long len)
{
    if (m_pDigest == nullptr || (data == nullptr && len > 0))
        return TQ_ERROR_INVALID_ARG;
    if (len == 0)
        return TQ_OK;
    return m_pDigest->DigestUpdate(data, len);
}

unsigned long TQHash::Final(unsigned char* out, unsigned long* outLen)
{
    if (m_pDigest == nullptr)
        return TQ_ERROR_INVALID_ARG;
    unsigned long answer = 0;
    // A length query or a short buffer returns here, before DigestFinal, so the message can still
    // be finished by a second call.
    if (!TQTwoCallMayWrite(m_ulDigestLen, out, outLen, &answer))
        return answer;
    unsigned long n = m_ulDigestLen;
    unsigned long rc = m_pDigest->DigestFinal(out, &n);
    // The next update starts a new message (SM3 keeps running without this;
    // the other digests answer that they start anew by themselves).
    m_pDigest->DigestReset();
    // The failure is answered only after the reset, so a failed final ends the message too.
    if (rc != 0)
        return rc;
    *outLen = n;
    return TQ_OK;
}
