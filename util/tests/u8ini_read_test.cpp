// Reads that come up short: the store's read() is wrapped so that a test can
// end a file early without an error, or fail it with one.
#include <cerrno>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "CU8Ini.h"
#include "TestFiles.h"
#include "WorkDir.h"

namespace
{
enum class Fault
{
    None,
    EarlyEnd,
    Error
};
Fault g_fault = Fault::None;
size_t g_allowed = 0;
}  // namespace

extern "C" ssize_t __real_read(int fd, void* buffer, size_t count);
extern "C" ssize_t __wrap_read(int fd, void* buffer, size_t count)
{
    if (g_fault == Fault::None)
        return __real_read(fd, buffer, count);
    if (g_allowed == 0)
    {
        if (g_fault == Fault::Error)
        {
            errno = EIO;
            return -1;
        }
        return 0;
    }
    size_t n = count < g_allowed ? count : g_allowed;
    ssize_t got = __real_read(fd, buffer, n);
    if (got > 0)
        g_allowed -= static_cast<size_t>(got);
    return got;
}

TEST(U8IniRead, ShortReadsNeverCountAsSuccess)
{
    std::string dir = caseDir();
    std::string path = dir + "/Config.ini";
    std::string text = kBom + "[PIN]\nMinPINLen = 6\nMaxPINLen = 8\n";
    tqtest::writeFile(path, text);

    struct Case
    {
        const char* name;
        Fault fault;
        size_t allowed;
        unsigned long expected;
    } cases[] = {
        {"whole", Fault::None, 0, 0},
        // The file ends before its length without any error.
        {"ends early", Fault::EarlyEnd, 20, TQ_ERROR_INI_OPEN},
        {"ends at once", Fault::EarlyEnd, 0, TQ_ERROR_INI_OPEN},
        // A failing read gives the system error number.
        {"fails", Fault::Error, 10, static_cast<unsigned long>(EIO)},
    };
    for (const Case& c : cases)
    {
        CU8Ini ini;
        g_fault = c.fault;
        g_allowed = c.allowed;
        unsigned long rc = ini.LoadFile(path.c_str(), nullptr);
        g_fault = Fault::None;
        EXPECT_EQ(rc, c.expected) << c.name;
        char value[16];
        ini.GetString("PIN", "MaxPINLen", value, sizeof value, "none");
        EXPECT_STREQ(value, c.expected ? "none" : "8") << c.name;
    }
}
