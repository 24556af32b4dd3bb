/*
 * Asks for a user PIN twice and passes both, with a label given by the caller, to a callback that
 * initialises the token. initToken checks the label, stores callback and label in the dialog and
 * runs it; the OK handler then makes one attempt per click and closes the dialog only on success.
 * The soft keyboard writes into the fields through two file-level pointers that belong to the
 * dialog built last. The button handlers have no connect call here: their on_..._clicked names
 * follow Qt's connection by name, which a uic-made setupUi sets up, so renaming a handler or a
 * button breaks the link.
 */
#include "Dialog_Initlize_Token.h"

#include <QLineEdit>

#include "DialogEntry.h"
#include "KeyboardHelpers.h"
#include "LanguageHelper.h"
#include "SecretField.h"
#include "ShowKeyBoard.h"
#include "TQResultCodes.h"
#include "UIContext.h"
#include "ui_Dialog_Initlize_Token.h"

namespace
{
const int kDefaultMaxPinLen = 12;
// The soft keyboard's callbacks carry no context: they reach the open
// dialog's fields through these.
QLineEdit* g_pEditUserPin = nullptr;
QLineEdit* g_pEditRepeatPin = nullptr;
}  // namespace

Dialog_Initlize_Token::Dialog_Initlize_Token(QWidget* parent)
    : QDialog(parent),
      ui(new Ui_Dialog_Initlize_Token),
      m_bControlsEnabled(1),
      m_callback(nullptr),
      m_dwResult(0),
      m_hDev(nullptr),
      m_szLanguageFile{0},
      m_szLabel{0}
{
    ui->setupUi(this);
    g_pEditUserPin = ui->lineEdit_UserPin;
    g_pEditRepeatPin = ui->lineEdit_RepeatPin;
    const int maxLength = tqui::configuredPinLength(kDefaultMaxPinLen);
    tqui::setUpSecretField(ui->lineEdit_UserPin, this, maxLength);
    tqui::setUpSecretField(ui->lineEdit_RepeatPin, this, maxLength);
    // Also sets m_bControlsEnabled, which the OK handler passes to the callback as its last
    // argument.
    SetAllContrlEnable(true);
    // Has to run before setLabelText below, which reads the m_szLanguageFile filled here.
    initDialogLanguage();
    ui->pushButton_cancel->resize(98, 28);
    ui->pushButton_ok->resize(98, 28);
    setLabelText(ui->label_InitTokenInfo, "Pin_Limit_Len_Notice", m_szLanguageFile);
}

Dialog_Initlize_Token::~Dialog_Initlize_Token()
{
    // Reset only while it still points to this dialog's field; a dialog built later may have
    // replaced it.
    if (g_pEditUserPin == ui->lineEdit_UserPin)
        g_pEditUserPin = nullptr;
    if (g_pEditRepeatPin == ui->lineEdit_RepeatPin)
        g_pEditRepeatPin = nullptr;
    tqui::clearSecretField(ui->lineEdit_UserPin);
    tqui::clearSecretField(ui->lineEdit_RepeatPin);
    delete ui;
}

void Dialog_Initlize_Token::setCallback(PFN_CALLBACK_InitToken callback, void* hDev)
{
    m_callback = callback;
    m_hDev = hDev;
}

void Dialog_Initlize_Token::setLabel(const char* label)
{
    // Keeps a copy, empty for null. copyLabel would cut a text that is too long, so initToken
    // refuses such a label beforehand.
    tqui::copyLabel(m_szLabel, sizeof m_szLabel, label);
}

void Dialog_Initlize_Token::SetAllContrlEnable(bool enable)
{
    ui->lineEdit_UserPin->setEnabled(enable);
    ui->lineEdit_RepeatPin->setEnabled(enable);
    ui->toolButton_UserPin->setEnabled(enable);
    ui->toolButton_RepeatPin->setEnabled(enable);
    m_bControlsEnabled = enable ? 1 : 0;
}

void Dialog_Initlize_Token::initDialogLanguage()
{
    tqui::currentLanguageFile(m_szLanguageFile);
    Language_SetDialogStr(ui, &Ui_Dialog_Initlize_Token::retranslateUi, static_cast<QDialog*>(this),
                          m_szLanguageFile);
}

unsigned long Dialog_Initlize_Token::VirtualKB_GetUserPinKeyInput(const char* key)
{
    tqui::redrawEdit(g_pEditUserPin, key);
    return 0;
}

unsigned long Dialog_Initlize_Token::VirtualKB_GetRepeatPinKeyInput(const char* key)
{
    tqui::redrawEdit(g_pEditRepeatPin, key);
    return 0;
}

bool Dialog_Initlize_Token::eventFilter(QObject* watched, QEvent* event)
{
    // Returning true swallows the paste, so the field never sees it; everything else takes the
    // normal path.
    if ((watched == ui->lineEdit_UserPin || watched == ui->lineEdit_RepeatPin) &&
        tqui::isPasteAct(event))
        return true;
    return QDialog::eventFilter(watched, event);
}

void Dialog_Initlize_Token::on_toolButton_UserPin_clicked()
{
    // x() and y() include the window frame. With y() at 200 and the button's bottom at 80, the
    // keyboard is asked for at 290.
    tqui::showKeyBoard(VirtualKB_GetUserPinKeyInput, 0, x() + 20,
                       y() + ui->toolButton_UserPin->geometry().bottom() + 10);
    ui->lineEdit_UserPin->setFocus();
}

void Dialog_Initlize_Token::on_toolButton_RepeatPin_clicked()
{
    tqui::showKeyBoard(VirtualKB_GetRepeatPinKeyInput, 0, x() + 20,
                       y() + ui->toolButton_RepeatPin->geometry().bottom() + 10);
    ui->lineEdit_RepeatPin->setFocus();
}

void Dialog_Initlize_Token::on_pushButton_ok_clicked()
{
    QString err;
    bool convertible;
    {
        // The inner block ends the life of both PIN copies before the dialog closes or asks again.
        tqui::SecretText userPin(ui->lineEdit_UserPin);
        tqui::SecretText repeatPin(ui->lineEdit_RepeatPin);
        convertible = userPin.isPrintableAscii() && repeatPin.isPrintableAscii();
        if (convertible)
            m_dwResult = m_callback(m_hDev, userPin.bytes(), repeatPin.bytes(), m_szLabel, err,
                                    static_cast<short>(m_bControlsEnabled));
    }
    // convertible is needed here: m_dwResult starts at 0, so a first attempt with a non-ASCII
    // character, for which the callback is not called, would otherwise close the dialog as a
    // success.
    if (convertible && m_dwResult == 0)
    {
        done(1);
        return;
    }
    // Reached only when the dialog stays open; after a success the destructor clears the fields.
    // Any callback result but 0 leads here, so the user can try again or cancel.
    tqui::clearSecretField(ui->lineEdit_UserPin);
    tqui::clearSecretField(ui->lineEdit_RepeatPin);
    ui->lineEdit_UserPin->setFocus();
    if (!convertible)
        setLabelText(ui->label_InitTokenInfo, "CharacterChangeError", m_szLanguageFile);
    else if (m_dwResult != TQ_ERROR_UI_MESSAGE_SHOWN && m_dwResult != TQ_ERROR_UI_PIN_MISMATCH)
        setLabelText(ui->label_InitTokenInfo, err, m_szLanguageFile);
}

void Dialog_Initlize_Token::on_pushButton_cancel_clicked()
{
    // initToken then returns TQ_ERROR_FAILED, whatever an earlier attempt left in m_dwResult.
    done(0);
}

namespace tqui
{
unsigned long initToken(PFN_CALLBACK_InitToken callback, void* hDev, const char* label)
{
    // The label's terminator counts: a text of exactly kLabelSize bytes is refused with
    // TQ_ERROR_INVALID_ARG and no window appears. A null label is accepted.
    return runDialog<Dialog_Initlize_Token>(
        kRule1, callback != nullptr && labelFits(label, Dialog_Initlize_Token::kLabelSize), nullptr,
        [&](Dialog_Initlize_Token& dialog)
        {
            dialog.setCallback(callback, hDev);
            dialog.setLabel(label);
            // Belongs in the preparation step, before the window is shown, because setWindowFlags
            // hides a visible window.
            dialog.setWindowFlags(Qt::WindowStaysOnTopHint);
        },
        [](Dialog_Initlize_Token& dialog) { return dialog.resultWord(); });
}
}  // namespace tqui
