// The verify-PIN window: one PIN field with the full soft keyboard beside
// it; OK hands the PIN to the caller's callback, which accepts, reports the
// PIN locked (the window closes) or leaves a message (the window asks again).
#ifndef TQ_UI_DIALOG_VERIFY_PIN_H
#define TQ_UI_DIALOG_VERIFY_PIN_H

#include <QDialog>

#include "PlatformApi.h"
#include "TQUIApi.h"

class Ui_Dialog_Verify_Pin;

class Dialog_Verify_Pin : public QDialog
{
    Q_OBJECT
public:
    explicit Dialog_Verify_Pin(QWidget* parent);
    ~Dialog_Verify_Pin() override;

    void setCallback(PFN_CALLBACK_VerifyPin callback, void* hDev, unsigned long pinType);
    unsigned long resultWord() const { return m_dwRet; }
    unsigned long initDialogLanguage();

    static unsigned long OnGetKeyInput(const char* key);

public slots:
    void okClick();
    void cancelClick();
    void toolClick();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    Ui_Dialog_Verify_Pin* ui;
    PFN_CALLBACK_VerifyPin m_callback;
    void* m_hDev;
    unsigned long m_pinType;
    unsigned long m_dwRet;
    char m_szLanguageFile[MAX_PATH];
};

namespace tqui
{
// TQUI_VerifyPin.
unsigned long verifyPin(PFN_CALLBACK_VerifyPin callback, void* hDev, unsigned long pinType,
                        short topMost);
}  // namespace tqui

#endif
