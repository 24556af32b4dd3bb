/*
 * Supplies Windows-style calls on top of the Linux C library, so that callers can keep those names
 * and their nonzero-for-success results. Most calls pass straight through to one library function.
 * The longer ones read the system's version and language from text files, find the install folder
 * from the loaded module's path, and convert token information between its 32-bit and 64-bit
 * layouts.
 */
#include "PlatformApi.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include "TQTokenInfo.h"
#include "tq_paths.h"

// One body serves both directions. The text fields are copied by the size of the destination, so
// the source fields must be at least as long.
template <typename From, typename To>
static void convertTokenInfo(const From* in, To* out)
{
    memcpy(out->label, in->label, sizeof out->label);
    memcpy(out->manufacturerID, in->manufacturerID, sizeof out->manufacturerID);
    memcpy(out->model, in->model, sizeof out->model);
    memcpy(out->serialNumber, in->serialNumber, sizeof out->serialNumber);
    // Only the low 16 bits of each integer cross between the two layouts.
#define TQ_COPY16(f) out->f = static_cast<decltype(out->f)>(in->f & 0xFFFF)
    // A value above 65535 loses its upper part: 0x00010005 arrives as 5, and 0xFFFFFFFF as 0xFFFF.
    TQ_COPY16(flags);
    TQ_COPY16(ulMaxSessionCount);
    TQ_COPY16(ulSessionCount);
    TQ_COPY16(ulMaxRwSessionCount);
    TQ_COPY16(ulRwSessionCount);
    TQ_COPY16(ulMaxPinLen);
    TQ_COPY16(ulMinPinLen);
    TQ_COPY16(ulTotalPublicMemory);
    TQ_COPY16(ulFreePublicMemory);
    TQ_COPY16(ulTotalPrivateMemory);
    TQ_COPY16(ulFreePrivateMemory);
#undef TQ_COPY16
    out->hardwareVersion = in->hardwareVersion;
    out->firmwareVersion = in->firmwareVersion;
    memcpy(out->utcTime, in->utcTime, sizeof out->utcTime);
}

extern "C" {
void* LoadLibrary(const char* path)
{
    // With RTLD_LAZY functions are bound at their first call, so a missing one does not fail the
    // load.
    void* handle = dlopen(path, RTLD_LAZY);
    if (handle == nullptr)
    {
        const char* why = dlerror();
        printf("+Debug LoadLibrary(): %s\n", why ? why : "");
    }
    return handle;
}

void* GetProcAddress(void* handle, const char* name)
{
    return dlsym(handle, name);
}

int FreeLibrary(void* handle)
{
    // Null counts as freed, so cleanup code may call this without a check.
    if (handle == nullptr)
        return 1;
    return dlclose(handle) == 0 ? 1 : 0;
}

int SetCurrentDirectory(const char* path)
{
    return chdir(path) == 0 ? 1 : 0;
}

long GetCurrentProcessId(void)
{
    return static_cast<long>(getpid());
}

unsigned long GetCurrentThreadId(void)
{
    return static_cast<unsigned long>(pthread_self());
}

void SetLastError(unsigned long code)
{
    // The code shares errno with the C library: a library call between SetLastError and
    // GetLastError may change it.
    errno = static_cast<int>(code);
}

unsigned long GetLastError(void)
{
    // The step through unsigned int keeps a negative errno from being sign-extended where long has
    // 64 bits.
    return static_cast<unsigned long>(static_cast<unsigned int>(errno));
}

void Sleep(unsigned long milliseconds)
{
    // usleep refuses a full second or more on some systems; nanosleep does not.
    struct timespec ts;
    // 1500 ms becomes 1 s and 500000000 ns; tv_nsec must stay below one second or nanosleep
    // refuses it.
    ts.tv_sec = static_cast<time_t>(milliseconds / 1000);
    ts.tv_nsec = static_cast<long>((milliseconds % 1000) * 1000000L);
    // A signal ends nanosleep early with the rest written to ts, so the next round sleeps only
    // what is left.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR)
    {
    }
}

char* _strupr(char* text)
{
    for (char* p = text; p && *p; ++p)
        *p = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
    return text;
}

int lstrcmp(const char* a, const char* b)
{
    return strcmp(a, b);
}

char* lstrcpy(char* dst, const char* src)
{
    return strcpy(dst, src);
}

char* lstrcat(char* dst, const char* src)
{
    return strcat(dst, src);
}

int lstrlen(const char* text)
{
    return static_cast<int>(strlen(text));
}

int min(int a, int b)
{
    return a < b ? a : b;
}

int getOSversion_Linux(char* buffer)
{
    if (buffer == nullptr)
        return 0;
    FILE* f = fopen(TQ_PATH_ETC_ISSUE, "r");
    // A missing file still answers 1 and leaves the buffer as it was; only a null buffer gives 0.
    if (f == nullptr)
        return 1;
    // Only the first line up to its first backslash is kept, so reading stops
    // at the first line feed and never runs past the caller's 1024 bytes.
    size_t used = strnlen(buffer, OS_VERSION_BUFFER_SIZE - 1);
    int c;
    // The line is appended to the text already in the buffer, so the caller must have initialized
    // it, with an empty string for the version alone.
    while (used < OS_VERSION_BUFFER_SIZE - 1 && (c = fgetc(f)) != EOF)
    {
        if (c == '\n')
            break;
        buffer[used++] = static_cast<char>(c);
    }
    buffer[used] = '\0';
    fclose(f);
    // The search starts at the buffer's beginning, so a backslash in the caller's earlier text
    // cuts there. "Linux 1.0 \n \l" keeps "Linux 1.0 " with its blank.
    char* cut = strchr(buffer, '\\');
    if (cut)
        *cut = '\0';
    return 1;
}

unsigned long GetModuleFileName(void* /*handle*/, char* buffer, unsigned long size)
{
    Dl_info info;
    // Looks up this function's own address, which gives the path of the library or program this
    // code is linked into; the handle plays no part.
    if (buffer == nullptr || dladdr(reinterpret_cast<void*>(&GetModuleFileName), &info) == 0 ||
        info.dli_fname == nullptr)
        return 0;
    const char* path = info.dli_fname;
    size_t len = strlen(path);
    const char* last = strrchr(path, '/');
    if (last == nullptr || last == path || len >= size)
        return 0;
    // Back over the file name and the folder that holds it.
    const char* prev = last - 1;
    // For "/opt/app/lib/libx.so" prev stops at the slash before "lib", and the 9 characters
    // "/opt/app/" are kept. A relative "lib/libx.so" has no second slash and gives 0.
    while (prev > path && *prev != '/')
        --prev;
    if (*prev != '/')
        return 0;
    size_t keep = static_cast<size_t>(prev - path) + 1;
    memcpy(buffer, path, keep);
    buffer[keep] = '\0';
    return static_cast<unsigned long>(keep);
}

int GetOSLanguage(char* name)
{
    const char* qm = "1033.qm";
    FILE* f = fopen(TQ_PATH_OS_LANGUAGE, "r");
    if (f)
    {
        char line[4096];
        bool first = true;
        while (fgets(line, sizeof line, f))
        {
            printf("+DEBUG: PlatformApi GetOSLanguage() line = %s \n", line);
            if (first)
            {
                // Only the start of the first line decides: "zh_CN.UTF-8" matches, "LANG=zh_CN"
                // leaves the default. Later lines are just printed.
                if (strncmp(line, "zh_CN", 5) == 0)
                    qm = "2052.qm";
                else if (strncmp(line, "zh_TW", 5) == 0)
                    qm = "1028.qm";
                first = false;
            }
        }
        fclose(f);
    }
    if (name)
    {
        // Each of the three names has 7 characters, so 8 bytes include the terminator; name must
        // have room for them.
        memcpy(name, qm, 8);
        printf("+DEBUG: PlatformApi GetOSLanguage() szLanguageQMFileName = %s \n", name);
    }
    return 0;
}

int tokenInfoConvert32to64(const void* in, void* out)
{
    // The casts are unchecked: in must point to the 32-bit layout and out to the 64-bit one.
    convertTokenInfo(static_cast<const TQ_TOKEN_INFO32*>(in), static_cast<TQ_TOKEN_INFO64*>(out));
    return 0;
}

int tokenInfoConvert64to32(const void* in, void* out)
{
    convertTokenInfo(static_cast<const TQ_TOKEN_INFO64*>(in), static_cast<TQ_TOKEN_INFO32*>(out));
    return 0;
}

}  // extern "C"
