// The exported calls of libTQUIExtend, in the order of the flow loader. Each
// is one guarded call into the library; exceptions never leave it.
//
// A PIN flow's window that is refused (cancelled, no window on this thread)
// answers 0x10000001.
#include <QString>

#include "FlowContext.h"
#include "InitFlows.h"
#include "KeyFlows.h"
#include "LoadTQUI.h"
#include "PinFlows.h"
#include "PinFlowsNoDialog.h"
#include "RequestClient.h"
#include "TQGuard.h"
#include "TQResultCodes.h"
#include "TQUIExtendApi.h"
#include "TransDataXml.h"
#include "TransactionSign.h"

extern "C" {
// C linkage exports the bare name with no parameter types in it, so a changed parameter list still
// links and loads by name. Callers that hold the old signature have to change together with it.
TQ_EXPORT unsigned long TQUIEx_InitCtx(void)
{
    // The guard is handed 0 here, as in LoadTQUILib and FreeTQUILib, where TQUIEx_FreeCtx hands it
    // TQ_ERROR_GENERAL.
    return TQGuard(0UL, [] { return tqflows::initContext(); });
}

TQ_EXPORT unsigned long TQUIEx_FreeCtx(void)
{
    return TQGuard(TQ_ERROR_GENERAL, [] { return tqflows::freeContext(); });
}

TQ_EXPORT unsigned long TQUIEx_VerifyPin(void* hDevice, unsigned long pinType)
{
    // pinType goes on unchecked: 1 is the user PIN and 0 the officer PIN (kUserPin, kSoPin).
    return TQGuard(TQ_ERROR_GENERAL, [&] { return tqflows::verifyPinFlow(hDevice, pinType); });
}

TQ_EXPORT unsigned long TQUIEx_ChangePin(void* hDevice, unsigned long pinType)
{
    return TQGuard(TQ_ERROR_GENERAL, [&] { return tqflows::changePinFlow(hDevice, pinType); });
}

TQ_EXPORT unsigned long TQUIEx_SetPin(void* hDevice, unsigned long pinType)
{
    return TQGuard(TQ_ERROR_GENERAL, [&] { return tqflows::setPinFlow(hDevice, pinType); });
}

TQ_EXPORT unsigned long TQUIEx_UnlockPin(void* hDevice)
{
    return TQGuard(TQ_ERROR_GENERAL, [&] { return tqflows::unlockPinFlow(hDevice); });
}

TQ_EXPORT unsigned long TQUIEx_SelectDevice(void)
{
    // A constant answer: no device is looked for, so success does not tell that one is present.
    return TQ_OK;
}

TQ_EXPORT unsigned long TQUIEx_ChangeDevName(void* hDevice, char* labelOut)
{
    return TQGuard(TQ_ERROR_GENERAL, [&] { return tqflows::changeDevNameFlow(hDevice, labelOut); });
}

TQ_EXPORT unsigned long TQUIEx_GenKeyPair(void* hDevice, unsigned long algId, unsigned long bits,
                                          unsigned long keyUsage, unsigned long flag, void** phKey)
{
    return TQGuard(TQ_ERROR_GENERAL, [&]
                   { return tqflows::genKeyPair(hDevice, algId, bits, keyUsage, flag, phKey); });
}

TQ_EXPORT unsigned long TQUIEx_ShowDevInfo(void* hDevice)
{
    return TQGuard(TQ_ERROR_GENERAL, [&] { return tqflows::showDevInfoFlow(hDevice); });
}

TQ_EXPORT unsigned long TQUIEx_InitToken(void* hDevice, const char* defaultLabel)
{
    return TQGuard(TQ_ERROR_GENERAL, [&] { return tqflows::initTokenFlow(hDevice, defaultLabel); });
}

TQ_EXPORT unsigned long TQUIEx_InitTokenWithPin(void* hDevice, const char* label,
                                                const char* userPin)
{
    // The guard gets a second code here, as in the two ForCSPKCS calls below; these three take the
    // PIN text from the caller instead of asking for it.
    return TQGuard(TQ_ERROR_GENERAL, TQ_ERROR_ALL_ONES,
                   [&] { return tqflows::initTokenWithPin(hDevice, label, userPin); });
}

TQ_EXPORT unsigned long TQUIEx_TransDataSign(void* hDevice, void* hKey, unsigned long hashAlgId,
                                             const unsigned char* data, unsigned long dataLen,
                                             unsigned char* sig, unsigned long* sigLen)
{
    return TQGuard(
        TQ_ERROR_GENERAL, [&]
        { return tqflows::transDataSign(hDevice, hKey, hashAlgId, data, dataLen, sig, sigLen); });
}

TQ_EXPORT unsigned long TQUIEx_SuperInitToken(void* hDevice, const char* defaultLabel)
{
    return TQGuard(TQ_ERROR_GENERAL,
                   [&] { return tqflows::superInitTokenFlow(hDevice, defaultLabel); });
}

TQ_EXPORT unsigned long TQUIEx_ParseTransData(const char* data, unsigned long len)
{
    // The guard's code is TQ_ERROR_FAILED, not the TQ_ERROR_GENERAL of the neighbouring calls.
    return TQGuard(TQ_ERROR_FAILED, [&] { return TQParseTransData(data, len); });
}

// No caller reads the result; the language folder stays the fixed one.
TQ_EXPORT unsigned long TQUIEx_SetSysLangPath(const char*)
{
    // The parameter has no name because it is not read, so null is accepted as well.
    return TQ_OK;
}

TQ_EXPORT unsigned long TQUIEx_MessageBox(const char* text, const char* caption, unsigned long type,
                                          unsigned long topMost)
{
    return TQGuard(TQ_ERROR_GENERAL,
                   [&] { return tqflows::messageBox(text, caption, type, topMost); });
}

TQ_EXPORT unsigned long TQUIEx_OverRideContainer(void)
{
    // A fixed 1, not a result code of a flow; with nothing called, no guard is needed.
    return 1;
}

TQ_EXPORT unsigned long TQUIEx_ChangePinForCSPKCS(void* hDevice, unsigned long pinType,
                                                  const char* oldPin, unsigned long oldLen,
                                                  const char* newPin, unsigned long newLen)
{
    // Each PIN travels with its own length; neither the pointers nor the lengths are checked
    // before the flow gets them.
    return TQGuard(
        TQ_ERROR_GENERAL, TQ_ERROR_ALL_ONES,
        [&]
        { return tqflows::changePinNoDialog(hDevice, pinType, oldPin, oldLen, newPin, newLen); });
}

TQ_EXPORT unsigned long TQUIEx_VerifyPinForCSPKCS(void* hDevice, unsigned long pinType,
                                                  const char* pin, unsigned long pinLen)
{
    return TQGuard(TQ_ERROR_GENERAL, TQ_ERROR_ALL_ONES,
                   [&] { return tqflows::verifyPinNoDialog(hDevice, pinType, pin, pinLen); });
}

// The dialog library's call has no result: 0 once it is passed on.
TQ_EXPORT unsigned long TQUIEx_SetParentHwnd(void* parent)
{
    return TQGuard(TQ_ERROR_GENERAL,
                   [&]
                   {
                       // Checked before the dialog library is called; without a ready context the
                       // parent is dropped, not kept for later. Both returns must have the same
                       // type, since the lambda's result type is deduced from them.
                       if (!tqflows::contextReady())
                           return TQ_ERROR_LIBRARY_MISSING;
                       // The cast from void* checks nothing: the caller must have passed a QWidget
                       // pointer, not a window id or a pointer to another base of the widget.
                       fn_TQUI_SetParentHwnd(static_cast<QWidget*>(parent));
                       return TQ_OK;
                   });
}

TQ_EXPORT unsigned long TQUIEx_ImportCert(void)
{
    // Fails unconditionally and touches no device.
    return TQ_ERROR_FAILED;
}

TQ_EXPORT unsigned long TQUIEx_EraseKeyPairs(void* hDevice, unsigned long keyIndex)
{
    return TQGuard(TQ_ERROR_GENERAL, [&] { return tqflows::eraseKeyPairs(hDevice, keyIndex); });
}

TQ_EXPORT unsigned long TQUIEx_SetSignalFlag(void)
{
    // No flag is stored, so TQUIEx_SignalVerifyPin works the same whether or not this was called
    // before.
    return TQ_OK;
}

// On success the device and the key stay open and belong to the caller; on failure neither output
// is written. Null outputs are refused only after the PIN dialog, because IN_ReGetDevHandle checks
// them once the daemon has answered 0.
TQ_EXPORT unsigned long TQUIEx_SignalVerifyPin(void** phDevice, void** phKey,
                                               unsigned long typeMask)
{
    // Blocks the calling thread while the daemon's dialog is open, by default for about 300 s at
    // most, the wait for other clients of the pipe included.
    return TQGuard(TQ_ERROR_GENERAL,
                   [&] { return tqflows::signalVerifyPin(phDevice, phKey, typeMask); });
}

TQ_EXPORT unsigned long LoadTQUILib(void)
{
    return TQGuard(0UL, [] { return tqflows::loadDialogLibrary(); });
}

TQ_EXPORT unsigned long FreeTQUILib(void)
{
    return TQGuard(0UL, [] { return tqflows::freeDialogLibraryUnlessHeld(); });
}

// The QString reference limits this call to C++ callers built against a compatible Qt, in spite of
// the C linkage.
TQ_EXPORT unsigned long CharToQString(const char* text, QString& out)
{
    return TQGuard(TQ_ERROR_GENERAL,
                   [&]
                   {
                       // Null gives a null QString, while "" gives an empty one that is not null.
                       // The text must end with a zero byte, and bytes that are not valid UTF-8 do
                       // not fail the call but are replaced.
                       out = text != nullptr ? QString::fromUtf8(text) : QString();
                       return TQ_OK;
                   });
}
}
