/*
 * Asks for one PIN and lets the caller's callback judge it, as often as needed. Each OK reads the
 * field, checks the characters, calls the callback and empties the field; success or a locked PIN
 * ends the window, and other results leave it open with a message. The soft keyboard reaches the
 * field through a file-wide pointer that the constructor sets and the destructor clears. The word
 * of the latest callback call stays in m_dwRet for the entry function.
 */
#include "Dialog_Verify_Pin.h"

#include "DialogEntry.h"
#include "LanguageHelper.h"
#include "SecretField.h"
#include "TQLog.h"
#include "TQResultCodes.h"
#include "UIContext.h"
#include "ui_Dialog_Verify_Pin.h"

namespace
{
// Handed to configuredPinLength, whose answer becomes the field's length limit.
const int kBuiltInPinLength = 8;
// The PIN field of the verify window built last, for the keyboard's
// callback, which gets no context.
QLineEdit* g_pSecEditPin = nullptr;
}  // namespace

Dialog_Verify_Pin::Dialog_Verify_Pin(QWidget* parent)
    : QDialog(parent),
      ui(new Ui_Dialog_Verify_Pin),
      m_callback(nullptr),
      m_hDev(nullptr),
      m_pinType(0),
      m_dwRet(0),
      m_szLanguageFile{0}
{
    ui->setupUi(this);
    setFixedSize(size());
    ui->lineEdit_PIN->setFocus(Qt::OtherFocusReason);
    tqui::setUpSecretField(ui->lineEdit_PIN, this, tqui::configuredPinLength(kBuiltInPinLength));
    g_pSecEditPin = ui->lineEdit_PIN;
    initDialogLanguage();
    ui->pushButton_ok->resize(98, 28);
    ui->pushButton_cancel->resize(98, 28);
    // Comes after initDialogLanguage, which fills the path this lookup uses.
    setLabelText(ui->Label_VerifyPin_Info, "Pin_Limit_Len_Notice", m_szLanguageFile);
    connect(ui->toolButton, &QToolButton::clicked, this, &Dialog_Verify_Pin::toolClick);
    connect(ui->pushButton_cancel, &QPushButton::clicked, this, &Dialog_Verify_Pin::cancelClick);
    connect(ui->pushButton_ok, &QPushButton::clicked, this, &Dialog_Verify_Pin::okClick);
}

Dialog_Verify_Pin::~Dialog_Verify_Pin()
{
    tqui::clearSecretField(ui->lineEdit_PIN);
    // Cleared only if it still names this window's field; a verify window built later has put its
    // own there.
    if (g_pSecEditPin == ui->lineEdit_PIN)
        g_pSecEditPin = nullptr;
    delete ui;
}

void Dialog_Verify_Pin::setCallback(PFN_CALLBACK_VerifyPin callback, void* hDev,
                                    unsigned long pinType)
{
    m_callback = callback;
    m_hDev = hDev;
    m_pinType = pinType;
}

unsigned long Dialog_Verify_Pin::initDialogLanguage()
{
    tqui::currentLanguageFile(m_szLanguageFile);
    return Language_SetDialogStr(ui, &Ui_Dialog_Verify_Pin::retranslateUi,
                                 static_cast<QDialog*>(this), m_szLanguageFile);
}

unsigned long Dialog_Verify_Pin::OnGetKeyInput(const char* key)
{
    TQUI_RedrawEdit(g_pSecEditPin, key);
    return 0;
}

void Dialog_Verify_Pin::okClick()
{
    tqui::SecretText pin(ui->lineEdit_PIN);
    // Logs the method's name alone; the PIN held just above has to stay out of the log.
    TQ_LOG(0xF000, "Dialog_Verify_Pin::okClick( )");
    // Unsuitable characters never reach the callback, so such an entry is not put to it as an
    // attempt; m_dwRet keeps its earlier value.
    if (!pin.isPrintableAscii())
    {
        tqui::clearSecretField(ui->lineEdit_PIN);
        ui->lineEdit_PIN->setFocus(Qt::OtherFocusReason);
        setLabelText(ui->Label_VerifyPin_Info, "CharacterChangeError", m_szLanguageFile);
        return;
    }
    QString err;
    m_dwRet = m_callback(m_hDev, m_pinType, pin.bytes(), err);
    // Emptied whatever the callback answered, but only after it has used the text, so a further
    // attempt starts with an empty field.
    tqui::clearSecretField(ui->lineEdit_PIN);
    // TQ_OK ends with 1. A locked PIN ends with 0, since another attempt would be pointless. Any
    // other word keeps the window open, showing the text the callback left in err.
    if (m_dwRet == TQ_OK)
        done(1);
    else if (m_dwRet == TQ_ERROR_UI_PIN_LOCKED)
        done(0);
    else
    {
        ui->lineEdit_PIN->setFocus(Qt::OtherFocusReason);
        ui->Label_VerifyPin_Info->setText(err);
    }
}

void Dialog_Verify_Pin::cancelClick()
{
    done(0);
}

void Dialog_Verify_Pin::toolClick()
{
    ui->lineEdit_PIN->setFocus(Qt::OtherFocusReason);
    const QRect button = ui->toolButton->geometry();
    // The button's geometry is relative to its parent widget, so the window's own position is
    // added to get a place on the screen, 10 pixels below the button.
    TQUI_ShowKeyBoard(OnGetKeyInput, 0, geometry().left() + 20,
                      geometry().top() + button.bottom() + 10);
}

// A paste is swallowed here by returning true, which leaves typing and the soft keyboard as ways
// to fill the field.
bool Dialog_Verify_Pin::eventFilter(QObject* watched, QEvent* event)
{
    // Installed on the PIN field only.
    if (tqui::isPasteAct(event))
        return true;
    return QDialog::eventFilter(watched, event);
}

namespace tqui
{
unsigned long verifyPin(PFN_CALLBACK_VerifyPin callback, void* hDev, unsigned long pinType,
                        short topMost)
{
    return runDialog<Dialog_Verify_Pin>(
        kRule1, callback != nullptr, nullptr,
        [&](Dialog_Verify_Pin& dialog)
        {
            // Set before the window runs, as okClick uses all three values and does not test the
            // callback.
            dialog.setCallback(callback, hDev, pinType);
            if (topMost != 0)
                dialog.setWindowFlags(Qt::WindowStaysOnTopHint);
        },
        [](Dialog_Verify_Pin& dialog) { return dialog.resultWord(); });
}
}  // namespace tqui
