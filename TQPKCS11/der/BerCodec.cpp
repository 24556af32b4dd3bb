/*
 * Writes and reads single BER elements of tag, length and content, and holds ready-made encodings
 * of algorithm identifiers. The typed encoders and decoders only choose a tag and pass on to one
 * shared encode and one shared decode. Encoding allocates a new buffer that the caller must free,
 * while decoding copies nothing and returns pointers into the caller's bytes. Lengths take at most
 * three bytes after the length prefix in both directions, and nested structures are handled one
 * level per call.
 */
#include "der/BerCodec.h"

#include <cstdlib>
#include <cstring>

// rsaEncryption 1.2.840.113549.1.1.1 and id-dsa 1.2.840.10040.4.1.
#define OID_RSA_ENCRYPTION 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01

// The length 0x0D is 13: the 11 bytes of the OID macro plus the two bytes 0x05, 0x00. The bare OID
// below uses the same macro, so the two stay equal.
const CK_BYTE ber_AlgIdRSAEncryption[] = {0x30, 0x0D, OID_RSA_ENCRYPTION, 0x05, 0x00};
const CK_ULONG ber_AlgIdRSAEncryptionLen = sizeof(ber_AlgIdRSAEncryption);
const CK_BYTE ber_rsaEncryption[] = {OID_RSA_ENCRYPTION};
const CK_ULONG ber_rsaEncryptionLen = sizeof(ber_rsaEncryption);
const CK_BYTE ber_idDSA[] = {0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x38, 0x04, 0x01};
const CK_ULONG ber_idDSALen = sizeof(ber_idDSA);

// In these digest arrays the second byte counts everything after it, so it must change with the
// OID; here 0x0C is 12, a 10-byte OID element plus the two closing bytes.
const CK_BYTE ber_AlgMd2[] = {0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48,
                              0x86, 0xF7, 0x0D, 0x02, 0x02, 0x05, 0x00};
const CK_ULONG ber_AlgMd2Len = sizeof(ber_AlgMd2);
const CK_BYTE ber_AlgMd5[] = {0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48,
                              0x86, 0xF7, 0x0D, 0x02, 0x05, 0x05, 0x00};
const CK_ULONG ber_AlgMd5Len = sizeof(ber_AlgMd5);
const CK_BYTE ber_AlgSha1[] = {0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00};
const CK_ULONG ber_AlgSha1Len = sizeof(ber_AlgSha1);
const CK_BYTE ber_AlgSha256[] = {0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00};
const CK_ULONG ber_AlgSha256Len = sizeof(ber_AlgSha256);
const CK_BYTE ber_AlgSha384[] = {0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                 0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00};
const CK_ULONG ber_AlgSha384Len = sizeof(ber_AlgSha384);
const CK_BYTE ber_AlgSha512[] = {0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                 0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00};
const CK_ULONG ber_AlgSha512Len = sizeof(ber_AlgSha512);

// Size of tag plus length field for a given content length: 127 gives 2, 128 gives 3, 256 gives 4
// and 65536 gives 5. 0 means too long to encode, and callers must test for it.
CK_ULONG ber_header_length(CK_ULONG len)
{
    if (len < 0x80)
        return 2;
    if (len < 0x100)
        return 3;
    if (len < 0x10000)
        return 4;
    if (len <= BER_MAX_CONTENT)
        return 5;
    return 0;
}

// Returns the position just after the header, where the content goes. The caller provides
// ber_header_length(len) bytes and a len for which that is not 0, since 2 is subtracted from it.
CK_BYTE* ber_put_header(CK_BYTE* out, CK_BYTE tag, CK_ULONG len)
{
    *out++ = tag;
    // What remains after the tag and the first length byte is the number of extra length bytes; 0
    // selects the short form.
    CK_ULONG bytes = ber_header_length(len) - 2;
    if (bytes == 0)
    {
        *out++ = static_cast<CK_BYTE>(len);
        return out;
    }
    *out++ = static_cast<CK_BYTE>(0x80 | bytes);
    // Most significant byte first: len 300 (0x12C) has two extra bytes and is written as 0x82,
    // 0x01, 0x2C.
    for (CK_ULONG i = bytes; i > 0; --i)
        *out++ = static_cast<CK_BYTE>(len >> (8 * (i - 1)));
    return out;
}

namespace
{
// One element of tag, length and an optional leading byte before the content.
CK_RV encode(CK_BYTE tag, bool signByte, CK_BBOOL length_only, CK_BYTE** out, CK_ULONG* out_len,
             const CK_BYTE* data, CK_ULONG data_len)
{
    if (out_len == nullptr || (data_len > 0 && data == nullptr))
        return CKR_FUNCTION_FAILED;
    // Checked before the sign byte is added, so the addition cannot wrap. A data_len of exactly
    // BER_MAX_CONTENT with a sign byte passes here and is caught by the zero header below.
    if (data_len > BER_MAX_CONTENT)
        return CKR_FUNCTION_FAILED;
    CK_ULONG content = data_len + (signByte ? 1 : 0);
    CK_ULONG header = ber_header_length(content);
    if (header == 0)
        return CKR_FUNCTION_FAILED;
    // A length query needs neither out nor an allocation, and its result equals what the real call
    // stores.
    if (length_only)
    {
        *out_len = header + content;
        return CKR_OK;
    }
    if (out == nullptr)
        return CKR_FUNCTION_FAILED;
    // Sized exactly, header plus content. The outputs are set only after the element is complete,
    // so a failure leaves them unchanged.
    CK_BYTE* element = static_cast<CK_BYTE*>(malloc(header + content));
    if (element == nullptr)
        return CKR_HOST_MEMORY;
    CK_BYTE* p = ber_put_header(element, tag, content);
    if (signByte)
        *p++ = 0x00;
    if (data_len > 0)
        memcpy(p, data, data_len);
    *out = element;
    *out_len = header + content;
    return CKR_OK;
}

// Reads the header of an element of the given tag that must lie within avail
// bytes.
CK_RV decode(CK_BYTE tag, const CK_BYTE* element, CK_ULONG avail, const CK_BYTE** data,
             CK_ULONG* data_len, CK_ULONG* field_len)
{
    // The two bytes every header has must be available before either is read; avail 0 or 1 fails
    // here.
    if (element == nullptr || avail < 2 || element[0] != tag)
        return CKR_FUNCTION_FAILED;
    CK_ULONG len;
    CK_ULONG header;
    CK_BYTE first = element[1];
    if (first < 0x80)
    {
        len = first;
        header = 2;
    }
    else
    {
        // The low seven bits give the number of length bytes: 0x82 means two follow, so 0x82,
        // 0x01, 0x2C reads as 300 with a 5 - 1 = 4 byte header. Longer forms than needed are
        // accepted, so 0x81, 0x05 reads as 5.
        CK_ULONG bytes = first & 0x7F;
        // 0x80 (indefinite) and more than three length bytes are not read.
        if (bytes == 0 || bytes > 3 || avail < 2 + bytes)
            return CKR_FUNCTION_FAILED;
        len = 0;
        for (CK_ULONG i = 0; i < bytes; ++i)
            len = (len << 8) | element[2 + i];
        header = 2 + bytes;
    }
    // Here avail is at least header, so the subtraction cannot wrap; adding len to header is left
    // until the length is known to fit. Bytes after the element are allowed.
    if (len > avail - header)
        return CKR_FUNCTION_FAILED;
    if (data != nullptr)
        *data = element + header;
    if (data_len != nullptr)
        *data_len = len;
    // Header plus content, the distance to the next element when several lie in a row.
    if (field_len != nullptr)
        *field_len = header + len;
    return CKR_OK;
}
}  // namespace

CK_RV ber_encode_INTEGER(CK_BBOOL length_only, CK_BYTE** ber_int, CK_ULONG* ber_int_len,
                         const CK_BYTE* data, CK_ULONG data_len)
{
    // A set top bit would make the number negative, so a zero byte goes in front: the single byte
    // 0x80 becomes 0x02, 0x02, 0x00, 0x80. The data are thus taken as an unsigned big-endian
    // value.
    bool sign = data_len > 0 && data != nullptr && (data[0] & 0x80) != 0;
    return encode(BER_TAG_INTEGER, sign, length_only, ber_int, ber_int_len, data, data_len);
}

CK_RV ber_encode_OCTET_STRING(CK_BBOOL length_only, CK_BYTE** str, CK_ULONG* str_len,
                              const CK_BYTE* data, CK_ULONG data_len)
{
    return encode(BER_TAG_OCTET_STRING, false, length_only, str, str_len, data, data_len);
}

CK_RV ber_encode_SEQUENCE(CK_BBOOL length_only, CK_BYTE** seq, CK_ULONG* seq_len,
                          const CK_BYTE* data, CK_ULONG data_len)
{
    return encode(BER_TAG_SEQUENCE, false, length_only, seq, seq_len, data, data_len);
}

// A leading zero byte is left in the result: 0x02, 0x02, 0x00, 0x80 yields two bytes, so callers
// needing the bare magnitude must skip it.
CK_RV ber_decode_INTEGER(const CK_BYTE* ber_int, CK_ULONG avail, const CK_BYTE** data,
                         CK_ULONG* data_len, CK_ULONG* field_len)
{
    return decode(BER_TAG_INTEGER, ber_int, avail, data, data_len, field_len);
}

CK_RV ber_decode_OCTET_STRING(const CK_BYTE* str, CK_ULONG avail, const CK_BYTE** data,
                              CK_ULONG* data_len, CK_ULONG* field_len)
{
    return decode(BER_TAG_OCTET_STRING, str, avail, data, data_len, field_len);
}

CK_RV ber_decode_SEQUENCE(const CK_BYTE* seq, CK_ULONG avail, const CK_BYTE** data,
                          CK_ULONG* data_len, CK_ULONG* field_len)
{
    return decode(BER_TAG_SEQUENCE, seq, avail, data, data_len, field_len);
}

CK_RV ber_decode_OBJECT_IDENTIFIER(const CK_BYTE* oid, CK_ULONG avail, const CK_BYTE** data,
                                   CK_ULONG* data_len, CK_ULONG* field_len)
{
    return decode(BER_TAG_OID, oid, avail, data, data_len, field_len);
}

// The returned pointer skips the unused-bits octet, but declared_len still counts it: content
// 0x00, 0xAA, 0xBB gives 3 with bits at 0xAA, so only declared_len - 1 bytes may be read from
// there.
CK_RV pass_bit_string(const CK_BYTE* str, CK_ULONG avail, const CK_BYTE** bits,
                      CK_ULONG* declared_len, CK_ULONG* field_len)
{
    const CK_BYTE* content = nullptr;
    CK_ULONG len = 0;
    CK_ULONG field = 0;
    CK_RV rv = decode(BER_TAG_BIT_STRING, str, avail, &content, &len, &field);
    if (rv != CKR_OK)
        return rv;
    // Without its unused-bits octet the string has no first bit to point at.
    if (len == 0)
        return CKR_FUNCTION_FAILED;
    if (bits != nullptr)
        *bits = content + 1;
    if (declared_len != nullptr)
        *declared_len = len;
    if (field_len != nullptr)
        *field_len = field;
    return CKR_OK;
}
