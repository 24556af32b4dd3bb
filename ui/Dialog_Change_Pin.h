// The change-PIN window: the current PIN, the new PIN and its repetition,
// each with the full soft keyboard beside it. OK hands the three to the
// caller's callback; the window closes when it accepts or reports the PIN
// locked and otherwise asks again.
#ifndef TQ_UI_DIALOG_CHANGE_PIN_H
#define TQ_UI_DIALOG_CHANGE_PIN_H

#include <QDialog>

#include "PlatformApi.h"
#include "TQUIApi.h"

QT_BEGIN_NAMESPACE
class QLineEdit;
class QToolButton;
QT_END_NAMESPACE

class Ui_Dialog_Change_Pin;

class Dialog_Change_Pin : public QDialog
{
    Q_OBJECT
public:
    explicit Dialog_Change_Pin(QWidget* parent);
    ~Dialog_Change_Pin() override;

    void setCallback(PFN_CALLBACK_ChangePin callback, void* hDev, unsigned long pinType);
    // The field focused after a failed attempt: 1 current, 2 new, 3 repeat, other none.
    void setFocusField(unsigned int focusField) { m_focusField = focusField; }
    unsigned long resultWord() const { return m_dwRet; }
    unsigned long initDialogLanguage();

    static unsigned long OnGetOldPinKeyInput(const char* key);
    static unsigned long OnGetNewPinKeyInput(const char* key);
    static unsigned long OnGetNewPinRepKeyInput(const char* key);

public slots:
    void okClick();
    void cancel();
    void btnOldPinClick();
    void btnNewPinClick();
    void btnNewPinRep();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void clearFields();
    void openKeyboard(QLineEdit* field, QToolButton* button, PFN_CALLBACK_KeyInput keyInput);

    Ui_Dialog_Change_Pin* ui;
    PFN_CALLBACK_ChangePin m_callback;
    void* m_hDev;
    unsigned long m_pinType;
    unsigned int m_focusField;
    unsigned long m_dwRet;
    char m_szLanguageFile[MAX_PATH];
};

namespace tqui
{
// TQUI_ChangePin.
unsigned long changePin(PFN_CALLBACK_ChangePin callback, void* hDev, unsigned long pinType,
                        short topMost, unsigned int focusField);
}  // namespace tqui

#endif
