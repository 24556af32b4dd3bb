// The device object behind a device handle, for one call that may reach the
// key: the card lock is taken first (every call that frees device objects
// takes it too, so the object stays alive meanwhile), then the device list is
// asked for the handle. A handle the list does not hold is refused untouched.
#ifndef TQ_DEVICE_ACCESS_H
#define TQ_DEVICE_ACCESS_H

#include "device/DeviceMgr.h"
#include "lock/TokenLogicLock.h"

// body(CTQDevice*) runs with the card lock held; badHandle is the answer for
// a handle that is no live device handle.
template <typename F>
unsigned long WithDevice(void* handle, unsigned long badHandle, F&& body)
{
    CardLockGuard lock(nullptr);
    if (lock.Result() != 0)
        return lock.Result();
    CTQDevice* device = handle != nullptr ? g_devMgr.DeviceOf(handle) : nullptr;
    if (device == nullptr)
        return badHandle;
    return body(device);
}

// A manager call under the card lock.
template <typename F>
unsigned long UnderCardLock(F&& body)
{
    CardLockGuard lock(nullptr);
    if (lock.Result() != 0)
        return lock.Result();
    return body();
}

#endif
