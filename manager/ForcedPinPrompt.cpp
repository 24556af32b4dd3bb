/*
 * Asks the user to set a new user PIN when the setting demands it and the PIN record shows no
 * change yet. A worker's hand-over queues the matching slot_setPin function on the window's thread
 * and blocks until it has run. Both ways lead to promptSteps, which makes the checks, runs the PIN
 * dialog and reports the outcome. g_handOverLock and g_handOverDone carry the completion back.
 */
#include "ForcedPinPrompt.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include <QMetaObject>

#include "DisplayMsg.h"
#include "LoadTQToken.h"
#include "LoadTQUIExtend.h"
#include "MainWindow.h"
#include "ManagerGlobals.h"
#include "PinRecord.h"
#include "SlotManager.h"
#include "TQLog.h"
#include "TQResultCodes.h"

namespace
{
const unsigned long kUserPin = 1;
const unsigned long kValidityLen = 256;

void promptSteps(void* hDevice)
{
    if (g_dwIniForceModifyPin == 0 || hDevice == nullptr)
        return;
    PinRecord record;
    if (!readUserPinRecord(hDevice, &record) || record.wasChanged())
        return;
    char notBefore[kValidityLen] = {0};
    char notAfter[kValidityLen] = {0};
    unsigned long beforeLen = sizeof notBefore;
    unsigned long afterLen = sizeof notAfter;
    // The dates are not used; only this one result matters, and it ends the steps without a
    // prompt.
    if (TQToken_GetAccelerate(hDevice, notBefore, &beforeLen, notAfter, &afterLen) ==
        TQ_ERROR_CERT_VALIDITY_RECORD)
        return;
    // TQ_ERROR_FAILED ends the steps silently; each other result gets a message.
    const unsigned long rc = fn_TQUIEx_SetPin(hDevice, kUserPin);
    if (rc == TQ_ERROR_PIN_LOCKED)
        DisplayNotice("Pin_Locked", TQ_MSG_ERROR);
    else if (rc == TQ_ERROR_FAILED)
        return;
    else if (rc != 0)
        DisplayNotice("ChangePin_Failed", TQ_MSG_ERROR);
    else
        DisplayNotice("ChangePin_Success", TQ_MSG_INFORMATION);
}

std::mutex g_handOverLock;
std::condition_variable g_handOverDone;

bool stopping()
{
    return g_nThreadExit.load() != 0;
}

void handOver(const std::function<void()>& prompt)
{
    MainWindow* window = g_hWnd;
    if (stopping() || window == nullptr)
        return;
    // Shared with the queued call, which may run after this worker has gone.
    auto done = std::make_shared<bool>(false);
    QMetaObject::invokeMethod(
        window,
        [done, prompt]
        {
            // Tested again when the queued call runs: after a stop the worker has moved on and may
            // have closed the handle.
            if (!stopping())
                prompt();
            std::lock_guard<std::mutex> hold(g_handOverLock);
            *done = true;
            g_handOverDone.notify_all();
        },
        Qt::QueuedConnection);
    std::unique_lock<std::mutex> hold(g_handOverLock);
    // The stop flag ends the wait too, because the GUI thread may then be waiting for this worker
    // and would not run the queued call.
    g_handOverDone.wait(hold, [&done] { return *done || stopping(); });
}
}  // namespace

void slot_setPin_by_slot(int slot)
{
    char name[TQ_SLOT_DEVNAME_LEN] = {0};
    if (slot < 0 || SlotManagerGetSlotName(static_cast<unsigned long>(slot), name) != 0)
    {
        name[sizeof name - 1] = '\0';
        TQ_LOG(0x4000, "readDeviceCerts->SlotManagerGetSlotName szDevName=%s", name);
        return;
    }
    name[sizeof name - 1] = '\0';
    void* hDevice = nullptr;
    if (TQToken_OpenDeviceByNameAndSetSlotID(name, &hDevice, static_cast<unsigned long>(slot)) ==
            0 &&
        hDevice != nullptr)
        promptSteps(hDevice);
    if (hDevice != nullptr)
        TQToken_CloseDevice(hDevice);
}

void slot_setPin_by_handle(void* hDevice)
{
    if (hDevice != nullptr)
    {
        promptSteps(hDevice);
        return;
    }
    if (g_hWnd == nullptr)
        return;
    g_hWnd->getDeviceHandleByCombox(&hDevice);
    if (hDevice == nullptr)
        return;
    promptSteps(hDevice);
    TQToken_CloseDevice(hDevice);
}

void handOverPromptBySlot(int slot)
{
    handOver([slot] { slot_setPin_by_slot(slot); });
}

void handOverPromptByHandle(void* hDevice)
{
    handOver([hDevice] { slot_setPin_by_handle(hDevice); });
}

void wakePromptHandOvers()
{
    // The lock closes the gap between a waiter's test of the flag and its sleep; without it the
    // wake-up could be lost.
    std::lock_guard<std::mutex> hold(g_handOverLock);
    g_handOverDone.notify_all();
}
