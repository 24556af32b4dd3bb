/*
 * Runs a key generation callback on one worker thread while a second worker moves a progress bar
 * by the clock. The two meet at a semaphore: the generator releases it when the callback has
 * ended, and the progress worker, which waits on it between steps, then emits finish. That signal
 * is queued to the GUI thread, where Finish closes the dialog. Both workers use the dialog's
 * members, so the dialog has to outlive them.
 */
#include "Dialog_Gen_Keypair.h"

#include "DialogEntry.h"
#include "DialogTiming.h"
#include "LanguageHelper.h"
#include "TQGuard.h"
#include "UIContext.h"
#include "WorkerThreads.h"
#include "ui_Dialog_Gen_Keypair.h"

namespace
{
const int kBarEnd = 2000;

// The bar's step by key length: about 8 s to its cap for RSA 2048, 1 s for
// SM2 256 and 2 s for the rest.
unsigned long stepOf(unsigned long bits)
{
    // 2000 / 25 = 80 steps of 100 ms make the 8 s; a step of 200 needs 10, a step of 100 needs 20.
    if (bits == 2048)
        return 25;
    if (bits == 256)
        return 200;
    return 100;
}
}  // namespace

Dialog_Gen_Keypair::Dialog_Gen_Keypair(PFN_CALLBACK_GenKeyPair callback, void* hDev,
                                       unsigned long algId, unsigned long bits,
                                       unsigned long keySpec, short flag, void** phKey)
    : WorkerDialog(nullptr),
      ui(new Ui_Dialog_Gen_Keypair),
      m_callback(callback),
      m_hDev(hDev),
      m_algId(algId),
      m_bits(bits),
      m_keySpec(keySpec),
      m_flag(flag),
      m_phKey(phKey),
      m_semaphore(1),
      m_dwRet(0),
      m_szLanguageFile{0}
{
    ui->setupUi(this);
    // Both are emitted on the progress worker, so delivered queued here; the
    // queue copies the value by its type name.
    qRegisterMetaType<DWORD>("DWORD");
    connect(this, &Dialog_Gen_Keypair::genkeyProgress, this, &Dialog_Gen_Keypair::progressRun);
    connect(this, &Dialog_Gen_Keypair::finish, this, &Dialog_Gen_Keypair::Finish);
    ui->progressBar->setRange(0, kBarEnd);
    // Stays last: it starts the workers, which need the members set and the signals connected.
    OnInitDialog();
}

Dialog_Gen_Keypair::~Dialog_Gen_Keypair()
{
    // Must precede the rest of the destruction: the workers still use the semaphore and the
    // callback's arguments, m_phKey among them.
    tqui::waitForWorkers(*this);
    delete ui;
}

void Dialog_Gen_Keypair::OnInitDialog()
{
    initDialogLanguage();
    // No free permit while the generation runs: the generator's release is its end.
    m_semaphore.acquire();
    (new QGenKeyPairThread(this, &Dialog_Gen_Keypair::ThreadFunGenKeyPair))->start();
    (new QGenKey_ProcessThread(this, &Dialog_Gen_Keypair::ThreadFuncProgress))->start();
}

void Dialog_Gen_Keypair::initDialogLanguage()
{
    tqui::currentLanguageFile(m_szLanguageFile);
    Language_SetDialogStr(ui, &Ui_Dialog_Gen_Keypair::retranslateUi, static_cast<QDialog*>(this),
                          m_szLanguageFile);
}

void Dialog_Gen_Keypair::ThreadFunGenKeyPair(void* dialog)
{
    auto* self = static_cast<Dialog_Gen_Keypair*>(dialog);
    // The result is complete before the release that ends the window.
    self->m_dwRet =
        TQGuard(TQ_ERROR_GENERAL,
                [self]
                {
                    return self->m_callback(self->m_hDev, self->m_algId, self->m_bits,
                                            self->m_keySpec, self->m_flag, self->m_phKey);
                });
    // Reached even when the callback throws, because TQGuard turns that into a result. Without the
    // release the progress worker would never leave its loop.
    self->m_semaphore.release();
}

void Dialog_Gen_Keypair::ThreadFuncProgress(void* dialog)
{
    auto* self = static_cast<Dialog_Gen_Keypair*>(dialog);
    const unsigned long step = stepOf(self->m_bits);
    for (unsigned long value = step;; value += step)
    {
        // The bar stops short of its end, at 1975 for a step of 25 and 1800 for 200, however long
        // the generation takes.
        if (value < static_cast<unsigned long>(kBarEnd))
            emit self->genkeyProgress(value);
        // Both the pause between steps and the wait for the end: a release cuts the pause short.
        if (self->m_semaphore.tryAcquire(1, tqui::g_dialogTiming.progressStepMs))
            break;
    }
    emit self->finish();
}

void Dialog_Gen_Keypair::progressRun(DWORD value)
{
    ui->progressBar->setValue(static_cast<int>(value));
}

void Dialog_Gen_Keypair::Finish()
{
    // Accepted even if the generation failed; the failure is in m_dwRet.
    done(1);
}

namespace tqui
{
unsigned long genKeyPairProgress(PFN_CALLBACK_GenKeyPair callback, void* hDev, unsigned long algId,
                                 unsigned long bits, unsigned long keySpec, short flag,
                                 void** phKey)
{
    return runDialogMadeBy<Dialog_Gen_Keypair>(
        kRule1, callback != nullptr,
        [&] { return new Dialog_Gen_Keypair(callback, hDev, algId, bits, keySpec, flag, phKey); },
        [](Dialog_Gen_Keypair&) {},
        [](Dialog_Gen_Keypair& dialog)
        {
            // finish is emitted from the progress worker, which may still be returning when the
            // dialog has closed.
            waitForWorkers(dialog);
            return dialog.resultWord();
        });
}
}  // namespace tqui
