// The dynamic symbols a library file defines, as `nm -D` lists them.
#ifndef TQ_DYNAMIC_SYMBOLS_H
#define TQ_DYNAMIC_SYMBOLS_H

#include <cxxabi.h>
#include <stdlib.h>

#include <cstdio>
#include <set>
#include <string>

namespace tqtest
{
// A C++ name in source form; any other name as it is.
inline std::string demangle(const std::string& name)
{
    int status = 0;
    char* d = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    std::string out = status == 0 && d ? d : name;
    free(d);
    return out;
}

// The defined dynamic symbols of the file without their versions, demangled
// when asked (empty when nm cannot read it).
inline std::set<std::string> definedDynamicSymbols(const std::string& path, bool demangled)
{
    std::set<std::string> names;
    const std::string cmd = "nm -D --defined-only --format=posix '" + path + "' 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return names;
    char line[4096];
    while (fgets(line, sizeof line, p))
    {
        std::string sym = line;
        sym = sym.substr(0, sym.find(' '));
        sym = sym.substr(0, sym.find('@'));
        names.insert(demangled ? demangle(sym) : sym);
    }
    pclose(p);
    return names;
}
}  // namespace tqtest

#endif
