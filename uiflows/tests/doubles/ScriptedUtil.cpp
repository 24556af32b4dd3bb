// The utility library as the flows meet it in their test root: the real
// library answers (it reads the files the flows name), except the
// configuration path (the root's, or a scripted failure), the PIN rating
// and scripted conversion failures. TQ_REAL_UTIL names the real library and
// TQ_ROOT_CONFIG the root's Config.ini.
#include <dlfcn.h>

#include <cstdarg>
#include <cstring>
#include <string>

#include "FlowScript.h"
#include "TQResultCodes.h"
#include "TQUtilApi.h"

// Exports the utility library's names and passes most calls on to the real library, which is
// opened once and searched by name on each call. A few answers come from the shared script state
// instead, read under its mutex: the configuration path, the PIN rating and chosen conversion
// failures. Loading and unloading of this double are recorded too, so a test can see when the
// flows bring it in and let it go.
#define DOUBLE extern "C" __attribute__((visibility("default")))

namespace
{
tqscript::State& S()
{
    return tqscript::state();
}

void* real()
{
    // The function-local static opens the library on first use and keeps the handle for later
    // calls. RTLD_LOCAL keeps the real library's symbols out of the global scope, where they would
    // share names with the ones exported here.
    static void* handle = dlopen(TQ_REAL_UTIL, RTLD_NOW | RTLD_LOCAL);
    return handle;
}

template <class F>
F bound(const char* name)
{
    return reinterpret_cast<F>(dlsym(real(), name));
}

__attribute__((constructor)) void loaded()
{
    S().record("u.Loaded");
}

__attribute__((destructor)) void unloaded()
{
    S().record("u.Unloaded");
}
}  // namespace

// One name yields both the function type, by pasting PFN_ in front, and the symbol to look up, by
// turning it into a string.
#define FORWARD(name, ...) bound<PFN_##name>(#name)(__VA_ARGS__)

DOUBLE unsigned long TQUtil_AnsiToUnicode(const char* text, char* buffer, unsigned long* length)
{
    return FORWARD(TQUtil_AnsiToUnicode, text, buffer, length);
}

DOUBLE unsigned long TQUtil_UnicodeToAnsi(const char* text, char* buffer, unsigned long* length)
{
    {
        std::lock_guard<std::recursive_mutex> lock(S().mutex);
        // Failures are keyed by the exact input text, with null looked up as the empty text. The
        // lock ends with this block, so the real conversion runs without it.
        auto failure = S().conversionFailures.find(text != nullptr ? text : "");
        if (failure != S().conversionFailures.end())
            return failure->second;
    }
    return FORWARD(TQUtil_UnicodeToAnsi, text, buffer, length);
}

DOUBLE unsigned long TQUtil_GetIniStringA(const char* section, const char* key,
                                          const char* defaultValue, char* buffer,
                                          unsigned long* length, const char* path)
{
    return FORWARD(TQUtil_GetIniStringA, section, key, defaultValue, buffer, length, path);
}

DOUBLE unsigned long TQUtil_WriteIniStringA(const char* section, const char* key, const char* value,
                                            const char* path)
{
    return FORWARD(TQUtil_WriteIniStringA, section, key, value, path);
}

DOUBLE unsigned int TQUtil_GetIniUIntA(const char* section, const char* key,
                                       unsigned int defaultValue, const char* path)
{
    return FORWARD(TQUtil_GetIniUIntA, section, key, defaultValue, path);
}

DOUBLE unsigned long TQUtil_WriteIniUIntA(const char* section, const char* key, unsigned int value,
                                          const char* path)
{
    return FORWARD(TQUtil_WriteIniUIntA, section, key, value, path);
}

DOUBLE unsigned long TQUtil_GetIniKeyNamesA(const char* section, char* buffer,
                                            unsigned long capacity, const char* path)
{
    return FORWARD(TQUtil_GetIniKeyNamesA, section, buffer, capacity, path);
}

// Traces are dropped here and do not reach the real library.
DOUBLE void TQUtil_DebugTraceA(unsigned long, const char*, long, const char*, ...) {}

DOUBLE void TQUtil_SwapBytes(unsigned char* data, unsigned long length)
{
    FORWARD(TQUtil_SwapBytes, data, length);
}

DOUBLE unsigned long TQUtil_AnsiToHexA(const unsigned char* data, unsigned long dataLength,
                                       char* buffer, unsigned long* length)
{
    return FORWARD(TQUtil_AnsiToHexA, data, dataLength, buffer, length);
}

DOUBLE unsigned long TQUtil_HexToAnsiA(const char* text, unsigned char* buffer,
                                       unsigned long* length)
{
    return FORWARD(TQUtil_HexToAnsiA, text, buffer, length);
}

DOUBLE unsigned long TQUtil_GetConfigPathA(char* buffer, unsigned long* length)
{
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    S().record("u.ConfigPath");
    // A scripted failure returns before the buffer and length are looked at, so both stay as the
    // caller set them.
    if (S().configPathRc != 0)
        return S().configPathRc;
    const size_t need = strlen(TQ_ROOT_CONFIG);
    // The capacity must exceed the path's length to leave room for the terminator: a path of 20
    // characters needs at least 21. On refusal the length is not updated.
    if (buffer == nullptr || length == nullptr || *length <= need)
        return TQ_ERROR_BUFFER_TOO_SMALL;
    // The terminator is copied too, but the length handed back leaves it out.
    memcpy(buffer, TQ_ROOT_CONFIG, need + 1);
    *length = need;
    return 0;
}

DOUBLE unsigned long TQUtil_GetCurrentLanguagePathA(char* buffer, unsigned long* length)
{
    return FORWARD(TQUtil_GetCurrentLanguagePathA, buffer, length);
}

DOUBLE unsigned long TQUtil_GetDisplayTextA(unsigned int textId, const char* languagePath,
                                            char* buffer, unsigned long* length)
{
    return FORWARD(TQUtil_GetDisplayTextA, textId, languagePath, buffer, length);
}

DOUBLE unsigned long TQUtil_CreateGUIDA(char* buffer, unsigned long capacity)
{
    return FORWARD(TQUtil_CreateGUIDA, buffer, capacity);
}

DOUBLE unsigned short TQUtil_GetPINDegreeA(const char* pin)
{
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    S().record("u.Degree");
    // A PIN without an entry of its own gets the default rating. The record above names only the
    // call, not the PIN.
    auto rated = S().degrees.find(pin != nullptr ? pin : "");
    return rated != S().degrees.end() ? rated->second : S().degreeDefault;
}
