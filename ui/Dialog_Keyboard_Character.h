// The letters soft keyboard: the 26 Latin letters in either case with
// Backspace, Shift, Caps Lock and a close key. The letters are dealt anew
// at the opening and at every click of Shift or Caps Lock. Physical keys are
// not turned into characters.
#ifndef TQ_UI_DIALOG_KEYBOARD_CHARACTER_H
#define TQ_UI_DIALOG_KEYBOARD_CHARACTER_H

#include <memory>

#include "SoftKeyboard.h"

class Ui_Dilaog_Keyboard_Character;

class Dialog_Keyboard_Character : public tqui::SoftKeyboard
{
    Q_OBJECT

public:
    explicit Dialog_Keyboard_Character(QDialog* parent = nullptr);
    ~Dialog_Keyboard_Character() override;

private slots:
    void on_pushButton_1_clicked();
    void on_pushButton_2_clicked();
    void on_pushButton_3_clicked();
    void on_pushButton_4_clicked();
    void on_pushButton_5_clicked();
    void on_pushButton_6_clicked();
    void on_pushButton_7_clicked();
    void on_pushButton_8_clicked();
    void on_pushButton_9_clicked();
    void on_pushButton_10_clicked();
    void on_pushButton_11_clicked();
    void on_pushButton_12_clicked();
    void on_pushButton_13_clicked();
    void on_pushButton_14_clicked();
    void on_pushButton_15_clicked();
    void on_pushButton_16_clicked();
    void on_pushButton_17_clicked();
    void on_pushButton_18_clicked();
    void on_pushButton_19_clicked();
    void on_pushButton_20_clicked();
    void on_pushButton_21_clicked();
    void on_pushButton_22_clicked();
    void on_pushButton_23_clicked();
    void on_pushButton_24_clicked();
    void on_pushButton_25_clicked();
    void on_pushButton_26_clicked();
    void on_pushButton_backspace_clicked();
    void on_pushButton_shift_clicked();
    void on_pushButton_capslock_clicked();
    void on_pushButton_close_clicked();

private:
    void reLoadData() override;
    void redrawUI() override;
    // The mode becomes 1 if it was not, else 0; then a new deal in the new case.
    void toggle(quint16& mode);

    std::unique_ptr<Ui_Dilaog_Keyboard_Character> ui;
    quint16 m_wShift = 0;
    quint16 m_wCapsLock = 0;
    char m_szLetters[27] = {0};
};

#endif
