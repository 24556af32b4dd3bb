// The language choice of the key manager: the languages Language.ini offers
// ([SupportLanguages]: code = name shown) and its current code
// ([LanguageDefaultSetting] language), read and written through the utility
// library. A code becomes part of a file name, so only decimal codes are
// taken.
#ifndef TQ_LANGUAGE_BOX_H
#define TQ_LANGUAGE_BOX_H

#include <vector>

#include <QByteArray>
#include <QString>

#define TQ_LANGUAGE_MAX_ITEMS 10

// The code of each language box item by index (empty past the last item).
extern QString g_qstrLanguageCodeArray[TQ_LANGUAGE_MAX_ITEMS];

// Sets the 10 codes to empty text.
void initLanguageCodeArray();

// A code of decimal digits only.
bool isLanguageCode(const QString& code);

// Language.ini's path in the language folder.
QByteArray languageIniPath();

// The current code (default "2052"): 0, or the utility library's error.
unsigned long readCurrentLanguageCode(QString* code);

struct LanguageItem
{
    QString code;
    QString name;
};
// The first 10 decimal codes of [SupportLanguages] in file order, with their
// names (default "简体中文"); none when the section cannot be read.
std::vector<LanguageItem> readSupportLanguages();

// The translation file of a code: the language folder, the code, ".qm".
QByteArray translationFileOf(const QString& code);

#endif
