#include "Sm2Pk.h"

#include <mbedtls/pk.h>

#include "sm_entries.h"

namespace
{
// A public-key context of the SM layer's SM2 type that frees itself.
struct Sm2Key
{
    Sm2Key() { mbedtls_pk_init(&pk); }
    ~Sm2Key() { mbedtls_pk_free(&pk); }
    mbedtls_pk_context pk;
};
}  // namespace

int Sm2WriteSubjectPublicKeyInfo(const unsigned char x[32], const unsigned char y[32],
                                 unsigned char** p, unsigned char* start)
{
    Sm2Key key;
    int ret = mbedtls_pk_setup(&key.pk, sm_pk_info_from_type(SM_PK_SM2));
    if (ret != 0)
        return ret;
    sm2_context* sm2 = sm_pk_sm2(&key.pk);
    if (!sm2 || sm2_pubkey_read_binary(sm2, x, y) != 0)
        return SM2PK_INVALID_KEY;
    ret = sm_pk_write_pubkey_der(&key.pk, start, static_cast<size_t>(*p - start));
    if (ret < 0)
        return ret;
    // The writer leaves the DER at the end of the area it was given.
    *p -= ret;
    return ret;
}

int Sm2OidBySigAlg(mbedtls_md_type_t md, const char** oid, size_t* oidLen)
{
    return sm_oid_get_oid_by_sig_alg(SM_PK_SM2, md, oid, oidLen);
}
