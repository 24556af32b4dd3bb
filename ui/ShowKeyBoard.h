// TQUI_ShowKeyBoard: one soft keyboard as a popup, run modally on the
// calling GUI thread.
#ifndef TQ_UI_SHOW_KEYBOARD_H
#define TQ_UI_SHOW_KEYBOARD_H

#include "TQUIApi.h"

namespace tqui
{
// Type 1 the digits keypad, 2 the letters keyboard, any other the full
// keyboard, requested at (x, y). 0 however it closes; 0x10000007 without a
// callback (nothing shown); 0x10000002 for an exception, also when the
// random source fails before a deal.
unsigned long showKeyBoard(PFN_CALLBACK_KeyInput keyInput, int type, int x, int y);
}  // namespace tqui

#endif
