/*
 * Generates key pairs, encrypts, decrypts, signs, verifies and hashes through the bound kernel
 * table. An operation on a stored key opens its card key for that one call, while signing can use
 * a held key opened earlier; a public key without a container goes to the host functions instead.
 * Handles belong to a KeyHandle or a p11_held_key, and both close through the table, so they have
 * to go before the kernel is unbound. SM2 signatures work on e, which is built from Z and the
 * message. Generation takes its choices from the templates and writes the public values back into
 * them.
 */
#include "binding/TokenKeyPair.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "TQAlgIds.h"
#include "TQKeyBlobs.h"
#include "TQResultCodes.h"
#include "binding/HostPublicKey.h"
#include "binding/TokenContainer.h"
#include "binding/TokenKernel.h"
#include "binding/TokenPin.h"
#include "sm2.h"
#include "util/P11Log.h"

namespace
{
const unsigned long kHashSm3 = TQ_ALG_SM3;
// Room for the public key structure of either algorithm.
const unsigned long kBlobRoom = 1024;

// A kernel key handle closed at the end of its scope.
class KeyHandle
{
public:
    KeyHandle() = default;
    ~KeyHandle() { reset(); }
    KeyHandle(const KeyHandle&) = delete;
    KeyHandle& operator=(const KeyHandle&) = delete;
    // The slot the kernel fills. A handle already in it is not closed, so reset comes first when
    // the object is used a second time, as in the retry of generate_key_pair.
    void** out() { return &m_h; }
    void* get() const { return m_h; }
    // Gives up ownership without closing; whoever takes the handle has to close it.
    void* release()
    {
        void* h = m_h;
        m_h = nullptr;
        return h;
    }
    void reset()
    {
        const p11_token_kernel* k = p11_kernel();
        // Once the table is unbound there is no close call left, and the handle is just forgotten.
        if (m_h != nullptr && k != nullptr)
            k->TQToken_CloseKey(m_h);
        m_h = nullptr;
    }

private:
    void* m_h = nullptr;
};

void* deviceOf(const obj_session* sess)
{
    return sess != nullptr ? sess->device : nullptr;
}

// a, b, xG and yG of the SM2 curve, 32 bytes each.
struct CurveConstants
{
    CK_BYTE bytes[128];
    bool ok;
    CurveConstants() : bytes(), ok(false)
    {
        mbedtls_ecp_group grp;
        mbedtls_ecp_group_init(&grp);
        const mbedtls_mpi* parts[4] = {&grp.A, &grp.B, &grp.G.X, &grp.G.Y};
        // ok turns false at the first step that fails and the loop ends there; sm2Z tests it
        // before it builds its input.
        ok = sm2_ecp_group_load(&grp) == 0;
        // Each value is written big-endian and padded with zeros on the left to 32 bytes, so a
        // short number keeps its place: a at 0, b at 32, xG at 64, yG at 96.
        for (int i = 0; ok && i < 4; ++i)
            ok = mbedtls_mpi_write_binary(parts[i], bytes + 32 * i, 32) == 0;
        mbedtls_ecp_group_free(&grp);
    }
};

const CurveConstants& curve()
{
    // Built at the first call, once even when several threads arrive together, and kept from then
    // on; a failed load is kept as well and not tried again.
    static const CurveConstants c;
    return c;
}

// The key's public point, X and Y of 32 bytes, from its _SM2PUBLICKEYBLOB.
bool sm2Point(void* key, CK_BYTE x[32], CK_BYTE y[32])
{
    const p11_token_kernel* k = p11_kernel();
    _SM2PUBLICKEYBLOB blob;
    unsigned long n = sizeof blob;
    // A blob of another length is refused, so no coordinate is taken from a structure the kernel
    // filled in part.
    if (k->TQToken_GetKeyAttr(key, nullptr, P11_KATTR_VALUE,
                              reinterpret_cast<unsigned char*>(&blob), &n) != 0 ||
        n != sizeof blob)
        return false;
    // Each coordinate stands at the right end of its field, so the copy skips the padding in front
    // of it.
    memcpy(x, blob.XCoordinate + TQ_SM2_FIELD_LEN - TQ_SM2_COORD_LEN, TQ_SM2_COORD_LEN);
    memcpy(y, blob.YCoordinate + TQ_SM2_FIELD_LEN - TQ_SM2_COORD_LEN, TQ_SM2_COORD_LEN);
    return true;
}

// Z of the key's public point, digested by the kernel.
CK_RV sm2Z(void* device, void* key, CK_BYTE z[32])
{
    const p11_token_kernel* k = p11_kernel();
    CK_BYTE x[32], y[32], zin[P11_SM2_Z_INPUT_LEN];
    if (!curve().ok || !sm2Point(key, x, y))
        return CKR_FUNCTION_FAILED;
    p11_sm2_z_input(x, y, zin);
    unsigned long zLen = 32;
    if (k->TQToken_MessageDigest(device, zin, sizeof zin, kHashSm3, 0, z, &zLen) != 0 || zLen != 32)
        return CKR_FUNCTION_FAILED;
    return CKR_OK;
}

// e = SM3(Z || message), digested by the kernel.
CK_RV sm2E(void* device, const CK_BYTE z[32], const CK_BYTE* msg, CK_ULONG len, CK_BYTE e[32])
{
    const p11_token_kernel* k = p11_kernel();
    if (msg == nullptr && len > 0)
        return CKR_FUNCTION_FAILED;
    // The digest call takes its input in one piece, so Z and the message are joined first: a
    // message of 100 bytes is digested as 132.
    std::vector<CK_BYTE> m;
    try
    {
        m.resize(32 + len);
    }
    catch (const std::bad_alloc&)
    {
        return CKR_FUNCTION_FAILED;
    }
    memcpy(m.data(), z, 32);
    // An empty message is valid and gives SM3(Z). Its pointer may be null, which must not be
    // handed to memcpy even for zero bytes.
    if (len > 0)
        memcpy(m.data() + 32, msg, len);
    unsigned long eLen = 32;
    if (k->TQToken_MessageDigest(device, m.data(), static_cast<unsigned long>(m.size()), kHashSm3,
                                 0, e, &eLen) != 0 ||
        eLen != 32)
        return CKR_FUNCTION_FAILED;
    return CKR_OK;
}

// e = SM3(Z || message) under the key's public point.
CK_RV sm2Digest(void* device, void* key, const CK_BYTE* msg, CK_ULONG len, CK_BYTE e[32])
{
    CK_BYTE z[32];
    // Tested before Z is computed, so a bad message costs no key read and no digest.
    if (msg == nullptr && len > 0)
        return CKR_FUNCTION_FAILED;
    CK_RV rv = sm2Z(device, key, z);
    return rv == CKR_OK ? sm2E(device, z, msg, len, e) : rv;
}

}  // namespace

// Returns held when it was opened for this very object, else null, on which the signing calls open
// the key themselves. The card key index and the container name must both match; names are
// compared up to their first zero byte or the end of the field.
const p11_held_key* p11_held_key_for(const p11_held_key* held, const p11_object* key)
{
    if (held == nullptr || held->handle == nullptr || key == nullptr ||
        held->key_index != key->key_index ||
        strncmp(held->container_name, key->container_name, sizeof held->container_name) != 0)
        return nullptr;
    return held;
}

namespace
{

// The key's signature of the prepared bytes. The key refuses it while the
// user PIN is not verified on it (not yet, or reset since by another
// process): the PIN is then assured and the key asked once more.
CK_RV signOnKey(void* device, void* key, CK_ULONG flag, CK_ULONG hash_id, const CK_BYTE* data,
                CK_ULONG len, CK_BYTE* sig, CK_ULONG* sig_len)
{
    const p11_token_kernel* k = p11_kernel();
    // The kernel gets a copy of the length, so *sig_len keeps the caller's value when signing
    // fails.
    unsigned long n = *sig_len;
    unsigned long rc = k->TQToken_SignHash(key, flag, hash_id, data, len, sig, &n);
    if (rc == TQ_ERROR_SECURITY_STATUS)
    {
        // There is one retry and no loop: a key that refuses again ends in a plain failure.
        if (p11_assure_user_pin(device) != 0)
            return CKR_FUNCTION_FAILED;
        // The refused call may have changed n, so the caller's room is put back.
        n = *sig_len;
        rc = k->TQToken_SignHash(key, flag, hash_id, data, len, sig, &n);
    }
    if (rc != 0)
        return CKR_FUNCTION_FAILED;
    *sig_len = n;
    return CKR_OK;
}

// The common body of the RSA and SM2 calls; direction 1 encrypts, any other value decrypts. For a
// card key the order is open, set the padding, assure the PIN, then run the operation with the
// caller's room as the limit. Empty input is refused.
CK_RV crypt(obj_session* sess, bool rsa, CK_ULONG padding, const CK_BYTE* in, CK_ULONG in_len,
            CK_BYTE* out, CK_ULONG* out_len, const p11_object* key, CK_ULONG direction)
{
    const p11_token_kernel* k = p11_kernel();
    void* device = deviceOf(sess);
    if (k == nullptr || in == nullptr || in_len == 0 || out == nullptr || out_len == nullptr)
        return CKR_FUNCTION_FAILED;
    // A public key without a container: its own values, on the host.
    if (direction == 1 && p11_key_on_host(key))
    {
        if (!rsa)
            return p11_host_sm2_encrypt(key, in, in_len, out, out_len);
        // The host's RSA operation takes no padding, and its result is as long as the input: 256
        // bytes in need room for 256 bytes out.
        if (padding != 0 || *out_len < in_len)
            return CKR_FUNCTION_FAILED;
        CK_RV rv = p11_host_rsa_public(key, in, in_len, out);
        if (rv == CKR_OK)
            *out_len = in_len;
        return rv;
    }
    KeyHandle h;
    if (p11_open_object_key(device, key, h.out()) != CKR_OK)
        return CKR_FUNCTION_FAILED;
    // The padding is an attribute of the opened key, so it has to be set before the operation
    // starts.
    if (rsa && p11_key_set_number(h.get(), P11_KATTR_PADDING, padding) != 0)
        return CKR_FUNCTION_FAILED;
    // A PIN that was not given reaches the host as not logged in.
    CK_ULONG pin = p11_assure_user_pin(device);
    if (pin != 0)
        return p11_pin_code_to_host(pin);
    unsigned long n = *out_len;
    unsigned long rc = direction == 1 ? k->TQToken_Encrypt(h.get(), 1, in, in_len, out, &n)
                                      : k->TQToken_Decrypt(h.get(), 1, in, in_len, out, &n);
    if (rc != 0)
        return CKR_FUNCTION_FAILED;
    *out_len = n;
    return CKR_OK;
}

// The key values written into the templates after a generation.
CK_RV setValues(attr_template* publ, attr_template* priv, const char* name, CK_ULONG alg,
                const CK_BYTE* blob, CK_ULONG bits)
{
    const CK_BBOOL yes = CK_TRUE;
    // The public key's label becomes the container name; the private template keeps the label that
    // generateInto required of it.
    CK_RV rv = template_set_value(publ, CKA_LABEL, name, strlen(name));
    if (alg == TQ_ALG_RSA)
    {
        const R_RSA_PUBLIC_KEY* b = reinterpret_cast<const R_RSA_PUBLIC_KEY*>(blob);
        // The modulus stands at the right end of its field: the last 128 bytes for 1024 bits, the
        // last 256 for 2048.
        const CK_BYTE* modulus = b->modulus + TQ_RSA_MAX_MODULUS_LEN - bits / 8;
        // Taken at a fixed 4 bytes with leading zeros, so 65537 is stored as 00 01 00 01.
        const CK_BYTE* exponent = b->exponent + TQ_RSA_MAX_MODULUS_LEN - 4;
        for (attr_template* t : {publ, priv})
        {
            // rv runs through the whole chain: after the first failure the remaining values are
            // skipped, and those already set stay in the templates.
            if (rv == CKR_OK)
                rv = template_set_value(t, CKA_MODULUS, modulus, bits / 8);
            if (rv == CKR_OK)
                rv = template_set_value(t, CKA_PUBLIC_EXPONENT, exponent, 4);
        }
    }
    else
    {
        const _SM2PUBLICKEYBLOB* b = reinterpret_cast<const _SM2PUBLICKEYBLOB*>(blob);
        // 32 here, as generateInto lets SM2 pass with 256 bits alone.
        const CK_ULONG n = bits / 8;
        for (attr_template* t : {publ, priv})
        {
            if (rv == CKR_OK)
                rv = template_set_value(t, CKA_SM2_X, b->XCoordinate + TQ_SM2_FIELD_LEN - n, n);
            if (rv == CKR_OK)
                rv = template_set_value(t, CKA_SM2_Y, b->YCoordinate + TQ_SM2_FIELD_LEN - n, n);
        }
    }
    for (attr_template* t : {publ, priv})
        if (rv == CKR_OK)
            rv = template_set_value(t, CKA_LOCAL, &yes, 1);
    return rv;
}

// Settles the name, the role and the size from the templates before anything is created on the
// key, so an incomplete template leaves the key untouched. The private template must carry a
// label, though it may be empty.
CK_RV generateInto(obj_session* sess, attr_template* publ, attr_template* priv, CK_ULONG* key_index,
                   char* container_name, CK_ULONG alg)
{
    if (sess == nullptr || publ == nullptr || priv == nullptr || key_index == nullptr ||
        container_name == nullptr)
        return CKR_FUNCTION_FAILED;
    attr_entry* label = nullptr;
    if (!template_attribute_find(priv, CKA_LABEL, &label))
        return CKR_TEMPLATE_INCOMPLETE;
    char name[P11_CONTAINER_NAME_MAX + 1];
    // A label that is empty or begins with a zero byte yields no name, and a random UUID takes its
    // place; its 36 characters and NUL fit the 128 bytes of name.
    if (p11_container_name(static_cast<const CK_BYTE*>(label->pValue), label->ulValueLen, name) ==
        0)
    {
        char uuid[37];
        GenContainerName(uuid);
        memcpy(name, uuid, sizeof uuid);
    }
    if (alg == TQ_ALG_RSA)
        p11_log(">>>>token_specific_rsa_generate_keypair %s", name);

    // Exchange is the default role. Signature needs CKA_DECRYPT given as false and CKA_SIGN given
    // as true, so a template with neither makes an exchange pair.
    CK_BBOOL decrypt = CK_TRUE, sign = CK_FALSE;
    CK_ULONG keySpec = template_get_bool(priv, CKA_DECRYPT, &decrypt) && decrypt == CK_FALSE &&
                               template_get_bool(priv, CKA_SIGN, &sign) && sign == CK_TRUE
                           ? P11_KEYSPEC_SIGNATURE
                           : P11_KEYSPEC_EXCHANGE;
    attr_entry* id = nullptr;
    // The end of CKA_ID overrides the flags: an id such as "key#1" asks for the signature role,
    // "key#2" for the exchange role, and other ids leave the choice above as it is. The length
    // test keeps ulValueLen - 2 from wrapping round on a shorter id.
    if (template_attribute_find(priv, CKA_ID, &id) && id->ulValueLen >= 2)
    {
        const CK_BYTE* v = static_cast<const CK_BYTE*>(id->pValue);
        if (v[id->ulValueLen - 2] == '#' && v[id->ulValueLen - 1] == '1')
            keySpec = P11_KEYSPEC_SIGNATURE;
        else if (v[id->ulValueLen - 2] == '#' && v[id->ulValueLen - 1] == '2')
            keySpec = P11_KEYSPEC_EXCHANGE;
    }

    CK_ULONG bits = 0;
    if (alg == TQ_ALG_RSA)
    {
        // The public exponent has to be present; setValues later replaces it with the one read
        // from the generated key.
        if (!template_get_ulong(publ, CKA_MODULUS_BITS, &bits) ||
            !template_attribute_find(publ, CKA_PUBLIC_EXPONENT, nullptr))
            return CKR_TEMPLATE_INCOMPLETE;
        if (bits != 1024 && bits != 2048)
            return CKR_KEY_SIZE_RANGE;
    }
    else if (!template_get_ulong(publ, CKA_SM2_BITS, &bits))
        return CKR_TEMPLATE_INCOMPLETE;
    else if (bits != 256)
        return CKR_KEY_SIZE_RANGE;

    CK_BYTE blob[kBlobRoom];
    CK_ULONG blobLen = 0;
    CK_RV rv = generate_key_pair(sess->device, blob, &blobLen, key_index, alg, bits, keySpec, name,
                                 container_name);
    if (rv != CKR_OK)
        return rv;
    // container_name now holds the name as the kernel keeps it, so the label follows that one and
    // not the name asked for.
    return setValues(publ, priv, container_name, alg, blob, bits);
}
}  // namespace

// The layout is the user id's length in bits as two big-endian bytes (0x0080 is 128 bits, so the
// id must have 16 bytes), the id, the four curve constants and the point. The offsets follow from
// it: 2 + 16 = 18, 18 + 128 = 146, 146 + 32 = 178, and the end is at 210.
void p11_sm2_z_input(const CK_BYTE x[32], const CK_BYTE y[32], CK_BYTE out[P11_SM2_Z_INPUT_LEN])
{
    out[0] = 0x00;
    out[1] = 0x80;
    memcpy(out + 2, default_user_id, SM2_DEFAULT_USER_ID_LEN);
    memcpy(out + 18, curve().bytes, sizeof curve().bytes);
    memcpy(out + 146, x, 32);
    memcpy(out + 178, y, 32);
}

// Obtains the container, generates the pair, reads its index, binds it and reads the public key
// back. The outputs are written on success alone, so a caller can't mistake a half-made pair for a
// usable one.
CK_RV generate_key_pair(void* device, CK_BYTE* blob, CK_ULONG* blob_len, CK_ULONG* key_index,
                        CK_ULONG alg_id, CK_ULONG bits, CK_ULONG key_spec, const char* name,
                        char* container_name)
{
    const p11_token_kernel* k = p11_kernel();
    if (k == nullptr || blob == nullptr || blob_len == nullptr || key_index == nullptr ||
        name == nullptr || container_name == nullptr)
        return CKR_FUNCTION_FAILED;
    const CK_ULONG type = alg_id == TQ_ALG_RSA   ? CK_ULONG(P11_CONTAINER_RSA)
                          : alg_id == TQ_ALG_SM2 ? CK_ULONG(P11_CONTAINER_SM2)
                                                 : CK_ULONG(255);
    // The exact length the public key must come back with, and so the least room blob has to
    // offer.
    const unsigned long maxBlob =
        alg_id == TQ_ALG_RSA ? sizeof(R_RSA_PUBLIC_KEY) : sizeof(_SM2PUBLICKEYBLOB);
    // No container is deleted to make room: the pair goes into its own.
    if (p11_assure_user_pin(device) != 0)
        return CKR_USER_NOT_LOGGED_IN;
    p11_container c;
    CK_RV rv = p11_container_for_key(device, name, type, key_spec, true, &c);
    if (rv != CKR_OK)
    {
        p11_log(">>>>generate_key_pair CreateContainer return %lx", rv);
        return rv;
    }
    // The PIN state can be reset by another process between two calls, so it is assured again
    // before the generation. On failure a container made just now is deleted.
    if (p11_assure_user_pin(device) != 0)
    {
        p11_container_done(&c, true);
        return CKR_USER_NOT_LOGGED_IN;
    }
    KeyHandle key;
    unsigned long rc = k->TQToken_GenAsymKey(device, alg_id, bits, key_spec, 1, key.out());
    bool pinFailed = false;
    // A refusal over the security status gets one PIN verification and one more attempt. When the
    // PIN fails, rc is set to a failure so that the block below still cleans up, and pinFailed
    // selects the code the host sees.
    if (rc == TQ_ERROR_SECURITY_STATUS)
    {
        // The retry writes into the same slot, so a handle left there by the first attempt would
        // be lost.
        key.reset();
        pinFailed = PKCSVerifyUserPin(device) != 0;
        rc = !pinFailed ? k->TQToken_GenAsymKey(device, alg_id, bits, key_spec, 1, key.out())
                        : TQ_ERROR_FAILED;
    }
    if (rc != 0 || key.get() == nullptr)
    {
        p11_log(">>>>generate_key_pair GenAsymKey return %lx", rc);
        p11_container_done(&c, true);
        return pinFailed ? CKR_USER_NOT_LOGGED_IN : CKR_FUNCTION_FAILED;
    }
    CK_ULONG index = 0;
    // Read before the bind because the clean-up further down names the pair by its index.
    rc = p11_key_number(key.get(), P11_KATTR_INDEX, &index);
    if (rc != 0)
    {
        p11_log(">>>>generate_key_pair GetAsymKeyIndex return %lx", rc);
        p11_container_done(&c, true);
        return CKR_FUNCTION_FAILED;
    }
    // From here a failure erases the new key pair again.
    bool bound = false;
    // Stays a failure until the public key has been read, so a missing PIN, a refused bind and a
    // blob of the wrong length all end in the same clean-up.
    rv = CKR_FUNCTION_FAILED;
    if (p11_assure_user_pin(device) == 0)
    {
        unsigned char handle[8];
        // The bind attribute takes the handle's value as 8 bytes in the host's byte order;
        // CK_ULONG has to be 8 bytes wide for the copy.
        const CK_ULONG v = reinterpret_cast<uintptr_t>(key.get());
        memcpy(handle, &v, sizeof handle);
        rc = k->TQToken_SetContainerAttr(c.handle, P11_CATTR_BIND, handle, sizeof handle);
        bound = rc == 0;
        if (!bound)
            p11_log(">>>>generate_key_pair UpdateAsymKeyToContainer return %lx", rc);
    }
    if (bound)
    {
        unsigned char buf[kBlobRoom];
        unsigned long n = sizeof buf;
        rc = k->TQToken_GetKeyAttr(key.get(), nullptr, P11_KATTR_VALUE, buf, &n);
        if (rc == 0 && n == maxBlob)
        {
            memcpy(blob, buf, n);
            *blob_len = n;
            rv = CKR_OK;
        }
        else
            p11_log(">>>>generate_key_pair GetKeyBuffer return %lx", rc);
    }
    // Closed ahead of the clean-up, which erases the pair this handle refers to.
    key.reset();
    if (rv != CKR_OK)
    {
        // The kernel erases a pair through the container that holds its
        // index: first the pair, then the index out of the container.
        k->TQToken_DeleteKeyPair(device, index, 1);
        // A container that was there before is kept, so the index has to be taken out of it here.
        // One made by this call goes as a whole in p11_container_done.
        if (bound && !c.created)
            k->TQToken_DeleteUserCert(device, index, nullptr, 0);
        p11_container_done(&c, true);
        return rv;
    }
    *key_index = index;
    // Copies the whole field, so container_name needs room for 260 bytes however short the name
    // is.
    memcpy(container_name, c.name, sizeof c.name);
    p11_container_done(&c, false);
    return CKR_OK;
}

CK_RV token_specific_rsa_generate_keypair(obj_session* sess, attr_template* publ,
                                          attr_template* priv, CK_ULONG* key_index,
                                          char* container_name)
{
    return generateInto(sess, publ, priv, key_index, container_name, TQ_ALG_RSA);
}

CK_RV token_specific_sm2_generate_keypair(obj_session* sess, attr_template* publ,
                                          attr_template* priv, CK_ULONG* key_index,
                                          char* container_name)
{
    return generateInto(sess, publ, priv, key_index, container_name, TQ_ALG_SM2);
}

CK_RV token_specific_rsa_crypt(obj_session* sess, CK_ULONG padding, const CK_BYTE* in,
                               CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len,
                               const p11_object* key, CK_ULONG direction)
{
    return crypt(sess, true, padding, in, in_len, out, out_len, key, direction);
}

CK_RV token_specific_sm2_crypt(obj_session* sess, const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out,
                               CK_ULONG* out_len, const p11_object* key, CK_ULONG direction)
{
    // The 0 fills the padding parameter, which crypt ignores for SM2.
    return crypt(sess, false, 0, in, in_len, out, out_len, key, direction);
}

// Opens the object's card key for repeated signing and reads ahead what that needs. On success the
// caller owns the handle and ends with p11_held_key_close; on failure out has no handle and
// nothing is left to close.
CK_RV p11_held_key_open(obj_session* sess, const p11_object* key, bool sm2, p11_held_key* out)
{
    if (out == nullptr)
        return CKR_FUNCTION_FAILED;
    memset(out, 0, sizeof *out);
    KeyHandle h;
    if (key == nullptr || p11_open_object_key(deviceOf(sess), key, h.out()) != CKR_OK)
        return CKR_FUNCTION_FAILED;
    out->handle = h.release();
    out->key_index = key->key_index;
    memcpy(out->container_name, key->container_name, sizeof out->container_name);
    return p11_held_key_ready(sess, out, sm2);
}

// Completes a held key with what signing needs besides the handle: Z for SM2, the modulus size for
// RSA. A later call for the same use returns at once. When the read fails the held key is closed
// and cleared, so the caller must not go on using its handle.
CK_RV p11_held_key_ready(obj_session* sess, p11_held_key* held, bool sm2)
{
    if (held == nullptr || held->handle == nullptr)
        return CKR_FUNCTION_FAILED;
    if (sm2 ? held->has_z == CK_TRUE : held->bits != 0)
        return CKR_OK;
    // SM2 keeps this 256; for RSA the key's own size replaces it, and 0 is taken as a failure
    // because it marks a size not yet read.
    CK_ULONG bits = 256;
    if ((!sm2 && (p11_key_number(held->handle, P11_KATTR_BITS, &bits) != 0 || bits == 0)) ||
        (sm2 && sm2Z(deviceOf(sess), held->handle, held->z) != CKR_OK))
    {
        p11_held_key_close(held);
        return CKR_FUNCTION_FAILED;
    }
    held->has_z = sm2 ? CK_TRUE : CK_FALSE;
    held->bits = bits;
    return CKR_OK;
}

void p11_held_key_close(p11_held_key* held)
{
    if (held == nullptr)
        return;
    const p11_token_kernel* k = p11_kernel();
    if (held->handle != nullptr && k != nullptr)
        k->TQToken_CloseKey(held->handle);
    // The cleared handle makes a second close do nothing and keeps p11_held_key_for from matching
    // this entry.
    memset(held, 0, sizeof *held);
}

// Signs with the held key when it belongs to the object, else with one opened for this call. A
// null sig is an error here and not a query for the length.
CK_RV token_specific_rsa_sign(obj_session* sess, CK_ULONG hash_id, const CK_BYTE* data,
                              CK_ULONG len, CK_BYTE* sig, CK_ULONG* sig_len, const p11_object* key,
                              const p11_held_key* held)
{
    const p11_token_kernel* k = p11_kernel();
    void* device = deviceOf(sess);
    if (k == nullptr || data == nullptr || len == 0 || sig == nullptr || sig_len == nullptr)
        return CKR_FUNCTION_FAILED;
    held = p11_held_key_for(held, key);
    KeyHandle opened;
    CK_ULONG bits = held != nullptr ? held->bits : 0;
    if (held == nullptr && (p11_open_object_key(device, key, opened.out()) != CKR_OK ||
                            p11_key_number(opened.get(), P11_KATTR_BITS, &bits) != 0 || bits == 0))
        return CKR_FUNCTION_FAILED;
    // Tested before the key signs: a 2048-bit key needs 256 bytes, and a caller with 128 gets
    // CKR_BUFFER_TOO_SMALL and 256 in *sig_len.
    if (*sig_len < bits / 8)
    {
        *sig_len = bits / 8;
        return CKR_BUFFER_TOO_SMALL;
    }
    return signOnKey(device, held != nullptr ? held->handle : opened.get(), 0, hash_id, data, len,
                     sig, sig_len);
}

// Takes the message itself and not its digest; the hash id is ignored, since e is always made with
// SM3. The signature has a fixed 64 bytes, so the room is tested before a key is opened.
CK_RV token_specific_sm2_sign(obj_session* sess, CK_ULONG, const CK_BYTE* msg, CK_ULONG len,
                              CK_BYTE* sig, CK_ULONG* sig_len, const p11_object* key,
                              const p11_held_key* held)
{
    const p11_token_kernel* k = p11_kernel();
    void* device = deviceOf(sess);
    if (k == nullptr || sig == nullptr || sig_len == nullptr)
        return CKR_FUNCTION_FAILED;
    if (*sig_len < 64)
    {
        *sig_len = 64;
        return CKR_BUFFER_TOO_SMALL;
    }
    held = p11_held_key_for(held, key);
    // A held key made ready for RSA has no Z. It is set aside, and the key is opened anew and its
    // Z computed.
    if (held != nullptr && held->has_z != CK_TRUE)
        held = nullptr;
    KeyHandle opened;
    CK_BYTE z[32], e[32];
    if (held != nullptr)
        memcpy(z, held->z, sizeof z);
    else if (p11_open_object_key(device, key, opened.out()) != CKR_OK ||
             sm2Z(device, opened.get(), z) != CKR_OK)
        return CKR_FUNCTION_FAILED;
    if (sm2E(device, z, msg, len, e) != CKR_OK)
        return CKR_FUNCTION_FAILED;
    CK_ULONG n = *sig_len;
    // A signature of another length counts as a failure, and *sig_len then keeps the caller's
    // value.
    if (signOnKey(device, held != nullptr ? held->handle : opened.get(), 1, kHashSm3, e, sizeof e,
                  sig, &n) != CKR_OK ||
        n != 64)
        return CKR_FUNCTION_FAILED;
    *sig_len = n;
    return CKR_OK;
}

CK_RV token_specific_sm2_verify(obj_session* sess, const CK_BYTE* msg, CK_ULONG len,
                                const CK_BYTE* sig, CK_ULONG sig_len, const p11_object* key)
{
    const p11_token_kernel* k = p11_kernel();
    void* device = deviceOf(sess);
    if (sig == nullptr || sig_len != 64)
        return CKR_FUNCTION_FAILED;
    if (p11_key_on_host(key))
        return p11_host_sm2_verify(key, msg, len, sig);
    // Unlike crypt and signOnKey, this path does not assure the PIN before it uses the key.
    KeyHandle h;
    CK_BYTE e[32];
    if (k == nullptr || p11_open_object_key(device, key, h.out()) != CKR_OK ||
        sm2Digest(device, h.get(), msg, len, e) != CKR_OK)
        return CKR_FUNCTION_FAILED;
    // The kernel answers all ones for a signature that does not verify.
    const unsigned long rc = k->TQToken_VerifyHash(h.get(), 1, kHashSm3, e, sizeof e, sig, sig_len);
    // Keeps a wrong signature apart from a call that failed, so a device error is not reported as
    // CKR_SIGNATURE_INVALID.
    return rc == 0 ? CKR_OK : rc == TQ_ERROR_ALL_ONES ? CKR_SIGNATURE_INVALID : CKR_FUNCTION_FAILED;
}

// SM3 of the data alone, with no Z in front, in one kernel call. *out_len gives the room and
// receives the length; it stays as it was on failure.
CK_RV token_specific_sm3_hash(obj_session* sess, const CK_BYTE* data, CK_ULONG len, CK_BYTE* out,
                              CK_ULONG* out_len)
{
    const p11_token_kernel* k = p11_kernel();
    if (k == nullptr || out == nullptr || out_len == nullptr)
        return CKR_FUNCTION_FAILED;
    unsigned long n = *out_len;
    if (k->TQToken_MessageDigest(deviceOf(sess), data, len, kHashSm3, 0, out, &n) != 0)
        return CKR_FUNCTION_FAILED;
    *out_len = n;
    return CKR_OK;
}
