// Attribute entries: one allocation holding a CK_ATTRIBUTE with its value
// inline behind it, freed with free(). Entries that held key material are
// wiped first (free_attribute_wiped). And the checks of attributes that come
// from a caller's array.
#ifndef TQ_P11_ATTRIBUTE_H
#define TQ_P11_ATTRIBUTE_H

#include "TQPkcs11.h"
#include "TQPkcs11Vendor.h"

typedef CK_ATTRIBUTE attr_entry;

// The longest attribute value taken from a caller; longer ones are refused
// before anything is allocated for them.
const CK_ULONG P11_MAX_ATTRIBUTE_LEN = 1024 * 1024;

// A new entry of 24 + len bytes holding a copy of the value (pValue null for
// length 0); CKR_DEVICE_MEMORY when it cannot be allocated.
CK_RV build_attribute(CK_ATTRIBUTE_TYPE type, const CK_BYTE* value, CK_ULONG len,
                      attr_entry** entry);

// Wipes the entry's value and frees the entry; a null entry is left alone.
void free_attribute_wiped(attr_entry* entry);

// The types a template accepts from a caller's array.
bool is_attribute_defined(CK_ATTRIBUTE_TYPE type);

// CK_ULONG attributes (held as 8 bytes) and CK_BBOOL attributes (1 byte).
bool attribute_is_integer(CK_ATTRIBUTE_TYPE type);
bool attribute_is_bool(CK_ATTRIBUTE_TYPE type);

// One element of a caller's array, before anything reads its value: a
// non-zero length needs a value, no length is above P11_MAX_ATTRIBUTE_LEN,
// and outside a search an integer attribute is 8 bytes and a CK_BBOOL one 1
// byte (the rules read exactly that many bytes). CKR_ATTRIBUTE_VALUE_INVALID
// otherwise.
CK_RV check_caller_attribute(const CK_ATTRIBUTE* attr, bool search);
CK_RV check_caller_array(const CK_ATTRIBUTE* array, CK_ULONG count, bool search);

// Removes the leading zero bytes of the value in place (an all-zero value
// becomes empty); answers the entry, null for a null entry.
attr_entry* p11_attribute_trim(attr_entry* entry);

#endif
