/*
 * Runs the detached worker threads that follow the slot table and the user's choice of key. The
 * waiting thread turns each slot event into an update thread, which refills the device box, reads
 * the keys' certificates and asks the window to refresh; a selection thread opens the one key that
 * was picked. Updates take turns on g_mutexEnumDevice, selections on g_mutexChangeDevice.
 * startCounted and CountedThread keep g_threadCount, which waitForDeviceThreads waits on, so the
 * stop flag must be set before that wait.
 */
#include "DeviceThreads.h"

#include <condition_variable>
#include <cstring>
#include <mutex>

#include <pthread.h>

#include "DeviceText.h"
#include "ForcedPinPrompt.h"
#include "LoadTQToken.h"
#include "MainWindow.h"
#include "ManagerGlobals.h"
#include "PlatformApi.h"
#include "SlotManager.h"
#include "TQLog.h"
#include "TQResultCodes.h"

// The update thread is given the address of one of these and reads it later, so a kind needs
// static storage.
const uint64_t g_nPostions_init = 1;
const uint64_t g_nPostions_add = 2;
const uint64_t g_nPostions_del = 3;

namespace
{
const int kDeviceTableSize = 10;
const unsigned long kSlotCount = TQ_SLOT_COUNT;
const unsigned long kCertBufferLen = 4096;
const unsigned long kContainerNameLen = 260;
const unsigned long kAllContainerTypes = 255;
const unsigned long kContainerName = 0;
const unsigned long kSignatureCertId = 6;
const unsigned long kExchangeCertId = 7;
const uint64_t kUserPinToBeChanged = 1ULL << 19;  // CKF_USER_PIN_TO_BE_CHANGED

// The update thread's device table, written only under g_mutexEnumDevice.
char g_szDeviceName[kDeviceTableSize][MAX_PATH];
unsigned char g_szLabelUtf16[kDeviceTableSize][TQ_DEVICE_LABEL_LEN];
unsigned char g_szSN[kDeviceTableSize][TQ_DEVICE_SERIAL_LEN];
QString g_qstrLabel[kDeviceTableSize];

std::mutex g_threadsLock;
std::condition_variable g_threadsDone;
int g_threadCount = 0;

bool stopping()
{
    return g_nThreadExit.load() != 0;
}

// Ends a thread's count as the last thing it does.
struct CountedThread
{
    CountedThread() = default;
    CountedThread(const CountedThread&) = delete;
    CountedThread& operator=(const CountedThread&) = delete;
    // Declared first in each thread body, the object is destroyed last, on every return path.
    // Notifying under the lock keeps the waiter from going on before this thread is done with the
    // condition variable.
    ~CountedThread()
    {
        std::lock_guard<std::mutex> hold(g_threadsLock);
        --g_threadCount;
        g_threadsDone.notify_all();
    }
};

// Counts the thread before creating it, so a wait that begins right away cannot see 0 while a new
// thread is still starting. When creation fails the count is taken back here, and arg stays with
// the caller.
bool startCounted(void* (*body)(void*), void* arg)
{
    {
        std::lock_guard<std::mutex> hold(g_threadsLock);
        ++g_threadCount;
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Detached, since no one joins these threads; their end is known from the count alone.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, body, arg);
    pthread_attr_destroy(&attr);
    if (rc == 0)
        return true;
    std::lock_guard<std::mutex> hold(g_threadsLock);
    --g_threadCount;
    g_threadsDone.notify_all();
    return false;
}

// Sleeps ms unless the stop flag is set meanwhile; false when it is.
bool sleepUnlessStopping(unsigned long ms)
{
    // Short steps let a stop be noticed soon: 50 ms become sleeps of 20, 20 and 10.
    for (unsigned long slept = 0; slept < ms && !stopping(); slept += 20)
        Sleep(ms - slept < 20 ? ms - slept : 20);
    return !stopping();
}

// The window, for a thread that may still ask it for something.
MainWindow* window()
{
    // The pointer stays valid for a counted thread, as the window's destructor waits for the count
    // to reach 0 before it clears g_hWnd.
    return stopping() ? nullptr : g_hWnd;
}

// Hands each event to a new thread and goes back to waiting, so a long enumeration does not hold
// up the next event; the updates queue on g_mutexEnumDevice.
void* threadWaitForSlotChanged(void*)
{
    CountedThread counted;
    TQ_LOG(0x4000, "~~~~~     ~~~~~g_nThreadExit %d\n", static_cast<int>(g_nThreadExit.load()));
    while (!stopping())
    {
        unsigned long kind = 0;
        unsigned long slot = 0;
        const unsigned long rc = SlotManagerGetSlotChanged(&kind, &slot);
        // A wait the stop flag ended starts no update.
        if (stopping())
            break;
        if (rc != 0)
        {
            // The table cannot be waited on now (never a busy loop).
            sleepUnlessStopping(1000);
            continue;
        }
        TQ_LOG(0x4000, "SlotManagerGetSlotChanged~~~~~      ~~~~~~runThreadUpdateUI\n");
        // The slot number is not passed on: each event leads to an enumeration of the whole table,
        // and the kind decides only the delay before it.
        const uint64_t* k = kind == TQ_SLOT_EVENT_ADDED     ? &g_nPostions_add
                            : kind == TQ_SLOT_EVENT_REMOVED ? &g_nPostions_del
                                                            : &g_nPostions_init;
        runThreadUpdateUI(k);
    }
    return nullptr;
}

// One full rebuild of the device box: empty it, add the present slots in order, read their
// certificates, then report through signals. The early returns happen only when the program is
// stopping.
void* threadUpdateUI(void* arg)
{
    CountedThread counted;
    const uint64_t kind = *static_cast<const uint64_t*>(arg);
    // Waits before taking the lock, so the 500 ms of one event do not block an update already due.
    // The initial kind starts at once.
    if ((kind == g_nPostions_add || kind == g_nPostions_del) && !sleepUnlessStopping(500))
        return nullptr;
    std::lock_guard<std::mutex> enumeration(g_mutexEnumDevice);
    // The wait for the lock can be long, so the flag is read again once it is held.
    if (stopping())
        return nullptr;
    TQ_LOG(0x4000, "#############----enter threadUpdateUI *pPostion=%d----############",
           static_cast<int>(kind));
    if (MainWindow* w = window())
        w->sendSingal_addDeviceName(0, QString(), QByteArray());

    int promptSlot = -1;
    unsigned long count = 0;
    for (unsigned long slot = 0; slot < kSlotCount && !stopping(); ++slot)
    {
        void* stored = nullptr;
        uint64_t flags = 0;
        char name[TQ_SLOT_DEVNAME_LEN] = {0};
        // Cleared first, so nothing of an earlier key in this slot is left in the text.
        memset(g_szLabelUtf16[slot], 0, sizeof g_szLabelUtf16[slot]);
        memset(g_szSN[slot], 0, sizeof g_szSN[slot]);
        if (SlotManagerGetSlotInfo(slot, &stored, name, g_szLabelUtf16[slot], g_szSN[slot],
                                   &flags) != 0)
            continue;
        const QByteArray deviceName = deviceNameBytes(name, sizeof name);
        // deviceNameBytes caps the name at 255 bytes, so a row needs room for 256 with the NUL.
        memcpy(g_szDeviceName[slot], deviceName.constData(),
               static_cast<size_t>(deviceName.size()));
        g_szDeviceName[slot][deviceName.size()] = '\0';
        g_qstrLabel[slot] = deviceBoxText(g_szSN[slot], g_szLabelUtf16[slot]);
        if (MainWindow* w = window())
            w->sendSingal_addDeviceName(1, g_qstrLabel[slot], deviceName);
        if (!sleepUnlessStopping(50))
            break;
        readDeviceCerts(slot);
        // Only the last such key is kept: if slots 1 and 3 both qualify, the prompt is for slot 3.
        if (g_dwIniForceModifyPin == 1 && (flags & kUserPinToBeChanged) != 0)
            promptSlot = static_cast<int>(slot);
        ++count;
    }
    if (stopping())
        return nullptr;

    // The status line shows what this update found. The PIN status check it
    // asks the GUI thread for, and a device selection, may set the key while
    // it goes on: what they set is shown at the next status-line update.
    const QString found =
        QString::fromLatin1(count > 0 ? TQ_STATUS_FOUND_DEV : TQ_STATUS_NOT_FOUND_DEV);
    // Stored before the signals go out, so that a failed PIN status check replaces this text and
    // not the other way round.
    setStatusLangDescript(found);
    if (MainWindow* w = window())
    {
        w->sendSignal_refreshTableWidget();
        w->sendSignal_setButtonTextByDevicePinStatus();
        if (count == 0)
        {
            TQ_LOG(0x4000, "unennable button");
            w->sendSingal_addDeviceName(0, QString(), QByteArray());
            // The second argument 0 leaves the buttons' visibility alone; only their enabled state
            // changes.
            w->sendSingal_displayButton(0, 0);
        }
        else
        {
            TQ_LOG(0x4000, "ennable button dwRet=%x,dwDevCount=%d", 0u, static_cast<int>(count));
            w->sendSingal_displayButton(1, 0);
        }
        w->sendSingal_setStatusBarText(found, 0);
    }
    // Still under g_mutexEnumDevice, so the next update waits until the prompt has ended.
    if (promptSlot >= 0)
        handOverPromptBySlot(promptSlot);
    TQ_LOG(0x4000, "#############----leave threadEnumDevice()----############\n\n\n");
    return nullptr;
}

// Opens the picked key to see whether it answers, stores the matching status text and offers the
// PIN prompt. It owns arg and frees it on its single way out.
void* threadChangeDevice(void* arg)
{
    CountedThread counted;
    char* name = static_cast<char*>(arg);
    // Writes the last byte whatever the name's length, so the buffer must have the full agreed
    // size.
    name[TQ_DEVICE_SELECTION_NAME_LEN - 1] = '\0';
    {
        std::lock_guard<std::mutex> selection(g_mutexChangeDevice);
        if (!stopping())
        {
            unsigned long slot = 0;
            findSlotOfName(name, &slot);
            TQ_LOG(0x4000, "SlotManagerGetSlotByName slotnum=%lu", slot);
            void* hDevice = nullptr;
            if (TQToken_OpenDeviceByNameAndSetSlotID(name, &hDevice, slot) != 0 ||
                hDevice == nullptr)
            {
                setStatusLangDescript(QStringLiteral(TQ_STATUS_CONNECT_ERROR));
            }
            else
            {
                setStatusLangDescript(QStringLiteral(TQ_STATUS_FOUND_DEV));
                // The prompt borrows the handle; this thread waits for it to end, or for the stop
                // flag, before closing the key below.
                handOverPromptByHandle(hDevice);
                if (MainWindow* w = window())
                    w->sendSignal_refreshTableWidget();
            }
            // Also closes a handle that was set by a call that reported an error.
            if (hDevice != nullptr)
                TQToken_CloseDevice(hDevice);
        }
    }
    delete[] name;
    return nullptr;
}
}  // namespace

bool runThreadWaitForSlotChanged()
{
    return startCounted(threadWaitForSlotChanged, nullptr);
}

bool runThreadUpdateUI(const uint64_t* kind)
{
    return startCounted(threadUpdateUI, const_cast<uint64_t*>(kind));
}

bool runThreadChangeDevice(char* deviceName)
{
    if (startCounted(threadChangeDevice, deviceName))
        return true;
    // No thread took the buffer over, so it is freed here; the caller gives it up in both cases.
    delete[] deviceName;
    return false;
}

// Must not be called from a counted thread, which would wait for its own end.
void waitForDeviceThreads()
{
    std::unique_lock<std::mutex> hold(g_threadsLock);
    g_threadsDone.wait(hold, [] { return g_threadCount == 0; });
}

unsigned long readDeviceCerts(unsigned long slot)
{
    char name[TQ_SLOT_DEVNAME_LEN] = {0};
    if (SlotManagerGetSlotName(slot, name) != 0)
    {
        name[sizeof name - 1] = '\0';
        TQ_LOG(0x4000, "readDeviceCerts->SlotManagerGetSlotName szDevName=%s", name);
        return 0;
    }
    name[sizeof name - 1] = '\0';
    void* hDevice = nullptr;
    if (TQToken_OpenDeviceByNameAndSetSlotID(name, &hDevice, slot) == 0 && hDevice != nullptr)
        readDeviceCert(hDevice);
    if (hDevice != nullptr)
        TQToken_CloseDevice(hDevice);
    return 0;
}

namespace
{
// Reads the certificate whose id the container attribute holds: 0 when read,
// TQ_ERROR_CONTAINER_ATTR when the container has none, else the failing code.
unsigned long readContainerCert(void* hDevice, void* hContainer, unsigned long attr,
                                unsigned char* buffer)
{
    unsigned char id[8] = {0};
    unsigned long length = sizeof id;
    const unsigned long rc = TQToken_GetContainerAttr(hContainer, attr, id, &length);
    if (rc != 0)
        return rc;
    uint64_t index = 0;
    // Copied, not cast, since a byte array need not be aligned for a uint64_t.
    memcpy(&index, id, sizeof index);
    // The kernel refuses a certificate longer than the length it is given, so
    // every read starts from the buffer's whole size.
    length = kCertBufferLen;
    return TQToken_ReadCert(hDevice, static_cast<unsigned long>(index), buffer, &length);
}
}  // namespace

// Reads both certificates of each container into one buffer that the next read overwrites; the
// bytes are not used here.
bool readDeviceCert(void* hDevice)
{
    // Passed by address to each enumeration call, so it must live outside the loop.
    unsigned long startIndex = 0;
    unsigned char buffer[kCertBufferLen];
    for (;;)
    {
        if (stopping())
            return false;
        void* hContainer = nullptr;
        unsigned long rc =
            TQToken_EnumContainer(hDevice, kAllContainerTypes, &startIndex, &hContainer);
        if (rc != 0)
            return rc == TQ_ERROR_NO_CONTAINER;
        char name[kContainerNameLen] = {0};
        unsigned long length = sizeof name;
        if (TQToken_GetContainerAttr(hContainer, kContainerName,
                                     reinterpret_cast<unsigned char*>(name), &length) != 0)
            return false;
        rc = readContainerCert(hDevice, hContainer, kExchangeCertId, buffer);
        // A container without this certificate is normal and the walk goes on; any other error
        // ends it.
        if (rc != 0 && rc != TQ_ERROR_CONTAINER_ATTR)
            return false;
        rc = readContainerCert(hDevice, hContainer, kSignatureCertId, buffer);
        if (rc != 0 && rc != TQ_ERROR_CONTAINER_ATTR)
            return false;
    }
}

// Writes the slot number only on a match, so the caller's initial value survives a false return.
// The whole text must agree: "dev1" does not match "dev10".
bool findSlotOfName(const char* name, unsigned long* slot)
{
    if (name == nullptr || slot == nullptr)
        return false;
    for (unsigned long s = 0; s < kSlotCount; ++s)
    {
        char stored[TQ_SLOT_DEVNAME_LEN] = {0};
        if (SlotManagerGetSlotName(s, stored) != 0)
            continue;
        stored[sizeof stored - 1] = '\0';
        if (strcmp(stored, name) == 0)
        {
            *slot = s;
            return true;
        }
    }
    return false;
}
