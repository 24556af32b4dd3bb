/*
 * Digest updates that also hand out the chaining value reached, for digests
 * whose last blocks are finished elsewhere (the key can complete a digest from
 * an intermediate state and the remaining bytes).
 *
 * Each absorbs the input exactly as the hash's ordinary update does, then
 * writes the chaining value to stateOut in the hash's byte order and sets
 * *remain to the number of trailing bytes of this input not yet compressed
 * (the whole input when it did not complete a pending block). ilen 0 writes
 * nothing, except for MD2, which always writes its state and *remain = 0.
 */
#ifndef TQ_CRYPTO_DIGEST_MIDDLE_H
#define TQ_CRYPTO_DIGEST_MIDDLE_H

#include <stddef.h>

#include <mbedtls/md2.h>
#include <mbedtls/md4.h>
#include <mbedtls/md5.h>
#include <mbedtls/sha1.h>
#include <mbedtls/sha256.h>
#include <mbedtls/sha512.h>

#include "sm3.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 16 bytes: the first 16 bytes of the MD2 state; *remain is always 0. */
void md2_update_middle(mbedtls_md2_context* ctx, const unsigned char* input, size_t ilen,
                       unsigned char* stateOut, size_t* remain);
/* 16 bytes: four state words little-endian. */
void md4_update_middle(mbedtls_md4_context* ctx, const unsigned char* input, size_t ilen,
                       unsigned char* stateOut, size_t* remain);
void md5_update_middle(mbedtls_md5_context* ctx, const unsigned char* input, size_t ilen,
                       unsigned char* stateOut, size_t* remain);
/* 20 bytes: five state words big-endian. */
void sha1_update_middle(mbedtls_sha1_context* ctx, const unsigned char* input, size_t ilen,
                        unsigned char* stateOut, size_t* remain);
/* 32 bytes (SHA-256), or 28 for a context started as SHA-224. */
void sha256_update_middle(mbedtls_sha256_context* ctx, const unsigned char* input, size_t ilen,
                          unsigned char* stateOut, size_t* remain);
/* 64 bytes (SHA-512), or 48 for a context started as SHA-384. */
void sha512_update_middle(mbedtls_sha512_context* ctx, const unsigned char* input, size_t ilen,
                          unsigned char* stateOut, size_t* remain);
/* 32 bytes: eight state words big-endian. */
void sm3_update_middle(sm3_context* ctx, const unsigned char* input, size_t ilen,
                       unsigned char* stateOut, size_t* remain);

#ifdef __cplusplus
}
#endif

#endif
