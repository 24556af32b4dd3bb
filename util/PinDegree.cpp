// PIN strength rating driven by the [PIN] rules of the configuration file.
// The answer is the PIN degree word: low byte the degree, high byte the rule
// that decided (0xFF none).
#include <algorithm>
#include <cstring>
#include <string>

#include <string.h>

#include "TQGuard.h"
#include "TQUtilApi.h"

namespace
{
// Both readNumber and readText look in this section, so every rule here, GetPinType's too, comes
// from it.
const char kSection[] = "PIN";

// The three tests use plain ASCII ranges, so the locale plays no part and bytes from 0x80 up
// belong to no class; GetPinType counts those as special.
bool isDigit(unsigned char c)
{
    return c >= '0' && c <= '9';
}

bool isLower(unsigned char c)
{
    return c >= 'a' && c <= 'z';
}

bool isUpper(unsigned char c)
{
    return c >= 'A' && c <= 'Z';
}

// A null PIN is read as an empty one. The bytes must be unsigned, since DifferNum uses them as
// table indexes.
const unsigned char* bytes(const char* pin)
{
    return reinterpret_cast<const unsigned char*>(pin ? pin : "");
}

// Ascending then descending pass over every stride-th character; each
// finding overwrites the one before. The stride lets the doubled-character
// test walk the pairs without copying the PIN.
unsigned short orderedCode(const unsigned char* p, size_t length, unsigned int r, size_t stride = 1)
{
    if (length == 0)
        return 0;
    auto at = [&](size_t i) { return static_cast<int>(p[i * stride]); };
    unsigned short code = 0;
    for (int step : {1, -1})
    {
        // A run starts at 1 because its first character counts. For "1234" the ascending pass
        // reaches run 4, which equals the length, and gives 0x7F00; the descending pass never gets
        // past 1 and leaves that code standing.
        size_t run = 1;
        for (size_t i = 1; i < length; ++i)
        {
            run = (at(i) == at(i - 1) + step) ? run + 1 : 1;
            // Equality makes the code fire once per run, when it reaches r characters. The
            // character before the current one picks digit or other.
            if (run == r)
                code = isDigit(static_cast<unsigned char>(at(i - 1))) ? 0x4E00 : 0x5E00;
        }
        // A run over the whole PIN replaces the partial code set in the loop.
        if (run == length)
        {
            bool digit = isDigit(static_cast<unsigned char>(at(length - 1)));
            if (step == 1)
                code = digit ? 0x7F00 : 0x8F00;
            else
                code = digit ? 0x9F00 : 0xAF00;
        }
    }
    return code;
}

// Finds repeated neighbours. With r = 3, "1112" gives 0x2E00, while "1111" first gets 0x2E00 and
// then 0x5F00, because its run spans the whole PIN.
unsigned short sameCode(const unsigned char* p, size_t length, unsigned int r)
{
    unsigned short code = 0;
    size_t run = 0;
    for (size_t i = 0; i < length; ++i)
    {
        run = (i > 0 && p[i] == p[i - 1]) ? run + 1 : 1;
        if (run == r)
            code = isDigit(p[i]) ? 0x2E00 : 0x3E00;
    }
    if (length > 0 && run == length)
        code = isDigit(p[length - 1]) ? 0x5F00 : 0x6F00;
    return code;
}

bool hasDigitAndLetter(const unsigned char* p, size_t length)
{
    bool digit = false, letter = false;
    for (size_t i = 0; i < length; ++i)
    {
        digit = digit || isDigit(p[i]);
        letter = letter || isLower(p[i]) || isUpper(p[i]);
    }
    return digit && letter;
}

// Gives the default when the file cannot be loaded, so a lost configuration never stops the
// rating. Each call loads the file again.
unsigned int readNumber(const char* key, unsigned int defaultValue, const char* path)
{
    return TQUtil_GetIniUIntA(kSection, key, defaultValue, path);
}

// A value that cannot be read counts as empty.
std::string readText(const char* key, unsigned long capacity, const char* path)
{
    // The capacity includes the closing NUL, so a text of that many characters or more does not
    // fit and counts as empty.
    std::string buffer(capacity, '\0');
    unsigned long length = capacity;
    if (TQUtil_GetIniStringA(kSection, key, "", &buffer[0], &length, path) != 0)
        return std::string();
    // Going through c_str() cuts the string at its NUL; with the padding left on, the last entry
    // in listHolds would never match.
    return std::string(buffer.c_str());
}

// Compares the PIN with whole entries between semicolons: "1234" is not found in "123456;111111".
// An empty list has one empty entry, which matches only an empty PIN.
bool listHolds(const std::string& list, const char* pin, size_t length)
{
    size_t start = 0;
    while (start <= list.size())
    {
        size_t end = list.find(';', start);
        if (end == std::string::npos)
            end = list.size();
        if (end - start == length && memcmp(list.data() + start, pin, length) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

// A plain, case-sensitive substring search, so flags may stand in any order and with any
// separator.
bool hasFlag(const std::string& flags, const char* word)
{
    return flags.find(word) != std::string::npos;
}

// The checks run from cheap and final to fine: length, distinct characters, character classes, the
// default list, then the flag levels. The first one that decides returns, so moving a check
// changes answers.
unsigned short rate(const char* pinText)
{
    char path[260];
    unsigned long pathLength = sizeof path;
    if (TQUtil_GetConfigPathA(path, &pathLength) != 0)
        return 0;

    // The PIN is read in place, never copied.
    const char* pinString = pinText ? pinText : "";
    const unsigned char* pin = bytes(pinString);
    const size_t length = strlen(pinString);

    unsigned int minLen = readNumber("MinPINLen", 8, path);
    unsigned int maxLen = readNumber("MaxPINLen", 8, path);
    // The inner limits default to the outer ones, so unless they are configured neither 0xDF00 nor
    // the strong answer for length can occur.
    unsigned int weakLen = readNumber("WeakPINLen", minLen, path);
    unsigned int strongLen = readNumber("StrongPINLen", maxLen, path);
    // With limits 6 and 16, weak 8 and strong 12, a PIN of 5 gives 0xFF03, one of 7 gives 0xDF00
    // and one of 13 gives 0xFF02; lengths 8 to 12 go on to the next checks.
    if (length < minLen || length > maxLen)
        return 0xFF03;
    if (length < weakLen)
        return 0xDF00;
    if (length > strongLen)
        return 0xFF02;

    // Zero turns this check off. "112233" has 3 distinct characters, so a requirement of 4 rates
    // it 0xFF00.
    unsigned int differentNum = readNumber("RequireDifferentNum", 0, path);
    if (differentNum != 0 && DifferNum(pinString) < differentNum)
        return 0xFF00;

    unsigned short type = GetPinType(pinString, path);
    if (type == 0xFF03)
        return 0xFF03;

    // The value 3 rates by character classes alone and always returns here, so the default list
    // and the flag levels are not consulted.
    if (readNumber("PINStrongTypes", 0, path) == 3)
    {
        if (type == 0x4F0F || type == 0x3F00)
            return 0xFF02;
        if (type == 0x2F00)
            return 0xFF01;
        return 0xFF00;
    }

    if (listHolds(readText("PIN[default]", 1024, path), pinString, length))
        return 0xFF00;

    // The default run length is the PIN's own length, so without a setting only patterns that span
    // the whole PIN are found.
    unsigned int r = readNumber("WeakPINContinueLen", static_cast<unsigned int>(length), path);
    unsigned short same = sameCode(pin, length, r);
    unsigned short ordered = GetPINOrdered(pinString, r);
    unsigned short doubled = GetPINDoubleNum(pinString, r);
    unsigned short keyboard = KeyboardOrderPIN(pinString, r);
    bool mixed = hasDigitAndLetter(pin, length);

    // The low byte of each mask is the level's degree, and the high byte FF keeps the rule code.
    // The rows must stay in order from weak to strong.
    static const struct
    {
        const char* key;
        unsigned short mask;
    } levels[] = {{"PIN[weak]", 0xFF00}, {"PIN[middle]", 0xFF01}, {"pin[strong]", 0xFF02}};
    // The first matching flag ends the search, so a pattern listed under both weak and middle is
    // answered by the weak row.
    for (const auto& level : levels)
    {
        const std::string flags = readText(level.key, 512, path);
        const unsigned short m = level.mask;
        // The class flags apply only to a PIN without repeats, order or doubled pairs. A keyboard
        // pattern does not hold them back, so they can answer before that flag is looked at.
        if (same == 0 && ordered == 0 && doubled == 0)
        {
            if (hasFlag(flags, "bSimple") && type == 0x1F00)
                return m & 0x1F00;
            if (hasFlag(flags, "bDouble") && type == 0x2F00)
                return m & 0x2F00;
            if (hasFlag(flags, "bThree") && type == 0x3F00)
                return m & 0x3F00;
            // The low byte 0F lets the degree of the level through: under the mask 0xFF02 the
            // answer is 0x4F02.
            if (hasFlag(flags, "bAll") && type == 0x4F0F)
                return m & 0x4F0F;
        }
        if (hasFlag(flags, "bIsSame") && same != 0)
            return m & same;
        if (hasFlag(flags, "bIsOrdered") && ordered != 0)
            return m & ordered;
        if (hasFlag(flags, "bIsDoubleNum") && doubled != 0)
            return m & doubled;
        if (hasFlag(flags, "blsKBOrdered") && keyboard != 0)
            return m & keyboard;
        if (hasFlag(flags, "bIsNoAlphanumeric") && !mixed)
            return m & 0x1E00;
    }
    // A PIN that no flag catches is rated middle.
    return 0xFF01;
}
}  // namespace

extern "C" {
// Rates by how many character classes occur. The configuration decides whether special characters
// count as a class or make the PIN unacceptable.
TQ_EXPORT unsigned short GetPinType(const char* pinText, const char* configPath)
{
    const unsigned char* pin = bytes(pinText);
    bool digit = false, lower = false, upper = false, special = false;
    for (size_t i = 0; pin[i]; ++i)
    {
        if (isDigit(pin[i]))
            digit = true;
        else if (isLower(pin[i]))
            lower = true;
        else if (isUpper(pin[i]))
            upper = true;
        else
            special = true;
    }
    int classes = digit + lower + upper;
    // Without RequireSpecial one special character is enough for 0xFF03, and 0x3F00 is never
    // given: "abc123" has two classes and gives 0x2F00, "Abc123" has three and gives 0x4F0F.
    if (readNumber("RequireSpecial", 0, configPath ? configPath : "") == 0)
    {
        if (special)
            return 0xFF03;
        if (classes == 3)
            return 0x4F0F;
        if (classes == 2)
            return 0x2F00;
        return 0x1F00;
    }
    // Special characters now count as a fourth class, so "Abc123" drops to 0x3F00 and "Abc12#"
    // reaches 0x4F0F.
    classes += special;
    if (classes == 4)
        return 0x4F0F;
    if (classes == 3)
        return 0x3F00;
    if (classes == 2)
        return 0x2F00;
    return 0x1F00;
}

// Counts distinct bytes, so upper and lower case of a letter count as two.
TQ_EXPORT unsigned int DifferNum(const char* pinText)
{
    bool seen[256] = {false};
    unsigned int count = 0;
    for (const unsigned char* p = bytes(pinText); *p; ++p)
    {
        if (!seen[*p])
        {
            seen[*p] = true;
            ++count;
        }
    }
    return count;
}

TQ_EXPORT unsigned short GetPINSame(const char* pinText, unsigned int runLength)
{
    const unsigned char* pin = bytes(pinText);
    return sameCode(pin, strlen(reinterpret_cast<const char*>(pin)), runLength);
}

TQ_EXPORT unsigned short GetPINOrdered(const char* pinText, unsigned int runLength)
{
    const unsigned char* pin = bytes(pinText);
    return orderedCode(pin, strlen(reinterpret_cast<const char*>(pin)), runLength);
}

// Finds PINs made of equal pairs whose characters rise or fall by one, such as "112233" or
// "332211". "1111" gives 0, because its pairs do not change.
TQ_EXPORT unsigned short GetPINDoubleNum(const char* pinText, unsigned int /*runLength*/)
{
    const unsigned char* pin = bytes(pinText);
    size_t length = strlen(reinterpret_cast<const char*>(pin));
    if (length == 0 || length % 2 != 0)
        return 0;
    for (size_t i = 0; i < length; i += 2)
    {
        if (pin[i] != pin[i + 1])
            return 0;
    }
    size_t half = length / 2;
    // Stride 2 reads one character of each pair, so "112233" is tested as "123". The run length
    // equals the half, so only an unbroken sequence counts.
    if (orderedCode(pin, half, static_cast<unsigned int>(half), 2) == 0)
        return 0;
    return isDigit(pin[0]) ? 0xBF00 : 0xCF00;
}

// Looks for keys that lie side by side in a row, left to right and in one case only; "0987" is not
// found.
TQ_EXPORT unsigned short KeyboardOrderPIN(const char* pinText, unsigned int runLength)
{
    static const char* const rows[] = {"QWERTYUIOP", "ASDFGHJKL", "ZXCVBNM",   "qwertyuiop",
                                       "asdfghjkl",  "zxcvbnm",   "1234567890"};
    const char* pin = pinText ? pinText : "";
    const size_t length = strlen(pin);
    if (length == 0)
        return 0;
    for (const char* row : rows)
    {
        if (strstr(row, pin))
            return 0xEF00;
    }
    if (length <= runLength)
        return 0;
    // With a run length of 3 the first digit piece is "123456", so "ab123456" gives 0x8E00 and
    // "1234ab" does not. Near the end of the row the piece shrinks to "890".
    for (const char* row : rows)
    {
        const size_t rowLength = strlen(row);
        for (size_t j = 0; j + runLength <= rowLength; ++j)
        {
            // Pieces of twice the run length, shorter only at the row's end.
            size_t piece = std::min(2 * static_cast<size_t>(runLength), rowLength - j);
            if (memmem(pin, length, row + j, piece))
                return 0x8E00;
        }
    }
    return 0;
}

TQ_EXPORT unsigned short bIsNoAlphanumeric(const char* pinText)
{
    const unsigned char* pin = bytes(pinText);
    return hasDigitAndLetter(pin, strlen(reinterpret_cast<const char*>(pin))) ? 0 : 0x1E00;
}

// The value 0 is also what rate gives when the configuration path cannot be had.
TQ_EXPORT unsigned short TQUtil_GetPINDegreeA(const char* pin)
{
    return TQGuard(static_cast<unsigned short>(0), [&] { return rate(pin); });
}

}  // extern "C"
