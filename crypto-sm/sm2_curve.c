/*
 * The SM2 curve of GM/T 0003.5 as an mbed TLS group with its fast field
 * reduction, and the curve's own point multiplications: k*G and k*P for a
 * private k in constant time, and s*G + t*Q for verification.
 *
 * mbed TLS's generic multiplication works on heap bignums and rebuilds its
 * table for every point; here the field has its own fixed-size Montgomery
 * arithmetic, G has a table made once per process, and verification, which
 * needs neither constant time nor affine results, interleaves two NAFs.
 */
#include "sm2_internal.h"

#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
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

/* ---- own field arithmetic: four 64-bit limbs in Montgomery form ----
 *
 * An element is a * 2^256 mod p, fully reduced, least significant limb first.
 * Every operation below runs the same instructions whatever the values:
 * carries and borrows are arithmetic, choices are masks, no branch and no
 * memory index is taken from an operand. */

typedef unsigned __int128 u128;
typedef uint64_t fe[4];

static const uint64_t P4[4] = {0xFFFFFFFFFFFFFFFFULL, 0xFFFFFFFF00000000ULL, 0xFFFFFFFFFFFFFFFFULL,
                               0xFFFFFFFEFFFFFFFFULL};
static const uint64_t N4[4] = {0x53BBF40939D54123ULL, 0x7203DF6B21C6052BULL, 0xFFFFFFFFFFFFFFFFULL,
                               0xFFFFFFFEFFFFFFFFULL};
/* 2^512 mod p: multiplying by it enters the Montgomery form. */
static const fe FE_RR = {0x0000000200000003ULL, 0x00000002FFFFFFFFULL, 0x0000000100000001ULL,
                         0x0000000400000002ULL};
/* 1 in Montgomery form (2^256 mod p). */
static const fe FE_ONE = {0x0000000000000001ULL, 0x00000000FFFFFFFFULL, 0x0000000000000000ULL,
                          0x0000000100000000ULL};

static inline uint64_t add_carry(uint64_t x, uint64_t y, uint64_t* carry)
{
    uint64_t s;
    uint64_t c1 = __builtin_add_overflow(x, y, &s);
    uint64_t c2 = __builtin_add_overflow(s, *carry, &s);
    *carry = c1 | c2;
    return s;
}

/* All ones when x is zero, else zero. */
static inline uint64_t ct_zero_mask(uint64_t x)
{
    return (uint64_t)0 - ((~x & (x - 1)) >> 63);
}

/* r = t - p when the 257-bit t (top bit t4) is at least p, else t. */
static inline void fe_reduce_once(fe r, uint64_t t0, uint64_t t1, uint64_t t2, uint64_t t3,
                                  uint64_t t4)
{
    uint64_t b = 0;
    uint64_t d0 = sub_borrow(t0, P4[0], &b);
    uint64_t d1 = sub_borrow(t1, P4[1], &b);
    uint64_t d2 = sub_borrow(t2, P4[2], &b);
    uint64_t d3 = sub_borrow(t3, P4[3], &b);
    sub_borrow(t4, 0, &b);
    uint64_t keep = (uint64_t)0 - b; /* all ones: t was below p */
    r[0] = (t0 & keep) | (d0 & ~keep);
    r[1] = (t1 & keep) | (d1 & ~keep);
    r[2] = (t2 & keep) | (d2 & ~keep);
    r[3] = (t3 & keep) | (d3 & ~keep);
}

/* r = a b / 2^256 mod p (operand scanning). p = -1 mod 2^64, so the multiple
   of p that clears the low limb is that limb itself, and adding it carries
   exactly that limb out of the lowest position. */
static void fe_mul(fe r, const fe a, const fe b)
{
    uint64_t t0 = 0, t1 = 0, t2 = 0, t3 = 0, t4 = 0;
#define FE_MUL_ROUND(bi)                                  \
    do                                                    \
    {                                                     \
        u128 c;                                           \
        uint64_t m, hi;                                   \
        c = (u128)a[0] * (bi) + t0;                       \
        t0 = (uint64_t)c;                                 \
        c = (u128)a[1] * (bi) + t1 + (uint64_t)(c >> 64); \
        t1 = (uint64_t)c;                                 \
        c = (u128)a[2] * (bi) + t2 + (uint64_t)(c >> 64); \
        t2 = (uint64_t)c;                                 \
        c = (u128)a[3] * (bi) + t3 + (uint64_t)(c >> 64); \
        t3 = (uint64_t)c;                                 \
        c = (u128)t4 + (uint64_t)(c >> 64);               \
        t4 = (uint64_t)c;                                 \
        hi = (uint64_t)(c >> 64);                         \
        m = t0;                                           \
        c = (u128)m * P4[1] + t1 + m;                     \
        t0 = (uint64_t)c;                                 \
        c = (u128)m * P4[2] + t2 + (uint64_t)(c >> 64);   \
        t1 = (uint64_t)c;                                 \
        c = (u128)m * P4[3] + t3 + (uint64_t)(c >> 64);   \
        t2 = (uint64_t)c;                                 \
        c = (u128)t4 + (uint64_t)(c >> 64);               \
        t3 = (uint64_t)c;                                 \
        t4 = hi + (uint64_t)(c >> 64);                    \
    } while (0)
    const uint64_t b0 = b[0], b1 = b[1], b2 = b[2], b3 = b[3];
    FE_MUL_ROUND(b0);
    FE_MUL_ROUND(b1);
    FE_MUL_ROUND(b2);
    FE_MUL_ROUND(b3);
#undef FE_MUL_ROUND
    fe_reduce_once(r, t0, t1, t2, t3, t4);
}

static inline void fe_sqr(fe r, const fe a)
{
    fe_mul(r, a, a);
}

static inline void fe_add(fe r, const fe a, const fe b)
{
    uint64_t c = 0;
    uint64_t s0 = add_carry(a[0], b[0], &c);
    uint64_t s1 = add_carry(a[1], b[1], &c);
    uint64_t s2 = add_carry(a[2], b[2], &c);
    uint64_t s3 = add_carry(a[3], b[3], &c);
    fe_reduce_once(r, s0, s1, s2, s3, c);
}

static inline void fe_sub(fe r, const fe a, const fe b)
{
    uint64_t bw = 0, c = 0;
    uint64_t d0 = sub_borrow(a[0], b[0], &bw);
    uint64_t d1 = sub_borrow(a[1], b[1], &bw);
    uint64_t d2 = sub_borrow(a[2], b[2], &bw);
    uint64_t d3 = sub_borrow(a[3], b[3], &bw);
    uint64_t neg = (uint64_t)0 - bw; /* all ones: a < b, add p back */
    r[0] = add_carry(d0, P4[0] & neg, &c);
    r[1] = add_carry(d1, P4[1] & neg, &c);
    r[2] = add_carry(d2, P4[2] & neg, &c);
    r[3] = add_carry(d3, P4[3] & neg, &c);
}

/* r = a when mask is all ones; r unchanged when it is zero. */
static inline void fe_cmov(fe r, const fe a, uint64_t mask)
{
    for (int i = 0; i < 4; i++)
        r[i] = (r[i] & ~mask) | (a[i] & mask);
}

static inline void fe_sqr_n(fe r, const fe a, int n)
{
    fe_sqr(r, a);
    while (--n > 0)
        fe_sqr(r, r);
}

/* r = a^(p-2) = 1/a (0 for 0): a fixed chain of 256 squarings and 15
   multiplications, the same for every a. x_k below is a^(2^k - 1). */
static void fe_inv(fe r, const fe a)
{
    fe x2, x3, x6, x12, x24, x30, x31, x32, t;
    fe_sqr(x2, a);
    fe_mul(x2, x2, a);
    fe_sqr(x3, x2);
    fe_mul(x3, x3, a);
    fe_sqr_n(x6, x3, 3);
    fe_mul(x6, x6, x3);
    fe_sqr_n(x12, x6, 6);
    fe_mul(x12, x12, x6);
    fe_sqr_n(x24, x12, 12);
    fe_mul(x24, x24, x12);
    fe_sqr_n(x30, x24, 6);
    fe_mul(x30, x30, x6);
    fe_sqr(x31, x30);
    fe_mul(x31, x31, a);
    fe_sqr(x32, x31);
    fe_mul(x32, x32, a);
    /* p - 2 from the top: 31 ones, a zero, 128 ones, 32 zeros, 32 ones,
       30 ones, then 0 1 */
    fe_sqr(t, x31);
    for (int i = 0; i < 4; i++)
    {
        fe_sqr_n(t, t, 32);
        fe_mul(t, t, x32);
    }
    fe_sqr_n(t, t, 32);
    fe_sqr_n(t, t, 32);
    fe_mul(t, t, x32);
    fe_sqr_n(t, t, 30);
    fe_mul(t, t, x30);
    fe_sqr_n(t, t, 2);
    fe_mul(r, t, a);
}

/* The value of a bignum as four 64-bit limbs; *high collects every bit
   above 2^256 (zero for a value below it). Only the limb count, never a
   value, decides the path. */
static void mpi_limbs(const mbedtls_mpi* A, uint64_t a[4], uint64_t* high)
{
    const size_t bits = sizeof(mbedtls_mpi_uint) * 8;
    a[0] = a[1] = a[2] = a[3] = 0;
    *high = 0;
    for (size_t i = 0; i < A->n; i++)
    {
        size_t pos = i * bits;
        if (pos < 256)
            a[pos / 64] |= (uint64_t)A->p[i] << (pos % 64);
        else
            *high |= (uint64_t)A->p[i];
    }
}

static int limbs_to_mpi(mbedtls_mpi* X, const uint64_t a[4])
{
    const size_t bits = sizeof(mbedtls_mpi_uint) * 8;
    int ret = mbedtls_mpi_grow(X, 256 / bits);
    if (ret != 0)
        return ret;
    for (size_t i = 0; i < X->n; i++)
    {
        size_t pos = i * bits;
        X->p[i] = pos < 256 ? (mbedtls_mpi_uint)(a[pos / 64] >> (pos % 64)) : 0;
    }
    X->s = 1;
    return 0;
}

/* A coordinate below p into the Montgomery form, and back. */
static void fe_from_mpi(fe r, const mbedtls_mpi* A)
{
    uint64_t high;
    mpi_limbs(A, r, &high);
    fe_mul(r, r, FE_RR);
}

static void fe_plain(uint64_t out[4], const fe a)
{
    static const fe one = {1, 0, 0, 0};
    fe_mul(out, a, one);
}

static int fe_to_mpi(mbedtls_mpi* X, const fe a)
{
    uint64_t v[4];
    fe_plain(v, a);
    return limbs_to_mpi(X, v);
}

static void fe_to_bytes(unsigned char out[32], const fe a)
{
    uint64_t v[4];
    fe_plain(v, a);
    for (int i = 0; i < 32; i++)
        out[31 - i] = (unsigned char)(v[i / 8] >> (8 * (i % 8)));
    mbedtls_platform_zeroize(v, sizeof(v));
}

/* ---- points: Jacobian (X / Z^2, Y / Z^3) and affine ---- */

typedef struct
{
    fe X, Y, Z;
} jac;

typedef struct
{
    fe x, y;
} aff;

static inline void jac_cmov(jac* r, const jac* a, uint64_t mask)
{
    fe_cmov(r->X, a->X, mask);
    fe_cmov(r->Y, a->Y, mask);
    fe_cmov(r->Z, a->Z, mask);
}

/* r = 2a for a = -3 (dbl-2001-b). Z = 0 (infinity) stays Z = 0; the curve
   has no point of order two, so no other input is exceptional. */
static void jac_dbl(jac* r, const jac* a)
{
    fe delta, gamma, beta, alpha, t, u;
    fe_sqr(delta, a->Z);
    fe_sqr(gamma, a->Y);
    fe_mul(beta, a->X, gamma);
    fe_sub(t, a->X, delta);
    fe_add(u, a->X, delta);
    fe_mul(alpha, t, u);
    fe_add(t, alpha, alpha);
    fe_add(alpha, t, alpha); /* 3 (X - delta)(X + delta) */
    fe_add(t, a->Y, a->Z);
    fe_sqr(t, t);
    fe_sub(t, t, gamma);
    fe_sub(r->Z, t, delta); /* Z3 = (Y + Z)^2 - gamma - delta */
    fe_add(t, beta, beta);
    fe_add(t, t, t); /* 4 beta */
    fe_sqr(u, alpha);
    fe_sub(u, u, t);
    fe_sub(r->X, u, t); /* X3 = alpha^2 - 8 beta */
    fe_sub(t, t, r->X);
    fe_mul(t, alpha, t);
    fe_sqr(gamma, gamma);
    fe_add(gamma, gamma, gamma);
    fe_add(gamma, gamma, gamma);
    fe_add(gamma, gamma, gamma);
    fe_sub(r->Y, t, gamma); /* Y3 = alpha (4 beta - X3) - 8 gamma^2 */
}

/* r = a + b; b2 NULL: b is affine (madd-2007-bl), else add-2007-bl. The
   result is right when neither input is infinity and a != +-b; *same gets
   all ones when the x-coordinates are equal (a = +-b), *opposite all ones
   when moreover the y-coordinates differ (a = -b), as masks. r may be a. */
static void jac_add(jac* r, const jac* a, const fe bx, const fe by, const jac* bj, uint64_t* same,
                    uint64_t* opposite)
{
    fe z1z1, z2z2, u1, u2, s1, s2, h, i, j, rr, v, t;
    fe_sqr(z1z1, a->Z);
    if (bj != NULL)
    {
        fe_sqr(z2z2, bj->Z);
        fe_mul(u1, a->X, z2z2);
        fe_mul(t, bj->Z, z2z2);
        fe_mul(s1, a->Y, t);
    }
    else
    {
        memcpy(u1, a->X, sizeof(fe));
        memcpy(s1, a->Y, sizeof(fe));
    }
    fe_mul(u2, bx, z1z1);
    fe_mul(t, a->Z, z1z1);
    fe_mul(s2, by, t);
    fe_sub(h, u2, u1);
    fe_sub(t, s2, s1);
    fe_add(rr, t, t);
    uint64_t hz = ct_zero_mask(h[0] | h[1] | h[2] | h[3]);
    uint64_t rz = ct_zero_mask(rr[0] | rr[1] | rr[2] | rr[3]);
    *same = hz;
    *opposite = hz & ~rz;

    fe_add(t, h, h);
    fe_sqr(i, t);    /* I = (2H)^2 */
    fe_mul(j, h, i); /* J = H I */
    fe_mul(v, u1, i);
    if (bj != NULL)
    {
        fe_add(t, a->Z, bj->Z);
        fe_sqr(t, t);
        fe_sub(t, t, z1z1);
        fe_sub(t, t, z2z2);
        fe_mul(r->Z, t, h); /* ((Z1 + Z2)^2 - Z1Z1 - Z2Z2) H */
    }
    else
    {
        fe_mul(t, a->Z, h);
        fe_add(r->Z, t, t); /* 2 Z1 H */
    }
    fe_sqr(t, rr);
    fe_sub(t, t, j);
    fe_sub(t, t, v);
    fe_sub(r->X, t, v); /* X3 = r^2 - J - 2V */
    fe_sub(t, v, r->X);
    fe_mul(t, rr, t);
    fe_mul(s1, s1, j);
    fe_add(s1, s1, s1);
    fe_sub(r->Y, t, s1); /* Y3 = r (V - X3) - 2 S1 J */
}

static void jac_to_affine(aff* r, const jac* a)
{
    fe zi, zi2;
    fe_inv(zi, a->Z);
    fe_sqr(zi2, zi);
    fe_mul(r->x, a->X, zi2);
    fe_mul(zi2, zi2, zi);
    fe_mul(r->y, a->Y, zi2);
}

/* ---- the table of the base point ----
 *
 * g_comb[i][j] = j 16^i G (affine, j = 1..15; j = 0 unused), so that k G is
 * the sum over the 64 hexadecimal digits k_i of g_comb[i][k_i], with no
 * doubling at all. Made once per process (64 KiB). */

#define COMB_WINDOWS 64
#define COMB_SIZE    16

static aff g_comb[COMB_WINDOWS][COMB_SIZE];
static int g_comb_status = -1;
static pthread_once_t g_comb_once = PTHREAD_ONCE_INIT;

static void g_comb_build(void)
{
    const size_t count = COMB_WINDOWS * (COMB_SIZE - 1);
    jac* pts = calloc(count, sizeof(jac));
    fe* acc = calloc(count, sizeof(fe));
    if (pts == NULL || acc == NULL)
    {
        free(pts);
        free(acc);
        g_comb_status = MBEDTLS_ERR_ECP_ALLOC_FAILED;
        return;
    }
    static const uint64_t gx[4] = {0x715A4589334C74C7ULL, 0x8FE30BBFF2660BE1ULL,
                                   0x5F9904466A39C994ULL, 0x32C4AE2C1F198119ULL};
    static const uint64_t gy[4] = {0x02DF32E52139F0A0ULL, 0xD0A9877CC62A4740ULL,
                                   0x59BDCEE36B692153ULL, 0xBC3736A2F4F6779CULL};
    jac base;
    uint64_t same, opposite;
    fe_mul(base.X, gx, FE_RR);
    fe_mul(base.Y, gy, FE_RR);
    memcpy(base.Z, FE_ONE, sizeof(fe));
    /* Row i holds 1..15 times B = 16^i G; no sum below meets equal or
       opposite points, since every multiple is below the order. */
    for (size_t i = 0; i < COMB_WINDOWS; i++)
    {
        jac* row = pts + i * (COMB_SIZE - 1);
        row[0] = base;
        jac_dbl(&row[1], &base);
        for (size_t j = 2; j < COMB_SIZE - 1; j++)
            jac_add(&row[j], &row[j - 1], base.X, base.Y, &base, &same, &opposite);
        jac_dbl(&base, &row[7]); /* 16 B */
    }
    /* One inversion for all: acc[i] = Z_0 ... Z_i. */
    memcpy(acc[0], pts[0].Z, sizeof(fe));
    for (size_t i = 1; i < count; i++)
        fe_mul(acc[i], acc[i - 1], pts[i].Z);
    fe inv, zi, zi2;
    fe_inv(inv, acc[count - 1]);
    for (size_t i = count; i-- > 0;)
    {
        if (i > 0)
        {
            fe_mul(zi, inv, acc[i - 1]);
            fe_mul(inv, inv, pts[i].Z);
        }
        else
            memcpy(zi, inv, sizeof(fe));
        aff* out = &g_comb[i / (COMB_SIZE - 1)][1 + i % (COMB_SIZE - 1)];
        fe_sqr(zi2, zi);
        fe_mul(out->x, pts[i].X, zi2);
        fe_mul(zi2, zi2, zi);
        fe_mul(out->y, pts[i].Y, zi2);
    }
    free(pts);
    free(acc);
    g_comb_status = 0;
}

static int g_comb_ready(void)
{
    pthread_once(&g_comb_once, g_comb_build);
    return g_comb_status;
}

/* ---- constant-time multiplications by a private scalar ----
 *
 * Why nothing here depends on the scalar's bits beyond the values computed:
 * - the scalar is read as 64 hexadecimal digits by fixed shifts and masks;
 * - each digit picks its table entry by reading every entry and keeping one
 *   through a mask (select_*), so the memory touched is the same for all
 *   digits;
 * - every step runs the same doublings and the same addition; the cases the
 *   addition formula gets wrong (the running sum still infinity, a zero
 *   digit) are mended by masked moves, never by a branch;
 * - for a scalar k in [1, n-1] no other case occurs: after a step the running
 *   sum is m P with 0 < m <= k < n, and adding w P (0 < w < 16) to 16 m P,
 *   or w 16^i G to a sum of lower digits, would need equal or opposite
 *   points, i.e. two different numbers below n that agree modulo n;
 * - the range check of the scalar is a mask too; only its one-bit result
 *   becomes the return code.
 * The test that runs these functions under Valgrind with the scalar marked
 * undefined checks the compiled code for any branch or address taken from it. */

static inline uint64_t digit_of(const uint64_t k[4], int i)
{
    return (k[i / 16] >> (4 * (i % 16))) & 15;
}

static void select_aff(aff* r, const aff table[COMB_SIZE], uint64_t idx)
{
    memset(r, 0, sizeof(*r));
    for (uint64_t j = 0; j < COMB_SIZE; j++)
    {
        uint64_t m = ct_zero_mask(j ^ idx);
        fe_cmov(r->x, table[j].x, m);
        fe_cmov(r->y, table[j].y, m);
    }
}

static void select_jac(jac* r, const jac table[COMB_SIZE], uint64_t idx)
{
    memset(r, 0, sizeof(*r));
    for (uint64_t j = 0; j < COMB_SIZE; j++)
        jac_cmov(r, &table[j], ct_zero_mask(j ^ idx));
}

/* All ones when 1 <= k < n (k->s positive, nothing above 2^256). */
static uint64_t scalar_valid_mask(const mbedtls_mpi* k, const uint64_t kl[4], uint64_t high)
{
    uint64_t b = 0;
    for (int i = 0; i < 4; i++)
        sub_borrow(kl[i], N4[i], &b);
    uint64_t below_n = (uint64_t)0 - b;
    uint64_t nonzero = ~ct_zero_mask(kl[0] | kl[1] | kl[2] | kl[3]);
    return below_n & nonzero & ct_zero_mask(high) & ct_zero_mask((uint64_t)(k->s - 1));
}

static int ct_result(int ret, uint64_t valid)
{
    /* the one-bit outcome of the range check becomes the result */
    return ret != 0 ? ret : (int)((unsigned)MBEDTLS_ERR_ECP_INVALID_KEY & (unsigned)~valid);
}

static int store_affine(mbedtls_ecp_point* R, const aff* a)
{
    int ret;
    if ((ret = fe_to_mpi(&R->X, a->x)) != 0 || (ret = fe_to_mpi(&R->Y, a->y)) != 0)
        return ret;
    return mbedtls_mpi_lset(&R->Z, 1);
}

static void mul_base_jac(jac* R, const uint64_t k[4])
{
    jac S, T;
    aff e;
    uint64_t inf = ~(uint64_t)0, same, opposite;
    memset(R, 0, sizeof(*R));
    memcpy(T.Z, FE_ONE, sizeof(fe));
    for (int i = 0; i < COMB_WINDOWS; i++)
    {
        uint64_t w = digit_of(k, i), wz = ct_zero_mask(w);
        select_aff(&e, g_comb[i], w);
        jac_add(&S, R, e.x, e.y, NULL, &same, &opposite);
        memcpy(T.X, e.x, sizeof(fe));
        memcpy(T.Y, e.y, sizeof(fe));
        jac_cmov(&S, R, wz);         /* zero digit: the sum stays */
        jac_cmov(&S, &T, inf & ~wz); /* nothing summed yet: the entry itself */
        *R = S;
        inf &= wz;
    }
    mbedtls_platform_zeroize(&S, sizeof(S));
    mbedtls_platform_zeroize(&T, sizeof(T));
    mbedtls_platform_zeroize(&e, sizeof(e));
}

static void mul_point_jac(jac* R, const uint64_t k[4], const aff* P)
{
    jac table[COMB_SIZE], S, U;
    uint64_t same, opposite;
    memset(&table[0], 0, sizeof(jac));
    memcpy(table[1].X, P->x, sizeof(fe));
    memcpy(table[1].Y, P->y, sizeof(fe));
    memcpy(table[1].Z, FE_ONE, sizeof(fe));
    jac_dbl(&table[2], &table[1]);
    for (int j = 3; j < COMB_SIZE; j++)
        jac_add(&table[j], &table[j - 1], P->x, P->y, NULL, &same, &opposite);

    uint64_t w = digit_of(k, COMB_WINDOWS - 1);
    uint64_t inf = ct_zero_mask(w);
    select_jac(R, table, w);
    for (int i = COMB_WINDOWS - 2; i >= 0; i--)
    {
        for (int d = 0; d < 4; d++)
            jac_dbl(R, R);
        w = digit_of(k, i);
        uint64_t wz = ct_zero_mask(w);
        select_jac(&S, table, w);
        jac_add(&U, R, S.X, S.Y, &S, &same, &opposite);
        jac_cmov(&U, R, wz);
        jac_cmov(&U, &S, inf & ~wz);
        *R = U;
        inf &= wz;
    }
    mbedtls_platform_zeroize(table, sizeof(table));
    mbedtls_platform_zeroize(&S, sizeof(S));
    mbedtls_platform_zeroize(&U, sizeof(U));
}

int sm2_mul_base(mbedtls_ecp_point* R, const mbedtls_mpi* k)
{
    int ret;
    uint64_t kl[4], high;
    jac J;
    aff A;
    if (R == NULL || k == NULL)
        return MBEDTLS_ERR_ECP_BAD_INPUT_DATA;
    if ((ret = g_comb_ready()) != 0)
        return ret;
    mpi_limbs(k, kl, &high);
    uint64_t valid = scalar_valid_mask(k, kl, high);
    mul_base_jac(&J, kl);
    jac_to_affine(&A, &J);
    ret = store_affine(R, &A);
    mbedtls_platform_zeroize(kl, sizeof(kl));
    mbedtls_platform_zeroize(&J, sizeof(J));
    mbedtls_platform_zeroize(&A, sizeof(A));
    return ct_result(ret, valid);
}

/* A = k P (affine) for an affine P; the range mask of k. */
static uint64_t mul_point_affine(aff* A, const mbedtls_mpi* k, const mbedtls_ecp_point* P)
{
    uint64_t kl[4], high;
    jac J;
    fe_from_mpi(A->x, &P->X);
    fe_from_mpi(A->y, &P->Y);
    mpi_limbs(k, kl, &high);
    uint64_t valid = scalar_valid_mask(k, kl, high);
    mul_point_jac(&J, kl, A);
    jac_to_affine(A, &J);
    mbedtls_platform_zeroize(kl, sizeof(kl));
    mbedtls_platform_zeroize(&J, sizeof(J));
    return valid;
}

int sm2_mul_point(mbedtls_ecp_point* R, const mbedtls_mpi* k, const mbedtls_ecp_point* P)
{
    aff A;
    if (R == NULL || k == NULL || P == NULL)
        return MBEDTLS_ERR_ECP_BAD_INPUT_DATA;
    uint64_t valid = mul_point_affine(&A, k, P);
    int ret = store_affine(R, &A);
    mbedtls_platform_zeroize(&A, sizeof(A));
    return ct_result(ret, valid);
}

int sm2_mul_point_xy(unsigned char xy[64], const mbedtls_mpi* k, const mbedtls_ecp_point* P)
{
    aff A;
    if (xy == NULL || k == NULL || P == NULL)
        return MBEDTLS_ERR_ECP_BAD_INPUT_DATA;
    uint64_t valid = mul_point_affine(&A, k, P);
    fe_to_bytes(xy, A.x);
    fe_to_bytes(xy + 32, A.y);
    mbedtls_platform_zeroize(&A, sizeof(A));
    return ct_result(0, valid);
}

/* ---- s G + t Q for verification: public inputs, variable time ---- */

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
    return 0;
}

static inline int fe_is_zero(const fe a)
{
    return (a[0] | a[1] | a[2] | a[3]) == 0;
}

/* R += (x, y[, bj]) with every case handled by a branch; Z = 0 is infinity. */
static void jac_add_vt(jac* R, const fe x, const fe y, const jac* bj)
{
    uint64_t same, opposite;
    jac S;
    if (fe_is_zero(R->Z))
    {
        memcpy(R->X, x, sizeof(fe));
        memcpy(R->Y, y, sizeof(fe));
        memcpy(R->Z, bj != NULL ? bj->Z : FE_ONE, sizeof(fe));
        return;
    }
    jac_add(&S, R, x, y, bj, &same, &opposite);
    if (opposite)
        memset(R->Z, 0, sizeof(fe));
    else if (same)
        jac_dbl(R, R);
    else
        *R = S;
}

#define VERIFY_WIDTH 5
#define Q_COUNT      (1 << (VERIFY_WIDTH - 2))

int sm2_double_mul(const mbedtls_ecp_group* grp, mbedtls_ecp_point* R, const mbedtls_mpi* s,
                   const mbedtls_mpi* t, const mbedtls_ecp_point* Q)
{
    int ret;
    signed char ns[260], nt[260];
    size_t ls = 0, lt = 0;
    jac qt[Q_COUNT], twice, acc;
    fe neg;
    static const fe zero = {0, 0, 0, 0};
    (void)grp;

    if ((ret = g_comb_ready()) != 0)
        return ret;
    if ((ret = wnaf(s, VERIFY_WIDTH, ns, &ls)) != 0 || (ret = wnaf(t, VERIFY_WIDTH, nt, &lt)) != 0)
        return ret;

    /* 1Q, 3Q, ..., 15Q; the odd multiples of G are row 0 of the base table */
    fe_from_mpi(qt[0].X, &Q->X);
    fe_from_mpi(qt[0].Y, &Q->Y);
    memcpy(qt[0].Z, FE_ONE, sizeof(fe));
    jac_dbl(&twice, &qt[0]);
    for (int i = 1; i < Q_COUNT; i++)
    {
        qt[i] = qt[i - 1];
        jac_add_vt(&qt[i], twice.X, twice.Y, &twice);
    }

    memset(&acc, 0, sizeof(acc));
    for (size_t i = (ls > lt ? ls : lt); i-- > 0;)
    {
        if (!fe_is_zero(acc.Z))
            jac_dbl(&acc, &acc);
        if (i < lt && nt[i] != 0)
        {
            int d = nt[i];
            const jac* P = &qt[(d < 0 ? -d : d) / 2];
            if (d < 0)
                fe_sub(neg, zero, P->Y);
            jac_add_vt(&acc, P->X, d < 0 ? neg : P->Y, P);
        }
        if (i < ls && ns[i] != 0)
        {
            int d = ns[i];
            const aff* P = &g_comb[0][d < 0 ? -d : d];
            if (d < 0)
                fe_sub(neg, zero, P->y);
            jac_add_vt(&acc, P->x, d < 0 ? neg : P->y, NULL);
        }
    }
    if (fe_is_zero(acc.Z))
    {
        if ((ret = mbedtls_mpi_lset(&R->X, 1)) == 0 && (ret = mbedtls_mpi_lset(&R->Y, 1)) == 0)
            ret = mbedtls_mpi_lset(&R->Z, 0);
        return ret;
    }
    if ((ret = fe_to_mpi(&R->X, acc.X)) != 0 || (ret = fe_to_mpi(&R->Y, acc.Y)) != 0)
        return ret;
    return fe_to_mpi(&R->Z, acc.Z);
}
