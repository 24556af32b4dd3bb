// The rename-key window: reads the key's label through the caller's
// callback, lets the holder edit it within 15 characters and 45 UTF-8 bytes,
// refuses a label that ends in a blank and writes the new label through the
// same callback as UTF-16LE bytes.
#ifndef TQ_UI_DIALOG_CHANGE_DEVNAME_H
#define TQ_UI_DIALOG_CHANGE_DEVNAME_H

#include <QDialog>

#include "PlatformApi.h"
#include "TQUIApi.h"

class Ui_Dialog_Change_Devname;

class Dialog_Change_Devname : public QDialog
{
    Q_OBJECT
public:
    explicit Dialog_Change_Devname(QWidget* parent);
    ~Dialog_Change_Devname() override;

    void setCallback(PFN_CALLBACK_ChangeDevName callback, void* hDev);
    // Reads the current label into the field, selected.
    void initDialog();
    void initDialogLanguage();

    // The new label's UTF-16LE bytes as OK wrote them, and the write's result.
    const char* newLabel() const { return m_newLabel; }
    unsigned long newLabelLength() const { return m_newLabelLength; }
    unsigned long resultWord() const { return m_dwRet; }

public slots:
    void cancel();
    void ok();
    void slot_textChanged(const QString& text);

private:
    Ui_Dialog_Change_Devname* ui;
    PFN_CALLBACK_ChangeDevName m_callback;
    void* m_hDev;
    char m_newLabel[256];
    unsigned long m_newLabelLength;
    unsigned long m_dwRet;
    char m_szLanguageFile[MAX_PATH];
};

namespace tqui
{
// TQUI_ChangeDevName.
unsigned long changeDevName(PFN_CALLBACK_ChangeDevName callback, void* hDev, char* newLabel);
}  // namespace tqui

#endif
