// The key-information window: the key's label, serial number, firmware and
// card-OS versions as the caller's callback reports them.
#ifndef TQ_UI_DIALOG_UKEY_INFO_H
#define TQ_UI_DIALOG_UKEY_INFO_H

#include <QDialog>

#include "PlatformApi.h"
#include "TQUIApi.h"

class Ui_Dialog_Ukey_Info;

class Dialog_Ukey_Info : public QDialog
{
    Q_OBJECT
public:
    static const size_t kBufferSize = 260;

    explicit Dialog_Ukey_Info(QWidget* parent);
    ~Dialog_Ukey_Info() override;

    void setCallback(PFN_CALLBACK_GetDevInfo callback, void* hDev);
    // Asks the callback and shows what it wrote.
    void InitDialog();
    void initDialogLanguage();

private slots:
    void on_pushButton_clicked();

private:
    Ui_Dialog_Ukey_Info* ui;
    PFN_CALLBACK_GetDevInfo m_callback;
    void* m_hDev;
    char m_szLanguageFile[MAX_PATH];
};

namespace tqui
{
// TQUI_ShowDevInfo.
unsigned long showDevInfo(PFN_CALLBACK_GetDevInfo callback, void* hDev);
}  // namespace tqui

#endif
