// CallFunction of the built library, in this process: the dispatcher's
// answers to requests it cannot use, the methods that need no other library,
// the output bound, and that no PIN is left in freed memory or on the stack.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <malloc.h>

#include <cstring>
#include <string>

#include "KfbBankApi.h"
#include "KfbResultCodes.h"

namespace
{
PFN_CallFunction Call()
{
    // The static keeps one handle for the whole program. RTLD_NOW resolves the library's functions
    // at load, so an unresolved one shows as a null result here and not in the middle of a test.
    static void* lib = dlopen(KFB_TEST_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    return lib != nullptr ? reinterpret_cast<PFN_CallFunction>(dlsym(lib, "CallFunction"))
                          : nullptr;
}

// Put into the output before each call; finding it afterwards shows that the call wrote nothing at
// its start.
const char kUntouched[] = "untouched";

struct Answer
{
    int code;
    std::string data;
};

Answer Ask(const std::string& request, unsigned size = KFB_MESSAGE_AREA)
{
    // The area really has KFB_MESSAGE_AREA bytes whatever size the library is told, so a test may
    // pass a smaller size without giving it a short buffer. size must not be larger than the area.
    std::string out(KFB_MESSAGE_AREA, '\0');
    memcpy(&out[0], kUntouched, sizeof kUntouched);
    int code = Call()(request.c_str(), &out[0], size);
    return {code, out.c_str()};
}

std::string Deep(size_t n)
{
    return std::string(n, '[') + std::string(n, ']');
}
}  // namespace

TEST(CallFunction, RequestsItCannotUseLeaveTheOutputAsItWas)
{
    ASSERT_NE(Call(), nullptr) << dlerror();
    const std::string p3 = R"("Param":"[\"a\",\"b\",\"c\"]")";
    const char* requests[] = {
        "",
        "[1]",
        "1",
        "{}",
        R"({"Method":""})",
        R"({"Method":"|checkDriver"})",
        R"({"Method":1})",
        R"({"Method":["checkDriver"]})",
        R"({"Method":"CheckDriver"})",
        R"({"Method":"checkdriver"})",
        R"({"Method":"nothing"})",
        R"({"Method":"checkDriver","Method":"checkCSP"})",
        R"({"Method":"checkDriver"} x)",
        R"({"Method":"Base64Encode"})",
        R"({"Method":"Base64Encode","Param":"[]"})",
        R"({"Method":"Base64Encode","Param":"[1]"})",
        R"({"Method":"Base64Encode","Param":"[null]"})",
        R"({"Method":"Base64Encode","Param":["x"]})",
        R"({"Method":"Base64Encode","Param":"{\"0\":\"x\"}"})",
        R"({"Method":"Base64Encode","Param":"[\"x\""})",
        R"({"Method":"Base64Encode","Param":"\"x\""})",
        R"({"Method":"ChangePIN","Param":"[\"a\",\"b\"]"})",
        R"({"Method":"ChangePIN"})",
        R"({"Method":"ChangePIN","Param":"[\"a\",1,\"c\"]"})",
        R"({"Method":"changePIN","Param":"[\"a\",\"b\",\"c\"]"})",
        R"({"Method":"GMDetachedSign","Param":"[\"a\",\"b\",\"c\",\"d\"]"})",
    };
    for (const char* r : requests)
    {
        Answer a = Ask(r);
        EXPECT_EQ(a.code, KFB_ERR_REQUEST) << r;
        EXPECT_EQ(a.data, kUntouched) << r;
    }
    // Nesting far past the parser's limit of 256, in three places: an unused member, a plain
    // "Param" and the "Param" of a PIN method. The first nine characters of p3 are "Param":" with
    // the opening quote of the value, so the brackets become the string's text.
    for (const std::string& r :
         {"{\"Method\":\"checkDriver\",\"x\":" + Deep(100000) + "}",
          "{\"Method\":\"Base64Encode\",\"Param\":\"" + Deep(100000) + "\"}",
          "{\"Method\":\"ChangePIN\"," + p3.substr(0, 9) + Deep(50000) + "\"}"})
    {
        Answer a = Ask(r);
        EXPECT_EQ(a.code, KFB_ERR_REQUEST) << r.substr(0, 40);
        EXPECT_EQ(a.data, kUntouched);
    }
}

TEST(CallFunction, TheDriverAndCspChecksAnswerWithoutAKey)
{
    ASSERT_NE(Call(), nullptr) << dlerror();
    // What follows '|' is cut off, members may come in either order, and a "Param" that is no
    // array or no string makes no difference to these two methods.
    for (const char* r : {R"({"Method":"checkDriver"})", R"({"Method":"checkDriver|x"})",
                          R"({"Method":"checkCSP"})", R"({"Method":"checkCSP","Param":"[1"})",
                          R"( {"Param":7, "Method" : "checkCSP|"} )"})
    {
        Answer a = Ask(r);
        EXPECT_EQ(a.code, KFB_OK) << r;
        EXPECT_EQ(a.data, "1") << r;
    }
}

TEST(CallFunction, DataThatDoesNotFitTheOutputIsRefused)
{
    ASSERT_NE(Call(), nullptr) << dlerror();
    // The answer "1" needs two bytes with its terminator. With one byte there is room for the
    // terminator alone, so the refusal leaves an empty text.
    Answer fits = Ask(R"({"Method":"checkDriver"})", 2);
    EXPECT_EQ(fits.code, KFB_OK);
    EXPECT_EQ(fits.data, "1");
    Answer tight = Ask(R"({"Method":"checkDriver"})", 1);
    EXPECT_EQ(tight.code, KFB_ERR_OUT_TOO_SMALL);
    EXPECT_EQ(tight.data, "");
    EXPECT_EQ(Call()(R"({"Method":"checkDriver"})", nullptr, 0), KFB_ERR_OUT_TOO_SMALL);
}

// ---- PINs: freed memory and the stack ----
//
// The test program's free sees every block the library, JsonCpp and the C++
// runtime give back, and looks for the PIN in it first.
#if !defined(__SANITIZE_ADDRESS__)
extern "C" void __libc_free(void*);

namespace
{
// Shared between FreedHolding and free. A length of zero switches the watch off; a watched text
// must fit the 64 bytes.
char g_watched[64];
size_t g_watchedLen = 0;
int g_foundInFreed = 0;
}  // namespace

// Defined in the program, this takes the place of the C library's free for the loaded libraries
// too. It searches the block's whole usable size, since text may remain beyond what was asked for,
// and __libc_free then releases it without coming back here.
extern "C" void free(void* p)
{
    if (p != nullptr && g_watchedLen > 0 &&
        memmem(p, malloc_usable_size(p), g_watched, g_watchedLen) != nullptr)
        ++g_foundInFreed;
    __libc_free(p);
}

namespace
{
// How many freed blocks held the text while the request ran.
int FreedHolding(const std::string& text, const std::string& request)
{
    // The length is set last and cleared right after the request, so that blocks freed by the test
    // itself are not counted.
    memcpy(g_watched, text.data(), text.size());
    g_foundInFreed = 0;
    g_watchedLen = text.size();
    Ask(request);
    g_watchedLen = 0;
    return g_foundInFreed;
}

// Not inlined, so that the copy lies in a frame of its own that is given up on return; the empty
// asm keeps the compiler from dropping it.
__attribute__((noinline)) void LeaveOnStack(const char* text)
{
    char copy[64];
    strncpy(copy, text, sizeof copy - 1);
    asm volatile("" : : "r"(copy) : "memory");
}

__attribute__((noinline)) bool OnStack(const std::string& text)
{
    // Left uninitialised on purpose: the array covers the stack that earlier, deeper calls used,
    // and the asm makes the compiler take its bytes as they are. Calls made between the request
    // and this probe can overwrite what it looks for.
    unsigned char probe[65536];
    asm volatile("" : : "r"(probe) : "memory");
    return memmem(probe, sizeof probe, text.data(), text.size()) != nullptr;
}
}  // namespace

TEST(CallFunction, NoPinIsLeftInFreedMemoryOrOnTheStack)
{
    ASSERT_NE(Call(), nullptr) << dlerror();
    struct Case
    {
        std::string request;
        std::vector<std::string> pins;
        std::string plain;  // an element that is no PIN: found, so the watch works
    } cases[] = {
        {R"({"Method":"ChangePIN","Param":"[\"KSIM5512SERIALX-000001\",\"Q7old#PIN91\",\"Z3new@PIN47\"]"})",
         {"Q7old#PIN91", "Z3new@PIN47"},
         "KSIM5512SERIALX-000001"},
        {R"({"Method":"initCard","Param":"[\"W8init$PIN23\"]"})", {"W8init$PIN23"}, ""},
        {R"({"Method":"initCardWithMediaID","Param":"[\"V5pin\\\"Q\\\\88\",\"KSIM7788SERIALY-000002\"]"})",
         {"V5pin\"Q\\88"},
         "KSIM7788SERIALY-000002"},
        {R"({"Method":"ChangePIN","Param":"[\"\",\"\\u0051\\u0038old\\u00e9PIN\",\"N4new\"]"})",
         {"Q8old\xc3\xa9PIN"},
         ""},
    };
    for (const Case& c : cases)
    {
        for (const std::string& pin : c.pins)
        {
            EXPECT_EQ(FreedHolding(pin, c.request), 0) << pin;
            EXPECT_FALSE(OnStack(pin)) << pin;
        }
        if (!c.plain.empty())
        {
            EXPECT_GT(FreedHolding(c.plain, c.request), 0) << c.plain;
        }
    }
    // The probe finds what a frame below leaves when nothing scrubs it.
    LeaveOnStack("P6probe!TEXT");
    EXPECT_TRUE(OnStack("P6probe!TEXT"));
}
#endif
