// The test root of the scripted flow tests: the doubles linked at the root's
// library paths, its Config.ini, Language.ini and translation files, its
// debug log, and the script every double plays (tqscript::state()).
#ifndef TQ_UIFLOWS_FLOW_TEST_SUPPORT_H
#define TQ_UIFLOWS_FLOW_TEST_SUPPORT_H

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FlowContext.h"
#include "FlowScript.h"
#include "TestFiles.h"
#include "TQUIExtendApi.h"
#include "TsCatalog.h"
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

inline std::vector<tqscript::CallbackRun> runs()
{
    tqscript::State& s = tqscript::state();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    return s.runs;
}

// How many calls begin with prefix.
inline size_t countOf(const std::string& prefix)
{
    return callsOf({prefix}).size();
}

// The user's confirmations, one list of typed texts each.
inline void confirm(std::initializer_list<std::vector<std::string>> entries)
{
    tqscript::State& s = tqscript::state();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    for (const std::vector<std::string>& e : entries)
        s.confirms.push_back(e);
}

// The translation of the key in a language, from the translators' file.
inline std::string translation(const std::string& code, const char* key)
{
    const tqtest::TsCatalog catalog =
        tqtest::readTsFile(std::string(TQ_TS_DIR) + "/" + code + ".ts");
    const tqtest::TsMessage* m = catalog.find("QObject", key);
    return m != nullptr ? m->translation.toStdString() : std::string("<no ") + key + ">";
}

// Runs the tests of filter in a fresh process of this program without a
// QApplication (TQ_FLOWS_PROBE), with the environment changed: "NAME=value"
// sets, "NAME" alone removes. Its standard output and error go to the files
// given (none: inherited). The exit status, -1 when it did not end normally.
inline int runProbe(const std::string& filter, const std::vector<std::string>& env,
                    const std::string& outFile = "", const std::string& errFile = "")
{
    pid_t pid = fork();
    if (pid == 0)
    {
        setenv("TQ_FLOWS_PROBE", "1", 1);
        for (const std::string& e : env)
        {
            const size_t eq = e.find('=');
            if (eq == std::string::npos)
                unsetenv(e.c_str());
            else
                setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
        }
        if (!outFile.empty())
            freopen(outFile.c_str(), "w", stdout);
        if (!errFile.empty())
            freopen(errFile.c_str(), "w", stderr);
        const std::string f = "--gtest_filter=" + filter;
        execl("/proc/self/exe", "probe", f.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

#ifdef TQ_BUILDING_TQUIEXTEND
// (Programs with the library's sources linked in.)
// A test on the root with the doubles and English texts; start() makes a
// context with the given [PIN] settings and a fresh script.
class FlowRoot : public ::testing::Test
{
protected:
    void SetUp() override
    {
        script();
        placeDoubles();
        placeLanguages("1033");
    }
    void TearDown() override
    {
        while (tqflows::contextReady())
            TQUIEx_FreeCtx();
        stopLog();
    }
    void start(const std::string& pinSection)
    {
        while (tqflows::contextReady())
            TQUIEx_FreeCtx();
        writeConfig("[PIN]\n" + pinSection);
        ASSERT_EQ(TQUIEx_InitCtx(), 1u);
        script();
    }
    static tqscript::State& S() { return tqscript::state(); }
};

// A test that runs only inside a probe (a host without a QApplication).
class ProbeRoot : public FlowRoot
{
protected:
    void SetUp() override
    {
        if (getenv("TQ_FLOWS_PROBE") == nullptr)
            GTEST_SKIP() << "runs in a probe process only";
        FlowRoot::SetUp();
    }
    // The log is the parent's to read.
    void TearDown() override
    {
        while (tqflows::contextReady())
            TQUIEx_FreeCtx();
    }
};

#endif

inline bool called(const std::string& call)
{
    const std::vector<std::string> all = calls();
    return std::find(all.begin(), all.end(), call) != all.end();
}
}  // namespace flowtest

#endif
