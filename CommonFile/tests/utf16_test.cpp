/*
 * Checks the UTF-16 helpers: widening in place, joining, testing for equality and converting to
 * UTF-8, with null arguments for joining and comparing.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "UnicodeHelper.h"

TEST(Utf16, WidenConcatenateCompare)
{
    // The widening happens inside buf, which therefore needs two bytes per character and two for
    // the terminator: 10 of the 32 here.
    char buf[32] = "Key\xE9";
    unsigned short* w = charToUnicode(buf);
    const unsigned short expected[] = {'K', 'e', 'y', 0xE9, 0};
    EXPECT_EQ(memcmp(w, expected, sizeof expected), 0);

    unsigned short dst[16] = {'a', 'b', 0};
    const unsigned short tail[] = {'c', 0};
    EXPECT_EQ(unicodeStringCat(dst, tail), dst);
    const unsigned short abc[] = {'a', 'b', 'c', 0};
    const unsigned short abC[] = {'a', 'b', 'C', 0};
    const unsigned short ab[] = {'a', 'b', 0};
    EXPECT_EQ(unicodeStringCompare(dst, abc), 1);
    EXPECT_EQ(unicodeStringCompare(dst, abC), 0);
    EXPECT_EQ(unicodeStringCompare(dst, ab), 0);
    EXPECT_EQ(unicodeStringCompare(ab, dst), 0);
    EXPECT_EQ(unicodeStringCompare(nullptr, ab), 0);
    EXPECT_EQ(unicodeStringCat(nullptr, ab), nullptr);
}

TEST(Utf16, ToUtf8)
{
    const unsigned short text[] = {0x4E2D, 0x6587, 'A', 0xD83D, 0xDE00, 0};  // 中文A😀
    char out[32];
    int len = -1;
    EXPECT_EQ(QtUTF16toUTF8(text, 0, out, &len), 0);
    // Built from len because the conversion writes no terminator: 3 + 3 + 1 + 4 = 11 bytes, the
    // surrogate pair giving the last four.
    EXPECT_EQ(std::string(out, len),
              "\xE4\xB8\xAD\xE6\x96\x87"
              "A\xF0\x9F\x98\x80");
    EXPECT_EQ(QtUTF16toUTF8(text, 2, out, &len), 0);
    EXPECT_EQ(std::string(out, len), "\xE4\xB8\xAD\xE6\x96\x87");
}
