/* SM3 hash (GM/T 0004-2012) and HMAC-SM3. */
#include "sm3.h"

#include <stdio.h>
#include <string.h>

#include <mbedtls/platform_util.h>

/* The casts come before the shifts because a byte promoted to signed int would overflow when moved
   up by 24 bits. Bytes 61 62 63 80 (hex) read as 0x61626380, whatever the host's byte order. */
#define GET_BE32(b, i)                                                                             \
    (((uint32_t)(b)[(i)] << 24) | ((uint32_t)(b)[(i) + 1] << 16) | ((uint32_t)(b)[(i) + 2] << 8) | \
     ((uint32_t)(b)[(i) + 3]))
/* The do/while wrapper makes this a single statement, so it can be the body of an unbraced for, as
   in sm3_finish. n is evaluated four times and must have no side effects. */
#define PUT_BE32(n, b, i)                          \
    do                                             \
    {                                              \
        (b)[(i)] = (unsigned char)((n) >> 24);     \
        (b)[(i) + 1] = (unsigned char)((n) >> 16); \
        (b)[(i) + 2] = (unsigned char)((n) >> 8);  \
        (b)[(i) + 3] = (unsigned char)(n);         \
    } while (0)

/* Needs an unsigned 32-bit x and n from 1 to 31: with n at 0 the right shift would be by 32, which
   is undefined. x is evaluated twice. */
#define ROTL(x, n)   (((x) << (n)) | ((x) >> (32 - (n))))
#define P0(x)        ((x) ^ ROTL((x), 9) ^ ROTL((x), 17))
#define P1(x)        ((x) ^ ROTL((x), 15) ^ ROTL((x), 23))
#define FF0(x, y, z) ((x) ^ (y) ^ (z))
/* Bitwise majority: a result bit is set when at least two of the three inputs have it set. */
#define FF1(x, y, z) (((x) & (y)) | (((x) | (y)) & (z)))
#define GG0(x, y, z) ((x) ^ (y) ^ (z))
/* Bitwise choice without a NOT: where x has a 1 the two z terms cancel and y remains, where x has
   a 0 the result is z. */
#define GG1(x, y, z) ((((y) ^ (z)) & (x)) ^ (z))

static const uint32_t SM3_IV[8] = {0x7380166FU, 0x4914B2B9U, 0x172442D7U, 0xDA8A0600U,
                                   0xA96F30BCU, 0x163138AAU, 0xE38DEE4DU, 0xB0FB0E4EU};

/* Tj rotated left by j mod 32. */
static const uint32_t SM3_T[64] = {
    0x79CC4519U, 0xF3988A32U, 0xE7311465U, 0xCE6228CBU, 0x9CC45197U, 0x3988A32FU, 0x7311465EU,
    0xE6228CBCU, 0xCC451979U, 0x988A32F3U, 0x311465E7U, 0x6228CBCEU, 0xC451979CU, 0x88A32F39U,
    0x11465E73U, 0x228CBCE6U, 0x9D8A7A87U, 0x3B14F50FU, 0x7629EA1EU, 0xEC53D43CU, 0xD8A7A879U,
    0xB14F50F3U, 0x629EA1E7U, 0xC53D43CEU, 0x8A7A879DU, 0x14F50F3BU, 0x29EA1E76U, 0x53D43CECU,
    0xA7A879D8U, 0x4F50F3B1U, 0x9EA1E762U, 0x3D43CEC5U, 0x7A879D8AU, 0xF50F3B14U, 0xEA1E7629U,
    0xD43CEC53U, 0xA879D8A7U, 0x50F3B14FU, 0xA1E7629EU, 0x43CEC53DU, 0x879D8A7AU, 0x0F3B14F5U,
    0x1E7629EAU, 0x3CEC53D4U, 0x79D8A7A8U, 0xF3B14F50U, 0xE7629EA1U, 0xCEC53D43U, 0x9D8A7A87U,
    0x3B14F50FU, 0x7629EA1EU, 0xEC53D43CU, 0xD8A7A879U, 0xB14F50F3U, 0x629EA1E7U, 0xC53D43CEU,
    0x8A7A879DU, 0x14F50F3BU, 0x29EA1E76U, 0x53D43CECU, 0xA7A879D8U, 0x4F50F3B1U, 0x9EA1E762U,
    0x3D43CEC5U};

/* W[j] of the message expansion, from the words before it. */
#define EXPAND(j)                                                \
    do                                                           \
    {                                                            \
        uint32_t t_ = W[(j)-16] ^ W[(j)-9] ^ ROTL(W[(j)-3], 15); \
        W[j] = P1(t_) ^ ROTL(W[(j)-13], 7) ^ W[(j)-6];           \
    } while (0)

/* Keeps a partial sum as it stands, so that the compiler does not fold the
   newest operand (E) into a three-operand addition, which is one cycle longer
   on the round's critical path. */
#if defined(__GNUC__)
#define PIN(x) __asm__("" : "+r"(x))
#else
/* Dropping the barrier changes only instruction selection, not the computed values. */
#define PIN(x) (void)0
#endif

/* One round; the caller rotates the roles of the eight words instead of
   moving them: afterwards D holds the new A and H the new E. */
#define ROUND(A, B, C, D, E, F, G, H, j, FF, GG) \
    do                                           \
    {                                            \
        uint32_t a12 = ROTL(A, 12);              \
        uint32_t a12t = a12 + SM3_T[j];          \
        uint32_t k1 = H + W[j];                  \
        uint32_t k2 = D + (W[j] ^ W[(j) + 4]);   \
        PIN(a12t);                               \
        PIN(k1);                                 \
        PIN(k2);                                 \
        uint32_t ss1 = a12t + E;                 \
        ss1 = ROTL(ss1, 7);                      \
        uint32_t g1 = GG(E, F, G) + k1;          \
        PIN(g1);                                 \
        uint32_t tt2 = g1 + ss1;                 \
        uint32_t f1 = FF(A, B, C) + k2;          \
        PIN(f1);                                 \
        uint32_t tt1 = f1 + (ss1 ^ a12);         \
        B = ROTL(B, 9);                          \
        D = tt1;                                 \
        F = ROTL(F, 19);                         \
        H = P0(tt2);                             \
    } while (0)

/* Four rounds; the expansion runs four words ahead of them, interleaved so
   that it stays scalar and overlaps with the rounds. */
#define ROUND4(j, FF, GG)                           \
    ROUND(a, b, c, d, e, f, g, h, (j), FF, GG);     \
    ROUND(d, a, b, c, h, e, f, g, (j) + 1, FF, GG); \
    ROUND(c, d, a, b, g, h, e, f, (j) + 2, FF, GG); \
    ROUND(b, c, d, a, f, g, h, e, (j) + 3, FF, GG)
/* Round j reads W[j + 4], so four rounds from j need words up to j + 7 before they start. The
   expansions must run in ascending order, since W[j + 7] is built from W[j + 4]. */
#define ROUND4X(j, FF, GG) \
    EXPAND((j) + 4);       \
    EXPAND((j) + 5);       \
    EXPAND((j) + 6);       \
    EXPAND((j) + 7);       \
    ROUND4(j, FF, GG)

/* The expanded words stay on the stack; only the HMAC pads, which are key
   material, have them wiped (wipe set). */
static inline __attribute__((always_inline)) void sm3_compress_w(uint32_t state[8],
                                                                 const unsigned char* data,
                                                                 size_t nblocks, int wipe)
{
    /* 64 rounds need 68 words, because the last one, round 63, reads W[67]. */
    uint32_t W[68];
    /* With nblocks at 0 the state is left as it was. */
    while (nblocks--)
    {
        /* Loading byte by byte puts no alignment requirement on data, so sm3_update can pass the
           caller's pointer directly. */
        W[0] = GET_BE32(data, 0);
        W[1] = GET_BE32(data, 4);
        W[2] = GET_BE32(data, 8);
        W[3] = GET_BE32(data, 12);
        W[4] = GET_BE32(data, 16);
        W[5] = GET_BE32(data, 20);
        W[6] = GET_BE32(data, 24);
        W[7] = GET_BE32(data, 28);
        W[8] = GET_BE32(data, 32);
        W[9] = GET_BE32(data, 36);
        W[10] = GET_BE32(data, 40);
        W[11] = GET_BE32(data, 44);
        W[12] = GET_BE32(data, 48);
        W[13] = GET_BE32(data, 52);
        W[14] = GET_BE32(data, 56);
        W[15] = GET_BE32(data, 60);

        /* The rounds work on copies, as the old state is needed again for the XOR at the end of
           the block. */
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        uint32_t e = state[4], f = state[5], g = state[6], h = state[7];

        /* Four rounds bring the rotated roles back to a..h, so every group starts with the same
           names. Rounds 0 to 11 read no further than W[15], so these three groups need no
           expansion; round 12 is the first to need W[16]. */
        ROUND4(0, FF0, GG0);
        ROUND4(4, FF0, GG0);
        ROUND4(8, FF0, GG0);
        ROUND4X(12, FF0, GG0);
        /* From round 16 on the boolean functions switch to majority and choice. */
        ROUND4X(16, FF1, GG1);
        ROUND4X(20, FF1, GG1);
        ROUND4X(24, FF1, GG1);
        ROUND4X(28, FF1, GG1);
        ROUND4X(32, FF1, GG1);
        ROUND4X(36, FF1, GG1);
        ROUND4X(40, FF1, GG1);
        ROUND4X(44, FF1, GG1);
        ROUND4X(48, FF1, GG1);
        ROUND4X(52, FF1, GG1);
        ROUND4X(56, FF1, GG1);
        ROUND4X(60, FF1, GG1);

        /* The old state is combined by XOR, not by addition as in SHA-256. */
        state[0] ^= a;
        state[1] ^= b;
        state[2] ^= c;
        state[3] ^= d;
        state[4] ^= e;
        state[5] ^= f;
        state[6] ^= g;
        state[7] ^= h;
        data += 64;
    }
    /* One wipe after the loop is enough, since each block overwrites all 68 words of the one
       before. */
    if (wipe)
        mbedtls_platform_zeroize(W, sizeof(W));
}

/* The constant wipe argument, with forced inlining, lets the compiler drop the wipe test from this
   path. */
static void sm3_compress(uint32_t state[8], const unsigned char* data, size_t nblocks)
{
    sm3_compress_w(state, data, nblocks, 0);
}

static void sm3_compress_wiped(uint32_t state[8], const unsigned char* data)
{
    sm3_compress_w(state, data, 1, 1);
}

/* Leaves the chaining state at zero, not at the initial value, so sm3_starts or sm3_hmac_starts
   must still run before data is added. */
void sm3_init(sm3_context* ctx)
{
    memset(ctx, 0, sizeof(*ctx));
}

/* Wipes the whole context, HMAC pads included, with a call that the compiler may not drop as a
   dead store. NULL is accepted. */
void sm3_free(sm3_context* ctx)
{
    if (ctx != NULL)
        mbedtls_platform_zeroize(ctx, sizeof(*ctx));
}

/* The buffer needs no clearing, because a zero count already marks it as empty. The HMAC pads are
   left alone. */
void sm3_starts(sm3_context* ctx)
{
    ctx->total[0] = 0;
    ctx->total[1] = 0;
    memcpy(ctx->state, SM3_IV, sizeof(SM3_IV));
}

/* Compresses one block straight into the state, past the buffer and the byte count, so the block
   does not enter the length that sm3_finish encodes. */
void sm3_process(sm3_context* ctx, const unsigned char data[64])
{
    sm3_compress(ctx->state, data, 1);
}

/* Between calls, the byte count modulo 64 is the number of bytes waiting in the buffer. With 10
   waiting and 150 arriving, 54 complete the first block, 64 are compressed in place and 32 are
   kept. */
void sm3_update(sm3_context* ctx, const unsigned char* input, size_t ilen)
{
    if (ilen == 0)
        return;

    size_t left = ctx->total[0] & 0x3F;
    size_t fill = 64 - left;

    /* An unsigned sum smaller than its addend has wrapped: 0xFFFFFFF0 + 0x20 gives 0x10, so one is
       carried into the high word. left had to be taken before this addition. */
    ctx->total[0] += (uint32_t)ilen;
    if (ctx->total[0] < (uint32_t)ilen)
        ctx->total[1]++;
    /* Lengths beyond 32 bits carry their high part into the high word too. */
    ctx->total[1] += (uint32_t)((uint64_t)ilen >> 32);

    if (left != 0 && ilen >= fill)
    {
        memcpy(ctx->buffer + left, input, fill);
        sm3_compress(ctx->state, ctx->buffer, 1);
        input += fill;
        ilen -= fill;
        left = 0;
    }
    /* Buffered bytes cannot be overtaken here: if some are still waiting, the input was shorter
       than fill and so below 64. */
    if (ilen >= 64)
    {
        sm3_compress(ctx->state, input, ilen / 64);
        input += ilen & ~(size_t)0x3F;
        ilen &= 0x3F;
    }
    if (ilen > 0)
        memcpy(ctx->buffer + left, input, ilen);
}

void sm3_finish(sm3_context* ctx, unsigned char output[32])
{
    /* Bytes times 8 as a 64-bit number; the top three bits of the low word move into the high one.
       A count of 0x20000000 gives high 1 and low 0. Taken before padded is added, so only message
       bytes are encoded. */
    uint32_t high = (ctx->total[0] >> 29) | (ctx->total[1] << 3);
    uint32_t low = ctx->total[0] << 3;
    size_t last = ctx->total[0] & 0x3F;
    /* The padding counts as hashed bytes, as if it had gone through an update. */
    uint32_t padded = (uint32_t)((last < 56 ? 56 - last : 120 - last) + 8);

    /* 0x80, zeros to 56 modulo 64 (one or two blocks), the bit length. */
    ctx->buffer[last++] = 0x80;
    /* 55 waiting bytes plus the 0x80 reach exactly 56 and the length still fits; with 56 waiting,
       last is 57 and a second block is needed. */
    if (last > 56)
    {
        memset(ctx->buffer + last, 0, 64 - last);
        sm3_compress(ctx->state, ctx->buffer, 1);
        last = 0;
    }
    memset(ctx->buffer + last, 0, 56 - last);
    PUT_BE32(high, ctx->buffer, 56);
    PUT_BE32(low, ctx->buffer, 60);
    sm3_compress(ctx->state, ctx->buffer, 1);
    /* Brings the count to a multiple of 64: 3 waiting bytes add 61, 60 add 68. */
    ctx->total[0] += padded;
    if (ctx->total[0] < padded)
        ctx->total[1]++;

    for (int i = 0; i < 8; i++)
        PUT_BE32(ctx->state[i], output, 4 * i);
}

void sm3(const unsigned char* input, size_t ilen, unsigned char output[32])
{
    sm3_context ctx;
    sm3_init(&ctx);
    sm3_starts(&ctx);
    sm3_update(&ctx, input, ilen);
    sm3_finish(&ctx, output);
    sm3_free(&ctx);
}

/* Returns 0 with the digest in output; on an open or read failure output is not written. */
int sm3_file(const char* path, unsigned char output[32])
{
    FILE* f = fopen(path, "rb");
    if (f == NULL)
        return SM3_FILE_ERR_OPEN;

    sm3_context ctx;
    unsigned char buf[1024];
    size_t n;
    sm3_init(&ctx);
    sm3_starts(&ctx);
    /* fread gives 0 both at end of file and on error, so ferror has to tell them apart afterwards.
       A full buffer is 16 whole blocks, which sm3_update compresses without copying when nothing
       is waiting. */
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        sm3_update(&ctx, buf, n);

    int ret = 0;
    if (ferror(f))
        ret = SM3_FILE_ERR_READ;
    else
        sm3_finish(&ctx, output);
    fclose(f);
    sm3_free(&ctx);
    mbedtls_platform_zeroize(buf, sizeof(buf));
    return ret;
}

/* The state after one block: byte count 64, the initial value compressed
   with the pad. */
static void sm3_start_with_pad(sm3_context* ctx, const unsigned char pad[64])
{
    /* Counting the pad puts it into the encoded length: a 3-byte message ends with 67 bytes, or
       536 bits. 64 modulo 64 also marks the buffer as empty. */
    ctx->total[0] = 64;
    ctx->total[1] = 0;
    memcpy(ctx->state, SM3_IV, sizeof(SM3_IV));
    sm3_compress_wiped(ctx->state, pad);
}

void sm3_hmac_starts(sm3_context* ctx, const unsigned char* key, size_t keylen)
{
    unsigned char sum[32];
    /* A key of exactly 64 bytes is used as it is; a longer one is replaced by its digest. key then
       points into sum, which must stay intact until the pads are built. */
    if (keylen > 64)
    {
        sm3(key, keylen, sum);
        key = sum;
        keylen = 32;
    }
    /* Positions past the key keep the plain fill byte, which equals XOR with a key padded by
       zeros. */
    memset(ctx->ipad, 0x36, 64);
    memset(ctx->opad, 0x5C, 64);
    for (size_t i = 0; i < keylen; i++)
    {
        ctx->ipad[i] ^= key[i];
        ctx->opad[i] ^= key[i];
    }
    sm3_start_with_pad(ctx, ctx->ipad);
    mbedtls_platform_zeroize(sum, sizeof(sum));
}

void sm3_hmac_update(sm3_context* ctx, const unsigned char* input, size_t ilen)
{
    sm3_update(ctx, input, ilen);
}

/* The inner digest is hashed again behind the outer pad, reusing the same context. Both pads
   survive, so sm3_hmac_reset can start another message under the same key. */
void sm3_hmac_finish(sm3_context* ctx, unsigned char output[32])
{
    unsigned char inner[32];
    sm3_finish(ctx, inner);
    sm3_start_with_pad(ctx, ctx->opad);
    sm3_update(ctx, inner, 32);
    sm3_finish(ctx, output);
    mbedtls_platform_zeroize(inner, sizeof(inner));
}

/* Needs an earlier sm3_hmac_starts on this context, and costs one compression instead of a new key
   setup. */
void sm3_hmac_reset(sm3_context* ctx)
{
    sm3_start_with_pad(ctx, ctx->ipad);
}

void sm3_hmac(const unsigned char* key, size_t keylen, const unsigned char* input, size_t ilen,
              unsigned char output[32])
{
    sm3_context ctx;
    sm3_init(&ctx);
    sm3_hmac_starts(&ctx, key, keylen);
    sm3_hmac_update(&ctx, input, ilen);
    sm3_hmac_finish(&ctx, output);
    sm3_free(&ctx);
}

/* Returns 0 when both digests match and 1 at the first mismatch; verbose affects only the
   printing. */
int sm3_self_test(int verbose)
{
    static const unsigned char expected[2][32] = {
        {0x66, 0xc7, 0xf0, 0xf4, 0x62, 0xee, 0xed, 0xd9, 0xd1, 0xf2, 0xd4,
         0x6b, 0xdc, 0x10, 0xe4, 0xe2, 0x41, 0x67, 0xc4, 0x87, 0x5c, 0xf2,
         0xf7, 0xa2, 0x29, 0x7d, 0xa0, 0x2b, 0x8f, 0x4b, 0xa8, 0xe0},
        {0xde, 0xbe, 0x9f, 0xf9, 0x22, 0x75, 0xb8, 0xa1, 0x38, 0x60, 0x48,
         0x89, 0xc1, 0x8e, 0x5a, 0x4d, 0x6f, 0xdb, 0x70, 0xe5, 0x38, 0x7e,
         0x57, 0x65, 0x29, 0x3d, 0xcb, 0xa3, 0x9c, 0x0c, 0x57, 0x32}};
    unsigned char msg[64];
    unsigned char out[32];
    for (int i = 0; i < 64; i++)
        msg[i] = (unsigned char)("abcd"[i % 4]);
    /* The 3-byte message, "abc", is padded within its own block, while the 64-byte one is
       compressed directly from the input and followed by a block of padding alone. */
    static const size_t lens[2] = {3, 64};

    for (int i = 0; i < 2; i++)
    {
        if (verbose)
            printf("  SM3 test #%d: ", i + 1);
        sm3(msg, lens[i], out);
        if (memcmp(out, expected[i], 32) != 0)
        {
            if (verbose)
                printf("failed\n");
            return 1;
        }
        if (verbose)
            printf("passed\n");
    }
    return 0;
}
