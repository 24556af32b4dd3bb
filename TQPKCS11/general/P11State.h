// The provider's process state: the initialised flag, the anchor, the library
// information and the gate of the calls that run without the process mutex.
#ifndef TQ_P11_STATE_H
#define TQ_P11_STATE_H

#include <atomic>
#include <stdint.h>

#include "TQPkcs11.h"

struct p11_anchor
{
    uint32_t pid;        // getpid() at initialisation
    void* shm;           // this process's mapping of the slot table
    uint16_t procIndex;  // this process's record, 0 to 99
};

// Set by a successful C_Initialize, cleared by C_Finalize. Atomic: the calls
// without the process mutex read it.
extern std::atomic<bool> g_bInitialized;
extern p11_anchor* g_pAnchor;
extern const CK_INFO g_ckInfo;
// The slot of the last C_GetMechanismList; 255 when unset.
extern CK_SLOT_ID g_Slot;
// [TQTokenInfo] CardWaitTime as C_Initialize read it: the deadline of a
// call's own waits on what other processes can hold (the slot-table lock),
// as the kernel has it for the kernel calls the call makes.
extern std::atomic<unsigned long> g_ulCardWaitTime_P11;

CK_BBOOL GenAPI_Initialized();

// The state was initialised by another process: this one is a child of the
// host that forked after C_Initialize. It has no sessions, objects or
// records of its own until it calls C_Initialize (PKCS#11 v2.20, 6.6.1).
bool p11_inherited();
// The child's C_Initialize: the state the parent made is forgotten without
// a call to the kernel or a write to the slot table (the parent's record,
// sessions, device handles and bindings stay the parent's), and the gate
// starts closed to no one.
void p11_forget_inherited_state();

// C_WaitForSlotEvent and C_GetTokenInfo run without the process mutex. Each
// holds a ticket for its whole run; C_Finalize closes the gate, cancels the
// wait and tears down only once every ticket is given back.
class P11UnlockedCall
{
public:
    P11UnlockedCall();
    ~P11UnlockedCall();
    P11UnlockedCall(const P11UnlockedCall&) = delete;
    P11UnlockedCall& operator=(const P11UnlockedCall&) = delete;

    // CKR_OK with the ticket held; CKR_CRYPTOKI_NOT_INITIALIZED while not
    // initialised or finalising.
    CK_RV Result() const { return m_rv; }
    // Makes the call the blocking wait of this process: false when another
    // thread waits already (one at a time).
    bool BecomeWaiter();
    // Sleeps up to the given time; true when C_Finalize asks the wait to end.
    bool SleepUnlessFinalizing(long milliseconds) const;
    bool Finalizing() const;

private:
    CK_RV m_rv;
    bool m_waits;
};

// C_Finalize's side: closes the gate (false when it is closed already) and
// waits until no ticket is held; Reopen after the teardown.
bool p11_gate_close_and_drain();
void p11_gate_reopen();
// True while a thread of this process waits for a slot event.
bool p11_gate_waiting();

#endif
