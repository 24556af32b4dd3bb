// Critical sections: the named mutex of the common runtime around the device
// and container managers' lists ("GLOBAL_VECTOR_LOCK", "GLOBAL_CONTAINER_LOCK").
#ifndef TQ_CRITICAL_SECTION_H
#define TQ_CRITICAL_SECTION_H

#include "TQLockOrder.h"

class CTQMutex;

#define TQ_DEVICE_LIST_LOCK_NAME    "GLOBAL_VECTOR_LOCK"
#define TQ_CONTAINER_LIST_LOCK_NAME "GLOBAL_CONTAINER_LOCK"

// Creates a named mutex into *mutex: 0; 0x10000007 when *mutex already holds
// one or an argument is null; 0x10000003 when it cannot be made.
unsigned long InitializeCriticalSection(const char* name, CTQMutex** mutex);
// Destroys it (nothing for a null one).
void DeleteCriticalSection(CTQMutex* mutex);
// Take and release. 0; 0x10000007 (null mutex, no lock file, a release by a
// thread that holds none); a take against the lock order (TQLockOrder.h)
// 0x10000009. The lists are the process's: its threads always exclude each
// other; a lock file that another process (of any user) holds past
// CTQMutex's wait limit (or the call's deadline) is gone without.
unsigned long EnterCriticalSection(CTQMutex* mutex);
unsigned long LeaveCriticalSection(CTQMutex* mutex);

// The process's own part of a list's lock, without its lock file: for a
// call that reaches neither a key nor anything another process shares (a
// key computed on the host, the lookup of the device it is made on). Every
// change of the list holds this part too (EnterCriticalSection takes it
// first), so no device of the list goes while it is held. It counts as the
// list's lock in the lock order; not held after a take against the order.
class ProcessListHold
{
public:
    explicit ProcessListHold(TQLockKind level);
    ~ProcessListHold();
    bool Held() const { return m_bHeld; }

private:
    ProcessListHold(const ProcessListHold&) = delete;
    ProcessListHold& operator=(const ProcessListHold&) = delete;
    TQLockKind m_level;
    bool m_bHeld;
};

#endif
