// Public-key operations of key objects that name no container on the key (a
// session public key, such as a peer's key imported to check its signature):
// computed on the host from the object's own values, CKA_MODULUS and
// CKA_PUBLIC_EXPONENT or CKA_SM2_X and CKA_SM2_Y, through mbed TLS and
// crypto-sm. No PIN and no card command is involved.
#ifndef TQ_P11_HOST_PUBLIC_KEY_H
#define TQ_P11_HOST_PUBLIC_KEY_H

#include "TQPkcs11.h"
#include "object/P11Object.h"

// True for a key object whose operations cannot go to a container.
bool p11_key_on_host(const p11_object* key);

// The raw RSA public-key operation of the k-byte block (k = the modulus's
// length) into out (k bytes). CKR_OK; CKR_DATA_LEN_RANGE when the block is
// not below the modulus; CKR_FUNCTION_FAILED for a key the values do not
// make or any other failure.
CK_RV p11_host_rsa_public(const p11_object* key, const CK_BYTE* in, CK_ULONG k, CK_BYTE* out);

// r || s (64 bytes) against e = SM3(Z || message) under the object's point:
// CKR_OK, CKR_SIGNATURE_INVALID, or CKR_FUNCTION_FAILED when the point is
// not on the curve or the work fails.
CK_RV p11_host_sm2_verify(const p11_object* key, const CK_BYTE* msg, CK_ULONG len,
                          const CK_BYTE rs[64]);

// The SM2 ciphertext of the message in the key's order, C1 (X || Y, 64
// bytes) || C3 || C2, len + 96 bytes into out (*out_len: room in, length
// out). CKR_OK, CKR_BUFFER_TOO_SMALL or CKR_FUNCTION_FAILED.
CK_RV p11_host_sm2_encrypt(const p11_object* key, const CK_BYTE* msg, CK_ULONG len, CK_BYTE* out,
                           CK_ULONG* out_len);

#endif
