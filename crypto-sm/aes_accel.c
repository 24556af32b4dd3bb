/* AES with the processor's AES instructions, or the library's code. */
#include "aes_accel.h"

#include <string.h>

#include <mbedtls/platform_util.h>

#include "cpu_features.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define AES_ACCEL_X86 1
#endif

#ifdef AES_ACCEL_X86
#define AES_TARGET        __attribute__((target("aes,ssse3,sse4.1")))
#define AES_TARGET_INLINE __attribute__((target("aes,ssse3,sse4.1"), always_inline))

/* S-box of each byte of w, by the instruction (no table). */
AES_TARGET static uint32_t sub_word(uint32_t w)
{
    /* The instruction substitutes word 1 into word 0. */
    __m128i x = _mm_set_epi32(0, 0, (int)w, 0);
    return (uint32_t)_mm_cvtsi128_si32(_mm_aeskeygenassist_si128(x, 0));
}

static uint32_t get_le32(const unsigned char* b)
{
    return (uint32_t)b[0] | ((uint32_t)b[1] << 8) | ((uint32_t)b[2] << 16) | ((uint32_t)b[3] << 24);
}

/* The key expansion of FIPS 197, words in memory order (little-endian),
   which is the round-key layout of the instructions. */
AES_TARGET static void expand_key(uint32_t* w, const unsigned char* key, int nk, int nr)
{
    uint32_t rcon = 1;
    for (int i = 0; i < nk; i++)
        w[i] = get_le32(key + 4 * i);
    for (int i = nk; i < 4 * (nr + 1); i++)
    {
        uint32_t t = w[i - 1];
        if (i % nk == 0)
        {
            t = sub_word((t >> 8) | (t << 24)) ^ rcon;
            rcon = (rcon << 1) ^ ((rcon >> 7) * 0x11b);
        }
        else if (nk > 6 && i % nk == 4)
        {
            t = sub_word(t);
        }
        w[i] = w[i - nk] ^ t;
    }
}

/* The decryption keys of the equivalent inverse cipher. */
AES_TARGET static void invert_key(uint32_t* rk, int nr)
{
    __m128i* k = (__m128i*)rk;
    __m128i a = _mm_loadu_si128(&k[0]), b = _mm_loadu_si128(&k[nr]);
    _mm_storeu_si128(&k[0], b);
    _mm_storeu_si128(&k[nr], a);
    for (int i = 1, j = nr - 1; i <= j; i++, j--)
    {
        a = _mm_aesimc_si128(_mm_loadu_si128(&k[i]));
        b = _mm_aesimc_si128(_mm_loadu_si128(&k[j]));
        _mm_storeu_si128(&k[i], b);
        _mm_storeu_si128(&k[j], a);
    }
}

/* n blocks through the rounds side by side, one way (n and encrypt are
   constants once inlined, so neither costs a branch). */
AES_TARGET_INLINE static inline void rounds_n(const __m128i* k, int nr, const int encrypt,
                                              __m128i* b, const int n)
{
    const __m128i k0 = _mm_loadu_si128(&k[0]);
#pragma GCC unroll 8
    for (int i = 0; i < n; i++)
        b[i] = _mm_xor_si128(b[i], k0);
    for (int r = 1; r < nr; r++)
    {
        const __m128i kr = _mm_loadu_si128(&k[r]);
#pragma GCC unroll 8
        for (int i = 0; i < n; i++)
            b[i] = encrypt ? _mm_aesenc_si128(b[i], kr) : _mm_aesdec_si128(b[i], kr);
    }
    const __m128i kl = _mm_loadu_si128(&k[nr]);
#pragma GCC unroll 8
    for (int i = 0; i < n; i++)
        b[i] = encrypt ? _mm_aesenclast_si128(b[i], kl) : _mm_aesdeclast_si128(b[i], kl);
}

#define LOAD(p, i)     _mm_loadu_si128((const __m128i*)(p) + (i))
#define STORE(p, i, v) _mm_storeu_si128((__m128i*)(p) + (i), (v))

/* n blocks of ECB, at most 8. */
AES_TARGET_INLINE static inline void ecb_n(const __m128i* k, int nr, const int encrypt,
                                           const unsigned char* in, unsigned char* out, const int n)
{
    __m128i b[8];
#pragma GCC unroll 8
    for (int i = 0; i < n; i++)
        b[i] = LOAD(in, i);
    rounds_n(k, nr, encrypt, b, n);
#pragma GCC unroll 8
    for (int i = 0; i < n; i++)
        STORE(out, i, b[i]);
}

/* Eight blocks at a time, then four, two and one. */
AES_TARGET_INLINE static inline void ecb_steps(const __m128i* k, int nr, const int encrypt,
                                               size_t blocks, const unsigned char* in,
                                               unsigned char* out)
{
    for (; blocks >= 8; blocks -= 8, in += 128, out += 128)
        ecb_n(k, nr, encrypt, in, out, 8);
    if (blocks >= 4)
    {
        ecb_n(k, nr, encrypt, in, out, 4);
        blocks -= 4, in += 64, out += 64;
    }
    if (blocks >= 2)
    {
        ecb_n(k, nr, encrypt, in, out, 2);
        blocks -= 2, in += 32, out += 32;
    }
    if (blocks != 0)
        ecb_n(k, nr, encrypt, in, out, 1);
}

AES_TARGET static void ecb_blocks(const uint32_t* rk, int nr, int encrypt, size_t blocks,
                                  const unsigned char* in, unsigned char* out)
{
    const __m128i* k = (const __m128i*)rk;
    if (encrypt)
        ecb_steps(k, nr, 1, blocks, in, out);
    else
        ecb_steps(k, nr, 0, blocks, in, out);
}

/* CBC encryption: each block waits for the one before. The last round is
   done twice from the same state: once with the last round key for the
   ciphertext, once with that key XOR the first round key XOR the next
   plaintext, which is the next block's state after its first round key, so
   that only the rounds themselves are on the chain. */
AES_TARGET static void cbc_encrypt(const uint32_t* rk, int nr, size_t blocks, unsigned char* iv,
                                   const unsigned char* in, unsigned char* out)
{
    const __m128i* k = (const __m128i*)rk;
    if (blocks == 0)
        return;
    const __m128i k0 = _mm_loadu_si128(&k[0]), kl = _mm_loadu_si128(&k[nr]);
    const __m128i join = _mm_xor_si128(k0, kl);
    __m128i x = _mm_xor_si128(LOAD(iv, 0), _mm_xor_si128(LOAD(in, 0), k0));
    __m128i c;
    for (;;)
    {
        for (int r = 1; r < nr; r++)
            x = _mm_aesenc_si128(x, _mm_loadu_si128(&k[r]));
        c = _mm_aesenclast_si128(x, kl);
        STORE(out, 0, c);
        if (--blocks == 0)
            break;
        in += 16;
        out += 16;
        x = _mm_aesenclast_si128(x, _mm_xor_si128(join, LOAD(in, 0)));
    }
    STORE(iv, 0, c);
}

/* n blocks of CBC decryption after the ciphertext block prev; returns the
   last ciphertext block. Every block is read before any is written, so out
   may be in. */
AES_TARGET_INLINE static inline __m128i cbc_decrypt_n(const __m128i* k, int nr, __m128i prev,
                                                      const unsigned char* in, unsigned char* out,
                                                      const int n)
{
    __m128i c[8], b[8];
#pragma GCC unroll 8
    for (int i = 0; i < n; i++)
        b[i] = c[i] = LOAD(in, i);
    rounds_n(k, nr, 0, b, n);
    STORE(out, 0, _mm_xor_si128(b[0], prev));
#pragma GCC unroll 8
    for (int i = 1; i < n; i++)
        STORE(out, i, _mm_xor_si128(b[i], c[i - 1]));
    return c[n - 1];
}

/* CBC decryption: every ciphertext block is known, so several at a time. */
AES_TARGET static void cbc_decrypt(const uint32_t* rk, int nr, size_t blocks, unsigned char* iv,
                                   const unsigned char* in, unsigned char* out)
{
    const __m128i* k = (const __m128i*)rk;
    __m128i x = LOAD(iv, 0);
    for (; blocks >= 8; blocks -= 8, in += 128, out += 128)
        x = cbc_decrypt_n(k, nr, x, in, out, 8);
    if (blocks >= 4)
    {
        x = cbc_decrypt_n(k, nr, x, in, out, 4);
        blocks -= 4, in += 64, out += 64;
    }
    if (blocks >= 2)
    {
        x = cbc_decrypt_n(k, nr, x, in, out, 2);
        blocks -= 2, in += 32, out += 32;
    }
    if (blocks != 0)
        x = cbc_decrypt_n(k, nr, x, in, out, 1);
    STORE(iv, 0, x);
}
#endif /* AES_ACCEL_X86 */

void aes_accel_init(aes_accel_context* ctx)
{
    memset(ctx, 0, sizeof(*ctx));
    mbedtls_aes_init(&ctx->lib);
}

void aes_accel_free(aes_accel_context* ctx)
{
    if (ctx == NULL)
        return;
    mbedtls_aes_free(&ctx->lib);
    mbedtls_platform_zeroize(ctx, sizeof(*ctx));
}

static int set_key(aes_accel_context* ctx, const unsigned char* key, unsigned int keybits, int mode)
{
    if (keybits != 128 && keybits != 192 && keybits != 256)
        return MBEDTLS_ERR_AES_INVALID_KEY_LENGTH;
    mbedtls_platform_zeroize(ctx->rk, sizeof(ctx->rk));
    ctx->nr = 0;
    ctx->mode = mode;
#ifdef AES_ACCEL_X86
    if (cpu_has_aes_ext())
    {
        int nk = (int)keybits / 32;
        ctx->nr = nk + 6;
        expand_key(ctx->rk, key, nk, ctx->nr);
        if (mode == MBEDTLS_AES_DECRYPT)
            invert_key(ctx->rk, ctx->nr);
        return 0;
    }
#endif
    return mode == MBEDTLS_AES_ENCRYPT ? mbedtls_aes_setkey_enc(&ctx->lib, key, keybits)
                                       : mbedtls_aes_setkey_dec(&ctx->lib, key, keybits);
}

int aes_accel_setkey_enc(aes_accel_context* ctx, const unsigned char* key, unsigned int keybits)
{
    return set_key(ctx, key, keybits, MBEDTLS_AES_ENCRYPT);
}

int aes_accel_setkey_dec(aes_accel_context* ctx, const unsigned char* key, unsigned int keybits)
{
    return set_key(ctx, key, keybits, MBEDTLS_AES_DECRYPT);
}

/* Whole blocks, in the direction the key was made for. */
static int check_call(const aes_accel_context* ctx, int mode, size_t length)
{
    if (length % 16 != 0)
        return MBEDTLS_ERR_AES_INVALID_INPUT_LENGTH;
    return mode == ctx->mode ? 0 : MBEDTLS_ERR_AES_BAD_INPUT_DATA;
}

int aes_accel_crypt_ecb(aes_accel_context* ctx, int mode, size_t length, const unsigned char* input,
                        unsigned char* output)
{
    int ret = check_call(ctx, mode, length);
    if (ret != 0)
        return ret;
#ifdef AES_ACCEL_X86
    if (ctx->nr != 0)
    {
        ecb_blocks(ctx->rk, ctx->nr, mode == MBEDTLS_AES_ENCRYPT, length / 16, input, output);
        return 0;
    }
#endif
    for (size_t at = 0; ret == 0 && at < length; at += 16)
        ret = mbedtls_aes_crypt_ecb(&ctx->lib, mode, input + at, output + at);
    return ret;
}

int aes_accel_crypt_cbc(aes_accel_context* ctx, int mode, size_t length, unsigned char iv[16],
                        const unsigned char* input, unsigned char* output)
{
    int ret = check_call(ctx, mode, length);
    if (ret != 0)
        return ret;
#ifdef AES_ACCEL_X86
    if (ctx->nr != 0)
    {
        if (mode == MBEDTLS_AES_ENCRYPT)
            cbc_encrypt(ctx->rk, ctx->nr, length / 16, iv, input, output);
        else
            cbc_decrypt(ctx->rk, ctx->nr, length / 16, iv, input, output);
        return 0;
    }
#endif
    return mbedtls_aes_crypt_cbc(&ctx->lib, mode, length, iv, input, output);
}
