/* Internals shared by the SM2 sources and their tests. */
#ifndef TQ_CRYPTO_SM2_INTERNAL_H
#define TQ_CRYPTO_SM2_INTERNAL_H

#include "sm2.h"

#ifdef __cplusplus
extern "C"
{
#endif

    /* Reduction modulo p of a non-negative number below p^2 (the group's modp). */
    int sm2_modp(mbedtls_mpi* N);

    /* R = s*G + t*Q in Jacobian coordinates (R->Z zero for the point at
       infinity), for verification: public inputs, variable time. s and t in
       [0, n), Q a checked affine point. */
    int sm2_double_mul(const mbedtls_ecp_group* grp, mbedtls_ecp_point* R, const mbedtls_mpi* s,
                       const mbedtls_mpi* t, const mbedtls_ecp_point* Q);

    /* The default random source in the random-function shape. */
    int sm2_default_rng(void* p_rng, unsigned char* out, size_t len);

#ifdef __cplusplus
}
#endif

#endif
