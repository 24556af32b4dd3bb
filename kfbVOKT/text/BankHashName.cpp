/*
 * Looks hash names up in one table: ChooseHash starts from the key type's default and lets a match
 * replace it, while KnownExactName tests the spelling alone and picks no hash.
 */
#include "BankHashName.h"

#include <cctype>
#include <cstring>

namespace kfbtext
{
namespace
{
struct NamedHash
{
    const char* upper;
    const char* lower;
    Hash hash;
};
const NamedHash kNames[] = {{"SHA1", "sha1", {20, 4}},
                            {"SHA256", "sha256", {21, 5}},
                            {"SHA384", "sha384", {22, 6}},
                            {"SHA512", "sha512", {23, 7}},
                            {"SM3", "sm3", {kSm3SigCode, 16}}};
// The indexes 0 and 4 rely on the row order of kNames; a row inserted before SM3 would change a
// default.
const Hash kSha1 = kNames[0].hash, kSm3 = kNames[4].hash;
const unsigned long kSm2Container = 2;

bool SameIgnoringCase(const char* a, const char* b)
{
    for (; *a != '\0' && *b != '\0'; ++a, ++b)
        if (toupper(static_cast<unsigned char>(*a)) != toupper(static_cast<unsigned char>(*b)))
            return false;
    // At least one text has ended here, so "SHA2560" against "SHA256" compares '0' with the
    // terminator and fails.
    return *a == *b;
}
}  // namespace

bool ChooseHash(const char* name, unsigned long containerType, Hash* hash)
{
    const bool sm2 = containerType == kSm2Container;
    *hash = sm2 ? kSm3 : kSha1;
    if (name != nullptr)
        for (const NamedHash& n : kNames)
            if (SameIgnoringCase(name, n.upper))
                *hash = n.hash;
    // *hash stays written on false: "SM3" with container 1 leaves 16/16.
    return (hash->sigCode == kSm3SigCode) == sm2;
}

bool KnownExactName(const char* name)
{
    if (name == nullptr || name[0] == '\0')
        return true;
    for (const NamedHash& n : kNames)
        if (strcmp(name, n.upper) == 0 || strcmp(name, n.lower) == 0)
            return true;
    return false;
}
}  // namespace kfbtext
