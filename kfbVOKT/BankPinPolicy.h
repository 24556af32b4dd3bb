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
// that gives it to the key (its result in *sent); the check of the tries and
// send run under one machine-wide lock, the pages of every process one at a
// time, so that two of them cannot both pass the check on the key's last two
// tries. On the key's last try the call answers 2013 (the PIN was wrong; the
// data's "1" is the one try left) and the key is not asked. 105 (nothing
// sent) when the tries cannot be read or the lock is not got; 0 once send
// ran (a locked PIN is the flow's to answer).
int SendPagePin(void* hDevice, const std::function<unsigned long()>& send, unsigned long* sent);
// The re-entry interval has passed: the dialog is due.
bool PinDialogDue();
// The time of a PIN entered through the dialog, now.
void RecordPinDialog();
}  // namespace kfb

#endif
