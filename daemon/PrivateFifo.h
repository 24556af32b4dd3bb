// The request pipe at its path, as the daemon and the flows' client open it.
#ifndef TQ_PRIVATE_FIFO_H
#define TQ_PRIVATE_FIFO_H

namespace reqframe
{
// The FIFO at path opened with flags (O_NOFOLLOW and O_CLOEXEC added) when it
// is a FIFO owned by this process's effective user without group or other
// bits; -1 for anything else (nothing but a FIFO is ever opened).
int OpenPrivateFifo(const char* path, int flags);
}  // namespace reqframe

#endif
