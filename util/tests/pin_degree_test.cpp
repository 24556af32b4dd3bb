// TQUtil_GetPINDegreeA: (settings in [PIN], PIN) -> PIN degree word, grouped
// by the rule that decides, covering every reason code.
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "TQUtilApi.h"
#include "TestFiles.h"
#include "WorkDir.h"

namespace
{
// The high byte of degree is the reason, the low byte the level: 0x4F00, 0x4F01 and 0x4F02 are one
// reason under the weak, middle and strong settings. 0xFF03 is the answer for an invalid PIN.
struct Case
{
    const char* settings;  // lines of [PIN]; nullptr: no configuration file
    const char* pin;
    unsigned short degree;
};

const char* const kNoFile = nullptr;

void rateAll(const Case* cases, size_t count)
{
    caseDir();
    const std::string config = TQ_UTIL_CONFIG_FILE;
    for (size_t i = 0; i < count; ++i)
    {
        const Case& c = cases[i];
        // Each row starts without a file, so no setting carries over and a kNoFile row really has
        // none.
        unlink(config.c_str());
        if (c.settings)
            tqtest::writeFile(config, kBom + "[PIN]\n" + c.settings + "\n");
        unsigned short degree = TQUtil_GetPINDegreeA(c.pin);
        EXPECT_EQ(degree, c.degree) << std::hex << "PIN " << c.pin << " with {"
                                    << (c.settings ? c.settings : "no file") << "}: 0x" << degree;
    }
    unlink(config.c_str());
}
// Takes the row count from sizeof, so table must be an array, not a pointer.
#define RATE(table) rateAll(table, sizeof table / sizeof table[0])
}  // namespace

TEST(PinDegree, LengthLimits)
{
    // By default only 8 characters are accepted: 7 and 9 give 0xFF03. In the fifth row 6
    // characters reach MinPINLen but not WeakPINLen, which gives 0xDF00. With StrongPINLen=8, 9
    // characters are enough for 0xFF02.
    const Case cases[] = {
        {kNoFile, "12345678", 0xFF01},
        {"", "1234567", 0xFF03},
        {"", "123456789", 0xFF03},
        {"", "qz8ab3xp", 0xFF01},
        {"MinPINLen=6\nWeakPINLen=8\nMaxPINLen=10", "ab1qz7", 0xDF00},
        {"MinPINLen=6\nMaxPINLen=10", "ab1qz7", 0xFF01},  // WeakPINLen follows MinPINLen
        {"MinPINLen=6\nMaxPINLen=12\nStrongPINLen=8", "ab1qz7xp9", 0xFF02},
        {"MinPINLen=6\nMaxPINLen=12", "ab1qz7xp9", 0xFF01},  // StrongPINLen follows MaxPINLen
        {"MinPINLen=\nMaxPINLen=", "1234567", 0xFF03},       // empty values: the defaults
    };
    RATE(cases);
}

TEST(PinDegree, DistinctCharacters)
{
    // aabbaabb has 2 distinct characters, fewer than the 5 required; a requirement of 0 switches
    // the rule off.
    const Case cases[] = {
        {"RequireDifferentNum=5", "aabbaabb", 0xFF00},
        {"RequireDifferentNum=5", "ab1qz7xp", 0xFF01},
        {"RequireDifferentNum=0", "aabbaabb", 0xFF01},
    };
    RATE(cases);
}

TEST(PinDegree, CharacterClassesAndStrongTypes)
{
    // With PINStrongTypes=3 the number of character classes sets the level: abQdef1z has three and
    // is strong, abqdefg1 has two and is middle, abqdefgz has one and is weak.
    const Case cases[] = {
        // Without RequireSpecial any special character is invalid, before any list.
        {"", "abcd!fgh", 0xFF03},
        {"PINStrongTypes=3\nPIN[weak]=bSimple", "ab!defgh", 0xFF03},
        {"PINStrongTypes=3", "abQdef1z", 0xFF02},
        {"PINStrongTypes=3\nRequireSpecial=1", "abqdef1!", 0xFF02},
        {"PINStrongTypes=3\nRequireSpecial=1", "aQ1!aQ1!", 0xFF02},
        {"PINStrongTypes=3", "abqdefg1", 0xFF01},
        {"PINStrongTypes=3", "abqdefgz", 0xFF00},
        {"PINStrongTypes=3\nRequireSpecial=1", "ab!defgh", 0xFF01},
        // With strong types neither the forbidden list nor the flags count.
        {"PINStrongTypes=3\nPIN[default]=abqdefg1\nPIN[weak]=bDouble", "abqdefg1", 0xFF01},
    };
    RATE(cases);
}

TEST(PinDegree, ForbiddenList)
{
    // Entries are separated by semicolons and must match the whole PIN: abqdefgzz does not forbid
    // abqdefgz, though it starts with it.
    const Case cases[] = {
        {"PIN[default]=11111111;abqdefgz", "abqdefgz", 0xFF00},
        {"PIN[default]=11111111;abqdefgz", "abqdefgy", 0xFF01},
        {"PIN[default]=abqdefgzz;", "abqdefgz", 0xFF01},
    };
    RATE(cases);
}

TEST(PinDegree, ClassFlags)
{
    // The first digit of the reason is the number of classes, from 0x1F for one to 0x4F for four
    // or, under bAll, for abQdef1z with its three.
    const Case cases[] = {
        {"PIN[weak]=bSimple", "abqdefgz", 0x1F00},
        {"PIN[weak]=bDouble", "abqdefg1", 0x2F00},
        {"PIN[weak]=bDouble", "abqdefgz", 0xFF01},
        {"RequireSpecial=1\nPIN[weak]=bThree", "abqdef1!", 0x3F00},
        {"PIN[weak]=bAll", "abQdef1z", 0x4F00},
        {"PIN[middle]=bAll", "abQdef1z", 0x4F01},
        {"PIN[STRONG]=bAll", "abQdef1z", 0x4F02},
        {"PIN[middle]=bSimple", "abqdefgz", 0x1F00},  // every other reason: degree 0 at any level
        // Class flags count only while no run, order or doubling was found.
        {"PIN[weak]=bSimple", "aaaaaaaa", 0xFF01},
        {"PIN[weak]=bSimple bIsSame", "aaaaaaaa", 0x6F00},
    };
    RATE(cases);
}

TEST(PinDegree, EqualRuns)
{
    // 0x2E is a run of equal digits inside the PIN, 0x3E one of letters; 0x5F and 0x6F are the
    // same for a run over the whole PIN.
    const Case cases[] = {
        {"WeakPINContinueLen=3\nPIN[weak]=bIsSame", "aq111zpx", 0x2E00},
        {"WeakPINContinueLen=3\nPIN[weak]=bIsSame", "1qbbbz9x", 0x3E00},
        {"WeakPINContinueLen=3\nPIN[weak]=bIsSame", "111qbbbz", 0x3E00},  // the later run
        {"PIN[weak]=bIsSame", "11111111", 0x5F00},
        {"PIN[middle]=bIsSame", "11111111", 0x5F00},
        {"PIN[weak]=bIsSame", "aaaaaaaa", 0x6F00},
        {"PIN[weak]=bIsSame", "aaaabaaa", 0xFF01},  // default run length: the whole PIN
    };
    RATE(cases);
}

TEST(PinDegree, AscendingAndDescending)
{
    // In 21345678 the descending pair 21 is shorter than 4, but 345678 ascends over six digits and
    // gives 0x4E00. The run of seven in a1234567 counts at length 7, not at the default, which is
    // the whole PIN.
    const Case cases[] = {
        {"WeakPINContinueLen=3\nPIN[weak]=bIsOrdered", "x123qzpk", 0x4E00},
        {"WeakPINContinueLen=3\nPIN[weak]=bIsOrdered", "xabcq9z7", 0x5E00},
        {"PIN[weak]=bIsOrdered", "12345678", 0x7F00},
        {"PIN[weak]=bIsOrdered", "abcdefgh", 0x8F00},
        {"PIN[weak]=bIsOrdered", "87654321", 0x9F00},
        {"PIN[weak]=bIsOrdered", "hgfedcba", 0xAF00},
        // A descending pair, then an ascending run: each pass counts its own runs.
        {"WeakPINContinueLen=4\nPIN[weak]=bIsOrdered", "21345678", 0x4E00},
        {"WeakPINContinueLen=3\nPIN[weak]=bIsOrdered", "21qz97xk", 0xFF01},
        {"PIN[weak]=bIsOrdered", "a1234567", 0xFF01},  // default run length
        {"WeakPINContinueLen=7\nPIN[weak]=bIsOrdered", "a1234567", 0x4E00},
    };
    RATE(cases);
}

TEST(PinDegree, DoubledCharacters)
{
    // Each pair must be one step from the pair before, in one direction throughout: 11223355 jumps
    // from 3 to 5, and 11223443 falls apart into 34 and 43.
    const Case cases[] = {
        {"PIN[weak]=bIsDoubleNum", "11223344", 0xBF00},
        {"PIN[weak]=bIsDoubleNum", "aabbccdd", 0xCF00},
        {"PIN[weak]=bIsDoubleNum", "44332211", 0xBF00},
        {"PIN[weak]=bIsDoubleNum", "11223355", 0xFF01},
        {"PIN[weak]=bIsDoubleNum", "11223443", 0xFF01},
    };
    RATE(cases);
}

TEST(PinDegree, KeyboardRows)
{
    // At run length 3 the pieces have six keys, so qwerty is found inside zxqwerty but qwe alone
    // is not. The piece that starts at i has only iop left in its row, so three keys are enough
    // there.
    const Case cases[] = {
        {"PIN[weak]=blsKBOrdered", "qwertyui", 0xEF00},
        {"PIN[weak]=blsKBOrdered", "34567890", 0xEF00},
        {"PIN[weak]=blsKBOrdered", "ASDFGHJK", 0xEF00},
        {"PIN[weak]=blsKBOrdered", "zxqwerty", 0xFF01},  // default run length: whole row only
        {"WeakPINContinueLen=3\nPIN[weak]=blsKBOrdered", "zxqwerty", 0x8E00},
        // Pieces are twice the run length, shorter only at a row's end.
        {"WeakPINContinueLen=3\nPIN[weak]=blsKBOrdered", "a1qwe2b3", 0xFF01},
        {"WeakPINContinueLen=3\nPIN[weak]=blsKBOrdered", "a1b2ciop", 0x8E00},
        {"PIN[weak]=bIsKBOrdered", "qwertyui", 0xFF01},  // the flag word is spelled with an l
    };
    RATE(cases);
}

TEST(PinDegree, DigitsAndLetters)
{
    // The reason applies when digits or letters are missing altogether; 12945670 has no letters,
    // abqdefgz no digits.
    const Case cases[] = {
        {"PIN[weak]=bIsNoAlphanumeric", "abqdefgz", 0x1E00},
        {"PIN[weak]=bIsNoAlphanumeric", "12945670", 0x1E00},
        {"PIN[weak]=bIsNoAlphanumeric", "ab1qz7xp", 0xFF01},
    };
    RATE(cases);
}

TEST(PinDegree, LevelsAndOrderOfFlags)
{
    // Within one level the order of the words does not decide: bIsSame wins over bIsNoAlphanumeric
    // though it is written second. Between levels weak comes first, so its match hides the one
    // under middle. A level without a match passes on to the next.
    const Case cases[] = {
        {"PIN[weak]=bIsNoAlphanumeric bIsSame", "11111111", 0x5F00},
        {"PIN[weak]=bIsNoAlphanumeric\nPIN[middle]=bIsSame", "11111111", 0x1E00},
        {"PIN[middle]=bIsOrdered\nPIN[strong]=bAll", "abQdef1z", 0x4F02},
        {"PIN[weak]=\nPIN[middle]=\nPIN[strong]=", "ab1qz7xp", 0xFF01},
    };
    RATE(cases);
}

TEST(PinDegree, RuleHelpers)
{
    // The helpers are called directly for inputs that the length limits would stop earlier. A
    // result of 0 means that the rule found nothing.
    EXPECT_EQ(DifferNum("aabbaabb"), 2u);
    EXPECT_EQ(DifferNum(""), 0u);
    EXPECT_EQ(GetPINSame("aq111zpx", 3), 0x2E00);
    // A single character counts as a run over the whole PIN, even with a run length of 8.
    EXPECT_EQ(GetPINSame("a", 8), 0x6F00);
    EXPECT_EQ(GetPINOrdered("7", 8), 0x9F00);  // one character: ascending, then descending
    EXPECT_EQ(GetPINOrdered("abc", 2), 0x8F00);
    EXPECT_EQ(GetPINDoubleNum("11", 0), 0xBF00);
    EXPECT_EQ(GetPINDoubleNum("112", 0), 0);
    EXPECT_EQ(KeyboardOrderPIN("zxcv", 4), 0xEF00);
    EXPECT_EQ(bIsNoAlphanumeric("a1"), 0);
    // A special character does not make up for the missing digit.
    EXPECT_EQ(bIsNoAlphanumeric("a!"), 0x1E00);
}
