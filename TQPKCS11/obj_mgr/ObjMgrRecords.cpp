// The PKCS object-info records of the key's card key indexes: composed from
// a key object, merged into what the key holds, changed by C_SetAttributeValue
// and read back into the token objects of a container.
#include <cstdint>
#include <cstring>

#include "binding/TokenKernel.h"
#include "binding/TokenPin.h"
#include "obj_mgr/ObjMgrToken.h"

const CK_ATTRIBUTE_TYPE p11_usage_bits[18] = {CKA_MODIFIABLE,
                                              CKA_TRUSTED,
                                              CKA_DERIVE,
                                              CKA_LOCAL,
                                              CKA_ENCRYPT,
                                              CKA_VERIFY,
                                              CKA_VERIFY_RECOVER,
                                              CKA_WRAP,
                                              CKA_SENSITIVE,
                                              CKA_DECRYPT,
                                              CKA_SIGN,
                                              CKA_SIGN_RECOVER,
                                              CKA_UNWRAP,
                                              CKA_EXTRACTABLE,
                                              CKA_ALWAYS_SENSITIVE,
                                              CKA_NEVER_EXTRACTABLE,
                                              CKA_WRAP_WITH_TRUSTED,
                                              CKA_ALWAYS_AUTHENTICATE};

namespace
{
const CK_ULONG kUsageCount = sizeof p11_usage_bits / sizeof p11_usage_bits[0];

int bitOf(CK_ATTRIBUTE_TYPE type)
{
    for (CK_ULONG i = 0; i < kUsageCount; ++i)
        if (p11_usage_bits[i] == type)
            return static_cast<int>(i);
    return -1;
}

uint64_t usageOf(const CK_BYTE* record)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | record[P11_RECORD_USAGE_AT + i];
    return v;
}

void putUsage(CK_BYTE* record, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        record[P11_RECORD_USAGE_AT + i] = static_cast<CK_BYTE>(v >> (8 * i));
}

CK_ULONG storedIdLen(const CK_BYTE* record)
{
    const void* nul = memchr(record, 0, P11_RECORD_ID_LEN);
    return nul != nullptr ? static_cast<CK_ULONG>(static_cast<const CK_BYTE*>(nul) - record)
                          : P11_RECORD_ID_LEN;
}

// The stored ID counts when it is not empty and holds "#1" or "#2".
bool storedIdCounts(const CK_BYTE* record)
{
    const CK_ULONG n = storedIdLen(record);
    for (CK_ULONG i = 0; i + 1 < n; ++i)
        if (record[i] == '#' && (record[i + 1] == '1' || record[i + 1] == '2'))
            return true;
    return false;
}

CK_ULONG storedSubjectLen(const CK_BYTE* record)
{
    CK_ULONG n = P11_RECORD_ID_LEN;
    while (n > 0 && record[P11_RECORD_SUBJECT_AT + n - 1] == 0)
        --n;
    return n;
}

bool validIndex(CK_ULONG index)
{
    return index >= 1 && index <= 31;
}

// The public key's own flags (the first two set only for the value 1).
const CK_ATTRIBUTE_TYPE kPubExact[] = {CKA_MODIFIABLE, CKA_TRUSTED};
const CK_ATTRIBUTE_TYPE kPubFlags[] = {CKA_DERIVE,           CKA_LOCAL, CKA_ENCRYPT,
                                       CKA_VERIFY,           CKA_WRAP,  CKA_VERIFY_RECOVER,
                                       CKA_WRAP_WITH_TRUSTED};

// A record that only its private key wrote (a host that wrote the private
// key alone, a pair made on the key) holds none of the bits that only a
// public key writes: they were never given, and the public key keeps the
// flags of its role.
bool publicUsageSet(const CK_BYTE* record)
{
    const uint64_t publicBits = (1ULL << bitOf(CKA_TRUSTED)) | (1ULL << bitOf(CKA_ENCRYPT)) |
                                (1ULL << bitOf(CKA_VERIFY)) | (1ULL << bitOf(CKA_VERIFY_RECOVER)) |
                                (1ULL << bitOf(CKA_WRAP)) | (1ULL << bitOf(CKA_WRAP_WITH_TRUSTED));
    return !p11_record_usage_unset(record) && (usageOf(record) & publicBits) != 0;
}
}  // namespace

bool p11_record_usage_unset(const CK_BYTE record[P11_RECORD_LEN])
{
    const uint64_t v = usageOf(record);
    // Never written (the key's file starts zeroed) or erased with its
    // container: no usage at all.
    return (v & 0xFFFFFFFFULL) == 0xFFFFFFFFULL || v == 0;
}

CK_RV p11_record_read(void* device, CK_ULONG index, CK_BYTE record[P11_RECORD_LEN])
{
    const p11_token_kernel* k = p11_kernel();
    if (k == nullptr || device == nullptr || !validIndex(index))
        return CKR_FUNCTION_FAILED;
    unsigned long n = P11_RECORD_LEN;
    if (k->TQToken_GetPKCSObjectInfo(device, index, record, &n) != 0 || n != P11_RECORD_LEN)
        return CKR_FUNCTION_FAILED;
    return CKR_OK;
}

CK_RV p11_record_write(void* device, CK_ULONG index, const CK_BYTE record[P11_RECORD_LEN])
{
    const p11_token_kernel* k = p11_kernel();
    if (k == nullptr || k->TQToken_SetPKCSObjectInfo == nullptr || device == nullptr ||
        !validIndex(index))
        return CKR_FUNCTION_FAILED;
    return k->TQToken_SetPKCSObjectInfo(device, index, record, P11_RECORD_LEN) == 0
               ? CKR_OK
               : CKR_FUNCTION_FAILED;
}

namespace
{
CK_RV writeRecord(void* device, CK_ULONG index, const CK_BYTE* record)
{
    return p11_record_write(device, index, record);
}

// The ID and subject fields and the usage bits of the attributes given, over
// a zeroed record. exact: attributes that set their bit only for the value 1.
void compose(const p11_object* obj, const CK_ATTRIBUTE_TYPE* flags, CK_ULONG count,
             const CK_ATTRIBUTE_TYPE* exact, CK_ULONG exactCount, CK_BYTE* record)
{
    memset(record, 0, P11_RECORD_LEN);
    attr_entry* e = nullptr;
    if (template_attribute_find(obj->tmpl, CKA_ID, &e) && e->ulValueLen >= 1 &&
        e->ulValueLen <= P11_RECORD_ID_LEN)
        memcpy(record, e->pValue, e->ulValueLen);
    if (template_attribute_find(obj->tmpl, CKA_SUBJECT, &e) && e->ulValueLen >= 1 &&
        e->ulValueLen <= P11_RECORD_ID_LEN)
        memcpy(record + P11_RECORD_SUBJECT_AT, e->pValue, e->ulValueLen);
    uint64_t usage = 0;
    for (CK_ULONG i = 0; i < count + exactCount; ++i)
    {
        const bool isExact = i < exactCount;
        const CK_ATTRIBUTE_TYPE type = isExact ? exact[i] : flags[i - exactCount];
        CK_BBOOL v = CK_FALSE;
        if (!template_get_bool(obj->tmpl, type, &v))
            continue;
        if (isExact ? v == 1 : v != 0)
            usage |= 1ULL << bitOf(type);
    }
    putUsage(record, usage);
}

// The device, the current record and the PIN, as every writer of a
// composed record needs them. A record is written within the write of its
// key, whose own PIN rule let it through: the key's PIN state stands for
// the PIN, and only a state gone since (another process's wrong PIN, a
// reset) asks for it.
CK_RV readForWriting(obj_session* sess, const p11_object* obj, CK_BYTE* current)
{
    if (sess == nullptr || obj == nullptr || sess->device == nullptr)
        return CKR_FUNCTION_FAILED;
    if (p11_record_read(sess->device, obj->key_index, current) != CKR_OK)
        return CKR_FUNCTION_FAILED;
    return p11_assure_user_pin(sess->device) == 0 ? CKR_OK : CKR_FUNCTION_FAILED;
}
}  // namespace

CK_RV object_mgr_save_PriKeyObject(obj_session* sess, const p11_object* obj)
{
    static const CK_ATTRIBUTE_TYPE exact[] = {CKA_MODIFIABLE};
    static const CK_ATTRIBUTE_TYPE flags[] = {CKA_DERIVE,
                                              CKA_LOCAL,
                                              CKA_SENSITIVE,
                                              CKA_DECRYPT,
                                              CKA_SIGN,
                                              CKA_SIGN_RECOVER,
                                              CKA_UNWRAP,
                                              CKA_EXTRACTABLE,
                                              CKA_ALWAYS_SENSITIVE,
                                              CKA_NEVER_EXTRACTABLE,
                                              CKA_ALWAYS_AUTHENTICATE};
    CK_BYTE current[P11_RECORD_LEN], record[P11_RECORD_LEN];
    CK_RV rv = readForWriting(sess, obj, current);
    if (rv != CKR_OK)
        return rv;
    compose(obj, flags, sizeof flags / sizeof flags[0], exact, 1, record);
    return writeRecord(sess->device, obj->key_index, record);
}

CK_RV object_mgr_save_PubKeyObject(obj_session* sess, const p11_object* obj)
{
    CK_BYTE current[P11_RECORD_LEN], record[P11_RECORD_LEN];
    CK_RV rv = readForWriting(sess, obj, current);
    if (rv != CKR_OK)
        return rv;
    compose(obj, kPubFlags, sizeof kPubFlags / sizeof kPubFlags[0], kPubExact, 2, record);
    // Merged: a new ID or subject replaces the stored one, a usage bit once
    // set stays set (and an unset word stays unset).
    if (record[0] != 0 && memcmp(record, current, P11_RECORD_ID_LEN) != 0)
        memcpy(current, record, P11_RECORD_ID_LEN);
    if (storedSubjectLen(record) != 0 &&
        memcmp(record + P11_RECORD_SUBJECT_AT, current + P11_RECORD_SUBJECT_AT,
               P11_RECORD_ID_LEN) != 0)
        memcpy(current + P11_RECORD_SUBJECT_AT, record + P11_RECORD_SUBJECT_AT, P11_RECORD_ID_LEN);
    putUsage(current, usageOf(current) | usageOf(record));
    return writeRecord(sess->device, obj->key_index, current);
}

namespace
{
bool changesUsage(const CK_ATTRIBUTE* array, CK_ULONG count)
{
    for (CK_ULONG i = 0; i < count; ++i)
        if (array[i].pValue != nullptr && array[i].ulValueLen > 0 && bitOf(array[i].type) >= 0)
            return true;
    return false;
}

// pub: the public key changed, or null. The usage word of a record that
// holds none of its bits yet is first filled from all its flags, so that a
// single flag written there does not make the others read as FALSE.
CK_RV updateRecord(obj_session* sess, CK_ULONG index, const CK_ATTRIBUTE* array, CK_ULONG count,
                   const p11_object* pub)
{
    if (sess == nullptr || sess->device == nullptr || (array == nullptr && count > 0))
        return CKR_FUNCTION_FAILED;
    CK_BYTE record[P11_RECORD_LEN];
    if (p11_record_read(sess->device, index, record) != CKR_OK)
        return CKR_FUNCTION_FAILED;
    uint64_t usage = usageOf(record);
    if (pub != nullptr && !publicUsageSet(record) && changesUsage(array, count))
    {
        CK_BYTE own[P11_RECORD_LEN];
        compose(pub, kPubFlags, sizeof kPubFlags / sizeof kPubFlags[0], kPubExact, 2, own);
        usage = (p11_record_usage_unset(record) ? 0 : usage) | usageOf(own);
    }
    for (CK_ULONG i = 0; i < count; ++i)
    {
        const CK_ATTRIBUTE& a = array[i];
        if (a.pValue == nullptr && a.ulValueLen > 0)
            continue;
        if (a.type == CKA_ID || a.type == CKA_SUBJECT)
        {
            CK_BYTE* field = record + (a.type == CKA_ID ? 0 : P11_RECORD_SUBJECT_AT);
            const CK_ULONG n = a.ulValueLen < P11_RECORD_ID_LEN ? a.ulValueLen : P11_RECORD_ID_LEN;
            memset(field, 0, P11_RECORD_ID_LEN);
            if (n > 0)
                memcpy(field, a.pValue, n);
            continue;
        }
        const int bit = bitOf(a.type);
        if (bit < 0 || a.ulValueLen == 0)
            continue;
        if (*static_cast<const CK_BYTE*>(a.pValue) != 0)
            usage |= 1ULL << bit;
        else
            usage &= ~(1ULL << bit);
    }
    putUsage(record, usage);
    return writeRecord(sess->device, index, record);
}
}  // namespace

CK_RV object_mgr_update_key_attribute_value(obj_session* sess, CK_ULONG index, CK_ULONG,
                                            const CK_ATTRIBUTE* array, CK_ULONG count)
{
    return updateRecord(sess, index, array, count, nullptr);
}

CK_RV object_mgr_update_key_record(obj_session* sess, const p11_object* obj,
                                   const CK_ATTRIBUTE* array, CK_ULONG count)
{
    if (obj == nullptr)
        return CKR_FUNCTION_FAILED;
    return updateRecord(sess, obj->key_index, array, count,
                        object_is_publicKey_object(obj) ? obj : nullptr);
}

CK_RV p11_record_apply(const CK_BYTE record[P11_RECORD_LEN], bool key, CK_ATTRIBUTE* array,
                       CK_ULONG count)
{
    if (array == nullptr && count > 0)
        return CKR_FUNCTION_FAILED;
    const bool idCounts = storedIdCounts(record);
    const uint64_t usage = usageOf(record);
    const bool usageSet = publicUsageSet(record);
    for (CK_ULONG i = 0; i < count; ++i)
    {
        CK_ATTRIBUTE& a = array[i];
        if (a.pValue == nullptr)
            continue;
        if (a.type == CKA_ID && idCounts)
        {
            const CK_ULONG n = storedIdLen(record);
            if (a.ulValueLen >= n)
            {
                memcpy(a.pValue, record, n);
                a.ulValueLen = n;
            }
            continue;
        }
        if (!key)
            continue;
        if (a.type == CKA_SUBJECT)
        {
            const CK_ULONG n = storedSubjectLen(record);
            if (n > 0 && a.ulValueLen >= n)
            {
                memcpy(a.pValue, record + P11_RECORD_SUBJECT_AT, n);
                a.ulValueLen = n;
            }
            continue;
        }
        const int bit = bitOf(a.type);
        if (bit >= 0 && usageSet && a.ulValueLen >= 1)
        {
            *static_cast<CK_BYTE*>(a.pValue) = (usage >> bit) & 1 ? CK_TRUE : CK_FALSE;
            a.ulValueLen = 1;
        }
    }
    return CKR_OK;
}

CK_RV object_mgr_load_Key_attribute_value(obj_session* sess, CK_ULONG index, CK_ULONG,
                                          CK_ATTRIBUTE* array, CK_ULONG count)
{
    CK_BYTE record[P11_RECORD_LEN];
    if (sess == nullptr || p11_record_read(sess->device, index, record) != CKR_OK)
        return CKR_FUNCTION_FAILED;
    return p11_record_apply(record, true, array, count);
}

CK_RV object_mgr_load_cert_attribute_value(obj_session* sess, CK_ULONG index, CK_ATTRIBUTE* array,
                                           CK_ULONG count)
{
    CK_BYTE record[P11_RECORD_LEN];
    if (sess == nullptr || p11_record_read(sess->device, index, record) != CKR_OK)
        return CKR_FUNCTION_FAILED;
    return p11_record_apply(record, false, array, count);
}
