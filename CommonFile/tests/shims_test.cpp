/*
 * Exercises Windows-named helper calls on Linux, together with the reader of the issue file and
 * the converters between the 32-bit and 64-bit token records. Each test builds its own input and
 * depends on no other test. The issue-file test deletes and rewrites the file at
 * TQ_PATH_ETC_ISSUE, so that path must be writable and hold nothing worth keeping. Several outputs
 * are prefilled, so that a missing write or one too many shows.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "PlatformApi.h"
#include "TQTokenInfo.h"
#include "TestFiles.h"
#include "tq_paths.h"

TEST(Shims, LastErrorIsPerThread)
{
    SetLastError(0x10000005);
    // Starts with a value that neither thread sets, so a read that never happened is noticed.
    unsigned long seenInOther = 1;
    std::thread other(
        [&]
        {
            SetLastError(0x801000AB);  // above INT_MAX: must come back unchanged
            seenInOther = GetLastError();
        });
    // The join has to come before the checks: it makes the other thread's write to seenInOther
    // visible here.
    other.join();
    EXPECT_EQ(GetLastError(), 0x10000005u);
    EXPECT_EQ(seenInOther, 0x801000ABu);
}

TEST(Shims, LibraryCalls)
{
    EXPECT_EQ(FreeLibrary(nullptr), 1);
    EXPECT_EQ(LoadLibrary("/nonexistent/libnothing.so"), nullptr);
    // A null name gives a handle to the running program itself, whose symbols can then be looked
    // up.
    void* self = LoadLibrary(nullptr);
    ASSERT_NE(self, nullptr);
    EXPECT_NE(GetProcAddress(self, "dlopen"), nullptr);
    EXPECT_EQ(GetProcAddress(self, "no_such_symbol_here"), nullptr);
    EXPECT_EQ(FreeLibrary(self), 1);
}

TEST(Shims, StringHelpers)
{
    char text[] = "MiXeD 12.AbC";
    EXPECT_STREQ(_strupr(text), "MIXED 12.ABC");
    // Both functions change the array in place, so this call works on the upper-case text left by
    // the one before.
    EXPECT_STREQ(_strlwr(text), "mixed 12.abc");
    char buf[32];
    lstrcpy(buf, "ab");
    lstrcat(buf, "cd");
    EXPECT_STREQ(buf, "abcd");
    EXPECT_EQ(lstrlen(buf), 4);
    EXPECT_EQ(lstrcmp("a", "a"), 0);
    EXPECT_LT(lstrcmp("a", "b"), 0);
    // The comparison must be signed; as an unsigned number -3 would be the larger one.
    EXPECT_EQ(min(-3, 2), -3);
    EXPECT_EQ(min(7, 2), 2);
}

TEST(Shims, ModuleFileNameIsTheFolderAboveThisBinary)
{
    char exe[4096] = {};
    // readlink adds no NUL. The zeroed array and the byte held back supply it.
    ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    // Two steps up: /a/b/prog gives /a, and the slash is added.
    std::string expected = tqtest::dirOf(tqtest::dirOf(exe)) + "/";
    char buf[MAX_PATH * 4] = {};
    EXPECT_EQ(GetModuleFileName(nullptr, buf, sizeof buf), expected.size());
    EXPECT_EQ(std::string(buf), expected);
    char tiny[4] = {};
    // A path that does not fit is answered with 0, not with a shortened path.
    EXPECT_EQ(GetModuleFileName(nullptr, tiny, sizeof tiny), 0u);
}

TEST(Shims, OsVersionFromIssueFile)
{
    const std::string issue = TQ_PATH_ETC_ISSUE;
    struct Case
    {
        // The answer is the first line up to its first backslash, so the blank before that
        // backslash stays.
        const char* content;
        std::string expected;
    };
    const std::string longLine(5000, 'x');
    const Case cases[] = {
        {"Debian GNU/Linux 12 \\n \\l\n\nsecond line\n", "Debian GNU/Linux 12 "},
        {"Plain first line\nsecond \\ line\n", "Plain first line"},
        {"", ""},
        {"\\S\n", ""},
        {nullptr, ""},  // file missing
    };
    for (const Case& c : cases)
    {
        unlink(issue.c_str());
        if (c.content)
            tqtest::writeFile(issue, c.content);
        char buffer[OS_VERSION_BUFFER_SIZE] = {};
        EXPECT_EQ(getOSversion_Linux(buffer), 1);
        EXPECT_EQ(std::string(buffer), c.expected) << (c.content ? c.content : "(missing)");
    }

    // A first line far longer than the buffer stays inside it.
    tqtest::writeFile(issue, longLine + "\n");
    // 64 marked bytes behind the buffer reveal a write past its end.
    char guarded[OS_VERSION_BUFFER_SIZE + 64];
    memset(guarded, 0, OS_VERSION_BUFFER_SIZE);
    memset(guarded + OS_VERSION_BUFFER_SIZE, 0x5A, 64);
    EXPECT_EQ(getOSversion_Linux(guarded), 1);
    EXPECT_EQ(strlen(guarded), size_t(OS_VERSION_BUFFER_SIZE - 1));
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ(guarded[OS_VERSION_BUFFER_SIZE + i], 0x5A) << "wrote past the buffer at " << i;

    // A missing file leaves what the caller passed.
    unlink(issue.c_str());
    char kept[OS_VERSION_BUFFER_SIZE] = "untouched";
    EXPECT_EQ(getOSversion_Linux(kept), 1);
    EXPECT_STREQ(kept, "untouched");
    EXPECT_EQ(getOSversion_Linux(nullptr), 0);
}

TEST(Shims, TokenInfoConversionKeepsTextsAndLow16Bits)
{
    TQ_TOKEN_INFO32 in32;
    memset(&in32, 0, sizeof in32);
    memcpy(in32.label, "LABEL", 5);
    memcpy(in32.serialNumber, "SN0001", 6);
    memcpy(in32.utcTime, "2026121503000000", 16);
    in32.flags = 0x0001040D;
    in32.ulMaxPinLen = 8;
    in32.ulFreePrivateMemory = 0xABCDEF01;
    in32.hardwareVersion = {1, 2};
    in32.firmwareVersion = {3, 4};

    TQ_TOKEN_INFO64 out64;
    // The fill differs from the expected values, so a field the conversion skips is noticed.
    memset(&out64, 0xEE, sizeof out64);
    EXPECT_EQ(tokenInfoConvert32to64(&in32, &out64), 0);
    EXPECT_EQ(memcmp(out64.label, in32.label, 32), 0);
    EXPECT_EQ(memcmp(out64.serialNumber, in32.serialNumber, 16), 0);
    EXPECT_EQ(memcmp(out64.utcTime, in32.utcTime, 16), 0);
    EXPECT_EQ(out64.flags, 0x040Du);
    EXPECT_EQ(out64.ulMaxPinLen, 8u);
    EXPECT_EQ(out64.ulFreePrivateMemory, 0xEF01u);
    EXPECT_EQ(out64.hardwareVersion.minor, 2);
    EXPECT_EQ(out64.firmwareVersion.major, 3);

    // Going back also keeps 16 bits: 0x1234567890 becomes 0x7890.
    out64.ulSessionCount = 0x1234567890ULL;
    TQ_TOKEN_INFO32 back;
    EXPECT_EQ(tokenInfoConvert64to32(&out64, &back), 0);
    EXPECT_EQ(back.ulSessionCount, 0x7890u);
    EXPECT_EQ(back.flags, 0x040Du);
    EXPECT_EQ(memcmp(back.label, in32.label, 32), 0);
}
