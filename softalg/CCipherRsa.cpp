/*
 * Encrypts and decrypts with RSA keys read from fixed-size blobs, either raw or with PKCS#1 v1.5
 * padding. CCipherRsa chooses a half by blob length and forwards the data calls to it. Init of a
 * half empties the context, loads the key, has the library complete it and only then marks it
 * usable. Cipher treats its input as one whole message; CipherUpdate only collects bytes, which
 * CipherFinal hands to Cipher.
 */
#include "CCipherRsa.h"

#include <cstring>
#include <new>

#include "HostRandom.h"
#include "TQKeyBlobs.h"
#include "TQResultCodes.h"
#include "TQSoftAlgApi.h"
#include "TQWipe.h"

namespace
{
const unsigned long kPublicBlobLen = sizeof(R_RSA_PUBLIC_KEY);
const unsigned long kPrivateBlobLen = sizeof(R_RSA_PRIVATE_KEY);

// The modulus length k in bytes from the blob's bit count, or 0 when unusable.
unsigned long ModulusLen(const unsigned char* blob)
{
    // The bit count is the first eight bytes of the blob, in host byte order; memcpy reads it
    // without needing an aligned pointer.
    uint64_t bits;
    memcpy(&bits, blob, sizeof bits);
    // Whole bytes are required because k sets offsets into the key fields: 1024 bits give k = 128,
    // while 1020 give 0. The upper bound keeps those offsets inside the arrays.
    if (bits == 0 || bits % 8 != 0 || bits > 8 * TQ_RSA_MAX_MODULUS_LEN)
        return 0;
    return static_cast<unsigned long>(bits / 8);
}

// Going through long keeps the sign: -0x4080 ends in the 32 bits 0xFFFFBF80.
unsigned long Code(int rc)
{
    // The crypto library's negative code passes through.
    return static_cast<unsigned long>(static_cast<long>(rc));
}
}  // namespace

CCipherRsaHalf::CCipherRsaHalf(bool isPrivate) : m_bPrivate(isPrivate)
{
    mbedtls_rsa_init(&m_rsa, MBEDTLS_RSA_PKCS_V15, 0);
}

CCipherRsaHalf::~CCipherRsaHalf()
{
    // Reset leaves a newly initialised context behind, which the free below then releases.
    Reset();
    mbedtls_rsa_free(&m_rsa);
}

// Wipes the collected input and replaces the context with an empty one, so no number of an earlier
// key can mix with the next import.
void CCipherRsaHalf::Reset()
{
    if (!m_collected.empty())
        TQSecureWipe(m_collected.data(), m_collected.size());
    m_collected.clear();
    m_bKeyed = false;
    mbedtls_rsa_free(&m_rsa);
    mbedtls_rsa_init(&m_rsa, MBEDTLS_RSA_PKCS_V15, 0);
}

bool CCipherRsaHalf::LoadPublicPart(const unsigned char* blob)
{
    const R_RSA_PUBLIC_KEY* pub = reinterpret_cast<const R_RSA_PUBLIC_KEY*>(blob);
    unsigned long k = ModulusLen(blob);
    if (k == 0)
        return false;
    m_ulModulusLen = k;
    // Fields are big-endian and right-aligned in arrays of maximum size: for k = 128 the modulus
    // is the last 128 bytes, and whatever precedes them is ignored.
    const unsigned char* n = pub->modulus + TQ_RSA_MAX_MODULUS_LEN - k;
    // Only the last four bytes of the exponent field are read; 65537 arrives as 00 01 00 01.
    const unsigned char* e = pub->exponent + TQ_RSA_MAX_MODULUS_LEN - 4;
    return mbedtls_rsa_import_raw(&m_rsa, n, k, nullptr, 0, nullptr, 0, nullptr, 0, e, 4) == 0;
}

bool CCipherRsaHalf::Finish()
{
    if (mbedtls_rsa_complete(&m_rsa) != 0)
        return false;
    // A modulus with leading zero bytes in its k bytes is not a k-byte key.
    return mbedtls_rsa_get_len(&m_rsa) == m_ulModulusLen;
}

unsigned long CCipherRsaPub::Init(unsigned long, const unsigned char* key, unsigned long keyLen,
                                  const unsigned char*, unsigned long, unsigned long bEncrypt,
                                  unsigned long padding)
{
    // Reset comes before the argument checks, so a failed Init leaves no usable key.
    Reset();
    if (!key || keyLen != kPublicBlobLen)
        return TQ_ERROR_INVALID_ARG;
    m_ulDirection = bEncrypt;
    m_ulPadding = padding;
    if (!LoadPublicPart(key) || !Finish())
        return TQ_ERROR_INVALID_ARG;
    m_bKeyed = true;
    return TQ_OK;
}

unsigned long CCipherRsaPri::Init(unsigned long, const unsigned char* key, unsigned long keyLen,
                                  const unsigned char*, unsigned long, unsigned long bEncrypt,
                                  unsigned long padding)
{
    Reset();
    if (!key || keyLen != kPrivateBlobLen)
        return TQ_ERROR_INVALID_ARG;
    m_ulDirection = bEncrypt;
    m_ulPadding = padding;
    if (!LoadPublicPart(key))
        return TQ_ERROR_INVALID_ARG;

    const R_RSA_PRIVATE_KEY* pri = reinterpret_cast<const R_RSA_PRIVATE_KEY*>(key);
    const unsigned long k = m_ulModulusLen;
    // Each prime and CRT value is taken as half the modulus length: k = 128 means 64 bytes apiece.
    const unsigned long half = k / 2;
    // A one-byte modulus would give half = 0; the upper bound keeps tail from pointing in front of
    // a prime field.
    if (half == 0 || half > TQ_RSA_MAX_PRIME_LEN)
        return TQ_ERROR_INVALID_ARG;
    auto tail = [](const unsigned char* field, unsigned long fieldLen, unsigned long len)
    { return field + fieldLen - len; };
    const unsigned char* d = tail(pri->exponent, TQ_RSA_MAX_MODULUS_LEN, k);
    const unsigned char* p = tail(pri->prime[0], TQ_RSA_MAX_PRIME_LEN, half);
    const unsigned char* q = tail(pri->prime[1], TQ_RSA_MAX_PRIME_LEN, half);
    // The null arguments leave the modulus and public exponent from LoadPublicPart in place.
    if (mbedtls_rsa_import_raw(&m_rsa, nullptr, 0, p, half, q, half, d, k, nullptr, 0) != 0)
        return TQ_ERROR_INVALID_ARG;
    // The blob's CRT values are taken as they are.
    if (mbedtls_mpi_read_binary(&m_rsa.DP, tail(pri->primeExponent[0], TQ_RSA_MAX_PRIME_LEN, half),
                                half) != 0 ||
        mbedtls_mpi_read_binary(&m_rsa.DQ, tail(pri->primeExponent[1], TQ_RSA_MAX_PRIME_LEN, half),
                                half) != 0 ||
        mbedtls_mpi_read_binary(&m_rsa.QP, tail(pri->coefficient, TQ_RSA_MAX_PRIME_LEN, half),
                                half) != 0)
        return TQ_ERROR_INVALID_ARG;
    // Completion runs last so that it sees the modulus, exponents, factors and CRT values
    // together.
    if (!Finish())
        return TQ_ERROR_INVALID_ARG;
    m_bKeyed = true;
    return TQ_OK;
}

// Returns 0, a TQ code or a negative library code in one long, which Cipher turns back into an
// unsigned long.
long CCipherRsaHalf::RunOperation(const unsigned char* in, unsigned long inLen, unsigned char* out,
                                  unsigned long* outLen)
{
    const unsigned long k = m_ulModulusLen;
    const bool encrypt = m_ulDirection == 1;
    const int mode = m_bPrivate ? MBEDTLS_RSA_PRIVATE : MBEDTLS_RSA_PUBLIC;

    // The padding needs at least 11 bytes: two header bytes, eight filler bytes and a zero
    // separator. The check also keeps k - 11 from wrapping below zero.
    if (m_ulPadding == TQ_PADDING_RSA_PKCS1 && k < 11)
        return static_cast<long>(TQ_ERROR_INVALID_ARG);

    // Raw decryption belongs here too, as its result is also k bytes; only the removal of PKCS#1
    // padding is left for the code further down.
    if (encrypt || m_ulPadding == 0)
    {
        // Encryption and raw results are k bytes.
        if (m_ulPadding == TQ_PADDING_RSA_PKCS1 && encrypt)
        {
            // A message above k - 11 bytes for the public key is the crypto
            // library's to refuse: its code passes through.
            if (m_bPrivate && inLen != k - 11)
                return static_cast<long>(TQ_ERROR_INVALID_ARG);
        }
        else if (inLen != k)
        {
            // With nothing to fill the block, the input has to be exactly as long as the modulus.
            return static_cast<long>(TQ_ERROR_INVALID_ARG);
        }
        // A size query comes after the length checks, so a wrong input length is reported even
        // without an output buffer.
        if (!out)
        {
            *outLen = k;
            return 0;
        }
        if (*outLen < k)
        {
            *outLen = k;
            return static_cast<long>(TQ_ERROR_BUFFER_TOO_SMALL);
        }
        int rc;
        if (m_ulPadding == TQ_PADDING_RSA_PKCS1 && !m_bPrivate)
        {
            // The filler bytes are random, so encrypting the same message twice gives different
            // results.
            rc = mbedtls_rsa_rsaes_pkcs1_v15_encrypt(&m_rsa, HostRandomRng, nullptr,
                                                     MBEDTLS_RSA_PUBLIC, inLen, in, out);
        }
        else if (m_ulPadding == TQ_PADDING_RSA_PKCS1)
        {
            // Block type 1: 00 01 FF..FF 00 data.
            std::vector<unsigned char> block(k, 0xFF);
            block[0] = 0x00;
            block[1] = 0x01;
            // With k = 128 the message is 117 bytes: 0xFF fills positions 2 to 9, this zero is at
            // 10 and the data starts at 11.
            block[k - inLen - 1] = 0x00;
            memcpy(block.data() + k - inLen, in, inLen);
            // The random source is for blinding the private operation; the padded block itself is
            // deterministic.
            rc = mbedtls_rsa_private(&m_rsa, HostRandomRng, nullptr, block.data(), out);
            // The block contains the message, so it is wiped before rc is examined, whether the
            // operation worked or not.
            TQSecureWipe(block.data(), block.size());
        }
        else if (m_bPrivate)
        {
            rc = mbedtls_rsa_private(&m_rsa, HostRandomRng, nullptr, in, out);
        }
        else
        {
            rc = mbedtls_rsa_public(&m_rsa, in, out);
        }
        if (rc != 0)
            return rc;
        *outLen = k;
        return 0;
    }

    // PKCS#1 v1.5 decoding after the public or private operation.
    if (inLen != k)
        return static_cast<long>(TQ_ERROR_INVALID_ARG);
    // The true length is known only after decryption, so the query answers with the upper bound k.
    if (!out)
    {
        *outLen = k;
        return 0;
    }
    size_t olen = 0;
    // The mode selects the key: the public half recovers blocks that the private half padded with
    // type 1. *outLen goes in as the capacity, so a short buffer gives a library code, not
    // TQ_ERROR_BUFFER_TOO_SMALL.
    int rc = mbedtls_rsa_rsaes_pkcs1_v15_decrypt(&m_rsa, HostRandomRng, nullptr, mode, &olen, in,
                                                 out, *outLen);
    if (rc != 0)
        return rc;
    *outLen = olen;
    return 0;
}

unsigned long CCipherRsaHalf::Cipher(const unsigned char* in, unsigned long inLen,
                                     unsigned char* out, unsigned long* outLen)
{
    if (!m_bKeyed || !outLen || (!in && inLen))
        return TQ_ERROR_INVALID_ARG;
    try
    {
        long rc = RunOperation(in, inLen, out, outLen);
        return rc < 0 ? Code(static_cast<int>(rc)) : static_cast<unsigned long>(rc);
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

// Produces no output and leaves *outLen untouched; the length is checked against the key only in
// CipherFinal.
unsigned long CCipherRsaHalf::CipherUpdate(const unsigned char* in, unsigned long inLen,
                                           unsigned char*, unsigned long*)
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

unsigned long CCipherRsaHalf::CipherFinal(const unsigned char*, unsigned long, unsigned char* out,
                                          unsigned long* outLen)
{
    // The collected bytes are the message; a size query keeps them.
    unsigned long rc = Cipher(m_collected.data(), m_collected.size(), out, outLen);
    // After a failure the bytes stay too, so the caller can repeat the call with a larger buffer.
    if (rc == TQ_OK && out)
    {
        TQSecureWipe(m_collected.data(), m_collected.size());
        m_collected.clear();
    }
    return rc;
}

unsigned long CCipherRsaHalf::GenKey(unsigned char*, unsigned char*)
{
    return TQ_OK;
}

unsigned long CCipherRsa::Init(unsigned long mode, const unsigned char* key, unsigned long keyLen,
                               const unsigned char* iv, unsigned long ivLen, unsigned long bEncrypt,
                               unsigned long padding)
{
    // Cleared first, so after a failed Init the data calls return TQ_ERROR_INVALID_ARG instead of
    // using the previous key.
    m_pActive = nullptr;
    if (padding != 0 && padding != TQ_PADDING_RSA_PKCS1)
        return TQ_ERROR_INVALID_ARG;
    CCipher* half;
    if (keyLen == kPublicBlobLen)
        half = &m_pub;
    else if (keyLen == kPrivateBlobLen)
        half = &m_pri;
    else
        return TQ_ERROR_INVALID_ARG;
    unsigned long rc = half->Init(mode, key, keyLen, iv, ivLen, bEncrypt, padding);
    if (rc == TQ_OK)
        m_pActive = half;
    return rc;
}

unsigned long CCipherRsa::Cipher(const unsigned char* in, unsigned long inLen, unsigned char* out,
                                 unsigned long* outLen)
{
    return m_pActive ? m_pActive->Cipher(in, inLen, out, outLen) : TQ_ERROR_INVALID_ARG;
}

unsigned long CCipherRsa::CipherUpdate(const unsigned char* in, unsigned long inLen,
                                       unsigned char* out, unsigned long* outLen)
{
    return m_pActive ? m_pActive->CipherUpdate(in, inLen, out, outLen) : TQ_ERROR_INVALID_ARG;
}

unsigned long CCipherRsa::CipherFinal(const unsigned char* in, unsigned long inLen,
                                      unsigned char* out, unsigned long* outLen)
{
    return m_pActive ? m_pActive->CipherFinal(in, inLen, out, outLen) : TQ_ERROR_INVALID_ARG;
}

unsigned long CCipherRsa::GenKey(unsigned char*, unsigned char*)
{
    return TQ_OK;
}
