/*
 * SM4 block cipher (GM/T 0002-2012): 128-bit blocks and keys, one-block ECB
 * and CBC over whole blocks. The direction lies in the key schedule.
 */
#ifndef TQ_CRYPTO_SM4_H
#define TQ_CRYPTO_SM4_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SM4_ENCRYPT    1
#define SM4_DECRYPT    0
#define SM4_BLOCK_SIZE 16
#define SM4_KEY_SIZE   16

/* CBC length not a multiple of 16 */
#define SM4_ERR_INVALID_INPUT_LENGTH (-0x0042)

typedef struct sm4_context
{
    uint32_t rk[32]; /* round keys, in the order they are applied */
} sm4_context;

void sm4_init(sm4_context* ctx);
void sm4_free(sm4_context* ctx);
int sm4_setkey_enc(sm4_context* ctx, const unsigned char key[16]);
int sm4_setkey_dec(sm4_context* ctx, const unsigned char key[16]);
/* Exactly one block; input and output may be the same buffer. */
int sm4_crypt_ecb(const sm4_context* ctx, const unsigned char input[16], unsigned char output[16]);
/* mode SM4_ENCRYPT chains for encryption, any other value for decryption; iv is
   updated to the last ciphertext block. The context's schedule must match. */
int sm4_crypt_cbc(const sm4_context* ctx, int mode, size_t length, unsigned char iv[16],
                  const unsigned char* input, unsigned char* output);

/* 0 when every check of GM/T 0002 passes, 1 otherwise. */
int sm4_self_test(int verbose);

#ifdef __cplusplus
}
#endif

#endif
