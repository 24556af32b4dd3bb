// In a file of its own: a library that exports the name (libTQDevice)
// defines it itself, and a second, hidden copy must not join its link.
#include "PlatformApi.h"

#include <cctype>

char* _strlwr(char* text)
{
    for (char* p = text; p && *p; ++p)
        *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    return text;
}
