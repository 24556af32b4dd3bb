// Hex text of bytes and bytes of hex text, for every test.
#ifndef TQ_TEST_HEX_H
#define TQ_TEST_HEX_H

#include <cstddef>
#include <string>
#include <vector>

namespace tqtest
{
// Two digits a byte, no separator; lower case unless upper is asked for.
inline std::string toHex(const unsigned char* p, size_t n, bool upper = false)
{
    const char* d = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string s;
    s.reserve(2 * n);
    for (size_t i = 0; i < n; ++i)
    {
        s.push_back(d[p[i] >> 4]);
        s.push_back(d[p[i] & 15]);
    }
    return s;
}

inline std::string toHex(const std::vector<unsigned char>& b, bool upper = false)
{
    return toHex(b.data(), b.size(), upper);
}

// The bytes of hex text in either case; anything but a hex digit (blanks,
// colons, line breaks) is skipped, and an odd last digit is dropped.
inline std::vector<unsigned char> fromHex(const std::string& text)
{
    std::vector<unsigned char> out;
    int high = -1;
    for (char c : text)
    {
        int v = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
        if (v < 0)
            continue;
        if (high < 0)
            high = v;
        else
        {
            out.push_back(static_cast<unsigned char>(high << 4 | v));
            high = -1;
        }
    }
    return out;
}
}  // namespace tqtest

#endif
