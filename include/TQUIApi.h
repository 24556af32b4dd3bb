// Interface of libTQUI: the Qt dialogs that the interaction flows show, their
// callback types, the message box, the soft-keyboard opener and the library's
// start and stop.
//
// The interaction flows bind the library at run time (their own loader binds
// the names of TQUI_LOADER_NAMES) and call through pointers of the PFN_ types
// below; the prototypes are seen only while the library itself is compiled.
// Every entry point runs on the Qt GUI thread of the calling process.
//
// A dialog calls the caller's callback when the user confirms; PIN,
// unlock-code and password texts are printable ASCII (which Latin-1 and
// UTF-8 read alike), NUL-terminated, valid only during the call and wiped
// afterwards; the callback writes an already translated message into err. TQUI_RedrawEdit and
// TQUI_ModifyPositon take Qt types and have C++ linkage.
#ifndef TQ_UI_API_H
#define TQ_UI_API_H

#include <QEvent>
#include <QString>

#include "TQExport.h"

// Pointer types of the exports and, inside the library, their prototypes.
#ifdef TQ_BUILDING_TQUI
#define TQUI_API TQ_API_PROTOTYPE
#else
#define TQUI_API TQ_API_POINTER
#endif

QT_BEGIN_NAMESPACE
class QLineEdit;
class QRect;
class QWidget;
QT_END_NAMESPACE

// Handed to a worker-thread callback: the first word is the dialog while the
// callback runs (null for the button-wait dialog), so that it can post
// progress events to it.
typedef struct dialog_resource
{
    void* pDialog;
} dialog_resource;

// The caller's PFX data, passed through to its callback unread.
typedef struct CRYPTOAPI_BLOB
{
    unsigned long cbData;
    unsigned char* pbData;
} CRYPTOAPI_BLOB;

// Progress event of the transaction-data dialog: QEvent::User + 100 carrying
// one signed 32-bit bar position (0 to 1999). A transaction-data callback
// posts it, from its worker thread, to the dialog its record names:
//     QCoreApplication::postEvent(static_cast<QObject*>(res->pDialog),
//                                 new TQUIProgressEvent(position));
// The dialog moves its bar to positions 0 to 1999 and ignores any other.
#define TQ_UI_PROGRESS_EVENT 1100

class TQUIProgressEvent : public QEvent
{
public:
    explicit TQUIProgressEvent(qint32 position)
        : QEvent(static_cast<QEvent::Type>(TQ_UI_PROGRESS_EVENT)), m_position(position)
    {
    }
    qint32 position() const { return m_position; }

private:
    qint32 m_position;
};

// Callback types (Qt's GUI thread unless the name says a worker thread runs it).
typedef unsigned long (*PFN_CALLBACK_VerifyPin)(void* hDev, unsigned long pinType, char* pin,
                                                QString& err);
typedef unsigned long (*PFN_CALLBACK_ChangePin)(void* hDev, unsigned long pinType, char* oldPin,
                                                char* newPin, char* repeatPin, QString& err);
typedef unsigned long (*PFN_CALLBACK_SetPin)(void* hDev, unsigned long pinType, char* newPin,
                                             char* repeatPin, QString& err);
typedef unsigned long (*PFN_CALLBACK_UnlockPin)(void* hDev, char* unlockCode, char* newPin,
                                                char* repeatPin, QString& err);
typedef unsigned long (*PFN_CALLBACK_InitToken)(void* hDev, char* userPin, char* repeatPin,
                                                char* label, QString& err, short check);
// set 0: read the label into label/len; set 1: write len bytes of label.
typedef unsigned long (*PFN_CALLBACK_ChangeDevName)(void* hDev, char* label, unsigned long* len,
                                                    short set);
// Four zeroed 260-byte buffers.
typedef unsigned long (*PFN_CALLBACK_GetDevInfo)(void* hDev, char* name, char* serial,
                                                 char* firmware, char* cos);
// Worker thread.
typedef unsigned long (*PFN_CALLBACK_GenKeyPair)(void* hDev, unsigned long alg, unsigned long bits,
                                                 unsigned long keySpec, short flag, void** phKey);
// Worker thread; res is null.
typedef unsigned long (*PFN_CALLBACK_WaitKeyPressEvent)(void* hDev, void* hTrans,
                                                        dialog_resource* res, unsigned char* out,
                                                        unsigned long* outLen);
// Worker thread.
typedef unsigned long (*PFN_CALLBACK_WaitTransDataEvent)(void* hKey, dialog_resource* res,
                                                         unsigned char* data, unsigned long len);
typedef unsigned long (*PFN_CALLBACK_VerifyImportCertPin)(CRYPTOAPI_BLOB* pfx, char* password);
// One NUL-terminated character per key, null for backspace; the result is ignored.
typedef unsigned long (*PFN_CALLBACK_KeyInput)(const char* key);

#ifdef __cplusplus
extern "C" {
#endif

// Entry points. The trailing short arguments count with their low 16 bits;
// the reserved ones have no effect. Rule 1: null callback 0x10000007; accepted:
// the callback's last result; otherwise 0x10000001; an exception 0x10000002.
TQUI_API(unsigned long, TQUI_VerifyPin,
         (PFN_CALLBACK_VerifyPin cb, void* hDev, unsigned long pinType, short topMost));
TQUI_API(unsigned long, TQUI_ChangePin,
         (PFN_CALLBACK_ChangePin cb, void* hDev, unsigned long pinType, short topMost,
          unsigned int focusField));
TQUI_API(unsigned long, TQUI_SetPin, (PFN_CALLBACK_SetPin cb, void* hDev, short reserved));
TQUI_API(unsigned long, TQUI_UnlockPin, (PFN_CALLBACK_UnlockPin cb, void* hDev, short reserved));
// Rule 1 as well (so that a cancel never reads as the callback's 0):
// accepted, at the first OK, the callback's result.
TQUI_API(unsigned long, TQUI_VerifyImportCertPin,
         (PFN_CALLBACK_VerifyImportCertPin cb, CRYPTOAPI_BLOB* pfx, short reserved));
TQUI_API(unsigned long, TQUI_InitToken,
         (PFN_CALLBACK_InitToken cb, void* hDev, const char* label, short reserved));
// As rule 1, but a dialog that did not accept gives 0x10006001.
TQUI_API(unsigned long, TQUI_SuperInitToken,
         (PFN_CALLBACK_InitToken cb, void* hDev, const char* label, short reserved));
// newLabel may be null; when accepted it receives the new label bytes.
TQUI_API(unsigned long, TQUI_ChangeDevName,
         (PFN_CALLBACK_ChangeDevName cb, void* hDev, char* newLabel, short reserved));
// 0 however the dialog ended.
TQUI_API(unsigned long, TQUI_ShowDevInfo, (PFN_CALLBACK_GetDevInfo cb, void* hDev, short reserved));
// names: count entries of 32 bytes; the chosen index goes to *selected.
TQUI_API(unsigned long, TQUI_SelectDevice,
         (const char* names, unsigned long count, unsigned long* selected, short reserved));
TQUI_API(unsigned long, TQUI_GenKeyPairProgress,
         (PFN_CALLBACK_GenKeyPair cb, void* hDev, unsigned long alg, unsigned long bits,
          unsigned long keySpec, short flag, void** phKey, short reserved));
// seconds 0: no countdown.
TQUI_API(unsigned long, TQUI_WaitKeyPressEvent,
         (PFN_CALLBACK_WaitKeyPressEvent cb, void* hDev, void* hTrans, unsigned long seconds,
          unsigned char* out, unsigned long* outLen, short topMost));
TQUI_API(unsigned long, TQUI_WaitTransDataEvent,
         (PFN_CALLBACK_WaitTransDataEvent cb, void* hKey, unsigned char* data, unsigned long len,
          void* reserved1, short reserved2));
// text and caption are translation keys; type is the Win32-style type word;
// the result the Win32-style button code.
TQUI_API(unsigned long, TQUI_MessageBox,
         (const char* text, const char* caption, unsigned int type, short topMost));
// type 1 digits, 2 letters, anything else the full keyboard.
TQUI_API(unsigned long, TQUI_ShowKeyBoard, (PFN_CALLBACK_KeyInput cb, int type, int x, int y));
TQUI_API(void, TQUI_SetParentHwnd, (QWidget * parent));
// 1 when the utility library was bound, else 0.
TQUI_API(unsigned long, TQUI_InitCtx, (void));
// The result of unloading the utility library.
TQUI_API(unsigned long, TQUI_FreeCtx, (void));
TQUI_API(int, load_iconvdylib, (void));
TQUI_API(void, free_iconvdylib, (void));

// The names the flows' loader of this library binds, in its order.
#define TQUI_LOADER_NAMES(X)    \
    X(TQUI_VerifyPin)           \
    X(TQUI_ChangePin)           \
    X(TQUI_SelectDevice)        \
    X(TQUI_GenKeyPairProgress)  \
    X(TQUI_WaitKeyPressEvent)   \
    X(TQUI_WaitTransDataEvent)  \
    X(TQUI_MessageBox)          \
    X(TQUI_ChangeDevName)       \
    X(TQUI_ShowDevInfo)         \
    X(TQUI_ShowKeyBoard)        \
    X(TQUI_SetPin)              \
    X(TQUI_InitToken)           \
    X(TQUI_SuperInitToken)      \
    X(TQUI_UnlockPin)           \
    X(TQUI_VerifyImportCertPin) \
    X(TQUI_SetParentHwnd)       \
    X(TQUI_InitCtx)             \
    X(TQUI_FreeCtx)

#ifdef __cplusplus
}
#endif

#ifdef TQ_BUILDING_TQUI
// Appends the UTF-8 key to the field, or removes its last character for a null key.
TQ_EXPORT void TQUI_RedrawEdit(QLineEdit* edit, const char* key);
// Keeps a rectangle of rect's size at (x, y) on the desktop.
TQ_EXPORT void TQUI_ModifyPositon(int& x, int& y, QRect rect);
#endif

#endif
