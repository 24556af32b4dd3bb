// The transaction data formats: the recognisers of each program's data with
// every length at its limit, just past it and wrapping; the display list and
// the package to the key compared with bytes built here, the digests with
// OpenSSL's, and an SM3 package completed as the key completes it and checked
// by an OpenSSL SM2 signature over Z and the hashed part.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "Sm2OpensslPeer.h"
#include "TranFormSupport.h"
#include "TQAlgIds.h"
#include "TQKeyBlobs.h"
#include "TQResultCodes.h"
#include "TQSoftAlgApi.h"
#include "sm3.h"
#include "transaction/TranCardPackage.h"
#include "transaction/TranDisplayList.h"
#include "transaction/TranFormats.h"

using namespace tranformat;
using cryptotest::Bytes;
using namespace trantest;

namespace
{
// Turns package bytes into text so that fixed ASCII parts can be compared with substr. The
// iterator pair keeps NUL and binary bytes, so offsets in the string equal offsets in the package.
std::string S(const Bytes& b)
{
    return std::string(b.begin(), b.end());
}

// High byte first, as the list and the package store their 16-bit numbers: be16(15) gives 00 0F. A
// value over 65535 would lose its upper bits, so callers stay below that.
Bytes be16(unsigned v)
{
    return {static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
}

// Separates the two results of IsKFBFormat: an incomplete package still returns 0, and only the
// state tells it from a complete one. EXPECT is used because ASSERT cannot stand in a function
// that returns a value.
unsigned long bankState(const Bytes& data)
{
    unsigned long state = 0;
    EXPECT_EQ(0UL, IsKFBFormat(data.data(), data.size(), &state));
    return state;
}

// The software library's digests, linked in.
SoftAlgDigester softAlg()
{
    return SoftAlgDigester(TQCreateMessageDigest, TQDestroyMessageDigest, TQSM3Digest);
}

Bytes opensslDigest(const char* name, const Bytes& data)
{
    // The buffer starts at the largest digest size and is cut to the length OpenSSL reports, so
    // h.size() can be used in the expected package lengths. An unknown name fails the expectation.
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    EXPECT_EQ(1, EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_get_digestbyname(name),
                            nullptr));
    out.resize(len);
    return out;
}
}  // namespace

// Every block of the bank's package is checked against the bytes that remain
// before its tag and its value are read.
TEST(TranFormats, BankPackageIsCompleteOnlyWithEveryBlock)
{
    // Sixteen nines fill the whole length field, the largest value it can state. A check that adds
    // it to a position instead of comparing it with the bytes left could go wrong here.
    const std::string max16(16, '9');
    // A block is a 2-character tag, a 16-digit length and its value, so three blocks take 54 bytes
    // without values. Here 54 + 5 + 20 + 0 = 79.
    Bytes part = bankPackage("12345", std::string(20, 'F'), "");
    // Written out in full rather than with bankPackage, so that the helper is not the only source
    // of the layout. The size is 54 + 4 + 0 + 28 = 86.
    Bytes bank = B(std::string("02") + "0000000000000004" + "1001" + "01" + std::string(16, '0') +
                   "00" + "0000000000000028" + "SN010006AmountSV010006100.00");
    ASSERT_EQ(86U, bank.size());
    Bytes empty = bankPackage("", "", "");
    ASSERT_EQ(54U, empty.size());
    struct Case
    {
        // Names the case in a failure message. The missing-tag cases put a wrong tag where the
        // order 02, 01, 00 is needed. In the case with a leading blank the first length reads as
        // 0, so the second tag is looked for at the text 1001 and is not found.
        const char* what;
        Bytes data;
        // Bytes after the third block do not matter, but a length one greater than the bytes left
        // does: the third block that states 4 and holds abc is not complete.
        unsigned long state;
    } cases[] = {
        {"L1 5, L2 20, L3 0 at 79 bytes", part, kPackageComplete},
        {"the same at 78 bytes", Bytes(part.begin(), part.end() - 1), kPackageNotComplete},
        {"the bank's own package of one form item", bank, kPackageComplete},
        {"three empty blocks: 54 bytes", empty, kPackageComplete},
        {"53 bytes are never complete", Bytes(empty.begin(), empty.end() - 1), kPackageNotComplete},
        {"bytes after a complete package", cat({bank, B("tail")}), kPackageComplete},
        {"first tag missing", cat({B("03"), Bytes(bank.begin() + 2, bank.end())}),
         kPackageNotComplete},
        {"second tag missing",
         cat({bankBlock("02", "1001"), bankBlock("00", ""), bankBlock("00", "x")}),
         kPackageNotComplete},
        {"third tag missing",
         cat({bankBlock("02", "1001"), bankBlock("01", ""), bankBlock("01", "x")}),
         kPackageNotComplete},
        {"L1 at its limit: the last block ends the data",
         cat({bankBlock("02", std::string(40, 'h')), bankBlock("01", ""), bankBlock("00", "")}),
         kPackageComplete},
        {"L1 one past the data",
         cat({bankBlock("02", std::string(40, 'h'), dec(41, 16)), bankBlock("01", ""),
              bankBlock("00", "")}),
         kPackageNotComplete},
        {"L3 one past the data",
         cat({bankBlock("02", "1001"), bankBlock("01", ""), bankBlock("00", "abc", dec(4, 16))}),
         kPackageNotComplete},
        {"L1 at sixteen nines", cat({bankBlock("02", "1001", max16), bank}), kPackageNotComplete},
        {"L2 at sixteen nines",
         cat({bankBlock("02", "1001"), bankBlock("01", "", max16), bankBlock("00", "abcdef")}),
         kPackageNotComplete},
        {"L3 at sixteen nines",
         cat({bankBlock("02", "1001"), bankBlock("01", ""), bankBlock("00", "abcdef", max16)}),
         kPackageNotComplete},
        {"a length ends at its first non-digit",
         cat({bankBlock("02", "1001", "0000000000004xyz"), bankBlock("01", ""),
              bankBlock("00", "v")}),
         kPackageComplete},
        {"a length that does not begin with a digit is 0",
         cat({bankBlock("02", "", " 000000000000004"), B("1001"), bankBlock("01", ""),
              bankBlock("00", "")}),
         kPackageNotComplete},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.state, bankState(c.data)) << c.what;

    // Null data or a null state is an error return, unlike an incomplete package, which returns 0
    // with kPackageNotComplete. The length of 100 shows that a non-zero size does not save a null
    // pointer.
    unsigned long state = 0;
    EXPECT_EQ(TQ_ERROR_GENERAL, IsKFBFormat(nullptr, 100, &state));
    EXPECT_EQ(TQ_ERROR_GENERAL, IsKFBFormat(bank.data(), bank.size(), nullptr));
}

TEST(TranFormats, HashMethodRules)
{
    struct Case
    {
        // Five hash ids have one permission bit each, from 0x1 to 0x10. Each is tried with its own
        // bit alone and then with the other four: for SHA-256 that is 0x2 and 0x1F - 0x2 = 0x1D.
        // The remaining ids are refused even with 0xFF.
        unsigned long hashId, bits;
        // The two rules differ for SHA-512 and hash id 8: their bit satisfies HashMethRule, but
        // HashMethRuleWithoutData still refuses them.
        bool rule, withoutData;
    } cases[] = {
        {TQ_ALG_SHA1, 0x1, true, true},        {TQ_ALG_SHA1, 0x1E, false, false},
        {TQ_ALG_SHA256, 0x2, true, true},      {TQ_ALG_SHA256, 0x1D, false, false},
        {TQ_ALG_SM3, 0x4, true, true},         {TQ_ALG_SM3, 0x1B, false, false},
        {TQ_ALG_SHA512, 0x8, true, false},     {TQ_ALG_SHA512, 0x17, false, false},
        {TQ_ALG_HASH8, 0x10, true, false},     {TQ_ALG_HASH8, 0x0F, false, false},
        {TQ_ALG_SHA384, 0xFF, false, false},   {TQ_ALG_MD5, 0xFF, false, false},
        {TQ_ALG_SIG_SHA1, 0xFF, false, false}, {TQ_ALG_SIG_SHA256, 0xFF, false, false},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(c.rule, HashMethRule(c.hashId, c.bits)) << c.hashId << " " << c.bits;
        EXPECT_EQ(c.withoutData, HashMethRuleWithoutData(c.hashId, c.bits))
            << c.hashId << " " << c.bits;
    }
}

TEST(TranFormats, XmlAnd1901Tests)
{
    struct Xml
    {
        // A std::string and not a char pointer, because one case begins with a NUL. Its length of
        // 8 is given explicitly; otherwise the text would end before its first character.
        std::string data;
        // The test looks for the opening text and the closing ?> in any letter case and does not
        // parse. A blank between <? and xml breaks the opening text, and a missing ?> is enough to
        // refuse the data.
        bool xml;
    } xmlCases[] = {
        {kXml, true},
        {"<?XML VERSION=\"1.0\"?><A/>", true},
        {"<?XmL?>", true},
        {"<?xml version=\"1.0\"", false},
        {"?> then <?xml", true},  // both texts, in any order
        {"<? xml ?>", false},
        {std::string("\0<?xml?>", 8), true},  // bytes after a NUL count
        {"", false},
    };
    for (const Xml& c : xmlCases)
        EXPECT_EQ(c.xml,
                  IsXmlData(reinterpret_cast<const unsigned char*>(c.data.data()), c.data.size()))
            << c.data;
    EXPECT_FALSE(IsXmlData(nullptr, 10));

    // The form is known by three bytes at offsets 32 to 34, the characters |1|. The shortest
    // length that holds them is 35, so 34 must fail although the buffer itself is longer.
    Bytes data(40, 'a');
    data[32] = 0x7C;
    data[33] = 0x31;
    data[34] = 0x7C;
    struct P1901
    {
        // The hash id counts as well as the bytes: the same data passes with SHA-256 and SM3 but
        // not with SHA-1.
        unsigned long len, hashId;
        bool yes;
    } cases[] = {
        {40, TQ_ALG_SHA256, true}, {40, TQ_ALG_SM3, true},     {40, TQ_ALG_SHA1, false},
        {35, TQ_ALG_SHA256, true}, {34, TQ_ALG_SHA256, false},
    };
    for (const P1901& c : cases)
        EXPECT_EQ(c.yes, Is1901Data(data.data(), c.len, c.hashId)) << c.len << " " << c.hashId;
    // Changing only the middle byte shows that the two bars alone are not enough.
    data[33] = '2';
    EXPECT_FALSE(Is1901Data(data.data(), 40, TQ_ALG_SHA256));
}

TEST(TranFormats, RulesByProgram)
{
    // Four kinds of data, each meant for a different rule: a bank package, XML in two letter
    // cases, bytes with no structure, and the same bytes with the |1| mark. They stay alive
    // through the loop because the cases hold pointers to them.
    const Bytes bank = bankPackage("1001", "", "SN010006AmountSV010006100.00");
    const Bytes xml = B(kXml);
    const Bytes capitals = B("<?XML VERSION=\"1.0\" ENCODING=\"GBK\"?><A/>");
    const Bytes plain = B(std::string(40, 'z'));
    Bytes bar = plain;
    bar[32] = '|';
    bar[33] = '1';
    bar[34] = '|';
    struct Case
    {
        // Which inputs count depends on the program. 1001 accepts the bank package with a mask of
        // 0, so the mask does not matter there; 1101 and 1601 accept plain bytes if the hash has
        // its bit; 2001 needs both the bit and XML.
        unsigned long program, meth, hashId;
        const Bytes* data;
        // 4242 and 0 stand for programs without a rule of their own here: XML passes with a mask
        // of 0, while plain bytes or a bank package fail even with 0xFF.
        bool yes;
    } cases[] = {
        {1001, 0, TQ_ALG_SHA1, &bank, true},      {1001, 0xFF, TQ_ALG_SHA1, &xml, false},
        {1101, 0x1, TQ_ALG_SHA1, &plain, true},   {1101, 0x2, TQ_ALG_SHA1, &plain, false},
        {1601, 0x8, TQ_ALG_SHA512, &plain, true}, {1901, 0, TQ_ALG_SHA256, &bar, true},
        {1901, 0, TQ_ALG_SHA1, &bar, false},      {2001, 0x1, TQ_ALG_SHA1, &xml, true},
        {2001, 0x1, TQ_ALG_SHA1, &plain, false},  {2001, 0x1, TQ_ALG_SHA256, &xml, false},
        {4242, 0, TQ_ALG_SHA1, &capitals, true},  {4242, 0xFF, TQ_ALG_SHA1, &plain, false},
        {0, 0, TQ_ALG_SM3, &xml, true},           {0, 0xFF, TQ_ALG_SM3, &bank, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.yes, IsTransactionOfProgram(c.program, c.meth, c.hashId, c.data->data(),
                                                c.data->size()))
            << "program " << c.program << " hash " << c.hashId;
}

TEST(TranFormats, RsaFormOf1801)
{
    // The default form is the valid starting point. Its parsed parts are compared by content first
    // and then by position.
    RsaForm good;
    const Bytes goodBytes = good.build();
    Form1801 form;
    ASSERT_TRUE(ParseForm1801Rsa(goodBytes.data(), goodBytes.size(), &form));
    EXPECT_EQ(good.xml, std::string(reinterpret_cast<const char*>(form.xml), form.xmlLen));
    EXPECT_EQ(good.second, std::string(reinterpret_cast<const char*>(form.second), form.secondLen));
    // The parser hands out pointers into the caller's buffer, so the data must outlive the form.
    // The XML starts at 24, after two headers of 12 bytes.
    EXPECT_EQ(goodBytes.data() + 24, form.xml);

    // Builds from a fresh default form for each case, so a case differs from the valid form only
    // in what its change sets.
    auto with = [](std::function<void(RsaForm&)> change)
    {
        RsaForm f;
        change(f);
        return f.build();
    };
    // The total counts the bytes after its own 12-byte header. It must match exactly: one less is
    // refused as well as one more, even though extra bytes after the form are allowed.
    const std::string right = dec(goodBytes.size() - 12, 10);
    // Serves two cases: whole, it shows that the third element may be empty; with its last byte
    // removed, the cut falls inside the final length field.
    const Bytes noThird = with([](RsaForm& f) { f.third = ""; });
    struct Case
    {
        const char* what;
        Bytes data;
        // Ten nines are 9999999999, more than 32 bits can hold, so these cases also catch a sum
        // made in 32-bit arithmetic. A length that reaches exactly to the end of the data fails
        // too, as no room is left for the next header.
        bool valid;
    } cases[] = {
        {"an empty third element", noThird, true},
        {"bytes after the form", cat({goodBytes, B("more")}), true},
        {"total one less", with([&](RsaForm& f) { f.total = dec(std::stoull(right) - 1, 10); }),
         false},
        {"total one more", with([&](RsaForm& f) { f.total = dec(std::stoull(right) + 1, 10); }),
         false},
        {"an empty XML", with([](RsaForm& f) { f.xml = ""; }), false},
        {"an empty second element", with([](RsaForm& f) { f.second = ""; }), false},
        {"XML without its declaration end", with([](RsaForm& f) { f.xml = "<?xml <T/>"; }), false},
        {"the last byte of the third element missing",
         Bytes(goodBytes.begin(), goodBytes.end() - 1), false},
        {"the third length cut short", Bytes(noThird.begin(), noThird.end() - 1), false},
        {"n to the end of the data",
         with([&](RsaForm& f) { f.n = dec(goodBytes.size() - 24, 10); }), false},
        {"n one past the data", with([&](RsaForm& f) { f.n = dec(goodBytes.size() - 24 + 1, 10); }),
         false},
        {"n at ten nines", with([](RsaForm& f) { f.n = std::string(10, '9'); }), false},
        {"m at ten nines", with([](RsaForm& f) { f.m = std::string(10, '9'); }), false},
        {"b at ten nines", with([](RsaForm& f) { f.b = std::string(10, '9'); }), false},
        {"a NUL inside n",
         with(
             [](RsaForm& f)
             {
                 // The literal is split after the NUL because an octal escape takes up to three
                 // digits and would swallow the zeros that follow. The size of 10 keeps all
                 // characters: five zeros, the NUL and 0025. The digits before the NUL give 0, not
                 // 25.
                 f.n = std::string(
                     "00000\0"
                     "0025",
                     10);
             }),
         false},
        {"a length ends at its first non-digit", with([](RsaForm& f) { f.m = "00000006ab"; }),
         true},
        {"a length that begins with a blank is 0", with([](RsaForm& f) { f.n = " 000000025"; }),
         false},
    };
    for (const Case& c : cases)
    {
        Form1801 f;
        EXPECT_EQ(c.valid, ParseForm1801Rsa(c.data.data(), c.data.size(), &f)) << c.what;
    }
    // Every prefix of the form is refused.
    for (size_t n = 0; n < goodBytes.size(); ++n)
        EXPECT_FALSE(ParseForm1801Rsa(goodBytes.data(), n, &form)) << n;
}

TEST(TranFormats, Sm2FormOf1801)
{
    Sm2Form good;
    const Bytes goodBytes = good.build();
    Form1801 form;
    ASSERT_TRUE(ParseForm1801Sm2(goodBytes.data(), goodBytes.size(), &form));
    EXPECT_EQ(goodBytes.data() + 18, form.xml);
    EXPECT_EQ(good.xml.size(), form.xmlLen);
    // In this form the second element comes last, after the third, so the hashed part in the
    // package test is simply the data up to it. Headers take 9 bytes here, which puts the XML at
    // 18.
    EXPECT_EQ(goodBytes.data() + goodBytes.size() - good.second.size(), form.second);
    EXPECT_EQ(good.second.size(), form.secondLen);

    auto with = [](std::function<void(Sm2Form&)> change)
    {
        Sm2Form f;
        change(f);
        return f.build();
    };
    // As in the RSA form, the total leaves out its own header, here 9 bytes. The set flags below
    // make the form carry a chosen number in place of the one that matches its contents.
    const uint64_t rightTotal = goodBytes.size() - 9;
    // The largest 64-bit number. Lengths near it test that the parser compares with the bytes left
    // and does not add first, since an unsigned sum wraps round without any error.
    const uint64_t all = ~0ULL;
    struct Case
    {
        const char* what;
        Bytes data;
        bool valid;
    } cases[] = {
        {"an empty third element", with([](Sm2Form& f) { f.third = ""; }), true},
        {"bytes after the form", cat({goodBytes, B("more")}), true},
        {"total one less",
         with(
             [&](Sm2Form& f)
             {
                 f.setTotal = true;
                 f.total = rightTotal - 1;
             }),
         false},
        {"total one more",
         with(
             [&](Sm2Form& f)
             {
                 f.setTotal = true;
                 f.total = rightTotal + 1;
             }),
         false},
        {"an empty XML", with([](Sm2Form& f) { f.xml = ""; }), false},
        {"an empty second element", with([](Sm2Form& f) { f.second = ""; }), false},
        {"not XML", with([](Sm2Form& f) { f.xml = "plain text"; }), false},
        {"the last byte missing", Bytes(goodBytes.begin(), goodBytes.end() - 1), false},
        {"m at its limit plus one",
         with(
             [](Sm2Form& f)
             {
                 f.setM = true;
                 f.m = 7;
             }),
         false},
        {"l at its limit plus one",
         with(
             [](Sm2Form& f)
             {
                 f.setL = true;
                 f.l = f.third.size() + 9 + f.second.size() + 1;
             }),
         false},
        {"n to the end of the data",
         with(
             [](Sm2Form& f)
             {
                 f.setN = true;
                 f.n = f.xml.size() + 9 + 6 + 9 + 6;
             }),
         false},
        {"n at 2^64 - 1",
         with(
             [&](Sm2Form& f)
             {
                 f.setN = true;
                 f.n = all;
             }),
         false},
        {"n wrapping 18 + n to 1",
         with(
             [&](Sm2Form& f)
             {
                 f.setN = true;
                 // This is 2^64 - 17, so 18 + n gives 2^64 + 1, which wraps to 1. A check on the
                 // sum alone would find position 1 well inside the data.
                 f.n = all - 16;
             }),
         false},
        {"l at 2^64 - 1",
         with(
             [&](Sm2Form& f)
             {
                 f.setL = true;
                 f.l = all;
             }),
         false},
        {"l wrapping the second tag to the XML",
         with(
             [&](Sm2Form& f)
             {
                 f.setL = true;
                 // This is 2^64 - 31: adding it in 64 bits is the same as going back 31 bytes, so
                 // the next header would be looked for at an earlier position that is inside the
                 // data.
                 f.l = all - 30;
             }),
         false},
        {"m at 2^64 - 1",
         with(
             [&](Sm2Form& f)
             {
                 f.setM = true;
                 f.m = all;
             }),
         false},
        {"a total that matches only modulo 2^64",
         with(
             [&](Sm2Form& f)
             {
                 f.setM = true;
                 // The total should be 27 for three headers plus the three lengths. With this
                 // value the sum is 27 - 21 + 2^64, which wraps to 6, the total set below. Only a
                 // check of the single length against the data can refuse it.
                 f.m = all - 20 - f.xml.size() - f.third.size();
                 f.setTotal = true;
                 f.total = 6;
             }),
         false},
    };
    for (const Case& c : cases)
    {
        Form1801 f;
        EXPECT_EQ(c.valid, ParseForm1801Sm2(c.data.data(), c.data.size(), &f)) << c.what;
    }
    for (size_t n = 0; n < goodBytes.size(); ++n)
        EXPECT_FALSE(ParseForm1801Sm2(goodBytes.data(), n, &form)) << n;
}

namespace
{
// Nothing is escaped: a quotation mark in a value would end the attribute early. The show text is
// passed on as given, so cases can use values other than TRUE and FALSE.
std::string field(const std::string& name, const std::string& value, const std::string& show)
{
    return "<FIELD NAME=\"" + name + "\" VALUE=\"" + value + "\" DISPLAYONSCREEN=\"" + show +
           "\"/>";
}

std::string tradeXml(const std::string& fields)
{
    return std::string(kXml) + "<TRANSACTION><TRADEDATA>" + fields + "</TRADEDATA></TRANSACTION>";
}

// The list for items and emphasised numbers, built here from the layout.
Bytes expectedList(const std::vector<std::string>& items, const std::vector<unsigned>& marked,
                   unsigned char language = 12)
{
    std::string text;
    // The NUL is added as a one-character string, since appending the literal "\0" would add
    // nothing. One more NUL after the last item closes the list and counts in the length.
    for (const std::string& i : items)
        text += i + std::string(1, '\0');
    text.push_back('\0');
    // Four records, each a 2-byte tag, a 2-byte length and a value: the text, one language byte,
    // the numbers at two bytes each, and a fixed last byte. Apart from the text and the numbers
    // this takes 4 + 5 + 4 + 5 = 18 bytes.
    Bytes out = cat({{0x00, 0x01},
                     be16(static_cast<unsigned>(text.size())),
                     B(text),
                     {0x00, 0x02, 0x00, 0x01, language, 0x00, 0x03},
                     be16(static_cast<unsigned>(2 * marked.size()))});
    for (unsigned m : marked)
        out = cat({out, be16(m)});
    return cat({out, {0x00, 0x04, 0x00, 0x01, 0x02}});
}

// Passes lengths with the pointers, so the builder sees the exact bytes of both strings. The
// default language 2052 goes with the language byte 12 that expectedList assumes.
bool list(const std::string& xml, const std::string& second, Bytes* out,
          unsigned long language = 2052)
{
    return BuildDisplayList(reinterpret_cast<const unsigned char*>(xml.data()), xml.size(),
                            reinterpret_cast<const unsigned char*>(second.data()), second.size(),
                            language, out);
}
}  // namespace

TEST(TranFormats, DisplayListOfTheXml)
{
    // Two fields, the first shown and named by the second element: one item,
    // S = len(name) + len(value) + 3, A = 2, number 1.
    Bytes out;
    ASSERT_TRUE(list(tradeXml(field("Amount", "100.00", "TRUE") + field("Fee", "1", "FALSE")),
                     "Amount", &out));
    // The 3 is the colon, the NUL after the item and the NUL that closes the list: Amount:100.00
    // gives 15. The whole list is then 15 + 2 + 18 = 35 bytes.
    const unsigned s = 6 + 6 + 3;
    EXPECT_EQ(expectedList({"Amount:100.00"}, {1}), out);
    EXPECT_EQ(s, (unsigned(out[2]) << 8) | out[3]);
    EXPECT_EQ(s + 2 + 18, out.size());

    // Bytes above 0x7F are negative where char is signed. They must come through the removal of
    // blanks and the upper-case matching unchanged.
    const std::string gbkValue = "\xD5\xC5\xC8\xFD";  // two GBK characters
    struct Case
    {
        const char* what;
        std::string xml, second;
        unsigned long language;
        // One bad field spoils the whole list, even next to a good one. The case with BAD fields
        // outside TRADEDATA relies on this: if they were read, no list would be made.
        bool made;
        std::vector<std::string> items;
        // Numbers follow the order of the displayed items, not of the second element. With the
        // names DC and field B hidden, C is item 2 and D is item 3, giving 2, 3. DC has no
        // separator, so a name counts when it occurs anywhere in that text.
        std::vector<unsigned> marked;
    } cases[] = {
        {"blanks outside quotation marks go, inside them they stay",
         tradeXml("<field  name = \"Payee Name\"\n\tvalue=\"Zhang San\"\r\n displayonscreen = "
                  "\"TRUE\" />"),
         "",
         2052,
         true,
         {"Payee Name:Zhang San"},
         {}},
        {"tabs and line breaks go inside quotation marks too",
         tradeXml(field("A\tcc\nount", "1\r00", "TRUE")),
         "",
         2052,
         true,
         {"Account:100"},
         {}},
        {"tag and attribute names in any case",
         std::string(kXml) + "<tradedata><Field Name=\"x\" Value=\"y\" DisplayOnScreen=\"TRUE\"/>"
                             "</TradeData>",
         "",
         2052,
         true,
         {"x:y"},
         {}},
        {"values keep their case, names are matched in upper case",
         tradeXml(field("Amount", "CNY 1.00", "TRUE") + field("Payee", "Li", "TRUE")),
         "  amount ,\tpayee\r\n",
         2052,
         true,
         {"Amount:CNY 1.00", "Payee:Li"},
         {1, 2}},
        {"numbers count displayed items only",
         tradeXml(field("A", "1", "TRUE") + field("B", "2", "FALSE") + field("C", "3", "TRUE") +
                  field("D", "4", "TRUE")),
         "DC",
         2052,
         true,
         {"A:1", "C:3", "D:4"},
         {2, 3}},
        {"multi-byte values kept",
         tradeXml(field("Name", gbkValue, "TRUE")),
         "",
         2052,
         true,
         {"Name:" + gbkValue},
         {}},
        {"another language", tradeXml(field("A", "1", "TRUE")), "", 1033, true, {"A:1"}, {}},
        {"fields outside TRADEDATA are not read",
         std::string(kXml) + field("X", "9", "BAD") + "<TRADEDATA>" + field("A", "1", "TRUE") +
             "</TRADEDATA>" + field("Y", "9", "BAD"),
         "",
         2052,
         true,
         {"A:1"},
         {}},
        {"DISPLAYONSCREEN in lower case",
         tradeXml(field("A", "1", "true")),
         "",
         2052,
         false,
         {},
         {}},
        {"DISPLAYONSCREEN neither TRUE nor FALSE",
         tradeXml(field("A", "1", "TRUE") + field("B", "2", "YES")),
         "",
         2052,
         false,
         {},
         {}},
        {"no field displayed", tradeXml(field("A", "1", "FALSE")), "", 2052, false, {}, {}},
        {"an element that ends before its NAME",
         tradeXml("<FIELD/>" + field("A", "1", "TRUE")),
         "",
         2052,
         false,
         {},
         {}},
        {"no VALUE",
         tradeXml("<FIELD NAME=\"A\" DISPLAYONSCREEN=\"TRUE\"/>"),
         "",
         2052,
         false,
         {},
         {}},
        {"no DISPLAYONSCREEN",
         tradeXml("<FIELD NAME=\"A\" VALUE=\"1\"/>"),
         "",
         2052,
         false,
         {},
         {}},
        {"no closing quotation mark",
         tradeXml("<FIELD NAME=\"A\" VALUE=\"1\" DISPLAYONSCREEN=\"TRUE/>"),
         "",
         2052,
         false,
         {},
         {}},
        {"no </TRADEDATA>",
         std::string(kXml) + "<TRADEDATA>" + field("A", "1", "TRUE"),
         "",
         2052,
         false,
         {},
         {}},
        {"no <TRADEDATA>",
         std::string(kXml) + field("A", "1", "TRUE") + "</TRADEDATA>",
         "",
         2052,
         false,
         {},
         {}},
        {"no fields at all", tradeXml(""), "", 2052, false, {}, {}},
    };
    for (const Case& c : cases)
    {
        Bytes got;
        ASSERT_EQ(c.made, list(c.xml, c.second, &got, c.language)) << c.what;
        // Language 2052 is expected as 12 and the other one tried, 1033, as 2. A refused list must
        // leave the output empty, so a caller cannot pick up a partial one.
        if (c.made)
            EXPECT_EQ(expectedList(c.items, c.marked, c.language == 2052 ? 12 : 2), got) << c.what;
        else
            EXPECT_TRUE(got.empty()) << c.what;
    }
}

TEST(TranFormats, DisplayListLimits)
{
    // 255 emphasised fields: 254 numbers.
    std::string fields;
    std::vector<std::string> items;
    std::vector<unsigned> marked;
    for (unsigned i = 1; i <= 255; ++i)
    {
        // The X at the end keeps one name from occurring inside another: F1 would be found in F10,
        // but F1X is not found in F10X.
        std::string name = "F" + std::to_string(i) + "X";
        fields += field(name, "v", "TRUE");
        items.push_back(name + ":v");
        // The limit drops the number of the 255th field but not its item, and the call still
        // succeeds. The numbers then take 2 * 254 = 508 bytes.
        if (i <= kMaxEmphasised)
            marked.push_back(i);
    }
    std::string second;
    for (unsigned i = 1; i <= 255; ++i)
        second += "F" + std::to_string(i) + "X,";
    Bytes out;
    ASSERT_TRUE(list(tradeXml(fields), second, &out));
    EXPECT_EQ(expectedList(items, marked), out);

    // S is 16 bits: items of 65535 bytes fit, one more does not.
    const size_t fits = 65535 - (1 + 3);
    ASSERT_TRUE(list(tradeXml(field("N", std::string(fits, 'v'), "TRUE")), "", &out));
    EXPECT_EQ(0xFF, out[2]);
    EXPECT_EQ(0xFF, out[3]);
    EXPECT_EQ(65535U + 18, out.size());
    // One byte more would need 65536, which 16 bits would store as 0. The output still holds the
    // list made before, so finding it empty shows that a refusal clears it.
    EXPECT_FALSE(list(tradeXml(field("N", std::string(fits + 1, 'v'), "TRUE")), "", &out));
    EXPECT_TRUE(out.empty());
}

namespace
{
// What the key does with an SM3 package: the chaining value, the tail and the
// total length give the digest of Z || hashed part.
Bytes completeSm3(const Bytes& state, const Bytes& tail, uint64_t total)
{
    sm3_context c;
    sm3_init(&c);
    sm3_starts(&c);
    // sm3_starts has set the initial value, which is replaced here by the chaining value from the
    // package, eight words with the high byte first. This must come before the tail is added.
    for (int i = 0; i < 8; ++i)
        c.state[i] = (uint32_t(state[4 * i]) << 24) | (uint32_t(state[4 * i + 1]) << 16) |
                     (uint32_t(state[4 * i + 2]) << 8) | state[4 * i + 3];
    // The bytes already folded into the chaining value. This must be a multiple of 64, as a
    // chaining value exists only between blocks: a total of 129 with a tail of 1 gives 128. The
    // count is restored because SM3 padding includes the full message length.
    const uint64_t covered = total - tail.size();
    c.total[0] = static_cast<uint32_t>(covered);
    c.total[1] = static_cast<uint32_t>(covered >> 32);
    sm3_update(&c, tail.data(), tail.size());
    Bytes e(32);
    sm3_finish(&c, e.data());
    sm3_free(&c);
    return e;
}

Bytes sm2Blob(EVP_PKEY* key)
{
    Bytes pub = cryptotest::opensslPublic(key);  // 04 || X || Y
    _SM2PUBLICKEYBLOB blob;
    // The coordinates are right-aligned in their larger fields: 32 zero bytes, then the 32 bytes
    // of the key. Clearing the blob first supplies those zeros and leaves no undefined bytes in
    // the copy returned.
    memset(&blob, 0, sizeof blob);
    blob.BitLen = 256;
    memcpy(blob.XCoordinate + 32, pub.data() + 1, 32);
    memcpy(blob.YCoordinate + 32, pub.data() + 33, 32);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(&blob);
    return Bytes(p, p + sizeof blob);
}

// The hash id picks the form as well as the digest: SM3 data is parsed as the SM2 form, everything
// else as the RSA form. The parsed form is passed along with the same data it was parsed from.
// Only SM3 needs the key blob.
bool package(unsigned long hashId, bool utf8, const Bytes& data, const Bytes* blob, Bytes* out)
{
    Form1801 form;
    bool parsed = hashId == TQ_ALG_SM3 ? ParseForm1801Sm2(data.data(), data.size(), &form)
                                       : ParseForm1801Rsa(data.data(), data.size(), &form);
    EXPECT_TRUE(parsed);
    SoftAlgDigester digests = softAlg();
    return BuildCardPackage(hashId, utf8, data.data(), data.size(), form,
                            blob ? blob->data() : nullptr, digests, out);
}
}  // namespace

TEST(TranFormats, PackageForRsaKeys)
{
    RsaForm f;
    f.xml = tradeXml(field("Amount", "100.00", "TRUE"));
    f.second = "Amount";
    const Bytes data = f.build();
    struct Case
    {
        // The plain and the signature id of a hash must give the same digest. The flag changes
        // only the first block, 2000 for UTF-8 and 1000 otherwise.
        unsigned long hashId;
        const char* digest;
        bool utf8;
    } cases[] = {
        {TQ_ALG_SHA1, "SHA1", false},     {TQ_ALG_SIG_SHA1, "SHA1", true},
        {TQ_ALG_SHA256, "SHA256", false}, {TQ_ALG_SIG_SHA256, "SHA256", false},
        {TQ_ALG_SHA384, "SHA384", true},  {TQ_ALG_SIG_SHA384, "SHA384", false},
        {TQ_ALG_SHA512, "SHA512", false}, {TQ_ALG_SIG_SHA512, "SHA512", false},
        {TQ_ALG_MD5, "MD5", false},
    };
    for (const Case& c : cases)
    {
        Bytes out;
        ASSERT_TRUE(package(c.hashId, c.utf8, data, nullptr, &out)) << c.hashId;
        // The digest covers the whole form, including the second element, which the SM2 package
        // leaves out of its hash.
        const Bytes h = opensslDigest(c.digest, data);
        // The second block's length counts the inner tag and length, 6 bytes, plus the digest: 26
        // for SHA-1. The fixed parts are 16 + 18 + 12 = 46, so SHA-1 with the second element
        // Amount gives 46 + 20 + 6 = 72.
        const Bytes want = cat({B(std::string("02") + "0000000004" + (c.utf8 ? "2000" : "1000")),
                                B("01" + dec(6 + h.size(), 10) + "12" + dec(h.size(), 4)), h,
                                B("00" + dec(f.second.size(), 10) + f.second)});
        EXPECT_EQ(cryptotest::toHex(want), cryptotest::toHex(out)) << c.hashId;
        EXPECT_EQ(46 + h.size() + f.second.size(), out.size()) << c.hashId;
    }
    // Hash id 8 has no digest: no package.
    Bytes out = B("x");
    EXPECT_FALSE(package(TQ_ALG_HASH8, false, data, nullptr, &out));
    EXPECT_TRUE(out.empty());
}

TEST(TranFormats, PackageForSm2KeysCompletesToTheSignedDigest)
{
    cryptotest::Pkey key = cryptotest::opensslSm2Generate();
    ASSERT_TRUE(key);
    const Bytes blob = sm2Blob(key.get());

    // Hashed part = the data without the second element: 36 + n + l bytes.
    // n + l = 60 makes Z || hashed part 128 bytes, two whole blocks.
    struct Case
    {
        // The tails of these cases are 0, 0, 1, 11, 29 and 4 bytes, so both package shapes occur.
        // For the third, 36 + 61 = 97 hashed bytes plus 32 for Z make 129, one more than two
        // blocks.
        size_t xmlLen, third, second;
    } cases[] = {{60, 0, 6}, {60, 64, 100}, {61, 0, 6}, {0, 0, 1}, {200, 17, 3000}, {123, 5, 7}};
    for (const Case& c : cases)
    {
        Sm2Form f;
        // The XML marks take 7 bytes and the rest is filled up. The condition stops the unsigned
        // subtraction from wrapping for 0, which therefore gives 7 bytes and not an empty XML.
        f.xml = "<?xml?>" + std::string(c.xmlLen > 7 ? c.xmlLen - 7 : 0, 'x');
        f.third = std::string(c.third, 't');
        f.second = std::string(c.second, 'S');
        const Bytes data = f.build();
        const size_t hashed = data.size() - f.second.size();
        // Z is 32 bytes and comes first, so it shifts the block boundary. The smallest message
        // here is 32 + 43 = 75 bytes, so Z lies wholly in the first block and the tail consists of
        // data bytes alone.
        const size_t tail = (32 + hashed) % 64;

        Bytes out;
        ASSERT_TRUE(package(TQ_ALG_SM3, false, data, &blob, &out)) << hashed;
        // The total length takes 10 bytes and the chaining value 6 + 32, making 48. A tail adds
        // its own 6-byte header and its bytes; without one the whole field is left out, not
        // written with length 0.
        const size_t block01 = tail ? 22 + 32 + tail : 16 + 32;
        ASSERT_EQ((tail ? 62 + 32 + tail : 56 + 32) + f.second.size(), out.size()) << hashed;
        const std::string text = S(out);
        EXPECT_EQ("02" + dec(4, 10) + "1000" + "01" + dec(block01, 10) + "110004",
                  text.substr(0, 34));
        // Four binary bytes, high byte first, not decimal digits like the lengths around them.
        // They count Z as well as the hashed part. The upper two are zero because these messages
        // stay far below 65536 bytes.
        const Bytes total(out.begin() + 34, out.begin() + 38);
        EXPECT_EQ(cryptotest::toHex(cat({{0, 0}, be16(static_cast<unsigned>(32 + hashed))})),
                  cryptotest::toHex(total));
        EXPECT_EQ("120032", text.substr(38, 6));
        const Bytes state(out.begin() + 44, out.begin() + 76);
        Bytes tailBytes;
        // The text up to here has fixed length: 16 for the first block, 12 for the next header, 10
        // for the total and 38 for the chaining value. From here the position depends on the tail.
        size_t at = 76;
        if (tail)
        {
            EXPECT_EQ("13" + dec(tail, 4), text.substr(at, 6));
            tailBytes.assign(out.begin() + at + 6, out.begin() + at + 6 + tail);
            EXPECT_EQ(Bytes(data.begin() + hashed - tail, data.begin() + hashed), tailBytes);
            at += 6 + tail;
        }
        // The comparison runs to the end of the package, so it also shows that nothing follows the
        // second element.
        EXPECT_EQ("00" + dec(f.second.size(), 10) + f.second, text.substr(at)) << hashed;

        // The key's digest, signed by OpenSSL, verifies as SM2 with SM3 over
        // Z (default id) and the hashed part.
        const Bytes e = completeSm3(state, tailBytes, 32 + hashed);
        const Bytes sig = cryptotest::opensslSignDigest(key.get(), e);
        ASSERT_FALSE(sig.empty());
        EXPECT_TRUE(cryptotest::opensslVerifyMessage(
            key.get(), Bytes(data.begin(), data.begin() + hashed), sig, "1234567812345678"))
            << hashed;
    }

    // No public key, no package.
    Sm2Form f;
    const Bytes data = f.build();
    Bytes out;
    EXPECT_FALSE(package(TQ_ALG_SM3, false, data, nullptr, &out));
}
