// libFuzzer target of the attribute arrays a host hands the object calls:
// the input is cut into arrays (types from a table of the provider's and
// some it does not know, lengths up to 2^64-1, values absent or present)
// that go to object creation, attribute changes, copies and searches in a
// session of the state the first byte chooses; every object made is read
// back, and everything is purged at the end, so that a leak shows.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "obj_mgr/ObjMgr.h"

namespace
{
void check(bool ok)
{
    if (!ok)
        abort();
}

const CK_ATTRIBUTE_TYPE kTypes[] = {
    CKA_CLASS,
    CKA_TOKEN,
    CKA_PRIVATE,
    CKA_LABEL,
    CKA_APPLICATION,
    CKA_VALUE,
    CKA_OBJECT_ID,
    CKA_CERTIFICATE_TYPE,
    CKA_ISSUER,
    CKA_SERIAL_NUMBER,
    CKA_KEY_TYPE,
    CKA_SUBJECT,
    CKA_ID,
    CKA_SENSITIVE,
    CKA_ENCRYPT,
    CKA_DECRYPT,
    CKA_WRAP,
    CKA_UNWRAP,
    CKA_SIGN,
    CKA_SIGN_RECOVER,
    CKA_VERIFY,
    CKA_DERIVE,
    CKA_START_DATE,
    CKA_MODULUS,
    CKA_MODULUS_BITS,
    CKA_PUBLIC_EXPONENT,
    CKA_PRIVATE_EXPONENT,
    CKA_PRIME_1,
    CKA_COEFFICIENT,
    CKA_PRIME,
    CKA_SUBPRIME,
    CKA_BASE,
    CKA_VALUE_BITS,
    CKA_VALUE_LEN,
    CKA_EXTRACTABLE,
    CKA_LOCAL,
    CKA_NEVER_EXTRACTABLE,
    CKA_ALWAYS_SENSITIVE,
    CKA_MODIFIABLE,
    CKA_EC_PARAMS,
    CKA_EC_POINT,
    CKA_HW_FEATURE_TYPE,
    CKA_RESET_ON_INIT,
    CKA_HAS_RESET,
    CKA_SM2_CURVE,
    CKA_SM2_X,
    CKA_SM2_Y,
    CKA_SM2_D,
    CKA_SM2_BITS,
    CKA_HIDDEN,
    0x86,
    0x80000010,
};
// Lengths above what a caller may give, over a buffer of 16 bytes: none of
// them may be read.
const CK_ULONG kHugeLengths[] = {~0UL, ~0UL - 15, 1024 * 1024 + 1};

struct Input
{
    const uint8_t* p;
    size_t n;
    uint8_t byte()
    {
        if (n == 0)
            return 0;
        --n;
        return *p++;
    }
};

// One array: a count byte, then per element a type byte, a length byte and
// that many value bytes. Length bytes from 0xF0 on give no value pointer
// (0xF0) or one of the huge lengths over a short buffer (0xF1 to 0xF3).
struct Array
{
    std::vector<CK_ATTRIBUTE> attrs;
    std::vector<std::vector<uint8_t>> values;
    explicit Array(Input& in)
    {
        size_t count = in.byte() % 24;
        values.reserve(count);
        for (size_t i = 0; i < count; ++i)
        {
            uint8_t t = in.byte(), l = in.byte();
            CK_ATTRIBUTE a = {kTypes[t % (sizeof kTypes / sizeof kTypes[0])], nullptr, 0};
            values.emplace_back();
            std::vector<uint8_t>& v = values.back();
            if (l == 0xF0)
                a.ulValueLen = 10;
            else if (l > 0xF0 && l <= 0xF3)
            {
                v.assign(16, 0x5A);
                a.pValue = v.data();
                a.ulValueLen = kHugeLengths[l - 0xF1];
            }
            else
            {
                // Integer attributes are mostly 8 bytes, so that the rules
                // beyond the length checks are reached.
                size_t len = l & 0x7F;
                if ((l & 0x80) != 0)
                    len = 8;
                for (size_t k = 0; k < len; ++k)
                    v.push_back(in.byte());
                a.pValue = v.empty() ? nullptr : v.data();
                a.ulValueLen = v.size();
            }
            attrs.push_back(a);
        }
    }
    CK_ATTRIBUTE* data() { return attrs.empty() ? nullptr : attrs.data(); }
    CK_ULONG count() const { return attrs.size(); }
};

// Reads every attribute of the table: lengths, then values into buffers of
// those lengths, then one byte short.
void readAll(obj_session* s, CK_OBJECT_HANDLE h)
{
    const size_t n = sizeof kTypes / sizeof kTypes[0];
    std::vector<CK_ATTRIBUTE> q(n);
    for (size_t i = 0; i < n; ++i)
        q[i] = {kTypes[i], nullptr, 0};
    object_mgr_get_attribute_values(s, h, q.data(), n);
    std::vector<std::vector<uint8_t>> bufs(n);
    for (size_t i = 0; i < n; ++i)
    {
        if (q[i].ulValueLen == CK_UNAVAILABLE_INFORMATION)
            continue;
        check(q[i].ulValueLen <= 1024 * 1024);
        bufs[i].resize(q[i].ulValueLen + 1);
        q[i].pValue = bufs[i].data();
        q[i].ulValueLen = bufs[i].size() - 1;
    }
    object_mgr_get_attribute_values(s, h, q.data(), n);
    CK_ULONG size = 0;
    check(object_mgr_get_object_size(h, &size) == CKR_OK && size >= P11_OBJECT_RECORD_SIZE);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Input in = {data, size};
    uint8_t first = in.byte();
    obj_session s = {};
    s.session_info.slotID = first & 1;
    s.session_info.state = (first >> 1) % 5;
    Array create(in), change(in), search(in), copy(in);

    std::vector<CK_OBJECT_HANDLE> made;
    CK_OBJECT_HANDLE h = 0;
    if (object_mgr_add(&s, create.data(), create.count(), &h) == CKR_OK)
        made.push_back(h);
    // A valid object to change and copy when the array made none.
    CK_ULONG dataClass = CKO_DATA;
    CK_ATTRIBUTE plain = {CKA_CLASS, &dataClass, sizeof dataClass};
    if (object_mgr_add(&s, &plain, 1, &h) == CKR_OK)
        made.push_back(h);
    for (CK_OBJECT_HANDLE o : std::vector<CK_OBJECT_HANDLE>(made))
    {
        object_mgr_set_attribute_values(&s, o, change.data(), change.count());
        CK_OBJECT_HANDLE c = 0;
        if (object_mgr_copy(&s, copy.data(), copy.count(), o, &c) == CKR_OK)
            made.push_back(c);
    }
    for (CK_OBJECT_HANDLE o : made)
        readAll(&s, o);
    if (object_mgr_find_init(&s, search.data(), search.count()) == CKR_OK)
    {
        check(s.find_active && s.find_count <= s.find_len);
        for (CK_ULONG i = 0; i < s.find_count; ++i)
        {
            p11_object* o = nullptr;
            check(object_mgr_find_in_map1(s.find_list[i], &o) == CKR_OK);
        }
    }
    object_mgr_find_final(&s);
    for (CK_OBJECT_HANDLE o : made)
        object_mgr_destroy_object(&s, o);
    object_mgr_purge_session_objects(&s, OBJ_KIND_ALL);
    object_mgr_purge_token_objects();
    return 0;
}
