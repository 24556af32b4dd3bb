// libFuzzer target of the attribute arrays a host hands the object calls:
// the input is cut into arrays (types from a table of the provider's and
// some it does not know, lengths up to 2^64-1, values absent or present)
// that go through the module's function list to C_CreateObject,
// C_SetAttributeValue, C_CopyObject and C_FindObjectsInit in a session of
// the state the first byte chooses (the module in process over a slot table
// of its own); every object made is read back, and the session's close and
// a purge of the token objects end each input, so that a leak shows.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "P11InProcess.h"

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
void readAll(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h)
{
    const size_t n = sizeof kTypes / sizeof kTypes[0];
    std::vector<CK_ATTRIBUTE> q(n);
    for (size_t i = 0; i < n; ++i)
        q[i] = {kTypes[i], nullptr, 0};
    f->C_GetAttributeValue(s, h, q.data(), n);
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
    f->C_GetAttributeValue(s, h, q.data(), n);
    CK_ULONG size = 0;
    check(f->C_GetObjectSize(s, h, &size) == CKR_OK && size >= P11_OBJECT_RECORD_SIZE);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static p11test::InProcessModule module("fuzz objects");
    check(module.Ready());
    CK_FUNCTION_LIST_PTR f = module.List();
    Input in = {data, size};
    uint8_t first = in.byte();
    // States 0 to 4: read-only or read-write, public, user or officer.
    const CK_SLOT_ID slot = first & 1;
    const unsigned state = (first >> 1) % 5;
    CK_SESSION_HANDLE s = 0;
    CK_FLAGS flags = CKF_SERIAL_SESSION | (state >= 2 ? CKF_RW_SESSION : 0);
    check(module.Open(slot, flags, &s) == CKR_OK);
    if (state == 1 || state == 3)
        session_mgr_login_all(slot, CKU_USER);
    else if (state == 4)
        session_mgr_login_all(slot, CKU_SO);
    check(session_mgr_find(s)->obj.session_info.state == state);
    Array create(in), change(in), search(in), copy(in);

    std::vector<CK_OBJECT_HANDLE> made;
    CK_OBJECT_HANDLE h = 0;
    if (f->C_CreateObject(s, create.data(), create.count(), &h) == CKR_OK)
        made.push_back(h);
    // A valid object to change and copy when the array made none.
    CK_ULONG dataClass = CKO_DATA;
    CK_ATTRIBUTE plain = {CKA_CLASS, &dataClass, sizeof dataClass};
    if (f->C_CreateObject(s, &plain, 1, &h) == CKR_OK)
        made.push_back(h);
    for (CK_OBJECT_HANDLE o : std::vector<CK_OBJECT_HANDLE>(made))
    {
        f->C_SetAttributeValue(s, o, change.data(), change.count());
        CK_OBJECT_HANDLE c = 0;
        if (f->C_CopyObject(s, o, copy.data(), copy.count(), &c) == CKR_OK)
            made.push_back(c);
    }
    for (CK_OBJECT_HANDLE o : made)
        readAll(f, s, o);
    if (f->C_FindObjectsInit(s, search.data(), search.count()) == CKR_OK)
    {
        CK_OBJECT_HANDLE found[8];
        CK_ULONG n = 0;
        while (f->C_FindObjects(s, found, 8, &n) == CKR_OK && n > 0)
            for (CK_ULONG i = 0; i < n; ++i)
            {
                CK_ULONG objectSize = 0;
                check(n <= 8 && f->C_GetObjectSize(s, found[i], &objectSize) == CKR_OK);
            }
        check(f->C_FindObjectsFinal(s) == CKR_OK);
    }
    for (CK_OBJECT_HANDLE o : made)
        f->C_DestroyObject(s, o);
    check(f->C_CloseSession(s) == CKR_OK);
    object_mgr_purge_token_objects();
    return 0;
}
