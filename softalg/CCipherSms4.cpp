/*
 * Runs SM4 on single blocks or CBC runs with one key schedule, which SetKey must fill before
 * either crypt call.
 */
#include "CCipherSms4.h"

CCipherSms4::CCipherSms4() : CCipherBlock(SM4_BLOCK_SIZE)
{
    sm4_init(&m_ctx);
}

CCipherSms4::~CCipherSms4()
{
    sm4_free(&m_ctx);
}

int CCipherSms4::SetKey(const unsigned char* key, unsigned long, bool encrypt)
{
    return encrypt ? sm4_setkey_enc(&m_ctx, key) : sm4_setkey_dec(&m_ctx, key);
}

int CCipherSms4::CryptEcb(bool, const unsigned char* in, unsigned char* out)
{
    // The direction is ignored because the key schedule from SetKey already encrypts or decrypts.
    return sm4_crypt_ecb(&m_ctx, in, out);
}

int CCipherSms4::CryptCbc(bool encrypt, unsigned long len, unsigned char* iv,
                          const unsigned char* in, unsigned char* out)
{
    return sm4_crypt_cbc(&m_ctx, encrypt ? SM4_ENCRYPT : SM4_DECRYPT, len, iv, in, out);
}
