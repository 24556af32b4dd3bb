// The one place where a PIN that nobody typed just now (a PIN the user's
// programs cached, the default PIN) or a PIN a page passed meets the key's
// count of tries: a step from the read of the tries to the key's answer,
// under the card lock, which the process keeps for the whole step (its
// threads still take it by turns: a button wait polls from a thread of its
// own), while no other thread of the process sends a PIN.
//
// A cached or default PIN goes only while its PIN has its full count of
// tries; a refused cached PIN is dropped wherever the user's programs cache
// it for that key, and a refused default PIN is marked for that key, so that
// no program of the user sends either again (until the key is pulled). A
// page's PIN goes only while a wrong one leaves a try.
#ifndef TQ_PIN_STEP_H
#define TQ_PIN_STEP_H

class CTQDevice;

namespace pinstep
{
// TQToken_BeginPinStep and TQToken_EndPinStep (TQTokenKernelApi.h).
unsigned long Begin(void* hDevice, unsigned long pinType, unsigned long kind, unsigned long mode,
                    char* pin, unsigned long* pinLen, unsigned long* triesLeft);
unsigned long End(void* hDevice, unsigned long result);

// Before a PIN goes to a key: waits while a step of another thread of the
// process is open (until the call's deadline). 0, or 0x10000007.
unsigned long AwaitNoOtherStep();

// The default PIN as an empty PIN's stand-in (handle may be null: no marks
// are read or written), under the card lock the caller holds for the send:
// 0 when it may go now, 0x10000412 for a locked PIN, 0x10000409 when its
// tries are not full or the key refused it before, or the read's error.
// Then the key's answer to it.
unsigned long DefaultMayGo(void* hDevice, CTQDevice* device, unsigned long pinType);
void DefaultAnswered(void* hDevice, unsigned long result);

// Whether the key refused the PIN it was sent (wrong, or locked by it).
bool Refused(unsigned long result);
}  // namespace pinstep

#endif
