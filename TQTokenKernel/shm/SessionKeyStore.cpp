// The session-key segment's attribute indexes and session keys: a key's
// index is the one whose attribute equals the first 32 bytes of its attribute
// record, so that every process finds the key negotiated by another.
#include <cstring>

#include "CTQDevice.h"
#include "TQLog.h"
#include "TQResultCodes.h"
#include "TQTokenKernelApi.h"
#include "shm/ShmInternal.h"

namespace tqshm
{
// Keeps negotiated session keys in the shared segment, under an index found by the key's
// attribute. An all-zero attribute marks a free index and so can never name a key. The functions
// on a device reduce it to its attribute, take the lock, find or claim the index and copy to or
// from it. The index helpers take no lock themselves and rely on the caller holding it.
bool attrIsZero(const unsigned char* attr)
{
    for (int i = 0; i < TQ_SHM_ATTR_LEN; ++i)
        if (attr[i] != 0)
            return false;
    return true;
}

// Makes a fixed-size key: a 20-byte attribute is followed by 12 zero bytes, a longer one is cut at
// 32, and null gives the zero key, which matches no index.
void attrKey(const unsigned char* attr, unsigned long attrLen, unsigned char* key)
{
    memset(key, 0, TQ_SHM_ATTR_LEN);
    if (attr != nullptr)
        memcpy(key, attr, attrLen < TQ_SHM_ATTR_LEN ? attrLen : TQ_SHM_ATTR_LEN);
}

void deviceAttrKey(const CTQDevice* device, unsigned char* key)
{
    attrKey(device->m_bAttr, TQ_SHM_ATTR_LEN, key);
}

long indexOfAttr(const unsigned char* key)
{
    // Without this test a zero key would match the first free index.
    if (attrIsZero(key))
        return -1;
    for (long k = 0; k < TQ_SHM_SLOT_COUNT; ++k)
        if (memcmp(g_pSessionShm->attr[k], key, TQ_SHM_ATTR_LEN) == 0)
            return k;
    return -1;
}

// The existing index is looked for first, so one key never occupies two. Returns -1 for a zero key
// or when no index is free.
long indexForWrite(const unsigned char* key)
{
    long k = indexOfAttr(key);
    if (k >= 0 || attrIsZero(key))
        return k;
    for (k = 0; k < TQ_SHM_SLOT_COUNT; ++k)
    {
        if (attrIsZero(g_pSessionShm->attr[k]))
        {
            // Storing the attribute is what claims the index; from here on indexOfAttr finds it.
            memcpy(g_pSessionShm->attr[k], key, TQ_SHM_ATTR_LEN);
            return k;
        }
    }
    return -1;
}
}  // namespace tqshm

using namespace tqshm;

unsigned long TokenKernelShmApi_ReadSessionKey(CTQDevice* device, unsigned char* out,
                                               unsigned long* len)
{
    if (!attached())
        return TQ_ERROR_INVALID_HANDLE;
    if (device == nullptr || out == nullptr || len == nullptr)
        return TQ_ERROR_INVALID_ARG;
    // The full key size is demanded even if the stored key is shorter.
    if (*len < TQ_SHM_SESSION_KEY_LEN)
    {
        *len = TQ_SHM_SESSION_KEY_LEN;
        return TQ_ERROR_BUFFER_TOO_SMALL;
    }
    unsigned char key[TQ_SHM_ATTR_LEN];
    deviceAttrKey(device, key);
    ShmLock lock;
    if (!lock.Held())
        return lock.Result();
    long k = indexOfAttr(key);
    // An unknown key is no error: the call returns 0 with *len set to 0, so callers must check the
    // length.
    unsigned long keyLen = k < 0 ? 0 : g_pSessionShm->sessionKey[k].length;
    if (keyLen > TQ_SHM_SESSION_KEY_LEN)
        keyLen = TQ_SHM_SESSION_KEY_LEN;
    if (keyLen > 0)
        memcpy(out, g_pSessionShm->sessionKey[k].key, keyLen);
    *len = keyLen;
    return 0;
}

unsigned long TokenKernelShmApi_WriteSessionKey(CTQDevice* device, const unsigned char* key,
                                                unsigned long len)
{
    if (!attached())
        return TQ_ERROR_INVALID_HANDLE;
    if (device == nullptr || key == nullptr || len == 0)
        return TQ_ERROR_INVALID_ARG;
    if (len > TQ_SHM_SESSION_KEY_LEN)
        return TQ_ERROR_BUFFER_TOO_SMALL;
    unsigned char attr[TQ_SHM_ATTR_LEN];
    deviceAttrKey(device, attr);
    ShmLock lock;
    if (!lock.Held())
        return lock.Result();
    long k = indexForWrite(attr);
    if (k < 0)
        return TQ_ERROR_INVALID_ARG;
    // A different session key also changes the key's presence, so PINs cached under the former one
    // are dropped at the next read.
    TQShmSessionKey& record = g_pSessionShm->sessionKey[k];
    memset(record.key, 0, sizeof record.key);
    memcpy(record.key, key, len);
    record.length = static_cast<unsigned char>(len);
    return 0;
}

long TokenKernelShmApi_GetSlotIDByATTR(CTQDevice* device)
{
    if (!attached() || device == nullptr)
        return -1;
    unsigned char attr[TQ_SHM_ATTR_LEN];
    deviceAttrKey(device, attr);
    ShmLock lock;
    // A refused lock has its own value, so that it is not mistaken for -1, the answer for an
    // unknown key.
    if (!lock.Held())
        return TQ_SHM_INDEX_LOCK_REFUSED;
    return indexOfAttr(attr);
}

unsigned long TokenKernelShmApi_WriteATR(CTQDevice*, const unsigned char*, unsigned long)
{
    return 0;
}
