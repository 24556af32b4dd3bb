// What a bank reply must carry for a text of bytes: each well-formed UTF-8
// sequence as it is, every other byte as the character of its value (U+0080
// to U+00FF), in UTF-8. Decoded by code point arithmetic, apart from the
// writer's table of byte ranges, for the tests and the fuzz target.
#ifndef TQ_UTF8_REFERENCE_H
#define TQ_UTF8_REFERENCE_H

#include <string>

namespace tqtest
{
inline std::string ReplyCharacters(const std::string& in)
{
    std::string out;
    size_t i = 0;
    while (i < in.size())
    {
        unsigned char c = static_cast<unsigned char>(in[i]);
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        unsigned long cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
        bool ok = n > 0 && i + n <= in.size();
        for (size_t k = 1; ok && k < n; ++k)
        {
            unsigned char d = static_cast<unsigned char>(in[i + k]);
            ok = (d & 0xC0) == 0x80;
            cp = (cp << 6) | (d & 0x3F);
        }
        static const unsigned long kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        ok = ok && cp >= kMin[n] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        if (ok)
        {
            out.append(in, i, n);
            i += n;
            continue;
        }
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        ++i;
    }
    return out;
}
}  // namespace tqtest

#endif
