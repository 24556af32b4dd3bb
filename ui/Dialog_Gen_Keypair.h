// The key-pair progress window: a worker runs the caller's generation
// callback while a second worker advances the bar on a timetable chosen by
// the key length (the key reports no progress). The generator's end reaches
// the progress worker through a semaphore; the window closes accepted and the
// callback's result is the entry point's.
#ifndef TQ_UI_DIALOG_GEN_KEYPAIR_H
#define TQ_UI_DIALOG_GEN_KEYPAIR_H

#include <QSemaphore>

#include "PlatformApi.h"
#include "TQUIApi.h"
#include "WorkerThreads.h"

class Ui_Dialog_Gen_Keypair;

class Dialog_Gen_Keypair : public tqui::WorkerDialog
{
    Q_OBJECT
public:
    typedef unsigned long DWORD;

    // Starts both workers; the callback and its arguments are in place first.
    Dialog_Gen_Keypair(PFN_CALLBACK_GenKeyPair callback, void* hDev, unsigned long algId,
                       unsigned long bits, unsigned long keySpec, short flag, void** phKey);
    ~Dialog_Gen_Keypair() override;

    // The callback's result, once the workers have ended.
    unsigned long resultWord() const { return m_dwRet; }

    static void ThreadFunGenKeyPair(void* dialog);
    static void ThreadFuncProgress(void* dialog);
    void initDialogLanguage();

signals:
    void genkeyProgress(DWORD value);
    void finish();

public slots:
    void progressRun(DWORD value);
    void Finish();

private:
    void OnInitDialog();

    Ui_Dialog_Gen_Keypair* ui;
    PFN_CALLBACK_GenKeyPair m_callback;
    void* m_hDev;
    unsigned long m_algId;
    unsigned long m_bits;
    unsigned long m_keySpec;
    short m_flag;
    void** m_phKey;
    QSemaphore m_semaphore;
    unsigned long m_dwRet;
    char m_szLanguageFile[MAX_PATH];
};

namespace tqui
{
// TQUI_GenKeyPairProgress.
unsigned long genKeyPairProgress(PFN_CALLBACK_GenKeyPair callback, void* hDev, unsigned long algId,
                                 unsigned long bits, unsigned long keySpec, short flag,
                                 void** phKey);
}  // namespace tqui

#endif
