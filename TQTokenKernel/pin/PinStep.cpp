#include "pin/PinStep.h"

#include <pthread.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "TQCallDeadline.h"
#include "TQLasting.h"
#include "TQLog.h"
#include "TQResultCodes.h"
#include "TQTokenKernelApi.h"
#include "card/SecMgrAPDU.h"
#include "core/HostCall.h"
#include "core/KernelConfig.h"
#include "device/DeviceAccess.h"
#include "lock/TokenLogicLock.h"
#include "pin/PinRecord.h"
#include "pin/Pins.h"
#include "shm/TokenKernelShm.h"

namespace pinstep
{
namespace
{
const unsigned kDepth = 8;

// One open step of the thread. Plain data: a thread-local with a destructor
// would keep the library from being unloaded while the thread lives.
struct Frame
{
    void* hDevice;
    unsigned long kind;
    unsigned long pinType;
    bool holds;  // it took the process's hold of the card lock
    bool sent;   // the PIN may have gone
    unsigned char sealed[TQ_SHM_PIN_ENTRY_SIZE];
    unsigned long sealedLen;
};
thread_local Frame t_frames[kDepth];
thread_local unsigned t_depth = 0;
thread_local unsigned t_overflow = 0;

// The thread whose step is open in the process.
std::mutex g_ownerMutex;
// Never destroyed: a host may verify or end a step from its exit handler.
TQLasting<std::condition_variable> g_ownerFree;
bool g_owned = false;
pthread_t g_owner;

std::chrono::steady_clock::time_point deadline()
{
    const uint64_t ms = TQCallDeadlineMs();
    if (ms != 0)
        return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms));
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(g_ulCardWaitTime);
}

bool otherOwner()
{
    return g_owned && !pthread_equal(g_owner, pthread_self());
}

// Waits for the steps of the process's other threads; with claim, this
// thread's step is the process's from then on.
unsigned long awaitOwner(bool claim)
{
    std::unique_lock<std::mutex> lock(g_ownerMutex);
    if (!g_ownerFree->wait_until(lock, deadline(), [] { return !otherOwner(); }))
    {
        TQ_LOG(0x4000, "a PIN step of another thread stays open: no PIN is sent");
        return TQ_ERROR_INVALID_ARG;
    }
    if (claim)
    {
        g_owned = true;
        g_owner = pthread_self();
    }
    return 0;
}

void releaseOwner()
{
    {
        std::lock_guard<std::mutex> lock(g_ownerMutex);
        g_owned = false;
    }
    g_ownerFree->notify_all();
}

// The PIN's record as the key tells it now, never a read kept from before:
// another process may have spent a try since.
unsigned long freshRecord(CTQDevice* device, unsigned long pinType, PinRecord* record)
{
    hostcall::KeyMayChange();
    unsigned char raw[TQ_PIN_RECORD_LEN] = {0};
    unsigned long n = sizeof raw;
    unsigned long rc = SecMgrAPDU(device).GetPinInfo(pinType, raw, &n);
    if (rc != 0)
        return rc;
    return record->Take(raw, n) ? 0 : TQ_ERROR_GENERAL;
}

bool fullCount(const PinRecord& r)
{
    return r.bytes[0] != 0 && r.bytes[1] == r.bytes[0];
}

bool defaultRefused(void* hDevice)
{
    return hDevice != nullptr && TokenKernelShmApi_DefaultRefused(hDevice) == 1;
}

// The rule of the step's kind on the key's record, under the card lock.
unsigned long decide(void* hDevice, CTQDevice* device, Frame* f, unsigned long mode, char* pin,
                     unsigned long* pinLen, unsigned long* triesLeft)
{
    PinRecord record;
    unsigned long rc = freshRecord(device, f->pinType, &record);
    if (rc != 0)
        return rc;
    if (triesLeft != nullptr)
        *triesLeft = record.TriesLeft();
    if (record.Locked())
        return TQ_ERROR_PIN_LOCKED;
    switch (f->kind)
    {
        case TQ_PIN_STEP_PAGE:
            // A wrong PIN from a page leaves the holder a try.
            if (record.TriesLeft() <= 1)
            {
                TQ_LOG(0x4000, "the key's last try: a page's PIN is not sent");
                return TQ_ERROR_PIN_INCORRECT;
            }
            return 0;
        case TQ_PIN_STEP_DEFAULT:
            if (defaultRefused(hDevice) || !fullCount(record))
            {
                TQ_LOG(0x4000, "the default PIN is not tried: %s",
                       fullCount(record) ? "refused before" : "tries spent");
                return TQ_ERROR_PIN_INCORRECT;
            }
            return 0;
        default:
            break;
    }
    f->sealedLen = sizeof f->sealed;
    rc = TokenKernelShmApi_ReadEncPin(hDevice, f->sealed, &f->sealedLen, mode);
    if (rc != 0)
    {
        f->sealedLen = 0;
        return rc;
    }
    if (!fullCount(record))
    {
        TQ_LOG(0x4000, "a cached PIN is not tried: %lu tries left", record.TriesLeft());
        return TQ_ERROR_PIN_INCORRECT;
    }
    return pins::OpenSealedPin(device, f->sealed, f->sealedLen, pin, pinLen);
}
}  // namespace

bool Refused(unsigned long result)
{
    return result == TQ_ERROR_PIN_INCORRECT || result == TQ_ERROR_PIN_CHANGE_INCORRECT ||
           result == TQ_ERROR_PIN_INCORRECT_TRANS || result == TQ_ERROR_PIN_LOCKED;
}

unsigned long AwaitNoOtherStep()
{
    return awaitOwner(false);
}

unsigned long Begin(void* hDevice, unsigned long pinType, unsigned long kind, unsigned long mode,
                    char* pin, unsigned long* pinLen, unsigned long* triesLeft)
{
    if (t_depth == kDepth)
    {
        ++t_overflow;
        return TQ_ERROR_INVALID_ARG;
    }
    Frame* f = &t_frames[t_depth++];
    memset(f, 0, sizeof *f);
    f->hDevice = hDevice;
    f->kind = kind;
    f->pinType = pinType;
    if (triesLeft != nullptr)
        *triesLeft = 0;
    const bool cached = kind == TQ_PIN_STEP_CACHED;
    if ((kind != TQ_PIN_STEP_CACHED && kind != TQ_PIN_STEP_DEFAULT && kind != TQ_PIN_STEP_PAGE) ||
        pinType > TQ_PIN_TYPE_USER || (cached && pinType != TQ_PIN_TYPE_USER) ||
        (cached && (mode < 1 || mode > 2 || pin == nullptr || pinLen == nullptr)))
        return TQ_ERROR_INVALID_ARG;
    if (t_depth == 1)
    {
        unsigned long rc = awaitOwner(true);
        if (rc != 0)
            return rc;
        rc = TokenLogicLock_HoldForProcess();
        if (rc != 0)
        {
            releaseOwner();
            return rc;
        }
        f->holds = true;
    }
    const unsigned long rc = WithDevice(
        hDevice, TQ_ERROR_INVALID_HANDLE,
        [&](CTQDevice* d) { return decide(hDevice, d, f, mode, pin, pinLen, triesLeft); });
    f->sent = rc == 0;
    return rc;
}

unsigned long End(void* hDevice, unsigned long result)
{
    if (t_overflow > 0)
    {
        --t_overflow;
        return 0;
    }
    if (t_depth == 0)
        return TQ_ERROR_INVALID_ARG;
    Frame* f = &t_frames[--t_depth];
    if (f->hDevice != hDevice)
        TQ_LOG(0x4000, "TQToken_EndPinStep: not the device of its step");
    if (f->sent && Refused(result))
    {
        // Under the card lock still: no other process sends it meanwhile.
        if (f->kind == TQ_PIN_STEP_CACHED && f->sealedLen > 0)
            TokenKernelShmApi_DropEncPin(f->hDevice, f->sealed, f->sealedLen);
        else if (f->kind == TQ_PIN_STEP_DEFAULT)
            TokenKernelShmApi_MarkDefaultRefused(f->hDevice);
    }
    const bool holds = f->holds;
    memset(f, 0, sizeof *f);
    if (holds)
    {
        TokenLogicLock_EndProcessHold();
        releaseOwner();
    }
    return 0;
}

unsigned long DefaultMayGo(void* hDevice, CTQDevice* device, unsigned long pinType)
{
    // Within this thread's own step for the default PIN, the step decided.
    for (unsigned i = t_depth; i > 0; --i)
    {
        const Frame& f = t_frames[i - 1];
        if (f.kind == TQ_PIN_STEP_DEFAULT && f.sent && f.hDevice == hDevice && f.pinType == pinType)
            return 0;
    }
    PinRecord record;
    const unsigned long rc = freshRecord(device, pinType, &record);
    if (rc != 0)
        return rc;
    if (record.Locked())
        return TQ_ERROR_PIN_LOCKED;
    if (!fullCount(record) || defaultRefused(hDevice))
    {
        TQ_LOG(0x4000, "the default PIN is not tried: tries spent, or refused before");
        return TQ_ERROR_PIN_INCORRECT;
    }
    return 0;
}

void DefaultAnswered(void* hDevice, unsigned long result)
{
    if (hDevice != nullptr && Refused(result))
        TokenKernelShmApi_MarkDefaultRefused(hDevice);
}
}  // namespace pinstep
