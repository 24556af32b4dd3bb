// The button wait: a modal window that shows an animation and counts down
// the caller's seconds while a worker runs the caller's callback, which polls
// the key until its button is pressed or the key gives up. Only the worker
// closes it; the callback's result is the result of the wait.
#ifndef TQ_UI_DIALOG_WAIT_KEYEVENT_H
#define TQ_UI_DIALOG_WAIT_KEYEVENT_H

#include "PlatformApi.h"
#include "TQUIApi.h"
#include "WorkerThreads.h"

QT_BEGIN_NAMESPACE
class QMovie;
class QTimer;
QT_END_NAMESPACE

class Ui_Dialog_Wait_Keyevent;

class Dialog_Wait_Keyevent : public tqui::WorkerDialog
{
    Q_OBJECT
public:
    // Starts the countdown and the worker; the callback and its arguments are
    // in place before the worker starts.
    Dialog_Wait_Keyevent(PFN_CALLBACK_WaitKeyPressEvent callback, void* hDev, void* hTrans,
                         unsigned long seconds, unsigned char* out, unsigned long* outLen);
    ~Dialog_Wait_Keyevent() override;

    // The callback's result, once the worker has ended.
    unsigned long resultWord() const { return m_dwRet; }

    static void threadGetDeviceBtnStatus(void* dialog);
    void sendSignal_accecpted();
    void initDialogLanguage();

signals:
    void signal_closeDialog(int nResult);

public slots:
    void slot_timerDone();
    void slot_closeDialog(int nResult);

private:
    PFN_CALLBACK_WaitKeyPressEvent m_callback;
    void* m_hDev;
    void* m_hTrans;
    unsigned long long m_time_Interval;
    unsigned char* m_out;
    unsigned long* m_outLen;
    unsigned long m_dwRet;
    Ui_Dialog_Wait_Keyevent* ui;
    QTimer* m_pTimer;
    char m_szLanguageFile[MAX_PATH];
    QMovie* m_movie;
};

namespace tqui
{
// TQUI_WaitKeyPressEvent.
unsigned long waitKeyPressEvent(PFN_CALLBACK_WaitKeyPressEvent callback, void* hDev, void* hTrans,
                                unsigned long seconds, unsigned char* out, unsigned long* outLen,
                                short topMost);
}  // namespace tqui

#endif
