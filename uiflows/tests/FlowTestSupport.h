// The test root of the scripted flow tests: the doubles linked at the root's
// library paths, its Config.ini, Language.ini and translation files, its
// debug log, and the script every double plays (tqscript::state()).
#ifndef TQ_UIFLOWS_FLOW_TEST_SUPPORT_H
#define TQ_UIFLOWS_FLOW_TEST_SUPPORT_H

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FlowScript.h"
#include "TestFiles.h"
#include "tq_paths.h"

namespace flowtest
{
const std::string kBom = "\xEF\xBB\xBF";

// The root's file at path becomes a link to the double's file of that variant
// ("kernel", "ui", "ui-without-freectx", "util"), or goes (variant empty).
inline void placeLibrary(const std::string& path, const std::string& variant)
{
    tqtest::mkdirs(tqtest::dirOf(path));
    unlink(path.c_str());
    if (variant.empty())
        return;
    const std::string file = path.substr(path.find_last_of('/') + 1);
    ASSERT_EQ(
        symlink((std::string(TQ_DOUBLES_DIR) + "/" + variant + "/" + file).c_str(), path.c_str()),
        0)
        << path;
}

// The three neighbours as doubles.
inline void placeDoubles()
{
    placeLibrary(TQ_PATH_LIB_TQUTIL, "util");
    placeLibrary(TQ_PATH_LIB_TQUI, "ui");
    placeLibrary(TQ_PATH_LIB_TQTOKENKERNEL, "kernel");
}

// Config.ini (UTF-8 with signature) with the given text.
inline void writeConfig(const std::string& text)
{
    tqtest::writeFile(TQ_PATH_CONFIG_FILE, kBom + text);
}

// Language.ini naming code, and the three languages' translation files.
inline void placeLanguages(const std::string& code)
{
    tqtest::writeFile(TQ_PATH_LANGUAGE_INI,
                      kBom + "[LanguageDefaultSetting]\nlanguage = " + code + "\n");
    for (const char* c : {"2052", "1028", "1033"})
        tqtest::writeFile(std::string(TQ_PATH_LANGUAGE_DIR) + c + ".qm",
                          tqtest::readFile(std::string(TQ_QM_DIR) + "/" + c + ".qm"));
}

// The debug log exists only while its folder does.
inline void startLog()
{
    tqtest::mkdirs(TQ_PATH_LOG_DIR);
    unlink(TQ_PATH_LOG_FILE);
}
inline std::string logText()
{
    return tqtest::readFile(TQ_PATH_LOG_FILE);
}
inline void stopLog()
{
    unlink(TQ_PATH_LOG_FILE);
    rmdir(TQ_PATH_LOG_DIR);
}

// Whether the file is loaded into this process now (without loading it).
inline bool loaded(const char* path)
{
    void* handle = dlopen(path, RTLD_LAZY | RTLD_NOLOAD);
    if (handle != nullptr)
        dlclose(handle);
    return handle != nullptr;
}

// A fresh script (between flows: no double runs now).
inline tqscript::State& script()
{
    tqscript::State& s = tqscript::state();
    s.~State();
    new (&s) tqscript::State();
    return s;
}

inline std::vector<std::string> calls()
{
    tqscript::State& s = tqscript::state();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    return s.calls;
}

// The calls that begin with one of the prefixes, in order.
inline std::vector<std::string> callsOf(const std::vector<std::string>& prefixes)
{
    std::vector<std::string> out;
    for (const std::string& c : calls())
        for (const std::string& p : prefixes)
            if (c.rfind(p, 0) == 0)
            {
                out.push_back(c);
                break;
            }
    return out;
}

inline bool called(const std::string& call)
{
    const std::vector<std::string> all = calls();
    return std::find(all.begin(), all.end(), call) != all.end();
}
}  // namespace flowtest

#endif
