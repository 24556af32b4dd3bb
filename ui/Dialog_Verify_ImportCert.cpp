#include "Dialog_Verify_ImportCert.h"

#include <QLineEdit>

#include "DialogEntry.h"
#include "LanguageHelper.h"
#include "MessageBox.h"
#include "SecretField.h"
#include "UIContext.h"
#include "ui_Dialog_Verify_ImportCert.h"

namespace
{
// The toolkit's own limit: the password's length is the file's business.
const int kMaxLength = 32767;
}  // namespace

Dialog_Verify_ImportCert::Dialog_Verify_ImportCert(QWidget* parent)
    : QDialog(parent),
      ui(new Ui_Dialog_Verify_ImportCert),
      m_callback(nullptr),
      m_pfx(nullptr),
      m_dwRet(0),
      m_szLanguageFile{0}
{
    ui->setupUi(this);
    tqui::setUpSecretField(ui->lineEdit_PFXCERT_PIN, this, kMaxLength);
    initDialogLanguage();
    ui->pushButton_ok->resize(98, 28);
    ui->pushButton_cancel->resize(98, 28);
    connect(ui->pushButton_ok, &QPushButton::clicked, this, &Dialog_Verify_ImportCert::ok);
}

Dialog_Verify_ImportCert::~Dialog_Verify_ImportCert()
{
    tqui::clearSecretField(ui->lineEdit_PFXCERT_PIN);
    delete ui;
}

void Dialog_Verify_ImportCert::setCallback(PFN_CALLBACK_VerifyImportCertPin callback,
                                           CRYPTOAPI_BLOB* pfx)
{
    m_callback = callback;
    m_pfx = pfx;
}

unsigned long Dialog_Verify_ImportCert::initDialogLanguage()
{
    tqui::currentLanguageFile(m_szLanguageFile);
    return Language_SetDialogStr(ui, &Ui_Dialog_Verify_ImportCert::retranslateUi,
                                 static_cast<QDialog*>(this), m_szLanguageFile);
}

void Dialog_Verify_ImportCert::ok()
{
    tqui::SecretText password(ui->lineEdit_PFXCERT_PIN);
    if (!password.isPrintableAscii())
    {
        // The window has no text of its own for it.
        tqui::clearSecretField(ui->lineEdit_PFXCERT_PIN);
        tqui::showMessageBox("CharacterChangeError", "MessageBox_Title_Notice", 16, 0);
        ui->lineEdit_PFXCERT_PIN->setFocus(Qt::OtherFocusReason);
        return;
    }
    m_dwRet = m_callback(m_pfx, password.bytes());
    tqui::clearSecretField(ui->lineEdit_PFXCERT_PIN);
    done(1);
}

void Dialog_Verify_ImportCert::cancel()
{
    done(0);
}

void Dialog_Verify_ImportCert::on_pushButton_cancel_clicked()
{
    done(0);
}

bool Dialog_Verify_ImportCert::eventFilter(QObject* watched, QEvent* event)
{
    // Installed on the password field only.
    if (tqui::isPasteAct(event))
        return true;
    return QDialog::eventFilter(watched, event);
}

namespace tqui
{
unsigned long verifyImportCertPin(PFN_CALLBACK_VerifyImportCertPin callback, CRYPTOAPI_BLOB* pfx)
{
    // Cancel, a missing callback and an exception each have their own code,
    // so that none of them reads as the callback's "accepted" 0.
    return runDialog<Dialog_Verify_ImportCert>(
        kRule1, callback != nullptr, nullptr,
        [&](Dialog_Verify_ImportCert& dialog) { dialog.setCallback(callback, pfx); },
        [](Dialog_Verify_ImportCert& dialog) { return dialog.resultWord(); });
}
}  // namespace tqui
