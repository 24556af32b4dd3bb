// Install paths, the language choice and the one configuration read of the
// common runtime. Each deliverable has its own copy of these globals; the
// key manager and the key daemon fill them at start.
#ifndef TQ_SYSTEM_PATH_H
#define TQ_SYSTEM_PATH_H

#include "PlatformApi.h"

#define TQ_DEFAULT_LANGUAGE_CODE "2052"
#define TQ_LANGUAGE_INI_NAME     "Language.ini"
#define TQ_ERROR_PATH_ARG        0xFFFFFFFFUL

#ifdef __cplusplus
extern "C" {
#endif

extern char g_szConfigFilePath[MAX_PATH];
extern char g_szLanguageDirPath[MAX_PATH];
extern char g_szLanguageQmFileName[MAX_PATH];
extern unsigned int g_dwCachePin_P11;

// Writes the language directory and the configuration path (260-byte buffers). 0.
unsigned long initSystemPath(char* languageDir, char* configPath);
unsigned long getConfigFilePath(char* buffer);
unsigned long getLanguageDirPath(char* buffer);

// The current translation file: the language directory, the code of
// Language.ini ([LanguageDefaultSetting] language, default 2052) and ".qm".
// Fills g_szLanguageDirPath. 0, or 0xFFFFFFFF for a null buffer.
unsigned long getLanguageFileName(char* buffer);

// Stores the code as [LanguageDefaultSetting] language of Language.ini.
// The utility library's result, or 0xFFFFFFFF for a null code.
unsigned long setDefaultLanguage(const char* code);

// g_dwCachePin_P11 = [PIN] CachePIN of Config.ini (0 when missing). 0.
unsigned long readConfigFile(void);

#ifdef __cplusplus
}
#endif

#endif
