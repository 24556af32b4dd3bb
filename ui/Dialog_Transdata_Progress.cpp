/*
 * Runs the caller's transfer callback on a worker thread while the window shows how far it has
 * got. The constructor prepares the window and starts the worker, which stores the callback's word
 * in m_dwRet and signals the outcome; queued slots then end the window on its own thread.
 * Positions arrive as events in customEvent. The entry function waits for the worker before it
 * reads the result word.
 */
#include "Dialog_Transdata_Progress.h"

#include "DialogEntry.h"
#include "DialogTiming.h"
#include "LanguageHelper.h"
#include "TQGuard.h"
#include "UIContext.h"
#include "ui_Dialog_Transdata_Progress.h"

namespace
{
const int kBarEnd = 2000;
}  // namespace

Dialog_Transdata_Progress::Dialog_Transdata_Progress(PFN_CALLBACK_WaitTransDataEvent callback,
                                                     void* hKey, unsigned char* data,
                                                     unsigned long len)
    : WorkerDialog(nullptr),
      ui(new Ui_Dialog_Transdate_Progress),
      m_callback(callback),
      m_hKey(hKey),
      m_data(data),
      m_len(len),
      m_resource{nullptr},
      m_dwRet(0),
      m_szLanguageFile{0},
      m_thread(nullptr)
{
    ui->setupUi(this);
    ui->progressBar->setRange(0, kBarEnd);
    initDialogLanguage();
    // The worker signals through m_thread, so the pointer is stored and both connections are made
    // before start(). A signal emitted with no connection would be lost and would leave the window
    // open.
    m_thread = new TransDataProgressThread(this, &Dialog_Transdata_Progress::ThreadFuncProgress);
    // Both outcomes: a failed transfer must end the window too.
    connect(m_thread, &TransDataProgressThread::ok, this, &Dialog_Transdata_Progress::ok,
            Qt::QueuedConnection);
    connect(m_thread, &TransDataProgressThread::close, this, &Dialog_Transdata_Progress::close,
            Qt::QueuedConnection);
    m_thread->start();
}

Dialog_Transdata_Progress::~Dialog_Transdata_Progress()
{
    // The worker uses this object's members until it returns, so the wait comes before ui and the
    // rest are destroyed.
    tqui::waitForWorkers(*this);
    delete ui;
}

void Dialog_Transdata_Progress::InitDialog()
{
    ui->progressBar->setRange(0, kBarEnd);
}

void Dialog_Transdata_Progress::initDialogLanguage()
{
    tqui::currentLanguageFile(m_szLanguageFile);
    Language_SetDialogStr(ui, &Ui_Dialog_Transdate_Progress::retranslateUi,
                          static_cast<QDialog*>(this), m_szLanguageFile);
}

// Runs on the worker thread and therefore leaves the widgets alone: the outcome goes out as a
// signal.
void Dialog_Transdata_Progress::ThreadFuncProgress(void* dialog)
{
    auto* self = static_cast<Dialog_Transdata_Progress*>(dialog);
    QThread::msleep(tqui::g_dialogTiming.transferStartMs);
    self->m_resource.pDialog = self;
    self->m_dwRet = TQGuard(
        TQ_ERROR_GENERAL, [self]
        { return self->m_callback(self->m_hKey, &self->m_resource, self->m_data, self->m_len); });
    // The record names the window only while the callback runs.
    self->m_resource.pDialog = nullptr;
    // Only TQ_OK ends the window with 1; every other word ends it with 0 and stays readable in
    // m_dwRet.
    if (self->m_dwRet == TQ_OK)
        emit self->m_thread->ok();
    else
        emit self->m_thread->close();
}

void Dialog_Transdata_Progress::ok()
{
    done(1);
}

void Dialog_Transdata_Progress::close()
{
    done(0);
}

void Dialog_Transdata_Progress::customEvent(QEvent* event)
{
    if (event->type() == static_cast<QEvent::Type>(TQ_UI_PROGRESS_EVENT))
    {
        const qint32 position = static_cast<TQUIProgressEvent*>(event)->position();
        // Positions 0 to 1999 are taken: 500 puts the bar at a quarter, while -1 and 2000 leave it
        // where it was.
        if (position >= 0 && position < kBarEnd)
            ui->progressBar->setValue(position);
    }
    WorkerDialog::customEvent(event);
}

namespace tqui
{
unsigned long waitTransDataEvent(PFN_CALLBACK_WaitTransDataEvent callback, void* hKey,
                                 unsigned char* data, unsigned long len)
{
    return runDialogMadeBy<Dialog_Transdata_Progress>(
        kRule1, callback != nullptr,
        [&] { return new Dialog_Transdata_Progress(callback, hKey, data, len); },
        [](Dialog_Transdata_Progress& dialog) { dialog.InitDialog(); },
        [](Dialog_Transdata_Progress& dialog)
        {
            waitForWorkers(dialog);
            return dialog.resultWord();
        });
}
}  // namespace tqui
