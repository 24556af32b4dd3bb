/*
 * Scans DN texts attribute by attribute to look up values, and separately cuts UTF-8 text and
 * filters serial numbers. AttributeValue and IsSm2Dn hand visitors to ForEachAttribute, which
 * stops once a visitor returns true; CommonNameOf builds on AttributeValue. The scanner passes
 * values raw and the visitors trim them, so backslashes remain in the results. No state is kept
 * between calls.
 */
#include "BankText.h"

namespace kfbtext
{
namespace
{
bool IsSeparator(char c)
{
    return c == ',' || c == '+';
}

// The attributes of a DN text in order: name and raw value (blanks kept).
template <typename Visit>
void ForEachAttribute(const std::string& dn, Visit visit)
{
    const size_t n = dn.size();
    size_t i = 0;
    while (i < n)
    {
        while (i < n && IsBlank(dn[i]))
            ++i;
        // The name: up to '=' or the end of the attribute.
        size_t nameStart = i;
        bool escaped = false;
        while (i < n && (escaped || (dn[i] != '=' && !IsSeparator(dn[i]))))
        {
            // An escaped backslash does not escape the next byte, so a comma after two backslashes
            // separates again.
            escaped = !escaped && dn[i] == '\\';
            ++i;
        }
        const bool hasValue = i < n && dn[i] == '=';
        // Blanks before the '=' stay in the name, so "CN =A1" does not match "CN".
        std::string name = dn.substr(nameStart, i - nameStart);
        // Steps past the first '=' only; "O=CN=x" yields O with the value "CN=x".
        size_t valueStart = hasValue ? ++i : i;
        escaped = false;
        while (i < n && (escaped || !IsSeparator(dn[i])))
        {
            escaped = !escaped && dn[i] == '\\';
            ++i;
        }
        if (hasValue && visit(name, dn.substr(valueStart, i - valueStart)))
            return;
        if (i < n)
            ++i;  // the separator
    }
}

// Trailing blanks go unless a backslash keeps the last one.
std::string TrimValue(const std::string& raw)
{
    size_t b = 0;
    while (b < raw.size() && IsBlank(raw[b]))
        ++b;
    size_t e = raw.size();
    while (e > b && IsBlank(raw[e - 1]))
    {
        // An odd run of backslashes means the last one escapes the blank; in an even run they pair
        // up and the blank goes.
        size_t slashes = 0;
        for (size_t k = e - 1; k > b && raw[k - 1] == '\\'; --k)
            ++slashes;
        if (slashes % 2 == 1)
            break;
        --e;
    }
    return raw.substr(b, e - b);
}
}  // namespace

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string Trim(const std::string& s)
{
    size_t b = 0, e = s.size();
    while (b < e && IsBlank(s[b]))
        ++b;
    while (e > b && IsBlank(s[e - 1]))
        --e;
    return s.substr(b, e - b);
}

bool AttributeValue(const std::string& dn, const std::string& name, std::string* value)
{
    bool found = false;
    ForEachAttribute(dn,
                     [&](const std::string& n, const std::string& raw)
                     {
                         if (n != name)
                             return false;
                         *value = TrimValue(raw);
                         found = true;
                         return true;
                     });
    return found;
}

bool IsSm2Dn(const std::string& dn)
{
    bool sm2 = false;
    ForEachAttribute(dn,
                     [&](const std::string& n, const std::string& raw)
                     {
                         if (n != "T" && n != "title")
                             return false;
                         std::string v = TrimValue(raw);
                         sm2 = !v.empty() && v[0] == 'S';
                         // Returning false keeps the scan going, so "T=1, title=Sx" still succeeds
                         // on its second attribute.
                         return sm2;
                     });
    return sm2;
}

std::string CommonNameOf(const std::string& text)
{
    std::string cn;
    return AttributeValue(text, "CN", &cn) ? cn : Trim(text);
}

bool SameCommonName(const std::string& a, const std::string& b)
{
    return !a.empty() && a == b;
}

std::string CutUtf8(const std::string& s, size_t max)
{
    if (s.size() <= max)
        return s;
    size_t end = max;
    // Back over continuation bytes to the start of the character cut in two.
    size_t start = end;
    // s[start] is in range because s is longer than max. For 'a' plus two 3-byte characters and
    // max 3, start moves from 3 to 1; 1 + 3 exceeds 3, so only "a" remains.
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
        --start;
    unsigned char lead = static_cast<unsigned char>(s[start]);
    size_t len = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : 4;
    // Only a well-formed character that would cross the cut is dropped whole.
    if (start < end && lead >= 0xC0 && start + len > end)
        end = start;
    return s.substr(0, end);
}

bool IsBankSerial(const std::string& serial, const std::string& prefix)
{
    // The length test also stops an empty prefix from matching every serial; a serial shorter than
    // the prefix compares unequal.
    return prefix.size() == kBankPrefixLen && serial.compare(0, prefix.size(), prefix) == 0;
}

std::string BankSerialList(const std::vector<std::string>& serials, const std::string& prefix,
                           int* count)
{
    std::string list;
    int n = 0;
    for (const std::string& s : serials)
    {
        if (!IsBankSerial(s, prefix))
            continue;
        // An empty list marks the first match reliably, since a matching serial has at least two
        // characters.
        if (!list.empty())
            list.push_back('|');
        list += s;
        ++n;
    }
    if (count != nullptr)
        *count = n;
    return list;
}
}  // namespace kfbtext
