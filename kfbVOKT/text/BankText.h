// The texts the bank's pages name keys and certificates by: DN texts as the
// crypto library formats them ("C=CN, O=Bank, CN=..."), their common names,
// and the list of the bank's serial numbers.
//
// An attribute is found only at an attribute boundary: the start of the text
// or after an unescaped ',' or '+', blanks skipped. Its name runs to the '='
// and must be the asked name exactly; its value runs to the next unescaped
// ',' or '+' or the end, without its leading and trailing blanks. A backslash
// takes the byte after it into the value as it stands (the formatter writes
// "\," for a comma inside a value).
#ifndef KFB_BANK_TEXT_H
#define KFB_BANK_TEXT_H

#include <cstddef>
#include <string>
#include <vector>

namespace kfbtext
{
// Blanks as IN_StrTrim takes them: space, tab, CR and LF.
bool IsBlank(char c);
std::string Trim(const std::string& s);

// The value of the first attribute named `name`; false when there is none.
bool AttributeValue(const std::string& dn, const std::string& name, std::string* value);

// An SM2 DN: an attribute named T or title whose value begins with 'S'.
bool IsSm2Dn(const std::string& dn);

// The common name a text stands for: the value of its CN attribute, else the
// whole text without its leading and trailing blanks.
std::string CommonNameOf(const std::string& text);

// Two common names name the same subject when they are equal bytes; an empty
// name names nobody.
bool SameCommonName(const std::string& a, const std::string& b);

// At most max bytes of s, cut before the first UTF-8 character that does not
// fit whole.
std::string CutUtf8(const std::string& s, size_t max);

// The bank's serial numbers among the given ones, in their order, joined by
// '|'; *count the number of them. Only a prefix of exactly two characters
// makes a key the bank's.
const size_t kBankPrefixLen = 2;
bool IsBankSerial(const std::string& serial, const std::string& prefix);
std::string BankSerialList(const std::vector<std::string>& serials, const std::string& prefix,
                           int* count);
}  // namespace kfbtext

#endif
