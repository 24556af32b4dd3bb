// Key blobs of the system, shared by the token kernel, the software algorithm
// library, the bank interface and the PKCS#11 provider. Numbers are big-endian
// and right-aligned in their fields (a 1024-bit modulus fills the last 128
// bytes of its 256-byte field; a 32-byte SM2 coordinate the last 32 bytes of
// its 64-byte field); the bit length is an unsigned 64-bit word in host order.
#ifndef TQ_KEY_BLOBS_H
#define TQ_KEY_BLOBS_H

#include <stddef.h>
#include <stdint.h>

#define TQ_RSA_MAX_MODULUS_LEN 256
#define TQ_RSA_MAX_PRIME_LEN   128
#define TQ_SM2_FIELD_LEN       64
#define TQ_SM2_COORD_LEN       32

#ifdef __cplusplus
extern "C" {
#endif

typedef struct R_RSA_PUBLIC_KEY
{
    uint64_t bits;
    unsigned char modulus[TQ_RSA_MAX_MODULUS_LEN];
    unsigned char exponent[TQ_RSA_MAX_MODULUS_LEN];
} R_RSA_PUBLIC_KEY;

typedef struct R_RSA_PRIVATE_KEY
{
    uint64_t bits;
    unsigned char modulus[TQ_RSA_MAX_MODULUS_LEN];
    unsigned char publicExponent[TQ_RSA_MAX_MODULUS_LEN];
    unsigned char exponent[TQ_RSA_MAX_MODULUS_LEN];
    unsigned char prime[2][TQ_RSA_MAX_PRIME_LEN];
    unsigned char primeExponent[2][TQ_RSA_MAX_PRIME_LEN];
    unsigned char coefficient[TQ_RSA_MAX_PRIME_LEN];
} R_RSA_PRIVATE_KEY;

typedef struct _SM2PUBLICKEYBLOB
{
    uint64_t BitLen;
    unsigned char XCoordinate[TQ_SM2_FIELD_LEN];
    unsigned char YCoordinate[TQ_SM2_FIELD_LEN];
} _SM2PUBLICKEYBLOB;

typedef struct _SM2KEYPAIRBLOB
{
    uint64_t BitLen;
    unsigned char XCoordinate[TQ_SM2_FIELD_LEN];
    unsigned char YCoordinate[TQ_SM2_FIELD_LEN];
    unsigned char PrivateKey[TQ_SM2_FIELD_LEN];
} _SM2KEYPAIRBLOB;

typedef struct _SM2PRIVATEKEYBLOB
{
    uint64_t BitLen;
    unsigned char PrivateKey[TQ_SM2_FIELD_LEN];
} _SM2PRIVATEKEYBLOB;

#ifdef __cplusplus
}
#endif

// Stored on the key, cached in shared memory and passed between libraries.
#ifdef __cplusplus
#define TQ_BLOB_ASSERT static_assert
#else
#define TQ_BLOB_ASSERT _Static_assert
#endif
TQ_BLOB_ASSERT(sizeof(R_RSA_PUBLIC_KEY) == 520, "R_RSA_PUBLIC_KEY is 520 bytes");
TQ_BLOB_ASSERT(offsetof(R_RSA_PUBLIC_KEY, modulus) == 8, "modulus at 8");
TQ_BLOB_ASSERT(offsetof(R_RSA_PUBLIC_KEY, exponent) == 264, "exponent at 264");
TQ_BLOB_ASSERT(sizeof(R_RSA_PRIVATE_KEY) == 1416, "R_RSA_PRIVATE_KEY is 1416 bytes");
TQ_BLOB_ASSERT(offsetof(R_RSA_PRIVATE_KEY, publicExponent) == 264, "public exponent at 264");
TQ_BLOB_ASSERT(offsetof(R_RSA_PRIVATE_KEY, exponent) == 520, "private exponent at 520");
TQ_BLOB_ASSERT(offsetof(R_RSA_PRIVATE_KEY, prime) == 776, "primes at 776");
TQ_BLOB_ASSERT(offsetof(R_RSA_PRIVATE_KEY, primeExponent) == 1032, "prime exponents at 1032");
TQ_BLOB_ASSERT(offsetof(R_RSA_PRIVATE_KEY, coefficient) == 1288, "coefficient at 1288");
TQ_BLOB_ASSERT(sizeof(_SM2PUBLICKEYBLOB) == 136, "_SM2PUBLICKEYBLOB is 136 bytes");
TQ_BLOB_ASSERT(offsetof(_SM2PUBLICKEYBLOB, XCoordinate) == 8, "X at 8");
TQ_BLOB_ASSERT(offsetof(_SM2PUBLICKEYBLOB, YCoordinate) == 72, "Y at 72");
TQ_BLOB_ASSERT(sizeof(_SM2KEYPAIRBLOB) == 200, "_SM2KEYPAIRBLOB is 200 bytes");
TQ_BLOB_ASSERT(offsetof(_SM2KEYPAIRBLOB, PrivateKey) == 136, "D at 136");
TQ_BLOB_ASSERT(sizeof(_SM2PRIVATEKEYBLOB) == 72, "_SM2PRIVATEKEYBLOB is 72 bytes");
TQ_BLOB_ASSERT(offsetof(_SM2PRIVATEKEYBLOB, PrivateKey) == 8, "D at 8");
#undef TQ_BLOB_ASSERT

#endif
