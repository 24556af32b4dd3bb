/*
 * Walks DER by hand to take the public key out of a certificate request, lays it out as a key
 * blob, and splits lists joined by "||". Read decodes one element within given bounds and Expect
 * adds the tag check; PubkeyFromRequest steps through the request with them down to KeyOf, which
 * has the key bytes made into a blob by BlobOfPublicKey. Offsets count from the start of the
 * buffer, and an inner element is bounded by the end of the one around it. BlobLength must agree
 * with the layouts BlobOfPublicKey writes.
 */
#include "RequestKeys.h"

namespace kfbtext
{
namespace
{
const unsigned char kSequence = 0x30, kInteger = 0x02, kBitString = 0x03;
// The elements of a certificate list may have lengths of up to four bytes.
const size_t kListLengthBytes = 4;
// Above this a BIT STRING holds an RSA key; exactly this is an SM2 point.
const size_t kSm2BitStringLen = 66;

// One DER element inside [pos, end): its tag, where its value begins and
// its length. Lengths in short form, or long form of one or two bytes (of
// up to maxLengthBytes where asked).
struct Element
{
    unsigned char tag = 0;
    size_t value = 0, length = 0;
    size_t End() const { return value + length; }
};

bool Read(const unsigned char* der, size_t pos, size_t end, Element* e, size_t maxLengthBytes = 2)
{
    if (pos >= end || end - pos < 2)
        return false;
    e->tag = der[pos];
    size_t at = pos + 1;
    size_t n = der[at++];
    // Long form: the low seven bits count the length bytes, so 82 01 0A gives 266. A count of 0,
    // the indefinite form, is refused.
    if (n & 0x80)
    {
        const size_t bytes = n & 0x7f;
        if (bytes < 1 || bytes > maxLengthBytes || end - at < bytes)
            return false;
        n = 0;
        for (size_t i = 0; i < bytes; ++i)
            n = (n << 8) | der[at++];
    }
    // Compared with the room left rather than as at + n, which could wrap around for a huge
    // length.
    if (n > end - at)
        return false;
    e->value = at;
    e->length = n;
    return true;
}

// The next element must have the tag.
bool Expect(const unsigned char* der, size_t pos, size_t end, unsigned char tag, Element* e)
{
    return Read(der, pos, end, e) && e->tag == tag;
}

bool RsaBlob(const unsigned char* der, const Element& bits, std::vector<unsigned char>* blob)
{
    // A BIT STRING begins with its count of unused bits, which must be 0 for a key of whole bytes.
    if (bits.length < 1 || der[bits.value] != 0)
        return false;
    Element seq, modulus;
    if (!Expect(der, bits.value + 1, bits.End(), kSequence, &seq) ||
        !Expect(der, seq.value, seq.End(), kInteger, &modulus) || modulus.length == 0)
        return false;
    size_t at = modulus.value, n = modulus.length;
    // A modulus with its top bit set carries a leading zero to stay positive: 257 bytes become the
    // 256 the blob takes.
    if (der[at] == 0)
    {
        ++at;
        --n;
    }
    // BlobOfPublicKey takes 64 bytes for an SM2 point, so a 512-bit RSA modulus has to be refused
    // before it gets there.
    return n != kSm2CoordLen * 2 && BlobOfPublicKey(der + at, n, blob);
}

bool Sm2Blob(const unsigned char* der, const Element& bits, std::vector<unsigned char>* blob)
{
    // The 66 bytes are the unused-bit count, the 04 of an uncompressed point, and X and Y of 32
    // each.
    if (bits.length != kSm2BitStringLen || der[bits.value] != 0 || der[bits.value + 1] != 0x04)
        return false;
    return BlobOfPublicKey(der + bits.value + 2, 2 * kSm2CoordLen, blob);
}

// The key of a subjectPublicKeyInfo from pos within end.
bool KeyOf(const unsigned char* der, size_t pos, size_t end, std::vector<unsigned char>* blob)
{
    Element spki, algorithm, bits;
    if (!Expect(der, pos, end, kSequence, &spki) ||
        !Expect(der, spki.value, spki.End(), kSequence, &algorithm) ||
        !Expect(der, algorithm.End(), spki.End(), kBitString, &bits))
        return false;
    // The length of the BIT STRING picks the kind of key; the algorithm element is only stepped
    // over.
    const bool made =
        bits.length > kSm2BitStringLen ? RsaBlob(der, bits, blob) : Sm2Blob(der, bits, blob);
    if (!made)
        blob->clear();
    return made;
}

}  // namespace

bool BlobOfPublicKey(const unsigned char* key, size_t len, std::vector<unsigned char>* blob)
{
    blob->clear();
    if (key == nullptr)
        return false;
    if (len == 2 * kSm2CoordLen)
    {
        blob->assign({0x00, 0x20});
        blob->insert(blob->end(), key, key + kSm2CoordLen);
        blob->insert(blob->end(), {0x00, 0x20});
        blob->insert(blob->end(), key + kSm2CoordLen, key + len);
        return true;
    }
    if (len != 128 && len != 256)
        return false;
    blob->assign({static_cast<unsigned char>(len >> 8), static_cast<unsigned char>(len & 0xff)});
    blob->insert(blob->end(), key, key + len);
    blob->insert(blob->end(), {0x00, 0x03, 0x01, 0x00, 0x01});
    return true;
}

std::vector<std::pair<size_t, size_t>> SequencesOf(const unsigned char* der, size_t len)
{
    std::vector<std::pair<size_t, size_t>> found;
    Element e;
    // An element takes at least two bytes, so at moves on in each round and the loop ends.
    for (size_t at = 0;
         der != nullptr && Read(der, at, len, &e, kListLengthBytes) && e.tag == kSequence;
         at = e.End())
        found.emplace_back(at, e.End() - at);
    return found;
}

bool PubkeyFromRequest(const unsigned char* der, size_t len, std::vector<unsigned char>* blob)
{
    blob->clear();
    if (der == nullptr)
        return false;
    Element request, info, version, subject;
    if (!Expect(der, 0, len, kSequence, &request) ||
        !Expect(der, request.value, request.End(), kSequence, &info) ||
        !Expect(der, info.value, info.End(), kInteger, &version) ||
        !Expect(der, version.End(), info.End(), kSequence, &subject))
        return false;
    return KeyOf(der, subject.End(), info.End(), blob);
}

size_t BlobLength(const unsigned char* blob, size_t available)
{
    if (blob == nullptr || available < 2)
        return 0;
    const size_t v = (static_cast<size_t>(blob[0]) << 8) | blob[1];
    if (v == kSm2CoordLen)
        return kSm2BlobLen;
    // Two length bytes, the modulus and five exponent bytes: 128 gives 135, 256 gives 263.
    if (v == 128 || v == 256)
        return v + 7;
    return 0;
}

bool SplitBlobList(const unsigned char* list, size_t len,
                   std::vector<std::pair<size_t, size_t>>* blobs)
{
    blobs->clear();
    if (list == nullptr || len == 0)
        return false;
    size_t pos = 0;
    for (;;)
    {
        const size_t n = BlobLength(list + pos, len - pos);
        if (n == 0 || n > len - pos)
            return false;
        blobs->emplace_back(pos, n);
        pos += n;
        if (pos == len)
            return true;
        // At least one byte must follow the separator, so a list ending in "||" fails.
        if (len - pos < 3 || list[pos] != '|' || list[pos + 1] != '|')
            return false;
        pos += 2;
    }
}

std::vector<std::string> SplitList(const std::string& text)
{
    std::vector<std::string> parts;
    if (text.empty())
        return parts;
    size_t from = 0;
    for (size_t at; (at = text.find("||", from)) != std::string::npos; from = at + 2)
        parts.push_back(text.substr(from, at - from));
    // What follows the last separator is a part even when empty: "a||" gives "a" and "".
    parts.push_back(text.substr(from));
    return parts;
}
}  // namespace kfbtext
