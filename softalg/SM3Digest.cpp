/*
 * Computes SM3 digests behind the MessageDigest interface, either in one call or piece by piece
 * through a context the object owns. The constructor starts that context, so updates may follow at
 * once, and the final call writes out the result. The calls that produce output share one length
 * protocol: a null buffer gets the needed size and success, a short one gets the size and an
 * error, and neither touches the running digest.
 */
#include "SM3Digest.h"

#include "TQAlgIds.h"
#include "digest_middle.h"

SM3::SM3() : MessageDigest(TQ_ALG_SM3, SM3_DIGEST_SIZE)
{
    sm3_init(&m_ctx);
    sm3_starts(&m_ctx);
}

SM3::~SM3()
{
    sm3_free(&m_ctx);
}

unsigned long SM3::Digest(const unsigned char* in, unsigned long len, unsigned char* out,
                          unsigned long* outLen)
{
    // An empty message is refused here, even as a size query; its digest comes from DigestFinal on
    // a freshly started context.
    if (!in || len == 0 || !outLen)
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
    // A context of its own: the running digest stays as it is.
    sm3(in, len, out);
    *outLen = m_ulDigestLen;
    return 0;
}

unsigned long SM3::DigestUpdate(const unsigned char* in, unsigned long len)
{
    if (!in && len)
        return TQ_ERROR_ALL_ONES;
    sm3_update(&m_ctx, in, len);
    return 0;
}

unsigned long SM3::DigestUpdate_WithMiddleOut(const unsigned char* in, unsigned long len,
                                              unsigned char* stateOut, unsigned long* stateLen,
                                              unsigned long* remain)
{
    if (!stateLen)
        return TQ_ERROR_ALL_ONES;
    // A size query absorbs nothing, so the same piece must be passed again with a real buffer.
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
    sm3_update_middle(&m_ctx, in, len, stateOut, remain);
    *stateLen = m_ulDigestLen;
    return 0;
}

unsigned long SM3::DigestFinal(unsigned char* out, unsigned long* outLen)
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
    // Finishing pads the message inside m_ctx, so a new message needs DigestReset before its first
    // update.
    sm3_finish(&m_ctx, out);
    *outLen = m_ulDigestLen;
    return 0;
}

unsigned long SM3::DigestReset()
{
    sm3_starts(&m_ctx);
    return 0;
}
