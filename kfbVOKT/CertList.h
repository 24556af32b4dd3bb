// The certificates of a certificate list the bank sends back: the
// certificate set of PKCS#7 signed data, or DER certificates end to end.
#ifndef KFB_CERT_LIST_H
#define KFB_CERT_LIST_H

#include <cstddef>
#include <vector>

namespace kfb
{
typedef std::vector<unsigned char> Bytes;

// The SEQUENCEs laid end to end in the certificate set of the PKCS#7 signed
// data, or in the bytes themselves when they are no PKCS#7, appended to
// certs; they stop at the first byte that does not begin a whole one.
void CertificatesOf(const unsigned char* der, size_t len, std::vector<Bytes>* certs);
}  // namespace kfb

#endif
