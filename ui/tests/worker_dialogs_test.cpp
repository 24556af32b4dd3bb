// The windows that run a caller's long callback on a worker (button wait,
// key-pair and transaction-data progress), compiled for a test root of their
// own (offscreen) with their pauses made short: fake callbacks that the test
// releases, the countdown tick by tick, the bars step by step, the results,
// the keys and close requests they ignore, and the entry points returning
// only after their workers have ended.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <QDesktopWidget>
#include <QDialog>
#include <QElapsedTimer>
#include <QLabel>
#include <QMovie>
#include <QProgressBar>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include "DialogTiming.h"
#include "DialogTimingGuard.h"
#include "Dialog_Gen_Keypair.h"
#include "Dialog_Transdata_Progress.h"
#include "Dialog_Wait_Keyevent.h"
#include "TestFiles.h"
#include "TsCatalog.h"
#include "UIContext.h"
#include "UiTestSupport.h"
#include "tq_paths.h"

namespace
{
// The UTF-8 byte order mark, put in front of the ini texts that the suite setup and the language
// test write.
const std::string kBom = "\xEF\xBB\xBF";

// Filled once in SetUpTestSuite and only read afterwards, so en() gives real texts only inside a
// running test, not in static initialisers.
tqtest::TsCatalog g_english;

// Looks up the expected English text. A missing entry comes back as its key, for example "(no
// Form)", so a failed comparison names the absent entry and no null pointer is followed.
QString en(const char* context, const char* key)
{
    const tqtest::TsMessage* m = g_english.find(context, key);
    return m ? m->translation : QString("(no %1)").arg(key);
}

// Compares the calling thread with the one qApp lives in. The fake callbacks call this themselves
// and store the answer, because the test can only look at it later from the GUI thread.
bool onGuiThread()
{
    return QThread::currentThread() == qApp->thread();
}

using tqtest::Timing;

// Counts the window's workers and those that have finished.
void countWorkers(QWidget* window, std::atomic<int>* ended, int* workers)
{
    // Only direct children count as the window's workers. Call this while the workers are still
    // held back: a thread that has already finished emits no further signal and would be missed in
    // ended.
    const QList<QThread*> threads =
        window->findChildren<QThread*>(QString(), Qt::FindDirectChildrenOnly);
    *workers = threads.size();
    // The direct connection runs the counter on the finishing thread itself, so it needs no event
    // loop and is not lost when the window goes away. That is also why ended is atomic, and it
    // must outlive the threads.
    for (QThread* thread : threads)
        QObject::connect(
            thread, &QThread::finished, thread, [ended] { ++*ended; }, Qt::DirectConnection);
}

// Runs on the worker right after its close request is queued: the window
// may close meanwhile, while the worker is still running.
std::function<void()> lingerOnWorker(std::atomic<bool>* through)
{
    // Only the pointer is captured, so the flag must live until the worker has run through this
    // function.
    return [through]
    {
        // The flag is set after the pause, not before. An entry point that returned without
        // waiting for its worker would therefore be caught with the flag still false.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        *through = true;
    };
}

// Records every value the window's progress bar takes once it is shown.
struct BarRecorder
{
    // Filled from valueChanged, which QProgressBar emits only for a real change, so setting the
    // same value twice leaves one entry.
    std::vector<int> values;
    // Both stay at -1 when the window has no bar of the expected name, which makes the later
    // checks on them fail.
    int initial = -1, maximum = -1;
    // Becomes null when the window destroys its bar, so a test can check it before reading the
    // current value.
    QPointer<QProgressBar> bar;

    // Call this from a show hook, before the first step. The starting value is read before the
    // signal is connected, so it is kept in initial and does not appear in values.
    void attach(QWidget* window)
    {
        bar = window->findChild<QProgressBar*>("progressBar");
        if (bar == nullptr)
            return;
        initial = bar->value();
        maximum = bar->maximum();
        // The lambda holds this and has no context object. The recorder must therefore stay at its
        // address and outlive the bar, which is why the tests declare it before they open the
        // window.
        QObject::connect(bar, &QProgressBar::valueChanged, [this](int v) { values.push_back(v); });
    }
};

// Files and context are set up once for the whole suite and shared by its tests. A test that
// removes or rewrites one of these files must put it back before it ends.
class WorkerDialogs : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        tqtest::writeFile(TQ_PATH_CONFIG_FILE,
                          kBom + "[TQTokenInfo]\nCSPName = TQ UI Root\n[PIN]\nMaxPinLen = 8\n");
        tqtest::placeRootRuntime(TQ_UTIL_LIBRARY, TQ_QM_DIR);
        placeAnimation();
        g_english = tqtest::readTsFile(std::string(TQ_TS_DIR) + "/1033.ts");
        ASSERT_EQ(tqui::initContext(), 1u);
    }
    static void TearDownTestSuite() { tqui::freeContext(); }

    // Separate from the suite setup so that the test that deletes the animation can restore it for
    // the tests after it.
    static void placeAnimation()
    {
        tqtest::writeFile(TQ_PATH_WAITKEY_GIF, tqtest::readFile(TQ_WAITKEY_SOURCE));
    }

    // Built anew with the fixture object of each test. The tests that change tqui::g_dialogTiming
    // do not write the old values back themselves.
    Timing timing;
};

// --- Button wait -------------------------------------------------------------

struct WaitCall
{
    // Holds the worker inside the callback until the test releases it, and carries the result code
    // that the callback then returns.
    tqtest::Gate gate;
    // Atomic because a show hook polls it on the GUI thread while the worker sets it. The plain
    // fields are checked only after the entry point has returned.
    std::atomic<bool> returned{false};
    int calls = 0;
    // Starts as the opposite of what runWait expects, so a callback that never ran cannot pass the
    // check.
    bool onGui = true;
    void* hDev = nullptr;
    void* hTrans = nullptr;
    // A non-null start value: runWait expects null here, and that proves something only if the
    // callback stored it.
    dialog_resource* res = reinterpret_cast<dialog_resource*>(1);
    unsigned char* out = nullptr;
    unsigned long* outLen = nullptr;
};
// The callback signature has no parameter for test data, so the fake finds its record through this
// pointer. runWait sets it before it opens the window.
WaitCall* g_wait = nullptr;

// As the flows' poll: blocks until the key answers (the test's release) and
// leaves the key's answer in the output.
unsigned long fakeWait(void* hDev, void* hTrans, dialog_resource* res, unsigned char* out,
                       unsigned long* outLen)
{
    WaitCall& c = *g_wait;
    ++c.calls;
    c.onGui = onGuiThread();
    c.hDev = hDev;
    c.hTrans = hTrans;
    c.res = res;
    c.out = out;
    c.outLen = outLen;
    // Everything above is recorded before the block, and the output is written after it, as with a
    // key that answers late.
    const unsigned long result = c.gate.wait();
    if (out != nullptr && outLen != nullptr)
    {
        // A marker that runWait looks for. It clears this byte before the call, so a value left by
        // an earlier test cannot be taken for a new answer.
        out[0] = 0x5A;
        *outLen = 1;
    }
    // Set last, so whoever sees true knows that the output has been written too.
    c.returned = true;
    return result;
}

// Builds the text that the window should show for a count. The dots follow the remainder by three:
// 15 gives five dots, 14 gives one, 13 gives three, and the final 1 gives three.
QString countdownText(unsigned long count)
{
    static const char* const kDots[3] = {".....", "...", "."};
    return en("QObject", "d_wait_event_count_begin") + QString(" %1 ").arg(count) +
           en("QObject", "d_wait_event_count_end") + kDots[count % 3];
}

// Returns null when the window has no label of that name. Most callers use the result directly, so
// the names must match the form's object names exactly.
QLabel* label(QWidget* w, const char* name)
{
    return w->findChild<QLabel*>(name);
}

// Takes the first timer that is a direct child of the window, so it relies on the countdown being
// the only such timer.
QTimer* countdownTimer(QWidget* w)
{
    return w->findChild<QTimer*>(QString(), Qt::FindDirectChildrenOnly);
}

// Calls the slot by name through the meta-object, at once and on this thread, so the label can be
// checked on the next line without running the event loop.
void tick(QWidget* w)
{
    QMetaObject::invokeMethod(w, "slot_timerDone", Qt::DirectConnection);
}

// Opens the window and blocks until it closes. The test must register its onNextModal step first,
// because that step is what releases the gate.
unsigned long runWait(WaitCall& call, unsigned long seconds, short topMost)
{
    g_wait = &call;
    static unsigned char device, transaction;
    // Static storage gives the arguments fixed addresses, which the checks below compare to show
    // that the pointers were passed through unchanged.
    static unsigned char out[8];
    static unsigned long outLen = sizeof out;
    // The static initialiser runs only once, and the fake callback leaves 1 here, so the size is
    // set again for every call.
    outLen = sizeof out;
    out[0] = 0;
    tqtest::Watchdog watchdog;
    const unsigned long result =
        tqui::waitKeyPressEvent(fakeWait, &device, &transaction, seconds, out, &outLen, topMost);
    // The callback got the arguments as they were given, and no record.
    EXPECT_EQ(call.calls, 1);
    EXPECT_FALSE(call.onGui);
    EXPECT_EQ(call.hDev, &device);
    EXPECT_EQ(call.hTrans, &transaction);
    EXPECT_EQ(call.res, nullptr);
    EXPECT_EQ(call.out, out);
    EXPECT_EQ(call.outLen, &outLen);
    EXPECT_EQ(out[0], 0x5A);
    EXPECT_EQ(outLen, 1u);
    EXPECT_FALSE(call.gate.timedOut());
    return result;
}

TEST_F(WorkerDialogs, ButtonWaitCountsDownTickByTick)
{
    WaitCall call;
    tqtest::onNextModal(
        [&](QWidget* w)
        {
            EXPECT_STREQ(w->metaObject()->className(), "Dialog_Wait_Keyevent");
            const QRect desktop = QApplication::desktop()->geometry();
            // Offsets from the middle of the desktop: on 1920 by 1080 the window is expected at
            // 960 + 180 = 1140 and 540 - 250 = 290.
            EXPECT_EQ(w->pos(), QPoint(desktop.width() / 2 + 180, desktop.height() / 2 - 250));
            EXPECT_EQ(w->windowFlags() & (Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
                      Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
            EXPECT_EQ(w->size(), QSize(364, 364));
            EXPECT_EQ(w->windowTitle(), en("Dialog_Wait_Keyevent", "Form"));
            EXPECT_EQ(label(w, "label_Info")->text(),
                      en("Dialog_Wait_Keyevent", "d_wait_key_event"));
            // Both labels are empty until the first tick, so the count is not visible as soon as
            // the window opens.
            EXPECT_TRUE(label(w, "label_TImeOut")->text().isEmpty());
            EXPECT_TRUE(label(w, "label_OkInfo")->text().isEmpty());
            QMovie* movie = label(w, "label_gif")->movie();
            ASSERT_NE(movie, nullptr);
            EXPECT_EQ(movie->state(), QMovie::Running);
            EXPECT_GT(movie->frameCount(), 1);

            QTimer* timer = countdownTimer(w);
            ASSERT_NE(timer, nullptr);
            EXPECT_TRUE(timer->isActive());
            EXPECT_EQ(timer->interval(), 1000);
            // The ticks, one by one, from the test.
            timer->stop();
            // Each tick shows the count before lowering it: the first of the 15 ticks shows 15 and
            // the last shows 1. The loop ends at zero, before the unsigned count could wrap.
            for (unsigned long count = 15; count >= 1; --count)
            {
                tick(w);
                EXPECT_EQ(label(w, "label_TImeOut")->text(), countdownText(count)) << count;
            }
            // Started again so that the inactive timer below proves that the tick stopped it, not
            // the test.
            timer->start();
            tick(w);  // the count is spent: the countdown stops, the text stays
            EXPECT_FALSE(timer->isActive());
            EXPECT_EQ(label(w, "label_TImeOut")->text(), countdownText(1));
            EXPECT_TRUE(w->isVisible());
            call.gate.release(0);
        });
    EXPECT_EQ(runWait(call, 15, 1), 0u);
}

TEST_F(WorkerDialogs, ButtonWaitWithoutTopMostKeepsItsDialogFlags)
{
    WaitCall call;
    tqtest::onNextModal(
        [&](QWidget* w)
        {
            EXPECT_FALSE(w->windowFlags() & Qt::WindowStaysOnTopHint);
            EXPECT_FALSE(w->windowFlags() & Qt::FramelessWindowHint);
            // The mask strips the hint flags and leaves the window type alone, which must still be
            // a plain dialog.
            EXPECT_EQ(w->windowFlags() & Qt::WindowType_Mask, Qt::Dialog);
            call.gate.release(0x10000502);
        });
    EXPECT_EQ(runWait(call, 15, 0), 0x10000502u);
}

TEST_F(WorkerDialogs, ButtonWaitCountdownEndsWithoutEndingTheWait)
{
    struct Case
    {
        // The length handed to the window. With 0 the label is never written, so the expected last
        // text is a null string, which compares equal to an empty one.
        unsigned long seconds;
        unsigned long result;
        QString lastText;
    };
    const Case cases[] = {
        {0, 0x10000502, QString()},  // no countdown: the first tick stops it
        {3, 0, countdownText(1)},    // expired, then the press
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.seconds);
        // With 5 ms ticks the three-second case needs four ticks, showing 3, 2 and 1 and then
        // stopping, or about 20 ms.
        tqui::g_dialogTiming.countdownTickMs = 5;
        WaitCall call;
        tqtest::onNextModal(
            [&](QWidget* w)
            {
                QTimer* timer = countdownTimer(w);
                // qWaitFor keeps processing events while it waits, and without that the timer
                // could not fire here.
                EXPECT_TRUE(QTest::qWaitFor([timer] { return !timer->isActive(); }, 5000));
                EXPECT_EQ(label(w, "label_TImeOut")->text(), c.lastText);
                // No time-out of its own: still open after more ticks' time.
                QTest::qWait(30);
                EXPECT_TRUE(w->isVisible());
                call.gate.release(c.result);
            });
        EXPECT_EQ(runWait(call, c.seconds, 1), c.result);
    }
}

TEST_F(WorkerDialogs, ButtonWaitEndsAtOnceWhenTheKeyGivesUp)
{
    WaitCall call;
    QElapsedTimer clock;
    tqtest::onNextModal(
        [&](QWidget* w)
        {
            EXPECT_TRUE(countdownTimer(w)->isActive());
            // Started just before the release, so the time measured covers the closing and not the
            // opening of the window.
            clock.start();
            call.gate.release(0x10000505);
        });
    EXPECT_EQ(runWait(call, 15, 1), 0x10000505u);
    // Closed before the countdown's first tick.
    EXPECT_LT(clock.elapsed(), 1000);
}

TEST_F(WorkerDialogs, ButtonWaitIgnoresEscapeReturnAndClose)
{
    WaitCall call;
    tqtest::onNextModal(
        [&](QWidget* w)
        {
            QTest::keyClick(w, Qt::Key_Escape);
            QTest::keyClick(w, Qt::Key_Return);
            QTest::keyClick(w, Qt::Key_Enter);
            // close() returns false when the window ignores the close event.
            EXPECT_FALSE(w->close());
            // Gives a close that was merely queued by the keys time to take effect before the
            // window is checked.
            QTest::qWait(20);
            EXPECT_TRUE(w->isVisible());
            call.gate.release(0x10000412);
        });
    EXPECT_EQ(runWait(call, 15, 1), 0x10000412u);
}

TEST_F(WorkerDialogs, ButtonWaitWithoutTheAnimationFile)
{
    // The file is shared by the suite, so placeAnimation() at the end of this test has to bring it
    // back.
    unlink(TQ_PATH_WAITKEY_GIF);
    WaitCall call;
    tqtest::onNextModal(
        [&](QWidget* w)
        {
            EXPECT_EQ(label(w, "label_gif")->movie(), nullptr);
            EXPECT_TRUE(label(w, "label_gif")->text().isEmpty());
            EXPECT_TRUE(countdownTimer(w)->isActive());
            call.gate.release(0);
        });
    EXPECT_EQ(runWait(call, 15, 1), 0u);
    placeAnimation();
}

TEST_F(WorkerDialogs, ButtonWaitWhoseCallbackReturnedBeforeExecClosesAtOnce)
{
    WaitCall call;
    // Released before the window exists, so the callback does not block at all and its close
    // request can come before the modal loop.
    call.gate.release(0x1234);
    bool returnedFirst = false;
    // Inside show(), before the modal loop runs: hold the GUI thread until
    // the callback is done, so that its close waits in the queue.
    tqtest::ShowHook hook("Dialog_Wait_Keyevent",
                          [&](QWidget*)
                          {
                              // Waits for at most 5000 steps of about 1 ms. It sleeps instead of
                              // processing events, since handling the queued close here would
                              // defeat the test. If the callback is late, returnedFirst stays
                              // false and the test fails.
                              for (int i = 0; i < 5000 && !call.returned; ++i)
                                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
                              returnedFirst = call.returned;
                          });
    QTimer::singleShot(5000,
                       [&]
                       {
                           if (hook.window())
                               static_cast<QDialog*>(hook.window())->done(0);
                       });
    EXPECT_EQ(runWait(call, 15, 1), 0x1234u);
    EXPECT_TRUE(returnedFirst);
}

TEST_F(WorkerDialogs, EveryEntryReturnsOnlyAfterItsWorkersEnded)
{
    // Each case makes its worker linger after it asked for the close (Qt
    // aborts the process when a running QThread is destroyed).
    struct Case
    {
        const char* className;
        // The number of threads expected as direct children of the window; all of them must have
        // ended when run returns.
        int workers;
        // Hooks the slow function onto the signal with which the worker asks for the close. The
        // direct connection makes the pause happen on the emitting worker, not on the GUI thread.
        std::function<void(QWidget*, std::atomic<bool>*)> linger;
        std::function<unsigned long()> run;
    };
    // Static because the callbacks are passed as lambdas without captures, which cannot reach a
    // local gate. It is pointed at a new gate for each case.
    static tqtest::Gate* gate = nullptr;
    const Case cases[] = {
        {"Dialog_Wait_Keyevent", 1,
         [](QWidget* w, std::atomic<bool>* through)
         {
             QObject::connect(static_cast<Dialog_Wait_Keyevent*>(w),
                              &Dialog_Wait_Keyevent::signal_closeDialog, w, lingerOnWorker(through),
                              Qt::DirectConnection);
         },
         []
         {
             return tqui::waitKeyPressEvent([](void*, void*, dialog_resource*, unsigned char*,
                                               unsigned long*) { return gate->wait(); },
                                            nullptr, nullptr, 15, nullptr, nullptr, 1);
         }},
        {"Dialog_Gen_Keypair", 2,
         [](QWidget* w, std::atomic<bool>* through)
         {
             QObject::connect(static_cast<Dialog_Gen_Keypair*>(w), &Dialog_Gen_Keypair::finish, w,
                              lingerOnWorker(through), Qt::DirectConnection);
         },
         []
         {
             return tqui::genKeyPairProgress([](void*, unsigned long, unsigned long, unsigned long,
                                                short, void**) { return gate->wait(); },
                                             nullptr, 1, 1024, 1, 1, nullptr);
         }},
        {"Dialog_Transdata_Progress", 1,
         [](QWidget* w, std::atomic<bool>* through)
         {
             // Here the signal belongs to the thread object and not to the window, so the worker
             // has to be found first.
             auto* worker = w->findChild<TransDataProgressThread*>();
             ASSERT_NE(worker, nullptr);
             QObject::connect(worker, &TransDataProgressThread::ok, w, lingerOnWorker(through),
                              Qt::DirectConnection);
         },
         []
         {
             return tqui::waitTransDataEvent([](void*, dialog_resource*, unsigned char*,
                                                unsigned long) { return gate->wait(); },
                                             nullptr, nullptr, 0);
         }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.className);
        tqtest::Gate thisGate;
        gate = &thisGate;
        std::atomic<int> ended{0};
        std::atomic<bool> through{false};
        int workers = 0;
        // The hook connects the counters and the pause while the window is being shown. The gate
        // opens only later, in the modal step, so no worker can finish unobserved.
        tqtest::ShowHook hook(c.className,
                              [&](QWidget* w)
                              {
                                  countWorkers(w, &ended, &workers);
                                  c.linger(w, &through);
                              });
        tqtest::onNextModal([&](QWidget*) { thisGate.release(0); });
        tqtest::Watchdog watchdog;
        EXPECT_EQ(c.run(), 0u);
        // True only if the entry point waited through the worker's 150 ms pause.
        EXPECT_TRUE(through.load());
        EXPECT_EQ(workers, c.workers);
        EXPECT_EQ(ended.load(), c.workers);
        EXPECT_FALSE(thisGate.timedOut());
    }
}

TEST_F(WorkerDialogs, NullCallbacksAndForeignThreadsShowNothing)
{
    // Compared again at the end, to show that the refused calls left no top-level window behind.
    const int before = QApplication::topLevelWidgets().size();
    EXPECT_EQ(tqui::waitKeyPressEvent(nullptr, nullptr, nullptr, 15, nullptr, nullptr, 1),
              TQ_ERROR_INVALID_ARG);
    EXPECT_EQ(tqui::genKeyPairProgress(nullptr, nullptr, 1, 2048, 1, 1, nullptr),
              TQ_ERROR_INVALID_ARG);
    EXPECT_EQ(tqui::waitTransDataEvent(nullptr, nullptr, nullptr, 0), TQ_ERROR_INVALID_ARG);
    std::atomic<int> called{0};
    // Lets the lambdas below count their calls although they capture nothing.
    static std::atomic<int>* calledPtr = nullptr;
    calledPtr = &called;
    unsigned long results[3] = {0, 0, 0};
    // Valid callbacks are used here, so the calling thread is the only reason left for refusing
    // the calls.
    std::thread worker(
        [&]
        {
            results[0] = tqui::waitKeyPressEvent(
                [](void*, void*, dialog_resource*, unsigned char*, unsigned long*)
                {
                    ++*calledPtr;
                    return 0ul;
                },
                nullptr, nullptr, 15, nullptr, nullptr, 1);
            results[1] = tqui::genKeyPairProgress(
                [](void*, unsigned long, unsigned long, unsigned long, short, void**)
                {
                    ++*calledPtr;
                    return 0ul;
                },
                nullptr, 1, 256, 1, 1, nullptr);
            results[2] = tqui::waitTransDataEvent(
                [](void*, dialog_resource*, unsigned char*, unsigned long)
                {
                    ++*calledPtr;
                    return 0ul;
                },
                nullptr, nullptr, 0);
        });
    // After the join the plain results array can be read without further locking.
    worker.join();
    for (unsigned long r : results)
        EXPECT_EQ(r, TQ_ERROR_INVALID_ARG);
    EXPECT_EQ(called.load(), 0);
    EXPECT_EQ(QApplication::topLevelWidgets().size(), before);
}

// --- Key-pair progress -------------------------------------------------------

struct GenCall
{
    // Works like the gate in WaitCall. The other fields start at values that differ from what
    // runGen expects, so a callback that never ran is noticed.
    tqtest::Gate gate;
    bool onGui = true;
    void* hDev = nullptr;
    unsigned long alg = 0, bits = 0, keySpec = 0;
    short flag = 0;
    void** phKey = nullptr;
};
GenCall* g_gen = nullptr;
// Only its address matters: it stands for the new key handle, and its content is not read.
unsigned char g_newKey;

unsigned long fakeGen(void* hDev, unsigned long alg, unsigned long bits, unsigned long keySpec,
                      short flag, void** phKey)
{
    GenCall& c = *g_gen;
    c.onGui = onGuiThread();
    c.hDev = hDev;
    c.alg = alg;
    c.bits = bits;
    c.keySpec = keySpec;
    c.flag = flag;
    c.phKey = phKey;
    const unsigned long result = c.gate.wait();
    *phKey = &g_newKey;
    // The handle is written whatever the result is, so the tests can check that it reaches the
    // caller even with a failure code.
    return result;
}

// Blocks like runWait and needs the closing step registered, or the gate released, beforehand. The
// argument values differ from each other, apart from the pointers' types, so that swapped numbers
// show up in the checks.
unsigned long runGen(GenCall& call, unsigned long bits, void** phKey)
{
    g_gen = &call;
    static unsigned char device;
    tqtest::Watchdog watchdog;
    const unsigned long result =
        tqui::genKeyPairProgress(fakeGen, &device, 0x00000203, bits, 2, 1, phKey);
    EXPECT_FALSE(call.onGui);
    EXPECT_EQ(call.hDev, &device);
    EXPECT_EQ(call.alg, 0x00000203u);
    EXPECT_EQ(call.bits, bits);
    EXPECT_EQ(call.keySpec, 2u);
    EXPECT_EQ(call.flag, 1);
    EXPECT_EQ(call.phKey, phKey);
    EXPECT_FALSE(call.gate.timedOut());
    return result;
}

TEST_F(WorkerDialogs, KeyPairBarClimbsByKeyLengthToItsCap)
{
    struct Case
    {
        unsigned long bits;
        // The cap lies one step below the bar's maximum of 2000: for 2048 bits 2000 - 25 = 1975,
        // for 256 bits 2000 - 200 = 1800.
        int step, cap;
        unsigned long result;  // the callback's, also a failure
    };
    const Case cases[] = {
        {2048, 25, 1975, 0},
        {256, 200, 1800, 0x10000403},
        {1024, 100, 1900, 0},
        {4096, 100, 1900, 0x10000001},
    };
    // The longest climb has 1975 / 25 = 79 steps, so at 2 ms each it ends far inside the
    // five-second wait below.
    tqui::g_dialogTiming.progressStepMs = 2;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.bits);
        GenCall call;
        BarRecorder bar;
        tqtest::ShowHook hook("Dialog_Gen_Keypair", [&](QWidget* w) { bar.attach(w); });
        tqtest::onNextModal(
            [&](QWidget* w)
            {
                EXPECT_EQ(w->size(), QSize(315, 85));
                EXPECT_EQ(w->windowTitle(), en("Dialog_Gen_Keypair", "Form"));
                EXPECT_EQ(label(w, "label")->text(), en("Dialog_Gen_Keypair", "d_gen_key_pair"));
                // Waits for the cap before releasing the gate. An earlier release would cut the
                // climb short and the list of values would be incomplete.
                EXPECT_TRUE(QTest::qWaitFor(
                    [&] { return !bar.values.empty() && bar.values.back() == c.cap; }, 5000));
                // Escape and close requests change nothing while it runs.
                QTest::keyClick(w, Qt::Key_Escape);
                EXPECT_FALSE(w->close());
                // Many more steps' time: the bar stays at its cap.
                QTest::qWait(60);
                EXPECT_TRUE(w->isVisible());
                call.gate.release(c.result);
            });
        void* key = nullptr;
        EXPECT_EQ(runGen(call, c.bits, &key), c.result);
        EXPECT_EQ(key, &g_newKey);
        // The climb does not build on this starting value: for 2048 bits the first recorded value
        // is 25, not 49.
        EXPECT_EQ(bar.initial, 24);
        EXPECT_EQ(bar.maximum, 2000);
        // The whole list is compared, so a skipped step, a step beyond the cap or a final jump to
        // 2000 would all fail. For 256 bits it is 200, 400 and so on up to 1800, nine values.
        std::vector<int> want;
        for (int v = c.step; v <= c.cap; v += c.step)
            want.push_back(v);
        EXPECT_EQ(bar.values, want);
    }
}

TEST_F(WorkerDialogs, KeyPairMadeBeforeTheFirstWaitShowsOneStepAndClosesAtOnce)
{
    // A step far longer than the test: only the end of the generation ends the wait.
    tqui::g_dialogTiming.progressStepMs = 60000;
    GenCall call;
    // The generation has its answer before the window opens, so this test needs no modal step to
    // release it.
    call.gate.release(0);
    BarRecorder bar;
    tqtest::ShowHook hook("Dialog_Gen_Keypair", [&](QWidget* w) { bar.attach(w); });
    QElapsedTimer clock;
    clock.start();
    void* key = nullptr;
    EXPECT_EQ(runGen(call, 256, &key), 0u);
    // Far below the 60-second step, so a window that sat out the full step could not pass.
    EXPECT_LT(clock.elapsed(), 5000);
    EXPECT_EQ(bar.values, std::vector<int>{200});
}

// --- Transaction-data progress -----------------------------------------------

struct TransCall
{
    tqtest::Gate gate;
    bool onGui = true;
    void* hKey = nullptr;
    dialog_resource* res = nullptr;
    // The window pointer as the worker found it in the record. It is compared later only as an
    // address, since the window is gone by then.
    void* dialogSeen = nullptr;
    unsigned char* data = nullptr;
    unsigned long len = 0;
    // Values that the fake posts to the window, in this order, before it blocks. When empty, the
    // bar gets no progress event.
    std::vector<qint32> positions;
};
TransCall* g_trans = nullptr;

unsigned long fakeTrans(void* hKey, dialog_resource* res, unsigned char* data, unsigned long len)
{
    TransCall& c = *g_trans;
    c.onGui = onGuiThread();
    c.hKey = hKey;
    c.res = res;
    c.data = data;
    c.len = len;
    // Copied during the call, so the test does not have to look into the record after the entry
    // point has returned.
    c.dialogSeen = res ? res->pDialog : nullptr;
    if (c.dialogSeen != nullptr)
    {
        auto* dialog = static_cast<QObject*>(c.dialogSeen);
        // postEvent may be called from any thread and takes ownership of the event. The events
        // reach the window on the GUI thread, in the order in which they were posted.
        for (qint32 p : c.positions)
            QCoreApplication::postEvent(dialog, new TQUIProgressEvent(p));
        // Another user type moves nothing.
        QCoreApplication::postEvent(dialog, new QEvent(static_cast<QEvent::Type>(1101)));
    }
    return c.gate.wait();
}

unsigned long runTrans(TransCall& call)
{
    g_trans = &call;
    static unsigned char key;
    static unsigned char data[300] = {1, 2, 3};
    tqtest::Watchdog watchdog;
    const unsigned long result = tqui::waitTransDataEvent(fakeTrans, &key, data, sizeof data);
    EXPECT_FALSE(call.onGui);
    EXPECT_EQ(call.hKey, &key);
    // Unlike the button wait, which passes null, this entry point gives its callback a record to
    // find the window by.
    EXPECT_NE(call.res, nullptr);
    EXPECT_EQ(call.data, data);
    EXPECT_EQ(call.len, sizeof data);
    EXPECT_FALSE(call.gate.timedOut());
    return result;
}

TEST_F(WorkerDialogs, TransferBarMovesOnlyByItsProgressEvents)
{
    TransCall call;
    // Of these only 500 and 1999 move the bar. 2000 is refused although it is the bar's maximum,
    // and so are -1 and 2500.
    call.positions = {500, 2000, 1999, -1, 2500};
    BarRecorder bar;
    QWidget* shown = nullptr;
    tqtest::ShowHook hook("Dialog_Transdata_Progress",
                          [&](QWidget* w)
                          {
                              shown = w;
                              bar.attach(w);
                          });
    tqtest::onNextModal(
        [&](QWidget* w)
        {
            EXPECT_EQ(w->size(), QSize(356, 100));
            // The translation context is spelt differently from the class name used for the hook
            // above, and each must stay as it is for its lookup to work.
            EXPECT_EQ(w->windowTitle(), en("Dialog_Transdate_Progress", "Form"));
            EXPECT_EQ(label(w, "label_TRANSDATA_INFO")->text(),
                      en("Dialog_Transdate_Progress", "d_trans_data_progress"));
            // The events after 1999 may still be queued at this point; the short wait further down
            // lets them arrive before the window closes.
            EXPECT_TRUE(QTest::qWaitFor([&] { return bar.bar && bar.bar->value() == 1999; }, 5000));
            QTest::keyClick(w, Qt::Key_Escape);
            EXPECT_FALSE(w->close());
            QTest::qWait(20);
            EXPECT_TRUE(w->isVisible());
            call.gate.release(0);
        });
    EXPECT_EQ(runTrans(call), 0u);
    // The record named the window while the callback ran.
    EXPECT_EQ(call.dialogSeen, static_cast<void*>(shown));
    EXPECT_EQ(bar.initial, 24);
    EXPECT_EQ(bar.maximum, 2000);
    EXPECT_EQ(bar.values, (std::vector<int>{500, 1999}));
}

TEST_F(WorkerDialogs, AFailedTransferClosesTheWindowNotAccepted)
{
    // Each non-zero code comes back as the same general failure, whereas the other two windows
    // return the callback's code unchanged.
    for (unsigned long code : {0x10000502ul, 0x10000001ul, 0x10000003ul, 0xFFFFFFFFul})
    {
        SCOPED_TRACE(code);
        TransCall call;
        tqtest::onNextModal([&](QWidget*) { call.gate.release(code); });
        EXPECT_EQ(runTrans(call), TQ_ERROR_FAILED);
    }
}

TEST_F(WorkerDialogs, WorkerDialogsAreUntranslatedWithoutTheirFile)
{
    // The context was already set up with the suite, so this passes only if the language is read
    // again when the window opens.
    tqtest::writeFile(TQ_PATH_LANGUAGE_INI, kBom + "[LanguageDefaultSetting]\nlanguage = 1031\n");
    WaitCall call;
    tqtest::onNextModal(
        [&](QWidget* w)
        {
            EXPECT_EQ(label(w, "label_Info")->text(), "d_wait_key_event");
            EXPECT_EQ(w->windowTitle(), "Form");
            countdownTimer(w)->stop();
            tick(w);
            // The first tick of a two-second wait shows 2, and 2 % 3 selects the single dot.
            EXPECT_EQ(label(w, "label_TImeOut")->text(),
                      "d_wait_event_count_begin 2 d_wait_event_count_end.");
            call.gate.release(0);
        });
    EXPECT_EQ(runWait(call, 2, 1), 0u);
    // The language file is shared, so English is set again for whatever test runs next.
    tqtest::writeFile(TQ_PATH_LANGUAGE_INI, kBom + "[LanguageDefaultSetting]\nlanguage = 1033\n");
}
}  // namespace

// The tests create widgets and compare threads with qApp, so they have to run inside a
// QApplication.
int main(int argc, char** argv)
{
    return tqtest::runInQApplication(argc, argv);
}
