// The frame of every exported kernel call: no exception leaves it (TQGuard),
// and the call has one deadline, [TQTokenInfo] CardWaitTime from its start,
// shared by every wait in it on what another process can hold (the card
// lock, the list and segment locks, a reader held by another connection),
// so that these waits never add up past it. A kernel call made inside
// another keeps the outer one's deadline.
#ifndef TQ_KERNEL_CALL_H
#define TQ_KERNEL_CALL_H

#include <utility>

#include "CTQDevice.h"
#include "TQCallDeadline.h"
#include "TQGuard.h"
#include "TQResultCodes.h"
#include "core/HostCall.h"
#include "core/KernelConfig.h"

template <typename... A>
auto KernelGuard(A&&... args) noexcept
{
    TQCallScope scope(g_ulCardWaitTime);
    return TQGuard(std::forward<A>(args)...);
}

// An operation on the device within the call's deadline (handed to the
// device first): a reader that another connection held past it answers as a
// lock not got in time, TQ_ERROR_INVALID_ARG; any other answer as it is.
// Anything but a read that worked may change what the key answers
// (core/HostCall.h).
template <typename F>
unsigned long OnDevice(CTQDevice* device, F&& operation, bool read = false)
{
    if (device != nullptr)
        device->m_ulKernelData[TQ_DEV_WORD_DEADLINE] = TQCallDeadlineMs();
    if (!read)
        hostcall::KeyMayChange();
    const unsigned long rc = operation();
    if (read && rc != 0)
        hostcall::KeyMayChange();
    return rc == TQ_DEVICE_READER_HELD ? TQ_ERROR_INVALID_ARG : rc;
}

#endif
