#include "PinFlows.h"

#include "ApplicationObject.h"
#include "DefaultPinTry.h"
#include "FlowContext.h"
#include "LoadTQToken.h"
#include "LoadTQUI.h"
#include "PinCallbacks.h"
#include "PinRules.h"
#include "TQResultCodes.h"

namespace tqflows
{
namespace
{
// The user PIN's lock before a window opens: a locked PIN is answered at
// once; a PIN never changed still gets its window. The officer's PIN is not
// held up by the user PIN's lock.
bool passesLockTest(void* hDevice, unsigned long pinType, unsigned long* rc)
{
    if (pinType != kUserPin)
        return true;
    *rc = TQToken_CheckPinLockOrUnChange(hDevice);
    return *rc == 0 || *rc == TQ_ERROR_PIN_NEVER_CHANGED;
}

// The steps before a window: a ready context, the lock test (when asked),
// and a thread that may show it. 0 to go on.
unsigned long beforeWindow(void* hDevice, unsigned long pinType, bool lockTest)
{
    if (!contextReady())
        return TQ_ERROR_LIBRARY_MISSING;
    unsigned long rc = 0;
    if (lockTest && !passesLockTest(hDevice, pinType, &rc))
        return rc;
    return ensureApplication() ? TQ_OK : TQ_ERROR_FAILED;
}
}  // namespace

unsigned long verifyPinFlow(void* hDevice, unsigned long pinType)
{
    const unsigned long rc = beforeWindow(hDevice, pinType, true);
    if (rc != TQ_OK)
        return rc;
    return fn_TQUI_VerifyPin(CALLBACK_VerifyPin, hDevice, pinType, 1);
}

unsigned long changePinFlow(void* hDevice, unsigned long pinType)
{
    const unsigned long rc = beforeWindow(hDevice, pinType, true);
    if (rc != TQ_OK)
        return rc;
    readDeviceName(hDevice);
    return fn_TQUI_ChangePin(CALLBACK_ChangePin, hDevice, pinType, 1, 1);
}

// The set window sets the user PIN whatever pinType says, from the default
// PIN. A key on which the default PIN may not be tried (a try spent, or the
// default refused, now or before) gets the change window: the holder gives
// the present PIN.
unsigned long setPinFlow(void* hDevice, unsigned long pinType)
{
    if (!contextReady())
        return TQ_ERROR_LIBRARY_MISSING;
    if (!defaultPinMayBeTried(hDevice, kUserPin))
        return changePinFlow(hDevice, kUserPin);
    const unsigned long rc = beforeWindow(hDevice, pinType, false);
    if (rc != TQ_OK)
        return rc;
    readDeviceName(hDevice);
    const unsigned long set = fn_TQUI_SetPin(CALLBACK_SetPin, hDevice, 1);
    if (set != TQ_OK && !defaultPinMayBeTried(hDevice, kUserPin))
        return changePinFlow(hDevice, kUserPin);
    return set;
}

// No application object is made for it: the host's is needed.
unsigned long unlockPinFlow(void* hDevice)
{
    if (!contextReady())
        return TQ_ERROR_LIBRARY_MISSING;
    if (!onApplicationThread())
        return TQ_ERROR_FAILED;
    readDeviceName(hDevice);
    return fn_TQUI_UnlockPin(CALLBACK_UnlockPin, hDevice, 1);
}
}  // namespace tqflows
