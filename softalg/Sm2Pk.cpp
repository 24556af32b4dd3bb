#include "Sm2Pk.h"

#include <cstring>

#include <mbedtls/asn1write.h>
#include <mbedtls/oid.h>

#include "sm2.h"

namespace
{
// id-ecPublicKey, the SM2 curve 1.2.156.10197.1.301 and SM2-with-SM3 1.2.156.10197.1.501.
const char kEcPublicKey[] = "\x2A\x86\x48\xCE\x3D\x02\x01";
const char kSm2Curve[] = "\x2A\x81\x1C\xCF\x55\x01\x82\x2D";
const char kSm2WithSm3[] = "\x2A\x81\x1C\xCF\x55\x01\x83\x75";

bool OnCurve(const unsigned char* x, const unsigned char* y)
{
    sm2_context ctx;
    bool ok = sm2_init(&ctx) == 0 && sm2_pubkey_read_binary(&ctx, x, y) == 0;
    sm2_free(&ctx);
    return ok;
}
}  // namespace

int Sm2WriteSubjectPublicKeyInfo(const unsigned char x[32], const unsigned char y[32],
                                 unsigned char** p, unsigned char* start)
{
    if (!OnCurve(x, y))
        return SM2PK_INVALID_KEY;
    int ret;
    size_t len = 0, alg = 0;
    unsigned char point[1 + 2 * SM2_COORD_LEN];
    point[0] = 0x04;
    memcpy(point + 1, x, SM2_COORD_LEN);
    memcpy(point + 1 + SM2_COORD_LEN, y, SM2_COORD_LEN);
    MBEDTLS_ASN1_CHK_ADD(len, mbedtls_asn1_write_bitstring(p, start, point, 8 * sizeof point));
    MBEDTLS_ASN1_CHK_ADD(alg, mbedtls_asn1_write_oid(p, start, kSm2Curve, sizeof kSm2Curve - 1));
    MBEDTLS_ASN1_CHK_ADD(alg,
                         mbedtls_asn1_write_oid(p, start, kEcPublicKey, sizeof kEcPublicKey - 1));
    MBEDTLS_ASN1_CHK_ADD(alg, mbedtls_asn1_write_len(p, start, alg));
    MBEDTLS_ASN1_CHK_ADD(
        alg, mbedtls_asn1_write_tag(p, start, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE));
    len += alg;
    MBEDTLS_ASN1_CHK_ADD(len, mbedtls_asn1_write_len(p, start, len));
    MBEDTLS_ASN1_CHK_ADD(
        len, mbedtls_asn1_write_tag(p, start, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE));
    return static_cast<int>(len);
}

int Sm2OidBySigAlg(mbedtls_md_type_t md, const char** oid, size_t* oidLen)
{
    if (md != SM2_MD_SM3)
        return MBEDTLS_ERR_OID_NOT_FOUND;
    *oid = kSm2WithSm3;
    *oidLen = sizeof kSm2WithSm3 - 1;
    return 0;
}
