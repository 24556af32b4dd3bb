// The button wait of the flows without dialogs (the PIN calls of the
// PKCS#11 provider and the bank, the initialisation with a given PIN, the
// key-pair erasure): it returns when the key has answered the holder's
// press, a refusal or its own time-out.
#ifndef TQ_UIFLOWS_WINDOWLESS_WAIT_H
#define TQ_UIFLOWS_WINDOWLESS_WAIT_H

namespace tqflows
{
// The key-press poll's answer (0 pressed).
unsigned long waitWithoutDialog(void* hDevice);
}  // namespace tqflows

#endif
