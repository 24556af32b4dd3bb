// The public key of a DER certificate, so that a certificate can be paired
// with its key objects: an RSA modulus, or the X and Y of an uncompressed EC
// point (SM2 certificates carry id-ecPublicKey).
#ifndef TQ_P11_CERT_MODULUS_H
#define TQ_P11_CERT_MODULUS_H

#include "TQPkcs11.h"

// *len holds the room on entry. TRUE with the modulus (one leading zero byte
// dropped) or with the 64 bytes X || Y of a 65-byte point 04 || X || Y; TRUE
// without writing anything for another algorithm. FALSE for null arguments,
// a certificate that does not decode (every element must lie within its
// parent, a version field, when present, well formed; a version-1 certificate has
// none), another point form and a key
// longer than the room.
CK_BBOOL cert_x509_get_modulus(const CK_BYTE* der, CK_ULONG der_len, CK_BYTE* out, CK_ULONG* len);

#endif
