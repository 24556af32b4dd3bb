// The bundle reader on Info.plist texts.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdarg>
#include <string>

#include "BundleInfo.h"
#include "tq_paths.h"

namespace
{
// Copies the values of a key. A missing key and a key without values both give an empty list;
// found tells them apart, with 1 for missing and 0 for present.
std::vector<std::string> Values(const BundleInfo& info, const char* key, int* found = nullptr)
{
    const std::vector<std::string>* v = nullptr;
    int rv = bundleFind(info, key, &v);
    if (found != nullptr)
        *found = rv;
    return rv == 0 ? *v : std::vector<std::string>{};
}

TEST(BundleReader, ParallelListsKeepTheirOrder)
{
    BundleInfo info;
    bundleParseText(
        "<dict>\n"
        "\t<key>ifdVendorID</key>\n\t<array>\n"
        "\t\t<string>0x1209</string>\n\t\t<string>0x04E6</string>\n\t</array>\n"
        "\t<key>ifdProductID</key>\n\t<array>\n"
        "\t\t<string>0x000B</string>\n\t\t<string>0x5116</string>\n\t</array>\n"
        "</dict>\n",
        info);
    std::vector<std::string> vid = Values(info, "ifdVendorID");
    std::vector<std::string> pid = Values(info, "ifdProductID");
    ASSERT_EQ(vid.size(), 2u);
    ASSERT_EQ(pid.size(), 2u);
    // Vendor and product are paired by position, so the second entries have to stay together:
    // 0x04E6 with 0x5116.
    EXPECT_EQ(vid[1], "0x04E6");
    EXPECT_EQ(pid[1], "0x5116");
    EXPECT_EQ(bundleNumber(vid[0]), 0x1209u);
}

TEST(BundleReader, LastOccurrenceOfAKeyWins)
{
    BundleInfo info;
    bundleParseText(
        "<key>ifdLogLevel</key>\n<string>1</string>\n"
        "<key>ifdLogLevel</key>\n<string>7</string>\n",
        info);
    EXPECT_EQ(Values(info, "ifdLogLevel"), std::vector<std::string>{"7"});
    // Both occurrences stay in the list; it is the lookup that picks the last one.
    EXPECT_EQ(info.size(), 2u);
}

TEST(BundleReader, KeyNamesAreCaseSensitiveAndMissingKeysAreReported)
{
    BundleInfo info;
    bundleParseText("<key>ifdProductString</key><string>Key</string>\n", info);
    int found = -1;
    Values(info, "ifdproductstring", &found);
    EXPECT_EQ(found, 1);
    Values(info, "Copyright", &found);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(Values(info, "ifdProductString", &found), std::vector<std::string>{"Key"});
    EXPECT_EQ(found, 0);
}

// Each row feeds one small text and states the values that key K must end up with. K itself has to
// be found in every row, also where its list is empty, so a rejected value must not take the key
// with it.
TEST(BundleReader, TokenRules)
{
    struct Case
    {
        const char* what;
        const char* text;
        std::vector<std::string> values;  // of key "K"
    } cases[] = {
        {"two strings on one line: one value, up to the first '<'",
         "<key>K</key>\n<string>a</string><string>b</string>\n",
         {"a"}},
        {"value up to the first '<'", "<key>K</key>\n<string>x<y</string>\n", {"x"}},
        {"blanks and tabs inside a value", "<key>K</key>\n<string>a b\tc</string>\n", {"a b\tc"}},
        {"comment lines are skipped",
         "<key>K</key>\n#<string>no</string>\n<string>yes</string>\n",
         {"yes"}},
        {"an element must close on its line", "<key>K</key>\n<string>a\n</string>\n", {}},
        {"empty strings are no values", "<key>K</key>\n<string></string>\n", {}},
        {"non-ASCII text is no value", "<key>K</key>\n<string>\xC3\xA9</string>\n", {}},
        {"other elements are skipped",
         "<dict><key>K</key><array><string>1</string><integer>5</integer><string>2</string></"
         "array>\n",
         {"1"}},
        {"carriage returns end lines too", "<key>K</key>\r\n<string>v</string>\r\n", {"v"}},
        {"strings before any key belong to none", "<string>lost</string>\n<key>K</key>\n", {}},
        {"an unclosed string after a closed one adds nothing",
         "<key>K</key>\n<string>a</string><string>b\n",
         {"a"}},
        {"a blank ends no run: the last closing tag of the line wins",
         "<key>K</key>\n<string>a</string> x <string>b</string>\n",
         {"a"}},
        {"a non-ASCII byte splits the line into two elements",
         "<key>K</key>\n<string>a</string>\xC3\xA9<string>b</string>\n",
         {"a", "b"}},
    };
    for (const Case& c : cases)
    {
        BundleInfo info;
        bundleParseText(c.text, info);
        int found = -1;
        EXPECT_EQ(Values(info, "K", &found), c.values) << c.what;
        EXPECT_EQ(found, 0) << c.what;
    }
    BundleInfo info;
    bundleParseText("<key>A-B</key>\n<key>K</key>\n", info);
    // Exactly one entry, so "A-B" was dropped whole and not stored under a shortened name.
    ASSERT_EQ(info.size(), 1u);  // a name with '-' is not a key
    EXPECT_EQ(info[0].name, "K");
}

// A file is read in one pass: lines of unclosed or repeated tags take time in
// proportion to their length (a quadratic reader needs tens of seconds here).
TEST(BundleReader, LongLinesAreReadInLinearTime)
{
    // opens grows to 50000 times 8 characters, 400000 in all, and many to a little over 450000.
    std::string opens, many = "<key>K</key>";
    for (int i = 0; i < 50000; ++i)
    {
        opens += "<string>";
        many += "<string>v";
    }
    many += "</string>\n";
    struct Case
    {
        const char* what;
        std::string text;
        std::vector<std::string> values;
    } cases[] = {
        {"unclosed tags", "<key>K</key>" + opens + "\n", {}},
        {"tags closed once at the end", many, {"v"}},
        {"keys without end", std::string(400000, 'k').insert(0, "<key>") + "\n<key>K</key>\n", {}},
    };
    for (const Case& c : cases)
    {
        // Guards the test itself: with shorter input the time limit below would prove nothing.
        ASSERT_GE(c.text.size(), 400000u) << c.what;
        auto start = std::chrono::steady_clock::now();
        BundleInfo info;
        bundleParseText(c.text, info);
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
        // Wide enough for a slow machine, yet far below what quadratic reading would need.
        EXPECT_LT(ms, 2000) << c.what;
        // Speed must not change the result: the line of many tags still gives the single value
        // "v", which ends at the first '<'.
        EXPECT_EQ(Values(info, "K"), c.values) << c.what;
    }
}

// The prefix chooses the base: 0x or 0X for hex, a leading 0 for octal, otherwise decimal. Octal
// 011011 is 4096 + 512 + 8 + 1 = 4617, the same number as 0x1209. Text that is no number gives 0.
TEST(BundleReader, NumbersInTheirThreeForms)
{
    struct Case
    {
        const char* text;
        unsigned long value;
    } cases[] = {{"4617", 4617},     {"0x1209", 0x1209}, {"0X1209", 0x1209},
                 {"011011", 011011}, {"0", 0},           {"junk", 0}};
    for (const Case& c : cases)
        EXPECT_EQ(bundleNumber(c.text), c.value) << c.text;
}

// The test program does not lie in a bundle folder, so the path compiled in is the one expected.
TEST(BundleReader, OutsideABundleTheBuiltInPathIsUsed)
{
    char path[4096];
    EXPECT_EQ(GetBundleInfoPath(path, sizeof path), 0);
    EXPECT_STREQ(path, TQ_PATH_IFD_INFO_PLIST);
}

TEST(BundleReader, UnreadableFileAnswersOne)
{
    BundleInfo info;
    // A leftover entry shows that a failed read empties the list and does not leave old settings
    // behind.
    info.push_back(BundleKey{"stale", {}});
    EXPECT_EQ(bundleParse(TQ_SYSROOT "/no/such/Info.plist", info), 1);
    EXPECT_TRUE(info.empty());
}
}  // namespace
