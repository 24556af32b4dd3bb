/*
 * Takes a user PIN twice on a keyboard built into the window and passes both, with a label, to a
 * callback that initialises the key. Key clicks go to inputChar, which edits the field that had
 * the focus last, as recorded by eventFilter, and then refreshes the length counts and the
 * strength notice. The repeat field can take the focus only once the first PIN is rated middle or
 * strong. A countdown runs beside this and ends the dialog with its own result word.
 * superInitToken checks the arguments and sets the callback, label and window flags.
 */
#include "Dialog_SuperInitlize_Token.h"

#include <cstring>

#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>

#include "CommandLine.h"
#include "DialogEntry.h"
#include "DialogTiming.h"
#include "KeyDeal.h"
#include "KeyboardHelpers.h"
#include "LanguageHelper.h"
#include "SecretField.h"
#include "SoftKeyboard.h"
#include "TQResultCodes.h"
#include "UIContext.h"
#include "tq_paths.h"
#include "ui_Dialog_SuperInitlize_Token.h"

namespace
{
const char KEYBOARD_LINE1[] = "0123456789";
const char KEYBOARD_LINE234_CAPS_ON[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
const char KEYBOARD_LINE234_CAPS_OFF[] = "abcdefghijklmnopqrstuvwxyz";
const int kMaxLength = 30;
const unsigned int kDefaultWaitSeconds = 180;
// The two ratings from GetPinDegree that open the repeat field; showStrength treats any other
// value as weak.
const unsigned long kDegreeMiddle = 0xFF01;
const unsigned long kDegreeStrong = 0xFF02;
const unsigned long kTimedOut = 0x10000505;

// The count in the notice's lowest-numbered placeholder; a notice without
// one shows as it is.
QString countText(const QString& notice, int count)
{
    // Matches %1 as well as the localised form %L1. A notice "Length: %1" with count 8 becomes
    // "Length: 8".
    static const QRegularExpression placeholder(QStringLiteral("%L?[0-9]"));
    return notice.contains(placeholder) ? notice.arg(count) : notice;
}

// One dialog of this kind at a time: the soft keys reach its fields and
// learn which one had the focus last through these.
QLineEdit* g_pEditUserPin = nullptr;
QLineEdit* g_pEditRepeatPin = nullptr;
// Set when a field gains the focus and not cleared when it loses it, so a click on a soft key,
// which may take the focus itself, still finds its target.
bool g_bUserPinFocus = false;
bool g_bRepeatPinFocus = false;
}  // namespace

Dialog_SuperInitlize_Token::Dialog_SuperInitlize_Token(QWidget* parent)
    : QDialog(parent),
      ui(new Ui_Dialog_SuperInitlize_Token),
      m_nCapsStatus(0),
      m_szLine1{0},
      m_szLine234{0},
      m_nUserPinLen(0),
      m_nRepeatPinLen(0),
      m_pCountdownTimer(nullptr),
      m_pfnInitToken(nullptr),
      m_dwResult(0),
      m_hDev(nullptr),
      m_szLangFile{0},
      m_szLabel{0},
      m_nSecondsLeft(0)
{
    ui->setupUi(this);
    // Another application's picture; without it the background stays plain.
    setStyleSheet(QStringLiteral("QDialog{background-image:url(%1)}")
                      .arg(QString::fromUtf8(TQ_PATH_SKB_BACKGROUND)));
    // Must come before initUI, which loads its texts through this file name.
    tqui::currentLanguageFile(m_szLangFile);
    g_pEditUserPin = ui->lineEdit_UserPin;
    g_pEditRepeatPin = ui->lineEdit_RepeatPin;
    tqui::setUpSecretField(ui->lineEdit_UserPin, this, kMaxLength);
    tqui::setUpSecretField(ui->lineEdit_RepeatPin, this, kMaxLength);
    ui->lineEdit_UserPin->setFocus(Qt::OtherFocusReason);
    // Neither Tab nor a click can reach the repeat field until showStrength lifts this.
    ui->lineEdit_RepeatPin->setFocusPolicy(Qt::NoFocus);
    for (QLabel* count : {ui->label_UserPinNum, ui->label_RepeadPinNum})
    {
        QPalette palette = count->palette();
        palette.setColor(QPalette::Active, QPalette::WindowText, QColor(255, 0, 0));
        palette.setColor(QPalette::Inactive, QPalette::WindowText, QColor(255, 0, 0));
        palette.setColor(QPalette::Disabled, QPalette::WindowText, QColor(174, 179, 190));
        count->setPalette(palette);
    }
    // The lambdas capture the position, not the character, so a key types whatever the array holds
    // at the time of the click. Switching the case therefore needs no new connections.
    for (int i = 0; i < 10; ++i)
        connect(digitKey(i), &QPushButton::clicked, this, [this, i] { inputChar(m_szLine1[i]); });
    for (int i = 0; i < 26; ++i)
        connect(letterKey(i), &QPushButton::clicked, this,
                [this, i] { inputChar(m_szLine234[i]); });
    // 8 is the backspace code, which inputChar treats apart from the typed characters.
    connect(ui->pushButton_1_11, &QPushButton::clicked, this, [this] { inputChar(8); });
    connect(ui->pushButton_2_11, &QPushButton::clicked, this, [this] { clearAll(); });
    connect(ui->pushButton_4_9, &QPushButton::clicked, this, [this] { toggleCaps(); });
    // Return is OK, wherever the focus is: left to Qt, the first soft key
    // would be the default and type a digit.
    tqui::keepReturnOffTheKeys(this, ui->pushButton_ok);
    initUI();
    // The value counts timer ticks, and the dialog ends on the tick that finds it at 0: a start
    // value of 2 falls to 1, then 0, and the third tick closes the window.
    m_nSecondsLeft = tqui::configUInt("PIN", "SuperPINOperteWaitTime", kDefaultWaitSeconds);
    m_pCountdownTimer = new QTimer(this);
    connect(m_pCountdownTimer, &QTimer::timeout, this, &Dialog_SuperInitlize_Token::slot_timerDone);
    m_pCountdownTimer->start(tqui::g_dialogTiming.countdownTickMs);
}

Dialog_SuperInitlize_Token::~Dialog_SuperInitlize_Token()
{
    tqui::clearSecretField(ui->lineEdit_UserPin);
    tqui::clearSecretField(ui->lineEdit_RepeatPin);
    // Each pointer is cleared only if it still refers to this dialog's field, so a dialog built
    // later keeps its own.
    if (g_pEditUserPin == ui->lineEdit_UserPin)
        g_pEditUserPin = nullptr;
    if (g_pEditRepeatPin == ui->lineEdit_RepeatPin)
        g_pEditRepeatPin = nullptr;
    delete ui;
}

// Finds a key by its object name, position 0 being pushButton_1_1. Callers use the result
// unchecked, so the form must keep these names.
QPushButton* Dialog_SuperInitlize_Token::digitKey(int position) const
{
    return findChild<QPushButton*>(QStringLiteral("pushButton_1_%1").arg(position + 1));
}

// Maps 0 to 25 onto rows of 10, 9 and 7 keys: position 9 is pushButton_2_10, 10 is pushButton_3_1,
// 18 is pushButton_3_9, 19 is pushButton_4_1 and 25 is pushButton_4_7.
QPushButton* Dialog_SuperInitlize_Token::letterKey(int position) const
{
    if (position < 10)
        return findChild<QPushButton*>(QStringLiteral("pushButton_2_%1").arg(position + 1));
    if (position < 19)
        return findChild<QPushButton*>(QStringLiteral("pushButton_3_%1").arg(position - 9));
    return findChild<QPushButton*>(QStringLiteral("pushButton_4_%1").arg(position - 18));
}

void Dialog_SuperInitlize_Token::setCallback(PFN_CALLBACK_InitToken callback, void* hDev)
{
    m_pfnInitToken = callback;
    m_hDev = hDev;
}

void Dialog_SuperInitlize_Token::setLabel(const char* label)
{
    tqui::copyLabel(m_szLabel, sizeof m_szLabel, label);
}

// The order matters: retranslateUi rewrites the form's texts, so the dealt captions are drawn
// after it, and showCounts comes last because it needs m_strInputLenNotice.
void Dialog_SuperInitlize_Token::initUI()
{
    Language_SetDialogStr(ui, &Ui_Dialog_SuperInitlize_Token::retranslateUi,
                          static_cast<QDialog*>(this), m_szLangFile);
    // The length copied is the member's size, so the literal must be at least that long. The
    // shuffle then moves only the ten digits.
    std::memcpy(m_szLine1, KEYBOARD_LINE1, sizeof m_szLine1);
    tqui::mixupChars(m_szLine1, 10);
    std::memcpy(m_szLine234,
                m_nCapsStatus == 1 ? KEYBOARD_LINE234_CAPS_ON : KEYBOARD_LINE234_CAPS_OFF,
                sizeof m_szLine234);
    tqui::mixupChars(m_szLine234, 26);
    initButtonColor();
    reDrawUI();
    setLabelText(ui->label_InitTokenInfo, "Pin_Strength_Weak_Notice", m_szLangFile);
    setLabelText(ui->label_InitTokenInfo_2, "InitKey_LabelTips", m_szLangFile);
    m_strWeakNotice = Language_LoadString("Pin_Strength_Weak_Notice", m_szLangFile);
    m_strMidNotice = Language_LoadString("Pin_Strength_Mid_Notice", m_szLangFile);
    m_strStrongNotice = Language_LoadString("Pin_Strength_Strong_Notice", m_szLangFile);
    m_strNotEqualNotice = Language_LoadString("Pin_Not_Equal_Notice", m_szLangFile);
    m_strInputLenNotice = Language_LoadString("Pin_Input_Len_Num_Notice", m_szLangFile);
    showCounts();
}

void Dialog_SuperInitlize_Token::initButtonColor()
{
    const QString style =
        QStringLiteral("background-color:rgb(%1,%2,%3)").arg(124).arg(215).arg(172);
    // This takes in every button of the window, OK and Cancel included, not just the character
    // keys.
    for (QPushButton* button : findChildren<QPushButton*>())
        button->setStyleSheet(style);
}

void Dialog_SuperInitlize_Token::reDrawUI()
{
    // The caption names the case a click will switch to: it reads "小写" (lower case) while the keys
    // show capitals.
    ui->pushButton_4_9->setText(m_nCapsStatus == 1 ? QString::fromUtf8("小写")
                                                   : QString::fromUtf8("大写"));
    for (int i = 0; i < 10; ++i)
        digitKey(i)->setText(QString(QChar::fromLatin1(m_szLine1[i])));
    for (int i = 0; i < 26; ++i)
        letterKey(i)->setText(QString(QChar::fromLatin1(m_szLine234[i])));
}

void Dialog_SuperInitlize_Token::showCounts()
{
    m_nUserPinLen = ui->lineEdit_UserPin->text().length();
    m_nRepeatPinLen = ui->lineEdit_RepeatPin->text().length();
    m_strUserPinLen = countText(m_strInputLenNotice, m_nUserPinLen);
    m_strRepeatPinLen = countText(m_strInputLenNotice, m_nRepeatPinLen);
    ui->label_UserPinNum->setText(m_strUserPinLen);
    ui->label_RepeadPinNum->setText(m_strRepeatPinLen);
}

// Rates the first PIN, whichever field was edited. If that PIN drops back to weak, the repeat
// field is closed to focus again but keeps its text.
void Dialog_SuperInitlize_Token::showStrength()
{
    tqui::SecretText pin(ui->lineEdit_UserPin);
    const unsigned long degree = GetPinDegree(pin.bytes());
    if (degree == kDegreeMiddle || degree == kDegreeStrong)
    {
        ui->lineEdit_RepeatPin->setFocusPolicy(Qt::StrongFocus);
        ui->label_InitTokenInfo->setStyleSheet(degree == kDegreeMiddle ? "color:magenta;"
                                                                       : "color:blue;");
        ui->label_InitTokenInfo->setText(degree == kDegreeMiddle ? m_strMidNotice
                                                                 : m_strStrongNotice);
        return;
    }
    ui->lineEdit_RepeatPin->setFocusPolicy(Qt::NoFocus);
    ui->label_InitTokenInfo->setStyleSheet("color:red;");
    ui->label_InitTokenInfo->setText(m_strWeakNotice);
}

void Dialog_SuperInitlize_Token::inputChar(char ch)
{
    const char text[2] = {ch, 0};
    // Backspace is passed on as a null key, any other character as a one-character string.
    const char* key = ch == 8 ? nullptr : text;
    // eventFilter keeps the two flags opposite. Before any field has had the focus both are false,
    // and the key press is dropped.
    if (g_bUserPinFocus && !g_bRepeatPinFocus)
    {
        tqui::redrawEdit(g_pEditUserPin, key);
        showCounts();
        showStrength();
    }
    else if (g_bRepeatPinFocus && !g_bUserPinFocus)
    {
        tqui::redrawEdit(g_pEditRepeatPin, key);
        showCounts();
        // At eight characters a differing repeat replaces the notice with the mismatch text, while
        // a matching one leaves the notice as it was. At other lengths the strength notice
        // returns, for instance after a backspace from 8 to 7.
        if (ui->lineEdit_RepeatPin->text().length() == 8)
        {
            if (ui->lineEdit_RepeatPin->text() != ui->lineEdit_UserPin->text())
            {
                ui->label_InitTokenInfo->setStyleSheet("color:red;");
                ui->label_InitTokenInfo->setText(m_strNotEqualNotice);
            }
        }
        else
            showStrength();
    }
}

void Dialog_SuperInitlize_Token::clearAll()
{
    tqui::clearSecretField(ui->lineEdit_UserPin);
    tqui::clearSecretField(ui->lineEdit_RepeatPin);
    // Gaining the focus also sets the flags through eventFilter, so the next soft key goes to the
    // first field.
    ui->lineEdit_UserPin->setFocus();
    ui->lineEdit_RepeatPin->setFocusPolicy(Qt::NoFocus);
    ui->label_InitTokenInfo->setStyleSheet("color:red;");
    ui->label_InitTokenInfo->setText(m_strWeakNotice);
    showCounts();
}

// Changes the case in place without a new shuffle, so each letter stays on its key. The array
// holds letters only, whose two cases lie 32 apart in ASCII: 'a' is 97 and becomes 65, 'A'.
void Dialog_SuperInitlize_Token::toggleCaps()
{
    m_nCapsStatus = m_nCapsStatus == 0 ? 1 : 0;
    for (int i = 0; i < 26; ++i)
    {
        char& c = m_szLine234[i];
        c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : static_cast<char>(c - 32);
    }
    reDrawUI();
}

bool Dialog_SuperInitlize_Token::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == ui->lineEdit_UserPin || watched == ui->lineEdit_RepeatPin)
    {
        if (tqui::isPasteAct(event))
            return true;
        // Other events pass through unchanged; only gaining the focus moves the target of the soft
        // keys.
        if (event->type() == QEvent::FocusIn)
        {
            g_bUserPinFocus = watched == ui->lineEdit_UserPin;
            g_bRepeatPinFocus = !g_bUserPinFocus;
        }
    }
    return QDialog::eventFilter(watched, event);
}

// Linked by its name through Qt's connectSlotsByName, unlike the soft keys. The inner block ends
// the lifetime of both SecretText objects before the dialog closes or shows a message.
void Dialog_SuperInitlize_Token::on_pushButton_ok_clicked()
{
    QString err;
    unsigned long result = 0;
    bool convertible;
    {
        tqui::SecretText userPin(ui->lineEdit_UserPin);
        tqui::SecretText repeatPin(ui->lineEdit_RepeatPin);
        convertible = userPin.isPrintableAscii() && repeatPin.isPrintableAscii();
        if (convertible)
            result = m_pfnInitToken(m_hDev, userPin.bytes(), repeatPin.bytes(), m_szLabel, err, 1);
    }
    // The callback was not run, so m_dwResult keeps its earlier value and the dialog stays open.
    if (!convertible)
    {
        clearFields();
        setLabelText(ui->label_InitTokenInfo, "CharacterChangeError", m_szLangFile);
        return;
    }
    // The countdown may have ended inside the callback's own loops: the
    // callback's result still wins.
    m_dwResult = result;
    if (result == 0)
    {
        done(1);
        return;
    }
    clearFields();
    // For these two codes the notice already on display stays; any other failure replaces it with
    // the callback's text.
    if (result != TQ_ERROR_UI_MESSAGE_SHOWN && result != TQ_ERROR_UI_PIN_MISMATCH)
        setLabelText(ui->label_InitTokenInfo, err, m_szLangFile);
}

// Unlike clearAll, this leaves the notice and the repeat field's focus policy as they are, so the
// caller decides what message is shown.
void Dialog_SuperInitlize_Token::clearFields()
{
    tqui::clearSecretField(ui->lineEdit_UserPin);
    tqui::clearSecretField(ui->lineEdit_RepeatPin);
    ui->lineEdit_UserPin->setFocus();
    showCounts();
}

void Dialog_SuperInitlize_Token::on_pushButton_cancel_clicked()
{
    // m_dwResult is left alone: it is still 0, or the code of the last refused try.
    done(0);
}

void Dialog_SuperInitlize_Token::slot_timerDone()
{
    if (m_nSecondsLeft == 0)
    {
        m_pCountdownTimer->stop();
        // The dialog closes with the same code as a success, so only the result word tells a
        // timeout apart. It is set before done.
        m_dwResult = kTimedOut;
        done(1);
        return;
    }
    --m_nSecondsLeft;
}

namespace tqui
{
// The label check lets setLabel work with a label that fits its buffer, and the callback check
// matters because the OK slot calls it untested. Qt hides a visible window when its flags change,
// so they are set in this preparation step.
unsigned long superInitToken(PFN_CALLBACK_InitToken callback, void* hDev, const char* label)
{
    return runDialog<Dialog_SuperInitlize_Token>(
        kRule2, callback != nullptr && labelFits(label, Dialog_SuperInitlize_Token::kLabelSize),
        nullptr,
        [&](Dialog_SuperInitlize_Token& dialog)
        {
            dialog.setCallback(callback, hDev);
            dialog.setLabel(label);
            dialog.setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
        },
        [](Dialog_SuperInitlize_Token& dialog) { return dialog.resultWord(); });
}
}  // namespace tqui
