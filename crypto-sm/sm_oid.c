/* The SM rows of the OID and curve lookups, in front of the library's. */
#include <string.h>

#include <mbedtls/oid.h>

#include "sm_entries.h"

/* Answers queries about the SM2 algorithm and curve directly and hands the rest to the mbedtls
   function of the matching name, whose return code goes back unchanged. A result of 0 means found;
   OID results point at constant strings, which the caller must not free, with a length that leaves
   out the terminating zero. No state is kept, so calls may come in any order. */
#define OID_LEN(s) (sizeof(s) - 1)

static int oid_is(const mbedtls_asn1_buf* oid, const char* want, size_t len)
{
    return oid != NULL && oid->p != NULL && oid->len == len && memcmp(oid->p, want, len) == 0;
}

int sm_oid_get_sig_alg(const mbedtls_asn1_buf* oid, mbedtls_md_type_t* md_alg,
                       mbedtls_pk_type_t* pk_alg)
{
    if (oid_is(oid, SM_OID_SM2_WITH_SM3, OID_LEN(SM_OID_SM2_WITH_SM3)))
    {
        *md_alg = SM_MD_SM3;
        *pk_alg = SM_PK_SM2;
        return 0;
    }
    return mbedtls_oid_get_sig_alg(oid, md_alg, pk_alg);
}

int sm_oid_get_sig_alg_desc(const mbedtls_asn1_buf* oid, const char** desc)
{
    if (oid_is(oid, SM_OID_SM2_WITH_SM3, OID_LEN(SM_OID_SM2_WITH_SM3)))
    {
        *desc = "SM2 with SM3";
        return 0;
    }
    return mbedtls_oid_get_sig_alg_desc(oid, desc);
}

int sm_oid_get_oid_by_sig_alg(mbedtls_pk_type_t pk_alg, mbedtls_md_type_t md_alg, const char** oid,
                              size_t* olen)
{
    if (pk_alg == SM_PK_SM2)
    {
        /* SM2 pairs with SM3 alone; another digest ends here with the outputs untouched. */
        if (md_alg != SM_MD_SM3)
            return MBEDTLS_ERR_OID_NOT_FOUND;
        *oid = SM_OID_SM2_WITH_SM3;
        *olen = OID_LEN(SM_OID_SM2_WITH_SM3);
        return 0;
    }
    return mbedtls_oid_get_oid_by_sig_alg(pk_alg, md_alg, oid, olen);
}

int sm_oid_get_pk_alg(const mbedtls_asn1_buf* oid, mbedtls_pk_type_t* pk_alg)
{
    /* SM2 keys use the general EC key OID, so the answer for them is MBEDTLS_PK_ECKEY; the curve
       parameter tells them apart. */
    return mbedtls_oid_get_pk_alg(oid, pk_alg);
}

int sm_oid_get_oid_by_pk_alg(mbedtls_pk_type_t pk_alg, const char** oid, size_t* olen)
{
    /* The reverse direction therefore asks for the EC key OID, and a round trip does not give
       SM_PK_SM2 back. */
    if (pk_alg == SM_PK_SM2)
        pk_alg = MBEDTLS_PK_ECKEY;
    return mbedtls_oid_get_oid_by_pk_alg(pk_alg, oid, olen);
}

int sm_oid_get_ec_grp(const mbedtls_asn1_buf* oid, mbedtls_ecp_group_id* grp_id)
{
    if (oid_is(oid, SM_OID_SM2_CURVE, OID_LEN(SM_OID_SM2_CURVE)))
    {
        *grp_id = SM_ECP_DP_SM2;
        return 0;
    }
    return mbedtls_oid_get_ec_grp(oid, grp_id);
}

int sm_oid_get_oid_by_ec_grp(mbedtls_ecp_group_id grp_id, const char** oid, size_t* olen)
{
    if (grp_id == SM_ECP_DP_SM2)
    {
        *oid = SM_OID_SM2_CURVE;
        *olen = OID_LEN(SM_OID_SM2_CURVE);
        return 0;
    }
    return mbedtls_oid_get_oid_by_ec_grp(grp_id, oid, olen);
}

int sm_ecp_group_load(mbedtls_ecp_group* grp, mbedtls_ecp_group_id id)
{
    if (id == SM_ECP_DP_SM2)
        return sm2_ecp_group_load(grp);
    return mbedtls_ecp_group_load(grp, id);
}
