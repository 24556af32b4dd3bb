// The certificate lists the bank sends back and the keys of their
// certificates, any bytes: each certificate found is one whole SEQUENCE, and
// a key read off it (or off the bytes themselves) is one of the two blob
// forms whole.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "CertList.h"
#include "RequestKeys.h"

namespace
{
void CheckBlob(const std::vector<unsigned char>& b)
{
    if (b.empty())
        return;
    const bool sm2 = b.size() == 68 && b[0] == 0 && b[1] == 0x20 && b[34] == 0 && b[35] == 0x20;
    const size_t n = b.size() > 2 ? (static_cast<size_t>(b[0]) << 8 | b[1]) : 0;
    const bool rsa = (n == 128 || n == 256) && b.size() == n + 7 &&
                     memcmp(b.data() + 2 + n, "\x00\x03\x01\x00\x01", 5) == 0;
    if (!sm2 && !rsa)
        abort();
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
        std::vector<unsigned char> blob;
        if (kfbtext::PubkeyFromCertificate(c.data(), c.size(), &blob) != !blob.empty())
            abort();
        CheckBlob(blob);
    }
    std::vector<unsigned char> blob;
    kfbtext::PubkeyFromCertificate(input.data(), input.size(), &blob);
    CheckBlob(blob);
    return 0;
}
