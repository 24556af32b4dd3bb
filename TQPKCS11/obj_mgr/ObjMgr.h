// The object manager: every object of the process in three lists (session
// objects newest first; public and private token objects of all slots,
// oldest first), their handles (obj_mgr/ObjectMap.h), the access rules by
// session state, the searches and the purges. The sessions give it an
// obj_session (obj_mgr/ObjSession.h). Results are CK_RV.
#ifndef TQ_P11_OBJ_MGR_H
#define TQ_P11_OBJ_MGR_H

#include "obj_mgr/ObjSession.h"
#include "object/P11Object.h"

// The kinds of the purges: every object, the private ones, the public ones.
enum : CK_ULONG
{
    OBJ_KIND_ALL = 1,
    OBJ_KIND_PRIVATE = 2,
    OBJ_KIND_PUBLIC = 3
};

// The access rules of a session state for an object that is made, copied,
// changed or destroyed: a read-only public session takes only public session
// objects (CKR_USER_NOT_LOGGED_IN for a private one, CKR_SESSION_READ_ONLY
// for a token one), a read-only user session no token object, read-write
// public and officer sessions no private object.
CK_RV object_mgr_check_access(CK_STATE state, const p11_object* obj);

// C_CreateObject. A token certificate goes into the container of its public
// key (none: CKR_FUNCTION_FAILED; a failed PIN CKR_USER_NOT_LOGGED_IN), a
// token RSA or SM2 key into the container its CKA_LABEL names
// (obj_mgr/ObjMgrToken.h; one that holds a pair already:
// CKR_TEMPLATE_INCONSISTENT), where it is paired with its other half. Other
// token objects live in memory.
CK_RV object_mgr_add(obj_session* sess, const CK_ATTRIBUTE* array, CK_ULONG count,
                     CK_OBJECT_HANDLE* handle);

// C_CopyObject: the copy is admitted as C_CreateObject admits an object (a
// token certificate or RSA or SM2 key written onto the key). A token copy
// of a token object that stands for something on the key, and a session
// copy of a token private key there, are CKR_TEMPLATE_INCONSISTENT, nothing
// made. _withkeyID gives a token copy of another kind the card key index.
CK_RV object_mgr_copy(obj_session* sess, const CK_ATTRIBUTE* array, CK_ULONG count,
                      CK_OBJECT_HANDLE old, CK_OBJECT_HANDLE* handle);
CK_RV object_mgr_copy_withkeyID(obj_session* sess, const CK_ATTRIBUTE* array, CK_ULONG count,
                                CK_ULONG key_index, CK_OBJECT_HANDLE old, CK_OBJECT_HANDLE* handle);

// The two halves of key generation and derivation: an object built in the
// mode and held to the access rules, then listed with its handle.
CK_RV object_mgr_create_skel(obj_session* sess, const CK_ATTRIBUTE* array, CK_ULONG count,
                             CK_ULONG mode, CK_ULONG cls, CK_ULONG subclass, p11_object** obj);
CK_RV object_mgr_create_final(obj_session* sess, p11_object* obj, CK_OBJECT_HANDLE* handle);

// C_DestroyObject, under the access rules of creation. A token object the
// key no longer holds is dropped, nothing on the key touched: CKR_OK when
// its thing is gone, CKR_OBJECT_HANDLE_INVALID when another took its place
// (obj_mgr/TokenIdentity.h); one it holds has what it stands for removed
// from the key first (delete_token_object: a private key its pair, whatever
// went before it; a certificate or public key that alone, the pair staying
// with its private key); when that fails the object stays and the failure
// is returned.
CK_RV object_mgr_destroy_object(obj_session* sess, CK_OBJECT_HANDLE handle);

// C_SetAttributeValue: CKA_MODIFIABLE FALSE is CKR_ATTRIBUTE_READ_ONLY, then
// the access rules, then the rules in MODE_MODIFY; a token object's record
// then takes the changed ID, subject and flags.
CK_RV object_mgr_set_attribute_values(obj_session* sess, CK_OBJECT_HANDLE handle,
                                      const CK_ATTRIBUTE* array, CK_ULONG count);
// C_GetAttributeValue: a private object in a public session is
// CKR_USER_NOT_LOGGED_IN.
CK_RV object_mgr_get_attribute_values(obj_session* sess, CK_OBJECT_HANDLE handle,
                                      CK_ATTRIBUTE* array, CK_ULONG count);
CK_RV object_mgr_get_object_size(obj_session* sess, CK_OBJECT_HANDLE handle, CK_ULONG* size);

// C_FindObjectsInit: the handles of the matching objects into the session's
// search state; _init1 leaves the search inactive (searches of the provider's
// own). object_mgr_find_final ends a search and frees its list.
CK_RV object_mgr_find_init(obj_session* sess, const CK_ATTRIBUTE* array, CK_ULONG count);
CK_RV object_mgr_find_init1(obj_session* sess, const CK_ATTRIBUTE* array, CK_ULONG count);
void object_mgr_find_final(obj_session* sess);

// The object of a handle for a session: an object belongs to the slot of
// the session that read, made or generated it, and a session of another
// slot (another key) never reaches it. CKR_OBJECT_HANDLE_INVALID for a
// handle without object and for an object of another slot;
// CKR_FUNCTION_FAILED for null arguments.
CK_RV object_mgr_find_for_session(const obj_session* sess, CK_OBJECT_HANDLE handle,
                                  p11_object** obj);
// The same for an object whose handle changes the key or starts work with a
// key: a token object is asked of the key first (obj_mgr/TokenIdentity.h:
// object_mgr_token_held); one the key no longer holds is dropped, with its
// pair's other objects for a key, and the handle answers
// CKR_OBJECT_HANDLE_INVALID; a key that could not be read CKR_DEVICE_ERROR.
CK_RV object_mgr_find_current(obj_session* sess, CK_OBJECT_HANDLE handle, p11_object** obj);
// The key of an operation (C_SignInit, C_DecryptInit and the other
// initialisers, C_SetOperationState, the keys of C_WrapKey, C_UnwrapKey,
// C_DeriveKey and C_DigestKey): `invalid` (CKR_KEY_HANDLE_INVALID or the
// call's own code) for an object of another slot or one the key no longer
// holds; CKR_OK for a handle without object, which the manager answers for.
CK_RV object_mgr_check_key(obj_session* sess, CK_OBJECT_HANDLE handle, CK_RV invalid);
// The key of C_SignInit: as object_mgr_check_key, but a token key the
// session's last read of its key found held is taken as held (nothing is
// read; each signature is checked against the key object, and a signing the
// key refuses asks the key afresh: obj_mgr/KeyHoldings.h).
CK_RV object_mgr_check_signing_key(obj_session* sess, CK_OBJECT_HANDLE handle);

// CKR_OBJECT_HANDLE_INVALID for a handle without object, CKR_FUNCTION_FAILED
// for a null output.
CK_RV object_mgr_find_in_map1(CK_OBJECT_HANDLE handle, p11_object** obj);
CK_RV object_mgr_find_in_map_nocache(CK_OBJECT_HANDLE handle, p11_object** obj);
CK_RV object_mgr_find_in_map2_forPublicObj(const p11_object* obj, CK_OBJECT_HANDLE* handle);
CK_BBOOL object_mgr_invalidate_handle1(CK_OBJECT_HANDLE handle);

// Lists an object read off the key as a token object of the session's slot
// (no access rules, no handle until a search finds it).
CK_RV object_mgr_add_token_object(obj_session* sess, p11_object* obj);

// The session objects of a session (all, private or public) lose their
// handles and are freed; token objects it loaded forget it.
void object_mgr_purge_session_objects(obj_session* sess, CK_ULONG kind);
// The handles of the slot's private (or public) objects, token and session,
// are removed; the objects stay.
void object_mgr_purge_map(CK_SLOT_ID slot, CK_ULONG kind);
// C_Logout: the private session objects of the slot's sessions are freed and
// the handles of the slot's private token objects removed.
void object_mgr_logout_slot(CK_SLOT_ID slot);
// The slot's last session closed: its token objects are freed, public and
// private, and the handles of its private objects removed.
void object_mgr_slot_closed(CK_SLOT_ID slot);
// Every token object of every slot (C_Finalize).
void object_mgr_purge_token_objects();

// The slot of an object: a token object's slot, or its session's.
CK_SLOT_ID object_mgr_slot_of(const p11_object* obj);

#endif
