// The prompt to set a user PIN that was never changed: after an enumeration
// (the key of a slot) and after a device selection (an open key). It shows
// dialogs, so it runs on the GUI thread; a worker hands it over and waits.
#ifndef TQ_FORCED_PIN_PROMPT_H
#define TQ_FORCED_PIN_PROMPT_H

// GUI thread. The key of the slot, opened and closed here.
void slot_setPin_by_slot(int slot);
// GUI thread. An open key that the caller closes; NULL stands for the key of
// the device box.
void slot_setPin_by_handle(void* hDevice);

// Worker side: runs the prompt on the GUI thread and waits until it has
// ended. Returns at once, without a prompt, once the stop flag is set.
void handOverPromptBySlot(int slot);
void handOverPromptByHandle(void* hDevice);

// Wakes every worker waiting for a hand-over (after the stop flag is set).
void wakePromptHandOvers();

#endif
