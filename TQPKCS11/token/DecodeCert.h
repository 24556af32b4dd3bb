// What the token objects take from a certificate read off the key: its
// serial number as a DER INTEGER element and the DER of its subject and
// issuer Names. Certificates with SM2 keys and SM2-with-SM3 signatures parse
// too (crypto-sm's certificate parse over mbed TLS).
#ifndef TQ_P11_DECODE_CERT_H
#define TQ_P11_DECODE_CERT_H

#include "TQPkcs11.h"

// The longest serial content the element's one length byte can give.
#define P11_SERIAL_MAX 127

struct p11_cert_fields
{
    CK_BYTE serial[2 + P11_SERIAL_MAX];  // 02, its length, the serial's content bytes
    CK_ULONG serial_len;
    const CK_BYTE* subject;  // within the DER given
    CK_ULONG subject_len;
    const CK_BYTE* issuer;
    CK_ULONG issuer_len;
};

// 0, or -1 when the bytes are not one X.509 certificate (or its serial is
// longer than P11_SERIAL_MAX bytes). The Names point into der.
int DecodeCert(const CK_BYTE* der, CK_ULONG len, p11_cert_fields* out);

#endif
