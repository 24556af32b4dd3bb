// The names of a certificate as the bank's lists give them: the common names
// of its subject and issuer DNs, formatted by crypto-sm (UTF-8 kept).
#ifndef KFB_BANK_CERT_NAMES_H
#define KFB_BANK_CERT_NAMES_H

#include <cstddef>
#include <string>
#include <vector>

namespace kfb
{
// Whole names; both empty for a certificate that does not parse. Either
// output may be null.
void CertCommonNames(const unsigned char* der, size_t len, std::string* subject,
                     std::string* issuer);

// A DER certificate's public key (RSA: the modulus as big-endian bytes, as
// many as the number holds; SM2: X and Y, 32 bytes each) and its subject DN
// as crypto-sm formats it: 0, -1 for bytes that are no certificate, 8005 for
// a key of another kind. Either output may be null.
int CertKeyAndSubject(const unsigned char* der, size_t len, std::vector<unsigned char>* publicKey,
                      std::string* subject);

// The most IN_GetCertName and IN_GetValue write before their terminator.
const size_t kNameOutMax = 259;
}  // namespace kfb

#endif
