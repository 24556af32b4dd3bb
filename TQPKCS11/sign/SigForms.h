// Byte forms of signatures and signed data read from callers: the DigestInfo
// recogniser and the PKCS#1 type-1 block of RSA signing and verification,
// and the SM2 signature in DER (r and s as INTEGERs) and in the fixed
// 70-byte form. No key is involved; every length is checked here.
#ifndef TQ_P11_SIG_FORMS_H
#define TQ_P11_SIG_FORMS_H

#include "TQPkcs11.h"

// When data is exactly one DigestInfo of MD5, SHA-1, SHA-256, SHA-384 or
// SHA-512 (its whole prefix, then the digest): the digest's offset and
// length; otherwise false.
bool p11_digest_info_digest(const CK_BYTE* data, CK_ULONG len, CK_ULONG* offset,
                            CK_ULONG* digest_len);

// The k-byte type-1 block 00 01 FF..FF 00 data: CKR_DATA_LEN_RANGE when data
// is longer than k - 11.
CK_RV p11_type1_build(const CK_BYTE* data, CK_ULONG len, CK_BYTE* block, CK_ULONG k);

// The data of a type-1 block: 00 01, at least eight FF, 00, then the data
// (none for an empty message). CKR_ENCRYPTED_DATA_INVALID for any other block, CKR_BUFFER_TOO_SMALL
// (the length untouched) when *out_len is below the data's length.
CK_RV p11_type1_parse(const CK_BYTE* block, CK_ULONG len, CK_BYTE* out, CK_ULONG* out_len);

// The longest DER form of an SM2 signature.
#define P11_SM2_DER_MAX 72

// r || s (64 bytes) as SEQUENCE { INTEGER r, INTEGER s } in minimal DER, at
// most 72 bytes; the length written.
CK_ULONG p11_sm2_der_write(const CK_BYTE rs[64], CK_BYTE out[P11_SM2_DER_MAX]);

// r || s from a DER signature (minimal or not, positive INTEGERs of at most
// 32 significant bytes, nothing after the SEQUENCE) or from the fixed form
// 30 44 02 20 r 02 20 s; false for anything else.
bool p11_sm2_sig_read(const CK_BYTE* sig, CK_ULONG len, CK_BYTE rs[64]);

// Equal bytes in a time that does not depend on where they differ.
bool p11_equal_bytes(const CK_BYTE* a, const CK_BYTE* b, CK_ULONG len);

#endif
