// Display lists for the transaction window's tests: a builder of well-formed
// lists and the table of lists that no window may be shown for.
#ifndef TQ_P11UI_LIST_CASES_H
#define TQ_P11UI_LIST_CASES_H

#include <string>
#include <vector>

#include "TQP11UIApi.h"

namespace p11uitest
{
typedef std::vector<unsigned char> Bytes;

inline void putBE16(Bytes* b, size_t v)
{
    b->push_back(static_cast<unsigned char>(v >> 8));
    b->push_back(static_cast<unsigned char>(v));
}

// A list as the flows pass it: the encoding byte, then the token kernel's
// layout with the given item area (its closing NUL included) and bold numbers.
inline Bytes listWithArea(unsigned char encoding, const std::string& area,
                          const std::vector<unsigned>& bold)
{
    Bytes b = {encoding, 0x00, 0x01};
    putBE16(&b, area.size());
    b.insert(b.end(), area.begin(), area.end());
    b.insert(b.end(), {0x00, 0x02, 0x00, 0x01, 0x0C, 0x00, 0x03});
    putBE16(&b, 2 * bold.size());
    for (unsigned n : bold)
        putBE16(&b, n);
    // The kernel's closing element, which the window does not read.
    b.insert(b.end(), {0x00, 0x04, 0x00, 0x01, 0x02});
    return b;
}

inline Bytes list(unsigned char encoding, const std::vector<std::string>& items,
                  const std::vector<unsigned>& bold)
{
    std::string area;
    for (const std::string& item : items)
    {
        area += item;
        area.push_back('\0');
    }
    area.push_back('\0');
    return listWithArea(encoding, area, bold);
}

struct RefusedList
{
    const char* what;
    Bytes bytes;
    int result;
};

inline std::vector<RefusedList> refusedLists()
{
    const std::vector<std::string> two = {"Payee:Li Si", "Amount:100.00"};
    const size_t s = 12 + 14 + 1;  // S of that list
    Bytes longS = list(2, two, {});
    longS[3] = 0x7F;  // S reaches past the end
    Bytes noLanguageTag = list(2, two, {});
    noLanguageTag[5 + s + 1] = 0x05;
    Bytes noBoldTag = list(2, two, {1});
    noBoldTag[5 + s + 5 + 1] = 0x07;
    Bytes boldPastEnd = list(2, two, {1});
    boldPastEnd.resize(5 + s + 9 + 1);  // A says 2, one byte left
    Bytes cut = list(2, two, {});
    cut.resize(5 + s + 3);  // inside the language tag
    return {
        {"3 bytes", {0x02, 0x00, 0x01}, TQ_P11UI_BAD_LIST},
        {"4 bytes", {0x02, 0x00, 0x01, 0x00}, TQ_P11UI_BAD_LIST},
        {"tag 00 02 in place of 00 01", {0x02, 0x00, 0x02, 0x00, 0x00}, TQ_P11UI_BAD_LIST},
        {"S past the end", longS, TQ_P11UI_BAD_LIST},
        {"S 0", listWithArea(2, "", {}), TQ_P11UI_EMPTY_LIST},
        {"only the closing NUL", listWithArea(2, std::string(1, '\0'), {}), TQ_P11UI_EMPTY_LIST},
        {"item area without its closing NUL", listWithArea(2, std::string("A:1\0B:2", 7), {}),
         TQ_P11UI_BAD_LIST},
        {"language tag wrong", noLanguageTag, TQ_P11UI_BAD_LIST},
        {"bold tag wrong", noBoldTag, TQ_P11UI_BAD_LIST},
        {"list ends inside the language tag", cut, TQ_P11UI_BAD_LIST},
        {"bold list past the end", boldPastEnd, TQ_P11UI_BAD_LIST},
        {"bold 0", list(2, two, {0}), TQ_P11UI_BAD_LIST},
        {"bold n+1", list(2, two, {3}), TQ_P11UI_BAD_LIST},
        {"bold 1 and n+1", list(2, two, {1, 3}), TQ_P11UI_BAD_LIST},
    };
}

// "朱镕基" and the names of a GBK list, in GBK (镕 is not in GB2312).
const char kGbkZhuRongji[] = "\xD6\xEC\xE9\x46\xBB\xF9";
const char kGbkName[] = "\xD0\xD5\xC3\xFB:";    // 姓名:
const char kGbkAmount[] = "\xBD\xF0\xB6\xEE:";  // 金额:
}  // namespace p11uitest

#endif
