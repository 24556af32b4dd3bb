/*
 * One certificate parse for the whole system, the SM2 certificate signature
 * check and the DN and signature-algorithm texts.
 *
 * The library refuses certificates with an SM2 key or an SM2-with-SM3
 * signature (its OID and curve tables are compiled in). For those the layer
 * locates the two algorithm fields, lets the library parse a stand-in copy
 * in which they carry algorithms it knows (OIDs of the same length, and a
 * valid key point of the same size), then puts the original bytes back into
 * the library's own copy of the certificate, so that every pointer of the
 * structure refers to the real certificate, and sets the SM2 key and the
 * SM2-with-SM3 signature algorithm itself. Names, validity, extensions and
 * their checks stay the library's.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mbedtls/asn1.h>
#include <mbedtls/oid.h>
#include <mbedtls/platform_util.h>

#include "sm_entries.h"

#define SEQ (MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE)

/* ecdsa-with-SHA256 and prime256v1: the stand-ins, as long as the SM OIDs. */
static const unsigned char STANDIN_SIG_OID[8] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02};
static const unsigned char STANDIN_CURVE_OID[8] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
/* The base point of prime256v1, uncompressed. */
static const unsigned char STANDIN_POINT[65] = {
    0x04, 0x6B, 0x17, 0xD1, 0xF2, 0xE1, 0x2C, 0x42, 0x47, 0xF8, 0xBC, 0xE6, 0xE5,
    0x63, 0xA4, 0x40, 0xF2, 0x77, 0x03, 0x7D, 0x81, 0x2D, 0xEB, 0x33, 0xA0, 0xF4,
    0xA1, 0x39, 0x45, 0xD8, 0x98, 0xC2, 0x96, 0x4F, 0xE3, 0x42, 0xE2, 0xFE, 0x1A,
    0x7F, 0x9B, 0x8E, 0xE7, 0xEB, 0x4A, 0x7C, 0x0F, 0x9E, 0x16, 0x2B, 0xCE, 0x33,
    0x57, 0x6B, 0x31, 0x5E, 0xCE, 0xCB, 0xB6, 0x40, 0x68, 0x37, 0xBF, 0x51, 0xF5};

/* Offsets into the certificate of the fields the SM2 parse replaces. */
typedef struct
{
    size_t total;                /* the certificate's length */
    size_t tbs_sig_oid, sig_oid; /* OID contents, 0 when not SM2-with-SM3 */
    size_t curve_oid;            /* 0 when the key is not on the SM2 curve */
    size_t point;                /* the key point 04 || X || Y */
    size_t point_len;
} sm_layout;

static int oid_equals(const unsigned char* p, size_t len, const char* oid, size_t olen)
{
    return len == olen && memcmp(p, oid, olen) == 0;
}

/* The OID contents of the AlgorithmIdentifier at *p; moves *p past it. */
static int read_alg_oid(unsigned char** p, const unsigned char* end, unsigned char** oid,
                        size_t* olen)
{
    int ret;
    size_t len;
    if ((ret = mbedtls_asn1_get_tag(p, end, &len, SEQ)) != 0)
        return ret;
    unsigned char* alg_end = *p + len;
    if ((ret = mbedtls_asn1_get_tag(p, alg_end, olen, MBEDTLS_ASN1_OID)) != 0)
        return ret;
    *oid = *p;
    *p = alg_end;
    return 0;
}

static int skip_tlv(unsigned char** p, const unsigned char* end)
{
    size_t len;
    int ret;
    if (end - *p < 1)
        return MBEDTLS_ERR_ASN1_OUT_OF_DATA;
    (*p)++;
    if ((ret = mbedtls_asn1_get_len(p, end, &len)) != 0)
        return ret;
    *p += len;
    return 0;
}

static int locate(const unsigned char* buf, size_t buflen, sm_layout* L)
{
    int ret;
    size_t len;
    unsigned char* p = (unsigned char*)buf;
    const unsigned char* end = buf + buflen;
    unsigned char *oid, *tbs_end, *crt_end;
    size_t olen;
    memset(L, 0, sizeof(*L));

    if ((ret = mbedtls_asn1_get_tag(&p, end, &len, SEQ)) != 0)
        return ret;
    crt_end = p + len;
    L->total = (size_t)(crt_end - buf);
    if ((ret = mbedtls_asn1_get_tag(&p, crt_end, &len, SEQ)) != 0)
        return ret;
    tbs_end = p + len;

    if (p < tbs_end && *p == (MBEDTLS_ASN1_CONTEXT_SPECIFIC | MBEDTLS_ASN1_CONSTRUCTED | 0))
        if ((ret = skip_tlv(&p, tbs_end)) != 0)
            return ret;
    if ((ret = skip_tlv(&p, tbs_end)) != 0) /* serialNumber */
        return ret;
    if ((ret = read_alg_oid(&p, tbs_end, &oid, &olen)) != 0)
        return ret;
    if (oid_equals(oid, olen, SM_OID_SM2_WITH_SM3, sizeof(SM_OID_SM2_WITH_SM3) - 1))
        L->tbs_sig_oid = (size_t)(oid - buf);
    for (int i = 0; i < 3; i++) /* issuer, validity, subject */
        if ((ret = skip_tlv(&p, tbs_end)) != 0)
            return ret;

    /* SubjectPublicKeyInfo */
    if ((ret = mbedtls_asn1_get_tag(&p, tbs_end, &len, SEQ)) != 0)
        return ret;
    unsigned char* spki_end = p + len;
    unsigned char* q = p;
    if ((ret = mbedtls_asn1_get_tag(&q, spki_end, &len, SEQ)) != 0)
        return ret;
    unsigned char* alg_end = q + len;
    if ((ret = mbedtls_asn1_get_tag(&q, alg_end, &olen, MBEDTLS_ASN1_OID)) != 0)
        return ret;
    if (oid_equals(q, olen, MBEDTLS_OID_EC_ALG_UNRESTRICTED,
                   MBEDTLS_OID_SIZE(MBEDTLS_OID_EC_ALG_UNRESTRICTED)))
    {
        q += olen;
        if (q < alg_end && mbedtls_asn1_get_tag(&q, alg_end, &olen, MBEDTLS_ASN1_OID) == 0 &&
            oid_equals(q, olen, SM_OID_SM2_CURVE, sizeof(SM_OID_SM2_CURVE) - 1))
        {
            L->curve_oid = (size_t)(q - buf);
            q = alg_end;
            if (mbedtls_asn1_get_tag(&q, spki_end, &len, MBEDTLS_ASN1_BIT_STRING) == 0 &&
                len >= 1 && q[0] == 0)
            {
                L->point = (size_t)(q + 1 - buf);
                L->point_len = len - 1;
            }
        }
    }

    p = tbs_end;
    if ((ret = read_alg_oid(&p, crt_end, &oid, &olen)) != 0)
        return ret;
    if (oid_equals(oid, olen, SM_OID_SM2_WITH_SM3, sizeof(SM_OID_SM2_WITH_SM3) - 1))
        L->sig_oid = (size_t)(oid - buf);
    return 0;
}

/* The last certificate of the chain: the one a parse has just appended. */
static mbedtls_x509_crt* last_of(mbedtls_x509_crt* chain)
{
    while (chain->next != NULL)
        chain = chain->next;
    return chain;
}

/* Drops the last certificate of the chain. */
static void drop_last(mbedtls_x509_crt* chain)
{
    if (chain->next == NULL)
    {
        mbedtls_x509_crt_free(chain);
        mbedtls_x509_crt_init(chain);
        return;
    }
    mbedtls_x509_crt* prev = chain;
    while (prev->next->next != NULL)
        prev = prev->next;
    mbedtls_x509_crt* last = prev->next;
    prev->next = NULL;
    mbedtls_x509_crt_free(last);
    free(last);
}

int sm_x509_crt_parse_der(mbedtls_x509_crt* chain, const unsigned char* buf, size_t buflen)
{
    if (chain == NULL || buf == NULL)
        return MBEDTLS_ERR_X509_BAD_INPUT_DATA;
    int first = mbedtls_x509_crt_parse_der(chain, buf, buflen);
    if (first == 0)
        return 0;

    sm_layout L;
    if (locate(buf, buflen, &L) != 0)
        return first;
    int sm2_sig = L.tbs_sig_oid != 0 || L.sig_oid != 0;
    int sm2_key = L.curve_oid != 0;
    if (!sm2_sig && !sm2_key)
        return first;

    unsigned char* copy = malloc(L.total);
    if (copy == NULL)
        return MBEDTLS_ERR_X509_ALLOC_FAILED;
    memcpy(copy, buf, L.total);
    if (L.tbs_sig_oid != 0)
        memcpy(copy + L.tbs_sig_oid, STANDIN_SIG_OID, sizeof(STANDIN_SIG_OID));
    if (L.sig_oid != 0)
        memcpy(copy + L.sig_oid, STANDIN_SIG_OID, sizeof(STANDIN_SIG_OID));
    if (sm2_key)
    {
        memcpy(copy + L.curve_oid, STANDIN_CURVE_OID, sizeof(STANDIN_CURVE_OID));
        /* Only the uncompressed form is read, as the library reads EC keys. */
        if (L.point_len == sizeof(STANDIN_POINT) && buf[L.point] == 0x04)
            memcpy(copy + L.point, STANDIN_POINT, sizeof(STANDIN_POINT));
    }

    int ret = mbedtls_x509_crt_parse_der(chain, copy, L.total);
    mbedtls_platform_zeroize(copy, L.total);
    free(copy);
    if (ret != 0)
        return ret;

    mbedtls_x509_crt* crt = last_of(chain);
    if (crt->raw.p == NULL || crt->raw.len != L.total)
    {
        drop_last(chain);
        return MBEDTLS_ERR_X509_INVALID_FORMAT;
    }
    /* The real bytes back under every pointer of the structure. */
    memcpy(crt->raw.p, buf, L.total);

    if (sm2_sig)
    {
        crt->sig_md = SM_MD_SM3;
        crt->sig_pk = SM_PK_SM2;
        crt->sig_opts = NULL;
    }
    if (sm2_key)
    {
        unsigned char* p = crt->pk_raw.p;
        mbedtls_pk_free(&crt->pk);
        mbedtls_pk_init(&crt->pk);
        ret = sm_pk_parse_subpubkey(&p, crt->pk_raw.p + crt->pk_raw.len, &crt->pk);
        if (ret != 0)
        {
            drop_last(chain);
            return MBEDTLS_ERR_X509_INVALID_FORMAT + ret;
        }
    }
    return 0;
}

int sm_x509_crt_check_signature(const mbedtls_x509_crt* child, const mbedtls_x509_crt* parent)
{
    int ret;
    if (child == NULL || parent == NULL)
        return MBEDTLS_ERR_X509_BAD_INPUT_DATA;

    if (child->sig_pk == SM_PK_SM2)
    {
        sm2_context* key = sm_pk_sm2(&parent->pk);
        if (key == NULL || child->sig_md != SM_MD_SM3)
            return MBEDTLS_ERR_PK_TYPE_MISMATCH;
        unsigned char e[32];
        if ((ret = hash_msg_with_user_id(key, child->tbs.p, child->tbs.len, default_user_id,
                                         SM2_DEFAULT_USER_ID_LEN, e)) != 0)
            return ret;

        unsigned char* p = child->sig.p;
        const unsigned char* end = child->sig.p + child->sig.len;
        size_t len;
        mbedtls_mpi r, s;
        mbedtls_mpi_init(&r);
        mbedtls_mpi_init(&s);
        if ((ret = mbedtls_asn1_get_tag(&p, end, &len, SEQ)) != 0)
            ret += MBEDTLS_ERR_ECP_BAD_INPUT_DATA;
        else if (p + len != end)
            ret = MBEDTLS_ERR_ECP_BAD_INPUT_DATA + MBEDTLS_ERR_ASN1_LENGTH_MISMATCH;
        else if ((ret = mbedtls_asn1_get_mpi(&p, end, &r)) != 0 ||
                 (ret = mbedtls_asn1_get_mpi(&p, end, &s)) != 0)
            ret += MBEDTLS_ERR_ECP_BAD_INPUT_DATA;
        else if (p != end)
            ret = MBEDTLS_ERR_ECP_SIG_LEN_MISMATCH;
        else
            ret = sm2_verify_core(&key->grp, e, sizeof(e), &key->Q, &r, &s);
        mbedtls_mpi_free(&r);
        mbedtls_mpi_free(&s);
        return ret;
    }

    const mbedtls_md_info_t* md = mbedtls_md_info_from_type(child->sig_md);
    if (md == NULL)
        return MBEDTLS_ERR_X509_UNKNOWN_SIG_ALG;
    unsigned char hash[MBEDTLS_MD_MAX_SIZE];
    if ((ret = sm_md(sm_md_info_from_type(child->sig_md), child->tbs.p, child->tbs.len, hash)) != 0)
        return ret;
    return mbedtls_pk_verify_ext(child->sig_pk, child->sig_opts, (mbedtls_pk_context*)&parent->pk,
                                 child->sig_md, hash, mbedtls_md_get_size(md), child->sig.p,
                                 child->sig.len);
}

int sm_x509_dn_gets(char* buf, size_t size, const mbedtls_x509_name* dn)
{
    if (buf == NULL || size == 0)
        return MBEDTLS_ERR_X509_BUFFER_TOO_SMALL;
    size_t n = 0;
    unsigned char merge = 0;
    const mbedtls_x509_name* name;

/* Appends one byte, keeping room for the terminator. */
#define PUT(ch)                                       \
    do                                                \
    {                                                 \
        if (n + 1 >= size)                            \
        {                                             \
            buf[size - 1] = '\0';                     \
            return MBEDTLS_ERR_X509_BUFFER_TOO_SMALL; \
        }                                             \
        buf[n++] = (char)(ch);                        \
    } while (0)

    for (name = dn; name != NULL; name = name->next)
    {
        if (name->oid.p == NULL)
            continue;
        if (name != dn)
        {
            const char* sep = merge ? " + " : ", ";
            for (const char* c = sep; *c != '\0'; c++)
                PUT(*c);
        }
        const char* short_name = NULL;
        if (mbedtls_oid_get_attr_short_name(&name->oid, &short_name) != 0)
            short_name = "??";
        for (const char* c = short_name; *c != '\0'; c++)
            PUT(*c);
        PUT('=');
        for (size_t i = 0; i < name->val.len; i++)
        {
            unsigned char c = name->val.p[i];
            /* RFC 1779 specials are escaped, as the library does. */
            if (c != 0 && strchr(",=+<>#;\"\\", c) != NULL)
                PUT('\\');
            /* Control characters become '?'; UTF-8 bytes stay. */
            PUT((c < 32 || c == 127) ? '?' : c);
        }
        merge = name->next_merged;
    }
#undef PUT
    buf[n] = '\0';
    return (int)n;
}

int sm_x509_sig_alg_gets(char* buf, size_t size, const mbedtls_x509_buf* sig_oid,
                         mbedtls_pk_type_t pk_alg, mbedtls_md_type_t md_alg, const void* sig_opts)
{
    const char* desc = NULL;
    if (sig_oid != NULL && sig_oid->len == sizeof(SM_OID_SM2_WITH_SM3) - 1 &&
        memcmp(sig_oid->p, SM_OID_SM2_WITH_SM3, sig_oid->len) == 0 &&
        sm_oid_get_sig_alg_desc(sig_oid, &desc) == 0)
    {
        int ret = snprintf(buf, size, "%s", desc);
        if (ret < 0 || (size_t)ret >= size)
            return MBEDTLS_ERR_X509_BUFFER_TOO_SMALL;
        return ret;
    }
    return mbedtls_x509_sig_alg_gets(buf, size, sig_oid, pk_alg, md_alg, sig_opts);
}
