/* Internals shared by the SM2 sources and their tests. */
#ifndef TQ_CRYPTO_SM2_INTERNAL_H
#define TQ_CRYPTO_SM2_INTERNAL_H

#include "sm2.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Reduction modulo p of a non-negative number below p^2 (the group's modp). */
int sm2_modp(mbedtls_mpi* N);

/* R = k*G, affine. Constant time in k; a k outside [1, n-1] gives
   MBEDTLS_ERR_ECP_INVALID_KEY (and R is not usable). */
int sm2_mul_base(mbedtls_ecp_point* R, const mbedtls_mpi* k);

/* R = k*P, affine, for P an affine point on the curve (checked by the
   caller). Constant time in k, range as for sm2_mul_base. */
int sm2_mul_point(mbedtls_ecp_point* R, const mbedtls_mpi* k, const mbedtls_ecp_point* P);

/* The same, giving the coordinates of k*P as x || y (32 bytes each). */
int sm2_mul_point_xy(unsigned char xy[64], const mbedtls_mpi* k, const mbedtls_ecp_point* P);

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
