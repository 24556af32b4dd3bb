// A small DER codec over byte buffers: single-byte tags and the length forms
// of up to three length bytes (contents of at most 16777215 bytes).
//
// Encoders (length_only, out element, out element length, content, content
// length): with length_only only the element length is stored; otherwise a
// new element (tag, length, content) is allocated with malloc and the caller
// frees it. CKR_FUNCTION_FAILED for a content that is too long,
// CKR_HOST_MEMORY when the allocation fails.
//
// Decoders (element, bytes available from it, out content, out content length,
// out element length): the element must start with the expected tag and one
// of the length forms, and its header and content must lie within the bytes
// available; else CKR_FUNCTION_FAILED. The content pointer points into the
// element.
#ifndef TQ_P11_BER_CODEC_H
#define TQ_P11_BER_CODEC_H

#include "TQPkcs11.h"

#define BER_TAG_INTEGER      0x02
#define BER_TAG_BIT_STRING   0x03
#define BER_TAG_OCTET_STRING 0x04
#define BER_TAG_NULL         0x05
#define BER_TAG_OID          0x06
#define BER_TAG_SEQUENCE     0x30

// The longest content an element may have.
#define BER_MAX_CONTENT 0xFFFFFFUL

// Fixed encodings: the AlgorithmIdentifier of rsaEncryption (with NULL
// parameters), the rsaEncryption OID element and the id-dsa OID element.
extern const CK_BYTE ber_AlgIdRSAEncryption[];
extern const CK_ULONG ber_AlgIdRSAEncryptionLen;
extern const CK_BYTE ber_rsaEncryption[];
extern const CK_ULONG ber_rsaEncryptionLen;
extern const CK_BYTE ber_idDSA[];
extern const CK_ULONG ber_idDSALen;

// The AlgorithmIdentifiers (NULL parameters) of the PKCS#1 DigestInfo.
extern const CK_BYTE ber_AlgMd2[];
extern const CK_ULONG ber_AlgMd2Len;
extern const CK_BYTE ber_AlgMd5[];
extern const CK_ULONG ber_AlgMd5Len;
extern const CK_BYTE ber_AlgSha1[];
extern const CK_ULONG ber_AlgSha1Len;
extern const CK_BYTE ber_AlgSha256[];
extern const CK_ULONG ber_AlgSha256Len;
extern const CK_BYTE ber_AlgSha384[];
extern const CK_ULONG ber_AlgSha384Len;
extern const CK_BYTE ber_AlgSha512[];
extern const CK_ULONG ber_AlgSha512Len;

// The header length of an element with a content of len bytes (2 to 5), or 0
// when the content is too long.
CK_ULONG ber_header_length(CK_ULONG len);
// Writes tag and length (ber_header_length(len) bytes, len not too long) and
// returns the position after them.
CK_BYTE* ber_put_header(CK_BYTE* out, CK_BYTE tag, CK_ULONG len);

// An INTEGER of an unsigned big-endian number: the content as given, with the
// 00 byte that DER puts in front of a first byte whose top bit is set.
CK_RV ber_encode_INTEGER(CK_BBOOL length_only, CK_BYTE** ber_int, CK_ULONG* ber_int_len,
                         const CK_BYTE* data, CK_ULONG data_len);
CK_RV ber_encode_OCTET_STRING(CK_BBOOL length_only, CK_BYTE** str, CK_ULONG* str_len,
                              const CK_BYTE* data, CK_ULONG data_len);
CK_RV ber_encode_SEQUENCE(CK_BBOOL length_only, CK_BYTE** seq, CK_ULONG* seq_len,
                          const CK_BYTE* data, CK_ULONG data_len);

CK_RV ber_decode_INTEGER(const CK_BYTE* ber_int, CK_ULONG avail, const CK_BYTE** data,
                         CK_ULONG* data_len, CK_ULONG* field_len);
CK_RV ber_decode_OCTET_STRING(const CK_BYTE* str, CK_ULONG avail, const CK_BYTE** data,
                              CK_ULONG* data_len, CK_ULONG* field_len);
CK_RV ber_decode_SEQUENCE(const CK_BYTE* seq, CK_ULONG avail, const CK_BYTE** data,
                          CK_ULONG* data_len, CK_ULONG* field_len);
CK_RV ber_decode_OBJECT_IDENTIFIER(const CK_BYTE* oid, CK_ULONG avail, const CK_BYTE** data,
                                   CK_ULONG* data_len, CK_ULONG* field_len);

// A BIT STRING: bits points at the first byte after the unused-bits octet,
// declared_len is the content length (that octet included, so at least 1).
CK_RV pass_bit_string(const CK_BYTE* str, CK_ULONG avail, const CK_BYTE** bits,
                      CK_ULONG* declared_len, CK_ULONG* field_len);

#endif
