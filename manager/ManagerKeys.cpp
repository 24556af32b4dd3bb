/*
 * Holds the lookup keys as plain strings in one array with its length, for code that walks the
 * table.
 */
#include "ManagerKeys.h"

#include <QtGlobal>

namespace tqmanager
{
// QT_TRANSLATE_NOOP leaves just the key at run time; the context "QObject" is there for lupdate,
// which needs literals here and cannot follow a variable.
const char* const kManagerKeys[] = {
    QT_TRANSLATE_NOOP("QObject", "ChangePin"),
    // Status line.
    QT_TRANSLATE_NOOP("QObject", "Enum_FoundDev"),
    QT_TRANSLATE_NOOP("QObject", "Enum_NotFoundDev"),
    QT_TRANSLATE_NOOP("QObject", "ConnectDevError"),
    // Message boxes of the forced PIN change.
    QT_TRANSLATE_NOOP("QObject", "MessageBox_Title_Notice"),
    QT_TRANSLATE_NOOP("QObject", "Pin_Locked"),
    QT_TRANSLATE_NOOP("QObject", "ChangePin_Failed"),
    QT_TRANSLATE_NOOP("QObject", "ChangePin_Success"),
    // Message boxes of the key page.
    QT_TRANSLATE_NOOP("QObject", "InitToken_Needed"),
    QT_TRANSLATE_NOOP("QObject", "VerifyPin_Success"),
    QT_TRANSLATE_NOOP("QObject", "VerifyPin_Failed"),
    QT_TRANSLATE_NOOP("QObject", "ChangeLabel_Success"),
    QT_TRANSLATE_NOOP("QObject", "ChangeLabel_Failed"),
    // The system check's headers, rows and states.
    QT_TRANSLATE_NOOP("QObject", "System_Check"),
    QT_TRANSLATE_NOOP("QObject", "UKeyState"),
    QT_TRANSLATE_NOOP("QObject", "OS_Version"),
    QT_TRANSLATE_NOOP("QObject", "UKey_Connect"),
    QT_TRANSLATE_NOOP("QObject", "UKey_SN"),
    QT_TRANSLATE_NOOP("QObject", "UKey_Pin_IsLocked"),
    QT_TRANSLATE_NOOP("QObject", "Connect"),
    QT_TRANSLATE_NOOP("QObject", "DisConnect"),
    QT_TRANSLATE_NOOP("QObject", "PinUnSet"),
    QT_TRANSLATE_NOOP("QObject", "PinUnChanged"),
    QT_TRANSLATE_NOOP("QObject", "PinUnlock"),
    QT_TRANSLATE_NOOP("QObject", "PinLocked"),
};
// Taken from the array itself, so a key added above is counted without another edit. Both
// constants have external linkage only because the header declares them extern; without that
// include, other files could not link to them.
const size_t kManagerKeyCount = sizeof kManagerKeys / sizeof kManagerKeys[0];
}  // namespace tqmanager
