// libFuzzer target: Base64 text and certificate-request subjects as callers
// hand them over (the bank's pages reach both). The first input byte chooses;
// the rest is the text. A decoded text must encode back to bytes that decode to
// the same bytes, and a request must be one DER SEQUENCE within its capacity.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <mbedtls/asn1.h>

#include "TQSoftAlgApi.h"

namespace
{
void Base64(const uint8_t* data, size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    unsigned int needed = 0;
    if (TQBase64Decode(text, static_cast<unsigned int>(size), nullptr, &needed) !=
        TQ_ERROR_BUFFER_TOO_SMALL)
        return;
    std::vector<unsigned char> out(needed ? needed : 1);
    unsigned int outLen = needed;
    if (TQBase64Decode(text, static_cast<unsigned int>(size), out.data(), &outLen) != 0)
        return;
    if (outLen > needed)
        abort();
    std::vector<char> again(outLen / 3 * 4 + 8);
    unsigned int againLen = static_cast<unsigned int>(again.size());
    if (TQBase64Encode(out.data(), outLen, again.data(), &againLen) != 0)
        abort();
    std::vector<unsigned char> back(outLen + 3);
    unsigned int backLen = static_cast<unsigned int>(back.size());
    if (TQBase64Decode(again.data(), againLen, back.data(), &backLen) != 0 || backLen != outLen ||
        memcmp(back.data(), out.data(), outLen) != 0)
        abort();
}

// A DER SEQUENCE that spans exactly len bytes.
void CheckSequence(const unsigned char* der, unsigned int len)
{
    unsigned char* p = const_cast<unsigned char*>(der);
    size_t inner = 0;
    if (mbedtls_asn1_get_tag(&p, der + len, &inner,
                             MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE) != 0 ||
        p + inner != der + len)
        abort();
}

void Subject(const uint8_t* data, size_t size)
{
    std::string subject(reinterpret_cast<const char*>(data), size);
    subject = subject.c_str();  // the callers' text ends at its first NUL
    static const unsigned char kExponent[4] = {0x00, 0x01, 0x00, 0x01};
    unsigned char modulus[128];
    memset(modulus, 0xC5, sizeof modulus);
    // The SM2 base point: a key on the curve.
    static const unsigned char kGx[32] = {0x32, 0xC4, 0xAE, 0x2C, 0x1F, 0x19, 0x81, 0x19,
                                          0x5F, 0x99, 0x04, 0x46, 0x6A, 0x39, 0xC9, 0x94,
                                          0x8F, 0xE3, 0x0B, 0xBF, 0xF2, 0x66, 0x0B, 0xE1,
                                          0x71, 0x5A, 0x45, 0x89, 0x33, 0x4C, 0x74, 0xC7};
    static const unsigned char kGy[32] = {0xBC, 0x37, 0x36, 0xA2, 0xF4, 0xF6, 0x77, 0x9C,
                                          0x59, 0xBD, 0xCE, 0xE3, 0x6B, 0x69, 0x21, 0x53,
                                          0xD0, 0xA9, 0x87, 0x7C, 0xC6, 0x2A, 0x47, 0x40,
                                          0x02, 0xDF, 0x32, 0xE5, 0x21, 0x39, 0xF0, 0xA0};
    struct
    {
        unsigned long keyBits, hashId;
        const unsigned char *part1, *part2;
        unsigned long part1Len;
    } const forms[] = {{1024, 4, modulus, kExponent, sizeof modulus},
                       {256, 16, kGx, kGy, sizeof kGx}};
    for (const auto& f : forms)
    {
        unsigned char info[4096];
        unsigned int infoLen = sizeof info;
        unsigned char oid[64];
        unsigned long oidLen = sizeof oid;
        if (TQGenP10Context(subject.c_str(), f.keyBits, 0, f.hashId, f.part1, f.part1Len, f.part2,
                            4, info, &infoLen, oid, &oidLen) != 0)
            continue;
        if (infoLen > sizeof info || oidLen > sizeof oid)
            abort();
        CheckSequence(info, infoLen);
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    if (data[0] & 1)
        Subject(data + 1, size - 1);
    else
        Base64(data + 1, size - 1);
    return 0;
}
