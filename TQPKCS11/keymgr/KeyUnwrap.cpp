// C_UnwrapKey: a CFCA key envelope imported into the unwrapping key's
// container, whose exchange-key objects then describe the new key.
#include <cstring>

#include "TQAlgIds.h"
#include "TQKeyBlobs.h"
#include "TQPkcs11Vendor.h"
#include "TQResultCodes.h"
#include "TQSecret.h"
#include "binding/TokenCfca.h"
#include "binding/TokenContainer.h"
#include "binding/TokenKernel.h"
#include "binding/TokenPin.h"
#include "keymgr/KeyMgr.h"
#include "obj_mgr/ObjMgr.h"
#include "obj_mgr/ObjMgrState.h"
#include "obj_mgr/ObjMgrToken.h"
#include "obj_mgr/TokenIdentity.h"
#include "util/DlList.h"
#include "util/P11Log.h"

namespace
{
// The room of the key blob: the RSA private key blob (the SM2 pair's is 200).
const CK_ULONG kBlobRoom = sizeof(R_RSA_PRIVATE_KEY);

// A kernel handle closed at the end of its scope.
struct Held
{
    void* h = nullptr;
    bool container = false;
    Held() = default;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held()
    {
        const p11_token_kernel* k = p11_kernel();
        if (h != nullptr && k != nullptr)
        {
            if (container)
                k->TQToken_CloseContainer(h);
            else
                k->TQToken_CloseKey(h);
        }
    }
};

// The unwrapping key: a token private key of the type, CKA_UNWRAP TRUE,
// with a container, on the session's slot.
CK_RV checkUnwrappingKey(const obj_session* sess, const p11_object* key, CK_KEY_TYPE type)
{
    CK_ULONG cls = 0, kt = 0;
    if (!object_is_token_object(key) || !template_get_ulong(key->tmpl, CKA_CLASS, &cls) ||
        cls != CKO_PRIVATE_KEY || !template_get_ulong(key->tmpl, CKA_KEY_TYPE, &kt) || kt != type ||
        key->container_name[0] == '\0' ||
        memchr(key->container_name, 0, sizeof key->container_name) == nullptr ||
        key->slot_id != sess->session_info.slotID)
        return CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT;
    CK_BBOOL unwrap = CK_FALSE;
    if (!template_get_bool(key->tmpl, CKA_UNWRAP, &unwrap) || unwrap != CK_TRUE)
        return CKR_KEY_FUNCTION_NOT_PERMITTED;
    return CKR_OK;
}

// The template's CKA_ID, when it has one.
const CK_ATTRIBUTE* idOf(const CK_ATTRIBUTE* tmpl, CK_ULONG count)
{
    for (CK_ULONG i = 0; i < count; ++i)
        if (tmpl[i].type == CKA_ID)
            return &tmpl[i];
    return nullptr;
}

// The container's objects of the old exchange key: its slot and name, its
// card key index, the class and type, the usage flag TRUE and the CKA_ID
// when given. The walk is over the token lists alone: the host's search is
// left as it is.
p11_object* findOld(const p11_object* unwrapping, CK_ULONG old_index, CK_ULONG cls,
                    CK_KEY_TYPE type, CK_ATTRIBUTE_TYPE usage, const CK_ATTRIBUTE* id)
{
    dl_node* list = cls == CKO_PRIVATE_KEY ? priv_token_obj_list : publ_token_obj_list;
    for (dl_node* n = list; n != nullptr; n = n->next)
    {
        p11_object* o = static_cast<p11_object*>(n->data);
        CK_ULONG c = 0, t = 0;
        CK_BBOOL use = CK_FALSE;
        if (o == nullptr || o->slot_id != unwrapping->slot_id || o->key_index != old_index ||
            strcmp(o->container_name, unwrapping->container_name) != 0 ||
            !template_get_ulong(o->tmpl, CKA_CLASS, &c) || c != cls ||
            !template_get_ulong(o->tmpl, CKA_KEY_TYPE, &t) || t != type ||
            !template_get_bool(o->tmpl, usage, &use) || use != CK_TRUE)
            continue;
        if (id != nullptr && !template_compare(id, 1, o->tmpl))
            continue;
        return o;
    }
    return nullptr;
}

// The number without its leading zero bytes.
void trimmed(const CK_BYTE* v, CK_ULONG room, const CK_BYTE** out, CK_ULONG* len)
{
    CK_ULONG n = room;
    while (n > 0 && *v == 0)
    {
        ++v;
        --n;
    }
    *out = v;
    *len = n;
}

// A copy of the old object for the new key: its card key index and values.
struct Value
{
    CK_ATTRIBUTE_TYPE type;
    const CK_BYTE* p;
    CK_ULONG n;
};

CK_RV replaced(obj_session* sess, const p11_object* old, CK_ULONG index, const Value* values,
               size_t count, p11_object** out, CK_OBJECT_HANDLE* handle)
{
    p11_object* obj = nullptr;
    CK_ATTRIBUTE none[1] = {};
    CK_RV rv = object_copy(none, 0, old, &obj);
    if (rv != CKR_OK)
        return rv;
    obj->key_index = index;
    obj->on_key = old->on_key;
    obj->slot_id = old->slot_id;
    memcpy(obj->container_name, old->container_name, sizeof obj->container_name);
    for (size_t i = 0; rv == CKR_OK && i < count; ++i)
        rv = template_set_value(obj->tmpl, values[i].type, values[i].p, values[i].n);
    if (rv != CKR_OK)
    {
        object_free(obj);
        return rv;
    }
    rv = object_mgr_create_final(sess, obj, handle);
    if (rv == CKR_OK)
        *out = obj;
    return rv;
}

// The container's two exchange-key objects, found before anything is
// written to the key.
struct OldObjects
{
    p11_object* pub = nullptr;
    p11_object* priv = nullptr;
};

CK_RV findOldObjects(const p11_object* unwrapping, CK_ULONG old_index, CK_KEY_TYPE type,
                     const CK_ATTRIBUTE* id, OldObjects* out)
{
    out->pub = findOld(unwrapping, old_index, CKO_PUBLIC_KEY, type, CKA_ENCRYPT, id);
    out->priv = findOld(unwrapping, old_index, CKO_PRIVATE_KEY, type, CKA_DECRYPT, id);
    if (out->pub == nullptr || out->priv == nullptr)
    {
        p11_log(">>>>key_mgr_unwrap_set_object no object of index %lu: public %d private %d",
                old_index, out->pub != nullptr, out->priv != nullptr);
        return CKR_FUNCTION_FAILED;
    }
    return CKR_OK;
}

// The two objects replaced by the new key's, in memory; their records
// written for the new index. A failure leaves the old objects in place.
CK_RV setObjects(obj_session* sess, const OldObjects& old, CK_ULONG new_index, CK_KEY_TYPE type,
                 const CK_BYTE* blob, CK_OBJECT_HANDLE* handle)
{
    Value pubValues[3], privValues[3];
    size_t nPub = 0, nPriv = 0;
    CK_ULONG bits = 0;
    const CK_ULONG sm2Bits = 256;
    if (type == CKK_RSA)
    {
        const R_RSA_PRIVATE_KEY* k = reinterpret_cast<const R_RSA_PRIVATE_KEY*>(blob);
        const CK_BYTE *m = nullptr, *e = nullptr;
        CK_ULONG mLen = 0, eLen = 0;
        trimmed(k->modulus, sizeof k->modulus, &m, &mLen);
        trimmed(k->publicExponent, sizeof k->publicExponent, &e, &eLen);
        bits = 8 * mLen;
        pubValues[nPub++] = {CKA_MODULUS, m, mLen};
        pubValues[nPub++] = {CKA_PUBLIC_EXPONENT, e, eLen};
        pubValues[nPub++] = {CKA_MODULUS_BITS, reinterpret_cast<const CK_BYTE*>(&bits),
                             sizeof bits};
        privValues[nPriv++] = pubValues[0];
        privValues[nPriv++] = pubValues[1];
    }
    else
    {
        const _SM2KEYPAIRBLOB* k = reinterpret_cast<const _SM2KEYPAIRBLOB*>(blob);
        const CK_ULONG at = TQ_SM2_FIELD_LEN - TQ_SM2_COORD_LEN;
        const Value xy[] = {
            {CKA_SM2_X, k->XCoordinate + at, TQ_SM2_COORD_LEN},
            {CKA_SM2_Y, k->YCoordinate + at, TQ_SM2_COORD_LEN},
            {CKA_SM2_BITS, reinterpret_cast<const CK_BYTE*>(&sm2Bits), sizeof sm2Bits}};
        for (const Value& x : xy)
            pubValues[nPub++] = privValues[nPriv++] = x;
    }
    p11_object* newPub = nullptr;
    p11_object* newPriv = nullptr;
    CK_OBJECT_HANDLE hPub = 0, hPriv = 0;
    CK_RV rv = replaced(sess, old.pub, new_index, pubValues, nPub, &newPub, &hPub);
    if (rv == CKR_OK)
    {
        rv = replaced(sess, old.priv, new_index, privValues, nPriv, &newPriv, &hPriv);
        if (rv != CKR_OK)
            object_mgr_drop(newPub);
    }
    if (rv != CKR_OK)
    {
        p11_log(">>>>key_mgr_unwrap_set_object copy return %lx", rv);
        return CKR_FUNCTION_FAILED;
    }
    // The new index's record: the private key's whole, then the public
    // key's merged into it. Without it the new objects go again and the old
    // ones stay.
    rv = object_mgr_save_PriKeyObject(sess, newPriv);
    if (rv == CKR_OK)
        rv = object_mgr_save_PubKeyObject(sess, newPub);
    if (rv != CKR_OK)
    {
        p11_log(">>>>key_mgr_unwrap_set_object record return %lx", rv);
        object_mgr_drop(newPub);
        object_mgr_drop(newPriv);
        return CKR_FUNCTION_FAILED;
    }
    // The old objects described a key the container no longer holds.
    object_mgr_drop(old.pub);
    object_mgr_drop(old.priv);
    *handle = hPriv;
    return CKR_OK;
}

// A number attribute's 8 bytes, as the container attributes take them.
void number8(CK_ULONG v, unsigned char out[8])
{
    memcpy(out, &v, 8);
}

CK_RV unwrapCfca(obj_session* sess, const p11_object* unwrapping, const CK_MECHANISM* mech,
                 const CK_ATTRIBUTE* tmpl, CK_ULONG count, const CK_BYTE* envelope,
                 CK_ULONG envelope_len, CK_OBJECT_HANDLE* handle)
{
    const p11_token_kernel* k = p11_kernel();
    if (k == nullptr)
        return CKR_FUNCTION_FAILED;
    const bool sm2 = mech->mechanism == CKM_SM2;
    const CK_ULONG alg = sm2 ? TQ_ALG_SM2 : TQ_ALG_RSA;
    const CK_KEY_TYPE type = sm2 ? CKK_SM2 : CKK_RSA;
    void* device = sess->device;
    Held container;
    container.container = true;
    if (k->TQToken_OpenContainer(device, unwrapping->container_name, &container.h) != 0)
        return CKR_WRAPPED_KEY_INVALID;
    CK_ULONG exchange = 0, bits = 0, oldIndex = 0, oldStatus = 0;
    CK_ULONG rc = p11_container_number(container.h, P11_CATTR_EXCHANGE_KEY, &exchange);
    if (rc != 0 || exchange == 0)
        return CKR_WRAPPED_KEY_INVALID;
    Held exch;
    exch.h = reinterpret_cast<void*>(exchange);
    if (p11_key_number(exch.h, P11_KATTR_BITS, &bits) != 0 ||
        p11_key_number(exch.h, P11_KATTR_INDEX, &oldIndex) != 0)
        return CKR_WRAPPED_KEY_INVALID;
    // The container's exchange pair must be the unwrapping key's: another
    // process may have replaced it since the key object was read.
    if (oldIndex != unwrapping->key_index)
        return CKR_FUNCTION_FAILED;

    // Everything that can refuse the call is asked before the key is
    // written: the objects to be replaced, the PIN, the container's status.
    OldObjects old;
    CK_RV rv = findOldObjects(unwrapping, oldIndex, type, idOf(tmpl, count), &old);
    if (rv != CKR_OK)
        return rv;
    if (p11_assure_user_pin(device) != 0 ||
        p11_container_number(container.h, P11_CATTR_STATUS, &oldStatus) != 0)
        return CKR_FUNCTION_FAILED;

    TQSecretArray<kBlobRoom> blob;
    CK_ULONG blobLen = blob.size();
    Held fresh;
    // The RSA size is the envelope's own modulus's.
    rv = ImportEncKeyPairs_CFCA(device, exch.h, alg, sm2 ? bits : 0, P11_KEYSPEC_EXCHANGE, envelope,
                                envelope_len, blob.data(), &blobLen, &fresh.h);
    if (rv != CKR_OK)
    {
        p11_log(">>>>key_mgr_unwrap_cfca_key ImportEncKeyPairs_CFCA return %lx", rv);
        return CKR_WRAPPED_KEY_INVALID;
    }
    // The key holds the new pair from here: the call binds it and replaces
    // the objects, or undoes what it bound.
    unsigned char number[8], st[8];
    number8(reinterpret_cast<uintptr_t>(fresh.h), number);
    number8(2, st);
    CK_ULONG newIndex = 0;
    if (p11_key_number(fresh.h, P11_KATTR_INDEX, &newIndex) != 0)
        return CKR_FUNCTION_FAILED;
    // The envelope was opened by the unwrapping key's pair only if the key
    // still holds that pair now: else the new pair, out of every container
    // yet, is erased and the unwrapping key asked of the key by the caller.
    if (object_mgr_token_held(sess, unwrapping) != P11_HELD)
    {
        k->TQToken_DeleteKeyPair(device, newIndex, 4);
        return CKR_FUNCTION_FAILED;
    }
    if (k->TQToken_SetContainerAttr(container.h, P11_CATTR_BIND, number, sizeof number) != 0)
    {
        p11_log(">>>>key_mgr_unwrap_cfca_key binding failed");
        return CKR_FUNCTION_FAILED;
    }
    if (k->TQToken_SetContainerAttr(container.h, P11_CATTR_STATUS, st, sizeof st) == 0)
        rv = setObjects(sess, old, newIndex, type, blob.data(), handle);
    else
        rv = CKR_FUNCTION_FAILED;
    // The old exchange pair, out of its container now and its objects gone,
    // is erased: left on the key it would hold its card key index.
    if (rv == CKR_OK)
        k->TQToken_DeleteKeyPair(device, oldIndex, 4);
    if (rv != CKR_OK)
    {
        // The new pair erased through the container that holds it, the old
        // exchange key bound again with the container's old status.
        p11_log(">>>>key_mgr_unwrap_cfca_key undoing the binding");
        unsigned char back[8], was[8];
        number8(exchange, back);
        number8(oldStatus, was);
        k->TQToken_DeleteKeyPair(device, newIndex, 1);
        k->TQToken_SetContainerAttr(container.h, P11_CATTR_BIND, back, sizeof back);
        k->TQToken_SetContainerAttr(container.h, P11_CATTR_STATUS, was, sizeof was);
    }
    return rv;
}
}  // namespace

CK_RV key_mgr_unwrap_key(obj_session* sess, const CK_MECHANISM* mech, const CK_ATTRIBUTE* tmpl,
                         CK_ULONG count, const CK_BYTE* wrapped, CK_ULONG wrapped_len,
                         CK_OBJECT_HANDLE unwrapping_key, CK_OBJECT_HANDLE* handle)
{
    if (sess == nullptr || mech == nullptr || wrapped == nullptr || handle == nullptr ||
        (tmpl == nullptr && count > 0))
        return CKR_FUNCTION_FAILED;
    p11_object* key = nullptr;
    if (object_mgr_find_for_session(sess, unwrapping_key, &key) != CKR_OK || key == nullptr)
        return CKR_UNWRAPPING_KEY_HANDLE_INVALID;
    // The default class of the mechanism; the template's wins.
    bool hasClass = false, hasType = false;
    CK_ULONG cls = 0;
    switch (mech->mechanism)
    {
        case CKM_RSA_PKCS:
        case CKM_RSA_X_509:
        case CKM_SSF33_ECB:
        case CKM_SSF33_CBC:
            hasClass = true;
            cls = CKO_SECRET_KEY;
            break;
        case CKM_SM2:
            hasClass = true;
            cls = CKO_PRIVATE_KEY;
            break;
        case CKM_DES_ECB:
        case CKM_DES_CBC:
        case CKM_DES_CBC_PAD:
        case CKM_DES3_ECB:
        case CKM_DES3_CBC:
        case CKM_DES3_CBC_PAD:
        case CKM_AES_ECB:
        case CKM_AES_CBC:
        case CKM_AES_CBC_PAD:
        case 0x1086:
        case 0x141:
        case 0x142:
        case 0x145:
        case CKM_SSF33_CBC_PAD:
            break;
        default:
            return CKR_MECHANISM_INVALID;
    }
    for (CK_ULONG i = 0; i < count; ++i)
    {
        if (tmpl[i].type == CKA_CLASS)
        {
            if (tmpl[i].pValue == nullptr || tmpl[i].ulValueLen != sizeof(CK_ULONG))
                return CKR_TEMPLATE_INCONSISTENT;
            memcpy(&cls, tmpl[i].pValue, sizeof cls);
            hasClass = true;
        }
        else if (tmpl[i].type == CKA_KEY_TYPE)
            hasType = true;
    }
    if (!hasClass || (cls != CKO_PRIVATE_KEY && !hasType))
        return CKR_TEMPLATE_INCOMPLETE;
    if (mech->mechanism != CKM_RSA_PKCS && mech->mechanism != CKM_SM2)
        return CKR_MECHANISM_INVALID;
    if (cls != CKO_PRIVATE_KEY)
        return CKR_TEMPLATE_INCONSISTENT;
    CK_RV rv = checkUnwrappingKey(sess, key, mech->mechanism == CKM_SM2 ? CKK_SM2 : CKK_RSA);
    if (rv != CKR_OK)
        return rv;
    *handle = 0;
    return unwrapCfca(sess, key, mech, tmpl, count, wrapped, wrapped_len, handle);
}
