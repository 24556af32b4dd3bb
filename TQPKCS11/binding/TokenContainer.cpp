/*
 * Finds, creates and updates key containers on the device through the kernel's table. Attributes
 * travel as 8-byte numbers: p11_container_number and p11_key_number read them, and the other
 * functions build on these. Reading a container's key attribute yields an open key handle, so the
 * code that asks must close it or pass it on. p11_container_for_key opens or creates a container
 * for a new key and is paired with p11_container_done, which closes it or undoes the creation. The
 * last functions keep a container's mark word and certificate status in step with what it holds.
 */
#include "binding/TokenContainer.h"

#include <uuid/uuid.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "TQContainerAttr.h"
#include "TQResultCodes.h"
#include "binding/TokenKernel.h"
#include "binding/TokenPin.h"

namespace
{
// Numbers are copied as raw bytes in both directions, so CK_ULONG must be 8 bytes wide here.
const unsigned long kNumber = 8;

// An 8-byte number the kernel's read (get) answers.
template <typename Get>
CK_ULONG number(Get get, CK_ULONG* value)
{
    unsigned char v[kNumber] = {0};
    unsigned long n = sizeof v;
    CK_ULONG rc = get(v, &n);
    if (rc != 0)
        return rc;
    // A reply of another length is no number; *value is written only when the read succeeds in
    // full.
    if (n != kNumber)
        return TQ_ERROR_FAILED;
    memcpy(value, v, kNumber);
    return 0;
}

// The roles' container attributes.
CK_ULONG keyAttrOf(CK_ULONG key_spec)
{
    return key_spec == P11_KEYSPEC_EXCHANGE ? P11_CATTR_EXCHANGE_KEY : P11_CATTR_SIGN_KEY;
}

// 0x10000601 when the container holds no key in the role, 0 when it holds
// one, another code when the answer is not known.
CK_ULONG holdsKey(const p11_token_kernel* k, void* container, CK_ULONG attr)
{
    // Reading the attribute opens the key, and only the result code is wanted, so the handle is
    // closed at once.
    CK_ULONG handle = 0;
    CK_ULONG rc = p11_container_number(container, attr, &handle);
    if (rc == 0 && handle != 0)
        k->TQToken_CloseKey(reinterpret_cast<void*>(handle));
    return rc;
}

// work is a plain function pointer, so the lambdas passed in cannot capture; value is their only
// channel, an output when reading the status and an input when setting it.
CK_ULONG withContainer(void* device, const char* name, CK_ULONG (*work)(void*, CK_ULONG*),
                       CK_ULONG* value)
{
    const p11_token_kernel* k = p11_kernel();
    if (k == nullptr || name == nullptr)
        return TQ_ERROR_INVALID_ARG;
    void* c = nullptr;
    CK_ULONG rc = k->TQToken_OpenContainer(device, name, &c);
    if (rc != 0)
        return rc;
    rc = work(c, value);
    // Closed whatever work returned, and it is work's code that the caller sees.
    k->TQToken_CloseContainer(c);
    return rc;
}
}  // namespace

CK_ULONG p11_container_name(const CK_BYTE* label, CK_ULONG len,
                            char out[P11_CONTAINER_NAME_MAX + 1])
{
    CK_ULONG n = 0;
    // Stops at a zero byte or at len, so the label need not be terminated. A null label gives an
    // empty name.
    while (label != nullptr && n < len && label[n] != 0)
        ++n;
    if (n > P11_CONTAINER_NAME_MAX)
    {
        // The scan found more than the maximum, so label[n] is still inside the label and shows
        // whether the cut splits a UTF-8 character. If a three-byte character starts at
        // P11_CONTAINER_NAME_MAX - 1, label[n] is its second byte; the loop steps back once and
        // the whole character is left out.
        n = P11_CONTAINER_NAME_MAX;
        // A cut inside a character goes back to where that character began.
        if ((label[n] & 0xC0) == 0x80)
        {
            while (n > 0 && (label[n] & 0xC0) == 0x80)
                --n;
        }
    }
    if (n > 0)
        memcpy(out, label, n);
    out[n] = '\0';
    return n;
}

void GenContainerName(char out[37])
{
    // The text form has 36 characters and a terminating zero, which fills the 37 bytes exactly.
    uuid_t id;
    uuid_generate(id);
    uuid_unparse_lower(id, out);
}

// When attr names one of the two key roles, the number is an open key handle that the caller has
// to close.
CK_ULONG p11_container_number(void* container, CK_ULONG attr, CK_ULONG* value)
{
    const p11_token_kernel* k = p11_kernel();
    if (k == nullptr || value == nullptr)
        return TQ_ERROR_INVALID_ARG;
    return number([&](unsigned char* v, unsigned long* n)
                  { return k->TQToken_GetContainerAttr(container, attr, v, n); },
                  value);
}

CK_ULONG p11_key_number(void* key, CK_ULONG attr, CK_ULONG* value)
{
    const p11_token_kernel* k = p11_kernel();
    if (k == nullptr || value == nullptr)
        return TQ_ERROR_INVALID_ARG;
    return number([&](unsigned char* v, unsigned long* n)
                  { return k->TQToken_GetKeyAttr(key, nullptr, attr, v, n); },
                  value);
}

CK_ULONG p11_key_set_number(void* key, CK_ULONG attr, CK_ULONG value)
{
    const p11_token_kernel* k = p11_kernel();
    if (k == nullptr)
        return TQ_ERROR_INVALID_ARG;
    unsigned char v[kNumber];
    memcpy(v, &value, kNumber);
    return k->TQToken_SetKeyAttr(key, nullptr, attr, v, kNumber);
}

CK_ULONG TQGetContainerStatus(void* device, const char* name, CK_ULONG* status)
{
    if (status == nullptr)
        return TQ_ERROR_INVALID_ARG;
    return withContainer(
        device, name,
        [](void* c, CK_ULONG* v) { return p11_container_number(c, P11_CATTR_STATUS, v); }, status);
}

CK_ULONG TQSetContainerStatus(void* device, const char* name, CK_ULONG status)
{
    return withContainer(
        device, name,
        [](void* c, CK_ULONG* v)
        {
            // The kernel is fetched again because the lambda cannot capture; withContainer has
            // already found it present.
            const p11_token_kernel* k = p11_kernel();
            unsigned char b[kNumber];
            memcpy(b, v, kNumber);
            return static_cast<CK_ULONG>(
                k->TQToken_SetContainerAttr(c, P11_CATTR_STATUS, b, kNumber));
        },
        &status);
}

// On CKR_OK the caller holds out->handle and ends with p11_container_done. Creation is tried
// first, and only the answer that the container exists leads to opening it. Without binding, an
// existing container is returned whatever keys it holds.
CK_RV p11_container_for_key(void* device, const char* name, CK_ULONG type, CK_ULONG key_spec,
                            bool binding, p11_container* out)
{
    const p11_token_kernel* k = p11_kernel();
    if (k == nullptr || name == nullptr || name[0] == '\0' || out == nullptr)
        return CKR_FUNCTION_FAILED;
    memset(out, 0, sizeof *out);
    CK_ULONG rc = k->TQToken_CreateContainer(device, name, type, &out->handle);
    if (rc == 0)
        out->created = true;
    else if (rc == TQ_ERROR_CONTAINER_EXISTS)
    {
        if (k->TQToken_OpenContainer(device, name, &out->handle) != 0)
            return CKR_FUNCTION_FAILED;
        // An existing key pair is never unbound, and a key of another
        // algorithm never joins one: binding changes the container's type.
        const CK_ULONG other =
            key_spec == P11_KEYSPEC_EXCHANGE ? P11_CATTR_SIGN_KEY : P11_CATTR_EXCHANGE_KEY;
        // The wanted role must be empty. For a signing pair joining a container that has an
        // exchange pair, held must be TQ_ERROR_CONTAINER_ATTR and the container's type must equal
        // type. Any unclear answer makes the container unusable.
        CK_ULONG held = holdsKey(k, out->handle, keyAttrOf(key_spec));
        CK_ULONG otherHeld = holdsKey(k, out->handle, other);
        CK_ULONG existingType = 0;
        bool usable = held == TQ_ERROR_CONTAINER_ATTR &&
                      (otherHeld == TQ_ERROR_CONTAINER_ATTR ||
                       (otherHeld == 0 &&
                        p11_container_number(out->handle, P11_CATTR_TYPE, &existingType) == 0 &&
                        existingType == type));
        // The label the pair is named by is the cause.
        if (binding && !usable)
        {
            // created is still false here, so this closes the existing container and does not
            // delete it.
            p11_container_done(out, true);
            return CKR_TEMPLATE_INCONSISTENT;
        }
    }
    else
        return CKR_FUNCTION_FAILED;
    // The name is read back from the container, not copied from the argument. n counts the
    // terminating zero, so the last byte received must be 0 before the name can be used as a
    // string.
    unsigned long n = sizeof out->name;
    if (k->TQToken_GetContainerAttr(out->handle, P11_CATTR_NAME,
                                    reinterpret_cast<unsigned char*>(out->name), &n) != 0 ||
        n == 0 || n > sizeof out->name || out->name[n - 1] != '\0')
    {
        p11_container_done(out, true);
        return CKR_FUNCTION_FAILED;
    }
    return CKR_OK;
}

// failed deletes only a container that this use created. The cleared handle makes a second call do
// nothing.
void p11_container_done(p11_container* c, bool failed)
{
    const p11_token_kernel* k = p11_kernel();
    if (c == nullptr || c->handle == nullptr || k == nullptr)
        return;
    // Deleting frees the handle; closing drops this call's open.
    if (failed && c->created)
        k->TQToken_DeleteContainerByHandle(c->handle);
    else
        k->TQToken_CloseContainer(c->handle);
    c->handle = nullptr;
}

CK_RV p11_open_object_key(void* device, const p11_object* obj, void** key)
{
    // The memchr test makes sure the stored name ends inside its array before it is passed on as a
    // string.
    const p11_token_kernel* k = p11_kernel();
    if (k == nullptr || obj == nullptr || key == nullptr || obj->container_name[0] == '\0' ||
        memchr(obj->container_name, 0, sizeof obj->container_name) == nullptr ||
        obj->key_index < P11_KEY_INDEX_MIN || obj->key_index > P11_KEY_INDEX_MAX)
        return CKR_FUNCTION_FAILED;
    *key = nullptr;
    void* c = nullptr;
    if (k->TQToken_OpenContainer(device, obj->container_name, &c) != 0)
        return CKR_FUNCTION_FAILED;
    // Looks at the exchange role, then the signing role, and keeps the key whose index matches. A
    // role that cannot be read is passed over, and a key that does not match is closed.
    for (CK_ULONG attr : {P11_CATTR_EXCHANGE_KEY, P11_CATTR_SIGN_KEY})
    {
        CK_ULONG handle = 0, index = 0;
        if (p11_container_number(c, attr, &handle) != 0 || handle == 0)
            continue;
        void* h = reinterpret_cast<void*>(handle);
        if (p11_key_number(h, P11_KATTR_INDEX, &index) == 0 && index == obj->key_index)
        {
            *key = h;
            break;
        }
        k->TQToken_CloseKey(h);
    }
    // The container is closed even when a key was found; the caller gets only the key handle and
    // must close that.
    k->TQToken_CloseContainer(c);
    return *key != nullptr ? CKR_OK : CKR_FUNCTION_FAILED;
}

// Returning 0 with *role at 0 means that neither role has this index. Unlike p11_open_object_key,
// a failed read ends the search with its code, so the caller can tell absent from unknown.
CK_ULONG p11_container_role_of(void* container, CK_ULONG index, CK_ULONG* role)
{
    const p11_token_kernel* k = p11_kernel();
    if (k == nullptr || role == nullptr)
        return TQ_ERROR_INVALID_ARG;
    *role = 0;
    for (CK_ULONG attr : {P11_CATTR_EXCHANGE_KEY, P11_CATTR_SIGN_KEY})
    {
        CK_ULONG handle = 0, at = 0;
        CK_ULONG rc = p11_container_number(container, attr, &handle);
        // Both codes are taken as an empty role, and the search goes on to the next one.
        if (rc == TQ_ERROR_CONTAINER_ATTR || rc == TQ_ERROR_CONTAINER_FREE)
            continue;
        if (rc != 0 || handle == 0)
            return rc != 0 ? rc : TQ_ERROR_FAILED;
        void* h = reinterpret_cast<void*>(handle);
        rc = p11_key_number(h, P11_KATTR_INDEX, &at);
        k->TQToken_CloseKey(h);
        if (rc != 0)
            return rc;
        if (at == index)
        {
            *role = attr;
            return 0;
        }
    }
    return 0;
}

namespace
{
// Each role has its own bit in the container's word, so marking one leaves the other alone.
CK_ULONG markOf(CK_ULONG role)
{
    return role == P11_CATTR_EXCHANGE_KEY ? TQ_CONTAINER_ATTR_NO_EXCHANGE_PUBLIC
                                          : TQ_CONTAINER_ATTR_NO_SIGN_PUBLIC;
}
}  // namespace

bool p11_container_public_gone(void* container, CK_ULONG role)
{
    // A word that cannot be read also gives false, so false does not prove that the public key is
    // there.
    CK_ULONG word = 0;
    return p11_container_number(container, P11_CATTR_WORD, &word) == 0 &&
           (word & markOf(role)) != 0;
}

CK_ULONG p11_container_mark_public_gone(void* container, CK_ULONG role, bool gone)
{
    const p11_token_kernel* k = p11_kernel();
    CK_ULONG word = 0;
    CK_ULONG rc = k != nullptr ? p11_container_number(container, P11_CATTR_WORD, &word)
                               : TQ_ERROR_INVALID_ARG;
    if (rc != 0)
        return rc;
    // Only the role's bit changes and the rest of the word is written back as read. If the bit
    // already has the wanted state, no write is sent to the device.
    const CK_ULONG now = gone ? word | markOf(role) : word & ~markOf(role);
    if (now == word)
        return 0;
    unsigned char b[kNumber];
    memcpy(b, &now, kNumber);
    return k->TQToken_SetContainerAttr(container, P11_CATTR_WORD, b, kNumber);
}

CK_ULONG p11_container_drop_certificate(void* device, void* container, CK_ULONG role,
                                        CK_ULONG index)
{
    const p11_token_kernel* k = p11_kernel();
    CK_ULONG status = 0;
    CK_ULONG rc = k != nullptr ? p11_container_number(container, P11_CATTR_STATUS, &status)
                               : TQ_ERROR_INVALID_ARG;
    if (rc != 0)
        return rc;
    // With any other status there is nothing to drop, and the call succeeds without touching the
    // device.
    if (status != 2 && status != 5)
        return 0;
    // An empty write removes the certificate at index. It comes before the status change, so a
    // refused write leaves the status as it was.
    rc = k->TQToken_WriteCert(device, index, nullptr, 0);
    if (rc != 0)
        return rc;
    // The other role's certificate, if it has one, keeps the container's
    // status.
    CK_ULONG after = 4;
    // The status becomes 2 if the other role is exchange and has a certificate, 5 if it is signing
    // and has one, and otherwise stays at the 4 set above. Dropping the exchange certificate from
    // status 2 while a signing certificate remains therefore stores 5.
    const CK_ULONG other =
        role == P11_CATTR_EXCHANGE_KEY ? P11_CATTR_SIGN_KEY : P11_CATTR_EXCHANGE_KEY;
    CK_ULONG handle = 0, at = 0;
    if (p11_container_number(container, other, &handle) == 0 && handle != 0)
    {
        void* h = reinterpret_cast<void*>(handle);
        unsigned long len = 0;
        // A null buffer asks for the length only; more than 0 bytes means that a certificate is
        // present.
        if (p11_key_number(h, P11_KATTR_INDEX, &at) == 0 &&
            k->TQToken_ReadCert(device, at, nullptr, &len) == 0 && len > 0)
            after = other == P11_CATTR_EXCHANGE_KEY ? 2 : 5;
        k->TQToken_CloseKey(h);
    }
    // For example, status 5 with the exchange role dropped and a signing certificate found stays
    // 5, so the write is saved.
    if (after == status)
        return 0;
    unsigned char b[kNumber];
    memcpy(b, &after, kNumber);
    return k->TQToken_SetContainerAttr(container, P11_CATTR_STATUS, b, kNumber);
}
