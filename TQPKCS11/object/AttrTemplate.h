// Attribute templates: the attributes of one object, a list of attribute
// entries (util/Attribute.h) with at most one entry per type. Every insertion
// first drops the entry of the same type, then puts the new one at the head,
// so the caller's last array element comes first. The order carries no other
// meaning.
#ifndef TQ_P11_ATTR_TEMPLATE_H
#define TQ_P11_ATTR_TEMPLATE_H

#include "TQPkcs11.h"
#include "util/Attribute.h"
#include "util/DlList.h"

struct attr_template
{
    dl_node* head;
};

// A request of template_attribute_find_multiple.
struct attr_request
{
    CK_ATTRIBUTE_TYPE type;
    CK_VOID_PTR pValue;
    CK_ULONG ulValueLen;
    CK_BBOOL found;
};

// An empty template, or null when it cannot be allocated.
attr_template* template_new();
// Frees every entry (wiped), every node and the template; null is accepted.
void template_free(attr_template* tmpl);

// Adds a copy of each array element in order. Each element is first checked
// as a caller's attribute (check_caller_attribute, not a search); a type
// outside the defined set is CKR_ATTRIBUTE_TYPE_INVALID. A failure ends the
// call; the elements added before it stay.
CK_RV template_add_attributes(attr_template* tmpl, const CK_ATTRIBUTE* array, CK_ULONG count);

// Inserts an entry built by the caller, replacing the entry of its type. The
// entry belongs to the template from then on, also when the insertion fails
// (it is freed then, CKR_HOST_MEMORY).
CK_RV template_update_attribute(attr_template* tmpl, attr_entry* entry);

// Builds an entry with a copy of the value and inserts it.
// Takes the entry of the type out of the template, its value wiped; false
// when there was none.
bool template_remove_attribute(attr_template* tmpl, CK_ATTRIBUTE_TYPE type);
CK_RV template_set_value(attr_template* tmpl, CK_ATTRIBUTE_TYPE type, const void* value,
                         CK_ULONG len);
CK_RV template_set_bool(attr_template* tmpl, CK_ATTRIBUTE_TYPE type, CK_BBOOL value);
CK_RV template_set_ulong(attr_template* tmpl, CK_ATTRIBUTE_TYPE type, CK_ULONG value);

CK_BBOOL template_attribute_find(const attr_template* tmpl, CK_ATTRIBUTE_TYPE type,
                                 attr_entry** entry);

// For each request: found when the template holds the type with exactly the
// requested length; then, when pValue is set, that many bytes are copied.
void template_attribute_find_multiple(const attr_template* tmpl, attr_request* requests,
                                      CK_ULONG count);

// The first byte of a CK_BBOOL entry (false when absent or empty), and the
// value of an 8-byte CK_ULONG entry (false when absent or of another length).
bool template_get_bool(const attr_template* tmpl, CK_ATTRIBUTE_TYPE type, CK_BBOOL* value);
bool template_get_ulong(const attr_template* tmpl, CK_ATTRIBUTE_TYPE type, CK_ULONG* value);
bool entry_get_ulong(const attr_entry* e, CK_ULONG* value);

// True when every array attribute matches the template's entry of its type:
// equal lengths and bytes, or, for a CK_ULONG attribute (attribute_is_integer),
// a value shorter than 8 bytes equal to the first bytes of an 8-byte entry. A null array or
// template never matches, a count of 0 always matches, an empty template matches no non-empty
// array.
CK_BBOOL template_compare(const CK_ATTRIBUTE* array, CK_ULONG count, const attr_template* tmpl);

// Inserts a copy of every source entry into dest (CKR_HOST_MEMORY on
// failure, the copies made so far staying in dest).
CK_RV template_copy(attr_template* dest, const attr_template* src);

// Moves every entry of *src into dest, replacing entries of the same type,
// then frees the emptied source and clears *src. Allocates nothing.
void template_merge(attr_template* dest, attr_template** src);

// Class (CKA_CLASS) and subclass (CKA_CERTIFICATE_TYPE, CKA_KEY_TYPE or
// CKA_HW_FEATURE_TYPE) as 8-byte values; an output whose attribute is absent
// is left unchanged. FALSE only for null arguments.
CK_BBOOL template_get_class(const attr_template* tmpl, CK_ULONG* cls, CK_ULONG* subclass);

CK_ULONG template_get_count(const attr_template* tmpl);
// Sum over the entries of 24 + their length.
CK_ULONG template_get_size(const attr_template* tmpl);
// Size of the template's records in the flattened form.
CK_ULONG template_get_compressed_size(const attr_template* tmpl);

#endif
