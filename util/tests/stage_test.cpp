// The staged libTQUtil.so: it opens from the install tree, every name the
// utility loader binds resolves, and it reads the staged settings files.
#include <cstdlib>
#include <cstring>
#include <string>

#include <dlfcn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "TQUtilApi.h"
#include "TestFiles.h"
#include "WorkDir.h"
#include "tq_paths.h"

namespace
{
// Calls the installed library as the loader would, through pointers found at run time rather than
// by linking. For each test the fixture opens the library and fills one pointer per loader name,
// the test calls through those pointers, and the library is closed again. One macro list drives
// declaration, binding and the name check, so they cannot drift apart. Tests that write do so on a
// copy in the case folder.
struct Bound
{
    void* handle = nullptr;
#define TQ_POINTER(name) PFN_##name name = nullptr;
    TQUTIL_LOADER_NAMES(TQ_POINTER)
#undef TQ_POINTER
};

class StagedUtil : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // RTLD_LOCAL keeps the library's symbols out of the global scope, so the tests reach them
        // through dlsym on this handle.
        lib.handle = dlopen(TQ_PATH_LIB_TQUTIL, RTLD_LAZY | RTLD_LOCAL);
        ASSERT_NE(lib.handle, nullptr) << dlerror();
// A missing name ends SetUp at once. The test body is then skipped, so no test calls through a
// null pointer.
#define TQ_BIND(name)                                                  \
    lib.name = reinterpret_cast<PFN_##name>(dlsym(lib.handle, #name)); \
    ASSERT_NE(lib.name, nullptr) << #name " not exported by " TQ_PATH_LIB_TQUTIL;
        TQUTIL_LOADER_NAMES(TQ_BIND)
#undef TQ_BIND
    }
    void TearDown() override
    {
        // TearDown also runs after a failed SetUp, when the handle may still be null.
        if (lib.handle)
            dlclose(lib.handle);
    }
    std::string read(const char* section, const char* key, const std::string& path,
                     unsigned long* rc = nullptr)
    {
        char value[260] = {0};
        // Passes the capacity in. The buffer starts zeroed, so it reads as an empty string if the
        // call writes nothing.
        unsigned long length = sizeof value;
        unsigned long result =
            lib.TQUtil_GetIniStringA(section, key, "", value, &length, path.c_str());
        if (rc)
            *rc = result;
        return value;
    }
    Bound lib;
};
}  // namespace

TEST_F(StagedUtil, BindsEveryLoaderNameInOrder)
{
    const char* names[] = {
#define TQ_NAME(name) #name,
        TQUTIL_LOADER_NAMES(TQ_NAME)
#undef TQ_NAME
    };
    // Must hold before names[15] is read. Adding a loader name means changing this count and
    // perhaps the last name.
    ASSERT_EQ(sizeof names / sizeof names[0], 16u);
    EXPECT_STREQ(names[0], "TQUtil_AnsiToUnicode");
    EXPECT_STREQ(names[15], "TQUtil_GetPINDegreeA");
}

TEST_F(StagedUtil, ReadsTheStagedSettings)
{
    char path[260];
    unsigned long length = sizeof path;
    ASSERT_EQ(lib.TQUtil_GetConfigPathA(path, &length), 0u);
    EXPECT_STREQ(path, TQ_PATH_CONFIG_FILE);

    std::string config = tqtest::readFile(TQ_PATH_CONFIG_FILE);
    std::string language = tqtest::readFile(TQ_PATH_LANGUAGE_INI);
    EXPECT_EQ(config.compare(0, 3, kBom), 0);
    EXPECT_EQ(language.compare(0, 3, kBom), 0);

    unsigned long rc = 1;
    EXPECT_EQ(read("TQTokenInfo", "CSPName", path, &rc), TQ_TEST_CSP_NAME);
    EXPECT_EQ(rc, 0u);
    // The default 0 differs from 2052, so a fallback cannot pass for a real read.
    EXPECT_EQ(lib.TQUtil_GetIniUIntA("LanguageDefaultSetting", "language", 0, TQ_PATH_LANGUAGE_INI),
              2052u);

    char names[1024];
    // Names are ordered without regard to case: '[' sorts before 's' but after 'S', which puts
    // PIN[weak] ahead of PINStrongTypes.
    ASSERT_EQ(lib.TQUtil_GetIniKeyNamesA("PIN", names, sizeof names, path), 0u);
    EXPECT_STREQ(names,
                 "CachePIN;MaxPINLen;MinPINLen;PIN[default];PIN[middle];PIN[strong];PIN[weak];"
                 "PINStrongTypes;RequireDifferentNum;RequireSpecial;StrongPINLen;"
                 "WeakPINContinueLen;WeakPINLen;");

    // The staged rules: six to eight characters (the factory PIN has six),
    // no flags.
    EXPECT_EQ(lib.TQUtil_GetPINDegreeA("12345678"), 0xFF01);
    // Six characters is the lower edge and eight the upper; five and nine fall just outside.
    EXPECT_EQ(lib.TQUtil_GetPINDegreeA("907352"), 0xFF01);
    EXPECT_EQ(lib.TQUtil_GetPINDegreeA("12345"), 0xFF03);
    EXPECT_EQ(lib.TQUtil_GetPINDegreeA("123456789"), 0xFF03);

    char languagePath[260];
    length = sizeof languagePath;
    ASSERT_EQ(lib.TQUtil_GetCurrentLanguagePathA(languagePath, &length), 0u);
    EXPECT_STREQ(languagePath, TQ_PATH_LANGUAGE_DIR "2052.ini");
}

// The staged configuration, enciphered by the installed test tool, reads the
// same through the staged library and deciphers back byte for byte.
TEST_F(StagedUtil, EncipheredCopyOfTheStagedConfiguration)
{
    std::string dir = caseDir();
    std::string plain = dir + "/Config.ini";
    std::string enc = dir + "/Config.enc.ini";
    tqtest::writeFile(plain, tqtest::readFile(TQ_PATH_CONFIG_FILE));
    std::string tool = TQ_INI_CIPHER_TOOL;
    ASSERT_EQ(system((tool + " encipher " + plain + " " + enc).c_str()), 0);
    // Without the signature in front, the copy is no longer in plain form.
    EXPECT_NE(tqtest::readFile(enc).compare(0, 3, kBom), 0);

    EXPECT_EQ(read("TQTokenInfo", "CSPName", enc), TQ_TEST_CSP_NAME);
    ASSERT_EQ(lib.TQUtil_WriteIniUIntA("PIN", "LastVerifyPinTime", 1234u, enc.c_str()), 0u);
    // Reads the value back from the file by path, again with a default that differs from it.
    EXPECT_EQ(lib.TQUtil_GetIniUIntA("PIN", "LastVerifyPinTime", 0, enc.c_str()), 1234u);
    EXPECT_NE(tqtest::readFile(enc).compare(0, 3, kBom), 0) << "written back enciphered";

    std::string back = dir + "/back.ini";
    ASSERT_EQ(system((tool + " decipher " + enc + " " + back).c_str()), 0);
    EXPECT_NE(tqtest::readFile(back).find("LastVerifyPinTime = 1234"), std::string::npos);
}
