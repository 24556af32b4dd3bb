// The certificate lists the bank sends back and the keys of their
// certificates, any bytes: each certificate found is one whole SEQUENCE, and
// a key read off it (or off the bytes themselves) by the certificate parser
// makes one of the two blob forms whole, or none.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "BankCertNames.h"
#include "BlobCheck.h"
#include "CertList.h"
#include "RequestKeys.h"

namespace
{
void CheckCertKey(const std::vector<unsigned char>& der)
{
    std::vector<unsigned char> key, blob;
    std::string subject;
    const int rc = kfb::CertKeyAndSubject(der.data(), der.size(), &key, &subject);
    if (rc != 0 && rc != -1 && rc != 8005)
        abort();
    if (rc != 0)
        return;
    if (kfbtext::BlobOfPublicKey(key.data(), key.size(), &blob) != !blob.empty())
        abort();
    CheckKeyBlob(blob);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<unsigned char> input(data, data + size);
    std::vector<kfb::Bytes> certs;
    kfb::CertificatesOf(input.data(), input.size(), &certs);
    for (const kfb::Bytes& c : certs)
    {
        if (c.empty() || c[0] != 0x30 || kfbtext::SequencesOf(c.data(), c.size()).size() != 1)
            abort();
        CheckCertKey(c);
    }
    CheckCertKey(input);
    return 0;
}
