/* Reader and verifier of PKCS#7 and GM/T 0010 signed data. */
#include "pkcs7.h"

#include <stdlib.h>
#include <string.h>

#include <mbedtls/asn1.h>
#include <mbedtls/platform_util.h>

/* Turns a DER message into a tree of contexts and checks its signatures with the certificates it
   carries. parse_depth reads a ContentInfo and hands its content to the data or the signed-data
   parser; the latter calls parse_depth again for the encapsulated content, then collects
   certificates, CRLs and signers. Each level copies the bytes it reads and its fields point into
   that copy, so they live until the level is freed. A context must be initialised before it is
   parsed. Verification pairs each signer with a certificate by issuer and serial number. */
#define SEQ  (MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE)
#define SET  (MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SET)
/* Context-specific 0x80, constructed 0x20 and number 0 make 0xA0, the single byte by which an
   optional field is recognised before it is read. */
#define CTX0 (MBEDTLS_ASN1_CONTEXT_SPECIFIC | MBEDTLS_ASN1_CONSTRUCTED | 0)
#define CTX1 (MBEDTLS_ASN1_CONTEXT_SPECIFIC | MBEDTLS_ASN1_CONSTRUCTED | 1)

/* Encapsulated content nests contexts; deeper input is refused, not recursed. */
#define PKCS7_MAX_DEPTH 4

/* Content bytes only, without tag and length. Both OIDs of a family have the same length, 9 bytes
   here and 10 for the GM pair, and parse_depth relies on that. */
static const unsigned char OID_P7_DATA[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
static const unsigned char OID_P7_SIGNED[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
static const unsigned char OID_GM_DATA[] = {0x2A, 0x81, 0x1C, 0xCF, 0x55,
                                            0x06, 0x01, 0x04, 0x02, 0x01};
static const unsigned char OID_GM_SIGNED[] = {0x2A, 0x81, 0x1C, 0xCF, 0x55,
                                              0x06, 0x01, 0x04, 0x02, 0x02};

/* ---- the algorithm map ---- */

typedef struct
{
    const char* oid;
    size_t len;
    mbedtls_md_type_t md; /* MBEDTLS_MD_NONE: not set */
    mbedtls_pk_type_t pk; /* MBEDTLS_PK_NONE: not set */
} algo_row;

/* sizeof counts the literal's closing zero, hence the - 1: five escaped bytes give sizeof 6 and
   len 5. The argument must be a string literal or an array, since a pointer would yield its own
   size. */
#define ROW(oid, md, pk)             \
    {                                \
        oid, sizeof(oid) - 1, md, pk \
    }
static const algo_row ALGOS[] = {
    ROW("\x2B\x0E\x03\x02\x1A", MBEDTLS_MD_SHA1, MBEDTLS_PK_NONE),
    ROW("\x60\x86\x48\x01\x65\x03\x04\x02\x01", MBEDTLS_MD_SHA256, MBEDTLS_PK_NONE),
    ROW("\x60\x86\x48\x01\x65\x03\x04\x02\x03", MBEDTLS_MD_SHA512, MBEDTLS_PK_NONE),
    ROW("\x2A\x86\x48\x86\xF7\x0D\x02\x05", MBEDTLS_MD_MD5, MBEDTLS_PK_NONE),
    ROW(SM_OID_SM3, SM_MD_SM3, MBEDTLS_PK_NONE),
    ROW("\x2A\x86\x48\x86\xF7\x0D\x01\x01\x01", MBEDTLS_MD_NONE, MBEDTLS_PK_RSA),
    ROW("\x2A\x86\x48\x86\xF7\x0D\x01\x01\x04", MBEDTLS_MD_MD5, MBEDTLS_PK_RSA),
    ROW("\x2A\x86\x48\x86\xF7\x0D\x01\x01\x05", MBEDTLS_MD_SHA1, MBEDTLS_PK_RSA),
    ROW("\x2A\x86\x48\x86\xF7\x0D\x01\x01\x0B", MBEDTLS_MD_SHA256, MBEDTLS_PK_RSA),
    ROW("\x2A\x86\x48\x86\xF7\x0D\x01\x01\x0D", MBEDTLS_MD_SHA512, MBEDTLS_PK_RSA),
    ROW(SM_OID_SM2_WITH_SM3, SM_MD_SM3, SM_PK_SM2),
    ROW(SM_OID_SM2_SIGN, MBEDTLS_MD_NONE, SM_PK_SM2),
    /* The SM2 algorithm itself: what the system's own signed-data builder
       writes as the digestEncryptionAlgorithm. */
    ROW(SM_OID_SM2_CURVE, MBEDTLS_MD_NONE, SM_PK_SM2),
};

/* Searches for an exact match of length and bytes. Only the fields that the row sets are written,
   so one algos can gather a digest OID and then a signature OID; an unknown OID leaves it
   untouched. */
int get_algos_type(const mbedtls_asn1_buf* alg_oid, pkcs7_algos* algos)
{
    if (alg_oid == NULL || algos == NULL)
        return PKCS7_ERR_BAD_INPUT_DATA;
    for (size_t i = 0; i < sizeof(ALGOS) / sizeof(ALGOS[0]); i++)
    {
        const algo_row* r = &ALGOS[i];
        if (alg_oid->len == r->len && memcmp(alg_oid->p, r->oid, r->len) == 0)
        {
            /* A column that is not set must not erase what an earlier OID supplied. */
            if (r->md != MBEDTLS_MD_NONE)
                algos->md_type = r->md;
            if (r->pk != MBEDTLS_PK_NONE)
                algos->pk_type = r->pk;
            return 0;
        }
    }
    return PKCS7_ERR_INVALID_ALG;
}

int hash_msg(const sm_md_info_t* md_info, const unsigned char* data, size_t len, unsigned char* out)
{
    return sm_md(md_info, data, len, out);
}

/* An ASN.1 reader error of a SEQUENCE header: a length beyond the data is
   the length mismatch, anything else invalid format. */
static int seq_error(int asn1)
{
    if (asn1 == MBEDTLS_ERR_ASN1_OUT_OF_DATA)
        return PKCS7_ERR_LENGTH_MISMATCH;
    /* The sum carries both codes, in the way mbedtls joins high-level and low-level errors, so
       callers cannot test for malformed input by comparing with PKCS7_ERR_INVALID_FORMAT alone. */
    return PKCS7_ERR_INVALID_FORMAT + asn1;
}

static unsigned char* copy_of(const unsigned char* p, size_t len)
{
    /* malloc(0) may return NULL, which callers would take for lack of memory, so at least one byte
       is requested. */
    unsigned char* c = malloc(len > 0 ? len : 1);
    if (c != NULL && len > 0)
        memcpy(c, p, len);
    return c;
}

/* A private copy of the bytes, opened at its outer SEQUENCE (which must fill
 * them exactly) and past a version that must be 1. */
static int open_versioned(const unsigned char* p, const unsigned char* end, unsigned char** raw,
                          size_t* raw_len, unsigned char** q, const unsigned char** qend,
                          int* version)
{
    int ret;
    size_t len;
    if (p == NULL || end == NULL || end <= p)
        return PKCS7_ERR_BAD_INPUT_DATA;
    size_t total = (size_t)(end - p);
    /* Stored through the caller's pointer at once: after any later error the copy is still there
       for the owning structure's free function to release. */
    if ((*raw = copy_of(p, total)) == NULL)
        return PKCS7_ERR_ALLOC_FAILED;
    *raw_len = total;
    *q = *raw;
    *qend = *raw + total;
    if ((ret = mbedtls_asn1_get_tag(q, *qend, &len, SEQ)) != 0)
        return seq_error(ret);
    /* For 30 03 02 01 01 the total is 5, the header takes 2 and len is 3, which reaches the end
       exactly; a sixth byte would be a mismatch. */
    if (*q + len != *qend)
        return PKCS7_ERR_LENGTH_MISMATCH;
    if ((ret = mbedtls_asn1_get_int(q, *qend, version)) != 0)
        return PKCS7_ERR_INVALID_FORMAT + ret;
    if (*version != 1)
        return PKCS7_ERR_INVALID_VERSION;
    return 0;
}

/* ---- data ---- */

void pkcs7_data_init(pkcs7_data* data)
{
    memset(data, 0, sizeof(*data));
}

/* Copies the bytes and points content past the OCTET STRING header inside the copy. data must be
   initialised and empty; after an error raw may stay set until pkcs7_data_free. */
int pkcs7_data_parse(pkcs7_data* data, unsigned char* p, const unsigned char* end)
{
    if (data == NULL || (p == NULL && end != NULL) || end < p)
        return PKCS7_ERR_BAD_INPUT_DATA;
    /* Success with content still NULL is how detached data is represented. */
    if (p == end)
        return 0; /* no [0] content */
    size_t len = (size_t)(end - p);
    if ((data->raw = copy_of(p, len)) == NULL)
        return PKCS7_ERR_ALLOC_FAILED;
    data->raw_len = len;

    unsigned char* q = data->raw;
    size_t clen;
    int ret = mbedtls_asn1_get_tag(&q, data->raw + len, &clen, MBEDTLS_ASN1_OCTET_STRING);
    if (ret != 0)
        return PKCS7_ERR_INVALID_FORMAT + ret;
    /* An empty OCTET STRING gives a non-NULL content with length 0, which keeps it distinct from
       absent content. */
    data->content = q;
    data->content_len = clen;
    return 0;
}

void pkcs7_data_free(pkcs7_data* data)
{
    if (data == NULL)
        return;
    free(data->raw);
    memset(data, 0, sizeof(*data));
}

/* ---- signer info ---- */

void pkcs7_signer_info_init(pkcs7_signer_info* si)
{
    memset(si, 0, sizeof(*si));
}

/* The first entry is part of the signer structure and is not freed; the ones after it were
   allocated by mbedtls_x509_get_name. */
static void free_name_list(mbedtls_x509_name* first)
{
    mbedtls_x509_name* n = first->next;
    while (n != NULL)
    {
        mbedtls_x509_name* next = n->next;
        mbedtls_platform_zeroize(n, sizeof(*n));
        free(n);
        n = next;
    }
    first->next = NULL;
}

/* Reads one SignerInfo from a private copy; issuer_raw, serial and enc_digest are views into it.
   After an error, what was filled in so far waits for pkcs7_signer_info_free. */
int pkcs7_signer_info_parse(pkcs7_signer_info* si, unsigned char* p, const unsigned char* end)
{
    int ret;
    size_t len;
    if (si == NULL)
        return PKCS7_ERR_BAD_INPUT_DATA;
    unsigned char* q;
    const unsigned char* qend;
    if ((ret = open_versioned(p, end, &si->raw, &si->raw_len, &q, &qend, &si->version)) != 0)
        return ret;

    /* issuerAndSerialNumber */
    if ((ret = mbedtls_asn1_get_tag(&q, qend, &len, SEQ)) != 0)
        return PKCS7_ERR_INVALID_FORMAT + ret;
    unsigned char* ias_end = q + len;
    /* Starts at the header of the Name, not at its content, because the certificate's issuer_raw
       that find_signer_cert compares it with includes the header too. */
    si->issuer_raw.p = q;
    if ((ret = mbedtls_asn1_get_tag(&q, ias_end, &len, SEQ)) != 0)
        return PKCS7_ERR_INVALID_FORMAT + ret;
    si->issuer_raw.len = (size_t)(q + len - si->issuer_raw.p);
    if ((ret = mbedtls_x509_get_name(&q, q + len, &si->issuer)) != 0)
        return ret;
    if ((ret = mbedtls_asn1_get_tag(&q, ias_end, &len, MBEDTLS_ASN1_INTEGER)) != 0)
        return PKCS7_ERR_INVALID_FORMAT + ret;
    si->serial.tag = MBEDTLS_ASN1_INTEGER;
    si->serial.p = q;
    si->serial.len = len;
    /* The reader left q at the first byte of the serial number, so parsing resumes from the end of
       the enclosing SEQUENCE. */
    q = ias_end;

    mbedtls_asn1_buf oid;
    pkcs7_algos algos = {MBEDTLS_MD_NONE, MBEDTLS_PK_NONE};
    if ((ret = mbedtls_asn1_get_alg_null(&q, qend, &oid)) != 0)
        return PKCS7_ERR_INVALID_FORMAT + ret;
    if ((ret = get_algos_type(&oid, &algos)) != 0)
        return ret;

    /* authenticatedAttributes, skipped unread */
    if (q < qend && *q == CTX0)
    {
        if ((ret = mbedtls_asn1_get_tag(&q, qend, &len, CTX0)) != 0)
            return PKCS7_ERR_INVALID_FORMAT + ret;
        q += len;
    }

    if ((ret = mbedtls_asn1_get_alg_null(&q, qend, &oid)) != 0)
        return PKCS7_ERR_INVALID_FORMAT + ret;
    /* Adds to the algos of the digest OID: SHA-256 followed by plain RSA gives SHA-256 with RSA,
       while a combined OID such as SHA-1 with RSA also replaces md_type. */
    if ((ret = get_algos_type(&oid, &algos)) != 0)
        return ret;
    si->md_type = algos.md_type;
    si->pk_type = algos.pk_type;

    /* encryptedDigest: an OCTET STRING, or for SM2 also the bare signature
       SEQUENCE that the system's own builder writes. */
    if (si->pk_type == SM_PK_SM2 && q < qend && *q == SEQ)
    {
        /* Reading the tag moves q past the header, but read_sm2_signature expects that header, so
           the start is kept. */
        unsigned char* start = q;
        if ((ret = mbedtls_asn1_get_tag(&q, qend, &len, SEQ)) != 0)
            return PKCS7_ERR_INVALID_FORMAT + ret;
        si->enc_digest.tag = SEQ;
        si->enc_digest.p = start;
        si->enc_digest.len = (size_t)(q + len - start);
        return 0;
    }
    /* For SM2 the string's content is itself the signature SEQUENCE, so enc_digest has to begin
       with a SEQUENCE header in both forms to pass verification. */
    if ((ret = mbedtls_asn1_get_tag(&q, qend, &len, MBEDTLS_ASN1_OCTET_STRING)) != 0)
        return PKCS7_ERR_INVALID_FORMAT + ret;
    si->enc_digest.tag = MBEDTLS_ASN1_OCTET_STRING;
    si->enc_digest.p = q;
    si->enc_digest.len = len;
    return 0;
}

void pkcs7_signer_info_free(pkcs7_signer_info* si)
{
    if (si == NULL)
        return;
    free_name_list(&si->issuer);
    free(si->raw);
    mbedtls_platform_zeroize(si, sizeof(*si));
}

/* ---- signed data ---- */

static int parse_depth(pkcs7_context* ctx, const unsigned char* der, size_t len, int depth);

/* The heads of the certificate and CRL lists are embedded in sd and need the library's
   initialisers before anything is parsed or freed. */
void pkcs7_signed_data_init(pkcs7_signed_data* sd)
{
    memset(sd, 0, sizeof(*sd));
    mbedtls_x509_crt_init(&sd->certs);
    mbedtls_x509_crl_init(&sd->crls);
}

/* Reads the fields in their fixed order. It does no cleanup on errors: each allocation is linked
   into sd as soon as it is made, so pkcs7_signed_data_free finds it. depth is that of the
   ContentInfo around this data. */
static int signed_data_parse_depth(pkcs7_signed_data* sd, unsigned char* p,
                                   const unsigned char* end, int depth)
{
    int ret;
    size_t len;
    if (sd == NULL)
        return PKCS7_ERR_BAD_INPUT_DATA;
    unsigned char* q;
    const unsigned char* qend;
    if ((ret = open_versioned(p, end, &sd->raw, &sd->raw_len, &q, &qend, &sd->version)) != 0)
        return ret;

    /* digestAlgorithms */
    if ((ret = mbedtls_asn1_get_tag(&q, qend, &len, SET)) != 0)
        return PKCS7_ERR_INVALID_FORMAT + ret;
    const unsigned char* set_end = q + len;
    /* The first entry lives inside sd and only later ones are allocated, so digest_algo_count is
       what tells an empty SET from a single entry. */
    pkcs7_algos_node* last = NULL;
    while (q < set_end)
    {
        mbedtls_asn1_buf oid;
        pkcs7_algos algos = {MBEDTLS_MD_NONE, MBEDTLS_PK_NONE};
        if ((ret = mbedtls_asn1_get_alg_null(&q, set_end, &oid)) != 0)
            return PKCS7_ERR_INVALID_FORMAT + ret;
        if ((ret = get_algos_type(&oid, &algos)) != 0)
            return ret;
        pkcs7_algos_node* node = &sd->digest_algos;
        if (last != NULL)
        {
            if ((node = calloc(1, sizeof(*node))) == NULL)
                return PKCS7_ERR_ALLOC_FAILED;
            last->next = node;
        }
        node->md_type = algos.md_type;
        node->pk_type = algos.pk_type;
        last = node;
        sd->digest_algo_count++;
    }

    /* encapsulated ContentInfo */
    unsigned char* start = q;
    if ((ret = mbedtls_asn1_get_tag(&q, qend, &len, SEQ)) != 0)
        return PKCS7_ERR_INVALID_FORMAT + ret;
    /* From start to q is now the whole element with its header, which parse_depth needs. */
    q += len;
    if ((sd->content = calloc(1, sizeof(pkcs7_context))) == NULL)
        return PKCS7_ERR_ALLOC_FAILED;
    pkcs7_init(sd->content);
    /* The message is depth 0 and its content depth 1; depth 5 is refused. If this fails, the inner
       context has already emptied itself and its memory is released with sd. */
    if ((ret = parse_depth(sd->content, start, (size_t)(q - start), depth + 1)) != 0)
        return ret;

    /* certificates [0]: every certificate of the set */
    if (q < qend && *q == CTX0)
    {
        if ((ret = mbedtls_asn1_get_tag(&q, qend, &len, CTX0)) != 0)
            return PKCS7_ERR_INVALID_FORMAT + ret;
        /* Covers the contents of [0] without its header, as a view into sd->raw. */
        sd->certs_raw.tag = CTX0;
        sd->certs_raw.p = q;
        sd->certs_raw.len = len;
        const unsigned char* cend = q + len;
        while (q < cend)
        {
            unsigned char* c = q;
            if ((ret = mbedtls_asn1_get_tag(&q, cend, &len, SEQ)) != 0)
                return PKCS7_ERR_INVALID_FORMAT + ret;
            /* c stays at the certificate's header while q steps over its body, so q - c is the
               full DER size. An element longer than the rest was refused by the tag reader, so q
               cannot pass cend. */
            q += len;
            /* Appends to the chain; a certificate that cannot be read fails the whole message. */
            if ((ret = sm_x509_crt_parse_der(&sd->certs, c, (size_t)(q - c))) != 0)
                return ret;
        }
    }

    /* crls [1] */
    if (q < qend && *q == CTX1)
    {
        if ((ret = mbedtls_asn1_get_tag(&q, qend, &len, CTX1)) != 0)
            return PKCS7_ERR_INVALID_FORMAT + ret;
        const unsigned char* cend = q + len;
        while (q < cend)
        {
            unsigned char* c = q;
            if ((ret = mbedtls_asn1_get_tag(&q, cend, &len, SEQ)) != 0)
                return PKCS7_ERR_INVALID_FORMAT + ret;
            q += len;
            /* The library appends each CRL to the same list, and again one failure ends the parse. */
            if ((ret = mbedtls_x509_crl_parse_der(&sd->crls, c, (size_t)(q - c))) != 0)
                return ret;
        }
    }

    /* signerInfos */
    if ((ret = mbedtls_asn1_get_tag(&q, qend, &len, SET)) != 0)
        return PKCS7_ERR_INVALID_FORMAT + ret;
    set_end = q + len;
    /* tail addresses the pointer to fill next, first signers and then the last entry's next, so
       the message's order is kept and an empty list needs no separate case. */
    pkcs7_signer_info** tail = &sd->signers;
    while (q < set_end)
    {
        unsigned char* s = q;
        if ((ret = mbedtls_asn1_get_tag(&q, set_end, &len, SEQ)) != 0)
            return PKCS7_ERR_INVALID_FORMAT + ret;
        q += len;
        pkcs7_signer_info* si = calloc(1, sizeof(*si));
        if (si == NULL)
            return PKCS7_ERR_ALLOC_FAILED;
        /* The signer is linked and counted before it is parsed, so one that fails halfway is still
           released with sd. */
        pkcs7_signer_info_init(si);
        *tail = si;
        tail = &si->next;
        sd->signer_count++;
        if ((ret = pkcs7_signer_info_parse(si, s, q)) != 0)
            return ret;
    }
    return 0;
}

/* Takes a bare SignedData as the outermost level. sd must be initialised and not yet filled, since
   its pointers are overwritten; after an error the caller still has to free it. */
int pkcs7_signed_data_parse(pkcs7_signed_data* sd, unsigned char* p, const unsigned char* end)
{
    return signed_data_parse_depth(sd, p, end, 0);
}

void pkcs7_signed_data_free(pkcs7_signed_data* sd)
{
    if (sd == NULL)
        return;
    free(sd->raw);
    /* Starts at the second entry, the first being part of sd. */
    pkcs7_algos_node* n = sd->digest_algos.next;
    while (n != NULL)
    {
        pkcs7_algos_node* next = n->next;
        free(n);
        n = next;
    }
    if (sd->content != NULL)
    {
        /* Recursion through nested signed data, which ends because parsing limits the depth. */
        pkcs7_free(sd->content);
        free(sd->content);
    }
    mbedtls_x509_crt_free(&sd->certs);
    mbedtls_x509_crl_free(&sd->crls);
    pkcs7_signer_info* si = sd->signers;
    while (si != NULL)
    {
        /* Saved first, because pkcs7_signer_info_free wipes the whole structure, next included. */
        pkcs7_signer_info* next = si->next;
        pkcs7_signer_info_free(si);
        free(si);
        si = next;
    }
    mbedtls_platform_zeroize(sd, sizeof(*sd));
}

/* ---- the context ---- */

void pkcs7_init(pkcs7_context* ctx)
{
    if (ctx != NULL)
        memset(ctx, 0, sizeof(*ctx));
}

/* Releases everything below the context and leaves it as pkcs7_init does, ready for another parse;
   the context's own memory stays with its owner. */
void pkcs7_free(pkcs7_context* ctx)
{
    if (ctx == NULL)
        return;
    free(ctx->raw);
    if (ctx->data != NULL)
    {
        pkcs7_data_free(ctx->data);
        free(ctx->data);
    }
    if (ctx->signed_data != NULL)
    {
        pkcs7_signed_data_free(ctx->signed_data);
        free(ctx->signed_data);
    }
    memset(ctx, 0, sizeof(*ctx));
}

/* Reads one ContentInfo and lets its type OID pick the content parser. Once the arguments are
   accepted, ctx ends up either filled or empty. */
static int parse_depth(pkcs7_context* ctx, const unsigned char* der, size_t len, int depth)
{
    int ret;
    size_t seqlen, olen, clen;
    if (ctx == NULL || der == NULL || len == 0)
        return PKCS7_ERR_BAD_INPUT_DATA;
    /* Drops an earlier message. ctx must therefore have been initialised, or stray pointers would
       be freed here, and der must not point into that earlier message. */
    pkcs7_free(ctx);
    if (depth > PKCS7_MAX_DEPTH)
        return PKCS7_ERR_INVALID_FORMAT;
    if ((ctx->raw = copy_of(der, len)) == NULL)
        return PKCS7_ERR_ALLOC_FAILED;
    ctx->raw_len = len;

    unsigned char* p = ctx->raw;
    const unsigned char* end = ctx->raw + len;
    if ((ret = mbedtls_asn1_get_tag(&p, end, &seqlen, SEQ)) != 0)
    {
        /* A wrong first tag gives the bare format code; other errors are mapped by seq_error. */
        ret = ret == MBEDTLS_ERR_ASN1_UNEXPECTED_TAG ? PKCS7_ERR_INVALID_FORMAT : seq_error(ret);
        goto fail;
    }
    const unsigned char* seq_end = p + seqlen;
    if ((ret = mbedtls_asn1_get_tag(&p, seq_end, &olen, MBEDTLS_ASN1_OID)) != 0)
    {
        ret = PKCS7_ERR_INVALID_FORMAT + ret;
        goto fail;
    }
    const unsigned char* oid = p;
    p += olen;
    /* Without a [0] field p and content_end stay equal, which the data parser takes as detached
       and the signed-data parser as bad input. */
    unsigned char* content_end = p;
    if (p < seq_end)
    {
        if ((ret = mbedtls_asn1_get_tag(&p, seq_end, &clen, CTX0)) != 0)
        {
            ret = PKCS7_ERR_INVALID_FORMAT + ret;
            goto fail;
        }
        content_end = p + clen;
    }

    int is_data = 0, is_signed = 0;
    /* The OID's length selects the family, so each memcmp compares arrays of equal size; any other
       length leaves both flags 0 and is refused below. */
    if (olen == sizeof(OID_GM_DATA))
    {
        is_data = memcmp(oid, OID_GM_DATA, olen) == 0;
        is_signed = memcmp(oid, OID_GM_SIGNED, olen) == 0;
    }
    else if (olen == sizeof(OID_P7_DATA))
    {
        is_data = memcmp(oid, OID_P7_DATA, olen) == 0;
        is_signed = memcmp(oid, OID_P7_SIGNED, olen) == 0;
    }
    if (is_data)
    {
        if ((ctx->data = calloc(1, sizeof(pkcs7_data))) == NULL)
        {
            ret = PKCS7_ERR_ALLOC_FAILED;
            goto fail;
        }
        pkcs7_data_init(ctx->data);
        ctx->type = PKCS7_TYPE_DATA;
        ret = pkcs7_data_parse(ctx->data, p, content_end);
    }
    else if (is_signed)
    {
        if ((ctx->signed_data = calloc(1, sizeof(pkcs7_signed_data))) == NULL)
        {
            ret = PKCS7_ERR_ALLOC_FAILED;
            goto fail;
        }
        pkcs7_signed_data_init(ctx->signed_data);
        ctx->type = PKCS7_TYPE_SIGNED_DATA;
        /* depth is passed on unchanged, because only the encapsulated ContentInfo counts as a new
           level. */
        ret = signed_data_parse_depth(ctx->signed_data, p, content_end, depth);
    }
    else
    {
        ret = PKCS7_ERR_INVALID_FORMAT;
    }
    if (ret == 0)
        return 0;
fail:
    /* Content parsers that fail also arrive here, so their partial results are released with the
       context. */
    pkcs7_free(ctx);
    return ret;
}

int pkcs7_parse(pkcs7_context* ctx, const unsigned char* der, size_t len)
{
    return parse_depth(ctx, der, len, 0);
}

int pkcs7_get_type(const pkcs7_context* ctx)
{
    return ctx != NULL ? ctx->type : PKCS7_TYPE_NONE;
}

/* count is written only on success, and then may be 0 for an empty signer SET. */
int pkcs7_get_singer_info_count(const pkcs7_context* ctx, int* count)
{
    if (ctx == NULL || count == NULL || ctx->type != PKCS7_TYPE_SIGNED_DATA ||
        ctx->signed_data == NULL)
        return PKCS7_ERR_INVALID_FORMAT;
    *count = ctx->signed_data->signer_count;
    return 0;
}

/* Returns 0 when ctx holds no signed data. Content that is absent, empty or not of the data type
   is reported as detached. */
int pkcs7_get_signed_data_content_type(const pkcs7_context* ctx)
{
    if (ctx == NULL || ctx->type != PKCS7_TYPE_SIGNED_DATA || ctx->signed_data == NULL)
        return 0;
    const pkcs7_context* inner = ctx->signed_data->content;
    if (inner != NULL && inner->type == PKCS7_TYPE_DATA && inner->data != NULL &&
        inner->data->content != NULL && inner->data->content_len > 0)
        return PKCS7_CONTENT_ATTACHED;
    return PKCS7_CONTENT_DETACHED;
}

/* The certificate of the chain with the signer's issuer and serial number. */
static const mbedtls_x509_crt* find_signer_cert(const mbedtls_x509_crt* chain,
                                                const pkcs7_signer_info* si)
{
    /* The embedded head of an empty chain has a NULL raw.p, so a message without certificates ends
       the loop at once. */
    for (const mbedtls_x509_crt* c = chain; c != NULL && c->raw.p != NULL; c = c->next)
    {
        /* Lengths are compared first to keep memcmp within both buffers. The issuer must match as
           well, since a serial number is unique only for one issuer. */
        if (c->serial.len == si->serial.len &&
            memcmp(c->serial.p, si->serial.p, si->serial.len) == 0 &&
            c->issuer_raw.len == si->issuer_raw.len &&
            memcmp(c->issuer_raw.p, si->issuer_raw.p, si->issuer_raw.len) == 0)
            return c;
    }
    return NULL;
}

/* SEQUENCE { INTEGER r, INTEGER s } and nothing else. */
static int read_sm2_signature(const unsigned char* sig, size_t len, mbedtls_mpi* r, mbedtls_mpi* s)
{
    unsigned char* p = (unsigned char*)sig;
    const unsigned char* end = sig + len;
    size_t l;
    /* The p + l test refuses bytes after the SEQUENCE, and the final p test refuses bytes after s
       inside it. */
    if (mbedtls_asn1_get_tag(&p, end, &l, SEQ) != 0 || p + l != end ||
        mbedtls_asn1_get_mpi(&p, end, r) != 0 || mbedtls_asn1_get_mpi(&p, end, s) != 0 || p != end)
        return -1;
    return 0;
}

/* The certificate's key chooses the SM2 or the RSA path, and the signer's pk_type must agree with
   it. Mismatches, hash errors and bad signatures alike return PKCS7_ERR_VERIFY_FAIL. */
static int verify_signer(const pkcs7_signer_info* si, const mbedtls_x509_crt* crt,
                         const unsigned char* content, size_t len)
{
    const sm_md_info_t* md = sm_md_info_from_type(si->md_type);
    if (md == NULL)
        return PKCS7_ERR_VERIFY_FAIL;

    sm2_context* key = sm_pk_sm2(&crt->pk);
    if (key != NULL)
    {
        /* e = SM3(Z || content) with the default user id of GM/T 0009. */
        if (si->pk_type != SM_PK_SM2)
            return PKCS7_ERR_VERIFY_FAIL;
        unsigned char e[32];
        if (hash_msg_with_user_id(key, content, len, default_user_id, SM2_DEFAULT_USER_ID_LEN, e) !=
            0)
            return PKCS7_ERR_VERIFY_FAIL;
        mbedtls_mpi r, s;
        mbedtls_mpi_init(&r);
        mbedtls_mpi_init(&s);
        int ret = read_sm2_signature(si->enc_digest.p, si->enc_digest.len, &r, &s);
        /* A signature that could not be read skips the check but still passes through the two
           frees below. */
        if (ret == 0)
            ret = sm2_verify_core(&key->grp, e, sizeof(e), &key->Q, &r, &s);
        mbedtls_mpi_free(&r);
        mbedtls_mpi_free(&s);
        return ret == 0 ? 0 : PKCS7_ERR_VERIFY_FAIL;
    }

    if (mbedtls_pk_get_type(&crt->pk) != MBEDTLS_PK_RSA || si->pk_type != MBEDTLS_PK_RSA)
        return PKCS7_ERR_VERIFY_FAIL;
    unsigned char hash[MBEDTLS_MD_MAX_SIZE];
    if (hash_msg(md, content, len, hash) != 0)
        return PKCS7_ERR_VERIFY_FAIL;
    /* The cast drops const because the library's function takes a non-const key context. */
    if (mbedtls_pk_verify((mbedtls_pk_context*)&crt->pk, si->md_type, hash, md->size,
                          si->enc_digest.p, si->enc_digest.len) != 0)
        return PKCS7_ERR_VERIFY_FAIL;
    return 0;
}

/* Succeeds only when every signer verifies; the first failure ends the loop with its code. A
   signer whose certificate is not in the message gives PKCS7_ERR_INVALID_FORMAT rather than a
   verification failure. */
int pkcs7_verify_signed_data_detached(const pkcs7_context* ctx, const unsigned char* content,
                                      size_t len)
{
    if (ctx == NULL || ctx->type != PKCS7_TYPE_SIGNED_DATA || ctx->signed_data == NULL)
        return PKCS7_ERR_VERIFY_FAIL;
    if (content == NULL && len != 0)
        return PKCS7_ERR_BAD_INPUT_DATA;
    const pkcs7_signed_data* sd = ctx->signed_data;
    /* Nothing is verified without a signer. */
    if (sd->signers == NULL)
        return PKCS7_ERR_VERIFY_FAIL;
    if (sd->signers->version != 1)
        return PKCS7_ERR_INVALID_VERSION;
    /* Gives the hash functions a real pointer when content is NULL; len is 0 then, so this byte is
       not counted as content. */
    static const unsigned char empty = 0;
    if (content == NULL)
        content = &empty;

    for (const pkcs7_signer_info* si = sd->signers; si != NULL; si = si->next)
    {
        const mbedtls_x509_crt* crt = find_signer_cert(&sd->certs, si);
        if (crt == NULL)
            return PKCS7_ERR_INVALID_FORMAT;
        int ret = verify_signer(si, crt, content, len);
        if (ret != 0)
            return ret;
    }
    return 0;
}

/* Verifies over the content the message carries. An attached but empty string still goes to the
   signers, although the content-type query reports it as detached; absent content returns
   PKCS7_ERR_INVALID_FORMAT. */
int pkcs7_verify_signed_data(const pkcs7_context* ctx)
{
    if (ctx == NULL || ctx->type != PKCS7_TYPE_SIGNED_DATA || ctx->signed_data == NULL)
        return PKCS7_ERR_VERIFY_FAIL;
    const pkcs7_context* inner = ctx->signed_data->content;
    if (inner == NULL || inner->type != PKCS7_TYPE_DATA || inner->data == NULL)
        return PKCS7_ERR_VERIFY_FAIL;
    if (inner->data->content == NULL)
        return PKCS7_ERR_INVALID_FORMAT;
    return pkcs7_verify_signed_data_detached(ctx, inner->data->content, inner->data->content_len);
}
