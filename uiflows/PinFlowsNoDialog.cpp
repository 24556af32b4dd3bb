#include "PinFlowsNoDialog.h"

#include <cstring>
#include <memory>

#include "DefaultPinTry.h"
#include "FlowContext.h"
#include "LoadTQToken.h"
#include "PinRules.h"
#include "TQResultCodes.h"
#include "TQSecret.h"
#include "PressWait.h"

namespace tqflows
{
namespace
{
// The user PIN's lock and first PIN, tested for the user PIN only: the
// officer logs in (and changes his PIN) while the user PIN is locked or was
// never changed. neverChanged: whether a PIN never changed passes.
unsigned long lockTest(void* hDevice, unsigned long pinType, bool neverChangedPasses)
{
    if (pinType != kUserPin)
        return TQ_OK;
    const unsigned long rc = TQToken_CheckPinLockOrUnChange(hDevice);
    return rc == TQ_ERROR_PIN_NEVER_CHANGED && neverChangedPasses ? TQ_OK : rc;
}

// The PIN status word; a key whose security state is not met is
// authenticated and asked once more, a second failure reads as that state.
unsigned long readStatus(void* hDevice, unsigned long* status)
{
    const unsigned long rc = TQToken_GetPinStatus(hDevice, status);
    if (rc != TQ_ERROR_SECURITY_STATUS)
        return rc;
    if (TQToken_ExternalAuth(hDevice) != 0 || TQToken_GetPinStatus(hDevice, status) != 0)
        return TQ_ERROR_SECURITY_STATUS;
    return TQ_OK;
}

unsigned long countLowBit(unsigned long pinType)
{
    return pinType == kUserPin ? kUserCountLow : kSoCountLow;
}

void cacheGiven(void* hDevice, unsigned long pinType, const char* pin, unsigned long len)
{
    if (caching(pinType) && pin != nullptr && len > 0)
        TQToken_WriteShmPin(hDevice, pin, len);
}
}  // namespace

unsigned long verifyPinNoDialog(void* hDevice, unsigned long pinType, const char* pin,
                                unsigned long pinLen)
{
    if (!contextReady())
        return TQ_ERROR_LIBRARY_MISSING;
    if (pin == nullptr || pinLen == 0)
        return TQ_ERROR_INVALID_ARG;
    unsigned long rc = lockTest(hDevice, pinType, false);
    if (rc != TQ_OK)
        return rc;
    unsigned long status = 0;
    rc = readStatus(hDevice, &status);
    if (rc != TQ_OK)
        return rc;

    rc = TQToken_VerifyPin(hDevice, pinType, pin, pinLen);
    if (rc == TQ_ERROR_WAIT_BUTTON)
    {
        rc = waitForPress(hDevice);
        if (rc == TQ_ERROR_PIN_LOCKED)
            TQToken_SetPinStatus(hDevice, status | lockedBit(pinType));
        else if (rc != TQ_OK)
            TQToken_SetPinStatus(hDevice, status | countLowBit(pinType));
    }
    if (rc == TQ_OK)
        cacheGiven(hDevice, pinType, pin, pinLen);
    return rc;
}

unsigned long changePinNoDialog(void* hDevice, unsigned long pinType, const char* oldPin,
                                unsigned long oldLen, const char* newPin, unsigned long newLen)
{
    if (!contextReady())
        return TQ_ERROR_LIBRARY_MISSING;
    unsigned long rc = lockTest(hDevice, pinType, true);
    if (rc != TQ_OK)
        return rc;
    TQSecretBytes defaultPin(g_szDefaultPin, g_szDefaultPin + strnlen(g_szDefaultPin, MAX_PATH));
    unsigned long status = 0;
    rc = readStatus(hDevice, &status);
    if (rc != TQ_OK)
        return rc;

    // Without an old PIN the kernel takes the default one: a guess, made only
    // in the default PIN's step; otherwise it answers as a wrong old PIN
    // would, and nothing reaches the key.
    const bool fromDefault = oldPin == nullptr && oldLen == 0;
    std::unique_ptr<DefaultPinStep> guess;
    if (fromDefault)
    {
        guess.reset(new DefaultPinStep(hDevice, pinType));
        if (!guess->mayGo())
            return TQ_ERROR_PIN_CHANGE_INCORRECT;
    }
    rc = TQToken_ChangePin(hDevice, pinType, oldPin, oldLen, newPin, newLen);
    if (rc == TQ_ERROR_WAIT_BUTTON)
    {
        rc = waitForPress(hDevice);
        if (rc == TQ_ERROR_PIN_LOCKED)
            TQToken_SetPinStatus(hDevice, status | lockedBit(pinType));
        else if (rc == TQ_OK)
        {
            const bool toDefault = newPin != nullptr && newLen == defaultPin.size() &&
                                   memcmp(newPin, defaultPin.data(), newLen) == 0;
            TQToken_SetPinStatus(hDevice, changedStatus(status, pinType, toDefault));
        }
    }
    if (guess)
        guess->answered(rc);
    // Every process's cache gets the new PIN once the key holds it, the
    // immediate success too: a process verifying with the old one would
    // spend a try each time.
    if (rc == TQ_OK)
        cacheGiven(hDevice, pinType, newPin, newLen);
    return rc;
}
}  // namespace tqflows
