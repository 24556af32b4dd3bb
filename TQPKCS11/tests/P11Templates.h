// Templates of the provider's object classes and key types that every rule
// set accepts, for the tests that create objects.
#ifndef TQ_P11_TEMPLATES_H
#define TQ_P11_TEMPLATES_H

#include "P11Attrs.h"
#include "P11TestUtil.h"

namespace p11test
{
// The other key templates append to these two attributes with Attrs::operator+, which keeps the
// order and does not merge duplicates: adding CKA_CLASS again gives two entries.
inline Attrs Klass(CK_ULONG cls, CK_ULONG keyType)
{
    return {{CKA_CLASS, U(cls)}, {CKA_KEY_TYPE, U(keyType)}};
}
inline Attrs Secret(CK_ULONG keyType, size_t len)
{
    return Klass(CKO_SECRET_KEY, keyType) + Attrs{{CKA_VALUE, N(len)}};
}
// N(256) counts 01 to ff, then writes 01 where the count wraps to zero. The modulus is 2048 bits
// by length only.
inline Attrs RsaPublic()
{
    return Klass(CKO_PUBLIC_KEY, CKK_RSA) +
           Attrs{{CKA_MODULUS, N(256)}, {CKA_PUBLIC_EXPONENT, FromHex("010001")}};
}
// The lengths fit a 1024-bit key with 64-byte CRT parts, but the numbers are counting patterns
// with no RSA relation, and the modulus is not that of RsaPublic().
inline Attrs RsaPrivate()
{
    return Klass(CKO_PRIVATE_KEY, CKK_RSA) +
           Attrs{{CKA_MODULUS, N(128)},          {CKA_PUBLIC_EXPONENT, FromHex("010001")},
                 {CKA_PRIVATE_EXPONENT, N(128)}, {CKA_PRIME_1, N(64)},
                 {CKA_PRIME_2, N(64)},           {CKA_EXPONENT_1, N(64)},
                 {CKA_EXPONENT_2, N(64)},        {CKA_COEFFICIENT, N(64)}};
}
// X counts from 1 to 32 and Y from 40 to 71, so swapped coordinates would show.
inline Attrs Sm2Public()
{
    return Klass(CKO_PUBLIC_KEY, CKK_SM2) + Attrs{{CKA_SM2_CURVE, S("sm2p256v1")},
                                                  {CKA_SM2_X, N(32)},
                                                  {CKA_SM2_Y, N(32, 40)},
                                                  {CKA_SM2_BITS, U(256)}};
}
// D counts from 80 to 111, apart from both coordinates.
inline Attrs Sm2Private()
{
    return Klass(CKO_PRIVATE_KEY, CKK_SM2) + Attrs{{CKA_SM2_CURVE, S("sm2p256v1")},
                                                   {CKA_SM2_X, N(32)},
                                                   {CKA_SM2_Y, N(32, 40)},
                                                   {CKA_SM2_BITS, U(256)},
                                                   {CKA_SM2_D, N(32, 80)}};
}
// Only the prime and subprime lengths vary: Dsa(cls, 128) still has a 64-byte base and a 20-byte
// value.
inline Attrs Dsa(CK_ULONG cls, size_t prime = 64, size_t subprime = 20)
{
    return Klass(cls, CKK_DSA) + Attrs{{CKA_PRIME, N(prime)},
                                       {CKA_SUBPRIME, N(subprime)},
                                       {CKA_BASE, N(64)},
                                       {CKA_VALUE, N(20)}};
}
inline Attrs Dh(CK_ULONG cls)
{
    return Klass(cls, CKK_DH) + Attrs{{CKA_PRIME, N(64)}, {CKA_BASE, N(1)}, {CKA_VALUE, N(64)}};
}
// A ten-byte DER object identifier: tag 06, length 08, eight bytes of content.
inline Attrs EcParams()
{
    return {{CKA_EC_PARAMS, FromHex("06082a8648ce3d030107")}};
}
// 67 bytes is the length of a DER OCTET STRING header (2) and an uncompressed point with 32-byte
// coordinates (65); the content is only the pattern.
inline Attrs EcPublic()
{
    return Klass(CKO_PUBLIC_KEY, CKK_EC) + EcParams() + Attrs{{CKA_EC_POINT, N(67)}};
}
inline Attrs EcPrivate()
{
    return Klass(CKO_PRIVATE_KEY, CKK_EC) + EcParams() + Attrs{{CKA_VALUE, N(32)}};
}
inline Attrs KeaPublic()
{
    return Klass(CKO_PUBLIC_KEY, CKK_KEA) +
           Attrs{
               {CKA_PRIME, N(128)}, {CKA_SUBPRIME, N(20)}, {CKA_BASE, N(128)}, {CKA_VALUE, N(128)}};
}
// Subject and value are pattern bytes, not DER, so nothing can parse them as X.509.
inline Attrs Certificate()
{
    return {{CKA_CLASS, U(CKO_CERTIFICATE)},
            {CKA_CERTIFICATE_TYPE, U(CKC_X_509)},
            {CKA_SUBJECT, N(20)},
            {CKA_VALUE, N(300)}};
}
// No key type applies, so Klass() is not used. The value is 16 characters without a NUL:
// YYYYMMDDhhmmss and two zeros.
inline Attrs Clock()
{
    return {{CKA_CLASS, U(CKO_HW_FEATURE)},
            {CKA_HW_FEATURE_TYPE, U(CKH_CLOCK)},
            {CKA_VALUE, S("2026121512000000")}};
}
}  // namespace p11test

#endif
