/*
 * The SM2 curve of GM/T 0003.5 as an mbed TLS group, its fast field
 * reduction, and the double multiplication s*G + t*Q of verification.
 *
 * mbed TLS's own s*G + t*Q builds a comb table for Q on every call and runs
 * four inversions; verification needs neither constant time nor affine
 * results, so it interleaves two width-w NAFs over the library's bignums,
 * with a table of odd multiples of G made once per process.
 */
#include "sm2_internal.h"

#include <pthread.h>
#include <stdint.h>
#include <string.h>

#include <mbedtls/platform_util.h>

#define CHK(f)                \
    do                        \
    {                         \
        if ((ret = (f)) != 0) \
            goto cleanup;     \
    } while (0)

static const unsigned char SM2_P[32] = {
    0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
static const unsigned char SM2_A[32] = {
    0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFC};
static const unsigned char SM2_B[32] = {
    0x28, 0xE9, 0xFA, 0x9E, 0x9D, 0x9F, 0x5E, 0x34, 0x4D, 0x5A, 0x9E, 0x4B, 0xCF, 0x65, 0x09, 0xA7,
    0xF3, 0x97, 0x89, 0xF5, 0x15, 0xAB, 0x8F, 0x92, 0xDD, 0xBC, 0xBD, 0x41, 0x4D, 0x94, 0x0E, 0x93};
static const unsigned char SM2_GX[32] = {
    0x32, 0xC4, 0xAE, 0x2C, 0x1F, 0x19, 0x81, 0x19, 0x5F, 0x99, 0x04, 0x46, 0x6A, 0x39, 0xC9, 0x94,
    0x8F, 0xE3, 0x0B, 0xBF, 0xF2, 0x66, 0x0B, 0xE1, 0x71, 0x5A, 0x45, 0x89, 0x33, 0x4C, 0x74, 0xC7};
static const unsigned char SM2_GY[32] = {
    0xBC, 0x37, 0x36, 0xA2, 0xF4, 0xF6, 0x77, 0x9C, 0x59, 0xBD, 0xCE, 0xE3, 0x6B, 0x69, 0x21, 0x53,
    0xD0, 0xA9, 0x87, 0x7C, 0xC6, 0x2A, 0x47, 0x40, 0x02, 0xDF, 0x32, 0xE5, 0x21, 0x39, 0xF0, 0xA0};
static const unsigned char SM2_N[32] = {
    0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0x72, 0x03, 0xDF, 0x6B, 0x21, 0xC6, 0x05, 0x2B, 0x53, 0xBB, 0xF4, 0x09, 0x39, 0xD5, 0x41, 0x23};

int sm2_ecp_group_load(mbedtls_ecp_group* grp)
{
    int ret;
    if (grp == NULL)
        return MBEDTLS_ERR_ECP_BAD_INPUT_DATA;
    mbedtls_ecp_group_free(grp);
    mbedtls_ecp_group_init(grp);
    CHK(mbedtls_mpi_read_binary(&grp->P, SM2_P, sizeof(SM2_P)));
    /* a is stored, not left to the library's a = -3 shortcut: Z writes it. */
    CHK(mbedtls_mpi_read_binary(&grp->A, SM2_A, sizeof(SM2_A)));
    CHK(mbedtls_mpi_read_binary(&grp->B, SM2_B, sizeof(SM2_B)));
    CHK(mbedtls_mpi_read_binary(&grp->G.X, SM2_GX, sizeof(SM2_GX)));
    CHK(mbedtls_mpi_read_binary(&grp->G.Y, SM2_GY, sizeof(SM2_GY)));
    CHK(mbedtls_mpi_lset(&grp->G.Z, 1));
    CHK(mbedtls_mpi_read_binary(&grp->N, SM2_N, sizeof(SM2_N)));
    grp->pbits = 256;
    grp->nbits = 256;
    grp->h = 0; /* the members are heap copies: the group frees them */
    grp->modp = sm2_modp;
    grp->id = SM2_ECP_DP_SM2;
    return 0;
cleanup:
    mbedtls_ecp_group_free(grp);
    return ret;
}

/*
 * p = 2^256 - 2^224 - 2^96 + 2^64 - 1. With the input as sixteen 32-bit
 * words c0..c15, each c8..c15 (weight 2^256 .. 2^480) is replaced by its
 * residue written as small signed multiples of c0..c7's weights; the sums
 * are carried, the carry out of 2^256 is folded the same way twice more, and
 * one conditional subtraction of p ends in [0, p). No branch depends on the
 * value.
 */
#define SM2_PROP()        \
    do                    \
    {                     \
        int64_t cy;       \
        cy = a0 >> 32;    \
        a1 += cy;         \
        cy = a1 >> 32;    \
        a2 += cy;         \
        cy = a2 >> 32;    \
        a3 += cy;         \
        cy = a3 >> 32;    \
        a4 += cy;         \
        cy = a4 >> 32;    \
        a5 += cy;         \
        cy = a5 >> 32;    \
        a6 += cy;         \
        cy = a6 >> 32;    \
        a7 += cy;         \
        top = a7 >> 32;   \
        a0 &= 0xFFFFFFFF; \
        a1 &= 0xFFFFFFFF; \
        a2 &= 0xFFFFFFFF; \
        a3 &= 0xFFFFFFFF; \
        a4 &= 0xFFFFFFFF; \
        a5 &= 0xFFFFFFFF; \
        a6 &= 0xFFFFFFFF; \
        a7 &= 0xFFFFFFFF; \
    } while (0)
/* 2^256 = 2^224 + 2^96 - 2^64 + 1 (mod p) */
#define SM2_FOLD()  \
    do              \
    {               \
        a0 += top;  \
        a2 -= top;  \
        a3 += top;  \
        a7 += top;  \
        SM2_PROP(); \
    } while (0)

static inline uint32_t word_of(const mbedtls_mpi* N, size_t i)
{
    const size_t per = sizeof(mbedtls_mpi_uint) / 4;
    size_t limb = i / per;
    if (limb >= N->n)
        return 0;
    return (uint32_t)((uint64_t)N->p[limb] >> (32 * (i % per)));
}

/* x - y - *borrow, with the borrow out in *borrow. */
static inline uint64_t sub_borrow(uint64_t x, uint64_t y, uint64_t* borrow)
{
    uint64_t d;
    uint64_t b1 = __builtin_sub_overflow(x, y, &d);
    uint64_t b2 = __builtin_sub_overflow(d, *borrow, &d);
    *borrow = b1 | b2;
    return d;
}

int sm2_modp(mbedtls_mpi* N)
{
    int ret;
    const size_t limbs = 32 / sizeof(mbedtls_mpi_uint);
    uint64_t w[8];
    if (sizeof(mbedtls_mpi_uint) == 8 && N->n >= 8)
    {
        for (size_t i = 0; i < 8; i++)
            w[i] = (uint64_t)N->p[i];
    }
    else
    {
        for (size_t i = 0; i < 8; i++)
            w[i] = (uint64_t)word_of(N, 2 * i) | ((uint64_t)word_of(N, 2 * i + 1) << 32);
    }
    const int64_t c0 = (uint32_t)w[0], c1 = (int64_t)(w[0] >> 32);
    const int64_t c2 = (uint32_t)w[1], c3 = (int64_t)(w[1] >> 32);
    const int64_t c4 = (uint32_t)w[2], c5 = (int64_t)(w[2] >> 32);
    const int64_t c6 = (uint32_t)w[3], c7 = (int64_t)(w[3] >> 32);
    const int64_t c8 = (uint32_t)w[4], c9 = (int64_t)(w[4] >> 32);
    const int64_t c10 = (uint32_t)w[5], c11 = (int64_t)(w[5] >> 32);
    const int64_t c12 = (uint32_t)w[6], c13 = (int64_t)(w[6] >> 32);
    const int64_t c14 = (uint32_t)w[7], c15 = (int64_t)(w[7] >> 32);

    int64_t a0 = c0 + c8 + c9 + c10 + c11 + c12 + 2 * (c13 + c14 + c15);
    int64_t a1 = c1 + c9 + c10 + c11 + c12 + c13 + 2 * (c14 + c15);
    int64_t a2 = c2 - c8 - c9 - c13 - c14;
    int64_t a3 = c3 + c8 + c11 + c12 + 2 * c13 + c14 + c15;
    int64_t a4 = c4 + c9 + c12 + c13 + 2 * c14 + c15;
    int64_t a5 = c5 + c10 + c13 + c14 + 2 * c15;
    int64_t a6 = c6 + c11 + c14 + c15;
    int64_t a7 = c7 + c8 + c9 + c10 + c11 + 2 * (c12 + c13 + c14) + 3 * c15;
    int64_t top;
    SM2_PROP();
    SM2_FOLD();
    SM2_FOLD();

    /* Subtract p once when the value is not below it. */
    uint64_t l0 = (uint64_t)a0 | ((uint64_t)a1 << 32), l1 = (uint64_t)a2 | ((uint64_t)a3 << 32);
    uint64_t l2 = (uint64_t)a4 | ((uint64_t)a5 << 32), l3 = (uint64_t)a6 | ((uint64_t)a7 << 32);
    uint64_t borrow = 0;
    uint64_t d0 = sub_borrow(l0, 0xFFFFFFFFFFFFFFFFULL, &borrow);
    uint64_t d1 = sub_borrow(l1, 0xFFFFFFFF00000000ULL, &borrow);
    uint64_t d2 = sub_borrow(l2, 0xFFFFFFFFFFFFFFFFULL, &borrow);
    uint64_t d3 = sub_borrow(l3, 0xFFFFFFFEFFFFFFFFULL, &borrow);
    uint64_t keep = (uint64_t)0 - borrow; /* all ones: the value was below p */
    l0 = (l0 & keep) | (d0 & ~keep);
    l1 = (l1 & keep) | (d1 & ~keep);
    l2 = (l2 & keep) | (d2 & ~keep);
    l3 = (l3 & keep) | (d3 & ~keep);

    if (N->n < limbs)
    {
        if ((ret = mbedtls_mpi_grow(N, limbs)) != 0)
            return ret;
    }
    if (sizeof(mbedtls_mpi_uint) == 8)
    {
        N->p[0] = (mbedtls_mpi_uint)l0;
        N->p[1] = (mbedtls_mpi_uint)l1;
        N->p[2] = (mbedtls_mpi_uint)l2;
        N->p[3] = (mbedtls_mpi_uint)l3;
    }
    else
    {
        const uint64_t l[4] = {l0, l1, l2, l3};
        for (size_t i = 0; i < 8; i++)
            N->p[i] = (mbedtls_mpi_uint)(uint32_t)(l[i / 2] >> (32 * (i % 2)));
    }
    for (size_t i = limbs; i < N->n; i++)
        N->p[i] = 0;
    N->s = 1;
    return 0;
}

/* ---- field arithmetic on the library's bignums, values in [0, p) ---- */

static int fmul(const mbedtls_ecp_group* grp, mbedtls_mpi* X, const mbedtls_mpi* A,
                const mbedtls_mpi* B)
{
    (void)grp;
    int ret = mbedtls_mpi_mul_mpi(X, A, B);
    return ret != 0 ? ret : sm2_modp(X);
}

/* The four low 64-bit limbs of a value below p (higher limbs are zero). */
static inline void limbs4(const mbedtls_mpi* A, uint64_t a[4])
{
    for (size_t i = 0; i < 4; i++)
        a[i] = i < A->n ? (uint64_t)A->p[i] : 0;
}

static inline int store4(mbedtls_mpi* X, const uint64_t x[4])
{
    int ret;
    if (X->n < 4 && (ret = mbedtls_mpi_grow(X, 4)) != 0)
        return ret;
    for (size_t i = 0; i < 4; i++)
        X->p[i] = (mbedtls_mpi_uint)x[i];
    for (size_t i = 4; i < X->n; i++)
        X->p[i] = 0;
    X->s = 1;
    return 0;
}

static inline uint64_t add_carry(uint64_t x, uint64_t y, uint64_t* carry)
{
    uint64_t s;
    uint64_t c1 = __builtin_add_overflow(x, y, &s);
    uint64_t c2 = __builtin_add_overflow(s, *carry, &s);
    *carry = c1 | c2;
    return s;
}

static const uint64_t P4[4] = {0xFFFFFFFFFFFFFFFFULL, 0xFFFFFFFF00000000ULL, 0xFFFFFFFFFFFFFFFFULL,
                               0xFFFFFFFEFFFFFFFFULL};

/* X = A + B mod p for A, B in [0, p); X may be A or B. */
static int fadd(const mbedtls_ecp_group* grp, mbedtls_mpi* X, const mbedtls_mpi* A,
                const mbedtls_mpi* B)
{
    if (sizeof(mbedtls_mpi_uint) != 8)
    {
        int ret = mbedtls_mpi_add_abs(X, A, B);
        if (ret == 0 && mbedtls_mpi_cmp_abs(X, &grp->P) >= 0)
            ret = mbedtls_mpi_sub_abs(X, X, &grp->P);
        return ret;
    }
    uint64_t a[4], b[4], s[4], d[4], carry = 0, borrow = 0;
    limbs4(A, a);
    limbs4(B, b);
    for (int i = 0; i < 4; i++)
        s[i] = add_carry(a[i], b[i], &carry);
    for (int i = 0; i < 4; i++)
        d[i] = sub_borrow(s[i], P4[i], &borrow);
    /* keep the sum only when it did not overflow and was below p */
    uint64_t keep = (uint64_t)0 - (borrow & (carry ^ 1));
    for (int i = 0; i < 4; i++)
        s[i] = (s[i] & keep) | (d[i] & ~keep);
    return store4(X, s);
}

/* X = A - B mod p for A, B in [0, p); X may be A or B. */
static int fsub(const mbedtls_ecp_group* grp, mbedtls_mpi* X, const mbedtls_mpi* A,
                const mbedtls_mpi* B)
{
    int ret;
    if (sizeof(mbedtls_mpi_uint) != 8)
    {
        if (mbedtls_mpi_cmp_abs(A, B) >= 0)
            return mbedtls_mpi_sub_abs(X, A, B);
        if ((ret = mbedtls_mpi_add_abs(X, A, &grp->P)) != 0)
            return ret;
        return mbedtls_mpi_sub_abs(X, X, B);
    }
    uint64_t a[4], b[4], d[4], e[4], borrow = 0, carry = 0;
    limbs4(A, a);
    limbs4(B, b);
    for (int i = 0; i < 4; i++)
        d[i] = sub_borrow(a[i], b[i], &borrow);
    for (int i = 0; i < 4; i++)
        e[i] = add_carry(d[i], P4[i], &carry);
    uint64_t neg = (uint64_t)0 - borrow; /* all ones: A < B, add p back */
    for (int i = 0; i < 4; i++)
        d[i] = (e[i] & neg) | (d[i] & ~neg);
    return store4(X, d);
}

#define NTMP 11
typedef struct
{
    const mbedtls_ecp_group* grp;
    mbedtls_mpi t[NTMP];
} jac_ws;

static void ws_init(jac_ws* ws, const mbedtls_ecp_group* grp)
{
    ws->grp = grp;
    for (int i = 0; i < NTMP; i++)
        mbedtls_mpi_init(&ws->t[i]);
}

static void ws_free(jac_ws* ws)
{
    for (int i = 0; i < NTMP; i++)
        mbedtls_mpi_free(&ws->t[i]);
}

/* R = 2R for a = -3 (dbl-2001-b); R->Z zero stays the point at infinity. */
static int jac_double(jac_ws* ws, mbedtls_ecp_point* R)
{
    int ret;
    const mbedtls_ecp_group* g = ws->grp;
    mbedtls_mpi *delta = &ws->t[0], *gamma = &ws->t[1], *beta = &ws->t[2], *alpha = &ws->t[3];
    mbedtls_mpi *t = &ws->t[4], *u = &ws->t[5], *b4 = &ws->t[6], *v = &ws->t[7];

    CHK(fmul(g, delta, &R->Z, &R->Z));
    CHK(fmul(g, gamma, &R->Y, &R->Y));
    CHK(fmul(g, beta, &R->X, gamma));
    CHK(fsub(g, t, &R->X, delta));
    CHK(fadd(g, u, &R->X, delta));
    CHK(fmul(g, v, t, u));
    CHK(fadd(g, t, v, v));
    CHK(fadd(g, alpha, t, v)); /* alpha = 3 (X - delta)(X + delta) */

    CHK(fadd(g, t, &R->Y, &R->Z));
    CHK(fmul(g, u, t, t));
    CHK(fsub(g, t, u, gamma));
    CHK(fsub(g, &R->Z, t, delta)); /* Z3 = (Y + Z)^2 - gamma - delta */

    CHK(fadd(g, t, beta, beta));
    CHK(fadd(g, b4, t, t));  /* 4 beta */
    CHK(fadd(g, u, b4, b4)); /* 8 beta */
    CHK(fmul(g, t, alpha, alpha));
    CHK(fsub(g, &R->X, t, u)); /* X3 = alpha^2 - 8 beta */

    CHK(fsub(g, t, b4, &R->X));
    CHK(fmul(g, u, alpha, t));
    CHK(fmul(g, t, gamma, gamma));
    CHK(fadd(g, v, t, t));
    CHK(fadd(g, t, v, v));
    CHK(fadd(g, v, t, t));     /* 8 gamma^2 */
    CHK(fsub(g, &R->Y, u, v)); /* Y3 = alpha (4 beta - X3) - 8 gamma^2 */
cleanup:
    return ret;
}

static int set_infinity(mbedtls_ecp_point* R)
{
    int ret;
    if ((ret = mbedtls_mpi_lset(&R->X, 1)) == 0 && (ret = mbedtls_mpi_lset(&R->Y, 1)) == 0)
        ret = mbedtls_mpi_lset(&R->Z, 0);
    return ret;
}

/* R = R + (X2, Y2, Z2); Z2 NULL for an affine point (madd-2007-bl), else
   add-2007-bl. Equal and opposite points are handled. */
static int jac_add(jac_ws* ws, mbedtls_ecp_point* R, const mbedtls_mpi* X2, const mbedtls_mpi* Y2,
                   const mbedtls_mpi* Z2)
{
    int ret;
    const mbedtls_ecp_group* g = ws->grp;
    mbedtls_mpi *z1z1 = &ws->t[0], *u1 = &ws->t[1], *s1 = &ws->t[2], *h = &ws->t[3];
    mbedtls_mpi *rr = &ws->t[4], *t = &ws->t[5], *u = &ws->t[6], *v = &ws->t[7];
    mbedtls_mpi *z2z2 = &ws->t[8], *i = &ws->t[9], *j = &ws->t[10];

    if (mbedtls_mpi_cmp_int(&R->Z, 0) == 0)
    {
        CHK(mbedtls_mpi_copy(&R->X, X2));
        CHK(mbedtls_mpi_copy(&R->Y, Y2));
        if (Z2 != NULL)
            CHK(mbedtls_mpi_copy(&R->Z, Z2));
        else
            CHK(mbedtls_mpi_lset(&R->Z, 1));
        goto cleanup;
    }

    CHK(fmul(g, z1z1, &R->Z, &R->Z));
    if (Z2 != NULL)
    {
        CHK(fmul(g, z2z2, Z2, Z2));
        CHK(fmul(g, u1, &R->X, z2z2)); /* U1 = X1 Z2^2 */
        CHK(fmul(g, t, Z2, z2z2));
        CHK(fmul(g, s1, &R->Y, t)); /* S1 = Y1 Z2^3 */
    }
    else
    {
        CHK(mbedtls_mpi_copy(u1, &R->X));
        CHK(mbedtls_mpi_copy(s1, &R->Y));
    }
    CHK(fmul(g, t, X2, z1z1)); /* U2 */
    CHK(fsub(g, h, t, u1));    /* H = U2 - U1 */
    CHK(fmul(g, t, &R->Z, z1z1));
    CHK(fmul(g, u, Y2, t)); /* S2 = Y2 Z1^3 */
    CHK(fsub(g, t, u, s1));
    CHK(fadd(g, rr, t, t)); /* r = 2 (S2 - S1) */

    if (mbedtls_mpi_cmp_int(h, 0) == 0)
    {
        if (mbedtls_mpi_cmp_int(rr, 0) == 0)
            ret = jac_double(ws, R);
        else
            ret = set_infinity(R);
        goto cleanup;
    }

    CHK(fadd(g, t, h, h));
    CHK(fmul(g, i, t, t));  /* I = (2H)^2 */
    CHK(fmul(g, j, h, i));  /* J = H I */
    CHK(fmul(g, v, u1, i)); /* V = U1 I */

    /* Z3 = ((Z1 + Z2)^2 - Z1Z1 - Z2Z2) H, or 2 Z1 H when Z2 = 1 */
    if (Z2 != NULL)
    {
        CHK(fadd(g, t, &R->Z, Z2));
        CHK(fmul(g, u, t, t));
        CHK(fsub(g, t, u, z1z1));
        CHK(fsub(g, u, t, z2z2));
        CHK(fmul(g, &R->Z, u, h));
    }
    else
    {
        CHK(fmul(g, t, &R->Z, h));
        CHK(fadd(g, &R->Z, t, t));
    }

    CHK(fmul(g, t, rr, rr));
    CHK(fsub(g, u, t, j));
    CHK(fadd(g, t, v, v));
    CHK(fsub(g, &R->X, u, t)); /* X3 = r^2 - J - 2V */

    CHK(fsub(g, t, v, &R->X));
    CHK(fmul(g, u, rr, t));
    CHK(fmul(g, t, s1, j));
    CHK(fadd(g, v, t, t));
    CHK(fsub(g, &R->Y, u, v)); /* Y3 = r (V - X3) - 2 S1 J */
cleanup:
    return ret;
}

/* Width-w NAF of k (0 <= k < 2^256): digits odd or zero, |digit| < 2^(w-1).
   Returns the number of digits (at most 257). */
static int wnaf(const mbedtls_mpi* k, int w, signed char naf[260], size_t* len)
{
    unsigned char be[32];
    uint64_t v[5] = {0, 0, 0, 0, 0};
    int ret = mbedtls_mpi_write_binary(k, be, sizeof(be));
    if (ret != 0)
        return ret;
    for (int i = 0; i < 32; i++)
        v[(31 - i) / 8] |= (uint64_t)be[i] << (8 * ((31 - i) % 8));

    const int64_t full = (int64_t)1 << w, half = (int64_t)1 << (w - 1);
    size_t n = 0;
    while ((v[0] | v[1] | v[2] | v[3] | v[4]) != 0)
    {
        int64_t d = 0;
        if (v[0] & 1)
        {
            d = (int64_t)(v[0] & (uint64_t)(full - 1));
            if (d >= half)
                d -= full;
            /* v -= d */
            if (d > 0)
            {
                uint64_t b = (uint64_t)d;
                for (int i = 0; i < 5 && b != 0; i++)
                {
                    uint64_t old = v[i];
                    v[i] = old - b;
                    b = old < b;
                }
            }
            else
            {
                uint64_t c = (uint64_t)(-d);
                for (int i = 0; i < 5 && c != 0; i++)
                {
                    v[i] += c;
                    c = v[i] < c;
                }
            }
        }
        naf[n++] = (signed char)d;
        for (int i = 0; i < 4; i++)
            v[i] = (v[i] >> 1) | (v[i + 1] << 63);
        v[4] >>= 1;
    }
    *len = n;
    mbedtls_platform_zeroize(be, sizeof(be));
    return 0;
}

/* Odd multiples 1G, 3G, ..., 63G in affine coordinates, made once. */
#define G_WIDTH 7
#define G_COUNT (1 << (G_WIDTH - 2))
#define Q_WIDTH 5
#define Q_COUNT (1 << (Q_WIDTH - 2))

static mbedtls_ecp_point g_table[G_COUNT];
static int g_table_status = -1;
static pthread_once_t g_table_once = PTHREAD_ONCE_INIT;

static void g_table_build(void)
{
    int ret;
    mbedtls_ecp_group grp;
    mbedtls_ecp_point twice;
    mbedtls_mpi zi, zi2;
    jac_ws ws;
    mbedtls_ecp_group_init(&grp);
    mbedtls_ecp_point_init(&twice);
    mbedtls_mpi_init(&zi);
    mbedtls_mpi_init(&zi2);
    for (int i = 0; i < G_COUNT; i++)
        mbedtls_ecp_point_init(&g_table[i]);
    ws_init(&ws, &grp);

    CHK(sm2_ecp_group_load(&grp));
    CHK(mbedtls_ecp_copy(&twice, &grp.G));
    CHK(jac_double(&ws, &twice));
    CHK(mbedtls_ecp_copy(&g_table[0], &grp.G));
    for (int i = 1; i < G_COUNT; i++)
    {
        mbedtls_ecp_point* P = &g_table[i];
        CHK(mbedtls_ecp_copy(P, &g_table[i - 1]));
        CHK(jac_add(&ws, P, &twice.X, &twice.Y, &twice.Z));
    }
    for (int i = 1; i < G_COUNT; i++)
    {
        mbedtls_ecp_point* P = &g_table[i];
        CHK(mbedtls_mpi_inv_mod(&zi, &P->Z, &grp.P));
        CHK(fmul(&grp, &zi2, &zi, &zi));
        CHK(fmul(&grp, &ws.t[0], &P->X, &zi2));
        CHK(mbedtls_mpi_copy(&P->X, &ws.t[0]));
        CHK(fmul(&grp, &ws.t[0], &zi2, &zi));
        CHK(fmul(&grp, &ws.t[1], &P->Y, &ws.t[0]));
        CHK(mbedtls_mpi_copy(&P->Y, &ws.t[1]));
        CHK(mbedtls_mpi_lset(&P->Z, 1));
    }
cleanup:
    ws_free(&ws);
    mbedtls_mpi_free(&zi);
    mbedtls_mpi_free(&zi2);
    mbedtls_ecp_point_free(&twice);
    mbedtls_ecp_group_free(&grp);
    if (ret != 0)
    {
        for (int i = 0; i < G_COUNT; i++)
            mbedtls_ecp_point_free(&g_table[i]);
    }
    g_table_status = ret;
}

int sm2_double_mul(const mbedtls_ecp_group* grp, mbedtls_ecp_point* R, const mbedtls_mpi* s,
                   const mbedtls_mpi* t, const mbedtls_ecp_point* Q)
{
    int ret;
    signed char ns[260], nt[260];
    size_t ls = 0, lt = 0;
    mbedtls_ecp_point qt[Q_COUNT];
    mbedtls_ecp_point twice;
    mbedtls_mpi neg;
    jac_ws ws;

    pthread_once(&g_table_once, g_table_build);
    if (g_table_status != 0)
        return g_table_status;

    for (int i = 0; i < Q_COUNT; i++)
        mbedtls_ecp_point_init(&qt[i]);
    mbedtls_ecp_point_init(&twice);
    mbedtls_mpi_init(&neg);
    ws_init(&ws, grp);

    CHK(wnaf(s, G_WIDTH, ns, &ls));
    CHK(wnaf(t, Q_WIDTH, nt, &lt));

    /* 1Q, 3Q, ..., 15Q in Jacobian coordinates */
    CHK(mbedtls_ecp_copy(&qt[0], Q));
    CHK(mbedtls_ecp_copy(&twice, Q));
    CHK(jac_double(&ws, &twice));
    for (int i = 1; i < Q_COUNT; i++)
    {
        CHK(mbedtls_ecp_copy(&qt[i], &qt[i - 1]));
        CHK(jac_add(&ws, &qt[i], &twice.X, &twice.Y, &twice.Z));
    }

    CHK(set_infinity(R));
    for (size_t i = (ls > lt ? ls : lt); i-- > 0;)
    {
        if (mbedtls_mpi_cmp_int(&R->Z, 0) != 0)
            CHK(jac_double(&ws, R));
        if (i < lt && nt[i] != 0)
        {
            int d = nt[i];
            const mbedtls_ecp_point* P = &qt[(d < 0 ? -d : d) / 2];
            const mbedtls_mpi* y = &P->Y;
            if (d < 0)
            {
                CHK(mbedtls_mpi_sub_abs(&neg, &grp->P, &P->Y));
                y = &neg;
            }
            CHK(jac_add(&ws, R, &P->X, y, &P->Z));
        }
        if (i < ls && ns[i] != 0)
        {
            int d = ns[i];
            const mbedtls_ecp_point* P = &g_table[(d < 0 ? -d : d) / 2];
            const mbedtls_mpi* y = &P->Y;
            if (d < 0)
            {
                CHK(mbedtls_mpi_sub_abs(&neg, &grp->P, &P->Y));
                y = &neg;
            }
            CHK(jac_add(&ws, R, &P->X, y, NULL));
        }
    }
cleanup:
    ws_free(&ws);
    mbedtls_mpi_free(&neg);
    mbedtls_ecp_point_free(&twice);
    for (int i = 0; i < Q_COUNT; i++)
        mbedtls_ecp_point_free(&qt[i]);
    return ret;
}
