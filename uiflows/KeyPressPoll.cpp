#include "KeyPressPoll.h"

#include <condition_variable>
#include <memory>
#include <mutex>

#include <QApplication>
#include <QMetaObject>
#include <QThread>

#include "ApplicationObject.h"
#include "LoadTQToken.h"
#include "LoadTQUI.h"
#include "PinCallbacks.h"
#include "PlatformApi.h"
#include "TQGuard.h"
#include "TQLog.h"
#include "TQResultCodes.h"

sem_t g_EventVerifyPin;

namespace
{
const unsigned long kLogLevel = 0xF000;
const unsigned long kPollPauseMs = 200;
const unsigned long kEndPauseMs = 500;

// The semaphore lives as long as the library is loaded.
struct EventVerifyPin
{
    EventVerifyPin() { sem_init(&g_EventVerifyPin, 0, 1); }
    ~EventVerifyPin() { sem_destroy(&g_EventVerifyPin); }
} g_eventVerifyPinLifetime;

// The verify-PIN dialog one wait asks for, at most once. Dialogs are Qt
// widgets, so it is queued to the application's thread (whose event loop
// runs the press-the-key window or the host's loop meanwhile); the poll's
// own thread has no running loop, its timers would never fire.
class PinRequest
{
public:
    explicit PinRequest(void* hDevice) : m_hDevice(hDevice) {}
    PinRequest(const PinRequest&) = delete;
    PinRequest& operator=(const PinRequest&) = delete;
    ~PinRequest() { awaitEnd(); }

    void ask()
    {
        if (m_state != nullptr)
            return;
        QCoreApplication* app = QCoreApplication::instance();
        // Without an application, or on its thread (the dialog could only
        // run after the poll), there is no dialog and the poll goes on.
        if (qobject_cast<QApplication*>(app) == nullptr || tqflows::onApplicationThread())
        {
            TQ_LOG(kLogLevel, "The key asks for the PIN: no dialog on this thread");
            return;
        }
        // One dialog open at a time in the process: a wait that its own PIN
        // dialog started (the key waits for its button after the PIN) shows
        // no second one.
        if (sem_trywait(&g_EventVerifyPin) != 0)
        {
            TQ_LOG(kLogLevel, "The key asks for the PIN: a PIN dialog is open already");
            return;
        }
        m_state = std::make_shared<State>();
        std::shared_ptr<State> state = m_state;
        void* hDevice = m_hDevice;
        QMetaObject::invokeMethod(
            app,
            [state, hDevice]
            {
                {
                    std::lock_guard<std::mutex> lock(state->mutex);
                    if (state->phase == Phase::Dropped)
                        return;
                    state->phase = Phase::Shown;
                }
                const unsigned long rc =
                    TQGuard(TQ_ERROR_GENERAL,
                            [&] { return fn_TQUI_VerifyPin(CALLBACK_VerifyPin, hDevice, 1, 1); });
                {
                    std::lock_guard<std::mutex> lock(state->mutex);
                    state->result = rc;
                    state->phase = Phase::Ended;
                }
                sem_post(&g_EventVerifyPin);
            },
            Qt::QueuedConnection);
    }

    bool asked() const { return m_state != nullptr; }

    // The dialog ended without the PIN (cancelled, or closed on a lock): its
    // answer, else 0. The key would wait for the PIN until its own time-out.
    unsigned long refused() const
    {
        if (m_state == nullptr)
            return 0;
        std::lock_guard<std::mutex> lock(m_state->mutex);
        return m_state->phase == Phase::Ended ? m_state->result : 0;
    }

private:
    enum class Phase
    {
        Queued,
        Shown,
        Ended,
        Dropped
    };
    struct State
    {
        std::mutex mutex;
        Phase phase = Phase::Queued;
        unsigned long result = 0;
    };

    // A dialog that is shown ends before the wait does; one whose turn has
    // not come is dropped (its thread may be the one waiting for this poll).
    void awaitEnd()
    {
        if (m_state == nullptr)
            return;
        {
            std::lock_guard<std::mutex> lock(m_state->mutex);
            if (m_state->phase == Phase::Queued)
            {
                m_state->phase = Phase::Dropped;
                sem_post(&g_EventVerifyPin);
                return;
            }
        }
        sem_wait(&g_EventVerifyPin);
        sem_post(&g_EventVerifyPin);
    }

    void* m_hDevice;
    std::shared_ptr<State> m_state;
};

enum class Step
{
    Done,     // return the answer
    Again,    // pause, poll again
    Pause,    // pause, return the answer
    Cancel,   // pause, cancel the transaction, return the answer
    AskPin,   // the key wants the user PIN
    Failure,  // pause, return 0x10000001
};

Step stepFor(unsigned long rc)
{
    switch (rc)
    {
        case TQ_OK:
        case TQ_ERROR_USER_REFUSED:
            return Step::Done;
        case TQ_ERROR_PIN_LOCKED:
        case TQ_ERROR_PIN_INCORRECT_TRANS:
            return Step::Pause;
        case TQ_ERROR_KEY_BUSY:
        case TQ_ERROR_KEY_WAIT_USER:
        case TQ_ERROR_WAITING:
        case TQ_ERROR_WAIT_BUTTON:
        case TQ_ERROR_PRESS_PENDING:
            return Step::Again;
        case TQ_ERROR_TRANS_ABORTED:
        case TQ_ERROR_TRANS_TIMEOUT:
        case TQ_ERROR_CONDITIONS_OF_USE:
        case TQ_ERROR_TRANS_OTHER:
            return Step::Cancel;
        case TQ_ERROR_TRANS_NEED_PIN:
            return Step::AskPin;
        default:
            return Step::Failure;
    }
}

unsigned long poll(void* hDevice, void* hTransaction, unsigned char* out, unsigned long* outLen)
{
    // Every poll gets the caller's whole room: the kernel writes 0 into the
    // length with every answer that is still waiting.
    const unsigned long capacity = outLen != nullptr ? *outLen : 0;
    PinRequest pinRequest(hDevice);
    for (;;)
    {
        unsigned long length = capacity;
        unsigned long* lengthArg = outLen != nullptr ? &length : nullptr;
        const unsigned long rc = hTransaction != nullptr
                                     ? TQToken_GetTranSignature(hTransaction, out, lengthArg)
                                     : TQToken_GetDevicePressStatus(hDevice, out, lengthArg);
        const Step step = stepFor(rc);
        if (step == Step::AskPin)
            pinRequest.ask();
        if (step == Step::Again || step == Step::AskPin)
        {
            const unsigned long refused = pinRequest.refused();
            if (refused != 0)
            {
                TQ_LOG(kLogLevel, "The PIN the key asked for was not given: 0x%lx", refused);
                if (outLen != nullptr)
                    *outLen = length;
                Sleep(kEndPauseMs);
                TQToken_CancelTransaction();
                return refused;
            }
            Sleep(kPollPauseMs);
            continue;
        }
        if (outLen != nullptr)
            *outLen = length;
        if (step == Step::Done)
            return rc;
        Sleep(kEndPauseMs);
        if (step == Step::Cancel)
            TQToken_CancelTransaction();
        return step == Step::Failure ? TQ_ERROR_FAILED : rc;
    }
}
}  // namespace

unsigned long CALLBACK_WaitKeyPressEvent(void* hDevice, void* hTransaction, dialog_resource*,
                                         unsigned char* out, unsigned long* outLen)
{
    return TQGuard(TQ_ERROR_FAILED, [&] { return poll(hDevice, hTransaction, out, outLen); });
}
