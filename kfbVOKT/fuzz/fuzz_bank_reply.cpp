// The reply writer over any bytes: JsonCpp must read the reply back to the
// method and data characters (each byte outside well-formed UTF-8 as the
// character of its value), and the reply must hold no raw control character.
#include <json/json.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "BankReply.h"
#include "Utf8Reference.h"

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
    if (v["Method"].asString() != tqtest::ReplyCharacters(method) || v["error"].asInt() != code ||
        v["data"].asString() != tqtest::ReplyCharacters(text))
        abort();
    return 0;
}
