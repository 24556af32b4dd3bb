/*
 * AES-128/192/256 in ECB and CBC at the processor's speed: its AES
 * instructions when it has them (several blocks at once wherever the mode
 * allows, constant time in the key and the data), else the crypto library's
 * code. The path is chosen when a key is set and kept by that context.
 *
 * Results are 0 or the library's negative codes.
 */
#ifndef TQ_CRYPTO_AES_ACCEL_H
#define TQ_CRYPTO_AES_ACCEL_H

#include <stddef.h>
#include <stdint.h>

#include <mbedtls/aes.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct aes_accel_context
{
    mbedtls_aes_context lib;                      /* the library's schedule, when nr is 0 */
    uint32_t rk[60] __attribute__((aligned(16))); /* the instructions' round keys */
    int nr;                                       /* their number of rounds; 0 when lib is used */
    int mode;                                     /* the direction rk was made for */
} aes_accel_context;

void aes_accel_init(aes_accel_context* ctx);
/* Wipes both schedules. */
void aes_accel_free(aes_accel_context* ctx);
/* keybits 128, 192 or 256, else MBEDTLS_ERR_AES_INVALID_KEY_LENGTH. */
int aes_accel_setkey_enc(aes_accel_context* ctx, const unsigned char* key, unsigned int keybits);
int aes_accel_setkey_dec(aes_accel_context* ctx, const unsigned char* key, unsigned int keybits);
/* length: whole blocks, else MBEDTLS_ERR_AES_INVALID_INPUT_LENGTH; mode
   (MBEDTLS_AES_ENCRYPT or MBEDTLS_AES_DECRYPT) must be the key's direction.
   output may be input. */
int aes_accel_crypt_ecb(aes_accel_context* ctx, int mode, size_t length, const unsigned char* input,
                        unsigned char* output);
/* iv is updated to the last ciphertext block, ready for the next call. */
int aes_accel_crypt_cbc(aes_accel_context* ctx, int mode, size_t length, unsigned char iv[16],
                        const unsigned char* input, unsigned char* output);

#ifdef __cplusplus
}
#endif

#endif
