// DER elements built by hand for tests: a tag, its length (the shortest form,
// or with the number of length bytes asked for) and the content; and the
// concatenation of elements.
#ifndef TQ_TEST_DER_H
#define TQ_TEST_DER_H

#include <cstddef>
#include <initializer_list>
#include <vector>

namespace tqtest
{
inline std::vector<unsigned char> Tlv(unsigned char tag, const std::vector<unsigned char>& content,
                                      int lenBytes = -1)
{
    std::vector<unsigned char> out{tag};
    size_t len = content.size();
    int n = lenBytes;
    if (n < 0)
        n = len < 0x80 ? 0 : len < 0x100 ? 1 : len < 0x10000 ? 2 : len < 0x1000000 ? 3 : 4;
    if (n == 0)
        out.push_back(static_cast<unsigned char>(len));
    else
    {
        out.push_back(static_cast<unsigned char>(0x80 | n));
        for (int i = n - 1; i >= 0; --i)
            out.push_back(static_cast<unsigned char>(len >> (8 * i)));
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

inline std::vector<unsigned char> Cat(std::initializer_list<std::vector<unsigned char>> parts)
{
    std::vector<unsigned char> out;
    for (const std::vector<unsigned char>& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}
}  // namespace tqtest

#endif
