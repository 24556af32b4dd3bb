/*
 * Converts whole buffers between UTF-8 bytes and UTF-32 code points, in both directions. Decoding
 * takes one sequence at a time: the lead byte gives its length, the length is checked against the
 * input left, the bytes are validated, and only then are their payload bits joined. Encoding picks
 * the shortest form that holds the code point. Both directions clear the target first and append
 * as they go, so after an error it holds what was converted before the bad position.
 */
#include "UtfConvert.h"

namespace
{
const uint32_t kReplacement = 0xFFFD;
const uint32_t kMaxLegal = 0x10FFFF;

bool isSurrogate(uint32_t ch)
{
    return ch >= 0xD800 && ch <= 0xDFFF;
}

// Bytes that follow a lead byte, by lead byte (5- and 6-byte forms are illegal).
int trailingBytes(unsigned char lead)
{
    if (lead < 0x80)
        return 0;
    // 0x80 to 0xBF are continuation bytes and cannot start a sequence.
    if (lead < 0xC0)
        return -1;
    if (lead < 0xE0)
        return 1;
    if (lead < 0xF0)
        return 2;
    if (lead < 0xF8)
        return 3;
    return -1;
}

// Walks from the last byte back to the lead, falling through the cases, so that a holds the second
// byte when the inner switch needs it. The caller must have checked that length bytes are
// readable.
bool isLegalUTF8(const unsigned char* s, int length)
{
    unsigned char a;
    const unsigned char* p = s + length;
    switch (length)
    {
        default:
            return false;
        case 4:
            if ((a = *--p) < 0x80 || a > 0xBF)
                return false;
            // fall through
        case 3:
            if ((a = *--p) < 0x80 || a > 0xBF)
                return false;
            // fall through
        case 2:
            if ((a = *--p) > 0xBF)
                return false;
            switch (*s)
            {
                // E0 A0 80 is U+0800; a lower second byte would be an overlong form of a smaller
                // value.
                case 0xE0:
                    if (a < 0xA0)
                        return false;
                    break;
                case 0xED:
                    if (a > 0x9F)
                        return false;
                    break;
                case 0xF0:
                    if (a < 0x90)
                        return false;
                    break;
                // F4 90 80 80 would already be 0x110000, one past kMaxLegal.
                case 0xF4:
                    if (a > 0x8F)
                        return false;
                    break;
                default:
                    if (a < 0x80)
                        return false;
            }
            // fall through
        case 1:
            if (*s >= 0x80 && *s < 0xC2)
                return false;
    }
    return *s <= 0xF4;
}
}  // namespace

ConversionResult ConvertUTF8toUTF32(const unsigned char* source, size_t length,
                                    std::vector<uint32_t>& target)
{
    target.clear();
    size_t i = 0;
    while (i < length)
    {
        int extra = trailingBytes(source[i]);
        if (extra < 0)
            return sourceIllegal;
        // The bytes left include the lead, hence >=: E4 B8 at the end has extra 2 and 2 bytes
        // left, so it is cut short. This must precede validation, which reads all the bytes.
        if (static_cast<size_t>(extra) >= length - i)
            return sourceExhausted;
        if (!isLegalUTF8(source + i, extra + 1))
            return sourceIllegal;
        static const unsigned char leadMask[4] = {0x7F, 0x1F, 0x0F, 0x07};
        uint32_t ch = source[i] & leadMask[extra];
        // E4 B8 AD: 0x4, then 0x138, then 0x4E2D.
        for (int k = 1; k <= extra; ++k)
            ch = (ch << 6) | (source[i + k] & 0x3F);
        i += static_cast<size_t>(extra) + 1;
        if (ch > kMaxLegal)
            return sourceIllegal;
        target.push_back(isSurrogate(ch) ? kReplacement : ch);
    }
    return conversionOK;
}

ConversionResult ConvertUTF32toUTF8(const uint32_t* source, size_t length, std::string& target)
{
    target.clear();
    for (size_t i = 0; i < length; ++i)
    {
        uint32_t ch = source[i];
        if (ch > kMaxLegal)
            return sourceIllegal;
        if (isSurrogate(ch))
            ch = kReplacement;
        if (ch < 0x80)
        {
            target.push_back(static_cast<char>(ch));
        }
        else if (ch < 0x800)
        {
            target.push_back(static_cast<char>(0xC0 | (ch >> 6)));
            target.push_back(static_cast<char>(0x80 | (ch & 0x3F)));
        }
        else if (ch < 0x10000)
        {
            target.push_back(static_cast<char>(0xE0 | (ch >> 12)));
            target.push_back(static_cast<char>(0x80 | ((ch >> 6) & 0x3F)));
            target.push_back(static_cast<char>(0x80 | (ch & 0x3F)));
        }
        else
        {
            target.push_back(static_cast<char>(0xF0 | (ch >> 18)));
            target.push_back(static_cast<char>(0x80 | ((ch >> 12) & 0x3F)));
            target.push_back(static_cast<char>(0x80 | ((ch >> 6) & 0x3F)));
            target.push_back(static_cast<char>(0x80 | (ch & 0x3F)));
        }
    }
    return conversionOK;
}
