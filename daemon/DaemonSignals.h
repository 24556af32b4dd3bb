// The daemon's signals. The handlers only store the signal and write one byte
// into a pipe; the main thread reads it, prints the "+DEBUG" line and, for a
// termination signal, ends the process once no enumeration is running.
#ifndef TQ_DAEMON_SIGNALS_H
#define TQ_DAEMON_SIGNALS_H

namespace daemonsignals
{
// SIGINT, SIGQUIT, SIGABRT and SIGSYS set the stop flag. SIGUSR1 keeps its
// default action. False when the pipe or a handler cannot be set up.
bool InstallHandlers();

// The main thread's loop: waits in steps of stepMs until a termination
// signal came, printing the line of every signal received. Returns the
// signal that ends the daemon.
int WaitForTermination(unsigned stepMs);

// The last signal caught, 0 for none.
int LastSignal();
}  // namespace daemonsignals

#endif
