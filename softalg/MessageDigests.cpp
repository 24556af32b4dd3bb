/*
 * Binds seven hash algorithms to the shared template CHashDigest and hands out objects of them.
 * Each traits struct gives the template a context type, an id, a digest length and static
 * functions of one common shape, so these calls are resolved at compile time. The digest classes
 * add nothing to their template base, and callers reach them through the New functions as
 * MessageDigest pointers. Every object holds its own context, so two digests can run side by side.
 */
#include "MessageDigests.h"

#include <mbedtls/md2.h>
#include <mbedtls/md4.h>
#include <mbedtls/md5.h>
#include <mbedtls/sha1.h>
#include <mbedtls/sha256.h>
#include <mbedtls/sha512.h>

#include "TQAlgIds.h"
#include "digest_middle.h"
#include "sha_accel.h"

namespace
{
// startsExpr is an expression and not a function name, because the SHA-2 starts calls take a
// second argument; it is pasted into Starts and must therefore call its context c. prefix builds
// the init and free names, so mbedtls_md5 becomes mbedtls_md5_init. Update and Finish pass the int
// result on, and CHashDigest takes 0 as success.
#define TQ_HASH_TRAITS(Name, ctxType, prefix, id, len, startsExpr, update, finish, middle)      \
    struct Name                                                                                 \
    {                                                                                           \
        typedef ctxType Context;                                                                \
        static const unsigned long kHashId = id;                                                \
        static const unsigned long kDigestLen = len;                                            \
        static void Init(Context* c) { prefix##_init(c); }                                      \
        static void Free(Context* c) { prefix##_free(c); }                                      \
        static int Starts(Context* c) { return startsExpr; }                                    \
        static int Update(Context* c, const unsigned char* in, size_t n)                        \
        {                                                                                       \
            return update(c, in, n);                                                            \
        }                                                                                       \
        static int Finish(Context* c, unsigned char* out) { return finish(c, out); }            \
        static void Middle(Context* c, const unsigned char* in, size_t n, unsigned char* state, \
                           unsigned long* remain)                                               \
        {                                                                                       \
            middle(c, in, n, state, remain);                                                    \
        }                                                                                       \
    };

// SHA-384 and SHA-512 share a context type and differ in the last argument of the starts call, 1
// or 0; the 0 for SHA-256 likewise keeps it from running SHA-224. The functions of a row all work
// on that row's context type, so update and finish have to be changed together.
TQ_HASH_TRAITS(Md2Traits, mbedtls_md2_context, mbedtls_md2, TQ_ALG_MD2, 16,
               mbedtls_md2_starts_ret(c), mbedtls_md2_update_ret, mbedtls_md2_finish_ret,
               md2_update_middle)
TQ_HASH_TRAITS(Md4Traits, mbedtls_md4_context, mbedtls_md4, TQ_ALG_MD4, 16,
               mbedtls_md4_starts_ret(c), mbedtls_md4_update_ret, mbedtls_md4_finish_ret,
               md4_update_middle)
TQ_HASH_TRAITS(Md5Traits, mbedtls_md5_context, mbedtls_md5, TQ_ALG_MD5, 16,
               mbedtls_md5_starts_ret(c), mbedtls_md5_update_ret, mbedtls_md5_finish_ret,
               md5_update_middle)
TQ_HASH_TRAITS(Sha1Traits, mbedtls_sha1_context, mbedtls_sha1, TQ_ALG_SHA1, 20,
               mbedtls_sha1_starts_ret(c), sha1_accel_update, sha1_accel_finish, sha1_update_middle)
TQ_HASH_TRAITS(Sha256Traits, mbedtls_sha256_context, mbedtls_sha256, TQ_ALG_SHA256, 32,
               mbedtls_sha256_starts_ret(c, 0), sha256_accel_update, sha256_accel_finish,
               sha256_update_middle)
TQ_HASH_TRAITS(Sha384Traits, mbedtls_sha512_context, mbedtls_sha512, TQ_ALG_SHA384, 48,
               mbedtls_sha512_starts_ret(c, 1), mbedtls_sha512_update_ret,
               mbedtls_sha512_finish_ret, sha512_update_middle)
TQ_HASH_TRAITS(Sha512Traits, mbedtls_sha512_context, mbedtls_sha512, TQ_ALG_SHA512, 64,
               mbedtls_sha512_starts_ret(c, 0), mbedtls_sha512_update_ret,
               mbedtls_sha512_finish_ret, sha512_update_middle)
#undef TQ_HASH_TRAITS
}  // namespace

class MD2 : public CHashDigest<Md2Traits>
{
};
class MD4 : public CHashDigest<Md4Traits>
{
};
class MD5 : public CHashDigest<Md5Traits>
{
};
class SHA1 : public CHashDigest<Sha1Traits>
{
};
class SHA256 : public CHashDigest<Sha256Traits>
{
};
class SHA384 : public CHashDigest<Sha384Traits>
{
};
class SHA512 : public CHashDigest<Sha512Traits>
{
};

// Here and in the functions below, the caller owns the object and can delete it through the base
// pointer, whose destructor is virtual. new throws when memory runs out, so null is not returned.
MessageDigest* NewMD2()
{
    return new MD2();
}
MessageDigest* NewMD4()
{
    return new MD4();
}
MessageDigest* NewMD5()
{
    return new MD5();
}
MessageDigest* NewSHA1()
{
    return new SHA1();
}
MessageDigest* NewSHA256()
{
    return new SHA256();
}
MessageDigest* NewSHA384()
{
    return new SHA384();
}
MessageDigest* NewSHA512()
{
    return new SHA512();
}
