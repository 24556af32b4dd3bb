// The PIN calls without dialogs of the PKCS#11 provider and the bank: the
// PIN they were given is verified or changed on the key, the key's button
// waited for when it asks, the PIN status word and the kernel's PIN cache
// kept in step. Results are the token kernel's codes; 0x10000006 without a
// ready context.
#ifndef TQ_UIFLOWS_PIN_FLOWS_NO_DIALOG_H
#define TQ_UIFLOWS_PIN_FLOWS_NO_DIALOG_H

namespace tqflows
{
// pin: pinLen bytes, no terminator needed. An empty PIN is refused with
// 0x10000007 before the key is asked (the kernel would take it for the
// default PIN).
unsigned long verifyPinNoDialog(void* hDevice, unsigned long pinType, const char* pin,
                                unsigned long pinLen);
// An empty old PIN (null, 0) stands for the default PIN of the type.
unsigned long changePinNoDialog(void* hDevice, unsigned long pinType, const char* oldPin,
                                unsigned long oldLen, const char* newPin, unsigned long newLen);
}  // namespace tqflows

#endif
