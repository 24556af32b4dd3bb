/*
 * Hands out the fixed install paths and keeps the language choice and the PIN caching setting in
 * globals. Both language functions work on Language.ini in the language directory, one reading the
 * code to form a translation file's path, the other storing it. The globals are written without a
 * lock.
 */
#include "SystemPath.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "LoadTQUtil.h"
#include "tq_paths.h"

char g_szConfigFilePath[MAX_PATH] = {0};
char g_szLanguageDirPath[MAX_PATH] = {0};
char g_szLanguageQmFileName[MAX_PATH] = {0};
unsigned int g_dwCachePin_P11 = 0;

static void copyPath(char* buffer, const char* path)
{
    // Cuts a longer path at MAX_PATH - 1 characters and always terminates it, so the buffer must
    // hold MAX_PATH bytes.
    snprintf(buffer, MAX_PATH, "%s", path);
}

// The code becomes part of a file path: only decimal digits are taken as they
// stand (an empty code, left by an unreadable file, names no translation).
static bool isLanguageCode(const char* code)
{
    // An empty code passes, as the loop finds nothing to object to; the caller then forms a path
    // ending in "/.qm" or the like, not the default's.
    for (const char* p = code; *p != '\0'; ++p)
    {
        if (!isdigit(static_cast<unsigned char>(*p)))
            return false;
    }
    return true;
}

unsigned long initSystemPath(char* languageDir, char* configPath)
{
    copyPath(languageDir, TQ_PATH_LANGUAGE_DIR);
    copyPath(configPath, TQ_PATH_CONFIG_FILE);
    return 0;
}

unsigned long getConfigFilePath(char* buffer)
{
    copyPath(buffer, TQ_PATH_CONFIG_FILE);
    return 0;
}

unsigned long getLanguageDirPath(char* buffer)
{
    copyPath(buffer, TQ_PATH_LANGUAGE_DIR);
    return 0;
}

unsigned long getLanguageFileName(char* buffer)
{
    if (buffer == nullptr)
        return TQ_ERROR_PATH_ARG;
    copyPath(g_szLanguageDirPath, TQ_PATH_LANGUAGE_DIR);

    // sizeof the name counts its terminator, so even a directory of MAX_PATH - 1 characters fits
    // with the file name.
    char iniPath[MAX_PATH + sizeof TQ_LANGUAGE_INI_NAME];
    snprintf(iniPath, sizeof iniPath, "%s%s", g_szLanguageDirPath, TQ_LANGUAGE_INI_NAME);
    char code[MAX_PATH] = {0};
    unsigned long length = sizeof code;
    // An unreadable file leaves the code empty: the name of no translation.
    if (TQUtil_GetIniStringA("LanguageDefaultSetting", "language", TQ_DEFAULT_LANGUAGE_CODE, code,
                             &length, iniPath) != 0)
        code[0] = '\0';
    code[sizeof code - 1] = '\0';
    char composed[2 * MAX_PATH + 8];
    snprintf(composed, sizeof composed, "%s%s.qm", g_szLanguageDirPath, code);
    // The default stands in for a code with a non-digit or a path too long for the caller's
    // buffer: "1033" gives "1033.qm" in the directory, while "../x" gives "2052.qm". The length is
    // tested on composed, which is large enough to hold the overlong path whole.
    if (!isLanguageCode(code) || strlen(composed) >= MAX_PATH)
        snprintf(composed, sizeof composed, "%s%s.qm", g_szLanguageDirPath,
                 TQ_DEFAULT_LANGUAGE_CODE);
    memcpy(buffer, composed, strlen(composed) + 1);
    return 0;
}

unsigned long setDefaultLanguage(const char* code)
{
    if (code == nullptr)
        return TQ_ERROR_PATH_ARG;
    // Never a file relative to the working directory.
    if (g_szLanguageDirPath[0] == '\0')
        copyPath(g_szLanguageDirPath, TQ_PATH_LANGUAGE_DIR);
    char iniPath[MAX_PATH + sizeof TQ_LANGUAGE_INI_NAME];
    snprintf(iniPath, sizeof iniPath, "%s%s", g_szLanguageDirPath, TQ_LANGUAGE_INI_NAME);
    // The code is stored as given; the digit check comes when getLanguageFileName reads it back.
    return TQUtil_WriteIniStringA("LanguageDefaultSetting", "language", code, iniPath);
}

unsigned long readConfigFile(void)
{
    g_dwCachePin_P11 = TQUtil_GetIniUIntA("PIN", "CachePIN", 0, TQ_PATH_CONFIG_FILE);
    return 0;
}
