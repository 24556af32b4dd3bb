/*
 * Takes a new PIN twice and passes both texts to a callback until it accepts, the holder cancels,
 * or one particular refusal ends the window. The soft keyboards report through static functions
 * that have no object, so two file-level pointers lead them to the fields of the current window.
 * ok_Click decides from the callback's result whether to close or to show a message and wait for
 * another try. setPin requires a callback and installs it before the dialog's result is read.
 */
#include "Dialog_Set_Pin.h"

#include "DialogEntry.h"
#include "LanguageHelper.h"
#include "SecretField.h"
#include "TQResultCodes.h"
#include "UIContext.h"
#include "ui_Dialog_Set_Pin.h"

namespace
{
// A set PIN may be longer than a verified one.
const int kBuiltInPinLength = 12;
// The user PIN: the only one this window sets.
const unsigned long kUserPin = 1;
// The fields of the set window built last, for the keyboards' callbacks.
QLineEdit* g_pSetPinNewPin = nullptr;
QLineEdit* g_pSetPinRepPin = nullptr;
}  // namespace

Dialog_Set_Pin::Dialog_Set_Pin(QWidget* parent)
    : QDialog(parent),
      ui(new Ui_Dialog_Set_Pin),
      m_callback(nullptr),
      m_hDev(nullptr),
      m_dwRet(0),
      m_szLanguageFile{0}
{
    ui->setupUi(this);
    setFixedSize(size());
    // The static keyboard callbacks write to whichever window set these pointers last.
    g_pSetPinNewPin = ui->lineEdit_newPin;
    g_pSetPinRepPin = ui->lineEdit_repPin;
    const int maxLength = tqui::configuredPinLength(kBuiltInPinLength);
    tqui::setUpSecretField(ui->lineEdit_newPin, this, maxLength);
    tqui::setUpSecretField(ui->lineEdit_repPin, this, maxLength);
    // This fills m_szLanguageFile and must precede the setLabelText call below, which looks up its
    // notice with it.
    initDialogLanguage();
    ui->pushButton_cancel->resize(98, 28);
    ui->pushButton_ok->resize(98, 28);
    setLabelText(ui->label_SETPIN_INFO, "Pin_Limit_Len_Notice", m_szLanguageFile);
    connect(ui->toolButton_newPin, &QToolButton::clicked, this, &Dialog_Set_Pin::newPin_Click);
    connect(ui->toolButton_repPIn, &QToolButton::clicked, this, &Dialog_Set_Pin::repPin_Click);
    connect(ui->pushButton_ok, &QPushButton::clicked, this, &Dialog_Set_Pin::ok_Click);
    connect(ui->pushButton_cancel, &QPushButton::clicked, this, &Dialog_Set_Pin::Cancel_Click);
}

Dialog_Set_Pin::~Dialog_Set_Pin()
{
    tqui::clearSecretField(ui->lineEdit_newPin);
    tqui::clearSecretField(ui->lineEdit_repPin);
    // If a newer window has already taken over the pointers, they are left alone; otherwise they
    // are cleared so that no keyboard callback reaches a destroyed field.
    if (g_pSetPinNewPin == ui->lineEdit_newPin)
    {
        g_pSetPinNewPin = nullptr;
        g_pSetPinRepPin = nullptr;
    }
    delete ui;
}

void Dialog_Set_Pin::setCallback(PFN_CALLBACK_SetPin callback, void* hDev)
{
    m_callback = callback;
    m_hDev = hDev;
}

void Dialog_Set_Pin::initDialogLanguage()
{
    tqui::currentLanguageFile(m_szLanguageFile);
    m_dwRet = Language_SetDialogStr(ui, &Ui_Dialog_Set_Pin::retranslateUi,
                                    static_cast<QDialog*>(this), m_szLanguageFile);
}

unsigned long Dialog_Set_Pin::VirtualKB_GetNewPinKeyInput(const char* key)
{
    TQUI_RedrawEdit(g_pSetPinNewPin, key);
    return 0;
}

unsigned long Dialog_Set_Pin::VirtualKB_GetNewPinRepKeyInput(const char* key)
{
    TQUI_RedrawEdit(g_pSetPinRepPin, key);
    return 0;
}

// Both texts are read and handed to the callback before the fields are cleared. The fields are
// emptied on every outcome, so each new try starts from nothing.
void Dialog_Set_Pin::ok_Click()
{
    tqui::SecretText newPin(ui->lineEdit_newPin);
    tqui::SecretText repeatPin(ui->lineEdit_repPin);
    // Text outside printable ASCII never reaches the callback; the holder gets the
    // CharacterChangeError notice and m_dwRet keeps its earlier value.
    const bool convertible = newPin.isPrintableAscii() && repeatPin.isPrintableAscii();
    QString err;
    if (convertible)
        m_dwRet = m_callback(m_hDev, kUserPin, newPin.bytes(), repeatPin.bytes(), err);
    tqui::clearSecretField(ui->lineEdit_newPin);
    tqui::clearSecretField(ui->lineEdit_repPin);
    ui->label_SETPIN_INFO->clear();
    // The test of convertible matters: m_dwRet is also written by initDialogLanguage, so without a
    // callback run it could hold an old 0 and close the window as if the PIN had been set.
    if (convertible && m_dwRet == TQ_OK)
    {
        done(1);
        return;
    }
    // The key refused the PIN this window sets from: another try would cost
    // the holder one more, and could never succeed.
    if (convertible && m_dwRet == TQ_ERROR_PIN_CHANGE_INCORRECT)
    {
        // The window closes as cancelled, but m_dwRet still holds the refusal for resultWord.
        done(0);
        return;
    }
    ui->lineEdit_newPin->setFocus(Qt::OtherFocusReason);
    if (convertible)
        ui->label_SETPIN_INFO->setText(err);
    else
        setLabelText(ui->label_SETPIN_INFO, "CharacterChangeError", m_szLanguageFile);
}

void Dialog_Set_Pin::Cancel_Click()
{
    done(0);
}

// Places the keyboard from the window's corner and the field's lower edge. With the window at left
// 100, top 200 and the field's bottom at 80, the keyboard goes to 120, 310.
void Dialog_Set_Pin::openKeyboard(QLineEdit* field, PFN_CALLBACK_KeyInput keyInput)
{
    // Below the field, not below its button.
    TQUI_ShowKeyBoard(keyInput, 0, geometry().left() + 20,
                      geometry().top() + field->geometry().bottom() + 30);
    field->setFocus(Qt::OtherFocusReason);
}

void Dialog_Set_Pin::newPin_Click()
{
    openKeyboard(ui->lineEdit_newPin, VirtualKB_GetNewPinKeyInput);
}

void Dialog_Set_Pin::repPin_Click()
{
    openKeyboard(ui->lineEdit_repPin, VirtualKB_GetNewPinRepKeyInput);
}

bool Dialog_Set_Pin::eventFilter(QObject* watched, QEvent* event)
{
    // Installed on the two fields only.
    if (tqui::isPasteAct(event))
        return true;
    return QDialog::eventFilter(watched, event);
}

namespace tqui
{
// ok_Click calls m_callback without testing it, so the window depends on the null check made here.
unsigned long setPin(PFN_CALLBACK_SetPin callback, void* hDev)
{
    return runDialog<Dialog_Set_Pin>(
        kRule1, callback != nullptr, parentWidget(),
        [&](Dialog_Set_Pin& dialog) { dialog.setCallback(callback, hDev); },
        [](Dialog_Set_Pin& dialog) { return dialog.resultWord(); });
}
}  // namespace tqui
