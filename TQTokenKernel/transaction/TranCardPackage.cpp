/*
 * Builds the package sent to the card for a parsed form: three blocks of tag, decimal length and
 * value. The middle block carries the hash information, which BuildCardPackage gets from a
 * TranDigester; SoftAlgDigester supplies it through the function pointers it was given. For SM3
 * the card gets an intermediate hash state and the unhashed tail, for other algorithms a finished
 * digest. The output stays empty unless every check and digest step has succeeded.
 */
#include "transaction/TranCardPackage.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "TQAlgIds.h"
#include "TQBytes.h"

namespace tranformat
{
namespace
{
const unsigned long kSm3Len = 32;
const unsigned long kZLen = 32;
const unsigned long kBlockLen = 64;
const uint64_t kMaxBlockValue = 9999999999ULL;  // 10 digits
const unsigned long kMaxElementValue = 9999;    // 4 digits

void append(std::vector<unsigned char>* out, const std::string& text)
{
    out->insert(out->end(), text.begin(), text.end());
}

void append(std::vector<unsigned char>* out, const unsigned char* p, unsigned long n)
{
    out->insert(out->end(), p, p + n);
}

std::string digits(uint64_t value, int width)
{
    char text[24];
    // Values are padded with zeros on the left: 32 in width 4 gives "0032". The width is a
    // minimum, so a larger value would lengthen the field and shift what follows; the limits above
    // prevent that. 24 bytes hold the 20 digits of the largest 64-bit value.
    snprintf(text, sizeof text, "%0*llu", width, static_cast<unsigned long long>(value));
    return text;
}

// A block: tag, 10-digit length, value.
void block(std::vector<unsigned char>* out, const char* tag, const std::vector<unsigned char>& v)
{
    append(out, tag);
    append(out, digits(v.size(), 10));
    out->insert(out->end(), v.begin(), v.end());
}

// An element of block "01": tag, 4-digit length, value.
void element(std::vector<unsigned char>* out, const char* tag, const unsigned char* p,
             unsigned long n)
{
    append(out, tag);
    append(out, digits(n, 4));
    append(out, p, n);
}
}  // namespace

bool SoftAlgDigester::Digest(unsigned long hashId, const unsigned char* data, unsigned long len,
                             std::vector<unsigned char>* out)
{
    if (m_create == nullptr || m_destroy == nullptr || data == nullptr || len == 0)
        return false;
    PFN_TQDestroyMessageDigest destroy = m_destroy;
    // The smart pointer returns the object through the library's own destroy function on every
    // path out.
    std::unique_ptr<MessageDigest, PFN_TQDestroyMessageDigest> md(m_create(hashId), destroy);
    if (!md || md->m_ulDigestLen == 0 || md->m_ulDigestLen > 64)
        return false;
    out->assign(md->m_ulDigestLen, 0);
    unsigned long outLen = out->size();
    // A length other than the announced one counts as failure, and the output is cleared so that
    // no partial digest is left in it.
    if (md->Digest(data, len, out->data(), &outLen) != 0 || outLen != out->size())
    {
        out->clear();
        return false;
    }
    return true;
}

bool SoftAlgDigester::Sm3ChainingValue(const unsigned char* sm2PubBlob, const unsigned char* data,
                                       unsigned long len, unsigned char state[32],
                                       unsigned long* remain)
{
    if (m_sm3 == nullptr)
        return false;
    unsigned long stateLen = kSm3Len;
    *remain = 0;
    // The call succeeds only with a full 32-byte state; remain receives the count of bytes not yet
    // hashed into it.
    return m_sm3(sm2PubBlob, data, len, state, &stateLen, 1, remain) == 0 && stateLen == kSm3Len;
}

unsigned long DigestIdOf(unsigned long hashAlgId)
{
    // Signature ids are turned into the id of the digest they use; an id not listed, such as a
    // plain digest id, passes unchanged.
    switch (hashAlgId)
    {
        case TQ_ALG_SIG_SHA1:
            return TQ_ALG_SHA1;
        case TQ_ALG_SIG_SHA256:
            return TQ_ALG_SHA256;
        case TQ_ALG_SIG_SHA384:
            return TQ_ALG_SHA384;
        case TQ_ALG_SIG_SHA512:
            return TQ_ALG_SHA512;
        default:
            return hashAlgId;
    }
}

bool IsUtf8Encoding(const char* encoding)
{
    // The comparison is exact, so "utf-8" in lower case does not count as UTF-8.
    return encoding != nullptr && strcmp(encoding, "UTF-8") == 0;
}

bool BuildCardPackage(unsigned long hashAlgId, bool utf8, const unsigned char* data,
                      unsigned long len, const Form1801& form, const unsigned char* sm2PubBlob,
                      TranDigester& digester, std::vector<unsigned char>* out)
{
    out->clear();
    // With secondLen no larger than len, the subtraction further down cannot wrap. The last limit
    // keeps the length within its 10 digits.
    if (data == nullptr || form.second == nullptr || form.secondLen == 0 || form.secondLen > len ||
        form.secondLen > kMaxBlockValue)
        return false;

    std::vector<unsigned char> hash;  // the elements of block "01"
    if (hashAlgId == TQ_ALG_SM3)
    {
        if (sm2PubBlob == nullptr)
            return false;
        const unsigned long hashed = len - form.secondLen;
        // At least one byte must remain to be hashed, and the sum with the 32 bytes of Z must fit
        // the 4-byte total.
        if (hashed == 0 || hashed > 0xFFFFFFFFUL - kZLen)
            return false;
        unsigned char state[kSm3Len];
        unsigned long remain = 0;
        if (!digester.Sm3ChainingValue(sm2PubBlob, data, hashed, state, &remain))
            return false;
        // The tail is what follows the last whole block of Z || hashed part.
        if (remain != (kZLen + hashed) % kBlockLen || remain > hashed)
            return false;
        unsigned char total[4];
        TQPutBE32(total, static_cast<uint32_t>(kZLen + hashed));
        element(&hash, "11", total, sizeof total);
        element(&hash, "12", state, sizeof state);
        // When the hashed part ends on a block boundary there is no tail, and the element is left
        // out rather than sent empty.
        if (remain > 0)
            element(&hash, "13", data + hashed - remain, remain);
    }
    else
    {
        std::vector<unsigned char> digest;
        // Here the digest covers all of the data, including the part that also goes into block
        // "00".
        if (!digester.Digest(DigestIdOf(hashAlgId), data, len, &digest) ||
            digest.size() > kMaxElementValue)
            return false;
        element(&hash, "12", digest.data(), digest.size());
    }

    std::string head = utf8 ? "2" : "1";
    head += "000";
    // The value is "2000" for UTF-8 and "1000" otherwise, so the block reads "02", "0000000004"
    // and those 4 characters.
    block(out, "02", std::vector<unsigned char>(head.begin(), head.end()));
    // In the SM3 example above the elements take 10, 38 and 60 bytes, so the length field reads
    // "0000000108".
    block(out, "01", hash);
    block(out, "00", std::vector<unsigned char>(form.second, form.second + form.secondLen));
    return true;
}
}  // namespace tranformat
