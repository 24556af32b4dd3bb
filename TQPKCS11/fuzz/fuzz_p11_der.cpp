// libFuzzer target of the provider's DER readers, each given the whole input:
// the element decoders, PrivateKeyInfo, the RSA and DSA private keys and the
// CFCA envelope in its RSA and SM2 forms. Every pointer a decoder gives back
// must lie within the input, and a key that decodes must come back with the
// same components after it is encoded again.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "der/BerCodec.h"
#include "der/BerPrivateKey.h"
#include "der/CfcaEnvelope.h"

namespace
{
void check(bool ok)
{
    if (!ok)
        abort();
}

const CK_BYTE* g_begin;
const CK_BYTE* g_end;

void inside(const CK_BYTE* p, CK_ULONG len)
{
    check(p >= g_begin && p <= g_end && len <= static_cast<CK_ULONG>(g_end - p));
}

typedef CK_RV (*Decoder)(const CK_BYTE*, CK_ULONG, const CK_BYTE**, CK_ULONG*, CK_ULONG*);

void elements(const CK_BYTE* data, CK_ULONG size)
{
    const Decoder decoders[] = {ber_decode_INTEGER, ber_decode_OCTET_STRING, ber_decode_SEQUENCE,
                                ber_decode_OBJECT_IDENTIFIER};
    for (Decoder d : decoders)
    {
        const CK_BYTE* content = nullptr;
        CK_ULONG len = 0, field = 0;
        if (d(data, size, &content, &len, &field) != CKR_OK)
            continue;
        check(field <= size);
        inside(content, len);
        check(content + len == data + field);
    }
    // The declared length of a BIT STRING counts the unused-bits octet before
    // the bits.
    const CK_BYTE* bits = nullptr;
    CK_ULONG declared = 0, field = 0;
    if (pass_bit_string(data, size, &bits, &declared, &field) == CKR_OK)
    {
        check(declared >= 1 && field <= size);
        inside(bits, declared - 1);
        check(bits + declared - 1 == data + field);
    }
}

struct Entries
{
    attr_entry* e[8] = {};
    ~Entries()
    {
        for (attr_entry* a : e)
            free_attribute_wiped(a);
    }
};

// What an INTEGER content becomes after it is encoded again: DER's sign byte
// in front of a top bit.
bool sameAfterEncoding(const attr_entry* before, const attr_entry* after)
{
    const CK_BYTE* b = static_cast<const CK_BYTE*>(before->pValue);
    const CK_BYTE* a = static_cast<const CK_BYTE*>(after->pValue);
    bool sign = before->ulValueLen > 0 && (b[0] & 0x80);
    if (after->ulValueLen != before->ulValueLen + (sign ? 1 : 0) || after->type != before->type)
        return false;
    if (sign && a[0] != 0)
        return false;
    return before->ulValueLen == 0 || memcmp(a + (sign ? 1 : 0), b, before->ulValueLen) == 0;
}

void rsaKey(const CK_BYTE* data, CK_ULONG size)
{
    Entries k;
    attr_entry** e = k.e;
    if (ber_decode_RSAPrivateKey(data, size, &e[0], &e[1], &e[2], &e[3], &e[4], &e[5], &e[6],
                                 &e[7]) != CKR_OK)
        return;
    CK_ULONG queried = 0, len = 0;
    CK_BYTE* der = nullptr;
    if (ber_encode_RSAPrivateKey(CK_TRUE, nullptr, &queried, e[0], e[1], e[2], e[3], e[4], e[5],
                                 e[6], e[7]) != CKR_OK)
        return;  // a component of 16777215 bytes with its top bit set
    check(ber_encode_RSAPrivateKey(CK_FALSE, &der, &len, e[0], e[1], e[2], e[3], e[4], e[5], e[6],
                                   e[7]) == CKR_OK);
    check(len == queried);
    Entries again;
    attr_entry** f = again.e;
    check(ber_decode_RSAPrivateKey(der, len, &f[0], &f[1], &f[2], &f[3], &f[4], &f[5], &f[6],
                                   &f[7]) == CKR_OK);
    for (int i = 0; i < 8; ++i)
        check(sameAfterEncoding(e[i], f[i]));
    free(der);
}

void dsaKey(const CK_BYTE* data, CK_ULONG size)
{
    Entries k;
    attr_entry** e = k.e;
    if (ber_decode_DSAPrivateKey(data, size, &e[0], &e[1], &e[2], &e[3]) != CKR_OK)
        return;
    CK_ULONG queried = 0, len = 0;
    CK_BYTE* der = nullptr;
    if (ber_encode_DSAPrivateKey(CK_TRUE, nullptr, &queried, e[0], e[1], e[2], e[3]) != CKR_OK)
        return;
    check(ber_encode_DSAPrivateKey(CK_FALSE, &der, &len, e[0], e[1], e[2], e[3]) == CKR_OK);
    check(len == queried);
    Entries again;
    attr_entry** f = again.e;
    check(ber_decode_DSAPrivateKey(der, len, &f[0], &f[1], &f[2], &f[3]) == CKR_OK);
    for (int i = 0; i < 4; ++i)
        check(sameAfterEncoding(e[i], f[i]));
    free(der);
}

void privateKeyInfo(const CK_BYTE* data, CK_ULONG size)
{
    const CK_BYTE *alg = nullptr, *key = nullptr;
    CK_ULONG algLen = 0, keyLen = 0;
    if (ber_decode_PrivateKeyInfo(data, size, &alg, &algLen, &key, &keyLen) != CKR_OK)
        return;
    inside(alg, algLen);
    inside(key, keyLen);
    check(alg + algLen <= key);
}

void cfca(const CK_BYTE* data, CK_ULONG size)
{
    const CK_BYTE* p[4] = {};
    CK_ULONG len[4] = {};
    if (ber_decode_EVPPrivateKey_CFCA(data, size, &p[0], &len[0], &p[1], &len[1], &p[2], &len[2],
                                      &p[3], &len[3]) == CKR_OK)
        for (int i = 0; i < 4; ++i)
        {
            inside(p[i], len[i]);
            check(i == 0 || p[i - 1] + len[i - 1] <= p[i]);
        }
    const CK_BYTE* ct = nullptr;
    CK_ULONG ctLen = 0;
    if (ber_decode_SM2Envelope_CFCA(data, size, &ct, &ctLen) == CKR_OK)
    {
        check(ct == data + 3 && ctLen == data[2] && ctLen >= CFCA_SM2_MIN_CIPHERTEXT);
        inside(ct, ctLen);
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A copy of exactly the input's length, so that a read past it is seen.
    std::vector<CK_BYTE> in(data, data + size);
    const CK_BYTE* p = in.empty() ? nullptr : in.data();
    CK_ULONG n = static_cast<CK_ULONG>(size);
    g_begin = p;
    g_end = p + size;
    elements(p, n);
    privateKeyInfo(p, n);
    rsaKey(p, n);
    dsaKey(p, n);
    cfca(p, n);
    return 0;
}
