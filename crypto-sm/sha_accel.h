/*
 * SHA-1 and SHA-256 (SHA-224 through it) on the crypto library's own
 * contexts, at the processor's speed: its SHA instructions when it has them,
 * else the library's code. Both paths keep the library's state layout, so a
 * context may be started, updated and finished by either, and the chaining
 * value export (digest_middle.h) reads it as before.
 *
 * Results are 0 or the library's negative codes, as for its _ret functions.
 */
#ifndef TQ_CRYPTO_SHA_ACCEL_H
#define TQ_CRYPTO_SHA_ACCEL_H

#include <stddef.h>

#include <mbedtls/sha1.h>
#include <mbedtls/sha256.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Contexts are made, started and freed with the library's calls. */
int sha1_accel_update(mbedtls_sha1_context* ctx, const unsigned char* input, size_t ilen);
/* Leaves the context finished, not restarted, as the library does. */
int sha1_accel_finish(mbedtls_sha1_context* ctx, unsigned char output[20]);
int sha1_accel(const unsigned char* input, size_t ilen, unsigned char output[20]);

int sha256_accel_update(mbedtls_sha256_context* ctx, const unsigned char* input, size_t ilen);
/* 32 bytes, or 28 for a context started as SHA-224. */
int sha256_accel_finish(mbedtls_sha256_context* ctx, unsigned char* output);
int sha256_accel(const unsigned char* input, size_t ilen, unsigned char* output, int is224);

#ifdef __cplusplus
}
#endif

#endif
