/*
 * Loads iconv's three functions at run time into file-level pointers that share one library
 * handle. loadIconv releases an earlier load first, and freeIconv resets the handle and the
 * pointers together, so no pointer here outlives its library.
 */
#include "IconvBinding.h"

#include <cstddef>

#include "PlatformApi.h"
#include "tq_paths.h"

namespace
{
typedef void* (*PFN_iconv_open)(const char* to, const char* from);
typedef size_t (*PFN_iconv)(void* cd, char** in, size_t* inLeft, char** out, size_t* outLeft);
typedef int (*PFN_iconv_close)(void* cd);

void* s_hIconv = nullptr;
PFN_iconv_open fn_iconv_open = nullptr;
PFN_iconv fn_iconv = nullptr;
PFN_iconv_close fn_iconv_close = nullptr;
}  // namespace

namespace tqui
{
int loadIconv()
{
    // A second load replaces the first instead of leaking its handle.
    freeIconv();
    s_hIconv = LoadLibrary(TQ_PATH_ICONV_DYLIB);
    if (s_hIconv == nullptr)
        return 0;
    fn_iconv_open = reinterpret_cast<PFN_iconv_open>(GetProcAddress(s_hIconv, "iconv_open"));
    fn_iconv = reinterpret_cast<PFN_iconv>(GetProcAddress(s_hIconv, "iconv"));
    fn_iconv_close = reinterpret_cast<PFN_iconv_close>(GetProcAddress(s_hIconv, "iconv_close"));
    // On a missing name the result is 0, but the library stays open until freeIconv or the next
    // loadIconv.
    return fn_iconv_open && fn_iconv && fn_iconv_close ? 1 : 0;
}

void freeIconv()
{
    if (s_hIconv != nullptr)
        FreeLibrary(s_hIconv);
    s_hIconv = nullptr;
    fn_iconv_open = nullptr;
    fn_iconv = nullptr;
    fn_iconv_close = nullptr;
}
}  // namespace tqui
