// Attribute templates: insertion and replacement, lookups, search matching,
// copy and merge, sizes, and the flattened form with its bounded restore.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "P11Attrs.h"
#include "P11TestUtil.h"
#include "object/P11Object.h"
#include "object/RuleDispatch.h"

using namespace p11test;

namespace
{
// Templates come from template_new and have to go back through template_free, so the default
// delete of unique_ptr would be wrong here.
struct TemplateDeleter
{
    void operator()(attr_template* t) const { template_free(t); }
};
typedef std::unique_ptr<attr_template, TemplateDeleter> Template;

// EXPECT is used because the ASSERT macros need a function returning void. After a refused
// attribute the caller therefore still gets a template, holding whatever was added before the
// refusal.
Template Make(Attrs a)
{
    Template t(template_new());
    EXPECT_EQ(CKR_OK, template_add_attributes(t.get(), a.data(), a.count()));
    return t;
}

// Walks from the head, so the result shows list order, which the insertion, copy and flatten tests
// compare.
std::vector<CK_ATTRIBUTE_TYPE> Types(const attr_template* t)
{
    std::vector<CK_ATTRIBUTE_TYPE> v;
    for (dl_node* n = t->head; n != nullptr; n = n->next)
        v.push_back(static_cast<attr_entry*>(n->data)->type);
    return v;
}

// An absent type gives the single byte 0xEE, while a stored empty value gives an empty result, so
// the two cannot be confused. The bytes are copied out and stay valid after the template changes.
Value ValueOf(const attr_template* t, CK_ATTRIBUTE_TYPE type)
{
    attr_entry* e = nullptr;
    if (!template_attribute_find(t, type, &e))
        return Value(1, 0xEE);
    const CK_BYTE* p = static_cast<const CK_BYTE*>(e->pValue);
    return Value(p, p + e->ulValueLen);
}

TEST(Template, LaterElementsReplaceEarlierOnesAtTheHead)
{
    // The list grows as [LABEL], then [ID, LABEL]. The second label removes the first and goes in
    // at the head, giving [LABEL, ID].
    Template t = Make({{CKA_LABEL, S("a")}, {CKA_ID, N(2)}, {CKA_LABEL, S("b")}});
    EXPECT_EQ((std::vector<CK_ATTRIBUTE_TYPE>{CKA_LABEL, CKA_ID}), Types(t.get()));
    EXPECT_EQ(S("b"), ValueOf(t.get(), CKA_LABEL));
    Attrs more{{CKA_ID, N(5)}};
    ASSERT_EQ(CKR_OK, template_add_attributes(t.get(), more.data(), more.count()));
    EXPECT_EQ(N(5), ValueOf(t.get(), CKA_ID));
    EXPECT_EQ(2u, template_get_count(t.get()));
    // Each entry counts 24 bytes plus its value: 48, 1 for the label "b" and 5 for the new ID, 54
    // in all.
    EXPECT_EQ(2u * 24 + 1 + 5, template_get_size(t.get()));
    EXPECT_EQ(0u, template_get_size(nullptr));

    // A type outside the defined set stops the call; what came before stays.
    Attrs bad{{CKA_VALUE, N(3)}, {0x86, N(1)}, {CKA_SUBJECT, N(1)}};
    EXPECT_EQ(CKR_ATTRIBUTE_TYPE_INVALID,
              template_add_attributes(t.get(), bad.data(), bad.count()));
    EXPECT_EQ(N(3), ValueOf(t.get(), CKA_VALUE));
    EXPECT_FALSE(template_attribute_find(t.get(), CKA_SUBJECT, nullptr));
    EXPECT_EQ(CKR_FUNCTION_FAILED, template_add_attributes(nullptr, bad.data(), 1));
}

TEST(Template, FindMultipleNeedsTheStoredLength)
{
    Template t = Make({{CKA_ID, N(4)}, {CKA_LABEL, S("abc")}});
    // The 0xEE fill makes any write into the label buffer visible.
    Value id(4), label(8, 0xEE);
    // The last member starts at 9, neither CK_TRUE nor CK_FALSE, so the checks also prove that an
    // answer was written to each request.
    attr_request r[3] = {
        {CKA_ID, id.data(), 4, 9}, {CKA_LABEL, label.data(), 8, 9}, {CKA_SUBJECT, nullptr, 0, 9}};
    template_attribute_find_multiple(t.get(), r, 3);
    EXPECT_EQ(CK_TRUE, r[0].found);
    EXPECT_EQ(N(4), id);
    // Longer than stored: not found, nothing copied past the value.
    EXPECT_EQ(CK_FALSE, r[1].found);
    // Not even the three stored bytes are copied when the lengths differ.
    EXPECT_EQ(Value(8, 0xEE), label);
    EXPECT_EQ(CK_FALSE, r[2].found);
}

TEST(Template, SearchMatching)
{
    // Values of 8 bytes that are no CK_ULONG: only their whole length matches.
    Template t = Make({{CKA_CLASS, U(CKO_SECRET_KEY)},
                       {CKA_LABEL, S("key")},
                       {CKA_ID, Value{1, 2, 3, 4, 5, 6, 7, 8}},
                       {CKA_VALUE, S("12345678")},
                       {CKA_SUBJECT, S("abcdefgh")}});
    CK_BYTE id[] = {1, 2, 3, 4, 5, 6, 7, 8};
    CK_ULONG cls = CKO_SECRET_KEY;
    // The first 8 bytes equal the stored class, so only the ninth byte can make this search fail.
    Value nine = U(CKO_SECRET_KEY);
    nine.push_back(0);
    // One search attribute with its expected result. The short class cases point at the low bytes
    // of cls on a little-endian machine: CKO_SECRET_KEY is 4, so even the single byte 04 carries
    // the whole number.
    struct Case
    {
        const char* what;
        CK_ATTRIBUTE a;
        CK_BBOOL match;
    } cases[] = {
        {"class in 8 bytes", {CKA_CLASS, &cls, 8}, CK_TRUE},
        {"class in 4 bytes", {CKA_CLASS, &cls, 4}, CK_TRUE},
        {"class in 1 byte", {CKA_CLASS, &cls, 1}, CK_TRUE},
        {"class in 9 bytes", {CKA_CLASS, nine.data(), 9}, CK_FALSE},
        {"label", {CKA_LABEL, const_cast<char*>("key"), 3}, CK_TRUE},
        {"label prefix", {CKA_LABEL, const_cast<char*>("ke"), 2}, CK_FALSE},
        {"absent type", {CKA_APPLICATION, const_cast<char*>("key"), 3}, CK_FALSE},
        {"ID", {CKA_ID, id, 8}, CK_TRUE},
        {"ID's first byte", {CKA_ID, id, 1}, CK_FALSE},
        {"ID's first 7 bytes", {CKA_ID, id, 7}, CK_FALSE},
        {"value's first 4 bytes", {CKA_VALUE, const_cast<char*>("1234"), 4}, CK_FALSE},
        {"empty value", {CKA_VALUE, nullptr, 0}, CK_FALSE},
        {"subject's first 2 bytes", {CKA_SUBJECT, const_cast<char*>("ab"), 2}, CK_FALSE},
        {"empty label", {CKA_LABEL, nullptr, 0}, CK_FALSE},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.match, template_compare(&c.a, 1, t.get())) << c.what;
    // CKO_DATA is 0 and the stored class is 4, so a short class is still compared by value and not
    // accepted for its type alone.
    CK_ULONG other = CKO_DATA;
    CK_ATTRIBUTE shortOther = {CKA_CLASS, &other, 4};
    EXPECT_EQ(CK_FALSE, template_compare(&shortOther, 1, t.get()));
    // A search with no attributes matches a template, but a null attribute pointer does not, even
    // with a count of 0.
    EXPECT_EQ(CK_TRUE, template_compare(&cases[0].a, 0, t.get()));
    EXPECT_EQ(CK_FALSE, template_compare(nullptr, 0, t.get()));
    EXPECT_EQ(CK_FALSE, template_compare(&cases[0].a, 1, nullptr));
    Template empty(template_new());
    EXPECT_EQ(CK_FALSE, template_compare(&cases[0].a, 1, empty.get()));
}

TEST(Template, CopyKeepsOrderAndMergeMovesEverything)
{
    Template src = Make({{CKA_LABEL, S("s")}, {CKA_ID, N(2)}, {CKA_VALUE, N(3)}});
    // Copying replaces the label and keeps the subject, which src lacks: LABEL, ID, VALUE and
    // SUBJECT make the four entries counted below.
    Template dst = Make({{CKA_LABEL, S("d")}, {CKA_SUBJECT, N(1)}});
    ASSERT_EQ(CKR_OK, template_copy(dst.get(), src.get()));
    EXPECT_EQ(S("s"), ValueOf(dst.get(), CKA_LABEL));
    EXPECT_EQ(4u, template_get_count(dst.get()));
    // Insertion works at the head, so adding the source's entries one by one from its head would
    // reverse them. Equal type lists show that the copy makes up for this.
    Template copy(template_new());
    ASSERT_EQ(CKR_OK, template_copy(copy.get(), src.get()));
    EXPECT_EQ(Types(src.get()), Types(copy.get()));

    // A raw pointer, because template_merge takes over the template and sets the caller's pointer
    // to null, leaving nothing here to free.
    attr_template* u = template_new();
    Attrs a{{CKA_ID, N(7)}, {CKA_APPLICATION, S("x")}};
    ASSERT_EQ(CKR_OK, template_add_attributes(u, a.data(), a.count()));
    template_merge(src.get(), &u);
    EXPECT_EQ(nullptr, u);
    EXPECT_EQ(N(7), ValueOf(src.get(), CKA_ID));
    // The moved ID replaces the old one and CKA_APPLICATION is new, so three entries become four.
    EXPECT_EQ(4u, template_get_count(src.get()));
    // u is null by now; merging it changes nothing.
    template_merge(src.get(), &u);
    EXPECT_EQ(4u, template_get_count(src.get()));
}

TEST(Template, ClassAndSubclass)
{
    Template t = Make({{CKA_CLASS, U(CKO_SECRET_KEY)}, {CKA_KEY_TYPE, U(CKK_AES)}});
    CK_ULONG cls = 7, sub = 7;
    EXPECT_TRUE(template_get_class(t.get(), &cls, &sub));
    EXPECT_EQ(CKO_SECRET_KEY, cls);
    EXPECT_EQ(CKK_AES, sub);
    Template d = Make({{CKA_CLASS, U(CKO_DATA)}});
    // Set back to the marker 7: a data object has no key type, and the subclass output must then
    // stay unwritten although the call succeeds.
    sub = 7;
    EXPECT_TRUE(template_get_class(d.get(), &cls, &sub));
    EXPECT_EQ(7u, sub);
    EXPECT_FALSE(template_get_class(nullptr, &cls, &sub));
}

TEST(Template, ExportabilityWithoutTheKeyFlags)
{
    // With neither CKA_SENSITIVE nor CKA_EXTRACTABLE present, a key refuses even its label,
    // whereas the data object below needs no such flags.
    Template noFlags = Make({{CKA_CLASS, U(CKO_SECRET_KEY)}, {CKA_KEY_TYPE, U(CKK_AES)}});
    EXPECT_FALSE(template_check_exportability(noFlags.get(), CKA_LABEL));
    Template data = Make({{CKA_CLASS, U(CKO_DATA)}, {CKA_VALUE, N(2)}});
    EXPECT_TRUE(template_check_exportability(data.get(), CKA_VALUE));
    Template empty(template_new());
    EXPECT_FALSE(template_check_exportability(empty.get(), CKA_LABEL));
    EXPECT_FALSE(template_check_exportability(nullptr, CKA_LABEL));
    // A key of a type without rules hides every attribute that holds key
    // material anywhere.
    Template odd = Make({{CKA_CLASS, U(CKO_PRIVATE_KEY)},
                         {CKA_KEY_TYPE, U(0x80000009UL)},
                         {CKA_SENSITIVE, B(1)},
                         {CKA_EXTRACTABLE, B(1)}});
    for (CK_ATTRIBUTE_TYPE t : {CKA_VALUE, CKA_PRIVATE_EXPONENT, CKA_COEFFICIENT, CKA_SM2_D})
        EXPECT_FALSE(template_check_exportability(odd.get(), t)) << std::hex << t;
    // The modulus is public, so the refusal depends on the attribute and does not cover the whole
    // object.
    EXPECT_TRUE(template_check_exportability(odd.get(), CKA_MODULUS));
}

// calloc leaves every field outside the template zero or null. release() hands the template to the
// object, and the tests free both through object_free.
p11_object* Obj(Attrs a)
{
    p11_object* o = static_cast<p11_object*>(calloc(1, sizeof(p11_object)));
    o->tmpl = Make(a).release();
    return o;
}

TEST(Flatten, RoundTripReversesTheListAndZeroesTheRecord)
{
    p11_object* o = Obj({{CKA_CLASS, U(CKO_DATA)},
                         {CKA_LABEL, S("flat")},
                         {CKA_VALUE, Value()},
                         {CKA_HIDDEN, B(1)}});
    // These fields get nonzero values so that the restore shows which ones travel: the class and
    // the 8-byte name do, the slot, key index and container name do not.
    o->obj_class = 0x1234;
    memcpy(o->name, "ABCDEFGH", 8);
    o->slot_id = 3;
    o->key_index = 7;
    strcpy(o->container_name, "c");
    CK_BYTE* flat = nullptr;
    CK_ULONG len = 0;
    ASSERT_EQ(CKR_OK, object_flatten(o, &flat, &len));
    // A 24-byte header, four record headers of 24 bytes, then values of 8, 4, 0 and 1 bytes: 133
    // in all.
    EXPECT_EQ(24u + 4 * 24 + 8 + 4 + 0 + 1, len);
    // Header, then the first record (the head of the list).
    CK_ULONG w[6];
    // Words 0 to 2 are the class, the count and the name; words 3 to 5 are the first record's
    // type, a zero and the value length. CKA_HIDDEN was added last, so it is at the head.
    memcpy(w, flat, sizeof w);
    EXPECT_EQ(0x1234u, w[0]);
    EXPECT_EQ(4u, w[1]);
    EXPECT_EQ(0, memcmp(flat + 16, "ABCDEFGH", 8));
    EXPECT_EQ(CKA_HIDDEN, w[3]);
    EXPECT_EQ(0u, w[4]);
    EXPECT_EQ(1u, w[5]);

    p11_object* back = nullptr;
    ASSERT_EQ(CKR_OK, object_restore_withSize(flat, len, &back, CK_FALSE));
    std::vector<CK_ATTRIBUTE_TYPE> t = Types(o->tmpl), r = Types(back->tmpl);
    // Records are written from the head and each is inserted at the head on restore, so HIDDEN,
    // VALUE, LABEL, CLASS comes back as CLASS, LABEL, VALUE, HIDDEN.
    EXPECT_EQ(std::vector<CK_ATTRIBUTE_TYPE>(t.rbegin(), t.rend()), r);
    for (CK_ATTRIBUTE_TYPE type : t)
        EXPECT_EQ(ValueOf(o->tmpl, type), ValueOf(back->tmpl, type)) << std::hex << type;
    EXPECT_EQ(0x1234u, back->obj_class);
    EXPECT_EQ(0, memcmp(back->name, "ABCDEFGH", 8));
    EXPECT_EQ(0u, back->slot_id);
    EXPECT_EQ(0u, back->key_index);
    EXPECT_EQ(nullptr, back->session);
    EXPECT_EQ('\0', back->container_name[0]);

    // Replace overwrites the record it is given.
    ASSERT_EQ(CKR_OK, object_restore_withSize(flat, len, &o, CK_TRUE));
    EXPECT_EQ(0u, o->key_index);
    EXPECT_EQ(r, Types(o->tmpl));
    // The flat buffer belongs to the caller and is separate from both objects.
    free(flat);
    object_free(o);
    object_free(back);
}

TEST(Flatten, RestoreStaysWithinTheBuffer)
{
    p11_object* o = Obj({{CKA_CLASS, U(CKO_DATA)}, {CKA_LABEL, S("bounded")}});
    CK_BYTE* flat = nullptr;
    CK_ULONG len = 0;
    ASSERT_EQ(CKR_OK, object_flatten(o, &flat, &len));
    object_free(o);
    // Every shorter length ends inside a header or a value.
    for (CK_ULONG n = 0; n < len; ++n)
    {
        // A copy of exactly n bytes, so a read past the end cannot quietly find the rest of flat.
        Value part(flat, flat + n);
        p11_object* back = nullptr;
        EXPECT_EQ(CKR_FUNCTION_FAILED,
                  object_restore_withSize(part.empty() ? nullptr : part.data(), n, &back, CK_FALSE))
            << n;
        EXPECT_EQ(nullptr, back);
    }
    struct Case
    {
        const char* what;
        CK_ULONG type, len;
        CK_RV rv;
    } cases[] = {
        {"value beyond the buffer", CKA_LABEL, 100, CKR_FUNCTION_FAILED},
        {"length 2^64-1", CKA_LABEL, ~0UL, CKR_FUNCTION_FAILED},
        {"integer in 4 bytes", CKA_CLASS, 4, CKR_FUNCTION_FAILED},
        {"integer in 8 bytes", CKA_CLASS, 8, CKR_OK},
        {"empty integer", CKA_CLASS, 0, CKR_OK},
    };
    for (const Case& c : cases)
    {
        Value buf(24 + 24 + 8, 0);
        CK_ULONG hdr[6] = {0, 1, 0, c.type, 0, c.len};
        memcpy(buf.data(), hdr, sizeof hdr);
        // An empty value ends the buffer right after the record header, at 24 + 24 bytes.
        if (c.len == 0)
            buf.resize(48);
        p11_object* back = nullptr;
        EXPECT_EQ(c.rv, object_restore_withSize(buf.data(), buf.size(), &back, CK_FALSE)) << c.what;
        object_free(back);
    }
    // A count far beyond the records fails at the first missing one.
    Value buf(24, 0);
    CK_ULONG many = ~0UL;
    // The count is the header's second word, at offset 8.
    memcpy(buf.data() + 8, &many, 8);
    p11_object* back = nullptr;
    EXPECT_EQ(CKR_FUNCTION_FAILED,
              object_restore_withSize(buf.data(), buf.size(), &back, CK_FALSE));
    // A repeated type keeps its last record.
    Value dup(24 + 2 * (24 + 1), 0);
    CK_ULONG h[3] = {0, 2, 0};
    memcpy(dup.data(), h, sizeof h);
    for (int i = 0; i < 2; ++i)
    {
        CK_ULONG r[3] = {CKA_LABEL, 0, 1};
        memcpy(dup.data() + 24 + i * 25, r, sizeof r);
        dup[24 + i * 25 + 24] = static_cast<CK_BYTE>('a' + i);
    }
    ASSERT_EQ(CKR_OK, object_restore_withSize(dup.data(), dup.size(), &back, CK_FALSE));
    EXPECT_EQ(S("b"), ValueOf(back->tmpl, CKA_LABEL));
    EXPECT_EQ(1u, template_get_count(back->tmpl));
    object_free(back);
    free(flat);
}
}  // namespace
