// libFuzzer target: data a host asks TQToken_IsTranHashMethByHandle about for
// a key of program 1801. The first byte chooses the hash id (and so the
// form); the rest are the data. Valid forms must point inside the data; a
// display list and a package must have the lengths their layouts give. The
// data are also read as the XML of a display list, the second byte saying
// where the second element begins, so the XML reader meets every input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "TQAlgIds.h"
#include "TQSoftAlgApi.h"
#include "transaction/TranCardPackage.h"
#include "transaction/TranDisplayList.h"
#include "transaction/TranFormats.h"

using namespace tranformat;

namespace
{
const unsigned long kHashes[] = {TQ_ALG_SHA1,       TQ_ALG_SHA256,     TQ_ALG_SHA384,
                                 TQ_ALG_SHA512,     TQ_ALG_SM3,        TQ_ALG_SIG_SHA1,
                                 TQ_ALG_SIG_SHA256, TQ_ALG_SIG_SHA384, TQ_ALG_SIG_SHA512,
                                 TQ_ALG_MD5,        TQ_ALG_HASH8};

// A point of the curve (the base point) as a 136-byte public-key blob.
std::vector<unsigned char> publicBlob()
{
    static const unsigned char kGx[32] = {0x32, 0xC4, 0xAE, 0x2C, 0x1F, 0x19, 0x81, 0x19,
                                          0x5F, 0x99, 0x04, 0x46, 0x6A, 0x39, 0xC9, 0x94,
                                          0x8F, 0xE3, 0x0B, 0xBF, 0xF2, 0x66, 0x0B, 0xE1,
                                          0x71, 0x5A, 0x45, 0x89, 0x33, 0x4C, 0x74, 0xC7};
    static const unsigned char kGy[32] = {0xBC, 0x37, 0x36, 0xA2, 0xF4, 0xF6, 0x77, 0x9C,
                                          0x59, 0xBD, 0xCE, 0xE3, 0x6B, 0x69, 0x21, 0x53,
                                          0xD0, 0xA9, 0x87, 0x7C, 0xC6, 0x2A, 0x47, 0x40,
                                          0x02, 0xDF, 0x32, 0xE5, 0x21, 0x39, 0xF0, 0xA0};
    std::vector<unsigned char> blob(136, 0);
    blob[0] = 0x00;
    blob[1] = 0x01;  // 256 bits, little-endian 64-bit
    memcpy(blob.data() + 8 + 32, kGx, 32);
    memcpy(blob.data() + 72 + 32, kGy, 32);
    return blob;
}

void checkList(const std::vector<unsigned char>& list)
{
    if (list.size() < 18)
        abort();
    const size_t s = (size_t(list[2]) << 8) | list[3];
    if (list.size() < s + 13)
        abort();
    const size_t a = (size_t(list[s + 11]) << 8) | list[s + 12];
    if (a % 2 != 0 || a > 2 * kMaxEmphasised || list.size() != s + a + 18)
        abort();
    if (list[0] != 0 || list[1] != 1 || list[3 + s] != 0 || list[list.size() - 1] != 2)
        abort();
}

bool isInside(const unsigned char* p, unsigned long n, const uint8_t* data, size_t size)
{
    return p >= data && n <= size && static_cast<size_t>(p - data) <= size - n;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size)
{
    if (size < 2)
        return 0;
    const unsigned long hashId = kHashes[input[0] % (sizeof kHashes / sizeof kHashes[0])];
    const uint8_t* data = input + 2;
    const size_t len = size - 2;

    // The XML reader on its own.
    std::vector<unsigned char> list;
    const size_t split = len ? input[1] % (len + 1) : 0;
    if (BuildDisplayList(data, split, data + split, len - split, 2052, &list))
        checkList(list);

    Form1801 form;
    const bool sm2 = hashId == TQ_ALG_SM3;
    if (!(sm2 ? ParseForm1801Sm2(data, len, &form) : ParseForm1801Rsa(data, len, &form)))
        return 0;
    if (!isInside(form.xml, form.xmlLen, data, len) ||
        !isInside(form.second, form.secondLen, data, len) || form.xmlLen == 0 ||
        form.secondLen == 0)
        abort();
    if (BuildDisplayList(form.xml, form.xmlLen, form.second, form.secondLen, input[1], &list))
        checkList(list);

    static const std::vector<unsigned char> blob = publicBlob();
    SoftAlgDigester digests(TQCreateMessageDigest, TQDestroyMessageDigest, TQSM3Digest);
    std::vector<unsigned char> package;
    if (!BuildCardPackage(hashId, input[1] & 1, data, len, form, blob.data(), digests, &package))
        return 0;
    const size_t m = form.secondLen;
    size_t want = 0;
    if (sm2)
    {
        const size_t tail = (32 + len - m) % 64;
        want = (tail ? 62 + 32 + tail : 56 + 32) + m;
    }
    else
    {
        MessageDigest* md = TQCreateMessageDigest(DigestIdOf(hashId));
        if (md == nullptr)
            abort();
        want = 46 + md->m_ulDigestLen + m;
        TQDestroyMessageDigest(md);
    }
    if (package.size() != want || memcmp(package.data(), "020000000004", 12) != 0 ||
        memcmp(package.data() + package.size() - m, form.second, m) != 0)
        abort();
    return 0;
}
