#include "PcscWait.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include "TQLog.h"

uint64_t TQPcscNowMs()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000u + static_cast<uint64_t>(t.tv_nsec) / 1000000u;
}

struct TQPcscWait::Call
{
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    bool left = false;  // its caller gave up: what it got is given back
    LONG result = SCARD_S_SUCCESS;
    std::function<void(LONG)> giveBack;
    const TQPcscApi* api = nullptr;
    SCARDCONTEXT context = 0;  // handed over: released once the call ends
    SCARDHANDLE card = 0;

    // Until it ends or the deadline passes: true when it ended.
    bool WaitUntil(uint64_t deadlineMs, std::unique_lock<std::mutex>& lock)
    {
        for (;;)
        {
            if (done)
                return true;
            const uint64_t now = TQPcscNowMs();
            if (now >= deadlineMs)
                return false;
            ended.wait_for(lock, std::chrono::milliseconds(deadlineMs - now));
        }
    }

    // On the call's thread, once it has ended and its caller has gone.
    void Finish()
    {
        if (giveBack)
            giveBack(result);
        if (card != 0)
            api->Disconnect(card, SCARD_LEAVE_CARD);
        if (context != 0)
            api->ReleaseContext(context);
        card = 0;
        context = 0;
    }
};

namespace
{
// The threads the calls run on, for the whole process: one is taken for a
// call and goes back once the call has ended, so that the calls one after
// another share one thread, and there are only as many as ever ran at once
// (the library is never unloaded, and the threads stay to its end).
class Workers
{
public:
    // Never destroyed: a call left outstanding may end after exit began. A
    // forked child has none of its parent's threads: it makes its own (the
    // child counts its forks, so that no call asks the kernel its pid).
    static Workers& Get()
    {
        static std::atomic<Workers*> current(nullptr);
        static std::atomic<unsigned> of(0);
        static const int watching = pthread_atfork(nullptr, nullptr, [] { ++s_forks; });
        (void)watching;
        const unsigned self = s_forks.load();
        Workers* workers = current.load();
        if (workers == nullptr || of.load() != self)
        {
            workers = new Workers();
            current.store(workers);
            of.store(self);
        }
        return *workers;
    }

    // Runs job on an idle thread, or a new one; false when none can be had.
    bool Give(std::function<void()> job)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_idle == 0)
            {
                try
                {
                    std::thread([this] { Serve(); }).detach();
                }
                catch (const std::system_error&)
                {
                    return false;
                }
                ++m_idle;
            }
            --m_idle;
            m_jobs.push_back(std::move(job));
        }
        // Woken outside the lock, the thread need not wait for it.
        m_work.notify_one();
        return true;
    }

private:
    void Serve()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;)
        {
            m_work.wait(lock, [this] { return !m_jobs.empty(); });
            std::function<void()> job = std::move(m_jobs.front());
            m_jobs.pop_front();
            lock.unlock();
            job();
            job = nullptr;
            lock.lock();
            ++m_idle;
        }
    }

    static std::atomic<unsigned> s_forks;
    std::mutex m_mutex;
    std::condition_variable m_work;
    std::deque<std::function<void()>> m_jobs;
    unsigned m_idle = 0;  // threads waiting for a job, less those given one
};

std::atomic<unsigned> Workers::s_forks(0);
}  // namespace

bool TQPcscWait::Settle(uint64_t deadlineMs)
{
    if (!m_pending)
        return true;
    // Left by the parent of a forked child: its thread is not in this process.
    if (m_pendingOf != getpid())
    {
        m_pending.reset();
        return true;
    }
    std::unique_lock<std::mutex> lock(m_pending->mutex);
    if (!m_pending->WaitUntil(deadlineMs, lock))
        return false;
    lock.unlock();
    m_pending.reset();
    return true;
}

LONG TQPcscWait::Run(std::function<LONG()> call, std::function<void(LONG)> giveBack,
                     uint64_t deadlineMs)
{
    if (!Settle(deadlineMs))
        return SCARD_E_SHARING_VIOLATION;
    std::shared_ptr<Call> c = std::make_shared<Call>();
    c->api = m_pApi;
    c->giveBack = std::move(giveBack);
    const bool given = Workers::Get().Give(
        [c, call]()
        {
            const LONG rv = call();
            std::unique_lock<std::mutex> lock(c->mutex);
            c->result = rv;
            c->done = true;
            // Its caller left: what it got is given back before the next
            // call, settling it, sees it ended.
            if (c->left)
                c->Finish();
            // Its waiter is woken outside the lock, so as not to wait for it.
            lock.unlock();
            c->ended.notify_all();
        });
    // No thread to be had: the call waits on the caller's, as before.
    if (!given)
        return call();
    std::unique_lock<std::mutex> lock(c->mutex);
    if (c->WaitUntil(deadlineMs, lock))
        return c->result;
    c->left = true;
    m_pending = c;
    m_pendingOf = getpid();
    TQ_LOG(1, "PC/SC: the reader stays held by another connection; the call is left");
    return SCARD_E_SHARING_VIOLATION;
}

bool TQPcscWait::HandOver(SCARDCONTEXT context, SCARDHANDLE card)
{
    if (!m_pending || m_pendingOf != getpid())
        return false;
    std::shared_ptr<Call> c = m_pending;
    m_pending.reset();
    std::lock_guard<std::mutex> lock(c->mutex);
    if (c->done)
        return false;  // it has ended meanwhile: the caller releases them
    c->context = context;
    c->card = card;
    return true;
}
