// What the chain tests of the module share: a C host of the staged module in
// a worker process (the calls' answers collected as "what:code" words), and
// the reading of a check script's "name=ok" / "name=FAIL ..." lines.
#ifndef TQ_P11_E2E_HOST_H
#define TQ_P11_E2E_HOST_H

#include <dlfcn.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "RunTool.h"
#include "TQPkcs11.h"
#include "TestHex.h"

namespace p11host
{
inline CK_FUNCTION_LIST_PTR g_p11 = nullptr;
inline std::vector<std::string> g_wrong;

inline void Want(const char* what, CK_RV want, CK_RV got)
{
    if (want != got)
        g_wrong.push_back(std::string(what) + ":" + ktest::hexCode(got));
}

inline void WantTrue(const char* what, bool good)
{
    if (!good)
        g_wrong.push_back(what);
}

// The module's function list, loaded once.
inline bool Load(const std::string& module)
{
    if (g_p11 != nullptr)
        return true;
    void* lib = dlopen(module.c_str(), RTLD_NOW);
    auto get =
        lib ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList")) : nullptr;
    return get != nullptr && get(&g_p11) == CKR_OK;
}

// Initialised, a read-write session of the slot logged in with the PIN,
// work on it, then closed and finalised: "ok" or the wrong answers.
inline std::string LoggedIn(const std::string& module, unsigned long slot, const std::string& pin,
                            const std::function<void(CK_SESSION_HANDLE)>& work)
{
    if (!Load(module))
        return "nolib";
    g_wrong.clear();
    Want("init", CKR_OK, g_p11->C_Initialize(nullptr));
    CK_SESSION_HANDLE h = 0;
    Want("open", CKR_OK,
         g_p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h));
    std::string p = pin;
    CK_RV login = g_p11->C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(&p[0]), p.size());
    WantTrue("login", login == CKR_OK || login == CKR_USER_ALREADY_LOGGED_IN);
    if (g_wrong.empty())
        work(h);
    g_p11->C_CloseSession(h);
    Want("fin", CKR_OK, g_p11->C_Finalize(nullptr));
    std::string out;
    for (const std::string& s : g_wrong)
        out += (out.empty() ? "" : " ") + s;
    return out.empty() ? "ok" : out;
}

// The "name=value" lines of a check script, and its failures.
struct Script
{
    int status = -1;
    std::string out;
    std::vector<std::string> failed;
    size_t checks = 0;
};

inline Script RunScript(const std::vector<std::string>& argv, long ms)
{
    tqtest::ToolResult r = tqtest::RunTool(argv, {}, "", ms);
    Script s;
    s.status = r.status;
    s.out = r.out;
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);)
    {
        size_t eq = l.find('=');
        if (eq == std::string::npos || l.compare(0, eq, "failures") == 0)
            continue;
        ++s.checks;
        if (l.compare(eq + 1, 2, "ok") != 0)
            s.failed.push_back(l);
    }
    return s;
}
}  // namespace p11host

#endif
