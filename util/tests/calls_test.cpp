// The TQUtil_ calls: one table per two-call rule, with the calls' own
// exceptions, the file calls' result codes, GUID text and hex text.
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include <uuid/uuid.h>

#include <gtest/gtest.h>

#include "RefRC4.h"
#include "TQResultCodes.h"
#include "TQUtilApi.h"
#include "TestFiles.h"
#include "WorkDir.h"

namespace
{
// The build fixes this path, not the test case, so tests that write the configuration share one
// file: each must set it up itself and remove it afterwards.
const std::string kConfig = TQ_UTIL_CONFIG_FILE;
const std::string kLanguageDir = TQ_UTIL_LANGUAGE_DIR;

// One way of calling: null passes no buffer, and capacity is what the length argument holds on
// entry, even when there is no buffer.
struct Buffer
{
    bool null;
    unsigned long capacity;
};

// Runs a two-call function with a buffer of the given capacity (or none) and
// a guard byte behind it.
template <typename F>
unsigned long call(const Buffer& b, unsigned long& length, std::string& out, F f)
{
    // The extra byte at index capacity is the guard. It also keeps &area[0] valid when the
    // capacity is 0.
    std::string area(b.capacity + 1, '\x5A');
    length = b.capacity;
    unsigned long rc = f(b.null ? nullptr : &area[0], &length);
    // Catches the usual off-by-one: text of exactly capacity characters whose NUL lands one byte
    // too far.
    EXPECT_EQ(area[b.capacity], '\x5A') << "written past the capacity";
    // Reading stops at the first NUL. If the function wrote nothing, the fill runs up to the
    // string's own terminator, so the read still ends inside area.
    out = b.null ? std::string() : std::string(area.c_str());
    return rc;
}
}  // namespace

TEST(TwoCall, GetIniStringA)
{
    std::string dir = caseDir();
    std::string path = dir + "/a.ini";
    // The two long values lie on either side of the limit: 2047 bytes are returned, 2048 are not.
    tqtest::writeFile(path, kBom + "[s]\nk = value\nbig = " + std::string(2048, 'x') +
                                "\nfits = " + std::string(2047, 'y') + "\n");
    // The length answered leaves out the NUL, but the capacity must have room for it: "value"
    // answers 5, fails with 5 and fits in 6. The last two rows have ample room, so the value's own
    // length decides them, not the buffer.
    struct Case
    {
        const char* key;
        const char* defaultValue;
        Buffer buffer;
        unsigned long rc;
        unsigned long length;
        std::string text;
    } cases[] = {
        {"k", "", {true, 0}, 0, 5, ""},
        {"k", "", {false, 5}, TQ_ERROR_BUFFER_TOO_SMALL, 5, ""},
        {"k", "", {false, 6}, 0, 5, "value"},
        {"K", "", {false, 64}, 0, 5, "value"},
        {"missing", "dflt", {false, 64}, 0, 4, "dflt"},
        {"missing", nullptr, {false, 64}, 0, 0, ""},
        {"big", "", {false, 4096}, 0, 0, ""},  // 2048 bytes or more read as empty
        {"fits", "", {false, 4096}, 0, 2047, std::string(2047, 'y')},
    };
    for (const Case& c : cases)
    {
        unsigned long length;
        std::string out;
        unsigned long rc =
            call(c.buffer, length, out,
                 [&](char* b, unsigned long* l)
                 { return TQUtil_GetIniStringA("s", c.key, c.defaultValue, b, l, path.c_str()); });
        EXPECT_EQ(rc, c.rc) << c.key << " / " << c.buffer.capacity;
        EXPECT_EQ(length, c.length) << c.key << " / " << c.buffer.capacity;
        // Without a buffer or after a failure there is no text to compare, only the code and the
        // length.
        if (rc == 0 && !c.buffer.null)
        {
            EXPECT_EQ(out, c.text) << c.key;
        }
    }

    // Section, key and path are each passed as null in turn. A null default is no error: the table
    // above expects it to read as empty text.
    char buffer[64];
    unsigned long length = sizeof buffer;
    EXPECT_EQ(TQUtil_GetIniStringA(nullptr, "k", "", buffer, &length, path.c_str()),
              TQ_ERROR_INVALID_ARG);
    EXPECT_EQ(TQUtil_GetIniStringA("s", nullptr, "", buffer, &length, path.c_str()),
              TQ_ERROR_INVALID_ARG);
    EXPECT_EQ(TQUtil_GetIniStringA("s", "k", "", buffer, &length, nullptr), TQ_ERROR_INVALID_ARG);
    // A missing file is an error, not the default.
    strcpy(buffer, "untouched");
    EXPECT_EQ(
        TQUtil_GetIniStringA("s", "k", "dflt", buffer, &length, (dir + "/missing.ini").c_str()),
        TQ_ERROR_INI_OPEN);
    // Even with a default given, the failed open must leave the caller's buffer alone.
    EXPECT_STREQ(buffer, "untouched");
}

TEST(TwoCall, GetConfigPathA)
{
    // Counts the characters without the NUL, so a capacity of n is one too few and n + 1 is the
    // smallest that works.
    const unsigned long n = static_cast<unsigned long>(kConfig.size());
    struct Case
    {
        Buffer buffer;
        unsigned long rc;
        unsigned long length;
    } cases[] = {
        {{true, 0}, 0, n},
        {{false, n}, TQ_ERROR_BUFFER_TOO_SMALL, n},
        {{false, n + 1}, 0, n},
        {{false, 260}, 0, n},
    };
    for (const Case& c : cases)
    {
        unsigned long length;
        std::string out;
        // This function takes nothing but buffer and length, so it goes to call() directly,
        // without a lambda.
        EXPECT_EQ(call(c.buffer, length, out, TQUtil_GetConfigPathA), c.rc) << c.buffer.capacity;
        EXPECT_EQ(length, c.length);
        if (c.rc == 0 && !c.buffer.null)
        {
            EXPECT_EQ(out, kConfig);
        }
    }
}

// The one call that counts the NUL, both as needed capacity and as answer.
TEST(TwoCall, GetCurrentLanguagePathACountsTheNul)
{
    // Called for its effect only; the folder's name is not needed because the configuration has
    // its fixed path.
    caseDir();
    // A numeric language becomes a file name of at least four digits, so 7 gives 0007.ini. Text
    // that is no number, a missing section and a missing file all fall back to 2052.ini.
    struct Case
    {
        const char* config;  // nullptr: no configuration file
        std::string path;
    } cases[] = {
        {"[LanguageDefaultSetting]\nlanguage = 1033\n", kLanguageDir + "1033.ini"},
        {"[LanguageDefaultSetting]\nlanguage = 7\n", kLanguageDir + "0007.ini"},
        {"[LanguageDefaultSetting]\nlanguage = zh\n", kLanguageDir + "2052.ini"},
        {"[Other]\nlanguage = 1028\n", kLanguageDir + "2052.ini"},
        {nullptr, kLanguageDir + "2052.ini"},
    };
    for (const Case& c : cases)
    {
        // The previous row's file has to go first, or the row without a configuration would read
        // that one.
        unlink(kConfig.c_str());
        if (c.config)
            tqtest::writeFile(kConfig, kBom + c.config);
        // Includes the NUL: a path of 20 characters gives n = 21, so capacity 20 is refused and 21
        // accepted.
        const unsigned long n = static_cast<unsigned long>(c.path.size()) + 1;
        struct Step
        {
            Buffer buffer;
            unsigned long rc;
        } steps[] = {{{true, 0}, 0}, {{false, n - 1}, TQ_ERROR_BUFFER_TOO_SMALL}, {{false, n}, 0}};
        for (const Step& s : steps)
        {
            unsigned long length;
            std::string out;
            EXPECT_EQ(call(s.buffer, length, out, TQUtil_GetCurrentLanguagePathA), s.rc);
            // The same n is expected at all three steps: for the query, after the refusal and on
            // success.
            EXPECT_EQ(length, n) << c.path;
            if (s.rc == 0 && !s.buffer.null)
            {
                EXPECT_EQ(out, c.path);
            }
        }
    }
    unlink(kConfig.c_str());
}

// A buffer too small leaves the length as it was.
TEST(TwoCall, GetDisplayTextA)
{
    std::string dir = caseDir();
    std::string path = dir + "/2052.ini";
    // Ids are looked up as eight hex digits, 0xAB as 000000ab. One name is in lower case and the
    // other in upper case, so whichever case the call uses for its digits, one of the two needs a
    // match that ignores case.
    tqtest::writeFile(path, kBom + "[TEXT]\n000000ab = hello\n0000002A = upper\n");
    // An id without an entry is no error: 0x1 gives code 0 and empty text.
    struct Case
    {
        unsigned int id;
        Buffer buffer;
        unsigned long rc;
        unsigned long length;
        const char* text;
    } cases[] = {
        {0xAB, {true, 0}, 0, 5, ""},
        {0xAB, {false, 5}, TQ_ERROR_BUFFER_TOO_SMALL, 5, ""},
        {0xAB, {false, 6}, 0, 5, "hello"},
        {0x2A, {false, 16}, 0, 5, "upper"},  // names without regard to case
        {0x1, {false, 16}, 0, 0, ""},
    };
    for (const Case& c : cases)
    {
        unsigned long length;
        std::string out;
        unsigned long rc = call(c.buffer, length, out,
                                [&](char* b, unsigned long* l)
                                { return TQUtil_GetDisplayTextA(c.id, path.c_str(), b, l); });
        EXPECT_EQ(rc, c.rc) << c.id;
        // After a failure the expected length is the capacity that went in, not the table's
        // column.
        EXPECT_EQ(length, c.rc ? c.buffer.capacity : c.length) << c.id;
        if (rc == 0 && !c.buffer.null)
        {
            EXPECT_EQ(out, c.text);
        }
    }
    char buffer[16];
    unsigned long length = sizeof buffer;
    // A null path is a bad argument, while a path that leads to no file is a failed open; the
    // codes must stay distinct.
    EXPECT_EQ(TQUtil_GetDisplayTextA(0xAB, nullptr, buffer, &length), TQ_ERROR_INVALID_ARG);
    EXPECT_EQ(TQUtil_GetDisplayTextA(0xAB, (dir + "/none.ini").c_str(), buffer, &length),
              TQ_ERROR_INI_OPEN);
}

TEST(TwoCall, AnsiToHexA)
{
    const unsigned char data[] = {0x01, 0xAB, 0xFF};
    // Two digits a byte plus the NUL: 3 bytes answer 6 and need a capacity of 7. Null data or a
    // count of 0 is refused before the length is changed, so 7 comes back.
    struct Case
    {
        const unsigned char* data;
        unsigned long n;
        Buffer buffer;
        unsigned long rc;
        unsigned long length;
        const char* text;
    } cases[] = {
        {data, 3, {true, 0}, 0, 6, ""},
        {data, 3, {false, 6}, TQ_ERROR_BUFFER_TOO_SMALL, 6, ""},
        {data, 3, {false, 7}, 0, 6, "01ABFF"},
        {nullptr, 3, {false, 7}, TQ_ERROR_INVALID_ARG, 7, ""},
        {data, 0, {false, 7}, TQ_ERROR_INVALID_ARG, 7, ""},
    };
    for (const Case& c : cases)
    {
        unsigned long length;
        std::string out;
        unsigned long rc =
            call(c.buffer, length, out,
                 [&](char* b, unsigned long* l) { return TQUtil_AnsiToHexA(c.data, c.n, b, l); });
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(length, c.length);
        if (rc == 0 && !c.buffer.null)
        {
            EXPECT_EQ(out, c.text);
        }
    }
}

// The capacity is checked against the text's length, twice what is needed.
TEST(TwoCall, HexToAnsiA)
{
    // The length has two meanings here. The query and the refusals answer the digits in the text,
    // 6 for "01abff", while success answers the bytes decoded, 3. A capacity of 3 or 5 would hold
    // those bytes but is still refused.
    struct Case
    {
        const char* text;
        Buffer buffer;
        unsigned long rc;
        unsigned long length;
        std::string bytes;
    } cases[] = {
        {"01abff", {true, 0}, 0, 6, ""},
        {"01abff", {false, 3}, TQ_ERROR_BUFFER_TOO_SMALL, 6, ""},
        {"01abff", {false, 5}, TQ_ERROR_BUFFER_TOO_SMALL, 6, ""},
        {"01abff", {false, 6}, 0, 3, "\x01\xAB\xFF"},
        {"01ABF", {false, 8}, 0, 2, "\x01\xAB"},  // an odd last digit is dropped
        {"", {false, 8}, TQ_ERROR_INVALID_ARG, 8, ""},
        {nullptr, {false, 8}, TQ_ERROR_INVALID_ARG, 8, ""},
    };
    for (const Case& c : cases)
    {
        // The result is counted bytes without a NUL, so this test keeps its own guarded area
        // instead of using call(), which reads up to a NUL.
        std::string area(c.buffer.capacity + 1, '\x5A');
        unsigned long length = c.buffer.capacity;
        unsigned long rc = TQUtil_HexToAnsiA(
            c.text, c.buffer.null ? nullptr : reinterpret_cast<unsigned char*>(&area[0]), &length);
        EXPECT_EQ(rc, c.rc) << (c.text ? c.text : "(null)");
        EXPECT_EQ(length, c.length);
        EXPECT_EQ(area[c.buffer.capacity], '\x5A');
        if (rc == 0 && !c.buffer.null)
        {
            // On success length is the decoded count, so it cuts off the fill behind the bytes.
            EXPECT_EQ(area.substr(0, length), c.bytes);
        }
    }
}

TEST(TwoCall, AnsiToUnicodeAndUnicodeToAnsiCopyTheText)
{
    // Both functions have the same signature and are held to the same table, including that the
    // bytes come out unchanged.
    for (auto f : {TQUtil_AnsiToUnicode, TQUtil_UnicodeToAnsi})
    {
        // The first text is one three-byte character and three letters, 6 bytes in all, so 7 are
        // needed with the NUL. Empty text still needs 1 byte; at capacity 0 a stray NUL would hit
        // the guard.
        struct Case
        {
            const char* text;
            Buffer buffer;
            unsigned long rc;
            unsigned long length;
        } cases[] = {
            {"\xE4\xB8\xAD"
             "abc",
             {false, 6},
             TQ_ERROR_BUFFER_TOO_SMALL,
             6},
            {"\xE4\xB8\xAD"
             "abc",
             {false, 7},
             0,
             6},
            {"", {false, 1}, 0, 0},
            {"", {false, 0}, TQ_ERROR_BUFFER_TOO_SMALL, 0},
            {nullptr, {false, 8}, TQ_ERROR_INVALID_ARG, 8},
            {"abc", {true, 8}, TQ_ERROR_INVALID_ARG, 8},  // no length-only query
        };
        for (const Case& c : cases)
        {
            unsigned long length;
            std::string out;
            EXPECT_EQ(call(c.buffer, length, out,
                           [&](char* b, unsigned long* l) { return f(c.text, b, l); }),
                      c.rc);
            EXPECT_EQ(length, c.length);
            // Also keeps the row with null text away from the comparison, since its expected code
            // is an error.
            if (c.rc == 0)
            {
                EXPECT_EQ(out, c.text);
            }
        }
    }
}

// Key names take the NUL into the capacity; the buffer stays untouched when
// they do not fit.
TEST(TwoCall, GetIniKeyNamesA)
{
    std::string dir = caseDir();
    std::string path = dir + "/k.ini";
    std::string many;
    // Each name has 15 characters and takes a semicolon in the result, so 130 of them make 2080
    // bytes. The buffer of 4096 would hold that, which leaves the limit on the names as the reason
    // for refusal.
    for (int i = 0; i < 130; ++i)
        many += "key" + std::to_string(1000 + i) + "_padding = 1\n";  // 17 bytes a name
    tqtest::writeFile(path, kBom + "[s]\nb = 1\nA = 2\n[many]\n" + many + "[empty]\n");
    // "A;b;" is 4 characters and needs 5 with the NUL. The file has b before A, so the names are
    // expected in sorted order, not in file order. An empty section and a missing one both give
    // empty text without an error.
    struct Case
    {
        const char* section;
        unsigned long capacity;
        unsigned long rc;
        const char* text;
    } cases[] = {
        {"s", 5, 0, "A;b;"},
        {"s", 4, TQ_ERROR_BUFFER_TOO_SMALL, "guard"},
        {"S", 64, 0, "A;b;"},
        {"empty", 8, 0, ""},
        {"missing", 8, 0, ""},
        {"many", 4096, TQ_ERROR_BUFFER_TOO_SMALL, "guard"},  // names above 2047 bytes
    };
    for (const Case& c : cases)
    {
        std::string area(c.capacity + 1, '\0');
        // Shows whether the call wrote anything. At capacity 4 the area has 5 characters, just
        // enough for this word, and its NUL falls on the string's own terminator.
        strcpy(&area[0], "guard");
        EXPECT_EQ(TQUtil_GetIniKeyNamesA(c.section, &area[0], c.capacity, path.c_str()), c.rc)
            << c.section;
        EXPECT_STREQ(area.c_str(), c.text) << c.section;
    }
    char buffer[8];
    EXPECT_EQ(TQUtil_GetIniKeyNamesA("s", buffer, sizeof buffer, (dir + "/none.ini").c_str()),
              TQ_ERROR_INI_OPEN);
}

TEST(FileCalls, WritesKeepTheFormAndReportLoadFailures)
{
    std::string dir = caseDir();
    std::string plain = dir + "/plain.ini";
    std::string enc = dir + "/enc.ini";
    std::string text = kBom + "[PIN]\nMinPINLen = 6\n";
    tqtest::writeFile(plain, text);
    // Holds the same text as the plain file, so one loop can put both forms through the same
    // calls.
    tqtest::writeFile(enc, refEnciphered(text));
    for (const std::string& path : {plain, enc})
    {
        // The key is written in another letter case than in the file; the read of MinPINLen below
        // must then give 4, not the old 6.
        EXPECT_EQ(TQUtil_WriteIniStringA("PIN", "minpinlen", "4", path.c_str()), 0u);
        EXPECT_EQ(TQUtil_WriteIniStringA("New", "key", "v", path.c_str()), 0u);
        EXPECT_EQ(TQUtil_WriteIniUIntA("PIN", "LastVerifyPinTime", 1700000000u, path.c_str()), 0u);
        EXPECT_EQ(TQUtil_GetIniUIntA("PIN", "MinPINLen", 99, path.c_str()), 4u);
        EXPECT_EQ(TQUtil_GetIniUIntA("PIN", "LastVerifyPinTime", 0, path.c_str()), 1700000000u);
        char value[16];
        unsigned long length = sizeof value;
        // Must stop the test on failure, because value would then be read without having been set.
        ASSERT_EQ(TQUtil_GetIniStringA("new", "KEY", "", value, &length, path.c_str()), 0u);
        EXPECT_STREQ(value, "v");
    }
    // After three writes each file must still have its form: the plain one starts with the byte
    // order mark, the enciphered one with the ten bytes of the enciphered marker.
    EXPECT_EQ(tqtest::readFile(plain).compare(0, 3, kBom), 0);
    EXPECT_EQ(tqtest::readFile(enc).substr(0, 10), refRC4(iniKey(), "Config.ini"));

    std::string missing = dir + "/missing.ini";
    EXPECT_EQ(TQUtil_WriteIniStringA("s", "k", "v", missing.c_str()), TQ_ERROR_INI_OPEN);
    EXPECT_EQ(TQUtil_WriteIniUIntA("s", "k", 1, missing.c_str()), TQ_ERROR_INI_OPEN);
    EXPECT_FALSE(tqtest::exists(missing)) << "writes never create the file";
    // The integer read has no way to report an error, so a file that cannot be opened gives the
    // default, unlike the string read, which fails.
    EXPECT_EQ(TQUtil_GetIniUIntA("s", "k", 42, missing.c_str()), 42u);
    EXPECT_EQ(TQUtil_WriteIniStringA(nullptr, "k", "v", plain.c_str()), TQ_ERROR_INVALID_ARG);
    EXPECT_EQ(TQUtil_WriteIniStringA("s", "k", nullptr, plain.c_str()), TQ_ERROR_INVALID_ARG);
    EXPECT_EQ(TQUtil_WriteIniStringA("s", "k", "v", nullptr), TQ_ERROR_INVALID_ARG);
    // The integer write answers a bad argument with -1 as an unsigned long, not with the code the
    // string write uses.
    EXPECT_EQ(TQUtil_WriteIniUIntA(nullptr, "k", 1, plain.c_str()),
              static_cast<unsigned long>(-1L));

    // Plain text without a byte order mark is not loaded. The write is refused and the file keeps
    // its bytes, and the read gives the default 9 although the file says 6.
    std::string nobom = dir + "/nobom.ini";
    tqtest::writeFile(nobom, "[PIN]\nMinPINLen = 6\n");
    EXPECT_EQ(TQUtil_WriteIniStringA("PIN", "MinPINLen", "4", nobom.c_str()),
              TQ_ERROR_INI_NOT_UTF8);
    EXPECT_EQ(TQUtil_GetIniUIntA("PIN", "MinPINLen", 9, nobom.c_str()), 9u);
    EXPECT_EQ(tqtest::readFile(nobom), "[PIN]\nMinPINLen = 6\n");
}

TEST(Guid, CreateGUIDAGivesARandomLowerCaseUuid)
{
    // A GUID is 36 characters, so 37 bytes are needed. The array has them all; only the capacity
    // passed is one short.
    char small[37];
    EXPECT_EQ(TQUtil_CreateGUIDA(small, 36), TQ_ERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(TQUtil_CreateGUIDA(nullptr, 37), TQ_ERROR_INVALID_ARG);

    std::string previous;
    for (int i = 0; i < 4; ++i)
    {
        // One byte more than the call is told of; the last one is the guard checked below.
        char text[38];
        memset(text, 'Z', sizeof text);
        ASSERT_EQ(TQUtil_CreateGUIDA(text, 37), 0u);
        EXPECT_EQ(strlen(text), 36u);
        EXPECT_EQ(text[37], 'Z');
        uuid_t id;
        ASSERT_EQ(uuid_parse(text, id), 0) << text;
        EXPECT_EQ(uuid_type(id), UUID_TYPE_DCE_RANDOM) << text;
        EXPECT_EQ(uuid_variant(id), UUID_VARIANT_DCE) << text;
        // uuid_parse takes either letter case, so the lower case has to be checked separately.
        for (const char* p = text; *p; ++p)
            EXPECT_FALSE(*p >= 'A' && *p <= 'F') << text;
        // In the first round previous is empty, so the comparison means something from the second
        // round on.
        EXPECT_NE(previous, text);
        previous = text;
    }
}

// Upper-case hex text against xxd.
TEST(Hex, AnsiToHexAMatchesXxd)
{
    std::string dir = caseDir();
    // A fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 random(20240611);
    std::string data(777, '\0');
    for (char& c : data)
        c = static_cast<char>(random());
    tqtest::writeFile(dir + "/data.bin", data);
    std::string cmd = "xxd -p -u '" + dir + "/data.bin'";
    FILE* pipe = popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string expected;
    // c is an int so that EOF stays distinct from every byte value. xxd breaks its output into
    // lines, and the newlines are dropped to get one run of digits.
    for (int c; (c = fgetc(pipe)) != EOF;)
        if (c != '\n')
            expected.push_back(static_cast<char>(c));
    // popen succeeds even if the shell finds no xxd; only the exit status here tells.
    ASSERT_EQ(pclose(pipe), 0);
    ASSERT_EQ(expected.size(), 2 * data.size());

    std::string text(2 * data.size() + 1, '\0');
    unsigned long length = static_cast<unsigned long>(text.size());
    ASSERT_EQ(TQUtil_AnsiToHexA(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                &text[0], &length),
              0u);
    EXPECT_EQ(length, expected.size());
    EXPECT_EQ(std::string(text.c_str()), expected);

    // AnsiToHexA writes upper case, but HexToAnsiA must read both cases back to the same bytes.
    std::string lower = expected;
    for (char& c : lower)
        c = static_cast<char>(tolower(c));
    for (const std::string& hex : {expected, lower})
    {
        // Twice the size of the result, because HexToAnsiA checks the capacity against the number
        // of digits.
        std::string back(hex.size(), '\0');
        length = static_cast<unsigned long>(back.size());
        ASSERT_EQ(
            TQUtil_HexToAnsiA(hex.c_str(), reinterpret_cast<unsigned char*>(&back[0]), &length),
            0u);
        EXPECT_EQ(back.substr(0, length), data);
    }
}

TEST(Bytes, SwapBytesReversesInPlace)
{
    struct Case
    {
        std::string in, out;
    } cases[] = {{"", ""},
                 {"a", "a"},
                 {"ab", "ba"},
                 {"abc", "cba"},
                 {"\x01\x02\x03\x04", "\x04\x03\x02\x01"}};
    for (Case c : cases)
    {
        // The exclamation mark stands just behind the bytes given to the call and must stay in
        // place. Odd lengths keep their middle byte.
        std::string work = c.in + "!";
        TQUtil_SwapBytes(reinterpret_cast<unsigned char*>(&work[0]),
                         static_cast<unsigned long>(c.in.size()));
        EXPECT_EQ(work, c.out + "!");
    }
    // Nothing to compare: the test passes if a null pointer with a length other than zero is not
    // followed.
    TQUtil_SwapBytes(nullptr, 4);
}
