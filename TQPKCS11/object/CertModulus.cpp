/*
 * Walks a DER certificate down to its public key and copies out the RSA modulus or the EC point's
 * coordinates. Each Cursor::take hands back a cursor over one element's contents and moves its own
 * past that element, so the fields have to be taken in the order the certificate holds them. The
 * cursors point into the caller's DER and nothing is allocated. The certificate's signature is not
 * checked.
 */
#include "object/CertModulus.h"

#include <cstring>

#include "der/BerCodec.h"

namespace
{
// id-ecPublicKey 1.2.840.10045.2.1 as an element.
const CK_BYTE kEcPublicKey[] = {0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
const CK_BYTE kExplicitVersion = 0xA0;
const CK_ULONG kEcPointLen = 65;

typedef CK_RV (*Decoder)(const CK_BYTE*, CK_ULONG, const CK_BYTE**, CK_ULONG*, CK_ULONG*);

// A cursor over the contents of one element.
struct Cursor
{
    const CK_BYTE* p;
    CK_ULONG left;

    // The next element of the decoder's tag: its contents, and the cursor
    // past it.
    bool take(Decoder d, Cursor* contents)
    {
        const CK_BYTE* c = nullptr;
        CK_ULONG n = 0, field = 0;
        if (d(p, left, &c, &n, &field) != CKR_OK)
            return false;
        if (contents != nullptr)
            *contents = {c, n};
        // Moves by the whole element, tag and length bytes included: 02 01 05 has n 1 and field 3.
        p += field;
        left -= field;
        return true;
    }
    bool skip(Decoder d) { return take(d, nullptr); }
};

bool copyOut(const CK_BYTE* v, CK_ULONG n, CK_BYTE* out, CK_ULONG* len)
{
    if (n > *len)
        return false;
    if (n > 0)
        memcpy(out, v, n);
    *len = n;
    return true;
}
}  // namespace

CK_BBOOL cert_x509_get_modulus(const CK_BYTE* der, CK_ULONG der_len, CK_BYTE* out, CK_ULONG* len)
{
    if (der == nullptr || out == nullptr || len == nullptr)
        return CK_FALSE;
    Cursor whole = {der, der_len}, cert, tbs;
    if (!whole.take(ber_decode_SEQUENCE, &cert) || !cert.take(ber_decode_SEQUENCE, &tbs))
        return CK_FALSE;
    // [0] EXPLICIT version, with a one-byte length, and the INTEGER in it;
    // a version-1 certificate leaves it out (DEFAULT v1).
    if (tbs.left >= 1 && tbs.p[0] == kExplicitVersion)
    {
        // The first test keeps tbs.left - 2 from wrapping. A0 03 02 01 02 gives a versionLen of 3,
        // and the cursor then moves on by 5.
        if (tbs.left < 2 || tbs.p[1] >= 0x80 || tbs.p[1] > tbs.left - 2)
            return CK_FALSE;
        const CK_ULONG versionLen = tbs.p[1];
        Cursor version = {tbs.p + 2, versionLen};
        if (!version.skip(ber_decode_INTEGER))
            return CK_FALSE;
        tbs.p += 2 + versionLen;
        tbs.left -= 2 + versionLen;
    }
    // serialNumber, signature, issuer, validity, subject.
    if (!tbs.skip(ber_decode_INTEGER))
        return CK_FALSE;
    for (int i = 0; i < 4; ++i)
        if (!tbs.skip(ber_decode_SEQUENCE))
            return CK_FALSE;
    Cursor spki, algorithm, oid;
    if (!tbs.take(ber_decode_SEQUENCE, &spki) || !spki.take(ber_decode_SEQUENCE, &algorithm))
        return CK_FALSE;
    // Kept from before the take, because the known identifiers are compared as whole elements:
    // id-ecPublicKey is 9 bytes, 2 of tag and length and 7 of contents.
    const CK_BYTE* oidElement = algorithm.p;
    if (!algorithm.take(ber_decode_OBJECT_IDENTIFIER, &oid))
        return CK_FALSE;
    const CK_ULONG oidField = static_cast<CK_ULONG>(algorithm.p - oidElement);
    const CK_BYTE* bits = nullptr;
    CK_ULONG declared = 0, field = 0;
    if (pass_bit_string(spki.p, spki.left, &bits, &declared, &field) != CKR_OK)
        return CK_FALSE;
    Cursor key = {bits, declared - 1};
    if (oidField == ber_rsaEncryptionLen && memcmp(oidElement, ber_rsaEncryption, oidField) == 0)
    {
        Cursor rsa, modulus;
        if (!key.take(ber_decode_SEQUENCE, &rsa) || !rsa.take(ber_decode_INTEGER, &modulus))
            return CK_FALSE;
        // DER puts a zero byte before a positive number whose top bit is set: a 2048-bit modulus
        // has 257 bytes of contents and leaves here as 256.
        if (modulus.left > 0 && modulus.p[0] == 0)
        {
            ++modulus.p;
            --modulus.left;
        }
        // An empty modulus is no key to pair with.
        if (modulus.left == 0)
            return CK_FALSE;
        return copyOut(modulus.p, modulus.left, out, len) ? CK_TRUE : CK_FALSE;
    }
    if (oidField == sizeof kEcPublicKey && memcmp(oidElement, kEcPublicKey, oidField) == 0)
    {
        // The length is tested first, so that p[0] is there to read. The curve in the algorithm's
        // parameters is not looked at.
        if (key.left != kEcPointLen || key.p[0] != 0x04)
            return CK_FALSE;
        return copyOut(key.p + 1, kEcPointLen - 1, out, len) ? CK_TRUE : CK_FALSE;
    }
    // *len still holds the room here, so TRUE alone does not tell a caller that a key was written.
    return CK_TRUE;
}
