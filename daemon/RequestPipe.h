// The daemon's side of the request pipe: a process asks for the PIN or
// initialisation dialogs of the one present key with SIGUSR1 and a frame in
// the pipe; the daemon runs the flow on its main thread (the flows' GUI
// thread), writes the result into the pipe and signals SIGUSR2 back.
//
// The handler only wakes the main thread. The pipe is used only when it is a
// FIFO of the daemon's user without group or other access. A request is
// served only while the process its pid names is the one that holds the
// pipe's lock (a client holds it from before its frame until it has read its
// answer), a live process of the daemon's user, held through a handle from
// the frame's read on; the reply goes through the FIFO the frame came from,
// to that process alone, and stays in the pipe until that process has read
// it or let the pipe go. A wait for a frame gives up after 5 s.
#ifndef TQ_DAEMON_REQUEST_PIPE_H
#define TQ_DAEMON_REQUEST_PIPE_H

#include <string>

// SIGUSR1: wakes the main thread (async-signal-safe).
void receSignal_ShowDialog(int signum);

// Serves every complete request frame in the pipe, one at a time (main
// thread).
void runThreadShowDialog();

// The flows for the single present key; their result.
unsigned long call_TQUIEx_VerifyPin(unsigned long pinType);
unsigned long call_TQUIEx_ChangePin(unsigned long pinType);
unsigned long call_TQUIEx_InitToken();

namespace requestpipe
{
// Installs receSignal_ShowDialog for SIGUSR1; false when it cannot.
bool InstallHandler();

// Whether a reply may go to pid: 2 to the system's largest pid, not the
// daemon's own, a live process whose real uid is the daemon's.
bool ReplyPidAllowed(long pid);

// The pipe at path opened with flags, when it is a FIFO of the daemon's user
// without group or other bits; -1 (logged) else.
int OpenOwnFifo(const char* path, int flags);
}  // namespace requestpipe

#endif
