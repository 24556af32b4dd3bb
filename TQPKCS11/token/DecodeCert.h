// What the token objects take from a certificate read off the key: its
// serial number as a DER INTEGER element and the DER of its subject and
// issuer Names. Certificates with SM2 keys and SM2-with-SM3 signatures parse
// too (crypto-sm's certificate parse over mbed TLS).
#ifndef TQ_P11_DECODE_CERT_H
#define TQ_P11_DECODE_CERT_H

#include <vector>

#include "TQPkcs11.h"

struct p11_cert_fields
{
    std::vector<CK_BYTE> serial;  // 02, its length, the serial's content bytes
    std::vector<CK_BYTE> subject;
    std::vector<CK_BYTE> issuer;
};

// 0, or -1 when the bytes are not one X.509 certificate.
int DecodeCert(const CK_BYTE* der, CK_ULONG len, p11_cert_fields* out);

#endif
