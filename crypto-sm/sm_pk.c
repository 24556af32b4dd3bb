/* SM2 as a public-key record of the library, its SubjectPublicKeyInfo and
   the DER signature reader with the SM2 branch. */
#include <stdlib.h>
#include <string.h>

#include <mbedtls/asn1write.h>
#include <mbedtls/ecdsa.h>
#include <mbedtls/oid.h>
#include <mbedtls/pk_internal.h>
#include <mbedtls/platform_util.h>

#include "sm2_internal.h"
#include "sm_entries.h"

/* ---- the public-key record ---- */

static size_t sm2_get_bitlen(const void* ctx)
{
    return ((const sm2_context*)ctx)->grp.nbits;
}

static int sm2_can_do(mbedtls_pk_type_t type)
{
    /* The EC and ECDSA types are refused, so a caller asking mbedtls_pk_can_do for those gets no
       for an SM2 key. */
    return type == SM_PK_SM2;
}

/* r || s, 32 bytes each, over the hash taken as e (no Z). */
static int sm2_verify_wrap(void* ctx, mbedtls_md_type_t md_alg, const unsigned char* hash,
                           size_t hash_len, const unsigned char* sig, size_t sig_len)
{
    (void)md_alg;
    /* A DER signature does not fit this fixed form; sm_ecdsa_read_signature takes that one. */
    if (sig_len != 64)
        return -1;
    return sm2_verify(ctx, hash, hash_len, sig, sig + 32);
}

static int sm2_sign_wrap(void* ctx, mbedtls_md_type_t md_alg, const unsigned char* hash,
                         size_t hash_len, unsigned char* sig, size_t* sig_len,
                         int (*f_rng)(void*, unsigned char*, size_t), void* p_rng)
{
    (void)md_alg;
    /* No capacity is passed in, so sig must have room for 64 bytes: r goes to bytes 0 to 31, s to
       32 to 63. The length is set on success only. */
    int ret = sm2_sign(ctx, hash, hash_len, sig, sig + 32, f_rng, p_rng);
    if (ret == 0)
        *sig_len = 64;
    return ret;
}

/* Ciphertexts 04 || x1 || y1 || C2 || C3; osize is the capacity. */
static int sm2_decrypt_wrap(void* ctx, const unsigned char* input, size_t ilen,
                            unsigned char* output, size_t* olen, size_t osize,
                            int (*f_rng)(void*, unsigned char*, size_t), void* p_rng)
{
    (void)f_rng;
    (void)p_rng;
    /* cap goes in as the room available and comes back as the length written, so *olen keeps its
       old value on failure. */
    size_t cap = osize;
    int ret = sm2_decrypt(ctx, input, ilen, output, &cap);
    if (ret == 0)
        *olen = cap;
    return ret;
}

static int sm2_encrypt_wrap(void* ctx, const unsigned char* input, size_t ilen,
                            unsigned char* output, size_t* olen, size_t osize,
                            int (*f_rng)(void*, unsigned char*, size_t), void* p_rng)
{
    size_t cap = osize;
    int ret = sm2_encrypt(ctx, input, ilen, output, &cap, f_rng, p_rng);
    if (ret == 0)
        *olen = cap;
    return ret;
}

/* The public point must be d * G. */
static int sm2_check_pair_wrap(const void* pub, const void* prv)
{
    const sm2_context* pu = pub;
    const sm2_context* pr = prv;
    if (pu->grp.id != SM2_ECP_DP_SM2 || pr->grp.id != SM2_ECP_DP_SM2)
        return MBEDTLS_ERR_ECP_BAD_INPUT_DATA;
    /* X and Y can be compared directly only while Z is 1. The private context must hold the
       matching public point too; having d alone is not enough. */
    if (mbedtls_mpi_cmp_int(&pu->Q.Z, 1) != 0 || mbedtls_mpi_cmp_mpi(&pu->Q.X, &pr->Q.X) != 0 ||
        mbedtls_mpi_cmp_mpi(&pu->Q.Y, &pr->Q.Y) != 0)
        return MBEDTLS_ERR_ECP_BAD_INPUT_DATA;

    int ret;
    mbedtls_ecp_group grp;
    mbedtls_ecp_point R;
    /* Both are initialised before the first call that can fail, so the frees at the end are valid
       on each path. */
    mbedtls_ecp_group_init(&grp);
    mbedtls_ecp_point_init(&R);
    /* Recomputes the point from d. Allocation failures keep their own code, so the caller can tell
       lack of memory from a pair that does not match; other failures become bad input. */
    if ((ret = sm2_ecp_group_load(&grp)) == 0 && (ret = sm2_mul_base(&R, &pr->d)) == 0)
    {
        if (mbedtls_mpi_cmp_mpi(&R.X, &pu->Q.X) != 0 || mbedtls_mpi_cmp_mpi(&R.Y, &pu->Q.Y) != 0)
            ret = MBEDTLS_ERR_ECP_BAD_INPUT_DATA;
    }
    else if (ret != MBEDTLS_ERR_ECP_ALLOC_FAILED && ret != MBEDTLS_ERR_MPI_ALLOC_FAILED)
    {
        ret = MBEDTLS_ERR_ECP_BAD_INPUT_DATA; /* d not a usable private key */
    }
    mbedtls_ecp_point_free(&R);
    mbedtls_ecp_group_free(&grp);
    return ret;
}

static void* sm2_alloc_wrap(void)
{
    sm2_context* ctx = calloc(1, sizeof(sm2_context));
    /* A context that fails to initialise is released and reported as NULL, which mbedtls_pk_setup
       turns into an allocation error. */
    if (ctx != NULL && sm2_init(ctx) != 0)
    {
        sm2_free(ctx);
        free(ctx);
        ctx = NULL;
    }
    return ctx;
}

static void sm2_free_wrap(void* ctx)
{
    if (ctx != NULL)
    {
        sm2_free(ctx);
        free(ctx);
    }
}

/* The address of this record is what marks a key as SM2: sm_pk_sm2 compares pointers, so a copy of
   the record would not be recognised. */
const mbedtls_pk_info_t sm2_info = {
    .type = SM_PK_SM2,
    .name = "SM2",
    .get_bitlen = sm2_get_bitlen,
    .can_do = sm2_can_do,
    .verify_func = sm2_verify_wrap,
    .sign_func = sm2_sign_wrap,
    .decrypt_func = sm2_decrypt_wrap,
    .encrypt_func = sm2_encrypt_wrap,
    .check_pair_func = sm2_check_pair_wrap,
    .ctx_alloc_func = sm2_alloc_wrap,
    .ctx_free_func = sm2_free_wrap,
    .debug_func = NULL,
};

const mbedtls_pk_info_t* sm_pk_info_from_type(mbedtls_pk_type_t type)
{
    if (type == SM_PK_SM2)
        return &sm2_info;
    return mbedtls_pk_info_from_type(type);
}

/* Returns the context still owned by pk, or NULL for a key of another kind; callers use the NULL
   to fall back to the library. */
sm2_context* sm_pk_sm2(const mbedtls_pk_context* pk)
{
    if (pk == NULL || pk->pk_info != &sm2_info)
        return NULL;
    return pk->pk_ctx;
}

/* ---- SubjectPublicKeyInfo ---- */

static int is_oid(const mbedtls_asn1_buf* b, const char* oid, size_t len)
{
    /* The tag is tested first because absent parameters leave an empty buffer with no bytes to
       compare. */
    return b->tag == MBEDTLS_ASN1_OID && b->len == len && memcmp(b->p, oid, len) == 0;
}

/* Whether the SubjectPublicKeyInfo at p is id-ecPublicKey on the SM2 curve;
 *key and *key_end delimit its BIT STRING on success. */
static int spki_is_sm2(const unsigned char* p, const unsigned char* end, unsigned char** key,
                       const unsigned char** spki_end)
{
    /* Works on a copy of the pointer, so after a 0 the library can parse the same bytes from the
       start. */
    unsigned char* q = (unsigned char*)p;
    size_t len;
    mbedtls_asn1_buf alg, params;
    if (mbedtls_asn1_get_tag(&q, end, &len, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE) != 0)
        return 0;
    const unsigned char* e = q + len;
    /* Leaves q just past the AlgorithmIdentifier, where the BIT STRING is expected; its tag is not
       checked until sm_pk_parse_subpubkey reads it. */
    if (mbedtls_asn1_get_alg(&q, e, &alg, &params) != 0)
        return 0;
    if (!is_oid(&alg, MBEDTLS_OID_EC_ALG_UNRESTRICTED,
                MBEDTLS_OID_SIZE(MBEDTLS_OID_EC_ALG_UNRESTRICTED)) ||
        !is_oid(&params, SM_OID_SM2_CURVE, sizeof(SM_OID_SM2_CURVE) - 1))
        return 0;
    *key = q;
    *spki_end = e;
    return 1;
}

int sm_pk_parse_subpubkey(unsigned char** p, const unsigned char* end, mbedtls_pk_context* pk)
{
    unsigned char* q;
    const unsigned char* spki_end;
    if (p == NULL || *p == NULL || end == NULL || pk == NULL)
        return MBEDTLS_ERR_PK_BAD_INPUT_DATA;
    /* Malformed input also counts as not SM2, so the library parses it and chooses the error. */
    if (!spki_is_sm2(*p, end, &q, &spki_end))
        return mbedtls_pk_parse_subpubkey(p, end, pk);

    int ret;
    size_t len;
    /* Accepts only a BIT STRING with zero unused bits and steps over that count byte: contents of
       66 bytes leave len at 65, the uncompressed point. */
    if ((ret = mbedtls_asn1_get_bitstring_null(&q, spki_end, &len)) != 0)
        return MBEDTLS_ERR_PK_INVALID_PUBKEY + ret;
    if (q + len != spki_end)
        return MBEDTLS_ERR_PK_INVALID_PUBKEY + MBEDTLS_ERR_ASN1_LENGTH_MISMATCH;
    /* pk must be initialised and not yet set up, or mbedtls_pk_setup refuses it. Failures up to
       here leave pk as it was. */
    if ((ret = mbedtls_pk_setup(pk, &sm2_info)) != 0)
        return ret;
    sm2_context* ctx = pk->pk_ctx;
    /* Reading only decodes the coordinates; the second call checks that the point lies on the
       curve. */
    if ((ret = mbedtls_ecp_point_read_binary(&ctx->grp, &ctx->Q, q, len)) == 0)
        ret = mbedtls_ecp_check_pubkey(&ctx->grp, &ctx->Q);
    if (ret != 0)
    {
        /* Frees the new context as well and leaves pk empty. *p has not moved, since it advances
           on success only. */
        mbedtls_pk_free(pk);
        return ret;
    }
    *p = (unsigned char*)spki_end;
    return 0;
}

int sm_pk_write_pubkey(unsigned char** p, unsigned char* start, const mbedtls_pk_context* key)
{
    const sm2_context* ctx = sm_pk_sm2(key);
    if (ctx == NULL)
        return mbedtls_pk_write_pubkey(p, start, key);

    unsigned char buf[SM2_PUBKEY_BINARY_LEN];
    size_t len = 0;
    /* The point is written forwards into a local buffer, then copied in front of *p, because the
       ASN.1 writers fill their buffer from the end. The length returned is 1 + 32 + 32 = 65. */
    int ret = mbedtls_ecp_point_write_binary(&ctx->grp, &ctx->Q, MBEDTLS_ECP_PF_UNCOMPRESSED, &len,
                                             buf, sizeof(buf));
    if (ret != 0)
        return ret;
    if (*p < start || (size_t)(*p - start) < len)
        return MBEDTLS_ERR_ASN1_BUF_TOO_SMALL;
    *p -= len;
    memcpy(*p, buf, len);
    return (int)len;
}

int sm_pk_write_pubkey_der(const mbedtls_pk_context* key, unsigned char* buf, size_t size)
{
    if (sm_pk_sm2(key) == NULL)
        return mbedtls_pk_write_pubkey_der((mbedtls_pk_context*)key, buf, size);

    int ret;
    /* Writes backwards, so the result sits at the end of buf and starts at buf + size - ret. For
       SM2 that is 68 bytes of BIT STRING, 21 of AlgorithmIdentifier and 2 of outer header, 91 in
       all; with size 200 it starts at offset 109. MBEDTLS_ASN1_CHK_ADD leaves the function on a
       negative result. */
    unsigned char* c = buf + size;
    size_t len = 0, par_len = 0;
    MBEDTLS_ASN1_CHK_ADD(len, sm_pk_write_pubkey(&c, buf, key));
    if (c - buf < 1)
        return MBEDTLS_ERR_ASN1_BUF_TOO_SMALL;
    *--c = 0; /* no unused bits */
    len += 1;
    MBEDTLS_ASN1_CHK_ADD(len, mbedtls_asn1_write_len(&c, buf, len));
    MBEDTLS_ASN1_CHK_ADD(len, mbedtls_asn1_write_tag(&c, buf, MBEDTLS_ASN1_BIT_STRING));

    /* Counted apart from len because the length returned by
       mbedtls_asn1_write_algorithm_identifier already includes the parameters; adding them to len
       here would count them twice. */
    MBEDTLS_ASN1_CHK_ADD(
        par_len, mbedtls_asn1_write_oid(&c, buf, SM_OID_SM2_CURVE, sizeof(SM_OID_SM2_CURVE) - 1));
    MBEDTLS_ASN1_CHK_ADD(len, mbedtls_asn1_write_algorithm_identifier(
                                  &c, buf, MBEDTLS_OID_EC_ALG_UNRESTRICTED,
                                  MBEDTLS_OID_SIZE(MBEDTLS_OID_EC_ALG_UNRESTRICTED), par_len));
    MBEDTLS_ASN1_CHK_ADD(len, mbedtls_asn1_write_len(&c, buf, len));
    MBEDTLS_ASN1_CHK_ADD(
        len, mbedtls_asn1_write_tag(&c, buf, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE));
    return (int)len;
}

/* ---- DER signatures ---- */

int sm_ecdsa_read_signature(sm2_context* ctx, const unsigned char* hash, size_t hlen,
                            const unsigned char* sig, size_t slen)
{
    int ret;
    unsigned char* p = (unsigned char*)sig;
    const unsigned char* end = sig + slen;
    size_t len;
    if (ctx == NULL || sig == NULL)
        return MBEDTLS_ERR_ECP_BAD_INPUT_DATA;

    if ((ret = mbedtls_asn1_get_tag(&p, end, &len,
                                    MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE)) != 0)
        return MBEDTLS_ERR_ECP_BAD_INPUT_DATA + ret;
    /* The SEQUENCE must fill sig exactly, so bytes after it are refused before any verification. */
    if (p + len != end)
        return MBEDTLS_ERR_ECP_BAD_INPUT_DATA + MBEDTLS_ERR_ASN1_LENGTH_MISMATCH;
    /* The numbers are stored in the context, overwriting its r and s, so one context must not
       serve two calls at once. */
    if ((ret = mbedtls_asn1_get_mpi(&p, end, &ctx->r)) != 0 ||
        (ret = mbedtls_asn1_get_mpi(&p, end, &ctx->s)) != 0)
        return MBEDTLS_ERR_ECP_BAD_INPUT_DATA + ret;

    if (ctx->grp.id == SM2_ECP_DP_SM2)
    {
        unsigned char r[32], s[32];
        /* DER integers vary in length, while sm2_verify gets 32 bytes each. A 31-byte r gains a
           leading zero, a 33-byte one with a zero sign byte loses it, and a value above 256 bits
           fails. */
        if (mbedtls_mpi_write_binary(&ctx->r, r, 32) != 0 ||
            mbedtls_mpi_write_binary(&ctx->s, s, 32) != 0)
            return MBEDTLS_ERR_ECP_BAD_INPUT_DATA;
        ret = sm2_verify(ctx, hash, hlen, r, s);
    }
    else
    {
        ret = mbedtls_ecdsa_verify(&ctx->grp, hash, hlen, &ctx->Q, &ctx->r, &ctx->s);
    }
    /* The verification result comes first, so the length mismatch below is reported only for a
       signature that verified. Given the earlier length check, such extra bytes can only lie
       inside the SEQUENCE, after s. */
    if (ret != 0)
        return ret;
    /* A valid signature followed by more bytes. */
    if (p != end)
        return MBEDTLS_ERR_ECP_SIG_LEN_MISMATCH;
    return 0;
}
