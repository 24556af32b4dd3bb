/*
 * Parses the display list in one forward pass: the NUL-separated item area, then the language
 * element, then the numbers of the bold items. Each length read from the list is compared with the
 * bytes left before it is used, so no read passes listLen. Texts and bold flags are gathered in
 * locals, and out gets its items after the last check, so a refused list leaves out->items empty.
 */
#include "TransList.h"

#include <cstring>

#include "TQBytes.h"
#include "TQP11UIApi.h"

namespace p11ui
{
namespace
{
bool hasBytes(const unsigned char* at, const unsigned char* tag, size_t n)
{
    return std::memcmp(at, tag, n) == 0;
}
}  // namespace

int ReadTransList(const unsigned char* list, unsigned long listLen, TransList* out)
{
    static const unsigned char kItemsTag[2] = {0x00, 0x01};
    static const unsigned char kLanguageTag[4] = {0x00, 0x02, 0x00, 0x01};
    static const unsigned char kBoldTag[2] = {0x00, 0x03};
    out->items.clear();
    // Encoding byte, tag and S come before anything is read.
    if (list == nullptr || listLen < 5 || !hasBytes(list + 1, kItemsTag, 2))
        return TQ_P11UI_BAD_LIST;
    const unsigned long s = TQGetBE16(list + 3);
    // listLen is at least 5 here, so the unsigned subtraction cannot wrap.
    if (s > listLen - 5)
        return TQ_P11UI_BAD_LIST;
    if (s == 0)
        return TQ_P11UI_EMPTY_LIST;
    const unsigned char* area = list + 5;
    if (area[s - 1] != 0)
        return TQ_P11UI_BAD_LIST;
    // Every item ends with a NUL inside the first S-1 bytes.
    std::vector<std::string> texts;
    unsigned long begin = 0;
    // With the item texts A:1 and B:2, s is 9 and i runs from 0 to 7; the NULs at 3 and 7 end two
    // items, and the closing NUL at 8 adds none.
    for (unsigned long i = 0; i + 1 < s; ++i)
    {
        if (area[i] == 0)
        {
            texts.emplace_back(reinterpret_cast<const char*>(area + begin), i - begin);
            begin = i + 1;
        }
    }
    if (texts.empty())
        return TQ_P11UI_EMPTY_LIST;

    unsigned long at = 5 + s;
    if (listLen - at < 5 || !hasBytes(list + at, kLanguageTag, 4))
        return TQ_P11UI_BAD_LIST;
    at += 5;
    if (listLen - at < 4 || !hasBytes(list + at, kBoldTag, 2))
        return TQ_P11UI_BAD_LIST;
    const unsigned long a = TQGetBE16(list + at + 2);
    at += 4;
    if (a > listLen - at)
        return TQ_P11UI_BAD_LIST;
    std::vector<bool> bold(texts.size(), false);
    for (unsigned long i = 0; i + 1 < a; i += 2)
    {
        const unsigned long number = TQGetBE16(list + at + i);
        // Numbers count from 1: with two items, 2 sets bold[1] and 3 is refused.
        if (number < 1 || number > texts.size())
            return TQ_P11UI_BAD_LIST;
        bold[number - 1] = true;
    }

    out->gbk = list[0] == 1;
    out->items.reserve(texts.size());
    for (size_t i = 0; i < texts.size(); ++i)
    {
        TransItem item;
        const std::string::size_type colon = texts[i].find(':');
        if (colon == std::string::npos)
        {
            item.name = texts[i];
        }
        else
        {
            item.name = texts[i].substr(0, colon + 1);
            item.value = texts[i].substr(colon + 1);
        }
        item.bold = bold[i];
        out->items.push_back(std::move(item));
    }
    return TQ_P11UI_CLOSED;
}
}  // namespace p11ui
