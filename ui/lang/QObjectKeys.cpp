#include "QObjectKeys.h"

#include <QtGlobal>

namespace tqlang
{
const char* const kQObjectKeys[] = {
    // Message box: captions and the title the callers give.
    QT_TRANSLATE_NOOP("QObject", "Ok"),
    QT_TRANSLATE_NOOP("QObject", "Cancel"),
    QT_TRANSLATE_NOOP("QObject", "Abort"),
    QT_TRANSLATE_NOOP("QObject", "Rerty"),
    QT_TRANSLATE_NOOP("QObject", "Ignore"),
    QT_TRANSLATE_NOOP("QObject", "Yes"),
    QT_TRANSLATE_NOOP("QObject", "No"),
    QT_TRANSLATE_NOOP("QObject", "MessageBox_Title_Notice"),

    // Notices of the PIN, initialise and rename dialogs; "%1" is a count.
    QT_TRANSLATE_NOOP("QObject", "Pin_Limit_Len_Notice"),
    QT_TRANSLATE_NOOP("QObject", "Pin_Input_Len_Num_Notice"),
    QT_TRANSLATE_NOOP("QObject", "Pin_Strength_Weak_Notice"),
    QT_TRANSLATE_NOOP("QObject", "Pin_Strength_Mid_Notice"),
    QT_TRANSLATE_NOOP("QObject", "Pin_Strength_Strong_Notice"),
    QT_TRANSLATE_NOOP("QObject", "Pin_Not_Equal_Notice"),
    QT_TRANSLATE_NOOP("QObject", "InitKey_LabelTips"),
    QT_TRANSLATE_NOOP("QObject", "ChangeLabel_Limit_Len_Notice"),
    QT_TRANSLATE_NOOP("QObject", "ChangeLabel_Limit_Len"),
    QT_TRANSLATE_NOOP("QObject", "ChangeLabel_End_Not_Space"),
    // Button-wait countdown: begin, " N ", end.
    QT_TRANSLATE_NOOP("QObject", "d_wait_event_count_begin"),
    QT_TRANSLATE_NOOP("QObject", "d_wait_event_count_end"),

    // Errors the interaction flows hand to a dialog or show in a box;
    // "%1" is the number of tries left.
    QT_TRANSLATE_NOOP("QObject", "Pin_Limit_Len"),
    QT_TRANSLATE_NOOP("QObject", "RetryPin_Left_Num"),
    QT_TRANSLATE_NOOP("QObject", "RetryPin_Last"),
    QT_TRANSLATE_NOOP("QObject", "Pin_Locked"),
    QT_TRANSLATE_NOOP("QObject", "VerifyPin_NeedChange"),
    QT_TRANSLATE_NOOP("QObject", "VerifyPin_Failed"),
    QT_TRANSLATE_NOOP("QObject", "CharacterChangeError"),
    QT_TRANSLATE_NOOP("QObject", "ChangePin_NewPin_NewPinRepeat_Error"),
    QT_TRANSLATE_NOOP("QObject", "ChangePin_NewPin_OldPin_Error"),
    QT_TRANSLATE_NOOP("QObject", "ChangePin_Default"),
    QT_TRANSLATE_NOOP("QObject", "ChangePin_Failed"),
    QT_TRANSLATE_NOOP("QObject", "SetPin_Failed"),
    QT_TRANSLATE_NOOP("QObject", "CheckPinRegual_PinWeak"),
    QT_TRANSLATE_NOOP("QObject", "CheckPinRegual_RequireComplex"),
};
const size_t kQObjectKeyCount = sizeof kQObjectKeys / sizeof kQObjectKeys[0];
}  // namespace tqlang
