// The key-press poll against the scripted kernel: every row of its table
// (result, cancellation, pause, what the caller's buffer and length hold),
// the full room at every poll, the transaction handle, and the verify-PIN
// dialog the key's request for the PIN brings: on the application's thread,
// once per wait, the wait ending only after it; none without an
// application, on the application's own thread, or when its turn never
// comes.
#include <chrono>
#include <cstring>
#include <thread>

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include "FlowContext.h"
#include "FlowTestSupport.h"
#include "KeyPressPoll.h"
#include "TQResultCodes.h"
#include "TQUIExtendApi.h"

using flowtest::called;
using flowtest::callsOf;
using flowtest::confirm;
using flowtest::countOf;

namespace
{
void* const kDev = reinterpret_cast<void*>(0x5151);
void* const kTrans = reinterpret_cast<void*>(0x7171);

long long nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct PollResult
{
    unsigned long rc;
    unsigned long length;
    std::string out;
    long long ms;
};

// The poll on a worker thread while this thread delivers Qt events (as the
// press-the-key window's loop does), or with this thread blocked (deliver
// false).
PollResult pollOnWorker(void* hTrans, unsigned long capacity, bool deliver = true)
{
    PollResult r{0, capacity, std::string(capacity, '\0'), 0};
    bool done = false;
    std::mutex m;
    const long long start = nowMs();
    std::thread worker(
        [&]
        {
            unsigned char* out =
                r.out.empty() ? nullptr : reinterpret_cast<unsigned char*>(&r.out[0]);
            const unsigned long rc =
                CALLBACK_WaitKeyPressEvent(kDev, hTrans, nullptr, out, &r.length);
            std::lock_guard<std::mutex> lock(m);
            r.rc = rc;
            r.ms = nowMs() - start;
            done = true;
        });
    for (;;)
    {
        {
            std::lock_guard<std::mutex> lock(m);
            if (done)
                break;
        }
        if (deliver)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(2);
    }
    worker.join();
    r.out.resize(r.length <= r.out.size() ? r.length : r.out.size());
    return r;
}

class Poll : public flowtest::FlowRoot
{
protected:
    void SetUp() override
    {
        FlowRoot::SetUp();
        start("CachePIN = 1\n");
    }
};
}  // namespace

class Probe : public flowtest::ProbeRoot
{
};

TEST_F(Poll, EveryAnswerOfTheTable)
{
    struct Row
    {
        unsigned long answer;
        unsigned long result;
        bool cancels;
        long long pauseMs;  // before the poll returns
    };
    const std::vector<Row> rows = {
        {TQ_ERROR_USER_REFUSED, TQ_ERROR_USER_REFUSED, false, 0},
        {TQ_ERROR_PIN_LOCKED, TQ_ERROR_PIN_LOCKED, false, 500},
        {TQ_ERROR_PIN_INCORRECT_TRANS, TQ_ERROR_PIN_INCORRECT_TRANS, false, 500},
        {TQ_ERROR_TRANS_ABORTED, TQ_ERROR_TRANS_ABORTED, true, 500},
        {TQ_ERROR_TRANS_TIMEOUT, TQ_ERROR_TRANS_TIMEOUT, true, 500},
        {TQ_ERROR_CONDITIONS_OF_USE, TQ_ERROR_CONDITIONS_OF_USE, true, 500},
        {TQ_ERROR_TRANS_OTHER, TQ_ERROR_TRANS_OTHER, true, 500},
        {TQ_ERROR_INVALID_HANDLE, TQ_ERROR_FAILED, false, 500},
        {TQ_ERROR_SECURITY_STATUS, TQ_ERROR_FAILED, false, 500},
    };
    for (const Row& r : rows)
    {
        SCOPED_TRACE(std::to_string(r.answer));
        flowtest::script();
        S().press = {{r.answer, ""}};
        const PollResult p = pollOnWorker(nullptr, 260);
        EXPECT_EQ(p.rc, r.result);
        EXPECT_EQ(countOf("k.Press"), 1u);
        EXPECT_EQ(countOf("k.Cancel"), r.cancels ? 1u : 0u);
        EXPECT_GE(p.ms, r.pauseMs);
        EXPECT_LT(p.ms, r.pauseMs + 400);
        EXPECT_EQ(p.length, 0u) << "the kernel's length comes back with the last answer";
    }
}

// Busy and waiting answers: 200 ms, then the next poll, with the caller's
// whole room each time; the press ends the poll with the key's answer.
TEST_F(Poll, WaitingAnswersPollAgainWithTheWholeRoom)
{
    S().press = {{TQ_ERROR_KEY_BUSY, ""},    {TQ_ERROR_KEY_WAIT_USER, ""}, {TQ_ERROR_WAITING, ""},
                 {TQ_ERROR_WAIT_BUTTON, ""}, {TQ_ERROR_PRESS_PENDING, ""}, {0, "signature bytes"}};
    const PollResult p = pollOnWorker(nullptr, 260);
    EXPECT_EQ(p.rc, 0u);
    EXPECT_EQ(p.out, "signature bytes");
    EXPECT_EQ(p.length, 15u);
    EXPECT_EQ(callsOf({"k.Press"}), std::vector<std::string>(6, "k.Press 260"));
    EXPECT_GE(p.ms, 5 * 200);
    EXPECT_LT(p.ms, 5 * 200 + 500);
    EXPECT_EQ(countOf("k.Cancel"), 0u);
}

TEST_F(Poll, ATransactionHandleIsPolledForItsSignature)
{
    S().transaction = {{TQ_ERROR_WAIT_BUTTON, ""}, {0, std::string(64, 'S')}};
    const PollResult p = pollOnWorker(kTrans, 128);
    EXPECT_EQ(p.rc, 0u);
    EXPECT_EQ(p.out, std::string(64, 'S'));
    EXPECT_EQ(callsOf({"k.TranSig", "k.Press"}),
              (std::vector<std::string>{"k.TranSig 128", "k.TranSig 128"}));
}

TEST_F(Poll, ANullLengthIsPassedOn)
{
    S().press = {{TQ_ERROR_WAIT_BUTTON, ""}, {0, ""}};
    EXPECT_EQ(CALLBACK_WaitKeyPressEvent(kDev, nullptr, nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(callsOf({"k.Press"}), (std::vector<std::string>{"k.Press (null)", "k.Press (null)"}));
}

// The key asks for the user PIN: one dialog on the application's thread
// however often it asks, and the wait returns only once the dialog has
// ended (the key takes 2 s to verify, while the press is seen after the
// second request, 400 ms in).
TEST_F(Poll, TheKeysPinRequestShowsOneDialogAndTheWaitOutlastsIt)
{
    S().verifyDelayMs = 2000;
    S().press = {{TQ_ERROR_TRANS_NEED_PIN, ""}, {TQ_ERROR_TRANS_NEED_PIN, ""}, {0, "done"}};
    confirm({{"123456"}, {"123456"}});
    const PollResult p = pollOnWorker(nullptr, 260);
    EXPECT_EQ(p.rc, 0u);
    EXPECT_EQ(p.out, "done");
    EXPECT_EQ(countOf("k.Press"), 3u);
    EXPECT_EQ(countOf("ui.VerifyPin 1 1"), 1u);
    EXPECT_EQ(countOf("k.Verify 1 123456"), 1u);
    EXPECT_GE(p.ms, 2000) << "the wait returned before the dialog ended";
    // The dialog ran with the flows' callback: the verified PIN was cached.
    EXPECT_TRUE(called("k.WriteShm 123456"));
}

// The PIN dialog the key asked for cancelled (or closed on a lock): the wait
// ends at once with the dialog's answer and the transaction is cancelled, as
// after the key's time-out; the key is not polled on until its own time-out.
TEST_F(Poll, ThePinDialogCancelledEndsTheWaitAndCancelsTheTransaction)
{
    const struct
    {
        const char* what;
        void* hTrans;
        std::vector<std::string> confirmed;
    } cases[] = {
        {"cancelled", nullptr, {}},
        {"cancelled, a transaction handle", kTrans, {}},
        {"a wrong PIN, then cancelled", nullptr, {"111111"}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        flowtest::script();
        std::deque<tqscript::PressAnswer> asking(40, {TQ_ERROR_TRANS_NEED_PIN, ""});
        (c.hTrans != nullptr ? S().transaction : S().press) = asking;
        S().verifyResults = {TQ_ERROR_PIN_INCORRECT};
        S().retryTries = 9;
        if (!c.confirmed.empty())
            confirm({c.confirmed});
        const PollResult p = pollOnWorker(c.hTrans, 260);
        EXPECT_EQ(p.rc, TQ_ERROR_FAILED);
        EXPECT_EQ(countOf("ui.VerifyPin 1 1"), 1u);
        EXPECT_EQ(countOf("k.Cancel"), 1u);
        EXPECT_LT(countOf(c.hTrans != nullptr ? "k.TranSig" : "k.Press"), 10u)
            << "polled on after the dialog";
        EXPECT_LT(p.ms, 2000);
    }
}

// The PIN the key asked for makes it wait for its button: the PIN dialog's
// own wait polls beside the first one; the key's PIN request there shows no
// second dialog (one is open), and both waits end.
TEST_F(Poll, AWaitInsideThePinDialogShowsNoSecondOne)
{
    S().verifyResults = {TQ_ERROR_WAIT_BUTTON};
    S().transaction = {{TQ_ERROR_TRANS_NEED_PIN, ""}, {TQ_ERROR_TRANS_NEED_PIN, ""},
                       {TQ_ERROR_TRANS_NEED_PIN, ""}, {TQ_ERROR_TRANS_NEED_PIN, ""},
                       {TQ_ERROR_TRANS_NEED_PIN, ""}, {0, "signature"}};
    S().press = {{TQ_ERROR_TRANS_NEED_PIN, ""}, {0, ""}};
    confirm({{"123456"}, {"123456"}});
    const PollResult p = pollOnWorker(kTrans, 64);
    EXPECT_EQ(p.rc, 0u);
    EXPECT_EQ(p.out, "signature");
    EXPECT_EQ(countOf("ui.VerifyPin"), 1u);
    EXPECT_EQ(countOf("ui.Wait 0 1 260"), 1u);
    EXPECT_EQ(countOf("k.Press"), 2u);
    EXPECT_TRUE(called("k.WriteShm 123456"));
}

// The poll on the application's own thread cannot show the dialog (it would
// run only after the poll): none, the poll goes on.
TEST_F(Poll, OnTheApplicationsThreadThePollGoesOnWithoutADialog)
{
    S().press = {{TQ_ERROR_TRANS_NEED_PIN, ""}, {0, ""}};
    confirm({{"123456"}});
    unsigned long length = 0;
    EXPECT_EQ(CALLBACK_WaitKeyPressEvent(kDev, nullptr, nullptr, nullptr, &length), 0u);
    QCoreApplication::processEvents();
    EXPECT_EQ(countOf("ui.VerifyPin"), 0u);
}

// A dialog whose turn never came (the application's thread was blocked for
// the whole wait) is dropped, not shown after the wait and not waited for.
TEST_F(Poll, ADialogWhoseTurnNeverCameIsDropped)
{
    S().press = {{TQ_ERROR_TRANS_NEED_PIN, ""}, {TQ_ERROR_WAIT_BUTTON, ""}, {0, ""}};
    confirm({{"123456"}});
    const PollResult p = pollOnWorker(nullptr, 16, false);
    EXPECT_EQ(p.rc, 0u);
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(countOf("ui.VerifyPin"), 0u);
    // The next wait shows its dialog again.
    flowtest::script();
    S().press = {{TQ_ERROR_TRANS_NEED_PIN, ""}, {TQ_ERROR_WAIT_BUTTON, ""}, {0, ""}};
    confirm({{"123456"}});
    EXPECT_EQ(pollOnWorker(nullptr, 16).rc, 0u);
    EXPECT_EQ(countOf("ui.VerifyPin 1 1"), 1u);
}

// Through the press-the-key window of a PIN callback: the callback's wait.
TEST_F(Poll, APinCallbacksWaitRunsThePoll)
{
    S().verifyResults = {TQ_ERROR_WAIT_BUTTON};
    S().press = {{TQ_ERROR_TRANS_NEED_PIN, ""}, {0, ""}};
    confirm({{"123456"}});
    EXPECT_EQ(TQUIEx_VerifyPin(kDev, 1), 0u);
    EXPECT_TRUE(called("ui.Wait 0 1 260"));
    EXPECT_EQ(countOf("k.Press"), 2u);
}

TEST_F(Probe, NoApplicationNoDialog)
{
    start("");
    tqscript::state().press = {
        {TQ_ERROR_TRANS_NEED_PIN, ""}, {TQ_ERROR_TRANS_NEED_PIN, ""}, {0, ""}};
    confirm({{"123456"}});
    const PollResult p = pollOnWorker(nullptr, 16, false);
    EXPECT_EQ(p.rc, 0u);
    EXPECT_EQ(countOf("k.Press"), 3u);
    EXPECT_EQ(countOf("ui.VerifyPin"), 0u);
    EXPECT_EQ(QCoreApplication::instance(), nullptr);
}

TEST_F(Poll, WithoutAnApplicationThePollGoesOn)
{
    EXPECT_EQ(flowtest::runProbe("Probe.NoApplicationNoDialog", {"QT_QPA_PLATFORM=offscreen"}), 0);
}
