#include "SlotSync.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <system_error>
#include <thread>

#include "LoadTQToken.h"
#include "PlatformApi.h"
#include "SlotManager.h"
#include "TQLog.h"
#include "TQResultCodes.h"
#include "TQTokenInfo.h"

uint64_t g_dwDevCount = 0;
char g_szDeviceName[TQ_DAEMON_ENUM_CAPACITY][TQ_DAEMON_NAME_LEN];
void* g_szHandles = nullptr;

namespace slotsync
{
namespace
{
const unsigned long kAttrName = 0;
const unsigned long kAttrSlot = 4;
const unsigned long kTokenInfoRoom = TQ_SLOT_TOKENINFO_LEN;  // 160 bytes and zeros
const unsigned long kLabelRoom = 256;
const unsigned kStopCheckMs = 10;

std::mutex g_enumMutex;

// Enumerations ended since the start, for the wait of the daemon's start.
std::mutex g_endedMutex;
std::condition_variable g_endedWake;
unsigned long g_ended = 0;

void enumerationEnded()
{
    std::lock_guard<std::mutex> lock(g_endedMutex);
    ++g_ended;
    g_endedWake.notify_all();
}

// Per kind: whether a thread of that kind waits for the mutex, and the events
// it serves.
struct Waiting
{
    bool waiting = false;
    unsigned long events = 0;
};
std::mutex g_waitingMutex;
Waiting g_waiting[g_nPostions_retry + 1];

// The retry timer: whether one waits, how long the next one waits, and the
// generation that a reset ends (tests).
std::mutex g_retryMutex;
std::condition_variable g_retryWake;
bool g_retryWaiting = false;
unsigned g_retryMs = TQ_DAEMON_RETRY_FIRST_MS;
unsigned g_retryGeneration = 0;
unsigned g_retryThreads = 0;

std::atomic<unsigned long> g_running(0);

// Slots the kernel reported added whose record no enumeration has written
// yet (bit n: slot n). Used under the enumeration mutex.
unsigned g_pending = 0;
// The kernel refused the last attempt of an enumeration: which keys are
// there is not known since (a key present may be unpublished, a pulled one
// still present). Used under the enumeration mutex.
bool g_enumFailed = false;

bool stopping()
{
    return g_nThreadExit.load() != 0;
}

// Sleeps, but ends at once when the daemon stops. False when it stops.
bool pause(unsigned ms)
{
    for (unsigned waited = 0; waited < ms; waited += kStopCheckMs)
    {
        if (stopping())
            return false;
        Sleep(ms - waited < kStopCheckMs ? ms - waited : kStopCheckMs);
    }
    return !stopping();
}

bool publishable(long slot)
{
    return slot >= 0 && slot < TQ_SLOT_COUNT;
}

// The kernel's slot list of one kind from the last enumeration; 0 entries
// when it cannot give it.
unsigned long deviceChange(unsigned long kind, long* slots)
{
    for (unsigned long i = 0; i < TQ_DAEMON_ENUM_CAPACITY; ++i)
        slots[i] = -1;
    unsigned long n = TQ_DAEMON_ENUM_CAPACITY;
    unsigned long rc = TQToken_GetDeviceChange(kind, slots, &n);
    if (rc != 0)
    {
        TQ_DAEMON_LOG(1, "threadEnumDevice()->TQToken_GetDeviceChange(%lu) failed dwRet=%lx", kind,
                      rc);
        return 0;
    }
    return n < TQ_DAEMON_ENUM_CAPACITY ? n : TQ_DAEMON_ENUM_CAPACITY;
}

// Before any record is written, so that a number passing from a leaving key
// to an arriving one is marked absent before the newcomer's record and event.
void postRemovals()
{
    long slots[TQ_DAEMON_ENUM_CAPACITY];
    unsigned long n = deviceChange(g_nPostions_del, slots);
    for (unsigned long i = 0; i < n; ++i)
    {
        const long slot = slots[i];
        if (!publishable(slot))
        {
            TQ_DAEMON_LOG(1, "threadEnumDevice() removed slot %ld is not published", slot);
            continue;
        }
        TQ_DAEMON_LOG(1, "SlotManagerSetSlotChanged() : dwSoltID=%ld", slot);
        unsigned long rc = SlotManagerSetSlotChanged(TQ_SLOT_EVENT_REMOVED, slot);
        if (rc != 0)
            TQ_DAEMON_LOG(1, "SlotManagerSetSlotChanged(3, %ld) failed dwRet=%lx", slot, rc);
        // The kernel drops the leaving key's caches of that slot.
        TQToken_ClearMemInfo(static_cast<unsigned long>(slot), 1);
        g_pending &= ~(1u << slot);
    }
}

void takeAdditions()
{
    long slots[TQ_DAEMON_ENUM_CAPACITY];
    unsigned long n = deviceChange(g_nPostions_add, slots);
    for (unsigned long i = 0; i < n; ++i)
    {
        if (publishable(slots[i]))
            g_pending |= 1u << slots[i];
        else
            TQ_DAEMON_LOG(1, "threadEnumDevice() added slot %ld is not published", slots[i]);
    }
}

bool readSlot(void* handle, long* slot)
{
    int64_t value = -1;
    unsigned long len = sizeof value;
    unsigned long rc =
        TQToken_GetDeviceAttr(handle, kAttrSlot, reinterpret_cast<unsigned char*>(&value), &len);
    if (rc != 0 || len != sizeof value)
    {
        TQ_DAEMON_LOG(1, "threadEnumDevice()->TQToken_GetDeviceAttr(4) failed dwRet=%lx", rc);
        return false;
    }
    *slot = static_cast<long>(value);
    return true;
}

// The record of an opened key, then its "added" event. False when a step
// fails: the record is then left as it was.
bool writeRecord(unsigned long index, void* handle, long slot)
{
    char* name = g_szDeviceName[index];
    memset(name, 0, TQ_DAEMON_NAME_LEN);
    unsigned long len = TQ_DAEMON_NAME_LEN - 1;
    unsigned long rc =
        TQToken_GetDeviceAttr(handle, kAttrName, reinterpret_cast<unsigned char*>(name), &len);
    name[TQ_DAEMON_NAME_LEN - 1] = '\0';
    if (rc != 0 || name[0] == '\0')
    {
        TQ_DAEMON_LOG(1, "threadEnumDevice()->TQToken_GetDeviceAttr(0) failed dwRet=%lx", rc);
        return false;
    }
    unsigned char info[kTokenInfoRoom] = {0};
    len = sizeof info;
    rc = TQToken_GetTokenInfo(handle, info, &len);
    if (rc != 0)
    {
        TQ_DAEMON_LOG(1, "threadEnumDevice()->TQToken_GetTokenInfo() failed dwRet=%lx", rc);
        return false;
    }
    // Only the kernel's record; the rest of the area stays zero.
    memset(info + sizeof(TQ_TOKEN_INFO32), 0, sizeof info - sizeof(TQ_TOKEN_INFO32));
    char label[kLabelRoom] = {0};
    len = sizeof label;
    rc = TQToken_GetTokenLabel(handle, label, &len);
    if (rc != 0)
    {
        TQ_DAEMON_LOG(1, "threadEnumDevice()->TQToken_GetTokenLabel() failed dwRet=%lx", rc);
        return false;
    }
    rc = SlotManagerAddSlotInfo(static_cast<unsigned long>(slot), name, info, handle,
                                reinterpret_cast<unsigned char*>(label));
    if (rc != 0)
    {
        TQ_DAEMON_LOG(1, "threadEnumDevice()->SlotManagerAddSlotInfo(%ld) failed dwRet=%lx", slot,
                      rc);
        return false;
    }
    g_szHandles = handle;
    g_pending &= ~(1u << slot);
    rc = SlotManagerSetSlotChanged(TQ_SLOT_EVENT_ADDED, static_cast<unsigned long>(slot));
    if (rc != 0)
    {
        TQ_DAEMON_LOG(1, "SlotManagerSetSlotChanged(2, %ld) failed dwRet=%lx", slot, rc);
        return false;
    }
    return true;
}

// The records of the enumerated keys whose slots are pending; the number
// announced. Keys already published are not touched.
unsigned long writePending(void** handles, unsigned long count)
{
    unsigned long announced = 0;
    for (unsigned long i = 0; i < count && !stopping(); ++i)
    {
        long slot = -1;
        if (!readSlot(handles[i], &slot) || !publishable(slot) || (g_pending & (1u << slot)) == 0)
            continue;
        unsigned long rc = TQToken_OpenDeviceByHandle(handles[i]);
        if (rc != 0)
        {
            TQ_DAEMON_LOG(1, "threadEnumDevice()->TQToken_OpenDeviceByHandle() failed dwRet=%lx",
                          rc);
            continue;
        }
        if (writeRecord(i, handles[i], slot))
            ++announced;
        TQToken_CloseDevice(handles[i]);
    }
    return announced;
}

void enumerate(int kind, unsigned long events)
{
    if (kind == g_nPostions_add)
    {
        g_dwDevCount += events;
    }
    else if (kind == g_nPostions_del)
    {
        if (!pause(TQ_DAEMON_REMOVAL_WAIT_MS))
            return;
        for (unsigned long e = 0; e < events && g_dwDevCount > 0; ++e)
            --g_dwDevCount;
    }
    TQ_DAEMON_LOG(1, "#############----enter threadEnumDevice *pPostion=%d----############", kind);

    unsigned long announced = 0;
    // The timer's retry is one attempt: the timer itself comes back.
    const int attempts = kind == g_nPostions_retry ? 1 : TQ_DAEMON_ENUM_ATTEMPTS;
    for (int attempt = 0; attempt < attempts; ++attempt)
    {
        // An arrival gives the reader a moment before every attempt.
        if ((kind == g_nPostions_add || attempt > 0) && !pause(TQ_DAEMON_ENUM_RETRY_MS))
            break;
        if (stopping())
            break;
        void* handles[TQ_DAEMON_ENUM_CAPACITY] = {nullptr};
        unsigned long count = TQ_DAEMON_ENUM_CAPACITY;
        unsigned long rc = TQToken_EnumDevice(&count, handles);
        if (kind == g_nPostions_add)
            TQ_LOG(
                1,
                "threadEnumDevice()=========%d========= dwRet=%lx,g_dwDevCount %lu dwDevCount %lu",
                attempt, rc, static_cast<unsigned long>(g_dwDevCount), count);
        // A failed enumeration leaves the kernel's lists of the one before:
        // nothing of them is posted again.
        g_enumFailed = rc != 0;
        if (rc != 0)
        {
            TQ_DAEMON_LOG(1, "threadEnumDevice()->TQToken_EnumDevice() failed dwRet=%lx", rc);
            continue;
        }
        if (count > TQ_DAEMON_ENUM_CAPACITY)
            count = TQ_DAEMON_ENUM_CAPACITY;
        postRemovals();
        takeAdditions();
        if (count == 0)
            TQ_DAEMON_LOG(1, "threadEnumDevice()->TQToken_EnumDevice() dwDevCount == 0 ");
        announced += writePending(handles, count);
        TQToken_DestroyEnum();
        const bool done =
            kind == g_nPostions_add ? announced >= events : g_pending == 0 || stopping();
        if (done)
            break;
    }
    TQ_DAEMON_LOG(1, "#############----leave threadEnumDevice()----############");
}

void retryLater(unsigned ms, unsigned generation)
{
    bool fire = false;
    {
        std::unique_lock<std::mutex> lock(g_retryMutex);
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (generation == g_retryGeneration && !stopping() &&
               std::chrono::steady_clock::now() < end)
            g_retryWake.wait_for(lock, std::chrono::milliseconds(kStopCheckMs));
        fire = generation == g_retryGeneration && !stopping();
        if (generation == g_retryGeneration)
            g_retryWaiting = false;
    }
    if (fire)
        runThreadEnumDevice(g_nPostions_retry);
    std::lock_guard<std::mutex> lock(g_retryMutex);
    --g_retryThreads;
    g_retryWake.notify_all();
}

// After an enumeration (under the enumeration mutex): a timer for the slots
// still pending or for an enumeration the kernel refused, unless one waits
// already; nothing left resets its time.
void scheduleRetry()
{
    std::lock_guard<std::mutex> lock(g_retryMutex);
    if ((g_pending == 0 && !g_enumFailed) || stopping())
    {
        g_retryMs = TQ_DAEMON_RETRY_FIRST_MS;
        return;
    }
    if (g_retryWaiting)
        return;
    const unsigned ms = g_retryMs;
    g_retryMs = g_retryMs * 2 < TQ_DAEMON_RETRY_LAST_MS ? g_retryMs * 2 : TQ_DAEMON_RETRY_LAST_MS;
    try
    {
        std::thread(retryLater, ms, g_retryGeneration).detach();
        ++g_retryThreads;
        g_retryWaiting = true;
        TQ_DAEMON_LOG(1, "threadEnumDevice(): slots %#x pending%s, tried again in %u ms", g_pending,
                      g_enumFailed ? ", the enumeration failed" : "", ms);
    }
    catch (const std::system_error&)
    {
        TQ_DAEMON_LOG(1, "threadEnumDevice(): no retry timer could be started");
    }
}

void threadMain(int kind)
{
    {
        std::lock_guard<std::mutex> body(g_enumMutex);
        unsigned long events = 0;
        {
            std::lock_guard<std::mutex> lock(g_waitingMutex);
            events = g_waiting[kind].events;
            g_waiting[kind] = Waiting();
        }
        // A retry whose slots were published meanwhile, after an enumeration
        // that worked, has nothing to do.
        if (kind != g_nPostions_retry || g_pending != 0 || g_enumFailed)
            enumerate(kind, events);
        scheduleRetry();
    }
    enumerationEnded();
    --g_running;
}
}  // namespace

std::mutex& EnumerationMutex()
{
    return g_enumMutex;
}

bool runThreadEnumDevice(int kind)
{
    if (kind < g_nPostions_init || kind > g_nPostions_retry)
        return false;
    {
        std::lock_guard<std::mutex> lock(g_waitingMutex);
        ++g_waiting[kind].events;
        if (g_waiting[kind].waiting)
            return true;
        g_waiting[kind].waiting = true;
    }
    try
    {
        ++g_running;
        std::thread(threadMain, kind).detach();
        return true;
    }
    catch (const std::system_error&)
    {
        --g_running;
        std::lock_guard<std::mutex> lock(g_waitingMutex);
        g_waiting[kind].waiting = false;
        TQ_DAEMON_LOG(1, "runThreadEnumDevice(%d): no thread could be started", kind);
        return false;
    }
}

void threadEnumDevice(int kind, unsigned long events)
{
    {
        std::lock_guard<std::mutex> body(g_enumMutex);
        enumerate(kind, events);
        scheduleRetry();
    }
    enumerationEnded();
}

void WaitForAnEnumeration()
{
    std::unique_lock<std::mutex> lock(g_endedMutex);
    g_endedWake.wait(lock, [] { return g_ended > 0; });
}

unsigned long RunningThreads()
{
    return g_running.load();
}

unsigned PendingSlots()
{
    std::lock_guard<std::mutex> body(g_enumMutex);
    return g_pending;
}

void ResetForTests()
{
    {
        // A timer still waiting ends without firing.
        std::unique_lock<std::mutex> retry(g_retryMutex);
        ++g_retryGeneration;
        g_retryWaiting = false;
        g_retryMs = TQ_DAEMON_RETRY_FIRST_MS;
        g_retryWake.notify_all();
        g_retryWake.wait(retry, [] { return g_retryThreads == 0; });
    }
    std::lock_guard<std::mutex> body(g_enumMutex);
    g_pending = 0;
    g_enumFailed = false;
    g_dwDevCount = 0;
    g_szHandles = nullptr;
    std::lock_guard<std::mutex> lock(g_waitingMutex);
    for (Waiting& w : g_waiting)
        w = Waiting();
}

void SetExpectedCount(uint64_t count)
{
    std::lock_guard<std::mutex> body(g_enumMutex);
    g_dwDevCount = count;
}
}  // namespace slotsync
