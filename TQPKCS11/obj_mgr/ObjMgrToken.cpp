// Token keys and certificates that hosts create, written into the key's
// containers; the searches that pair them; what their destruction removes
// from the key.
#include <cstdint>
#include <cstring>

#include "TQAlgIds.h"
#include "TQKeyBlobs.h"
#include "TQResultCodes.h"
#include "TQWipe.h"
#include "binding/TokenCfca.h"
#include "binding/TokenContainer.h"
#include "binding/TokenKernel.h"
#include "binding/TokenPin.h"
#include "obj_mgr/ObjMgr.h"
#include "obj_mgr/ObjMgrState.h"
#include "obj_mgr/ObjMgrToken.h"
#include "object/CertModulus.h"
#include "util/P11Log.h"

namespace
{
// The card's answer to an erase of an index that holds no pair.
const unsigned long kSwNoPair = 0x6A82;

// A blob on the stack, wiped when it goes.
template <typename T>
struct Wiped
{
    T v;
    Wiped() : v() {}
    ~Wiped() { TQSecureWipe(&v, sizeof v); }
    Wiped(const Wiped&) = delete;
    Wiped& operator=(const Wiped&) = delete;
};

const attr_entry* entryOf(const p11_object* obj, CK_ATTRIBUTE_TYPE type)
{
    attr_entry* e = nullptr;
    return template_attribute_find(obj->tmpl, type, &e) ? e : nullptr;
}

bool sameValue(const attr_entry* a, const attr_entry* b)
{
    return a != nullptr && b != nullptr && a->ulValueLen == b->ulValueLen &&
           (a->ulValueLen == 0 || memcmp(a->pValue, b->pValue, a->ulValueLen) == 0);
}

// A listed token key whose values equal the object's (types: the value
// attributes compared).
p11_object* listedTwin(const p11_object* obj, bool priv, const CK_ATTRIBUTE_TYPE* types, int count)
{
    for (dl_node* n = priv ? priv_token_obj_list : publ_token_obj_list; n != nullptr; n = n->next)
    {
        p11_object* other = static_cast<p11_object*>(n->data);
        if (other == obj || other->slot_id != obj->slot_id)
            continue;
        bool same = true;
        for (int i = 0; i < count && same; ++i)
            same = sameValue(entryOf(obj, types[i]), entryOf(other, types[i]));
        if (same)
            return other;
    }
    return nullptr;
}

bool isClass(const p11_object* obj, CK_ULONG cls)
{
    CK_ULONG v = ~0UL;
    return template_get_ulong(obj->tmpl, CKA_CLASS, &v) && v == cls;
}

// Imports the blob as the container's key pair: into a free card key index
// and bound. The object then takes the key's index and the container's
// name, and the step then runs. A container made here, and a key pair
// written here, go again on a failure.
CK_RV importInto(void* device, p11_object* obj, CK_ULONG alg, CK_ULONG type, CK_ULONG key_spec,
                 const char* name, const unsigned char* blob, unsigned long len,
                 const p11_written_step* then)
{
    const p11_token_kernel* k = p11_kernel();
    p11_container c;
    const CK_RV taken = p11_container_for_key(device, name, type, key_spec, true, &c);
    if (taken != CKR_OK)
        return taken;
    void* key = nullptr;
    CK_ULONG index = 0;
    bool ok = k->TQToken_ImportKey(device, nullptr, 0, alg, key_spec, blob, len, &key) == 0 &&
              key != nullptr && p11_key_number(key, P11_KATTR_INDEX, &index) == 0;
    const bool written = ok;
    if (ok)
    {
        unsigned char handle[8];
        const CK_ULONG v = reinterpret_cast<uintptr_t>(key);
        memcpy(handle, &v, sizeof handle);
        ok = index >= P11_KEY_INDEX_MIN && index <= P11_KEY_INDEX_MAX &&
             k->TQToken_SetContainerAttr(c.handle, P11_CATTR_BIND, handle, sizeof handle) == 0;
    }
    if (key != nullptr)
        k->TQToken_CloseKey(key);
    CK_RV rv = ok ? CKR_OK : CKR_FUNCTION_FAILED;
    if (ok && then != nullptr)
    {
        obj->key_index = index;
        memcpy(obj->container_name, c.name, sizeof obj->container_name);
        rv = then->run(then->data, obj);
        ok = rv == CKR_OK;
        if (!ok)
        {
            obj->key_index = 0;
            obj->container_name[0] = '\0';
        }
    }
    if (!ok)
    {
        // The kernel erases a pair through the container that holds its
        // index: first the pair, then the index out of the container.
        if (written)
        {
            k->TQToken_DeleteKeyPair(device, index, 1);
            if (!c.created)
                k->TQToken_DeleteUserCert(device, index, nullptr, 0);
        }
        p11_container_done(&c, true);
        return rv;
    }
    obj->key_index = index;
    memcpy(obj->container_name, c.name, sizeof obj->container_name);
    p11_container_done(&c, false);
    return CKR_OK;
}

// A search of the provider's own over what the session may see: the first
// hit. The host's search on the session is kept aside and put back.
CK_BBOOL firstHit(obj_session* sess, const CK_ATTRIBUTE* array, CK_ULONG count, p11_object** out)
{
    if (sess == nullptr || out == nullptr)
        return CK_FALSE;
    obj_session saved = *sess;
    sess->find_list = nullptr;
    sess->find_count = sess->find_len = sess->find_idx = 0;
    sess->find_active = CK_FALSE;
    CK_BBOOL found = CK_FALSE;
    if (object_mgr_find_init1(sess, array, count) == CKR_OK && sess->find_count > 0)
        found = object_mgr_find_in_map1(sess->find_list[0], out) == CKR_OK ? CK_TRUE : CK_FALSE;
    object_mgr_find_final(sess);
    sess->find_list = saved.find_list;
    sess->find_count = saved.find_count;
    sess->find_len = saved.find_len;
    sess->find_idx = saved.find_idx;
    sess->find_active = saved.find_active;
    return found;
}

CK_ATTRIBUTE attr(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG len)
{
    return {type, const_cast<void*>(value), len};
}

// The other half of a key: its class, type, CKA_TOKEN and its value, or its
// CKA_ID (with CKA_SUBJECT) without one, or nothing more without an ID.
CK_BBOOL otherHalf(obj_session* sess, const p11_object* key, CK_ULONG cls, CK_ULONG key_type,
                   p11_object** out)
{
    const CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE t[6];
    CK_ULONG n = 0;
    t[n++] = attr(CKA_CLASS, &cls, sizeof cls);
    t[n++] = attr(CKA_KEY_TYPE, &key_type, sizeof key_type);
    t[n++] = attr(CKA_TOKEN, &yes, 1);
    const CK_ATTRIBUTE_TYPE valueType = key_type == CKK_SM2 ? CKA_SM2_X : CKA_MODULUS;
    const attr_entry* value = entryOf(key, valueType);
    if ((key_type == CKK_RSA || key_type == CKK_SM2) && value != nullptr)
    {
        t[n++] = attr(valueType, value->pValue, value->ulValueLen);
        const attr_entry* y = key_type == CKK_SM2 ? entryOf(key, CKA_SM2_Y) : nullptr;
        if (y != nullptr)
            t[n++] = attr(CKA_SM2_Y, y->pValue, y->ulValueLen);
    }
    else if (const attr_entry* id = entryOf(key, CKA_ID); id != nullptr && id->ulValueLen > 0)
    {
        t[n++] = attr(CKA_ID, id->pValue, id->ulValueLen);
        if (const attr_entry* subject = entryOf(key, CKA_SUBJECT))
            t[n++] = attr(CKA_SUBJECT, subject->pValue, subject->ulValueLen);
    }
    return firstHit(sess, t, n, out);
}
}  // namespace

CK_RV save_x509_certificate_for_csp(void* device, p11_object* cert, CK_ULONG key_role,
                                    const char* container_name)
{
    const p11_token_kernel* k = p11_kernel();
    const attr_entry* der = cert != nullptr ? entryOf(cert, CKA_VALUE) : nullptr;
    if (k == nullptr || der == nullptr || der->ulValueLen == 0 || container_name == nullptr)
        return CKR_FUNCTION_FAILED;
    const unsigned char* bytes = static_cast<const unsigned char*>(der->pValue);
    if (k->TQToken_IsSignSelf(bytes, der->ulValueLen) != 0)
        return CKR_FUNCTION_FAILED;
    // Everything that can refuse the certificate comes before it is written.
    CK_ULONG status = 0;
    if (p11_assure_user_pin(device) != 0 ||
        TQGetContainerStatus(device, container_name, &status) != 0 || (status != 4 && status != 5))
        return CKR_FUNCTION_FAILED;
    if (k->TQToken_WriteCert(device, cert->key_index, bytes, der->ulValueLen) != 0)
        return CKR_FUNCTION_FAILED;
    if (status == 4 &&
        TQSetContainerStatus(device, container_name, key_role == P11_KEYSPEC_EXCHANGE ? 2 : 5) != 0)
        return CKR_FUNCTION_FAILED;
    return CKR_OK;
}

CK_RV rsa_convert_private_key(const p11_object* obj, CK_BYTE* blob, CK_ULONG* blob_len)
{
    if (obj == nullptr || blob == nullptr || blob_len == nullptr ||
        *blob_len < sizeof(R_RSA_PRIVATE_KEY))
        return CKR_FUNCTION_FAILED;
    static const CK_ATTRIBUTE_TYPE types[8] = {
        CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1,
        CKA_PRIME_2, CKA_EXPONENT_1,      CKA_EXPONENT_2,       CKA_COEFFICIENT};
    const attr_entry* parts[8];
    for (int i = 0; i < 8; ++i)
        parts[i] = entryOf(obj, types[i]);
    if (parts[0] == nullptr)
        return CKR_FUNCTION_FAILED;
    Wiped<R_RSA_PRIVATE_KEY> key;
    if (!p11_rsa_private_blob(parts, 8 * parts[0]->ulValueLen, &key.v))
        return CKR_FUNCTION_FAILED;
    memcpy(blob, &key.v, sizeof key.v);
    *blob_len = sizeof key.v;
    return CKR_OK;
}

CK_RV save_rsa_key_for_csp(void* device, p11_object* obj, CK_ULONG key_spec, const char* name,
                           CK_ULONG bits, CK_BBOOL private_flag, const p11_written_step* then)
{
    if (p11_kernel() == nullptr || obj == nullptr || name == nullptr || private_flag == CK_FALSE ||
        !isClass(obj, CKO_PRIVATE_KEY) || (bits != 1024 && bits != 2048))
        return CKR_FUNCTION_FAILED;
    static const CK_ATTRIBUTE_TYPE value[] = {CKA_MODULUS};
    if (p11_object* twin = listedTwin(obj, true, value, 1))
    {
        obj->key_index = twin->key_index;
        memcpy(obj->container_name, twin->container_name, sizeof obj->container_name);
        return CKR_FUNCTION_FAILED;
    }
    Wiped<R_RSA_PRIVATE_KEY> blob;
    CK_ULONG len = sizeof blob.v;
    if (rsa_convert_private_key(obj, reinterpret_cast<CK_BYTE*>(&blob.v), &len) != CKR_OK ||
        p11_assure_user_pin(device) != 0)
        return CKR_FUNCTION_FAILED;
    return importInto(device, obj, TQ_ALG_RSA, P11_CONTAINER_RSA, key_spec, name,
                      reinterpret_cast<const unsigned char*>(&blob.v), sizeof blob.v, then);
}

CK_RV save_sm2_key_for_csp(void* device, p11_object* obj, CK_ULONG key_spec, const char* name,
                           CK_ULONG, CK_BBOOL private_flag, const p11_written_step* then)
{
    if (p11_kernel() == nullptr || obj == nullptr || name == nullptr || private_flag == CK_FALSE ||
        !isClass(obj, CKO_PRIVATE_KEY))
        return CKR_FUNCTION_FAILED;
    static const CK_ATTRIBUTE_TYPE point[] = {CKA_SM2_X, CKA_SM2_Y};
    if (p11_object* twin = listedTwin(obj, true, point, 2))
    {
        obj->key_index = twin->key_index;
        memcpy(obj->container_name, twin->container_name, sizeof obj->container_name);
        return then != nullptr ? then->run(then->data, obj) : CKR_OK;
    }
    const attr_entry* x = entryOf(obj, CKA_SM2_X);
    const attr_entry* y = entryOf(obj, CKA_SM2_Y);
    if (x == nullptr || y == nullptr || x->ulValueLen != TQ_SM2_COORD_LEN ||
        y->ulValueLen != TQ_SM2_COORD_LEN)
        return CKR_FUNCTION_FAILED;
    // The kernel's blob: the point and D.
    Wiped<_SM2KEYPAIRBLOB> pair;
    pair.v.BitLen = 256;
    const CK_ULONG at = TQ_SM2_FIELD_LEN - TQ_SM2_COORD_LEN;
    memcpy(pair.v.XCoordinate + at, x->pValue, TQ_SM2_COORD_LEN);
    memcpy(pair.v.YCoordinate + at, y->pValue, TQ_SM2_COORD_LEN);
    const attr_entry* d = entryOf(obj, CKA_SM2_D);
    if (d == nullptr || d->ulValueLen != TQ_SM2_COORD_LEN || p11_assure_user_pin(device) != 0)
        return CKR_FUNCTION_FAILED;
    memcpy(pair.v.PrivateKey + at, d->pValue, TQ_SM2_COORD_LEN);
    return importInto(device, obj, TQ_ALG_SM2, P11_CONTAINER_SM2, key_spec, name,
                      reinterpret_cast<const unsigned char*>(&pair.v), sizeof pair.v, then);
}

void p11_erase_written_pair(void* device, CK_ULONG index, const char* container,
                            const CK_BYTE* record)
{
    const p11_token_kernel* k = p11_kernel();
    if (k == nullptr || device == nullptr || index == 0)
        return;
    // Whether the container holds this pair alone (then it goes as it came).
    void* c = nullptr;
    bool alone = false;
    CK_ULONG role = 0;
    if (container != nullptr && container[0] != '\0' &&
        k->TQToken_OpenContainer(device, container, &c) == 0 &&
        p11_container_role_of(c, index, &role) == 0 && role != 0)
    {
        CK_ULONG other = 0;
        const CK_ULONG otherRole =
            role == P11_CATTR_SIGN_KEY ? P11_CATTR_EXCHANGE_KEY : P11_CATTR_SIGN_KEY;
        alone = p11_container_number(c, otherRole, &other) != 0 || other == 0;
        if (other != 0)
            k->TQToken_CloseKey(reinterpret_cast<void*>(other));
    }
    // The kernel erases a pair through the container that holds its index:
    // first the pair, then the index out of the container (or the container).
    if (k->TQToken_DeleteKeyPair(device, index, 1) == 0)
    {
        if (alone)
        {
            k->TQToken_DeleteContainerByHandle(c);
            c = nullptr;
        }
        else
            k->TQToken_DeleteUserCert(device, index, nullptr, 0);
    }
    if (c != nullptr)
        k->TQToken_CloseContainer(c);
    if (record != nullptr)
        p11_record_write(device, index, record);
}

CK_BBOOL find_public_key_object_by_certificate(obj_session* sess, const p11_object* cert, CK_ULONG,
                                               p11_object** out)
{
    const attr_entry* der = cert != nullptr ? entryOf(cert, CKA_VALUE) : nullptr;
    if (sess == nullptr || der == nullptr || out == nullptr)
        return CK_FALSE;
    const CK_ULONG cls = CKO_PUBLIC_KEY;
    const CK_BBOOL yes = CK_TRUE;
    const attr_entry* id = entryOf(cert, CKA_ID);
    CK_BYTE value[512];
    CK_ULONG len = sizeof value;
    bool haveValue = cert_x509_get_modulus(static_cast<const CK_BYTE*>(der->pValue),
                                           der->ulValueLen, value, &len) == CK_TRUE &&
                     len != sizeof value;
    CK_ATTRIBUTE t[5];
    CK_ULONG n = 0;
    CK_ULONG type = 0;
    t[n++] = attr(CKA_CLASS, &cls, sizeof cls);
    t[n++] = attr(CKA_TOKEN, &yes, 1);
    if (haveValue)
    {
        if (len == 128 || len == 256)
        {
            type = CKK_RSA;
            t[n++] = attr(CKA_KEY_TYPE, &type, sizeof type);
            t[n++] = attr(CKA_MODULUS, value, len);
        }
        else if (len == 64)
        {
            type = CKK_SM2;
            t[n++] = attr(CKA_KEY_TYPE, &type, sizeof type);
            t[n++] = attr(CKA_SM2_X, value, 32);
            t[n++] = attr(CKA_SM2_Y, value + 32, 32);
        }
        else
            return CK_FALSE;
        if (firstHit(sess, t, n, out))
            return CK_TRUE;
    }
    // An empty ID names nothing (and would match any 8-byte ID as a number).
    if (id == nullptr || id->ulValueLen == 0)
        return CK_FALSE;
    CK_ATTRIBUTE byId[3] = {t[0], t[1], attr(CKA_ID, id->pValue, id->ulValueLen)};
    return firstHit(sess, byId, 3, out);
}

CK_BBOOL find_public_key_object_by_privateObj(obj_session* sess, const p11_object* priv, CK_ULONG,
                                              CK_ULONG key_type, p11_object** out)
{
    if (sess == nullptr || priv == nullptr || out == nullptr)
        return CK_FALSE;
    return otherHalf(sess, priv, CKO_PUBLIC_KEY, key_type, out);
}

CK_BBOOL find_private_key_object_by_publicObj(obj_session* sess, const p11_object* publ, CK_ULONG,
                                              CK_ULONG key_type, p11_object** out)
{
    if (sess == nullptr || publ == nullptr || out == nullptr ||
        (key_type != CKK_RSA && key_type != CKK_SM2))
        return CK_FALSE;
    return otherHalf(sess, publ, CKO_PRIVATE_KEY, key_type, out);
}

CK_RV delete_token_object(obj_session* sess, const p11_object* obj)
{
    const p11_token_kernel* k = p11_kernel();
    if (sess == nullptr || obj == nullptr || obj->key_index == 0)
        return CKR_OK;
    if (k == nullptr || sess->device == nullptr)
        return CKR_FUNCTION_FAILED;
    // The session that generated the pair removes it as it wrote it: under
    // the key's PIN state, else the assured PIN. Any other removal assures
    // the PIN.
    CK_ULONG pin =
        obj->maker == sess ? p11_assure_user_pin(sess->device) : PKCSVerifyUserPin(sess->device);
    if (pin != 0)
        return pin;
    // A private key takes its pair off the key: erased, then its index out
    // of its container (a container left empty goes), its certificate and
    // record with it. An index no container holds any more was removed with
    // another object of it: nothing is left to remove.
    if (object_is_priKey_object(obj) == CK_TRUE && obj->container_name[0] == '\0')
    {
        // A pair no container holds: erased if still out of every container
        // (the kernel checks and erases under one card lock); one a container
        // took since, or that is gone, is no longer what the object names.
        const unsigned long rc = k->TQToken_DeleteKeyPair(sess->device, obj->key_index, 4);
        return rc == 0 || rc == TQ_ERROR_CONTAINER_EXISTS || rc == kSwNoPair ? CKR_OK
                                                                             : CKR_FUNCTION_FAILED;
    }
    if (object_is_priKey_object(obj) == CK_TRUE)
    {
        unsigned long rc = k->TQToken_DeleteKeyPair(sess->device, obj->key_index, 1);
        if (rc != 0 && rc != TQ_ERROR_NO_CONTAINER_FOR_INDEX)
            return CKR_FUNCTION_FAILED;
        rc = k->TQToken_DeleteUserCert(sess->device, obj->key_index, nullptr, 0);
        return rc == 0 || rc == TQ_ERROR_NO_CONTAINER_FOR_INDEX ? CKR_OK : CKR_FUNCTION_FAILED;
    }
    // A certificate or a public key leaves the pair in its container, where
    // its private key still stands for it: the certificate is emptied, and
    // a public key's role marked as having none.
    void* c = nullptr;
    if (k->TQToken_OpenContainer(sess->device, obj->container_name, &c) != 0)
        return CKR_FUNCTION_FAILED;
    CK_ULONG role = 0;
    CK_ULONG rc = p11_container_role_of(c, obj->key_index, &role);
    if (rc == 0 && role != 0)
        rc = p11_container_drop_certificate(sess->device, c, role, obj->key_index);
    if (rc == 0 && role != 0 && object_is_publicKey_object(obj) == CK_TRUE)
        rc = p11_container_mark_public_gone(c, role, true);
    k->TQToken_CloseContainer(c);
    return rc == 0 ? CKR_OK : CKR_FUNCTION_FAILED;
}
