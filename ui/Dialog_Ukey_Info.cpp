/*
 * Shows four texts that the caller's callback writes into local buffers, which are then copied
 * into labels. setCallback has to come before InitDialog, which calls the stored pointer without a
 * check; the entry function keeps that order and tells runModal whether there is a callback at
 * all.
 */
#include "Dialog_Ukey_Info.h"

#include <cstring>

#include "DialogEntry.h"
#include "LanguageHelper.h"
#include "UIContext.h"
#include "Utf16Le.h"
#include "ui_Dialog_Ukey_Info.h"

namespace
{
// Each buffer is read within its 260 bytes, terminated or not.
QString utf8Text(const char* bytes, size_t size)
{
    // "1.2" followed by a zero byte gives length 3; 260 bytes without a zero give 260, and the
    // read ends there.
    return QString::fromUtf8(bytes, static_cast<int>(strnlen(bytes, size)));
}
}  // namespace

Dialog_Ukey_Info::Dialog_Ukey_Info(QWidget* parent)
    : QDialog(parent),
      ui(new Ui_Dialog_Ukey_Info),
      m_callback(nullptr),
      m_hDev(nullptr),
      m_szLanguageFile{0}
{
    ui->setupUi(this);
    initDialogLanguage();
    ui->pushButton->resize(98, 28);
}

Dialog_Ukey_Info::~Dialog_Ukey_Info()
{
    delete ui;
}

void Dialog_Ukey_Info::setCallback(PFN_CALLBACK_GetDevInfo callback, void* hDev)
{
    m_callback = callback;
    m_hDev = hDev;
}

void Dialog_Ukey_Info::initDialogLanguage()
{
    tqui::currentLanguageFile(m_szLanguageFile);
    Language_SetDialogStr(ui, &Ui_Dialog_Ukey_Info::retranslateUi, static_cast<QDialog*>(this),
                          m_szLanguageFile);
}

void Dialog_Ukey_Info::InitDialog()
{
    // The callback's result is not examined: what it did not fill stays empty.
    char name[kBufferSize] = {0}, serial[kBufferSize] = {0}, firmware[kBufferSize] = {0},
         cos[kBufferSize] = {0};
    // The callback is told no sizes, so each text has to fit its 260 bytes. The name is read as
    // UTF-16LE, at most 130 code units, the other three as UTF-8.
    m_callback(m_hDev, name, serial, firmware, cos);
    ui->label_DevNameValue->setText(
        tqui::utf16leText(reinterpret_cast<const unsigned char*>(name), sizeof name));
    ui->label_DevSN_Value->setText(utf8Text(serial, sizeof serial));
    ui->label_FWVer_Value->setText(utf8Text(firmware, sizeof firmware));
    ui->label_CosVer_Value->setText(utf8Text(cos, sizeof cos));
}

// No connect() names this slot: setupUi joins it to the button by its name, so slot and button
// have to be renamed together.
void Dialog_Ukey_Info::on_pushButton_clicked()
{
    done(1);
}

namespace tqui
{
unsigned long showDevInfo(PFN_CALLBACK_GetDevInfo callback, void* hDev)
{
    // 0 however the window ended.
    const EntryCodes codes = {TQ_ERROR_INVALID_ARG, TQ_OK, TQ_ERROR_GENERAL};
    return runModal<Dialog_Ukey_Info>(
        codes, callback != nullptr, [] { return new Dialog_Ukey_Info(parentWidget()); },
        [&](Dialog_Ukey_Info& dialog)
        {
            dialog.setCallback(callback, hDev);
            dialog.InitDialog();
        },
        [](Dialog_Ukey_Info&, int) { return TQ_OK; });
}
}  // namespace tqui
