// The PFX password window: one password, handed with the caller's PFX data
// record to its callback at the first OK, whose result ends the window.
#ifndef TQ_UI_DIALOG_VERIFY_IMPORTCERT_H
#define TQ_UI_DIALOG_VERIFY_IMPORTCERT_H

#include <QDialog>

#include "PlatformApi.h"
#include "TQUIApi.h"

class Ui_Dialog_Verify_ImportCert;

class Dialog_Verify_ImportCert : public QDialog
{
    Q_OBJECT
public:
    explicit Dialog_Verify_ImportCert(QWidget* parent);
    ~Dialog_Verify_ImportCert() override;

    void setCallback(PFN_CALLBACK_VerifyImportCertPin callback, CRYPTOAPI_BLOB* pfx);
    unsigned long resultWord() const { return m_dwRet; }
    unsigned long initDialogLanguage();
    void OnInitDialog() {}

public slots:
    void ok();
    void cancel();
    void on_pushButton_cancel_clicked();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    Ui_Dialog_Verify_ImportCert* ui;
    PFN_CALLBACK_VerifyImportCertPin m_callback;
    CRYPTOAPI_BLOB* m_pfx;
    unsigned long m_dwRet;
    char m_szLanguageFile[MAX_PATH];
};

namespace tqui
{
// TQUI_VerifyImportCertPin.
unsigned long verifyImportCertPin(PFN_CALLBACK_VerifyImportCertPin callback, CRYPTOAPI_BLOB* pfx);
}  // namespace tqui

#endif
