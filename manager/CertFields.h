// The texts the certificate page and viewer show of a DER certificate read
// from a key's certificate cache: common names, DN texts, validity, the
// public key and the viewer's field nodes. Certificates are parsed by
// crypto-sm, which takes SM2 certificates and keeps UTF-8 names; the input
// is outside data of any length and content.
#ifndef TQ_CERT_FIELDS_H
#define TQ_CERT_FIELDS_H

#include <cstddef>
#include <ctime>
#include <string>
#include <vector>

#include <mbedtls/x509_crt.h>

namespace tqcert
{
// Room of every name output of the page (with its terminator).
const size_t kNameLen = 512;

// A parsed certificate, freed with its owner. ok() is false when the bytes
// do not parse; the fields are then those of an empty certificate.
class ParsedCert
{
public:
    ParsedCert(const unsigned char* der, size_t len);
    ~ParsedCert();
    ParsedCert(const ParsedCert&) = delete;
    ParsedCert& operator=(const ParsedCert&) = delete;

    bool ok() const { return m_ok; }
    const mbedtls_x509_crt* crt() const { return &m_crt; }

private:
    mbedtls_x509_crt m_crt;
    bool m_ok = false;
};

// The DN as crypto-sm formats it, however long.
std::string DnText(const mbedtls_x509_name* dn);
// The value of the name's first CN attribute (control characters as '?');
// without one, the DN text.
std::string CommonName(const mbedtls_x509_name* dn);
// At most max bytes of text, cut before a UTF-8 character that does not fit.
std::string CutName(const std::string& text, size_t max = kNameLen - 1);

// The validity bounds: full year, month 1 to 12, day, hour, minute, second
// (the other members zero); all zero without a certificate.
struct tm NotBefore(const mbedtls_x509_crt* crt);
struct tm NotAfter(const mbedtls_x509_crt* crt);
// "Y/M/D-Y/M/D" of both bounds.
std::string ValidityText(const mbedtls_x509_crt* crt);

// RSA: modulus then exponent; SM2 and other EC keys: X then Y. Each number's
// bytes without leading zeros, padded with zero bytes to a multiple of 4,
// "%02X:" each, the last ':' removed. Empty without a key.
std::string PublicKeyText(const mbedtls_x509_crt* crt);

// One field of the viewer: level 1 at the top, 2 under the level-1 field
// before it.
struct Node
{
    const char* name;
    int level;
    std::string value;
};
// The viewer's fields in order; the key's only when the certificate has one.
std::vector<Node> DecodeNodes(const unsigned char* der, size_t len);
}  // namespace tqcert

#endif
