// The provider's small routines: lists, PKCS padding, attribute checks and
// trimming, and the DES weak keys checked against OpenSSL's key schedule.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

// The DES key schedule of OpenSSL's deprecated low-level interface.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/des.h>

#include "P11Attrs.h"
#include "P11TestUtil.h"
#include "util/Attribute.h"
#include "util/DesKeys.h"
#include "util/DlList.h"
#include "util/Padding.h"

using namespace p11test;

namespace
{
// Walks the list by next and collects the ints in order. Each step also compares the node's prev
// with the node just left, so a list whose next links are right but whose back links are broken
// still fails. The data pointers must point to ints.
std::vector<int> Items(dl_node* head)
{
    std::vector<int> v;
    const dl_node* prev = nullptr;
    for (dl_node* n = head; n != nullptr; n = n->next)
    {
        EXPECT_EQ(prev, n->prev);
        v.push_back(*static_cast<int*>(n->data));
        prev = n;
    }
    return v;
}

TEST(DlList, AddFindRemoveKeepTheLinksRight)
{
    int a = 1, b = 2, c = 3;
    dl_node* head = nullptr;
    ASSERT_TRUE(dlist_add_as_first(&head, &b));
    ASSERT_TRUE(dlist_add_as_first(&head, &a));
    ASSERT_TRUE(dlist_add_as_last(&head, &c));
    EXPECT_EQ((std::vector<int>{1, 2, 3}), Items(head));
    EXPECT_EQ(3u, dlist_length(head));
    // Null data changes nothing.
    dl_node* before = head;
    // Adding null data reports success although no node is added, so the return value alone does
    // not show that the list grew.
    EXPECT_TRUE(dlist_add_as_first(&head, nullptr));
    EXPECT_TRUE(dlist_add_as_last(&head, nullptr));
    EXPECT_EQ(before, head);
    EXPECT_EQ(3u, dlist_length(head));

    dl_node* middle = dlist_find(head, &b);
    ASSERT_NE(nullptr, middle);
    head = dlist_remove_node(head, middle);
    EXPECT_EQ((std::vector<int>{1, 3}), Items(head));
    // A node of another list changes nothing.
    dl_node* other = nullptr;
    // This node carries the same data pointer as the one just removed, but it belongs to a
    // different list. Removal must look for the node itself and hand back the head unchanged.
    ASSERT_TRUE(dlist_add_as_first(&other, &b));
    EXPECT_EQ(head, dlist_remove_node(head, other));
    EXPECT_EQ(2u, dlist_length(head));
    dlist_purge(&other);

    // Removing the first node moves the head, so the returned pointer has to replace the old one.
    // Removing the last remaining node returns null, which leaves nothing to purge.
    head = dlist_remove_node(head, head);
    EXPECT_EQ((std::vector<int>{3}), Items(head));
    head = dlist_remove_node(head, head);
    EXPECT_EQ(nullptr, head);
    EXPECT_EQ(nullptr, dlist_remove_node(nullptr, nullptr));
    EXPECT_EQ(nullptr, dlist_find(nullptr, &a));
}

// Both len and capacity count from the start of the buffer, and pad is the number of bytes that
// should be written, 0 when the call is refused.
struct PadCase
{
    CK_ULONG block, len, capacity;
    CK_RV rv;
    CK_ULONG pad;
};

TEST(Padding, AddWritesBToOneBytesOfTheirCount)
{
    // The count is block - len % block: 13 bytes in blocks of 8 need 8 - 5 = 3, ending at 16. A
    // length that is already a multiple gets a whole extra block, so 16 bytes need 24 and a
    // capacity of 20 is refused.
    const PadCase cases[] = {
        {8, 13, 16, CKR_OK, 3},
        {8, 16, 24, CKR_OK, 8},
        {8, 16, 20, CKR_FUNCTION_FAILED, 0},
        {16, 0, 16, CKR_OK, 16},
        {16, 15, 16, CKR_OK, 1},
        {16, 17, 31, CKR_FUNCTION_FAILED, 0},
        {8, 7, 8, CKR_OK, 1},
        {8, 30, 20, CKR_FUNCTION_FAILED, 0},
    };
    for (const PadCase& c : cases)
    {
        // The buffer is larger than any capacity in the table, so a write past the allowed end
        // stays in valid memory and shows up as a byte that is no longer 0xAA.
        Value buf(64, 0xAA);
        // The pointer passed is the end of the data, where padding starts, not the start of the
        // buffer.
        EXPECT_EQ(c.rv, add_pkcs_padding(buf.data() + c.len, c.block, c.len, c.capacity))
            << c.block << "/" << c.len << "/" << c.capacity;
        for (size_t i = 0; i < buf.size(); ++i)
        {
            // With pad 0 this is false for every index, so a refused call must leave all 64 bytes
            // untouched.
            bool padded = i >= c.len && i < c.len + c.pad;
            EXPECT_EQ(padded ? c.pad : 0xAA, buf[i]) << c.len << " byte " << i;
        }
    }
}

struct StripCase
{
    const char* tail;  // hex of the last bytes; the rest are 0x11
    CK_ULONG len, block;
    CK_RV rv;
    CK_ULONG out;
};

TEST(Padding, StripChecksTheCountAndEveryPadByte)
{
    // The last byte is the count. 0x17 is 23, more than a block of 8, and 00 is no valid count. In
    // 04040504 one of the four counted bytes differs, while in 0504040404 the 05 lies just before
    // them and is data, leaving 16 - 4 = 12.
    const StripCase cases[] = {
        {"0808080808080808", 16, 8, CKR_OK, 8},
        {"0808080808080808", 16, 16, CKR_OK, 8},
        {"10101010101010101010101010101010", 16, 16, CKR_OK, 0},
        {"01", 16, 8, CKR_OK, 15},
        {"17", 16, 8, CKR_ENCRYPTED_DATA_INVALID, 0},
        {"00", 16, 16, CKR_ENCRYPTED_DATA_INVALID, 0},
        {"04040504", 16, 16, CKR_ENCRYPTED_DATA_INVALID, 0},
        {"0504040404", 16, 16, CKR_OK, 12},
        {"0909090909090909", 16, 8, CKR_ENCRYPTED_DATA_INVALID, 0},
        {"0202", 1, 8, CKR_ENCRYPTED_DATA_INVALID, 0},
    };
    for (const StripCase& c : cases)
    {
        Value tail = FromHex(c.tail), data(c.len, 0x11);
        // A tail longer than the data is cut to its last bytes: 0202 with length 1 leaves a single
        // 02, whose count exceeds the whole input.
        long n = static_cast<long>(std::min<size_t>(tail.size(), c.len));
        std::copy(tail.end() - n, tail.end(), data.end() - n);
        // No case expects 999, so finding it afterwards proves that a failed strip did not write
        // the output length.
        CK_ULONG out = 999;
        EXPECT_EQ(c.rv, strip_pkcs_padding(data.data(), c.len, c.block, &out)) << c.tail;
        if (c.rv == CKR_OK)
            EXPECT_EQ(c.out, out) << c.tail;
        else
            EXPECT_EQ(999u, out) << c.tail;
    }
    CK_ULONG out = 0;
    EXPECT_EQ(CKR_ENCRYPTED_DATA_INVALID, strip_pkcs_padding(nullptr, 8, 8, &out));
}

TEST(Padding, StripUndoesAddForEveryLength)
{
    for (CK_ULONG block : {8UL, 16UL})
        for (CK_ULONG len = 0; len < 40; ++len)
        {
            Value buf(len + block, 0x5A);
            ASSERT_EQ(CKR_OK, add_pkcs_padding(buf.data() + len, block, len, buf.size()));
            // This is the length including padding, for example 13 + 8 - 5 = 16. The buffer can be
            // longer than that, so strip must be given this value and not buf.size().
            CK_ULONG padded = len + block - len % block, out = 0;
            ASSERT_EQ(CKR_OK, strip_pkcs_padding(buf.data(), padded, block, &out));
            EXPECT_EQ(len, out);
        }
}

// The number of distinct subkeys OpenSSL's key schedule gives a key.
size_t DistinctSubkeys(const unsigned char key[8])
{
    DES_cblock k;
    memcpy(k, key, 8);
    DES_key_schedule ks;
    // The unchecked call skips the parity and weak key tests, so the weak keys examined here still
    // get a schedule.
    DES_set_key_unchecked(&k, &ks);
    std::set<std::string> subkeys;
    for (auto& s : ks.ks)
        subkeys.insert(std::string(reinterpret_cast<const char*>(s.cblock), 8));
    return subkeys.size();
}

TEST(DesKeys, TheSixtyFourKeysAreWeakAndTheirNeighboursAreNot)
{
    struct Table
    {
        const unsigned char (*keys)[8];
        unsigned long count;
        size_t subkeys;
    };
    // The last column is the number of different subkeys among the 16 rounds: a key with 1 uses
    // the same subkey in every round.
    const Table tables[] = {{des_weak_keys, des_weak_count, 1},
                            {des_semi_weak_keys, des_semi_weak_count, 2},
                            {des_possibly_weak_keys, des_possibly_weak_count, 4}};
    EXPECT_EQ(4u, des_weak_count);
    EXPECT_EQ(12u, des_semi_weak_count);
    EXPECT_EQ(48u, des_possibly_weak_count);
    std::set<std::string> listed;
    for (const Table& t : tables)
        for (unsigned long i = 0; i < t.count; ++i)
            listed.insert(std::string(reinterpret_cast<const char*>(t.keys[i]), 8));
    // 4 + 12 + 48 = 64 entries in a set means that no key is repeated within a table or between
    // tables.
    ASSERT_EQ(64u, listed.size());

    size_t neighbours = 0;
    for (const Table& t : tables)
        for (unsigned long i = 0; i < t.count; ++i)
        {
            const unsigned char* k = t.keys[i];
            EXPECT_TRUE(des_check_weak_key(k)) << Hex(k, 8);
            EXPECT_EQ(t.subkeys, DistinctSubkeys(k)) << Hex(k, 8);
            for (int b = 0; b < 8; ++b)
                EXPECT_TRUE(parity_is_odd(k[b])) << Hex(k, 8);
            for (int bit = 0; bit < 64; ++bit)
            {
                unsigned char n[8];
                memcpy(n, k, 8);
                // Bits count from the top of byte 0, so bit 10 flips 0x20 in byte 1. Flipping a
                // lowest bit changes only parity, and that key must not be reported as weak
                // either.
                n[bit / 8] ^= static_cast<unsigned char>(0x80 >> (bit % 8));
                if (listed.count(std::string(reinterpret_cast<char*>(n), 8)) != 0)
                    continue;
                ++neighbours;
                EXPECT_FALSE(des_check_weak_key(n)) << Hex(n, 8);
            }
        }
    // Every listed key has odd parity in each byte, so one flipped bit never yields another listed
    // key. Nothing is skipped and all 64 * 64 neighbours are tested.
    EXPECT_EQ(64u * 64u, neighbours);
    EXPECT_FALSE(des_check_weak_key(nullptr));
}

TEST(DesKeys, ParityAdjustGivesOddParityAndKeepsTheKeyBits)
{
    for (int v = 0; v < 256; ++v)
    {
        unsigned char b = static_cast<unsigned char>(v), a = parity_adjust(b);
        EXPECT_TRUE(parity_is_odd(a));
        // Only the lowest bit may change: 0x03 has two bits set and must become 0x02.
        EXPECT_EQ(b & 0xFE, a & 0xFE);
        EXPECT_EQ(__builtin_popcount(v) % 2 == 1, parity_is_odd(b));
    }
}

// Holds the results expected for one attribute when it is checked for creating an object and when
// it is checked as a search template.
struct CheckCase
{
    CK_ATTRIBUTE_TYPE type;
    CK_ULONG len;
    bool nullValue;
    CK_RV create, search;
};

TEST(Attribute, CallerValuesAreCheckedBeforeUse)
{
    const CK_ULONG big = P11_MAX_ATTRIBUTE_LEN;
    // A null pointer with a nonzero length and a length above the maximum are refused in both
    // modes. A wrong size for a fixed-size type, such as 4 bytes for CKA_CLASS, is refused only
    // for creation; a search accepts it.
    const CheckCase cases[] = {
        {CKA_LABEL, 10, true, CKR_ATTRIBUTE_VALUE_INVALID, CKR_ATTRIBUTE_VALUE_INVALID},
        {CKA_LABEL, 0, true, CKR_OK, CKR_OK},
        {CKA_LABEL, ~0UL, false, CKR_ATTRIBUTE_VALUE_INVALID, CKR_ATTRIBUTE_VALUE_INVALID},
        {CKA_VALUE, ~0UL - 15, false, CKR_ATTRIBUTE_VALUE_INVALID, CKR_ATTRIBUTE_VALUE_INVALID},
        {CKA_VALUE, big + 1, false, CKR_ATTRIBUTE_VALUE_INVALID, CKR_ATTRIBUTE_VALUE_INVALID},
        {CKA_VALUE, big, false, CKR_OK, CKR_OK},
        {CKA_CLASS, 4, false, CKR_ATTRIBUTE_VALUE_INVALID, CKR_OK},
        {CKA_CLASS, 9, false, CKR_ATTRIBUTE_VALUE_INVALID, CKR_OK},
        {CKA_CLASS, 8, false, CKR_OK, CKR_OK},
        {CKA_SM2_BITS, 4, false, CKR_ATTRIBUTE_VALUE_INVALID, CKR_OK},
        {CKA_VALUE_LEN, 0, false, CKR_ATTRIBUTE_VALUE_INVALID, CKR_OK},
        {CKA_HW_FEATURE_TYPE, 2, false, CKR_ATTRIBUTE_VALUE_INVALID, CKR_OK},
        {CKA_TOKEN, 0, false, CKR_ATTRIBUTE_VALUE_INVALID, CKR_OK},
        {CKA_EXTRACTABLE, 2, false, CKR_ATTRIBUTE_VALUE_INVALID, CKR_OK},
        {CKA_SENSITIVE, 1, false, CKR_OK, CKR_OK},
        {CKA_ID, 3, false, CKR_OK, CKR_OK},
    };
    // The value lies beyond the end of this buffer for the long cases, so a
    // read of it would show under AddressSanitizer.
    Value small(16, 0x42), big_value(big, 0x42);
    for (const CheckCase& c : cases)
    {
        CK_ATTRIBUTE a = {
            c.type, c.nullValue ? nullptr : (c.len <= 16 ? small.data() : big_value.data()), c.len};
        EXPECT_EQ(c.create, check_caller_attribute(&a, false))
            << std::hex << c.type << " " << c.len;
        EXPECT_EQ(c.search, check_caller_attribute(&a, true)) << std::hex << c.type << " " << c.len;
    }
    // The first entry is valid and the second has a wrong size, so the array check must go past
    // the first entry to fail.
    CK_ATTRIBUTE two[2] = {{CKA_LABEL, small.data(), 3}, {CKA_CLASS, small.data(), 4}};
    EXPECT_EQ(CKR_ATTRIBUTE_VALUE_INVALID, check_caller_array(two, 2, false));
    EXPECT_EQ(CKR_OK, check_caller_array(two, 2, true));
    EXPECT_EQ(CKR_OK, check_caller_array(nullptr, 0, false));
}

TEST(Attribute, DefinedTypes)
{
    for (CK_ATTRIBUTE_TYPE t :
         {0x0UL,     0x3UL,     0x10UL,       0x12UL,     0x80UL,  0x85UL,  0x100UL,
          0x10CUL,   0x110UL,   0x111UL,      0x120UL,    0x128UL, 0x130UL, 0x134UL,
          0x160UL,   0x165UL,   0x170UL,      0x180UL,    0x181UL, 0x300UL, 0x302UL,
          0x10001UL, 0x10005UL, 0x80000000UL, CKA_HIDDEN, ~0UL})
        EXPECT_TRUE(is_attribute_defined(t)) << std::hex << t;
    // Most of these sit one past the end of a defined range, such as 0x4 after 0x3 or 0x86 after
    // 0x85. 0x7FFFFFFF is the last value before the vendor range that starts at 0x80000000.
    for (CK_ATTRIBUTE_TYPE t :
         {0x4UL, 0x13UL, 0x86UL, 0x10DUL, 0x112UL, 0x129UL, 0x135UL, 0x166UL, 0x171UL, 0x182UL,
          0x202UL, 0x303UL, 0x10000UL, 0x10006UL, 0x7FFFFFFFUL})
        EXPECT_FALSE(is_attribute_defined(t)) << std::hex << t;
}

TEST(Attribute, TrimRemovesLeadingZeros)
{
    struct Case
    {
        const char *in, *out;
    } cases[] = {{"000102", "0102"}, {"0102", "0102"}, {"0000", ""}, {"00", ""}, {"80", "80"}};
    for (const Case& c : cases)
    {
        Value in = FromHex(c.in);
        attr_entry* e = nullptr;
        ASSERT_EQ(CKR_OK, build_attribute(CKA_MODULUS, in.data(), in.size(), &e));
        // Trimming works in place and returns the same entry, so there is still just one entry to
        // free.
        EXPECT_EQ(e, p11_attribute_trim(e));
        EXPECT_EQ(c.out, Hex(static_cast<unsigned char*>(e->pValue), e->ulValueLen)) << c.in;
        // A value of only zeros trims to length 0, and its pointer must then be null too.
        EXPECT_EQ(e->ulValueLen == 0, e->pValue == nullptr);
        free_attribute_wiped(e);
    }
    EXPECT_EQ(nullptr, p11_attribute_trim(nullptr));
}
}  // namespace
