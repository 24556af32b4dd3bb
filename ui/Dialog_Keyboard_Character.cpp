/*
 * Runs a keyboard of 26 shuffled letters whose captions and clicks both read m_szLetters. A deal
 * takes two steps in a fixed order: reLoadData fills and shuffles the array, then redrawUI writes
 * the captions from it. A click on a letter key passes the character at that key's position to
 * inputChar, so a key types what it shows only while the captions match the array. Shift and Caps
 * Lock go through toggle, which flips the mode and repeats both steps.
 */
#include "Dialog_Keyboard_Character.h"

#include <cstring>

#include "KeyDeal.h"
#include "ui_Dialog_Keyboard_Character.h"

namespace
{
// The same two strings as the full keyboard's letter rows.
const char (&KEYBOARD_CHARS_CAPS_OFF)[27] = tqui::kLettersLower;
const char (&KEYBOARD_CHARS_CAPS_ON)[27] = tqui::kLettersUpper;
}  // namespace

Dialog_Keyboard_Character::Dialog_Keyboard_Character(QDialog* parent)
    : SoftKeyboard(parent), ui(new Ui_Dilaog_Keyboard_Character)
{
    ui->setupUi(this);
    translateForm(ui.get());
}

Dialog_Keyboard_Character::~Dialog_Keyboard_Character() = default;

void Dialog_Keyboard_Character::reLoadData()
{
    // The two modes cancel each other out: Shift alone or Caps Lock alone gives capitals, while
    // both together give small letters again.
    const bool upper = (m_wShift != 0) != (m_wCapsLock != 0);
    // Both arrays are 27 bytes, so the copy brings the terminator along and cannot run past either
    // of them.
    static_assert(sizeof m_szLetters == sizeof KEYBOARD_CHARS_CAPS_OFF, "26 letters");
    std::memcpy(m_szLetters, upper ? KEYBOARD_CHARS_CAPS_ON : KEYBOARD_CHARS_CAPS_OFF,
                sizeof m_szLetters);
    // Only the 26 letters are shuffled; the terminator stays at index 26.
    tqui::mixupChars(m_szLetters, 26);
}

void Dialog_Keyboard_Character::redrawUI()
{
    // Button names count from 1 and the array from 0: pushButton_1 shows m_szLetters[0] and
    // pushButton_26 shows m_szLetters[25]. The click slots use the same offset, so the two must
    // change together. The caption passes through filterChar, whereas the slots send the stored
    // character itself.
    for (int n = 1; n <= 26; ++n)
        key(QStringLiteral("pushButton_%1").arg(n))->setText(tqui::filterChar(m_szLetters[n - 1]));
    ui->pushButton_backspace->setText(QStringLiteral("<--"));
    ui->pushButton_shift->setText(QStringLiteral("Shift"));
    ui->pushButton_capslock->setText(QStringLiteral("CapLK"));
    ui->pushButton_close->setText(QStringLiteral("X"));
    setToggleColour(ui->pushButton_shift, m_wShift == 1);
    setToggleColour(ui->pushButton_capslock, m_wCapsLock == 1);
}

// The reference is m_wShift or m_wCapsLock itself. The letters are dealt before the captions are
// drawn; the other way round, the keys would show the old deal and type the new one.
void Dialog_Keyboard_Character::toggle(quint16& mode)
{
    mode = mode == 1 ? 0 : 1;
    reLoadData();
    redrawUI();
}

// The slots have no connect call here: Qt's connectSlotsByName matches them by the pattern
// on_object_signal, so renaming a button or a slot breaks the link without a compile error.
void Dialog_Keyboard_Character::on_pushButton_1_clicked()
{
    inputChar(m_szLetters[0]);
}

void Dialog_Keyboard_Character::on_pushButton_2_clicked()
{
    inputChar(m_szLetters[1]);
}

void Dialog_Keyboard_Character::on_pushButton_3_clicked()
{
    inputChar(m_szLetters[2]);
}

void Dialog_Keyboard_Character::on_pushButton_4_clicked()
{
    inputChar(m_szLetters[3]);
}

void Dialog_Keyboard_Character::on_pushButton_5_clicked()
{
    inputChar(m_szLetters[4]);
}

void Dialog_Keyboard_Character::on_pushButton_6_clicked()
{
    inputChar(m_szLetters[5]);
}

void Dialog_Keyboard_Character::on_pushButton_7_clicked()
{
    inputChar(m_szLetters[6]);
}

void Dialog_Keyboard_Character::on_pushButton_8_clicked()
{
    inputChar(m_szLetters[7]);
}

void Dialog_Keyboard_Character::on_pushButton_9_clicked()
{
    inputChar(m_szLetters[8]);
}

void Dialog_Keyboard_Character::on_pushButton_10_clicked()
{
    inputChar(m_szLetters[9]);
}

void Dialog_Keyboard_Character::on_pushButton_11_clicked()
{
    inputChar(m_szLetters[10]);
}

void Dialog_Keyboard_Character::on_pushButton_12_clicked()
{
    inputChar(m_szLetters[11]);
}

void Dialog_Keyboard_Character::on_pushButton_13_clicked()
{
    inputChar(m_szLetters[12]);
}

void Dialog_Keyboard_Character::on_pushButton_14_clicked()
{
    inputChar(m_szLetters[13]);
}

void Dialog_Keyboard_Character::on_pushButton_15_clicked()
{
    inputChar(m_szLetters[14]);
}

void Dialog_Keyboard_Character::on_pushButton_16_clicked()
{
    inputChar(m_szLetters[15]);
}

void Dialog_Keyboard_Character::on_pushButton_17_clicked()
{
    inputChar(m_szLetters[16]);
}

void Dialog_Keyboard_Character::on_pushButton_18_clicked()
{
    inputChar(m_szLetters[17]);
}

void Dialog_Keyboard_Character::on_pushButton_19_clicked()
{
    inputChar(m_szLetters[18]);
}

void Dialog_Keyboard_Character::on_pushButton_20_clicked()
{
    inputChar(m_szLetters[19]);
}

void Dialog_Keyboard_Character::on_pushButton_21_clicked()
{
    inputChar(m_szLetters[20]);
}

void Dialog_Keyboard_Character::on_pushButton_22_clicked()
{
    inputChar(m_szLetters[21]);
}

void Dialog_Keyboard_Character::on_pushButton_23_clicked()
{
    inputChar(m_szLetters[22]);
}

void Dialog_Keyboard_Character::on_pushButton_24_clicked()
{
    inputChar(m_szLetters[23]);
}

void Dialog_Keyboard_Character::on_pushButton_25_clicked()
{
    inputChar(m_szLetters[24]);
}

void Dialog_Keyboard_Character::on_pushButton_26_clicked()
{
    inputChar(m_szLetters[25]);
}

void Dialog_Keyboard_Character::on_pushButton_backspace_clicked()
{
    inputChar(tqui::kBackspace);
}

// Shift stays on like Caps Lock: typing a letter does not release it, only a second click does.
void Dialog_Keyboard_Character::on_pushButton_shift_clicked()
{
    toggle(m_wShift);
}

void Dialog_Keyboard_Character::on_pushButton_capslock_clicked()
{
    toggle(m_wCapsLock);
}

void Dialog_Keyboard_Character::on_pushButton_close_clicked()
{
    done(1);
}
