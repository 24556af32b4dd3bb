/*
 * Lets the user edit a key's label in a modal dialog and stores it through one callback that both
 * reads and writes. changeDevName hands over the callback, initDialog reads the present label into
 * the field, slot_textChanged follows the typing with a notice, and ok converts the text to
 * UTF-16LE and writes it. The written bytes and the write's result stay in the dialog until
 * changeDevName collects them, which it does only after ok has accepted. A cancel leaves the
 * caller's buffer untouched.
 */
#include "Dialog_Change_Devname.h"

#include <cstring>

#include "DialogEntry.h"
#include "LanguageHelper.h"
#include "TQLog.h"
#include "UIContext.h"
#include "Utf16Le.h"
#include "ui_Dialog_Change_Devname.h"

namespace
{
// Counted in UTF-16 units, as QString::length() counts. The two limits meet for three-byte
// characters: 15 * 3 = 45 bytes, while 15 ASCII letters take 15.
const int kMaxCharacters = 15;
const int kMaxUtf8Bytes = 45;
// The label as the key keeps it: 64 bytes of UTF-16LE, read with room for a terminator.
const unsigned long kReadLength = 64;
}  // namespace

Dialog_Change_Devname::Dialog_Change_Devname(QWidget* parent)
    : QDialog(parent),
      ui(new Ui_Dialog_Change_Devname),
      m_callback(nullptr),
      m_hDev(nullptr),
      m_newLabel{0},
      m_newLabelLength(0),
      m_dwRet(0),
      m_szLanguageFile{0}
{
    ui->setupUi(this);
    setFixedSize(size());
    // Fills m_szLanguageFile, which the setLabelText call below reads, so it has to come first.
    initDialogLanguage();
    ui->label_notic->setStyleSheet("QLabel{color:red;}");
    ui->lineEdit->setMaxLength(kMaxCharacters);
    ui->pushButton_cancel->resize(98, 28);
    ui->pushButton_ok->resize(98, 28);
    setLabelText(ui->label_notic, "ChangeLabel_Limit_Len_Notice", m_szLanguageFile);
    connect(ui->lineEdit, &QLineEdit::textChanged, this, &Dialog_Change_Devname::slot_textChanged);
    connect(ui->pushButton_cancel, &QPushButton::clicked, this, &Dialog_Change_Devname::cancel);
    connect(ui->pushButton_ok, &QPushButton::clicked, this, &Dialog_Change_Devname::ok);
}

Dialog_Change_Devname::~Dialog_Change_Devname()
{
    delete ui;
}

void Dialog_Change_Devname::setCallback(PFN_CALLBACK_ChangeDevName callback, void* hDev)
{
    m_callback = callback;
    m_hDev = hDev;
}

void Dialog_Change_Devname::initDialogLanguage()
{
    tqui::currentLanguageFile(m_szLanguageFile);
    Language_SetDialogStr(ui, &Ui_Dialog_Change_Devname::retranslateUi, static_cast<QDialog*>(this),
                          m_szLanguageFile);
}

void Dialog_Change_Devname::initDialog()
{
    // The callback's result is not examined: a failed read leaves the field empty.
    unsigned char label[kReadLength + 2] = {0};
    unsigned long length = kReadLength;
    // The last argument selects the direction: 0 reads here, 1 writes in ok().
    m_callback(m_hDev, reinterpret_cast<char*>(label), &length, 0);
    const QString text = tqui::utf16leText(label, kReadLength);
    if (!text.isEmpty())
    {
        // 64 bytes can hold 32 units; the field's maximum length keeps the first 15.
        ui->lineEdit->setText(text);
        ui->lineEdit->selectAll();
    }
}

void Dialog_Change_Devname::slot_textChanged(const QString& text)
{
    if (text.isEmpty())
        return;
    const int utf8Length = text.toUtf8().size();
    TQ_LOG(0xF000, "utf8Length %d text.length %d", utf8Length, text.length());
    if (text.length() > kMaxCharacters || utf8Length > kMaxUtf8Bytes)
    {
        ui->lineEdit->backspace();
        setLabelText(ui->label_notic, "ChangeLabel_Limit_Len", m_szLanguageFile);
    }
    else if (!(text.length() == kMaxCharacters && utf8Length == kMaxUtf8Bytes))
        setLabelText(ui->label_notic, "ChangeLabel_Limit_Len_Notice", m_szLanguageFile);
}

void Dialog_Change_Devname::ok()
{
    ui->label_notic->clear();
    const QString text = ui->lineEdit->text();
    // "Key " is refused before the callback is called and the window stays open; "Key 1" passes.
    if (text.endsWith(QLatin1String(" ")))
    {
        setLabelText(ui->label_notic, "ChangeLabel_End_Not_Space", m_szLanguageFile);
        return;
    }
    std::memset(m_newLabel, 0, sizeof m_newLabel);
    m_newLabelLength =
        tqui::putUtf16le(text, reinterpret_cast<unsigned char*>(m_newLabel), sizeof m_newLabel);
    // The callback gets a copy of the length, so m_newLabelLength, by which changeDevName copies,
    // stays as converted.
    unsigned long length = m_newLabelLength;
    m_dwRet = m_callback(m_hDev, m_newLabel, &length, 1);
    // Accepts whatever the write returned; a failure reaches the caller through m_dwRet.
    accept();
}

void Dialog_Change_Devname::cancel()
{
    reject();
}

namespace tqui
{
unsigned long changeDevName(PFN_CALLBACK_ChangeDevName callback, void* hDev, char* newLabel)
{
    return runDialog<Dialog_Change_Devname>(
        kRule1, callback != nullptr, parentWidget(),
        [&](Dialog_Change_Devname& dialog)
        {
            dialog.setCallback(callback, hDev);
            dialog.initDialog();
        },
        [&](Dialog_Change_Devname& dialog)
        {
            if (newLabel != nullptr)
                std::memcpy(newLabel, dialog.newLabel(), dialog.newLabelLength());
            return dialog.resultWord();
        });
}
}  // namespace tqui
