/*
 * Keeps the process-wide state and a gate built from a ticket count, a closing flag and a waiter
 * flag, all guarded by g_gateMutex. A P11UnlockedCall takes a ticket when constructed and gives it
 * back when destroyed. Closing the gate turns new calls away, wakes sleepers and blocks until the
 * count is zero; p11_gate_reopen must follow, or later calls stay refused. The pid in the anchor
 * shows a forked child that the state is its parent's.
 */
#include "P11State.h"

#include "TQTokenKernelApi.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "TQLasting.h"

std::atomic<bool> g_bInitialized{false};
p11_anchor* g_pAnchor = nullptr;
CK_SLOT_ID g_Slot = 255;
std::atomic<unsigned long> g_ulCardWaitTime_P11{TQ_CARD_WAIT_DEFAULT_MS};

// Texts blank-padded, as PKCS#11 has them.
const CK_INFO g_ckInfo = {
    {2, 10},
    {'K', 'o', 'r', 'v', 'e', 'l', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
     ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '},
    0,
    {'P', 'K', 'C', 'S', '#', '1', '1', ' ', 'c', 'r', 'y', 'p', 't', 'o', 'k', 'i',
     ' ', 'm', 'o', 'd', 'u', 'l', 'e', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '},
    {3, 10},
};

CK_BBOOL GenAPI_Initialized()
{
    return g_pAnchor != nullptr && !p11_inherited() ? CK_TRUE : CK_FALSE;
}

bool p11_inherited()
{
    return g_pAnchor != nullptr && g_pAnchor->pid != static_cast<uint32_t>(getpid());
}

namespace
{
std::mutex g_gateMutex;
// Never destroyed: C_Finalize may run from the host's exit handler while a
// thread waits on it.
TQLasting<std::condition_variable> g_gateChanged;
unsigned g_tickets = 0;
bool g_finalizing = false;
bool g_waiting = false;
}  // namespace

P11UnlockedCall::P11UnlockedCall() : m_rv(CKR_OK), m_waits(false)
{
    std::lock_guard<std::mutex> hold(g_gateMutex);
    // Tested under the mutex that also guards the closing flag, so a call is either counted before
    // the drain looks or refused.
    if (!g_bInitialized.load() || g_finalizing || p11_inherited())
    {
        m_rv = CKR_CRYPTOKI_NOT_INITIALIZED;
        return;
    }
    ++g_tickets;
}

bool P11UnlockedCall::BecomeWaiter()
{
    std::lock_guard<std::mutex> hold(g_gateMutex);
    if (m_waits)
        return true;
    if (m_rv != CKR_OK || g_waiting)
        return false;
    g_waiting = m_waits = true;
    return true;
}

P11UnlockedCall::~P11UnlockedCall()
{
    // A refused call took no ticket; decrementing for it would wrap the unsigned count and stall
    // the drain.
    if (m_rv != CKR_OK)
        return;
    std::lock_guard<std::mutex> hold(g_gateMutex);
    --g_tickets;
    if (m_waits)
        g_waiting = false;
    g_gateChanged->notify_all();
}

bool P11UnlockedCall::SleepUnlessFinalizing(long milliseconds) const
{
    std::unique_lock<std::mutex> hold(g_gateMutex);
    // The predicate keeps a ticket given back elsewhere from ending the sleep early.
    return g_gateChanged->wait_for(hold, std::chrono::milliseconds(milliseconds),
                                   [] { return g_finalizing; });
}

bool P11UnlockedCall::Finalizing() const
{
    std::lock_guard<std::mutex> hold(g_gateMutex);
    return g_finalizing;
}

bool p11_gate_close_and_drain()
{
    std::unique_lock<std::mutex> hold(g_gateMutex);
    if (g_finalizing)
        return false;
    g_finalizing = true;
    g_gateChanged->notify_all();
    // The wait releases the mutex so that destructors can run. The calling thread must hold no
    // ticket itself, or this never returns.
    g_gateChanged->wait(hold, [] { return g_tickets == 0; });
    return true;
}

void p11_gate_reopen()
{
    std::lock_guard<std::mutex> hold(g_gateMutex);
    g_finalizing = false;
}

bool p11_gate_waiting()
{
    std::lock_guard<std::mutex> hold(g_gateMutex);
    return g_waiting;
}

void p11_forget_inherited_state()
{
    // No thread of the parent runs here: its tickets and wait are not ours.
    {
        std::lock_guard<std::mutex> hold(g_gateMutex);
        g_tickets = 0;
        g_finalizing = false;
        g_waiting = false;
    }
    delete g_pAnchor;
    g_pAnchor = nullptr;
    g_bInitialized.store(false);
}
