// The button wait outside the dialogs: a GTK window of libTQP11UI on the
// calling thread (the press-the-key countdown, or the transaction's items)
// while a thread polls the key's press status.
#ifndef TQ_UIFLOWS_BUTTON_WAIT_H
#define TQ_UIFLOWS_BUTTON_WAIT_H

// Which setting counts the window's seconds: [PIN] PINOperateWaitTime for a
// PIN or key operation, [TQTokenInfo] TranSignWaitTime for a transaction.
enum class WaitFor
{
    Key,
    Transaction
};

// Polls with CALLBACK_WaitKeyPressEvent (hTransaction, out and outLen are
// its arguments) and shows, until the poll ends or the countdown runs out,
// the transaction window when tips and a display list are given (the
// encoding byte, then the kernel's list) and the press-the-key window
// otherwise, or when that list cannot be shown. Without a display the poll
// runs alone. The poll's result; 0x10000006 when libTQP11UI cannot be bound
// (nothing polled); 0x10000500 for a wait started from inside a running one
// on the same thread (a host's events run inside the window's loop). One
// wait at a time per process: a second thread waits for its turn.
unsigned long WaitKeyEventForCSPKCS(void* hDevice, void* hTransaction, const char* tips,
                                    const unsigned char* list, unsigned long listLen,
                                    unsigned char* out, unsigned long* outLen,
                                    WaitFor kind = WaitFor::Key);

#endif
