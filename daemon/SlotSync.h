// The key daemon's enumerations: each one lists the keys through the token
// kernel, posts the slots the kernel reports removed, writes the records of
// the slots it reports added and posts them. They run on threads of their
// own, one at a time under the daemon-wide enumeration mutex.
//
// USB events are outside input: an event that comes while an enumeration of
// its kind still waits for the mutex joins that one (the expected key count
// still moves once per event), so a flapping device never piles up threads.
//
// A key whose record cannot be written (it does not answer, a read fails)
// keeps its record as it was, gets no event and stays pending: every later
// attempt tries it again until one writes it and posts its "added" event.
// While a slot is pending, a timer tries again (after 1 s, then twice as long
// each time, at most 30 s apart) until its key answers or leaves. The same
// timer follows an enumeration whose last attempt the kernel refused, until
// one succeeds: until then a key plugged may be unpublished and a key pulled
// still present.
#ifndef TQ_DAEMON_SLOT_SYNC_H
#define TQ_DAEMON_SLOT_SYNC_H

#include <atomic>
#include <cstdint>
#include <mutex>

// The enumeration kinds: the start, a key added, a key removed, and the
// timer's retry of the pending slots.
const int g_nPostions_init = 1;
const int g_nPostions_add = 2;
const int g_nPostions_del = 3;
const int g_nPostions_retry = 4;

#define TQ_DAEMON_ENUM_CAPACITY   10     // handles asked of the kernel
#define TQ_DAEMON_ENUM_ATTEMPTS   20     // attempts of one enumeration at most
#define TQ_DAEMON_ENUM_RETRY_MS   200    // between two attempts
#define TQ_DAEMON_REMOVAL_WAIT_MS 500    // before a removal's enumeration
#define TQ_DAEMON_RETRY_FIRST_MS  1000   // the timer's first retry of a pending slot
#define TQ_DAEMON_RETRY_LAST_MS   30000  // and the longest time between two
#define TQ_DAEMON_NAME_LEN        260

// The number of keys the daemon expects on the bus (counted at start, +1 per
// arrival, -1 per removal but not below 0). Kept and logged; it ends nothing.
extern uint64_t g_dwDevCount;
// Device names of the current enumeration, one entry per enumerated handle.
extern char g_szDeviceName[TQ_DAEMON_ENUM_CAPACITY][TQ_DAEMON_NAME_LEN];
// The last device handle whose record was written.
extern void* g_szHandles;

namespace slotsync
{
// Held by every enumeration for its whole body, and by the main thread before
// it ends the process, so that no record write is cut off.
std::mutex& EnumerationMutex();

// Starts an enumeration of the kind on a detached thread, or joins the one of
// that kind that still waits for the mutex. False when no thread could be
// started (the event is then counted by the next one of its kind).
bool runThreadEnumDevice(int kind);

// One enumeration's body for events joined ones, on the calling thread; it
// takes the enumeration mutex itself.
void threadEnumDevice(int kind, unsigned long events);

// Returns once an enumeration has ended (the start's, whatever it found or
// the kernel answered).
void WaitForAnEnumeration();

// Sets the expected key count (the count at start), under the mutex.
void SetExpectedCount(uint64_t count);

// Enumeration threads started and not yet ended (for the daemon's log).
unsigned long RunningThreads();

// The slots whose record is still to be written, as a bit mask (tests).
unsigned PendingSlots();
// Forgets the pending slots and the waiting threads' state (tests).
void ResetForTests();
}  // namespace slotsync

#endif
