// The machine-wide card lock.
//
// The card lock is the lock file /tmp/GDALL (behind the staging root), taken
// as every machine-wide lock is (CTQMutex over TQLockFile.h: an flock(2) on a
// file of root or of the caller that other users may only read), re-entrant
// for the thread that holds it: the multi-command exchanges of all processes
// with the keys run one after the other. A holder that dies loses it with its
// descriptors. A second file, /tmp/GDAPL, is made the same way and never
// locked.
#ifndef TQ_TOKEN_LOGIC_LOCK_H
#define TQ_TOKEN_LOGIC_LOCK_H

#define TQ_CARD_LOCK_FILE_NAME     "GDALL"
#define TQ_CARD_LOCK_APL_FILE_NAME "GDAPL"

class CTQMutex;

// The process's locks (null until made; the last unbinding of the kernel in
// the process destroys them).
extern CTQMutex* g_pCardLock;
extern CTQMutex* g_pCardLockApl;

// Makes the lock of the file "/tmp/<name>" (behind the staging root) into
// *mapping: the file is made when missing and used when it belongs to root or
// the caller; root replaces one of another user, anyone else refuses it. 0,
// or 0x10000006 with *mapping left null.
unsigned long createMutex(const char* name, CTQMutex** mapping);

// Waits for the card lock and takes it (re-entrant for the holding thread).
// The arguments select nothing: there is one lock. 0; 0x10000007 when the
// kernel has no lock, or it was not got within [TQTokenInfo] CardWaitTime or
// by the deadline of the call (processes of every user can hold it);
// 0x10000009 when the take would break the lock order (TQLockOrder.h: the
// card lock comes first).
unsigned long TokenLogicLock_Lock(void* device, void* holder);
// One release by the holding thread. 0, or 0x10000007 when it does not hold it.
unsigned long TokenLogicLock_UnLock(void* holder);

// A hold of the card lock for the process, past the call that takes it (a
// PIN step, pin/PinStep.h): no other process gets the lock until
// TokenLogicLock_EndProcessHold, while the process's threads still take it
// by turns (a button wait polls the key from a thread of its own). Taken as
// TokenLogicLock_Lock takes it: 0, 0x10000007 or 0x10000009.
unsigned long TokenLogicLock_HoldForProcess();
void TokenLogicLock_EndProcessHold();

// Holds the card lock for a scope.
class CardLockGuard
{
public:
    explicit CardLockGuard(void* device) : m_ulResult(TokenLogicLock_Lock(device, nullptr)) {}
    ~CardLockGuard()
    {
        if (m_ulResult == 0)
            TokenLogicLock_UnLock(nullptr);
    }
    unsigned long Result() const { return m_ulResult; }

private:
    CardLockGuard(const CardLockGuard&) = delete;
    CardLockGuard& operator=(const CardLockGuard&) = delete;
    unsigned long m_ulResult;
};

#endif
