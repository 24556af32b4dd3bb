// The initialise-key window: the user PIN typed twice (or on the full soft
// keyboard), handed with the caller's label to the caller's callback, which
// checks the PIN rules and initialises the key; the window stays open with
// the callback's message until it accepts or the holder cancels.
#ifndef TQ_UI_DIALOG_INITLIZE_TOKEN_H
#define TQ_UI_DIALOG_INITLIZE_TOKEN_H

#include <QDialog>

#include "PlatformApi.h"
#include "TQUIApi.h"

class Ui_Dialog_Initlize_Token;

class Dialog_Initlize_Token : public QDialog
{
    Q_OBJECT
public:
    // The label buffer: 95 bytes of text and its terminator.
    static const size_t kLabelSize = 96;

    explicit Dialog_Initlize_Token(QWidget* parent = nullptr);
    ~Dialog_Initlize_Token() override;

    void setCallback(PFN_CALLBACK_InitToken callback, void* hDev);
    // Copies a label that fits the buffer (the entry point refuses others);
    // a null label is empty.
    void setLabel(const char* label);
    void SetAllContrlEnable(bool enable);
    void initDialogLanguage();
    unsigned long resultWord() const { return m_dwResult; }

    static unsigned long VirtualKB_GetUserPinKeyInput(const char* key);
    static unsigned long VirtualKB_GetRepeatPinKeyInput(const char* key);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private slots:
    void on_toolButton_UserPin_clicked();
    void on_toolButton_RepeatPin_clicked();
    void on_pushButton_ok_clicked();
    void on_pushButton_cancel_clicked();

private:
    Ui_Dialog_Initlize_Token* ui;
    unsigned char m_bControlsEnabled;
    PFN_CALLBACK_InitToken m_callback;
    unsigned long m_dwResult;
    void* m_hDev;
    char m_szLanguageFile[MAX_PATH];
    char m_szLabel[kLabelSize];
};

namespace tqui
{
// TQUI_InitToken.
unsigned long initToken(PFN_CALLBACK_InitToken callback, void* hDev, const char* label);
}  // namespace tqui

#endif
