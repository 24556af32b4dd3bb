#include "obj_mgr/ObjMgr.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>

#include "binding/TokenContainer.h"
#include "binding/TokenKernel.h"
#include "binding/TokenPin.h"
#include "obj_mgr/KeyHoldings.h"
#include "obj_mgr/ObjMgrState.h"
#include "obj_mgr/ObjMgrToken.h"
#include "obj_mgr/ObjectMap.h"
#include "obj_mgr/TokenIdentity.h"
#include "util/P11Log.h"

dl_node* sess_obj_list = nullptr;
dl_node* publ_token_obj_list = nullptr;
dl_node* priv_token_obj_list = nullptr;

namespace
{
bool stateValid(CK_STATE state)
{
    return state <= CKS_RW_SO_FUNCTIONS;
}

// Token certificates and token RSA and SM2 keys are containers on the key.
bool standsForContainer(const p11_object* obj)
{
    CK_ULONG cls = ~0UL, type = ~0UL;
    template_get_ulong(obj->tmpl, CKA_CLASS, &cls);
    if (cls == CKO_CERTIFICATE)
        return true;
    template_get_ulong(obj->tmpl, CKA_KEY_TYPE, &type);
    return (cls == CKO_PUBLIC_KEY || cls == CKO_PRIVATE_KEY) &&
           (type == CKK_RSA || type == CKK_SM2);
}

// The listed public key of a certificate that the key still holds; the ones
// it no longer holds are dropped on the way.
CK_RV heldPublicKey(obj_session* sess, const p11_object* cert, p11_object** key)
{
    for (;;)
    {
        if (!find_public_key_object_by_certificate(sess, cert, 0, key))
        {
            p11_log("object_mgr_add: no public key of the certificate");
            return CKR_FUNCTION_FAILED;
        }
        switch (object_mgr_token_held(sess, *key))
        {
            case P11_HELD:
                return CKR_OK;
            case P11_UNREAD:
                return CKR_DEVICE_ERROR;
            case P11_GONE:
            case P11_REPLACED:
                object_mgr_drop_unheld(*key);
                break;
        }
    }
}

// A token certificate goes into the container of its public key. The
// certificate the key held at that index before (a renewal) is then no
// longer held: its objects go.
CK_RV writeCertificate(obj_session* sess, p11_object* obj)
{
    p11_object* key = nullptr;
    CK_RV rv = heldPublicKey(sess, obj, &key);
    if (rv != CKR_OK)
        return rv;
    obj->key_index = key->key_index;
    memcpy(obj->container_name, key->container_name, sizeof obj->container_name);
    obj->slot_id = sess->session_info.slotID;
    CK_BBOOL verify = CK_FALSE;
    const bool hasVerify = template_get_bool(key->tmpl, CKA_VERIFY, &verify);
    if (!hasVerify || obj->container_name[0] == '\0')
        return CKR_FUNCTION_FAILED;
    const CK_ULONG role = verify == CK_TRUE ? P11_KEYSPEC_SIGNATURE : P11_KEYSPEC_EXCHANGE;
    CK_ULONG pin = p11_assure_write_pin(sess->device, sess->session_info.state);
    if (pin != 0)
        return p11_pin_code_to_host(pin);
    rv = save_x509_certificate_for_csp(sess->device, obj, role, obj->container_name);
    if (rv != CKR_OK)
        return rv;
    obj->on_key = CK_TRUE;
    std::vector<p11_object*> replaced;
    for (dl_node* n = publ_token_obj_list; n != nullptr; n = n->next)
    {
        p11_object* o = static_cast<p11_object*>(n->data);
        CK_ULONG cls = 0;
        if (o->on_key && o->slot_id == obj->slot_id && o->key_index == obj->key_index &&
            template_get_ulong(o->tmpl, CKA_CLASS, &cls) && cls == CKO_CERTIFICATE &&
            p11_not_held(object_mgr_token_held(sess, o)))
            replaced.push_back(o);
    }
    for (p11_object* o : replaced)
        object_mgr_drop(o);
    return CKR_OK;
}

// A public key written for a pair whose public key was destroyed stands for
// it again: its container's mark goes (gone: whether the mark was there),
// or comes back (gone false: undone).
CK_RV standAgain(obj_session* sess, const p11_object* obj, bool* gone)
{
    const p11_token_kernel* k = p11_kernel();
    void* c = nullptr;
    if (k->TQToken_OpenContainer(sess->device, obj->container_name, &c) != 0)
        return CKR_FUNCTION_FAILED;
    CK_ULONG role = 0;
    CK_ULONG rc = p11_container_role_of(c, obj->key_index, &role);
    const bool undo = gone == nullptr;
    if (rc == 0 && role != 0 && (undo || p11_container_public_gone(c, role)))
    {
        rc = p11_container_mark_public_gone(c, role, undo);
        if (!undo)
            *gone = rc == 0;
    }
    k->TQToken_CloseContainer(c);
    return rc == 0 ? CKR_OK : CKR_FUNCTION_FAILED;
}

// A token public key stands for the pair of its private key on the key:
// the listed private key of its values that the key still holds. The key
// keeps no public key without its pair, so one without is refused (it would
// leave an empty container that nothing lists).
CK_RV bindPublicKey(obj_session* sess, p11_object* obj, CK_ULONG type)
{
    p11_object* half = nullptr;
    obj->slot_id = sess->session_info.slotID;
    // A pair out of every container takes no public key: it waits for its
    // private key's destroy.
    if (!find_private_key_object_by_publicObj(sess, obj, 0, type, &half) || !half->on_key ||
        half->container_name[0] == '\0')
    {
        p11_log("object_mgr_add: a token public key without its private key on the key");
        return CKR_FUNCTION_FAILED;
    }
    obj->key_index = half->key_index;
    memcpy(obj->container_name, half->container_name, sizeof obj->container_name);
    obj->on_key = CK_TRUE;
    p11_identity mine, pair;
    bool same = p11_identity_of(obj, &mine) && p11_identity_of(half, &pair) &&
                p11_identity_same_pair(mine, pair);
    const p11_held held = same ? object_mgr_token_held(sess, half) : P11_REPLACED;
    if (held == P11_HELD)
    {
        // The PIN of the session's write, before the key is changed; then
        // the pair's object record takes the public key's values, or the
        // mark comes back and the write fails.
        const CK_ULONG pin = p11_assure_write_pin(sess->device, sess->session_info.state);
        if (pin != 0)
            return p11_pin_code_to_host(pin);
        bool gone = false;
        CK_RV rv = standAgain(sess, obj, &gone);
        if (rv == CKR_OK)
            rv = object_mgr_save_PubKeyObject(sess, obj);
        if (rv != CKR_OK && gone)
            standAgain(sess, obj, nullptr);
        return rv;
    }
    obj->key_index = 0;
    obj->container_name[0] = '\0';
    obj->on_key = CK_FALSE;
    if (held == P11_UNREAD)
        return CKR_DEVICE_ERROR;
    if (same)
        object_mgr_drop_unheld(half);
    return CKR_FUNCTION_FAILED;
}

// The object record of a private key written into its container, as a
// reload shows the key: sensitive.
CK_RV recordPrivateKey(void* data, p11_object* obj)
{
    if (template_set_bool(obj->tmpl, CKA_SENSITIVE, CK_TRUE) != CKR_OK)
        return CKR_HOST_MEMORY;
    return object_mgr_save_PriKeyObject(static_cast<obj_session*>(data), obj);
}

// A token RSA or SM2 private key goes into the container its CKA_LABEL
// names (a new UUID without one) with its object record, or not at all; a
// public key binds to its pair.
CK_RV writeKey(obj_session* sess, p11_object* obj)
{
    char name[P11_CONTAINER_NAME_MAX + 1] = {0};
    attr_entry* label = nullptr;
    if (template_attribute_find(obj->tmpl, CKA_LABEL, &label))
        p11_container_name(static_cast<const CK_BYTE*>(label->pValue), label->ulValueLen, name);
    if (name[0] == '\0')
        GenContainerName(name);
    CK_ULONG cls = 0, type = 0, bits = 0;
    template_get_ulong(obj->tmpl, CKA_CLASS, &cls);
    template_get_ulong(obj->tmpl, CKA_KEY_TYPE, &type);
    attr_entry* modulus = nullptr;
    if (type == CKK_SM2)
        template_get_ulong(obj->tmpl, CKA_SM2_BITS, &bits);
    else if (template_attribute_find(obj->tmpl, CKA_MODULUS, &modulus))
        bits = 8 * modulus->ulValueLen;
    const CK_BBOOL priv = cls == CKO_PRIVATE_KEY ? CK_TRUE : CK_FALSE;
    if (!priv)
        return bindPublicKey(sess, obj, type);
    obj->slot_id = sess->session_info.slotID;
    const p11_written_step record = {recordPrivateKey, sess};
    CK_RV rv = bits == 256 ? save_sm2_key_for_csp(sess->device, obj, P11_KEYSPEC_SIGNATURE, name, 0,
                                                  priv, &record)
                           : save_rsa_key_for_csp(sess->device, obj, P11_KEYSPEC_SIGNATURE, name,
                                                  bits, priv, &record);
    if (rv != CKR_OK)
        return rv == CKR_TEMPLATE_INCONSISTENT || rv == CKR_HOST_MEMORY ? rv : CKR_FUNCTION_FAILED;
    // Bound into its container with its record: the object stands for the
    // pair now, as a reload shows it: no private component kept here.
    obj->on_key = CK_TRUE;
    for (CK_ATTRIBUTE_TYPE t : {CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1,
                                CKA_EXPONENT_2, CKA_COEFFICIENT, CKA_SM2_D})
        template_remove_attribute(obj->tmpl, t);
    return CKR_OK;
}

// A new token private key and a listed public key of its values share the
// card key index; the public key's record takes its values. (A new public
// key took its pair's index and wrote its record when it was bound.)
void pairKey(obj_session* sess, p11_object* obj)
{
    CK_ULONG type = 0;
    template_get_ulong(obj->tmpl, CKA_KEY_TYPE, &type);
    p11_object* other = nullptr;
    if (object_is_priKey_object(obj) &&
        find_public_key_object_by_privateObj(sess, obj, 0, type, &other))
    {
        other->key_index = obj->key_index;
        other->on_key = obj->on_key;
        object_mgr_save_PubKeyObject(sess, other);
    }
}

// Puts the object on its list with its slot and owner; then gives it its
// handle. On a failure the object is off the lists again and freed.
CK_RV listAndHandOut(obj_session* sess, p11_object* obj, CK_OBJECT_HANDLE* handle)
{
    obj->slot_id = sess->session_info.slotID;
    bool listed;
    if (object_is_session_object(obj))
    {
        obj->session = sess;
        memset(obj->name, 0, sizeof obj->name);
        listed = dlist_add_as_first(&sess_obj_list, obj);
    }
    else
    {
        obj->session = nullptr;
        listed = dlist_add_as_last(object_mgr_list_of(obj), obj);
    }
    if (!listed)
    {
        object_free(obj);
        return CKR_HOST_MEMORY;
    }
    CK_RV rv = object_map_add(obj, handle);
    if (rv != CKR_OK)
        object_mgr_drop(obj);
    return rv;
}

// A new object that passed the access rules: a token certificate or RSA
// or SM2 key is written onto the key first, then listed (a key paired with
// its other half) and handed out. On a failure it is freed.
CK_RV admit(obj_session* sess, p11_object* obj, CK_OBJECT_HANDLE* handle)
{
    CK_RV rv = CKR_OK;
    const bool container = object_is_token_object(obj) && standsForContainer(obj);
    if (container)
    {
        CK_ULONG cls = 0;
        template_get_ulong(obj->tmpl, CKA_CLASS, &cls);
        rv = cls == CKO_CERTIFICATE ? writeCertificate(sess, obj) : writeKey(sess, obj);
    }
    if (rv != CKR_OK)
    {
        object_free(obj);
        return rv;
    }
    if (!container || (!object_is_publicKey_object(obj) && !object_is_priKey_object(obj)))
        return listAndHandOut(sess, obj, handle);
    // Listed before it is paired, so that the pair search sees it.
    obj->slot_id = sess->session_info.slotID;
    obj->session = nullptr;
    if (!dlist_add_as_last(object_mgr_list_of(obj), obj))
    {
        object_free(obj);
        return CKR_HOST_MEMORY;
    }
    pairKey(sess, obj);
    rv = object_map_add(obj, handle);
    if (rv != CKR_OK)
        object_mgr_drop(obj);
    return rv;
}

// A copy is admitted as C_CreateObject admits a new object, but the key
// holds each of its things once: a token copy of what a token object
// stands for there (its certificate, its pair's keys) would be a second
// object of one thing, and a session copy of a token private key holds no
// private values to compute with. Both are refused before anything is made.
CK_RV copyObject(obj_session* sess, const CK_ATTRIBUTE* array, CK_ULONG count, CK_OBJECT_HANDLE old,
                 bool setIndex, CK_ULONG key_index, CK_OBJECT_HANDLE* handle)
{
    if (sess == nullptr || handle == nullptr)
        return CKR_FUNCTION_FAILED;
    p11_object* src = nullptr;
    CK_RV rv = object_mgr_find_for_session(sess, old, &src);
    if (rv != CKR_OK)
        return rv;
    p11_object* obj = nullptr;
    rv = object_copy(array, count, src, &obj);
    if (rv != CKR_OK)
        return rv;
    rv = object_mgr_check_access(sess->session_info.state, obj);
    if (rv == CKR_OK && src->on_key && standsForContainer(obj) &&
        (object_is_token_object(obj) || object_is_priKey_object(obj)))
    {
        p11_log("C_CopyObject: the key holds what the object stands for once");
        rv = CKR_TEMPLATE_INCONSISTENT;
    }
    if (rv != CKR_OK)
    {
        object_free(obj);
        return rv;
    }
    if (setIndex && object_is_token_object(obj) && !standsForContainer(obj))
        obj->key_index = key_index;
    return admit(sess, obj, handle);
}
}  // namespace

dl_node** object_mgr_list_of(const p11_object* obj)
{
    if (object_is_session_object(obj))
        return &sess_obj_list;
    return object_is_private(obj) ? &priv_token_obj_list : &publ_token_obj_list;
}

void object_mgr_drop(p11_object* obj)
{
    if (obj->on_key)
    {
        p11_holdings_forget_object(obj);
        object_map_note_left(obj);
    }
    dl_node** list = object_mgr_list_of(obj);
    *list = dlist_remove_node(*list, dlist_find(*list, obj));
    object_map_remove_object(obj);
    object_free(obj);
}

CK_SLOT_ID object_mgr_slot_of(const p11_object* obj)
{
    return obj->slot_id;
}

CK_RV object_mgr_check_access(CK_STATE state, const p11_object* obj)
{
    if (obj == nullptr || !stateValid(state))
        return CKR_FUNCTION_FAILED;
    bool priv = object_is_private(obj), token = object_is_token_object(obj);
    switch (state)
    {
        case CKS_RO_PUBLIC_SESSION:
            if (priv)
                return CKR_USER_NOT_LOGGED_IN;
            return token ? CKR_SESSION_READ_ONLY : CKR_OK;
        case CKS_RO_USER_FUNCTIONS:
            return token ? CKR_SESSION_READ_ONLY : CKR_OK;
        case CKS_RW_PUBLIC_SESSION:
        case CKS_RW_SO_FUNCTIONS:
            return priv ? CKR_USER_NOT_LOGGED_IN : CKR_OK;
        default:
            return CKR_OK;
    }
}

CK_RV object_mgr_add(obj_session* sess, const CK_ATTRIBUTE* array, CK_ULONG count,
                     CK_OBJECT_HANDLE* handle)
{
    if (sess == nullptr || array == nullptr || handle == nullptr)
        return CKR_FUNCTION_FAILED;
    p11_object* obj = nullptr;
    CK_RV rv = object_create(array, count, &obj);
    if (rv != CKR_OK)
        return rv;
    rv = object_mgr_check_access(sess->session_info.state, obj);
    if (rv != CKR_OK)
    {
        object_free(obj);
        return rv;
    }
    return admit(sess, obj, handle);
}

CK_RV object_mgr_copy(obj_session* sess, const CK_ATTRIBUTE* array, CK_ULONG count,
                      CK_OBJECT_HANDLE old, CK_OBJECT_HANDLE* handle)
{
    return copyObject(sess, array, count, old, false, 0, handle);
}

CK_RV object_mgr_copy_withkeyID(obj_session* sess, const CK_ATTRIBUTE* array, CK_ULONG count,
                                CK_ULONG key_index, CK_OBJECT_HANDLE old, CK_OBJECT_HANDLE* handle)
{
    return copyObject(sess, array, count, old, true, key_index, handle);
}

CK_RV object_mgr_create_skel(obj_session* sess, const CK_ATTRIBUTE* array, CK_ULONG count,
                             CK_ULONG mode, CK_ULONG cls, CK_ULONG subclass, p11_object** obj)
{
    if (sess == nullptr || obj == nullptr)
        return CKR_FUNCTION_FAILED;
    p11_object* o = nullptr;
    CK_RV rv = check_caller_array(array, count, false);
    if (rv == CKR_OK)
        rv = object_create_skel(array, count, mode, cls, subclass, &o);
    if (rv == CKR_OK)
        rv = object_mgr_check_access(sess->session_info.state, o);
    if (rv != CKR_OK)
    {
        object_free(o);
        return rv;
    }
    *obj = o;
    return CKR_OK;
}

CK_RV object_mgr_create_final(obj_session* sess, p11_object* obj, CK_OBJECT_HANDLE* handle)
{
    if (sess == nullptr || obj == nullptr || handle == nullptr)
        return CKR_FUNCTION_FAILED;
    return listAndHandOut(sess, obj, handle);
}

CK_RV object_mgr_add_token_object(obj_session* sess, p11_object* obj)
{
    if (sess == nullptr || obj == nullptr || !object_is_token_object(obj))
        return CKR_FUNCTION_FAILED;
    obj->slot_id = sess->session_info.slotID;
    obj->session = sess;
    return dlist_add_as_last(object_mgr_list_of(obj), obj) ? CKR_OK : CKR_HOST_MEMORY;
}

CK_RV object_mgr_destroy_object(obj_session* sess, CK_OBJECT_HANDLE handle)
{
    if (sess == nullptr)
        return CKR_FUNCTION_FAILED;
    p11_object* obj = nullptr;
    CK_RV rv = object_mgr_find_for_session(sess, handle, &obj);
    if (rv != CKR_OK)
        return rv;
    rv = object_mgr_check_access(sess->session_info.state, obj);
    if (rv != CKR_OK)
        return rv;
    // Only what the key still holds is removed: a certificate renewed since,
    // or a pair replaced at the same index, is never touched (the handle is
    // refused); one whose thing is gone from the key leaves nothing to erase.
    const p11_held held = object_mgr_token_held(sess, obj);
    if (held == P11_UNREAD)
        return CKR_DEVICE_ERROR;
    if (p11_not_held(held))
    {
        object_mgr_drop_unheld(obj);
        return held == P11_GONE ? CKR_OK : CKR_OBJECT_HANDLE_INVALID;
    }
    // What a token object stands for on the key goes first; when the key
    // refuses, the object stays.
    if (object_is_token_object(obj) && obj->on_key)
    {
        rv = delete_token_object(sess, obj);
        if (rv != CKR_OK)
            return p11_pin_code_to_host(rv);
        // A private key's pair left the key: no session signs with the card
        // key it last read at its place.
        p11_identity place;
        if (object_is_priKey_object(obj) && p11_identity_of(obj, &place))
            p11_holdings_forget_place(place);
    }
    if (dlist_find(*object_mgr_list_of(obj), obj) == nullptr)
        return CKR_FUNCTION_FAILED;
    object_mgr_drop(obj);
    return CKR_OK;
}

CK_RV object_mgr_set_attribute_values(obj_session* sess, CK_OBJECT_HANDLE handle,
                                      const CK_ATTRIBUTE* array, CK_ULONG count)
{
    if (sess == nullptr || array == nullptr)
        return CKR_FUNCTION_FAILED;
    p11_object* obj = nullptr;
    CK_RV rv = object_mgr_find_current(sess, handle, &obj);
    if (rv != CKR_OK)
        return rv;
    if (!object_is_modifiable(obj))
        return CKR_ATTRIBUTE_READ_ONLY;
    rv = object_mgr_check_access(sess->session_info.state, obj);
    if (rv != CKR_OK)
        return rv;
    // A token key or certificate keeps its ID and flags in its record: the
    // object changes with its record or not at all.
    if (!object_is_token_object(obj) || obj->key_index == 0)
        return object_set_attribute_values(obj, array, count);
    attr_template* was = template_new();
    if (was == nullptr || template_copy(was, obj->tmpl) != CKR_OK)
    {
        template_free(was);
        return CKR_HOST_MEMORY;
    }
    rv = object_set_attribute_values(obj, array, count);
    if (rv == CKR_OK)
    {
        rv = object_mgr_update_key_record(sess, obj, array, count);
        if (rv != CKR_OK)
            std::swap(obj->tmpl, was);
    }
    template_free(was);
    return rv;
}

CK_RV object_mgr_get_attribute_values(obj_session* sess, CK_OBJECT_HANDLE handle,
                                      CK_ATTRIBUTE* array, CK_ULONG count)
{
    if (sess == nullptr || array == nullptr)
        return CKR_FUNCTION_FAILED;
    p11_object* obj = nullptr;
    CK_RV rv = object_mgr_find_for_session(sess, handle, &obj);
    if (rv != CKR_OK)
        return rv;
    CK_STATE state = sess->session_info.state;
    if (object_is_private(obj) &&
        (state == CKS_RO_PUBLIC_SESSION || state == CKS_RW_PUBLIC_SESSION))
        return CKR_USER_NOT_LOGGED_IN;
    return object_get_attribute_values(obj, array, count);
}

CK_RV object_mgr_get_object_size(obj_session* sess, CK_OBJECT_HANDLE handle, CK_ULONG* size)
{
    if (size == nullptr)
        return CKR_FUNCTION_FAILED;
    p11_object* obj = nullptr;
    CK_RV rv = object_mgr_find_for_session(sess, handle, &obj);
    if (rv != CKR_OK)
        return rv;
    *size = object_get_size(obj);
    return CKR_OK;
}

CK_RV object_mgr_find_for_session(const obj_session* sess, CK_OBJECT_HANDLE handle,
                                  p11_object** obj)
{
    if (sess == nullptr || obj == nullptr)
        return CKR_FUNCTION_FAILED;
    *obj = object_map_find(handle);
    if (*obj == nullptr || (*obj)->slot_id != sess->session_info.slotID)
    {
        *obj = nullptr;
        return CKR_OBJECT_HANDLE_INVALID;
    }
    return CKR_OK;
}

namespace
{
CK_RV findHeld(obj_session* sess, CK_OBJECT_HANDLE handle, p11_object** obj,
               p11_held (*held)(obj_session*, const p11_object*))
{
    CK_RV rv = object_mgr_find_for_session(sess, handle, obj);
    if (rv != CKR_OK)
        return rv;
    switch (held(sess, *obj))
    {
        case P11_HELD:
            return CKR_OK;
        case P11_UNREAD:
            *obj = nullptr;
            return CKR_DEVICE_ERROR;
        case P11_GONE:
        case P11_REPLACED:
            break;
    }
    p11_log("a token object the key no longer holds: it is dropped");
    object_mgr_drop_unheld(*obj);
    *obj = nullptr;
    return CKR_OBJECT_HANDLE_INVALID;
}

CK_RV checkKey(obj_session* sess, CK_OBJECT_HANDLE handle, CK_RV invalid,
               p11_held (*held)(obj_session*, const p11_object*))
{
    if (object_map_find(handle) == nullptr)
        return CKR_OK;
    p11_object* obj = nullptr;
    CK_RV rv = findHeld(sess, handle, &obj, held);
    return rv == CKR_OBJECT_HANDLE_INVALID ? invalid : rv;
}
}  // namespace

CK_RV object_mgr_find_current(obj_session* sess, CK_OBJECT_HANDLE handle, p11_object** obj)
{
    return findHeld(sess, handle, obj, object_mgr_token_held);
}

CK_RV object_mgr_check_key(obj_session* sess, CK_OBJECT_HANDLE handle, CK_RV invalid)
{
    return checkKey(sess, handle, invalid, object_mgr_token_held);
}

CK_RV object_mgr_check_signing_key(obj_session* sess, CK_OBJECT_HANDLE handle)
{
    return checkKey(sess, handle, CKR_KEY_HANDLE_INVALID, object_mgr_token_read);
}

CK_RV object_mgr_find_in_map1(CK_OBJECT_HANDLE handle, p11_object** obj)
{
    if (obj == nullptr)
        return CKR_FUNCTION_FAILED;
    *obj = object_map_find(handle);
    return *obj != nullptr ? CKR_OK : CKR_OBJECT_HANDLE_INVALID;
}

CK_RV object_mgr_find_in_map_nocache(CK_OBJECT_HANDLE handle, p11_object** obj)
{
    return object_mgr_find_in_map1(handle, obj);
}

CK_RV object_mgr_find_in_map2_forPublicObj(const p11_object* obj, CK_OBJECT_HANDLE* handle)
{
    if (obj == nullptr || handle == nullptr)
        return CKR_FUNCTION_FAILED;
    return object_map_handle_of(obj, handle) ? CKR_OK : CKR_OBJECT_HANDLE_INVALID;
}

CK_BBOOL object_mgr_invalidate_handle1(CK_OBJECT_HANDLE handle)
{
    return object_map_remove_handle(handle) ? CK_TRUE : CK_FALSE;
}
