#include "ManagerKeys.h"

#include <QtGlobal>

namespace tqmanager
{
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
};
const size_t kManagerKeyCount = sizeof kManagerKeys / sizeof kManagerKeys[0];
}  // namespace tqmanager
