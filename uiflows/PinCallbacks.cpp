#include "PinCallbacks.h"

#include <cstring>
#include <utility>

#include "DefaultPinTry.h"
#include "FlowContext.h"
#include "LoadTQToken.h"
#include "LoadTQUtil.h"
#include "PinRules.h"
#include "TQGuard.h"
#include "TQResultCodes.h"

namespace tqflows
{
namespace
{
const char* const kPinLocked = "Pin_Locked";
const char* const kPinLimitLen = "Pin_Limit_Len";
const char* const kRetryLast = "RetryPin_Last";
const char* const kRetryLeft = "RetryPin_Left_Num";
const char* const kVerifyFailed = "VerifyPin_Failed";
const char* const kNeedChange = "VerifyPin_NeedChange";
const char* const kNotConverted = "CharacterChangeError";
const char* const kRepeatDiffers = "ChangePin_NewPin_NewPinRepeat_Error";
const char* const kSameAsOld = "ChangePin_NewPin_OldPin_Error";
const char* const kIsDefault = "ChangePin_Default";
const char* const kChangeFailed = "ChangePin_Failed";
const char* const kSetFailed = "SetPin_Failed";

// The user PIN's lock, tested for the user PIN only: the officer's PIN is
// still to be verified while the user PIN is locked.
bool userPinLocked(void* hDevice, unsigned long pinType)
{
    return pinType == kUserPin && TQToken_CheckPinLockOrUnChange(hDevice) == TQ_ERROR_PIN_LOCKED;
}

// The answers after which the tries left are read: a wrong PIN (in a
// verification or, for the old PIN, a change), a lock, a wrong PIN during a
// transaction.
bool wrongPin(unsigned long rc, unsigned long wrong)
{
    return rc == wrong || rc == TQ_ERROR_PIN_LOCKED || rc == TQ_ERROR_PIN_INCORRECT_TRANS;
}

// After a wrong PIN or a lock: the tries left of the PIN, from its record.
// What each of the three answers (one try, more, none) returns, or the
// key's answer itself (passOn); the result and text when the record cannot
// be read (failedKey is also the text of any other failure); box: a message
// box when the PIN is now locked.
struct TriesCodes
{
    unsigned long last;
    unsigned long left;
    unsigned long locked;
    bool passOn;
    unsigned long unreadable;
    const char* failedKey;
    bool box;
};

const TriesCodes kVerifyTries = {TQ_ERROR_UI_PIN_LAST_RETRY,
                                 TQ_ERROR_UI_PIN_RETRY,
                                 TQ_ERROR_UI_PIN_LOCKED,
                                 false,
                                 TQ_ERROR_UI_VERIFY_FAILED,
                                 kVerifyFailed,
                                 true};
const TriesCodes kChangeTries = {0, 0, 0, true, TQ_ERROR_UI_CHANGE_FAILED, kChangeFailed, true};
const TriesCodes kSetTries = {0, 0, 0, true, TQ_ERROR_UI_SET_FAILED, kSetFailed, false};

// The record could be read: the outcome and true; false when it could not.
bool triesOutcome(void* hDevice, unsigned long pinType, unsigned long rc, TriesCodes codes,
                  Outcome* o)
{
    if (codes.passOn)
        codes.last = codes.left = codes.locked = rc;
    unsigned char info[6] = {0};
    unsigned long length = sizeof info;
    if (TQToken_GetPinInfo(hDevice, pinType, info, &length) != 0 || length < 2)
    {
        *o = outcome(codes.unreadable, codes.failedKey);
        return false;
    }
    const unsigned long tries = info[1];
    if (tries == 1)
        *o = outcome(codes.last, kRetryLast);
    else if (tries > 1)
        *o = outcome(codes.left, kRetryLeft, tries);
    else
    {
        if (codes.box)
            showNotice(kPinLocked);
        *o = outcome(codes.locked, kPinLocked);
    }
    return true;
}

// Runs the button wait the key asked for; the lock it may report is written
// into the status word read before.
unsigned long waitAfterPin(void* hDevice, unsigned long pinType, unsigned long seconds,
                           const unsigned long* status)
{
    const unsigned long rc = waitForButton(hDevice, seconds);
    if (rc == TQ_ERROR_PIN_LOCKED && status != nullptr)
        TQToken_SetPinStatus(hDevice, *status | lockedBit(pinType));
    return rc;
}

Outcome verify(void* hDevice, unsigned long pinType, char* pin)
{
    if (userPinLocked(hDevice, pinType))
        return outcome(TQ_ERROR_UI_PIN_LOCKED, kPinLocked);
    unsigned long tries = 0;
    if (TQToken_GetPinRetryNum(hDevice, pinType, &tries) != 0)
        return outcome(TQ_ERROR_UI_VERIFY_FAILED, kVerifyFailed);
    if (tries == 0)
        return outcome(TQ_ERROR_UI_VERIFY_FAILED, kPinLocked);
    PinCopy copy;
    unsigned long rc = copy.convert(pin);
    if (rc != 0)
        return outcome(rc, kNotConverted);
    if (!pinLimits().accepts(copy.length()))
        return outcome(TQ_ERROR_UI_PIN_LENGTH, kPinLimitLen);
    wipeEntered(pin);

    rc = TQToken_VerifyPin(hDevice, pinType, copy.data(), copy.length());
    if (rc == TQ_ERROR_WAIT_BUTTON)
    {
        // The copy is cached only once the key took the PIN.
        unsigned long status = 0;
        rc = waitForButton(hDevice, 0);
        if (rc == TQ_ERROR_PIN_LOCKED && TQToken_GetPinStatus(hDevice, &status) == 0)
            TQToken_SetPinStatus(hDevice, status | lockedBit(pinType));
    }
    if (rc == 0)
    {
        if (caching(pinType))
            cachePin(hDevice, copy);
        return outcome(0);
    }

    Outcome o = outcome(rc, kVerifyFailed);
    bool clears = true;
    if (wrongPin(rc, TQ_ERROR_PIN_INCORRECT))
        clears = !triesOutcome(hDevice, pinType, rc, kVerifyTries, &o);
    else if (rc == TQ_ERROR_PIN_NEVER_CHANGED)
        o = outcome(rc, kNeedChange);
    if (clears && caching(pinType))
        clearCachedPins(hDevice);
    return o;
}

// The PIN status word; a key whose security state is not met is asked again
// (before that, the set flow authenticates: authenticate set).
unsigned long readStatus(void* hDevice, unsigned long* status, bool authenticate)
{
    unsigned long rc = TQToken_GetPinStatus(hDevice, status);
    if (rc == TQ_ERROR_SECURITY_STATUS)
    {
        if (authenticate)
            TQToken_ExternalAuth(hDevice);
        rc = TQToken_GetPinStatus(hDevice, status);
    }
    return rc;
}

// The key's answer to a change (or a set): the button wait it asks for and
// the status word after it, the new PIN into the cache once the key holds
// it (every process's cache gets it, or the processes that verify with the
// cached PIN would spend a try each), else the tries left after a wrong old
// PIN or a lock (*triesRead when the record could be read).
Outcome changed(void* hDevice, unsigned long pinType, unsigned long rc, unsigned long status,
                bool toDefault, const PinCopy& newPin, const TriesCodes& codes, bool* triesRead)
{
    if (rc == TQ_ERROR_WAIT_BUTTON)
    {
        rc = waitAfterPin(hDevice, pinType, static_cast<unsigned long>(g_dwPINOperateWaitTime),
                          &status);
        if (rc == 0)
            TQToken_SetPinStatus(hDevice, changedStatus(status, pinType, toDefault));
    }
    if (rc == 0)
    {
        if (caching(pinType))
            cachePin(hDevice, newPin);
        return outcome(0);
    }
    Outcome o = outcome(rc, codes.failedKey);
    if (wrongPin(rc, TQ_ERROR_PIN_CHANGE_INCORRECT))
        *triesRead = triesOutcome(hDevice, pinType, rc, codes, &o);
    return o;
}

Outcome change(void* hDevice, unsigned long pinType, char* oldPin, char* newPin, char* repeatPin)
{
    const PinLimits limits = pinLimits();
    if (userPinLocked(hDevice, pinType))
        return outcome(TQ_ERROR_UI_PIN_LOCKED, kPinLocked);
    if (!limits.accepts(strlen(oldPin)) || !limits.accepts(strlen(newPin)))
        return outcome(TQ_ERROR_UI_PIN_LENGTH, kPinLimitLen);
    if (strcmp(newPin, repeatPin) != 0)
    {
        showNotice(kRepeatDiffers);
        return outcome(TQ_ERROR_UI_PIN_MISMATCH, kRepeatDiffers);
    }
    if (strcmp(newPin, oldPin) == 0)
    {
        showNotice(kSameAsOld);
        return outcome(TQ_ERROR_UI_PIN_MISMATCH, kSameAsOld);
    }
    PinCopy oldCopy, newCopy, repeatCopy;
    for (auto step : {std::make_pair(&oldCopy, oldPin), std::make_pair(&newCopy, newPin),
                      std::make_pair(&repeatCopy, repeatPin)})
    {
        const unsigned long rc = step.first->convert(step.second);
        if (rc != 0)
            return outcome(rc, kNotConverted);
    }
    if (memcmp(newCopy.data(), repeatCopy.data(), newCopy.length()) != 0)
        return outcome(TQ_ERROR_UI_PIN_REPEAT_DIFFERS, kRepeatDiffers);
    wipeEntered(oldPin);
    wipeEntered(newPin);
    wipeEntered(repeatPin);
    PinCopy defaultPin;
    unsigned long rc = defaultPin.convert(g_szDefaultPin);
    if (rc != 0)
        return outcome(rc, kNotConverted);
    const bool toDefault = newCopy.sameAs(defaultPin);
    if (toDefault)
        return outcome(TQ_ERROR_UI_PIN_IS_DEFAULT, kIsDefault);

    unsigned long status = 0;
    if (readStatus(hDevice, &status, false) != 0)
        return outcome(TQ_ERROR_UI_CHANGE_FAILED);
    rc = TQToken_ChangePin(hDevice, pinType, oldCopy.data(), oldCopy.length(), newCopy.data(),
                           newCopy.length());
    bool triesRead = false;
    return changed(hDevice, pinType, rc, status, toDefault, newCopy, kChangeTries, &triesRead);
}

Outcome set(void* hDevice, unsigned long pinType, char* newPin, char* repeatPin)
{
    if (strcmp(newPin, repeatPin) != 0)
        return outcome(TQ_ERROR_FAILED, kRepeatDiffers);
    const unsigned int rating = TQUtil_GetPINDegreeA(newPin) & 0xF;
    if (rating == 3)
        return outcome(TQ_ERROR_UI_PIN_INVALID);
    if (rating == 0)
        return outcome(TQ_ERROR_UI_PIN_WEAK);
    PinCopy newCopy, repeatCopy;
    unsigned long rc = newCopy.convert(newPin);
    if (rc == 0)
        rc = repeatCopy.convert(repeatPin);
    if (rc != 0)
        return outcome(rc, kNotConverted);
    if (!newCopy.sameAs(repeatCopy))
        return outcome(TQ_ERROR_FAILED, kRepeatDiffers);
    wipeEntered(newPin);
    wipeEntered(repeatPin);
    // A default PIN that does not convert leaves its text behind for the
    // outcomes that bring none of their own.
    const char* pending = nullptr;
    PinCopy defaultPin;
    if (defaultPin.convert(g_szDefaultPin) != 0)
        pending = kNotConverted;
    else if (newCopy.sameAs(defaultPin))
        return outcome(TQ_ERROR_UI_PIN_IS_DEFAULT, kIsDefault);

    unsigned long status = 0;
    if (readStatus(hDevice, &status, true) != 0)
        return outcome(TQ_ERROR_UI_SET_FAILED, pending);
    // A try spent since the window opened (here or in another process), or
    // the default PIN refused before: it is not guessed at; the window closes
    // on this answer and the holder is asked for the present PIN.
    DefaultPinStep guess(hDevice, kUserPin);
    if (!guess.mayGo())
        return outcome(TQ_ERROR_PIN_CHANGE_INCORRECT);
    // The old PIN is the kernel's default: no text (a null pointer, length 0).
    rc = TQToken_ChangePin(hDevice, kUserPin, nullptr, 0, newCopy.data(), newCopy.length());
    bool triesRead = false;
    const Outcome o = changed(hDevice, pinType, rc, status, false, newCopy, kSetTries, &triesRead);
    // A refusal means the key's PIN is not the default one: the set window
    // closes on this answer, and the present PIN is asked from now on.
    guess.answered(o.result);
    if (o.result != 0 && !triesRead && caching(pinType))
        clearCachedPins(hDevice);
    return o;
}
}  // namespace
}  // namespace tqflows

using tqflows::answer;

unsigned long CALLBACK_VerifyPin(void* hDevice, unsigned long pinType, char* pin, QString& err)
{
    tqflows::EnteredTexts entered(pin);
    return TQGuard(TQ_ERROR_UI_VERIFY_FAILED,
                   [&] { return answer(tqflows::verify(hDevice, pinType, pin), err); });
}

unsigned long CALLBACK_ChangePin(void* hDevice, unsigned long pinType, char* oldPin, char* newPin,
                                 char* repeatPin, QString& err)
{
    tqflows::EnteredTexts entered(oldPin, newPin, repeatPin);
    return TQGuard(
        TQ_ERROR_UI_CHANGE_FAILED,
        [&] { return answer(tqflows::change(hDevice, pinType, oldPin, newPin, repeatPin), err); });
}

unsigned long CALLBACK_SetPin(void* hDevice, unsigned long pinType, char* newPin, char* repeatPin,
                              QString& err)
{
    tqflows::EnteredTexts entered(newPin, repeatPin);
    return TQGuard(TQ_ERROR_UI_SET_FAILED,
                   [&] { return answer(tqflows::set(hDevice, pinType, newPin, repeatPin), err); });
}

unsigned long CALLBACK_UnlockPin(void*, char* unlockCode, char* newPin, char* repeatPin, QString&)
{
    tqflows::EnteredTexts entered(unlockCode, newPin, repeatPin);
    return TQ_ERROR_NOT_SUPPORTED;
}
