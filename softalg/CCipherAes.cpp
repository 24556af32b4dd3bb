/*
 * Supplies the AES steps that CCipherBlock calls, by handing them to the aes_accel functions. All
 * of them share one context, set up in the constructor, keyed by SetKey and released in the
 * destructor, so SetKey has to come before any crypt call.
 */
#include "CCipherAes.h"

CCipherAes::CCipherAes() : CCipherBlock(16)
{
    aes_accel_init(&m_ctx);
}

CCipherAes::~CCipherAes()
{
    aes_accel_free(&m_ctx);
}

int CCipherAes::SetKey(const unsigned char* key, unsigned long keyLen, bool encrypt)
{
    // The key setup takes bits, not bytes: 16, 24 or 32 bytes become 128, 192 or 256.
    unsigned int bits = static_cast<unsigned int>(keyLen * 8);
    return encrypt ? aes_accel_setkey_enc(&m_ctx, key, bits)
                   : aes_accel_setkey_dec(&m_ctx, key, bits);
}

int CCipherAes::CryptEcb(bool encrypt, const unsigned char* in, unsigned char* out)
{
    // A single block is the 16-byte case of the multi-block call.
    return CryptEcbBlocks(encrypt, 16, in, out);
}

int CCipherAes::CryptEcbBlocks(bool encrypt, unsigned long len, const unsigned char* in,
                               unsigned char* out)
{
    return aes_accel_crypt_ecb(&m_ctx, encrypt ? MBEDTLS_AES_ENCRYPT : MBEDTLS_AES_DECRYPT, len, in,
                               out);
}

int CCipherAes::CryptCbc(bool encrypt, unsigned long len, unsigned char* iv,
                         const unsigned char* in, unsigned char* out)
{
    return aes_accel_crypt_cbc(&m_ctx, encrypt ? MBEDTLS_AES_ENCRYPT : MBEDTLS_AES_DECRYPT, len, iv,
                               in, out);
}
