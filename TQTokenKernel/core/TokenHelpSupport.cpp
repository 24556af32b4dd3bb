/*
 * Null-tolerant text helpers and a bounded view of a device's attribute record; they keep no state
 * between calls.
 */
#include "core/TokenHelpSupport.h"

#include <cctype>

#include "CTQDevice.h"

namespace tokenhelp
{
std::string Lower(const char* text)
{
    std::string s(text ? text : "");
    // tolower takes unsigned char values or EOF, hence the cast for bytes above 0x7F.
    for (char& c : s)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

std::vector<std::string> SplitList(const char* list)
{
    std::vector<std::string> items;
    std::string s(list ? list : "");
    size_t at = 0;
    // An empty list still gives one empty item, and "a;" gives "a" and "".
    for (;;)
    {
        size_t end = s.find(';', at);
        items.push_back(s.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return items;
}

// *attr points into the device object and ends with it.
unsigned long DeviceAttr(const CTQDevice* device, const unsigned char** attr)
{
    *attr = device->m_bAttr;
    return device->m_ulAttrLen < TQ_DEV_ATTR_LEN ? static_cast<unsigned long>(device->m_ulAttrLen)
                                                 : TQ_DEV_ATTR_LEN;
}
}  // namespace tokenhelp
