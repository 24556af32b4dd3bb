// Attribute entries: one allocation holding a CK_ATTRIBUTE with its value
// inline behind it, freed with free(). Entries that held key material are
// wiped first (free_attribute_wiped).
#ifndef TQ_P11_ATTRIBUTE_H
#define TQ_P11_ATTRIBUTE_H

#include "TQPkcs11.h"

typedef CK_ATTRIBUTE attr_entry;

// A new entry of 24 + len bytes holding a copy of the value (pValue null for
// length 0); CKR_DEVICE_MEMORY when it cannot be allocated.
CK_RV build_attribute(CK_ATTRIBUTE_TYPE type, const CK_BYTE* value, CK_ULONG len,
                      attr_entry** entry);

// Wipes the entry's value and frees the entry; a null entry is left alone.
void free_attribute_wiped(attr_entry* entry);

#endif
