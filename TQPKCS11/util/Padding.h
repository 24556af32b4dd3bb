// PKCS padding of block-cipher data (block sizes 8 and 16).
#ifndef TQ_P11_PADDING_H
#define TQ_P11_PADDING_H

#include "TQPkcs11.h"

// Writes P = B - (len mod B) bytes of value P at pad (the buffer's start plus
// len); CKR_FUNCTION_FAILED, with nothing written, when len + P is above
// capacity or the block size is not 1 to 255.
CK_RV add_pkcs_padding(CK_BYTE* pad, CK_ULONG block, CK_ULONG len, CK_ULONG capacity);

// The length of the data without its padding. The pad count P (the last
// byte) must be 1 to the block size and not above the length, and each of
// the last P bytes must equal P; else CKR_ENCRYPTED_DATA_INVALID.
CK_RV strip_pkcs_padding(const CK_BYTE* data, CK_ULONG len, CK_ULONG block, CK_ULONG* out_len);

#endif
