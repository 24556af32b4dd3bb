// The TQUtil_ calls: each file call loads the whole file afresh, works on it
// and drops it, so every call sees what is on disk at that moment.
#include <cstdio>
#include <cstring>
#include <exception>

#include <uuid/uuid.h>

#include "CU8Ini.h"
#include "StringUtil.h"
#include "TQGuard.h"
#include "TQLog.h"
#include "TQResultCodes.h"
#include "TQTwoCall.h"
#include "TQWipe.h"
#include "TQUtilApi.h"
#include "tq_paths.h"

// Test builds of the sources point these at a folder of their own.
#ifndef TQ_UTIL_CONFIG_FILE
#define TQ_UTIL_CONFIG_FILE TQ_PATH_CONFIG_FILE
#endif
#ifndef TQ_UTIL_LANGUAGE_DIR
// The file name is appended directly to this text, so the folder must end with its slash.
#define TQ_UTIL_LANGUAGE_DIR TQ_PATH_LANGUAGE_DIR
#endif

namespace
{
// Values, key names and display texts pass through stack buffers of this size, so a larger
// caller's buffer does not make longer texts possible.
const unsigned long kWorkBuffer = 2048;
// Used when the configuration gives no language or cannot be loaded; it leads to the file
// 2052.ini.
const unsigned int kDefaultLanguage = 2052;

// Lets the log line print arguments that have not been checked for null yet.
const char* orNull(const char* text)
{
    return text ? text : "(null)";
}

// Answers a text by the two-call convention: a null buffer asks for the
// length, a buffer fits when its capacity exceeds the text's length.
unsigned long answerText(const char* text, char* buffer, unsigned long* length)
{
    // The length pointer is used unchecked here, so callers must reject null first.
    unsigned long textLength = static_cast<unsigned long>(strlen(text));
    if (!buffer)
    {
        *length = textLength;
        return 0;
    }
    // A text of 5 characters needs a capacity of 6, yet the length reported is 5; a caller sizing
    // its buffer from it must add one for the NUL.
    if (*length <= textLength)
    {
        *length = textLength;
        return TQ_ERROR_BUFFER_TOO_SMALL;
    }
    memcpy(buffer, text, textLength + 1);
    *length = textLength;
    return 0;
}

// Unlike the other text calls this refuses a null buffer, so the length cannot be asked for
// through it.
unsigned long copyText(const char* text, char* buffer, unsigned long* length)
{
    if (!text || !buffer || !length)
        return TQ_ERROR_INVALID_ARG;
    return answerText(text, buffer, length);
}
}  // namespace

extern "C" {
// The bytes are copied as they are, with no change of encoding; TQUtil_UnicodeToAnsi does the
// same.
TQ_EXPORT unsigned long TQUtil_AnsiToUnicode(const char* text, char* buffer, unsigned long* length)
{
    return copyText(text, buffer, length);
}

TQ_EXPORT unsigned long TQUtil_UnicodeToAnsi(const char* text, char* buffer, unsigned long* length)
{
    return copyText(text, buffer, length);
}

TQ_EXPORT unsigned long TQUtil_GetIniStringA(const char* section, const char* key,
                                             const char* defaultValue, char* buffer,
                                             unsigned long* length, const char* path)
{
    // The buffer is left out of the check on purpose of the convention: null there asks for the
    // length.
    if (!section || !key || !path || !length)
        return TQ_ERROR_INVALID_ARG;
    return TQGuard(TQ_ERROR_GENERAL,
                   [&]() -> unsigned long
                   {
                       CU8Ini ini;
                       unsigned long rc = ini.LoadFile(path, nullptr);
                       if (rc)
                           return rc;
                       char value[kWorkBuffer];
                       ini.GetString(section, key, value, sizeof value, defaultValue);
                       // The answer is copied out and its result kept in rc before the wipe clears
                       // the value.
                       rc = answerText(value, buffer, length);
                       // Values may be a configured default PIN.
                       TQSecureWipe(value, sizeof value);
                       return rc;
                   });
}

TQ_EXPORT unsigned long TQUtil_WriteIniStringA(const char* section, const char* key,
                                               const char* value, const char* path)
{
    // Logged ahead of the null check, so refused calls leave a trace too.
    TQ_LOG(1, "TQUtil_WriteIniStringA lpSection %s lpKey %s lpValue %s", orNull(section),
           orNull(key), orNull(value));
    if (!section || !key || !value || !path)
        return TQ_ERROR_INVALID_ARG;
    return TQGuard(TQ_ERROR_GENERAL,
                   [&]() -> unsigned long
                   {
                       // A change is a load, an edit in memory and a save of the whole file. A
                       // file that cannot be loaded ends the call, so this does not create a
                       // missing one.
                       CU8Ini ini;
                       unsigned long rc = ini.LoadFile(path, nullptr);
                       if (rc)
                           return rc;
                       long set = ini.WriteString(section, key, value);
                       // Only a negative result counts as failure and returns before the save,
                       // leaving the file as it was; positive results go on.
                       if (set < 0)
                           return static_cast<unsigned long>(set);
                       return ini.SaveFile(path);
                   });
}

// Has no way to report an error: null arguments and a failed load all give the default, which the
// PIN rules rely on.
TQ_EXPORT unsigned int TQUtil_GetIniUIntA(const char* section, const char* key,
                                          unsigned int defaultValue, const char* path)
{
    if (!section || !key || !path)
        return defaultValue;
    return TQGuard(defaultValue,
                   [&]() -> unsigned int
                   {
                       CU8Ini ini;
                       if (ini.LoadFile(path, nullptr))
                           return defaultValue;
                       return ini.GetUInt(section, key, defaultValue);
                   });
}

TQ_EXPORT unsigned long TQUtil_WriteIniUIntA(const char* section, const char* key,
                                             unsigned int value, const char* path)
{
    return TQGuard(TQ_ERROR_GENERAL,
                   [&]() -> unsigned long
                   {
                       CU8Ini ini;
                       unsigned long rc = ini.LoadFile(path, nullptr);
                       if (rc)
                           return rc;
                       long set = ini.WriteUInt(section, key, value);
                       // Any nonzero result ends the call before the save, whereas for WriteString
                       // only a negative one does.
                       if (set != 0)
                           return static_cast<unsigned long>(set);
                       return ini.SaveFile(path);
                   });
}

TQ_EXPORT unsigned long TQUtil_GetIniKeyNamesA(const char* section, char* buffer,
                                               unsigned long capacity, const char* path)
{
    if (!section || !buffer || !path)
        return TQ_ERROR_INVALID_ARG;
    return TQGuard(TQ_ERROR_GENERAL,
                   [&]() -> unsigned long
                   {
                       CU8Ini ini;
                       unsigned long rc = ini.LoadFile(path, nullptr);
                       if (rc)
                           return rc;
                       char names[kWorkBuffer];
                       // Clearing the buffer and offering one byte less than its size keeps the
                       // last byte zero, so strlen below stops inside it.
                       memset(names, 0, sizeof names);
                       rc = ini.GetKeyNames(section, names, sizeof names - 1);
                       if (rc)
                           return rc;
                       size_t length = strlen(names);
                       // The capacity comes by value, so the needed size is not reported; a
                       // capacity of 10 takes at most 9 characters.
                       if (length + 1 > capacity)
                           return TQ_ERROR_BUFFER_TOO_SMALL;
                       memcpy(buffer, names, length + 1);
                       return 0;
                   });
}

// Both trace calls accept their arguments and do nothing with them.
TQ_EXPORT void TQUtil_DebugTraceA(unsigned long, const char*, long, const char*, ...) {}

TQ_EXPORT void TQUtil_DebugTraceW(unsigned long, const char*, long, const char*, ...) {}

// Reverses the whole buffer, not each pair: 01 02 03 04 becomes 04 03 02 01.
TQ_EXPORT void TQUtil_SwapBytes(unsigned char* data, unsigned long length)
{
    StringUtil util;
    util.SwapBytes(data, length);
}

TQ_EXPORT unsigned long TQUtil_AnsiToHexA(const unsigned char* data, unsigned long dataLength,
                                          char* buffer, unsigned long* length)
{
    StringUtil util;
    return util.AnsiToHex(data, dataLength, buffer, length);
}

TQ_EXPORT unsigned long TQUtil_HexToAnsiA(const char* text, unsigned char* buffer,
                                          unsigned long* length)
{
    StringUtil util;
    return util.HexToAnsi(text, buffer, length);
}

// Answers a path fixed at build time without looking whether the file exists. A null buffer asks
// for the length.
TQ_EXPORT unsigned long TQUtil_GetConfigPathA(char* buffer, unsigned long* length)
{
    if (!length)
        return TQ_ERROR_INVALID_ARG;
    return answerText(TQ_UTIL_CONFIG_FILE, buffer, length);
}

TQ_EXPORT unsigned long TQUtil_GetCurrentLanguagePathA(char* buffer, unsigned long* length)
{
    if (!length)
        return TQ_ERROR_INVALID_ARG;
    // Read from disk each time, so a changed language shows at the next call.
    unsigned int code = TQUtil_GetIniUIntA("LanguageDefaultSetting", "language", kDefaultLanguage,
                                           TQ_UTIL_CONFIG_FILE);
    char path[512];
    // The code is padded to four digits: 7 gives "0007.ini" and 2052 gives "2052.ini". Whether
    // that file exists is not checked.
    snprintf(path, sizeof path, "%s%04ld.ini", TQ_UTIL_LANGUAGE_DIR, static_cast<long>(code));
    // This call alone counts the NUL, as needed capacity and as answer.
    return TQTwoCallCopy(path, static_cast<unsigned long>(strlen(path)) + 1, buffer, length);
}

// Looks up one text in the TEXT section of a language file; the path normally comes from
// TQUtil_GetCurrentLanguagePathA.
TQ_EXPORT unsigned long TQUtil_GetDisplayTextA(unsigned int textId, const char* languagePath,
                                               char* buffer, unsigned long* length)
{
    if (!languagePath || !length)
        return TQ_ERROR_INVALID_ARG;
    return TQGuard(TQ_ERROR_GENERAL,
                   [&]() -> unsigned long
                   {
                       CU8Ini ini;
                       unsigned long rc = ini.LoadFile(languagePath, nullptr);
                       if (rc)
                           return rc;
                       char key[16];
                       // Keys are eight lower-case hexadecimal digits with leading zeros, so id 26
                       // is looked up as "0000001a". With the NUL that takes 9 of the 16 bytes.
                       snprintf(key, sizeof key, "%08x", textId);
                       char text[kWorkBuffer];
                       // The default is an empty text, so an id without an entry succeeds with
                       // length 0.
                       ini.GetString("TEXT", key, text, sizeof text, "");
                       unsigned long textLength = static_cast<unsigned long>(strlen(text));
                       if (!buffer)
                       {
                           *length = textLength;
                           return 0;
                       }
                       // The length is left untouched here, unlike in answerText; the needed size
                       // comes only from a call with a null buffer.
                       if (*length <= textLength)
                           return TQ_ERROR_BUFFER_TOO_SMALL;
                       memcpy(buffer, text, textLength + 1);
                       *length = textLength;
                       return 0;
                   });
}

TQ_EXPORT unsigned long TQUtil_CreateGUIDA(char* buffer, unsigned long capacity)
{
    if (!buffer)
        return TQ_ERROR_INVALID_ARG;
    // The text form has 32 hexadecimal digits and 4 hyphens, and uuid_unparse_lower adds a NUL,
    // which makes 37 bytes.
    if (capacity < 37)
        return TQ_ERROR_BUFFER_TOO_SMALL;
    uuid_t id;
    uuid_generate(id);
    uuid_unparse_lower(id, buffer);
    return 0;
}

// Takes no capacity, so the caller must provide strlen(text) + 1 bytes. The answer is 0 even when
// a null argument means nothing was copied.
TQ_EXPORT unsigned long AnsiToUnicode(const char* text, char* buffer)
{
    if (text && buffer)
        strcpy(buffer, text);
    return 0;
}

// Follows the same rules as AnsiToUnicode, including the caller's duty to size the buffer.
TQ_EXPORT unsigned long UnicodeToAnsi(const char* text, char* buffer)
{
    if (text && buffer)
        strcpy(buffer, text);
    return 0;
}

}  // extern "C"
