/* SHA-1 and SHA-256 with the processor's SHA instructions, or the library's. */
#include "sha_accel.h"

#include <stdint.h>
#include <string.h>

#include "cpu_features.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define SHA_ACCEL_X86 1
#endif

/* The library counts the bytes of one update in 32 bits: longer inputs go to
   it in parts so that the length in the padding stays right. */
#define LIB_UPDATE_MAX ((size_t)1 << 30)

#ifdef SHA_ACCEL_X86
/* Lets the two block functions use these instructions while the rest of the file is built for the
   baseline processor. They may therefore run only after cpu_has_sha_ext() has said yes. */
#define SHA_TARGET __attribute__((target("sha,ssse3,sse4.1")))

static const uint32_t K256[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

/* Compresses n 64-byte blocks into the eight state words. */
SHA_TARGET static void sha256_blocks(uint32_t state[8], const unsigned char* data, size_t n)
{
    /* Reverses the bytes inside each 32-bit word and keeps the word order, since the message is
       big-endian: bytes 61 62 63 80 load as 0x61626380. */
    const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    /* The instructions keep the state as ABEF and CDGH. */
    __m128i t = _mm_shuffle_epi32(_mm_loadu_si128((const __m128i*)&state[0]), 0xB1);
    __m128i s1 = _mm_shuffle_epi32(_mm_loadu_si128((const __m128i*)&state[4]), 0x1B);
    /* From high lane to low, t is CDAB and s1 is EFGH here. Joining their inner halves gives ABEF,
       which has to happen before the next line turns s1 into CDGH. */
    __m128i s0 = _mm_alignr_epi8(t, s1, 8);
    s1 = _mm_blend_epi16(s1, t, 0xF0);

    for (; n > 0; n--, data += 64)
    {
        const __m128i save0 = s0, save1 = s1;
        __m128i w[4];
#pragma GCC unroll 16
        /* One pass is four rounds. w is a ring of four vectors, and w[q & 3] holds message words
           4q to 4q+3 when pass q begins. */
        for (int q = 0; q < 16; q++)
        {
            if (q < 4)
                w[q] = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i*)(data + 16 * q)), swap);
            __m128i m = _mm_add_epi32(w[q & 3], _mm_loadu_si128((const __m128i*)&K256[4 * q]));
            /* Two rounds from the low half of m. The result is the new ABEF and the old ABEF
               serves as CDGH, so s0 and s1 swap roles; the second call, on the high half of m,
               swaps them back. */
            s1 = _mm_sha256rnds2_epu32(s1, s0, m);
            /* Finishes the words of the next pass: q = 3 makes words 16 to 19, q = 14 makes 60 to
               63. The alignr supplies the words seven places back, so w[(q - 1) & 3] must still be
               unchanged here; the msg1 step below alters it afterwards. */
            if (q >= 3 && q < 15)
            {
                __m128i next =
                    _mm_add_epi32(w[(q + 1) & 3], _mm_alignr_epi8(w[q & 3], w[(q - 1) & 3], 4));
                w[(q + 1) & 3] = _mm_sha256msg2_epu32(next, w[q & 3]);
            }
            s0 = _mm_sha256rnds2_epu32(s0, s1, _mm_shuffle_epi32(m, 0x0E));
            if (q >= 1 && q < 13)
                w[(q - 1) & 3] = _mm_sha256msg1_epu32(w[(q - 1) & 3], w[q & 3]);
        }
        /* Adding the state from before the block completes the compression and chains it to the
           next block. */
        s0 = _mm_add_epi32(s0, save0);
        s1 = _mm_add_epi32(s1, save1);
    }

    /* Undoes the lane order of the entry: t becomes A, B, E, F from low to high and s1 becomes G,
       H, C, D, from which the two stores pick ABCD and EFGH. */
    t = _mm_shuffle_epi32(s0, 0x1B);
    s1 = _mm_shuffle_epi32(s1, 0xB1);
    _mm_storeu_si128((__m128i*)&state[0], _mm_blend_epi16(t, s1, 0xF0));
    _mm_storeu_si128((__m128i*)&state[4], _mm_alignr_epi8(s1, t, 8));
}

/* Compresses n 64-byte blocks into the five state words. */
SHA_TARGET static void sha1_blocks(uint32_t state[5], const unsigned char* data, size_t n)
{
    /* Reverses all 16 bytes, so the first message word lands in the top lane, where the SHA-1
       instructions expect it. A and E sit in the top lane for the same reason. */
    const __m128i swap = _mm_set_epi64x(0x0001020304050607ULL, 0x08090a0b0c0d0e0fULL);
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128((const __m128i*)state), 0x1B);
    __m128i e0 = _mm_set_epi32((int)state[4], 0, 0, 0);

    for (; n > 0; n--, data += 64)
    {
        const __m128i saveAbcd = abcd, saveE = e0;
        __m128i w[4], e[2];
        e[0] = e0;
#pragma GCC unroll 20
        for (int q = 0; q < 20; q++)
        {
            if (q < 4)
                w[q] = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i*)(data + 16 * q)), swap);
            /* E of these four rounds: the first from the saved E, later ones
               from the state four rounds back. */
            if (q == 0)
                e[0] = _mm_add_epi32(e[0], w[0]);
            else
                e[q & 1] = _mm_sha1nexte_epu32(e[q & 1], w[q & 3]);
            /* A schedule vector is built in three steps over three passes: msg1 one pass after its
               oldest words were used, the xor a pass later, and msg2 here. For words 16 to 19
               these are passes 1, 2 and 3. */
            if (q >= 3 && q < 19)
                w[(q + 1) & 3] = _mm_sha1msg2_epu32(w[(q + 1) & 3], w[q & 3]);
            /* Must be copied before the rounds overwrite abcd: the next pass derives its E from
               this A, rotated by sha1nexte. */
            e[(q + 1) & 1] = abcd;
            /* The round function number has to be a compile-time constant, hence a switch instead
               of passing q / 5. Passes 0 to 4 are rounds 0 to 19, and so on. */
            switch (q / 5)
            {
                case 0:
                    abcd = _mm_sha1rnds4_epu32(abcd, e[q & 1], 0);
                    break;
                case 1:
                    abcd = _mm_sha1rnds4_epu32(abcd, e[q & 1], 1);
                    break;
                case 2:
                    abcd = _mm_sha1rnds4_epu32(abcd, e[q & 1], 2);
                    break;
                default:
                    abcd = _mm_sha1rnds4_epu32(abcd, e[q & 1], 3);
                    break;
            }
            if (q >= 1 && q < 17)
                w[(q - 1) & 3] = _mm_sha1msg1_epu32(w[(q - 1) & 3], w[q & 3]);
            if (q >= 2 && q < 18)
                w[(q - 2) & 3] = _mm_xor_si128(w[(q - 2) & 3], w[q & 3]);
        }
        /* Pass 19 left the state from before the last four rounds in e[0]; its rotated A is the
           final E, and the same instruction adds the saved E. */
        e0 = _mm_sha1nexte_epu32(e[0], saveE);
        abcd = _mm_add_epi32(abcd, saveAbcd);
    }

    _mm_storeu_si128((__m128i*)state, _mm_shuffle_epi32(abcd, 0x1B));
    state[4] = (uint32_t)_mm_extract_epi32(e0, 3);
}

static void put_be32(uint32_t v, unsigned char* b)
{
    b[0] = (unsigned char)(v >> 24);
    b[1] = (unsigned char)(v >> 16);
    b[2] = (unsigned char)(v >> 8);
    b[3] = (unsigned char)v;
}

typedef void (*blocks_fn)(uint32_t* state, const unsigned char* data, size_t n);

/* The library's buffering, with the byte count carried in 64 bits. */
static void absorb(uint32_t total[2], uint32_t* state, unsigned char buffer[64], blocks_fn blocks,
                   const unsigned char* input, size_t ilen)
{
    /* Bytes already waiting in buffer; the count modulo 64 is the sole record of them. */
    size_t left = total[0] & 0x3F;
    /* The carry reaches the high word: 0xFFFFFFC0 plus 0x80 bytes gives total[0] = 0x40 and
       total[1] one higher. */
    uint64_t count = (((uint64_t)total[1] << 32) | total[0]) + (uint64_t)ilen;
    total[0] = (uint32_t)count;
    total[1] = (uint32_t)(count >> 32);

    if (left != 0)
    {
        size_t fill = 64 - left;
        if (ilen < fill)
        {
            memcpy(buffer + left, input, ilen);
            return;
        }
        memcpy(buffer + left, input, fill);
        blocks(state, buffer, 1);
        input += fill;
        ilen -= fill;
    }
    /* Whole blocks are compressed straight from the input. With nothing buffered, 130 bytes make
       two blocks and leave 2 bytes for the start of the buffer. */
    if (ilen >= 64)
    {
        blocks(state, input, ilen / 64);
        input += ilen & ~(size_t)0x3F;
        ilen &= 0x3F;
    }
    if (ilen != 0)
        memcpy(buffer, input, ilen);
}

/* 0x80, zeros and the bit count as the last block or two; the state words
   big-endian into output. */
static void pad_and_put(const uint32_t total[2], uint32_t* state, unsigned char buffer[64],
                        blocks_fn blocks, unsigned char* output, int words)
{
    /* At most 63, because absorb compresses a block as soon as it is full, so the 0x80 byte fits. */
    size_t used = total[0] & 0x3F;
    buffer[used++] = 0x80;
    /* The length needs the last 8 bytes. A 55-byte message reaches used = 56 and fits one block;
       56 bytes reach 57 and need a second. */
    if (used > 56)
    {
        memset(buffer + used, 0, 64 - used);
        blocks(state, buffer, 1);
        used = 0;
    }
    memset(buffer + used, 0, 56 - used);
    /* Bytes times 8 as a 64-bit number: the top three bits of the low word move into the high
       word. */
    put_be32((total[0] >> 29) | (total[1] << 3), buffer + 56);
    put_be32(total[0] << 3, buffer + 60);
    blocks(state, buffer, 1);
    for (int i = 0; i < words; i++)
        put_be32(state[i], output + 4 * i);
}

#endif /* SHA_ACCEL_X86 */

/* The library's update, in parts below its 32-bit count. */
typedef int (*lib_update_fn)(void* ctx, const unsigned char* input, size_t ilen);

/* The void pointer gives both hashes one signature, so lib_update can call either without casting
   a function pointer. */
static int lib_sha1_update(void* ctx, const unsigned char* input, size_t ilen)
{
    return mbedtls_sha1_update_ret(ctx, input, ilen);
}

static int lib_sha256_update(void* ctx, const unsigned char* input, size_t ilen)
{
    return mbedtls_sha256_update_ret(ctx, input, ilen);
}

static int lib_update(lib_update_fn update, void* ctx, const unsigned char* input, size_t ilen)
{
    /* An empty input still makes one call, so the library's own checks and result apply. An input
       of 2.5 GiB goes in as 1, 1 and 0.5 GiB. */
    for (;;)
    {
        size_t part = ilen < LIB_UPDATE_MAX ? ilen : LIB_UPDATE_MAX;
        int ret = update(ctx, input, part);
        if (ret != 0 || part == ilen)
            return ret;
        input += part;
        ilen -= part;
    }
}

int sha1_accel_update(mbedtls_sha1_context* ctx, const unsigned char* input, size_t ilen)
{
#ifdef SHA_ACCEL_X86
    if (cpu_has_sha_ext())
    {
        if (ilen != 0)
            absorb(ctx->total, ctx->state, ctx->buffer, sha1_blocks, input, ilen);
        return 0;
    }
#endif
    return lib_update(lib_sha1_update, ctx, input, ilen);
}

int sha1_accel_finish(mbedtls_sha1_context* ctx, unsigned char output[20])
{
#ifdef SHA_ACCEL_X86
    if (cpu_has_sha_ext())
    {
        pad_and_put(ctx->total, ctx->state, ctx->buffer, sha1_blocks, output, 5);
        return 0;
    }
#endif
    return mbedtls_sha1_finish_ret(ctx, output);
}

int sha1_accel(const unsigned char* input, size_t ilen, unsigned char output[20])
{
    mbedtls_sha1_context ctx;
    mbedtls_sha1_init(&ctx);
    int ret = mbedtls_sha1_starts_ret(&ctx);
    if (ret == 0)
        ret = sha1_accel_update(&ctx, input, ilen);
    if (ret == 0)
        ret = sha1_accel_finish(&ctx, output);
    mbedtls_sha1_free(&ctx);
    return ret;
}

int sha256_accel_update(mbedtls_sha256_context* ctx, const unsigned char* input, size_t ilen)
{
#ifdef SHA_ACCEL_X86
    if (cpu_has_sha_ext())
    {
        if (ilen != 0)
            absorb(ctx->total, ctx->state, ctx->buffer, sha256_blocks, input, ilen);
        return 0;
    }
#endif
    return lib_update(lib_sha256_update, ctx, input, ilen);
}

int sha256_accel_finish(mbedtls_sha256_context* ctx, unsigned char* output)
{
#ifdef SHA_ACCEL_X86
    if (cpu_has_sha_ext())
    {
        /* SHA-224 uses the same rounds and differs here in writing seven of the eight state words. */
        pad_and_put(ctx->total, ctx->state, ctx->buffer, sha256_blocks, output, ctx->is224 ? 7 : 8);
        return 0;
    }
#endif
    return mbedtls_sha256_finish_ret(ctx, output);
}

int sha256_accel(const unsigned char* input, size_t ilen, unsigned char* output, int is224)
{
    mbedtls_sha256_context ctx;
    mbedtls_sha256_init(&ctx);
    int ret = mbedtls_sha256_starts_ret(&ctx, is224 != 0);
    if (ret == 0)
        ret = sha256_accel_update(&ctx, input, ilen);
    if (ret == 0)
        ret = sha256_accel_finish(&ctx, output);
    mbedtls_sha256_free(&ctx);
    return ret;
}
