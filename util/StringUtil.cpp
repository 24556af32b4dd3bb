/*
 * Turns bytes into upper-case hexadecimal text and back, and reverses byte order in place. Both
 * conversions take a null buffer as a question for the size, set the length and fail when the
 * buffer is too short, and otherwise set it to what they wrote. No state is kept between calls.
 */
#include "StringUtil.h"

#include <cstring>

#include "TQResultCodes.h"

namespace
{
// Digits and A-F read as hex; every other character is taken as c - 87, so
// a-f read correctly and nothing else is checked.
unsigned char hexValue(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return static_cast<unsigned char>(c - '0');
    if (c >= 'A' && c <= 'F')
        return static_cast<unsigned char>(c - 55);
    return static_cast<unsigned char>(c - 87);
}
}  // namespace

void StringUtil::SwapBytes(unsigned char* data, unsigned long length)
{
    // Besides null, this keeps length - 1 from wrapping round when the length is 0.
    if (!data || length < 2)
        return;
    for (unsigned long i = 0, j = length - 1; i < j; ++i, --j)
    {
        unsigned char t = data[i];
        data[i] = data[j];
        data[j] = t;
    }
}

unsigned long StringUtil::AnsiToHex(const unsigned char* data, unsigned long dataLength,
                                    char* buffer, unsigned long* length)
{
    static const char digits[] = "0123456789ABCDEF";
    if (!data || dataLength == 0 || !length)
        return TQ_ERROR_INVALID_ARG;
    unsigned long needed = dataLength * 2;
    if (!buffer)
    {
        *length = needed;
        return 0;
    }
    // Equality is too small because of the closing NUL: 3 bytes make 6 digits and need a capacity
    // of 7.
    if (*length <= needed)
    {
        *length = needed;
        return TQ_ERROR_BUFFER_TOO_SMALL;
    }
    for (unsigned long i = 0; i < dataLength; ++i)
    {
        buffer[2 * i] = digits[data[i] >> 4];
        buffer[2 * i + 1] = digits[data[i] & 0x0F];
    }
    buffer[needed] = 0;
    *length = needed;
    return 0;
}

unsigned long StringUtil::HexToAnsi(const char* text, unsigned char* buffer, unsigned long* length)
{
    if (!text || !*text || !length)
        return TQ_ERROR_INVALID_ARG;
    unsigned long textLength = static_cast<unsigned long>(strlen(text));
    if (!buffer)
    {
        *length = textLength;
        return 0;
    }
    // The capacity asked for is the text's length, twice what gets written.
    if (*length < textLength)
    {
        *length = textLength;
        return TQ_ERROR_BUFFER_TOO_SMALL;
    }
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    // An odd last digit is dropped: "ABC" gives the single byte AB and length 1.
    for (unsigned long i = 0; i + 1 < textLength; i += 2)
        buffer[i / 2] = static_cast<unsigned char>(hexValue(p[i]) * 16 + hexValue(p[i + 1]));
    *length = textLength / 2;
    return 0;
}
