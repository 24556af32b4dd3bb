// Interface of libTQUIExtend: the TQUIEx_ interaction flows (PIN dialogs and
// PIN calls without dialogs, key initialisation, key pairs, transaction signing
// with button confirmation, the message box) and the library's start and stop.
//
// Host processes bind the library at run time (the flow loader of the common
// runtime binds the names of TQUIEXTEND_LOADER_NAMES and then requires the low
// 16 bits of TQUIEx_InitCtx() to be non-zero) and call through pointers of the
// PFN_ types below; the prototypes are seen only while the library itself is
// compiled. Device and key handles are the token kernel's.
#ifndef TQ_UIEXTEND_API_H
#define TQ_UIEXTEND_API_H

#include "TQExport.h"

// Pointer types of the exports and, inside the library, their prototypes.
#ifdef TQ_BUILDING_TQUIEXTEND
#define TQUIEXTEND_API TQ_API_PROTOTYPE
#else
#define TQUIEXTEND_API TQ_API_POINTER
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Start and stop: binds (releases) the utility library, the dialog library and
// the token kernel as module 4. InitCtx answers 1 when ready, 0 otherwise.
TQUIEXTEND_API(unsigned long, TQUIEx_InitCtx, (void));
TQUIEXTEND_API(unsigned long, TQUIEx_FreeCtx, (void));

// PIN dialog flows; pinType 1 is the user PIN. 0, 0x10000001 when cancelled,
// or the failing code.
TQUIEXTEND_API(unsigned long, TQUIEx_VerifyPin, (void* hDevice, unsigned long pinType));
TQUIEXTEND_API(unsigned long, TQUIEx_ChangePin, (void* hDevice, unsigned long pinType));
TQUIEXTEND_API(unsigned long, TQUIEx_SetPin, (void* hDevice, unsigned long pinType));
TQUIEXTEND_API(unsigned long, TQUIEx_UnlockPin, (void* hDevice));

// PIN calls without dialogs; the PINs are byte strings of the given lengths.
TQUIEXTEND_API(unsigned long, TQUIEx_VerifyPinForCSPKCS,
               (void* hDevice, unsigned long pinType, const char* pin, unsigned long pinLen));
TQUIEXTEND_API(unsigned long, TQUIEx_ChangePinForCSPKCS,
               (void* hDevice, unsigned long pinType, const char* oldPin, unsigned long oldLen,
                const char* newPin, unsigned long newLen));

// Key flows. labelOut receives the accepted label (UTF-16LE bytes).
TQUIEXTEND_API(unsigned long, TQUIEx_ChangeDevName, (void* hDevice, char* labelOut));
TQUIEXTEND_API(unsigned long, TQUIEx_ShowDevInfo, (void* hDevice));
TQUIEXTEND_API(unsigned long, TQUIEx_InitToken, (void* hDevice, const char* defaultLabel));
TQUIEXTEND_API(unsigned long, TQUIEx_SuperInitToken, (void* hDevice, const char* defaultLabel));
TQUIEXTEND_API(unsigned long, TQUIEx_InitTokenWithPin,
               (void* hDevice, const char* label, const char* userPin));
// The token kernel's key-pair generation with the same arguments, no dialog.
TQUIEXTEND_API(unsigned long, TQUIEx_GenKeyPair,
               (void* hDevice, unsigned long algId, unsigned long bits, unsigned long keyUsage,
                unsigned long flag, void** phKey));
TQUIEXTEND_API(unsigned long, TQUIEx_EraseKeyPairs, (void* hDevice, unsigned long keyIndex));

// Signing with transaction confirmation: sig/sigLen by the two-call convention.
TQUIEXTEND_API(unsigned long, TQUIEx_TransDataSign,
               (void* hDevice, void* hKey, unsigned long hashAlgId, const unsigned char* data,
                unsigned long dataLen, unsigned char* sig, unsigned long* sigLen));
// 0 when the transaction XML (at most len bytes, up to a NUL) is accepted, else
// 0x10000001.
TQUIEXTEND_API(unsigned long, TQUIEx_ParseTransData, (const char* data, unsigned long len));

// text and caption are translation keys; type the Win32-style type word;
// the result the Win32-style button code (1 OK, 2 Cancel).
TQUIEXTEND_API(unsigned long, TQUIEx_MessageBox,
               (const char* text, const char* caption, unsigned long type, unsigned long topMost));
// parent: the host's QWidget*, passed to the dialog library.
TQUIEXTEND_API(unsigned long, TQUIEx_SetParentHwnd, (void* parent));

// Calls without function: SelectDevice and SetSignalFlag answer 0,
// OverRideContainer 1, ImportCert 0x10000001; SetSysLangPath changes nothing.
TQUIEXTEND_API(unsigned long, TQUIEx_SelectDevice, (void));
TQUIEXTEND_API(unsigned long, TQUIEx_SetSysLangPath, (const char* path));
TQUIEXTEND_API(unsigned long, TQUIEx_OverRideContainer, (void));
TQUIEXTEND_API(unsigned long, TQUIEx_ImportCert, (void));
TQUIEXTEND_API(unsigned long, TQUIEx_SetSignalFlag, (void));

// Exported and bound by no loader: the client of the daemon request pipe and
// the flows' own binding of the dialog library.
TQUIEXTEND_API(unsigned long, TQUIEx_SignalVerifyPin,
               (void** phDevice, void** phKey, unsigned long typeMask));
TQUIEXTEND_API(unsigned long, LoadTQUILib, (void));
TQUIEXTEND_API(unsigned long, FreeTQUILib, (void));

// The names the flow loader binds, in its order.
#define TQUIEXTEND_LOADER_NAMES(X) \
    X(TQUIEx_InitCtx)              \
    X(TQUIEx_FreeCtx)              \
    X(TQUIEx_VerifyPin)            \
    X(TQUIEx_ChangePin)            \
    X(TQUIEx_SetPin)               \
    X(TQUIEx_UnlockPin)            \
    X(TQUIEx_SelectDevice)         \
    X(TQUIEx_ChangeDevName)        \
    X(TQUIEx_GenKeyPair)           \
    X(TQUIEx_ShowDevInfo)          \
    X(TQUIEx_InitToken)            \
    X(TQUIEx_InitTokenWithPin)     \
    X(TQUIEx_TransDataSign)        \
    X(TQUIEx_SuperInitToken)       \
    X(TQUIEx_ParseTransData)       \
    X(TQUIEx_SetSysLangPath)       \
    X(TQUIEx_MessageBox)           \
    X(TQUIEx_OverRideContainer)    \
    X(TQUIEx_ChangePinForCSPKCS)   \
    X(TQUIEx_VerifyPinForCSPKCS)   \
    X(TQUIEx_SetParentHwnd)        \
    X(TQUIEx_ImportCert)           \
    X(TQUIEx_EraseKeyPairs)        \
    X(TQUIEx_SetSignalFlag)

#ifdef __cplusplus
}
#endif

#if defined(TQ_BUILDING_TQUIEXTEND) && defined(__cplusplus)
class QString;
// Replaces the string's content by the UTF-8 text (null: an empty string). 0.
extern "C" TQ_EXPORT unsigned long CharToQString(const char* text, QString& out);
#endif

#endif
