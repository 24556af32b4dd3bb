/*
 * The SM entries of the crypto library, as a layer over the unmodified mbed
 * TLS 2.28 (its digest, OID and curve tables are compiled in and take no new
 * rows): SM3 as a digest record of the layer, SM2 as a public-key record set
 * up through mbedtls_pk_setup, the SM OIDs and curve 16 in the layer's own
 * lookups falling back to the library's, the DER signature reader with its
 * SM2 branch, the SM2 SubjectPublicKeyInfo, one certificate parse for the
 * whole system and the DN and signature-algorithm texts.
 *
 * Results are 0 or the library's negative codes.
 */
#ifndef TQ_CRYPTO_SM_ENTRIES_H
#define TQ_CRYPTO_SM_ENTRIES_H

#include <stddef.h>

#include <mbedtls/asn1.h>
#include <mbedtls/md.h>
#include <mbedtls/pk.h>
#include <mbedtls/x509_crt.h>

#include "sm2.h"
#include "sm3.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The values beside the library's own enumerations. */
#define SM_MD_SM3     ((mbedtls_md_type_t)10)
#define SM_PK_SM2     ((mbedtls_pk_type_t)7)
#define SM_ECP_DP_SM2 SM2_ECP_DP_SM2

/* DER contents of the SM OIDs */
#define SM_OID_SM2_CURVE    "\x2A\x81\x1C\xCF\x55\x01\x82\x2D"     /* 1.2.156.10197.1.301 */
#define SM_OID_SM2_SIGN     "\x2A\x81\x1C\xCF\x55\x01\x82\x2D\x01" /* 1.2.156.10197.1.301.1 */
#define SM_OID_SM3          "\x2A\x81\x1C\xCF\x55\x01\x83\x11"     /* 1.2.156.10197.1.401 */
#define SM_OID_SM2_WITH_SM3 "\x2A\x81\x1C\xCF\x55\x01\x83\x75"     /* 1.2.156.10197.1.501 */

/* ---- digests ---- */

/* A digest record of the layer: every digest of the library (through its
   own record, lib) and SM3 (the layer's own entries, lib NULL). */
typedef struct sm_md_info_t
{
    const char* name;
    mbedtls_md_type_t type;
    unsigned char size;
    unsigned char block_size;
    const mbedtls_md_info_t* lib;

    /* The layer's own digest; unused when lib is set. */
    int (*starts_func)(void* ctx);
    int (*update_func)(void* ctx, const unsigned char* input, size_t ilen);
    int (*finish_func)(void* ctx, unsigned char* output);
    int (*digest_func)(const unsigned char* input, size_t ilen, unsigned char* output);
    int (*file_func)(const char* path, unsigned char* output);
    int (*hmac_starts_func)(void* ctx, const unsigned char* key, size_t keylen);
    int (*hmac_update_func)(void* ctx, const unsigned char* input, size_t ilen);
    int (*hmac_finish_func)(void* ctx, unsigned char* output);
    int (*hmac_reset_func)(void* ctx);
    int (*hmac_func)(const unsigned char* key, size_t keylen, const unsigned char* input,
                     size_t ilen, unsigned char* output);
    void* (*ctx_alloc_func)(void);
    void (*ctx_free_func)(void* ctx);
    int (*process_func)(void* ctx, const unsigned char* input);
} sm_md_info_t;

/* SM3's record: type 10, "SM3", 32 bytes. Its file entry answers
   MBEDTLS_ERR_MD_FEATURE_UNAVAILABLE. */
extern const sm_md_info_t sm3_info;

/* Types 1 to 10; NULL for any other. */
const sm_md_info_t* sm_md_info_from_type(mbedtls_md_type_t type);
/* The library's names, then "SM3" (case-insensitive). */
const sm_md_info_t* sm_md_info_from_string(const char* name);
/* The library's list with SM3 last, ended by 0. */
const int* sm_md_list(void);

typedef struct sm_md_context_t
{
    const sm_md_info_t* md_info;
    mbedtls_md_context_t lib; /* for the library's digests */
    void* md_ctx;             /* for the layer's own */
} sm_md_context_t;

void sm_md_init(sm_md_context_t* ctx);
void sm_md_free(sm_md_context_t* ctx);
int sm_md_setup(sm_md_context_t* ctx, const sm_md_info_t* md_info, int hmac);
int sm_md_starts(sm_md_context_t* ctx);
int sm_md_update(sm_md_context_t* ctx, const unsigned char* input, size_t ilen);
int sm_md_finish(sm_md_context_t* ctx, unsigned char* output);
int sm_md(const sm_md_info_t* md_info, const unsigned char* input, size_t ilen,
          unsigned char* output);
int sm_md_hmac_starts(sm_md_context_t* ctx, const unsigned char* key, size_t keylen);
int sm_md_hmac_update(sm_md_context_t* ctx, const unsigned char* input, size_t ilen);
int sm_md_hmac_finish(sm_md_context_t* ctx, unsigned char* output);
int sm_md_hmac_reset(sm_md_context_t* ctx);
int sm_md_hmac(const sm_md_info_t* md_info, const unsigned char* key, size_t keylen,
               const unsigned char* input, size_t ilen, unsigned char* output);

/* ---- public keys ---- */

/* The SM2 public-key record: type 7, "SM2"; contexts are sm2_context. */
extern const mbedtls_pk_info_t sm2_info;

/* 7: &sm2_info; any other type: the library's record. */
const mbedtls_pk_info_t* sm_pk_info_from_type(mbedtls_pk_type_t type);
/* The SM2 context of a key set up with sm2_info, else NULL. */
sm2_context* sm_pk_sm2(const mbedtls_pk_context* pk);

/* SubjectPublicKeyInfo: id-ecPublicKey on the SM2 curve gives an SM2 key
   (type 7); everything else, ECDSA keys on the other curves included, is the
   library's. */
int sm_pk_parse_subpubkey(unsigned char** p, const unsigned char* end, mbedtls_pk_context* pk);
/* The key's BIT STRING contents, written backwards before *p: for SM2 the
   uncompressed point 04 || X || Y. */
int sm_pk_write_pubkey(unsigned char** p, unsigned char* start, const mbedtls_pk_context* key);
/* SubjectPublicKeyInfo at the end of buf; returns its length. SM2 keys get
   id-ecPublicKey with the named curve 1.2.156.10197.1.301 (91 bytes). */
int sm_pk_write_pubkey_der(const mbedtls_pk_context* key, unsigned char* buf, size_t size);

/* DER SEQUENCE { INTEGER r, INTEGER s } read into ctx->r and ctx->s and
   verified over hash: SM2 on curve 16 (hash taken as e), the library's ECDSA
   on any other curve. */
int sm_ecdsa_read_signature(sm2_context* ctx, const unsigned char* hash, size_t hlen,
                            const unsigned char* sig, size_t slen);

/* ---- OIDs and curves ---- */

int sm_oid_get_sig_alg(const mbedtls_asn1_buf* oid, mbedtls_md_type_t* md_alg,
                       mbedtls_pk_type_t* pk_alg);
int sm_oid_get_sig_alg_desc(const mbedtls_asn1_buf* oid, const char** desc);
/* SM2 only with SM3. */
int sm_oid_get_oid_by_sig_alg(mbedtls_pk_type_t pk_alg, mbedtls_md_type_t md_alg, const char** oid,
                              size_t* olen);
/* id-ecPublicKey stays the library's EC key type: the curve decides SM2. */
int sm_oid_get_pk_alg(const mbedtls_asn1_buf* oid, mbedtls_pk_type_t* pk_alg);
/* id-ecPublicKey for 2 and 7. */
int sm_oid_get_oid_by_pk_alg(mbedtls_pk_type_t pk_alg, const char** oid, size_t* olen);
int sm_oid_get_ec_grp(const mbedtls_asn1_buf* oid, mbedtls_ecp_group_id* grp_id);
int sm_oid_get_oid_by_ec_grp(mbedtls_ecp_group_id grp_id, const char** oid, size_t* olen);
/* Curve 16 or any of the library's curves into an initialised group. */
int sm_ecp_group_load(mbedtls_ecp_group* grp, mbedtls_ecp_group_id id);

/* ---- certificates ---- */

/* Appends one DER certificate to the chain: the library's parse, and for SM2
   keys or SM2-with-SM3 signatures the layer's, which fills the same
   structure (raw and signed parts, serial, names, validity, extensions, the
   key as an SM2 record, the signature with digest 10 and key type 7). */
int sm_x509_crt_parse_der(mbedtls_x509_crt* chain, const unsigned char* buf, size_t buflen);

/* The signature of child checked with parent's key: SM2-with-SM3 over
   SM3(Z || TBS) with the default user id of GM/T 0009, every other
   algorithm through the library. */
int sm_x509_crt_check_signature(const mbedtls_x509_crt* child, const mbedtls_x509_crt* parent);

/* "C=CN, O=..., CN=..." as the library lays it out, but bytes above 127
   (UTF-8 text) kept as they are. Returns the length or
   MBEDTLS_ERR_X509_BUFFER_TOO_SMALL. */
int sm_x509_dn_gets(char* buf, size_t size, const mbedtls_x509_name* dn);

/* The library's text, and "SM2 with SM3" for SM2-with-SM3. */
int sm_x509_sig_alg_gets(char* buf, size_t size, const mbedtls_x509_buf* sig_oid,
                         mbedtls_pk_type_t pk_alg, mbedtls_md_type_t md_alg, const void* sig_opts);

#ifdef __cplusplus
}
#endif

#endif
