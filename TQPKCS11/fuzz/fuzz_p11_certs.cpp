// libFuzzer target of the readers of certificates read off the key: the
// token objects' decoder (serial and Names) and the key reader that pairs a
// certificate with its key. What they give back must lie within the input
// and the room given, and a decoded serial must be the INTEGER element of
// its content.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "object/CertModulus.h"
#include "token/DecodeCert.h"

namespace
{
void check(bool ok)
{
    if (!ok)
        abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The first byte picks the room of the key reader.
    if (size < 1)
        return 0;
    const CK_ULONG room = 1 + data[0] * 2;
    std::vector<CK_BYTE> der(data + 1, data + size);
    std::vector<CK_BYTE> out(room + 16, 0xA5);
    CK_ULONG len = room;
    const CK_BBOOL ok = cert_x509_get_modulus(der.data(), der.size(), out.data(), &len);
    check(len <= room);
    for (CK_ULONG i = room; i < out.size(); ++i)
        check(out[i] == 0xA5);
    if (ok == CK_TRUE && len != room)
        check(len > 0 && len <= der.size());

    p11_cert_fields f;
    if (DecodeCert(der.data(), der.size(), &f) == 0)
    {
        check(f.serial_len >= 3 && f.serial[0] == 0x02 && f.serial[1] == f.serial_len - 2);
        const CK_BYTE* end = der.data() + der.size();
        check(f.subject >= der.data() && f.subject_len > 0 &&
              f.subject_len <= size_t(end - f.subject));
        check(f.issuer >= der.data() && f.issuer_len > 0 && f.issuer_len <= size_t(end - f.issuer));
        check(f.subject[0] == 0x30 && f.issuer[0] == 0x30);
    }
    return 0;
}
