/*
 * Lets the holder pick one name from a list and returns its position. selectDevice drives the
 * dialog: setNames stores the caller's array, InitDialog turns its records into list entries, and
 * ok_Click saves the chosen row, which is copied to the caller only if the dialog was accepted.
 * setNames must therefore come before InitDialog.
 */
#include "Dialog_Select_Dev.h"

#include <cstring>

#include "DialogEntry.h"
#include "LanguageHelper.h"
#include "UIContext.h"
#include "ui_Dialog_Select_Dev.h"

Dialog_Select_Dev::Dialog_Select_Dev()
    : QDialog(nullptr),
      ui(new Ui_Dialog_Select_Dev),
      m_index(0),
      m_names(nullptr),
      m_count(0),
      m_dwRet(0),
      m_szLanguageFile{0}
{
    ui->setupUi(this);
    initDialogLanguage();
    ui->pushButton_Cancel->resize(98, 28);
    ui->pushButton_Ok->resize(98, 28);
    connect(ui->pushButton_Cancel, &QPushButton::clicked, this, &Dialog_Select_Dev::cancel_Click);
    connect(ui->pushButton_Ok, &QPushButton::clicked, this, &Dialog_Select_Dev::ok_Click);
}

Dialog_Select_Dev::~Dialog_Select_Dev()
{
    delete ui;
}

void Dialog_Select_Dev::setNames(const char* names, unsigned long count)
{
    // Only the pointer is kept, so the caller's array has to stay valid until InitDialog has read
    // it.
    m_names = names;
    m_count = count;
}

void Dialog_Select_Dev::initDialogLanguage()
{
    tqui::currentLanguageFile(m_szLanguageFile);
    m_dwRet = Language_SetDialogStr(ui, &Ui_Dialog_Select_Dev::retranslateUi,
                                    static_cast<QDialog*>(this), m_szLanguageFile);
}

void Dialog_Select_Dev::InitDialog()
{
    for (unsigned long i = 0; i < m_count; ++i)
    {
        // A record without its terminator ends with the record.
        const char* record = m_names + i * kRecordSize;
        // Records lie back to back, so entry 2 starts at byte 64. A name that fills all 32 bytes
        // is taken whole, since strnlen stops there.
        ui->comboBox->addItem(
            QString::fromUtf8(record, static_cast<int>(strnlen(record, kRecordSize))));
    }
    ui->comboBox->setCurrentIndex(0);
}

void Dialog_Select_Dev::cancel_Click()
{
    done(0);
}

void Dialog_Select_Dev::ok_Click()
{
    // Rows count from 0 in the order of the records. An empty list would give -1, which turns into
    // the largest unsigned long; selectDevice demands a count other than 0.
    m_index = static_cast<unsigned long>(static_cast<long>(ui->comboBox->currentIndex()));
    done(1);
}

namespace tqui
{
unsigned long selectDevice(const char* names, unsigned long count, unsigned long* selected)
{
    // A made choice answers 0: the dialog's result word holds only whether
    // its translations loaded.
    return runModal<Dialog_Select_Dev>(
        kRule1, names != nullptr && count != 0 && selected != nullptr,
        [] { return new Dialog_Select_Dev(); },
        [&](Dialog_Select_Dev& dialog)
        {
            dialog.setNames(names, count);
            dialog.InitDialog();
        },
        [&](Dialog_Select_Dev& dialog, int ended)
        {
            // A cancelled dialog leaves the caller's *selected untouched.
            if (ended != QDialog::Accepted)
                return kRule1.notAccepted;
            *selected = dialog.chosenIndex();
            return TQ_OK;
        });
}
}  // namespace tqui
