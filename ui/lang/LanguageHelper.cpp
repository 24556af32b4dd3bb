/*
 * Looks up a text in one translation file by installing a translator just for that call. Each text
 * helper builds a ScopedTranslation, which loads the file and installs it if that worked, then
 * calls translateKey; the translator leaves the application on return. When the file does not
 * load, the lookup still runs against whatever translators the application has.
 */
#include "LanguageHelper.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QStatusBar>

namespace tqlang
{
bool loadTranslationFile(QTranslator& translator, const char* fileName)
{
    if (fileName == nullptr || fileName[0] == '\0')
        return false;
    const QFileInfo file(QFile::decodeName(fileName));
    if (file.fileName().isEmpty())
        return false;
    // Empty (not null) delimiters and suffix: no cut names, no ".qm" added.
    const QString none(QLatin1String(""));
    return translator.load(file.fileName(), file.path(), none, none);
}

// m_translator is declared before m_loaded, so it is already constructed when the load fills it.
ScopedTranslation::ScopedTranslation(const char* fileName)
    : m_loaded(loadTranslationFile(m_translator, fileName))
{
    if (m_loaded)
        QCoreApplication::installTranslator(&m_translator);
}

QString translateKey(const QString& key)
{
    const QByteArray utf8 = key.toUtf8();
    return QCoreApplication::translate("QObject", utf8.constData());
}
}  // namespace tqlang

QString Language_LoadString(QString key, const char* fileName)
{
    tqlang::ScopedTranslation translation(fileName);
    return tqlang::translateKey(key);
}

void setPushButtonText(QPushButton* button, QString key, const char* fileName)
{
    // The button keeps its text after the translator is gone, as setText receives a finished
    // string.
    tqlang::ScopedTranslation translation(fileName);
    button->setText(tqlang::translateKey(key));
}

void setStatusBarText(QStatusBar* bar, QString key, const char* fileName)
{
    tqlang::ScopedTranslation translation(fileName);
    bar->showMessage(tqlang::translateKey(key), 0);
}

void setLabelText(QLabel* label, QString key, const char* fileName)
{
    tqlang::ScopedTranslation translation(fileName);
    label->setText(tqlang::translateKey(key));
}
