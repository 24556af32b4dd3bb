// The SSL 3.0 key schedule: pre-master secret, master secret and key block.
#include <cstring>
#include <vector>

#include "TQSecret.h"
#include "digest/DigestMgr.h"
#include "obj_mgr/ObjMgr.h"
#include "obj_mgr/ObjMgrState.h"
#include "object/RuleDispatch.h"
#include "ssl3/Ssl3.h"

namespace
{
// Pre-master and master secrets share this length. ssl3_sha_then_md5 takes no secret length and
// reads this many bytes, so baseSecret has to enforce it first.
const CK_ULONG kSecretLen = 48;
// 26 blocks of 16 bytes, one for each label letter from 'A' to 'Z'; block() has label room for
// exactly that many.
const CK_ULONG kKeyBlockMax = 416;

// The hash of the parts in order, through a digest context of its own.
struct Part
{
    // Borrowed, not copied; it may be null when n is 0, since hashParts skips empty parts.
    const CK_BYTE* p;
    CK_ULONG n;
};

// On entry *out_len is the room in out, on return the hash length. The context lives only inside
// this call, so the running digest of a session is not disturbed.
CK_RV hashParts(obj_session* sess, CK_MECHANISM_TYPE hash, const Part* parts, size_t count,
                CK_BYTE* out, CK_ULONG* out_len)
{
    digest_context ctx;
    // Zeroed first because the cleanup below runs even when the init fails.
    memset(&ctx, 0, sizeof ctx);
    CK_MECHANISM m = {hash, nullptr, 0};
    CK_RV rv = digest_mgr_init(sess, &ctx, &m);
    // The first failing update ends the loop, and its code is what the caller gets.
    for (size_t i = 0; rv == CKR_OK && i < count; ++i)
        if (parts[i].n > 0)
            rv = digest_mgr_digest_update(sess, &ctx, parts[i].p, parts[i].n);
    if (rv == CKR_OK)
        rv = digest_mgr_digest_final(sess, CK_FALSE, &ctx, out, out_len);
    digest_mgr_cleanup(&ctx);
    return rv;
}

bool valueOf(const p11_object* obj, CK_ATTRIBUTE_TYPE type, attr_entry** e)
{
    return obj != nullptr && template_attribute_find(obj->tmpl, type, e);
}

// The base key's 48-byte secret; a key that may not derive gives none.
CK_RV baseSecret(const obj_session* sess, CK_OBJECT_HANDLE base, p11_object** obj,
                 const CK_BYTE** secret)
{
    // Every lookup failure is reported as a bad key handle, whatever code the object manager gave.
    if (object_mgr_find_for_session(sess, base, obj) != CKR_OK || *obj == nullptr)
        return CKR_KEY_HANDLE_INVALID;
    CK_BBOOL derive = CK_FALSE;
    // A missing CKA_DERIVE counts as FALSE.
    if (!template_get_bool((*obj)->tmpl, CKA_DERIVE, &derive) || derive != CK_TRUE)
        return CKR_KEY_FUNCTION_NOT_PERMITTED;
    attr_entry* v = nullptr;
    // On success the secret points into the base object's own attribute, so it must not be freed
    // and is usable only while that object keeps its value.
    if (!valueOf(*obj, CKA_VALUE, &v) || v->ulValueLen != kSecretLen)
        return CKR_FUNCTION_FAILED;
    *secret = static_cast<const CK_BYTE*>(v->pValue);
    return CKR_OK;
}

// A flag the object must hold.
bool flagOf(const p11_object* obj, CK_ATTRIBUTE_TYPE type, CK_BBOOL* v)
{
    return template_get_bool(obj->tmpl, type, v);
}

// CKA_ALWAYS_SENSITIVE and CKA_NEVER_EXTRACTABLE of a derived key: FALSE
// when the base key's is FALSE, else from the new key's CKA_SENSITIVE and
// CKA_EXTRACTABLE.
CK_RV history(const p11_object* base, p11_object* obj)
{
    // All four flags must be present, or the derivation fails. With a base that was never
    // extractable, a new key with CKA_EXTRACTABLE FALSE gets CKA_NEVER_EXTRACTABLE TRUE; with an
    // extractable new key, or a base already marked FALSE, it gets FALSE.
    CK_BBOOL baseAlways = 0, baseNever = 0, sensitive = 0, extractable = 0;
    if (!flagOf(base, CKA_ALWAYS_SENSITIVE, &baseAlways) ||
        !flagOf(base, CKA_NEVER_EXTRACTABLE, &baseNever) ||
        !flagOf(obj, CKA_SENSITIVE, &sensitive) || !flagOf(obj, CKA_EXTRACTABLE, &extractable))
        return CKR_FUNCTION_FAILED;
    const CK_BBOOL always = baseAlways == CK_FALSE ? CK_FALSE : sensitive;
    const CK_BBOOL never =
        baseNever == CK_FALSE ? CK_FALSE : (extractable == CK_FALSE ? CK_TRUE : CK_FALSE);
    CK_RV rv = template_set_bool(obj->tmpl, CKA_ALWAYS_SENSITIVE, always);
    if (rv == CKR_OK)
        rv = template_set_bool(obj->tmpl, CKA_NEVER_EXTRACTABLE, never);
    return rv;
}

bool ulongOf(const CK_ATTRIBUTE& a, CK_ULONG* v)
{
    if (a.pValue == nullptr || a.ulValueLen != sizeof(CK_ULONG))
        return false;
    // Copied by bytes because the caller's pointer need not be aligned for a CK_ULONG.
    memcpy(v, a.pValue, sizeof *v);
    return true;
}

bool boolOf(const CK_ATTRIBUTE& a, CK_BBOOL* v)
{
    // Only the first byte counts, and any non-zero value becomes CK_TRUE, so the result can be
    // compared directly with a stored flag.
    if (a.pValue == nullptr || a.ulValueLen < 1)
        return false;
    *v = *static_cast<const CK_BYTE*>(a.pValue) != 0 ? CK_TRUE : CK_FALSE;
    return true;
}

// The random fields of the parameters: a null pointer needs a length of 0.
bool randomsGiven(const CK_SSL3_RANDOM_DATA& r)
{
    return (r.pClientRandom != nullptr || r.ulClientRandomLen == 0) &&
           (r.pServerRandom != nullptr || r.ulServerRandomLen == 0);
}

// B(label) for label i: i + 1 copies of 'A' + i.
CK_RV block(obj_session* sess, const CK_BYTE* secret, const CK_BYTE* r1, CK_ULONG r1_len,
            const CK_BYTE* r2, CK_ULONG r2_len, CK_ULONG i, CK_BYTE out[16])
{
    // Room for i up to 25: i = 0 gives "A", i = 1 "BB", i = 2 "CCC". Callers keep i in range
    // through kKeyBlockMax or a fixed count.
    CK_BYTE label[26];
    memset(label, static_cast<int>('A' + i), i + 1);
    return ssl3_sha_then_md5(sess, secret, r1, r1_len, r2, r2_len, label, i + 1, out);
}

// A derived secret key: the defaults and the caller's attributes but
// CKA_VALUE, CKA_KEY_TYPE and CKA_VALUE_LEN, then its value.
struct NewKey
{
    // Null means there is no key here, which is how dropKeys tells finished entries from the rest.
    p11_object* obj = nullptr;
    CK_OBJECT_HANDLE handle = 0;
};

// With mac set the result is a generic secret that signs and verifies, and type is ignored;
// otherwise it is a write key of the given type that encrypts and decrypts. On failure out->obj
// ends up null, so the caller has nothing of this key to release.
CK_RV makeKey(obj_session* sess, const p11_object* base, const CK_ATTRIBUTE* tmpl, CK_ULONG count,
              bool mac, CK_KEY_TYPE type, const CK_BYTE* value, CK_ULONG len, NewKey* out)
{
    // The attribute list holds pointers to these two values rather than copies, so they must live
    // as long as the list is in use.
    static const CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    const CK_BBOOL* on = mac ? &yes : &no;
    const CK_BBOOL* off = mac ? &no : &yes;
    std::vector<CK_ATTRIBUTE> a = {
        {CKA_SIGN, const_cast<CK_BBOOL*>(on), 1},     {CKA_VERIFY, const_cast<CK_BBOOL*>(on), 1},
        {CKA_ENCRYPT, const_cast<CK_BBOOL*>(off), 1}, {CKA_DECRYPT, const_cast<CK_BBOOL*>(off), 1},
        {CKA_DERIVE, const_cast<CK_BBOOL*>(&yes), 1}, {CKA_WRAP, const_cast<CK_BBOOL*>(&no), 1},
        {CKA_UNWRAP, const_cast<CK_BBOOL*>(&no), 1}};
    // A template silent on them gives the keys the base key's protection
    // (one that names them must agree with it, ssl3_key_and_mac_derive).
    CK_BBOOL baseSensitive = CK_FALSE, baseExtractable = CK_FALSE;
    if (!flagOf(base, CKA_SENSITIVE, &baseSensitive) ||
        !flagOf(base, CKA_EXTRACTABLE, &baseExtractable))
        return CKR_FUNCTION_FAILED;
    const CK_BBOOL* inherited[] = {baseSensitive ? &yes : &no, baseExtractable ? &yes : &no};
    const CK_ATTRIBUTE_TYPE protection[] = {CKA_SENSITIVE, CKA_EXTRACTABLE};
    // A default is added only for a flag the caller left out, so neither flag is listed twice on
    // account of the default.
    for (int f = 0; f < 2; ++f)
    {
        bool named = false;
        for (CK_ULONG i = 0; i < count && !named; ++i)
            named = tmpl[i].type == protection[f];
        if (!named)
            a.push_back({protection[f], const_cast<CK_BBOOL*>(inherited[f]), 1});
    }
    // The three skipped attributes describe the value and type, which are set from the key block
    // and keyType; the same caller template serves MAC secrets and write keys, so its key type
    // cannot apply to both.
    for (CK_ULONG i = 0; i < count; ++i)
        if (tmpl[i].type != CKA_VALUE && tmpl[i].type != CKA_KEY_TYPE &&
            tmpl[i].type != CKA_VALUE_LEN)
            a.push_back(tmpl[i]);
    const CK_KEY_TYPE keyType = mac ? CKK_GENERIC_SECRET : type;
    CK_RV rv = object_mgr_create_skel(sess, a.data(), a.size(), MODE_DERIVE, CKO_SECRET_KEY,
                                      keyType, &out->obj);
    if (rv != CKR_OK)
        return rv;
    attr_entry* v = nullptr;
    rv = build_attribute(CKA_VALUE, value, len, &v);
    // Only a write key's value is validated against its key type; a MAC secret goes in with
    // whatever length the MAC size gave.
    if (rv == CKR_OK && !mac)
        rv = template_validate_attribute(out->obj->tmpl, v, CKO_SECRET_KEY, keyType, MODE_CREATE);
    if (rv == CKR_OK)
    {
        // The template is treated as owner of the entry from here, even if the update fails.
        // Clearing v keeps the free below for an entry that failed validation.
        rv = template_update_attribute(out->obj->tmpl, v);
        v = nullptr;
    }
    free_attribute_wiped(v);
    // A MAC secret always records its length; a write key does so only when its type lies in 0x10
    // to 0x19.
    const bool withLength = mac || (keyType >= 0x10 && keyType <= 0x19);
    if (rv == CKR_OK && withLength)
    {
        attr_entry* l = nullptr;
        const CK_ULONG n = len;
        rv = build_attribute(CKA_VALUE_LEN, reinterpret_cast<const CK_BYTE*>(&n), sizeof n, &l);
        if (rv == CKR_OK && !mac)
            rv = template_validate_attribute(out->obj->tmpl, l, CKO_SECRET_KEY, keyType,
                                             MODE_DERIVE);
        // The same ownership rule as for the value: handed to the template, or freed here when it
        // never got that far.
        if (rv == CKR_OK)
            rv = template_update_attribute(out->obj->tmpl, l);
        else
            free_attribute_wiped(l);
    }
    // Runs after the skeleton is built, because it reads the new key's final CKA_SENSITIVE and
    // CKA_EXTRACTABLE.
    if (rv == CKR_OK)
        rv = history(base, out->obj);
    if (rv == CKR_OK)
    {
        rv = object_mgr_create_final(sess, out->obj, &out->handle);
        if (rv != CKR_OK)
            out->obj = nullptr;  // freed by the object manager
    }
    // Reached with an object only when a step before object_mgr_create_final failed; up to then
    // the object belongs to this function.
    if (rv != CKR_OK && out->obj != nullptr)
    {
        object_free(out->obj);
        out->obj = nullptr;
    }
    return rv;
}

// Undoes a partly made set of keys. These objects are already registered, so they go through the
// object manager and not through object_free.
void dropKeys(NewKey* keys, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (keys[i].obj != nullptr)
        {
            object_mgr_drop(keys[i].obj);
            keys[i] = NewKey();
        }
}
}  // namespace

CK_RV ssl3_sha_then_md5(obj_session* sess, const CK_BYTE* secret, const CK_BYTE* r1,
                        CK_ULONG r1_len, const CK_BYTE* r2, CK_ULONG r2_len, const CK_BYTE* label,
                        CK_ULONG label_len, CK_BYTE out[16])
{
    // Wiped storage for the inner hash, since it is derived from the secret.
    TQSecretArray<20> sha;
    CK_ULONG n = sha.size();
    // The label comes before the secret here, while the outer hash starts with the secret. The
    // order of r1 and r2 is the caller's choice and differs between the master secret and the key
    // block.
    const Part inner[] = {{label, label_len}, {secret, kSecretLen}, {r1, r1_len}, {r2, r2_len}};
    CK_RV rv = hashParts(sess, CKM_SHA_1, inner, 4, sha.data(), &n);
    if (rv != CKR_OK)
        return rv;
    const Part outer[] = {{secret, kSecretLen}, {sha.data(), n}};
    // The buffer is larger than an MD5 result, so only the 16 bytes that count are copied, and out
    // stays untouched on failure.
    TQSecretArray<20> md5;
    n = md5.size();
    rv = hashParts(sess, CKM_MD5, outer, 2, md5.data(), &n);
    if (rv == CKR_OK)
        memcpy(out, md5.data(), 16);
    return rv;
}

CK_RV ssl3_md5_only(obj_session* sess, const CK_BYTE* key, CK_ULONG key_len, const CK_BYTE* r1,
                    CK_ULONG r1_len, const CK_BYTE* r2, CK_ULONG r2_len, CK_BYTE out[16])
{
    // A null key becomes an empty part, which hashParts skips whatever key_len says. The export
    // IVs rely on this.
    const Part parts[] = {{key, key != nullptr ? key_len : 0}, {r1, r1_len}, {r2, r2_len}};
    TQSecretArray<20> md5;
    CK_ULONG n = md5.size();
    CK_RV rv = hashParts(sess, CKM_MD5, parts, 3, md5.data(), &n);
    if (rv == CKR_OK)
        memcpy(out, md5.data(), 16);
    return rv;
}

CK_RV ckm_ssl3_pre_master_key_gen(attr_template* tmpl, const CK_VERSION* version)
{
    if (tmpl == nullptr || version == nullptr)
        return CKR_FUNCTION_FAILED;
    TQSecretArray<kSecretLen> secret;
    // All 48 bytes are drawn first, then the version overwrites two of them, leaving 46 random.
    // Version 3.0 makes the value begin 03 00.
    if (rng_generate(secret.data(), secret.size()) != CKR_OK)
        return CKR_FUNCTION_FAILED;
    secret[0] = version->major;
    secret[1] = version->minor;
    // The attributes are set one by one, so a failure part way leaves the earlier ones in the
    // caller's template.
    CK_RV rv = template_set_value(tmpl, CKA_VALUE, secret.data(), secret.size());
    if (rv == CKR_OK)
        rv = template_set_ulong(tmpl, CKA_VALUE_LEN, kSecretLen);
    if (rv == CKR_OK)
        rv = template_set_ulong(tmpl, CKA_CLASS, CKO_SECRET_KEY);
    if (rv == CKR_OK)
        rv = template_set_bool(tmpl, CKA_LOCAL, CK_TRUE);
    if (rv == CKR_OK)
        rv = template_set_bool(tmpl, CKA_DERIVE, CK_TRUE);
    return rv;
}

CK_RV ssl3_master_key_derive(obj_session* sess, const CK_MECHANISM* mech, CK_OBJECT_HANDLE base,
                             const CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_OBJECT_HANDLE* handle)
{
    if (sess == nullptr || mech == nullptr || handle == nullptr || (tmpl == nullptr && count > 0))
        return CKR_FUNCTION_FAILED;
    if (mech->pParameter == nullptr ||
        mech->ulParameterLen != sizeof(CK_SSL3_MASTER_KEY_DERIVE_PARAMS))
        return CKR_MECHANISM_PARAM_INVALID;
    // A local copy avoids reading the structure through a possibly misaligned parameter pointer;
    // the random pointers inside still refer to the caller's memory.
    CK_SSL3_MASTER_KEY_DERIVE_PARAMS p;
    memcpy(&p, mech->pParameter, sizeof p);
    if (!randomsGiven(p.RandomInfo))
        return CKR_MECHANISM_PARAM_INVALID;
    p11_object* baseObj = nullptr;
    const CK_BYTE* pre = nullptr;
    CK_RV rv = baseSecret(sess, base, &baseObj, &pre);
    if (rv != CKR_OK)
        return rv;
    // These attributes may be left out, but if named they must match what is produced: a
    // CKA_VALUE_LEN of 16, for example, is refused. Checking here comes before any hashing or
    // object creation.
    for (CK_ULONG i = 0; i < count; ++i)
    {
        CK_ULONG v = 0;
        const CK_ATTRIBUTE& a = tmpl[i];
        if ((a.type == CKA_VALUE_LEN && (!ulongOf(a, &v) || v != kSecretLen)) ||
            (a.type == CKA_KEY_TYPE && (!ulongOf(a, &v) || v != CKK_GENERIC_SECRET)) ||
            (a.type == CKA_CLASS && (!ulongOf(a, &v) || v != CKO_SECRET_KEY)))
            return CKR_TEMPLATE_INCONSISTENT;
    }
    TQSecretArray<kSecretLen> master;
    // Three 16-byte blocks with labels "A", "BB" and "CCC" fill the 48 bytes at offsets 0, 16 and
    // 32. The client random goes first here; the key block uses the opposite order.
    for (CK_ULONG i = 0; i < 3 && rv == CKR_OK; ++i)
        rv = block(sess, pre, p.RandomInfo.pClientRandom, p.RandomInfo.ulClientRandomLen,
                   p.RandomInfo.pServerRandom, p.RandomInfo.ulServerRandomLen, i,
                   master.data() + 16 * i);
    if (rv != CKR_OK)
        return rv;
    p11_object* obj = nullptr;
    rv = object_mgr_create_skel(sess, tmpl, count, MODE_DERIVE, CKO_SECRET_KEY, CKK_GENERIC_SECRET,
                                &obj);
    if (rv != CKR_OK)
        return rv;
    rv = template_set_value(obj->tmpl, CKA_VALUE, master.data(), master.size());
    if (rv == CKR_OK)
        rv = template_set_ulong(obj->tmpl, CKA_VALUE_LEN, kSecretLen);
    // Needs the new object's own protection flags, so it follows the skeleton, and it must precede
    // the final step that registers the object.
    if (rv == CKR_OK)
        rv = history(baseObj, obj);
    if (rv != CKR_OK)
    {
        object_free(obj);
        return rv;
    }
    // From here the object manager owns the object and frees it on failure, so it is not freed
    // again here.
    return object_mgr_create_final(sess, obj, handle);
}

// Makes two MAC secrets and two write keys from one master secret, or none of them. Handles and
// IVs return through pReturnedKeyMaterial, which is written only after all four keys exist.
CK_RV ssl3_key_and_mac_derive(obj_session* sess, const CK_MECHANISM* mech, CK_OBJECT_HANDLE base,
                              const CK_ATTRIBUTE* tmpl, CK_ULONG count)
{
    if (sess == nullptr || mech == nullptr || (tmpl == nullptr && count > 0))
        return CKR_FUNCTION_FAILED;
    if (mech->pParameter == nullptr || mech->ulParameterLen != sizeof(CK_SSL3_KEY_MAT_PARAMS))
        return CKR_MECHANISM_PARAM_INVALID;
    CK_SSL3_KEY_MAT_PARAMS p;
    memcpy(&p, mech->pParameter, sizeof p);
    const CK_SSL3_RANDOM_DATA& r = p.RandomInfo;
    if (!randomsGiven(r) || p.pReturnedKeyMaterial == nullptr)
        return CKR_MECHANISM_PARAM_INVALID;
    p11_object* baseObj = nullptr;
    const CK_BYTE* master = nullptr;
    CK_RV rv = baseSecret(sess, base, &baseObj, &master);
    if (rv != CKR_OK)
        return rv;
    // The base key's protection, which the template may repeat but not change. All four flags must
    // be present on the base key.
    CK_BBOOL baseFlags[4];
    const CK_ATTRIBUTE_TYPE flagTypes[4] = {CKA_SENSITIVE, CKA_EXTRACTABLE, CKA_ALWAYS_SENSITIVE,
                                            CKA_NEVER_EXTRACTABLE};
    for (int i = 0; i < 4; ++i)
        if (!flagOf(baseObj, flagTypes[i], &baseFlags[i]))
            return CKR_FUNCTION_FAILED;
    // An export IV comes from a single 16-byte MD5 result, so 128 bits is its limit.
    if (p.bIsExport && p.ulIVSizeInBits > 128)
        return CKR_MECHANISM_PARAM_INVALID;

    // An empty template cannot name the key type, which is required.
    if (count == 0)
        return CKR_TEMPLATE_INCOMPLETE;
    bool hasType = false;
    CK_ULONG keyType = 0;
    for (CK_ULONG i = 0; i < count; ++i)
    {
        const CK_ATTRIBUTE& a = tmpl[i];
        CK_ULONG v = 0;
        CK_BBOOL b = 0;
        if (a.type == CKA_KEY_TYPE)
        {
            if (!ulongOf(a, &keyType))
                return CKR_TEMPLATE_INCONSISTENT;
            hasType = true;
        }
        else if (a.type == CKA_CLASS && (!ulongOf(a, &v) || v != CKO_SECRET_KEY))
            return CKR_TEMPLATE_INCONSISTENT;
        // Any of the four flags the caller names must equal the base key's, so a sensitive master
        // secret cannot yield a key whose template says CKA_SENSITIVE FALSE.
        for (int f = 0; f < 4; ++f)
            if (a.type == flagTypes[f] && (!boolOf(a, &b) || b != baseFlags[f]))
                return CKR_TEMPLATE_INCONSISTENT;
    }
    if (!hasType)
        return CKR_TEMPLATE_INCOMPLETE;

    // Sizes in bytes; any of them beyond the block's bound fails before
    // the sums could wrap.
    const CK_ULONG bound = 8 * kKeyBlockMax;
    if (p.ulMacSizeInBits > bound || p.ulKeySizeInBits > bound || p.ulIVSizeInBits > bound)
        return CKR_FUNCTION_FAILED;
    // Bit counts round up to whole bytes: 40 bits give 5 bytes, 41 give 6.
    const CK_ULONG M = (p.ulMacSizeInBits + 7) / 8, K = (p.ulKeySizeInBits + 7) / 8,
                   V = (p.ulIVSizeInBits + 7) / 8;
    // With a 128-bit MAC secret, 128-bit key and 64-bit IV, M = 16, K = 16 and V = 8, so need is
    // 32 + 32 + 16 = 80 bytes, or five blocks. Export IVs are not taken from the block and are
    // left out of the sum.
    const CK_ULONG need = 2 * M + 2 * K + (p.bIsExport ? 0 : 2 * V);
    if (need > kKeyBlockMax)
        return CKR_FUNCTION_FAILED;
    // An export key is cut from one MD5 result.
    if (p.bIsExport && K > 16)
        return CKR_MECHANISM_PARAM_INVALID;

    TQSecretArray<kKeyBlockMax> kb;
    // The server random goes first. Blocks are always written whole, so the last may run past
    // need; it still fits because kKeyBlockMax is a multiple of 16.
    for (CK_ULONG i = 0; 16 * i < need && rv == CKR_OK; ++i)
        rv = block(sess, master, r.pServerRandom, r.ulServerRandomLen, r.pClientRandom,
                   r.ulClientRandomLen, i, kb.data() + 16 * i);
    if (rv != CKR_OK)
        return rv;
    // The order of the cuts is fixed by the protocol: both MAC secrets, both keys, both IVs,
    // client before server. For the 80-byte case they start at 0, 16, 32, 48, 64 and 72.
    const CK_BYTE* clientMac = kb.data();
    const CK_BYTE* serverMac = clientMac + M;
    const CK_BYTE* clientKey = serverMac + M;
    const CK_BYTE* serverKey = clientKey + K;
    const CK_BYTE* clientIv = serverKey + K;
    const CK_BYTE* serverIv = clientIv + V;
    // Declared outside the branch because the key and IV pointers are redirected into them and
    // read later.
    TQSecretArray<16> expClientKey, expServerKey, expClientIv, expServerIv;
    if (p.bIsExport)
    {
        // The key block bytes are only input for an export key: they are hashed with both randoms,
        // client first for the client key and server first for the server key.
        rv = ssl3_md5_only(sess, clientKey, K, r.pClientRandom, r.ulClientRandomLen,
                           r.pServerRandom, r.ulServerRandomLen, expClientKey.data());
        if (rv == CKR_OK)
            rv = ssl3_md5_only(sess, serverKey, K, r.pServerRandom, r.ulServerRandomLen,
                               r.pClientRandom, r.ulClientRandomLen, expServerKey.data());
        // Export IVs hash the two randoms alone, without any secret, in the same swapped order for
        // the two sides.
        if (rv == CKR_OK && p.ulIVSizeInBits != 0)
            rv = ssl3_md5_only(sess, nullptr, 0, r.pClientRandom, r.ulClientRandomLen,
                               r.pServerRandom, r.ulServerRandomLen, expClientIv.data());
        if (rv == CKR_OK && p.ulIVSizeInBits != 0)
            rv = ssl3_md5_only(sess, nullptr, 0, r.pServerRandom, r.ulServerRandomLen,
                               r.pClientRandom, r.ulClientRandomLen, expServerIv.data());
        if (rv != CKR_OK)
            return rv;
        clientKey = expClientKey.data();
        serverKey = expServerKey.data();
        clientIv = expClientIv.data();
        serverIv = expServerIv.data();
    }

    // The positions are fixed: client MAC, server MAC, client key, server key. The handles below
    // are read by the same indexes.
    NewKey keys[4];
    rv = makeKey(sess, baseObj, tmpl, count, true, 0, clientMac, M, &keys[0]);
    if (rv == CKR_OK)
        rv = makeKey(sess, baseObj, tmpl, count, true, 0, serverMac, M, &keys[1]);
    if (rv == CKR_OK)
        rv = makeKey(sess, baseObj, tmpl, count, false, keyType, clientKey, K, &keys[2]);
    if (rv == CKR_OK)
        rv = makeKey(sess, baseObj, tmpl, count, false, keyType, serverKey, K, &keys[3]);
    // One failure drops the keys already made, so the caller is never left with part of a set.
    if (rv != CKR_OK)
    {
        dropKeys(keys, 4);
        return rv;
    }
    CK_SSL3_KEY_MAT_OUT* out = p.pReturnedKeyMaterial;
    out->hClientMacSecret = keys[0].handle;
    out->hServerMacSecret = keys[1].handle;
    out->hClientKey = keys[2].handle;
    out->hServerKey = keys[3].handle;
    if (p.ulIVSizeInBits != 0)
    {
        // Each IV buffer is optional, but one that is given must have room for V bytes, as no
        // length comes with it.
        if (out->pIVClient != nullptr)
            memcpy(out->pIVClient, clientIv, V);
        if (out->pIVServer != nullptr)
            memcpy(out->pIVServer, serverIv, V);
    }
    return CKR_OK;
}
