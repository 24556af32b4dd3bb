/*
 * Runs a caller's callback on a worker thread while a modal window counts down. waitKeyPressEvent
 * gives runModal the steps to build, place and finish the dialog; the constructor sets up the
 * timer and starts the worker. Timer ticks change just the label and the counter, so reaching zero
 * does not end the wait. The worker stores the callback's result in m_dwRet and then signals the
 * window to close, and the finishing step waits for the worker before reading that result.
 */
#include "Dialog_Wait_Keyevent.h"

#include <QMovie>
#include <QTimer>

#include "DialogEntry.h"
#include "DialogTiming.h"
#include "LanguageHelper.h"
#include "TQGuard.h"
#include "TQLog.h"
#include "UIContext.h"
#include "WorkerThreads.h"
#include "tq_paths.h"
#include "ui_Dialog_Wait_Keyevent.h"

namespace
{
const unsigned long kLogLevel = 0xF000;

// The dots behind the count, by the count modulo 3.
const char* dotsOf(unsigned long long count)
{
    // Ordered so that the dots grow as the count falls: 5 gives one dot, 4 gives three, 3 gives
    // five, then 2 starts again with one.
    static const char* const kDots[3] = {".....", "...", "."};
    return kDots[count % 3];
}
}  // namespace

Dialog_Wait_Keyevent::Dialog_Wait_Keyevent(PFN_CALLBACK_WaitKeyPressEvent callback, void* hDev,
                                           void* hTrans, unsigned long seconds, unsigned char* out,
                                           unsigned long* outLen)
    : WorkerDialog(nullptr),
      m_callback(callback),
      m_hDev(hDev),
      m_hTrans(hTrans),
      m_time_Interval(seconds),
      m_out(out),
      m_outLen(outLen),
      m_dwRet(0),
      ui(new Ui_Dialog_Wait_Keyevent),
      m_pTimer(nullptr),
      m_szLanguageFile{0},
      m_movie(nullptr)
{
    ui->setupUi(this);

    // No animation file: the window goes on without one.
    m_movie = new QMovie(QString::fromLocal8Bit(TQ_PATH_WAITKEY_GIF), QByteArray(), this);
    if (m_movie->isValid())
    {
        ui->label_gif->setMovie(m_movie);
        m_movie->start();
    }

    // Emitted on the worker, so delivered queued on this window's thread.
    connect(this, &Dialog_Wait_Keyevent::signal_closeDialog, this,
            &Dialog_Wait_Keyevent::slot_closeDialog);

    initDialogLanguage();

    // The dialog is the parent of the timer, as of the movie, so Qt deletes both with it. The
    // worker starts after the signal is connected: a callback that returned at once could
    // otherwise emit before anything listens.
    m_pTimer = new QTimer(this);
    connect(m_pTimer, &QTimer::timeout, this, &Dialog_Wait_Keyevent::slot_timerDone);
    m_pTimer->start(tqui::g_dialogTiming.countdownTickMs);

    (new WaitKeyEventThread(this, &Dialog_Wait_Keyevent::threadGetDeviceBtnStatus))->start();
}

Dialog_Wait_Keyevent::~Dialog_Wait_Keyevent()
{
    // The worker holds a raw pointer to this dialog and uses its members, so it must have ended
    // before they go.
    tqui::waitForWorkers(*this);
    delete ui;
}

void Dialog_Wait_Keyevent::initDialogLanguage()
{
    tqui::currentLanguageFile(m_szLanguageFile);
    Language_SetDialogStr(ui, &Ui_Dialog_Wait_Keyevent::retranslateUi, static_cast<QDialog*>(this),
                          m_szLanguageFile);
}

void Dialog_Wait_Keyevent::slot_timerDone()
{
    // Tested before the decrement because the counter is unsigned and would wrap. With 2 seconds,
    // the first tick shows 2, the second shows 1, and the third stops the timer with 1 still on
    // the label.
    if (m_time_Interval == 0)
    {
        m_pTimer->stop();
        TQ_LOG(kLogLevel, "slot_timerDone(): m_pTimer->stop()");
        return;
    }
    TQ_LOG(kLogLevel, "slot_timerDone(): m_time_Interval = %llu", m_time_Interval);
    tqlang::ScopedTranslation translation(m_szLanguageFile);
    const QString text = tqlang::translateKey("d_wait_event_count_begin") +
                         QString::asprintf(" %llu ", m_time_Interval) +
                         tqlang::translateKey("d_wait_event_count_end") +
                         QString::fromLatin1(dotsOf(m_time_Interval));
    ui->label_TImeOut->setText(text);
    --m_time_Interval;
}

void Dialog_Wait_Keyevent::slot_closeDialog(int nResult)
{
    done(nResult);
}

void Dialog_Wait_Keyevent::sendSignal_accecpted()
{
    // 1 is QDialog::Accepted, the code under which waitKeyPressEvent takes the callback's result.
    emit signal_closeDialog(1);
}

void Dialog_Wait_Keyevent::threadGetDeviceBtnStatus(void* dialog)
{
    auto* self = static_cast<Dialog_Wait_Keyevent*>(dialog);
    // The callback gets no record: it must not touch the window.
    self->m_dwRet = TQGuard(TQ_ERROR_GENERAL,
                            [self] {
                                return self->m_callback(self->m_hDev, self->m_hTrans, nullptr,
                                                        self->m_out, self->m_outLen);
                            });
    TQ_LOG(kLogLevel, "threadGetDeviceBtnStatus(): pDlg->m_dwRet = %lu", self->m_dwRet);
    // Sent after m_dwRet is written, since the window can begin to close as soon as the signal is
    // handled.
    self->sendSignal_accecpted();
}

namespace tqui
{
unsigned long waitKeyPressEvent(PFN_CALLBACK_WaitKeyPressEvent callback, void* hDev, void* hTrans,
                                unsigned long seconds, unsigned char* out, unsigned long* outLen,
                                short topMost)
{
    TQ_LOG(kLogLevel, "dlgWaitKeyEvent->exec() is begin.");
    const unsigned long result = runModal<Dialog_Wait_Keyevent>(
        kRule1, callback != nullptr,
        [&] { return new Dialog_Wait_Keyevent(callback, hDev, hTrans, seconds, out, outLen); },
        [&](Dialog_Wait_Keyevent& dialog)
        {
            if (topMost != 0)
            {
                moveFromDesktopCentre(dialog, 180, -250);
                dialog.setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
            }
        },
        [](Dialog_Wait_Keyevent& dialog, int ended)
        {
            TQ_LOG(kLogLevel, "TQUI_WaitKeyPressEvent->exec() is finished.");
            // Had the window ended in some other way, the callback could still be writing to
            // m_dwRet, out and outLen; the wait keeps those writes inside this call.
            waitForWorkers(dialog);
            return ended == QDialog::Accepted ? dialog.resultWord() : kRule1.notAccepted;
        });
    TQ_LOG(kLogLevel, "Leave>>>>>>>TQUI_WaitKeyPressEvent.dwRet %lx", result);
    return result;
}
}  // namespace tqui
