/*
 * Encoding measures from the inside out and then writes front to back: the length helpers size
 * each nested element, privateKeyInfo allocates exactly the total, and the put functions fill it
 * without bounds checks, so measuring and writing must agree to the byte. Decoding goes the other
 * way, from the outer SEQUENCE inwards, with a Cursor limited to the content of the enclosing
 * element. New attributes collect in Entries and reach the caller's pointers only after the last
 * step that can fail.
 */
#include "der/BerPrivateKey.h"

#include <cstdlib>
#include <cstring>

#include "der/BerCodec.h"

namespace
{
// A complete INTEGER element, so its sizeof (3) is what the length sums add. It serves both as the
// PrivateKeyInfo version and as the version inside RSAPrivateKey.
const CK_BYTE kVersion0[] = {BER_TAG_INTEGER, 0x01, 0x00};

// The element length around a content, or 0 when the content is too long.
CK_ULONG wrapped(CK_ULONG content)
{
    // 0 is free to mean failure because even an empty element takes two bytes. A content of 200
    // bytes needs the header 30 81 C8, giving 203.
    CK_ULONG header = ber_header_length(content);
    return header == 0 ? 0 : header + content;
}

// Must pass before signByte or integerLength touches a component. A null value is accepted only
// with length 0, and the upper limit keeps the later additions from wrapping around.
bool usable(const CK_ATTRIBUTE* a)
{
    return a != nullptr && (a->ulValueLen == 0 || a->pValue != nullptr) &&
           a->ulValueLen <= BER_MAX_CONTENT;
}

// An empty component has no first byte to look at, so the length is tested first.
bool signByte(const CK_ATTRIBUTE* a)
{
    return a->ulValueLen > 0 && (static_cast<const CK_BYTE*>(a->pValue)[0] & 0x80) != 0;
}

// The INTEGER element of a component (DER: 00 in front of a top bit), or 0.
CK_ULONG integerLength(const CK_ATTRIBUTE* a)
{
    // A 128-byte modulus starting with C5 gets a content of 129 and a three-byte header, 132 in
    // all. A component of exactly 16777215 bytes with its top bit set grows past the limit and
    // yields 0.
    return wrapped(a->ulValueLen + (signByte(a) ? 1 : 0));
}

// Writes exactly integerLength(a) bytes and returns the position after them. The sign decision has
// to stay the same in both functions, or the buffer size no longer fits.
CK_BYTE* putInteger(CK_BYTE* p, const CK_ATTRIBUTE* a)
{
    bool sign = signByte(a);
    p = ber_put_header(p, BER_TAG_INTEGER, a->ulValueLen + (sign ? 1 : 0));
    if (sign)
        *p++ = 0x00;
    // An empty component may have a null pValue, which memcpy must not be given even for zero
    // bytes; it is written as 02 00.
    if (a->ulValueLen > 0)
        memcpy(p, a->pValue, a->ulValueLen);
    return p + a->ulValueLen;
}

// The sum of the INTEGER elements of the components, or 0 when one is too
// long or unusable.
CK_ULONG integersLength(const CK_ATTRIBUTE* const* parts, size_t count)
{
    // Eight elements of at most 16777220 bytes stay near 134 million, so the sum fits even a
    // 32-bit CK_ULONG.
    CK_ULONG sum = 0;
    for (size_t i = 0; i < count; ++i)
    {
        if (!usable(parts[i]))
            return 0;
        CK_ULONG n = integerLength(parts[i]);
        if (n == 0)
            return 0;
        sum += n;
    }
    return sum;
}

// Expects parts that integersLength has accepted, since nothing is checked again here.
CK_BYTE* putIntegers(CK_BYTE* p, const CK_ATTRIBUTE* const* parts, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        p = putInteger(p, parts[i]);
    return p;
}

// A PrivateKeyInfo around a private-key element of keyLen bytes, which
// writeKey puts at the position it is given.
template <typename WriteKey>
CK_RV privateKeyInfo(CK_BBOOL length_only, CK_BYTE** out, CK_ULONG* out_len, const CK_BYTE* alg,
                     CK_ULONG alg_len, CK_ULONG keyLen, WriteKey writeKey)
{
    // A length query needs only the identifier's length.
    if (out_len == nullptr || (alg_len > 0 && alg == nullptr && !length_only) ||
        alg_len > BER_MAX_CONTENT)
        return CKR_FUNCTION_FAILED;
    CK_ULONG octet = wrapped(keyLen);
    if (octet == 0)
        return CKR_FUNCTION_FAILED;
    // alg_len counts the whole AlgorithmIdentifier element, header included. With alg_len 15 and
    // keyLen 20 the OCTET STRING takes 22, the content 3 + 15 + 22 = 40 and the total 42.
    CK_ULONG content = sizeof kVersion0 + alg_len + octet;
    CK_ULONG total = wrapped(content);
    if (total == 0)
        return CKR_FUNCTION_FAILED;
    // Answered before out is examined, so a length query may pass a null out.
    if (length_only)
    {
        *out_len = total;
        return CKR_OK;
    }
    if (out == nullptr)
        return CKR_FUNCTION_FAILED;
    CK_BYTE* buf = static_cast<CK_BYTE*>(malloc(total));
    if (buf == nullptr)
        return CKR_HOST_MEMORY;
    CK_BYTE* p = ber_put_header(buf, BER_TAG_SEQUENCE, content);
    memcpy(p, kVersion0, sizeof kVersion0);
    p += sizeof kVersion0;
    if (alg_len > 0)
        memcpy(p, alg, alg_len);
    p += alg_len;
    p = ber_put_header(p, BER_TAG_OCTET_STRING, keyLen);
    // writeKey has to fill exactly keyLen bytes, the rest of the buffer. The outputs are set after
    // it, so a failure above leaves them untouched.
    writeKey(p);
    *out = buf;
    *out_len = total;
    return CKR_OK;
}

// The content of the INTEGER at p within avail bytes, and the bytes after it.
struct Cursor
{
    // p and left move together: left is the number of bytes from p to the end of the enclosing
    // content.
    const CK_BYTE* p;
    CK_ULONG left;

    // Advances only on success. The field length covers header and content, so 02 01 00 moves the
    // cursor by three bytes, onto the next tag.
    CK_RV integer(const CK_BYTE** content, CK_ULONG* len)
    {
        CK_ULONG field = 0;
        CK_RV rv = ber_decode_INTEGER(p, left, content, len, &field);
        if (rv == CKR_OK)
        {
            p += field;
            left -= field;
        }
        return rv;
    }
};

// The INTEGERs that must lie one after another within the cursor's bytes.
CK_RV walkIntegers(Cursor c, int count)
{
    // The cursor came by value, so the caller can check a run of INTEGERs here and then read it
    // again from the same start.
    for (int i = 0; i < count; ++i)
    {
        CK_RV rv = c.integer(nullptr, nullptr);
        if (rv != CKR_OK)
            return rv;
    }
    return CKR_OK;
}

// A PrivateKeyInfo whose AlgorithmIdentifier content begins with the OID
// element: the rest of that content (the parameters) and the private key.
// The OID is compared only where the identifier holds all of it.
CK_RV keyWithAlgorithm(const CK_BYTE* data, CK_ULONG data_len, const CK_BYTE* oid, CK_ULONG oidLen,
                       Cursor* params, Cursor* key)
{
    const CK_BYTE* alg = nullptr;
    const CK_BYTE* k = nullptr;
    CK_ULONG algLen = 0, keyLen = 0;
    CK_RV rv = ber_decode_PrivateKeyInfo(data, data_len, &alg, &algLen, &k, &keyLen);
    if (rv != CKR_OK)
        return rv;
    // The length test keeps memcmp inside the identifier. The comparison includes the OID's tag
    // and length bytes, so a longer OID with the same beginning does not match.
    if (algLen < oidLen || memcmp(alg, oid, oidLen) != 0)
        return CKR_FUNCTION_FAILED;
    *params = Cursor{alg + oidLen, algLen - oidLen};
    *key = Cursor{k, keyLen};
    return CKR_OK;
}

// Entries of the INTEGERs read by a cursor, all or none.
template <size_t N>
class Entries
{
public:
    // Frees what release has not handed over, which covers a read that stopped halfway.
    ~Entries()
    {
        for (attr_entry* e : m_entries)
            free_attribute_wiped(e);
    }

    // Stops at the first failure; entries built until then stay in m_entries for the destructor.
    CK_RV read(Cursor c, const CK_ATTRIBUTE_TYPE (&types)[N])
    {
        for (size_t i = 0; i < N; ++i)
        {
            const CK_BYTE* v = nullptr;
            CK_ULONG len = 0;
            CK_RV rv = c.integer(&v, &len);
            if (rv == CKR_OK)
                rv = build_attribute(types[i], v, len, &m_entries[i]);
            if (rv != CKR_OK)
                return rv;
        }
        return CKR_OK;
    }

    // Has no way to fail, so it belongs after the last fallible step. Clearing each slot passes
    // ownership to the caller and keeps the destructor from freeing the entry.
    void release(attr_entry** const (&out)[N])
    {
        for (size_t i = 0; i < N; ++i)
        {
            *out[i] = m_entries[i];
            m_entries[i] = nullptr;
        }
    }

private:
    // Starts as nulls, so slots that read never reached hold no stray pointer.
    attr_entry* m_entries[N] = {};
};

// Checked before decoding because release writes through these pointers untested.
template <size_t N>
bool allGiven(attr_entry** const (&out)[N])
{
    for (attr_entry** o : out)
        if (o == nullptr)
            return false;
    return true;
}
}  // namespace

// algorithm_id is the complete element with its SEQUENCE header, whereas the decoder returns only
// its content; that result cannot be passed back here as it is.
CK_RV ber_encode_PrivateKeyInfo(CK_BBOOL length_only, CK_BYTE** data, CK_ULONG* data_len,
                                const CK_BYTE* algorithm_id, CK_ULONG algorithm_id_len,
                                const CK_BYTE* priv_key, CK_ULONG priv_key_len)
{
    if (priv_key_len > 0 && priv_key == nullptr)
        return CKR_FUNCTION_FAILED;
    return privateKeyInfo(length_only, data, data_len, algorithm_id, algorithm_id_len, priv_key_len,
                          [&](CK_BYTE* p)
                          {
                              if (priv_key_len > 0)
                                  memcpy(p, priv_key, priv_key_len);
                          });
}

CK_RV ber_decode_PrivateKeyInfo(const CK_BYTE* data, CK_ULONG data_len,
                                const CK_BYTE** algorithm_id, CK_ULONG* alg_len,
                                const CK_BYTE** priv_key, CK_ULONG* priv_key_len)
{
    if (data == nullptr || data_len == 0)
        return CKR_FUNCTION_FAILED;
    const CK_BYTE* seq = nullptr;
    CK_ULONG seqLen = 0;
    CK_RV rv = ber_decode_SEQUENCE(data, data_len, &seq, &seqLen, nullptr);
    if (rv != CKR_OK)
        return rv;
    Cursor c = {seq, seqLen};
    // Read only to move the cursor past it; the value is not compared.
    const CK_BYTE* version = nullptr;
    CK_ULONG versionLen = 0;
    if ((rv = c.integer(&version, &versionLen)) != CKR_OK)
        return rv;
    const CK_BYTE* alg = nullptr;
    CK_ULONG algLen = 0, algField = 0;
    if ((rv = ber_decode_SEQUENCE(c.p, c.left, &alg, &algLen, &algField)) != CKR_OK)
        return rv;
    const CK_BYTE* key = nullptr;
    CK_ULONG keyLen = 0;
    // The cursor still stands on the AlgorithmIdentifier, so algField skips it here.
    rv = ber_decode_OCTET_STRING(c.p + algField, c.left - algField, &key, &keyLen, nullptr);
    if (rv != CKR_OK)
        return rv;
    // Outputs are written once all three elements have decoded, and a null output is skipped. The
    // pointers refer into data and live no longer than it.
    if (algorithm_id != nullptr)
        *algorithm_id = alg;
    if (alg_len != nullptr)
        *alg_len = algLen;
    if (priv_key != nullptr)
        *priv_key = key;
    if (priv_key_len != nullptr)
        *priv_key_len = keyLen;
    return CKR_OK;
}

CK_RV ber_encode_RSAPrivateKey(CK_BBOOL length_only, CK_BYTE** data, CK_ULONG* data_len,
                               const CK_ATTRIBUTE* modulus, const CK_ATTRIBUTE* publ_exp,
                               const CK_ATTRIBUTE* priv_exp, const CK_ATTRIBUTE* prime1,
                               const CK_ATTRIBUTE* prime2, const CK_ATTRIBUTE* exponent1,
                               const CK_ATTRIBUTE* exponent2, const CK_ATTRIBUTE* coeff)
{
    // The order is that of the encoding and must match the types and out arrays of the decoder.
    const CK_ATTRIBUTE* const parts[] = {modulus, publ_exp,  priv_exp,  prime1,
                                         prime2,  exponent1, exponent2, coeff};
    CK_ULONG ints = integersLength(parts, 8);
    if (ints == 0)
        return CKR_FUNCTION_FAILED;
    // Components totalling 600 bytes give a content of 603, and with a four-byte header a key of
    // 607, which becomes the OCTET STRING content.
    CK_ULONG content = sizeof kVersion0 + ints;
    CK_ULONG key = wrapped(content);
    if (key == 0)
        return CKR_FUNCTION_FAILED;
    return privateKeyInfo(length_only, data, data_len, ber_AlgIdRSAEncryption,
                          ber_AlgIdRSAEncryptionLen, key,
                          [&](CK_BYTE* p)
                          {
                              p = ber_put_header(p, BER_TAG_SEQUENCE, content);
                              memcpy(p, kVersion0, sizeof kVersion0);
                              putIntegers(p + sizeof kVersion0, parts, 8);
                          });
}

CK_RV ber_decode_RSAPrivateKey(const CK_BYTE* data, CK_ULONG data_len, attr_entry** modulus,
                               attr_entry** publ_exp, attr_entry** priv_exp, attr_entry** prime1,
                               attr_entry** prime2, attr_entry** exponent1, attr_entry** exponent2,
                               attr_entry** coeff)
{
    // Runs parallel to out: entry i gets types[i] and goes to out[i].
    static const CK_ATTRIBUTE_TYPE types[8] = {
        CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1,
        CKA_PRIME_2, CKA_EXPONENT_1,      CKA_EXPONENT_2,       CKA_COEFFICIENT};
    attr_entry** const out[8] = {modulus, publ_exp,  priv_exp,  prime1,
                                 prime2,  exponent1, exponent2, coeff};
    if (!allGiven(out))
        return CKR_FUNCTION_FAILED;
    // The parameters of rsaEncryption are not looked at.
    Cursor params = {}, key = {};
    CK_RV rv =
        keyWithAlgorithm(data, data_len, ber_rsaEncryption, ber_rsaEncryptionLen, &params, &key);
    if (rv != CKR_OK)
        return rv;
    const CK_BYTE* seq = nullptr;
    CK_ULONG seqLen = 0;
    if ((rv = ber_decode_SEQUENCE(key.p, key.left, &seq, &seqLen, nullptr)) != CKR_OK)
        return rv;
    // Version and the eight components must all lie within the SEQUENCE
    // before any entry is built.
    if ((rv = walkIntegers(Cursor{seq, seqLen}, 9)) != CKR_OK)
        return rv;
    Cursor c = {seq, seqLen};
    // Steps over the version. The result can be ignored because walkIntegers has just read the
    // same bytes.
    c.integer(nullptr, nullptr);
    Entries<8> entries;
    if ((rv = entries.read(c, types)) != CKR_OK)
        return rv;
    entries.release(out);
    return CKR_OK;
}

// The three parameters go into the AlgorithmIdentifier, and the private value alone, without a
// SEQUENCE, fills the OCTET STRING.
CK_RV ber_encode_DSAPrivateKey(CK_BBOOL length_only, CK_BYTE** data, CK_ULONG* data_len,
                               const CK_ATTRIBUTE* prime, const CK_ATTRIBUTE* subprime,
                               const CK_ATTRIBUTE* base, const CK_ATTRIBUTE* priv_key)
{
    const CK_ATTRIBUTE* const params[] = {prime, subprime, base};
    CK_ULONG ints = integersLength(params, 3);
    if (ints == 0 || !usable(priv_key))
        return CKR_FUNCTION_FAILED;
    CK_ULONG paramSeq = wrapped(ints);
    if (paramSeq == 0)
        return CKR_FUNCTION_FAILED;
    CK_ULONG algContent = ber_idDSALen + paramSeq;
    CK_ULONG key = integerLength(priv_key);
    // Bounding algContent here ensures that wrapped(algContent) below is not 0.
    if (key == 0 || algContent > BER_MAX_CONTENT)
        return CKR_FUNCTION_FAILED;
    // The AlgorithmIdentifier holds only public values.
    CK_BYTE* alg = nullptr;
    CK_ULONG algLen = wrapped(algContent);
    // For a length query alg stays null, which privateKeyInfo accepts as it then needs only
    // algLen.
    if (!length_only)
    {
        alg = static_cast<CK_BYTE*>(malloc(algLen));
        if (alg == nullptr)
            return CKR_HOST_MEMORY;
        CK_BYTE* p = ber_put_header(alg, BER_TAG_SEQUENCE, algContent);
        memcpy(p, ber_idDSA, ber_idDSALen);
        p = ber_put_header(p + ber_idDSALen, BER_TAG_SEQUENCE, ints);
        putIntegers(p, params, 3);
    }
    CK_RV rv = privateKeyInfo(length_only, data, data_len, alg, algLen, key,
                              [&](CK_BYTE* p) { putInteger(p, priv_key); });
    // privateKeyInfo has copied the identifier into its own buffer. After a length query this
    // frees null, which does nothing.
    free(alg);
    return rv;
}

CK_RV ber_decode_DSAPrivateKey(const CK_BYTE* data, CK_ULONG data_len, attr_entry** prime,
                               attr_entry** subprime, attr_entry** base, attr_entry** priv_key)
{
    static const CK_ATTRIBUTE_TYPE paramTypes[3] = {CKA_PRIME, CKA_SUBPRIME, CKA_BASE};
    static const CK_ATTRIBUTE_TYPE keyType[1] = {CKA_VALUE};
    attr_entry** const paramOut[3] = {prime, subprime, base};
    attr_entry** const keyOut[1] = {priv_key};
    if (!allGiven(paramOut) || !allGiven(keyOut))
        return CKR_FUNCTION_FAILED;
    Cursor alg = {}, key = {};
    CK_RV rv = keyWithAlgorithm(data, data_len, ber_idDSA, ber_idDSALen, &alg, &key);
    if (rv != CKR_OK)
        return rv;
    const CK_BYTE* params = nullptr;
    CK_ULONG paramsLen = 0;
    if ((rv = ber_decode_SEQUENCE(alg.p, alg.left, &params, &paramsLen, nullptr)) != CKR_OK)
        return rv;
    if ((rv = walkIntegers(Cursor{params, paramsLen}, 3)) != CKR_OK)
        return rv;
    Entries<3> paramEntries;
    Entries<1> keyEntry;
    if ((rv = paramEntries.read(Cursor{params, paramsLen}, paramTypes)) != CKR_OK)
        return rv;
    // If this fails, the destructor of paramEntries frees the three parameters already built.
    if ((rv = keyEntry.read(key, keyType)) != CKR_OK)
        return rv;
    // Both releases wait until both reads have succeeded, so the caller gets four entries or none.
    paramEntries.release(paramOut);
    keyEntry.release(keyOut);
    return CKR_OK;
}
