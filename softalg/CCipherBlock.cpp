/*
 * Runs block ciphers in ECB and CBC mode for subclasses that supply the key setup and the block
 * operations. Init checks the arguments, stores mode, direction, padding and chaining block, and
 * loads the key. After that CipherUpdate handles whole blocks without padding, and Cipher or
 * CipherFinal handles the last piece, adding or stripping the padding. The chaining block in
 * m_chain is shared by these calls, so their order matters in CBC mode.
 */
#include "CCipherBlock.h"

#include <cstring>
#include <new>

#include "Padding.h"
#include "TQResultCodes.h"
#include "TQSoftAlgApi.h"
#include "TQWipe.h"

namespace
{
// A work buffer that is wiped before it is released: it holds plaintext.
struct WipedBuffer
{
    explicit WipedBuffer(size_t n) : bytes(n) {}
    // Runs on each way out of Cipher, early returns and exceptions included.
    ~WipedBuffer()
    {
        if (!bytes.empty())
            TQSecureWipe(bytes.data(), bytes.size());
    }
    std::vector<unsigned char> bytes;
};
}  // namespace

// The wipe happens here because the vector releases its memory only after this body has run.
CCipherBlock::~CCipherBlock()
{
    if (!m_chain.empty())
        TQSecureWipe(m_chain.data(), m_chain.size());
}

unsigned long CCipherBlock::BadModeResult() const
{
    return TQ_ERROR_NOT_SUPPORTED;
}

unsigned long CCipherBlock::Init(unsigned long mode, const unsigned char* key, unsigned long keyLen,
                                 const unsigned char* iv, unsigned long ivLen,
                                 unsigned long bEncrypt, unsigned long padding)
{
    try
    {
        // The checks come before any member is changed, so a call refused by them leaves an
        // earlier key and chain usable.
        if (mode != TQ_CIPHER_MODE_CBC && mode != TQ_CIPHER_MODE_ECB)
            return BadModeResult();
        if (!key || !IsKeyLenValid(keyLen))
            return TQ_ERROR_INVALID_ARG;
        if (mode == TQ_CIPHER_MODE_CBC && (!iv || ivLen != m_ulBlockSize))
            return TQ_ERROR_INVALID_ARG;
        if (ChecksDirection() && bEncrypt != 0 && bEncrypt != 1)
            return TQ_ERROR_INVALID_ARG;

        // Cleared until the new key is loaded: if SetKey fails, the object refuses to cipher
        // instead of mixing new settings with an old key.
        m_bKeyed = false;
        m_ulDirection = bEncrypt;
        m_ulMode = mode;
        m_ulPadding = padding;
        // ECB has no chaining block, so m_chain stays empty there.
        if (mode == TQ_CIPHER_MODE_CBC)
            m_chain.assign(iv, iv + m_ulBlockSize);
        else
            m_chain.clear();
        if (SetKey(key, keyLen, Encrypting()) != 0)
            return TQ_ERROR_INVALID_ARG;
        m_bKeyed = true;
        return TQ_OK;
    }
    catch (const std::bad_alloc&)
    {
        return TQ_ERROR_MEMORY;
    }
    catch (...)
    {
        return TQ_ERROR_GENERAL;
    }
}

// Goes block by block and stops at the first error. len must be a multiple of the block size, or
// the last step would read past the input; the callers check that. CCipherAes overrides this to
// pass all blocks in one call.
int CCipherBlock::CryptEcbBlocks(bool encrypt, unsigned long len, const unsigned char* in,
                                 unsigned char* out)
{
    for (unsigned long at = 0; at < len; at += m_ulBlockSize)
    {
        int rc = CryptEcb(encrypt, in + at, out + at);
        if (rc != 0)
            return rc;
    }
    return 0;
}

// In CBC mode m_chain is handed over writable, as the IV that carries the chaining from one call
// to the next.
int CCipherBlock::Run(const unsigned char* in, unsigned long len, unsigned char* out)
{
    if (m_ulMode == TQ_CIPHER_MODE_CBC)
        return CryptCbc(Encrypting(), len, m_chain.data(), in, out);
    return CryptEcbBlocks(Encrypting(), len, in, out);
}

unsigned long CCipherBlock::Cipher(const unsigned char* in, unsigned long inLen, unsigned char* out,
                                   unsigned long* outLen)
{
    try
    {
        if (!in || !outLen || !m_bKeyed)
            return TQ_ERROR_INVALID_ARG;
        const unsigned long b = m_ulBlockSize;
        // Ciphertext always consists of whole blocks; only plaintext may have another length,
        // which the padding then fills up.
        if (!Encrypting() && inLen % b != 0)
            return TQ_ERROR_INVALID_ARG;
        if (inLen == 0)
        {
            // The padding step refuses an empty input; without padding the result is empty.
            if (RefusesEmptyInput() || m_ulPadding != TQ_PADDING_NONE)
                return TQ_ERROR_INVALID_ARG;
            *outLen = 0;
            return TQ_OK;
        }
        // Keeps inLen + b below from wrapping round to a tiny buffer size.
        if (Encrypting() && inLen > static_cast<unsigned long>(-1) - b)
            return TQ_ERROR_INVALID_ARG;

        // Encryption gets one spare block for padding: with 16-byte blocks, 20 bytes of input get
        // a 36-byte buffer, and 32 bytes get 48, enough for a whole block of padding.
        WipedBuffer work(Encrypting() ? inLen + b : inLen);
        unsigned long len = inLen;
        if (Encrypting())
        {
            memcpy(work.bytes.data(), in, inLen);
            if (AddPadding(m_ulPadding, work.bytes.data(), b, &len, inLen + b) != TQ_OK)
                return TQ_ERROR_INVALID_ARG;
            // Without padding only whole blocks can be ciphered.
            if (len % b != 0)
                return TQ_ERROR_INVALID_ARG;
        }

        // A size query, a short buffer or a failure leaves the chain where it was.
        std::vector<unsigned char> savedChain = m_chain;
        auto restore = [&]() { m_chain = savedChain; };

        // Encryption works in place on the padded copy, while decryption reads the caller's input
        // and writes to the buffer. Nothing reaches out before all checks have passed.
        if (Run(Encrypting() ? work.bytes.data() : in, len, work.bytes.data()) != 0)
        {
            restore();
            return TQ_ERROR_INVALID_ARG;
        }
        unsigned long resultLen = len;
        if (!Encrypting())
        {
            if (StripPadding(m_ulPadding, work.bytes.data(), len, &resultLen) != TQ_OK)
            {
                restore();
                return TQ_ERROR_INVALID_ARG;
            }
        }

        // A size query does the full work first, since the length after decryption is known only
        // once the padding has been stripped.
        if (!out)
        {
            restore();
            *outLen = resultLen;
            return TQ_OK;
        }
        if (*outLen < resultLen)
        {
            restore();
            return TQ_ERROR_BUFFER_TOO_SMALL;
        }
        memcpy(out, work.bytes.data(), resultLen);
        *outLen = resultLen;
        return TQ_OK;
    }
    catch (const std::bad_alloc&)
    {
        return TQ_ERROR_MEMORY;
    }
    catch (...)
    {
        return TQ_ERROR_GENERAL;
    }
}

// Ciphers a middle piece straight into out, with no padding and no work buffer, and leaves the
// chain advanced for the next call.
unsigned long CCipherBlock::CipherUpdate(const unsigned char* in, unsigned long inLen,
                                         unsigned char* out, unsigned long* outLen)
{
    try
    {
        // With 16-byte blocks, 32 bytes pass and 20 are refused; nothing is held back for a later
        // call.
        if (!in || inLen == 0 || inLen % m_ulBlockSize != 0 || !outLen || !m_bKeyed)
            return TQ_ERROR_INVALID_ARG;
        // The output is as long as the input, so a size query or a short buffer is answered
        // without running the cipher, and the chain does not move.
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
        if (Run(in, inLen, out) != 0)
            return TQ_ERROR_INVALID_ARG;
        *outLen = inLen;
        return TQ_OK;
    }
    catch (...)
    {
        return TQ_ERROR_GENERAL;
    }
}

// Continues from the chain that the earlier CipherUpdate calls left, so the last piece needs no
// special handling.
unsigned long CCipherBlock::CipherFinal(const unsigned char* in, unsigned long inLen,
                                        unsigned char* out, unsigned long* outLen)
{
    return Cipher(in, inLen, out, outLen);
}

unsigned long CCipherBlock::GenKey(unsigned char*, unsigned char*)
{
    return TQ_OK;
}
