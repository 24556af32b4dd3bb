// The key-press poll: asks the key for its press status (or a transaction's
// signature) until the holder pressed, refused or the key gave up. It is the
// worker callback of the dialog library's press-the-key window and of every
// other button wait of the flows. When the key asks for the user PIN during
// the wait, the verify-PIN dialog is shown on the application's thread; that
// dialog cancelled ends the wait with its answer (the transaction cancelled).
#ifndef TQ_UIFLOWS_KEY_PRESS_POLL_H
#define TQ_UIFLOWS_KEY_PRESS_POLL_H

#include <semaphore.h>

#include "TQUIApi.h"

// Released once by each verify-PIN dialog of a wait when it has ended; a
// wait that showed one returns only after it (count 1 while none is open).
extern sem_t g_EventVerifyPin;

// hTransaction set: TQToken_GetTranSignature on it, else the device's press
// status. out/outLen: the key's answer (a transaction's signature); the
// length is written back only with the answer that ends the poll. res is
// not read.
unsigned long CALLBACK_WaitKeyPressEvent(void* hDevice, void* hTransaction, dialog_resource* res,
                                         unsigned char* out, unsigned long* outLen);

#endif
