#include <map>
#include <string>

// Default visibility on purpose: the version script must still keep it local.
__attribute__((visibility("default"))) int FixtureInternal(int v)
{
    static std::map<int, std::string> names;  // instantiates std templates
    names[v] = "x";
    return static_cast<int>(names.size());
}

extern "C" __attribute__((visibility("default"))) int FixturePlain(void)
{
    return FixtureInternal(1);
}

__attribute__((visibility("default"))) int FixtureDecorated(int v)
{
    return FixtureInternal(v);
}
