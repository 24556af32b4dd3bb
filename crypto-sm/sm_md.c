/* The layer's digest records: the library's digests and SM3. */
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <mbedtls/platform_util.h>

#include "sha_accel.h"
#include "sm_entries.h"

/* ---- SM3's entries ---- */

static int sm3_starts_wrap(void* ctx)
{
    /* The sm3 functions return nothing, so this wrapper and its neighbours add the 0 that the
       record's int-returning function pointers need. The void pointer must be a context made by
       sm3_ctx_alloc. */
    sm3_starts(ctx);
    return 0;
}

static int sm3_update_wrap(void* ctx, const unsigned char* input, size_t ilen)
{
    sm3_update(ctx, input, ilen);
    return 0;
}

static int sm3_finish_wrap(void* ctx, unsigned char* output)
{
    /* Another message on the same context needs starts_func first, because finishing doesn't
       restart the hash. */
    sm3_finish(ctx, output);
    return 0;
}

static int sm3_wrap(const unsigned char* input, size_t ilen, unsigned char* output)
{
    sm3(input, ilen, output);
    return 0;
}

static int sm3_file_wrap(const char* path, unsigned char* output)
{
    (void)path;
    (void)output;
    /* Nothing is written to output, so callers must check the result before reading the digest. */
    return MBEDTLS_ERR_MD_FEATURE_UNAVAILABLE;
}

static int sm3_hmac_starts_wrap(void* ctx, const unsigned char* key, size_t keylen)
{
    sm3_hmac_starts(ctx, key, keylen);
    return 0;
}

static int sm3_hmac_update_wrap(void* ctx, const unsigned char* input, size_t ilen)
{
    sm3_hmac_update(ctx, input, ilen);
    return 0;
}

static int sm3_hmac_finish_wrap(void* ctx, unsigned char* output)
{
    sm3_hmac_finish(ctx, output);
    return 0;
}

static int sm3_hmac_reset_wrap(void* ctx)
{
    /* Takes no key: the pads derived by the HMAC start stay in the context, so the next message
       can reuse them. */
    sm3_hmac_reset(ctx);
    return 0;
}

static int sm3_hmac_wrap(const unsigned char* key, size_t keylen, const unsigned char* input,
                         size_t ilen, unsigned char* output)
{
    sm3_hmac(key, keylen, input, ilen, output);
    return 0;
}

static void* sm3_ctx_alloc(void)
{
    sm3_context* ctx = calloc(1, sizeof(sm3_context));
    /* A failed allocation is passed on as NULL, which sm_md_setup turns into
       MBEDTLS_ERR_MD_ALLOC_FAILED. */
    if (ctx != NULL)
        sm3_init(ctx);
    return ctx;
}

static void sm3_ctx_free(void* ctx)
{
    if (ctx != NULL)
    {
        /* The context's own cleanup has to run while its memory is still allocated. */
        sm3_free(ctx);
        free(ctx);
    }
}

static int sm3_process_wrap(void* ctx, const unsigned char* input)
{
    /* No length is passed: input must hold a full 64-byte block, and no padding or byte counting
       is done here. */
    sm3_process(ctx, input);
    return 0;
}

/* The NULL lib is what sends the generic calls to these function pointers instead of the library.
   A further record with a NULL lib would need the same pointers filled in, since the callers don't
   test them. */
const sm_md_info_t sm3_info = {
    .name = "SM3",
    .type = SM_MD_SM3,
    .size = 32,
    .block_size = 64,
    .lib = NULL,
    .starts_func = sm3_starts_wrap,
    .update_func = sm3_update_wrap,
    .finish_func = sm3_finish_wrap,
    .digest_func = sm3_wrap,
    .file_func = sm3_file_wrap,
    .hmac_starts_func = sm3_hmac_starts_wrap,
    .hmac_update_func = sm3_hmac_update_wrap,
    .hmac_finish_func = sm3_hmac_finish_wrap,
    .hmac_reset_func = sm3_hmac_reset_wrap,
    .hmac_func = sm3_hmac_wrap,
    .ctx_alloc_func = sm3_ctx_alloc,
    .ctx_free_func = sm3_ctx_free,
    .process_func = sm3_process_wrap,
};

/* ---- the library's digests, one record each, made once ---- */

#define LIB_MD_MAX 9 /* MD2 .. RIPEMD-160 */
/* Indexed directly by the library's type value, so SHA-256 (6) sits in slot 6 and slot 0 stays
   unused. A slot whose lib is NULL stands for a digest the library was built without. */
static sm_md_info_t lib_records[LIB_MD_MAX + 1];
/* Room for nine library types, SM3 and the closing 0: 11 entries. */
static int md_list[LIB_MD_MAX + 2];
/* Guards both tables. Each reader passes through pthread_once first, and nothing writes to them
   after records_build, so no lock is needed later. */
static pthread_once_t records_once = PTHREAD_ONCE_INIT;

static void records_build(void)
{
    for (int t = 1; t <= LIB_MD_MAX; t++)
    {
        const mbedtls_md_info_t* lib = mbedtls_md_info_from_type((mbedtls_md_type_t)t);
        /* The static slot stays zeroed, which sm_md_info_from_type reports as NULL. */
        if (lib == NULL)
            continue;
        sm_md_info_t* r = &lib_records[t];
        r->name = mbedtls_md_get_name(lib);
        r->type = mbedtls_md_get_type(lib);
        r->size = mbedtls_md_get_size(lib);
        /* the library has no accessor for it in 2.28 */
        r->block_size = (r->type == MBEDTLS_MD_SHA384 || r->type == MBEDTLS_MD_SHA512) ? 128
                        : (r->type == MBEDTLS_MD_MD2)                                  ? 16
                                                                                       : 64;
        r->lib = lib;
    }
    size_t n = 0;
    /* Stopping at nine entries keeps the last two places free: with a full library list, SM3 lands
       at index 9 and the terminator at index 10. */
    for (const int* l = mbedtls_md_list(); *l != 0 && n < LIB_MD_MAX; l++)
        md_list[n++] = *l;
    md_list[n++] = SM_MD_SM3;
    md_list[n] = 0;
}

const sm_md_info_t* sm_md_info_from_type(mbedtls_md_type_t type)
{
    /* Must come before the range check, since type 10 lies above LIB_MD_MAX and would be refused
       there. */
    if (type == SM_MD_SM3)
        return &sm3_info;
    if ((int)type < 1 || (int)type > LIB_MD_MAX)
        return NULL;
    pthread_once(&records_once, records_build);
    return lib_records[type].lib != NULL ? &lib_records[type] : NULL;
}

const sm_md_info_t* sm_md_info_from_string(const char* name)
{
    if (name == NULL)
        return NULL;
    const mbedtls_md_info_t* lib = mbedtls_md_info_from_string(name);
    /* The library's record is exchanged for the layer's record of the same type, so callers get an
       sm_md_info_t whichever way they look a digest up. */
    if (lib != NULL)
        return sm_md_info_from_type(mbedtls_md_get_type(lib));
    if (strcasecmp(name, "SM3") == 0)
        return &sm3_info;
    return NULL;
}

const int* sm_md_list(void)
{
    pthread_once(&records_once, records_build);
    return md_list;
}

/* ---- generic calls ---- */

void sm_md_init(sm_md_context_t* ctx)
{
    /* Clears md_info, which sm_md_setup requires to be NULL; a context with leftover bytes there
       would be refused. */
    memset(ctx, 0, sizeof(*ctx));
    mbedtls_md_init(&ctx->lib);
}

void sm_md_free(sm_md_context_t* ctx)
{
    if (ctx == NULL)
        return;
    /* md_ctx belongs to this layer only for records without lib. Library digests keep their state
       in ctx->lib, which is released below. */
    if (ctx->md_info != NULL && ctx->md_info->lib == NULL && ctx->md_ctx != NULL)
        ctx->md_info->ctx_free_func(ctx->md_ctx);
    mbedtls_md_free(&ctx->lib);
    /* Wipes hash state and also returns the context to its unset form, so a second free does
       nothing harmful and a new setup is accepted. */
    mbedtls_platform_zeroize(ctx, sizeof(*ctx));
}

int sm_md_setup(sm_md_context_t* ctx, const sm_md_info_t* md_info, int hmac)
{
    /* A context already in use is refused, because overwriting it would leak its digest state;
       free it first. */
    if (ctx == NULL || md_info == NULL || ctx->md_info != NULL)
        return MBEDTLS_ERR_MD_BAD_INPUT_DATA;
    if (md_info->lib != NULL)
    {
        /* A nonzero hmac makes the library allocate its pad buffer. Without it, the library's HMAC
           calls on this context fail. */
        int ret = mbedtls_md_setup(&ctx->lib, md_info->lib, hmac);
        if (ret != 0)
            return ret;
    }
    else
    {
        /* SM3's context carries its HMAC pads itself. */
        ctx->md_ctx = md_info->ctx_alloc_func();
        if (ctx->md_ctx == NULL)
            return MBEDTLS_ERR_MD_ALLOC_FAILED;
    }
    /* Set last, so after a failed setup md_info is still NULL and CHECK_CTX rejects the context. */
    ctx->md_info = md_info;
    return 0;
}

/* Dereferences md_info, so CHECK_CTX has to run first. */
#define OWN(ctx) ((ctx)->md_info->lib == NULL)

/* SHA-1 and SHA-256/224 run on the library's contexts through the updates at
   the processor's speed; the library's other digests through the library. */
static int lib_update(sm_md_context_t* ctx, const unsigned char* input, size_t ilen)
{
    switch (ctx->md_info->type)
    {
        case MBEDTLS_MD_SHA1:
            return sha1_accel_update(ctx->lib.md_ctx, input, ilen);
        /* Both variants share one call, because mbedtls_md_starts has already stored the matching
           initial state in the context. */
        case MBEDTLS_MD_SHA224:
        case MBEDTLS_MD_SHA256:
            return sha256_accel_update(ctx->lib.md_ctx, input, ilen);
        default:
            return mbedtls_md_update(&ctx->lib, input, ilen);
    }
}

static int lib_finish(sm_md_context_t* ctx, unsigned char* output)
{
    /* The cases must match those in lib_update, so that the state one set of functions has built
       up is finished by its counterpart. */
    switch (ctx->md_info->type)
    {
        case MBEDTLS_MD_SHA1:
            return sha1_accel_finish(ctx->lib.md_ctx, output);
        case MBEDTLS_MD_SHA224:
        case MBEDTLS_MD_SHA256:
            return sha256_accel_finish(ctx->lib.md_ctx, output);
        default:
            return mbedtls_md_finish(&ctx->lib, output);
    }
}
/* The return leaves the calling function, so use this only in functions returning int, before ctx
   is touched. */
#define CHECK_CTX(ctx)                               \
    do                                               \
    {                                                \
        if ((ctx) == NULL || (ctx)->md_info == NULL) \
            return MBEDTLS_ERR_MD_BAD_INPUT_DATA;    \
    } while (0)

int sm_md_starts(sm_md_context_t* ctx)
{
    CHECK_CTX(ctx);
    return OWN(ctx) ? ctx->md_info->starts_func(ctx->md_ctx) : mbedtls_md_starts(&ctx->lib);
}

int sm_md_update(sm_md_context_t* ctx, const unsigned char* input, size_t ilen)
{
    CHECK_CTX(ctx);
    return OWN(ctx) ? ctx->md_info->update_func(ctx->md_ctx, input, ilen)
                    : lib_update(ctx, input, ilen);
}

int sm_md_finish(sm_md_context_t* ctx, unsigned char* output)
{
    CHECK_CTX(ctx);
    return OWN(ctx) ? ctx->md_info->finish_func(ctx->md_ctx, output) : lib_finish(ctx, output);
}

int sm_md(const sm_md_info_t* md_info, const unsigned char* input, size_t ilen,
          unsigned char* output)
{
    if (md_info == NULL)
        return MBEDTLS_ERR_MD_BAD_INPUT_DATA;
    if (md_info->lib == NULL)
        return md_info->digest_func(input, ilen, output);
    switch (md_info->type)
    {
        case MBEDTLS_MD_SHA1:
            return sha1_accel(input, ilen, output);
        case MBEDTLS_MD_SHA224:
            /* With no context to carry the variant, the last argument selects it: 1 for SHA-224, 0
               for SHA-256. */
            return sha256_accel(input, ilen, output, 1);
        case MBEDTLS_MD_SHA256:
            return sha256_accel(input, ilen, output, 0);
        default:
            return mbedtls_md(md_info->lib, input, ilen, output);
    }
}

int sm_md_hmac_starts(sm_md_context_t* ctx, const unsigned char* key, size_t keylen)
{
    CHECK_CTX(ctx);
    return OWN(ctx) ? ctx->md_info->hmac_starts_func(ctx->md_ctx, key, keylen)
                    : mbedtls_md_hmac_starts(&ctx->lib, key, keylen);
}

int sm_md_hmac_update(sm_md_context_t* ctx, const unsigned char* input, size_t ilen)
{
    CHECK_CTX(ctx);
    /* Unlike sm_md_update, this sends SHA-1 and SHA-256 through the library too; the accelerated
       updates serve plain hashing only. */
    return OWN(ctx) ? ctx->md_info->hmac_update_func(ctx->md_ctx, input, ilen)
                    : mbedtls_md_hmac_update(&ctx->lib, input, ilen);
}

int sm_md_hmac_finish(sm_md_context_t* ctx, unsigned char* output)
{
    CHECK_CTX(ctx);
    return OWN(ctx) ? ctx->md_info->hmac_finish_func(ctx->md_ctx, output)
                    : mbedtls_md_hmac_finish(&ctx->lib, output);
}

int sm_md_hmac_reset(sm_md_context_t* ctx)
{
    CHECK_CTX(ctx);
    return OWN(ctx) ? ctx->md_info->hmac_reset_func(ctx->md_ctx) : mbedtls_md_hmac_reset(&ctx->lib);
}

int sm_md_hmac(const sm_md_info_t* md_info, const unsigned char* key, size_t keylen,
               const unsigned char* input, size_t ilen, unsigned char* output)
{
    if (md_info == NULL)
        return MBEDTLS_ERR_MD_BAD_INPUT_DATA;
    return md_info->lib == NULL ? md_info->hmac_func(key, keylen, input, ilen, output)
                                : mbedtls_md_hmac(md_info->lib, key, keylen, input, ilen, output);
}
