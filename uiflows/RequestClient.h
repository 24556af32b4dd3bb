// The client of the key daemon's request pipe: the daemon runs the PIN or
// initialisation dialogs of its one key and answers with the result code.
#ifndef TQ_UIFLOWS_REQUEST_CLIENT_H
#define TQ_UIFLOWS_REQUEST_CLIENT_H

#include <string>

namespace tqflows
{
// One request ("TQUIEx_VerifyPin i1" and the like; " PID:" and this
// process's pid are added); the daemon's result, or 0x10000001 when there is
// no daemon of this user, the pipe is not its private FIFO, the daemon that
// took the request ends before it answers, or no answer comes in time.
//
// Under the pipe's lock (waited for until the request's deadline, [PIN]
// DaemonRequestWaitTime seconds, 300 by default) the daemon is found and held
// by its pid and start, the whole frame is written, and only then is the
// daemon signalled, so that its wake finds the frame. A daemon that has not
// read the frame within 10 s, or that ended before it did, gets it taken
// back; one that ended is replaced by the daemon that runs now, which gets
// the request again. An answer still owed when the request gave up ends no
// process and is taken for no later request's answer.
unsigned long ProcessSignal(const std::string& requestText);

unsigned long SignalVerifyPin(unsigned long pinType);
unsigned long SignalChangePin(unsigned long pinType);
unsigned long SignalInitToken();

// The user PIN verified through the daemon's dialog, then the first key of
// the first container of typeMask on the first key that has one.
unsigned long signalVerifyPin(void** phDevice, void** phKey, unsigned long typeMask);

// The key and device of the first container of typeMask (signature key when
// the container holds a signature certificate, else the exchange key when it
// holds an exchange certificate) on the keys found; 0x10000002 when none.
unsigned long IN_ReGetDevHandle(void** phDevice, void** phKey, unsigned long typeMask);
}  // namespace tqflows

#endif
