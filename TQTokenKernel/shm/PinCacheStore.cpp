// The PIN cache: one enciphered PIN per slot in each record of the user's PIN
// table (a length byte and at most 254 bytes), with the attribute of the key
// it is for: a PIN cached for a key that has left the slot never meets the
// key that came into it.
#include <cstring>

#include "CTQDevice.h"
#include "TQLog.h"
#include "TQResultCodes.h"
#include "TQTokenKernelApi.h"
#include "device/DeviceMgr.h"
#include "shm/ShmInternal.h"

namespace
{
unsigned long pinLength(const unsigned char* pin)
{
    return pin[0] > TQ_SHM_PIN_MAX_LEN ? TQ_SHM_PIN_MAX_LEN : pin[0];
}

bool holdsPinFor(const TQShmPinEntry& e, const unsigned char* attr)
{
    return e.pin[0] != 0 && memcmp(e.attr, attr, TQ_SHM_ATTR_LEN) == 0;
}

// The slot and the key attribute of a device handle.
unsigned long slotAndAttr(void* hDevice, unsigned long* slot, unsigned char* attr)
{
    unsigned long rc = tqshm::slotOf(hDevice, slot);
    if (rc != 0)
        return rc;
    CTQDevice* device = g_devMgr.DeviceOf(hDevice);
    if (device == nullptr)
        return TQ_ERROR_INVALID_HANDLE;
    tqshm::deviceAttrKey(device, attr);
    return 0;
}
}  // namespace

using namespace tqshm;

unsigned long TokenKernelShmApi_ReadEncPinBySlot(unsigned long slot, const unsigned char* attr,
                                                 unsigned char* out, unsigned long* len,
                                                 unsigned long mode)
{
    if (!attached())
        return TQ_ERROR_INVALID_HANDLE;
    if (attr == nullptr || out == nullptr || len == nullptr)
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
    const unsigned char* pin = nullptr;
    if (mode == 1)
    {
        TQShmPinRecord* rec = nullptr;
        if (ownRecord(&rec) && holdsPinFor(rec->entry[slot], attr))
            pin = rec->entry[slot].pin;
    }
    else
    {
        for (long r = 0; g_pPinTable != nullptr && r < TQ_SHM_PROCESS_RECORDS && pin == nullptr;
             ++r)
            if (holdsPinFor(record(r)->entry[slot], attr))
                pin = record(r)->entry[slot].pin;
    }
    if (pin == nullptr)
        return TQ_ERROR_PIN_NOT_CACHED;
    unsigned long pinLen = pinLength(pin);
    if (*len < pinLen)
    {
        *len = pinLen;
        return TQ_ERROR_BUFFER_TOO_SMALL;
    }
    memcpy(out, pin + 1, pinLen);
    *len = pinLen;
    return 0;
}

unsigned long TokenKernelShmApi_ReadEncPin(void* hDevice, unsigned char* out, unsigned long* len,
                                           unsigned long mode)
{
    if (!attached())
        return TQ_ERROR_INVALID_HANDLE;
    unsigned long slot = 0;
    unsigned char attr[TQ_SHM_ATTR_LEN];
    unsigned long rc = slotAndAttr(hDevice, &slot, attr);
    if (rc != 0)
        return rc;
    return TokenKernelShmApi_ReadEncPinBySlot(slot, attr, out, len, mode);
}

unsigned long TokenKernelShmApi_WriteEncPinBySlot(unsigned long slot, const unsigned char* attr,
                                                  const unsigned char* data, unsigned long len)
{
    if (!attached())
        return TQ_ERROR_INVALID_HANDLE;
    if (data == nullptr || len == 0)
    {
        ShmLock lock;
        if (!lock.Held())
            return lock.Result();
        TQShmPinRecord* rec = nullptr;
        if (ownRecord(&rec))
            clearPins(rec);
        return 0;
    }
    if (len >= TQ_SHM_PIN_ENTRY_SIZE)
        return TQ_ERROR_BUFFER_TOO_SMALL;
    if (slot >= TQ_SHM_SLOT_COUNT || attr == nullptr)
        return TQ_ERROR_INVALID_ARG;
    ShmLock lock;
    if (!lock.Held())
        return lock.Result();
    TQShmPinRecord* own = nullptr;
    if (!ownRecord(&own))
        own = nullptr;
    for (long r = 0; g_pPinTable != nullptr && r < TQ_SHM_PROCESS_RECORDS; ++r)
    {
        TQShmPinEntry& e = record(r)->entry[slot];
        // The new PIN replaces the slot's PIN wherever one is cached.
        if (record(r) != own && e.pin[0] == 0)
            continue;
        memset(&e, 0, sizeof e);
        memcpy(e.attr, attr, TQ_SHM_ATTR_LEN);
        e.pin[0] = static_cast<unsigned char>(len);
        memcpy(e.pin + 1, data, len);
    }
    if (own == nullptr)
    {
        TQ_LOG(0x4000, "TokenKernelShmApi_WriteEncPin: no record of this process; not cached");
        return TQ_ERROR_PIN_NOT_CACHED;
    }
    return 0;
}

unsigned long TokenKernelShmApi_WriteEncPin(void* hDevice, const unsigned char* data,
                                            unsigned long len)
{
    if (!attached())
        return TQ_ERROR_INVALID_HANDLE;
    unsigned long slot = 0;
    unsigned char attr[TQ_SHM_ATTR_LEN] = {0};
    if (data != nullptr && len != 0)
    {
        unsigned long rc = slotAndAttr(hDevice, &slot, attr);
        if (rc != 0)
            return rc;
    }
    return TokenKernelShmApi_WriteEncPinBySlot(slot, attr, data, len);
}
