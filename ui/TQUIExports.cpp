// The exported calls of libTQUI, in the order of the dialog call interface.
// Each is one call into the library (whose entry wrapper keeps exceptions
// in).
#include <QRect>

#include "DialogEntry.h"
#include "Dialog_Change_Devname.h"
#include "Dialog_Change_Pin.h"
#include "Dialog_Gen_Keypair.h"
#include "Dialog_Initlize_Token.h"
#include "Dialog_SuperInitlize_Token.h"
#include "Dialog_Select_Dev.h"
#include "Dialog_Set_Pin.h"
#include "Dialog_Transdata_Progress.h"
#include "Dialog_Ukey_Info.h"
#include "Dialog_Unlock_Pin.h"
#include "Dialog_Verify_ImportCert.h"
#include "Dialog_Verify_Pin.h"
#include "Dialog_Wait_Keyevent.h"
#include "IconvBinding.h"
#include "KeyboardHelpers.h"
#include "MessageBox.h"
#include "ShowKeyBoard.h"
#include "TQGuard.h"
#include "TQUIApi.h"
#include "UIContext.h"

extern "C" {
// pinType and topMost go through unchanged, and the library's result code is returned as it is.
TQ_EXPORT unsigned long TQUI_VerifyPin(PFN_CALLBACK_VerifyPin cb, void* hDev, unsigned long pinType,
                                       short topMost)
{
    return tqui::verifyPin(cb, hDev, pinType, topMost);
}

TQ_EXPORT unsigned long TQUI_ChangePin(PFN_CALLBACK_ChangePin cb, void* hDev, unsigned long pinType,
                                       short topMost, unsigned int focusField)
{
    return tqui::changePin(cb, hDev, pinType, topMost, focusField);
}

// The unnamed short keeps its place in the C signature but is dropped here, so its value has no
// effect; callers must still pass it.
TQ_EXPORT unsigned long TQUI_SetPin(PFN_CALLBACK_SetPin cb, void* hDev, short)
{
    return tqui::setPin(cb, hDev);
}

TQ_EXPORT unsigned long TQUI_UnlockPin(PFN_CALLBACK_UnlockPin cb, void* hDev, short)
{
    return tqui::unlockPin(cb, hDev);
}

// Works on the blob that pfx points to instead of a device handle. Only the pointer is handed on,
// so the blob must stay valid until the call returns.
TQ_EXPORT unsigned long TQUI_VerifyImportCertPin(PFN_CALLBACK_VerifyImportCertPin cb,
                                                 CRYPTOAPI_BLOB* pfx, short)
{
    return tqui::verifyImportCertPin(cb, pfx);
}

// Takes the same callback type and arguments as TQUI_SuperInitToken; only the library function
// behind it differs, so the compiler cannot notice a mix-up of the two.
TQ_EXPORT unsigned long TQUI_InitToken(PFN_CALLBACK_InitToken cb, void* hDev, const char* label,
                                       short)
{
    return tqui::initToken(cb, hDev, label);
}

TQ_EXPORT unsigned long TQUI_SuperInitToken(PFN_CALLBACK_InitToken cb, void* hDev,
                                            const char* label, short)
{
    return tqui::superInitToken(cb, hDev, label);
}

TQ_EXPORT unsigned long TQUI_ChangeDevName(PFN_CALLBACK_ChangeDevName cb, void* hDev,
                                           char* newLabel, short)
{
    return tqui::changeDevName(cb, hDev, newLabel);
}

TQ_EXPORT unsigned long TQUI_ShowDevInfo(PFN_CALLBACK_GetDevInfo cb, void* hDev, short)
{
    return tqui::showDevInfo(cb, hDev);
}

// Has neither callback nor device handle: names, count and selected are all that the library
// receives.
TQ_EXPORT unsigned long TQUI_SelectDevice(const char* names, unsigned long count,
                                          unsigned long* selected, short)
{
    return tqui::selectDevice(names, count, selected);
}

// Two shorts stand in this signature: flag reaches the library, the unnamed last one does not.
TQ_EXPORT unsigned long TQUI_GenKeyPairProgress(PFN_CALLBACK_GenKeyPair cb, void* hDev,
                                                unsigned long alg, unsigned long bits,
                                                unsigned long keySpec, short flag, void** phKey,
                                                short)
{
    return tqui::genKeyPairProgress(cb, hDev, alg, bits, keySpec, flag, phKey);
}

TQ_EXPORT unsigned long TQUI_WaitKeyPressEvent(PFN_CALLBACK_WaitKeyPressEvent cb, void* hDev,
                                               void* hTrans, unsigned long seconds,
                                               unsigned char* out, unsigned long* outLen,
                                               short topMost)
{
    return tqui::waitKeyPressEvent(cb, hDev, hTrans, seconds, out, outLen, topMost);
}

// Two arguments are ignored, the unnamed pointer after len and the final short; the library sees
// only cb, hKey, data and len.
TQ_EXPORT unsigned long TQUI_WaitTransDataEvent(PFN_CALLBACK_WaitTransDataEvent cb, void* hKey,
                                                unsigned char* data, unsigned long len, void*,
                                                short)
{
    return tqui::waitTransDataEvent(cb, hKey, data, len);
}

TQ_EXPORT unsigned long TQUI_MessageBox(const char* text, const char* caption, unsigned int type,
                                        short topMost)
{
    // The entry wrapper inside keeps every exception in.
    return tqui::showMessageBox(text, caption, type, topMost);
}

TQ_EXPORT unsigned long TQUI_ShowKeyBoard(PFN_CALLBACK_KeyInput cb, int type, int x, int y)
{
    // The entry wrapper inside keeps every exception in.
    return tqui::showKeyBoard(cb, type, x, y);
}

// Stores the pointer without taking ownership. The guard stands here because setParentWidget has
// no entry wrapper of its own.
TQ_EXPORT void TQUI_SetParentHwnd(QWidget* parent)
{
    TQGuard([&] { tqui::setParentWidget(parent); });
}

// The first argument of TQGuard is the result after an exception, so a caller sees 0 both then and
// when libTQUtil cannot be bound.
TQ_EXPORT unsigned long TQUI_InitCtx(void)
{
    return TQGuard(0ul, [] { return tqui::initContext(); });
}

// freeContext drops its flag before it unloads, so even if the unloading throws, later calls fall
// back to the built-in defaults.
TQ_EXPORT unsigned long TQUI_FreeCtx(void)
{
    return TQGuard(0ul, [] { return tqui::freeContext(); });
}

TQ_EXPORT int load_iconvdylib(void)
{
    return tqui::loadIconv();
}

TQ_EXPORT void free_iconvdylib(void)
{
    tqui::freeIconv();
}
}

// Stands after the extern "C" block and so has C++ linkage: the exported name is mangled, and
// callers need a matching C++ declaration.
TQ_EXPORT void TQUI_RedrawEdit(QLineEdit* edit, const char* key)
{
    TQGuard([&] { tqui::redrawEdit(edit, key); });
}

// x and y are references, so the caller's own variables receive the adjusted place, while rect is
// a copy. The soft keyboards place themselves through the same library function.
TQ_EXPORT void TQUI_ModifyPositon(int& x, int& y, QRect rect)
{
    TQGuard([&] { tqui::modifyPosition(x, y, rect); });
}
