// The device chooser: a list of the caller's key names (32-byte UTF-8
// records) with the first preselected; OK reports the chosen position.
#ifndef TQ_UI_DIALOG_SELECT_DEV_H
#define TQ_UI_DIALOG_SELECT_DEV_H

#include <QDialog>

#include "PlatformApi.h"

class Ui_Dialog_Select_Dev;

class Dialog_Select_Dev : public QDialog
{
    Q_OBJECT
public:
    static const unsigned long kRecordSize = 32;

    Dialog_Select_Dev();
    ~Dialog_Select_Dev() override;

    void setNames(const char* names, unsigned long count);
    // Fills the list from the stored names.
    void InitDialog();
    void initDialogLanguage();

    unsigned long chosenIndex() const { return m_index; }

public slots:
    void cancel_Click();
    void ok_Click();

private:
    Ui_Dialog_Select_Dev* ui;
    unsigned long m_index;
    const char* m_names;
    unsigned long m_count;
    unsigned long m_dwRet;
    char m_szLanguageFile[MAX_PATH];
};

namespace tqui
{
// TQUI_SelectDevice.
unsigned long selectDevice(const char* names, unsigned long count, unsigned long* selected);
}  // namespace tqui

#endif
