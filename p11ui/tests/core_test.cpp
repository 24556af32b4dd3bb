// The window library's parts without GTK: the display-list check, the text
// conversion and the countdown.
#include <atomic>
#include <climits>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "Countdown.h"
#include "ListCases.h"
#include "TQP11UIApi.h"
#include "TextConvert.h"
#include "TransList.h"

using namespace p11ui;
using namespace p11uitest;

namespace
{
TEST(TransListTest, RefusesWhatCannotBeShown)
{
    for (const RefusedList& c : refusedLists())
    {
        TransList out;
        // One stale item goes in beforehand, so the check for an empty out shows that a refused
        // read clears it.
        out.items.resize(1);
        EXPECT_EQ(ReadTransList(c.bytes.data(), c.bytes.size(), &out), c.result) << c.what;
        EXPECT_TRUE(out.items.empty()) << c.what;
    }
    TransList out;
    // A length of 40 passes the length check, which leaves the null pointer as the reason for the
    // refusal.
    EXPECT_EQ(ReadTransList(nullptr, 40, &out), TQ_P11UI_BAD_LIST);
}

TEST(TransListTest, ReadsItemsNamesValuesAndBold)
{
    struct Case
    {
        const char* what;
        Bytes bytes;
        bool gbk;
        std::vector<std::string> names, values;
        std::vector<bool> bold;
    };
    // The split is at the first colon: "Time:12:30" gives "Time:" and "12:30", ":x" gives ":" and
    // "x", and a text without a colon is all name. In the last row the area is 9 bytes; "junk" has
    // no NUL of its own before the closing one, so it is dropped.
    const Case cases[] = {
        {"item 2 bold, UTF-8",
         list(2, {"Payee:Li Si", "Amount:100.00"}, {2}),
         false,
         {"Payee:", "Amount:"},
         {"Li Si", "100.00"},
         {false, true}},
        {"GBK, both bold, the value with a colon of its own",
         list(1, {"Time:12:30", std::string(kGbkName) + kGbkZhuRongji}, {2, 1}),
         true,
         {"Time:", kGbkName},
         {"12:30", kGbkZhuRongji},
         {true, true}},
        {"an item without a colon, encoding 0 read as UTF-8",
         list(0, {"no colon", ":x"}, {}),
         false,
         {"no colon", ":"},
         {"", "x"},
         {false, false}},
        {"text after the last item's NUL is no item",
         listWithArea(7, std::string("A:1\0junk\0", 9), {1}),
         false,
         {"A:"},
         {"1"},
         {true}},
    };
    for (const Case& c : cases)
    {
        TransList out;
        ASSERT_EQ(ReadTransList(c.bytes.data(), c.bytes.size(), &out), 0) << c.what;
        EXPECT_EQ(out.gbk, c.gbk) << c.what;
        ASSERT_EQ(out.items.size(), c.names.size()) << c.what;
        for (size_t i = 0; i < out.items.size(); ++i)
        {
            EXPECT_EQ(out.items[i].name, c.names[i]) << c.what << " item " << i + 1;
            EXPECT_EQ(out.items[i].value, c.values[i]) << c.what << " item " << i + 1;
            EXPECT_EQ(out.items[i].bold, c.bold[i]) << c.what << " item " << i + 1;
        }
    }
}

TEST(TransListTest, ReadsNothingPastTheListItIsGiven)
{
    // Every prefix of a good list is answered without reading past it (the
    // sanitizer build sees a read past the copy's end).
    const Bytes whole = list(2, {"Payee:Li Si", "Amount:100.00"}, {1, 2});
    // The whole list is 50 bytes: 5 up to S, 27 of items, 5 for the language, 4 up to A, 4 for two
    // bold numbers and 5 of closing element. Prefixes of 45 to 50 bytes are therefore accepted and
    // shorter ones refused.
    for (size_t n = 0; n <= whole.size(); ++n)
    {
        // A copy of exactly n bytes ends where the prefix ends; passing whole.data() with a
        // smaller n would hide an overrun.
        const Bytes exact(whole.begin(), whole.begin() + n);
        TransList out;
        const int r = ReadTransList(exact.data(), exact.size(), &out);
        // The kernel's closing element is not read: the list is good without it.
        EXPECT_EQ(r == 0, n >= whole.size() - 5) << n << ": " << r;
    }
}

TEST(ConvertTest, ConvertsWholeTextsOrNothing)
{
    struct Case
    {
        const char* what;
        const char* from;
        std::string in;
        size_t outLen;
        bool ok;
        std::string out;
    };
    // 朱镕基 takes 9 bytes in UTF-8, so a buffer of 10 holds it with its zero byte and one of 9 is
    // refused.
    const Case cases[] = {
        {"GBK 朱镕基", "GBK", kGbkZhuRongji, 64, true, "朱镕基"},
        {"GB2312 lacks 镕", "GB2312", kGbkZhuRongji, 64, false, ""},
        {"a byte that is no GBK", "GBK", "ab\xFF", 64, false, ""},
        {"a GBK lead byte at the end", "GBK", "ab\xD6", 64, false, ""},
        {"room for the text and its zero byte", "GBK", kGbkZhuRongji, 10, true, "朱镕基"},
        {"no room for the zero byte", "GBK", kGbkZhuRongji, 9, false, ""},
        {"an unknown encoding", "NO-SUCH-CODE", "abc", 64, false, ""},
        {"nothing to convert", "GBK", "", 4, true, ""},
    };
    for (const Case& c : cases)
    {
        // Filled with 'x' so that a byte the conversion leaves alone shows up in the loop below.
        std::vector<char> out(c.outLen, 'x');
        EXPECT_EQ(ConvertText(c.from, "UTF-8", c.in.data(), c.in.size(), out.data(), out.size()),
                  c.ok)
            << c.what;
        EXPECT_EQ(std::string(out.data()), c.out) << c.what;
        // The buffer is zeroed after the text, whatever the outcome.
        for (size_t i = c.out.size(); i < out.size(); ++i)
            ASSERT_EQ(out[i], 0) << c.what << " byte " << i;
    }
    char out[8];
    EXPECT_FALSE(ConvertText("GBK", "UTF-8", nullptr, 3, out, sizeof out));
    EXPECT_FALSE(ConvertText("GBK", "UTF-8", "a", 1, out, 0));
    EXPECT_EQ(GbkTextToUtf8(std::string(kGbkName) + kGbkZhuRongji), "姓名:朱镕基");
    EXPECT_EQ(GbkTextToUtf8("\xFF\xFF"), "");
}

TEST(CountdownTest, TextsByLanguage)
{
    struct Case
    {
        const char* language;
        int seconds;
        const char* text;
        bool chinese;
    };
    // The dots in the expected texts follow the seconds modulo 3: 15 and 3 leave 0 and have five,
    // 1 and 2147483647 leave 1 and have three, 14 and 2 leave 2 and have one. Chinese goes with
    // the exact names 2052.qm and 1028.qm; a missing or longer suffix, or null, gives English.
    const Case cases[] = {
        {"2052.qm", 15, "请在 15 秒内按键.....", true},
        {"1028.qm", 14, "请在 14 秒内按键.", true},
        {"2052.qm", 1, "请在 1 秒内按键...", true},
        {"1033.qm", 2, "please press key within 2 seconds.", false},
        {"1033.qm", 3, "please press key within 3 seconds.....", false},
        {"2052", 15, "please press key within 15 seconds.....", false},
        {"2052.qm.bak", 15, "please press key within 15 seconds.....", false},
        {nullptr, 2147483647, "please press key within 2147483647 seconds...", false},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(CountdownText(c.language, c.seconds), c.text) << c.seconds;
        EXPECT_EQ(IsChinese(c.language), c.chinese);
        EXPECT_STREQ(PressKeyText(c.language),
                     c.chinese ? "按「OK」键确认，按「C」键取消"
                               : "click「OK」to confirm or click「C」to cancel");
    }
}

TEST(CountdownTest, TicksDownToZeroAndStops)
{
    std::atomic<int> seconds{2};
    int shown = 0;
    // A tick reports the value it found and then lowers it, so a start of 2 shows 2 and 1; the
    // third tick finds 0, returns false and leaves it.
    EXPECT_TRUE(CountdownTick(seconds, &shown));
    EXPECT_EQ(shown, 2);
    EXPECT_TRUE(CountdownTick(seconds, &shown));
    EXPECT_EQ(shown, 1);
    EXPECT_FALSE(CountdownTick(seconds, &shown));
    EXPECT_FALSE(CountdownTick(seconds, &shown));
    EXPECT_EQ(seconds.load(), 0);
    // A start at or below zero ends at once and is left as it was, so INT_MIN is not lowered past
    // the range of int.
    for (int start : {0, -1, INT_MIN})
    {
        seconds.store(start);
        EXPECT_FALSE(CountdownTick(seconds, &shown)) << start;
        EXPECT_EQ(seconds.load(), start);
    }
}

TEST(CountdownTest, CloseFromAnotherThreadIsNeverUndone)
{
    // A tick that ran beside the close must not turn its 0 into -1, after
    // which the window would never close.
    for (int round = 0; round < 500; ++round)
    {
        // The high start is there so that the ticker is still counting when the close comes,
        // rather than finishing by itself.
        std::atomic<int> seconds{INT_MAX};
        std::atomic<bool> closed{false};
        std::thread ticker(
            [&]
            {
                int shown = 0;
                while (CountdownTick(seconds, &shown))
                {
                }
            });
        std::thread closer(
            [&]
            {
                std::this_thread::yield();
                // A tick that read the old value before this store must not write its lowered
                // value over the 0.
                seconds.store(0);
                closed = true;
            });
        closer.join();
        ticker.join();
        ASSERT_TRUE(closed);
        ASSERT_EQ(seconds.load(), 0) << "round " << round;
    }
}
}  // namespace
