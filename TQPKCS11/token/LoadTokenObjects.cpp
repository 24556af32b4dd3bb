#include "token/LoadTokenObjects.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "TQLasting.h"
#include "TQResultCodes.h"
#include "binding/TokenContainer.h"
#include "binding/TokenKernel.h"
#include "obj_mgr/KeyHoldings.h"
#include "obj_mgr/ObjMgr.h"
#include "obj_mgr/ObjMgrState.h"
#include "obj_mgr/ObjMgrToken.h"
#include "obj_mgr/TokenIdentity.h"
#include "token/DecodeCert.h"
#include "util/P11Log.h"

namespace
{
const CK_BBOOL kTrue = CK_TRUE, kFalse = CK_FALSE;
const CK_ULONG kPublicKey = CKO_PUBLIC_KEY, kPrivateKey = CKO_PRIVATE_KEY,
               kCertificate = CKO_CERTIFICATE, kX509 = CKC_X_509, kRsa = CKK_RSA, kSm2 = CKK_SM2;
const char kCurve[] = "ChinaSM2Curve";
// The kernel keeps certificates of up to 4096 bytes.
const unsigned long kCertRoom = 4096;

// The attributes of one object, their values held here.
class Attrs
{
public:
    void add(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG len)
    {
        if (m_count < kMax)
            m_list[m_count++] = {type, const_cast<void*>(value), len};
    }
    void flag(CK_ATTRIBUTE_TYPE type, bool v) { add(type, v ? &kTrue : &kFalse, 1); }
    CK_ATTRIBUTE* data() { return m_list; }
    CK_ULONG count() const { return m_count; }

private:
    static const CK_ULONG kMax = 24;  // the private SM2 key has 21
    CK_ATTRIBUTE m_list[kMax];
    CK_ULONG m_count = 0;
};

// The CKA_ID of a key and its certificate: the name, "#1" or "#2", a NUL.
// The buffer also takes a stored ID (at most 64 bytes) from the record.
struct KeyId
{
    CK_BYTE bytes[260 + 3];
    CK_ULONG len;
    explicit KeyId(const p11_token_key* key) : bytes(), len(0)
    {
        const CK_ULONG n = key->name_len - 1;
        memcpy(bytes, key->name, n);
        bytes[n] = '#';
        bytes[n + 1] = key->key_role == P11_KEYSPEC_SIGNATURE ? '1' : '2';
        bytes[n + 2] = 0;
        len = n + 3;
    }
};

bool validKey(const p11_token_key* key)
{
    return key != nullptr && key->name != nullptr && key->name_len >= 2 && key->name_len <= 260 &&
           key->name[key->name_len - 1] == '\0' && key->first != nullptr && key->second != nullptr;
}

// The record of the key's index over the object's ID (at idAt, its buffer
// id) and, with flags, over its usage flags, which then stand in buffers of
// their own. A record that cannot be read changes nothing.
// The record of one index, read once for the objects of its pair while a
// role is loaded.
struct RecordOnce
{
    CK_ULONG index = 0;
    bool read = false;
    CK_RV rv = CKR_OK;
    CK_BYTE record[P11_RECORD_LEN];
};
RecordOnce* g_record = nullptr;

CK_RV readRecord(obj_session* sess, CK_ULONG index, CK_BYTE record[P11_RECORD_LEN])
{
    if (g_record == nullptr || g_record->index != index)
        return p11_record_read(sess->device, index, record);
    if (!g_record->read)
    {
        g_record->rv = p11_record_read(sess->device, index, g_record->record);
        g_record->read = true;
    }
    memcpy(record, g_record->record, P11_RECORD_LEN);
    return g_record->rv;
}

void overrideFromRecord(obj_session* sess, const p11_token_key* key, bool flags, Attrs* a,
                        CK_ULONG idAt, const KeyId& id)
{
    CK_BYTE record[P11_RECORD_LEN];
    if (readRecord(sess, key->key_index, record) != CKR_OK)
        return;
    CK_ATTRIBUTE* idAttr = a->data() + idAt;
    idAttr->ulValueLen = sizeof id.bytes;
    if (flags)
        p11_record_apply(record, true, a->data(), a->count());
    else
        p11_record_apply(record, false, idAttr, 1);
    if (idAttr->ulValueLen == sizeof id.bytes)
        idAttr->ulValueLen = id.len;
}

// The listed objects a load has met (the others of the slot that stand for
// a pair went from the key since the last load).
std::vector<const p11_object*>* g_seen = nullptr;

// Lists the new object, or updates the listed one that stands for the same
// thing on the key (p11_identity_same) in its place: its handle stays.
CK_RV listLoaded(obj_session* sess, CK_SLOT_ID slot, const p11_token_key* key, Attrs* a)
{
    p11_object* obj = nullptr;
    CK_RV rv = object_create_for_loadobj_fromkey(a->data(), a->count(), &obj);
    if (rv != CKR_OK)
        return rv;
    obj->slot_id = slot;
    obj->key_index = key->key_index;
    obj->on_key = CK_TRUE;
    snprintf(obj->container_name, sizeof obj->container_name, "%s", key->name);
    p11_identity loaded;
    const bool known = p11_identity_of(obj, &loaded);
    dl_node* list = *object_mgr_list_of(obj);
    for (dl_node* n = known ? list : nullptr; n != nullptr; n = n->next)
    {
        p11_object* old = static_cast<p11_object*>(n->data);
        p11_identity listed;
        if (!p11_identity_of(old, &listed) || !p11_identity_same(listed, loaded))
            continue;
        attr_template* t = old->tmpl;
        old->tmpl = obj->tmpl;
        obj->tmpl = t;
        object_free(obj);
        if (g_seen != nullptr)
            g_seen->push_back(old);
        return CKR_OK;
    }
    rv = object_mgr_add_token_object(sess, obj);
    if (rv != CKR_OK)
        object_free(obj);
    else if (g_seen != nullptr)
        g_seen->push_back(obj);
    return rv;
}

// The slot's listed objects that stand for a pair on the key.
std::vector<p11_object*> onKey(CK_SLOT_ID slot)
{
    std::vector<p11_object*> out;
    for (dl_node* list : {publ_token_obj_list, priv_token_obj_list})
        for (dl_node* n = list; n != nullptr; n = n->next)
        {
            p11_object* o = static_cast<p11_object*>(n->data);
            if (o->on_key && o->slot_id == slot)
                out.push_back(o);
        }
    return out;
}

// Set for the length of one load.
class SeenDuringLoad
{
public:
    SeenDuringLoad() { g_seen = &m_seen; }
    ~SeenDuringLoad() { g_seen = nullptr; }
    SeenDuringLoad(const SeenDuringLoad&) = delete;
    SeenDuringLoad& operator=(const SeenDuringLoad&) = delete;
    bool Seen(const p11_object* o) const
    {
        return std::find(m_seen.begin(), m_seen.end(), o) != m_seen.end();
    }

private:
    std::vector<const p11_object*> m_seen;
};

std::string hex(const CK_BYTE* p, CK_ULONG n)
{
    std::string s;
    char b[3];
    for (CK_ULONG i = 0; i < n; ++i)
    {
        snprintf(b, sizeof b, "%02X", p[i]);
        s += b;
    }
    return s;
}

// The key object a load has just listed or updated: its pair noted as held
// in the session's holdings, with its card key (taken over when given).
void noteLoaded(obj_session* sess, CK_RV rv, p11_held_key* key)
{
    p11_identity id;
    if (rv == CKR_OK && g_seen != nullptr && !g_seen->empty() &&
        p11_identity_of(g_seen->back(), &id))
        p11_holdings_note(sess, id, key);
}

// One key role of a container: its objects.
void loadRole(obj_session* sess, void* device, CK_SLOT_ID slot, void* container, const char* name,
              CK_ULONG nameLen, CK_ULONG role)
{
    const p11_token_kernel* k = p11_kernel();
    CK_ULONG handle = 0, type = 0, status = 0;
    if (p11_container_number(
            container, role == P11_KEYSPEC_EXCHANGE ? P11_CATTR_EXCHANGE_KEY : P11_CATTR_SIGN_KEY,
            &handle) != 0 ||
        handle == 0)
        return;
    void* h = reinterpret_cast<void*>(handle);
    // The card key goes to the session's holdings with the pair's objects.
    struct Closer
    {
        const p11_token_kernel* k;
        void* h;
        ~Closer()
        {
            if (h != nullptr)
                k->TQToken_CloseKey(h);
        }
    } closer{k, h};
    if (p11_container_number(container, P11_CATTR_TYPE, &type) != 0 ||
        p11_container_number(container, P11_CATTR_STATUS, &status) != 0)
        return;
    if (status != 2 && status != 4 && status != 5)
        return;

    p11_token_key key = {};
    key.container_type = type;
    key.key_role = role;
    key.name = name;
    key.name_len = nameLen;
    p11_public_values values;
    if (!p11_card_public_values(h, type, &values))
        return;
    key.bits = values.bits;
    key.first = values.first;
    key.first_len = values.first_len;
    key.second = values.second;
    key.second_len = values.second_len;
    if (p11_key_number(h, P11_KATTR_INDEX, &key.key_index) != 0 ||
        key.key_index < P11_KEY_INDEX_MIN || key.key_index > P11_KEY_INDEX_MAX)
        return;

    RecordOnce record;
    record.index = key.key_index;
    struct RecordScope
    {
        explicit RecordScope(RecordOnce* r) { g_record = r; }
        ~RecordScope() { g_record = nullptr; }
    } recordScope(&record);

    // A pair whose public key a host destroyed yields its private key alone.
    const bool publicGone = p11_container_public_gone(
        container, role == P11_KEYSPEC_EXCHANGE ? P11_CATTR_EXCHANGE_KEY : P11_CATTR_SIGN_KEY);
    p11_cert_fields fields;  // its Names point into der
    unsigned char der[kCertRoom];
    bool haveCert = false;
    if ((status == 2 || status == 5) && !publicGone)
    {
        unsigned long len = kCertRoom;
        if (k->TQToken_ReadCert(device, key.key_index, der, &len) == 0 && len > 0 &&
            len <= kCertRoom && DecodeCert(der, len, &fields) == 0)
        {
            p11_token_cert cert = {fields.serial,
                                   fields.serial_len,
                                   fields.subject,
                                   fields.subject_len,
                                   fields.issuer,
                                   fields.issuer_len,
                                   der,
                                   len};
            if (type == P11_CONTAINER_RSA)
            {
                p11_log("pbIssuer = %s", hex(cert.issuer, cert.issuer_len).c_str());
                p11_log("pbSubject = %s", hex(cert.subject, cert.subject_len).c_str());
                p11_log("pbSerialNumber = %s", hex(cert.serial, cert.serial_len).c_str());
            }
            AddCertObjToPubList(sess, slot, &key, &cert);
            haveCert = true;
        }
    }
    p11_held_key opened = {};
    opened.handle = h;
    if (!publicGone)
        noteLoaded(sess, AddPubKeyObjToPubList(sess, slot, &key), &opened);
    noteLoaded(sess,
               AddPrivKeyObjToPrivList(sess, slot, &key, haveCert ? fields.subject : nullptr,
                                       haveCert ? fields.subject_len : 0),
               &opened);
    if (opened.handle == nullptr)
        closer.h = nullptr;  // the holdings keep it
}
}  // namespace

CK_RV AddPubKeyObjToPubList(obj_session* sess, CK_SLOT_ID slot, const p11_token_key* key)
{
    if (sess == nullptr || !validKey(key))
        return CKR_FUNCTION_FAILED;
    const bool sm2 = key->container_type == P11_CONTAINER_SM2;
    const CK_ULONG bits = key->bits;
    KeyId id(key);
    // The flags a record may change: CKA_ENCRYPT, CKA_VERIFY, CKA_WRAP,
    // CKA_VERIFY_RECOVER, CKA_MODIFIABLE, CKA_DERIVE, CKA_LOCAL.
    const CK_BBOOL encrypt = key->key_role == P11_KEYSPEC_EXCHANGE ? CK_TRUE : CK_FALSE;
    CK_BBOOL f[7] = {encrypt, CK_TRUE, CK_TRUE, CK_TRUE, CK_TRUE, CK_FALSE, CK_TRUE};
    Attrs a;
    a.add(CKA_CLASS, &kPublicKey, sizeof kPublicKey);
    a.add(CKA_KEY_TYPE, sm2 ? &kSm2 : &kRsa, sizeof kRsa);
    a.flag(CKA_TOKEN, true);
    a.flag(CKA_PRIVATE, false);
    a.add(CKA_ENCRYPT, &f[0], 1);
    a.add(CKA_VERIFY, &f[1], 1);
    a.add(CKA_WRAP, &f[2], 1);
    a.add(CKA_VERIFY_RECOVER, &f[3], 1);
    a.add(sm2 ? CKA_SM2_X : CKA_MODULUS, key->first, key->first_len);
    a.add(sm2 ? CKA_SM2_BITS : CKA_MODULUS_BITS, &bits, sizeof bits);
    a.add(CKA_LABEL, key->name, key->name_len - 1);
    const CK_ULONG idAt = a.count();
    a.add(CKA_ID, id.bytes, id.len);
    a.add(CKA_MODIFIABLE, &f[4], 1);
    a.add(CKA_END_DATE, nullptr, 0);
    a.add(CKA_START_DATE, nullptr, 0);
    a.add(CKA_DERIVE, &f[5], 1);
    a.add(CKA_LOCAL, &f[6], 1);
    a.add(sm2 ? CKA_SM2_Y : CKA_PUBLIC_EXPONENT, key->second, key->second_len);
    if (sm2)
        a.add(CKA_SM2_CURVE, kCurve, sizeof kCurve - 1);
    overrideFromRecord(sess, key, true, &a, idAt, id);
    return listLoaded(sess, slot, key, &a);
}

CK_RV AddPrivKeyObjToPrivList(obj_session* sess, CK_SLOT_ID slot, const p11_token_key* key,
                              const CK_BYTE* subject, CK_ULONG subject_len)
{
    if (sess == nullptr || !validKey(key))
        return CKR_FUNCTION_FAILED;
    const bool sm2 = key->container_type == P11_CONTAINER_SM2;
    const bool exchange = key->key_role == P11_KEYSPEC_EXCHANGE;
    KeyId id(key);
    Attrs a;
    a.add(CKA_CLASS, &kPrivateKey, sizeof kPrivateKey);
    a.add(CKA_KEY_TYPE, sm2 ? &kSm2 : &kRsa, sizeof kRsa);
    a.flag(CKA_TOKEN, true);
    a.flag(CKA_PRIVATE, true);
    a.flag(CKA_SIGN, true);
    a.flag(CKA_DECRYPT, exchange);
    a.flag(CKA_SIGN_RECOVER, true);
    a.add(sm2 ? CKA_SM2_X : CKA_MODULUS, key->first, key->first_len);
    a.flag(CKA_UNWRAP, true);
    a.flag(CKA_EXTRACTABLE, true);
    a.flag(CKA_SENSITIVE, true);
    a.add(CKA_LABEL, key->name, key->name_len - 1);
    const CK_ULONG idAt = a.count();
    a.add(CKA_ID, id.bytes, id.len);
    a.add(CKA_SUBJECT, subject, subject != nullptr ? subject_len : 0);
    a.flag(CKA_MODIFIABLE, true);
    a.add(CKA_END_DATE, nullptr, 0);
    a.add(CKA_START_DATE, nullptr, 0);
    a.flag(CKA_DERIVE, false);
    a.flag(CKA_LOCAL, true);
    a.add(sm2 ? CKA_SM2_Y : CKA_PUBLIC_EXPONENT, key->second, key->second_len);
    if (sm2)
        a.add(CKA_SM2_CURVE, kCurve, sizeof kCurve - 1);
    // One record per card key index: the private key keeps the ID its
    // public key and certificate take from it.
    overrideFromRecord(sess, key, false, &a, idAt, id);
    return listLoaded(sess, slot, key, &a);
}

CK_RV AddCertObjToPubList(obj_session* sess, CK_SLOT_ID slot, const p11_token_key* key,
                          const p11_token_cert* cert)
{
    if (sess == nullptr || !validKey(key) || cert == nullptr || cert->der == nullptr)
        return CKR_FUNCTION_FAILED;
    KeyId id(key);
    Attrs a;
    a.add(CKA_CLASS, &kCertificate, sizeof kCertificate);
    a.add(CKA_CERTIFICATE_TYPE, &kX509, sizeof kX509);
    a.flag(CKA_TOKEN, true);
    a.flag(CKA_PRIVATE, false);
    a.add(CKA_LABEL, key->name, key->name_len - 1);
    const CK_ULONG idAt = a.count();
    a.add(CKA_ID, id.bytes, id.len);
    a.add(CKA_SERIAL_NUMBER, cert->serial, cert->serial_len);
    a.add(CKA_SUBJECT, cert->subject, cert->subject_len);
    a.add(CKA_ISSUER, cert->issuer, cert->issuer_len);
    a.add(CKA_VALUE, cert->der, cert->der_len);
    a.flag(CKA_MODIFIABLE, true);
    overrideFromRecord(sess, key, false, &a, idAt, id);
    return listLoaded(sess, slot, key, &a);
}

namespace
{
// The slots whose pairs out of every container were listed since the
// slot's last load. Never destroyed (a host may finalise at its exit);
// emptied at C_Finalize.
TQLasting<std::set<CK_SLOT_ID>> g_outListed;

// Whether a search of the template may match such a pair's object: a
// private key (or any class), no label or ID to match but an empty one,
// the user logged in.
bool mayMatchPairsOut(const obj_session* sess, const CK_ATTRIBUTE* tmpl, CK_ULONG count)
{
    const CK_STATE state = sess->session_info.state;
    if (state != CKS_RO_USER_FUNCTIONS && state != CKS_RW_USER_FUNCTIONS)
        return false;
    for (CK_ULONG i = 0; tmpl != nullptr && i < count; ++i)
    {
        const CK_ATTRIBUTE& a = tmpl[i];
        if ((a.type == CKA_LABEL || a.type == CKA_ID) && a.ulValueLen != 0)
            return false;
        if (a.type == CKA_CLASS && (a.pValue == nullptr || a.ulValueLen != sizeof(CK_ULONG) ||
                                    *static_cast<const CK_ULONG*>(a.pValue) != CKO_PRIVATE_KEY))
            return false;
    }
    return true;
}

// The private key of a pair no container holds: its public values, no
// label, ID or use; it only goes when destroyed.
CK_RV listPairOut(obj_session* sess, CK_SLOT_ID slot, CK_ULONG index)
{
    const p11_token_kernel* k = p11_kernel();
    void* h = nullptr;
    if (k->TQToken_OpenKeyPairByIndex(sess->device, index, &h) != 0 || h == nullptr)
        return CKR_FUNCTION_FAILED;
    p11_public_values values;
    const bool rsa = p11_card_public_values(h, P11_CONTAINER_RSA, &values);
    const bool sm2 = !rsa && p11_card_public_values(h, P11_CONTAINER_SM2, &values);
    k->TQToken_CloseKey(h);
    if (!rsa && !sm2)
        return CKR_FUNCTION_FAILED;
    p11_token_key key = {};
    key.container_type = sm2 ? P11_CONTAINER_SM2 : P11_CONTAINER_RSA;
    key.key_index = index;
    key.name = "";
    key.name_len = 1;
    Attrs a;
    a.add(CKA_CLASS, &kPrivateKey, sizeof kPrivateKey);
    a.add(CKA_KEY_TYPE, sm2 ? &kSm2 : &kRsa, sizeof kRsa);
    a.flag(CKA_TOKEN, true);
    a.flag(CKA_PRIVATE, true);
    a.flag(CKA_SIGN, false);
    a.flag(CKA_DECRYPT, false);
    a.flag(CKA_SIGN_RECOVER, false);
    a.flag(CKA_UNWRAP, false);
    a.add(sm2 ? CKA_SM2_X : CKA_MODULUS, values.first, values.first_len);
    a.flag(CKA_EXTRACTABLE, false);
    a.flag(CKA_SENSITIVE, true);
    a.add(CKA_LABEL, nullptr, 0);
    a.add(CKA_ID, nullptr, 0);
    a.add(CKA_SUBJECT, nullptr, 0);
    a.flag(CKA_MODIFIABLE, false);
    a.flag(CKA_DERIVE, false);
    a.flag(CKA_LOCAL, false);
    a.add(sm2 ? CKA_SM2_Y : CKA_PUBLIC_EXPONENT, values.second, values.second_len);
    if (sm2)
        a.add(CKA_SM2_CURVE, kCurve, sizeof kCurve - 1);
    return listLoaded(sess, slot, &key, &a);
}
}  // namespace

void list_pairs_out_of_containers(obj_session* sess, CK_SLOT_ID slot, const CK_ATTRIBUTE* tmpl,
                                  CK_ULONG count)
{
    const p11_token_kernel* k = p11_kernel();
    if (sess == nullptr || sess->device == nullptr || k == nullptr ||
        g_outListed->count(slot) != 0 || !mayMatchPairsOut(sess, tmpl, count))
        return;
    unsigned long mask = 0;
    if (k->TQToken_ListKeyPairsOutOfContainers(sess->device, &mask) != 0)
        return;  // asked again at the next search
    g_outListed->insert(slot);
    for (CK_ULONG index = P11_KEY_INDEX_MIN; index <= P11_KEY_INDEX_MAX; ++index)
        if ((mask >> index) & 1UL)
            listPairOut(sess, slot, index);
}

void refresh_token_objects(obj_session* sess, CK_SLOT_ID slot)
{
    // Every answer is taken before any object is dropped; the two keys of a
    // pair share one, but for a public key gone: its private key may stand
    // alone still (another process destroyed the public key).
    struct Asked
    {
        p11_object* obj;
        p11_identity id;
        p11_held held;
    };
    std::vector<Asked> asked;
    for (p11_object* o : onKey(slot))
    {
        Asked a{o, {}, P11_HELD};
        if (!p11_identity_of(o, &a.id))
            continue;
        const Asked* twin = nullptr;
        for (const Asked& b : asked)
            if (twin == nullptr && p11_identity_same_pair(a.id, b.id) &&
                !(b.id.cls != CKO_PRIVATE_KEY && b.held == P11_GONE))
                twin = &b;
        a.held = twin != nullptr ? twin->held : object_mgr_token_held(sess, o);
        asked.push_back(std::move(a));
    }
    for (const Asked& a : asked)
        if (p11_not_held(a.held))
            object_mgr_drop(a.obj);
}

CK_RV load_token_objects(obj_session* sess, void* device, CK_SLOT_ID slot, CK_ULONG)
{
    const p11_token_kernel* k = p11_kernel();
    if (sess == nullptr || k == nullptr)
        return CKR_FUNCTION_FAILED;
    if (sess->device == nullptr)
        sess->device = device;
    // What the session holds is what this read finds.
    p11_holdings_drop(sess);
    g_outListed->erase(slot);
    const std::vector<p11_object*> before = onKey(slot);
    SeenDuringLoad seen;
    unsigned long index = 0;
    for (;;)
    {
        void* container = nullptr;
        const unsigned long at = index;
        unsigned long rc = k->TQToken_EnumContainer(device, 0xFF, &index, &container);
        p11_log("TQToken_EnumContainer() dwStartIndex=%d, dwRet=%lx", static_cast<int>(at), rc);
        if (rc == TQ_ERROR_NO_CONTAINER)
        {
            // The whole key was read: what it no longer holds (another
            // process removed or replaced it) goes with its handles. A
            // refused read lists no containers: each object missed is looked
            // up once more, and one the key could not answer for stays.
            std::vector<p11_object*> gone;
            for (p11_object* o : before)
                if (!seen.Seen(o) && p11_not_held(object_mgr_token_held(sess, o)))
                    gone.push_back(o);
            for (p11_object* o : gone)
                object_mgr_drop(o);
            return CKR_OK;
        }
        if (rc != 0)
            return CKR_FUNCTION_FAILED;
        // The kernel's manager owns the handle: it is not closed here.
        char name[260];
        unsigned long n = sizeof name;
        if (k->TQToken_GetContainerAttr(container, P11_CATTR_NAME,
                                        reinterpret_cast<unsigned char*>(name), &n) != 0 ||
            n == 0 || n > sizeof name || name[n - 1] != '\0' || strlen(name) + 1 != n)
            continue;
        for (CK_ULONG role : {P11_KEYSPEC_EXCHANGE, P11_KEYSPEC_SIGNATURE})
            loadRole(sess, device, slot, container, name, n, role);
    }
}

void load_token_objects_release()
{
    std::set<CK_SLOT_ID>().swap(*g_outListed);
}
