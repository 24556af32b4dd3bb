// The export contract of the system's libraries with the loaders that bind
// them: every deliverable that is built answers every name its loader
// requires, from its own file, and the token kernel's decorated exports are
// found by no plain-name lookup.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "DynamicSymbols.h"
#include "TQDeviceApi.h"
#include "TQSoftAlgApi.h"
#include "TQTokenKernelApi.h"
#include "TQUIApi.h"
#include "TQUIExtendApi.h"
#include "TQUtilApi.h"

namespace
{
// Turns a name into a string literal with a trailing comma, so a name list expands straight into a
// braced initializer: TQ_NAME_(TQUI_FreeCtx) gives "TQUI_FreeCtx", there.
#define TQ_NAME_(name) #name,
// Expands to nothing, so names a list passes to its second macro never reach the table and their
// absence is no fault.
#define TQ_SKIP_(name)

struct Contract
{
    std::vector<std::string> required;  // must resolve, defined in the file itself
    std::vector<std::string> hidden;    // must not resolve by this plain name
};

// Keyed by bare file name, so callers strip the directory with baseName before the lookup. The
// table is built on the first call and returned by reference, which keeps iterators from separate
// calls comparable.
const std::map<std::string, Contract>& contracts()
{
    static const std::map<std::string, Contract> table = {
        {"libTQUtil.so", {{TQUTIL_LOADER_NAMES(TQ_NAME_)}, {}}},
        {"libTQSoftAlg.so", {{TQSOFTALG_LOADER_NAMES(TQ_NAME_)}, {}}},
        {"libTQTokenKernel.so",
         {{TQTOKEN_LOADER_NAMES(TQ_NAME_, TQ_SKIP_)}, {TQTOKEN_DECORATED_NAMES(TQ_NAME_)}}},
        {"libTQUIExtend.so", {{TQUIEXTEND_LOADER_NAMES(TQ_NAME_)}, {}}},
        {"libTQDevice.so", {{"TQCreateDevInstance"}, {}}},
        {"libTQUI.so", {{TQUI_LOADER_NAMES(TQ_NAME_)}, {}}},
    };
    return table;
}

std::string baseName(const std::string& path)
{
    // For "out/libTQUI.so" the slash is at 3 and the result starts at 4, "libTQUI.so"; a path
    // without a slash comes back whole.
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string realPath(const std::string& path)
{
    char buf[PATH_MAX];
    // When the path cannot be resolved it is returned unchanged, so a comparison then falls back
    // to the spelling given.
    return realpath(path.c_str(), buf) ? std::string(buf) : path;
}

// What breaks the contract, one line per fault (empty: it holds).
std::vector<std::string> checkLibrary(const std::string& path, const Contract& c)
{
    std::vector<std::string> faults;
    // Lazy binding lets a library open even if some function it calls is still unresolved; local
    // scope keeps its symbols from satisfying libraries opened later in the same process.
    void* h = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (h == nullptr)
    {
        // Constructing a std::string from a null pointer is undefined, hence the "?" fallback.
        const char* why = dlerror();
        faults.push_back("cannot be opened: " + std::string(why ? why : "?"));
        return faults;
    }
    // Both sides of the later comparison go through realPath, so a symlink or relative path to the
    // same file still counts as the same library.
    const std::string self = realPath(path);
    for (const std::string& name : c.required)
    {
        // dlsym on a handle also searches the library's dependencies, so a non-null result alone
        // does not show that this file defines the name; dladdr tells which file holds the
        // address.
        void* sym = dlsym(h, name.c_str());
        Dl_info info;
        if (sym == nullptr)
            faults.push_back("missing " + name);
        else if (dladdr(sym, &info) == 0 || info.dli_fname == nullptr ||
                 realPath(info.dli_fname) != self)
            faults.push_back(name + " resolves only in another library");
    }
    // These faults follow the ones for required names, and tests comparing the whole vector depend
    // on that order.
    for (const std::string& name : c.hidden)
    {
        if (dlsym(h, name.c_str()) != nullptr)
            faults.push_back(name + " resolves by its plain name");
    }
    dlclose(h);
    return faults;
}

std::vector<std::string> readDeliverables()
{
    std::vector<std::string> files;
    // A file that cannot be opened gives an empty list, just as an empty file does; callers must
    // handle that case.
    std::ifstream in(TQ_DELIVERABLES_FILE);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty())
            files.push_back(line);
    return files;
}

std::string join(const std::vector<std::string>& v)
{
    std::string s;
    for (const std::string& x : v)
        s += "\n  " + x;
    return s;
}
}  // namespace

TEST(ExportContract, EveryBuiltDeliverableAnswersItsLoader)
{
    std::vector<std::string> files = readDeliverables();
    ASSERT_FALSE(files.empty()) << "no deliverable list at " TQ_DELIVERABLES_FILE;
    int checked = 0;
    for (const std::string& file : files)
    {
        // Deliverables without a table entry are passed over and not counted in checked.
        auto it = contracts().find(baseName(file));
        if (it == contracts().end())
            continue;  // bound by no loader of the common runtime
        SCOPED_TRACE(file);
        ++checked;
        std::vector<std::string> faults = checkLibrary(file, it->second);
        EXPECT_TRUE(faults.empty()) << baseName(file) << ":" << join(faults);
        std::cout << "[ contract ] " << baseName(file) << ": " << it->second.required.size()
                  << " required names checked" << std::endl;
    }
    // Reached with zero only if no listed file has a contract; a library that fails its check was
    // already counted.
    if (checked == 0)
        GTEST_SKIP() << "no library bound by the loaders is built yet";
}

TEST(ExportContract, KernelExportsItsDecoratedNames)
{
    std::string kernel;
    for (const std::string& file : readDeliverables())
        if (baseName(file) == "libTQTokenKernel.so")
            kernel = file;
    if (kernel.empty())
        GTEST_SKIP() << "libTQTokenKernel.so is not built yet";
    std::set<std::string> exports = tqtest::definedDynamicSymbols(kernel, true);
    ASSERT_FALSE(exports.empty()) << "nm found no symbols in " << kernel;
    for (const char* name : {TQTOKEN_DECORATED_NAMES(TQ_NAME_)})
    {
        bool found = false;
        // rfind with position 0 is a prefix test. The added "(" makes the match end at the full
        // name, so "TQToken_SCSISvr(" does not accept a longer name that merely begins the same
        // way.
        for (const std::string& e : exports)
            found = found || e.rfind(std::string(name) + "(", 0) == 0;
        EXPECT_TRUE(found) << name << " is not exported with C++ linkage";
        // A symbol with C linkage carries no parameter list, so it would appear in the set as
        // exactly the bare name.
        EXPECT_EQ(exports.count(name), 0u) << name << " is exported under its plain name";
    }
}

// The checker itself, against the loader stand-ins.
TEST(ExportContract, CheckerFindsEachFault)
{
    struct Case
    {
        const char* variant;
        const char* file;
        // Compared for exact text and order, so a change to checkLibrary's messages must be
        // repeated here.
        std::vector<std::string> faults;
    };
    // The token-complete variant is expected to fail: it answers the decorated names by plain
    // lookup, which the hidden list forbids. The missing-optional variants expect no faults.
    const Case cases[] = {
        {"util-complete", "libTQUtil.so", {}},
        {"util-missing-required", "libTQUtil.so", {"missing TQUtil_GetIniKeyNamesA"}},
        {"softalg-complete", "libTQSoftAlg.so", {}},
        {"softalg-missing-later", "libTQSoftAlg.so", {"missing TQGenP10Csr"}},
        {"token-kernel-like", "libTQTokenKernel.so", {}},
        {"token-missing-optional", "libTQTokenKernel.so", {}},
        {"token-missing-required", "libTQTokenKernel.so", {"missing TQToken_GetCOSInfo"}},
        {"token-complete",
         "libTQTokenKernel.so",
         {"TQToken_InitTokenEx resolves by its plain name",
          "TQToken_SCSISvr resolves by its plain name"}},
        {"flows-complete", "libTQUIExtend.so", {}},
        {"flows-missing-required", "libTQUIExtend.so", {"missing TQUIEx_ImportCert"}},
        {"device-missing-optional", "libTQDevice.so", {}},
        {"device-missing-required", "libTQDevice.so", {"missing TQCreateDevInstance"}},
        {"ui-complete", "libTQUI.so", {}},
        {"ui-missing-required", "libTQUI.so", {"missing TQUI_FreeCtx"}},
    };
    for (const Case& c : cases)
    {
        std::string path = std::string(TQ_STUB_DIR) + "/" + c.variant + "/" + c.file;
        EXPECT_EQ(checkLibrary(path, contracts().at(c.file)), c.faults) << c.variant;
    }
    // A path that cannot be opened returns early with one fault instead of one per required name.
    // Only the count is compared, because the text comes from dlerror.
    EXPECT_EQ(checkLibrary(std::string(TQ_STUB_DIR) + "/none/libTQUtil.so",
                           contracts().at("libTQUtil.so"))
                  .size(),
              1u);
}
