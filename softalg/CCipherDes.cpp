/*
 * Connects single and triple DES in mbedtls to the hooks that CCipherBlock calls. SetKey builds
 * the key schedule for one direction, so the ECB calls ignore their direction argument, while the
 * CBC calls still pass it on because chaining differs between encryption and decryption. Each
 * object owns one context from constructor to destructor.
 */
#include "CCipherDes.h"

CCipherDes::CCipherDes() : CCipherBlock(8)
{
    mbedtls_des_init(&m_ctx);
}

CCipherDes::~CCipherDes()
{
    mbedtls_des_free(&m_ctx);
}

int CCipherDes::SetKey(const unsigned char* key, unsigned long, bool encrypt)
{
    return encrypt ? mbedtls_des_setkey_enc(&m_ctx, key) : mbedtls_des_setkey_dec(&m_ctx, key);
}

int CCipherDes::CryptEcb(bool, const unsigned char* in, unsigned char* out)
{
    return mbedtls_des_crypt_ecb(&m_ctx, in, out);
}

int CCipherDes::CryptCbc(bool encrypt, unsigned long len, unsigned char* iv,
                         const unsigned char* in, unsigned char* out)
{
    return mbedtls_des_crypt_cbc(&m_ctx, encrypt ? MBEDTLS_DES_ENCRYPT : MBEDTLS_DES_DECRYPT, len,
                                 iv, in, out);
}

CCipherDes3::CCipherDes3(unsigned long keyLen) : CCipherBlock(8), m_ulKeyLen(keyLen)
{
    mbedtls_des3_init(&m_ctx);
}

CCipherDes3::~CCipherDes3()
{
    mbedtls_des3_free(&m_ctx);
}

int CCipherDes3::SetKey(const unsigned char* key, unsigned long keyLen, bool encrypt)
{
    // Sixteen bytes hold K1 and K2. Any other length is read as 24 bytes, so keyLen must have
    // passed IsKeyLenValid first.
    if (keyLen == 16)
        return encrypt ? mbedtls_des3_set2key_enc(&m_ctx, key)
                       : mbedtls_des3_set2key_dec(&m_ctx, key);
    return encrypt ? mbedtls_des3_set3key_enc(&m_ctx, key) : mbedtls_des3_set3key_dec(&m_ctx, key);
}

int CCipherDes3::CryptEcb(bool, const unsigned char* in, unsigned char* out)
{
    return mbedtls_des3_crypt_ecb(&m_ctx, in, out);
}

int CCipherDes3::CryptCbc(bool encrypt, unsigned long len, unsigned char* iv,
                          const unsigned char* in, unsigned char* out)
{
    return mbedtls_des3_crypt_cbc(&m_ctx, encrypt ? MBEDTLS_DES_ENCRYPT : MBEDTLS_DES_DECRYPT, len,
                                  iv, in, out);
}
