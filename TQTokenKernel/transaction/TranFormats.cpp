#include "transaction/TranFormats.h"

#include <cctype>
#include <cstring>

#include "TQAlgIds.h"
#include "TQResultCodes.h"

namespace tranformat
{
namespace
{
const unsigned long kBankTagLen = 2;
const unsigned long kBankLengthDigits = 16;
const unsigned long kBankBlockHead = kBankTagLen + kBankLengthDigits;  // 18
const unsigned long kBankMinimum = 53;  // shorter data or exactly this many are never complete

const unsigned long kRsaLengthDigits = 10;
const unsigned long kSm2LengthBytes = 8;

// The value of the leading decimal digits of the count characters at p.
uint64_t leadingDigits(const unsigned char* p, unsigned long count)
{
    uint64_t value = 0;
    for (unsigned long i = 0; i < count && isdigit(p[i]); ++i)
        value = value * 10 + static_cast<uint64_t>(p[i] - '0');
    return value;
}

// A 10-digit field of the RSA form: read only when ten characters without a
// NUL remain at off; otherwise 0.
uint64_t rsaField(const unsigned char* data, unsigned long len, uint64_t off)
{
    if (off > len || len - off < kRsaLengthDigits)
        return 0;
    if (memchr(data + off, '\0', kRsaLengthDigits) != nullptr)
        return 0;
    return leadingDigits(data + off, kRsaLengthDigits);
}

uint64_t be64(const unsigned char* p)
{
    uint64_t v = 0;
    for (unsigned long i = 0; i < kSm2LengthBytes; ++i)
        v = (v << 8) | p[i];
    return v;
}

// Whether text occurs in data; with foldCase the data are compared in lower case.
bool contains(const unsigned char* data, unsigned long len, const char* text, bool foldCase)
{
    const unsigned long n = strlen(text);
    if (n > len)
        return false;
    for (unsigned long i = 0; i + n <= len; ++i)
    {
        unsigned long k = 0;
        while (k < n)
        {
            int c = data[i + k];
            if (foldCase)
                c = tolower(c);
            if (c != static_cast<unsigned char>(text[k]))
                break;
            ++k;
        }
        if (k == n)
            return true;
    }
    return false;
}
}  // namespace

unsigned long IsKFBFormat(const unsigned char* data, unsigned long len, unsigned long* state)
{
    if (data == nullptr || state == nullptr)
        return TQ_ERROR_GENERAL;
    *state = kPackageNotComplete;
    if (len <= kBankMinimum)
        return 0;
    static const char* const kTags[3] = {"02", "01", "00"};
    uint64_t pos = 0;
    for (const char* tag : kTags)
    {
        // pos never exceeds len: each step below is checked against what remains.
        if (len - pos < kBankBlockHead || memcmp(data + pos, tag, kBankTagLen) != 0)
            return 0;
        uint64_t blockLen = leadingDigits(data + pos + kBankTagLen, kBankLengthDigits);
        pos += kBankBlockHead;
        if (blockLen > len - pos)
            return 0;
        pos += blockLen;
    }
    *state = kPackageComplete;
    return 0;
}

bool HashMethRule(unsigned long hashAlgId, unsigned long tranHashMeth)
{
    switch (hashAlgId)
    {
        case TQ_ALG_SHA1:
            return (tranHashMeth & 0x1) != 0;
        case TQ_ALG_SHA256:
            return (tranHashMeth & 0x2) != 0;
        case TQ_ALG_SM3:
            return (tranHashMeth & 0x4) != 0;
        case TQ_ALG_SHA512:
            return (tranHashMeth & 0x8) != 0;
        case TQ_ALG_HASH8:
            return (tranHashMeth & 0x10) != 0;
        default:
            return false;
    }
}

bool HashMethRuleWithoutData(unsigned long hashAlgId, unsigned long tranHashMeth)
{
    if (hashAlgId != TQ_ALG_SHA1 && hashAlgId != TQ_ALG_SHA256 && hashAlgId != TQ_ALG_SM3)
        return false;
    return HashMethRule(hashAlgId, tranHashMeth);
}

bool IsXmlData(const unsigned char* data, unsigned long len)
{
    if (data == nullptr)
        return false;
    return contains(data, len, "<?xml", true) && contains(data, len, "?>", false);
}

bool Is1901Data(const unsigned char* data, unsigned long len, unsigned long hashAlgId)
{
    if (data == nullptr || len <= 34)
        return false;
    if (data[32] != 0x7C || data[33] != 0x31 || data[34] != 0x7C)
        return false;
    return hashAlgId == TQ_ALG_SM3 || hashAlgId == TQ_ALG_SHA256;
}

bool ParseForm1801Rsa(const unsigned char* data, unsigned long len, Form1801* form)
{
    if (data == nullptr || form == nullptr)
        return false;
    // "11" A "21" n XML "22" m second "23" b third; every value below is at
    // most ten digits, so no sum of them wraps.
    const uint64_t total = rsaField(data, len, 2);
    const uint64_t n = rsaField(data, len, 14);
    if (n == 0 || n > len - 24)  // rsaField gave 0 unless 24 bytes are there
        return false;
    const uint64_t m = rsaField(data, len, 26 + n);
    if (m == 0 || m > len - (36 + n))
        return false;
    const uint64_t b = rsaField(data, len, 38 + n + m);
    if (total != 36 + n + m + b)
        return false;
    // The whole declared form lies inside the data.
    if (12 + total > len)
        return false;
    if (!IsXmlData(data + 24, static_cast<unsigned long>(n)))
        return false;
    form->xml = data + 24;
    form->xmlLen = static_cast<unsigned long>(n);
    form->second = data + 36 + n;
    form->secondLen = static_cast<unsigned long>(m);
    return true;
}

bool ParseForm1801Sm2(const unsigned char* data, unsigned long len, Form1801* form)
{
    if (data == nullptr || form == nullptr)
        return false;
    // 11 F 21 n XML 23 l third 22 m second. Each length is checked against
    // the bytes that remain after its own field, so every sum below stays
    // within len and cannot wrap.
    if (len < 18)
        return false;
    const uint64_t total = be64(data + 1);
    const uint64_t n = be64(data + 10);
    if (n == 0 || n > len - 18)
        return false;
    uint64_t pos = 18 + n;  // the third element's tag
    if (len - pos < 1 + kSm2LengthBytes)
        return false;
    const uint64_t l = be64(data + pos + 1);
    if (l > len - (pos + 9))
        return false;
    pos += 9 + l;  // the second element's tag
    if (len - pos < 1 + kSm2LengthBytes)
        return false;
    const uint64_t m = be64(data + pos + 1);
    if (m == 0 || m > len - (pos + 9))
        return false;
    if (total != 27 + n + l + m)
        return false;
    if (!IsXmlData(data + 18, static_cast<unsigned long>(n)))
        return false;
    form->xml = data + 18;
    form->xmlLen = static_cast<unsigned long>(n);
    form->second = data + pos + 9;
    form->secondLen = static_cast<unsigned long>(m);
    return true;
}
bool IsTransactionOfProgram(unsigned long programId, unsigned long tranHashMeth,
                            unsigned long hashAlgId, const unsigned char* data, unsigned long len)
{
    if (data == nullptr)
        return false;
    switch (programId)
    {
        case kProgramBank:
        {
            unsigned long state = 0;
            return IsKFBFormat(data, len, &state) == 0 && state == kPackageComplete;
        }
        case kProgram1101:
        case kProgram1601:
            return HashMethRule(hashAlgId, tranHashMeth);
        case kProgram1901:
            return Is1901Data(data, len, hashAlgId);
        case kProgram2001:
            return HashMethRule(hashAlgId, tranHashMeth) && IsXmlData(data, len);
        default:
            return IsXmlData(data, len);
    }
}
}  // namespace tranformat
