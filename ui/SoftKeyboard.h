// What the three soft keyboards share: the caller's key-input callback, the
// requested place and how a key reaches the callback. A keyboard writes
// nothing itself; every key goes to the callback, backspace as null.
#ifndef TQ_UI_SOFT_KEYBOARD_H
#define TQ_UI_SOFT_KEYBOARD_H

#include <QDialog>
#include <QPushButton>

#include "LanguageHelper.h"
#include "TQUIApi.h"
#include "UIContext.h"

namespace tqui
{
class SoftKeyboard : public QDialog
{
    Q_OBJECT

public:
    // Stored before init(); the callback may be null (keys then go nowhere).
    void setKeyInput(PFN_CALLBACK_KeyInput keyInput) { m_pfnKeyInput = keyInput; }
    void setRequestedPosition(int x, int y)
    {
        m_nPosX = x;
        m_nPosY = y;
    }
    // Once, before the keyboard is shown: moves it onto the desktop at the
    // requested place, deals the keys and draws their labels.
    void init();

protected:
    explicit SoftKeyboard(QWidget* parent) : QDialog(parent) {}

    // The deal of every key at the opening; the labels from the deal.
    virtual void reLoadData() = 0;
    virtual void redrawUI() = 0;

    // One key to the callback: the backspace character 0x08 as a null
    // pointer, any other as a one-character string valid for the call.
    void inputChar(char c);
    // Clamps the requested place against the keyboard's size so that it lies
    // on the desktop, and moves there.
    void moveToRequestedPosition();
    // The Shift and Caps Lock keys' colour: blue while on, grey while off.
    static void setToggleColour(QPushButton* key, bool on);
    // The form's key of that object name.
    QPushButton* key(const QString& name) const
    {
        return findChild<QPushButton*>(name, Qt::FindDirectChildrenOnly);
    }
    // The form's texts (the window title) in the current language; the keys
    // stay when the translation file does not load.
    template <class Form>
    void translateForm(Form* form)
    {
        char fileName[MAX_PATH] = {0};
        currentLanguageFile(fileName);
        Language_SetDialogStr(form, &Form::retranslateUi, this, fileName);
    }

    int m_nPosY = 0;
    int m_nPosX = 0;
    PFN_CALLBACK_KeyInput m_pfnKeyInput = nullptr;
};

// The letters of the full keyboard's rows 3 and 4 and of the letters
// keyboard, in alphabetical order.
constexpr char kLettersLower[] = "abcdefghijklmnopqrstuvwxyz";
constexpr char kLettersUpper[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";

// The backspace character that inputChar hands on as a null pointer.
constexpr char kBackspace = 0x08;

// No push button of window clicks itself on Return: not one is auto-default,
// and only defaultButton (may be null) is the default. A soft key that
// Return could reach would add a character nobody chose.
void keepReturnOffTheKeys(QWidget* window, QPushButton* defaultButton);

// The text that shows c on a button: "&&" for the ampersand, which would
// otherwise mark a shortcut and vanish.
QString filterChar(char c);
}  // namespace tqui

#endif
