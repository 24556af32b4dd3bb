// Reader-name filters and the listing of a multi-string through them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "CTQDevice.h"
#include "TQDevFilter.h"
#include "TQResultCodes.h"

namespace
{
// Checks the name filters against literal tables and multi-strings, which are names ended by a NUL
// with one more NUL closing the list. The multi-strings come from the helper below, and
// std::string keeps their inner NULs, so data() and size() go to the count, fill and select calls
// together. Counting and filling must agree on the same list and filters, while selecting rewrites
// the list in place. No state is shared between the cases.
std::string Multi(std::initializer_list<const char*> names)
{
    std::string m;
    for (const char* n : names)
    {
        m += n;
        m.push_back('\0');
    }
    m.push_back('\0');
    return m;
}

// A list is split at ';' and one matching word is enough. The name's byte C9 and the word's E9
// differ as a Latin-1 capital and its small letter do, yet they must not match, although the
// letters after them do fold.
TEST(DeviceFilter, WordTable)
{
    struct Case
    {
        const char* name;
        const char* list;
        int match;
    } cases[] = {
        {"BN QDL USB Key 00 00", "qdl", 1},          // other letter case
        {"BN QDL USB Key 00 00", "xyz;usb key", 1},  // a later word
        {"BN QDL USB Key 00 00", "xyz;abc", 0},
        {"BN QDL USB Key 00 00", "", 1},          // empty list: every name
        {"BN QDL USB Key 00 00", "xyz;;abc", 1},  // empty word
        {"BN QDL USB Key 00 00", "xyz;", 1},      // list ending in ';'
        {"BN QDL USB Key 00 00", nullptr, 0},     // null list: none
        {"Lecteur \xC9TRANGE", "\xE9trange", 0},  // only ASCII letters fold
        {"Lecteur \xC9TRANGE", "\xC9trange", 1},
        {"", "", 1},
        {"abc", "ABC", 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TQDevFilter(c.name, c.list), c.match)
            << c.name << " / " << (c.list ? c.list : "(null)");
}

// The first needle starts at index 259, just past the searched part. The second ends at index 255,
// inside it, which shows that the length is what hides the first.
TEST(DeviceFilter, OnlyTheFirst259CharactersOfANameAreSearched)
{
    std::string name(259, 'a');
    name += "needle";
    EXPECT_EQ(TQDevFilter(name.c_str(), "needle"), 0);
    EXPECT_EQ(TQDevFilter((std::string(250, 'a') + "needle").c_str(), "needle"), 1);
}

// A name that several lists match counts once: "alpha" and "key" both match two names, and the
// result is 2, not 4. Null lists with n 0 take all three names.
TEST(DeviceFilter, CountingAndFilling)
{
    const std::string readers = Multi({"Alpha Key 00 00", "Beta Reader 01 00", "alpha key 02 00"});
    const char* both[] = {"alpha", "key"};  // both match the first and third names
    const char* beta[] = {"BETA"};
    const char* none[] = {"gamma"};
    struct Case
    {
        const char* const* lists;
        unsigned long n;
        unsigned long count;
    } cases[] = {{nullptr, 0, 3}, {both, 2, 2}, {beta, 1, 1}, {none, 1, 0}};
    for (const Case& c : cases)
    {
        EXPECT_EQ(TQDevCountNames(readers.data(), readers.size(), c.lists, c.n), c.count);
        char names[10][TQ_DEV_NAME_LEN];
        memset(names, 0x7F, sizeof names);
        unsigned long written = TQDevFillNames(readers.data(), readers.size(), c.lists, c.n,
                                               &names[0][0], TQ_DEV_NAME_LEN, 10);
        EXPECT_EQ(written, c.count);
    }
    char names[10][TQ_DEV_NAME_LEN];
    ASSERT_EQ(
        TQDevFillNames(readers.data(), readers.size(), both, 2, &names[0][0], TQ_DEV_NAME_LEN, 10),
        2u);
    EXPECT_STREQ(names[0], "Alpha Key 00 00");
    EXPECT_STREQ(names[1], "alpha key 02 00");
}

// The limit is 2 for three names, so the third buffer has to keep its 0x7F filling to the last
// byte.
TEST(DeviceFilter, FillingStopsAtTheLastBuffer)
{
    const std::string readers = Multi({"K 00 00", "K 01 00", "K 02 00"});
    char names[3][TQ_DEV_NAME_LEN];
    memset(names, 0x7F, sizeof names);
    EXPECT_EQ(TQDevFillNames(readers.data(), readers.size(), nullptr, 0, &names[0][0],
                             TQ_DEV_NAME_LEN, 2),
              2u);
    EXPECT_STREQ(names[1], "K 01 00");
    for (size_t i = 0; i < TQ_DEV_NAME_LEN; ++i)
        ASSERT_EQ(names[2][i], 0x7F);
    // Without lists each buffer is cleared before the name goes in.
    EXPECT_EQ(names[0][TQ_DEV_NAME_LEN - 1], 0);
}

// The bytes have no closing NUL, so the length alone must stop the scan. "AB" counts and the
// unterminated tail does not.
TEST(DeviceFilter, ListWithoutItsEndIsReadOnlyWithinItsLength)
{
    const char bytes[] = {'A', 'B', '\0', 'C', 'D'};  // "CD" is cut off
    EXPECT_EQ(TQDevCountNames(bytes, sizeof bytes, nullptr, 0), 1u);
}

// The length goes in as 23 and comes out as 19: 8 bytes for "one key", 10 for "three key", each
// with its NUL, and the closing NUL.
TEST(DeviceFilter, SelectPacksMatchingNamesToTheFront)
{
    std::string m = Multi({"one key", "two", "three key"});
    unsigned long len = static_cast<unsigned long>(m.size());
    const char* lists[] = {"KEY"};
    ASSERT_EQ(TQDevSelectNames(&m[0], &len, lists, 1), TQ_OK);
    EXPECT_EQ(len, 19u);
    EXPECT_EQ(std::string(m.data(), len), std::string("one key\0three key\0", 18) + '\0');
    EXPECT_EQ(TQDevSelectNames(nullptr, &len, lists, 1), TQ_ERROR_INVALID_ARG);
}

// Trimming takes out inner spaces too. Simplifying drops the leading \\?\, turns '#' and '&' into
// '_' and cuts from '{' on, so the '#' before the brace leaves the final '_'.
TEST(DeviceFilter, TrimAndSimplify)
{
    char text[] = " a b  c ";
    TQDevTrim(text);
    EXPECT_STREQ(text, "abc");
    char out[128];
    ASSERT_EQ(TQDevSimplifyUmsName("\\\\?\\usbstor#disk&ven_x&prod_y#7&1a#{53f56307}", out), TQ_OK);
    EXPECT_STREQ(out, "usbstor_disk_ven_x_prod_y_7_1a_");
    EXPECT_EQ(TQDevSimplifyUmsName(nullptr, out), TQ_ERROR_INVALID_ARG);
    EXPECT_EQ(TQDevSimplifyUmsName("abc", nullptr), TQ_ERROR_INVALID_ARG);
}
}  // namespace
