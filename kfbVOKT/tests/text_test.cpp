// The DN texts the bank's pages name certificates by and the list of the
// bank's serial numbers: attributes only at attribute boundaries, the SM2
// test, whole common names, UTF-8 cuts, and the list builder over given
// serial texts (the mixed case that a served key cannot show).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BankHashName.h"
#include "BankText.h"

using kfbtext::AttributeValue;
using kfbtext::CommonNameOf;

TEST(BankText, AttributesAreFoundOnlyAtAttributeBoundaries)
{
    struct Case
    {
        const char* dn;
        const char* name;
        bool found;
        const char* value;
    } cases[] = {
        {"C=CN, ST=Shanghai, O=Bank, CN=A1", "CN", true, "A1"},
        {"CN=A1", "CN", true, "A1"},
        {"  CN =A1", "CN", false, ""},  // the name runs to the '='
        {"CN=  A1 \t", "CN", true, "A1"},
        {"C=CN,CN=x,CN=y", "CN", true, "x"},       // the first one
        {"O=CN=x, CN=y", "CN", true, "y"},         // "CN=" inside a value
        {"OU=ACN=x, CN=y", "CN", true, "y"},       // a name that ends in CN
        {"ST=Shanghai", "T", false, ""},           // a name that ends in T
        {"O=Doe\\, CN=x, CN=y", "CN", true, "y"},  // an escaped comma stays in the value
        {"CN=Doe\\, John, O=B", "CN", true, "Doe\\, John"},
        {"CN=a + title=S1, O=x", "title", true, "S1"},  // multi-valued RDN
        {"CN=a + title=S1, O=x", "CN", true, "a"},
        {"CN=trailing\\ ", "CN", true, "trailing\\ "},  // an escaped blank stays
        {"CN=", "CN", true, ""},
        {"", "CN", false, ""},
        {"CN", "CN", false, ""},
        {"O=x,", "O", true, "x"},
        {"CN=\xe5\xbc\xa0\xe4\xb8\x89, O=\xe9\x93\xb6\xe8\xa1\x8c", "O", true,
         "\xe9\x93\xb6\xe8\xa1\x8c"},
        {"cn=lower", "CN", false, ""},  // names are compared with case
    };
    for (const Case& c : cases)
    {
        std::string v = "unchanged";
        EXPECT_EQ(AttributeValue(c.dn, c.name, &v), c.found) << c.dn << " / " << c.name;
        EXPECT_EQ(v, c.found ? std::string(c.value) : "unchanged") << c.dn;
    }
}

TEST(BankText, OnlyATitleThatBeginsWithSMakesAnSm2Dn)
{
    struct Case
    {
        const char* dn;
        bool sm2;
    } cases[] = {
        {"C=CN, ST=Shanghai, CN=A10", false},  // "T=S" inside ST=Shanghai
        {"ST=Shanghai", false},
        {"C=CN, T=SM2, CN=x", true},
        {"T=S", true},
        {"C=CN, title=Staff, CN=x", true},
        {"title= SM2", true},
        {"C=CN, T=s, CN=x", false},
        {"C=CN, T=1, CN=x", false},
        {"C=CN, T=, CN=x", false},
        {"CN=T=S", false},            // inside a value
        {"O=x\\, T=S, CN=y", false},  // after an escaped comma
        {"CN=a + T=S", true},
        {"subtitle=S", false},
        {"C=CN, TITLE=S", false},
        {"C=CN, T=1, title=Sx", true},  // any of the attributes
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(kfbtext::IsSm2Dn(c.dn), c.sm2) << c.dn;
}

TEST(BankText, CommonNamesAreComparedWhole)
{
    EXPECT_EQ(CommonNameOf("C=CN, O=Bank, CN=A10"), "A10");
    EXPECT_EQ(CommonNameOf("  A1  "), "A1");  // a text without CN stands for itself
    EXPECT_EQ(CommonNameOf("CNx"), "CNx");    // letters "CN" are no attribute
    EXPECT_EQ(CommonNameOf("O=CNAPS"), "O=CNAPS");
    EXPECT_EQ(CommonNameOf("C=CN, CN="), "");
    struct Case
    {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"A1", "A1", true},   {"A1", "A10", false},
        {"A10", "A1", false}, {"", "", false},
        {"a1", "A1", false},  {"\xe5\xbc\xa0\xe4\xb8\x89", "\xe5\xbc\xa0\xe4\xb8\x89", true},
        {"A1", "A1 ", false},  // trimmed by CommonNameOf, not here
    };
    for (const Case& c : cases)
        EXPECT_EQ(kfbtext::SameCommonName(c.a, c.b), c.same) << c.a << " / " << c.b;
    EXPECT_TRUE(kfbtext::SameCommonName(CommonNameOf("C=CN, CN= A1 "), CommonNameOf("A1")));
    EXPECT_FALSE(kfbtext::SameCommonName(CommonNameOf("CN=A1"), CommonNameOf("C=CN, CN=A10")));
    EXPECT_FALSE(kfbtext::SameCommonName(CommonNameOf("CN="), CommonNameOf("C=CN, CN=")));
}

TEST(BankText, UtfCutsKeepWholeCharacters)
{
    const std::string zhang = "\xe5\xbc\xa0";  // 3 bytes
    const std::string emoji = "\xf0\x9f\x98\x80";
    struct Case
    {
        std::string in;
        size_t max;
        std::string out;
    } cases[] = {
        {"abc", 5, "abc"},
        {"abcdef", 3, "abc"},
        {"a" + zhang + zhang, 4, "a" + zhang},
        {"a" + zhang + zhang, 3, "a"},
        {"a" + zhang + zhang, 2, "a"},
        {"a" + zhang + zhang, 1, "a"},
        {zhang, 0, ""},
        {"ab" + emoji, 5, "ab"},
        {"ab" + emoji, 6, "ab" + emoji},
        {std::string("ab\x80\x80\x80"), 3, std::string("ab\x80")},  // no lead byte: cut as asked
        {std::string("a\xe5\xbc"), 2, std::string("a")},            // a character cut short before
    };
    for (const Case& c : cases)
        EXPECT_EQ(kfbtext::CutUtf8(c.in, c.max), c.out) << c.max;
    // 259 bytes of a long Chinese name: whole characters only.
    std::string longName;
    for (int i = 0; i < 100; ++i)
        longName += zhang;
    std::string cut = kfbtext::CutUtf8(longName, 259);
    EXPECT_EQ(cut.size(), 258u);
    EXPECT_EQ(cut, longName.substr(0, 258));
}

TEST(BankText, TheListHoldsTheBankKeysInOrderJoinedByOneBar)
{
    const std::vector<std::string> serials = {"KSIMaa011801;", "XYZW00011801;", "KSIMbb021801;"};
    struct Case
    {
        std::string prefix;
        std::string list;
        int count;
    } cases[] = {
        {"KS", "KSIMaa011801;|KSIMbb021801;", 2},
        {"XY", "XYZW00011801;", 1},
        {"XX", "", 0},
        {"", "", 0},   // no setting: no key is the bank's
        {"K", "", 0},  // only two characters make a prefix
        {"KSI", "", 0},
        {"ks", "", 0},
    };
    for (const Case& c : cases)
    {
        int count = -1;
        EXPECT_EQ(kfbtext::BankSerialList(serials, c.prefix, &count), c.list) << c.prefix;
        EXPECT_EQ(count, c.count) << c.prefix;
    }
    int count = -1;
    EXPECT_EQ(kfbtext::BankSerialList({}, "KS", &count), "");
    EXPECT_EQ(count, 0);
    EXPECT_EQ(kfbtext::BankSerialList({"K", "", "KS"}, "KS", &count), "KS");
    EXPECT_EQ(count, 1);
}

TEST(BankHashName, GetSignatureIgnoresCaseThePkcs7CallsDoNot)
{
    struct Case
    {
        const char* name;
        unsigned long container;
        bool suits;
        unsigned long sigCode, digestId;
        bool exact;
    } cases[] = {
        {"SHA1", 1, true, 20, 4, true},    {"sha256", 1, true, 21, 5, true},
        {"Sha256", 1, true, 21, 5, false}, {"SHA384", 1, true, 22, 6, true},
        {"sha512", 1, true, 23, 7, true},  {"SM3", 2, true, 16, 16, true},
        {"sm3", 2, true, 16, 16, true},    {"Sm3", 2, true, 16, 16, false},
        {nullptr, 1, true, 20, 4, true},   {"", 2, true, 16, 16, true},
        {"MD5", 1, true, 20, 4, false},    {"SHA-256", 2, true, 16, 16, false},
        {"SM3", 1, false, 16, 16, true},   {"SHA256", 2, false, 21, 5, true},
        {"sha1 ", 1, true, 20, 4, false},  {"SHA2560", 1, true, 20, 4, false},
    };
    for (const Case& c : cases)
    {
        kfbtext::Hash h{0, 0};
        EXPECT_EQ(kfbtext::ChooseHash(c.name, c.container, &h), c.suits)
            << (c.name ? c.name : "(none)") << " / " << c.container;
        EXPECT_EQ(h.sigCode, c.sigCode) << (c.name ? c.name : "(none)");
        EXPECT_EQ(h.digestId, c.digestId) << (c.name ? c.name : "(none)");
        EXPECT_EQ(kfbtext::KnownExactName(c.name), c.exact) << (c.name ? c.name : "(none)");
    }
}
