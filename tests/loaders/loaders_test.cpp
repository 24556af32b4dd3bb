// Every rule of the loaders, shown with stand-in libraries placed one variant
// at a time at the fixed library paths of this test root.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <unistd.h>

#include "LoadTQDevice.h"
#include "LoadTQSoftAlg.h"
#include "LoadTQToken.h"
#include "LoadTQUIExtend.h"
#include "LoadTQUtil.h"
#include "PlatformApi.h"
#include "TestFiles.h"
#include "tq_paths.h"

namespace
{
typedef void (*PFN_SetStartResult)(unsigned long);
typedef long (*PFN_Count)(void);
typedef unsigned long (*PFN_LastArg)(void);
typedef const char* (*PFN_Variant)(void);

// Puts a variant's file at its fixed path (a new file, so that the dynamic
// loader never mistakes it for the one loaded before).
void place(const char* variant, const char* stagedPath)
{
    std::string file = stagedPath;
    file = file.substr(file.find_last_of('/') + 1);
    std::string from = std::string(TQ_STUB_DIR) + "/" + variant + "/" + file;
    ASSERT_TRUE(tqtest::exists(from)) << from;
    tqtest::mkdirs(TQ_PATH_LIBRARY_DIR);
    std::string tmp = std::string(stagedPath) + ".new";
    tqtest::writeFile(tmp, tqtest::readFile(from));
    ASSERT_EQ(rename(tmp.c_str(), stagedPath), 0);
}

// The test's own reference to the placed library: it keeps the library (and
// its call counters) alive across the loader's unloading.
class Probe
{
public:
    explicit Probe(const char* stagedPath) : m_handle(dlopen(stagedPath, RTLD_LAZY | RTLD_LOCAL)) {}
    ~Probe()
    {
        if (m_handle)
            dlclose(m_handle);
    }
    bool ok() const { return m_handle != nullptr; }
    void* symbol(const char* name) const { return dlsym(m_handle, name); }
    std::string variant() const
    {
        return reinterpret_cast<PFN_Variant>(symbol("TQStub_Variant"))();
    }
    long starts() const { return reinterpret_cast<PFN_Count>(symbol("TQStub_Starts"))(); }
    long ends() const { return reinterpret_cast<PFN_Count>(symbol("TQStub_Ends"))(); }
    unsigned long lastArg() const
    {
        return reinterpret_cast<PFN_LastArg>(symbol("TQStub_LastArg"))();
    }
    void setStartResult(unsigned long r) const
    {
        reinterpret_cast<PFN_SetStartResult>(symbol("TQStub_SetStartResult"))(r);
    }

private:
    void* m_handle;
};

std::vector<std::string> namesOf(const char* list)
{
    std::vector<std::string> names;
    std::string s = list;
    size_t pos = 0;
    while (pos < s.size())
    {
        size_t end = s.find(' ', pos);
        if (end == std::string::npos)
            end = s.size();
        if (end > pos)
            names.push_back(s.substr(pos, end - pos));
        pos = end + 1;
    }
    return names;
}

#define TQ_NAME_TEXT_(name) #name " "
#define TQ_NAME_REQ_(name)  #name " "
#define TQ_NAME_OPT_(name)

struct Bound
{
    std::string name;
    void* pointer;
};

#define TQ_BOUND_PLAIN_(name) {#name, reinterpret_cast<void*>(name)},
#define TQ_BOUND_FN_(name)    {#name, reinterpret_cast<void*>(fn_##name)},

std::vector<Bound> utilPointers()
{
    return {TQUTIL_LOADER_NAMES(TQ_BOUND_PLAIN_)};
}
std::vector<Bound> softAlgPointers()
{
    return {TQSOFTALG_LOADER_NAMES(TQ_BOUND_FN_)};
}
std::vector<Bound> tokenPointers()
{
    return {TQTOKEN_LOADER_NAMES(TQ_BOUND_PLAIN_, TQ_BOUND_PLAIN_)};
}
std::vector<Bound> flowPointers()
{
    return {TQUIEXTEND_LOADER_NAMES(TQ_BOUND_FN_)};
}
std::vector<Bound> devicePointers()
{
    return {TQDEVICE_LOADER_NAMES(TQ_BOUND_FN_)};
}

// Every pointer is the library's own function, or null exactly where expected.
void expectBound(const std::vector<Bound>& pointers, const Probe& lib,
                 const std::vector<std::string>& nullOnes)
{
    for (const Bound& b : pointers)
    {
        bool wantNull = false;
        for (const std::string& n : nullOnes)
            wantNull = wantNull || n == b.name;
        if (wantNull)
        {
            EXPECT_EQ(b.pointer, nullptr) << b.name;
        }
        else
        {
            EXPECT_NE(b.pointer, nullptr) << b.name;
            EXPECT_EQ(b.pointer, lib.symbol(b.name.c_str())) << b.name;
        }
    }
}

// The names from the given one on (the loader stops looking there).
std::vector<std::string> fromName(const std::vector<Bound>& pointers, const std::string& first)
{
    std::vector<std::string> rest;
    bool on = false;
    for (const Bound& b : pointers)
    {
        on = on || b.name == first;
        if (on)
            rest.push_back(b.name);
    }
    return rest;
}

std::vector<std::string> allNames(const std::vector<Bound>& pointers)
{
    std::vector<std::string> all;
    for (const Bound& b : pointers)
        all.push_back(b.name);
    return all;
}

void removeStaged()
{
    for (const char* p : {TQ_PATH_LIB_TQUTIL, TQ_PATH_LIB_TQSOFTALG, TQ_PATH_LIB_TQTOKENKERNEL,
                          TQ_PATH_LIB_TQUIEXTEND, TQ_PATH_LIB_TQDEVICE})
        unlink(p);
}

class Loaders : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The test root of these tests, never the staged install.
        ASSERT_NE(std::string(TQ_SYSROOT).find(TQ_TEST_ROOT_NAME), std::string::npos);
        removeStaged();
    }
    void TearDown() override
    {
        FreeTQUtilLib();
        FreeTQSoftAlgLib();
        FreeTQTokenLib(0);
        FreeTQUIExtendLib();
        FreeTQDeviceLib();
        removeStaged();
    }
};
}  // namespace

TEST_F(Loaders, NameListsHaveTheirLengths)
{
    EXPECT_EQ(utilPointers().size(), 16u);
    EXPECT_EQ(softAlgPointers().size(), 12u);
    EXPECT_EQ(tokenPointers().size(), 107u);
    EXPECT_EQ(namesOf(TQTOKEN_LOADER_NAMES(TQ_NAME_REQ_, TQ_NAME_OPT_)).size(), 103u);
    EXPECT_EQ(flowPointers().size(), 24u);
    EXPECT_EQ(devicePointers().size(), 2u);
}

TEST_F(Loaders, NothingLoadedNothingUnloaded)
{
    EXPECT_EQ(FreeTQUtilLib(), 0);
    EXPECT_EQ(FreeTQSoftAlgLib(), 0);
    EXPECT_EQ(FreeTQTokenLib(2), 0);
    EXPECT_EQ(FreeTQUIExtendLib(), 0);
    EXPECT_EQ(FreeTQDeviceLib(), 0);
    EXPECT_EQ(g_hModuleTQUtil, nullptr);
    EXPECT_EQ(g_hToken, nullptr);
}

TEST_F(Loaders, MissingLibraries)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(LoadTQUtilLib(), 0);
    EXPECT_EQ(LoadTQSoftAlgLib(), 0);
    EXPECT_EQ(LoadTQTokenLib(3), 0);
    EXPECT_EQ(LoadTQUIExtendLib(), 0);
    EXPECT_EQ(LoadTQDeviceLib(), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("+Debug LoadLibrary(): " TQ_PATH_LIB_TQUTIL), std::string::npos) << out;
    EXPECT_NE(out.find("+Debug LoadLibrary(): " TQ_PATH_LIB_TQDEVICE), std::string::npos) << out;
    EXPECT_EQ(g_hModuleTQUtil, nullptr);
    EXPECT_EQ(g_hToken, nullptr);
    EXPECT_EQ(InitTQToken, nullptr);
}

TEST_F(Loaders, MissingLibrariesAreLogged)
{
    bool madeDir = !tqtest::exists(TQ_STAGED_LOG_DIR);
    tqtest::mkdirs(TQ_STAGED_LOG_DIR);
    std::string logFile = std::string(TQ_STAGED_LOG_DIR) + "/tq_log.log";
    std::string before = tqtest::readFile(logFile);
    testing::internal::CaptureStdout();
    EXPECT_EQ(LoadTQTokenLib(3), 0);
    EXPECT_EQ(LoadTQDeviceLib(), 0);
    testing::internal::GetCapturedStdout();
    std::string added = tqtest::readFile(logFile).substr(before.size());
    EXPECT_NE(added.find("LoadLibrary(szPath) Failed!\n"), std::string::npos) << added;
    EXPECT_NE(added.find("LoadLibrary Error."), std::string::npos) << added;
    if (madeDir)
    {
        unlink(logFile.c_str());
        rmdir(TQ_STAGED_LOG_DIR);
    }
}

TEST_F(Loaders, UtilityLibrary)
{
    place("util-complete", TQ_PATH_LIB_TQUTIL);
    {
        Probe lib(TQ_PATH_LIB_TQUTIL);
        ASSERT_TRUE(lib.ok());
        EXPECT_EQ(lib.variant(), "util-complete");
        ASSERT_EQ(LoadTQUtilLib(), 1);
        void* first = g_hModuleTQUtil;
        EXPECT_NE(first, nullptr);
        expectBound(utilPointers(), lib, {});
        // Loading again opens and binds again (the dynamic loader counts it).
        ASSERT_EQ(LoadTQUtilLib(), 1);
        EXPECT_EQ(g_hModuleTQUtil, first);
        expectBound(utilPointers(), lib, {});
        EXPECT_EQ(FreeTQUtilLib(), 1);
        EXPECT_EQ(g_hModuleTQUtil, nullptr);
        expectBound(utilPointers(), lib, allNames(utilPointers()));
        EXPECT_EQ(FreeLibrary(first), 1);  // the reference of the second load
    }

    place("util-missing-required", TQ_PATH_LIB_TQUTIL);
    Probe lib(TQ_PATH_LIB_TQUTIL);
    EXPECT_EQ(LoadTQUtilLib(), 0);
    // The handle stays set and the names before the missing one are bound.
    EXPECT_NE(g_hModuleTQUtil, nullptr);
    expectBound(utilPointers(), lib, fromName(utilPointers(), "TQUtil_GetIniKeyNamesA"));
    EXPECT_EQ(FreeTQUtilLib(), 1);
}

TEST_F(Loaders, SoftwareAlgorithmLibraryNeedsAllTwelve)
{
    {
        place("softalg-complete", TQ_PATH_LIB_TQSOFTALG);
        Probe lib(TQ_PATH_LIB_TQSOFTALG);
        EXPECT_EQ(LoadTQSoftAlgLib(), 1);
        expectBound(softAlgPointers(), lib, {});
        EXPECT_EQ(FreeTQSoftAlgLib(), 1);
        EXPECT_EQ(g_hSoftAlg, nullptr);
    }
    {
        // Without the first name it gives up at once.
        place("softalg-missing-first", TQ_PATH_LIB_TQSOFTALG);
        Probe lib(TQ_PATH_LIB_TQSOFTALG);
        EXPECT_EQ(LoadTQSoftAlgLib(), 0);
        expectBound(softAlgPointers(), lib, allNames(softAlgPointers()));
        EXPECT_EQ(FreeTQSoftAlgLib(), 1);
    }
    {
        // A later name missing: all others are still looked up, and it fails.
        place("softalg-missing-later", TQ_PATH_LIB_TQSOFTALG);
        Probe lib(TQ_PATH_LIB_TQSOFTALG);
        EXPECT_EQ(LoadTQSoftAlgLib(), 0);
        expectBound(softAlgPointers(), lib, {"TQGenP10Csr"});
        EXPECT_EQ(FreeTQSoftAlgLib(), 1);
    }
}

TEST_F(Loaders, TokenKernelRequiredOptionalAndStart)
{
    const std::vector<std::string> absent = {"TQToken_DeleteADF", "TQToken_InitTokenEx",
                                             "TQToken_SCSISvr"};
    struct Case
    {
        const char* variant;
        int loaded;
        std::vector<std::string> nullOnes;
        long starts;
    };
    std::vector<std::string> withoutSetPkcs = absent;
    withoutSetPkcs.push_back("TQToken_SetPKCSObjectInfo");
    // Stops at the first missing required name: nothing after it is bound.
    std::vector<std::string> fromCosInfo = fromName(tokenPointers(), "TQToken_GetCOSInfo");
    fromCosInfo.insert(fromCosInfo.end(), absent.begin(), absent.end());
    const Case cases[] = {
        {"token-complete", 1, {}, 1},
        {"token-kernel-like", 1, absent, 1},
        {"token-missing-optional", 1, withoutSetPkcs, 1},
        {"token-missing-required", 0, fromCosInfo, 0},
        {"token-start-fails", 0, absent, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.variant);
        place(c.variant, TQ_PATH_LIB_TQTOKENKERNEL);
        Probe lib(TQ_PATH_LIB_TQTOKENKERNEL);
        ASSERT_TRUE(lib.ok());
        ASSERT_EQ(lib.variant(), c.variant);
        EXPECT_EQ(LoadTQTokenLib(5), c.loaded);
        EXPECT_NE(g_hToken, nullptr);
        expectBound(tokenPointers(), lib, c.nullOnes);
        EXPECT_EQ(lib.starts(), c.starts);
        if (c.starts)
        {
            EXPECT_EQ(lib.lastArg(), 5u);
        }
        // The unloader ends the kernel (module id passed on) whenever it is bound.
        EXPECT_EQ(FreeTQTokenLib(3), 1);
        EXPECT_EQ(g_hToken, nullptr);
        EXPECT_EQ(InitTQToken, nullptr);
        EXPECT_EQ(FreeTQToken, nullptr);
        EXPECT_EQ(lib.ends(), 1);
        EXPECT_EQ(lib.lastArg(), 3u);
    }
}

TEST_F(Loaders, TokenKernelStartResultDecides)
{
    place("token-kernel-like", TQ_PATH_LIB_TQTOKENKERNEL);
    Probe lib(TQ_PATH_LIB_TQTOKENKERNEL);
    for (unsigned long result : {0UL, 1UL, 0x10000006UL, 0x100000000UL})
    {
        lib.setStartResult(result);
        EXPECT_EQ(LoadTQTokenLib(1), result == 0 ? 1 : 0) << std::hex << result;
        EXPECT_EQ(FreeTQTokenLib(1), 1);
    }
    EXPECT_EQ(lib.starts(), 4);
    EXPECT_EQ(lib.ends(), 4);
}

TEST_F(Loaders, FlowLibraryStartChecksTheLow16Bits)
{
    {
        place("flows-complete", TQ_PATH_LIB_TQUIEXTEND);
        Probe lib(TQ_PATH_LIB_TQUIEXTEND);
        struct Case
        {
            unsigned long answer;
            int loaded;
        };
        const Case cases[] = {{1, 1}, {0, 0}, {2, 1}, {0x8000, 1}, {0x10000, 0}, {0x10001, 1}};
        for (const Case& c : cases)
        {
            lib.setStartResult(c.answer);
            EXPECT_EQ(LoadTQUIExtendLib(), c.loaded) << std::hex << c.answer;
            expectBound(flowPointers(), lib, {});
            EXPECT_EQ(FreeTQUIExtendLib(), 1);
        }
        EXPECT_EQ(lib.starts(), 6);
        EXPECT_EQ(lib.ends(), 6);
        EXPECT_EQ(fn_TQUIEx_InitCtx, nullptr);
    }
    {
        place("flows-missing-required", TQ_PATH_LIB_TQUIEXTEND);
        Probe lib(TQ_PATH_LIB_TQUIEXTEND);
        EXPECT_EQ(LoadTQUIExtendLib(), 0);
        EXPECT_EQ(lib.starts(), 0);  // no start without every name
        expectBound(flowPointers(), lib, fromName(flowPointers(), "TQUIEx_ImportCert"));
        EXPECT_EQ(FreeTQUIExtendLib(), 1);
        EXPECT_EQ(lib.ends(), 1);  // bound, so the unloader ends it
    }
    {
        place("flows-start-fails", TQ_PATH_LIB_TQUIEXTEND);
        Probe lib(TQ_PATH_LIB_TQUIEXTEND);
        EXPECT_EQ(LoadTQUIExtendLib(), 0);
        EXPECT_EQ(lib.starts(), 1);
        EXPECT_EQ(FreeTQUIExtendLib(), 1);
    }
}

TEST_F(Loaders, DeviceLibraryNeedsOnlyTheFactory)
{
    struct Case
    {
        const char* variant;
        int loaded;
        std::vector<std::string> nullOnes;
    };
    const Case cases[] = {
        {"device-complete", 1, {}},
        {"device-missing-optional", 1, {"TQDestroyDevInstance"}},
        {"device-missing-required", 0, {"TQCreateDevInstance"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.variant);
        place(c.variant, TQ_PATH_LIB_TQDEVICE);
        Probe lib(TQ_PATH_LIB_TQDEVICE);
        EXPECT_EQ(LoadTQDeviceLib(), c.loaded);
        expectBound(devicePointers(), lib, c.nullOnes);
        EXPECT_EQ(FreeTQDeviceLib(), 1);
        EXPECT_EQ(LoadTokennel(), c.loaded);
        EXPECT_EQ(FreeTQDeviceLib(), 1);
        EXPECT_EQ(fn_TQCreateDevInstance, nullptr);
    }
}

// The rule of every single name: a library lacking only that name.
namespace
{
enum class Rule
{
    StopAtFirstMissing,  // utility, token kernel (required names), flows
    FirstAtOnceElseAll,  // software algorithms
    AllLookedUp,         // device
};

struct PerName
{
    const char* key;
    const char* stagedPath;
    std::vector<Bound> (*pointers)();
    int (*load)();
    int (*unload)();
    Rule rule;
    std::vector<std::string> optional;  // missing: still loads
};

int loadToken()
{
    return LoadTQTokenLib(4);
}
int freeToken()
{
    return FreeTQTokenLib(4);
}

void checkEachName(const PerName& lib)
{
    std::vector<Bound> list = lib.pointers();
    for (size_t i = 0; i < list.size(); ++i)
    {
        const std::string missing = list[i].name;
        const std::string variant = std::string(lib.key) + "-without-" + missing;
        SCOPED_TRACE(variant);
        place(variant.c_str(), lib.stagedPath);
        Probe probe(lib.stagedPath);
        ASSERT_TRUE(probe.ok());
        ASSERT_EQ(probe.variant(), variant);
        bool optional = false;
        for (const std::string& o : lib.optional)
            optional = optional || o == missing;
        std::vector<std::string> nullOnes;
        if (optional)
            nullOnes = {missing};
        else if (lib.rule == Rule::FirstAtOnceElseAll && i == 0)
            nullOnes = allNames(list);
        else if (lib.rule != Rule::StopAtFirstMissing)
            nullOnes = {missing};
        else
            nullOnes = fromName(list, missing);
        EXPECT_EQ(lib.load(), optional ? 1 : 0);
        expectBound(lib.pointers(), probe, nullOnes);
        EXPECT_EQ(lib.unload(), 1);
    }
}
}  // namespace

TEST_F(Loaders, EveryNameOfEveryList)
{
    const PerName libs[] = {
        {"util",
         TQ_PATH_LIB_TQUTIL,
         utilPointers,
         LoadTQUtilLib,
         FreeTQUtilLib,
         Rule::StopAtFirstMissing,
         {}},
        {"softalg",
         TQ_PATH_LIB_TQSOFTALG,
         softAlgPointers,
         LoadTQSoftAlgLib,
         FreeTQSoftAlgLib,
         Rule::FirstAtOnceElseAll,
         {}},
        {"token",
         TQ_PATH_LIB_TQTOKENKERNEL,
         tokenPointers,
         loadToken,
         freeToken,
         Rule::StopAtFirstMissing,
         {"TQToken_DeleteADF", "TQToken_InitTokenEx", "TQToken_SCSISvr",
          "TQToken_SetPKCSObjectInfo"}},
        {"flows",
         TQ_PATH_LIB_TQUIEXTEND,
         flowPointers,
         LoadTQUIExtendLib,
         FreeTQUIExtendLib,
         Rule::StopAtFirstMissing,
         {}},
        {"device",
         TQ_PATH_LIB_TQDEVICE,
         devicePointers,
         LoadTQDeviceLib,
         FreeTQDeviceLib,
         Rule::AllLookedUp,
         {"TQDestroyDevInstance"}},
    };
    for (const PerName& lib : libs)
        checkEachName(lib);
}
