/*
 * Reader and verifier of PKCS#7 (RFC 2315) and GM/T 0010 ContentInfo of the
 * types data and signedData, beside the crypto library in its style.
 */
#ifndef TQ_CRYPTO_PKCS7_H
#define TQ_CRYPTO_PKCS7_H

#include <stddef.h>

#include <mbedtls/md.h>
#include <mbedtls/pk.h>
#include <mbedtls/x509_crl.h>
#include <mbedtls/x509_crt.h>

#include "sm_entries.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Invalid format; an ASN.1 reader error is added to it. Also: signer
   certificate not found, or a count asked of a context that is not signed data. */
#define PKCS7_ERR_INVALID_FORMAT (-0x2180)
/* A SEQUENCE whose length does not match the data. */
#define PKCS7_ERR_LENGTH_MISMATCH (-0x21E6)
#define PKCS7_ERR_INVALID_VERSION (-0x2200)
/* Algorithm OID not in the map. */
#define PKCS7_ERR_INVALID_ALG (-0x2300)
/* Not signed data, content not of type data, or a signature that does not verify. */
#define PKCS7_ERR_VERIFY_FAIL    (-0x2500)
#define PKCS7_ERR_BAD_INPUT_DATA (-0x2580)
#define PKCS7_ERR_ALLOC_FAILED   (-0x2600)

#define PKCS7_TYPE_NONE        0
#define PKCS7_TYPE_DATA        1
#define PKCS7_TYPE_SIGNED_DATA 2

/* pkcs7_get_signed_data_content_type */
#define PKCS7_CONTENT_ATTACHED 1
#define PKCS7_CONTENT_DETACHED 2

/* A digest type and a public-key type of the library's enumerations (and the
   layer's SM3 and SM2). */
typedef struct pkcs7_algos
{
    mbedtls_md_type_t md_type;
    mbedtls_pk_type_t pk_type;
} pkcs7_algos;

typedef struct pkcs7_algos_node
{
    mbedtls_md_type_t md_type;
    mbedtls_pk_type_t pk_type;
    struct pkcs7_algos_node* next;
} pkcs7_algos_node;

typedef struct pkcs7_data
{
    size_t raw_len;
    unsigned char* raw; /* owned copy */
    size_t content_len;
    const unsigned char* content; /* into raw; NULL when there is no [0] content */
} pkcs7_data;

typedef struct pkcs7_signer_info
{
    size_t raw_len;
    unsigned char* raw; /* owned copy of the SignerInfo */
    int version;
    mbedtls_md_type_t md_type;
    mbedtls_pk_type_t pk_type;
    mbedtls_x509_buf issuer_raw; /* into raw */
    mbedtls_x509_name issuer;
    mbedtls_x509_buf serial;     /* into raw */
    mbedtls_x509_buf enc_digest; /* into raw: the contents of the OCTET STRING, or
                                    the bare signature SEQUENCE (tag and all) */
    struct pkcs7_signer_info* next;
} pkcs7_signer_info;

struct pkcs7_context;

typedef struct pkcs7_signed_data
{
    size_t raw_len;
    unsigned char* raw; /* owned copy of the SignedData SEQUENCE */
    int version;
    pkcs7_algos_node digest_algos; /* the first; further ones in owned nodes */
    int digest_algo_count;
    struct pkcs7_context* content; /* the encapsulated ContentInfo */
    mbedtls_x509_buf certs_raw;    /* into raw: the certificate set's contents */
    mbedtls_x509_crt certs;        /* every certificate of the set */
    mbedtls_x509_crl crls;
    int signer_count;
    pkcs7_signer_info* signers;
} pkcs7_signed_data;

typedef struct pkcs7_context
{
    size_t raw_len;
    unsigned char* raw;             /* owned copy of what pkcs7_parse was given */
    int type;                       /* PKCS7_TYPE_ */
    pkcs7_data* data;               /* type 1 */
    pkcs7_signed_data* signed_data; /* type 2 */
} pkcs7_context;

void pkcs7_init(pkcs7_context* ctx);
int pkcs7_parse(pkcs7_context* ctx, const unsigned char* der, size_t len);
int pkcs7_get_type(const pkcs7_context* ctx);
int pkcs7_get_singer_info_count(const pkcs7_context* ctx, int* count);
int pkcs7_get_signed_data_content_type(const pkcs7_context* ctx);
int pkcs7_verify_signed_data(const pkcs7_context* ctx);
int pkcs7_verify_signed_data_detached(const pkcs7_context* ctx, const unsigned char* content,
                                      size_t len);
void pkcs7_free(pkcs7_context* ctx);

void pkcs7_data_init(pkcs7_data* data);
int pkcs7_data_parse(pkcs7_data* data, unsigned char* p, const unsigned char* end);
void pkcs7_data_free(pkcs7_data* data);
void pkcs7_signed_data_init(pkcs7_signed_data* sd);
int pkcs7_signed_data_parse(pkcs7_signed_data* sd, unsigned char* p, const unsigned char* end);
void pkcs7_signed_data_free(pkcs7_signed_data* sd);
void pkcs7_signer_info_init(pkcs7_signer_info* si);
int pkcs7_signer_info_parse(pkcs7_signer_info* si, unsigned char* p, const unsigned char* end);
void pkcs7_signer_info_free(pkcs7_signer_info* si);

int get_algos_type(const mbedtls_asn1_buf* alg_oid, pkcs7_algos* algos);
int hash_msg(const sm_md_info_t* md_info, const unsigned char* data, size_t len,
             unsigned char* out);

#ifdef __cplusplus
}
#endif

#endif
