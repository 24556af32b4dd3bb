/*
 * Builds, trims and frees attribute entries whose value sits in the same allocation, and vets the
 * attributes a caller passes in. An entry starts in build_attribute, may lose its leading zeros in
 * p11_attribute_trim, and ends in one free, since its pValue points into its own block. The type
 * predicates compare type numbers alone; check_caller_attribute uses two of them to fix the
 * lengths of integers and flags. No state is kept between calls.
 */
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
    // Without this bound the sum passed to malloc could wrap to a small block, and the memcpy
    // below would run past its end.
    if (len > SIZE_MAX - sizeof(attr_entry))
        return CKR_DEVICE_MEMORY;
    attr_entry* e = static_cast<attr_entry*>(malloc(sizeof(attr_entry) + len));
    if (e == nullptr)
        return CKR_DEVICE_MEMORY;
    e->type = type;
    e->ulValueLen = len;
    // The value starts right behind the struct, so pValue must never be freed on its own.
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
    // The wipe covers ulValueLen bytes, so code that shortens a value must clear the cut tail
    // itself, as p11_attribute_trim does.
    if (entry->pValue != nullptr)
        TQSecureWipe(entry->pValue, entry->ulValueLen);
    free(entry);
}

bool is_attribute_defined(CK_ATTRIBUTE_TYPE t)
{
    struct Range
    {
        CK_ATTRIBUTE_TYPE first, last;
    };
    // Both ends of a range count, and so does every number between them, named or not.
    static const Range ranges[] = {
        {CKA_CLASS, CKA_LABEL},
        {CKA_APPLICATION, CKA_OBJECT_ID},
        {CKA_CERTIFICATE_TYPE, CKA_ATTR_TYPES},
        {CKA_KEY_TYPE, CKA_DERIVE},
        {CKA_START_DATE, CKA_END_DATE},
        {CKA_MODULUS, CKA_COEFFICIENT},
        {CKA_PRIME, CKA_SUB_PRIME_BITS},
        {CKA_VALUE_BITS, CKA_ALWAYS_SENSITIVE},
        {CKA_MODIFIABLE, CKA_MODIFIABLE},
        {CKA_EC_PARAMS, CKA_EC_POINT},
        {CKA_HW_FEATURE_TYPE, CKA_HAS_RESET},
        {CKA_SM2_CURVE, CKA_SM2_BITS},
    };
    if (t >= CKA_VENDOR_DEFINED)
        return true;
    for (const Range& r : ranges)
        if (t >= r.first && t <= r.last)
            return true;
    return false;
}

bool attribute_is_integer(CK_ATTRIBUTE_TYPE t)
{
    switch (t)
    {
        case CKA_CLASS:
        case CKA_CERTIFICATE_TYPE:
        case CKA_KEY_TYPE:
        case CKA_HW_FEATURE_TYPE:
        case CKA_MODULUS_BITS:
        case CKA_VALUE_BITS:
        case CKA_VALUE_LEN:
        case CKA_SM2_BITS:
            return true;
        default:
            return false;
    }
}

bool attribute_is_bool(CK_ATTRIBUTE_TYPE t)
{
    switch (t)
    {
        case CKA_TOKEN:
        case CKA_PRIVATE:
        case CKA_MODIFIABLE:
        case CKA_SENSITIVE:
        case CKA_ENCRYPT:
        case CKA_DECRYPT:
        case CKA_WRAP:
        case CKA_UNWRAP:
        case CKA_SIGN:
        case CKA_SIGN_RECOVER:
        case CKA_VERIFY:
        case CKA_VERIFY_RECOVER:
        case CKA_DERIVE:
        case CKA_EXTRACTABLE:
        case CKA_LOCAL:
        case CKA_NEVER_EXTRACTABLE:
        case CKA_ALWAYS_SENSITIVE:
        case CKA_RESET_ON_INIT:
        case CKA_HAS_RESET:
            return true;
        default:
            return false;
    }
}

CK_RV check_caller_attribute(const CK_ATTRIBUTE* a, bool search)
{
    if (a == nullptr)
        return CKR_FUNCTION_FAILED;
    if ((a->ulValueLen > 0 && a->pValue == nullptr) || a->ulValueLen > P11_MAX_ATTRIBUTE_LEN)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    // A search template may carry a length that fits no object: a 4-byte CKA_CLASS passes here but
    // is refused below, where 8 bytes are required.
    if (search)
        return CKR_OK;
    if (attribute_is_integer(a->type) && a->ulValueLen != sizeof(CK_ULONG))
        return CKR_ATTRIBUTE_VALUE_INVALID;
    if (attribute_is_bool(a->type) && a->ulValueLen != sizeof(CK_BBOOL))
        return CKR_ATTRIBUTE_VALUE_INVALID;
    return CKR_OK;
}

CK_RV check_caller_array(const CK_ATTRIBUTE* array, CK_ULONG count, bool search)
{
    // A null array is accepted only with a count of 0.
    if (array == nullptr)
        return count == 0 ? CKR_OK : CKR_FUNCTION_FAILED;
    for (CK_ULONG i = 0; i < count; ++i)
    {
        CK_RV rv = check_caller_attribute(&array[i], search);
        if (rv != CKR_OK)
            return rv;
    }
    return CKR_OK;
}

attr_entry* p11_attribute_trim(attr_entry* e)
{
    if (e == nullptr || e->pValue == nullptr)
        return e;
    CK_BYTE* v = static_cast<CK_BYTE*>(e->pValue);
    CK_ULONG zeros = 0;
    while (zeros < e->ulValueLen && v[zeros] == 0)
        ++zeros;
    if (zeros == 0)
        return e;
    // The regions may overlap, hence memmove. For 00 00 01 02, zeros is 2: the move leaves 01 02
    // 01 02, the wipe clears the last two bytes, and the length becomes 2.
    memmove(v, v + zeros, e->ulValueLen - zeros);
    TQSecureWipe(v + (e->ulValueLen - zeros), zeros);
    e->ulValueLen -= zeros;
    // Keeps the rule of build_attribute that an empty value has a null pValue.
    if (e->ulValueLen == 0)
        e->pValue = nullptr;
    return e;
}
