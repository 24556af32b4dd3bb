// The doubles' way to the state: the test program's export, else a state of
// their own made from MANAGER_DOUBLE ("pinNeverChanged,setPinDialog=-1,..."):
//   keys=<name>|<name>...   keys that open (default: every name opens)
//   pinNeverChanged         PIN records with byte 2 = 0
//   noValidity              no certificate validity record
//   setPinDialog=<ms>       the set-PIN dialog's stay (-1: until ended)
//   flowInit=<n>            TQUIEx_InitCtx's answer
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

#include "ManagerScript.h"

namespace tqmscript
{
namespace
{
State* fromEnvironment()
{
    static State own;
    own.echo = true;
    const char* text = getenv("MANAGER_DOUBLE");
    std::stringstream in(text ? text : "");
    for (std::string item; std::getline(in, item, ',');)
    {
        const size_t eq = item.find('=');
        const std::string name = item.substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
        if (name == "pinNeverChanged")
            own.keys["*"].pinInfo[2] = 0;
        else if (name == "noValidity")
            own.keys["*"].accelerateRc = 0x10000510;
        else if (name == "setPinDialog")
            own.setPinDialogMs = std::strtol(value.c_str(), nullptr, 10);
        else if (name == "flowInit")
            own.flowInitResult = std::strtoul(value.c_str(), nullptr, 10);
    }
    own.keys["*"];  // every name opens
    return &own;
}
}  // namespace

State& state()
{
    typedef State* (*StateFn)();
    static State* s = nullptr;
    if (s == nullptr)
    {
        StateFn fn = reinterpret_cast<StateFn>(dlsym(RTLD_DEFAULT, "managerScriptState"));
        s = fn ? fn() : fromEnvironment();
    }
    return *s;
}
}  // namespace tqmscript
