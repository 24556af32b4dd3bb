/*
 * ReadRequest and ReadParamArray work the same way: they copy the text into a wiping buffer, walk
 * the copy with the scan functions, decode the secret literals out of it, overwrite those in place
 * and only then give the copy to ParseStrict. The scanner settles just where values begin and end;
 * whether the text is valid JSON is left to JsonCpp, and both have to accept before a call returns
 * true. The param that ReadRequest decodes is the text that ReadParamArray takes. The functions
 * share no state: positions are indexes into the copy, and npos stands for no end found.
 */
#include "BankRequest.h"

#include <json/reader.h>

#include <cstring>
#include <exception>
#include <memory>

#include "TQWipe.h"

namespace kfbmsg
{
namespace
{
const size_t npos = static_cast<size_t>(-1);
// Requests nest no deeper than two levels; JsonCpp throws past its limit,
// and the throw is caught.
const int kStackLimit = 256;
// Elements that can be secret: the PIN methods use the first three.
const size_t kMaxSecretElements = 8;

bool IsBlank(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

size_t SkipBlanks(const unsigned char* t, size_t len, size_t at)
{
    while (at < len && IsBlank(t[at]))
        ++at;
    return at;
}

// The end of the string literal whose quote is t[at], npos when unterminated.
size_t SkipString(const unsigned char* t, size_t len, size_t at)
{
    // A backslash takes the next byte with it, so an escaped quote does not end the literal. A
    // backslash as the last byte pushes i past len, which ends in npos.
    for (size_t i = at + 1; i < len; ++i)
    {
        if (t[i] == '\\')
            ++i;
        else if (t[i] == '"')
            return i + 1;
    }
    return npos;
}

bool ReadHex4(const unsigned char* t, size_t at, size_t end, unsigned* value)
{
    // The difference is unsigned, so at must not be above end; DecodeString makes sure of that
    // before both of its calls.
    if (end - at < 4)
        return false;
    unsigned v = 0;
    for (size_t i = 0; i < 4; ++i)
    {
        int h = scan::HexValue(t[at + i]);
        if (h < 0)
            return false;
        v = (v << 4) | static_cast<unsigned>(h);
    }
    *value = v;
    return true;
}

void PutUtf8(unsigned cp, SecretText* out)
{
    // The code point's size picks one to four bytes. U+00E9 takes two: 0xC0 | 3 is C3 and 0x80 |
    // 0x29 is A9. U+4E2D takes three: E4 B8 AD.
    if (cp < 0x80)
        out->push_back(static_cast<unsigned char>(cp));
    else if (cp < 0x800)
    {
        out->push_back(static_cast<unsigned char>(0xC0 | (cp >> 6)));
        out->push_back(static_cast<unsigned char>(0x80 | (cp & 0x3F)));
    }
    else if (cp < 0x10000)
    {
        out->push_back(static_cast<unsigned char>(0xE0 | (cp >> 12)));
        out->push_back(static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<unsigned char>(0x80 | (cp & 0x3F)));
    }
    else
    {
        out->push_back(static_cast<unsigned char>(0xF0 | (cp >> 18)));
        out->push_back(static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F)));
        out->push_back(static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<unsigned char>(0x80 | (cp & 0x3F)));
    }
}

// Replaces the literal t[at..end) by "" and blanks, so that the text keeps
// its length and stays valid JSON.
void Blank(unsigned char* t, size_t at, size_t end)
{
    // For the six bytes of "1234" with its quotes this leaves two quotes and four blanks. An empty
    // literal has at + 2 == end and stays as it is.
    t[at + 1] = '"';
    for (size_t i = at + 2; i < end; ++i)
        t[i] = ' ';
}

// Replaces a value that should have been a string by the number 0: what it
// held is of the wrong type, and JsonCpp need not read it.
void BlankToNumber(unsigned char* t, size_t at, size_t end)
{
    t[at] = '0';
    for (size_t i = at + 1; i < end; ++i)
        t[i] = ' ';
}

bool Equals(const SecretText& s, const char* text)
{
    // SecretText has no terminator, so the sizes are compared first; a key with a NUL and more
    // text after the same letters is therefore a different key.
    size_t n = strlen(text);
    return s.size() == n && memcmp(s.data(), text, n) == 0;
}

// JsonCpp as strict as JSON itself: one value, no comments, no duplicate
// keys; its throws (nesting past the limit among them) are a failed parse.
bool ParseStrict(const SecretText& text, Json::Value* root)
{
    try
    {
        Json::CharReaderBuilder builder;
        // strictMode replaces the settings, so the stack limit has to be set after it.
        Json::CharReaderBuilder::strictMode(&builder.settings_);
        builder.settings_["stackLimit"] = kStackLimit;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        const char* begin = reinterpret_cast<const char*>(text.data());
        return reader->parse(begin, begin + text.size(), root, nullptr);
    }
    catch (const std::exception&)
    {
        return false;
    }
}
}  // namespace

namespace scan
{
int HexValue(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

size_t SkipValue(const unsigned char* t, size_t len, size_t at)
{
    // Containers are matched with a stack of the closers still due, strings are skipped whole, and
    // other values run up to the next blank or structural byte. Only the extent is checked: tru
    // passes here and is refused by JsonCpp.
    at = SkipBlanks(t, len, at);
    if (at >= len)
        return npos;
    if (t[at] == '"')
        return SkipString(t, len, at);
    if (t[at] == '{' || t[at] == '[')
    {
        std::string closers;
        for (size_t i = at; i < len; ++i)
        {
            unsigned char c = t[i];
            if (c == '"')
            {
                // Brackets inside a string do not count. SkipString gives the index after the
                // closing quote, and the step back makes up for the loop's own ++i.
                i = SkipString(t, len, i);
                if (i == npos)
                    return npos;
                --i;
            }
            else if (c == '{')
                closers.push_back('}');
            else if (c == '[')
                closers.push_back(']');
            else if (c == '}' || c == ']')
            {
                if (closers.empty() || closers.back() != static_cast<char>(c))
                    return npos;
                closers.pop_back();
                if (closers.empty())
                    return i + 1;
            }
        }
        return npos;
    }
    size_t i = at;
    while (i < len && !IsBlank(t[i]) && t[i] != ',' && t[i] != ']' && t[i] != '}' && t[i] != ':' &&
           t[i] != '"' && t[i] != '{' && t[i] != '[')
        ++i;
    // An empty token is no value. This is what refuses [1,]: after the comma the scan starts at
    // the closing bracket and moves nowhere.
    return i == at ? npos : i;
}

bool DecodeString(const unsigned char* t, size_t at, size_t end, SecretText* out)
{
    out->clear();
    // With fewer than two bytes the opening quote would also pass as the closing one.
    if (end < at + 2 || t[at] != '"' || t[end - 1] != '"')
        return false;
    out->reserve(end - at);
    size_t last = end - 1;
    for (size_t i = at + 1; i < last; ++i)
    {
        unsigned char c = t[i];
        if (c != '\\')
        {
            out->push_back(c);
            continue;
        }
        if (++i >= last)
            return false;
        switch (t[i])
        {
            case '"':
                out->push_back('"');
                break;
            case '\\':
                out->push_back('\\');
                break;
            case '/':
                out->push_back('/');
                break;
            case 'b':
                out->push_back('\b');
                break;
            case 'f':
                out->push_back('\f');
                break;
            case 'n':
                out->push_back('\n');
                break;
            case 'r':
                out->push_back('\r');
                break;
            case 't':
                out->push_back('\t');
                break;
            case 'u':
            {
                unsigned cp = 0;
                if (!ReadHex4(t, i + 1, last, &cp))
                    return false;
                i += 4;
                if (cp >= 0xD800 && cp <= 0xDBFF)
                {
                    unsigned low = 0;
                    // The second half needs six more bytes before the closing quote, i + 1 to i +
                    // 6, hence the 7. A high surrogate without a low one behind it fails the whole
                    // literal.
                    if (last - i < 7 || t[i + 1] != '\\' || t[i + 2] != 'u' ||
                        !ReadHex4(t, i + 3, last, &low) || low < 0xDC00 || low > 0xDFFF)
                        return false;
                    i += 6;
                    // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) +
                    // 0x200 = 0x1F600.
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                PutUtf8(cp, out);
                break;
            }
            default:
                return false;
        }
    }
    return true;
}
}  // namespace scan

bool ReadRequest(const char* text, size_t len, Request* out)
{
    *out = Request();
    if (text == nullptr)
        return false;
    // The length stops at the first NUL, so len may be the size of the caller's buffer and not of
    // the text.
    size_t n = strnlen(text, len);
    // The blanking below writes into this copy; the caller's text stays as it was.
    SecretText work(reinterpret_cast<const unsigned char*>(text),
                    reinterpret_cast<const unsigned char*>(text) + n);
    unsigned char* w = work.data();

    // The top level: find the "Param" member's string literal.
    size_t at = SkipBlanks(w, n, 0);
    if (at >= n || w[at] != '{')
        return false;
    at = SkipBlanks(w, n, at + 1);
    size_t paramAt = npos, paramEnd = npos;
    if (at < n && w[at] == '}')
        ++at;
    else
        for (;;)
        {
            if (at >= n || w[at] != '"')
                return false;
            size_t keyEnd = SkipString(w, n, at);
            SecretText key;
            if (keyEnd == npos || !scan::DecodeString(w, at, keyEnd, &key))
                return false;
            at = SkipBlanks(w, n, keyEnd);
            if (at >= n || w[at] != ':')
                return false;
            size_t valueAt = SkipBlanks(w, n, at + 1);
            size_t valueEnd = scan::SkipValue(w, n, valueAt);
            if (valueEnd == npos)
                return false;
            if (Equals(key, "Param") && w[valueAt] == '"')
            {
                paramAt = valueAt;
                paramEnd = valueEnd;
            }
            else if (Equals(key, "Param"))
                BlankToNumber(w, valueAt, valueEnd);
            at = SkipBlanks(w, n, valueEnd);
            if (at < n && w[at] == ',')
            {
                at = SkipBlanks(w, n, at + 1);
                continue;
            }
            if (at < n && w[at] == '}')
                break;
            return false;
        }
    if (paramAt != npos)
    {
        // The order matters: the text must be decoded before Blank overwrites it, and blanked
        // before ParseStrict sees the copy.
        if (!scan::DecodeString(w, paramAt, paramEnd, &out->param))
            return false;
        Blank(w, paramAt, paramEnd);
    }

    Json::Value root;
    // The walk above stops at the closing brace. Text after it is still in the copy, and the
    // strict parse refuses it.
    if (!ParseStrict(work, &root) || !root.isObject())
    {
        // The param was decoded before the request was known to be valid, so it is dropped again
        // on failure.
        out->param.clear();
        return false;
    }
    static const char kMethod[] = "Method";
    static const char kParam[] = "Param";
    const Json::Value* method = root.find(kMethod, kMethod + sizeof kMethod - 1);
    out->hasMethod = method != nullptr;
    if (method != nullptr && method->isString())
    {
        out->methodIsString = true;
        const char* b = nullptr;
        const char* e = nullptr;
        method->getString(&b, &e);
        const char* stop = b;
        while (stop < e && *stop != '|' && *stop != '\0')
            ++stop;
        out->method.assign(b, stop);
    }
    const Json::Value* param = root.find(kParam, kParam + sizeof kParam - 1);
    out->hasParam = param != nullptr;
    // The scanner and JsonCpp agree on a string "Param" or the request is
    // not used: JsonCpp must never have read its text.
    out->paramIsString =
        param != nullptr && param->isString() && paramAt != npos && param->asString().empty();
    // A "Param" of 7 was turned into 0 above: hasParam is true, paramIsString false and param
    // empty.
    if (!out->paramIsString)
        out->param.clear();
    return true;
}

bool ReadParamArray(const SecretText& param, unsigned long secretMask, ParamArray* out)
{
    out->values = Json::Value();
    // Both lists always have kMaxSecretElements entries, so a caller can index them even when the
    // array is shorter.
    out->secrets.assign(kMaxSecretElements, SecretText());
    out->secretIsString.assign(kMaxSecretElements, false);
    SecretText work(param);
    unsigned char* w = work.data();
    size_t n = work.size();
    size_t at = SkipBlanks(w, n, 0);
    if (at >= n || w[at] != '[')
        return false;
    at = SkipBlanks(w, n, at + 1);
    if (at < n && w[at] == ']')
        ++at;
    else
        for (size_t index = 0;; ++index)
        {
            size_t valueEnd = scan::SkipValue(w, n, at);
            if (valueEnd == npos)
                return false;
            // Mask 6 marks elements 1 and 2. The index test comes first and also keeps the shift
            // within the mask's width; elements from kMaxSecretElements on are left in values
            // whatever the mask says.
            if (index < kMaxSecretElements && ((secretMask >> index) & 1UL) != 0)
            {
                // A secret of another type reads as 0 in values with secretIsString false, which
                // tells it apart from an empty string, where the flag is true.
                if (w[at] != '"')
                    BlankToNumber(w, at, valueEnd);
                else if (!scan::DecodeString(w, at, valueEnd, &out->secrets[index]))
                    return false;
                else
                {
                    out->secretIsString[index] = true;
                    Blank(w, at, valueEnd);
                }
            }
            at = SkipBlanks(w, n, valueEnd);
            if (at < n && w[at] == ',')
            {
                at = SkipBlanks(w, n, at + 1);
                continue;
            }
            if (at < n && w[at] == ']')
                break;
            return false;
        }
    if (!ParseStrict(work, &out->values) || !out->values.isArray())
    {
        out->values = Json::Value();
        return false;
    }
    return true;
}

void WipeStrings(Json::Value& v)
{
    if (v.isString())
    {
        const char* b = nullptr;
        const char* e = nullptr;
        // getString points into the value's own storage, so writing through the pointer changes
        // the value itself. The length stays; object keys, numbers and empty strings are not
        // touched.
        if (v.getString(&b, &e) && e > b)
            TQSecureWipe(const_cast<char*>(b), static_cast<size_t>(e - b));
    }
    else if (v.isArray() || v.isObject())
        for (Json::Value& member : v)
            WipeStrings(member);
}
}  // namespace kfbmsg
