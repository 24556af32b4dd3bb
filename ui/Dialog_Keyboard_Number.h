// The digits soft keypad: the ten digits, dealt anew at each opening, with
// Backspace and a close key, which is the default button (Return closes
// the keypad). Physical keys are not turned into characters.
#ifndef TQ_UI_DIALOG_KEYBOARD_NUMBER_H
#define TQ_UI_DIALOG_KEYBOARD_NUMBER_H

#include <memory>

#include "SoftKeyboard.h"

class Ui_Dialog_Keyboard_Number;

class Dialog_Keyboard_Number : public tqui::SoftKeyboard
{
    Q_OBJECT

public:
    explicit Dialog_Keyboard_Number(QWidget* parent = nullptr);
    ~Dialog_Keyboard_Number() override;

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
    void on_pushButton_backspace_clicked();
    void on_pushButton_close_clicked();

private:
    void reLoadData() override;
    void redrawUI() override;

    std::unique_ptr<Ui_Dialog_Keyboard_Number> ui;
    char m_szDigits[11] = {0};
};

#endif
