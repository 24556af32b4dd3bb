/*
 * Makes secret keys and key pairs from a mechanism and the caller's templates, and hands
 * derivation to the SSL 3.0 routines. Both generators scan the templates, match class and type
 * with the mechanism, build skeleton objects, let a generator fill them, and list them through
 * object_mgr_create_final, which takes over the object even when it fails. A pair also exists on
 * the key, so its records are saved last, and a failure at any step after generation has to undo
 * both the listing and what was written.
 */
#include "keymgr/KeyMgr.h"

#include <cstring>
#include <cstddef>
#include <initializer_list>
#include <vector>

#include "TQPkcs11Vendor.h"
#include "obj_mgr/ObjMgr.h"
#include "obj_mgr/ObjMgrState.h"
#include "obj_mgr/ObjMgrToken.h"
#include "object/rules/RuleSet.h"
#include "ssl3/Ssl3.h"

namespace
{
// The class and key type a template names (0 for none). A value that is not
// a whole CK_ULONG is refused.
struct Scan
{
    bool hasClass = false, hasType = false;
    CK_ULONG cls = 0, type = 0;
};

CK_RV scan(const CK_ATTRIBUTE* tmpl, CK_ULONG count, Scan* out)
{
    // When an attribute is repeated, the last one wins.
    for (CK_ULONG i = 0; i < count; ++i)
    {
        const CK_ATTRIBUTE& a = tmpl[i];
        if (a.type != CKA_CLASS && a.type != CKA_KEY_TYPE)
            continue;
        if (a.pValue == nullptr || a.ulValueLen != sizeof(CK_ULONG))
            return CKR_TEMPLATE_INCONSISTENT;
        CK_ULONG v = 0;
        memcpy(&v, a.pValue, sizeof v);
        if (a.type == CKA_CLASS)
        {
            out->hasClass = true;
            out->cls = v;
        }
        else
        {
            // CKK_RSA is 0, so a template that names RSA leaves hasType false, just like one that
            // names no type.
            out->hasType = v != 0;
            out->type = v;
        }
    }
    return CKR_OK;
}

// Ties a mechanism to the one key type it makes. A null gen marks the pre-master secret, whose
// generator also needs the version from the mechanism parameter; a fixed_len of 0 means the
// template's length attribute is passed on untouched.
struct SecretGen
{
    CK_MECHANISM_TYPE mech;
    CK_KEY_TYPE type;
    CK_RV (*gen)(attr_template*);
    CK_ULONG fixed_len;  // DES and triple DES
};

const SecretGen kSecretGens[] = {
    {CKM_DES_KEY_GEN, CKK_DES, ckm_des_key_gen, 8},
    {CKM_DES3_KEY_GEN, CKK_DES3, ckm_des3_key_gen, 24},
    {CKM_SSL3_PRE_MASTER_KEY_GEN, CKK_GENERIC_SECRET, nullptr, 0},
    {CKM_AES_KEY_GEN, CKK_AES, ckm_aes_key_gen, 0},
    {CKM_SSF33_KEY_GEN, CKK_SSF33, ckm_ssf33_key_gen, 0},
};

// Clears the caller's pointer so that a second release cannot reach the same object. After a
// failed object_mgr_create_final the pointer is already null, so object_free has to accept null.
void freeSkeleton(p11_object** obj)
{
    object_free(*obj);
    *obj = nullptr;
}
}  // namespace

CK_RV key_mgr_generate_key(obj_session* sess, const CK_MECHANISM* mech, const CK_ATTRIBUTE* tmpl,
                           CK_ULONG count, CK_OBJECT_HANDLE* handle)
{
    if (sess == nullptr || mech == nullptr || handle == nullptr || (tmpl == nullptr && count > 0))
        return CKR_FUNCTION_FAILED;
    Scan s;
    CK_RV rv = scan(tmpl, count, &s);
    if (rv != CKR_OK)
        return rv;
    if (s.hasClass && s.cls != CKO_SECRET_KEY)
        return CKR_TEMPLATE_INCONSISTENT;
    const SecretGen* g = nullptr;
    for (const SecretGen& e : kSecretGens)
        if (e.mech == mech->mechanism)
            g = &e;
    if (g == nullptr)
        return CKR_MECHANISM_INVALID;
    // The parameter is later read as a CK_VERSION, so its presence and exact size are settled
    // before any object is made.
    if (g->mech == CKM_SSL3_PRE_MASTER_KEY_GEN &&
        (mech->pParameter == nullptr || mech->ulParameterLen != sizeof(CK_VERSION)))
        return CKR_MECHANISM_PARAM_INVALID;
    if (s.hasType && s.type != g->type)
        return CKR_TEMPLATE_INCONSISTENT;

    // Hosts name the fixed length of a DES or triple-DES key they generate;
    // the key type's rules take no length, so that one is left out.
    std::vector<CK_ATTRIBUTE> own(tmpl, tmpl + count);
    // Works on the copy, so the caller's template stays as it was, and runs backwards so that an
    // erase does not shift entries still to be visited. For triple DES a length of 24 is dropped
    // and 16 is refused. AES has fixed_len 0 and keeps the attribute, which ckm_aes_key_gen reads.
    if (g->fixed_len != 0)
        for (size_t i = own.size(); i-- > 0;)
        {
            CK_ULONG len = 0;
            if (own[i].type != CKA_VALUE_LEN)
                continue;
            if (own[i].pValue == nullptr || own[i].ulValueLen != sizeof len)
                return CKR_TEMPLATE_INCONSISTENT;
            memcpy(&len, own[i].pValue, sizeof len);
            if (len != g->fixed_len)
                return CKR_TEMPLATE_INCONSISTENT;
            own.erase(own.begin() + static_cast<std::ptrdiff_t>(i));
        }
    p11_object* obj = nullptr;
    rv = object_mgr_create_skel(sess, own.data(), own.size(), MODE_KEYGEN, CKO_SECRET_KEY, g->type,
                                &obj);
    if (rv == CKR_OK)
        rv = g->gen != nullptr ? g->gen(obj->tmpl)
                               : ckm_ssl3_pre_master_key_gen(
                                     obj->tmpl, static_cast<const CK_VERSION*>(mech->pParameter));
    if (rv == CKR_OK)
        rv = object_key_sensitivity(obj);
    if (rv == CKR_OK)
    {
        rv = object_mgr_create_final(sess, obj, handle);
        // The object manager frees what it could not list.
        obj = nullptr;
    }
    if (rv != CKR_OK)
    {
        freeSkeleton(&obj);
        *handle = 0;
    }
    return rv;
}

CK_RV key_mgr_generate_key_pair(obj_session* sess, const CK_MECHANISM* mech,
                                const CK_ATTRIBUTE* publ_tmpl, CK_ULONG publ_count,
                                const CK_ATTRIBUTE* priv_tmpl, CK_ULONG priv_count,
                                CK_OBJECT_HANDLE* publ_handle, CK_OBJECT_HANDLE* priv_handle)
{
    if (sess == nullptr || mech == nullptr || publ_handle == nullptr || priv_handle == nullptr ||
        (publ_tmpl == nullptr && publ_count > 0) || (priv_tmpl == nullptr && priv_count > 0))
        return CKR_FUNCTION_FAILED;
    Scan pub, pri;
    CK_RV rv = scan(publ_tmpl, publ_count, &pub);
    if (rv == CKR_OK)
        rv = scan(priv_tmpl, priv_count, &pri);
    if (rv != CKR_OK)
        return rv;
    if ((pub.hasClass && pub.cls != CKO_PUBLIC_KEY) ||
        (pri.hasClass && pri.cls != CKO_PRIVATE_KEY) || (pri.hasType && pri.type != pub.type))
        return CKR_TEMPLATE_INCONSISTENT;
    CK_KEY_TYPE type;
    if (mech->mechanism == CKM_SM2_KEY_PAIR_GEN)
    {
        // SM2 has to be named in the public template, while RSA may be left out. The private
        // template may omit its type, but an SM2 type there needs the same type in the public one.
        if (pub.type != CKK_SM2)
            return CKR_TEMPLATE_INCONSISTENT;
        type = CKK_SM2;
    }
    else if (mech->mechanism == CKM_RSA_PKCS_KEY_PAIR_GEN)
    {
        if (pub.hasType && pub.type != CKK_RSA)
            return CKR_TEMPLATE_INCONSISTENT;
        type = CKK_RSA;
    }
    else
        return CKR_MECHANISM_INVALID;

    *publ_handle = 0;
    *priv_handle = 0;
    p11_object* publ = nullptr;
    p11_object* priv = nullptr;
    // Both skeletons are built before the generator runs, so a template that is refused here
    // leaves no new pair on the key.
    rv = object_mgr_create_skel(sess, publ_tmpl, publ_count, MODE_KEYGEN, CKO_PUBLIC_KEY, type,
                                &publ);
    if (rv == CKR_OK)
        rv = object_mgr_create_skel(sess, priv_tmpl, priv_count, MODE_KEYGEN, CKO_PRIVATE_KEY, type,
                                    &priv);
    // A pair lives on the key by its private key: a session private key
    // would leave its pair behind on the key whenever the host ends without
    // closing its session. Such a pair is refused before anything is written.
    if (rv == CKR_OK && !object_is_token_object(priv))
        rv = CKR_TEMPLATE_INCONSISTENT;
    // These stay 0 and empty until the generator fills them, and the failure path below passes
    // them on as they are.
    CK_ULONG index = 0;
    char container[260] = {0};
    if (rv == CKR_OK)
        rv = type == CKK_SM2
                 ? ckm_sm2_key_pair_gen(sess, publ->tmpl, priv->tmpl, &index, container)
                 : ckm_rsa_key_pair_gen(sess, publ->tmpl, priv->tmpl, &index, container);
    if (rv == CKR_OK)
        rv = object_key_sensitivity(priv);
    // From the generation on (the index set) a failure takes the pair off
    // the key again.
    if (rv != CKR_OK)
    {
        freeSkeleton(&publ);
        freeSkeleton(&priv);
        p11_erase_written_pair(sess->device, index, container, nullptr);
        return rv;
    }
    // Both halves get the same index and container name before they are listed. The copy reads the
    // full size of container_name, so the local buffer must never be shorter than that field.
    for (p11_object* o : {publ, priv})
    {
        o->key_index = index;
        memcpy(o->container_name, container, sizeof o->container_name);
        o->on_key = CK_TRUE;
        o->maker = sess;
    }
    // Borrowed pointer to the object once the manager owns it, needed for saving and for the
    // rollback.
    p11_object* listedPubl = publ;
    rv = object_mgr_create_final(sess, publ, publ_handle);
    if (rv != CKR_OK)
    {
        // Only the private skeleton is released here, because the manager has already freed the
        // public object it could not list. No record has been saved yet, so there is none to put
        // back.
        freeSkeleton(&priv);
        *publ_handle = 0;
        p11_erase_written_pair(sess->device, index, container, nullptr);
        return rv;
    }
    p11_object* listedPriv = priv;
    rv = object_mgr_create_final(sess, priv, priv_handle);
    // Tells the rollback whether the private object still exists: if listing failed it is already
    // freed, and dropping it would touch dead memory.
    const bool privListed = rv == CKR_OK;
    // The records carry what the containers do not: the private key's whole,
    // then the public key's merged into it. The index's record as it was
    // goes back with a failure.
    CK_BYTE was[P11_RECORD_LEN];
    // Has to come before the saves, which change this record. If it cannot be read the generation
    // fails, since a later rollback would have nothing to restore.
    const bool read = p11_record_read(sess->device, index, was) == CKR_OK;
    if (rv == CKR_OK && !read)
        rv = CKR_FUNCTION_FAILED;
    if (rv == CKR_OK)
        rv = object_mgr_save_PriKeyObject(sess, listedPriv);
    if (rv == CKR_OK)
        rv = object_mgr_save_PubKeyObject(sess, listedPubl);
    if (rv != CKR_OK)
    {
        if (privListed)
            object_mgr_drop(listedPriv);
        object_mgr_drop(listedPubl);
        *publ_handle = 0;
        *priv_handle = 0;
        // The buffer holds a record only when the read succeeded, so otherwise null is passed
        // instead of uninitialised bytes.
        p11_erase_written_pair(sess->device, index, container, read ? was : nullptr);
        return rv;
    }
    return CKR_OK;
}

CK_RV key_mgr_derive_key(obj_session* sess, const CK_MECHANISM* mech, CK_OBJECT_HANDLE base,
                         CK_OBJECT_HANDLE* handle, const CK_ATTRIBUTE* tmpl, CK_ULONG count)
{
    if (sess == nullptr || mech == nullptr || (tmpl == nullptr && count > 0))
        return CKR_FUNCTION_FAILED;
    // Needs no handle argument, because the four new keys' handles come back through the mechanism
    // parameter. The master key derivation makes a single key and does require one.
    if (mech->mechanism == CKM_SSL3_KEY_AND_MAC_DERIVE)
        return ssl3_key_and_mac_derive(sess, mech, base, tmpl, count);
    if (mech->mechanism == CKM_SSL3_MASTER_KEY_DERIVE)
    {
        if (handle == nullptr)
            return CKR_FUNCTION_FAILED;
        return ssl3_master_key_derive(sess, mech, base, tmpl, count, handle);
    }
    return CKR_MECHANISM_INVALID;
}
