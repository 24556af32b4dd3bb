// The set-PIN window: a new PIN and its repetition, each with the full soft
// keyboard beside it. OK hands both to the caller's callback; the window
// closes when it accepts and otherwise shows its message and asks again.
#ifndef TQ_UI_DIALOG_SET_PIN_H
#define TQ_UI_DIALOG_SET_PIN_H

#include <QDialog>

#include "PlatformApi.h"
#include "TQUIApi.h"

QT_BEGIN_NAMESPACE
class QLineEdit;
QT_END_NAMESPACE

class Ui_Dialog_Set_Pin;

class Dialog_Set_Pin : public QDialog
{
    Q_OBJECT
public:
    explicit Dialog_Set_Pin(QWidget* parent);
    ~Dialog_Set_Pin() override;

    void setCallback(PFN_CALLBACK_SetPin callback, void* hDev);
    unsigned long resultWord() const { return m_dwRet; }
    void initDialogLanguage();

    static unsigned long VirtualKB_GetNewPinKeyInput(const char* key);
    static unsigned long VirtualKB_GetNewPinRepKeyInput(const char* key);

public slots:
    void ok_Click();
    void Cancel_Click();
    void newPin_Click();
    void repPin_Click();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void openKeyboard(QLineEdit* field, PFN_CALLBACK_KeyInput keyInput);

    Ui_Dialog_Set_Pin* ui;
    PFN_CALLBACK_SetPin m_callback;
    void* m_hDev;
    unsigned long m_dwRet;
    char m_szLanguageFile[MAX_PATH];
};

namespace tqui
{
// TQUI_SetPin: the library's parent widget is the window's parent.
unsigned long setPin(PFN_CALLBACK_SetPin callback, void* hDev);
}  // namespace tqui

#endif
