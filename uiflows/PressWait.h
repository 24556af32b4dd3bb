// The button wait of the flows without dialogs (the PIN calls of the
// PKCS#11 provider and the bank, the initialisation with a given PIN, the
// key-pair erasure): the press-the-key window of libTQP11UI while the key's
// press status is polled; it returns when the key has answered the holder's
// press, a refusal or its own time-out.
#ifndef TQ_UIFLOWS_PRESS_WAIT_H
#define TQ_UIFLOWS_PRESS_WAIT_H

namespace tqflows
{
// The key-press poll's answer (0 pressed), or the window wait's own codes.
unsigned long waitForPress(void* hDevice);
}  // namespace tqflows

#endif
