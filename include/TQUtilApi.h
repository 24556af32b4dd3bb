// Interface of libTQUtil: settings files (plain or RC4-enciphered U8Ini files),
// text lookup, hex and byte helpers, GUID text and the PIN strength rating.
//
// Callers bind the library at run time (the utility loader of the common
// runtime) and call through pointers of the PFN_ types below; the prototypes
// are seen only while the library itself is compiled.
//
// Lengths follow the two-call convention: an in/out length holds the capacity
// on entry and the result's length without its NUL on return; a null output
// buffer asks for the length only (TQUtil_GetCurrentLanguagePathA alone counts
// the NUL).
#ifndef TQ_UTIL_API_H
#define TQ_UTIL_API_H

#include "TQExport.h"

// Pointer types of the exports and, inside the library, their prototypes.
#ifdef TQ_BUILDING_TQUTIL
#define TQUTIL_API TQ_API_PROTOTYPE
#else
#define TQUTIL_API TQ_API_POINTER
#endif

// Result codes of the settings-file store, passed through by the file calls.
#define TQ_ERROR_INI_OPEN     0x8001UL  // the file cannot be opened for reading or writing
#define TQ_ERROR_INI_EMPTY    0x8002UL  // the file is empty
#define TQ_ERROR_INI_WRITE    0x8003UL  // fewer bytes written than the file's length
#define TQ_ERROR_INI_CONVERT  0x8004UL  // a UTF-8 / UTF-32 conversion failed
#define TQ_ERROR_INI_NOT_UTF8 0x8005UL  // the (deciphered) text lacks the UTF-8 signature

// PIN degree word: low byte the degree, high byte the deciding rule (0xFF none).
#define TQ_PIN_DEGREE_WEAK    0x00
#define TQ_PIN_DEGREE_MIDDLE  0x01
#define TQ_PIN_DEGREE_STRONG  0x02
#define TQ_PIN_DEGREE_INVALID 0x03

#ifdef __cplusplus
extern "C" {
#endif

TQUTIL_API(unsigned long, TQUtil_AnsiToUnicode,
           (const char* text, char* buffer, unsigned long* length));
TQUTIL_API(unsigned long, TQUtil_UnicodeToAnsi,
           (const char* text, char* buffer, unsigned long* length));
TQUTIL_API(unsigned long, TQUtil_GetIniStringA,
           (const char* section, const char* key, const char* defaultValue, char* buffer,
            unsigned long* length, const char* path));
TQUTIL_API(unsigned long, TQUtil_WriteIniStringA,
           (const char* section, const char* key, const char* value, const char* path));
TQUTIL_API(unsigned int, TQUtil_GetIniUIntA,
           (const char* section, const char* key, unsigned int defaultValue, const char* path));
TQUTIL_API(unsigned long, TQUtil_WriteIniUIntA,
           (const char* section, const char* key, unsigned int value, const char* path));
TQUTIL_API(unsigned long, TQUtil_GetIniKeyNamesA,
           (const char* section, char* buffer, unsigned long capacity, const char* path));
TQUTIL_API(void, TQUtil_DebugTraceA,
           (unsigned long level, const char* sourceFile, long line, const char* format, ...));
TQUTIL_API(void, TQUtil_DebugTraceW,
           (unsigned long level, const char* sourceFile, long line, const char* format, ...));
TQUTIL_API(void, TQUtil_SwapBytes, (unsigned char* data, unsigned long length));
TQUTIL_API(unsigned long, TQUtil_AnsiToHexA,
           (const unsigned char* data, unsigned long dataLength, char* buffer,
            unsigned long* length));
TQUTIL_API(unsigned long, TQUtil_HexToAnsiA,
           (const char* text, unsigned char* buffer, unsigned long* length));
TQUTIL_API(unsigned long, TQUtil_GetConfigPathA, (char* buffer, unsigned long* length));
TQUTIL_API(unsigned long, TQUtil_GetCurrentLanguagePathA, (char* buffer, unsigned long* length));
TQUTIL_API(unsigned long, TQUtil_GetDisplayTextA,
           (unsigned int textId, const char* languagePath, char* buffer, unsigned long* length));
TQUTIL_API(unsigned long, TQUtil_CreateGUIDA, (char* buffer, unsigned long capacity));
TQUTIL_API(unsigned short, TQUtil_GetPINDegreeA, (const char* pin));

// Rule helpers of the PIN rating, exported beside it.
TQUTIL_API(unsigned short, GetPinType, (const char* pin, const char* configPath));
TQUTIL_API(unsigned int, DifferNum, (const char* pin));
TQUTIL_API(unsigned short, GetPINSame, (const char* pin, unsigned int runLength));
TQUTIL_API(unsigned short, GetPINOrdered, (const char* pin, unsigned int runLength));
TQUTIL_API(unsigned short, GetPINDoubleNum, (const char* pin, unsigned int runLength));
TQUTIL_API(unsigned short, KeyboardOrderPIN, (const char* pin, unsigned int runLength));
TQUTIL_API(unsigned short, bIsNoAlphanumeric, (const char* pin));

// Plain copies of a text into a caller's buffer (no capacity: nothing binds them).
TQUTIL_API(unsigned long, AnsiToUnicode, (const char* text, char* buffer));
TQUTIL_API(unsigned long, UnicodeToAnsi, (const char* text, char* buffer));

// The names the utility loader binds, in its order.
#define TQUTIL_LOADER_NAMES(X)        \
    X(TQUtil_AnsiToUnicode)           \
    X(TQUtil_UnicodeToAnsi)           \
    X(TQUtil_GetIniStringA)           \
    X(TQUtil_WriteIniStringA)         \
    X(TQUtil_GetIniUIntA)             \
    X(TQUtil_WriteIniUIntA)           \
    X(TQUtil_GetIniKeyNamesA)         \
    X(TQUtil_DebugTraceA)             \
    X(TQUtil_SwapBytes)               \
    X(TQUtil_AnsiToHexA)              \
    X(TQUtil_HexToAnsiA)              \
    X(TQUtil_GetConfigPathA)          \
    X(TQUtil_GetCurrentLanguagePathA) \
    X(TQUtil_GetDisplayTextA)         \
    X(TQUtil_CreateGUIDA)             \
    X(TQUtil_GetPINDegreeA)

#ifdef __cplusplus
}
#endif

#endif
