// The PIN dialog flows: the verify, change, set and unlock windows of the
// dialog library, each with its callback. 0 when a run of the callback
// accepted, 0x10000001 when the user cancelled or no window could be shown
// on this thread, 0x10000006 without a ready context, or the lock test's
// answer.
#ifndef TQ_UIFLOWS_PIN_FLOWS_H
#define TQ_UIFLOWS_PIN_FLOWS_H

namespace tqflows
{
unsigned long verifyPinFlow(void* hDevice, unsigned long pinType);
unsigned long changePinFlow(void* hDevice, unsigned long pinType);
unsigned long setPinFlow(void* hDevice, unsigned long pinType);
unsigned long unlockPinFlow(void* hDevice);
}  // namespace tqflows

#endif
