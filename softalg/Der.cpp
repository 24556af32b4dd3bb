/*
 * Writes DER elements onto the end of a byte vector and reads back the header of one element.
 * Nested structures are built from the inside out, since Append needs finished content.
 */
#include "Der.h"

namespace der
{
bool Append(Bytes* out, unsigned char tag, const unsigned char* content, size_t len)
{
    if (len > kMaxLength)
        return false;
    out->push_back(tag);
    if (len < 0x80)
    {
        out->push_back(static_cast<unsigned char>(len));
    }
    else
    {
        // Counts the length bytes, at most four after the check above: 300 is 0x12C, so n is 2 and
        // 82 01 2C goes out.
        unsigned char n = 0;
        for (size_t v = len; v; v >>= 8)
            ++n;
        out->push_back(static_cast<unsigned char>(0x80 | n));
        for (int i = n - 1; i >= 0; --i)
            out->push_back(static_cast<unsigned char>(len >> (8 * i)));
    }
    out->insert(out->end(), content, content + len);
    return true;
}

bool AppendUnsigned(Bytes* out, const unsigned char* num, size_t len)
{
    while (len > 1 && num[0] == 0)
    {
        ++num;
        --len;
    }
    Bytes v;
    // Keeps a number with its top bit set from reading as negative: 8F goes out as 02 02 00 8F. An
    // empty number becomes zero, 02 01 00.
    if (len == 0)
        v.push_back(0);
    else if (num[0] & 0x80)
        v.push_back(0);
    v.insert(v.end(), num, num + len);
    return Append(out, kInteger, v);
}

bool ReadHeader(const unsigned char* p, size_t avail, Item* item)
{
    if (avail < 2)
        return false;
    item->tag = p[0];
    unsigned char first = p[1];
    size_t length;
    size_t header;
    if (first < 0x80)
    {
        length = first;
        header = 2;
    }
    else
    {
        size_t n = first & 0x7F;
        if (n == 0 || n > 4 || avail < 2 + n)
            return false;
        length = 0;
        for (size_t i = 0; i < n; ++i)
            length = (length << 8) | p[2 + i];
        header = 2 + n;
    }
    // Both branches made sure that avail is at least header, so the subtraction cannot wrap.
    if (length > avail - header)
        return false;
    item->header = header;
    item->length = length;
    return true;
}
}  // namespace der
