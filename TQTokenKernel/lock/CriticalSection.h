// Critical sections: the named mutex of the common runtime around the device
// and container managers' lists ("GLOBAL_VECTOR_LOCK", "GLOBAL_CONTAINER_LOCK").
#ifndef TQ_CRITICAL_SECTION_H
#define TQ_CRITICAL_SECTION_H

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

#endif
