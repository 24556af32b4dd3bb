/* SM2 signature, encryption, key derivation and Z value (GM/T 0003-2012). */
#include "sm2.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/platform_util.h>

#include "sm2_internal.h"
#include "sm3.h"

/* Needs a local ret and a cleanup label in the calling function. Whatever that label releases must
   be initialised before the first use, and a successful call leaves ret at 0, overwriting an error
   code stored earlier. */
#define CHK(f)                \
    do                        \
    {                         \
        if ((ret = (f)) != 0) \
            goto cleanup;     \
    } while (0)

/* Not a terminated string: pass the length along with it, or bound the print as the self test
   does. */
const unsigned char default_user_id[SM2_DEFAULT_USER_ID_LEN] = {
    '1', '2', '3', '4', '5', '6', '7', '8', '1', '2', '3', '4', '5', '6', '7', '8'};

/* Personalisation of the default random source. */
static const unsigned char SM2_RNG_PERS[16] = {'c', 'r', 'y', 'p', 't', 'o', '-', 's',
                                               'm', ' ', 's', 'm', '2', ' ', 'r', 'n'};

#define SM2_KEYGEN_TRIES 30
/* Bounds both the inner and the outer loop in signing and encryption, so up to 11 times 11
   ephemeral scalars may be tried before giving up. */
#define SM2_RETRIES      11

/* Seeds a new generator from the entropy source on each call, so no state is shared between calls
   and p_rng is ignored. Failures are reported as one ECP error code, and out may then be partly
   filled. */
int sm2_default_rng(void* p_rng, unsigned char* out, size_t len)
{
    (void)p_rng;
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    int ret = 0;
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    if (mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, SM2_RNG_PERS,
                              sizeof(SM2_RNG_PERS)) != 0)
    {
        ret = MBEDTLS_ERR_ECP_RANDOM_FAILED;
    }
    else
    {
        /* Makes the generator gather fresh entropy for each request, at the cost of speed. */
        mbedtls_ctr_drbg_set_prediction_resistance(&drbg, MBEDTLS_CTR_DRBG_PR_ON);
        while (ret == 0 && len > 0)
        {
            /* The library refuses a larger request in one call, so long outputs are fetched in
               parts. */
            size_t n = len < MBEDTLS_CTR_DRBG_MAX_REQUEST ? len : MBEDTLS_CTR_DRBG_MAX_REQUEST;
            if (mbedtls_ctr_drbg_random(&drbg, out, n) != 0)
                ret = MBEDTLS_ERR_ECP_RANDOM_FAILED;
            out += n;
            len -= n;
        }
    }
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
    return ret;
}

/* Guards the arithmetic below: sm2_mul_base and sm2_mul_point_xy take no group, so a context
   loaded with another curve must be turned away first. */
static int check_group(const mbedtls_ecp_group* grp)
{
    return grp->id == SM2_ECP_DP_SM2 ? 0 : MBEDTLS_ERR_ECP_INVALID_KEY;
}

/* A scalar in [1, n-2] from nbytes random bytes, at most 30 draws. */
static int draw_scalar(const mbedtls_ecp_group* grp, mbedtls_mpi* k, sm2_rng_fn f_rng, void* p_rng)
{
    int ret;
    unsigned char buf[MBEDTLS_ECP_MAX_BYTES];
    size_t nbytes = (grp->nbits + 7) / 8;
    mbedtls_mpi limit;
    mbedtls_mpi_init(&limit);
    /* Excluding n - 1 matters for private keys: d = n - 1 would make 1 + d equal n, which has no
       inverse when signing. */
    CHK(mbedtls_mpi_sub_int(&limit, &grp->N, 1)); /* accept k < n - 1 */
    ret = MBEDTLS_ERR_ECP_RANDOM_FAILED;
    for (int i = 0; i < SM2_KEYGEN_TRIES; i++)
    {
        int r = f_rng(p_rng, buf, nbytes);
        if (r == 0)
            r = mbedtls_mpi_read_binary(k, buf, nbytes);
        /* A failing source ends the search at once, whereas a value out of range is drawn again.
           Redrawing instead of reducing modulo n keeps the scalars evenly spread. After a failure
           k may hold a rejected value and must not be used. */
        if (r != 0)
        {
            ret = r;
            break;
        }
        if (mbedtls_mpi_cmp_int(k, 1) >= 0 && mbedtls_mpi_cmp_mpi(k, &limit) < 0)
        {
            ret = 0;
            break;
        }
    }
cleanup:
    mbedtls_platform_zeroize(buf, sizeof(buf));
    mbedtls_mpi_free(&limit);
    return ret;
}

int sm2_init(sm2_context* ctx)
{
    if (ctx == NULL)
        return MBEDTLS_ERR_ECP_BAD_INPUT_DATA;
    /* The members are initialised before the group is loaded, so sm2_free can be called even when
       loading fails. */
    mbedtls_ecp_group_init(&ctx->grp);
    mbedtls_mpi_init(&ctx->d);
    mbedtls_ecp_point_init(&ctx->Q);
    mbedtls_mpi_init(&ctx->r);
    mbedtls_mpi_init(&ctx->s);
    return sm2_ecp_group_load(&ctx->grp);
}

void sm2_free(sm2_context* ctx)
{
    if (ctx == NULL)
        return;
    mbedtls_ecp_group_free(&ctx->grp);
    mbedtls_mpi_free(&ctx->d);
    mbedtls_ecp_point_free(&ctx->Q);
    mbedtls_mpi_free(&ctx->r);
    mbedtls_mpi_free(&ctx->s);
}

int sm2_gen_keypair(sm2_context* ctx, sm2_rng_fn f_rng, void* p_rng)
{
    int ret;
    if (ctx == NULL)
        return MBEDTLS_ERR_ECP_BAD_INPUT_DATA;
    if ((ret = check_group(&ctx->grp)) != 0)
        return ret;
    /* With no source given, the built-in one is used and p_rng has no effect. */
    if (f_rng == NULL)
        f_rng = sm2_default_rng;
    if ((ret = draw_scalar(&ctx->grp, &ctx->d, f_rng, p_rng)) != 0)
        return ret;
    /* Q = d G. If this fails, d is already replaced and no longer matches Q, so the pair must be
       discarded. */
    return sm2_mul_base(&ctx->Q, &ctx->d);
}

int sm2_pubkey_read_binary(sm2_context* ctx, const unsigned char* x, const unsigned char* y)
{
    int ret;
    if (ctx == NULL || x == NULL || y == NULL)
        return MBEDTLS_ERR_ECP_BAD_INPUT_DATA;
    if ((ret = check_group(&ctx->grp)) != 0)
        return ret;
    /* Z = 1 marks the coordinates as affine. Q is overwritten before the check that it lies on the
       curve, so after an error the context holds no usable public key. */
    if ((ret = mbedtls_mpi_read_binary(&ctx->Q.X, x, SM2_COORD_LEN)) != 0 ||
        (ret = mbedtls_mpi_read_binary(&ctx->Q.Y, y, SM2_COORD_LEN)) != 0 ||
        (ret = mbedtls_mpi_lset(&ctx->Q.Z, 1)) != 0)
        return ret;
    return mbedtls_ecp_check_pubkey(&ctx->grp, &ctx->Q);
}

/* Takes the two hex coordinates apart, without the "04" prefix that sm2_pubkey_write_string puts
   before them. */
int sm2_pubkey_read_string(sm2_context* ctx, const char* xhex, const char* yhex)
{
    int ret;
    if (ctx == NULL || xhex == NULL || yhex == NULL)
        return MBEDTLS_ERR_ECP_BAD_INPUT_DATA;
    if ((ret = check_group(&ctx->grp)) != 0)
        return ret;
    if ((ret = mbedtls_mpi_read_string(&ctx->Q.X, 16, xhex)) != 0 ||
        (ret = mbedtls_mpi_read_string(&ctx->Q.Y, 16, yhex)) != 0 ||
        (ret = mbedtls_mpi_lset(&ctx->Q.Z, 1)) != 0)
        return ret;
    return mbedtls_ecp_check_pubkey(&ctx->grp, &ctx->Q);
}

int sm2_pubkey_write_binary(const sm2_context* ctx, unsigned char* out, size_t* olen)
{
    int ret;
    if (ctx == NULL || olen == NULL)
        return MBEDTLS_ERR_ECP_BAD_INPUT_DATA;
    /* With no buffer, the call reports the size. Otherwise *olen is the room on entry and the
       written length on return. */
    if (out == NULL)
    {
        *olen = SM2_PUBKEY_BINARY_LEN;
        return 0;
    }
    if (*olen < SM2_PUBKEY_BINARY_LEN)
        return MBEDTLS_ERR_ECP_BUFFER_TOO_SMALL;
    /* The byte 0x04 marks an uncompressed point. The coordinates are padded on the left with zeros
       to a fixed width, so the offsets hold for small values too. */
    out[0] = 0x04;
    if ((ret = mbedtls_mpi_write_binary(&ctx->Q.X, out + 1, SM2_COORD_LEN)) != 0 ||
        (ret = mbedtls_mpi_write_binary(&ctx->Q.Y, out + 1 + SM2_COORD_LEN, SM2_COORD_LEN)) != 0)
        return ret;
    *olen = SM2_PUBKEY_BINARY_LEN;
    return 0;
}

int sm2_pubkey_write_string(const sm2_context* ctx, char* out, size_t* olen)
{
    int ret;
    size_t nx = 0, ny = 0;
    if (ctx == NULL || olen == NULL)
        return MBEDTLS_ERR_ECP_BAD_INPUT_DATA;
    /* Each call with no room answers the size it needs, terminator included. */
    mbedtls_mpi_write_string(&ctx->Q.X, 16, NULL, 0, &nx);
    mbedtls_mpi_write_string(&ctx->Q.Y, 16, NULL, 0, &ny);
    /* An upper bound: it has room for the prefix and two terminators, while the joined text has
       one. The exact length is known after the conversion below. */
    size_t need = nx + ny + 2;
    if (out == NULL)
    {
        *olen = need;
        return 0;
    }

    char* tx = calloc(1, nx);
    char* ty = calloc(1, ny);
    size_t lx = 0, ly = 0;
    if (tx == NULL || ty == NULL)
    {
        ret = MBEDTLS_ERR_ECP_ALLOC_FAILED;
        goto cleanup;
    }
    CHK(mbedtls_mpi_write_string(&ctx->Q.X, 16, tx, nx, &lx));
    CHK(mbedtls_mpi_write_string(&ctx->Q.Y, 16, ty, ny, &ly));
    /* lx and ly count the terminators */
    size_t total = 2 + (lx - 1) + (ly - 1) + 1;
    /* Checked against the exact length, not the bound: two coordinates of 64 digits give lx = ly =
       65 and a total of 131. */
    if (*olen < total)
    {
        ret = MBEDTLS_ERR_ECP_BUFFER_TOO_SMALL;
        goto cleanup;
    }
    memcpy(out, "04", 2);
    memcpy(out + 2, tx, lx - 1);
    /* Copying ly characters brings the terminator of the second text along. */
    memcpy(out + 2 + lx - 1, ty, ly);
    *olen = total;
    ret = 0;
cleanup:
    free(tx);
    free(ty);
    return ret;
}

/* Signs a digest that is already computed: e is read as a big-endian integer, and the message and
   user id play no part here. The results come out as numbers in [1, n-1]. */
int sm2_sign_core(mbedtls_ecp_group* grp, mbedtls_mpi* r, mbedtls_mpi* s, const mbedtls_mpi* d,
                  const unsigned char* e, size_t elen, sm2_rng_fn f_rng, void* p_rng)
{
    int ret;
    if (grp == NULL || r == NULL || s == NULL || d == NULL || e == NULL || elen == 0)
        return MBEDTLS_ERR_ECP_BAD_INPUT_DATA;
    if ((ret = check_group(grp)) != 0)
        return ret;
    if (f_rng == NULL)
        f_rng = sm2_default_rng;

    mbedtls_mpi E, k, t, u;
    mbedtls_ecp_point P;
    mbedtls_mpi_init(&E);
    mbedtls_mpi_init(&k);
    mbedtls_mpi_init(&t);
    mbedtls_mpi_init(&u);
    mbedtls_ecp_point_init(&P);

    CHK(mbedtls_mpi_read_binary(&E, e, elen));
    /* (1 + d)^-1 is the same for every pass */
    CHK(mbedtls_mpi_add_int(&u, d, 1));
    /* Fails if 1 + d is a multiple of n, which the range of draw_scalar rules out for keys made
       here. */
    CHK(mbedtls_mpi_inv_mod(&u, &u, &grp->N));

    ret = MBEDTLS_ERR_ECP_RANDOM_FAILED;
    for (int pass = 0; pass < SM2_RETRIES; pass++)
    {
        int found = 0;
        for (int tries = 0; tries < SM2_RETRIES && !found; tries++)
        {
            /* A new k for every attempt: two signatures made with the same k would allow d to be
               computed. */
            CHK(draw_scalar(grp, &k, f_rng, p_rng));
            CHK(sm2_mul_base(&P, &k));
            /* r = (e + x1) mod n, not 0, and r + k not n */
            CHK(mbedtls_mpi_add_mpi(&t, &E, &P.X));
            /* P.X is used as x1 directly, so sm2_mul_base must deliver P in affine form. */
            CHK(mbedtls_mpi_mod_mpi(r, &t, &grp->N));
            if (mbedtls_mpi_cmp_int(r, 0) == 0)
                continue;
            CHK(mbedtls_mpi_add_mpi(&t, r, &k));
            /* If r + k = n, then s would come out as -r mod n, and sm2_verify_core rejects r + s =
               0. Both terms lie between 1 and n - 1, so n is the one multiple of n to compare
               with. */
            if (mbedtls_mpi_cmp_mpi(&t, &grp->N) == 0)
                continue;
            found = 1;
        }
        if (!found)
        {
            ret = MBEDTLS_ERR_ECP_RANDOM_FAILED;
            goto cleanup;
        }
        /* s = (1 + d)^-1 (k - r d) mod n */
        CHK(mbedtls_mpi_mul_mpi(&t, r, d));
        CHK(mbedtls_mpi_sub_mpi(&t, &k, &t));
        /* The difference can be negative; the reduction brings it into [0, n-1]. With n = 11, d =
           2, r = 3, k = 5, the inverse of 3 is 4, k - r d = -1 becomes 10, and s = 40 mod 11 = 7. */
        CHK(mbedtls_mpi_mod_mpi(&t, &t, &grp->N));
        CHK(mbedtls_mpi_mul_mpi(s, &u, &t));
        CHK(mbedtls_mpi_mod_mpi(s, s, &grp->N));
        if (mbedtls_mpi_cmp_int(s, 0) != 0)
        {
            ret = 0;
            goto cleanup;
        }
        /* The CHK calls above left ret at 0, so the failure is set again in case this was the last
           pass. */
        ret = MBEDTLS_ERR_ECP_RANDOM_FAILED;
    }
cleanup:
    mbedtls_mpi_free(&E);
    /* The library clears a number's memory before releasing it, which matters for k, t and u, as
       they would reveal the key. */
    mbedtls_mpi_free(&k);
    mbedtls_mpi_free(&t);
    mbedtls_mpi_free(&u);
    mbedtls_ecp_point_free(&P);
    return ret;
}

int sm2_sign(sm2_context* ctx, const unsigned char* e, size_t elen, unsigned char r_out[32],
             unsigned char s_out[32], sm2_rng_fn f_rng, void* p_rng)
{
    int ret;
    if (ctx == NULL || r_out == NULL || s_out == NULL)
        return MBEDTLS_ERR_ECP_BAD_INPUT_DATA;
    /* Local numbers keep the context's own r and s untouched, unlike sm2_verify. */
    mbedtls_mpi r, s;
    mbedtls_mpi_init(&r);
    mbedtls_mpi_init(&s);
    CHK(sm2_sign_core(&ctx->grp, &r, &s, &ctx->d, e, elen, f_rng, p_rng));
    /* Fixed 32-byte output, padded on the left, so a small r or s keeps its width. */
    CHK(mbedtls_mpi_write_binary(&r, r_out, SM2_COORD_LEN));
    CHK(mbedtls_mpi_write_binary(&s, s_out, SM2_COORD_LEN));
cleanup:
    mbedtls_mpi_free(&r);
    mbedtls_mpi_free(&s);
    return ret;
}

int sm2_verify_core(mbedtls_ecp_group* grp, const unsigned char* e, size_t elen,
                    const mbedtls_ecp_point* Q, const mbedtls_mpi* r, const mbedtls_mpi* s)
{
    int ret;
    if (grp == NULL || Q == NULL || r == NULL || s == NULL || (e == NULL && elen != 0))
        return MBEDTLS_ERR_ECP_BAD_INPUT_DATA;
    if ((ret = check_group(grp)) != 0)
        return ret;
    /* Values outside [1, n-1] are refused first; otherwise r and r + n would count as the same
       signature. */
    if (mbedtls_mpi_cmp_int(r, 1) < 0 || mbedtls_mpi_cmp_mpi(r, &grp->N) >= 0 ||
        mbedtls_mpi_cmp_int(s, 1) < 0 || mbedtls_mpi_cmp_mpi(s, &grp->N) >= 0)
        return MBEDTLS_ERR_ECP_VERIFY_FAILED;
    if ((ret = mbedtls_ecp_check_pubkey(grp, Q)) != 0)
        return ret;

    mbedtls_mpi E, t, c, z2, x;
    mbedtls_ecp_point R;
    mbedtls_mpi_init(&E);
    mbedtls_mpi_init(&t);
    mbedtls_mpi_init(&c);
    mbedtls_mpi_init(&z2);
    mbedtls_mpi_init(&x);
    mbedtls_ecp_point_init(&R);

    CHK(mbedtls_mpi_read_binary(&E, e, elen));
    CHK(mbedtls_mpi_add_mpi(&t, r, s));
    CHK(mbedtls_mpi_mod_mpi(&t, &t, &grp->N));
    /* With t = 0 the public key would drop out of the sum below, and the result would say nothing
       about the signer. */
    if (mbedtls_mpi_cmp_int(&t, 0) == 0)
    {
        ret = MBEDTLS_ERR_ECP_VERIFY_FAILED;
        goto cleanup;
    }
    /* R = s G + t Q. Since s + t d = k mod n, this is the signer's k G. In the small example from
       signing, t = 3 + 7 = 10 and 7 + 10 * 2 = 27, which is 5 mod 11, the k used there. */
    CHK(sm2_double_mul(grp, &R, s, &t, Q));
    /* Z = 0 is the point at infinity, which has no x coordinate to compare. */
    if (mbedtls_mpi_cmp_int(&R.Z, 0) == 0)
    {
        ret = MBEDTLS_ERR_ECP_VERIFY_FAILED;
        goto cleanup;
    }
    /* (e + x1) mod n = r  <=>  x1 is c = (r - e) mod n or c + n (when below p);
       x1 = X / Z^2, so compare c Z^2 with X and save the inversion. */
    CHK(mbedtls_mpi_sub_mpi(&c, r, &E));
    /* Brings c into [0, n-1] even when e is larger than r. */
    CHK(mbedtls_mpi_mod_mpi(&c, &c, &grp->N));
    CHK(mbedtls_mpi_mul_mpi(&z2, &R.Z, &R.Z));
    CHK(sm2_modp(&z2));
    ret = MBEDTLS_ERR_ECP_VERIFY_FAILED;
    for (int round = 0; round < 2; round++)
    {
        if (round == 1)
        {
            /* The prime p exceeds n, so an x1 between n and p - 1 loses n in the reduction. With n
               = 11 and p = 13, c = 1 may stand for 1 or 12, while c = 3 would give 14 and is
               dropped. */
            CHK(mbedtls_mpi_add_mpi(&c, &c, &grp->N));
            if (mbedtls_mpi_cmp_mpi(&c, &grp->P) >= 0)
            {
                ret = MBEDTLS_ERR_ECP_VERIFY_FAILED;
                break;
            }
        }
        CHK(mbedtls_mpi_mul_mpi(&x, &c, &z2));
        CHK(sm2_modp(&x));
        /* A plain comparison of numbers, so R.X must be fully reduced modulo p, like x. */
        if (mbedtls_mpi_cmp_mpi(&x, &R.X) == 0)
        {
            ret = 0;
            break;
        }
        /* Needed because CHK set ret to 0: without it a signature that matches in neither round
           would be returned as valid. */
        ret = MBEDTLS_ERR_ECP_VERIFY_FAILED;
    }
cleanup:
    mbedtls_mpi_free(&E);
    mbedtls_mpi_free(&t);
    mbedtls_mpi_free(&c);
    mbedtls_mpi_free(&z2);
    mbedtls_mpi_free(&x);
    mbedtls_ecp_point_free(&R);
    return ret;
}

int sm2_verify(sm2_context* ctx, const unsigned char* e, size_t elen, const unsigned char r[32],
               const unsigned char s[32])
{
    int ret;
    if (ctx == NULL || r == NULL || s == NULL)
        return MBEDTLS_ERR_ECP_BAD_INPUT_DATA;
    if ((ret = check_group(&ctx->grp)) != 0)
        return ret;
    /* The signature is stored in the context, so one context must not be used for two
       verifications at the same time. */
    if ((ret = mbedtls_mpi_read_binary(&ctx->r, r, SM2_COORD_LEN)) != 0 ||
        (ret = mbedtls_mpi_read_binary(&ctx->s, s, SM2_COORD_LEN)) != 0)
        return ret;
    return sm2_verify_core(&ctx->grp, e, elen, &ctx->Q, &ctx->r, &ctx->s);
}

/* Output block i is SM3(z || i), with i a 32-bit big-endian counter starting at 1. A klen of 50
   takes 32 bytes from block 1 and 18 from block 2. */
int sm2_kdf(const unsigned char* z, size_t zlen, unsigned char* out, size_t klen)
{
    sm3_context base, c;
    unsigned char block[32];
    uint32_t ct = 1;
    sm3_init(&base);
    sm3_starts(&base);
    sm3_update(&base, z, zlen);
    while (klen > 0)
    {
        unsigned char cbuf[4] = {(unsigned char)(ct >> 24), (unsigned char)(ct >> 16),
                                 (unsigned char)(ct >> 8), (unsigned char)ct};
        /* z is absorbed once into base, and each block continues from a copy. The plain struct
           assignment relies on the context holding its whole state by value. */
        c = base;
        sm3_update(&c, cbuf, 4);
        sm3_finish(&c, block);
        size_t n = klen < 32 ? klen : 32;
        memcpy(out, block, n);
        out += n;
        klen -= n;
        ct++;
    }
    sm3_free(&c);
    sm3_free(&base);
    mbedtls_platform_zeroize(block, sizeof(block));
    return 0;
}

/* An all-zero key stream would leave the message unchanged by the XOR, so callers treat it as a
   failure. An empty stream counts as not zero. The bytes are combined without an early exit, so
   the time does not depend on their values. */
int sm2_kdf_is_zero(const unsigned char* t, size_t len)
{
    if (len == 0)
        return 0;
    unsigned char acc = 0;
    for (size_t i = 0; i < len; i++)
        acc |= t[i];
    return acc == 0;
}

/* Expects an affine point, as Z is ignored, and pads both coordinates to 32 bytes. */
static int point_to_xy(const mbedtls_ecp_point* P, unsigned char xy[64])
{
    int ret = mbedtls_mpi_write_binary(&P->X, xy, 32);
    return ret != 0 ? ret : mbedtls_mpi_write_binary(&P->Y, xy + 32, 32);
}

/* The encryption core, also handing out x2 || y2 for C3. */
static int encrypt_core_xy(mbedtls_ecp_group* grp, const mbedtls_ecp_point* Q,
                           const unsigned char* msg, size_t mlen, sm2_context* eph,
                           unsigned char* c2, unsigned char x2y2[64], sm2_rng_fn f_rng, void* p_rng)
{
    int ret;
    if ((ret = mbedtls_ecp_check_pubkey(grp, Q)) != 0)
        return ret;
    unsigned char* t = calloc(1, mlen);
    if (t == NULL)
        return MBEDTLS_ERR_ECP_ALLOC_FAILED;

    ret = MBEDTLS_ERR_ECP_RANDOM_FAILED;
    for (int attempt = 0; attempt < SM2_RETRIES; attempt++)
    {
        int ok = 0;
        for (int tries = 0; tries < SM2_RETRIES && !ok; tries++)
        {
            /* The ephemeral pair stays in eph: the scalar k in d and C1 = k G in Q, where the
               caller picks it up. */
            CHK(draw_scalar(grp, &eph->d, f_rng, p_rng));
            CHK(sm2_mul_base(&eph->Q, &eph->d));
            ok = mbedtls_ecp_check_pubkey(grp, &eph->Q) == 0;
        }
        if (!ok)
        {
            ret = MBEDTLS_ERR_ECP_RANDOM_FAILED;
            goto cleanup;
        }
        /* The shared point k Q, which the receiver obtains as d C1. Its coordinates feed both the
           key stream and the C3 digest. */
        CHK(sm2_mul_point_xy(x2y2, &eph->d, Q));
        sm2_kdf(x2y2, 64, t, mlen);
        /* Realistic for tiny messages: a one-byte stream is zero about once in 256 draws. Another
           pass then starts with a new ephemeral scalar. */
        if (sm2_kdf_is_zero(t, mlen))
        {
            ret = MBEDTLS_ERR_ECP_RANDOM_FAILED;
            continue;
        }
        for (size_t i = 0; i < mlen; i++)
            c2[i] = (unsigned char)(msg[i] ^ t[i]);
        ret = 0;
        break;
    }
cleanup:
    /* The key stream XORed with C2 gives the message back, so it is wiped before release. */
    mbedtls_platform_zeroize(t, mlen);
    free(t);
    return ret;
}

/* Produces C2, with C1 left in eph->Q; no C3 is computed or returned. The caller initialises eph
   beforehand and frees it afterwards, also to get rid of the ephemeral scalar. */
int sm2_encrypt_core(mbedtls_ecp_group* grp, const mbedtls_ecp_point* Q, const unsigned char* msg,
                     size_t mlen, sm2_context* eph, unsigned char* c2, sm2_rng_fn f_rng,
                     void* p_rng)
{
    int ret;
    unsigned char x2y2[64];
    if (grp == NULL || Q == NULL || eph == NULL || c2 == NULL || msg == NULL || mlen == 0)
        return MBEDTLS_ERR_ECP_BAD_INPUT_DATA;
    if ((ret = check_group(grp)) != 0)
        return ret;
    if (f_rng == NULL)
        f_rng = sm2_default_rng;
    ret = encrypt_core_xy(grp, Q, msg, mlen, eph, c2, x2y2, f_rng, p_rng);
    mbedtls_platform_zeroize(x2y2, sizeof(x2y2));
    return ret;
}

/* Digest of x2, message and y2 in that order, used as C3. Encryption and decryption share it so
   that both sides hash the same layout. */
static void sm3_x2_m_y2(const unsigned char x2y2[64], const unsigned char* m, size_t mlen,
                        unsigned char out[32])
{
    sm3_context c;
    sm3_init(&c);
    sm3_starts(&c);
    sm3_update(&c, x2y2, 32);
    sm3_update(&c, m, mlen);
    sm3_update(&c, x2y2 + 32, 32);
    sm3_finish(&c, out);
    sm3_free(&c);
}

int sm2_encrypt(sm2_context* ctx, const unsigned char* msg, size_t mlen, unsigned char* out,
                size_t* olen, sm2_rng_fn f_rng, void* p_rng)
{
    int ret;
    if (ctx == NULL || olen == NULL || msg == NULL || mlen == 0)
        return MBEDTLS_ERR_ECP_BAD_INPUT_DATA;
    /* Keeps the size sums below from wrapping round, which would let a short buffer pass the
       check. */
    if (mlen > (size_t)-1 - SM2_CIPHERTEXT_OVERHEAD)
        return MBEDTLS_ERR_ECP_BAD_INPUT_DATA;
    if (out == NULL)
    {
        *olen = mlen + SM2_CIPHERTEXT_OVERHEAD;
        return 0;
    }
    if (*olen < mlen + SM2_CIPHERTEXT_OVERHEAD)
        return MBEDTLS_ERR_ECP_BUFFER_TOO_SMALL;
    if ((ret = check_group(&ctx->grp)) != 0)
        return ret;
    if (f_rng == NULL)
        f_rng = sm2_default_rng;

    sm2_context eph;
    unsigned char x2y2[64];
    /* Set up by hand instead of through sm2_init: the curve comes from ctx, so eph needs no loaded
       group, yet sm2_free can release it like a full context. */
    mbedtls_ecp_group_init(&eph.grp);
    mbedtls_mpi_init(&eph.d);
    mbedtls_ecp_point_init(&eph.Q);
    mbedtls_mpi_init(&eph.r);
    mbedtls_mpi_init(&eph.s);

    /* The output is 0x04, 64 bytes of C1, C2 from offset 65 and the 32-byte C3 after it. The
       26-byte self-test message thus takes 123 bytes. */
    CHK(encrypt_core_xy(&ctx->grp, &ctx->Q, msg, mlen, &eph, out + 65, x2y2, f_rng, p_rng));
    out[0] = 0x04;
    CHK(point_to_xy(&eph.Q, out + 1));
    /* The plaintext is read again after C2 has been written, so msg must not overlap out. */
    sm3_x2_m_y2(x2y2, msg, mlen, out + 65 + mlen);
    *olen = mlen + SM2_CIPHERTEXT_OVERHEAD;
cleanup:
    mbedtls_platform_zeroize(x2y2, sizeof(x2y2));
    sm2_free(&eph);
    return ret;
}

/* The decryption core, also handing out x2 || y2. */
static int decrypt_core_xy(mbedtls_ecp_group* grp, const mbedtls_mpi* d,
                           const mbedtls_ecp_point* C1, const unsigned char* c2, size_t mlen,
                           unsigned char* out, unsigned char x2y2[64])
{
    int ret;
    /* C1 arrives with the ciphertext. Multiplying the private scalar by a point off the curve
       could give away parts of it, so the check must come first. */
    if ((ret = mbedtls_ecp_check_pubkey(grp, C1)) != 0)
        return ret;
    unsigned char* t = calloc(1, mlen);
    if (t == NULL)
        return MBEDTLS_ERR_ECP_ALLOC_FAILED;
    CHK(sm2_mul_point_xy(x2y2, d, C1));
    sm2_kdf(x2y2, 64, t, mlen);
    /* The encrypting side draws again rather than use such a stream, so a ciphertext leading to
       one is refused. */
    if (sm2_kdf_is_zero(t, mlen))
    {
        ret = MBEDTLS_ERR_ECP_INVALID_KEY;
        goto cleanup;
    }
    for (size_t i = 0; i < mlen; i++)
        out[i] = (unsigned char)(c2[i] ^ t[i]);
cleanup:
    mbedtls_platform_zeroize(t, mlen);
    free(t);
    return ret;
}

/* Decrypts without any integrity check, as it receives no C3. The caller has to compare the digest
   itself before relying on the result. */
int sm2_decrypt_core(mbedtls_ecp_group* grp, const mbedtls_mpi* d, const mbedtls_ecp_point* C1,
                     const unsigned char* c2, size_t mlen, unsigned char* out)
{
    int ret;
    unsigned char x2y2[64];
    if (grp == NULL || d == NULL || C1 == NULL || c2 == NULL || out == NULL || mlen == 0)
        return MBEDTLS_ERR_ECP_BAD_INPUT_DATA;
    if ((ret = check_group(grp)) != 0)
        return ret;
    ret = decrypt_core_xy(grp, d, C1, c2, mlen, out, x2y2);
    mbedtls_platform_zeroize(x2y2, sizeof(x2y2));
    return ret;
}

int sm2_decrypt(sm2_context* ctx, const unsigned char* ct, size_t ctlen, unsigned char* out,
                size_t* olen)
{
    int ret;
    /* A ciphertext exactly as long as the overhead would carry an empty message and is refused, so
       mlen is at least 1. */
    if (ctx == NULL || olen == NULL || ct == NULL || ctlen <= SM2_CIPHERTEXT_OVERHEAD)
        return MBEDTLS_ERR_ECP_BAD_INPUT_DATA;
    size_t mlen = ctlen - SM2_CIPHERTEXT_OVERHEAD;
    if (out == NULL)
    {
        *olen = mlen;
        return 0;
    }
    if (*olen < mlen)
        return MBEDTLS_ERR_ECP_BUFFER_TOO_SMALL;
    if ((ret = check_group(&ctx->grp)) != 0)
        return ret;

    mbedtls_ecp_point C1;
    unsigned char x2y2[64], u[32];
    mbedtls_ecp_point_init(&C1);
    /* C1's first byte is not examined; its coordinates must be on the curve
       (checked by the core). */
    CHK(mbedtls_mpi_read_binary(&C1.X, ct + 1, 32));
    CHK(mbedtls_mpi_read_binary(&C1.Y, ct + 33, 32));
    CHK(mbedtls_mpi_lset(&C1.Z, 1));
    /* Fills out with a candidate message before its digest is compared, which is why the mismatch
       branch below has to erase it. */
    CHK(decrypt_core_xy(&ctx->grp, &ctx->d, &C1, ct + 65, mlen, out, x2y2));

    sm3_x2_m_y2(x2y2, out, mlen, u);
    unsigned char diff = 0;
    /* Differences are gathered over all 32 bytes, so the time taken does not show where the first
       mismatch lies. */
    for (int i = 0; i < 32; i++)
        diff |= (unsigned char)(u[i] ^ ct[65 + mlen + i]);
    if (diff != 0)
    {
        /* The candidate message is never handed out. */
        mbedtls_platform_zeroize(out, mlen);
        *olen = 0;
        ret = MBEDTLS_ERR_ECP_BAD_INPUT_DATA;
        goto cleanup;
    }
    *olen = mlen;
cleanup:
    mbedtls_platform_zeroize(x2y2, sizeof(x2y2));
    mbedtls_ecp_point_free(&C1);
    return ret;
}

/* Binds the user id, the curve parameters and the public key into one digest. It needs Q but not
   d, so a verifier can compute it as well. */
int compute_Z(sm2_context* ctx, const unsigned char* id, size_t idlen, unsigned char out[32])
{
    int ret;
    if (ctx == NULL || out == NULL || (id == NULL && idlen != 0))
        return MBEDTLS_ERR_ECP_BAD_INPUT_DATA;
    if ((ret = check_group(&ctx->grp)) != 0)
        return ret;
    /* The length enters the digest as a 16-bit count of bits, so 8191 bytes (65528 bits) is the
       longest id. An empty id is not replaced by a default: pass default_user_id explicitly. */
    if (idlen == 0 || idlen >= 65536 / 8)
        return MBEDTLS_ERR_ECP_BAD_INPUT_DATA;

    size_t nbytes = (ctx->grp.nbits + 7) / 8;
    unsigned char buf[6 * MBEDTLS_ECP_MAX_BYTES];
    const mbedtls_mpi* parts[6] = {&ctx->grp.A,   &ctx->grp.B, &ctx->grp.G.X,
                                   &ctx->grp.G.Y, &ctx->Q.X,   &ctx->Q.Y};
    /* Each number takes the full field width with leading zeros, so the hashed length stays fixed
       at 6 times 32 bytes. G and Q must be affine, since Z is not written. */
    for (int i = 0; i < 6; i++)
        if ((ret = mbedtls_mpi_write_binary(parts[i], buf + i * nbytes, nbytes)) != 0)
            return ret;

    /* Big-endian bit length: the 16-byte default id gives 128 bits, the bytes 00 80. */
    unsigned char entl[2] = {(unsigned char)((idlen * 8) >> 8), (unsigned char)(idlen * 8)};
    sm3_context c;
    sm3_init(&c);
    sm3_starts(&c);
    sm3_update(&c, entl, 2);
    sm3_update(&c, id, idlen);
    sm3_update(&c, buf, 6 * nbytes);
    sm3_finish(&c, out);
    sm3_free(&c);
    return 0;
}

/* Computes e = SM3(Z || message), the digest that sm2_sign and sm2_verify take. Both sides must
   use the same id and public key, or the signature will not verify. An empty message is allowed. */
int hash_msg_with_user_id(sm2_context* ctx, const unsigned char* msg, size_t mlen,
                          const unsigned char* id, size_t idlen, unsigned char out[32])
{
    int ret;
    unsigned char z[32];
    if (msg == NULL && mlen != 0)
        return MBEDTLS_ERR_ECP_BAD_INPUT_DATA;
    if ((ret = compute_Z(ctx, id, idlen, z)) != 0)
        return ret;
    sm3_context c;
    sm3_init(&c);
    sm3_starts(&c);
    sm3_update(&c, z, 32);
    sm3_update(&c, msg, mlen);
    sm3_finish(&c, out);
    sm3_free(&c);
    return 0;
}

/* ---- self tests ---- */

static void hex_lower(const unsigned char* in, size_t len, char* out)
{
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < len; i++)
    {
        out[2 * i] = digits[in[i] >> 4];
        out[2 * i + 1] = digits[in[i] & 0x0F];
    }
    out[2 * len] = '\0';
}

static const char SELF_TEST_MSG[] = "sm2_key_algorithm_test_msg";

int sm2_self_test_sign(void)
{
    sm2_context ctx;
    unsigned char e[32], r[32], s[32];
    char hex[2 * 97 + 1], pub[160];
    size_t publen = sizeof(pub);
    int ret;

    printf("---- sm2 sign/verify test ----\n");
    if ((ret = sm2_init(&ctx)) != 0)
        goto cleanup;
    printf("sm2 gen keypair:\n");
    ret = sm2_gen_keypair(&ctx, NULL, NULL);
    printf(ret == 0 ? "  sm2 gen keypair success\n" : "  sm2 gen keypair failed\n");
    if (ret != 0)
        goto cleanup;
    printf("sm2 key pair:\n");
    /* A fresh test key, but a private key all the same: not shown. */
    printf("  pri key:     %s\n", "(not shown)");
    /* Failing to format the key affects the printout alone, not the result of the test. */
    if (sm2_pubkey_write_string(&ctx, pub, &publen) != 0)
        pub[0] = '\0';
    printf("  pub key:     %s\n", pub);

    printf("sm2 sign operation:\n");
    printf("  msg:     %s\n", SELF_TEST_MSG);
    printf("  user id:     %.16s\n", (const char*)default_user_id);
    ret =
        hash_msg_with_user_id(&ctx, (const unsigned char*)SELF_TEST_MSG, sizeof(SELF_TEST_MSG) - 1,
                              default_user_id, SM2_DEFAULT_USER_ID_LEN, e);
    printf(ret == 0 ? "hash msg success\n" : "hash msg failed\n");
    if (ret != 0)
        goto cleanup;
    hex_lower(e, 32, hex);
    printf("  hash:     %s\n", hex);
    ret = sm2_sign(&ctx, e, 32, r, s, NULL, NULL);
    printf(ret == 0 ? "sm2 sign operation success\n" : "sm2 sign operation failed\n");
    if (ret != 0)
        goto cleanup;
    hex_lower(r, 32, hex);
    printf("  r: %s\n", hex);
    hex_lower(s, 32, hex);
    printf("  s: %s\n", hex);

    printf("sm2 verify:\n");
    ret = sm2_verify(&ctx, e, 32, r, s);
    printf(ret == 0 ? "  sm2 verify operation success\n" : "  sm2 verify opration failed\n");
cleanup:
    sm2_free(&ctx);
    return ret;
}

int sm2_self_test_encrypt(void)
{
    sm2_context ctx;
    const size_t mlen = sizeof(SELF_TEST_MSG) - 1;
    unsigned char ct[sizeof(SELF_TEST_MSG) - 1 + SM2_CIPHERTEXT_OVERHEAD];
    unsigned char pt[sizeof(SELF_TEST_MSG)];
    char hex[2 * sizeof(ct) + 1];
    size_t ctlen = sizeof(ct), ptlen = sizeof(pt);
    int ret;

    printf("---- sm2 encrypt/decrypt test ----\n");
    if ((ret = sm2_init(&ctx)) != 0 || (ret = sm2_gen_keypair(&ctx, NULL, NULL)) != 0)
        goto cleanup;
    printf("sm2 encrypt:\n");
    ret = sm2_encrypt(&ctx, (const unsigned char*)SELF_TEST_MSG, mlen, ct, &ctlen, NULL, NULL);
    printf(ret == 0 ? "  sm2 encrypt operation success\n" : "  sm2 encrypt operation failed\n");
    if (ret != 0)
        goto cleanup;
    hex_lower(ct, ctlen, hex);
    printf("  encrypted msg: %s \n", hex);
    printf("sm2 decrypt:\n");
    ret = sm2_decrypt(&ctx, ct, ctlen, pt, &ptlen);
    /* A zero return is not enough: the length and the bytes must equal the original message,
       otherwise the test reports a verification error. */
    if (ret == 0 && (ptlen != mlen || memcmp(pt, SELF_TEST_MSG, mlen) != 0))
        ret = MBEDTLS_ERR_ECP_VERIFY_FAILED;
    printf(ret == 0 ? "  sm2 decrypt success\n" : "  sm2 decrypt failed\n");
cleanup:
    mbedtls_platform_zeroize(pt, sizeof(pt));
    sm2_free(&ctx);
    return ret;
}

int sm2_self_test(void)
{
    /* Both tests run even if the first fails, so the output covers both; their error codes are
       folded into 0 or 1. */
    int a = sm2_self_test_sign();
    int b = sm2_self_test_encrypt();
    return (a != 0 || b != 0) ? 1 : 0;
}
