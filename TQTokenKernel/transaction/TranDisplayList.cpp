/*
 * Turns transaction XML into the byte list of items to show. BuildDisplayList strips the XML of
 * layout characters, then makes an upper-case copy whose offsets match the stripped text: markers
 * and attribute keys are searched in the copy, while names and values are cut from the text, so
 * they keep their case. A loop reads one element after another through readField, gathering shown
 * items and the numbers of the emphasised ones. Output is written after the last check has passed.
 */
#include "transaction/TranDisplayList.h"

#include <cctype>
#include <string>

#include "TQBytes.h"

namespace tranformat
{
namespace
{
const std::string::size_type npos = std::string::npos;

bool isLineSpace(char c)
{
    return c == '\t' || c == '\n' || c == '\r';
}

// Blanks, tabs and line breaks go outside quotation marks; inside them only
// tabs and line breaks.
std::string squeeze(const unsigned char* xml, unsigned long len)
{
    std::string s;
    s.reserve(len);
    bool quoted = false;
    for (unsigned long i = 0; i < len; ++i)
    {
        char c = static_cast<char>(xml[i]);
        if (c == '"')
            quoted = !quoted;
        // Blanks around keys and equals signs vanish, so <FIELD NAME = "A B" becomes <FIELDNAME="A
        // B" and the later searches need just one spelling of each key.
        if (isLineSpace(c) || (!quoted && c == ' '))
            continue;
        s.push_back(c);
    }
    return s;
}

// ASCII letters only: bytes of multi-byte characters keep their value and
// every offset stays the same in both copies.
std::string upper(std::string s)
{
    for (char& c : s)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// The first occurrence of what at or after from that ends by end.
std::string::size_type findBefore(const std::string& s, const char* what,
                                  std::string::size_type from, std::string::size_type end)
{
    std::string::size_type p = s.find(what, from);
    // The whole match must fit before end, so a key that straddles the limit counts as absent.
    if (p == npos || p + std::char_traits<char>::length(what) > end)
        return npos;
    return p;
}

struct Field
{
    std::string name, value, show;
    std::string::size_type next;  // where the search for the next element starts
};

// The text of the attribute whose key is at key: from after the quotation mark
// that follows the key to the last quotation mark before nextKey, which is
// looked for after the opening mark. *nextAt: where nextKey stands.
bool attributeText(const std::string& text, const std::string& up, std::string::size_type key,
                   size_t keyLen, const char* nextKey, std::string::size_type end, std::string* out,
                   std::string::size_type* nextAt)
{
    const std::string::size_type open = text.find('"', key + keyLen);
    if (open == npos || open >= end)
        return false;
    *nextAt = findBefore(up, nextKey, open + 1, end);
    // A found key stands at open + 1 or later, so the subtraction below cannot wrap.
    if (*nextAt == npos)
        return false;
    // Searching backwards lets the text hold quotation marks itself: NAME="a"b"VALUE= gives a"b.
    // With no closing mark the search lands on the opening one and the element is refused; an
    // empty text, with shut at open + 1, is accepted.
    const std::string::size_type shut = text.rfind('"', *nextAt - 1);
    if (shut == npos || shut <= open)
        return false;
    *out = text.substr(open + 1, shut - open - 1);
    return true;
}

// One element after its "<FIELD" at p. False when it is malformed.
bool readField(const std::string& text, const std::string& up, std::string::size_type p,
               std::string::size_type end, Field* f)
{
    const std::string::size_type nameKey = findBefore(up, "NAME=", p, end);
    if (nameKey == npos)
        return false;
    // An element that closes before any NAME= is malformed; without this test it would borrow the
    // name of the element after it.
    const std::string::size_type close = findBefore(up, "/>", p, end);
    if (close != npos && close < nameKey)
        return false;
    std::string::size_type valueKey = npos;
    std::string::size_type showKey = npos;
    if (!attributeText(text, up, nameKey, 5, "VALUE=", end, &f->name, &valueKey) ||
        !attributeText(text, up, valueKey, 6, "DISPLAYONSCREEN=", end, &f->value, &showKey))
        return false;
    // 16 is the length of DISPLAYONSCREEN=. No key follows this attribute, so its text ends at the
    // next quotation mark.
    const std::string::size_type open = text.find('"', showKey + 16);
    if (open == npos || open >= end)
        return false;
    const std::string::size_type shut = text.find('"', open + 1);
    if (shut == npos || shut >= end)
        return false;
    f->show = text.substr(open + 1, shut - open - 1);
    f->next = shut + 1;
    return true;
}

// Keeps the low 16 bits of v, so callers must pass values up to 0xFFFF.
void putBE16(std::vector<unsigned char>* out, unsigned long v)
{
    unsigned char b[2];
    TQPutBE16(b, static_cast<uint16_t>(v));
    out->insert(out->end(), b, b + 2);
}
}  // namespace

unsigned char DisplayLanguageByte(unsigned long language)
{
    return language == 2052 ? 12 : 2;
}

bool BuildDisplayList(const unsigned char* xml, unsigned long xmlLen, const unsigned char* second,
                      unsigned long secondLen, unsigned long language,
                      std::vector<unsigned char>* out)
{
    // Cleared before any check, so every false return leaves out empty.
    out->clear();
    if (xml == nullptr || (second == nullptr && secondLen != 0))
        return false;
    const std::string text = squeeze(xml, xmlLen);
    const std::string up = upper(text);
    // The second element loses its blanks and line breaks and is upper-cased, to be searched for
    // each item's upper-cased name.
    std::string named;
    for (unsigned long i = 0; i < secondLen; ++i)
    {
        char c = static_cast<char>(second[i]);
        if (!isLineSpace(c) && c != ' ')
            named.push_back(c);
    }
    named = upper(named);

    const std::string::size_type open = up.find("<TRADEDATA>");
    if (open == npos)
        return false;
    // 11 is the length of <TRADEDATA>; end then bounds every element search.
    const std::string::size_type end = up.find("</TRADEDATA>", open + 11);
    if (end == npos)
        return false;

    std::string items;
    std::vector<unsigned long> emphasised;
    unsigned long shown = 0;
    std::string::size_type pos = open + 11;
    for (;;)
    {
        const std::string::size_type p = findBefore(up, "<FIELD", pos, end);
        if (p == npos)
            break;
        Field f;
        if (!readField(text, up, p + 6, end, &f))
            return false;
        if (f.show == "TRUE")
        {
            // Hidden items are not counted, so the numbers match positions in the shown list: with
            // the first item hidden, the second gets number 1.
            ++shown;
            items += f.name;
            items += ':';
            items += f.value;
            items.push_back('\0');
            if (named.find(upper(f.name)) != npos && emphasised.size() < kMaxEmphasised)
                emphasised.push_back(shown);
        }
        else if (f.show != "FALSE")
        {
            // Any other spelling, lower case included, fails the whole list instead of silently
            // dropping an item.
            return false;
        }
        pos = f.next;
    }
    if (shown == 0)
        return false;
    items.push_back('\0');
    // This also bounds the item numbers: each item takes at least two bytes, the colon and its
    // NUL, so at most 32767 items fit and each number fits 16 bits.
    if (items.size() > 0xFFFF)
        return false;

    static const unsigned char kHead[2] = {0x00, 0x01};
    static const unsigned char kLanguageHead[4] = {0x00, 0x02, 0x00, 0x01};
    static const unsigned char kEmphasisHead[2] = {0x00, 0x03};
    static const unsigned char kTail[5] = {0x00, 0x04, 0x00, 0x01, 0x02};
    out->insert(out->end(), kHead, kHead + 2);
    putBE16(out, items.size());
    out->insert(out->end(), items.begin(), items.end());
    out->insert(out->end(), kLanguageHead, kLanguageHead + 4);
    out->push_back(DisplayLanguageByte(language));
    out->insert(out->end(), kEmphasisHead, kEmphasisHead + 2);
    // The length counts bytes, two per number, so at most 508. One shown and emphasised item A
    // with value 1 gives S = 5, A = 2 and 25 bytes in all.
    putBE16(out, 2 * emphasised.size());
    for (unsigned long number : emphasised)
        putBE16(out, number);
    out->insert(out->end(), kTail, kTail + 5);
    return true;
}
}  // namespace tranformat
