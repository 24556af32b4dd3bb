// The flow library's calls the key manager makes, answered from the script;
// tq_stub_library supplies every other name of the flow loader's list.
#include <cstring>
#include <functional>

#include <QApplication>
#include <QDialog>
#include <QThread>
#include <QTimer>

#include "DoubleHandle.h"
#include "ManagerScript.h"
#include "TQResultCodes.h"

#define DOUBLE extern "C" __attribute__((visibility("default")))

namespace
{
tqmscript::State& S()
{
    return tqmscript::state();
}

// Recorded with the flows so that a test can tell whether one ran on the GUI thread. Without an
// application object the answer is "worker".
const char* threadName()
{
    return QCoreApplication::instance() &&
                   QThread::currentThread() == QCoreApplication::instance()->thread()
               ? "gui"
               : "worker";
}
}  // namespace

DOUBLE unsigned long TQUIEx_InitCtx(void)
{
    S().record("f.InitCtx");
    return S().flowInitResult;
}

DOUBLE unsigned long TQUIEx_FreeCtx(void)
{
    S().record("f.FreeCtx");
    return 1;
}

DOUBLE unsigned long TQUIEx_SetParentHwnd(void* parent)
{
    std::lock_guard<std::recursive_mutex> hold(S().mutex);
    S().record("f.SetParentHwnd");
    // Kept for TQUIEx_SetPin, whose scripted dialog takes it as its parent widget.
    S().parent = parent;
    return 0;
}

DOUBLE unsigned long TQUIEx_SetPin(void* hDevice, unsigned long pinType)
{
    // The stay is copied under the lock and the lock released before the dialog runs: its modal
    // loop may last until ended from outside, and other threads would be stuck on the state for as
    // long.
    long stay = 0;
    {
        std::lock_guard<std::recursive_mutex> hold(S().mutex);
        S().record("f.SetPin " + static_cast<tqmscript::DeviceHandle*>(hDevice)->name + " " +
                   std::to_string(pinType) + " " + threadName());
        stay = S().setPinDialogMs;
    }
    if (stay != 0)
    {
        // A modal dialog of its own, as the real flow shows one.
        QDialog dialog(static_cast<QWidget*>(S().parent));
        // The name lets a test find the dialog among the application's widgets.
        dialog.setObjectName("scriptedSetPin");
        // With a stay of 300 the dialog rejects itself after 300 ms. A negative stay sets no
        // timer, so exec() lasts until something else ends it. The dialog is the timer's receiver,
        // so a dialog closed early gets no late call.
        if (stay > 0)
            QTimer::singleShot(static_cast<int>(stay), &dialog, &QDialog::reject);
        dialog.exec();
        // Marks the end of the modal loop, so that the order of calls shows what happened during
        // the dialog and what after it.
        S().record("f.SetPin ended");
    }
    std::lock_guard<std::recursive_mutex> hold(S().mutex);
    // The answer comes from the queue, not from how the dialog was closed, and is taken
    // afterwards, so results added during the stay count.
    if (S().setPinResults.empty())
        return TQ_ERROR_FAILED;
    const unsigned long rc = S().setPinResults.front();
    S().setPinResults.pop_front();
    return rc;
}

namespace
{
// A key-page flow: recorded, its inside run, its next answer.
unsigned long playFlow(tqmscript::Flow& flow, const char* name, void* hDevice,
                       const std::string& more = "")
{
    // A copy, run without the lock: the script may replace the flow's function while it runs, and
    // other threads can still record calls. The result is taken afterwards, so the inside run can
    // also queue the answer of its own flow.
    std::function<void()> during;
    {
        std::lock_guard<std::recursive_mutex> hold(S().mutex);
        S().record(std::string("f.") + name + " " +
                   static_cast<tqmscript::DeviceHandle*>(hDevice)->name + more + " " +
                   threadName());
        during = flow.during;
    }
    if (during)
        during();
    std::lock_guard<std::recursive_mutex> hold(S().mutex);
    if (flow.results.empty())
        return TQ_ERROR_FAILED;
    const unsigned long rc = flow.results.front();
    flow.results.pop_front();
    return rc;
}
}  // namespace

DOUBLE unsigned long TQUIEx_VerifyPin(void* hDevice, unsigned long pinType)
{
    return playFlow(S().verifyPin, "VerifyPin", hDevice, " " + std::to_string(pinType));
}

DOUBLE unsigned long TQUIEx_ChangePin(void* hDevice, unsigned long pinType)
{
    return playFlow(S().changePin, "ChangePin", hDevice, " " + std::to_string(pinType));
}

DOUBLE unsigned long TQUIEx_ChangeDevName(void* hDevice, char* labelOut)
{
    // The label is written when the flow answers 0 and the buffer is otherwise left as it was.
    // Just the bytes of newLabel are copied, with no terminator added.
    const unsigned long rc = playFlow(S().changeDevName, "ChangeDevName", hDevice);
    std::lock_guard<std::recursive_mutex> hold(S().mutex);
    if (rc == 0)
        memcpy(labelOut, S().newLabel.data(), S().newLabel.size());
    return rc;
}

DOUBLE unsigned long TQUIEx_ShowDevInfo(void* hDevice)
{
    return playFlow(S().showDevInfo, "ShowDevInfo", hDevice);
}

DOUBLE unsigned long TQUIEx_MessageBox(const char* text, const char* caption, unsigned long type,
                                       unsigned long topMost)
{
    // Null texts are recorded as "(null)", which keeps them apart from empty ones.
    S().record(std::string("f.Box ") + (text ? text : "(null)") + "|" +
               (caption ? caption : "(null)") + "|" + std::to_string(type) + "|" +
               std::to_string(topMost));
    return 1;
}
