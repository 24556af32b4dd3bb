// libFuzzer target of the signature forms the provider reads from callers,
// each given the whole input: the SM2 signature reader (DER and the fixed
// form), the PKCS#1 type-1 block check and the DigestInfo recogniser. What a
// reader accepts must lie within the input, and an SM2 signature it reads
// must come back as the same r and s from the DER the provider writes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sign/SigForms.h"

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
    const CK_BYTE* in = data;
    const CK_ULONG len = static_cast<CK_ULONG>(size);

    CK_BYTE rs[64];
    if (p11_sm2_sig_read(in, len, rs))
    {
        CK_BYTE der[P11_SM2_DER_MAX];
        const CK_ULONG n = p11_sm2_der_write(rs, der);
        check(n >= 8 && n <= P11_SM2_DER_MAX);
        CK_BYTE again[64];
        check(p11_sm2_sig_read(der, n, again));
        check(memcmp(rs, again, sizeof rs) == 0);
    }

    std::vector<CK_BYTE> out(size + 1);
    CK_ULONG outLen = static_cast<CK_ULONG>(out.size());
    if (p11_type1_parse(in, len, out.data(), &outLen) == CKR_OK)
    {
        // The data may be empty (a signature of no bytes).
        check(outLen + 11 <= len);
        check(memcmp(out.data(), in + len - outLen, outLen) == 0);
        // The block the provider builds for those bytes reads back as them.
        std::vector<CK_BYTE> block(len);
        check(p11_type1_build(out.data(), outLen, block.data(), len) == CKR_OK);
        CK_ULONG back = static_cast<CK_ULONG>(out.size());
        std::vector<CK_BYTE> data2(out.size());
        check(p11_type1_parse(block.data(), len, data2.data(), &back) == CKR_OK);
        check(back == outLen && memcmp(data2.data(), out.data(), outLen) == 0);
    }

    CK_ULONG offset = 0, digestLen = 0;
    if (p11_digest_info_digest(in, len, &offset, &digestLen))
        check(offset + digestLen == len && digestLen >= 16 && digestLen <= 64);
    return 0;
}
