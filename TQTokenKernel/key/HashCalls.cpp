/*
 * Gives callers opaque handles to heap-allocated hash objects and forwards their update and final
 * calls. Each handle is checked for its kind before it becomes a pointer again, and a created
 * object stays alive until KeyDestroyHashObject, so the caller owes one destroy per create. The
 * one-shot digest stands apart: it makes its own digest object for the call and leaves no handle
 * behind.
 */
#include "key/HashCalls.h"

#include <new>

#include "TQResultCodes.h"
#include "core/HostCipher.h"
#include "core/KernelHandle.h"
#include "core/TokenHelp.h"
#include "key/TQHash.h"

namespace
{
TQHash* hashOf(void* handle)
{
    if (!TokenHelp::IsValidateHandle(handle, TQ_HANDLE_HASH))
        return nullptr;
    return static_cast<TQHash*>(TQHandleObject::FromHandle(handle));
}
}  // namespace

unsigned long KeyCreateHashObject(unsigned long hashAlgId, void** phHash)
{
    if (phHash == nullptr)
        return TQ_ERROR_INVALID_ARG;
    TQHash* hash = new (std::nothrow) TQHash(hashAlgId);
    if (hash == nullptr)
        return TQ_ERROR_MEMORY;
    *phHash = hash->AsHandle();
    return TQ_OK;
}

unsigned long KeyHashUpdate(void* hHash, const unsigned char* data, unsigned long len)
{
    TQHash* hash = hashOf(hHash);
    if (hash == nullptr)
        return TQ_ERROR_INVALID_HANDLE;
    return hash->Update(data, len);
}

unsigned long KeyHashFinal(void* hHash, unsigned char* out, unsigned long* outLen)
{
    TQHash* hash = hashOf(hHash);
    if (hash == nullptr)
        return TQ_ERROR_INVALID_HANDLE;
    return hash->Final(out, outLen);
}

unsigned long KeyDestroyHashObject(void* hHash)
{
    TQHash* hash = hashOf(hHash);
    if (hash == nullptr)
        return TQ_ERROR_INVALID_HANDLE;
    delete hash;
    return TQ_OK;
}

// With the on-card flag the device handle is checked and the digest is
// computed in software all the same: the key offers no digest command, and
// answering 0 with nothing computed would hand the caller an empty digest.
unsigned long KeyMessageDigest(void* hDevice, const unsigned char* data, unsigned long len,
                               unsigned long hashAlgId, unsigned long bOnCard, unsigned char* out,
                               unsigned long* outLen)
{
    if (data == nullptr || len == 0 || outLen == nullptr)
        return TQ_ERROR_INVALID_ARG;
    // Only the low 16 bits of the flag count, so 0x10000 means off. With the flag off hDevice is
    // not looked at and may be null.
    if (static_cast<unsigned short>(bOnCard) != 0 &&
        !TokenHelp::IsValidateHandle(hDevice, TQ_HANDLE_DEVICE))
        return TQ_ERROR_INVALID_ARG;
    hostcipher::Digest digest(hashAlgId);
    if (!digest)
        return TQ_ERROR_INVALID_ARG;
    // A 32-byte digest asked for with *outLen at 20 sets *outLen to 32 and computes nothing.
    const unsigned long size = digest->m_ulDigestLen;
    if (out == nullptr || *outLen < size)
    {
        *outLen = size;
        return TQ_ERROR_BUFFER_TOO_SMALL;
    }
    // The digest call works on a copy of the length, so *outLen keeps the caller's value if it
    // fails.
    unsigned long n = *outLen;
    unsigned long rc = digest->Digest(data, len, out, &n);
    if (rc != 0)
        return rc;
    *outLen = n;
    return TQ_OK;
}
