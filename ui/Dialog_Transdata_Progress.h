// The transaction-data progress window: a worker runs the caller's transfer
// callback, which moves the bar by posting progress events to the window its
// record names. A transfer that succeeds closes it accepted, one that fails
// rejected; both are delivered queued.
#ifndef TQ_UI_DIALOG_TRANSDATA_PROGRESS_H
#define TQ_UI_DIALOG_TRANSDATA_PROGRESS_H

#include "PlatformApi.h"
#include "TQUIApi.h"
#include "WorkerThreads.h"

class Ui_Dialog_Transdate_Progress;

class Dialog_Transdata_Progress : public tqui::WorkerDialog
{
    Q_OBJECT
public:
    // Starts the worker; the callback and its arguments are in place first.
    Dialog_Transdata_Progress(PFN_CALLBACK_WaitTransDataEvent callback, void* hKey,
                              unsigned char* data, unsigned long len);
    ~Dialog_Transdata_Progress() override;

    // The callback's result, once the worker has ended.
    unsigned long resultWord() const { return m_dwRet; }

    void InitDialog();
    static void ThreadFuncProgress(void* dialog);
    void initDialogLanguage();

public slots:
    void ok();
    void close();

protected:
    void customEvent(QEvent* event) override;

private:
    Ui_Dialog_Transdate_Progress* ui;
    PFN_CALLBACK_WaitTransDataEvent m_callback;
    void* m_hKey;
    unsigned char* m_data;
    unsigned long m_len;
    dialog_resource m_resource;
    unsigned long m_dwRet;
    char m_szLanguageFile[MAX_PATH];
    TransDataProgressThread* m_thread;
};

namespace tqui
{
// TQUI_WaitTransDataEvent.
unsigned long waitTransDataEvent(PFN_CALLBACK_WaitTransDataEvent callback, void* hKey,
                                 unsigned char* data, unsigned long len);
}  // namespace tqui

#endif
