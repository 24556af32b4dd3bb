// Key containers on the key as the provider uses them: their names, their
// status, the container a new key pair goes into, and the card key of a key
// object (object/P11Object.h: container_name and key_index).
#ifndef TQ_P11_TOKEN_CONTAINER_H
#define TQ_P11_TOKEN_CONTAINER_H

#include "TQPkcs11.h"
#include "object/P11Object.h"

// Kernel values: container types, key specs, container and key attributes.
enum : CK_ULONG
{
    P11_CONTAINER_RSA = 1,
    P11_CONTAINER_SM2 = 2,
    P11_KEYSPEC_EXCHANGE = 1,
    P11_KEYSPEC_SIGNATURE = 2,
    P11_CATTR_NAME = 0,
    P11_CATTR_TYPE = 1,
    P11_CATTR_BIND = 2,
    P11_CATTR_SIGN_KEY = 3,
    P11_CATTR_EXCHANGE_KEY = 4,
    P11_CATTR_STATUS = 8,
    P11_CATTR_WORD = 9,
    P11_KATTR_VALUE = 2,
    P11_KATTR_BITS = 3,
    P11_KATTR_INDEX = 5,
    P11_KATTR_IV = 7,
    P11_KATTR_PADDING = 8,
    P11_KATTR_MODE = 9
};

// The card key indexes of key pairs.
#define P11_KEY_INDEX_MIN 1UL
#define P11_KEY_INDEX_MAX 30UL

// Container names from a label: the bytes before its first zero byte, at
// most 127 of them, cut back to the end of a whole UTF-8 character. The
// kernel keeps 255; the key generation and the object paths share this one
// rule.
#define P11_CONTAINER_NAME_MAX 127
// The name's length (0 for an empty one); out gets the name and a NUL.
CK_ULONG p11_container_name(const CK_BYTE* label, CK_ULONG len,
                            char out[P11_CONTAINER_NAME_MAX + 1]);

// A new random UUID in its 36-character lower-case text, and a NUL.
void GenContainerName(char out[37]);

// Open the container by name, get or set its status (attribute 8), close it;
// the kernel's result.
CK_ULONG TQGetContainerStatus(void* device, const char* name, CK_ULONG* status);
CK_ULONG TQSetContainerStatus(void* device, const char* name, CK_ULONG status);

// The container a key goes into: a new one of the name and type, or, when
// the name is taken, that container; a key pair to be bound (binding) takes
// it only while it holds no key pair in the role of key_spec (its attribute
// 3 or 4 answers 0x10000601) and, if it holds one of the other role, is of
// the same type, else CKR_TEMPLATE_INCONSISTENT (its name, the pair's label,
// is taken). name holds the name as the kernel keeps it (container
// attribute 0). Other failures CKR_FUNCTION_FAILED.
struct p11_container
{
    void* handle;
    bool created;
    char name[260];
};
CK_RV p11_container_for_key(void* device, const char* name, CK_ULONG type, CK_ULONG key_spec,
                            bool binding, p11_container* out);
// Closes the container; one the call made is deleted again when failed.
void p11_container_done(p11_container* c, bool failed);

// An 8-byte number attribute of a container or a key.
CK_ULONG p11_container_number(void* container, CK_ULONG attr, CK_ULONG* value);
CK_ULONG p11_key_number(void* key, CK_ULONG attr, CK_ULONG* value);
CK_ULONG p11_key_set_number(void* key, CK_ULONG attr, CK_ULONG value);

// The role (P11_CATTR_SIGN_KEY or P11_CATTR_EXCHANGE_KEY) whose pair has the
// card key index in the open container, 0 when neither has. A code when a
// role could not be read.
CK_ULONG p11_container_role_of(void* container, CK_ULONG index, CK_ULONG* role);
// Whether the public key of the role's pair was destroyed (the mark of the
// container's attribute word, TQContainerAttr.h); false when it cannot be
// read.
bool p11_container_public_gone(void* container, CK_ULONG role);
// Sets or clears the role's mark; the kernel's result.
CK_ULONG p11_container_mark_public_gone(void* container, CK_ULONG role, bool gone);
// Removes the certificate of the role's pair (its pair stays): the card
// key index's certificate emptied, the status back to "pair bound" (4), or to
// that of the other role's certificate when the container holds one. The
// kernel's result.
CK_ULONG p11_container_drop_certificate(void* device, void* container, CK_ULONG role,
                                        CK_ULONG index);

// The key handle of the object's card key: of the two keys of its container
// the one whose card key index is the object's key_index. The caller closes
// it (TQToken_CloseKey). CKR_FUNCTION_FAILED when the container or that key
// is not on the key.
CK_RV p11_open_object_key(void* device, const p11_object* obj, void** key);

#endif
