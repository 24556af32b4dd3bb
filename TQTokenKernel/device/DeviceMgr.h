// The device manager: finds the keys on the machine, hands out device handles,
// opens and closes keys (the session-key negotiation runs at opening), gives
// every key a slot number and keeps the before-and-after picture of the keys
// present, so that callers can ask which slots came and went at the last
// enumeration. One instance per process, g_devMgr.
//
// Handles are looked up in the manager's list before use: a handle that the
// list does not hold (freed, or never a device handle) is refused without
// being touched. The lists and slot maps are guarded by "GLOBAL_VECTOR_LOCK";
// the callers that reach the card hold the card lock, taken first.
#ifndef TQ_DEVICE_MGR_H
#define TQ_DEVICE_MGR_H

#include <stdint.h>

#include <vector>

#include "CTQDevice.h"
#include "TQResultCodes.h"
#include "core/KernelHandle.h"
#include "lock/CriticalSection.h"

class CTQMutex;

#define TQ_SLOT_NONE      (-1)
#define TQ_DEVICE_CHANGES 16

// A device handle (_devinfo_).
struct DeviceHandle : public TQHandleObject
{
    DeviceHandle(CTQDevice* device, bool owned);
    CTQDevice* m_pDevice;
    unsigned long m_ulThreadId;
    // 1 for handles of an opening, whose device object the handle owns; 0 for
    // handles of an enumeration.
    bool m_bOwned;
    // The manager opened the device: a device that is no longer open since is
    // lost (its reader went away).
    bool m_bOpenedByKernel = false;
};

// An entry of the slot maps (_devslotmap_).
struct SlotMapEntry
{
    int64_t slot = TQ_SLOT_NONE;
    char name[TQ_DEV_NAME_LEN] = {0};
    unsigned char attr[32] = {0};
};

class CDeviceMgr
{
public:
    CDeviceMgr() {}
    ~CDeviceMgr();

    // Up to *count keys (the capacity of handles; *count on return: the
    // handles written); a null handles asks for the number of keys only.
    unsigned long EnumDevice(unsigned long* count, void** handles);
    // Frees the calling thread's enumeration handles whose device is not open;
    // an open one stays valid and is freed by CloseDevice. Other threads'
    // handles stay.
    unsigned long DestroyEnum();
    unsigned long OpenDevice(void** handle, const char* name);
    unsigned long OpenDeviceBySlot(void** handle, long slot);
    unsigned long OpenDevice(void* handle);
    unsigned long OpenDeviceAndSetSlotID(void** handle, const char* name, long slot);
    unsigned long CloseDevice(void* handle);
    unsigned long ResetDevice(void* handle, unsigned char* atr, unsigned long* atrLen);
    // kind 2: the slots added at the last enumeration, 3: the slots removed.
    // *count: the capacity of slots in, the number changed out; at most the
    // capacity is written, and more changed than it holds answers 0x10000005.
    // Null slots: the number only.
    unsigned long GetDeviceChange(unsigned long kind, long* slots, unsigned long* count);

    // The handle's device, or null when the list does not hold the handle. The
    // device stays valid while the caller holds the card lock (every call that
    // frees handles takes it) .
    CTQDevice* DeviceOf(void* handle);
    // body(device) for a call that reaches no key (a key computed on the
    // host, made on the device): the handle looked up and body run under the
    // process's own hold of the list (no lock file, no card lock), while no
    // device of the list can go. badHandle for a handle the list does not
    // hold; 0x10000009 for a take against the lock order.
    template <typename F>
    unsigned long WithDeviceHere(void* handle, unsigned long badHandle, F&& body)
    {
        ProcessListHold hold(TQ_LOCK_DEVICE_LIST);
        if (!hold.Held())
            return TQ_ERROR_LOCK_ORDER;
        DeviceHandle* h = find(handle);
        if (h == nullptr || h->m_pDevice == nullptr)
            return badHandle;
        return body(h->m_pDevice);
    }
    // Values of a live handle, read under the list lock. 0x10000007 for a
    // handle the list does not hold.
    unsigned long GetDeviceType(void* handle, uint64_t* type);
    unsigned long GetDeviceStatus(void* handle, uint64_t* opened);
    unsigned long GetDeviceATR(void* handle, unsigned char* out, unsigned long* len);
    unsigned long GetDeviceName(void* handle, char* out, unsigned long* len);
    unsigned long GetDeviceSlotNO(void* handle, int64_t* slot);
    // The slot whose caches belong to the handle's key; 0x10000004 for a lost
    // device (its slot may be another key's by now).
    unsigned long GetCacheSlot(void* handle, int64_t* slot);
    // The attribute record of the key the slot map gives the slot (the keys
    // present, else those gone at the last enumeration; for a slot that
    // enumeration reported removed, the key that left); false for none.
    bool SlotAttr(int64_t slot, unsigned char attr[32]);

    // Closes and destroys every device object, forgets every handle and
    // slot and frees the list lock (the last unbinding of the kernel in the
    // process).
    void Shutdown();

    unsigned long AddDevice() { return 0; }
    unsigned long RemoveDevice() { return 0; }

    // The program id of the key of a device (the serial text from byte 8 up
    // to ';'), through a second device object opened by the same name.
    static unsigned long GetDeviceProgramID(CTQDevice* device, char* out, unsigned long* len);

    // Called with a device object when its caller closes it (destroyed
    // false) and just before it is destroyed (true), so that the objects made
    // on it (containers, keys) end with it. Up to four handlers; adding one
    // twice adds it once.
    typedef void (*PFN_DeviceGone)(CTQDevice* device, bool destroyed);
    static void AddDeviceGoneHandler(PFN_DeviceGone fn);

    // The session key of an opened device: found in the segment, or negotiated
    // and stored there (with the card lock). Also the channel's renegotiation.
    static unsigned long GetApduEncRand(CTQDevice* device, bool forceNew);

private:
    CDeviceMgr(const CDeviceMgr&) = delete;
    CDeviceMgr& operator=(const CDeviceMgr&) = delete;

    struct Found
    {
        unsigned long type;
        char name[TQ_DEV_NAME_LEN];
        unsigned char attr[TQ_DEV_ATTR_LEN];
        unsigned long attrLen;
    };

    CTQMutex* listLock();
    unsigned long enumSingleType(unsigned long type, std::vector<Found>& found);
    unsigned long enumAll(std::vector<Found>& found);
    unsigned long openByName(const char* name, CTQDevice** device, bool full);
    // Gives the device its slot: the entry of its key, else the smallest free
    // number. The program id goes to the segment first (outside the list lock).
    void slotMapAdd(CTQDevice* device);
    DeviceHandle* find(void* handle);
    bool slotTaken(int64_t slot) const;

    CTQMutex* m_pLock = nullptr;
    std::vector<DeviceHandle*> m_handles;
    std::vector<SlotMapEntry> m_current;
    std::vector<SlotMapEntry> m_previous;
    long m_added[TQ_DEVICE_CHANGES] = {0};
    long m_removed[TQ_DEVICE_CHANGES] = {0};
    unsigned long m_addedCount = 0;
    unsigned long m_removedCount = 0;
};

extern CDeviceMgr& g_devMgr;

// Holds the device list lock for a scope.
class DeviceListGuard
{
public:
    explicit DeviceListGuard(CTQMutex* lock);
    ~DeviceListGuard();
    bool Held() const { return m_bHeld; }

private:
    DeviceListGuard(const DeviceListGuard&) = delete;
    DeviceListGuard& operator=(const DeviceListGuard&) = delete;
    CTQMutex* m_pLock;
    bool m_bHeld;
};

#endif
