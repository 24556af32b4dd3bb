/*
 * Deals shuffled characters onto on-screen keys and passes the chosen one to inputChar, which also
 * receives what is typed on the physical keyboard. reLoadData fills the row buffers, redrawUI
 * copies them to the captions, and the click slots read the same buffers by fixed index, so a
 * buffer change needs a redraw or a key would send something other than it shows. Shift and Caps
 * Lock swap rows or letter case without a new deal. The modifiers of the on-screen and the
 * physical keyboard are kept in separate fields.
 */
#include "Dialog_keyBoard.h"

#include <cstring>

#include <QKeyEvent>

#include "KeyDeal.h"
#include "ui_Dialog_keyBoard.h"

namespace
{
// Each row is dealt from its table; a row's shifted table is dealt apart from
// its unshifted one.
const char KEYBOARD_LINE1_SHIFT_OFF[] = "0123456789`";
const char KEYBOARD_LINE1_SHIFT_ON[] = "#$^(&)~*%@!";
const char KEYBOARD_LINE2_SHIFT_OFF[] = "[/];\\='.-,";
const char KEYBOARD_LINE2_SHIFT_ON[] = ">+}_{?:|\"<";
// References to arrays rather than pointers, so that sizeof in the check below gives the table's
// 27 bytes.
const char (&KEYBOARD_LINE34_CAPS_OFF)[27] = tqui::kLettersLower;
const char (&KEYBOARD_LINE34_CAPS_ON)[27] = tqui::kLettersUpper;

// The copies below take the size of the destination buffer, so a shorter table would be read past
// its end. Each length includes the terminating null: 11 characters make 12.
static_assert(sizeof KEYBOARD_LINE1_SHIFT_OFF == 12 && sizeof KEYBOARD_LINE1_SHIFT_ON == 12 &&
                  sizeof KEYBOARD_LINE2_SHIFT_OFF == 11 && sizeof KEYBOARD_LINE2_SHIFT_ON == 11 &&
                  sizeof KEYBOARD_LINE34_CAPS_OFF == 27 && sizeof KEYBOARD_LINE34_CAPS_ON == 27,
              "the key rows' lengths");

// Kept to ASCII, unlike QChar::isLetter, because the accepted letter is passed on as a single
// char.
bool isAsciiLetter(QChar c)
{
    const ushort u = c.unicode();
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
}
}  // namespace

Dialog_keyBoard::Dialog_keyBoard(QWidget* parent) : SoftKeyboard(parent), ui(new Ui_Dialog_Keyboard)
{
    ui->setupUi(this);
    translateForm(ui.get());
    // The dialog filters its own events, so key presses pass through eventFilter before the normal
    // QDialog handling.
    installEventFilter(this);
}

// Defined here, where Ui_Dialog_Keyboard is complete; the header has just a forward declaration,
// with which unique_ptr could not delete it.
Dialog_keyBoard::~Dialog_keyBoard() = default;

void Dialog_keyBoard::reLoadData()
{
    reLoadData12();
    reLoadData34();
}

void Dialog_keyBoard::reLoadData12()
{
    std::memcpy(m_szLine1Normal, KEYBOARD_LINE1_SHIFT_OFF, sizeof m_szLine1Normal);
    std::memcpy(m_szLine1Shift, KEYBOARD_LINE1_SHIFT_ON, sizeof m_szLine1Shift);
    std::memcpy(m_szLine2Normal, KEYBOARD_LINE2_SHIFT_OFF, sizeof m_szLine2Normal);
    std::memcpy(m_szLine2Shift, KEYBOARD_LINE2_SHIFT_ON, sizeof m_szLine2Shift);
    // The counts leave out the terminating null, which stays at the end. Both versions of a row
    // are shuffled here and then kept, so pressing Shift twice brings back the same layout.
    tqui::mixupChars(m_szLine1Normal, 11);
    tqui::mixupChars(m_szLine1Shift, 11);
    tqui::mixupChars(m_szLine2Normal, 10);
    tqui::mixupChars(m_szLine2Shift, 10);
    std::memcpy(m_szLine1, m_szLine1Normal, sizeof m_szLine1);
    std::memcpy(m_szLine2, m_szLine2Normal, sizeof m_szLine2);
}

void Dialog_keyBoard::reLoadData34()
{
    // Shift and Caps Lock cancel each other: either one alone gives upper case, both or neither
    // give lower case.
    const bool upper = (m_wShift != 0) != (m_wCapsLock != 0);
    std::memcpy(m_szLetters, upper ? KEYBOARD_LINE34_CAPS_ON : KEYBOARD_LINE34_CAPS_OFF,
                sizeof m_szLetters);
    tqui::mixupChars(m_szLetters, 26);
}

void Dialog_keyBoard::redrawUI()
{
    for (int c = 1; c <= 11; ++c)
        key(QStringLiteral("pushButton_1_%1").arg(c))->setText(tqui::filterChar(m_szLine1[c - 1]));
    ui->pushButton_1_12->setText(QStringLiteral("<--"));
    ui->pushButton_2_1->setText(QStringLiteral("Shift"));
    // Key 1 of this row is Shift, so the characters start at key 2: pushButton_2_2 shows
    // m_szLine2[0] and pushButton_2_11 shows m_szLine2[9].
    for (int c = 2; c <= 11; ++c)
        key(QStringLiteral("pushButton_2_%1").arg(c))->setText(tqui::filterChar(m_szLine2[c - 2]));
    ui->pushButton_2_12->setText(QStringLiteral("CapLK"));
    // The 26 letters fill two rows of 13: pushButton_4_1 shows m_szLetters[13] and pushButton_4_13
    // shows m_szLetters[25].
    for (int c = 1; c <= 13; ++c)
    {
        key(QStringLiteral("pushButton_3_%1").arg(c))
            ->setText(tqui::filterChar(m_szLetters[c - 1]));
        key(QStringLiteral("pushButton_4_%1").arg(c))
            ->setText(tqui::filterChar(m_szLetters[c + 12]));
    }
    ui->pushButton_5_1->setText(QStringLiteral("Space"));
    ui->pushButton_close->setText(QStringLiteral("X"));
    setToggleColour(ui->pushButton_2_1, m_wShift == 1);
    setToggleColour(ui->pushButton_2_12, m_wCapsLock == 1);
}

void Dialog_keyBoard::flipLetterCase()
{
    // The two cases are 0x20 apart in ASCII: 'A' is 0x41 and 'a' is 0x61. Whatever is not upper
    // case is taken as lower case, so the buffer must hold nothing but letters and nulls.
    for (char& c : m_szLetters)
        if (c != '\0')
            c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 0x20) : static_cast<char>(c - 0x20);
}

void Dialog_keyBoard::toggleShift()
{
    m_wShift = m_wShift == 1 ? 0 : 1;
    // Changing one of the two modifiers reverses the exclusive-or that picks the case, so the
    // letters are flipped in place and keep their keys, where reLoadData34 would shuffle them
    // again.
    flipLetterCase();
    std::memcpy(m_szLine1, m_wShift == 1 ? m_szLine1Shift : m_szLine1Normal, sizeof m_szLine1);
    std::memcpy(m_szLine2, m_wShift == 1 ? m_szLine2Shift : m_szLine2Normal, sizeof m_szLine2);
    redrawUI();
}

void Dialog_keyBoard::toggleCapsLock()
{
    m_wCapsLock = m_wCapsLock == 1 ? 0 : 1;
    // Caps Lock affects the letters alone; rows 1 and 2 stay as Shift left them.
    flipLetterCase();
    redrawUI();
}

bool Dialog_keyBoard::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != this)
        return SoftKeyboard::eventFilter(watched, event);
    if (event->type() == QEvent::KeyRelease)
    {
        if (static_cast<QKeyEvent*>(event)->key() == Qt::Key_Shift)
            m_wKeyShiftDown = 0;
        return false;
    }
    if (event->type() != QEvent::KeyPress)
        return false;
    const auto* press = static_cast<QKeyEvent*>(event);
    // True stops the event here, so a typed character does not also reach QDialog; keys that
    // physicalKey does not take, such as Escape, go on to it.
    return physicalKey(press->key(), press->text(), press->nativeModifiers());
}

bool Dialog_keyBoard::physicalKey(int code, const QString& text, unsigned int nativeModifiers)
{
    switch (code)
    {
        case Qt::Key_Backspace:
            inputChar(tqui::kBackspace);
            return true;
        case Qt::Key_Shift:
            m_wKeyShiftDown = 1;
            return false;
        case Qt::Key_CapsLock:
            m_wKeyCapsLock = nativeModifiers == 0x10 ? 1 : 0;
            return false;
        default:
            break;
    }
    if (code >= 'A' && code <= 'Z')
    {
        // The case the platform gave the letter, with Caps Lock and Shift as
        // the system keeps them. On X11 the native modifier word that the
        // Caps Lock key reports holds Num Lock (0x10), not Caps Lock, so the
        // flags decide only when the event carries no letter.
        char letter = static_cast<char>(code + 0x20);
        // With Key_A and the text "a", the text decides and 'a' is sent. With Ctrl held the text
        // can be a control character, and then the flags decide: Shift alone gives 'A', Shift with
        // Caps Lock gives 'a'.
        if (text.size() == 1 && isAsciiLetter(text.at(0)) && text.at(0).toUpper() == QChar(code))
            letter = text.at(0).toLatin1();
        else if ((m_wKeyShiftDown != 0) != (m_wKeyCapsLock != 0))
            letter = static_cast<char>(code);
        inputChar(letter);
        return true;
    }
    // Qt key codes in this range equal the ASCII codes, and a shifted symbol arrives under its own
    // code: on a US layout Shift+1 comes as Key_Exclam, 0x21, and sends '!'.
    if (code >= 0x20 && code <= 0x7E)
    {
        inputChar(static_cast<char>(code));
        return true;
    }
    return false;
}

// The click slots are named in the form that Qt's connectSlotsByName matches, and no connect call
// is made here, so renaming a button or a slot breaks the link. The index in each must agree with
// the one redrawUI uses for the same button.
void Dialog_keyBoard::on_pushButton_1_1_clicked()
{
    inputChar(m_szLine1[0]);
}

void Dialog_keyBoard::on_pushButton_1_2_clicked()
{
    inputChar(m_szLine1[1]);
}

void Dialog_keyBoard::on_pushButton_1_3_clicked()
{
    inputChar(m_szLine1[2]);
}

void Dialog_keyBoard::on_pushButton_1_4_clicked()
{
    inputChar(m_szLine1[3]);
}

void Dialog_keyBoard::on_pushButton_1_5_clicked()
{
    inputChar(m_szLine1[4]);
}

void Dialog_keyBoard::on_pushButton_1_6_clicked()
{
    inputChar(m_szLine1[5]);
}

void Dialog_keyBoard::on_pushButton_1_7_clicked()
{
    inputChar(m_szLine1[6]);
}

void Dialog_keyBoard::on_pushButton_1_8_clicked()
{
    inputChar(m_szLine1[7]);
}

void Dialog_keyBoard::on_pushButton_1_9_clicked()
{
    inputChar(m_szLine1[8]);
}

void Dialog_keyBoard::on_pushButton_1_10_clicked()
{
    inputChar(m_szLine1[9]);
}

void Dialog_keyBoard::on_pushButton_1_11_clicked()
{
    inputChar(m_szLine1[10]);
}

void Dialog_keyBoard::on_pushButton_1_12_clicked()
{
    inputChar(tqui::kBackspace);
}

void Dialog_keyBoard::on_pushButton_2_1_clicked()
{
    toggleShift();
}

void Dialog_keyBoard::on_pushButton_2_2_clicked()
{
    inputChar(m_szLine2[0]);
}

void Dialog_keyBoard::on_pushButton_2_3_clicked()
{
    inputChar(m_szLine2[1]);
}

void Dialog_keyBoard::on_pushButton_2_4_clicked()
{
    inputChar(m_szLine2[2]);
}

void Dialog_keyBoard::on_pushButton_2_5_clicked()
{
    inputChar(m_szLine2[3]);
}

void Dialog_keyBoard::on_pushButton_2_6_clicked()
{
    inputChar(m_szLine2[4]);
}

void Dialog_keyBoard::on_pushButton_2_7_clicked()
{
    inputChar(m_szLine2[5]);
}

void Dialog_keyBoard::on_pushButton_2_8_clicked()
{
    inputChar(m_szLine2[6]);
}

void Dialog_keyBoard::on_pushButton_2_9_clicked()
{
    inputChar(m_szLine2[7]);
}

void Dialog_keyBoard::on_pushButton_2_10_clicked()
{
    inputChar(m_szLine2[8]);
}

void Dialog_keyBoard::on_pushButton_2_11_clicked()
{
    inputChar(m_szLine2[9]);
}

void Dialog_keyBoard::on_pushButton_2_12_clicked()
{
    toggleCapsLock();
}

void Dialog_keyBoard::on_pushButton_3_1_clicked()
{
    inputChar(m_szLetters[0]);
}

void Dialog_keyBoard::on_pushButton_3_2_clicked()
{
    inputChar(m_szLetters[1]);
}

void Dialog_keyBoard::on_pushButton_3_3_clicked()
{
    inputChar(m_szLetters[2]);
}

void Dialog_keyBoard::on_pushButton_3_4_clicked()
{
    inputChar(m_szLetters[3]);
}

void Dialog_keyBoard::on_pushButton_3_5_clicked()
{
    inputChar(m_szLetters[4]);
}

void Dialog_keyBoard::on_pushButton_3_6_clicked()
{
    inputChar(m_szLetters[5]);
}

void Dialog_keyBoard::on_pushButton_3_7_clicked()
{
    inputChar(m_szLetters[6]);
}

void Dialog_keyBoard::on_pushButton_3_8_clicked()
{
    inputChar(m_szLetters[7]);
}

void Dialog_keyBoard::on_pushButton_3_9_clicked()
{
    inputChar(m_szLetters[8]);
}

void Dialog_keyBoard::on_pushButton_3_10_clicked()
{
    inputChar(m_szLetters[9]);
}

void Dialog_keyBoard::on_pushButton_3_11_clicked()
{
    inputChar(m_szLetters[10]);
}

void Dialog_keyBoard::on_pushButton_3_12_clicked()
{
    inputChar(m_szLetters[11]);
}

void Dialog_keyBoard::on_pushButton_3_13_clicked()
{
    inputChar(m_szLetters[12]);
}

void Dialog_keyBoard::on_pushButton_4_1_clicked()
{
    inputChar(m_szLetters[13]);
}

void Dialog_keyBoard::on_pushButton_4_2_clicked()
{
    inputChar(m_szLetters[14]);
}

void Dialog_keyBoard::on_pushButton_4_3_clicked()
{
    inputChar(m_szLetters[15]);
}

void Dialog_keyBoard::on_pushButton_4_4_clicked()
{
    inputChar(m_szLetters[16]);
}

void Dialog_keyBoard::on_pushButton_4_5_clicked()
{
    inputChar(m_szLetters[17]);
}

void Dialog_keyBoard::on_pushButton_4_6_clicked()
{
    inputChar(m_szLetters[18]);
}

void Dialog_keyBoard::on_pushButton_4_7_clicked()
{
    inputChar(m_szLetters[19]);
}

void Dialog_keyBoard::on_pushButton_4_8_clicked()
{
    inputChar(m_szLetters[20]);
}

void Dialog_keyBoard::on_pushButton_4_9_clicked()
{
    inputChar(m_szLetters[21]);
}

void Dialog_keyBoard::on_pushButton_4_10_clicked()
{
    inputChar(m_szLetters[22]);
}

void Dialog_keyBoard::on_pushButton_4_11_clicked()
{
    inputChar(m_szLetters[23]);
}

void Dialog_keyBoard::on_pushButton_4_12_clicked()
{
    inputChar(m_szLetters[24]);
}

void Dialog_keyBoard::on_pushButton_4_13_clicked()
{
    inputChar(m_szLetters[25]);
}

// Space is not shuffled; its buffer keeps the value set in the class.
void Dialog_keyBoard::on_pushButton_5_1_clicked()
{
    inputChar(m_szSpace[0]);
}

void Dialog_keyBoard::on_pushButton_close_clicked()
{
    // 1 is QDialog::Accepted.
    done(1);
}
