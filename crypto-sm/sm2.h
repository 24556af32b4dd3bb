/*
 * SM2 (GM/T 0003-2012) on the recommended 256-bit curve: key pairs, signature
 * and verification of a digest e, public-key encryption, the key-derivation
 * function and the Z value of GM/T 0009, over mbed TLS bignums and curves
 * with the curve's own point multiplications (constant time for private
 * scalars).
 *
 * Formats: public key 0x04 || X || Y (65 bytes); signature r and s, 32 bytes
 * each, big-endian; ciphertext C1 || C2 || C3 = 0x04 || x1 || y1 || C2 || C3,
 * exactly 97 + message-length bytes. Results are 0 or an MBEDTLS_ERR_ECP_ code.
 *
 * A context is used by one thread at a time; the multiples of the base point
 * are the process's, made once on first use by any thread.
 */
#ifndef TQ_CRYPTO_SM2_H
#define TQ_CRYPTO_SM2_H

#include <stddef.h>

#include <mbedtls/bignum.h>
#include <mbedtls/ecp.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The curve's group id, next after the library's own ids (its last is
   Curve448, 13). Not 16: C++ callers read the member as the library's enum,
   whose values end at 15, and 16 would be undefined behaviour for them. */
#define SM2_ECP_DP_SM2 ((mbedtls_ecp_group_id)14)

#define SM2_PUBKEY_BINARY_LEN   65 /* 0x04 || X || Y */
#define SM2_COORD_LEN           32
#define SM2_CIPHERTEXT_OVERHEAD 97 /* C1 (65) + C3 (32) */

/* The default user id of GM/T 0009 ("1234567812345678"). */
#define SM2_DEFAULT_USER_ID_LEN 16
extern const unsigned char default_user_id[SM2_DEFAULT_USER_ID_LEN];

typedef int (*sm2_rng_fn)(void* p_rng, unsigned char* out, size_t len);

/* Same leading layout as the library's EC key pair (mbedtls_ecp_keypair), so
   that its EC functions accept the grp, d and Q members as they stand. */
typedef struct sm2_context
{
    mbedtls_ecp_group grp; /* id SM2_ECP_DP_SM2 for every SM2 operation */
    mbedtls_mpi d;         /* private key in [1, n-2] */
    mbedtls_ecp_point Q;   /* public key */
    mbedtls_mpi r;         /* scratch for a signature being read */
    mbedtls_mpi s;
} sm2_context;

/* Loads the curve into a group initialised by the caller (a = p - 3 stored
   explicitly, own field reduction). */
int sm2_ecp_group_load(mbedtls_ecp_group* grp);

int sm2_init(sm2_context* ctx);
void sm2_free(sm2_context* ctx);

/* f_rng NULL selects the default random source (fresh entropy and CTR_DRBG
   per call). */
int sm2_gen_keypair(sm2_context* ctx, sm2_rng_fn f_rng, void* p_rng);

int sm2_pubkey_read_binary(sm2_context* ctx, const unsigned char* x, const unsigned char* y);
int sm2_pubkey_read_string(sm2_context* ctx, const char* xhex, const char* yhex);
/* out NULL: *olen = 65. */
int sm2_pubkey_write_binary(const sm2_context* ctx, unsigned char* out, size_t* olen);
/* "04" || hex X || hex Y with its terminator; out NULL: *olen = a size that suffices. */
int sm2_pubkey_write_string(const sm2_context* ctx, char* out, size_t* olen);

/* Signature of the digest e (read whole as a big-endian integer) with ctx->d. */
int sm2_sign(sm2_context* ctx, const unsigned char* e, size_t elen, unsigned char r_out[32],
             unsigned char s_out[32], sm2_rng_fn f_rng, void* p_rng);
int sm2_sign_core(mbedtls_ecp_group* grp, mbedtls_mpi* r, mbedtls_mpi* s, const mbedtls_mpi* d,
                  const unsigned char* e, size_t elen, sm2_rng_fn f_rng, void* p_rng);

/* 0 or MBEDTLS_ERR_ECP_VERIFY_FAILED, with ctx->Q. */
int sm2_verify(sm2_context* ctx, const unsigned char* e, size_t elen, const unsigned char r[32],
               const unsigned char s[32]);
int sm2_verify_core(mbedtls_ecp_group* grp, const unsigned char* e, size_t elen,
                    const mbedtls_ecp_point* Q, const mbedtls_mpi* r, const mbedtls_mpi* s);

/* C1 || C2 || C3 to ctx->Q; out NULL: *olen = mlen + 97. */
int sm2_encrypt(sm2_context* ctx, const unsigned char* msg, size_t mlen, unsigned char* out,
                size_t* olen, sm2_rng_fn f_rng, void* p_rng);
/* Draws the ephemeral key into eph (eph->d = k, eph->Q = C1) and writes C2. */
int sm2_encrypt_core(mbedtls_ecp_group* grp, const mbedtls_ecp_point* Q, const unsigned char* msg,
                     size_t mlen, sm2_context* eph, unsigned char* c2, sm2_rng_fn f_rng,
                     void* p_rng);

/* The message of a C1 || C2 || C3 ciphertext with ctx->d; out NULL: *olen = the
   message length. On any failure after the key stream, out is cleared. */
int sm2_decrypt(sm2_context* ctx, const unsigned char* ct, size_t ctlen, unsigned char* out,
                size_t* olen);
/* Writes M = C2 XOR KDF(d * C1) into out. */
int sm2_decrypt_core(mbedtls_ecp_group* grp, const mbedtls_mpi* d, const mbedtls_ecp_point* C1,
                     const unsigned char* c2, size_t mlen, unsigned char* out);

/* GM/T 0003 key derivation: SM3(z || ct) for ct = 1, 2, ...; returns 0. */
int sm2_kdf(const unsigned char* z, size_t zlen, unsigned char* out, size_t klen);
/* 1 when len is not 0 and all len bytes are zero. */
int sm2_kdf_is_zero(const unsigned char* t, size_t len);

/* Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA) of ctx->Q. */
int compute_Z(sm2_context* ctx, const unsigned char* id, size_t idlen, unsigned char out[32]);
/* e = SM3(Z || msg). */
int hash_msg_with_user_id(sm2_context* ctx, const unsigned char* msg, size_t mlen,
                          const unsigned char* id, size_t idlen, unsigned char out[32]);

/* Printed round trips with a fresh key; 0 when they succeed. */
int sm2_self_test_sign(void);
int sm2_self_test_encrypt(void);
int sm2_self_test(void);

#ifdef __cplusplus
}
#endif

#endif
