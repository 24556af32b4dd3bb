/*
 * Reads the language settings from Language.ini and builds the path of a translation file.
 * readSupportLanguages takes the section's key names as one list, keeps the decimal ones and looks
 * up a display name for each.
 */
#include "LanguageBox.h"

#include <cstring>

#include "LoadTQUtil.h"
#include "SystemPath.h"
#include "TQLog.h"

QString g_qstrLanguageCodeArray[TQ_LANGUAGE_MAX_ITEMS];

namespace
{
const unsigned long kValueLen = 260;
}  // namespace

void initLanguageCodeArray()
{
    for (QString& code : g_qstrLanguageCodeArray)
        code.clear();
}

bool isLanguageCode(const QString& code)
{
    // Refused here, as the loop below would let an empty text pass.
    if (code.isEmpty())
        return false;
    for (QChar c : code)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    return true;
}

QByteArray languageIniPath()
{
    return QByteArray(g_szLanguageDirPath) + TQ_LANGUAGE_INI_NAME;
}

unsigned long readCurrentLanguageCode(QString* code)
{
    char value[kValueLen] = {0};
    unsigned long length = sizeof value;
    const QByteArray ini = languageIniPath();
    const unsigned long rc =
        TQUtil_GetIniStringA("LanguageDefaultSetting", "language", TQ_DEFAULT_LANGUAGE_CODE, value,
                             &length, ini.constData());
    // On an error the caller's code is left as it was.
    if (rc != 0)
        return rc;
    value[sizeof value - 1] = '\0';
    *code = QString::fromUtf8(value);
    return 0;
}

std::vector<LanguageItem> readSupportLanguages()
{
    std::vector<LanguageItem> items;
    const QByteArray ini = languageIniPath();
    char names[kValueLen] = {0};
    if (TQUtil_GetIniKeyNamesA("SupportLanguages", names, sizeof names, ini.constData()) != 0)
        return items;
    names[sizeof names - 1] = '\0';
    // Cuts the list in place at each semicolon: "2052;1033" gives 2052, then 1033. An item that is
    // no code is logged and does not count towards the ten.
    for (char* p = names; *p != '\0' && items.size() < TQ_LANGUAGE_MAX_ITEMS;)
    {
        char* end = strchr(p, ';');
        if (end != nullptr)
            *end = '\0';
        const QString code = QString::fromUtf8(p);
        if (isLanguageCode(code))
        {
            char name[kValueLen] = {0};
            unsigned long length = sizeof name;
            // When the name cannot be read the language is still listed, with an empty name.
            if (TQUtil_GetIniStringA("SupportLanguages", p, "简体中文", name, &length,
                                     ini.constData()) != 0)
                name[0] = '\0';
            name[sizeof name - 1] = '\0';
            items.push_back({code, QString::fromUtf8(name)});
        }
        else
            TQ_LOG(0x4000, "initComboBoxLanguage: [SupportLanguages] %s is no language code", p);
        if (end == nullptr)
            break;
        p = end + 1;
    }
    return items;
}

QByteArray translationFileOf(const QString& code)
{
    // The code goes into the path as it is, so it must have passed isLanguageCode.
    return QByteArray(g_szLanguageDirPath) + code.toUtf8() + ".qm";
}
