/* Digest updates that export the chaining value reached. */
#include "digest_middle.h"

#include <stdint.h>

#include "sha_accel.h"

/* Trailing bytes of this input left in the block buffer by an ordinary update. */
static size_t remain_of(size_t left, size_t ilen, size_t block)
{
    /* When a block is pending, the input first tops it up, and only what follows can be left over. */
    if (left != 0)
    {
        size_t fill = block - left;
        /* Too short to complete the block, the input stays pending in full: with left 60 and block
           64, fill is 4 and 3 bytes return 3. */
        if (ilen < fill)
            return ilen;
        /* With left 10, ilen 200 and block 64, 54 bytes complete the pending block and 146 % 64 =
           18 remain; an input that exactly completes it gives 0. */
        return (ilen - fill) % block;
    }
    return ilen % block;
}

/* Lowest byte first: 0x67452301 becomes 01 23 45 67. The buffer must hold 4 * count bytes. */
static void put_le32(const uint32_t* w, size_t count, unsigned char* out)
{
    for (size_t i = 0; i < count; i++)
    {
        out[4 * i] = (unsigned char)w[i];
        out[4 * i + 1] = (unsigned char)(w[i] >> 8);
        out[4 * i + 2] = (unsigned char)(w[i] >> 16);
        out[4 * i + 3] = (unsigned char)(w[i] >> 24);
    }
}

/* Highest byte first: 0x67452301 becomes 67 45 23 01 on any host, because shifts work on values
   and not on memory. */
static void put_be32(const uint32_t* w, size_t count, unsigned char* out)
{
    for (size_t i = 0; i < count; i++)
    {
        out[4 * i] = (unsigned char)(w[i] >> 24);
        out[4 * i + 1] = (unsigned char)(w[i] >> 16);
        out[4 * i + 2] = (unsigned char)(w[i] >> 8);
        out[4 * i + 3] = (unsigned char)w[i];
    }
}

static void put_be64(const uint64_t* w, size_t count, unsigned char* out)
{
    /* The shift falls from 56 at b = 0 to 0 at b = 7, so the top byte of each word goes out first. */
    for (size_t i = 0; i < count; i++)
        for (int b = 0; b < 8; b++)
            out[8 * i + b] = (unsigned char)(w[i] >> (56 - 8 * b));
}

void md2_update_middle(mbedtls_md2_context* ctx, const unsigned char* input, size_t ilen,
                       unsigned char* stateOut, size_t* remain)
{
    if (ilen != 0)
        mbedtls_md2_update_ret(ctx, input, ilen);
    /* The library keeps this state as bytes, so no byte order has to be chosen. */
    for (int i = 0; i < 16; i++)
        stateOut[i] = ctx->state[i];
    *remain = 0;
}

void md4_update_middle(mbedtls_md4_context* ctx, const unsigned char* input, size_t ilen,
                       unsigned char* stateOut, size_t* remain)
{
    if (ilen == 0)
        return;
    /* Taken before the update, which advances total: the low six bits of the byte count are the
       fill of the 64-byte block before this input. */
    size_t left = ctx->total[0] & 0x3F;
    mbedtls_md4_update_ret(ctx, input, ilen);
    put_le32(ctx->state, 4, stateOut);
    *remain = remain_of(left, ilen, 64);
}

void md5_update_middle(mbedtls_md5_context* ctx, const unsigned char* input, size_t ilen,
                       unsigned char* stateOut, size_t* remain)
{
    if (ilen == 0)
        return;
    size_t left = ctx->total[0] & 0x3F;
    mbedtls_md5_update_ret(ctx, input, ilen);
    put_le32(ctx->state, 4, stateOut);
    *remain = remain_of(left, ilen, 64);
}

void sha1_update_middle(mbedtls_sha1_context* ctx, const unsigned char* input, size_t ilen,
                        unsigned char* stateOut, size_t* remain)
{
    if (ilen == 0)
        return;
    size_t left = ctx->total[0] & 0x3F;
    sha1_accel_update(ctx, input, ilen);
    put_be32(ctx->state, 5, stateOut);
    *remain = remain_of(left, ilen, 64);
}

void sha256_update_middle(mbedtls_sha256_context* ctx, const unsigned char* input, size_t ilen,
                          unsigned char* stateOut, size_t* remain)
{
    if (ilen == 0)
        return;
    size_t left = ctx->total[0] & 0x3F;
    sha256_accel_update(ctx, input, ilen);
    put_be32(ctx->state, ctx->is224 ? 7 : 8, stateOut);
    *remain = remain_of(left, ilen, 64);
}

void sha512_update_middle(mbedtls_sha512_context* ctx, const unsigned char* input, size_t ilen,
                          unsigned char* stateOut, size_t* remain)
{
    if (ilen == 0)
        return;
    /* Blocks are 128 bytes here, so seven bits give the fill: a count of 200 gives 200 & 0x7F =
       72. */
    size_t left = (size_t)(ctx->total[0] & 0x7F);
    mbedtls_sha512_update_ret(ctx, input, ilen);
    put_be64(ctx->state, ctx->is384 ? 6 : 8, stateOut);
    *remain = remain_of(left, ilen, 128);
}

void sm3_update_middle(sm3_context* ctx, const unsigned char* input, size_t ilen,
                       unsigned char* stateOut, size_t* remain)
{
    if (ilen == 0)
        return;
    size_t left = ctx->total[0] & 0x3F;
    sm3_update(ctx, input, ilen);
    put_be32(ctx->state, 8, stateOut);
    *remain = remain_of(left, ilen, 64);
}
