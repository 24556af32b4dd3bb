// PKCS#8 PrivateKeyInfo with RSA (PKCS#1 RSAPrivateKey) and DSA private keys,
// for wrapping and unwrapping.
//
// The encoders write the three elements of PKCS#8 (version 0, the
// AlgorithmIdentifier, the private key as OCTET STRING) into one new malloc
// allocation that the caller wipes and frees; with length_only only the
// length is stored. A component longer than 16777215 bytes, or a whole too
// long for the length forms, is CKR_FUNCTION_FAILED; a failed allocation
// CKR_HOST_MEMORY.
//
// The decoders read the first three elements of a PrivateKeyInfo and ignore
// anything after the private key; every element must lie within the one
// that encloses it, and the whole within the length given. They answer
// CKR_FUNCTION_FAILED for anything else, and build new attribute entries
// holding the INTEGER contents unchanged, which the caller owns; on a failure
// no entry is left behind.
#ifndef TQ_P11_BER_PRIVATE_KEY_H
#define TQ_P11_BER_PRIVATE_KEY_H

#include "TQPkcs11.h"
#include "util/Attribute.h"

CK_RV ber_encode_PrivateKeyInfo(CK_BBOOL length_only, CK_BYTE** data, CK_ULONG* data_len,
                                const CK_BYTE* algorithm_id, CK_ULONG algorithm_id_len,
                                const CK_BYTE* priv_key, CK_ULONG priv_key_len);

// algorithm_id: the content of the AlgorithmIdentifier SEQUENCE; priv_key:
// the content of the OCTET STRING.
CK_RV ber_decode_PrivateKeyInfo(const CK_BYTE* data, CK_ULONG data_len,
                                const CK_BYTE** algorithm_id, CK_ULONG* alg_len,
                                const CK_BYTE** priv_key, CK_ULONG* priv_key_len);

// RSAPrivateKey (version 0 and the eight components) under rsaEncryption.
CK_RV ber_encode_RSAPrivateKey(CK_BBOOL length_only, CK_BYTE** data, CK_ULONG* data_len,
                               const CK_ATTRIBUTE* modulus, const CK_ATTRIBUTE* publ_exp,
                               const CK_ATTRIBUTE* priv_exp, const CK_ATTRIBUTE* prime1,
                               const CK_ATTRIBUTE* prime2, const CK_ATTRIBUTE* exponent1,
                               const CK_ATTRIBUTE* exponent2, const CK_ATTRIBUTE* coeff);

// CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1,
// CKA_PRIME_2, CKA_EXPONENT_1, CKA_EXPONENT_2, CKA_COEFFICIENT.
CK_RV ber_decode_RSAPrivateKey(const CK_BYTE* data, CK_ULONG data_len, attr_entry** modulus,
                               attr_entry** publ_exp, attr_entry** priv_exp, attr_entry** prime1,
                               attr_entry** prime2, attr_entry** exponent1, attr_entry** exponent2,
                               attr_entry** coeff);

// id-dsa with the parameters p, q, g; the private key is the INTEGER x.
CK_RV ber_encode_DSAPrivateKey(CK_BBOOL length_only, CK_BYTE** data, CK_ULONG* data_len,
                               const CK_ATTRIBUTE* prime, const CK_ATTRIBUTE* subprime,
                               const CK_ATTRIBUTE* base, const CK_ATTRIBUTE* priv_key);

// CKA_PRIME, CKA_SUBPRIME, CKA_BASE, CKA_VALUE.
CK_RV ber_decode_DSAPrivateKey(const CK_BYTE* data, CK_ULONG data_len, attr_entry** prime,
                               attr_entry** subprime, attr_entry** base, attr_entry** priv_key);

#endif
