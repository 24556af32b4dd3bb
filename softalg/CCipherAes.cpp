#include "CCipherAes.h"

CCipherAes::CCipherAes() : CCipherBlock(16)
{
    mbedtls_aes_init(&m_ctx);
}

CCipherAes::~CCipherAes()
{
    mbedtls_aes_free(&m_ctx);
}

int CCipherAes::SetKey(const unsigned char* key, unsigned long keyLen, bool encrypt)
{
    unsigned int bits = static_cast<unsigned int>(keyLen * 8);
    return encrypt ? mbedtls_aes_setkey_enc(&m_ctx, key, bits)
                   : mbedtls_aes_setkey_dec(&m_ctx, key, bits);
}

int CCipherAes::CryptEcb(bool encrypt, const unsigned char* in, unsigned char* out)
{
    return mbedtls_aes_crypt_ecb(&m_ctx, encrypt ? MBEDTLS_AES_ENCRYPT : MBEDTLS_AES_DECRYPT, in,
                                 out);
}

int CCipherAes::CryptCbc(bool encrypt, unsigned long len, unsigned char* iv,
                         const unsigned char* in, unsigned char* out)
{
    return mbedtls_aes_crypt_cbc(&m_ctx, encrypt ? MBEDTLS_AES_ENCRYPT : MBEDTLS_AES_DECRYPT, len,
                                 iv, in, out);
}
