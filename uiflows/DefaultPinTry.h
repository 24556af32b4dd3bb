// Whether the flows may send the default PIN to a key as the present value
// of one of its PINs (the set window, a change without an old PIN). A guess
// costs the holder a try: it is made only while the PIN has its full count
// of tries, and never again for a key that refused it (a key initialised
// with its holder's own PIN) while the flows' context lasts. Otherwise the
// holder is asked for the present PIN. Keys are known by serial number (by
// handle when the key tells none).
#ifndef TQ_UIFLOWS_DEFAULT_PIN_TRY_H
#define TQ_UIFLOWS_DEFAULT_PIN_TRY_H

namespace tqflows
{
// Read from the key each time: another process may have spent a try since.
bool defaultPinMayBeTried(void* hDevice, unsigned long pinType);
// The key refused the default PIN, or was not asked for want of tries: not
// again, and the holder is asked for the present PIN.
void noteDefaultPinRefused(void* hDevice);
bool defaultPinRefused(void* hDevice);
void forgetDefaultPinRefusals();
}  // namespace tqflows

#endif
