/*
 * Tells whether the key still holds what a token object stands for. The object is reduced to an
 * identity (slot, class, container, card key index and content), and the key is asked for the same
 * content in the same place. The answers keep "gone" and "replaced" apart from "could not be
 * read", so a failed read does not pass for a removal. Pairs found held are noted in the session's
 * holdings, which later reads consult first. The functions at the end check the result of a
 * private key operation on the host, with the public numbers of the key object.
 */
#include "obj_mgr/TokenIdentity.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "TQKeyBlobs.h"
#include "TQResultCodes.h"
#include "binding/HostPublicKey.h"
#include "binding/TokenContainer.h"
#include "binding/TokenKernel.h"
#include "obj_mgr/KeyHoldings.h"
#include "obj_mgr/ObjMgrState.h"

namespace
{
// The kernel keeps certificates of up to 4096 bytes.
const unsigned long kCertRoom = 4096;

const attr_entry* entryOf(const p11_object* obj, CK_ATTRIBUTE_TYPE type)
{
    attr_entry* e = nullptr;
    return template_attribute_find(obj->tmpl, type, &e) ? e : nullptr;
}

// One public number into the content: its length, then its bytes without
// leading zeros (a host's exponent 01 00 01 and the key's 00 01 00 01 are
// one number).
void addNumber(std::vector<CK_BYTE>* content, const CK_BYTE* p, CK_ULONG len)
{
    // A number that is all zeros shrinks to length 0 and adds just its four length bytes.
    while (len > 0 && *p == 0)
    {
        ++p;
        --len;
    }
    // The length, low byte first, marks where a number ends: 01 00 01 becomes 03 00 00 00 01 00
    // 01. Without it the numbers 01 and 02 03 would give the same content as 01 02 and 03.
    for (int i = 0; i < 4; ++i)
        content->push_back(static_cast<CK_BYTE>(len >> (8 * i)));
    content->insert(content->end(), p, p + len);
}

// A key's two public numbers, as the content takes them.
bool keyContent(const p11_object* obj, std::vector<CK_BYTE>* content)
{
    // Preset to a value that is neither key type, so a template without CKA_KEY_TYPE is refused
    // below.
    CK_ULONG type = ~0UL;
    template_get_ulong(obj->tmpl, CKA_KEY_TYPE, &type);
    const bool sm2 = type == CKK_SM2;
    if (!sm2 && type != CKK_RSA)
        return false;
    // The order, modulus before exponent and X before Y, has to match the first and second of
    // p11_card_public_values, since the contents are compared byte by byte.
    const attr_entry* first = entryOf(obj, sm2 ? CKA_SM2_X : CKA_MODULUS);
    const attr_entry* second = entryOf(obj, sm2 ? CKA_SM2_Y : CKA_PUBLIC_EXPONENT);
    if (first == nullptr || second == nullptr || first->ulValueLen == 0 || second->ulValueLen == 0)
        return false;
    addNumber(content, static_cast<const CK_BYTE*>(first->pValue), first->ulValueLen);
    addNumber(content, static_cast<const CK_BYTE*>(second->pValue), second->ulValueLen);
    return true;
}

// What a card key of the container's type holds, as the content takes it.
bool cardKeyContent(void* key, CK_ULONG type, std::vector<CK_BYTE>* content)
{
    p11_public_values v;
    // Nothing is added on failure, so a caller may try another type with the same vector.
    if (!p11_card_public_values(key, type, &v))
        return false;
    addNumber(content, v.first, v.first_len);
    addNumber(content, v.second, v.second_len);
    return true;
}

// Closes a kernel handle at the end of its scope.
struct Closer
{
    void* h;
    bool container;
    ~Closer()
    {
        const p11_token_kernel* k = p11_kernel();
        // A null handle closes nothing, so setting h to null hands the handle over to another
        // owner.
        if (h == nullptr || k == nullptr)
            return;
        if (container)
            k->TQToken_CloseContainer(h);
        else
            k->TQToken_CloseKey(h);
    }
};

// Whether the key holds the certificate at its index: its length first, so
// that another certificate of another length costs no read of its bytes.
p11_held certificateAt(void* device, const p11_identity& want)
{
    const p11_token_kernel* k = p11_kernel();
    unsigned long len = 0;
    // A null buffer asks for the length alone.
    if (k->TQToken_ReadCert(device, want.key_index, nullptr, &len) != 0)
        return P11_UNREAD;
    if (len == 0)
        return P11_GONE;
    if (len != want.content.size())
        return P11_REPLACED;
    std::vector<CK_BYTE> der(kCertRoom);
    len = static_cast<unsigned long>(der.size());
    if (k->TQToken_ReadCert(device, want.key_index, der.data(), &len) != 0)
        return P11_UNREAD;
    // The length is compared again because the certificate may have changed between the two reads.
    return len == want.content.size() && memcmp(der.data(), want.content.data(), len) == 0
               ? P11_HELD
               : P11_REPLACED;
}
}  // namespace

bool p11_card_public_values(void* key, CK_ULONG container_type, p11_public_values* out)
{
    const p11_token_kernel* k = p11_kernel();
    if (k == nullptr || out == nullptr)
        return false;
    memset(out, 0, sizeof *out);
    unsigned char blob[sizeof(R_RSA_PUBLIC_KEY)];
    unsigned long n = sizeof blob;
    if (k->TQToken_GetKeyAttr(key, nullptr, P11_KATTR_VALUE, blob, &n) != 0)
        return false;
    // Both the container's type and the blob's exact length have to fit before the bytes are read
    // as that structure.
    if (container_type == P11_CONTAINER_RSA && n == sizeof(R_RSA_PUBLIC_KEY))
    {
        const R_RSA_PUBLIC_KEY* b = reinterpret_cast<const R_RSA_PUBLIC_KEY*>(blob);
        // These bounds keep the offsets below inside the modulus field, and whole bytes are needed
        // for the length.
        if (b->bits == 0 || b->bits % 8 != 0 || b->bits > 8 * TQ_RSA_MAX_MODULUS_LEN)
            return false;
        out->bits = b->bits;
        out->first_len = b->bits / 8;
        // The number sits at the end of its fixed field: 1024 bits give a length of 128, so the
        // last 128 bytes are taken. The exponent is likewise the last 4 bytes of its field.
        memcpy(out->first, b->modulus + TQ_RSA_MAX_MODULUS_LEN - out->first_len, out->first_len);
        out->second_len = 4;
        memcpy(out->second, b->exponent + TQ_RSA_MAX_MODULUS_LEN - 4, 4);
        return true;
    }
    if (container_type == P11_CONTAINER_SM2 && n == sizeof(_SM2PUBLICKEYBLOB))
    {
        const _SM2PUBLICKEYBLOB* b = reinterpret_cast<const _SM2PUBLICKEYBLOB*>(blob);
        if (b->BitLen == 0 || b->BitLen % 8 != 0 || b->BitLen > 8 * TQ_SM2_FIELD_LEN)
            return false;
        out->bits = b->BitLen;
        // For 256 bits both coordinates are 32 bytes long, again taken from the end of their
        // fields.
        out->first_len = out->second_len = b->BitLen / 8;
        memcpy(out->first, b->XCoordinate + TQ_SM2_FIELD_LEN - out->first_len, out->first_len);
        memcpy(out->second, b->YCoordinate + TQ_SM2_FIELD_LEN - out->second_len, out->second_len);
        return true;
    }
    return false;
}

bool p11_identity_of(const p11_object* obj, p11_identity* out)
{
    // A container name without a zero byte in its field is refused, as it is later handed to the
    // kernel as a string.
    if (obj == nullptr || out == nullptr || !obj->on_key ||
        memchr(obj->container_name, 0, sizeof obj->container_name) == nullptr)
        return false;
    out->slot = obj->slot_id;
    out->cls = ~0UL;
    template_get_ulong(obj->tmpl, CKA_CLASS, &out->cls);
    memcpy(out->container, obj->container_name, sizeof out->container);
    out->key_index = obj->key_index;
    // Cleared because keyContent appends, and the caller may pass an identity used before.
    out->content.clear();
    if (out->cls == CKO_CERTIFICATE)
    {
        const attr_entry* der = entryOf(obj, CKA_VALUE);
        if (der == nullptr || der->ulValueLen == 0)
            return false;
        const CK_BYTE* p = static_cast<const CK_BYTE*>(der->pValue);
        out->content.assign(p, p + der->ulValueLen);
        return true;
    }
    return (out->cls == CKO_PUBLIC_KEY || out->cls == CKO_PRIVATE_KEY) &&
           keyContent(obj, &out->content);
}

bool p11_identity_same_pair(const p11_identity& a, const p11_identity& b)
{
    // The classes may differ, so a public key object matches the private key object of its pair.
    // Certificates are left out: their content is the encoded certificate, not the two public
    // numbers.
    const bool keys = a.cls != CKO_CERTIFICATE && b.cls != CKO_CERTIFICATE;
    return keys && a.slot == b.slot && a.key_index == b.key_index &&
           strncmp(a.container, b.container, sizeof a.container) == 0 && a.content == b.content;
}

bool p11_identity_same(const p11_identity& a, const p11_identity& b)
{
    return a.cls == b.cls && a.slot == b.slot && a.key_index == b.key_index &&
           strncmp(a.container, b.container, sizeof a.container) == 0 && a.content == b.content;
}

namespace
{
// A pair no container holds stands for its private key alone, while the
// index is still out of every container with those public values.
p11_held askOutOfContainers(obj_session* sess, const p11_identity& want)
{
    const p11_token_kernel* k = p11_kernel();
    if (want.cls != CKO_PRIVATE_KEY)
        return P11_GONE;
    void* pair = nullptr;
    const unsigned long rc = k->TQToken_OpenKeyPairByIndex(sess->device, want.key_index, &pair);
    // Either a container holds the index again, which an identity with an empty name no longer
    // describes, or there is no pair at the index.
    if (rc == TQ_ERROR_CONTAINER_EXISTS || rc == TQ_ERROR_FILE_NOT_FOUND)
        return P11_GONE;
    if (rc != 0 || pair == nullptr)
        return P11_UNREAD;
    Closer key{pair, false};
    std::vector<CK_BYTE> have;
    // No container is there to tell the type, so both are tried; the blob's length decides which
    // one can succeed.
    if (!cardKeyContent(pair, P11_CONTAINER_RSA, &have) &&
        !cardKeyContent(pair, P11_CONTAINER_SM2, &have))
        return P11_UNREAD;
    return have == want.content ? P11_HELD : P11_REPLACED;
}

// A container holds the index but its pair could not be read: gone when the
// card holds no pair there (another process erases a pair before it takes
// the index out of its container) or none that a container holds any more.
p11_held pairAt(obj_session* sess, CK_ULONG index)
{
    const p11_token_kernel* k = p11_kernel();
    void* pair = nullptr;
    const unsigned long rc = k->TQToken_OpenKeyPairByIndex(sess->device, index, &pair);
    // The pair is opened for the return code alone.
    if (pair != nullptr)
        k->TQToken_CloseKey(pair);
    // Success means that no container holds the pair any more, since TQ_ERROR_CONTAINER_EXISTS is
    // the answer while one does. That code, like other failures, leaves the question open.
    return rc == 0 || rc == TQ_ERROR_FILE_NOT_FOUND ? P11_GONE : P11_UNREAD;
}

// The key asked whether it holds what the object stands for; a pair found
// held is noted in the session's holdings with the card key opened here.
p11_held askKey(obj_session* sess, const p11_identity& want)
{
    const p11_token_kernel* k = p11_kernel();
    // Comes before the session check, so an index outside the card's range is answered as gone
    // even without a device.
    if (want.key_index < P11_KEY_INDEX_MIN || want.key_index > P11_KEY_INDEX_MAX)
        return P11_GONE;
    if (sess == nullptr || sess->device == nullptr)
        return P11_UNREAD;
    if (want.container[0] == '\0')
        return askOutOfContainers(sess, want);
    void* c = nullptr;
    unsigned long rc = k->TQToken_OpenContainer(sess->device, want.container, &c);
    // Only this code proves that the named container is no longer there; other failures say
    // nothing about the pair.
    if (rc == TQ_ERROR_NO_CONTAINER_FOR_INDEX)
        return P11_GONE;
    if (rc != 0 || c == nullptr)
        return P11_UNREAD;
    Closer container{c, true};
    CK_ULONG type = 0;
    if (p11_container_number(c, P11_CATTR_TYPE, &type) != 0)
        return P11_UNREAD;
    // The pair of the index, in either role.
    void* pair = nullptr;
    CK_ULONG role = 0;
    for (CK_ULONG attr : {P11_CATTR_EXCHANGE_KEY, P11_CATTR_SIGN_KEY})
    {
        CK_ULONG handle = 0, index = 0;
        rc = p11_container_number(c, attr, &handle);
        // An empty role is normal, as a container may hold a pair in just one of them. Another
        // error ends the search as unread, because the pair might be in the role that failed.
        if (rc == TQ_ERROR_CONTAINER_ATTR || rc == TQ_ERROR_CONTAINER_FREE)
            continue;
        if (rc != 0 || handle == 0)
            return P11_UNREAD;
        void* h = reinterpret_cast<void*>(handle);
        if (p11_key_number(h, P11_KATTR_INDEX, &index) == 0 && index == want.key_index)
        {
            pair = h;
            role = attr;
            // Leaves the matching handle open for the checks below, while a handle that does not
            // match is closed at once.
            break;
        }
        k->TQToken_CloseKey(h);
    }
    if (pair == nullptr)
        return P11_GONE;
    // Declared after the container's closer, so the key handle is closed before its container.
    Closer key{pair, false};
    // A pair whose public key was destroyed stands for its private key alone.
    if (want.cls != CKO_PRIVATE_KEY && p11_container_public_gone(c, role))
        return P11_GONE;
    if (want.cls == CKO_CERTIFICATE)
    {
        CK_ULONG status = 0;
        if (p11_container_number(c, P11_CATTR_STATUS, &status) != 0)
            return P11_UNREAD;
        // Writing a certificate turns status 4 into 2 or 5 (save_x509_certificate_for_csp), so
        // other values mean there is none to read.
        if (status != 2 && status != 5)
            return P11_GONE;
        return certificateAt(sess->device, want);
    }
    std::vector<CK_BYTE> have;
    // A failed read may mean that the pair was erased in the meantime, which pairAt finds out by
    // index.
    if (!cardKeyContent(pair, type, &have))
        return pairAt(sess, want.key_index);
    if (have != want.content)
        return P11_REPLACED;
    p11_held_key opened = {};
    opened.handle = pair;
    p11_holdings_note(sess, want, &opened);
    // The holdings show that they took the handle by clearing it. The closer then has to let go,
    // or it would close a handle still in use there.
    if (opened.handle == nullptr)
        key.h = nullptr;  // the holdings keep it
    return P11_HELD;
}
}  // namespace

p11_held object_mgr_token_held(obj_session* sess, const p11_object* obj)
{
    const p11_token_kernel* k = p11_kernel();
    // With nothing on the key to ask about, or no kernel to ask, the object counts as held and is
    // not dropped on that account.
    if (obj == nullptr || !obj->on_key || k == nullptr)
        return P11_HELD;
    p11_identity want;
    if (!p11_identity_of(obj, &want))
        return P11_GONE;
    const p11_held held = askKey(sess, want);
    // Otherwise object_mgr_token_read would go on answering from a note that the key has just
    // contradicted.
    if (p11_not_held(held))
        p11_holdings_forget(want);
    return held;
}

p11_held object_mgr_token_read(obj_session* sess, const p11_object* obj)
{
    // A pair noted in the holdings is answered without asking the key; use object_mgr_token_held
    // where the key itself has to be asked.
    return p11_holdings_known(sess, obj) ? P11_HELD : object_mgr_token_held(sess, obj);
}

void object_mgr_drop_unheld(p11_object* obj)
{
    if (obj == nullptr)
        return;
    p11_identity gone;
    // Only a private key takes others along: the objects of the same pair in both token lists.
    // Certificates never match here and stay, and an object without an identity is dropped alone.
    if (p11_identity_of(obj, &gone) && gone.cls == CKO_PRIVATE_KEY)
        for (dl_node** list : {&publ_token_obj_list, &priv_token_obj_list})
            for (dl_node* n = *list; n != nullptr;)
            {
                // Taken before the drop, which may free the node.
                dl_node* next = n->next;
                p11_object* o = static_cast<p11_object*>(n->data);
                p11_identity other;
                // The object itself is skipped here and dropped once, after the loops, so obj
                // stays valid for this comparison.
                if (o != obj && p11_identity_of(o, &other) && p11_identity_same_pair(gone, other))
                    object_mgr_drop(o);
                n = next;
            }
    object_mgr_drop(obj);
}

bool p11_identity_signed_rsa(const p11_object* key, const CK_BYTE* handed, CK_ULONG len, CK_ULONG k,
                             const CK_BYTE* sig)
{
    CK_BYTE m[TQ_RSA_MAX_MODULUS_LEN];
    // Applies the public key to the signature, which gives back the k-byte block that was signed;
    // k is the modulus length in bytes and has to fit the local buffer.
    if (key == nullptr || sig == nullptr || (handed == nullptr && len > 0) || k > sizeof m ||
        p11_host_rsa_public(key, sig, k, m) != CKR_OK)
        return false;
    // Data as long as the modulus was signed without padding, so the whole block has to be equal.
    if (len == k)
        return memcmp(m, handed, k) == 0;
    // PKCS #1 v1.5 signature padding takes at least 11 bytes: 00 01, eight FF and a 00. The test
    // also keeps k - len below from wrapping.
    if (len + 11 > k || m[0] != 0x00 || m[1] != 0x01)
        return false;
    CK_ULONG i = 2;
    while (i < k && m[i] == 0xFF)
        ++i;
    // With k 128 and len 51, the FF run fills 2 to 75, i stops at 76 on the zero byte and the data
    // starts at 77. Stopping at 10 or later means at least eight FF. The data has to be the last
    // len bytes of the block.
    return i >= 10 && i + 1 + len <= k && m[i] == 0x00 &&
           (len == 0 || memcmp(m + k - len, handed, len) == 0);
}

bool p11_identity_decrypted_rsa(const p11_object* key, const CK_BYTE* c, CK_ULONG k,
                                const CK_BYTE* m)
{
    CK_BYTE back[TQ_RSA_MAX_MODULUS_LEN];
    // Encrypts the result again and expects the ciphertext back. m has to be the full k-byte block
    // with its padding still on, since the bare message would give another number.
    return key != nullptr && c != nullptr && m != nullptr && k <= sizeof back &&
           p11_host_rsa_public(key, m, k, back) == CKR_OK && memcmp(back, c, k) == 0;
}

bool p11_identity_signed_sm2(const p11_object* key, const CK_BYTE* msg, CK_ULONG len,
                             const CK_BYTE rs[64])
{
    // Only key and rs are checked for null here; msg and len go on to the verification as they
    // are.
    return key != nullptr && rs != nullptr && p11_host_sm2_verify(key, msg, len, rs) == CKR_OK;
}
