/*
 * Encrypts with an SM2 public key, decrypts with a private key and generates key pairs, all on one
 * context. Create returns an object only if the curve loaded. Init stores the key for one
 * direction and notes whether it is valid, and Cipher then picks Encrypt or Decrypt by that
 * direction. CipherUpdate gathers pieces that CipherFinal sends through Cipher as one message.
 */
#include "CCipherSm2.h"

#include <cstring>
#include <new>

#include "HostRandom.h"
#include "TQResultCodes.h"
#include "TQWipe.h"

CCipherSm2* CCipherSm2::Create()
{
    CCipherSm2* c = new CCipherSm2();
    if (!c->m_bLoaded)
    {
        delete c;
        return nullptr;
    }
    return c;
}

CCipherSm2::CCipherSm2()
{
    m_bLoaded = sm2_init(&m_ctx) == 0;
}

CCipherSm2::~CCipherSm2()
{
    DropCollected();
    sm2_free(&m_ctx);
    m_ulKeyForm = 0;
    m_bPublicValid = m_bPrivateValid = false;
}

void CCipherSm2::DropCollected()
{
    // Clearing a vector does not erase its bytes, so they are overwritten first.
    if (!m_collected.empty())
        TQSecureWipe(m_collected.data(), m_collected.size());
    m_collected.clear();
}

unsigned long CCipherSm2::Init(unsigned long, const unsigned char* key, unsigned long keyLen,
                               const unsigned char*, unsigned long, unsigned long bEncrypt,
                               unsigned long)
{
    DropCollected();
    if (bEncrypt == 1)
    {
        if (!key || keyLen != 2 * SM2_COORD_LEN)
            return TQ_ERROR_INVALID_ARG;
        m_ulKeyForm = 1;
        // An invalid point shows at first use.
        m_bPublicValid = sm2_pubkey_read_binary(&m_ctx, key, key + SM2_COORD_LEN) == 0;
        return TQ_OK;
    }
    if (bEncrypt == 0)
    {
        if (!key || keyLen != SM2_COORD_LEN)
            return TQ_ERROR_INVALID_ARG;
        m_ulKeyForm = 0;
        // The private key must lie between 1 and N - 1. A value outside still returns TQ_OK here,
        // and Decrypt later answers TQ_ERROR_FAILED.
        m_bPrivateValid = mbedtls_mpi_read_binary(&m_ctx.d, key, keyLen) == 0 &&
                          mbedtls_mpi_cmp_int(&m_ctx.d, 1) >= 0 &&
                          mbedtls_mpi_cmp_mpi(&m_ctx.d, &m_ctx.grp.N) < 0;
        return TQ_OK;
    }
    return TQ_ERROR_INVALID_ARG;
}

unsigned long CCipherSm2::Encrypt(const unsigned char* in, unsigned long inLen, unsigned char* out,
                                  unsigned long* outLen)
{
    if (!m_bPublicValid || inLen == 0)
        return TQ_ERROR_FAILED;
    if (inLen > kMaxMessage)
        return TQ_ERROR_INVALID_ARG;
    // A 5-byte message needs 101 bytes: 64 for x1 || y1, 5 for C2 and 32 for C3.
    const unsigned long need = inLen + kOverhead;
    if (*outLen < need)
    {
        *outLen = need;
        return TQ_ERROR_BUFFER_TOO_SMALL;
    }
    std::vector<unsigned char> ct(inLen + SM2_CIPHERTEXT_OVERHEAD);
    size_t olen = ct.size();
    if (sm2_encrypt(&m_ctx, in, inLen, ct.data(), &olen, HostRandomRng, nullptr) != 0 ||
        olen != ct.size())
        return TQ_ERROR_FAILED;
    // C1 goes out without its 0x04 byte.
    memcpy(out, ct.data() + 1, need);
    *outLen = need;
    return TQ_OK;
}

unsigned long CCipherSm2::Decrypt(const unsigned char* in, unsigned long inLen, unsigned char* out,
                                  unsigned long* outLen)
{
    // At 96 bytes or fewer no message is left, and the subtraction below could wrap; 97 bytes is
    // the shortest input, for a 1-byte message.
    if (!m_bPrivateValid || inLen <= kOverhead)
        return TQ_ERROR_FAILED;
    if (inLen > kOverhead + kMaxMessage)
        return TQ_ERROR_INVALID_ARG;
    const unsigned long need = inLen - kOverhead;
    if (*outLen < need)
    {
        *outLen = need;
        return TQ_ERROR_BUFFER_TOO_SMALL;
    }
    std::vector<unsigned char> ct(inLen + 1);
    ct[0] = 0x04;
    memcpy(ct.data() + 1, in, inLen);
    // Decrypting into a private buffer keeps the caller's buffer unchanged unless the whole
    // operation succeeds.
    std::vector<unsigned char> msg(need);
    size_t olen = msg.size();
    int rc = sm2_decrypt(&m_ctx, ct.data(), ct.size(), msg.data(), &olen);
    unsigned long result = TQ_ERROR_FAILED;
    if (rc == 0 && olen == need)
    {
        memcpy(out, msg.data(), need);
        *outLen = need;
        result = TQ_OK;
    }
    // Reached on success and failure alike, because the buffer may hold plaintext in both cases.
    TQSecureWipe(msg.data(), msg.size());
    return result;
}

unsigned long CCipherSm2::Cipher(const unsigned char* in, unsigned long inLen, unsigned char* out,
                                 unsigned long* outLen)
{
    // Unlike the RSA class, a null out is an error here. To learn the size, pass a real pointer
    // with a small *outLen and read it after TQ_ERROR_BUFFER_TOO_SMALL.
    if (!in || !out || !outLen)
        return TQ_ERROR_INVALID_ARG;
    try
    {
        return m_ulKeyForm == 1 ? Encrypt(in, inLen, out, outLen) : Decrypt(in, inLen, out, outLen);
    }
    catch (...)
    {
        return TQ_ERROR_GENERAL;
    }
}

unsigned long CCipherSm2::CipherUpdate(const unsigned char* in, unsigned long inLen, unsigned char*,
                                       unsigned long*)
{
    if (!in && inLen)
        return TQ_ERROR_INVALID_ARG;
    try
    {
        m_collected.insert(m_collected.end(), in, in + inLen);
        return TQ_OK;
    }
    catch (const std::bad_alloc&)
    {
        return TQ_ERROR_MEMORY;
    }
}

unsigned long CCipherSm2::CipherFinal(const unsigned char*, unsigned long, unsigned char* out,
                                      unsigned long* outLen)
{
    // The collected bytes are the message; the final call's own input is not used.
    static const unsigned char kNone = 0;
    // An empty vector may give a null pointer, which Cipher refuses as a bad argument; with kNone
    // an empty message gets through to the length checks and returns TQ_ERROR_FAILED.
    const unsigned char* data = m_collected.empty() ? &kNone : m_collected.data();
    unsigned long rc = Cipher(data, m_collected.size(), out, outLen);
    // On failure the input is kept, so a call with too small a buffer can be repeated.
    if (rc == TQ_OK)
        DropCollected();
    return rc;
}

unsigned long CCipherSm2::GenKey(unsigned char* pubOut, unsigned char* privOut)
{
    if (!pubOut || !privOut)
        return TQ_ERROR_INVALID_ARG;
    // The new pair replaces the keys in the context, but m_ulKeyForm stays, so the direction is
    // still that of the last Init, or encryption if there was none.
    if (sm2_gen_keypair(&m_ctx, HostRandomRng, nullptr) != 0)
        return TQ_ERROR_FAILED;
    // Each number is padded on the left with zeros to SM2_COORD_LEN bytes, so pubOut receives X ||
    // Y at fixed offsets.
    if (mbedtls_mpi_write_binary(&m_ctx.d, privOut, SM2_COORD_LEN) != 0 ||
        mbedtls_mpi_write_binary(&m_ctx.Q.X, pubOut, SM2_COORD_LEN) != 0 ||
        mbedtls_mpi_write_binary(&m_ctx.Q.Y, pubOut + SM2_COORD_LEN, SM2_COORD_LEN) != 0)
        return TQ_ERROR_FAILED;
    m_bPublicValid = m_bPrivateValid = true;
    return TQ_OK;
}
