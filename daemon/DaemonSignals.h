// The daemon's signals. The handlers only store the signal and write one byte
// into a pipe; the main thread reads it, prints the "+DEBUG" line and, for a
// termination signal, ends the process once no enumeration is running.
#ifndef TQ_DAEMON_SIGNALS_H
#define TQ_DAEMON_SIGNALS_H

namespace daemonsignals
{
// SIGINT, SIGQUIT, SIGABRT and SIGSYS set the stop flag; a SIGUSR2 (the
// reply signal of the request pipe, which no one sends the daemon) is
// caught and dropped. False when the pipe or a handler cannot be set up.
bool InstallHandlers();

// Lets the request pipe's signals (SIGUSR1, SIGUSR2), held since the
// program's start, reach their handlers, once these are in place.
bool ReleasePipeSignals();

// Writes the signal's byte into the pipe that wakes the main thread, for a
// handler installed elsewhere (async-signal-safe).
void Wake(int signum);

// The main thread's loop: waits in steps of stepMs until a termination
// signal came, printing the line of every termination signal received; a
// byte of SIGUSR1 runs onRequest (when given) on this thread. Returns the
// signal that ends the daemon.
int WaitForTermination(unsigned stepMs, void (*onRequest)() = nullptr);

// The last signal caught, 0 for none.
int LastSignal();
}  // namespace daemonsignals

#endif
