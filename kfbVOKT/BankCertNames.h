// The names of a certificate as the bank's lists give them: the common names
// of its subject and issuer DNs, formatted by crypto-sm (UTF-8 kept).
#ifndef KFB_BANK_CERT_NAMES_H
#define KFB_BANK_CERT_NAMES_H

#include <cstddef>
#include <string>

namespace kfb
{
// Whole names; both empty for a certificate that does not parse. Either
// output may be null.
void CertCommonNames(const unsigned char* der, size_t len, std::string* subject,
                     std::string* issuer);

// The most IN_GetCertName and IN_GetValue write before their terminator.
const size_t kNameOutMax = 259;
}  // namespace kfb

#endif
