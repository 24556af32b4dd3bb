// libFuzzer target: the certificate page's and viewer's texts of a DER
// certificate of arbitrary bytes, as a key's certificate cache may hold it:
// the viewer's fields, the common names cut to the page's buffers, the
// validity and the public key. Their bounds are checked.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "CertFields.h"

namespace
{
void check(bool ok)
{
    if (!ok)
        abort();
}

// A cut name is a prefix that fits the page's buffer with its terminator.
void checkName(const std::string& full)
{
    const std::string cut = tqcert::CutName(full);
    check(cut.size() < tqcert::kNameLen);
    check(full.compare(0, cut.size(), cut) == 0);
    check(full.size() < tqcert::kNameLen || cut.size() + 4 > tqcert::kNameLen - 1);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The cache holds at most 4096 bytes of a certificate.
    if (size > 4096)
        return 0;
    const std::vector<tqcert::Node> nodes = tqcert::DecodeNodes(data, size);
    check(nodes.size() == 8 || nodes.size() == 9);
    for (const tqcert::Node& n : nodes)
    {
        check(n.level == 1 || n.level == 2);
        check(strlen(n.value.c_str()) <= n.value.size());
    }
    const tqcert::ParsedCert cert(data, size);
    const std::string subject = tqcert::CommonName(&cert.crt()->subject);
    const std::string issuer = tqcert::CommonName(&cert.crt()->issuer);
    checkName(subject);
    checkName(issuer);
    const std::string validity = tqcert::ValidityText(cert.crt());
    check(!validity.empty() && validity.size() < 128);
    const std::string key = tqcert::PublicKeyText(cert.crt());
    check(key.empty() || key.back() != ':');
    check(key.size() % 3 == 2 || key.empty());
    return 0;
}
