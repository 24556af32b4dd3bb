// The mechanism list: one static table of 57 entries, the same for every
// slot. The entry points admit a mechanism only by its code here.
#ifndef TQ_P11_MECH_LIST_H
#define TQ_P11_MECH_LIST_H

#include "TQPkcs11.h"

struct mech_list_entry
{
    CK_MECHANISM_TYPE type;
    CK_MECHANISM_INFO info;  // min and max key size, flags
};

#define MECH_LIST_COUNT 57
extern const mech_list_entry mech_list[MECH_LIST_COUNT];

// The first entry of the code, or null.
const mech_list_entry* mech_list_find(CK_MECHANISM_TYPE type);

#endif
