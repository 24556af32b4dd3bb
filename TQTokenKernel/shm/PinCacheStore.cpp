// The PIN cache: one enciphered PIN per slot in each process record (a length
// byte and at most 254 bytes).
#include <cstring>

#include "CTQDevice.h"
#include "TQLog.h"
#include "TQResultCodes.h"
#include "TQTokenKernelApi.h"
#include "shm/ShmInternal.h"

namespace
{
unsigned long pinLength(const unsigned char* entry)
{
    return entry[0] > TQ_SHM_PIN_MAX_LEN ? TQ_SHM_PIN_MAX_LEN : entry[0];
}
}  // namespace

using namespace tqshm;

unsigned long TokenKernelShmApi_ReadEncPinBySlot(unsigned long slot, unsigned char* out,
                                                 unsigned long* len, unsigned long mode)
{
    if (!attached())
        return TQ_ERROR_INVALID_HANDLE;
    if (out == nullptr || len == nullptr)
        return TQ_ERROR_INVALID_ARG;
    if (*len < TQ_SHM_PIN_READ_MIN)
    {
        *len = TQ_SHM_PIN_MAX_LEN;
        return TQ_ERROR_BUFFER_TOO_SMALL;
    }
    if (slot >= TQ_SHM_SLOT_COUNT || (mode != 1 && mode != 2))
        return TQ_ERROR_INVALID_ARG;
    ShmLock lock;
    if (!lock.Held())
        return lock.Result();
    const unsigned char* entry = nullptr;
    if (mode == 1)
    {
        TQShmProcessRecord* rec = nullptr;
        if (ownRecord(&rec) && rec->pin[slot][0] != 0)
            entry = rec->pin[slot];
    }
    else
    {
        for (long r = 0; r < TQ_SHM_PROCESS_RECORDS && entry == nullptr; ++r)
            if (record(r)->pin[slot][0] != 0)
                entry = record(r)->pin[slot];
    }
    if (entry == nullptr)
        return TQ_ERROR_PIN_NOT_CACHED;
    unsigned long pinLen = pinLength(entry);
    if (*len < pinLen)
    {
        *len = pinLen;
        return TQ_ERROR_BUFFER_TOO_SMALL;
    }
    memcpy(out, entry + 1, pinLen);
    *len = pinLen;
    return 0;
}

unsigned long TokenKernelShmApi_ReadEncPin(void* hDevice, unsigned char* out, unsigned long* len,
                                           unsigned long mode)
{
    if (!attached())
        return TQ_ERROR_INVALID_HANDLE;
    unsigned long slot = 0;
    unsigned long rc = slotOf(hDevice, &slot);
    if (rc != 0)
        return rc;
    return TokenKernelShmApi_ReadEncPinBySlot(slot, out, len, mode);
}

unsigned long TokenKernelShmApi_WriteEncPinBySlot(unsigned long slot, const unsigned char* data,
                                                  unsigned long len)
{
    if (!attached())
        return TQ_ERROR_INVALID_HANDLE;
    if (data == nullptr || len == 0)
    {
        ShmLock lock;
        if (!lock.Held())
            return lock.Result();
        TQShmProcessRecord* rec = nullptr;
        if (ownRecord(&rec))
            clearPins(rec);
        return 0;
    }
    if (len >= TQ_SHM_PIN_ENTRY_SIZE)
        return TQ_ERROR_BUFFER_TOO_SMALL;
    if (slot >= TQ_SHM_SLOT_COUNT)
        return TQ_ERROR_INVALID_ARG;
    ShmLock lock;
    if (!lock.Held())
        return lock.Result();
    TQShmProcessRecord* own = nullptr;
    if (!ownRecord(&own))
        own = nullptr;
    for (long r = 0; r < TQ_SHM_PROCESS_RECORDS; ++r)
    {
        TQShmProcessRecord* rec = record(r);
        // The new PIN replaces the slot's PIN wherever one is cached.
        if (rec != own && rec->pin[slot][0] == 0)
            continue;
        memset(rec->pin[slot], 0, TQ_SHM_PIN_ENTRY_SIZE);
        rec->pin[slot][0] = static_cast<unsigned char>(len);
        memcpy(rec->pin[slot] + 1, data, len);
    }
    return 0;
}

unsigned long TokenKernelShmApi_WriteEncPin(void* hDevice, const unsigned char* data,
                                            unsigned long len)
{
    if (!attached())
        return TQ_ERROR_INVALID_HANDLE;
    unsigned long slot = 0;
    if (data != nullptr && len != 0)
    {
        unsigned long rc = slotOf(hDevice, &slot);
        if (rc != 0)
            return rc;
    }
    return TokenKernelShmApi_WriteEncPinBySlot(slot, data, len);
}
