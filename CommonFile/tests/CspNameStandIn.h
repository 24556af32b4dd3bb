// The utility library's INI read, as the inter-process names use it, answered
// with a CSP name the test chooses: the segment's and the lock's names then
// belong to the test alone.
#ifndef TQ_TEST_CSP_NAME_STAND_IN_H
#define TQ_TEST_CSP_NAME_STAND_IN_H

#include <cstdio>
#include <cstring>
#include <string>

#include "LoadTQUtil.h"

namespace tqtest
{
inline std::string& cspNameStandIn()
{
    static std::string name;
    return name;
}

inline unsigned long cspNameIni(const char*, const char*, const char*, char* buffer,
                                unsigned long* length, const char*)
{
    snprintf(buffer, *length, "%s", cspNameStandIn().c_str());
    *length = strlen(buffer);
    return 0;
}

// From now on the names are made of this CSP name.
inline void useCspName(const std::string& name)
{
    cspNameStandIn() = name;
    TQUtil_GetIniStringA = cspNameIni;
}
}  // namespace tqtest

#endif
