// A process named so that no later process is taken for it: its pid with its
// start (a pid the kernel hands out again comes with another start), and its
// owner. A handle holds one such process through a pidfd where the kernel has
// them, so that a signal sent through it can reach no other.
#ifndef TQ_PROCESS_IDENTITY_H
#define TQ_PROCESS_IDENTITY_H

#include <sys/types.h>

struct TQProcessId
{
    pid_t pid = 0;
    unsigned long long start = 0;  // clock ticks after boot
    uid_t uid = 0;                 // real user
    uid_t euid = 0;                // effective user
};

// The live process of the pid (a zombie has ended); false when there is none
// or /proc does not tell.
bool NameProcess(pid_t pid, TQProcessId* id);

// Whether the named process still lives: a live process of its pid with its
// start.
bool IsSameProcess(const TQProcessId& id);

class TQProcessHandle
{
public:
    TQProcessHandle() = default;
    ~TQProcessHandle();
    TQProcessHandle(const TQProcessHandle&) = delete;
    TQProcessHandle& operator=(const TQProcessHandle&) = delete;

    // Holds the live process of the pid, named; false (nothing held) when
    // there is none.
    bool Open(pid_t pid);
    void Close();
    bool IsOpen() const { return m_id.pid > 0; }
    const TQProcessId& Id() const { return m_id; }

    // Whether the process held still lives (false when none is held).
    bool Alive() const;
    // sigqueue(2) of the signal and value to the process held, never to one
    // that came after it; false when it has ended or the signal is refused.
    bool Queue(int sig, void* value) const;
    // A descriptor that polls readable once the process has ended; -1 when
    // the kernel has no pidfds (then only Alive tells).
    int EndFd() const { return m_pidfd; }

private:
    TQProcessId m_id;
    int m_pidfd = -1;
};

#endif
