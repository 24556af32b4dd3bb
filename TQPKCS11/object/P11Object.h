// Objects of the provider: an attribute template in a record that the object
// manager fills with the slot, the owning session and, for token objects, the
// key's card key index and container. Built under the rules of their class
// and key type (object/RuleDispatch.h) in a mode (object/rules/RuleSet.h).
#ifndef TQ_P11_P11_OBJECT_H
#define TQ_P11_P11_OBJECT_H

#include "object/AttrTemplate.h"

struct obj_session;

struct p11_object
{
    CK_ULONG obj_class;  // carried into and out of the flattened form only
    CK_BYTE name[8];
    CK_SLOT_ID slot_id;
    obj_session* session;  // the creating session of a session object
    attr_template* tmpl;
    CK_ULONG key_index;
    char container_name[260];
    // The object stands for a key pair (or its certificate) in a container
    // of the key: read from it, generated or written there. Before a handle
    // of it changes the key or starts an operation, the key is asked whether
    // it still holds it (obj_mgr/TokenIdentity.h).
    CK_BBOOL on_key;
    // The session whose key generation made it, while that session lasts:
    // it removes the pair under the PIN rule its generation ran under.
    obj_session* maker;
};

// What C_GetObjectSize reports beyond the attributes.
const CK_ULONG P11_OBJECT_RECORD_SIZE = 344;

// C_CreateObject's object: the class and subclass from the array, built in
// MODE_CREATE; a key handed over in the clear was never always sensitive
// (CKA_ALWAYS_SENSITIVE FALSE), and CKA_NEVER_EXTRACTABLE comes from
// CKA_EXTRACTABLE.
CK_RV object_create(const CK_ATTRIBUTE* array, CK_ULONG count, p11_object** obj);

// A private or secret key records whether it was always sensitive and never
// extractable: CKA_ALWAYS_SENSITIVE from CKA_SENSITIVE (FALSE for a key the
// host handed over, handed_over), CKA_NEVER_EXTRACTABLE from the negation of
// CKA_EXTRACTABLE (CKR_FUNCTION_FAILED when one is missing). Other objects
// are left as they are.
CK_RV object_key_sensitivity(p11_object* obj, bool handed_over = false);

// The common builder: the caller's attributes validated in the mode and
// checked for the rule set's required ones, over the defaults.
CK_RV object_create_skel(const CK_ATTRIBUTE* array, CK_ULONG count, CK_ULONG mode, CK_ULONG cls,
                         CK_ULONG subclass, p11_object** obj);

// A token object from attributes read off the key: exactly those attributes,
// no defaults and no rules.
CK_RV object_create_for_loadobj_fromkey(const CK_ATTRIBUTE* array, CK_ULONG count,
                                        p11_object** obj);

// A copy of old with the caller's attributes over it, in MODE_COPY.
CK_RV object_copy(const CK_ATTRIBUTE* array, CK_ULONG count, const p11_object* old,
                  p11_object** obj);

// The caller's attributes validated in MODE_MODIFY and merged into the
// object; on a refusal the object is as it was.
CK_RV object_set_attribute_values(p11_object* obj, const CK_ATTRIBUTE* array, CK_ULONG count);

// C_GetAttributeValue on each element: sensitive ones and absent ones get
// CK_UNAVAILABLE_INFORMATION, short buffers too; the answer is the last
// element's failure, or CKR_OK.
CK_RV object_get_attribute_values(const p11_object* obj, CK_ATTRIBUTE* array, CK_ULONG count);

CK_ULONG object_get_size(const p11_object* obj);
void object_free(p11_object* obj);

CK_BBOOL object_is_modifiable(const p11_object* obj);
CK_BBOOL object_is_private(const p11_object* obj);
CK_BBOOL object_is_public(const p11_object* obj);
CK_BBOOL object_is_token_object(const p11_object* obj);
CK_BBOOL object_is_session_object(const p11_object* obj);
CK_BBOOL object_is_publicKey_object(const p11_object* obj);
CK_BBOOL object_is_priKey_object(const p11_object* obj);

// The flattened form: header (class word, count, name: 8 bytes each) and one
// record per entry (type, 8 zero bytes, length L, L value bytes; integer
// attributes as 8 bytes). The buffer is allocated with malloc.
CK_RV object_flatten(const p11_object* obj, CK_BYTE** data, CK_ULONG* len);
CK_RV template_flatten(const attr_template* tmpl, CK_BYTE* out);

// Rebuilds an object from len bytes of the flattened form; every record must
// lie within them (CKR_FUNCTION_FAILED otherwise), and an integer attribute
// holds 0 or 8 bytes. Without replace a new record goes to *obj; with replace
// *obj's template is freed and the record overwritten.
CK_RV object_restore_withSize(const CK_BYTE* data, CK_ULONG len, p11_object** obj,
                              CK_BBOOL replace);
CK_RV template_unflatten_withSize(attr_template** tmpl, const CK_BYTE* records, CK_ULONG count,
                                  CK_ULONG len);

#endif
