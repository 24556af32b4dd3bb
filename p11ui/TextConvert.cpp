/*
 * Converts text through iconv into a fixed buffer, all or nothing: the output is a complete
 * zero-terminated result or all zeros.
 */
#include "TextConvert.h"

#include <iconv.h>

#include <cstring>
#include <vector>

namespace p11ui
{
bool ConvertText(const char* from, const char* to, const char* in, size_t inLen, char* out,
                 size_t outLen)
{
    if (out == nullptr || outLen == 0)
        return false;
    std::memset(out, 0, outLen);
    if (from == nullptr || to == nullptr || (in == nullptr && inLen != 0))
        return false;
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1))
        return false;
    char* inAt = const_cast<char*>(in);
    size_t inLeft = inLen;
    char* outAt = out;
    // The byte held back stays zero from the memset and terminates the text.
    size_t outLeft = outLen - 1;
    // Empty input skips this call, since iconv takes a null input as a state reset.
    size_t done = inLen == 0 ? 0 : iconv(cd, &inAt, &inLeft, &outAt, &outLeft);
    // The shift state back to its initial one, for stateful encodings.
    if (done != static_cast<size_t>(-1))
        done = iconv(cd, nullptr, nullptr, &outAt, &outLeft);
    iconv_close(cd);
    if (done == static_cast<size_t>(-1) || inLeft != 0)
    {
        std::memset(out, 0, outLen);
        return false;
    }
    return true;
}

std::string GbkTextToUtf8(const std::string& gbk)
{
    // Three bytes per input byte plus the terminator: 4 GBK bytes get 13.
    std::vector<char> out(3 * gbk.size() + 1);
    if (!ConvertText("GBK", "UTF-8", gbk.data(), gbk.size(), out.data(), out.size()))
        return std::string();
    // Ends at the first zero byte, even one from the input.
    return std::string(out.data());
}
}  // namespace p11ui
