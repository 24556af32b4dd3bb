// The certificate lists the bank sends back and the keys of their
// certificates, any bytes: each certificate found is one whole SEQUENCE, and
// a key read off it (or off the bytes themselves) is one of the two blob
// forms whole.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "CertList.h"
#include "BlobCheck.h"
#include "RequestKeys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<unsigned char> input(data, data + size);
    std::vector<kfb::Bytes> certs;
    kfb::CertificatesOf(input.data(), input.size(), &certs);
    for (const kfb::Bytes& c : certs)
    {
        if (c.empty() || c[0] != 0x30 || kfbtext::SequencesOf(c.data(), c.size()).size() != 1)
            abort();
        std::vector<unsigned char> blob;
        if (kfbtext::PubkeyFromCertificate(c.data(), c.size(), &blob) != !blob.empty())
            abort();
        CheckKeyBlob(blob);
    }
    std::vector<unsigned char> blob;
    kfbtext::PubkeyFromCertificate(input.data(), input.size(), &blob);
    CheckKeyBlob(blob);
    return 0;
}
