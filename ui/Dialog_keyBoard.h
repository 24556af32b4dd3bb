// The full soft keyboard: every printable ASCII character once, on 48 keys
// dealt anew at each opening (the ten digits and the grave accent, ten
// punctuation characters, each with a shifted row of its own, the 26
// letters, Space), with Backspace, Shift, Caps Lock and a close key. Typing
// on the physical keyboard while it is open reaches the callback the same
// way.
#ifndef TQ_UI_DIALOG_KEYBOARD_H
#define TQ_UI_DIALOG_KEYBOARD_H

#include <memory>

#include "SoftKeyboard.h"

class Ui_Dialog_Keyboard;

class Dialog_keyBoard : public tqui::SoftKeyboard
{
    Q_OBJECT

public:
    explicit Dialog_keyBoard(QWidget* parent = nullptr);
    ~Dialog_keyBoard() override;

    bool eventFilter(QObject* watched, QEvent* event) override;

private slots:
    void on_pushButton_1_1_clicked();
    void on_pushButton_1_2_clicked();
    void on_pushButton_1_3_clicked();
    void on_pushButton_1_4_clicked();
    void on_pushButton_1_5_clicked();
    void on_pushButton_1_6_clicked();
    void on_pushButton_1_7_clicked();
    void on_pushButton_1_8_clicked();
    void on_pushButton_1_9_clicked();
    void on_pushButton_1_10_clicked();
    void on_pushButton_1_11_clicked();
    void on_pushButton_1_12_clicked();
    void on_pushButton_2_1_clicked();
    void on_pushButton_2_2_clicked();
    void on_pushButton_2_3_clicked();
    void on_pushButton_2_4_clicked();
    void on_pushButton_2_5_clicked();
    void on_pushButton_2_6_clicked();
    void on_pushButton_2_7_clicked();
    void on_pushButton_2_8_clicked();
    void on_pushButton_2_9_clicked();
    void on_pushButton_2_10_clicked();
    void on_pushButton_2_11_clicked();
    void on_pushButton_2_12_clicked();
    void on_pushButton_3_1_clicked();
    void on_pushButton_3_2_clicked();
    void on_pushButton_3_3_clicked();
    void on_pushButton_3_4_clicked();
    void on_pushButton_3_5_clicked();
    void on_pushButton_3_6_clicked();
    void on_pushButton_3_7_clicked();
    void on_pushButton_3_8_clicked();
    void on_pushButton_3_9_clicked();
    void on_pushButton_3_10_clicked();
    void on_pushButton_3_11_clicked();
    void on_pushButton_3_12_clicked();
    void on_pushButton_3_13_clicked();
    void on_pushButton_4_1_clicked();
    void on_pushButton_4_2_clicked();
    void on_pushButton_4_3_clicked();
    void on_pushButton_4_4_clicked();
    void on_pushButton_4_5_clicked();
    void on_pushButton_4_6_clicked();
    void on_pushButton_4_7_clicked();
    void on_pushButton_4_8_clicked();
    void on_pushButton_4_9_clicked();
    void on_pushButton_4_10_clicked();
    void on_pushButton_4_11_clicked();
    void on_pushButton_4_12_clicked();
    void on_pushButton_4_13_clicked();
    void on_pushButton_5_1_clicked();
    void on_pushButton_close_clicked();

private:
    void reLoadData() override;
    void reLoadData12();
    void reLoadData34();
    void redrawUI() override;
    void toggleShift();
    void toggleCapsLock();
    // Upper-case letters become lower case and the other way round, in place.
    void flipLetterCase();
    bool physicalKey(int code, const QString& text, unsigned int nativeModifiers);

    std::unique_ptr<Ui_Dialog_Keyboard> ui;
    quint16 m_wShift = 0;
    quint16 m_wCapsLock = 0;
    char m_szLine1[12] = {0};
    char m_szLine1Normal[12] = {0};
    char m_szLine1Shift[12] = {0};
    char m_szLine2[11] = {0};
    char m_szLine2Normal[11] = {0};
    char m_szLine2Shift[11] = {0};
    char m_szLetters[27] = {0};
    char m_szSpace[2] = {' ', '\0'};
    quint16 m_wKeyShiftDown = 0;
    quint16 m_wKeyCapsLock = 0;
};

#endif
