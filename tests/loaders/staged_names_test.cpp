// The runtime as the deliverables carry it, against the staged install: the
// staged libTQUtil, Config.ini with this build's CSP name, and Language.ini.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "LoadTQUtil.h"
#include "ShmNames.h"
#include "SystemPath.h"
#include "tq_paths.h"

TEST(StagedNames, FormedFromTheStagedConfiguration)
{
    ASSERT_EQ(LoadTQUtilLib(), 1);
    std::string prefix;
    for (char c : std::string(TQ_EXPECTED_CSP_NAME))
        if (c != ' ' && c != '.')
            prefix.push_back(static_cast<char>(toupper(static_cast<unsigned char>(c))));
    ASSERT_FALSE(prefix.empty());

    char name[TQ_SHM_NAME_BUFFER] = {0};
    ASSERT_EQ(GetP11ShmName(name), 0u);
    EXPECT_EQ(std::string(name), prefix + "P11X86");
    ASSERT_EQ(GetP11ShmLockName(name), 0u);
    EXPECT_EQ(std::string(name), prefix + "P11SHMLOCK");
    ASSERT_EQ(GetTokenShmLockName(name), 0u);
    EXPECT_EQ(std::string(name), prefix + "TKSHMLOCK");

    char path[MAX_PATH] = {0};
    ASSERT_EQ(getLanguageFileName(path), 0u);
    EXPECT_EQ(std::string(path), TQ_PATH_LANGUAGE_DIR "2052.qm");
    EXPECT_EQ(readConfigFile(), 0u);
    EXPECT_EQ(g_dwCachePin_P11, 0u);
    EXPECT_EQ(FreeTQUtilLib(), 1);
}
