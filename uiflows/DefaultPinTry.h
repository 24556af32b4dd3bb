// The flows' guesses of the default PIN as the present value of one of a
// key's PINs (the set window, a change without an old PIN): each one runs
// in the kernel's PIN step (TQToken_BeginPinStep), which sends the default
// PIN only while that PIN has its full count of tries and never to a key
// that refused it in any program of the user, and holds the card lock from
// the read of the tries to the key's answer. Otherwise the holder is asked
// for the present PIN.
#ifndef TQ_UIFLOWS_DEFAULT_PIN_TRY_H
#define TQ_UIFLOWS_DEFAULT_PIN_TRY_H

namespace tqflows
{
// One guess: the step opens with the object and ends with it.
class DefaultPinStep
{
public:
    DefaultPinStep(void* hDevice, unsigned long pinType);
    ~DefaultPinStep();
    DefaultPinStep(const DefaultPinStep&) = delete;
    DefaultPinStep& operator=(const DefaultPinStep&) = delete;

    // The default PIN may go now.
    bool mayGo() const { return m_rc == 0; }
    // The key's answer to it, at the end of any button wait.
    void answered(unsigned long rc) { m_answer = rc; }

private:
    void* m_hDevice;
    unsigned long m_rc;
    unsigned long m_answer = 0;
};

// Whether the default PIN could be guessed now (nothing is sent).
bool defaultPinMayBeTried(void* hDevice, unsigned long pinType);
}  // namespace tqflows

#endif
