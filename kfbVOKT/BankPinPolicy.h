// The PIN step the bank's operations take before a private-key operation.
#ifndef KFB_BANK_PIN_POLICY_H
#define KFB_BANK_PIN_POLICY_H

#include <functional>

namespace kfb
{
// One bank call (a CallFunction request or an exported operation): within
// it, a cached PIN that the key refused is not tried again, since every try
// costs one of the key's tries. Scopes nest; the outermost one counts.
class PinCallScope
{
public:
    PinCallScope();
    ~PinCallScope();
    PinCallScope(const PinCallScope&) = delete;
    PinCallScope& operator=(const PinCallScope&) = delete;
};

// The cached PIN of the key's slot, else the PIN dialog (its code when it
// fails); a PIN entered there records the time when recordTime is set.
int VerifyPinWithShm(void* hDevice, bool recordTime);
// A PIN that came from a page (not from the holder's dialog) goes to the
// key only while a wrong one would leave the holder a try. send is the call
// that gives it to the key (its result in *sent); the read of the tries,
// send and the key's answer run in the kernel's PIN step, under the card
// lock, so that no other program's PIN (another page's, a PKCS#11 login,
// the key manager's) comes in between. On the key's last try the call
// answers 2013 (the PIN was wrong; the data's "1" is the one try left) and
// the key is not asked. 105 (nothing sent) when the tries cannot be read, the
// PIN is locked or the card lock is not got; 0 once send ran.
int SendPagePin(void* hDevice, const std::function<unsigned long()>& send, unsigned long* sent);
// The re-entry interval has passed: the dialog is due.
bool PinDialogDue();
// The time of a PIN entered through the dialog, now.
void RecordPinDialog();
}  // namespace kfb

#endif
