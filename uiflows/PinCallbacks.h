// The callbacks the PIN dialogs run when the user confirms: they hold the
// PIN rules, call the token kernel, wait for the key's button when it asks,
// keep the kernel's PIN cache in step ([PIN] CachePIN) and hand the dialog a
// translated error text. 0 accepts; anything else keeps the dialog open
// (but the codes that close it).
#ifndef TQ_UIFLOWS_PIN_CALLBACKS_H
#define TQ_UIFLOWS_PIN_CALLBACKS_H

#include <QString>

unsigned long CALLBACK_VerifyPin(void* hDevice, unsigned long pinType, char* pin, QString& err);
unsigned long CALLBACK_ChangePin(void* hDevice, unsigned long pinType, char* oldPin, char* newPin,
                                 char* repeatPin, QString& err);
unsigned long CALLBACK_SetPin(void* hDevice, unsigned long pinType, char* newPin, char* repeatPin,
                              QString& err);
// Unlocking is not built: the texts are wiped and 0x10000008 keeps the
// window from reading as a success that changed nothing.
unsigned long CALLBACK_UnlockPin(void* hDevice, char* unlockCode, char* newPin, char* repeatPin,
                                 QString& err);

#endif
