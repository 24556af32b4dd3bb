/*
 * Copies each DER certificate out of a PKCS#7 certificate set, or out of the input itself when it
 * does not parse as signed data.
 */
#include "CertList.h"

#include "RequestKeys.h"
#include "pkcs7.h"

namespace kfb
{
void CertificatesOf(const unsigned char* der, size_t len, std::vector<Bytes>* certs)
{
    if (der == nullptr)
        return;
    pkcs7_context p7;
    pkcs7_init(&p7);
    const unsigned char* from = der;
    size_t n = len;
    if (pkcs7_parse(&p7, der, len) == 0 && p7.type == PKCS7_TYPE_SIGNED_DATA &&
        p7.signed_data != nullptr)
    {
        from = p7.signed_data->certs_raw.p;
        // Signed data without certificates yields none; the raw input is not scanned instead.
        n = from != nullptr ? p7.signed_data->certs_raw.len : 0;
    }
    // Copied before pkcs7_free, since from may point into p7.
    for (const auto& e : kfbtext::SequencesOf(from, n))
        certs->emplace_back(from + e.first, from + e.first + e.second);
    pkcs7_free(&p7);
}
}  // namespace kfb
