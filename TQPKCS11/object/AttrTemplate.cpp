/*
 * Keeps one object's attributes as a linked list of entries and finds them by walking it from the
 * head. Values copied in go through build_attribute and then template_update_attribute, which puts
 * the new entry first and drops the old one of its type; template_merge instead relinks the
 * source's own nodes. Lookups such as template_attribute_find hand out the entry itself, so that
 * pointer is good only until the entry is replaced, removed or freed. No lock is taken here.
 */
#include "object/AttrTemplate.h"

#include <cstdlib>
#include <cstring>

namespace
{
// Unlinks and frees the first entry of the type, if any.
void dropType(attr_template* t, CK_ATTRIBUTE_TYPE type)
{
    // One match is enough, as a type is held at most once. The return must follow the removal at
    // once, since the loop step would read n->next from a node already taken out.
    for (dl_node* n = t->head; n != nullptr; n = n->next)
    {
        attr_entry* e = static_cast<attr_entry*>(n->data);
        if (e->type == type)
        {
            t->head = dlist_remove_node(t->head, n);
            free_attribute_wiped(e);
            return;
        }
    }
}

attr_entry* findEntry(const attr_template* t, CK_ATTRIBUTE_TYPE type)
{
    if (t == nullptr)
        return nullptr;
    for (dl_node* n = t->head; n != nullptr; n = n->next)
    {
        attr_entry* e = static_cast<attr_entry*>(n->data);
        if (e->type == type)
            return e;
    }
    return nullptr;
}

// The length template_flatten writes for the entry; the two must agree, because object_flatten
// sizes its buffer from this one. An integer held in 4 bytes counts as 8, an empty one as 0.
CK_ULONG recordValueLen(const attr_entry* e)
{
    return attribute_is_integer(e->type) && e->ulValueLen > 0 ? sizeof(CK_ULONG) : e->ulValueLen;
}
}  // namespace

attr_template* template_new()
{
    return static_cast<attr_template*>(calloc(1, sizeof(attr_template)));
}

void template_free(attr_template* t)
{
    if (t == nullptr)
        return;
    for (dl_node* n = t->head; n != nullptr; n = n->next)
        free_attribute_wiped(static_cast<attr_entry*>(n->data));
    dlist_purge(&t->head);
    free(t);
}

CK_RV template_update_attribute(attr_template* t, attr_entry* e)
{
    if (t == nullptr || e == nullptr)
    {
        free_attribute_wiped(e);
        return CKR_FUNCTION_FAILED;
    }
    dl_node* old = t->head;
    attr_entry* same = nullptr;
    // Looked up before the insertion, as a later search from the head would meet the new entry
    // first. e must not be an entry the list already holds: it would be taken for the old one and
    // freed.
    for (dl_node* n = old; n != nullptr && same == nullptr; n = n->next)
        if (static_cast<attr_entry*>(n->data)->type == e->type)
            same = static_cast<attr_entry*>(n->data);
    // The new node first, so that a failed allocation leaves the old entry.
    if (!dlist_add_as_first(&t->head, e))
    {
        free_attribute_wiped(e);
        return CKR_HOST_MEMORY;
    }
    if (same != nullptr)
    {
        // The new node is at the head, so the search for the old one starts behind it.
        t->head = dlist_remove_node(t->head, dlist_find(t->head->next, same));
        free_attribute_wiped(same);
    }
    return CKR_OK;
}

bool template_remove_attribute(attr_template* t, CK_ATTRIBUTE_TYPE type)
{
    if (t == nullptr)
        return false;
    for (dl_node* n = t->head; n != nullptr; n = n->next)
    {
        attr_entry* e = static_cast<attr_entry*>(n->data);
        if (e->type != type)
            continue;
        t->head = dlist_remove_node(t->head, n);
        free_attribute_wiped(e);
        return true;
    }
    return false;
}

CK_RV template_add_attributes(attr_template* t, const CK_ATTRIBUTE* array, CK_ULONG count)
{
    if (array == nullptr && count > 0)
        return CKR_FUNCTION_FAILED;
    // Of two elements with the same type the later one wins, since each insertion replaces the
    // entry before it.
    for (CK_ULONG i = 0; i < count; ++i)
    {
        const CK_ATTRIBUTE& a = array[i];
        if (!is_attribute_defined(a.type))
            return CKR_ATTRIBUTE_TYPE_INVALID;
        CK_RV rv = check_caller_attribute(&a, false);
        if (rv != CKR_OK)
            return rv;
        attr_entry* e = nullptr;
        if (build_attribute(a.type, static_cast<const CK_BYTE*>(a.pValue), a.ulValueLen, &e) !=
            CKR_OK)
            return CKR_HOST_MEMORY;
        // A null template is noticed only after an element has been checked and built: with a
        // count of 0 the call returns CKR_OK, and an undefined type is reported ahead of it.
        if (t == nullptr)
        {
            free_attribute_wiped(e);
            return CKR_FUNCTION_FAILED;
        }
        rv = template_update_attribute(t, e);
        if (rv != CKR_OK)
            return rv;
    }
    return CKR_OK;
}

CK_RV template_set_value(attr_template* t, CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG len)
{
    attr_entry* e = nullptr;
    CK_RV rv = build_attribute(type, static_cast<const CK_BYTE*>(value), len, &e);
    if (rv != CKR_OK)
        return rv == CKR_DEVICE_MEMORY ? CKR_HOST_MEMORY : rv;
    return template_update_attribute(t, e);
}

CK_RV template_set_bool(attr_template* t, CK_ATTRIBUTE_TYPE type, CK_BBOOL value)
{
    return template_set_value(t, type, &value, sizeof value);
}

CK_RV template_set_ulong(attr_template* t, CK_ATTRIBUTE_TYPE type, CK_ULONG value)
{
    return template_set_value(t, type, &value, sizeof value);
}

CK_BBOOL template_attribute_find(const attr_template* t, CK_ATTRIBUTE_TYPE type, attr_entry** entry)
{
    attr_entry* e = findEntry(t, type);
    // Written on a miss too, as null; a caller that only asks for presence passes null for entry.
    if (entry != nullptr)
        *entry = e;
    return e != nullptr ? CK_TRUE : CK_FALSE;
}

void template_attribute_find_multiple(const attr_template* t, attr_request* req, CK_ULONG count)
{
    if (req == nullptr)
        return;
    for (CK_ULONG i = 0; i < count; ++i)
    {
        attr_entry* e = findEntry(t, req[i].type);
        // An entry of another length is reported like an absent one, and the length in the request
        // is not corrected.
        req[i].found = e != nullptr && e->ulValueLen == req[i].ulValueLen ? CK_TRUE : CK_FALSE;
        if (req[i].found && req[i].pValue != nullptr && e->ulValueLen > 0)
            memcpy(req[i].pValue, e->pValue, e->ulValueLen);
    }
}

bool template_get_bool(const attr_template* t, CK_ATTRIBUTE_TYPE type, CK_BBOOL* value)
{
    attr_entry* e = findEntry(t, type);
    if (e == nullptr || e->ulValueLen < 1)
        return false;
    if (value != nullptr)
        *value = *static_cast<CK_BYTE*>(e->pValue);
    return true;
}

bool entry_get_ulong(const attr_entry* e, CK_ULONG* value)
{
    if (e == nullptr || e->ulValueLen != sizeof(CK_ULONG))
        return false;
    if (value != nullptr)
        memcpy(value, e->pValue, sizeof(CK_ULONG));
    return true;
}

bool template_get_ulong(const attr_template* t, CK_ATTRIBUTE_TYPE type, CK_ULONG* value)
{
    return entry_get_ulong(findEntry(t, type), value);
}

CK_BBOOL template_compare(const CK_ATTRIBUTE* array, CK_ULONG count, const attr_template* t)
{
    // Tested before the count, so a null array with a count of 0 gives CK_FALSE.
    if (array == nullptr || t == nullptr)
        return CK_FALSE;
    if (count == 0)
        return CK_TRUE;
    if (t->head == nullptr)
        return CK_FALSE;
    for (CK_ULONG i = 0; i < count; ++i)
    {
        const CK_ATTRIBUTE& a = array[i];
        const attr_entry* e = findEntry(t, a.type);
        if (e == nullptr)
            return CK_FALSE;
        // For an integer only the bytes given are compared: 01 00 00 00 matches an 8-byte entry
        // that starts with them, whatever its last four bytes are, and a length of 0 matches any
        // 8-byte entry of the type.
        CK_ULONG n = a.ulValueLen;
        if (n == e->ulValueLen)
        {
            if (n > 0 && memcmp(a.pValue, e->pValue, n) != 0)
                return CK_FALSE;
        }
        // Only a CK_ULONG may be given in fewer bytes than it is held in;
        // every other value matches at its whole length.
        else if (!(attribute_is_integer(a.type) && e->ulValueLen == sizeof(CK_ULONG) &&
                   n < sizeof(CK_ULONG) && (n == 0 || memcmp(a.pValue, e->pValue, n) == 0)))
            return CK_FALSE;
    }
    return CK_TRUE;
}

CK_RV template_copy(attr_template* dest, const attr_template* src)
{
    if (dest == nullptr || src == nullptr)
        return CKR_FUNCTION_FAILED;
    // Insertion is at the head, so A, B, C is copied as C, B, A and comes out as A, B, C. dest
    // must not be src: each insertion would free the entry the walk stands on.
    dl_node* last = src->head;
    while (last != nullptr && last->next != nullptr)
        last = last->next;
    // From the last entry back, so that the copy keeps the source's order.
    for (dl_node* n = last; n != nullptr; n = n->prev)
    {
        const attr_entry* e = static_cast<const attr_entry*>(n->data);
        CK_RV rv = template_set_value(dest, e->type, e->pValue, e->ulValueLen);
        if (rv != CKR_OK)
            return rv;
    }
    return CKR_OK;
}

void template_merge(attr_template* dest, attr_template** src)
{
    // With a null dest the source is left as it is and stays the caller's. dest and *src must be
    // two templates, or the loop below would never empty the source.
    if (dest == nullptr || src == nullptr || *src == nullptr)
        return;
    attr_template* s = *src;
    // Moved node by node from the source's tail, keeping its order at dest's
    // head.
    while (s->head != nullptr)
    {
        dl_node* n = s->head;
        while (n->next != nullptr)
            n = n->next;
        if (n->prev != nullptr)
            n->prev->next = nullptr;
        else
            s->head = nullptr;
        attr_entry* e = static_cast<attr_entry*>(n->data);
        // Done before n is linked in, so that the search cannot meet n itself. Merging A, B into
        // B, C drops dest's B and leaves A, B, C.
        dropType(dest, e->type);
        n->prev = nullptr;
        n->next = dest->head;
        if (dest->head != nullptr)
            dest->head->prev = n;
        dest->head = n;
    }
    // Only the struct is freed: the nodes and entries are dest's now.
    free(s);
    *src = nullptr;
}

CK_BBOOL template_get_class(const attr_template* t, CK_ULONG* cls, CK_ULONG* subclass)
{
    if (t == nullptr || cls == nullptr || subclass == nullptr)
        return CK_FALSE;
    // A class or subclass entry that is not 8 bytes long also leaves its output unchanged, and the
    // result is still CK_TRUE, so a caller has to set both outputs beforehand to tell.
    for (dl_node* n = t->head; n != nullptr; n = n->next)
    {
        const attr_entry* e = static_cast<const attr_entry*>(n->data);
        if (e->type == CKA_CLASS)
            entry_get_ulong(e, cls);
        else if (e->type == CKA_CERTIFICATE_TYPE || e->type == CKA_KEY_TYPE ||
                 e->type == CKA_HW_FEATURE_TYPE)
            entry_get_ulong(e, subclass);
    }
    return CK_TRUE;
}

CK_ULONG template_get_count(const attr_template* t)
{
    return t == nullptr ? 0 : dlist_length(t->head);
}

CK_ULONG template_get_size(const attr_template* t)
{
    CK_ULONG size = 0;
    // Lengths count as held: an integer in 4 bytes adds 28 here, but 32 in
    // template_get_compressed_size, which widens it.
    if (t != nullptr)
        for (dl_node* n = t->head; n != nullptr; n = n->next)
            size += sizeof(CK_ATTRIBUTE) + static_cast<attr_entry*>(n->data)->ulValueLen;
    return size;
}

CK_ULONG template_get_compressed_size(const attr_template* t)
{
    CK_ULONG size = 0;
    // A record is three words and then the value without padding, so a one-byte CK_BBOOL takes 25
    // bytes.
    if (t != nullptr)
        for (dl_node* n = t->head; n != nullptr; n = n->next)
            size += 3 * sizeof(CK_ULONG) + recordValueLen(static_cast<attr_entry*>(n->data));
    return size;
}
