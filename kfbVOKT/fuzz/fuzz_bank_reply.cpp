// The reply writer over any bytes: JsonCpp must read the reply back to the
// method and data characters (each byte outside well-formed UTF-8 as the
// character of its value), and the reply must hold no raw control character.
#include <json/json.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "BankReply.h"

namespace
{
// Decoded by code point arithmetic, apart from the writer's byte table.
std::string Expected(const std::string& in)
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
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // First byte: where the method ends and the data begins.
    size_t split = size > 0 ? data[0] % (size) : 0;
    std::string bytes(reinterpret_cast<const char*>(data), size);
    std::string method = size > 0 ? bytes.substr(1, split > 0 ? split - 1 : 0) : "";
    std::string text = size > 0 ? bytes.substr(method.size() + 1) : "";
    int code = static_cast<int>(size * 2654435761u);
    std::string reply = kfbmsg::ReplyText(method, code, text.data(), text.size());
    for (unsigned char c : reply)
        if (c < 0x20)
            abort();
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> reader(b.newCharReader());
    Json::Value v;
    if (!reader->parse(reply.data(), reply.data() + reply.size(), &v, nullptr) || !v.isObject() ||
        v.size() != 3)
        abort();
    if (v["Method"].asString() != Expected(method) || v["error"].asInt() != code ||
        v["data"].asString() != Expected(text))
        abort();
    return 0;
}
