// The unlock-PIN window: the unlock code, a new PIN and its repetition, each
// with the full soft keyboard beside it. OK hands the three to the caller's
// callback and ends the window either way.
#ifndef TQ_UI_DIALOG_UNLOCK_PIN_H
#define TQ_UI_DIALOG_UNLOCK_PIN_H

#include <QDialog>

#include "PlatformApi.h"
#include "TQUIApi.h"

QT_BEGIN_NAMESPACE
class QLineEdit;
class QToolButton;
QT_END_NAMESPACE

class Ui_Dialog_Unlock_Pin;

class Dialog_Unlock_Pin : public QDialog
{
    Q_OBJECT
public:
    explicit Dialog_Unlock_Pin(QWidget* parent);
    ~Dialog_Unlock_Pin() override;

    void setCallback(PFN_CALLBACK_UnlockPin callback, void* hDev);
    unsigned long resultWord() const { return m_dwRet; }
    void initDialogLanguage();
    void OnInitDialog() {}

    static unsigned long OnGetUnlockPinKeyInput(const char* key);
    static unsigned long OnGetNewPinKeyInput(const char* key);
    static unsigned long OnGetNewPinRepKeyInput(const char* key);

public slots:
    void ok_Click();
    void cancel_Click();
    void unlock_Click();
    void newPin_Click();
    void repPin_Click();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void clearFields();
    void openKeyboard(QLineEdit* field, QToolButton* button, PFN_CALLBACK_KeyInput keyInput);

    Ui_Dialog_Unlock_Pin* ui;
    PFN_CALLBACK_UnlockPin m_callback;
    void* m_hDev;
    unsigned long m_dwRet;
    char m_szLanguageFile[MAX_PATH];
};

namespace tqui
{
// TQUI_UnlockPin.
unsigned long unlockPin(PFN_CALLBACK_UnlockPin callback, void* hDev);
}  // namespace tqui

#endif
