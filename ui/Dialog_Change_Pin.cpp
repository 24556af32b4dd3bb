/*
 * Collects an old PIN, a new PIN and its repetition, and passes them to the caller's callback
 * until it succeeds, reports a locked PIN or the user cancels. The soft keyboard's callbacks are
 * static and get only the key, so they find their field through three file-level pointers that the
 * constructor sets and the destructor resets. okClick makes one attempt: it reads the fields,
 * calls the callback, empties the fields and then either ends the dialog or shows why it goes on.
 * changePin must store the callback before the dialog runs, because okClick calls it without a
 * null test.
 */
#include "Dialog_Change_Pin.h"

#include "DialogEntry.h"
#include "LanguageHelper.h"
#include "SecretField.h"
#include "TQResultCodes.h"
#include "UIContext.h"
#include "ui_Dialog_Change_Pin.h"

namespace
{
const int kBuiltInPinLength = 8;
// The fields of the change window built last, for the keyboards' callbacks.
QLineEdit* g_pSecEditOldPin = nullptr;
QLineEdit* g_pSecEditNewPin = nullptr;
QLineEdit* g_pSecEditRepPin = nullptr;

// Results whose message the callback has shown in a box of its own.
bool messageShownByCallback(unsigned long result)
{
    // For these results okClick leaves the label as it is, so the user is not told twice.
    return result == TQ_ERROR_UI_PIN_WEAK || result == TQ_ERROR_UI_MESSAGE_SHOWN ||
           result == TQ_ERROR_UI_PIN_MISMATCH;
}
}  // namespace

Dialog_Change_Pin::Dialog_Change_Pin(QWidget* parent)
    : QDialog(parent),
      ui(new Ui_Dialog_Change_Pin),
      m_callback(nullptr),
      m_hDev(nullptr),
      m_pinType(0),
      m_focusField(1),
      m_dwRet(0),
      m_szLanguageFile{0}
{
    ui->setupUi(this);
    setFixedSize(320, 240);
    g_pSecEditOldPin = ui->lineEdit_OLD_PIN;
    g_pSecEditNewPin = ui->lineEdit_NEW_PIN;
    g_pSecEditRepPin = ui->lineEdit_NEW_PIN_REP;
    const int maxLength = tqui::configuredPinLength(kBuiltInPinLength);
    for (QLineEdit* field : {ui->lineEdit_OLD_PIN, ui->lineEdit_NEW_PIN, ui->lineEdit_NEW_PIN_REP})
        tqui::setUpSecretField(field, this, maxLength);
    // Also fills m_szLanguageFile for the setLabelText call below. The result is only a starting
    // value: okClick overwrites it with the callback's.
    m_dwRet = initDialogLanguage();
    ui->pushButton_Cancel->resize(98, 28);
    ui->pushButton_Ok->resize(98, 28);
    setLabelText(ui->label_ChangePinInfo, "Pin_Limit_Len_Notice", m_szLanguageFile);
    connect(ui->pushButton_Cancel, &QPushButton::clicked, this, &Dialog_Change_Pin::cancel);
    connect(ui->toolButton_OLDPIN, &QToolButton::clicked, this, &Dialog_Change_Pin::btnOldPinClick);
    connect(ui->toolButton_NEWPIN, &QToolButton::clicked, this, &Dialog_Change_Pin::btnNewPinClick);
    connect(ui->toolButton_NEWPINREP, &QToolButton::clicked, this,
            &Dialog_Change_Pin::btnNewPinRep);
    connect(ui->pushButton_Ok, &QPushButton::clicked, this, &Dialog_Change_Pin::okClick);
}

Dialog_Change_Pin::~Dialog_Change_Pin()
{
    clearFields();
    // The constructor sets the three pointers together, so comparing one is enough. If a window
    // built later has taken them over, they are left alone and its keyboard keeps working.
    if (g_pSecEditOldPin == ui->lineEdit_OLD_PIN)
    {
        g_pSecEditOldPin = nullptr;
        g_pSecEditNewPin = nullptr;
        g_pSecEditRepPin = nullptr;
    }
    delete ui;
}

void Dialog_Change_Pin::setCallback(PFN_CALLBACK_ChangePin callback, void* hDev,
                                    unsigned long pinType)
{
    m_callback = callback;
    m_hDev = hDev;
    m_pinType = pinType;
}

unsigned long Dialog_Change_Pin::initDialogLanguage()
{
    tqui::currentLanguageFile(m_szLanguageFile);
    return Language_SetDialogStr(ui, &Ui_Dialog_Change_Pin::retranslateUi,
                                 static_cast<QDialog*>(this), m_szLanguageFile);
}

unsigned long Dialog_Change_Pin::OnGetOldPinKeyInput(const char* key)
{
    TQUI_RedrawEdit(g_pSecEditOldPin, key);
    return 0;
}

unsigned long Dialog_Change_Pin::OnGetNewPinKeyInput(const char* key)
{
    TQUI_RedrawEdit(g_pSecEditNewPin, key);
    return 0;
}

unsigned long Dialog_Change_Pin::OnGetNewPinRepKeyInput(const char* key)
{
    TQUI_RedrawEdit(g_pSecEditRepPin, key);
    return 0;
}

void Dialog_Change_Pin::clearFields()
{
    tqui::clearSecretField(ui->lineEdit_NEW_PIN);
    tqui::clearSecretField(ui->lineEdit_OLD_PIN);
    tqui::clearSecretField(ui->lineEdit_NEW_PIN_REP);
}

void Dialog_Change_Pin::okClick()
{
    tqui::SecretText oldPin(ui->lineEdit_OLD_PIN);
    tqui::SecretText newPin(ui->lineEdit_NEW_PIN);
    tqui::SecretText repeatPin(ui->lineEdit_NEW_PIN_REP);
    // All three texts must pass, otherwise the callback is not called and m_dwRet keeps the value
    // of an earlier step. That is why each later test of m_dwRet also asks for convertible: an old
    // value must not pass for this attempt's answer.
    const bool convertible =
        oldPin.isPrintableAscii() && newPin.isPrintableAscii() && repeatPin.isPrintableAscii();
    QString err;
    if (convertible)
        m_dwRet =
            m_callback(m_hDev, m_pinType, oldPin.bytes(), newPin.bytes(), repeatPin.bytes(), err);
    // Done before the result is looked at, so the fields are emptied after every attempt,
    // successful or not.
    clearFields();
    repaint();
    clearFocus();
    setFocus(Qt::OtherFocusReason);
    // The callback may have shown a box of its own; this brings the window back to the front.
    raise();
    activateWindow();
    // Ends as not accepted, so changePin returns TQ_ERROR_FAILED here, the same as for a cancel,
    // and not the locked code itself.
    if (convertible && m_dwRet == TQ_ERROR_PIN_LOCKED)
    {
        done(0);
        return;
    }
    if (convertible && m_dwRet == TQ_OK)
    {
        done(1);
        return;
    }
    QLineEdit* const fields[] = {ui->lineEdit_OLD_PIN, ui->lineEdit_NEW_PIN,
                                 ui->lineEdit_NEW_PIN_REP};
    // Maps 1..3 to the indexes 0..2. The lower bound matters because the value is unsigned: 0 - 1
    // would wrap to a huge index. Other values leave the focus on the dialog.
    if (m_focusField >= 1 && m_focusField <= 3)
        fields[m_focusField - 1]->setFocus(Qt::OtherFocusReason);
    if (!convertible)
        setLabelText(ui->label_ChangePinInfo, "CharacterChangeError", m_szLanguageFile);
    else if (!messageShownByCallback(m_dwRet))
        ui->label_ChangePinInfo->setText(err);
}

void Dialog_Change_Pin::cancel()
{
    done(0);
}

void Dialog_Change_Pin::openKeyboard(QLineEdit* field, QToolButton* button,
                                     PFN_CALLBACK_KeyInput keyInput)
{
    field->setFocus(Qt::OtherFocusReason);
    // Screen coordinates from the client area, without the window frame. With the window at (100,
    // 200) and a button whose bottom is 60, the keyboard is asked for at (120, 290).
    TQUI_ShowKeyBoard(keyInput, 0, geometry().left() + 20,
                      geometry().top() + button->geometry().bottom() + 30);
}

void Dialog_Change_Pin::btnOldPinClick()
{
    openKeyboard(ui->lineEdit_OLD_PIN, ui->toolButton_OLDPIN, OnGetOldPinKeyInput);
}

void Dialog_Change_Pin::btnNewPinClick()
{
    openKeyboard(ui->lineEdit_NEW_PIN, ui->toolButton_NEWPIN, OnGetNewPinKeyInput);
}

void Dialog_Change_Pin::btnNewPinRep()
{
    openKeyboard(ui->lineEdit_NEW_PIN_REP, ui->toolButton_NEWPINREP, OnGetNewPinRepKeyInput);
}

bool Dialog_Change_Pin::eventFilter(QObject* watched, QEvent* event)
{
    // Installed on the three fields only.
    if (tqui::isPasteAct(event))
        return true;
    return QDialog::eventFilter(watched, event);
}

namespace tqui
{
unsigned long changePin(PFN_CALLBACK_ChangePin callback, void* hDev, unsigned long pinType,
                        short topMost, unsigned int focusField)
{
    return runDialog<Dialog_Change_Pin>(
        kRule1, callback != nullptr, nullptr,
        [&](Dialog_Change_Pin& dialog)
        {
            dialog.setCallback(callback, hDev, pinType);
            dialog.setFocusField(focusField);
            // Set while the window is still hidden, since setWindowFlags hides a window that is
            // already shown.
            if (topMost != 0)
                dialog.setWindowFlags(Qt::WindowStaysOnTopHint);
        },
        [](Dialog_Change_Pin& dialog) { return dialog.resultWord(); });
}
}  // namespace tqui
