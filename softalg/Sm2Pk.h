// The SM2 pieces of the request builder, over crypto-sm's layer: the public
// key X, Y as its SubjectPublicKeyInfo, and the SM2-with-SM3 signature OID.
#ifndef TQ_SOFTALG_SM2_PK_H
#define TQ_SOFTALG_SM2_PK_H

#include <stddef.h>

#include <mbedtls/md.h>

#include "sm_entries.h"

// The digest id of SM3 in the SM layer's numbering.
#define SM2_MD_SM3 SM_MD_SM3
// X, Y is not a point of the curve.
#define SM2PK_INVALID_KEY (-0x4C80)

// Writes the SubjectPublicKeyInfo backwards in front of *p (not before start),
// as the crypto library's ASN.1 writer does; the written length or a negative code.
int Sm2WriteSubjectPublicKeyInfo(const unsigned char x[32], const unsigned char y[32],
                                 unsigned char** p, unsigned char* start);

// The OID of the SM2 signature with the digest md: 0 or a negative code.
int Sm2OidBySigAlg(mbedtls_md_type_t md, const char** oid, size_t* oidLen);

#endif
