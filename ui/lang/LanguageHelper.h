// Translation helpers of the Qt windows: every text shown is a translation
// key, looked up in the current translation file for the length of one call.
// The file is loaded into a translator that is installed only while the texts
// are applied, so the host's application keeps none of these translators.
//
// Form texts are looked up in the context of the form (its retranslateUi);
// keys set in code in the context "QObject". The dialog library, the
// interaction flows and the key manager each link their own copy.
#ifndef TQ_LANGUAGE_HELPER_H
#define TQ_LANGUAGE_HELPER_H

#include <QString>
#include <QTranslator>

#include "TQResultCodes.h"

QT_BEGIN_NAMESPACE
class QDialog;
class QLabel;
class QMainWindow;
class QPushButton;
class QStatusBar;
QT_END_NAMESPACE

namespace tqlang
{
// Loads exactly the file named by fileName into translator. Qt's own search
// would also try the name with ".qm" appended and the name cut at every '.'
// and '_' (for a missing ".../org.vokt.tessmark/Languages/1033.qm" it ends at
// ".../org.vokt.qm"); a missing file must fail instead. False for a null name.
bool loadTranslationFile(QTranslator& translator, const char* fileName);

// One translation file installed into the application for the life of the
// object (when it loaded); the translator removes itself when destroyed.
class ScopedTranslation
{
public:
    explicit ScopedTranslation(const char* fileName);
    ScopedTranslation(const ScopedTranslation&) = delete;
    ScopedTranslation& operator=(const ScopedTranslation&) = delete;

    bool loaded() const { return m_loaded; }

private:
    QTranslator m_translator;
    bool m_loaded;
};

// The translation of key in the context "QObject" through the translators
// installed now, the key itself when none knows it.
QString translateKey(const QString& key);
}  // namespace tqlang

// The translation of key (context "QObject") in fileName, or the key itself.
QString Language_LoadString(QString key, const char* fileName);
// The button's, the status bar's (without time-out) or the label's text
// becomes the translation of key.
void setPushButtonText(QPushButton* button, QString key, const char* fileName);
void setStatusBarText(QStatusBar* bar, QString key, const char* fileName);
void setLabelText(QLabel* label, QString key, const char* fileName);

namespace tqlang
{
// Runs a form's retranslateUi on its window with fileName installed: 0, or
// 0x10000001 without touching the window when the file does not load.
template <class Form, class Window>
unsigned long retranslateForm(Form* form, void (Form::*retranslate)(Window*), Window* window,
                              const char* fileName)
{
    ScopedTranslation translation(fileName);
    if (!translation.loaded())
        return TQ_ERROR_FAILED;
    (form->*retranslate)(window);
    return TQ_OK;
}
}  // namespace tqlang

// The form translation of a dialog's and of a main window's form.
template <class Form>
unsigned long Language_SetDialogStr(Form* form, void (Form::*retranslate)(QDialog*),
                                    QDialog* dialog, const char* fileName)
{
    return tqlang::retranslateForm(form, retranslate, dialog, fileName);
}

template <class Form>
unsigned long Language_SetMainWindowStr(Form* form, void (Form::*retranslate)(QMainWindow*),
                                        QMainWindow* window, const char* fileName)
{
    return tqlang::retranslateForm(form, retranslate, window, fileName);
}

#endif
