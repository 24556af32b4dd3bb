/*
 * Runs a keypad of ten shuffled digits. reLoadData deals them into m_szDigits, redrawUI labels the
 * keys from that array, and each key's slot sends the character at the same position to inputChar,
 * so a deal must be followed by a redraw.
 */
#include "Dialog_Keyboard_Number.h"

#include <cstring>

#include "KeyDeal.h"
#include "ui_Dialog_Keyboard_Number.h"

namespace
{
// Exactly ten characters with no terminator, so reLoadData has to add one itself.
const char KEYBOARD_NUMBER[10] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
}  // namespace

Dialog_Keyboard_Number::Dialog_Keyboard_Number(QWidget* parent)
    : SoftKeyboard(parent), ui(new Ui_Dialog_Keyboard_Number)
{
    ui->setupUi(this);
    translateForm(ui.get());
}

Dialog_Keyboard_Number::~Dialog_Keyboard_Number() = default;

void Dialog_Keyboard_Number::reLoadData()
{
    std::memcpy(m_szDigits, KEYBOARD_NUMBER, sizeof KEYBOARD_NUMBER);
    m_szDigits[10] = '\0';
    // The count of 10 keeps the terminator at index 10 out of the shuffle.
    tqui::mixupChars(m_szDigits, 10);
}

void Dialog_Keyboard_Number::redrawUI()
{
    // pushButton_1 shows m_szDigits[0] and pushButton_10 shows m_szDigits[9]; the slots below rely
    // on the same offset. The number in a button's name is its position, not the digit it types.
    for (int n = 1; n <= 10; ++n)
        key(QStringLiteral("pushButton_%1").arg(n))->setText(tqui::filterChar(m_szDigits[n - 1]));
    ui->pushButton_backspace->setText(QStringLiteral("<--"));
    ui->pushButton_close->setText(QStringLiteral("X"));
}

void Dialog_Keyboard_Number::on_pushButton_1_clicked()
{
    inputChar(m_szDigits[0]);
}

void Dialog_Keyboard_Number::on_pushButton_2_clicked()
{
    inputChar(m_szDigits[1]);
}

void Dialog_Keyboard_Number::on_pushButton_3_clicked()
{
    inputChar(m_szDigits[2]);
}

void Dialog_Keyboard_Number::on_pushButton_4_clicked()
{
    inputChar(m_szDigits[3]);
}

void Dialog_Keyboard_Number::on_pushButton_5_clicked()
{
    inputChar(m_szDigits[4]);
}

void Dialog_Keyboard_Number::on_pushButton_6_clicked()
{
    inputChar(m_szDigits[5]);
}

void Dialog_Keyboard_Number::on_pushButton_7_clicked()
{
    inputChar(m_szDigits[6]);
}

void Dialog_Keyboard_Number::on_pushButton_8_clicked()
{
    inputChar(m_szDigits[7]);
}

void Dialog_Keyboard_Number::on_pushButton_9_clicked()
{
    inputChar(m_szDigits[8]);
}

void Dialog_Keyboard_Number::on_pushButton_10_clicked()
{
    inputChar(m_szDigits[9]);
}

void Dialog_Keyboard_Number::on_pushButton_backspace_clicked()
{
    inputChar(tqui::kBackspace);
}

void Dialog_Keyboard_Number::on_pushButton_close_clicked()
{
    done(1);
}
