/*
 * Runs RC4 as a stream cipher whose position carries over from call to call. Init copies the key
 * and builds the cipher state, and each data call that produces output moves that state on. Update
 * and final both go through Cipher, so a message cut into pieces gives the same bytes as one call.
 */
#define OPENSSL_SUPPRESS_DEPRECATED
#include "CCipherRc4.h"

#include <new>

#include <openssl/rc4.h>

#include "TQResultCodes.h"
#include "TQWipe.h"

struct CCipherRc4::State
{
    RC4_KEY key;
};

CCipherRc4::CCipherRc4() : m_state(new State()) {}

CCipherRc4::~CCipherRc4()
{
    DropKey();
    TQSecureWipe(&m_state->key, sizeof m_state->key);
}

void CCipherRc4::DropKey()
{
    if (!m_key.empty())
        TQSecureWipe(m_key.data(), m_key.size());
    m_key.clear();
    m_bKeyed = false;
}

unsigned long CCipherRc4::Init(unsigned long, const unsigned char* key, unsigned long keyLen,
                               const unsigned char*, unsigned long, unsigned long, unsigned long)
{
    // A refused argument returns before DropKey, so an earlier key and its stream position stay in
    // use.
    if (!key || keyLen == 0 || keyLen > 256)
        return TQ_ERROR_INVALID_ARG;
    try
    {
        // The keyed flag is cleared first, so if the copy runs out of memory, data calls are
        // refused until an Init succeeds.
        DropKey();
        m_key.assign(key, key + keyLen);
    }
    catch (const std::bad_alloc&)
    {
        return TQ_ERROR_MEMORY;
    }
    RC4_set_key(&m_state->key, static_cast<int>(keyLen), m_key.data());
    m_bKeyed = true;
    return TQ_OK;
}

unsigned long CCipherRc4::Cipher(const unsigned char* in, unsigned long inLen, unsigned char* out,
                                 unsigned long* outLen)
{
    if (!outLen || !m_bKeyed || (!in && inLen))
        return TQ_ERROR_INVALID_ARG;
    // A size query leaves the key stream where it was.
    if (!out)
    {
        *outLen = inLen;
        return TQ_OK;
    }
    if (*outLen < inLen)
    {
        *outLen = inLen;
        return TQ_ERROR_BUFFER_TOO_SMALL;
    }
    if (inLen)
        RC4(&m_state->key, inLen, in, out);
    *outLen = inLen;
    return TQ_OK;
}

unsigned long CCipherRc4::CipherUpdate(const unsigned char* in, unsigned long inLen,
                                       unsigned char* out, unsigned long* outLen)
{
    return Cipher(in, inLen, out, outLen);
}

unsigned long CCipherRc4::CipherFinal(const unsigned char* in, unsigned long inLen,
                                      unsigned char* out, unsigned long* outLen)
{
    return Cipher(in, inLen, out, outLen);
}

unsigned long CCipherRc4::GenKey(unsigned char*, unsigned char*)
{
    return TQ_OK;
}
