// Inter-process names, language files and the cache-PIN read of the common
// runtime, through the real libTQUtil at this test root's library path and
// the settings files the test writes there.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <unistd.h>

#include "LoadTQUtil.h"
#include "ShmNames.h"
#include "SystemPath.h"
#include "TestFiles.h"
#include "tq_paths.h"

namespace
{
// UTF-8 byte order mark. Config.ini fixtures need it in front: the same settings without it are
// expected to fail with 0x8005.
const std::string kBom = "\xEF\xBB\xBF";

void writeConfig(const std::string& text)
{
    tqtest::writeFile(TQ_PATH_CONFIG_FILE, text);
}

// The library is bound once for the suite, while Config.ini and Language.ini are removed before
// and after each test, so a test sees only the settings it wrote itself.
class RuntimeNames : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // Checked before the library is loaded, because the tests write and delete settings files
        // at fixed paths: a build configured for some other root stops here.
        ASSERT_NE(std::string(TQ_SYSROOT).find(TQ_TEST_ROOT_NAME), std::string::npos);
        ASSERT_EQ(LoadTQUtilLib(), 1);
    }
    static void TearDownTestSuite() { FreeTQUtilLib(); }
    void SetUp() override
    {
        // The skip returns from SetUp and keeps the test body from running, so no test calls the
        // runtime while the library is unbound.
        if (!g_hModuleTQUtil)
            GTEST_SKIP() << "libTQUtil not bound";
        unlink(TQ_PATH_CONFIG_FILE);
        unlink(TQ_PATH_LANGUAGE_INI);
    }
    void TearDown() override
    {
        unlink(TQ_PATH_CONFIG_FILE);
        unlink(TQ_PATH_LANGUAGE_INI);
    }
};

typedef unsigned long (*Builder)(char*);
struct NamedBuilder
{
    Builder build;
    const char* suffix;
};
// Each builder's name is the simplified CSP name followed by its suffix. The token and session key
// builders share CSPX86, so both are expected to give the same name.
const NamedBuilder kBuilders[] = {
    {GetP11ShmName, "P11X86"},
    {GetP11ShmLockName, "P11SHMLOCK"},
    {GetTokenKenelShmName, "CSPX86"},
    {GetSessionKeyShmName, "CSPX86"},
    {GetTokenShmLockName, "TKSHMLOCK"},
    {GetDaemonLockName, "KFBDAEMONLOCK"},
    {GetDaemonRecordName, "KFBDAEMONREC"},
};
}  // namespace

// Runs every builder against every Config.ini fixture; all of them must return the same code for
// the same file.
TEST_F(RuntimeNames, ConfigFixtures)
{
    struct Case
    {
        const char* what;
        std::string file;  // empty: no Config.ini at all
        unsigned long result;
        const char* prefix;
    };
    const std::string longName(300, 'a');
    // Blanks and dots are dropped and letters raised, so "tQ Test.Csp 2.5x" becomes TQTESTCSP25X
    // and the first builder gives TQTESTCSP25XP11X86. A missing key or section falls back to the
    // built-in name, but a key that is present and empty gives an empty prefix, leaving the bare
    // suffix.
    const Case cases[] = {
        {"built-in name given", kBom + "[TQTokenInfo]\nCSPName=Korvel Base CSP v1.0\n", 0,
         "KORVELBASECSPV10"},
        {"mixed case", kBom + "[TQTokenInfo]\nCSPName=tQ Test.Csp 2.5x\n", 0, "TQTESTCSP25X"},
        {"dots and blanks", kBom + "[TQTokenInfo]\nCSPName = .a. b c.. d \n", 0, "ABCD"},
        {"case of section and key", kBom + "[tqtokeninfo]\ncspname=Mixed Name\n", 0, "MIXEDNAME"},
        {"empty value", kBom + "[TQTokenInfo]\nCSPName=\n", 0, ""},
        {"key missing", kBom + "[TQTokenInfo]\nSKAlg=1\n", 0, "KORVELBASECSPV10"},
        {"section missing", kBom + "[PIN]\nCachePIN=1\n", 0, "KORVELBASECSPV10"},
        {"value too long", kBom + "[TQTokenInfo]\nCSPName=" + longName + "\n", 0x10000005, ""},
        {"missing file", "", 0x8001, ""},
        {"empty file", "-", 0x8002, ""},
        {"no UTF-8 signature", "[TQTokenInfo]\nCSPName=abc\n", 0x8005, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        unlink(TQ_PATH_CONFIG_FILE);
        // "-" stands for a file that exists but holds no bytes, which has its own code (0x8002)
        // apart from that of a missing file (0x8001).
        if (c.file == "-")
            writeConfig("");
        else if (!c.file.empty())
            writeConfig(c.file);
        for (const NamedBuilder& b : kBuilders)
        {
            // A fresh zeroed buffer for each call, so a builder that writes nothing cannot pass on
            // the name left by the one before it.
            char name[TQ_SHM_NAME_BUFFER] = {0};
            EXPECT_EQ(b.build(name), c.result) << b.suffix;
            // On failure only the code is compared; the prefix of those rows is unused.
            if (c.result == 0)
            {
                EXPECT_EQ(std::string(name), std::string(c.prefix) + b.suffix);
            }
        }
    }
}

TEST_F(RuntimeNames, SimplifiedCspName)
{
    struct Case
    {
        const char* text;
        unsigned long length;
        const char* simple;
    };
    // In the last row the expected text is split into two literals because a hex escape takes
    // every hex digit that follows: joined, the 1 would become part of \xa9.
    const Case cases[] = {
        {"Korvel Base CSP v1.0", 20, "KORVELBASECSPV10"},
        {"ab.cd", 3, "AB"},  // only the first length bytes count
        {"...  ", 5, ""},
        {"x y", 3, "XY"},
        {"caf\xc3\xa9 1", 7,
         "CAF\xc3\xa9"
         "1"},  // bytes above 127 stay as they are
    };
    for (const Case& c : cases)
    {
        // The name is simplified in place. With "ab.cd" and length 3 the result must end after AB,
        // so the bytes beyond the length may not show through.
        char buf[64] = {0};
        strcpy(buf, c.text);
        EXPECT_EQ(simpleCSPName(buf, c.length), 0u);
        EXPECT_STREQ(buf, c.simple) << c.text;
    }
}

TEST_F(RuntimeNames, LanguageFileName)
{
    struct Case
    {
        const char* what;
        std::string file;  // empty: no Language.ini
        std::string code;
    };
    const std::string tooLong(250, '1');
    // A code that is not all digits, or is too long, falls back to 2052, as does a missing key. A
    // missing file or an empty value instead leaves the code empty, and the path ends in just
    // ".qm".
    const Case cases[] = {
        {"missing file", "", ""},
        {"key missing", kBom + "[LanguageDefaultSetting]\nother=1\n", "2052"},
        {"English", kBom + "[LanguageDefaultSetting]\nlanguage=1033\n", "1033"},
        {"blanks around", kBom + "[LanguageDefaultSetting]\nlanguage = 1028 \n", "1028"},
        {"empty value", kBom + "[LanguageDefaultSetting]\nlanguage=\n", ""},
        {"path in the code", kBom + "[LanguageDefaultSetting]\nlanguage=../../../etc/x\n", "2052"},
        {"letters", kBom + "[LanguageDefaultSetting]\nlanguage=en_US\n", "2052"},
        {"sign", kBom + "[LanguageDefaultSetting]\nlanguage=-1\n", "2052"},
        {"inner blank", kBom + "[LanguageDefaultSetting]\nlanguage=10 33\n", "2052"},
        {"longer than a path", kBom + "[LanguageDefaultSetting]\nlanguage=" + tooLong + "\n",
         "2052"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        unlink(TQ_PATH_LANGUAGE_INI);
        if (!c.file.empty())
            tqtest::writeFile(TQ_PATH_LANGUAGE_INI, c.file);
        // Cleared so that each call has to fill in the directory itself, which the last check of
        // the loop confirms.
        memset(g_szLanguageDirPath, 0, sizeof g_szLanguageDirPath);
        char path[MAX_PATH] = {0};
        EXPECT_EQ(getLanguageFileName(path), 0u);
        EXPECT_EQ(std::string(path), TQ_PATH_LANGUAGE_DIR + c.code + ".qm");
        EXPECT_STREQ(g_szLanguageDirPath, TQ_PATH_LANGUAGE_DIR);
    }
    EXPECT_EQ(getLanguageFileName(nullptr), 0xFFFFFFFFu);
}

TEST_F(RuntimeNames, LanguageChoiceIsStored)
{
    tqtest::writeFile(TQ_PATH_LANGUAGE_INI, kBom + "[LanguageDefaultSetting]\nlanguage=2052\n");
    char path[MAX_PATH] = {0};
    ASSERT_EQ(getLanguageFileName(path), 0u);
    EXPECT_EQ(setDefaultLanguage("1028"), 0u);
    ASSERT_EQ(getLanguageFileName(path), 0u);
    EXPECT_EQ(std::string(path), TQ_PATH_LANGUAGE_DIR "1028.qm");
    EXPECT_EQ(setDefaultLanguage(nullptr), 0xFFFFFFFFu);

    // Before the directory is known the file is still the installed one,
    // never one relative to the working directory.
    std::string work = std::string(TQ_SYSROOT) + "/work";
    tqtest::mkdirs(work);
    char cwd[MAX_PATH];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(work.c_str()), 0);
    memset(g_szLanguageDirPath, 0, sizeof g_szLanguageDirPath);
    // The results are kept in locals and checked only after the working directory is restored,
    // since a failed assertion here would leave later tests running in the work directory.
    unsigned long stored = setDefaultLanguage("1033");
    bool strayFile = tqtest::exists(work + "/Language.ini");
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(stored, 0u);
    EXPECT_FALSE(strayFile);
    ASSERT_EQ(getLanguageFileName(path), 0u);
    EXPECT_EQ(std::string(path), TQ_PATH_LANGUAGE_DIR "1033.qm");
}

TEST_F(RuntimeNames, CachePinMode)
{
    struct Case
    {
        std::string file;
        unsigned int mode;
    };
    const Case cases[] = {
        {kBom + "[PIN]\nCachePIN=1\n", 1},
        {kBom + "[PIN]\nCachePIN=7\n", 7},
        {kBom + "[PIN]\nCachePIN=abc\n", 0},
        {kBom + "[PIN]\nMaxPinLen=8\n", 0},
        {"", 0},
    };
    for (const Case& c : cases)
    {
        unlink(TQ_PATH_CONFIG_FILE);
        if (!c.file.empty())
            writeConfig(c.file);
        // 99 is no row's expected mode, so a read that leaves the global untouched fails. Even
        // without a file the call returns 0 and stores mode 0.
        g_dwCachePin_P11 = 99;
        EXPECT_EQ(readConfigFile(), 0u);
        EXPECT_EQ(g_dwCachePin_P11, c.mode) << c.file;
    }
}

TEST_F(RuntimeNames, FixedPaths)
{
    char languageDir[MAX_PATH] = {0};
    char configPath[MAX_PATH] = {0};
    EXPECT_EQ(initSystemPath(languageDir, configPath), 0u);
    EXPECT_STREQ(languageDir, TQ_PATH_LANGUAGE_DIR);
    EXPECT_STREQ(configPath, TQ_PATH_CONFIG_FILE);
    char buf[MAX_PATH] = {0};
    EXPECT_EQ(getConfigFilePath(buf), 0u);
    EXPECT_STREQ(buf, TQ_PATH_CONFIG_FILE);
    // The buffer still holds the config path, so this also shows that the call replaces and
    // terminates the earlier text.
    EXPECT_EQ(getLanguageDirPath(buf), 0u);
    EXPECT_STREQ(buf, TQ_PATH_LANGUAGE_DIR);
    EXPECT_EQ(GetUserIDString(buf), 0u);
    EXPECT_EQ(std::string(buf), std::to_string(getuid()));
}
