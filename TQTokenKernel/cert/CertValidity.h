// The certificate validity record of card file 0005 and the certificate
// checks made before a certificate goes to the key: 43 bytes, 11 15 01, then
// the start and the end of validity as ASCII texts NUL-padded to 20 bytes.
#ifndef TQ_CERT_VALIDITY_H
#define TQ_CERT_VALIDITY_H

#include <stddef.h>

#define TQ_VALIDITY_RECORD_SIZE 43
#define TQ_VALIDITY_TEXT_FIELD  20
// The longest text the record calls accept (a field keeps its first 20 bytes).
#define TQ_VALIDITY_TEXT_MAX 260
// YYMMDDhhmmssZ and its NUL.
#define TQ_VALIDITY_TIME_SIZE 14
// A certificate file holds a 2-byte length and at most 2046 bytes of DER.
#define TQ_CERT_FILE_MAX 2046

namespace certvalidity
{
// The record for two texts; each is cut at its field's 20 bytes.
void BuildRecord(const char* notBefore, size_t nbLen, const char* notAfter, size_t naLen,
                 unsigned char record[TQ_VALIDITY_RECORD_SIZE]);

// The record's texts (each up to its NUL, at most 20 bytes) with a NUL after
// each; false when the record does not begin 11 15.
bool ParseRecord(const unsigned char record[TQ_VALIDITY_RECORD_SIZE],
                 char notBefore[TQ_VALIDITY_TEXT_FIELD + 1], size_t* nbLen,
                 char notAfter[TQ_VALIDITY_TEXT_FIELD + 1], size_t* naLen);

// Parses the DER as an X.509 certificate (RSA and SM2 keys and signatures)
// and gives its validity as YYMMDDhhmmssZ
// texts; false when it does not parse.
bool CertValidityTimes(const unsigned char* der, size_t len, char notBefore[TQ_VALIDITY_TIME_SIZE],
                       char notAfter[TQ_VALIDITY_TIME_SIZE]);
}  // namespace certvalidity

#endif
