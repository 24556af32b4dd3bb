// Kernel start and stop, configuration, provider name and debug trace.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <regex>

#include "KernelTestRoot.h"
#include "LoadTQUtil.h"
#include "PlatformApi.h"
#include "TQResultCodes.h"
#include "TQTokenKernelApi.h"
#include "core/KernelConfig.h"
#include "core/KernelState.h"
#include "lock/TokenLogicLock.h"
#include "shm/TokenKernelShm.h"

namespace
{
// The sixteen seed settings of the test, seed i with the given text (none
// when it is empty).
std::string seedsWith(int i, const std::string& text)
{
    // Gives one line for each k whose value is not empty. With i = 5 and an empty text, fifteen
    // lines come out and DerivationSeed5 is absent from the file, which is not the same as a key
    // written with nothing after its equals sign. An i outside 0 to 15 would replace nothing.
    std::string s;
    for (int k = 0; k < 16; ++k)
    {
        const std::string value = k == i ? text : ktest::seed(k);
        if (!value.empty())
            s += "DerivationSeed" + std::to_string(k) + " = " + value + "\n";
    }
    return s;
}

// The trace tests write here and unlink it themselves, so that its existence proves a trace was
// written.
const std::string kLogFile = TQ_TEST_ROOT "/tmp/kernel-trace.log";

// Many of these tests call InitConfigValue directly and so skip the binding that InitTQToken does;
// SetUp binds the utility library for them. Tests that do start the kernel may leave at a failed
// ASSERT with bindings still open, which TearDown closes.
class KernelStart : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Cleared before the test as well as after it, because a run that died midway never
        // reached its TearDown.
        ktest::removeNames();
        ASSERT_EQ(LoadTQUtilLib(), 1);
    }
    void TearDown() override
    {
        // Every module number is tried because the fixture does not know which ones a failed test
        // left started; freeing one that never started does not count. A test must therefore start
        // only modules 1 to 5, or this loop would not end.
        while (KernelBindingCount() > 0)
            for (unsigned long m = 1; m <= 5; ++m)
                FreeTQToken(m);
        ktest::removeNames();
    }
};

}  // namespace

TEST_F(KernelStart, AbsentKeysTakeTheBuiltInDefaults)
{
    // The false keeps the test's provider name out of the file. Written the usual way, the file
    // would yield TQ_TEST_CSP_NAME and the default could not show.
    ktest::writeConfig("[LanguageDefaultSetting]\nlanguage = 2052\n", false);
    ASSERT_EQ(InitConfigValue(), 0u);
    EXPECT_STREQ(g_szCSPName, "TQSTD");
    // The table copies the settings as it is initialized, so it has to stand after
    // InitConfigValue; placed earlier it would compare old values.
    struct
    {
        const char* name;
        unsigned long value, expected;
    } numbers[] = {
        {"SKAlg", g_ulSKAlg, 0},
        {"TranHashMeth", g_ulTranHashMeth, 1},
        {"SecMsg", g_ulSecMsg, 1},
        {"MaxContainerCount", g_ulMaxContainerCount, 5},
        {"SerialNumberLen", g_ulSerialNumberLen, 1},
        {"EraseMF", g_ulEraseMF, 1},
        {"SupportMaxLabelLen", g_ulSupportMaxLabelLen, 16},
        {"GenKeyMode", g_ulGenKeyMode, 1},
        {"SupportDevType", g_ulSupportDevType, 1},
        {"CachePIN", g_ulCachePIN, 1},
        {"RetryTimes", g_ulRetryTimes, 10},
        {"SoRetryTimes", g_ulSoRetryTimes, 15},
        {"CardWaitTime", g_ulCardWaitTime, 120000},
    };
    for (const auto& n : numbers)
        EXPECT_EQ(n.value, n.expected) << n.name;
    EXPECT_STREQ(g_szDefaultPIN, "907352");
    EXPECT_STREQ(g_szDefaultSOPIN, "52937146");
    for (const char* text : {g_szSupportProgramID, g_szTQFilterWords, g_szCCIDFilterWords,
                             g_szUMSFilterWords, g_szHIDFilterWords, g_szVirtualReaderWords,
                             g_szSerialPrefix, g_szRandPersonalization, g_szTrustedCAFile[0]})
        EXPECT_STREQ(text, "");
    // The list holds what the section spells out. The default of 1 for GenKeyMode above adds no
    // entry.
    EXPECT_TRUE(GetKeyPairRanges().empty());

    // The provider name is the kernel's own default, with its NUL counted.
    unsigned long len = 0;
    EXPECT_EQ(TQToken_GetProviderName(nullptr, &len), 0u);
    // Five letters of TQSTD and the NUL make 6.
    EXPECT_EQ(len, 6u);
}

TEST_F(KernelStart, AnUnreadableFileLeavesEveryDefault)
{
    // A missing file is not an error of InitConfigValue: it still returns 0 and the defaults
    // serve.
    unlink(TQ_PATH_CONFIG_FILE);
    ASSERT_EQ(InitConfigValue(), 0u);
    EXPECT_STREQ(g_szCSPName, "TQSTD");
    EXPECT_EQ(g_ulCachePIN, 1u);
    EXPECT_STREQ(g_szDefaultPIN, "907352");
}

TEST_F(KernelStart, ConfiguredValuesAreRead)
{
    ktest::writeConfig(
        "SKAlg = 3\nTranHashMeth = 6\nMaxContainerCount = 9\nSupportProgramID = 1801;1901\n"
        "[PIN]\nDefaultPIN = 111111\nDefaultSOPIN = 22222222\nCachePIN = 2\nRetryTimes = 4\n"
        "[DeviceInfo]\nSupportDevType = 17\nCCIDFilterWords = vid_1a2b&pid_3c4d\n"
        "[KeyMaker]\nSerialPrefix = ABCD\nRandomPersonalization = 0123456789\n"
        "CACertFile = /x/ca.der\nPTCACertFile = /x/ptca.der\nPurposeText4 = -master\n" +
        seedsWith(3, "three"));
    ASSERT_EQ(InitConfigValue(), 0u);
    EXPECT_STREQ(g_szCSPName, TQ_TEST_CSP_NAME);
    EXPECT_EQ(g_ulSKAlg, 3u);
    EXPECT_EQ(g_ulTranHashMeth, 6u);
    EXPECT_EQ(g_ulMaxContainerCount, 9u);
    EXPECT_STREQ(g_szSupportProgramID, "1801;1901");
    EXPECT_STREQ(g_szDefaultPIN, "111111");
    EXPECT_STREQ(g_szDefaultSOPIN, "22222222");
    EXPECT_EQ(g_ulCachePIN, 2u);
    EXPECT_EQ(g_ulRetryTimes, 4u);
    // RetryTimes is set in the same section and SoRetryTimes is not: defaults are taken key by
    // key, not section by section.
    EXPECT_EQ(g_ulSoRetryTimes, 15u);
    EXPECT_EQ(g_ulSupportDevType, 17u);
    EXPECT_STREQ(g_szCCIDFilterWords, "vid_1a2b&pid_3c4d");
    EXPECT_STREQ(g_szSerialPrefix, "ABCD");
    EXPECT_STREQ(g_szRandPersonalization, "0123456789");
    EXPECT_STREQ(g_szTrustedCAFile[0], "/x/ca.der");
    // Each certificate setting has its fixed slot. One left out stays empty instead of moving the
    // later ones up, so PTCACertFile is in slot 3 although only two files are given.
    EXPECT_STREQ(g_szTrustedCAFile[1], "");
    EXPECT_STREQ(g_szTrustedCAFile[3], "/x/ptca.der");
    TQSecretBytes seed;
    ASSERT_TRUE(GetKeyGenSeed(3, &seed));
    EXPECT_EQ(std::string(seed.begin(), seed.end()), "three");
    // Only seed 3 was replaced; its neighbour shows that the table is indexed by the number in the
    // key.
    ASSERT_TRUE(GetKeyGenSeed(4, &seed));
    EXPECT_EQ(std::string(seed.begin(), seed.end()), ktest::seed(4));
    EXPECT_EQ(GetKeyPurposeSuffix(4), "-master");
    EXPECT_EQ(GetKeyPurposeSuffix(0), "");

    // The settings are wiped at the last stop.
    ClearConfigValue();
    EXPECT_FALSE(GetKeyGenSeed(3, &seed));
    EXPECT_STREQ(g_szDefaultPIN, "");
}

TEST_F(KernelStart, KeyPairRangeListKeepsTheSectionsOrderOnce)
{
    ktest::writeConfig("[InitKeypairsNum]\nGenKeyMode = 0\nRSA1024 = 2\nSM2256 = 3\n");
    for (int run = 0; run < 2; ++run)
    {
        // A second read (a second binding) replaces the list instead of appending.
        ASSERT_EQ(InitConfigValue(), 0u);
        std::vector<KeyPairRange> list = GetKeyPairRanges();
        ASSERT_EQ(list.size(), 3u) << "run " << run;
        EXPECT_EQ(list[0].name, "GenKeyMode");
        EXPECT_EQ(list[0].count, 0u);
        EXPECT_EQ(list[1].name, "RSA1024");
        EXPECT_EQ(list[1].count, 2u);
        EXPECT_EQ(list[2].name, "SM2256");
        EXPECT_EQ(list[2].count, 3u);
        // GenKeyMode is an entry of the list too, but its count is 0 here, so the sum is 0 + 2 + 3
        // = 5.
        EXPECT_EQ(GetKeyPairSum(), 5u);
        EXPECT_EQ(g_ulGenKeyMode, 0u);
    }
    // A read that finds no such section empties the list; the entries of the previous read must
    // not survive it.
    ktest::writeConfig("[PIN]\nCachePIN = 1\n");
    ASSERT_EQ(InitConfigValue(), 0u);
    EXPECT_TRUE(GetKeyPairRanges().empty());
}

TEST_F(KernelStart, ASeedLongerThanItsLimitDisablesTheTable)
{
    // One character over the limit of 32. The question below is for seed 0, which is itself valid:
    // a single bad seed takes the whole table away.
    ktest::writeConfig("[KeyMaker]\n" + seedsWith(5, std::string(33, 's')));
    // The configuration read still succeeds with an unusable table; the failure appears only when
    // a seed is asked for.
    ASSERT_EQ(InitConfigValue(), 0u);
    TQSecretBytes seed;
    EXPECT_FALSE(GetKeyGenSeed(0, &seed));
    ktest::writeConfig("[KeyMaker]\n" + seedsWith(5, std::string(32, 's')));
    ASSERT_EQ(InitConfigValue(), 0u);
    ASSERT_TRUE(GetKeyGenSeed(5, &seed));
    EXPECT_EQ(seed.size(), 32u);
    // A table with a seed missing is no table: nothing derives from an empty seed.
    ktest::writeConfig("[KeyMaker]\n" + seedsWith(5, ""));
    ASSERT_EQ(InitConfigValue(), 0u);
    EXPECT_FALSE(GetKeyGenSeed(0, &seed));
}

TEST_F(KernelStart, ProviderNameFollowsTheTwoCallRules)
{
    ktest::writeConfig("");
    ASSERT_EQ(InitConfigValue(), 0u);
    const unsigned long size = sizeof(TQ_TEST_CSP_NAME);
    unsigned long len = 0;
    EXPECT_EQ(TQToken_GetProviderName(nullptr, &len), 0u);
    EXPECT_EQ(len, size);
    // Too small for the name on purpose. The refusal still sets len to the full size, so a caller
    // can allocate that much and call again.
    char small[4];
    len = sizeof small;
    EXPECT_EQ(TQToken_GetProviderName(small, &len), TQ_ERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, size);
    char exact[sizeof(TQ_TEST_CSP_NAME)];
    // The exact size, NUL included, is enough; no spare byte is asked for.
    len = sizeof exact;
    EXPECT_EQ(TQToken_GetProviderName(exact, &len), 0u);
    EXPECT_STREQ(exact, TQ_TEST_CSP_NAME);
    EXPECT_EQ(TQToken_GetProviderName(exact, nullptr), TQ_ERROR_INVALID_ARG);

    // An empty name is looked up again without a default; still empty: -1.
    ktest::writeConfig("[TQTokenInfo]\nCSPName =\n", false);
    // A key that is present but empty differs from an absent one, which would give TQSTD.
    ASSERT_EQ(InitConfigValue(), 0u);
    len = 0;
    EXPECT_EQ(TQToken_GetProviderName(nullptr, &len), TQ_ERROR_ALL_ONES);
}

TEST_F(KernelStart, DebugTraceWritesOnlyTheLevelsAsked)
{
    unlink(kLogFile.c_str());
    // Nothing in this test calls InitConfigValue, so the trace has to pick up each rewritten Debug
    // and LogFile by itself. The level is matched by bits, not by size: 4 & 3 is 0 and nothing is
    // written, while under Debug = 4 both level 4 and level 6 share the bit 4 and are written.
    ktest::writeConfig("Debug = 3\nLogFile = " + kLogFile + "\n");
    TQToken_DebugTrace(4, "src.cpp", 12, "value %d", 7);
    EXPECT_FALSE(tqtest::exists(kLogFile));

    // The level matches now, but without a file name there is no trace, and the path of the
    // previous settings is not used either.
    ktest::writeConfig("Debug = 4\nLogFile =\n");
    TQToken_DebugTrace(4, "src.cpp", 12, "value %d", 7);
    EXPECT_FALSE(tqtest::exists(kLogFile));

    ktest::writeConfig("Debug = 4\nLogFile = " + kLogFile + "\n");
    // An arbitrary marker: a successful trace must leave errno as its caller had it, too.
    errno = 1234;
    TQToken_DebugTrace(4, "src.cpp", 12, "value %d", 7);
    EXPECT_EQ(errno, 1234);
    TQToken_DebugTrace(6, "other.cpp", 99, "%s", "second");
    std::string log = tqtest::readFile(kLogFile);
    // regex_match has to cover the whole log, so this also proves that there are exactly two
    // records, the second appended to the first, and that each ends in one newline.
    std::regex line(
        "\\d+/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d src\\.cpp\\(12\\): "
        "Process\\(\\d+\\)_Thread\\(\\d+\\)"
        "-->value 7\n"
        "\\d+/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d other\\.cpp\\(99\\): "
        "Process\\(\\d+\\)_Thread\\(\\d+\\)-->second\n");
    EXPECT_TRUE(std::regex_match(log, line)) << log;

    // A planted link does not redirect the trace.
    std::string target = TQ_TEST_ROOT "/tmp/trace-target";
    tqtest::writeFile(target, "keep");
    // symlink fails when the name exists, so the log of the first part has to go first.
    unlink(kLogFile.c_str());
    ASSERT_EQ(symlink(target.c_str(), kLogFile.c_str()), 0);
    TQToken_DebugTrace(4, "src.cpp", 1, "redirected");
    EXPECT_EQ(tqtest::readFile(target), "keep");
    unlink(kLogFile.c_str());
}

TEST_F(KernelStart, DebugTraceKeepsTheLastErrorWhenItsWriteFails)
{
    const std::string dir = TQ_TEST_ROOT "/tmp/trace-dir";
    const std::string link = TQ_TEST_ROOT "/tmp/trace-link";
    tqtest::mkdirs(dir);
    unlink(link.c_str());
    // The target does not exist yet. A trace that followed the link would create it inside the
    // folder, and the rmdir at the end would then fail on a folder that is not empty.
    ASSERT_EQ(symlink((dir + "/x").c_str(), link.c_str()), 0);
    // The cases stop the trace at different steps: /dev/full can be opened but fails its writes
    // with ENOSPC, while the others are paths where no log file is to be opened.
    struct
    {
        const char* what;
        std::string file;
    } cases[] = {
        {"the write itself fails", "/dev/full"},
        {"a folder that is missing", TQ_TEST_ROOT "/tmp/no-such-folder/trace.log"},
        {"a folder in the file's place", dir},
        {"a planted link", link},
    };
    for (const auto& c : cases)
    {
        ktest::writeConfig("Debug = 4\nLogFile = " + c.file + "\n");
        // Set after writeConfig, whose own file calls may change the error values. The last error
        // and errno each get their own trace call, so that checking one cannot disturb the other.
        SetLastError(0x10000004);
        TQToken_DebugTrace(4, "src.cpp", 1, "%s", "line");
        EXPECT_EQ(GetLastError(), 0x10000004u) << c.what;
        errno = EAGAIN;
        TQToken_DebugTrace(4, "src.cpp", 1, "%s", "line");
        EXPECT_EQ(errno, EAGAIN) << c.what;
    }
    unlink(link.c_str());
    rmdir(dir.c_str());
}

TEST_F(KernelStart, ANonDaemonStartFailsWithoutTheSegments)
{
    ktest::writeConfig("[KeyMaker]\nSerialPrefix = WXYZ\n");
    // SetUp removed the names and no daemon has started, so there are no segments to attach to,
    // and a module other than the daemon does not make them.
    EXPECT_EQ(InitTQToken(TQ_MODULE_PKCS11), TQ_ERROR_MEMORY);
    // The libraries were bound and the configuration read first...
    EXPECT_NE(TQUtil_GetIniStringA, nullptr);
    EXPECT_STREQ(g_szSerialPrefix, "WXYZ");
    EXPECT_NE(g_pCardLock, nullptr);
    // ... but it is no binding, and no segment is left behind.
    EXPECT_EQ(KernelBindingCount(), 0u);
    EXPECT_EQ(g_dwDllCount, 0u);
    EXPECT_FALSE(TokenKernelShm_IsAttached());
    EXPECT_FALSE(ktest::shmExists(ktest::kernelShmName()));
    EXPECT_FALSE(ktest::shmExists(ktest::sessionShmName()));
    // A stop without a start that succeeded changes nothing.
    FreeTQToken(TQ_MODULE_PKCS11);
    // The unmatched stop must not release the utility library, as the last real unbinding does.
    EXPECT_NE(TQUtil_GetIniStringA, nullptr);
}

TEST_F(KernelStart, StartMakesBothLockFiles)
{
    ktest::writeConfig("");
    // Started as the daemon because that start makes the segments it needs; another module would
    // fail here.
    ASSERT_EQ(InitTQToken(TQ_MODULE_DAEMON), 0u);
    for (const char* name : {"GDALL", "GDAPL"})
    {
        struct stat st;
        std::string path = std::string(TQ_TEST_ROOT "/tmp/") + name;
        // lstat, not stat: a symbolic link in the lock file's place would be seen as a link and
        // fail the regular file check.
        ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0644u);
        EXPECT_EQ(st.st_uid, geteuid());
    }
    EXPECT_NE(g_pCardLockApl, nullptr);
}

TEST_F(KernelStart, AMissingLibraryFailsTheStart)
{
    ktest::writeConfig("");
    // The file name is appended directly, so the folder has to end in a slash.
    const std::string lib = TQ_PATH_LIBRARY_DIR;
    struct
    {
        const char* file;
    } cases[] = {{"libTQUtil.so"}, {"libTQDevice.so"}, {"libTQSoftAlg.so"}};
    for (const auto& c : cases)
    {
        // Moved aside within the same folder, so both renames stay on one file system.
        std::string path = lib + c.file, moved = path + ".away";
        ASSERT_EQ(rename(path.c_str(), moved.c_str()), 0) << path;
        // A fresh process, so that nothing of the kernel is bound yet.
        EXPECT_EQ(ktest::runProbe("StartProbe.Init", "1"), 6) << c.file;
        ASSERT_EQ(rename(moved.c_str(), path.c_str()), 0);
    }
}

TEST_F(KernelStart, ASecondBindingInTheProcessIsCounted)
{
    // The seeds are needed by the MasterKeyGen calls below, the two range keys by the checks of
    // the list's size.
    ktest::writeConfig(ktest::keyMakerSection() +
                       "[InitKeypairsNum]\nGenKeyMode = 0\nRSA1024 = 4\n");
    ASSERT_EQ(InitTQToken(TQ_MODULE_DAEMON), 0u);
    const long record = TokenKernelShm_ProcessRecord();
    ASSERT_GE(record, 0);
    ASSERT_EQ(InitTQToken(TQ_MODULE_UIEXTEND), 0u);
    EXPECT_EQ(KernelBindingCount(), 2u);
    // Two keys, two entries: the second start read the section again without doubling them to
    // four.
    EXPECT_EQ(GetKeyPairRanges().size(), 2u);

    // The flow library unbinds: the host's binding keeps everything.
    FreeTQToken(TQ_MODULE_UIEXTEND);
    EXPECT_EQ(KernelBindingCount(), 1u);
    EXPECT_TRUE(TokenKernelShm_IsAttached());
    // The process keeps the same record; unbinding one of two modules does not give it up.
    EXPECT_EQ(TokenKernelShm_ProcessRecord(), record);
    EXPECT_NE(TQUtil_GetIniStringA, nullptr);
    EXPECT_EQ(GetKeyPairRanges().size(), 2u);
    EXPECT_TRUE(ktest::shmExists(ktest::kernelShmName()));
    EXPECT_EQ(TQToken_WinLock(), 0u);
    EXPECT_EQ(TQToken_WinUnLock(), 0u);
    unsigned char key[16];
    const unsigned char id[4] = {1, 2, 3, 4};
    EXPECT_EQ(MasterKeyGen("label", id, sizeof id, 0x3F00, 16, key), 1);
    // A fresh process can start as a module while the daemon's segments exist. The same probe
    // returns 3 after the last unbinding.
    EXPECT_EQ(ktest::runProbe("StartProbe.Init", "5"), 0);
    // Freeing a module that never started does not count.
    FreeTQToken(TQ_MODULE_MANAGER);
    EXPECT_EQ(KernelBindingCount(), 1u);

    // The last unbinding detaches, removes the daemon's segments and releases
    // the utility library.
    FreeTQToken(TQ_MODULE_DAEMON);
    EXPECT_EQ(KernelBindingCount(), 0u);
    EXPECT_FALSE(TokenKernelShm_IsAttached());
    // Released although SetUp had bound it as well: the fixture's own load does not keep it.
    EXPECT_EQ(TQUtil_GetIniStringA, nullptr);
    EXPECT_TRUE(GetKeyPairRanges().empty());
    EXPECT_FALSE(ktest::shmExists(ktest::kernelShmName()));
    EXPECT_EQ(TQToken_WinLock(), TQ_ERROR_INVALID_ARG);
    EXPECT_EQ(MasterKeyGen("label", id, sizeof id, 0x3F00, 16, key), 0);
    EXPECT_EQ(ktest::runProbe("StartProbe.Init", "5"), 3);
}

TEST_F(KernelStart, WinLockCallsNeedTheLock)
{
    ktest::writeConfig("");
    EXPECT_EQ(TQToken_WinLock(), TQ_ERROR_INVALID_ARG);
    EXPECT_EQ(TQToken_WinUnLock(), TQ_ERROR_INVALID_ARG);
    EXPECT_EQ(TQToken_DestroyWinLock(), TQ_ERROR_INVALID_ARG);
    EXPECT_EQ(TQToken_CreateWinLock(), 0u);
    EXPECT_EQ(TQToken_WinLock(), 0u);
    EXPECT_EQ(TQToken_WinLock(), 0u);  // re-entrant for the holder
    EXPECT_EQ(TQToken_WinUnLock(), 0u);
    EXPECT_EQ(TQToken_WinUnLock(), 0u);
    // Two locks took two unlocks; the third finds nothing held and is refused.
    EXPECT_EQ(TQToken_WinUnLock(), TQ_ERROR_INVALID_ARG);
    EXPECT_EQ(TQToken_DestroyWinLock(), 0u);
    // After the destroy the calls refuse again, as they did before the lock was created.
    EXPECT_EQ(TQToken_WinLock(), TQ_ERROR_INVALID_ARG);
}

TEST(KernelStartFixed, CallsWithoutFunction)
{
    EXPECT_EQ(TQToken_KillProcessW("kfbukey"), TQ_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(TQToken_SCSISvr(nullptr, nullptr, "x", 1), 0u);
}

// Run by runProbe in a process of its own: starts the kernel as the module of
// KTEST_PROBE and exits 0 (started), 6 (a library missing), 3 (no segments)
// or 9 (anything else).
TEST(StartProbe, Init)
{
    // Without the variable this is an ordinary run of all tests, and going on would end the whole
    // run at the _exit below. The probe also stays outside the KernelStart fixture, whose SetUp
    // would remove the very names the parent's daemon binding made.
    if (ktest::probeArg() == nullptr)
        GTEST_SKIP() << "run by the tests that need a fresh process";
    unsigned long module = strtoul(ktest::probeArg(), nullptr, 10);
    unsigned long rc = InitTQToken(module);
    int code = rc == 0 ? 0 : rc == TQ_ERROR_LIBRARY_MISSING ? 6 : rc == TQ_ERROR_MEMORY ? 3 : 9;
    // Only a start that succeeded is a binding to give back.
    if (rc == 0)
        FreeTQToken(module);
    // _exit does not flush the stdio buffers, so the test's output would be lost without this. It
    // is used because the parent needs this exact code, not the test runner's own result.
    fflush(nullptr);
    _exit(code);
}
