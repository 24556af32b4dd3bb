// The CFCA key envelope imported into the key (der/CfcaEnvelope.h for its
// two forms): its key pair decrypted with the container's exchange key on
// the key and written into a free card key index as the kernel's key-pair
// blob. The caller binds the new key to the container.
#ifndef TQ_P11_TOKEN_CFCA_H
#define TQ_P11_TOKEN_CFCA_H

#include "TQKeyBlobs.h"
#include "TQPkcs11.h"
#include "util/Attribute.h"

// alg_id TQALG_SM2 or TQALG_RSA; dec_key the kernel key handle of the
// exchange key; bits the RSA key size (0: the size of the envelope's
// modulus, which must be 1024 or 2048 bits); blob (*blob_len of room: 200 for SM2,
// 1416 for RSA) receives the key-pair blob, *key the new key's handle.
//   SM2: exactly 04 81 L and L ciphertext bytes (L at least 96), whose
//   plaintext is exactly X || Y || D (96 bytes); else CKR_ARGUMENTS_BAD.
//   RSA: the envelope's decoder error; nothing after its SEQUENCE, a
//   session key of 24 bytes and a
//   PrivateKeyInfo whose components fit the size, else CKR_FUNCTION_FAILED.
// A failed PIN assurance or a refusal of the key is CKR_FUNCTION_FAILED.
CK_RV ImportEncKeyPairs_CFCA(void* device, void* dec_key, CK_ULONG alg_id, CK_ULONG bits,
                             CK_ULONG key_spec, const CK_BYTE* envelope, CK_ULONG envelope_len,
                             CK_BYTE* blob, CK_ULONG* blob_len, void** key);

// A DER PrivateKeyInfo with an RSA key as the kernel's R_RSA_PRIVATE_KEY of
// bits (1 to 2048): modulus and private exponent within (bits + 7) / 8
// bytes, the primes, their exponents and the coefficient within
// (bits + 7) / 16, the public exponent within its field, each right-aligned
// (leading zero bytes do not count); bits 0 takes the modulus's size, 1024
// or 2048. CKR_FUNCTION_FAILED otherwise.
CK_RV CFCARSAKeyPairBlob2CardKeyPair(const CK_BYTE* der, CK_ULONG len, CK_ULONG bits, CK_BYTE* blob,
                                     CK_ULONG* blob_len);

// The kernel's R_RSA_PRIVATE_KEY of bits from the eight numbers n, e, d, p,
// q, dp, dq and qinv (big-endian, leading zero bytes not counted), under the
// limits above. False when one is missing or does not fit.
bool p11_rsa_private_blob(const attr_entry* const parts[8], CK_ULONG bits, R_RSA_PRIVATE_KEY* out);

#endif
