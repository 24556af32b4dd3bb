// The PIN calls, token initialisation, the PIN cache and the PIN step.
//
// Every export states its linkage where it is defined and only hands the call
// to the PIN layer on the handle's device; no exception leaves it. A call
// that sends a PIN waits first while another thread's PIN step is open
// (pin/PinStep.h): the step's process holds the card lock for the step, and
// its threads take it by turns.
#include "core/KernelCall.h"
#include "TQResultCodes.h"
#include "TQTokenKernelApi.h"
#include "device/DeviceAccess.h"
#include "pin/PinStep.h"
#include "pin/Pins.h"
#include "shm/TokenKernelShm.h"

// Runs PIN work by turning the device handle into a CTQDevice through WithDevice and calling the
// matching pins function, all inside KernelGuard. Verifying, changing and unlocking a PIN, and
// TQToken_InitTokenPin, first ask pinstep::AwaitNoOtherStep for their turn. TQToken_BeginPinStep
// and TQToken_EndPinStep bracket the step those calls wait for and hand the raw handle to pinstep.
// Writing and reading the shared PIN go through the same pins layer. Several exports do no work
// and return a fixed code.
TQ_EXPORT_C unsigned long TQToken_VerifyPin(void* hDevice, unsigned long ulPinType,
                                            const char* pszPin, unsigned long ulPinLen)
{
    return KernelGuard(
        TQ_ERROR_GENERAL,
        [&]
        {
            // The wait comes before the device lookup, so the handle is resolved with the state it
            // has after the wait, not before it.
            const unsigned long turn = pinstep::AwaitNoOtherStep();
            // Zero means the turn was granted. Other values are error codes and go to the caller
            // as they are, with no PIN sent.
            if (turn != 0)
                return turn;
            // TQ_ERROR_INVALID_HANDLE is the answer when the handle leads to no device; the lambda
            // then does not run. The raw handle is passed along with d because pins::VerifyPin
            // takes both.
            return WithDevice(hDevice, TQ_ERROR_INVALID_HANDLE,
                              [&](CTQDevice* d)
                              { return pins::VerifyPin(d, ulPinType, pszPin, ulPinLen, hDevice); });
        });
}

// Carries two PINs, each with its own length right after it, the old one before the new one.
// TQToken_UnlockPin has the new PIN first, so the two argument lists are not interchangeable
// although their types are the same.
TQ_EXPORT_C unsigned long TQToken_ChangePin(void* hDevice, unsigned long ulPinType,
                                            const char* pszOldPin, unsigned long ulOldLen,
                                            const char* pszNewPin, unsigned long ulNewLen)
{
    return KernelGuard(TQ_ERROR_GENERAL,
                       [&]
                       {
                           // The turn is taken once for the whole change, so both PINs go to the
                           // pins layer in one call after a single wait.
                           const unsigned long turn = pinstep::AwaitNoOtherStep();
                           if (turn != 0)
                               return turn;
                           return WithDevice(hDevice, TQ_ERROR_INVALID_HANDLE,
                                             [&](CTQDevice* d) {
                                                 return pins::ChangePin(d, ulPinType, pszOldPin,
                                                                        ulOldLen, pszNewPin,
                                                                        ulNewLen, hDevice);
                                             });
                       });
}

// The new PIN comes first and the PIN that authorises the unlock second. Swapping the pairs would
// compile, since both are a const char* followed by an unsigned long.
TQ_EXPORT_C unsigned long TQToken_UnlockPin(void* hDevice, unsigned long ulPinType,
                                            const char* pszNewPin, unsigned long ulNewLen,
                                            const char* pszSoPin, unsigned long ulSoLen)
{
    return KernelGuard(TQ_ERROR_GENERAL,
                       [&]
                       {
                           const unsigned long turn = pinstep::AwaitNoOtherStep();
                           if (turn != 0)
                               return turn;
                           return WithDevice(hDevice, TQ_ERROR_INVALID_HANDLE,
                                             [&](CTQDevice* d) {
                                                 // pins::UnlockPin takes the raw handle first and the
                                                 // device second, while pins::ChangePin takes the
                                                 // device first and the handle last.
                                                 return pins::UnlockPin(hDevice, d, ulPinType,
                                                                        pszNewPin, ulNewLen,
                                                                        pszSoPin, ulSoLen);
                                             });
                       });
}

// Does not wait for another thread's PIN step, since no PIN is passed in: the count can be asked
// for while a step is open.
TQ_EXPORT_C unsigned long TQToken_GetPinRetryNum(void* hDevice, unsigned long ulPinType,
                                                 unsigned long* pulTriesLeft)
{
    return KernelGuard(TQ_ERROR_GENERAL,
                       [&]
                       {
                           return WithDevice(
                               hDevice, TQ_ERROR_INVALID_HANDLE,
                               [&](CTQDevice* d)
                               { return pins::GetPinRetryNum(d, ulPinType, pulTriesLeft); });
                       });
}

TQ_EXPORT_C unsigned long TQToken_GetPinInfo(void* hDevice, unsigned long ulPinType,
                                             unsigned char* pbInfo, unsigned long* pulInfoLen)
{
    return KernelGuard(TQ_ERROR_GENERAL,
                       [&]
                       {
                           return WithDevice(
                               hDevice, TQ_ERROR_INVALID_HANDLE,
                               [&](CTQDevice* d)
                               { return pins::GetPinInfo(d, ulPinType, pbInfo, pulInfoLen); });
                       });
}

TQ_EXPORT_C unsigned long TQToken_GetPinStatus(void* hDevice, unsigned long* pulStatus)
{
    return KernelGuard(TQ_ERROR_GENERAL,
                       [&]
                       {
                           return WithDevice(hDevice, TQ_ERROR_INVALID_HANDLE,
                                             [&](CTQDevice* d)
                                             { return pins::GetPinStatus(d, pulStatus); });
                       });
}

// Kept for callers that pass a PKCS#11-style PIN status word: no effect.
TQ_EXPORT_C unsigned long TQToken_SetPinStatus(...)
{
    // The fixed answer is 1, not the 0 that the other calls without action return. With no named
    // parameter ahead of the ellipsis, the arguments cannot be reached through va_start in the
    // usual way, so they are left unread.
    return 1;
}

// TQ_ERROR_FAILED stands for both an exception and a handle without a device, so a caller cannot
// tell these two apart, nor tell them from a TQ_ERROR_FAILED of the check itself.
TQ_EXPORT_C unsigned long TQToken_CheckPinLockOrUnChange(void* hDevice)
{
    return KernelGuard(TQ_ERROR_FAILED,
                       [&]
                       {
                           return WithDevice(hDevice, TQ_ERROR_FAILED,
                                             [](CTQDevice* d)
                                             { return pins::CheckPinLockOrUnChange(d); });
                       });
}

// Returns the answer itself and not a result code: 0 also covers an exception and an unknown
// handle, so a failure reads as a level that is not met.
TQ_EXPORT_C unsigned long TQToken_IsMeetSecurityStatus(void* hDevice, unsigned long ulLevel)
{
    return KernelGuard(0UL,
                       [&]
                       {
                           // Starts at 0 because the lambda below may not run. For a handle
                           // without a device, met is still 0 when it is returned.
                           unsigned long met = 0;
                           // The result of WithDevice is dropped on purpose of the design here:
                           // the answer travels out through met, captured by reference.
                           WithDevice(hDevice, 0,
                                      [&](CTQDevice* d)
                                      {
                                          met = pins::IsMeetSecurityStatus(d, ulLevel);
                                          // Only satisfies the unsigned long result that
                                          // WithDevice expects; the caller does not see this
                                          // value.
                                          return 0UL;
                                      });
                           return met;
                       });
}

// Only the first PIN and its length are used. The four unnamed arguments are accepted and dropped,
// so whatever a caller passes there has no effect.
TQ_EXPORT_C unsigned long TQToken_InitTokenPin(void* hDevice, const char* pszPin,
                                               unsigned long ulPinLen, const char*, unsigned long,
                                               const char*, unsigned long)
{
    return KernelGuard(TQ_ERROR_GENERAL,
                       [&]
                       {
                           const unsigned long turn = pinstep::AwaitNoOtherStep();
                           if (turn != 0)
                               return turn;
                           return WithDevice(hDevice, TQ_ERROR_INVALID_HANDLE,
                                             [&](CTQDevice* d)
                                             { return pins::InitTokenPin(d, pszPin, ulPinLen); });
                       });
}

// The two unnamed numbers between the PIN and the label are ignored. The label has its own length
// argument, which is passed on with it.
TQ_EXPORT_C unsigned long TQToken_InitTokenOther(void* hDevice, const char* pszPin,
                                                 unsigned long ulPinLen, unsigned long,
                                                 unsigned long, const char* pszLabel,
                                                 unsigned long ulLabelLen)
{
    return KernelGuard(TQ_ERROR_GENERAL,
                       [&]
                       {
                           return WithDevice(hDevice, TQ_ERROR_INVALID_HANDLE,
                                             [&](CTQDevice* d) {
                                                 return pins::InitTokenOther(hDevice, d, pszPin,
                                                                             ulPinLen, pszLabel,
                                                                             ulLabelLen);
                                             });
                       });
}

TQ_EXPORT_C unsigned long TQToken_InitToken(void*, const char*, unsigned long, const char*,
                                            unsigned long, const char*, unsigned long)
{
    // Answers before looking at its arguments, so the result is the same for valid and null ones.
    // Initialising goes through TQToken_InitTokenPin and TQToken_InitTokenOther.
    return TQ_ERROR_NOT_SUPPORTED;
}

TQ_EXPORT_CXX unsigned long TQToken_InitTokenEx(...)
{
    return TQ_ERROR_NOT_SUPPORTED;
}

// Kept for callers that still bind it: no action.
TQ_EXPORT_CXX unsigned long TQToken_VerifyPin_Force(void*, unsigned long, const char*,
                                                    unsigned long)
{
    // The 0 says nothing about the PIN, which is not read or sent. A caller that needs the PIN
    // checked has to use TQToken_VerifyPin.
    return 0;
}

// Has two paths, chosen by the PIN. A null pszPin or a zero length takes the clearing path, so
// "1234" with ulPinLen 0 clears and does not store, even when hDevice leads to no device.
// Otherwise the device is needed.
TQ_EXPORT_C unsigned long TQToken_WriteShmPin(void* hDevice, const char* pszPin,
                                              unsigned long ulPinLen)
{
    return KernelGuard(TQ_ERROR_GENERAL,
                       [&]
                       {
                           // An empty PIN clears this process's entries and needs no device.
                           if (pszPin == nullptr || ulPinLen == 0)
                               return pins::WriteShmPin(hDevice, nullptr, nullptr, 0);
                           return WithDevice(
                               hDevice, TQ_ERROR_INVALID_HANDLE,
                               [&](CTQDevice* d)
                               { return pins::WriteShmPin(hDevice, d, pszPin, ulPinLen); });
                       });
}

// Needs the device even though the PIN comes from the cache, because pins::ReadShmPin takes d as
// well as the handle. pulPinLen is a pointer, so the pins layer can read the buffer size and write
// a length.
TQ_EXPORT_C unsigned long TQToken_ReadShmPin(void* hDevice, char* pszPin, unsigned long* pulPinLen,
                                             unsigned long ulMode)
{
    return KernelGuard(TQ_ERROR_GENERAL,
                       [&]
                       {
                           return WithDevice(
                               hDevice, TQ_ERROR_INVALID_HANDLE,
                               [&](CTQDevice* d)
                               { return pins::ReadShmPin(hDevice, d, pszPin, pulPinLen, ulMode); });
                       });
}

// Opens a step that has to be closed with TQToken_EndPinStep: until then, other threads' calls
// that ask for a turn are held back or answered with the wait's code. The PIN buffer, its length
// and the tries left are pointers that pinstep::Begin can fill.
TQ_EXPORT_C unsigned long TQToken_BeginPinStep(void* hDevice, unsigned long ulPinType,
                                               unsigned long ulKind, unsigned long ulMode,
                                               char* pszPin, unsigned long* pulPinLen,
                                               unsigned long* pulTriesLeft)
{
    return KernelGuard(TQ_ERROR_GENERAL,
                       [&] {
                           return pinstep::Begin(hDevice, ulPinType, ulKind, ulMode, pszPin,
                                                 pulPinLen, pulTriesLeft);
                       });
}

// Takes the outcome of the step as ulResult and passes it to pinstep::End, so a caller should
// reach this call on failure too and report the failure there.
TQ_EXPORT_C unsigned long TQToken_EndPinStep(void* hDevice, unsigned long ulResult)
{
    return KernelGuard(TQ_ERROR_GENERAL, [&] { return pinstep::End(hDevice, ulResult); });
}

// No guard: nothing in it throws, and a handler must not take the guard's
// locks or allocate.
TQ_EXPORT_C void TQToken_ClearShmPinAtEnd(void)
{
    // Called bare and without a result, so a failure cannot be reported. Keep the callee free of
    // throws, locks and allocation when changing it.
    TokenKernelShm_ClearOwnPinsAtEnd();
}
