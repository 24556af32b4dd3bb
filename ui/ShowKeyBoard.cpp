/*
 * Turns a keyboard number into one popup: the callback check, the choice of class, the set-up and
 * the result are passed to runModal as separate steps, and the keyboard is given keyInput to
 * report its keys.
 */
#include "ShowKeyBoard.h"

#include "DialogEntry.h"
#include "Dialog_Keyboard_Character.h"
#include "Dialog_Keyboard_Number.h"
#include "Dialog_keyBoard.h"

namespace tqui
{
unsigned long showKeyBoard(PFN_CALLBACK_KeyInput keyInput, int type, int x, int y)
{
    const EntryCodes codes = {TQ_ERROR_INVALID_ARG, TQ_OK, TQ_ERROR_GENERAL};
    return runModal<SoftKeyboard>(
        codes, keyInput != nullptr,
        [type]() -> SoftKeyboard*
        {
            switch (type)
            {
                case 1:
                    return new Dialog_Keyboard_Number(nullptr);
                case 2:
                    return new Dialog_Keyboard_Character(nullptr);
                default:
                    return new Dialog_keyBoard(nullptr);
            }
        },
        [&](SoftKeyboard& keyboard)
        {
            // Callback and place go in before init, which already moves the keyboard to the stored
            // place.
            keyboard.setKeyInput(keyInput);
            keyboard.setRequestedPosition(x, y);
            keyboard.setWindowFlags(Qt::Popup);
            keyboard.init();
        },
        [](SoftKeyboard&, int) { return TQ_OK; });
}
}  // namespace tqui
