// The attribute rules of every class and key type, through the object
// operations that apply them: C_CreateObject's build, key generation's
// build, copying and changing, and what a read reveals.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "P11Attrs.h"
#include "P11Templates.h"
#include "P11TestUtil.h"
#include "object/P11Object.h"
#include "object/RuleDispatch.h"

using namespace p11test;

namespace
{
// Lets a unique_ptr release a p11_object through object_free, the library's own release call,
// instead of delete. unique_ptr skips the deleter when it holds null, so a refused creation needs
// no special handling.
struct ObjectDeleter
{
    void operator()(p11_object* o) const { object_free(o); }
};
// Owns one library object for the length of a scope. Where a call hands back a raw pointer, the
// tests either wrap it in this type at once or call object_free themselves, but not both.
typedef std::unique_ptr<p11_object, ObjectDeleter> Object;

// Runs object_create, the build behind C_CreateObject, and hands back both its result code and the
// object. The attribute list is taken by value, so rows of a const table can be passed and data()
// is called on the function's own copy.
Object Create(Attrs a, CK_RV* rv)
{
    // Starts as null so that a refused call, which stores no object, gives an empty Object.
    p11_object* o = nullptr;
    *rv = object_create(a.data(), a.count(), &o);
    return Object(o);
}

// Creates an object that the test needs as its starting point. A refusal is recorded by EXPECT_EQ
// and not ASSERT_EQ, because gtest's fatal assertions only work in functions that return void. The
// result can therefore be null, and a caller that goes on to dereference it should check it first,
// as several tests do with ASSERT_NE.
Object MustCreate(Attrs a)
{
    CK_RV rv = 0;
    Object o = Create(a, &rv);
    EXPECT_EQ(CKR_OK, rv);
    return o;
}

// Reads one attribute the way a caller would, through object_get_attribute_values, so the
// sensitivity rules apply. A refused read comes back as an empty Value, exactly like an attribute
// that is present but empty. Pass rv, or ask Has as well, where that difference matters.
Value Get(const p11_object* o, CK_ATTRIBUTE_TYPE t, CK_RV* rv = nullptr)
{
    // The buffer has room for 4096 bytes, well above the largest values used in these tests, so
    // the short-buffer answer does not get in the way here.
    Read r(t, 4096);
    CK_RV got = object_get_attribute_values(o, &r.attr, 1);
    if (rv != nullptr)
        *rv = got;
    return r.value();
}

// Looks for the attribute in the object's template directly. This goes around the read rules, so
// it also finds attributes that a read would refuse, and it tells an empty value from an absent
// one.
bool Has(const p11_object* o, CK_ATTRIBUTE_TYPE t)
{
    return template_attribute_find(o->tmpl, t, nullptr) == CK_TRUE;
}

// One row of the creation table: a name printed when the row fails, the attributes handed to
// object_create, and the result code expected for them.
struct CreateCase
{
    const char* what;
    Attrs attrs;
    CK_RV rv;
};

// The code tells why a template is refused. A required attribute left out gives
// CKR_TEMPLATE_INCOMPLETE. One that the library fills in itself, such as CKA_MODULUS_BITS of an
// RSA public key, gives CKR_ATTRIBUTE_READ_ONLY. One that belongs to another kind of object, such
// as CKA_SENSITIVE on a public key, gives CKR_TEMPLATE_INCONSISTENT. A type that is not defined at
// all, 0x5000, gives CKR_ATTRIBUTE_TYPE_INVALID.
TEST(Rules, CreateTable)
{
    Value small(16, 0x42);
    // Length limits are tested on both sides. A DSA prime passes with 64 and 128 bytes and fails
    // with 56, 65 and 136; an RC4 key passes with 256 bytes and fails with 257. Rows that append a
    // second entry of a type already in the base list, such as CKA_SM2_BITS 255 after Sm2Public(),
    // rely on the last entry of a type being the one that counts. CKA_VALUE_LEN depends on the key
    // type: AES accepts a matching length, DES finds it inconsistent, and a generic secret treats
    // it as read-only.
    const CreateCase cases[] = {
        {"data object", {{CKA_CLASS, U(CKO_DATA)}}, CKR_OK},
        {"vendor class", {{CKA_CLASS, U(0x80000000UL)}}, CKR_ATTRIBUTE_TYPE_INVALID},
        {"no class", {{CKA_LABEL, S("x")}}, CKR_TEMPLATE_INCOMPLETE},
        {"data with object id",
         {{CKA_CLASS, U(CKO_DATA)}, {CKA_OBJECT_ID, N(3)}},
         CKR_TEMPLATE_INCONSISTENT},
        {"vendor attribute",
         {{CKA_CLASS, U(CKO_DATA)}, {CKA_HIDDEN, B(1)}},
         CKR_TEMPLATE_INCONSISTENT},
        {"undefined attribute",
         {{CKA_CLASS, U(CKO_DATA)}, {0x5000, N(1)}},
         CKR_ATTRIBUTE_TYPE_INVALID},
        {"certificate without type", {{CKA_CLASS, U(CKO_CERTIFICATE)}}, CKR_TEMPLATE_INCOMPLETE},
        {"domain parameters", Klass(CKO_DOMAIN_PARAMETERS, CKK_DSA), CKR_ATTRIBUTE_VALUE_INVALID},
        {"x509", Certificate(), CKR_OK},
        {"x509 with id", Certificate() + Attrs{{CKA_ID, N(4)}, {CKA_ISSUER, N(9)}}, CKR_OK},
        {"x509 without subject",
         {{CKA_CLASS, U(CKO_CERTIFICATE)}, {CKA_CERTIFICATE_TYPE, U(0)}, {CKA_VALUE, N(9)}},
         CKR_TEMPLATE_INCOMPLETE},
        {"x509 without value",
         {{CKA_CLASS, U(CKO_CERTIFICATE)}, {CKA_CERTIFICATE_TYPE, U(0)}, {CKA_SUBJECT, N(9)}},
         CKR_TEMPLATE_INCOMPLETE},
        {"certificate type 1",
         {{CKA_CLASS, U(CKO_CERTIFICATE)}, {CKA_CERTIFICATE_TYPE, U(1)}},
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"certificate type WTLS",
         {{CKA_CLASS, U(CKO_CERTIFICATE)}, {CKA_CERTIFICATE_TYPE, U(2)}},
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"vendor certificate",
         {{CKA_CLASS, U(CKO_CERTIFICATE)}, {CKA_CERTIFICATE_TYPE, U(0x80000001UL)}},
         CKR_OK},
        {"vendor certificate with subject",
         {{CKA_CLASS, U(CKO_CERTIFICATE)},
          {CKA_CERTIFICATE_TYPE, U(0x80000001UL)},
          {CKA_SUBJECT, N(3)}},
         CKR_TEMPLATE_INCONSISTENT},
        {"clock", Clock(), CKR_OK},
        {"clock without value",
         {{CKA_CLASS, U(CKO_HW_FEATURE)}, {CKA_HW_FEATURE_TYPE, U(CKH_CLOCK)}},
         CKR_TEMPLATE_INCOMPLETE},
        {"clock with has-reset", Clock() + Attrs{{CKA_HAS_RESET, B(0)}}, CKR_TEMPLATE_INCONSISTENT},
        {"counter with value",
         {{CKA_CLASS, U(CKO_HW_FEATURE)},
          {CKA_HW_FEATURE_TYPE, U(CKH_MONOTONIC_COUNTER)},
          {CKA_VALUE, N(8)}},
         CKR_ATTRIBUTE_READ_ONLY},
        {"counter with reset flags",
         {{CKA_CLASS, U(CKO_HW_FEATURE)},
          {CKA_HW_FEATURE_TYPE, U(CKH_MONOTONIC_COUNTER)},
          {CKA_RESET_ON_INIT, B(0)}},
         CKR_ATTRIBUTE_READ_ONLY},
        {"counter alone",
         {{CKA_CLASS, U(CKO_HW_FEATURE)}, {CKA_HW_FEATURE_TYPE, U(CKH_MONOTONIC_COUNTER)}},
         CKR_TEMPLATE_INCOMPLETE},
        {"user interface feature",
         {{CKA_CLASS, U(CKO_HW_FEATURE)}, {CKA_HW_FEATURE_TYPE, U(3)}},
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"rsa public", RsaPublic(), CKR_OK},
        {"rsa public without exponent", Klass(CKO_PUBLIC_KEY, CKK_RSA) + Attrs{{CKA_MODULUS, N(8)}},
         CKR_TEMPLATE_INCOMPLETE},
        {"rsa public with bits", RsaPublic() + Attrs{{CKA_MODULUS_BITS, U(2048)}},
         CKR_ATTRIBUTE_READ_ONLY},
        {"rsa public with sensitive", RsaPublic() + Attrs{{CKA_SENSITIVE, B(1)}},
         CKR_TEMPLATE_INCONSISTENT},
        {"rsa public with local", RsaPublic() + Attrs{{CKA_LOCAL, B(1)}}, CKR_ATTRIBUTE_READ_ONLY},
        {"rsa public with verify and id",
         RsaPublic() + Attrs{{CKA_VERIFY, B(0)}, {CKA_ID, N(3)}, {CKA_START_DATE, S("20260101")}},
         CKR_OK},
        {"rsa private", RsaPrivate(), CKR_OK},
        {"rsa private without key type",
         {{CKA_CLASS, U(CKO_PRIVATE_KEY)}, {CKA_MODULUS, N(8)}},
         CKR_TEMPLATE_INCOMPLETE},
        {"rsa private without coefficient",
         Klass(CKO_PRIVATE_KEY, CKK_RSA) + Attrs{{CKA_MODULUS, N(8)},
                                                 {CKA_PUBLIC_EXPONENT, N(3)},
                                                 {CKA_PRIVATE_EXPONENT, N(8)},
                                                 {CKA_PRIME_1, N(4)},
                                                 {CKA_PRIME_2, N(4)},
                                                 {CKA_EXPONENT_1, N(4)},
                                                 {CKA_EXPONENT_2, N(4)}},
         CKR_TEMPLATE_INCOMPLETE},
        {"rsa private with never extractable", RsaPrivate() + Attrs{{CKA_NEVER_EXTRACTABLE, B(1)}},
         CKR_ATTRIBUTE_READ_ONLY},
        {"rsa private sensitive, unextractable",
         RsaPrivate() + Attrs{{CKA_SENSITIVE, B(1)}, {CKA_EXTRACTABLE, B(0)}}, CKR_OK},
        {"dsa public", Dsa(CKO_PUBLIC_KEY), CKR_OK},
        {"dsa public prime 128", Dsa(CKO_PUBLIC_KEY, 128), CKR_OK},
        {"dsa public prime 65", Dsa(CKO_PUBLIC_KEY, 65), CKR_ATTRIBUTE_VALUE_INVALID},
        {"dsa public prime 136", Dsa(CKO_PUBLIC_KEY, 136), CKR_ATTRIBUTE_VALUE_INVALID},
        {"dsa public subprime 21", Dsa(CKO_PUBLIC_KEY, 64, 21), CKR_ATTRIBUTE_VALUE_INVALID},
        {"dsa private", Dsa(CKO_PRIVATE_KEY), CKR_OK},
        {"dsa private prime 56", Dsa(CKO_PRIVATE_KEY, 56), CKR_ATTRIBUTE_VALUE_INVALID},
        {"dh public", Dh(CKO_PUBLIC_KEY), CKR_OK},
        {"dh private", Dh(CKO_PRIVATE_KEY), CKR_OK},
        {"dh private with value bits",
         Klass(CKO_PRIVATE_KEY, CKK_DH) + Attrs{{CKA_PRIME, N(64)},
                                                {CKA_BASE, N(1)},
                                                {CKA_VALUE, N(64)},
                                                {CKA_VALUE_BITS, U(512)}},
         CKR_ATTRIBUTE_READ_ONLY},
        {"ec public", EcPublic(), CKR_OK},
        {"ec public without point",
         Klass(CKO_PUBLIC_KEY, CKK_EC) + Attrs{{CKA_EC_PARAMS, FromHex("06082a8648ce3d030107")}},
         CKR_TEMPLATE_INCOMPLETE},
        {"ec private", EcPrivate(), CKR_OK},
        {"kea public", KeaPublic(), CKR_OK},
        {"kea private without value",
         Klass(CKO_PRIVATE_KEY, CKK_KEA) +
             Attrs{{CKA_PRIME, N(128)}, {CKA_SUBPRIME, N(20)}, {CKA_BASE, N(128)}},
         CKR_TEMPLATE_INCOMPLETE},
        {"x9.42 dh", Klass(CKO_PUBLIC_KEY, CKK_X9_42_DH), CKR_ATTRIBUTE_VALUE_INVALID},
        {"sm2 public", Sm2Public(), CKR_OK},
        {"sm2 public bits in 4 bytes",
         Klass(CKO_PUBLIC_KEY, CKK_SM2) + Attrs{{CKA_SM2_BITS, Value(4, 0)}},
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"sm2 public bits 255", Sm2Public() + Attrs{{CKA_SM2_BITS, U(255)}},
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"sm2 public without bits",
         Klass(CKO_PUBLIC_KEY, CKK_SM2) +
             Attrs{{CKA_SM2_CURVE, S("c")}, {CKA_SM2_X, N(32)}, {CKA_SM2_Y, N(32)}},
         CKR_TEMPLATE_INCOMPLETE},
        {"sm2 public modulus bits 256", Sm2Public() + Attrs{{CKA_MODULUS_BITS, U(256)}}, CKR_OK},
        {"sm2 public modulus bits 512", Sm2Public() + Attrs{{CKA_MODULUS_BITS, U(512)}},
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"sm2 private", Sm2Private(), CKR_OK},
        {"sm2 private without d",
         Klass(CKO_PRIVATE_KEY, CKK_SM2) + Attrs{{CKA_SM2_CURVE, S("c")},
                                                 {CKA_SM2_X, N(32)},
                                                 {CKA_SM2_Y, N(32)},
                                                 {CKA_SM2_BITS, U(256)}},
         CKR_TEMPLATE_INCOMPLETE},
        {"generic secret", Secret(CKK_GENERIC_SECRET, 20), CKR_OK},
        {"generic secret with length",
         Secret(CKK_GENERIC_SECRET, 20) + Attrs{{CKA_VALUE_LEN, U(20)}}, CKR_ATTRIBUTE_READ_ONLY},
        {"des", Secret(CKK_DES, 8), CKR_OK},
        {"des 7 bytes", Secret(CKK_DES, 7), CKR_ATTRIBUTE_VALUE_INVALID},
        {"des with length", Secret(CKK_DES, 8) + Attrs{{CKA_VALUE_LEN, U(8)}},
         CKR_TEMPLATE_INCONSISTENT},
        {"des without value", Klass(CKO_SECRET_KEY, CKK_DES), CKR_TEMPLATE_INCOMPLETE},
        {"des2", Secret(CKK_DES2, 16), CKR_OK},
        {"des2 24 bytes", Secret(CKK_DES2, 24), CKR_ATTRIBUTE_VALUE_INVALID},
        {"des3", Secret(CKK_DES3, 24), CKR_OK},
        {"des3 16 bytes", Secret(CKK_DES3, 16), CKR_ATTRIBUTE_VALUE_INVALID},
        {"aes 24", Secret(CKK_AES, 24), CKR_OK},
        {"aes 20", Secret(CKK_AES, 20), CKR_ATTRIBUTE_VALUE_INVALID},
        {"aes 40", Secret(CKK_AES, 40), CKR_ATTRIBUTE_VALUE_INVALID},
        {"aes with length 16", Secret(CKK_AES, 16) + Attrs{{CKA_VALUE_LEN, U(16)}}, CKR_OK},
        {"aes with length 20", Secret(CKK_AES, 16) + Attrs{{CKA_VALUE_LEN, U(20)}},
         CKR_TEMPLATE_INCONSISTENT},
        {"rc2 128", Secret(CKK_RC2, 128), CKR_OK},
        {"rc2 129", Secret(CKK_RC2, 129), CKR_ATTRIBUTE_VALUE_INVALID},
        {"rc4 256", Secret(CKK_RC4, 256), CKR_OK},
        {"rc4 257", Secret(CKK_RC4, 257), CKR_ATTRIBUTE_VALUE_INVALID},
        {"rc5 255", Secret(CKK_RC5, 255), CKR_OK},
        {"rc5 256", Secret(CKK_RC5, 256), CKR_ATTRIBUTE_VALUE_INVALID},
        {"cast empty", Secret(CKK_CAST, 0), CKR_ATTRIBUTE_VALUE_INVALID},
        {"cast 8", Secret(CKK_CAST, 8), CKR_OK},
        {"cast3 9", Secret(CKK_CAST3, 9), CKR_ATTRIBUTE_VALUE_INVALID},
        {"cast5 16", Secret(CKK_CAST128, 16), CKR_OK},
        {"cast5 17", Secret(CKK_CAST128, 17), CKR_ATTRIBUTE_VALUE_INVALID},
        {"idea 16", Secret(CKK_IDEA, 16), CKR_OK},
        {"idea 15", Secret(CKK_IDEA, 15), CKR_ATTRIBUTE_VALUE_INVALID},
        {"skipjack 20", Secret(CKK_SKIPJACK, 20), CKR_OK},
        {"baton 40", Secret(CKK_BATON, 40), CKR_OK},
        {"juniper 40", Secret(CKK_JUNIPER, 40), CKR_OK},
        {"juniper with length", Secret(CKK_JUNIPER, 40) + Attrs{{CKA_VALUE_LEN, U(40)}},
         CKR_TEMPLATE_INCONSISTENT},
        {"ssf33 16", Secret(CKK_SSF33, 16), CKR_OK},
        {"ssf33 15", Secret(CKK_SSF33, 15), CKR_ATTRIBUTE_VALUE_INVALID},
        {"cdmf", Secret(CKK_CDMF, 8), CKR_ATTRIBUTE_VALUE_INVALID},
        {"vendor key type", Secret(0x80000002UL, 16), CKR_ATTRIBUTE_VALUE_INVALID},
        {"secret with sign recover", Secret(CKK_AES, 16) + Attrs{{CKA_SIGN_RECOVER, B(1)}},
         CKR_TEMPLATE_INCONSISTENT},
        {"secret with always sensitive", Secret(CKK_AES, 16) + Attrs{{CKA_ALWAYS_SENSITIVE, B(1)}},
         CKR_ATTRIBUTE_READ_ONLY},
        {"secret with derive and dates",
         Secret(CKK_AES, 16) + Attrs{{CKA_DERIVE, B(1)}, {CKA_END_DATE, S("20301231")}}, CKR_OK},
        // Values the rules would read beyond what the caller gave.
        {"class in 4 bytes", {{CKA_CLASS, Value(4, 0)}}, CKR_ATTRIBUTE_VALUE_INVALID},
        {"empty token flag",
         {{CKA_CLASS, U(CKO_DATA)}, {CKA_TOKEN, Value()}},
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"key type in 4 bytes",
         {{CKA_CLASS, U(CKO_SECRET_KEY)}, {CKA_KEY_TYPE, Value(4, 0x1f)}, {CKA_VALUE, N(16)}},
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"sensitive in 2 bytes", Secret(CKK_AES, 16) + Attrs{{CKA_SENSITIVE, Value(2, 1)}},
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"value length in 9 bytes", Secret(CKK_AES, 16) + Attrs{{CKA_VALUE_LEN, Value(9, 0)}},
         CKR_ATTRIBUTE_VALUE_INVALID},
    };
    // Each row builds its own object, which is released at the end of the turn, so no row depends
    // on the one before it.
    for (const CreateCase& c : cases)
    {
        CK_RV rv = 0;
        Object o = Create(c.attrs, &rv);
        EXPECT_EQ(c.rv, rv) << c.what;
        // An object must exist exactly when the call succeeded. A refusal that still returned a
        // half-built object would fail here even with the right code.
        EXPECT_EQ(rv == CKR_OK, o != nullptr) << c.what;
    }
}

// Malformed pointer and length pairs must be refused before a value is copied. Both builders, for
// creation and for key generation, are given the same arrays.
TEST(Rules, CreateRefusesArraysThatCannotBeRead)
{
    // Only 16 bytes really exist behind the pointer. The rows below claim far more, so an
    // implementation that copied first and checked later would read past this buffer.
    Value small(16, 0x42);
    // A raw pointer and length are kept here instead of an Attrs list, because the rows need
    // lengths that do not match the memory behind them.
    struct Case
    {
        const char* what;
        CK_ATTRIBUTE_TYPE type;
        void* value;
        // The claimed length in bytes. With a 64-bit CK_ULONG, ~0UL - 15 is 2^64 - 16, so a size
        // calculation that adds 24 to it wraps round to 8 and would look harmless. The last row is
        // 1048577, a single byte over 1 MiB.
        CK_ULONG len;
    } cases[] = {
        {"null value of 10 bytes", CKA_LABEL, nullptr, 10},
        {"length 2^64-1", CKA_LABEL, small.data(), ~0UL},
        {"length 2^64-16", CKA_VALUE, small.data(), ~0UL - 15},
        {"length above 1 MiB", CKA_VALUE, small.data(), 1024 * 1024 + 1},
    };
    CK_ULONG data = CKO_DATA;
    for (const Case& c : cases)
    {
        // The first entry is a valid class, so the second entry is the one that causes the
        // refusal.
        CK_ATTRIBUTE a[2] = {{CKA_CLASS, &data, sizeof data}, {c.type, c.value, c.len}};
        p11_object* o = nullptr;
        EXPECT_EQ(CKR_ATTRIBUTE_VALUE_INVALID, object_create(a, 2, &o)) << c.what;
        // The output pointer must still be null after the refusal, so a caller has nothing to
        // release.
        EXPECT_EQ(nullptr, o);
        // Key generation's builder takes the same arrays.
        EXPECT_EQ(CKR_ATTRIBUTE_VALUE_INVALID,
                  object_create_skel(a, 2, MODE_KEYGEN, CKO_DATA, 0, &o))
            << c.what;
    }
    p11_object* o = nullptr;
    // A null array with a count of 1 is an error in the call itself and gets CKR_FUNCTION_FAILED,
    // not a template code.
    EXPECT_EQ(CKR_FUNCTION_FAILED, object_create(nullptr, 1, &o));
    CK_ATTRIBUTE one = {CKA_CLASS, &data, sizeof data};
    // With a count of 0 the valid class entry behind the pointer is not looked at, so the template
    // counts as one without a class.
    EXPECT_EQ(CKR_TEMPLATE_INCOMPLETE, object_create(&one, 0, &o));
}

// Repeated types replace one another instead of piling up in the template.
TEST(Rules, AThousandEntriesOfOneTypeKeepTheLast)
{
    Attrs a{{CKA_CLASS, U(CKO_DATA)}};
    // The class entry and a thousand labels, "label 0" to "label 999", make 1001 entries in the
    // array. They end up as one class and one label.
    for (int i = 0; i < 1000; ++i)
        a.add(CKA_LABEL, S("label " + std::to_string(i)));
    Object o = MustCreate(a);
    ASSERT_NE(nullptr, o);
    EXPECT_EQ(S("label 999"), Get(o.get(), CKA_LABEL));
    // Class, label and the defaults: token, private, modifiable, application, value.
    EXPECT_EQ(7u, template_get_count(o->tmpl));
}

// Checks what the library adds when the caller says nothing, and that given values win over these
// defaults. It goes through a data object, an RSA public key, an AES key and a few types with
// defaults of their own.
TEST(Rules, DefaultsOfACreatedObject)
{
    Object data = MustCreate({{CKA_CLASS, U(CKO_DATA)}});
    EXPECT_EQ(B(CK_FALSE), Get(data.get(), CKA_TOKEN));
    EXPECT_EQ(B(CK_FALSE), Get(data.get(), CKA_PRIVATE));
    EXPECT_EQ(B(CK_TRUE), Get(data.get(), CKA_MODIFIABLE));
    EXPECT_EQ(Value(), Get(data.get(), CKA_LABEL));
    // An empty label reads the same as a refused or absent one through Get, so presence is asked
    // for separately.
    EXPECT_TRUE(Has(data.get(), CKA_LABEL));
    EXPECT_TRUE(Has(data.get(), CKA_APPLICATION));
    EXPECT_EQ(U(CKO_DATA), Get(data.get(), CKA_CLASS));

    // The same class with each default turned round, to show that defaults only fill gaps and do
    // not overwrite the caller's flags.
    Object given = MustCreate({{CKA_CLASS, U(CKO_DATA)},
                               {CKA_TOKEN, B(1)},
                               {CKA_PRIVATE, B(1)},
                               {CKA_MODIFIABLE, B(0)},
                               {CKA_LABEL, S("mine")}});
    EXPECT_EQ(B(1), Get(given.get(), CKA_TOKEN));
    EXPECT_EQ(B(1), Get(given.get(), CKA_PRIVATE));
    EXPECT_EQ(B(0), Get(given.get(), CKA_MODIFIABLE));
    EXPECT_EQ(S("mine"), Get(given.get(), CKA_LABEL));

    Object pub = MustCreate(RsaPublic());
    // The caller may not give this value at creation, so it has to come from the modulus: 256
    // bytes times 8 is 2048.
    EXPECT_EQ(U(2048), Get(pub.get(), CKA_MODULUS_BITS));
    for (CK_ATTRIBUTE_TYPE t : {CKA_ENCRYPT, CKA_VERIFY, CKA_VERIFY_RECOVER, CKA_WRAP})
        EXPECT_EQ(B(1), Get(pub.get(), t)) << std::hex << t;
    for (CK_ATTRIBUTE_TYPE t : {CKA_DERIVE, CKA_LOCAL})
        EXPECT_EQ(B(0), Get(pub.get(), t)) << std::hex << t;
    // Sensitivity does not belong to a public key. It is not added as a default, in line with the
    // creation table, where giving it is refused as inconsistent.
    EXPECT_FALSE(Has(pub.get(), CKA_SENSITIVE));

    Object aes = MustCreate(Secret(CKK_AES, 16));
    EXPECT_EQ(B(0), Get(aes.get(), CKA_SENSITIVE));
    EXPECT_EQ(B(1), Get(aes.get(), CKA_EXTRACTABLE));
    // The key is extractable by default, so it cannot also claim that it has never been
    // extractable.
    EXPECT_EQ(B(0), Get(aes.get(), CKA_NEVER_EXTRACTABLE));
    EXPECT_EQ(B(0), Get(aes.get(), CKA_ALWAYS_SENSITIVE));
    EXPECT_EQ(U(CKK_AES), Get(aes.get(), CKA_KEY_TYPE));
    // Secret keys have no sign-recover flag, and no default may bring one in, since the creation
    // table refuses it for them.
    EXPECT_FALSE(Has(aes.get(), CKA_SIGN_RECOVER));

    Object sm2 = MustCreate(Sm2Public());
    EXPECT_EQ(U(256), Get(sm2.get(), CKA_SM2_BITS));
    Object rc4 = MustCreate(Secret(CKK_RC4, 16));
    // This is a plain default and is not worked out from the key: the value has 16 bytes and the
    // attribute still reads 0. CKA_MODULUS_BITS above is derived, so the two should not be treated
    // alike.
    EXPECT_EQ(U(0), Get(rc4.get(), CKA_VALUE_LEN));
    Object dh = MustCreate(Klass(CKO_PRIVATE_KEY, CKK_DH) +
                           Attrs{{CKA_PRIME, N(64)}, {CKA_BASE, N(1)}, {CKA_VALUE, N(64)}});
    // Here too the 64-byte value does not set the bit count, which starts at 0 and may not be
    // given at creation.
    EXPECT_EQ(U(0), Get(dh.get(), CKA_VALUE_BITS));
}

// A key the host hands over was in the clear before: never always
// sensitive, whatever its CKA_SENSITIVE; never extractable while it is not
// extractable.
TEST(Rules, KeysRecordTheirSensitivityAtCreation)
{
    struct Case
    {
        // The first two fields go into the template, the last two are the values expected back.
        // Expected "always" is 0 in all four rows, and "never" is the opposite of "extractable":
        // the row {1, 0, 0, 1} is a sensitive, unextractable key that reads CKA_ALWAYS_SENSITIVE 0
        // and CKA_NEVER_EXTRACTABLE 1.
        CK_BBOOL sensitive, extractable, always, never;
    } cases[] = {{0, 1, 0, 0}, {1, 1, 0, 0}, {0, 0, 0, 1}, {1, 0, 0, 1}};
    // Four flag pairs on a secret key and on a private key give eight objects, so the rule is
    // checked for both key classes.
    for (const Case& c : cases)
        for (const Attrs& base : {Secret(CKK_DES3, 24), RsaPrivate()})
        {
            Object o = MustCreate(
                base + Attrs{{CKA_SENSITIVE, B(c.sensitive)}, {CKA_EXTRACTABLE, B(c.extractable)}});
            ASSERT_NE(nullptr, o);
            EXPECT_EQ(B(c.always), Get(o.get(), CKA_ALWAYS_SENSITIVE));
            EXPECT_EQ(B(c.never), Get(o.get(), CKA_NEVER_EXTRACTABLE));
        }
}

// Two steps must stay in this order: lengths are checked and derived from the bytes the caller
// gave, and only then are leading zero bytes removed for storage. Trimming first would change
// which keys are accepted and the bit length they report.
TEST(Rules, BigIntegersAreTrimmedAndLengthsCheckedAsGiven)
{
    // The comparisons below need this value to start with a non-zero byte, otherwise it would lose
    // bytes to trimming as well.
    Value modulus = N(128);
    Value padded(1, 0);
    padded.insert(padded.end(), modulus.begin(), modulus.end());
    Attrs a = RsaPrivate();
    // This adds a second CKA_MODULUS after the one in RsaPrivate(). The later entry wins, so the
    // first need not be removed.
    a.add(CKA_MODULUS, padded);
    Object o = MustCreate(a);
    EXPECT_EQ(modulus, Get(o.get(), CKA_MODULUS));
    // An exponent of zero bytes only becomes empty.
    Object z = MustCreate(RsaPublic() + Attrs{{CKA_PUBLIC_EXPONENT, Value(3, 0)}});
    // The object is still created, so the check for a required exponent asks whether the attribute
    // is there and not whether anything is left after trimming.
    EXPECT_EQ(Value(), Get(z.get(), CKA_PUBLIC_EXPONENT));
    // The bit length follows the modulus as given.
    Object p = MustCreate(RsaPublic() + Attrs{{CKA_MODULUS, padded}});
    EXPECT_EQ(modulus, Get(p.get(), CKA_MODULUS));
    // The padded modulus is 1 + 128 = 129 bytes, which gives 1032 bits, although the 128 bytes
    // stored would give 1024.
    EXPECT_EQ(U(129 * 8), Get(p.get(), CKA_MODULUS_BITS));
    // A DSA prime of 64 bytes with a leading zero passes and is stored shorter.
    Value prime(1, 0);
    Value rest = N(63);
    prime.insert(prime.end(), rest.begin(), rest.end());
    Object d = MustCreate(Dsa(CKO_PUBLIC_KEY) + Attrs{{CKA_PRIME, prime}});
    EXPECT_EQ(rest, Get(d.get(), CKA_PRIME));
    // EC encodings keep their bytes.
    Value point = FromHex("0004aabb");
    // Both EC values begin with a zero byte that trimming would remove. They are not parsed at
    // creation either: 0006 is no valid DER encoding of a curve and is still accepted.
    Object ec = MustCreate(Klass(CKO_PUBLIC_KEY, CKK_EC) +
                           Attrs{{CKA_EC_PARAMS, FromHex("0006")}, {CKA_EC_POINT, point}});
    EXPECT_EQ(point, Get(ec.get(), CKA_EC_POINT));
}

// One row of the key generation table. The class and key type are separate fields because
// object_create_skel takes them as arguments, while the attributes hold only what a caller would
// put in a generation template.
struct KeygenCase
{
    const char* what;
    CK_ULONG cls, type;
    Attrs attrs;
    CK_RV rv;
};

// Runs the rules with MODE_KEYGEN, where the roles change. Values that the generation will
// produce, such as an RSA modulus or an AES value, are refused as read-only. Parameters that steer
// it, such as CKA_MODULUS_BITS or the length of an RC2 key, become required.
TEST(Rules, KeyGenerationTable)
{
    const Value e = FromHex("010001");
    // RSA sizes run from 512 to 4096 bits in whole bytes: 1000 is 125 bytes and passes, 1020 would
    // be 127.5 bytes and fails. The limits are not all those of creation. An RC4 key of 256 bytes
    // can be created but not generated, and an AES length of 20 is inconsistent here, where a
    // 20-byte AES value at creation is an invalid value.
    const KeygenCase cases[] = {
        {"rsa 512",
         CKO_PUBLIC_KEY,
         CKK_RSA,
         {{CKA_MODULUS_BITS, U(512)}, {CKA_PUBLIC_EXPONENT, e}},
         CKR_OK},
        {"rsa 2048",
         CKO_PUBLIC_KEY,
         CKK_RSA,
         {{CKA_MODULUS_BITS, U(2048)}, {CKA_PUBLIC_EXPONENT, e}},
         CKR_OK},
        {"rsa 4096",
         CKO_PUBLIC_KEY,
         CKK_RSA,
         {{CKA_MODULUS_BITS, U(4096)}, {CKA_PUBLIC_EXPONENT, e}},
         CKR_OK},
        {"rsa 511",
         CKO_PUBLIC_KEY,
         CKK_RSA,
         {{CKA_MODULUS_BITS, U(511)}, {CKA_PUBLIC_EXPONENT, e}},
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"rsa 4097",
         CKO_PUBLIC_KEY,
         CKK_RSA,
         {{CKA_MODULUS_BITS, U(4097)}, {CKA_PUBLIC_EXPONENT, e}},
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"rsa 1001",
         CKO_PUBLIC_KEY,
         CKK_RSA,
         {{CKA_MODULUS_BITS, U(1001)}, {CKA_PUBLIC_EXPONENT, e}},
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"rsa 1000",
         CKO_PUBLIC_KEY,
         CKK_RSA,
         {{CKA_MODULUS_BITS, U(1000)}, {CKA_PUBLIC_EXPONENT, e}},
         CKR_OK},
        {"rsa 1020",
         CKO_PUBLIC_KEY,
         CKK_RSA,
         {{CKA_MODULUS_BITS, U(1020)}, {CKA_PUBLIC_EXPONENT, e}},
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"rsa without bits",
         CKO_PUBLIC_KEY,
         CKK_RSA,
         {{CKA_PUBLIC_EXPONENT, e}},
         CKR_TEMPLATE_INCOMPLETE},
        {"rsa with modulus",
         CKO_PUBLIC_KEY,
         CKK_RSA,
         {{CKA_MODULUS_BITS, U(1024)}, {CKA_PUBLIC_EXPONENT, e}, {CKA_MODULUS, N(128)}},
         CKR_ATTRIBUTE_READ_ONLY},
        {"rsa private, nothing required", CKO_PRIVATE_KEY, CKK_RSA, {}, CKR_OK},
        {"rsa private with exponent",
         CKO_PRIVATE_KEY,
         CKK_RSA,
         {{CKA_PRIVATE_EXPONENT, N(8)}},
         CKR_ATTRIBUTE_READ_ONLY},
        {"rsa private sensitive",
         CKO_PRIVATE_KEY,
         CKK_RSA,
         {{CKA_SENSITIVE, B(1)}, {CKA_EXTRACTABLE, B(0)}},
         CKR_OK},
        {"dsa domain",
         CKO_PUBLIC_KEY,
         CKK_DSA,
         {{CKA_PRIME, N(128)}, {CKA_SUBPRIME, N(20)}, {CKA_BASE, N(128)}},
         CKR_OK},
        {"dsa with value",
         CKO_PUBLIC_KEY,
         CKK_DSA,
         {{CKA_PRIME, N(128)}, {CKA_SUBPRIME, N(20)}, {CKA_BASE, N(128)}, {CKA_VALUE, N(8)}},
         CKR_ATTRIBUTE_READ_ONLY},
        {"dh private value", CKO_PRIVATE_KEY, CKK_DH, {{CKA_VALUE, N(8)}}, CKR_OK},
        {"aes 32", CKO_SECRET_KEY, CKK_AES, {{CKA_VALUE_LEN, U(32)}}, CKR_OK},
        {"aes 20", CKO_SECRET_KEY, CKK_AES, {{CKA_VALUE_LEN, U(20)}}, CKR_TEMPLATE_INCONSISTENT},
        {"aes with value", CKO_SECRET_KEY, CKK_AES, {{CKA_VALUE, N(16)}}, CKR_ATTRIBUTE_READ_ONLY},
        {"rc2 128", CKO_SECRET_KEY, CKK_RC2, {{CKA_VALUE_LEN, U(128)}}, CKR_OK},
        {"rc2 without length", CKO_SECRET_KEY, CKK_RC2, {}, CKR_TEMPLATE_INCOMPLETE},
        {"rc4 255", CKO_SECRET_KEY, CKK_RC4, {{CKA_VALUE_LEN, U(255)}}, CKR_OK},
        {"rc4 256",
         CKO_SECRET_KEY,
         CKK_RC4,
         {{CKA_VALUE_LEN, U(256)}},
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"rc5 256",
         CKO_SECRET_KEY,
         CKK_RC5,
         {{CKA_VALUE_LEN, U(256)}},
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"cast 9", CKO_SECRET_KEY, CKK_CAST, {{CKA_VALUE_LEN, U(9)}}, CKR_ATTRIBUTE_VALUE_INVALID},
        {"cast 0", CKO_SECRET_KEY, CKK_CAST, {{CKA_VALUE_LEN, U(0)}}, CKR_ATTRIBUTE_VALUE_INVALID},
        {"generic", CKO_SECRET_KEY, CKK_GENERIC_SECRET, {{CKA_VALUE_LEN, U(48)}}, CKR_OK},
        {"des", CKO_SECRET_KEY, CKK_DES, {}, CKR_OK},
        {"des with length",
         CKO_SECRET_KEY,
         CKK_DES,
         {{CKA_VALUE_LEN, U(8)}},
         CKR_TEMPLATE_INCONSISTENT},
        {"sm2 private", CKO_PRIVATE_KEY, CKK_SM2, {}, CKR_OK},
        {"sm2 public bits 256", CKO_PUBLIC_KEY, CKK_SM2, {{CKA_MODULUS_BITS, U(256)}}, CKR_OK},
    };
    for (const KeygenCase& c : cases)
    {
        // The row is const, so a copy provides the array that the builder is given.
        Attrs a = c.attrs;
        p11_object* o = nullptr;
        EXPECT_EQ(c.rv, object_create_skel(a.data(), a.count(), MODE_KEYGEN, c.cls, c.type, &o))
            << c.what;
        EXPECT_EQ(c.rv == CKR_OK, o != nullptr) << c.what;
        // Starts at a value that no row uses as a key type, so a lookup that left it untouched
        // could not pass for a match.
        CK_ULONG type = ~0UL;
        if (o != nullptr)
        {
            // No row names CKA_KEY_TYPE in its attributes. The builder has to store it from its
            // type argument.
            EXPECT_TRUE(template_get_ulong(o->tmpl, CKA_KEY_TYPE, &type) && type == c.type)
                << c.what;
        }
        // The raw pointer is not wrapped in an Object, so it is released here on each turn. For
        // refused rows it is null.
        object_free(o);
    }
}

// Before generation fills it in, the private value of an SM2 key exists as an entry without any
// bytes. The test follows this entry through reading, copying, flattening and restoring, each of
// which must accept a null value pointer with length 0.
TEST(Rules, AnSm2KeyBuiltForGenerationReadsCopiesAndFlattensItsEmptyPrivateValue)
{
    // Sensitivity is switched off on purpose. On a sensitive key the reads of CKA_SM2_D below
    // would be refused and would say nothing about the empty value.
    Attrs a{{CKA_SENSITIVE, B(0)}, {CKA_LABEL, S("gen")}};
    p11_object* raw = nullptr;
    ASSERT_EQ(CKR_OK,
              object_create_skel(a.data(), a.count(), MODE_KEYGEN, CKO_PRIVATE_KEY, CKK_SM2, &raw));
    // From here the Object releases the key, also when a later ASSERT leaves the test early.
    Object o(raw);
    attr_entry* d = nullptr;
    ASSERT_TRUE(template_attribute_find(o->tmpl, CKA_SM2_D, &d));
    EXPECT_EQ(0u, d->ulValueLen);
    // Length 0 goes with a null pointer, so code that walks the template must not dereference
    // pValue without looking at the length.
    EXPECT_EQ(nullptr, d->pValue);
    // The key is not sensitive, so the empty value is read.
    Read r(CKA_SM2_D, 32);
    EXPECT_EQ(CKR_OK, object_get_attribute_values(o.get(), &r.attr, 1));
    EXPECT_EQ(0u, r.attr.ulValueLen);
    // The 99 is a leftover length that the call must overwrite. With a null pointer it is a
    // question for the length, and the answer is 0.
    CK_ATTRIBUTE lengthOnly = {CKA_SM2_D, nullptr, 99};
    EXPECT_EQ(CKR_OK, object_get_attribute_values(o.get(), &lengthOnly, 1));
    EXPECT_EQ(0u, lengthOnly.ulValueLen);

    Attrs none{{CKA_LABEL, S("copy")}};
    p11_object* copy = nullptr;
    ASSERT_EQ(CKR_OK, object_copy(none.data(), none.count(), o.get(), &copy));
    Object c(copy);
    EXPECT_EQ(Value(), Get(c.get(), CKA_SM2_D));
    EXPECT_EQ(S("copy"), Get(c.get(), CKA_LABEL));

    // object_flatten allocates this buffer and the caller releases it with free.
    CK_BYTE* flat = nullptr;
    CK_ULONG len = 0;
    ASSERT_EQ(CKR_OK, object_flatten(o.get(), &flat, &len));
    p11_object* back = nullptr;
    // EXPECT_EQ is used here and not ASSERT_EQ, so that a failure does not leave the test before
    // the flat buffer is freed.
    EXPECT_EQ(CKR_OK, object_restore_withSize(flat, len, &back, CK_FALSE));
    free(flat);
    Object b(back);
    ASSERT_NE(nullptr, b);
    EXPECT_TRUE(Has(b.get(), CKA_SM2_D));
    EXPECT_EQ(Value(), Get(b.get(), CKA_SM2_D));
    // Equal counts show that the round trip neither drops the empty entry nor adds defaults of its
    // own.
    EXPECT_EQ(template_get_count(o->tmpl), template_get_count(b->tmpl));
}

// One row of the change table: the attributes the object is created with, the change applied to
// it, and the code expected from that change.
struct ChangeCase
{
    const char* what;
    Attrs object;
    Attrs change;
    CK_RV rv;
};

// Covers what C_SetAttributeValue may do to an existing object. The rules look at which attribute
// is named, so setting a fixed attribute such as CKA_CLASS to the value it already has is refused
// too.
TEST(Rules, ChangeTable)
{
    Attrs data{{CKA_CLASS, U(CKO_DATA)}};
    // The two protection flags move in one direction only. CKA_SENSITIVE may be set to TRUE and
    // CKA_EXTRACTABLE to FALSE; the opposite is read-only even on RsaPrivate(), which is already
    // not sensitive and extractable. Secret values are fixed for DES, whereas SSF33 takes a new
    // value as long as it has 16 bytes.
    const ChangeCase cases[] = {
        {"class", data, {{CKA_CLASS, U(CKO_DATA)}}, CKR_ATTRIBUTE_READ_ONLY},
        {"token", data, {{CKA_TOKEN, B(1)}}, CKR_ATTRIBUTE_READ_ONLY},
        {"private", data, {{CKA_PRIVATE, B(0)}}, CKR_ATTRIBUTE_READ_ONLY},
        {"modifiable", data, {{CKA_MODIFIABLE, B(0)}}, CKR_ATTRIBUTE_READ_ONLY},
        {"label", data, {{CKA_LABEL, S("new")}}, CKR_OK},
        {"data value", data, {{CKA_VALUE, N(5)}, {CKA_APPLICATION, S("app")}}, CKR_OK},
        {"vendor attribute", data, {{CKA_HIDDEN, B(1)}}, CKR_TEMPLATE_INCONSISTENT},
        {"certificate value", Certificate(), {{CKA_VALUE, N(5)}}, CKR_ATTRIBUTE_READ_ONLY},
        {"certificate subject", Certificate(), {{CKA_SUBJECT, N(5)}}, CKR_ATTRIBUTE_READ_ONLY},
        {"certificate ids",
         Certificate(),
         {{CKA_ID, N(2)}, {CKA_ISSUER, N(3)}, {CKA_SERIAL_NUMBER, N(4)}},
         CKR_OK},
        {"certificate type",
         Certificate(),
         {{CKA_CERTIFICATE_TYPE, U(0)}},
         CKR_ATTRIBUTE_READ_ONLY},
        {"clock value", Clock(), {{CKA_VALUE, S("2027010100000000")}}, CKR_OK},
        {"clock feature type",
         Clock(),
         {{CKA_HW_FEATURE_TYPE, U(CKH_CLOCK)}},
         CKR_ATTRIBUTE_READ_ONLY},
        {"rsa public modulus", RsaPublic(), {{CKA_MODULUS, N(256)}}, CKR_ATTRIBUTE_READ_ONLY},
        {"rsa public usage", RsaPublic(), {{CKA_ENCRYPT, B(0)}, {CKA_ID, N(4)}}, CKR_OK},
        {"rsa public key type", RsaPublic(), {{CKA_KEY_TYPE, U(CKK_RSA)}}, CKR_ATTRIBUTE_READ_ONLY},
        {"private sensitive on", RsaPrivate(), {{CKA_SENSITIVE, B(1)}}, CKR_OK},
        {"private sensitive off", RsaPrivate(), {{CKA_SENSITIVE, B(0)}}, CKR_ATTRIBUTE_READ_ONLY},
        {"private extractable off", RsaPrivate(), {{CKA_EXTRACTABLE, B(0)}}, CKR_OK},
        {"private extractable on",
         RsaPrivate(),
         {{CKA_EXTRACTABLE, B(1)}},
         CKR_ATTRIBUTE_READ_ONLY},
        {"private sign recover", RsaPrivate(), {{CKA_SIGN_RECOVER, B(0)}}, CKR_OK},
        {"private exponent",
         RsaPrivate(),
         {{CKA_PRIVATE_EXPONENT, N(128)}},
         CKR_ATTRIBUTE_READ_ONLY},
        {"private never extractable",
         RsaPrivate(),
         {{CKA_NEVER_EXTRACTABLE, B(1)}},
         CKR_ATTRIBUTE_READ_ONLY},
        {"secret sign recover",
         Secret(CKK_AES, 16),
         {{CKA_SIGN_RECOVER, B(1)}},
         CKR_TEMPLATE_INCONSISTENT},
        {"secret value", Secret(CKK_DES, 8), {{CKA_VALUE, N(8)}}, CKR_ATTRIBUTE_READ_ONLY},
        {"ssf33 value 16", Secret(CKK_SSF33, 16), {{CKA_VALUE, N(16, 9)}}, CKR_OK},
        {"ssf33 value 8", Secret(CKK_SSF33, 16), {{CKA_VALUE, N(8)}}, CKR_ATTRIBUTE_VALUE_INVALID},
        {"ssf33 length", Secret(CKK_SSF33, 16), {{CKA_VALUE_LEN, U(12345)}}, CKR_OK},
        {"aes length", Secret(CKK_AES, 16), {{CKA_VALUE_LEN, U(16)}}, CKR_TEMPLATE_INCONSISTENT},
        {"sm2 public bits", Sm2Public(), {{CKA_SM2_BITS, U(256)}}, CKR_OK},
        {"sm2 private d", Sm2Private(), {{CKA_SM2_D, N(32, 3)}, {CKA_MODULUS_BITS, U(7)}}, CKR_OK},
        {"dh private value bits",
         Klass(CKO_PRIVATE_KEY, CKK_DH) +
             Attrs{{CKA_PRIME, N(64)}, {CKA_BASE, N(1)}, {CKA_VALUE, N(64)}},
         {{CKA_VALUE_BITS, U(512)}},
         CKR_OK},
    };
    for (const ChangeCase& c : cases)
    {
        // A fresh object for each row, so an accepted change, such as an RSA key made sensitive,
        // does not affect the next one.
        Object o = MustCreate(c.object);
        ASSERT_NE(nullptr, o) << c.what;
        Attrs change = c.change;
        EXPECT_EQ(c.rv, object_set_attribute_values(o.get(), change.data(), change.count()))
            << c.what;
    }
}

// A list with one refused entry must leave the object as it was, including the attributes that
// would have been accepted alone.
TEST(Rules, AChangeIsWholeOrNothing)
{
    Object o = MustCreate({{CKA_CLASS, U(CKO_DATA)}, {CKA_LABEL, S("old")}});
    // Both labels have three bytes, so the size only moves if an entry is added to the template or
    // lost from it.
    CK_ULONG before = object_get_size(o.get());
    // The class entry is refused and the label entry is acceptable, as the second half of the test
    // shows by setting it on its own.
    Attrs change{{CKA_CLASS, U(CKO_DATA)}, {CKA_LABEL, S("new")}};
    EXPECT_EQ(CKR_ATTRIBUTE_READ_ONLY,
              object_set_attribute_values(o.get(), change.data(), change.count()));
    EXPECT_EQ(S("old"), Get(o.get(), CKA_LABEL));
    EXPECT_EQ(before, object_get_size(o.get()));

    Attrs label{{CKA_LABEL, S("new")}};
    EXPECT_EQ(CKR_OK, object_set_attribute_values(o.get(), label.data(), label.count()));
    EXPECT_EQ(S("new"), Get(o.get(), CKA_LABEL));
}

// CKA_NEVER_EXTRACTABLE is a statement about the key's past that the library keeps. Callers may
// not write it, neither on an existing object nor while creating one.
TEST(Rules, UnextractableChangeClearsNeverExtractableAndTheCallerCannotSetIt)
{
    Object o = MustCreate(RsaPrivate());
    Attrs off{{CKA_EXTRACTABLE, B(0)}};
    ASSERT_EQ(CKR_OK, object_set_attribute_values(o.get(), off.data(), off.count()));
    EXPECT_EQ(B(0), Get(o.get(), CKA_EXTRACTABLE));
    // The key was extractable when it was created, so turning that off later does not make it
    // "never". A key created with CKA_EXTRACTABLE FALSE reads 1 here instead.
    EXPECT_EQ(B(0), Get(o.get(), CKA_NEVER_EXTRACTABLE));
    // In either order, a caller's CKA_NEVER_EXTRACTABLE next to CKA_EXTRACTABLE
    // FALSE is refused (the rule's own entry never frees the caller's).
    for (bool first : {true, false})
    {
        // Both orders are tried because CKA_EXTRACTABLE FALSE makes the rules handle
        // CKA_NEVER_EXTRACTABLE themselves, and that must work out the same whether the caller's
        // own entry came before or after it.
        Attrs a = first ? Attrs{{CKA_NEVER_EXTRACTABLE, B(1)}, {CKA_EXTRACTABLE, B(0)}}
                        : Attrs{{CKA_EXTRACTABLE, B(0)}, {CKA_NEVER_EXTRACTABLE, B(1)}};
        EXPECT_EQ(CKR_ATTRIBUTE_READ_ONLY,
                  object_set_attribute_values(o.get(), a.data(), a.count()));
        CK_RV rv = 0;
        // The same pair goes through creation as well, which has to refuse it with the same code.
        Object n = Create(Secret(CKK_AES, 16) + a, &rv);
        EXPECT_EQ(CKR_ATTRIBUTE_READ_ONLY, rv);
    }
}

// One row of the copy table: the source object, the attributes changed in the copy, and the
// expected code.
struct CopyCase
{
    const char* what;
    Attrs object;
    Attrs change;
    CK_RV rv;
};

// A copy may change more than an existing object may: CKA_TOKEN, CKA_PRIVATE and CKA_MODIFIABLE
// are accepted here and read-only in the change table. The key protections still hold, so a copy
// cannot be used to turn off CKA_SENSITIVE or turn CKA_EXTRACTABLE back on.
TEST(Rules, CopyTable)
{
    Attrs data{{CKA_CLASS, U(CKO_DATA)}, {CKA_VALUE, N(3)}};
    const CopyCase cases[] = {
        {"flags", data, {{CKA_TOKEN, B(1)}, {CKA_PRIVATE, B(1)}, {CKA_MODIFIABLE, B(0)}}, CKR_OK},
        {"class", data, {{CKA_CLASS, U(CKO_DATA)}}, CKR_ATTRIBUTE_READ_ONLY},
        {"nothing", data, {}, CKR_OK},
        {"certificate value", Certificate(), {{CKA_VALUE, N(5)}}, CKR_ATTRIBUTE_READ_ONLY},
        {"certificate id", Certificate(), {{CKA_ID, N(5)}}, CKR_OK},
        {"key sensitive off",
         Secret(CKK_AES, 16) + Attrs{{CKA_SENSITIVE, B(1)}},
         {{CKA_SENSITIVE, B(0)}},
         CKR_ATTRIBUTE_READ_ONLY},
        {"key extractable on",
         Secret(CKK_AES, 16) + Attrs{{CKA_EXTRACTABLE, B(0)}},
         {{CKA_EXTRACTABLE, B(1)}},
         CKR_ATTRIBUTE_READ_ONLY},
        {"key value", Secret(CKK_AES, 16), {{CKA_VALUE, N(16)}}, CKR_ATTRIBUTE_READ_ONLY},
    };
    for (const CopyCase& c : cases)
    {
        Object o = MustCreate(c.object);
        Attrs change = c.change;
        Value none;
        p11_object* copy = nullptr;
        // Stands in for the array when a row changes nothing, so object_copy gets a valid pointer
        // together with a count of 0.
        CK_ATTRIBUTE dummy = {CKA_LABEL, nullptr, 0};
        CK_ATTRIBUTE* arr = change.count() > 0 ? change.data() : &dummy;
        EXPECT_EQ(c.rv, object_copy(arr, change.count(), o.get(), &copy)) << c.what;
        EXPECT_EQ(c.rv == CKR_OK, copy != nullptr) << c.what;
        if (copy != nullptr)
        {
            // The copy starts without the source's place on a key and without a session. Whoever
            // asked for the copy has to register it.
            EXPECT_EQ(0u, copy->key_index);
            EXPECT_EQ(nullptr, copy->session);
            // Each changed attribute must read back from the copy with exactly the bytes given. In
            // the row without changes the loop does not run.
            for (size_t i = 0; i < change.count(); ++i)
                EXPECT_EQ(Value(static_cast<CK_BYTE*>(change.data()[i].pValue),
                                static_cast<CK_BYTE*>(change.data()[i].pValue) +
                                    change.data()[i].ulValueLen),
                          Get(copy, change.data()[i].type))
                    << c.what;
            // The value was not part of any accepted change, so the copy must have one of the same
            // length as the source. For a data object of three bytes that is 3 on both sides.
            EXPECT_EQ(Get(o.get(), CKA_VALUE).size(), Get(copy, CKA_VALUE).size()) << c.what;
        }
        object_free(copy);
    }
    // A certificate that lacks its subject (one read off the key) cannot be
    // copied.
    Attrs bare{{CKA_CLASS, U(CKO_CERTIFICATE)}, {CKA_CERTIFICATE_TYPE, U(0)}, {CKA_VALUE, N(9)}};
    p11_object* loaded = nullptr;
    // This builder accepts a certificate without a subject, which object_create refuses as
    // incomplete in the creation table.
    ASSERT_EQ(CKR_OK, object_create_for_loadobj_fromkey(bare.data(), bare.count(), &loaded));
    Object l(loaded);
    // The three entries given are the three stored: loading adds no defaults, unlike creation.
    EXPECT_EQ(3u, template_get_count(l->tmpl));
    Attrs id{{CKA_ID, N(2)}};
    p11_object* copy = nullptr;
    // Copying checks the required attributes again, so the gap that loading let through comes up
    // here, although the change itself only sets an ID.
    EXPECT_EQ(CKR_TEMPLATE_INCOMPLETE, object_copy(id.data(), id.count(), l.get(), &copy));
    EXPECT_EQ(nullptr, copy);
}

// One refused attribute does not stop a read. The other entries are still filled, refused ones get
// the length CK_UNAVAILABLE_INFORMATION, and the return code reports that something was held back.
TEST(Rules, ReadsRevealWhatTheKeyAllows)
{
    Object sensitive =
        MustCreate(Secret(CKK_AES, 16) + Attrs{{CKA_SENSITIVE, B(1)}, {CKA_LABEL, S("k")}});
    Read value(CKA_VALUE), label(CKA_LABEL), missing(CKA_MODULUS);
    // These are copies of the CK_ATTRIBUTE structures, but their pointers still lead to the
    // buffers of the Read objects. The label therefore arrives in label.buf, while the lengths
    // change only in the array.
    CK_ATTRIBUTE two[2] = {value.attr, label.attr};
    EXPECT_EQ(CKR_ATTRIBUTE_SENSITIVE, object_get_attribute_values(sensitive.get(), two, 2));
    EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, two[0].ulValueLen);
    EXPECT_EQ(1u, two[1].ulValueLen);
    EXPECT_EQ('k', label.buf[0]);
    // Built again from the Read objects, whose lengths the first call did not touch, so this read
    // starts with proper buffer sizes.
    CK_ATTRIBUTE three[3] = {value.attr, label.attr, missing.attr};
    // The list holds both a sensitive and an absent attribute, and the code returned is the one
    // for the absent attribute, which comes last. Both entries are still marked in their lengths.
    EXPECT_EQ(CKR_ATTRIBUTE_TYPE_INVALID, object_get_attribute_values(sensitive.get(), three, 3));
    EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, three[0].ulValueLen);
    EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, three[2].ulValueLen);
    // Asking for nothing succeeds, even with a null array.
    EXPECT_EQ(CKR_OK, object_get_attribute_values(sensitive.get(), nullptr, 0));

    // One read of a single attribute, with a flag that says whether its value may come out. Either
    // protection is enough to hide private parts: CKA_SENSITIVE TRUE or CKA_EXTRACTABLE FALSE.
    // Public parts of the same key, such as the modulus or the SM2 X coordinate, stay readable.
    struct Case
    {
        const char* what;
        Attrs attrs;
        CK_ATTRIBUTE_TYPE type;
        bool revealed;
    } cases[] = {
        {"extractable secret value", Secret(CKK_AES, 16), CKA_VALUE, true},
        {"unextractable secret value", Secret(CKK_AES, 16) + Attrs{{CKA_EXTRACTABLE, B(0)}},
         CKA_VALUE, false},
        {"unextractable secret label", Secret(CKK_AES, 16) + Attrs{{CKA_EXTRACTABLE, B(0)}},
         CKA_KEY_TYPE, true},
        {"sensitive rsa modulus", RsaPrivate() + Attrs{{CKA_SENSITIVE, B(1)}}, CKA_MODULUS, true},
        {"sensitive rsa exponent", RsaPrivate() + Attrs{{CKA_SENSITIVE, B(1)}}, CKA_PUBLIC_EXPONENT,
         true},
        {"sensitive rsa private exponent", RsaPrivate() + Attrs{{CKA_SENSITIVE, B(1)}},
         CKA_PRIVATE_EXPONENT, false},
        {"sensitive rsa coefficient", RsaPrivate() + Attrs{{CKA_SENSITIVE, B(1)}}, CKA_COEFFICIENT,
         false},
        {"sensitive rsa prime", RsaPrivate() + Attrs{{CKA_SENSITIVE, B(1)}}, CKA_PRIME_1, false},
        {"plain rsa prime", RsaPrivate(), CKA_PRIME_2, true},
        {"sensitive sm2 d", Sm2Private() + Attrs{{CKA_SENSITIVE, B(1)}}, CKA_SM2_D, false},
        {"sensitive sm2 x", Sm2Private() + Attrs{{CKA_SENSITIVE, B(1)}}, CKA_SM2_X, true},
        {"unextractable dsa value", Dsa(CKO_PRIVATE_KEY) + Attrs{{CKA_EXTRACTABLE, B(0)}},
         CKA_VALUE, false},
        {"public key value", Dsa(CKO_PUBLIC_KEY), CKA_VALUE, true},
    };
    for (const Case& c : cases)
    {
        Object o = MustCreate(c.attrs);
        CK_RV rv = 0;
        Value v = Get(o.get(), c.type, &rv);
        // The rows that hide a value expect CKR_ATTRIBUTE_SENSITIVE and not an absent type, so the
        // caller learns that the attribute exists.
        EXPECT_EQ(c.revealed ? CKR_OK : CKR_ATTRIBUTE_SENSITIVE, rv) << c.what;
        // The bytes are checked as well as the code: a refused read must not leave a value behind,
        // and an allowed one must deliver some.
        EXPECT_EQ(c.revealed, !v.empty()) << c.what;
    }
    // A key read off the key without its sensitivity attributes reveals nothing.
    Attrs loaded = Secret(CKK_AES, 16);
    p11_object* raw = nullptr;
    CK_ATTRIBUTE* arr = loaded.data();
    // The loader turns this AES key down as a whole, so no object comes into being that could be
    // read. The same call accepts the bare certificate in the copy test.
    ASSERT_EQ(CKR_FUNCTION_FAILED, object_create_for_loadobj_fromkey(arr, loaded.count(), &raw));
}

// Covers the two ways to call a read without enough room: a null pointer asks for the length, and
// a buffer that is too short is an error.
TEST(Rules, LengthsOnlyAndShortBuffers)
{
    Object o = MustCreate({{CKA_CLASS, U(CKO_DATA)}, {CKA_VALUE, N(10)}, {CKA_LABEL, S("lbl")}});
    // The 77 next to a null pointer is ignored as input and replaced by the real length, 3.
    CK_ATTRIBUTE q[2] = {{CKA_VALUE, nullptr, 0}, {CKA_LABEL, nullptr, 77}};
    EXPECT_EQ(CKR_OK, object_get_attribute_values(o.get(), q, 2));
    EXPECT_EQ(10u, q[0].ulValueLen);
    EXPECT_EQ(3u, q[1].ulValueLen);
    // Nine bytes for a value of ten. The 0xEE filling shows afterwards whether part of the value
    // was written.
    Value buf(9, 0xEE);
    CK_ATTRIBUTE shortBuf = {CKA_VALUE, buf.data(), 9};
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, object_get_attribute_values(o.get(), &shortBuf, 1));
    EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, shortBuf.ulValueLen);
    // The buffer is untouched, so a short buffer gets nothing at all and not the first nine bytes.
    EXPECT_EQ(Value(9, 0xEE), buf);
}

TEST(Rules, ObjectSizeIsTheRecordAndEachAttribute)
{
    Object o = MustCreate({{CKA_CLASS, U(CKO_DATA)}, {CKA_VALUE, N(10)}, {CKA_LABEL, S("lbl")}});
    // class 8, value 10, label 3, token 1, private 1, modifiable 1, application 0.
    EXPECT_EQ(344u + 7 * 24 + 8 + 10 + 3 + 1 + 1 + 1, object_get_size(o.get()));
}

// Checks the yes-or-no questions about an object first with the attributes set, then with a
// template that has none, where the answer comes from each predicate's own default.
TEST(Rules, Predicates)
{
    Object priv = MustCreate(RsaPrivate() +
                             Attrs{{CKA_TOKEN, B(1)}, {CKA_PRIVATE, B(1)}, {CKA_MODIFIABLE, B(0)}});
    EXPECT_TRUE(object_is_private(priv.get()));
    EXPECT_FALSE(object_is_public(priv.get()));
    EXPECT_TRUE(object_is_token_object(priv.get()));
    EXPECT_FALSE(object_is_session_object(priv.get()));
    EXPECT_FALSE(object_is_modifiable(priv.get()));
    EXPECT_TRUE(object_is_priKey_object(priv.get()));
    EXPECT_FALSE(object_is_publicKey_object(priv.get()));
    Object pub = MustCreate(RsaPublic());
    EXPECT_TRUE(object_is_publicKey_object(pub.get()));
    // RsaPublic() is created without CKA_TOKEN here, so the default FALSE makes it a session
    // object.
    EXPECT_TRUE(object_is_session_object(pub.get()));
    // Absent attributes: private, modifiable and a session object.
    p11_object empty = {};
    attr_template t = {nullptr};
    empty.tmpl = &t;
    // Without CKA_PRIVATE the object counts as private, the stricter answer, although
    // object_create would have stored FALSE for a data object.
    EXPECT_TRUE(object_is_private(&empty));
    EXPECT_FALSE(object_is_public(&empty));
    EXPECT_TRUE(object_is_modifiable(&empty));
    EXPECT_TRUE(object_is_session_object(&empty));
    EXPECT_FALSE(object_is_token_object(&empty));
    // Without a class the object is not taken for a private key, even though it counts as private:
    // the two questions look at different attributes.
    EXPECT_FALSE(object_is_priKey_object(&empty));
}
}  // namespace
