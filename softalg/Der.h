// Hand-written DER for the signed-data builder: definite lengths of up to
// four bytes, and a bounded reader of one element's header.
#ifndef TQ_SOFTALG_DER_H
#define TQ_SOFTALG_DER_H

#include <stddef.h>

#include <vector>

namespace der
{
typedef std::vector<unsigned char> Bytes;

const unsigned char kInteger = 0x02;
const unsigned char kBitString = 0x03;
const unsigned char kOctetString = 0x04;
const unsigned char kOid = 0x06;
const unsigned char kSequence = 0x30;
const unsigned char kSet = 0x31;
const unsigned char kContext0 = 0xA0;

// The largest content a four-byte length can state.
const size_t kMaxLength = 0xFFFFFFFFUL;

// Appends tag, length and content; false when the content is too long.
bool Append(Bytes* out, unsigned char tag, const unsigned char* content, size_t len);
inline bool Append(Bytes* out, unsigned char tag, const Bytes& content)
{
    return Append(out, tag, content.data(), content.size());
}

// INTEGER of a big-endian unsigned number in minimal form: leading zero bytes
// dropped, one 0x00 in front when the top bit is set.
bool AppendUnsigned(Bytes* out, const unsigned char* num, size_t len);

struct Item
{
    unsigned char tag;
    size_t header;  // tag and length bytes
    size_t length;  // content bytes
    size_t Total() const { return header + length; }
};

// Reads the header at p; avail is how many bytes may be read there. Fails on
// the indefinite form, lengths of more than four bytes, or an element that
// does not fit avail.
bool ReadHeader(const unsigned char* p, size_t avail, Item* item);
}  // namespace der

#endif
