// The secure-keyboard initialise-key window: frameless, on top, the user PIN
// entered twice on an embedded keyboard whose digits and letters are dealt
// anew at every opening, with character counts, a strength text and a
// countdown that ends the window by itself.
#ifndef TQ_UI_DIALOG_SUPERINITLIZE_TOKEN_H
#define TQ_UI_DIALOG_SUPERINITLIZE_TOKEN_H

#include <QDialog>
#include <QString>

#include "PlatformApi.h"
#include "TQUIApi.h"

QT_BEGIN_NAMESPACE
class QTimer;
class QPushButton;
QT_END_NAMESPACE

class Ui_Dialog_SuperInitlize_Token;

class Dialog_SuperInitlize_Token : public QDialog
{
    Q_OBJECT
public:
    // The label buffer: 255 bytes of text and its terminator.
    static const size_t kLabelSize = 256;

    explicit Dialog_SuperInitlize_Token(QWidget* parent = nullptr);
    ~Dialog_SuperInitlize_Token() override;

    void setCallback(PFN_CALLBACK_InitToken callback, void* hDev);
    // Copies a label that fits (the entry point refuses others); null is empty.
    void setLabel(const char* label);
    unsigned long resultWord() const { return m_dwResult; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private slots:
    void on_pushButton_cancel_clicked();
    void on_pushButton_ok_clicked();
    void slot_timerDone();

private:
    void initUI();
    void initButtonColor();
    void reDrawUI();
    void inputChar(char ch);
    void showCounts();
    void showStrength();
    void clearFields();
    void backspace();
    void clearAll();
    void toggleCaps();
    // The character keys in their positions: digits, then letters.
    QPushButton* digitKey(int position) const;
    QPushButton* letterKey(int position) const;

    Ui_Dialog_SuperInitlize_Token* ui;
    unsigned short m_nCapsStatus;
    char m_szLine1[11];
    char m_szLine234[27];
    int m_nUserPinLen;
    int m_nRepeatPinLen;
    QString m_strInputLenNotice;
    QString m_strUserPinLen;
    QString m_strRepeatPinLen;
    QString m_strWeakNotice;
    QString m_strMidNotice;
    QString m_strStrongNotice;
    QString m_strNotEqualNotice;
    QTimer* m_pCountdownTimer;
    PFN_CALLBACK_InitToken m_pfnInitToken;
    unsigned long m_dwResult;
    void* m_hDev;
    char m_szLangFile[MAX_PATH];
    char m_szLabel[kLabelSize];
    unsigned long m_nSecondsLeft;
};

namespace tqui
{
// TQUI_SuperInitToken.
unsigned long superInitToken(PFN_CALLBACK_InitToken callback, void* hDev, const char* label);
}  // namespace tqui

#endif
