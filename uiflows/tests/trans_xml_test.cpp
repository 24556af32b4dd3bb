// The transaction-data XML check: the structure table, the byte bound, the
// display language, and the depth scan that keeps TinyXML's recursion off
// deep documents (checked against the depth of TinyXML's own tree, and on a
// thread with a 1 MB stack).
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tinyxml.h>

#include "TQResultCodes.h"
#include "TransDataXml.h"

namespace
{
// Declares UTF-8, which sets how TinyXML reads the bytes above 0x7F. Rows that need another
// encoding, or none, write their own opening instead of calling doc().
const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
// Holds exactly one D, as the structure check demands of every I. A V is looser: the table below
// accepts one without a D.
const std::string kI = "<I><D>Amount</D></I>";
const std::string kV = "<V><D>100.00</D></V>";

// Inserts the inner text as it stands, without escaping, so callers can nest elements or pass
// deliberately broken markup.
std::string element(const std::string& name, const std::string& inner)
{
    return "<" + name + ">" + inner + "</" + name + ">";
}
std::string repeat(const std::string& s, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}
// A group of 3 "I" and 4 "V".
std::string group(const std::string& name = "S")
{
    return element(name, repeat(kI, 3) + repeat(kV, 4));
}
std::string doc(const std::string& groups)
{
    return kDecl + element("R", groups);
}
// Builds the opening and closing tags in step, so the result is balanced for any n: 2 gives
// <a><a></a></a>, and 0 gives an empty string. All the elements share one name, so the closing
// half needs no reversing.
std::string nested(size_t n)
{
    std::string open, close;
    for (size_t i = 0; i < n; ++i)
    {
        open += "<a>";
        close += "</a>";
    }
    return open + close;
}

// Passes the exact byte count without the terminator. An embedded NUL would still be counted in
// the length, so it is left to the parser to stop there.
unsigned long check(const std::string& text)
{
    return TQParseTransData(text.c_str(), static_cast<unsigned long>(text.size()));
}

// The depth of TinyXML's tree, walked without recursion.
size_t treeDepth(const TiXmlNode* top)
{
    // The document node starts at depth 0 and is not counted itself, so a lone root element gives
    // 1 and a document without elements gives 0. The explicit stack lets this walk cope with any
    // depth the tree has.
    size_t deepest = 0;
    std::vector<std::pair<const TiXmlNode*, size_t>> todo = {{top, 0}};
    while (!todo.empty())
    {
        // The pair is copied out, not bound by reference: pop_back() destroys the stored entry,
        // and the later push_back() may move the storage.
        auto [n, d] = todo.back();
        todo.pop_back();
        // Text, comments, declarations and unknown nodes are siblings here too, but only elements
        // add a level or are descended into.
        for (const TiXmlNode* c = n->FirstChild(); c != nullptr; c = c->NextSibling())
            if (c->ToElement() != nullptr)
            {
                deepest = std::max(deepest, d + 1);
                todo.push_back({c, d + 1});
            }
    }
    return deepest;
}
}  // namespace

TEST(TransXml, TheStructureTable)
{
    struct Row
    {
        const char* what;
        std::string text;
        unsigned long result;
    };
    const std::string iNoD = "<I/>";
    const std::string iTwoD = "<I><D/><D/></I>";
    const std::vector<Row> rows = {
        {"one group S of 3 I and 4 V", doc(group()), 0},
        {"the same group named T: no group S", doc(group("T")), TQ_ERROR_FAILED},
        {"only 2 I", doc(element("S", repeat(kI, 2) + repeat(kV, 4))), TQ_ERROR_FAILED},
        {"4 I", doc(element("S", repeat(kI, 4) + repeat(kV, 4))), TQ_ERROR_FAILED},
        {"3 V", doc(element("S", repeat(kI, 3) + repeat(kV, 3))), TQ_ERROR_FAILED},
        {"5 V", doc(element("S", repeat(kI, 3) + repeat(kV, 5))), TQ_ERROR_FAILED},
        {"a V with two D", doc(element("S", repeat(kI, 3) + repeat(kV, 3) + "<V><D/><D/></V>")),
         TQ_ERROR_FAILED},
        {"a V without D", doc(element("S", repeat(kI, 3) + repeat(kV, 3) + "<V/>")), 0},
        {"an I without D", doc(element("S", repeat(kI, 2) + iNoD + repeat(kV, 4))),
         TQ_ERROR_FAILED},
        {"an I with two D", doc(element("S", repeat(kI, 2) + iTwoD + repeat(kV, 4))),
         TQ_ERROR_FAILED},
        {"an I whose D has children, other children beside it",
         doc(element("S", repeat(kI, 2) + "<I><X/><D><E/></D>t</I>" + repeat(kV, 4))), 0},
        {"I and V in any order", doc(element("S", kV + kI + kV + kI + kV + kI + kV)), 0},
        {"text and attributes are not looked at",
         kDecl + "<R id=\"7\"> x <S a='1'>y" + repeat(kI, 3) + repeat(kV, 4) + "</S></R>", 0},
        {"a group whose first child is X: accepted at once", doc(element("T", "<X/>")), 0},
        {"X after a failing count in the same group", doc(element("S", repeat(kI, 2) + "<X/>")), 0},
        {"X in a later group after a valid one", doc(group("T") + element("U", "<X/>")), 0},
        {"a valid S, then a failing group", doc(group() + element("T", kI)), TQ_ERROR_FAILED},
        {"a failing group, then a valid S", doc(element("T", kI) + group()), TQ_ERROR_FAILED},
        {"S among other valid groups", doc(group("T") + group() + group("U")), 0},
        {"a root without groups", doc(""), TQ_ERROR_FAILED},
        {"a root of any name", element("Q", group()), 0},
        {"without a declaration, a byte-order mark", "\xEF\xBB\xBF" + element("R", group()), 0},
        {"a declared GBK text",
         "<?xml version=\"1.0\" encoding=\"GBK\"?><R>\xD6\xD0" + group() + "</R>", 0},
        {"Chinese text in UTF-8", doc("中文" + group()), 0},
        {"not XML", "amount=100", TQ_ERROR_FAILED},
        {"empty", "", TQ_ERROR_FAILED},
        {"white space only", " \n\t", TQ_ERROR_FAILED},
        {"cut short (no end tag of the root)", kDecl + "<R>" + group(), TQ_ERROR_FAILED},
        {"an end tag that does not match", kDecl + "<R>" + group() + "</Q>", TQ_ERROR_FAILED},
        {"markup in a comment and in CDATA is not structure",
         doc("<!-- <S><I/></S> -->" +
             element("S", "<![CDATA[<X/>]]>" + repeat(kI, 3) + repeat(kV, 4))),
         0},
    };
    for (const Row& r : rows)
    {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(check(r.text), r.result);
        // The same text is passed again with a length 5 bytes too large. The result must not
        // change, which holds only if reading stops at the terminator and not at the given length.
        EXPECT_EQ(TQParseTransData(r.text.c_str(), static_cast<unsigned long>(r.text.size() + 5)),
                  r.result)
            << "a length beyond the terminator";
    }
}

// At most len bytes are read: a document whose end lies beyond them is cut
// short; a NUL before len ends the text there.
TEST(TransXml, AtMostLenBytesAreRead)
{
    const std::string whole = doc(group());
    EXPECT_EQ(TQParseTransData(whole.c_str(), static_cast<unsigned long>(whole.size())), 0u);
    // One byte less drops the final '>' of the root's end tag, so the smallest possible cut
    // already makes the document incomplete.
    EXPECT_EQ(TQParseTransData(whole.c_str(), static_cast<unsigned long>(whole.size() - 1)),
              TQ_ERROR_FAILED);
    EXPECT_EQ(TQParseTransData(whole.c_str(), 0), TQ_ERROR_FAILED);
    EXPECT_EQ(TQParseTransData(nullptr, 100), TQ_ERROR_FAILED);
    // Not terminated at all: nothing past len is read (the byte after is not
    // readable memory of the text).
    std::vector<char> bare(whole.begin(), whole.end());
    // The vector holds no NUL, so the parser cannot rely on one and must take the end from the
    // length alone.
    EXPECT_EQ(TQParseTransData(bare.data(), static_cast<unsigned long>(bare.size())), 0u);
    // The NUL is added as a one-character string because appending the literal "\0" would add
    // nothing. The bytes after it are malformed markup that lies within the given length, so a
    // result of 0 shows that they were ignored.
    const std::string withNul = whole + std::string(1, '\0') + "<garbage";
    EXPECT_EQ(TQParseTransData(withNul.data(), static_cast<unsigned long>(withNul.size())), 0u);
}

TEST(TransXml, TheDisplayLanguage)
{
    struct Row
    {
        const char* what;
        std::string text;
        unsigned long result;
        unsigned long lang;  // 99: unchanged
    };
    // The match on the value is exact: zh gives 2052, en gives 2057, and anything else that is
    // present, even empty, gives 3. A missing attribute is still a success but leaves the output
    // alone, so a caller must set its own default first. The groups are not checked here, only
    // that the root is R.
    const std::vector<Row> rows = {
        {"zh", "<R xml:lang=\"zh\"/>", 0, 2052},
        {"en", "<R xml:lang=\"en\"><S/></R>", 0, 2057},
        {"another value", "<R xml:lang=\"fr\"/>", 0, 3},
        {"an empty value", "<R xml:lang=\"\"/>", 0, 3},
        {"zh-CN is another value", "<R xml:lang=\"zh-CN\"/>", 0, 3},
        {"no attribute: unchanged", "<R lang=\"zh\"/>", 0, 99},
        {"another root", "<T xml:lang=\"zh\"/>", TQ_ERROR_FAILED, 99},
        {"not XML", "zh", TQ_ERROR_FAILED, 99},
    };
    for (const Row& r : rows)
    {
        SCOPED_TRACE(r.what);
        // 99 is none of the values the function writes, so finding it afterwards proves the output
        // was not touched.
        unsigned long lang = 99;
        EXPECT_EQ(TQGetTransDataDisplayLang(r.text.c_str(),
                                            static_cast<unsigned long>(r.text.size()), &lang),
                  r.result);
        EXPECT_EQ(lang, r.lang);
    }
    // 18 is the full length of this text, so the null output pointer is the only reason left for
    // the failure.
    EXPECT_EQ(TQGetTransDataDisplayLang("<R xml:lang=\"zh\"/>", 18, nullptr), TQ_ERROR_FAILED);
    unsigned long lang = 99;
    EXPECT_EQ(TQGetTransDataDisplayLang(nullptr, 18, &lang), TQ_ERROR_FAILED);
}

// The scan's depth is the depth of TinyXML's own tree, through the forms
// where markup stands in attribute values, comments, CDATA, entities and
// unknown nodes.
TEST(TransXml, TheScanFollowsTinyXml)
{
    struct Row
    {
        const char* what;
        std::string text;
        size_t depth;
    };
    // Each depth is one that a naive scan would miss. In the second row, taking the "/>" inside
    // the value as the end of R would put S at level 1 and give 1, not 2. In the comment row,
    // counting a, b and c under R would give 4, not 2. With two top-level elements the result is
    // the deepest branch, Q, S, T, U, and not a sum.
    const std::vector<Row> rows = {
        {"plain", "<R><S><T/></S></R>", 3},
        {"an end of an empty element in a value", "<R a=\"/>\"><S/></R>", 2},
        {"an end tag in a value", "<R a='</R>'><S><T/></S></R>", 3},
        {"a quote of the other kind in a value", "<R a=\"'\" b='\"'><S/></R>", 2},
        {"an unquoted value", "<R a=b c=d><S/></R>", 2},
        {"markup in a comment", "<R><!-- <a><b><c> --><S/></R>", 2},
        {"an end tag in a comment", "<R><S><!-- </S></R> --><T/></S></R>", 3},
        {"markup in CDATA", "<R><![CDATA[<a><b>]]><S/></R>", 2},
        {"an end tag in CDATA", "<R><S><![CDATA[</S>]]><T/></S></R>", 3},
        {"entities for the markup characters", "<R>&#x3C;&#60;&lt;<S a=\"&quot;&#34;\"/></R>", 2},
        {"a plain ampersand, an unknown entity, a bare &#", "<R>a & b &c; <S/></R>&#", 2},
        {"a declaration and one inside an element",
         "<?xml version=\"1.0\"?><R><?xml version='1.0'?><S/></R>", 2},
        {"a document type and a processing instruction", "<!DOCTYPE R><?pi x?><R><S/></R>", 2},
        {"unknown nodes inside", "<R><!ENTITY x><?pi a><1a><S/></R>", 2},
        {"an end tag at the top is an unknown node", "</x><R><S/></R>", 2},
        {"two top-level elements", "<R><S/></R><Q><S><T><U/></T></S></Q>", 4},
        {"end tags with white space", "<R><S></S ></R\n>", 2},
        {"a byte-order mark", "\xEF\xBB\xBF<R><S/></R>", 2},
        {"byte-order marks as white space in UTF-8",
         "\xEF\xBB\xBF<R>\xEF\xBB\xBF<S\xEF\xBB\xBF/></R>", 2},
        {"Chinese text and names in UTF-8", kDecl + "<R>中文<名>文</名></R>", 2},
        {"a declared GBK text (byte by byte)",
         "<?xml version=\"1.0\" encoding=\"GBK\"?><R>\xD6\xD0<S a=\"\xB9\xFA\"/></R>", 2},
        {"a name beginning with 0x7F or a high byte", "<R><\x7F/><\xC3\xA4/></R>", 2},
        {"a transaction", doc(group()), 4},
    };
    for (const Row& r : rows)
    {
        SCOPED_TRACE(r.what);
        size_t depth = 0;
        // The limit of 100 is far above every row, so a failure here means the scan lost its way
        // in the markup and not that the text was too deep.
        EXPECT_TRUE(tqflows::transXmlDepth(r.text.c_str(), 100, &depth));
        EXPECT_EQ(depth, r.depth);
        TiXmlDocument tiny;
        tiny.Parse(r.text.c_str(), nullptr, TIXML_DEFAULT_ENCODING);
        // After an error TinyXML's tree may be only partly built, and comparing its depth would
        // then prove nothing.
        EXPECT_FALSE(tiny.Error()) << tiny.ErrorDesc();
        EXPECT_EQ(treeDepth(&tiny), r.depth);
    }
}

// Texts TinyXML reads in ways the scan does not follow (a UTF-8 lead byte
// that swallows markup, a numeric entity that spans other characters, an
// entity in the declared encoding), and texts TinyXML does not take whole:
// refused.
TEST(TransXml, TheScanRefusesWhatItDoesNotFollow)
{
    // In the first row 0xE0 announces a three-byte character, so a reader that trusts it takes
    // "</" as part of that character and sees no end tag, while a byte-wise scan does. 0xF0
    // swallows the quotes in the same way. In the declaration, &#85; stands for 'U', so the
    // encoding reads UTF-8 only once the entity is decoded. The rows from "<R><S>" on are
    // unfinished, mismatched or empty.
    const std::vector<std::string> texts = {
        kDecl + "<R>\xE0</S><S/></R>",
        kDecl + "<R a=\"\xF0\"\"/>",
        kDecl + "<R>\x80<S/></R>",
        kDecl + "<R>\xC0\xAF<S/></R>",
        "<R>&#x1x2;<S/></R>",
        "<R>&#1#2;<S/></R>",
        "<R>&#x<x1;<S/></R>",
        "<R>&#12</R>",
        "<?xml version=\"1.0\" encoding=\"&#85;TF-8\"?><R/>",
        "<R><S>",
        "<R a=\"1\"",
        "<R a=1\"/>",
        "<R></S>",
        "<R/><![CDATA[x",
        "",
    };
    for (const std::string& t : texts)
    {
        SCOPED_TRACE(t);
        size_t depth = 0;
        EXPECT_FALSE(tqflows::transXmlDepth(t.c_str(), 100, &depth));
        // The full check must refuse these texts too, not only the scan on its own.
        EXPECT_EQ(check(t), TQ_ERROR_FAILED);
    }
}

TEST(TransXml, SixteenLevelsAreTakenSeventeenAreNot)
{
    // Root, group, I and D make 4; the D holds the rest.
    auto transaction = [](size_t depth)
    {
        // The depth must be at least 4, since the subtraction is unsigned and would wrap. For 16,
        // nested(12) goes into the D of the third I; the counts of I, V and D stay valid, so only
        // the depth can decide the result.
        return doc(element(
            "S", repeat(kI, 2) + "<I><D>" + nested(depth - 4) + "</D></I>" + repeat(kV, 4)));
    };
    size_t depth = 0;
    // The limit is inclusive: a depth equal to it passes.
    EXPECT_TRUE(tqflows::transXmlDepth(transaction(16).c_str(), 16, &depth));
    EXPECT_EQ(depth, 16u);
    EXPECT_EQ(check(transaction(16)), 0u);
    EXPECT_FALSE(tqflows::transXmlDepth(transaction(17).c_str(), 16, &depth));
    // The depth is written on refusal as well, and shows the first level beyond the limit.
    EXPECT_EQ(depth, 17u);
    EXPECT_EQ(check(transaction(17)), TQ_ERROR_FAILED);
}

namespace
{
// The caller owns this and the thread writes its result into it, so it must live until the thread
// is joined.
struct OnThread
{
    std::string text;
    bool tinyOnly;
    unsigned long result;
};

void* runCheck(void* arg)
{
    OnThread* t = static_cast<OnThread*>(arg);
    if (t->tinyOnly)
    {
        // The document is local to the thread function, so its destruction, which also descends
        // through the nested nodes, runs on the small stack as well.
        TiXmlDocument d;
        d.Parse(t->text.c_str(), nullptr, TIXML_DEFAULT_ENCODING);
        t->result = d.Error() ? 1 : 0;
    }
    else
        t->result = check(t->text);
    return nullptr;
}

// Runs the check (or TinyXML alone) on a thread with a 1 MB stack.
unsigned long onSmallStack(OnThread* t)
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 1 << 20);
    pthread_t thread;
    EXPECT_EQ(pthread_create(&thread, &attr, runCheck, t), 0);
    // The join must come before the result is read; it also ends the thread's use of t.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    return t->result;
}
}  // namespace

// 100,000 nested elements: TinyXML alone ends the process on a 1 MB stack;
// the check refuses them there.
TEST(TransXml, DeepNestingOnASmallStack)
{
    const std::string deep = element("R", nested(100000));
    // A stack overflow kills the whole process, so TinyXML alone runs in a child and the test
    // program survives to look at how it ended.
    pid_t child = fork();
    if (child == 0)
    {
        OnThread t{deep, true, 2};
        onSmallStack(&t);
        // Reached only if the parse survived. _exit() leaves without running the exit handlers or
        // flushing the output buffers copied from the parent.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Any end other than a normal exit with 0 counts, so the test does not depend on which signal
    // the overflow raises.
    EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "TinyXML alone parsed 100,000 levels on 1 MB";

    // This runs in the test process itself, so recursion over the deep text would take down the
    // whole program. The initial 2 is neither of the results expected below, so it would show a
    // thread that never stored one.
    OnThread t{deep, false, 2};
    EXPECT_EQ(onSmallStack(&t), TQ_ERROR_FAILED);
    // An ordinary transaction on the same stack size shows that 1 MB is enough for the check's
    // normal work.
    OnThread valid{doc(group()), false, 2};
    EXPECT_EQ(onSmallStack(&valid), 0u);
}
