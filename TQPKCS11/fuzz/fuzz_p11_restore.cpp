// libFuzzer target of the flattened object form: the restore routine takes
// the input with its length; whatever it restores must flatten to a form
// that restores to the same attributes again.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "object/P11Object.h"

namespace
{
void check(bool ok)
{
    if (!ok)
        abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    p11_object* o = nullptr;
    if (object_restore_withSize(data, size, &o, CK_FALSE) != CKR_OK)
    {
        check(o == nullptr);
        return 0;
    }
    CK_BYTE* flat = nullptr;
    CK_ULONG len = 0;
    check(object_flatten(o, &flat, &len) == CKR_OK);
    check(len <= size);
    p11_object* again = nullptr;
    check(object_restore_withSize(flat, len, &again, CK_FALSE) == CKR_OK);
    check(template_get_count(again->tmpl) == template_get_count(o->tmpl));
    check(template_get_size(again->tmpl) == template_get_size(o->tmpl));
    // Two more rounds give back the first flattened form byte for byte.
    CK_BYTE* flat2 = nullptr;
    CK_ULONG len2 = 0;
    check(object_flatten(again, &flat2, &len2) == CKR_OK);
    p11_object* third = nullptr;
    check(object_restore_withSize(flat2, len2, &third, CK_FALSE) == CKR_OK);
    CK_BYTE* flat3 = nullptr;
    CK_ULONG len3 = 0;
    check(object_flatten(third, &flat3, &len3) == CKR_OK);
    check(len3 == len && memcmp(flat3, flat, len) == 0);
    // Replace overwrites the record in place.
    check(object_restore_withSize(flat, len, &o, CK_TRUE) == CKR_OK);
    free(flat);
    free(flat2);
    free(flat3);
    object_free(o);
    object_free(again);
    object_free(third);
    return 0;
}
