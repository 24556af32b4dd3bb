// The request reader and the reply writer, with JsonCpp as the peer: what the
// reader takes out of a request, and that JsonCpp reads every reply back to
// the characters the writer was given.
#include <gtest/gtest.h>

#include <json/json.h>

#include <random>
#include <string>

#include "BankReply.h"
#include "BankRequest.h"
#include "Utf8Reference.h"

using kfbmsg::ParamArray;
using kfbmsg::Request;

namespace
{
// Copies by iterator range instead of through a C string, so a NUL inside the secret survives and
// the comparison sees its full length.
std::string Text(const kfbmsg::SecretText& s)
{
    return std::string(s.begin(), s.end());
}

// Passes the pointer and the full size, so bytes after a NUL reach the reader too; where the text
// ends is left for the reader to decide.
bool Read(const std::string& text, Request* r)
{
    return kfbmsg::ReadRequest(text.data(), text.size(), r);
}

// A JSON string literal's body read by JsonCpp.
bool JsonCppString(const std::string& body, std::string* out)
{
    // The body must already be escaped, since it is only put between quotes: a bare quote inside
    // it would close the literal early and the parse would fail. On failure `out` is left
    // untouched.
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> reader(b.newCharReader());
    std::string doc = "\"" + body + "\"";
    Json::Value v;
    if (!reader->parse(doc.data(), doc.data() + doc.size(), &v, nullptr) || !v.isString())
        return false;
    *out = v.asString();
    return true;
}

}  // namespace

TEST(BankRequest, TheMethodAndTheParamText)
{
    // `object` is the value expected back from the reader; the other columns are the expected
    // fields of the Request. They are compared even when the read is refused, so a refused text
    // must leave both names and both flags unset: the row with "Method" twice expects an empty
    // method, not "x" or "y".
    struct Case
    {
        std::string text;
        bool object, hasMethod, methodIsString;
        std::string method;
        bool hasParam, paramIsString;
        std::string param;
    } cases[] = {
        {R"({"Method":"checkDriver"})", true, true, true, "checkDriver", false, false, ""},
        {R"({"Method":"checkDriver|x|y"})", true, true, true, "checkDriver", false, false, ""},
        {R"({"Method":"|checkDriver"})", true, true, true, "", false, false, ""},
        {R"({"Method":""})", true, true, true, "", false, false, ""},
        {R"( { "Param" : "[\"a\\\"b\"]" , "Method" : "x" } )", true, true, true, "x", true, true,
         R"(["a\"b"])"},
        {R"({"Method":"x","Param":"\u4e2d\ud83d\ude00\n"})", true, true, true, "x", true, true,
         "\xe4\xb8\xad\xf0\x9f\x98\x80\n"},
        {R"({"Method":1})", true, true, false, "", false, false, ""},
        {R"({"Method":{"a":1}})", true, true, false, "", false, false, ""},
        {R"({"Method":"x","Param":["a"]})", true, true, true, "x", true, false, ""},
        {R"({"Method":"x","Param":7})", true, true, true, "x", true, false, ""},
        {R"({"method":"x"})", true, false, false, "", false, false, ""},
        {R"({})", true, false, false, "", false, false, ""},
        {R"([1])", false, false, false, "", false, false, ""},
        {R"(1)", false, false, false, "", false, false, ""},
        {R"("Method")", false, false, false, "", false, false, ""},
        {R"({"Method":"x"} {"Method":"y"})", false, false, false, "", false, false, ""},
        {R"({"Method":"x","Method":"y"})", false, false, false, "", false, false, ""},
        {R"({"Method":"x",})", false, false, false, "", false, false, ""},
        {R"({"Method":"x" /* c */})", false, false, false, "", false, false, ""},
        {R"({"Method":"x","Param":"\ud800"})", false, false, false, "", false, false, ""},
        {R"({"Method":"x","Param":"abc)", false, false, false, "", false, false, ""},
        {"", false, false, false, "", false, false, ""},
    };
    for (const Case& c : cases)
    {
        Request r;
        EXPECT_EQ(Read(c.text, &r), c.object) << c.text;
        EXPECT_EQ(r.hasMethod, c.hasMethod) << c.text;
        EXPECT_EQ(r.methodIsString, c.methodIsString) << c.text;
        EXPECT_EQ(r.method, c.method) << c.text;
        EXPECT_EQ(r.hasParam, c.hasParam) << c.text;
        EXPECT_EQ(r.paramIsString, c.paramIsString) << c.text;
        EXPECT_EQ(Text(r.param), c.param) << c.text;
    }
}

TEST(BankRequest, TheTextEndsAtItsFirstNul)
{
    // The length is given because the constructor would otherwise stop at the NUL: 24 bytes of
    // JSON, the NUL and 7 bytes of garbage make 32. Changing the literal means recounting it.
    std::string text("{\"Method\":\"checkDriver\"}\0garbage", 32);
    Request r;
    ASSERT_TRUE(Read(text, &r));
    EXPECT_EQ(r.method, "checkDriver");
}

TEST(BankRequest, NestingAnyDepthIsRefusedWithoutAThrow)
{
    // The depths lie on both sides of 256 but not next to it, so the exact limit isn't pinned
    // here. The last one is deep enough to exhaust the stack of a parser that recurses without a
    // bound. An exception escaping either reader would fail the test.
    for (size_t depth : {200u, 300u, 100000u})
    {
        std::string deep = std::string(depth, '[') + std::string(depth, ']');
        Request r;
        // The nested value sits inside an object, one level deeper than the bare array given to
        // ReadParamArray below.
        bool object = Read("{\"Method\":\"x\",\"a\":" + deep + "}", &r);
        EXPECT_EQ(object, depth < 256) << depth;
        kfbmsg::SecretText param(deep.begin(), deep.end());
        ParamArray a;
        EXPECT_EQ(kfbmsg::ReadParamArray(param, 0, &a), depth < 256) << depth;
    }
}

TEST(BankRequest, SecretElementsNeverReachTheReader)
{
    struct Case
    {
        std::string param;
        // Bit i marks element i as secret: 6 is binary 110, so elements 1 and 2 are secret and
        // element 0 is not.
        unsigned long mask;
        bool array;
        size_t size;
        std::vector<std::string> secrets;  // by index, "-" for no string
    } cases[] = {
        {R"(["sn","old\"1","new\\2"])", 6, true, 3, {"-", "old\"1", "new\\2"}},
        {R"(["1234"])", 1, true, 1, {"1234"}},
        {R"([ "a" , 5 , ["x"] ])", 7, true, 3, {"a", "-", "-"}},
        {R"([])", 1, true, 0, {"-"}},
        {R"(["a",)", 1, false, 0, {}},
        {R"({"a":"b"})", 1, false, 0, {}},
        {R"("[\"a\"]")", 1, false, 0, {}},
    };
    for (const Case& c : cases)
    {
        kfbmsg::SecretText param(c.param.begin(), c.param.end());
        ParamArray a;
        // Asserted, not expected, because the checks below read `a`, which means nothing when the
        // result differs from the one foretold.
        ASSERT_EQ(kfbmsg::ReadParamArray(param, c.mask, &a), c.array) << c.param;
        if (!c.array)
            continue;
        EXPECT_EQ(a.values.size(), c.size) << c.param;
        // Runs over the expected secrets, not over the array's size, so the row with the empty
        // array still checks that place 0 holds no secret.
        for (size_t i = 0; i < c.secrets.size(); ++i)
        {
            // The dash covers two situations: an element whose bit is clear, such as "sn" under
            // mask 6, and a marked element that isn't a string, such as 5 under mask 7.
            if (c.secrets[i] == "-")
            {
                EXPECT_FALSE(a.secretIsString[i]) << c.param << " " << i;
                continue;
            }
            EXPECT_TRUE(a.secretIsString[i]) << c.param << " " << i;
            EXPECT_EQ(Text(a.secrets[i]), c.secrets[i]);
            // The reader saw an empty text in its place.
            EXPECT_EQ(a.values[static_cast<Json::ArrayIndex>(i)].asString(), "");
        }
        // Secret places that held no string are numbers to the reader now.
        for (size_t i = 0; i < c.size && i < 3; ++i)
        {
            // Under mask 7 the third row has 5 and ["x"] in marked places; both must show up as
            // numbers, so even the nested "x" is gone from the parsed values.
            if (((c.mask >> i) & 1) && !a.secretIsString[i])
            {
                EXPECT_TRUE(a.values[static_cast<Json::ArrayIndex>(i)].isNumeric());
            }
        }
    }
}

TEST(BankReply, TheFormatAndMemberOrder)
{
    // The last argument is the byte count of the data, so the data needs no terminator and 0 gives
    // an empty string.
    EXPECT_EQ(kfbmsg::ReplyText("checkDriver", 0, "1", 1),
              R"({"Method":"checkDriver","error":0,"data":"1"})");
    EXPECT_EQ(kfbmsg::ReplyText("", 268435457, "", 0),
              R"({"Method":"","error":268435457,"data":""})");
    EXPECT_EQ(kfbmsg::ReplyText("x", -201, "a\"b\\c\x01\x1f\n\t", 9),
              R"({"Method":"x","error":-201,"data":"a\"b\\c\u0001\u001f\n\t"})");
}

TEST(BankReply, JsonCppReadsEveryReplyBackToTheSameCharacters)
{
    // After the well-formed texts come malformed UTF-8 sequences: bytes that can't start a
    // character, overlong forms, an encoded surrogate, a value above U+10FFFF and two sequences
    // cut short. The writer must still yield a body that parses.
    std::vector<std::string> fixed = {"",
                                      "plain",
                                      "\xe4\xb8\xad\xe6\x96\x87",
                                      "\xf0\x9f\x98\x80",
                                      "\xff\xfe\x80",
                                      "\xc0\xaf",
                                      "\xe0\x80\xaf",
                                      "\xed\xa0\x80",
                                      "\xf4\x90\x80\x80",
                                      "\xf0\x9f\x98",
                                      "\xe4\xb8",
                                      std::string("\0\x7f", 2),
                                      "\"\\/\b\f\r"};
    // The fixed seed gives the same inputs on every run, so a failure can be reproduced.
    std::mt19937 gen(49);
    for (int i = 0; i < 2000; ++i)
    {
        std::string s(gen() % 40, '\0');
        // About a quarter of the bytes are drawn from 0xE0 to 0xF4, the lead bytes of three and
        // four byte sequences, since evenly spread bytes would seldom come near valid multibyte
        // text.
        for (char& c : s)
            c = static_cast<char>(gen() % 4 == 0 ? 0xE0 + gen() % 21 : gen() % 256);
        fixed.push_back(s);
    }
    for (const std::string& s : fixed)
    {
        std::string body;
        kfbmsg::AppendEscaped(s.data(), s.size(), &body);
        std::string back;
        ASSERT_TRUE(JsonCppString(body, &back)) << body;
        // The comparison is with the reference's rendering of the input, not with the raw bytes,
        // because malformed input can't come back unchanged as characters.
        EXPECT_EQ(back, tqtest::ReplyCharacters(s)) << body;
        // The unsigned type matters: as a signed char, bytes from 0x80 up would be negative and
        // fail the comparison. Checking bytes directly also catches a raw control character that a
        // lenient parser would accept.
        for (unsigned char c : body)
            EXPECT_GE(c, 0x20) << body;
    }
}
