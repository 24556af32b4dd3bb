// The transaction package built item by item: its byte layout, the text
// code's digits, the refused and the 129th item, the block limits, the file
// entries, the attach flags and the splitter.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "KfbResultCodes.h"
#include "TransactionPackage.h"

using kfb::TransactionPackage;

namespace
{
// Lengths come from the strings' sizes and count bytes, not characters. Cases with a null pointer
// or a length that disagrees with the text have to call AddFormItem directly.
int Form(TransactionPackage& p, char flag, const std::string& number, const std::string& name,
         const std::string& value)
{
    return p.AddFormItem(flag, number.c_str(), static_cast<int>(number.size()), name.c_str(),
                         static_cast<int>(name.size()), value.c_str(),
                         static_cast<int>(value.size()));
}

int File(TransactionPackage& p, const std::string& name, const std::string& content)
{
    return p.AddFile(name.data(), static_cast<int>(name.size()), content.data(),
                     static_cast<int>(content.size()));
}

// An empty block is its two-digit mark and a sixteen-digit length of zero, 18 bytes in all. The
// head below has the same prefix with length 4, then the four digits of the text code, which makes
// 22.
const std::string kNoFiles = "01" + std::string(16, '0');
const std::string kHead1001 = "0200000000000000041001";
}  // namespace

TEST(TransactionPackage, OneFormItemMakesTheEightySixBytes)
{
    TransactionPackage p;
    ASSERT_EQ(Form(p, '1', "1", "Amount", "100.00"), KFB_OK);
    // The item is two halves of 14 bytes: two letters, two number digits, a four-digit length and
    // six bytes of text. That is the 28 in the length field, and 22 + 18 + 18 + 28 gives 86.
    // Number "1" is padded to "01".
    const std::string expected =
        kHead1001 + kNoFiles + "00" + "0000000000000028" + "SN010006AmountSV010006100.00";
    EXPECT_EQ(p.Package(), expected);
    EXPECT_EQ(p.Package().size(), 86u);
    EXPECT_EQ(p.AttachFlags(), "0");

    // Flag "0" (or anything but "1") writes D in both halves; two digits stay two.
    ASSERT_EQ(Form(p, '0', "12", "Payee", "\xe5\xbc\xa0"), KFB_OK);
    // The second item adds 13 bytes for the name half and 11 for the value half, so the length
    // grows from 28 to 52. The value is one character but its length is 3, its UTF-8 bytes.
    EXPECT_EQ(p.Package(), kHead1001 + kNoFiles + "00" + "0000000000000052" +
                               "SN010006AmountSV010006100.00" +
                               "DN120005PayeeDV120003\xe5\xbc\xa0");
    EXPECT_EQ(p.AttachFlags(), "00");
}

// The two middle digits are free, as 3993 and 2002 show. 1004 fails on its last digit alone, and
// 10001 begins and ends with 1 yet fails for having five digits.
TEST(TransactionPackage, OnlyFourDigitCodesWithFirstAndLastDigitOneToThreeBuild)
{
    struct Case
    {
        long code;
        int rc;
        const char* digits;
    } cases[] = {
        {1001, KFB_OK, "1001"},         {3993, KFB_OK, "3993"},
        {2002, KFB_OK, "2002"},         {1004, KFB_ERR_HASH_NAME, ""},
        {999, KFB_ERR_HASH_NAME, ""},    // 0999
        {10001, KFB_ERR_HASH_NAME, ""},  // five digits
        {11, KFB_ERR_HASH_NAME, ""},    {-1001, KFB_ERR_HASH_NAME, ""},
        {9999, KFB_ERR_HASH_NAME, ""},  {0, KFB_ERR_HASH_NAME, ""},
    };
    for (const Case& c : cases)
    {
        TransactionPackage p;
        p.SetTextCode(c.code);
        EXPECT_EQ(Form(p, '1', "1", "Amount", "1"), c.rc) << c.code;
        // The code starts at offset 18, after the head block's mark and length.
        if (c.rc == KFB_OK)
            EXPECT_EQ(p.Package().substr(18, 4), c.digits) << c.code;
        else
            EXPECT_EQ(p.Package(), "") << "no package for code " << c.code;
        std::string head;
        EXPECT_EQ(p.HeadBlock(&head), c.rc) << c.code;
    }
}

TEST(TransactionPackage, ARefusedItemBlocksEveryBuildUntilCleared)
{
    struct Case
    {
        const char* what;
        const char* number;
        int numberLen;
        const char* name;
        const char* value;
    } refused[] = {
        {"empty value", "1", 1, "Amount", ""},
        {"no value", "1", 1, "Amount", nullptr},
        {"empty name", "1", 1, "", "1"},
        {"no number", nullptr, 1, "Amount", "1"},
        {"three digits", "100", 3, "Amount", "1"},
        {"a letter", "1a", 2, "Amount", "1"},
        {"a sign", "-1", 2, "Amount", "1"},
        {"a NUL first",
         "\0"
         "1",
         2, "Amount", "1"},
        {"length 0", "1", 0, "Amount", "1"},
    };
    for (const Case& c : refused)
    {
        SCOPED_TRACE(c.what);
        TransactionPackage p;
        ASSERT_EQ(Form(p, '1', "1", "Amount", "1"), KFB_OK);
        ASSERT_FALSE(p.Package().empty());
        // A null pointer is passed with length 1, so it is the pointer that gets refused and not a
        // zero length.
        EXPECT_EQ(p.AddFormItem('1', c.number, c.numberLen, c.name,
                                c.name ? static_cast<int>(strlen(c.name)) : 1, c.value,
                                c.value ? static_cast<int>(strlen(c.value)) : 1),
                  KFB_ERR_PARAM);
        // One flag is kept per form item, refused ones included: 0 for the accepted first, 1 for
        // the refused second.
        EXPECT_EQ(p.AttachFlags(), "01");
        EXPECT_EQ(p.Package(), "") << "the package without the refused item is not kept";
        // This item is valid in itself, and is recorded with flag 0, hence "010" below; the error
        // comes from the earlier refusal. The file call adds no flag.
        EXPECT_EQ(Form(p, '1', "2", "Other", "2"), KFB_ERR_PACKAGE_INCOMPLETE);
        EXPECT_EQ(File(p, "f", "x"), KFB_ERR_PACKAGE_INCOMPLETE);
        EXPECT_EQ(p.Build(), KFB_ERR_PACKAGE_INCOMPLETE);
        EXPECT_EQ(p.AttachFlags(), "010");
        p.Clear();
        EXPECT_EQ(p.AttachFlags(), "");
        EXPECT_EQ(Form(p, '1', "1", "Amount", "1"), KFB_OK);
    }
    TransactionPackage none;
    EXPECT_EQ(none.Build(), KFB_ERR_PACKAGE_INCOMPLETE) << "no form item";
    EXPECT_EQ(File(none, "f", "x"), KFB_ERR_PACKAGE_INCOMPLETE);
}

TEST(TransactionPackage, NothingIsRecordedPastTheHundredAndTwentyEighthItem)
{
    TransactionPackage p;
    // Even turns pass an empty value and are refused, odd ones are accepted, and both kinds take
    // up a slot. The remainder keeps the number within two digits.
    for (int i = 0; i < 128; ++i)
        Form(p, '1', std::to_string(i % 100), "n", i % 2 ? "v" : "");
    const std::string flags = p.AttachFlags();
    ASSERT_EQ(flags.size(), 128u);
    EXPECT_EQ(Form(p, '1', "1", "n", "v"), KFB_ERR_TOO_LONG);
    // The full list is reported before the empty value is looked at, otherwise this would be
    // KFB_ERR_PARAM.
    EXPECT_EQ(Form(p, '1', "1", "n", ""), KFB_ERR_TOO_LONG);
    EXPECT_EQ(p.AttachFlags(), flags);

    TransactionPackage f;
    ASSERT_EQ(Form(f, '1', "1", "n", "v"), KFB_OK);
    for (int i = 0; i < 128; ++i)
        File(f, "name", "content");  // past the block limit from the 37th on
    EXPECT_EQ(File(f, "name", "content"), KFB_ERR_TOO_LONG);
    f.ClearItems();
    // Incomplete is the proof here: a list still full would answer KFB_ERR_TOO_LONG. Clearing
    // removed the form item as well, so the new file can't complete a package.
    EXPECT_EQ(File(f, "name", "content"), KFB_ERR_PACKAGE_INCOMPLETE) << "the slots are free again";
}

TEST(TransactionPackage, FileEntriesAndTheBlockLimits)
{
    TransactionPackage p;
    ASSERT_EQ(Form(p, '1', "1", "Amount", "1"), KFB_OK);
    ASSERT_EQ(File(p, "a.txt", "a.txtHELLO"), KFB_OK);
    const std::string entry =
        "00000013"
        "00000005"
        "a.txt"
        "a.txtHELLO";
    // The file block follows the 22-byte head. Its length 31 is two eight-digit fields, 5 bytes of
    // name and 10 of content.
    EXPECT_EQ(p.Package().substr(22, 18 + entry.size()), "010000000000000031" + entry);
    std::string block;
    ASSERT_EQ(p.FileBlock(&block), KFB_OK);
    EXPECT_EQ(block, "010000000000000031" + entry);

    // A content of 1030 bytes (a path of 30 and a file of 1000) is refused.
    const std::string path(30, 'p');
    EXPECT_EQ(File(p, path, path + std::string(1000, 'x')), KFB_ERR_TOO_LONG);
    // Unlike a file that only overflows the block, this one is dropped, so the block still builds.
    // The size also shows that FileBlock replaces the string's old text instead of appending to
    // it.
    ASSERT_EQ(p.FileBlock(&block), KFB_OK) << "nothing added";
    EXPECT_EQ(block.size(), 18 + entry.size());

    // Block F: 1024 bytes fit, one more does not.
    TransactionPackage f;
    ASSERT_EQ(Form(f, '1', "1", "n", "v"), KFB_OK);
    // Each entry spends 16 bytes on its two length fields and one on the name, so 1007 bytes of
    // content fill the block to exactly 1024. In the package size the last 18 is the form item: 9
    // bytes for each half.
    EXPECT_EQ(File(f, "n", std::string(1024 - 16 - 1, 'c')), KFB_OK);
    EXPECT_EQ(f.Package().size(), 22u + 18 + 1024 + 18 + 18);
    EXPECT_EQ(File(f, "n", "c"), KFB_ERR_TOO_LONG);
    EXPECT_EQ(f.Package(), "");

    // Block D: the same bound.
    TransactionPackage d;
    // The overhead is again 16: each half has two letters, two number digits and four length
    // digits.
    EXPECT_EQ(Form(d, '1', "1", "n", std::string(1024 - 16 - 1, 'v')), KFB_OK);
    EXPECT_EQ(d.Package().size(), 22u + 18 + 18 + 1024);
    EXPECT_EQ(Form(d, '1', "2", "n", "v"), KFB_ERR_TOO_LONG);
    // The overflowing item stays recorded, so a later Build fails the same way.
    EXPECT_EQ(d.Build(), KFB_ERR_TOO_LONG);

    // Block F is built before block D: its failure comes first.
    TransactionPackage both;
    // The content alone is within 1024, but with 17 bytes of fields and name the block isn't.
    // There is no form item either, yet the result is not KFB_ERR_PACKAGE_INCOMPLETE.
    EXPECT_EQ(File(both, "n", std::string(1024, 'c')), KFB_ERR_TOO_LONG);
    EXPECT_EQ(both.Build(), KFB_ERR_TOO_LONG);

    EXPECT_EQ(File(p, "", "x"), KFB_ERR_PARAM);
    EXPECT_EQ(File(p, "n", ""), KFB_ERR_PARAM);
    EXPECT_EQ(p.AddFile(nullptr, 1, "x", 1), KFB_ERR_PARAM);
    EXPECT_EQ(File(p, std::string(1025, 'n'), "x"), KFB_ERR_TOO_LONG);
    EXPECT_EQ(File(p, "n", std::string(1025, 'x')), KFB_ERR_TOO_LONG);
    EXPECT_EQ(p.SetFile(5, "n", 1, "x", 1), KFB_ERR_PARAM) << "past the next index";
    // Index 0 is in use, so the call replaces that entry: the block below holds only "b" and "y",
    // with length 8 + 8 + 1 + 1 = 18.
    EXPECT_EQ(p.SetFile(0, "b", 1, "y", 1), KFB_OK);
    ASSERT_EQ(p.FileBlock(&block), KFB_OK);
    EXPECT_EQ(block,
              "010000000000000018"
              "00000009"
              "00000001"
              "by");
}

TEST(TransactionPackage, TheSplitterIsABarUntilSetAndAtMost127Characters)
{
    TransactionPackage p;
    EXPECT_EQ(p.Splitter(), "|");
    p.SetSplitter("##", 2);
    EXPECT_EQ(p.Splitter(), "##");
    p.SetSplitter("abc", 1);
    EXPECT_EQ(p.Splitter(), "a");
    const std::string longText(300, 's');
    p.SetSplitter(longText.c_str(), 300);
    EXPECT_EQ(p.Splitter(), std::string(127, 's'));
    p.SetSplitter("ab", 10);
    EXPECT_EQ(p.Splitter(), "ab") << "a C text ends at its NUL";
    // Length 0 comes right after "ab" was set, so it shows that a length without characters resets
    // to the bar instead of keeping the last splitter.
    for (int len : {0, -1})
    {
        p.SetSplitter("x", len);
        EXPECT_EQ(p.Splitter(), "|");
    }
    p.SetSplitter(nullptr, 3);
    EXPECT_EQ(p.Splitter(), "|");
    p.SetSplitter("", 3);
    EXPECT_EQ(p.Splitter(), "|");
    // Clearing keeps the splitter and the text code.
    p.SetSplitter("::", 2);
    p.SetTextCode(2002);
    p.Clear();
    EXPECT_EQ(p.Splitter(), "::");
    // Clear dropped the items, so a package needs a new form item before the kept code can be seen
    // in it.
    ASSERT_EQ(Form(p, '1', "1", "n", "v"), KFB_OK);
    EXPECT_EQ(p.Package().substr(18, 4), "2002");
}
