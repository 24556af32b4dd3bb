// The threads that follow the keys: the slot-event thread (one for the run),
// the update thread per slot event (rebuilds the device box and reads the
// keys' certificates into the kernel's cache) and the device selection
// thread per pick in the device box. None touches a widget: they ask the GUI
// thread through the main window's signals and the prompt hand-over.
//
// Every thread is counted from before its creation; the window's destruction
// sets the stop flag (g_nThreadExit, the slot-table library's), wakes the
// prompt hand-overs and waits until the count is 0. A thread that finds the
// flag set asks the window for nothing more.
#ifndef TQ_DEVICE_THREADS_H
#define TQ_DEVICE_THREADS_H

#include <cstdint>

// Update kinds: the first enumeration (and any other event), a key added, a
// key removed.
extern const uint64_t g_nPostions_init;
extern const uint64_t g_nPostions_add;
extern const uint64_t g_nPostions_del;

// Size of the name buffer the selection thread is given (and frees).
#define TQ_DEVICE_SELECTION_NAME_LEN 520

// Each: true when the thread runs. threadChangeDevice's name is a
// new[]-allocated buffer of TQ_DEVICE_SELECTION_NAME_LEN bytes that the
// thread frees (also when it cannot be started).
bool runThreadWaitForSlotChanged();
bool runThreadUpdateUI(const uint64_t* kind);
bool runThreadChangeDevice(char* deviceName);

// Waits until every thread above has ended (the stop flag set before).
void waitForDeviceThreads();

// Reads every certificate of the slot's key into the kernel's cache. 0.
unsigned long readDeviceCerts(unsigned long slot);
// The container walk: true when it ended because no container was left.
bool readDeviceCert(void* hDevice);

// The present slot whose device name is the whole of name.
bool findSlotOfName(const char* name, unsigned long* slot);

#endif
