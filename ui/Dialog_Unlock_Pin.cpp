/*
 * Collects an unlock code, a new PIN and its repetition, and passes them to the caller's callback
 * in one call. Text comes from the real keyboard or from a soft keyboard, whose key callbacks find
 * their field through three file-wide pointers set by the constructor. OK checks the characters
 * first and keeps the window open if they are unsuitable; otherwise the callback's word ends it.
 * The fields are emptied after each OK and again on destruction.
 */
#include "Dialog_Unlock_Pin.h"

#include "DialogEntry.h"
#include "LanguageHelper.h"
#include "SecretField.h"
#include "TQResultCodes.h"
#include "UIContext.h"
#include "ui_Dialog_Unlock_Pin.h"

namespace
{
const int kMaxLength = 30;
// The fields of the unlock window built last, for the keyboards' callbacks.
QLineEdit* g_pUnlock_UnlockPinNewPin = nullptr;
QLineEdit* g_pUnlock_NewPin = nullptr;
QLineEdit* g_pUnlock_RepPin = nullptr;
}  // namespace

Dialog_Unlock_Pin::Dialog_Unlock_Pin(QWidget* parent)
    : QDialog(parent),
      ui(new Ui_Dialog_Unlock_Pin),
      m_callback(nullptr),
      m_hDev(nullptr),
      m_dwRet(0),
      m_szLanguageFile{0}
{
    ui->setupUi(this);
    setFixedSize(size());
    // The key callbacks receive nothing but the key text, so these pointers are their only way to
    // a field. A window built later takes over all three.
    g_pUnlock_UnlockPinNewPin = ui->lineEdit_unlockPIn;
    g_pUnlock_NewPin = ui->lineEdit_NEW_PIN;
    g_pUnlock_RepPin = ui->lineEdit_NEW_PIN_REP;
    for (QLineEdit* field :
         {ui->lineEdit_unlockPIn, ui->lineEdit_NEW_PIN, ui->lineEdit_NEW_PIN_REP})
        tqui::setUpSecretField(field, this, kMaxLength);
    initDialogLanguage();
    ui->pushButton_Cancel->resize(98, 28);
    ui->pushButton_Ok->resize(98, 28);
    connect(ui->toolButton_unlockPin, &QToolButton::clicked, this,
            &Dialog_Unlock_Pin::unlock_Click);
    connect(ui->toolButton_NEWPIN, &QToolButton::clicked, this, &Dialog_Unlock_Pin::newPin_Click);
    connect(ui->toolButton_NEWPINREP, &QToolButton::clicked, this,
            &Dialog_Unlock_Pin::repPin_Click);
    connect(ui->pushButton_Ok, &QPushButton::clicked, this, &Dialog_Unlock_Pin::ok_Click);
    connect(ui->pushButton_Cancel, &QPushButton::clicked, this, &Dialog_Unlock_Pin::cancel_Click);
}

Dialog_Unlock_Pin::~Dialog_Unlock_Pin()
{
    clearFields();
    // The three pointers are set together, so testing one is enough. If another window was built
    // after this one, they name its fields and have to stay.
    if (g_pUnlock_UnlockPinNewPin == ui->lineEdit_unlockPIn)
    {
        g_pUnlock_UnlockPinNewPin = nullptr;
        g_pUnlock_NewPin = nullptr;
        g_pUnlock_RepPin = nullptr;
    }
    delete ui;
}

void Dialog_Unlock_Pin::setCallback(PFN_CALLBACK_UnlockPin callback, void* hDev)
{
    m_callback = callback;
    m_hDev = hDev;
}

void Dialog_Unlock_Pin::initDialogLanguage()
{
    // Fills the path first: the translation below needs it, and so does ok_Click later for its
    // error text.
    tqui::currentLanguageFile(m_szLanguageFile);
    m_dwRet = Language_SetDialogStr(ui, &Ui_Dialog_Unlock_Pin::retranslateUi,
                                    static_cast<QDialog*>(this), m_szLanguageFile);
}

// Static because the keyboard takes a plain function pointer. Each of the three fields has its own
// function, as the key text does not say where it belongs.
unsigned long Dialog_Unlock_Pin::OnGetUnlockPinKeyInput(const char* key)
{
    TQUI_RedrawEdit(g_pUnlock_UnlockPinNewPin, key);
    return 0;
}

unsigned long Dialog_Unlock_Pin::OnGetNewPinKeyInput(const char* key)
{
    TQUI_RedrawEdit(g_pUnlock_NewPin, key);
    return 0;
}

unsigned long Dialog_Unlock_Pin::OnGetNewPinRepKeyInput(const char* key)
{
    TQUI_RedrawEdit(g_pUnlock_RepPin, key);
    return 0;
}

void Dialog_Unlock_Pin::clearFields()
{
    tqui::clearSecretField(ui->lineEdit_unlockPIn);
    tqui::clearSecretField(ui->lineEdit_NEW_PIN);
    tqui::clearSecretField(ui->lineEdit_NEW_PIN_REP);
}

void Dialog_Unlock_Pin::ok_Click()
{
    tqui::SecretText unlockCode(ui->lineEdit_unlockPIn);
    tqui::SecretText newPin(ui->lineEdit_NEW_PIN);
    tqui::SecretText repeatPin(ui->lineEdit_NEW_PIN_REP);
    // One unsuitable character in any of the three texts empties all the fields and skips the
    // callback, so the user starts again at the unlock code.
    if (!unlockCode.isPrintableAscii() || !newPin.isPrintableAscii() ||
        !repeatPin.isPrintableAscii())
    {
        clearFields();
        ui->lineEdit_unlockPIn->setFocus(Qt::OtherFocusReason);
        setLabelText(ui->label_error_msg, "CharacterChangeError", m_szLanguageFile);
        return;
    }
    QString err;
    // The new PIN and its repetition are not compared here: both go to the callback, and its word
    // alone decides between 1 and 0. The window ends either way, so err is not displayed.
    m_dwRet = m_callback(m_hDev, unlockCode.bytes(), newPin.bytes(), repeatPin.bytes(), err);
    clearFields();
    done(m_dwRet == TQ_OK ? 1 : 0);
}

void Dialog_Unlock_Pin::cancel_Click()
{
    done(0);
}

void Dialog_Unlock_Pin::openKeyboard(QLineEdit* field, QToolButton* button,
                                     PFN_CALLBACK_KeyInput keyInput)
{
    // With the window at (100, 200) and a button whose top is 50 and height 24, bottom() is 73 and
    // the keyboard goes to (120, 283).
    TQUI_ShowKeyBoard(keyInput, 0, geometry().left() + 20,
                      geometry().top() + button->geometry().bottom() + 10);
    field->setFocus(Qt::OtherFocusReason);
}

void Dialog_Unlock_Pin::unlock_Click()
{
    openKeyboard(ui->lineEdit_unlockPIn, ui->toolButton_unlockPin, OnGetUnlockPinKeyInput);
}

void Dialog_Unlock_Pin::newPin_Click()
{
    openKeyboard(ui->lineEdit_NEW_PIN, ui->toolButton_NEWPIN, OnGetNewPinKeyInput);
}

void Dialog_Unlock_Pin::repPin_Click()
{
    openKeyboard(ui->lineEdit_NEW_PIN_REP, ui->toolButton_NEWPINREP, OnGetNewPinRepKeyInput);
}

// Returning true stops the event before the field sees it, so a paste changes nothing; other
// events take the usual way.
bool Dialog_Unlock_Pin::eventFilter(QObject* watched, QEvent* event)
{
    // Installed on the three fields only.
    if (tqui::isPasteAct(event))
        return true;
    return QDialog::eventFilter(watched, event);
}

namespace tqui
{
unsigned long unlockPin(PFN_CALLBACK_UnlockPin callback, void* hDev)
{
    // The callback is stored in the setup step because ok_Click calls it without a check.
    return runDialog<Dialog_Unlock_Pin>(
        kRule1, callback != nullptr, nullptr,
        [&](Dialog_Unlock_Pin& dialog) { dialog.setCallback(callback, hDev); },
        [](Dialog_Unlock_Pin& dialog) { return dialog.resultWord(); });
}
}  // namespace tqui
