/*
 * Builds the JSON text of a reply, an object of Method, error and data, from a name, a code and
 * raw bytes. ReplyText lays down the fixed text and passes both strings through AppendEscaped,
 * which sorts bytes by a table: plain runs are copied whole, control characters, quote and
 * backslash are escaped, and bytes from 0x80 up are kept only as well-formed UTF-8. A byte that
 * fits no sequence becomes the character of its value, so no input is refused.
 */
#include "BankReply.h"

#include <cstdio>

namespace kfbmsg
{
namespace
{
// 0: passes unchanged; 1: escaped by name or as \u00XX; 2: starts a
// multi-byte sequence or is outside UTF-8.
struct ByteClasses
{
    unsigned char of[256];
    constexpr ByteClasses() : of()
    {
        for (int c = 0; c < 256; ++c)
            of[c] = c < 0x20 || c == '"' || c == '\\' ? 1 : (c >= 0x80 ? 2 : 0);
    }
};
constexpr ByteClasses kClass;

const char kHex[] = "0123456789abcdef";

void AppendU00(unsigned char c, std::string* out)
{
    char e[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
    out->append(e, sizeof e);
}

// The length of the well-formed UTF-8 sequence at p (Unicode's table of
// well-formed byte sequences), 0 when there is none.
size_t Utf8Length(const unsigned char* p, size_t left)
{
    unsigned char c = p[0];
    // The bound is tested before the read, so a sequence cut off by the end counts as malformed.
    auto cont = [&](size_t i, unsigned char lo, unsigned char hi)
    { return i < left && p[i] >= lo && p[i] <= hi; };
    if (c >= 0xC2 && c <= 0xDF)
        return cont(1, 0x80, 0xBF) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF)
    {
        // The narrower second byte shuts out overlong forms after E0 and surrogates after ED.
        unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
        return cont(1, lo, hi) && cont(2, 0x80, 0xBF) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4)
    {
        // F0 needs 0x90 or more, else the form is overlong; F4 stops at 0x8F, the end of Unicode
        // (U+10FFFF).
        unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
        return cont(1, lo, hi) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
    }
    return 0;
}
}  // namespace

void AppendEscaped(const char* data, size_t len, std::string* out)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
    size_t i = 0;
    while (i < len)
    {
        size_t run = i;
        while (run < len && kClass.of[p[run]] == 0)
            ++run;
        out->append(data + i, run - i);
        i = run;
        if (i >= len)
            break;
        unsigned char c = p[i];
        if (kClass.of[c] == 1)
        {
            switch (c)
            {
                case '"':
                    out->append("\\\"", 2);
                    break;
                case '\\':
                    out->append("\\\\", 2);
                    break;
                case '\b':
                    out->append("\\b", 2);
                    break;
                case '\f':
                    out->append("\\f", 2);
                    break;
                case '\n':
                    out->append("\\n", 2);
                    break;
                case '\r':
                    out->append("\\r", 2);
                    break;
                case '\t':
                    out->append("\\t", 2);
                    break;
                default:
                    AppendU00(c, out);
                    break;
            }
            ++i;
            continue;
        }
        size_t n = Utf8Length(p + i, len - i);
        if (n == 0)
        {
            AppendU00(c, out);
            ++i;
        }
        else
        {
            out->append(data + i, n);
            i += n;
        }
    }
}

std::string ReplyText(const std::string& method, int code, const char* data, size_t len)
{
    std::string out;
    out.reserve(40 + method.size() + len + len / 8);
    out.append("{\"Method\":\"");
    AppendEscaped(method.data(), method.size(), &out);
    // The fixed text takes 19 characters and an int at most 11, so nothing is cut.
    char number[48];
    int n = snprintf(number, sizeof number, "\",\"error\":%d,\"data\":\"", code);
    out.append(number, static_cast<size_t>(n));
    AppendEscaped(data, len, &out);
    out.append("\"}");
    return out;
}
}  // namespace kfbmsg
