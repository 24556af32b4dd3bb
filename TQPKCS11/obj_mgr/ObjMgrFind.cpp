// Searches: the objects a session may see that match the search template,
// each given a handle, into the session's search state.
#include <cstdlib>
#include <cstring>

#include "obj_mgr/ObjMgrState.h"
#include "obj_mgr/ObjectMap.h"

namespace
{
const CK_ULONG kFirstCapacity = 10, kGrowth = 15;

enum Shown
{
    kNeither,  // neither hidden nor hardware-feature objects
    kHidden,
    kHardware
};

// The first search entry that asks for hidden objects (CKA_HIDDEN TRUE) or
// for hardware features (CKA_CLASS CKO_HW_FEATURE, in as many bytes as given)
// decides which of the two are shown.
Shown shownBy(const CK_ATTRIBUTE* array, CK_ULONG count)
{
    const CK_ULONG hw = CKO_HW_FEATURE;
    for (CK_ULONG i = 0; array != nullptr && i < count; ++i)
    {
        const CK_ATTRIBUTE& a = array[i];
        if (a.type == CKA_HIDDEN && a.ulValueLen >= 1 &&
            *static_cast<const CK_BYTE*>(a.pValue) == CK_TRUE)
            return kHidden;
        if (a.type == CKA_CLASS && a.ulValueLen >= 1 && a.ulValueLen <= sizeof hw &&
            memcmp(a.pValue, &hw, a.ulValueLen) == 0)
            return kHardware;
    }
    return kNeither;
}

bool isHidden(const p11_object* obj)
{
    CK_BBOOL v = CK_FALSE;
    return template_get_bool(obj->tmpl, CKA_HIDDEN, &v) && v != CK_FALSE;
}

bool isHardware(const p11_object* obj)
{
    CK_ULONG cls = 0;
    return template_get_ulong(obj->tmpl, CKA_CLASS, &cls) && cls == CKO_HW_FEATURE;
}

// Whether the longer value is the shorter one and one zero byte.
bool withZero(const void* longer, CK_ULONG longer_len, const void* shorter, CK_ULONG shorter_len)
{
    return longer != nullptr && longer_len == shorter_len + 1 &&
           static_cast<const CK_BYTE*>(longer)[shorter_len] == 0 &&
           (shorter_len == 0 || memcmp(longer, shorter, shorter_len) == 0);
}

// The template's rule, and a CKA_ID of the same bytes as a stored value
// that ends in one zero byte (the key's IDs end in one; hosts search without
// it); a CKA_LABEL also the other way round (labels listed before held a
// zero byte at their end, which hosts kept in their URIs).
bool matches(const CK_ATTRIBUTE* array, CK_ULONG count, const attr_template* tmpl)
{
    if (array == nullptr)
        return template_compare(array, count, tmpl);
    for (CK_ULONG i = 0; i < count; ++i)
    {
        const CK_ATTRIBUTE& a = array[i];
        attr_entry* e = nullptr;
        if ((a.type == CKA_LABEL || a.type == CKA_ID) &&
            template_attribute_find(tmpl, a.type, &e) &&
            (withZero(e->pValue, e->ulValueLen, a.pValue, a.ulValueLen) ||
             (a.type == CKA_LABEL && withZero(a.pValue, a.ulValueLen, e->pValue, e->ulValueLen))))
            continue;
        if (!template_compare(&a, 1, tmpl))
            return false;
    }
    return true;
}

bool append(obj_session* s, CK_OBJECT_HANDLE h)
{
    if (s->find_count == s->find_len)
    {
        CK_ULONG cap = s->find_len == 0 ? kFirstCapacity : s->find_len + kGrowth;
        void* grown = realloc(s->find_list, cap * sizeof(CK_OBJECT_HANDLE));
        if (grown == nullptr)
            return false;
        s->find_list = static_cast<CK_OBJECT_HANDLE*>(grown);
        s->find_len = cap;
    }
    s->find_list[s->find_count++] = h;
    return true;
}

CK_RV collect(obj_session* s, dl_node* list, bool showPrivate, const CK_ATTRIBUTE* array,
              CK_ULONG count, Shown shown)
{
    for (dl_node* n = list; n != nullptr; n = n->next)
    {
        p11_object* obj = static_cast<p11_object*>(n->data);
        if (!showPrivate && object_is_private(obj))
            continue;
        // Token and session objects alike belong to the key of their slot.
        if (obj->slot_id != s->session_info.slotID)
            continue;
        if (count > 0 && !matches(array, count, obj->tmpl))
            continue;
        // Every object that matches has a handle, shown or not.
        CK_OBJECT_HANDLE h = 0;
        if (object_map_add(obj, &h) != CKR_OK)
            return CKR_HOST_MEMORY;
        bool hidden = isHidden(obj), hardware = isHardware(obj);
        if ((hidden && shown != kHidden) || (hardware && shown != kHardware))
            continue;
        if (!append(s, h))
            return CKR_HOST_MEMORY;
    }
    return CKR_OK;
}

CK_RV findInit(obj_session* s, const CK_ATTRIBUTE* array, CK_ULONG count, bool activate)
{
    if (s == nullptr)
        return CKR_FUNCTION_FAILED;
    if (s->find_active)
        return CKR_OPERATION_ACTIVE;
    // Search values are compared in as many bytes as given, but never read
    // beyond them.
    if (array != nullptr)
    {
        CK_RV rv = check_caller_array(array, count, true);
        if (rv != CKR_OK)
            return rv;
    }
    s->find_count = 0;
    s->find_idx = 0;
    if (s->find_list != nullptr)
        memset(s->find_list, 0, s->find_len * sizeof(CK_OBJECT_HANDLE));
    else
    {
        s->find_list =
            static_cast<CK_OBJECT_HANDLE*>(calloc(kFirstCapacity, sizeof(CK_OBJECT_HANDLE)));
        if (s->find_list == nullptr)
            return CKR_HOST_MEMORY;
        s->find_len = kFirstCapacity;
    }
    CK_STATE state = s->session_info.state;
    bool user = state == CKS_RO_USER_FUNCTIONS || state == CKS_RW_USER_FUNCTIONS;
    Shown shown = shownBy(array, count);
    CK_RV rv = CKR_OK;
    if (user)
        rv = collect(s, priv_token_obj_list, true, array, count, shown);
    if (rv == CKR_OK && state <= CKS_RW_SO_FUNCTIONS)
        rv = collect(s, publ_token_obj_list, user, array, count, shown);
    if (rv == CKR_OK && state <= CKS_RW_SO_FUNCTIONS)
        rv = collect(s, sess_obj_list, user, array, count, shown);
    if (rv != CKR_OK)
    {
        object_mgr_find_final(s);
        return rv;
    }
    s->find_active = activate ? CK_TRUE : CK_FALSE;
    return CKR_OK;
}
}  // namespace

CK_RV object_mgr_find_init(obj_session* sess, const CK_ATTRIBUTE* array, CK_ULONG count)
{
    return findInit(sess, array, count, true);
}

CK_RV object_mgr_find_init1(obj_session* sess, const CK_ATTRIBUTE* array, CK_ULONG count)
{
    return findInit(sess, array, count, false);
}

void object_mgr_find_final(obj_session* s)
{
    if (s == nullptr)
        return;
    free(s->find_list);
    s->find_list = nullptr;
    s->find_count = 0;
    s->find_len = 0;
    s->find_idx = 0;
    s->find_active = CK_FALSE;
}
