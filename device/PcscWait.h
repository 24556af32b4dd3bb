// The PC/SC calls that wait while another connection holds the reader: a
// transaction of any client of the daemon keeps SCardBeginTransaction, and
// the daemon's SCardConnect and SCardReconnect, waiting until it ends, and
// the client library offers no bound. Each such call runs on another thread
// (of a few the process keeps for them), and its caller waits for it only
// until its deadline; then the caller answers SCARD_E_SHARING_VIOLATION and
// the call stays outstanding. When it ends, what it got is given back on its
// thread (a transaction ended, a card disconnected), so that nothing stays
// held for a caller that left.
//
// The device's context is busy while a call is outstanding: no other call
// may use it. Every operation first settles the outstanding call (waits for
// it up to its own deadline); one that must let go of the context meanwhile
// hands it to the outstanding call, which releases it when it ends.
#ifndef TQ_PCSC_WAIT_H
#define TQ_PCSC_WAIT_H

#include <cstdint>
#include <functional>
#include <memory>

#include <sys/types.h>

#include "PcscClient.h"

// The monotonic clock in milliseconds, the time base of the deadlines.
uint64_t TQPcscNowMs();

class TQPcscWait
{
public:
    explicit TQPcscWait(const TQPcscApi* api) : m_pApi(api) {}
    // An outstanding call is handed nothing: what it got it gives back.
    ~TQPcscWait() = default;

    // Waits for an outstanding call up to deadlineMs: true when none is left.
    bool Settle(uint64_t deadlineMs);
    // Runs call on another thread: its result when it ends by
    // deadlineMs; otherwise SCARD_E_SHARING_VIOLATION, and once it ends,
    // giveBack(its result) runs on its thread.
    LONG Run(std::function<LONG()> call, std::function<void(LONG)> giveBack, uint64_t deadlineMs);
    // Hands the context and the card (0 for none) to the outstanding call,
    // which disconnects and releases them when it ends. False when no call is
    // outstanding: the caller releases them itself.
    bool HandOver(SCARDCONTEXT context, SCARDHANDLE card);

private:
    TQPcscWait(const TQPcscWait&) = delete;
    TQPcscWait& operator=(const TQPcscWait&) = delete;

    struct Call;
    const TQPcscApi* m_pApi;
    std::shared_ptr<Call> m_pending;
    pid_t m_pendingOf = 0;  // the process whose thread runs it
};

#endif
