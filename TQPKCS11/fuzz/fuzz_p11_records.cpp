// libFuzzer target of the object-info record read off the key, applied to
// the attributes of a token object: each attribute's buffer (its length
// taken from the input) is written only within itself, and a CKA_ID taken
// from the record is at most 64 bytes long and holds "#1" or "#2".
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "obj_mgr/ObjMgrToken.h"

namespace
{
void check(bool ok)
{
    if (!ok)
        abort();
}

const CK_ATTRIBUTE_TYPE kTypes[] = {CKA_ID,     CKA_SUBJECT, CKA_VERIFY, CKA_ENCRYPT,
                                    CKA_LABEL,  CKA_SIGN,    CKA_LOCAL,  CKA_ALWAYS_AUTHENTICATE,
                                    CKA_MODULUS};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The record, a key/certificate byte, then (type index, room) pairs.
    if (size < P11_RECORD_LEN + 1)
        return 0;
    CK_BYTE record[P11_RECORD_LEN];
    memcpy(record, data, P11_RECORD_LEN);
    const bool key = (data[P11_RECORD_LEN] & 1) != 0;
    const uint8_t* p = data + P11_RECORD_LEN + 1;
    size_t left = size - P11_RECORD_LEN - 1;
    const size_t kGuard = 8;
    std::vector<std::vector<CK_BYTE>> buffers;
    std::vector<CK_ATTRIBUTE> attrs;
    while (left >= 2 && attrs.size() < 16)
    {
        const CK_ULONG room = p[1] % 80;
        buffers.emplace_back(room + kGuard, 0x5A);
        attrs.push_back({kTypes[p[0] % (sizeof kTypes / sizeof kTypes[0])],
                         room > 0 ? buffers.back().data() : nullptr, room});
        p += 2;
        left -= 2;
    }
    std::vector<CK_ULONG> rooms;
    for (const CK_ATTRIBUTE& a : attrs)
        rooms.push_back(a.ulValueLen);
    check(p11_record_apply(record, key, attrs.data(), attrs.size()) == CKR_OK);
    (void)p11_record_usage_unset(record);
    for (size_t i = 0; i < attrs.size(); ++i)
    {
        check(attrs[i].ulValueLen <= rooms[i]);
        for (size_t g = 0; g < kGuard; ++g)
            check(buffers[i][rooms[i] + g] == 0x5A);
        if (attrs[i].type == CKA_ID && attrs[i].ulValueLen != rooms[i])
        {
            const CK_BYTE* v = buffers[i].data();
            const CK_ULONG n = attrs[i].ulValueLen;
            check(n <= P11_RECORD_ID_LEN && memchr(v, 0, n) == nullptr);
            bool marked = false;
            for (CK_ULONG j = 0; j + 1 < n; ++j)
                marked = marked || (v[j] == '#' && (v[j + 1] == '1' || v[j + 1] == '2'));
            check(marked);
        }
    }
    return 0;
}
