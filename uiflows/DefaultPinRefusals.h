// Keys whose user PIN was never changed and yet is not the default PIN (a
// key initialised with its holder's own PIN): the key refused the default
// PIN the set window changes from. From then on the holder is asked for the
// present PIN, so that no further try goes to the default PIN. Known by
// serial number (by handle when the key tells none) while the flows'
// context lasts.
#ifndef TQ_UIFLOWS_DEFAULT_PIN_REFUSALS_H
#define TQ_UIFLOWS_DEFAULT_PIN_REFUSALS_H

namespace tqflows
{
bool defaultPinRefused(void* hDevice);
void noteDefaultPinRefused(void* hDevice);
void forgetDefaultPinRefusals();
}  // namespace tqflows

#endif
