/*
 * Selects device names by filter text and reshapes name strings in place or into caller buffers.
 * Lists arrive as multi-strings, NUL-ended names closed by an empty one, and counting, filling and
 * packing share a single bounded walk over them. Each name in that walk goes through the same
 * match: one hit among the filter strings is enough, and each string may hold several words parted
 * by ';'. The functions keep no state between calls.
 */
#include "TQDevFilter.h"

#include <cstring>
#include <string>

#include "CTQDevice.h"
#include "TQResultCodes.h"

namespace
{
// Changes only A to Z, so the result does not depend on the host's locale.
char lowerAscii(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The length bound lets a word be taken out of the middle of a ';' list, where no NUL follows it.
std::string lowered(const char* text, size_t maxLen)
{
    std::string out;
    for (size_t i = 0; i < maxLen && text[i] != '\0'; ++i)
        out.push_back(lowerAscii(text[i]));
    return out;
}

// Walks a multi-string without reading past its length; calls fn for each name.
template <typename Fn>
void forEachName(const char* msz, unsigned long len, Fn fn)
{
    if (msz == nullptr)
        return;
    unsigned long at = 0;
    while (at < len && msz[at] != '\0')
    {
        // The search for the NUL covers just the bytes left, so fn always gets a terminated name
        // and may use it as a C string.
        const void* end = memchr(msz + at, '\0', len - at);
        if (end == nullptr)
            return;  // unterminated tail: not a name
        size_t nameLen = static_cast<const char*>(end) - (msz + at);
        if (!fn(msz + at, nameLen))
            return;
        at += static_cast<unsigned long>(nameLen) + 1;
    }
}
}  // namespace

// A word matches anywhere in the name, case ignored: "key;tok" accepts "My Token" through its
// second word. A null name or list matches nothing.
int TQDevFilter(const char* szName, const char* szFilterList)
{
    if (szName == nullptr || szFilterList == nullptr)
        return 0;
    const std::string name = lowered(szName, TQ_DEV_NAME_LEN - 1);
    const char* word = szFilterList;
    for (;;)
    {
        const char* end = strchr(word, ';');
        size_t wordLen = end ? static_cast<size_t>(end - word) : strlen(word);
        // An empty word matches every name.
        if (wordLen == 0)
            return 1;
        if (name.find(lowered(word, wordLen)) != std::string::npos)
            return 1;
        if (end == nullptr)
            return 0;
        word = end + 1;
    }
}

// With no filters at all everything matches, whereas a null entry inside the array matches
// nothing.
int TQDevMatchAny(const char* szName, const char* const* ppszFilters, unsigned long ulFilterNum)
{
    if (ppszFilters == nullptr || ulFilterNum == 0)
        return 1;
    for (unsigned long i = 0; i < ulFilterNum; ++i)
    {
        if (TQDevFilter(szName, ppszFilters[i]))
            return 1;
    }
    return 0;
}

// Counts names of any length, so the result can exceed what TQDevFillNames writes when some names
// are too long for its slots.
unsigned long TQDevCountNames(const char* mszNames, unsigned long ulListLen,
                              const char* const* ppszFilters, unsigned long ulFilterNum)
{
    unsigned long count = 0;
    forEachName(mszNames, ulListLen,
                [&](const char* name, size_t)
                {
                    if (TQDevMatchAny(name, ppszFilters, ulFilterNum))
                        ++count;
                    return true;
                });
    return count;
}

unsigned long TQDevFillNames(const char* mszNames, unsigned long ulListLen,
                             const char* const* ppszFilters, unsigned long ulFilterNum,
                             char* pNames, unsigned long ulNameLen, unsigned long ulCapacity)
{
    const bool noLists = (ppszFilters == nullptr || ulFilterNum == 0);
    unsigned long written = 0;
    if (pNames == nullptr || ulNameLen == 0)
        return 0;
    forEachName(mszNames, ulListLen,
                [&](const char* name, size_t nameLen)
                {
                    if (written >= ulCapacity)
                        return false;
                    // The slot must also hold the NUL: with 8-byte slots the longest name is 7
                    // characters. A skipped name uses up no slot.
                    if (nameLen >= ulNameLen || !TQDevMatchAny(name, ppszFilters, ulFilterNum))
                        return true;
                    char* slot = pNames + written * ulNameLen;
                    // Only the unfiltered case clears the slot; with filters, the bytes after the
                    // name's NUL keep their old content.
                    if (noLists)
                        memset(slot, 0, ulNameLen);
                    memcpy(slot, name, nameLen + 1);
                    ++written;
                    return true;
                });
    return written;
}

// With "ab", "cd" and the closing empty name (7 bytes) and the filter "cd", "cd" moves to offset 0
// and the length becomes 4. When nothing matches, a single NUL and length 1 remain.
unsigned long TQDevSelectNames(char* mszNames, unsigned long* pulLength,
                               const char* const* ppszFilters, unsigned long ulFilterNum)
{
    if (mszNames == nullptr || pulLength == nullptr || *pulLength == 0)
        return TQ_ERROR_INVALID_ARG;
    // Names only move towards the front, so packing in place is safe; the
    // last byte stays free for the closing empty name.
    unsigned long out = 0;
    forEachName(mszNames, *pulLength - 1,
                [&](const char* name, size_t nameLen)
                {
                    if (TQDevMatchAny(name, ppszFilters, ulFilterNum))
                    {
                        memmove(mszNames + out, name, nameLen + 1);
                        out += static_cast<unsigned long>(nameLen) + 1;
                    }
                    return true;
                });
    mszNames[out] = '\0';
    *pulLength = out + 1;
    return TQ_OK;
}

void TQDevLower(char* szText)
{
    for (char* p = szText; p != nullptr && *p != '\0'; ++p)
        *p = lowerAscii(*p);
}

// Drops every space, inner ones too: " a b " becomes "ab".
void TQDevTrim(char* szText)
{
    if (szText == nullptr)
        return;
    char* out = szText;
    for (const char* in = szText; *in != '\0'; ++in)
    {
        if (*in != ' ')
            *out++ = *in;
    }
    *out = '\0';
}

unsigned long TQDevSimplifyUmsName(const char* szPath, char* szOut)
{
    if (szPath == nullptr || szOut == nullptr)
        return TQ_ERROR_INVALID_ARG;
    size_t len = strlen(szPath);
    const char* from = len >= 4 ? szPath + 4 : szPath + len;
    size_t n = 0;
    for (; from[n] != '\0' && from[n] != '{'; ++n)
        szOut[n] = (from[n] == '#' || from[n] == '&') ? '_' : from[n];
    szOut[n] = '\0';
    return TQ_OK;
}
