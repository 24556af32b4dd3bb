/*
 * The processor's instructions that the host algorithms use when present,
 * read once per process (per copy of this library). Everything else runs the
 * portable code.
 */
#ifndef TQ_CRYPTO_CPU_FEATURES_H
#define TQ_CRYPTO_CPU_FEATURES_H

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when SHA-1 and SHA-256 can use the SHA extensions (with SSSE3 and
   SSE4.1), else 0. */
int cpu_has_sha_ext(void);
/* 1 when AES can use the AES instructions (with SSSE3 and SSE4.1), else 0. */
int cpu_has_aes_ext(void);

/* For tests: with on set, both answer 0 until it is cleared, so that the
   portable code runs on any processor. Objects and contexts keyed before a
   change keep the path they were keyed for. */
void cpu_features_force_portable(int on);

#ifdef __cplusplus
}
#endif

#endif
