/*
 * SM3 hash (GM/T 0004-2012) and HMAC-SM3, in the crypto library's hash style:
 * a caller-owned context with init / starts / update / finish / free.
 */
#ifndef TQ_CRYPTO_SM3_H
#define TQ_CRYPTO_SM3_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SM3_DIGEST_SIZE 32
#define SM3_BLOCK_SIZE  64

/* sm3_file results besides 0 */
#define SM3_FILE_ERR_OPEN 1
#define SM3_FILE_ERR_READ 2

typedef struct sm3_context
{
    uint32_t total[2];        /* bytes hashed so far: low word, then high word */
    uint32_t state[8];        /* chaining value */
    unsigned char buffer[64]; /* pending partial block */
    unsigned char ipad[64];   /* HMAC key XOR 0x36 */
    unsigned char opad[64];   /* HMAC key XOR 0x5C */
} sm3_context;

void sm3_init(sm3_context* ctx);
void sm3_free(sm3_context* ctx);
void sm3_starts(sm3_context* ctx);
void sm3_update(sm3_context* ctx, const unsigned char* input, size_t ilen);
/* Leaves the context finished, not restarted. */
void sm3_finish(sm3_context* ctx, unsigned char output[32]);
void sm3(const unsigned char* input, size_t ilen, unsigned char output[32]);
/* 0, SM3_FILE_ERR_OPEN or SM3_FILE_ERR_READ. */
int sm3_file(const char* path, unsigned char output[32]);
/* One compression of a 64-byte block into the chaining value. */
void sm3_process(sm3_context* ctx, const unsigned char data[64]);

void sm3_hmac_starts(sm3_context* ctx, const unsigned char* key, size_t keylen);
void sm3_hmac_update(sm3_context* ctx, const unsigned char* input, size_t ilen);
void sm3_hmac_finish(sm3_context* ctx, unsigned char output[32]);
void sm3_hmac_reset(sm3_context* ctx);
void sm3_hmac(const unsigned char* key, size_t keylen, const unsigned char* input, size_t ilen,
              unsigned char output[32]);

/* 0 when both GM/T 0004 examples match, 1 otherwise. */
int sm3_self_test(int verbose);

#ifdef __cplusplus
}
#endif

#endif
