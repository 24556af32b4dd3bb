/*
 * Builds PKCS#11 objects from attribute arrays and answers questions about them, with the
 * attributes held in a template that the record owns. Creation, copying and modification gather
 * the caller's attributes in a separate update template and validate it for the class and mode
 * before merging it; loading from the key fills the template directly. Creation and loading share
 * a last step that derives a key's sensitivity history before the object is handed out. The
 * builders write the output pointer on success alone, so a failed call leaves the caller nothing
 * to release.
 */
#include "object/P11Object.h"

#include <cstdlib>
#include <cstring>

#include "object/RuleDispatch.h"

namespace
{
p11_object* newObject()
{
    // The zeroed record starts with a null template and null session pointers, so a builder that
    // fails early can release it with plain free.
    return static_cast<p11_object*>(calloc(1, sizeof(p11_object)));
}

bool isSubclassType(CK_ATTRIBUTE_TYPE t)
{
    return t == CKA_CERTIFICATE_TYPE || t == CKA_KEY_TYPE || t == CKA_HW_FEATURE_TYPE;
}

// The class and subclass of a caller's array, once its elements passed the
// caller checks: the last of each in array order.
CK_RV scanClass(const CK_ATTRIBUTE* array, CK_ULONG count, CK_ULONG* cls, CK_ULONG* subclass)
{
    if (count == 0)
        return CKR_TEMPLATE_INCOMPLETE;
    // The check has to come first, because the loop below reads class and type values through
    // pValue without testing the pointer or length itself.
    CK_RV rv = check_caller_array(array, count, false);
    if (rv != CKR_OK)
        return rv;
    bool haveClass = false, haveSub = false;
    for (CK_ULONG i = 0; i < count; ++i)
    {
        if (array[i].type == CKA_CLASS)
        {
            memcpy(cls, array[i].pValue, sizeof(CK_ULONG));
            haveClass = true;
        }
        else if (isSubclassType(array[i].type))
        {
            memcpy(subclass, array[i].pValue, sizeof(CK_ULONG));
            haveSub = true;
        }
    }
    if (!haveClass)
        return CKR_TEMPLATE_INCOMPLETE;
    if (*cls >= CKO_VENDOR_DEFINED)
        return CKR_ATTRIBUTE_TYPE_INVALID;
    // Data objects are the one class accepted without a subclass; the value the caller started
    // with then stays, which is 0 in both callers.
    if (!haveSub && *cls != CKO_DATA)
        return CKR_TEMPLATE_INCOMPLETE;
    return CKR_OK;
}

}  // namespace

CK_RV object_key_sensitivity(p11_object* obj, bool handed_over)
{
    // The start value equals neither key class, so if the template yields no class the object is
    // treated as a non-key and left alone.
    CK_ULONG cls = ~0UL, subclass = ~0UL;
    template_get_class(obj->tmpl, &cls, &subclass);
    if (cls != CKO_PRIVATE_KEY && cls != CKO_SECRET_KEY)
        return CKR_OK;
    attr_entry* sensitive = nullptr;
    attr_entry* extractable = nullptr;
    // The lengths are tested because the first byte of each value is read below.
    if (!template_attribute_find(obj->tmpl, CKA_SENSITIVE, &sensitive) ||
        !template_attribute_find(obj->tmpl, CKA_EXTRACTABLE, &extractable) ||
        sensitive->ulValueLen < 1 || extractable->ulValueLen < 1)
        return CKR_FUNCTION_FAILED;
    CK_BBOOL always = handed_over ? CK_FALSE : *static_cast<CK_BYTE*>(sensitive->pValue);
    // The lowest bit alone decides: a CKA_EXTRACTABLE byte of 1 gives FALSE, 0 gives TRUE.
    CK_BBOOL never = (*static_cast<CK_BYTE*>(extractable->pValue) & 1) == 0 ? CK_TRUE : CK_FALSE;
    attr_entry* a = nullptr;
    attr_entry* n = nullptr;
    CK_RV rv = build_attribute(CKA_ALWAYS_SENSITIVE, &always, 1, &a);
    if (rv == CKR_OK)
        rv = build_attribute(CKA_NEVER_EXTRACTABLE, &never, 1, &n);
    if (rv != CKR_OK)
    {
        free_attribute_wiped(a);
        return rv;
    }
    rv = template_update_attribute(obj->tmpl, a);
    // The second update is tried even when the first fails, and the first failure is the one
    // reported.
    CK_RV rv2 = template_update_attribute(obj->tmpl, n);
    return rv != CKR_OK ? rv : rv2;
}

namespace
{

// The last step of both builders: a key's sensitivity, then the object is
// handed out; on any failure it is freed.
CK_RV withSensitivity(p11_object* o, CK_RV rv, p11_object** obj, bool handed_over)
{
    if (rv == CKR_OK)
        rv = object_key_sensitivity(o, handed_over);
    if (rv != CKR_OK)
    {
        // o is null when an earlier step failed before a record existed, which object_free
        // accepts.
        object_free(o);
        return rv;
    }
    *obj = o;
    return CKR_OK;
}

// A null object and a missing attribute both give the caller's fallback; a stored value is
// normalised to CK_TRUE or CK_FALSE.
CK_BBOOL boolOf(const p11_object* obj, CK_ATTRIBUTE_TYPE type, CK_BBOOL absent)
{
    CK_BBOOL v = 0;
    if (obj == nullptr || !template_get_bool(obj->tmpl, type, &v))
        return absent;
    return v != CK_FALSE ? CK_TRUE : CK_FALSE;
}

CK_BBOOL classIs(const p11_object* obj, CK_OBJECT_CLASS want)
{
    CK_ULONG cls = 0;
    return obj != nullptr && template_get_ulong(obj->tmpl, CKA_CLASS, &cls) && cls == want
               ? CK_TRUE
               : CK_FALSE;
}
}  // namespace

CK_RV object_create_skel(const CK_ATTRIBUTE* array, CK_ULONG count, CK_ULONG mode, CK_ULONG cls,
                         CK_ULONG subclass, p11_object** obj)
{
    // A null array is accepted with a count of 0, for an object made of defaults; object_create is
    // stricter and refuses a null array outright.
    if ((array == nullptr && count > 0) || obj == nullptr)
        return CKR_FUNCTION_FAILED;
    p11_object* o = newObject();
    attr_template* d = template_new();
    attr_template* u = template_new();
    CK_RV rv = o != nullptr && d != nullptr && u != nullptr ? CKR_OK : CKR_HOST_MEMORY;
    if (rv == CKR_OK)
        rv = template_add_attributes(u, array, count);
    if (rv == CKR_OK)
        rv = template_add_default_attributes(d, u, cls, subclass, mode);
    if (rv == CKR_OK)
        rv = template_validate_attributes(u, cls, subclass, mode);
    // The required attributes are looked for in u, before the merge, so that a default cannot
    // stand in for one. Creating an AES key without CKA_VALUE gives CKR_TEMPLATE_INCOMPLETE
    // although the AES defaults hold an empty CKA_VALUE.
    if (rv == CKR_OK)
        rv = template_check_required_attributes(u, cls, subclass, mode);
    if (rv != CKR_OK)
    {
        template_free(u);
        template_free(d);
        // The record has no template attached yet, so the two templates are released separately
        // and the record with plain free.
        free(o);
        return rv;
    }
    template_merge(d, &u);
    o->tmpl = d;
    *obj = o;
    return CKR_OK;
}

CK_RV object_create(const CK_ATTRIBUTE* array, CK_ULONG count, p11_object** obj)
{
    if (array == nullptr || obj == nullptr)
        return CKR_FUNCTION_FAILED;
    CK_ULONG cls = 0, subclass = 0;
    CK_RV rv = scanClass(array, count, &cls, &subclass);
    p11_object* o = nullptr;
    if (rv == CKR_OK)
        rv = object_create_skel(array, count, MODE_CREATE, cls, subclass, &o);
    // Passing true records CKA_ALWAYS_SENSITIVE as FALSE even when the array sets CKA_SENSITIVE to
    // TRUE.
    return withSensitivity(o, rv, obj, true);
}

CK_RV object_create_for_loadobj_fromkey(const CK_ATTRIBUTE* array, CK_ULONG count, p11_object** obj)
{
    if (array == nullptr || obj == nullptr)
        return CKR_FUNCTION_FAILED;
    CK_ULONG cls = 0, subclass = 0;
    // The scan serves here for its checks; the class and subclass it finds are not used further.
    CK_RV rv = scanClass(array, count, &cls, &subclass);
    if (rv != CKR_OK)
        return rv;
    p11_object* o = newObject();
    if (o == nullptr || (o->tmpl = template_new()) == nullptr)
    {
        free(o);
        return CKR_HOST_MEMORY;
    }
    rv = template_add_attributes(o->tmpl, array, count);
    // With false, CKA_ALWAYS_SENSITIVE takes over the CKA_SENSITIVE value read from the key. A
    // private or secret key whose array lacks CKA_SENSITIVE or CKA_EXTRACTABLE fails here and is
    // freed.
    return withSensitivity(o, rv, obj, false);
}

CK_RV object_copy(const CK_ATTRIBUTE* array, CK_ULONG count, const p11_object* old,
                  p11_object** obj)
{
    if (array == nullptr || old == nullptr || obj == nullptr)
        return CKR_FUNCTION_FAILED;
    CK_RV rv = check_caller_array(array, count, false);
    if (rv != CKR_OK)
        return rv;
    // Nothing but the template is taken from old: slot, session, key index and container stay zero
    // in the copy's record.
    p11_object* o = newObject();
    attr_template* t = template_new();
    attr_template* u = template_new();
    rv = o != nullptr && t != nullptr && u != nullptr ? CKR_OK : CKR_HOST_MEMORY;
    if (rv == CKR_OK)
        rv = template_copy(t, old->tmpl);
    if (rv == CKR_OK)
        rv = template_add_attributes(u, array, count);
    CK_ULONG cls = ~0UL, subclass = ~0UL;
    if (rv == CKR_OK)
    {
        template_get_class(t, &cls, &subclass);
        rv = template_validate_attributes(u, cls, subclass, MODE_COPY);
    }
    if (rv == CKR_OK)
    {
        template_merge(t, &u);
        // Unlike in object_create_skel, the check runs after the merge, so attributes inherited
        // from old count. A caller who changes just the CKA_ID of an X.509 certificate need not
        // repeat CKA_SUBJECT and CKA_VALUE.
        rv = template_check_required_attributes(t, cls, subclass, MODE_COPY);
    }
    if (rv != CKR_OK)
    {
        template_free(u);
        template_free(t);
        free(o);
        return rv;
    }
    o->tmpl = t;
    *obj = o;
    return CKR_OK;
}

CK_RV object_set_attribute_values(p11_object* obj, const CK_ATTRIBUTE* array, CK_ULONG count)
{
    if (obj == nullptr || array == nullptr)
        return CKR_FUNCTION_FAILED;
    CK_RV rv = check_caller_array(array, count, false);
    if (rv != CKR_OK)
        return rv;
    CK_ULONG cls = ~0UL, subclass = ~0UL;
    template_get_class(obj->tmpl, &cls, &subclass);
    attr_template* u = template_new();
    if (u == nullptr)
        return CKR_HOST_MEMORY;
    // Changes are collected and validated apart from the object, so a refusal at the third of five
    // attributes does not leave the first two applied.
    rv = template_add_attributes(u, array, count);
    if (rv == CKR_OK)
        rv = template_validate_attributes(u, cls, subclass, MODE_MODIFY);
    if (rv != CKR_OK)
    {
        template_free(u);
        return rv;
    }
    template_merge(obj->tmpl, &u);
    return CKR_OK;
}

CK_RV object_get_attribute_values(const p11_object* obj, CK_ATTRIBUTE* array, CK_ULONG count)
{
    if (obj == nullptr || (array == nullptr && count > 0))
        return CKR_FUNCTION_FAILED;
    CK_RV result = CKR_OK;
    for (CK_ULONG i = 0; i < count; ++i)
    {
        CK_ATTRIBUTE& a = array[i];
        attr_entry* e = nullptr;
        // Exportability is asked before presence, so a withheld attribute answers
        // CKR_ATTRIBUTE_SENSITIVE whether or not the object holds it.
        if (!template_check_exportability(obj->tmpl, a.type))
        {
            a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            result = CKR_ATTRIBUTE_SENSITIVE;
        }
        else if (!template_attribute_find(obj->tmpl, a.type, &e))
        {
            a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            result = CKR_ATTRIBUTE_TYPE_INVALID;
        }
        else if (a.pValue == nullptr)
            a.ulValueLen = e->ulValueLen;
        else if (a.ulValueLen < e->ulValueLen)
        {
            // The needed length is not given here: a 16-byte buffer for a 32-byte value gets
            // CK_UNAVAILABLE_INFORMATION, and the caller learns the 32 by asking with a null
            // pValue.
            a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            result = CKR_BUFFER_TOO_SMALL;
        }
        else
        {
            if (e->ulValueLen > 0)
                memcpy(a.pValue, e->pValue, e->ulValueLen);
            a.ulValueLen = e->ulValueLen;
        }
    }
    return result;
}

CK_ULONG object_get_size(const p11_object* obj)
{
    return obj == nullptr ? 0 : template_get_size(obj->tmpl) + P11_OBJECT_RECORD_SIZE;
}

// Releases the template and the record; the session pointers are left alone, as the object does
// not own them.
void object_free(p11_object* obj)
{
    if (obj == nullptr)
        return;
    template_free(obj->tmpl);
    free(obj);
}

CK_BBOOL object_is_modifiable(const p11_object* obj)
{
    return boolOf(obj, CKA_MODIFIABLE, CK_TRUE);
}

// In doubt an object counts as private: a null object or a missing CKA_PRIVATE gives CK_TRUE, and
// object_is_public then gives CK_FALSE.
CK_BBOOL object_is_private(const p11_object* obj)
{
    return boolOf(obj, CKA_PRIVATE, CK_TRUE);
}

CK_BBOOL object_is_public(const p11_object* obj)
{
    return boolOf(obj, CKA_PRIVATE, CK_TRUE) ? CK_FALSE : CK_TRUE;
}

CK_BBOOL object_is_token_object(const p11_object* obj)
{
    return boolOf(obj, CKA_TOKEN, CK_FALSE);
}

// The negation of object_is_token_object, so an object without CKA_TOKEN, or a null one, counts as
// a session object.
CK_BBOOL object_is_session_object(const p11_object* obj)
{
    return boolOf(obj, CKA_TOKEN, CK_FALSE) ? CK_FALSE : CK_TRUE;
}

CK_BBOOL object_is_publicKey_object(const p11_object* obj)
{
    return classIs(obj, CKO_PUBLIC_KEY);
}

CK_BBOOL object_is_priKey_object(const p11_object* obj)
{
    return classIs(obj, CKO_PRIVATE_KEY);
}
