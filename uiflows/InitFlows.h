// Key initialisation: the user PIN and label set through the dialog
// library's initialisation windows (typed PINs, or the secure keyboard) or
// with a PIN and label passed in. The callback holds the rules for the new
// PIN (lengths, repetition, strength with the weak-PIN choice of [PIN]
// WeekPin) and for the label; the key empties its files once the holder has
// pressed its button.
#ifndef TQ_UIFLOWS_INIT_FLOWS_H
#define TQ_UIFLOWS_INIT_FLOWS_H

#include <QString>

// The windows pass check 1. 0 accepts; -1 a PIN length, 0x30003002 PINs
// that differ (a message box shown), 0x30001006 an invalid PIN, the rating
// of a weak PIN refused, 0x30001017 to 0x30001019 the label, or the key's
// code.
unsigned long CALLBACK_InitToken(void* hDevice, char* userPin, char* repeatPin, char* label,
                                 QString& err, short check);

namespace tqflows
{
// TQUIEx_InitToken and TQUIEx_SuperInitToken: the window's result
// (0x10000001 without a window on this thread, 0x10000006 without a ready
// context).
unsigned long initTokenFlow(void* hDevice, const char* defaultLabel);
unsigned long superInitTokenFlow(void* hDevice, const char* defaultLabel);
// TQUIEx_InitTokenWithPin: no window; the PIN is used as given (0x10000001
// for a length outside [PIN] MinPinLen to MaxPinLen).
unsigned long initTokenWithPin(void* hDevice, const char* label, const char* userPin);
}  // namespace tqflows

#endif
