/*
 * Turns bytes into hex text and back, one nibble per digit, and erases buffers before emptying
 * them.
 */
#include "Bytes.h"

#include <openssl/crypto.h>

namespace keysim
{
std::string ToHex(const uint8_t* data, size_t length)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(length * 2);
    for (size_t i = 0; i < length; ++i)
    {
        text.push_back(digits[data[i] >> 4]);
        text.push_back(digits[data[i] & 0x0F]);
    }
    return text;
}

static int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool FromHex(const std::string& text, Bytes& out)
{
    // On failure, out keeps the bytes decoded before the bad character.
    out.clear();
    int high = -1;
    for (char c : text)
    {
        if (c == ' ' || c == '\t' || c == ':')
        {
            // A separator may not split a pair: "3F:00" passes, "3:F" fails.
            if (high >= 0)
                return false;
            continue;
        }
        int v = HexValue(c);
        if (v < 0)
            return false;
        if (high < 0)
        {
            high = v;
        }
        else
        {
            // "3F" gives 3 << 4 | 15 = 0x3F.
            out.push_back(static_cast<uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    // An unpaired last digit fails; empty text succeeds with no bytes.
    return high < 0;
}

void Wipe(Bytes& data)
{
    // Must precede clear(), after which size() is 0.
    if (!data.empty())
        OPENSSL_cleanse(data.data(), data.size());
    data.clear();
}
}  // namespace keysim
