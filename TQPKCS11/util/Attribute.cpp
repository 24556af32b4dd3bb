#include "util/Attribute.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "TQWipe.h"

CK_RV build_attribute(CK_ATTRIBUTE_TYPE type, const CK_BYTE* value, CK_ULONG len,
                      attr_entry** entry)
{
    if (entry == nullptr || (len > 0 && value == nullptr))
        return CKR_FUNCTION_FAILED;
    if (len > SIZE_MAX - sizeof(attr_entry))
        return CKR_DEVICE_MEMORY;
    attr_entry* e = static_cast<attr_entry*>(malloc(sizeof(attr_entry) + len));
    if (e == nullptr)
        return CKR_DEVICE_MEMORY;
    e->type = type;
    e->ulValueLen = len;
    e->pValue = len > 0 ? reinterpret_cast<CK_BYTE*>(e + 1) : nullptr;
    if (len > 0)
        memcpy(e->pValue, value, len);
    *entry = e;
    return CKR_OK;
}

void free_attribute_wiped(attr_entry* entry)
{
    if (entry == nullptr)
        return;
    if (entry->pValue != nullptr)
        TQSecureWipe(entry->pValue, entry->ulValueLen);
    free(entry);
}
